// roundtrip_fuzzer.cpp - writes arbitrary rows through the write side with a
// layout chosen by the input, reads the file back and requires every row to
// come back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "pavrot.h"
#include "tif_dir.h"
#include "tif_strip.h"

namespace {

constexpr uint32_t kMaxLoadableStrip = 64512;

struct Layout {
    uint16_t compression, predictor, bits, samples, planar, width, length;
    uint32_t rows_per_strip;
};

// The first eight bytes choose the layout; the rest are the pixels.
Layout Choose(const uint8_t *p) {
    static constexpr uint16_t kCompressions[] = {COMPRESSION_NONE, COMPRESSION_PACKBITS,
                                                 COMPRESSION_LZW, COMPRESSION_LZW};
    static constexpr uint16_t kBits[] = {1, 2, 4, 8, 8, 16};
    Layout l{};
    l.compression = kCompressions[p[0] % 4];
    l.predictor = 1;
    l.bits = kBits[p[1] % 6];
    if (p[0] % 4 == 3 && (l.bits == 8 || l.bits == 16)) l.predictor = 2;
    l.samples = static_cast<uint16_t>(1 + p[2] % 4);
    l.planar = static_cast<uint16_t>(1 + p[3] % 2);
    l.width = static_cast<uint16_t>(1 + (p[4] | (p[5] & 0x07) << 8)); // 1 to 2048
    l.length = static_cast<uint16_t>(1 + p[6] % 64);
    l.rows_per_strip = 1 + p[7] % 70u;
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    const Layout l = Choose(data);
    const std::string &path = ScratchPath("roundtrip");
    TIFF *out = TIFFOpen(path.c_str(), "w");
    if (!out) return 0;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, static_cast<int>(l.width));
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, static_cast<int>(l.length));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, static_cast<int>(l.bits));
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(l.samples));
    TIFFSetField(out, TIFFTAG_PLANARCONFIGURATION, static_cast<int>(l.planar));
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
    TIFFSetField(out, TIFFTAG_COMPRESSION, static_cast<int>(l.compression));
    TIFFSetField(out, TIFFTAG_PREDICTOR, static_cast<int>(l.predictor));

    const uint32_t row_bytes = ScanlineSize(out);
    const unsigned planes = l.planar == 2 ? l.samples : 1;
    // Rows are cut from the input, repeated as needed; the encoder may
    // change its buffer (differencing), so each row is copied first.
    std::vector<uint8_t> image(static_cast<size_t>(row_bytes) * l.length * planes);
    const size_t pixels = size - 8;
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = pixels ? data[8 + i % pixels] : 0;
    // Bits behind the last sample of a row carry no pixel: the reader may
    // hand them back as anything, so they are compared as zeros.
    const uint32_t used_bits =
        static_cast<uint32_t>(l.bits) * l.width * (l.planar == 2 ? 1 : l.samples);
    const uint8_t last_mask =
        used_bits % 8 ? static_cast<uint8_t>(0xFF << (8 - used_bits % 8)) : 0xFF;

    bool written = true;
    std::vector<uint8_t> row(row_bytes);
    for (unsigned plane = 0; plane < planes && written; ++plane)
        for (unsigned r = 0; r < l.length && written; ++r) {
            uint8_t *src = &image[(static_cast<size_t>(plane) * l.length + r) * row_bytes];
            src[row_bytes - 1] &= last_mask;
            std::memcpy(row.data(), src, row_bytes);
            written = TIFFWriteScanline(out, row.data(), static_cast<uint16_t>(r),
                                        static_cast<uint16_t>(plane)) == 1;
        }
    TIFFClose(out);
    // Layouts the write side refuses (rows too wide for a strip and the like)
    // are not this target's concern.
    if (!written) return 0;

    TIFF *in = TIFFOpen(path.c_str(), "r");
    if (!in) std::abort();
    // Compressed strips grow with the rows written into them, past what the
    // reader's raw buffer can load; such files are valid but not for us.
    for (uint32_t s = 0; s < in->dir.strip_count; ++s)
        if (in->dir.strip_byte_counts[s] > kMaxLoadableStrip) {
            TIFFClose(in);
            return 0;
        }
    for (unsigned plane = 0; plane < planes; ++plane)
        for (unsigned r = 0; r < l.length; ++r) {
            if (TIFFReadScanline(in, row.data(), static_cast<uint16_t>(r),
                                 static_cast<uint16_t>(plane)) != 1)
                std::abort();
            row[row_bytes - 1] &= last_mask;
            const uint8_t *want = &image[(static_cast<size_t>(plane) * l.length + r) * row_bytes];
            if (std::memcmp(row.data(), want, row_bytes) != 0) std::abort();
        }
    TIFFClose(in);
    return 0;
}
