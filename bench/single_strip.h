// single_strip.h - square test images written through the library's write side, per codec, as
// one strip (read through the raw buffer as a window) or in strips of about 8 KB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"

namespace bench {

struct Codec {
    const char *name;
    uint16_t compression;
    uint16_t predictor;
    uint16_t bits; // 8-bit gray, or 1-bit pages for the fax codecs
    uint32_t group3_options;
};

inline constexpr Codec kCodecs[] = {
    {"none", COMPRESSION_NONE, 1, 8, 0},
    {"packbits", COMPRESSION_PACKBITS, 1, 8, 0},
    {"lzw", COMPRESSION_LZW, 1, 8, 0},
    {"lzw-pred2", COMPRESSION_LZW, 2, 8, 0},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, 1, 8, 0},
    {"deflate-pred2", COMPRESSION_ADOBE_DEFLATE, 2, 8, 0},
    {"fax-mh", COMPRESSION_CCITTRLE, 1, 1, 0},
    {"fax-t4-2d", COMPRESSION_CCITTFAX3, 1, 1, 1},
    {"fax-t6", COMPRESSION_CCITTFAX4, 1, 1, 0},
};

inline uint32_t RowBytes(const Codec &c, uint32_t side) {
    return (side * c.bits + 7) / 8;
}

// Row y: a photograph-like ramp with grain for gray images; for pages,
// strokes of text with specks between them.
inline void MakeRow(const Codec &c, uint32_t side, uint32_t y, std::vector<uint8_t> &row) {
    row.assign(RowBytes(c, side), 0);
    uint32_t h = y * 2654435761u + 1;
    for (uint32_t x = 0; x < side; x++) {
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        if (c.bits == 8) {
            row[x] = static_cast<uint8_t>((x + y) / 8 + (h & 15));
        } else {
            bool ink = (y % 24 < 14 && (x / 9 + y / 24) % 5 < 3 && (x * 7 + y * 3) % 11 < 4) ||
                       (h & 63) == 0;
            if (ink) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
}

// Rows per strip for one strip of the whole image: two for an uncompressed
// image, whose single strip the reader would cut into small ones.
inline uint32_t SingleStripRows(const Codec &c, uint32_t side) {
    return c.compression == COMPRESSION_NONE ? (side + 1) / 2 : side;
}

inline uint32_t SmallStripRows(const Codec &c, uint32_t side) {
    uint32_t rows = 8192 / RowBytes(c, side);
    return rows > 0 ? rows : 1;
}

// Writes the image; true when every row was accepted.
inline bool WriteImage(const std::string &path, const Codec &c, uint32_t side,
                       uint32_t rows_per_strip) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, c.bits == 1 ? 0 : 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    if (c.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    if (c.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, c.group3_options);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    std::vector<uint8_t> row;
    bool ok = true;
    for (uint32_t y = 0; y < side && ok; y++) {
        MakeRow(c, side, y, row); // fresh each time: the encoder may difference it in place
        ok = TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(y), 0) == 1;
    }
    TIFFClose(tif);
    return ok;
}

} // namespace bench
