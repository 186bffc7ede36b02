// codec_fixtures.h - a bare handle for driving codecs directly, a strict LZW reader, and grey
// images written and read back through the scanline calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lzw_stream.h"
#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_codec.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tif_strip.h"

// A zeroed handle with the directory fields the codecs look at, and a raw
// buffer of exactly the size asked for, so that a read or write past it is
// caught by the address sanitizer.
struct CodecHandle {
    TIFF tif{};
    std::unique_ptr<uint8_t[]> raw;
    char name[8] = "t.tif";

    explicit CodecHandle(uint16_t bits = 8, uint16_t samples = 1, uint16_t predictor = 1) {
        tif.name = name;
        tif.fd = -1;
        tif.current_strip = 0;
        tif.dir.bits_per_sample = bits;
        tif.dir.samples_per_pixel = samples;
        tif.dir.planar_config = 1;
        tif.dir.predictor = predictor;
        tif.dir.compression = 1;
        tif.dir.fill_order = 1;
        tif.host_fill_order = 1;
    }
    // A test that installs a codec's slots gets that codec's cleanup; the
    // LZW tests call its operations without installing them.
    ~CodecHandle() {
        if (tif.cleanup != nullptr)
            tif.cleanup(&tif);
        else
            LZWCleanup(&tif);
    }
    CodecHandle(const CodecHandle &) = delete;
    CodecHandle &operator=(const CodecHandle &) = delete;

    // Puts a strip into a raw buffer of buffer_size bytes (at least the strip's).
    void load(const std::vector<uint8_t> &strip, size_t buffer_size = 0) {
        size_t size = buffer_size > strip.size() ? buffer_size : strip.size();
        raw.reset(new uint8_t[size == 0 ? 1 : size]);
        std::memset(raw.get(), 0, size == 0 ? 1 : size);
        if (!strip.empty()) std::memcpy(raw.get(), strip.data(), strip.size());
        tif.raw_buffer = raw.get();
        tif.raw_buffer_size = static_cast<uint32_t>(size);
        tif.raw_cursor = raw.get();
        tif.raw_count = static_cast<int32_t>(strip.size());
    }
    // An empty raw buffer for encoding.
    void output(size_t size) {
        raw.reset(new uint8_t[size]);
        std::memset(raw.get(), 0xEE, size);
        tif.raw_buffer = raw.get();
        tif.raw_buffer_size = static_cast<uint32_t>(size);
        tif.raw_cursor = raw.get();
        tif.raw_count = 0;
    }
    std::vector<uint8_t> pending() const {
        return {tif.raw_buffer, tif.raw_buffer + tif.raw_count};
    }
};

// A strict new-style LZW reader written independently of the library: the
// stream must open with a clear code, every code must be defined (or the
// one about to be), and it must end with the end code at the width a reader
// is using at that point, followed only by zero padding bits.
struct StrictLzwResult {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<unsigned, unsigned>> codes; // (code, width) as read
    std::vector<unsigned> clears; // the table's next free code at each clear after the first
};

inline StrictLzwResult StrictLzwRead(const std::vector<uint8_t> &s) {
    StrictLzwResult r;
    size_t pos = 0;
    const size_t total = s.size() * 8;
    unsigned width = 9;
    unsigned next = 258;
    int prev = -1;
    std::vector<std::vector<uint8_t>> dict(4096);
    for (unsigned i = 0; i < 256; i++)
        dict[i] = {static_cast<uint8_t>(i)};
    for (;;) {
        if (pos + width > total) {
            r.error = "stream ends before the end code";
            return r;
        }
        unsigned code = 0;
        for (unsigned i = 0; i < width; i++, pos++)
            code = (code << 1) | ((s[pos / 8] >> (7 - pos % 8)) & 1u);
        r.codes.push_back({code, width});
        if (r.codes.size() == 1 && code != 256) {
            r.error = "first code is not a clear code";
            return r;
        }
        if (code == 257) {
            if (total - pos >= 8) {
                r.error = "bytes follow the end code";
                return r;
            }
            for (size_t p = pos; p < total; p++)
                if ((s[p / 8] >> (7 - p % 8)) & 1u) {
                    r.error = "padding bits are not zero";
                    return r;
                }
            r.ok = true;
            return r;
        }
        if (code == 256) {
            if (r.codes.size() > 1) r.clears.push_back(next);
            width = 9;
            next = 258;
            prev = -1;
            continue;
        }
        if (prev < 0) {
            if (code > 255) {
                r.error = "first code after a clear is not a byte";
                return r;
            }
            r.bytes.push_back(static_cast<uint8_t>(code));
            prev = static_cast<int>(code);
            continue;
        }
        std::vector<uint8_t> entry;
        if (code < next)
            entry = dict[code];
        else if (code == next) {
            entry = dict[prev];
            entry.push_back(dict[prev][0]);
        } else {
            r.error = "code " + std::to_string(code) + " beyond the table";
            return r;
        }
        r.bytes.insert(r.bytes.end(), entry.begin(), entry.end());
        if (next <= 4094) {
            dict[next] = dict[prev];
            dict[next].push_back(entry[0]);
            next++;
            if (next > (1u << width) - 2 && width < 12) width++;
        }
        prev = static_cast<int>(code);
    }
}

// A new file's handle set up to write strip 0 of a one-row image with the
// given codec straight through the encoder, its raw buffer of buffer_size
// bytes made as if the strip layer had made it; null when the open failed.
inline TIFF *OpenStripEncoder(const std::string &path, uint16_t compression, uint32_t buffer_size) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    EXPECT_EQ(WriteSetup(tif, nullptr), 1);
    FarFree(tif->raw_buffer);
    tif->raw_buffer = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(buffer_size)));
    tif->raw_buffer_size = buffer_size;
    tif->raw_cursor = tif->raw_buffer;
    tif->raw_count = 0;
    tif->flags |= TIFF_BUFFER_READY;
    tif->current_strip = 0;
    return tif;
}

// Closes a handle of OpenStripEncoder after its encoder was fed: flushes
// the strip and gives back its bytes as the file holds them; false when the
// flush failed or the strip does not lie within the file.
inline bool FinishStripEncoder(TIFF *tif, const std::string &path, std::vector<uint8_t> *strip) {
    bool ok = TIFFFlushData(tif) == 1;
    const uint32_t offset = tif->dir.strip_offsets[0], bytes = tif->dir.strip_byte_counts[0];
    TIFFClose(tif);
    const std::vector<uint8_t> file = ReadWholeFile(path);
    ok = ok && static_cast<uint64_t>(offset) + bytes <= file.size();
    if (ok) strip->assign(file.begin() + offset, file.begin() + offset + bytes);
    return ok;
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed, unsigned alphabet = 256) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng() % alphabet);
    return v;
}

// Predictors that the codecs with differencing refuse at a strip's start,
// with the message each gives.
struct RefusedPredictor {
    uint16_t bits, predictor;
    const char *message;
};
inline constexpr RefusedPredictor kRefusedPredictors[] = {
    {8, 4, "\"Predictor\" value 4 not supported"},
    {8, 3, "Floating point \"Predictor\" not supported with 8-bit samples"},
    {4, 2, "Horizontal differencing \"Predictor\" not supported with 4-bit samples"},
};

// 16-bit samples as a file holds them: in the host's byte order, or the
// other one (swab).
inline std::vector<uint8_t> Bytes16(const std::vector<uint16_t> &values, bool swab) {
    std::vector<uint8_t> out;
    for (uint16_t v : values) {
        uint8_t b[2];
        std::memcpy(b, &v, 2);
        if (swab) std::swap(b[0], b[1]);
        out.insert(out.end(), b, b + 2);
    }
    return out;
}

// Damaged copies of a strip: cut to n bytes, and with the byte at `at`
// changed by x.
inline std::vector<uint8_t> Cut(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

inline std::vector<uint8_t> Poke(std::vector<uint8_t> v, size_t at, uint8_t x) {
    v[at] ^= x;
    return v;
}

// Rows of a smooth gradient with noise: typical image data.
inline std::vector<uint8_t> ImageLikeBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>((i / 7) % 200 + rng() % 3);
    return v;
}

// Writes an 8-bit grey image (its rows one after another) to a new file
// through the scanline writer, with the given codec and rows per strip.
inline ::testing::AssertionResult WriteGray8(const std::string &path, uint16_t width,
                                             uint16_t length, uint16_t compression,
                                             uint32_t rows_per_strip,
                                             const std::vector<uint8_t> &image) {
    ReportCollector writing;
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return ::testing::AssertionFailure() << "open: " << writing.dump();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    // The encoder may change the row it is given, so each goes from a copy.
    std::vector<uint8_t> row(width);
    for (uint16_t r = 0; r < length; r++) {
        std::copy_n(image.begin() + static_cast<long>(r) * width, width, row.begin());
        if (TIFFWriteScanline(tif, row.data(), r, 0) != 1) {
            TIFFClose(tif);
            return ::testing::AssertionFailure() << "row " << r << ": " << writing.dump();
        }
    }
    TIFFClose(tif);
    return ::testing::AssertionSuccess();
}

// The rows of such an image read back in order: each is the image's.
inline ::testing::AssertionResult ReadsAsGray8(TIFF *tif, uint16_t width, uint16_t length,
                                               const std::vector<uint8_t> &image) {
    std::vector<uint8_t> row(width);
    for (uint16_t r = 0; r < length; r++) {
        if (TIFFReadScanline(tif, row.data(), r, 0) != 1)
            return ::testing::AssertionFailure() << "row " << r << " does not read";
        if (!std::equal(row.begin(), row.end(), image.begin() + static_cast<long>(r) * width))
            return ::testing::AssertionFailure() << "row " << r << " is not the image's";
    }
    return ::testing::AssertionSuccess();
}

// A codec that cannot seek takes the rows of a strip in order only: once
// the image is read, row 2 (behind, in the first strip) is refused, and the
// first strip's first row reads again.
inline void ExpectRowsInOrderOnly(TIFF *tif, uint16_t width, const std::vector<uint8_t> &image) {
    std::vector<uint8_t> row(width);
    ReportCollector reports;
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 2, 0), -1);
    EXPECT_TRUE(reports.has("Compression algorithm does not support random access"))
        << reports.dump();
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), image.begin()));
}
