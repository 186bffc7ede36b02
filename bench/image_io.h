// image_io.h - what the codec benchmarks share around the library: a grey ramp, the rows of an
// image written and read through the scanline calls, a file's strips as stored, and the counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"

namespace bench {

// A grey ramp, diagonal bands eight pixels wide: the easy end of every
// codec's range.
inline std::vector<uint8_t> GrayRamp(uint16_t width, uint16_t length) {
    std::vector<uint8_t> pixels;
    pixels.reserve(size_t{width} * length);
    for (int y = 0; y < length; y++)
        for (int x = 0; x < width; x++)
            pixels.push_back(static_cast<uint8_t>((x + y) / 8));
    return pixels;
}

// A new file for an image of samples together, with its size, depth and
// Photometric set; null when it does not open.
inline TIFF *CreateImage(const std::string &path, uint16_t width, uint16_t length, uint16_t bits,
                         uint16_t samples, uint16_t photometric) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    return tif;
}

// Writes rows 0 to length-1, row_bytes each, from pixels laid one row after
// another; true when every row was accepted.  Each row is handed over as a
// copy, since an encoder may difference the row in place (LZW does).  The
// caller sets the fields before and closes the file after.
inline bool WriteScanlines(TIFF *tif, const std::vector<uint8_t> &pixels, size_t row_bytes,
                           uint16_t length) {
    std::vector<uint8_t> row(row_bytes);
    bool ok = true;
    for (uint16_t r = 0; r < length && ok; r++) {
        std::memcpy(row.data(), pixels.data() + r * row_bytes, row_bytes);
        ok = TIFFWriteScanline(tif, row.data(), r, 0) == 1;
    }
    return ok;
}

// MB/s of an image of image_bytes handled once an iteration.
inline void CountBytes(benchmark::State &state, size_t image_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(image_bytes));
}

// How many times smaller than the image the file it was stored in is.
inline void CountRatio(benchmark::State &state, size_t image_bytes, const std::string &path) {
    state.counters["ratio"] =
        static_cast<double>(image_bytes) / static_cast<double>(std::filesystem::file_size(path));
}

// Reads rows 0 to length-1 into row, each over the last; true when every
// row read.
inline bool ReadScanlines(TIFF *tif, std::vector<uint8_t> &row, uint16_t length) {
    bool ok = true;
    for (uint16_t r = 0; r < length; r++)
        ok &= TIFFReadScanline(tif, row.data(), r, 0) == 1;
    return ok;
}

// The decode benchmark of a file holding the image in pixels: every row
// read once an iteration, then MB/s and the file's ratio counted.  For a
// lossless codec the last row read must be the image's.
inline void DecodeRows(benchmark::State &state, const std::string &path,
                       const std::vector<uint8_t> &pixels, size_t row_bytes, uint16_t length,
                       bool lossless) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return state.SkipWithError("could not open the image");
    std::vector<uint8_t> row(row_bytes);
    bool ok = true;
    for (auto _ : state) {
        ok &= ReadScanlines(tif, row, length);
        benchmark::DoNotOptimize(row.data());
    }
    TIFFClose(tif);
    if (!lossless && !ok) state.SkipWithError("a row failed");
    if (lossless &&
        (!ok || std::memcmp(row.data(), pixels.data() + (length - 1) * row_bytes, row_bytes) != 0))
        state.SkipWithError("rows did not decode to the image");
    CountBytes(state, pixels.size());
    CountRatio(state, pixels.size(), path);
}

// The strips of a file as stored, none when the file does not open or a
// strip does not read.  They are read from the file itself, since a raw
// strip read carries at most 65535 bytes and these strips may be larger.
inline std::vector<std::vector<uint8_t>> StoredStrips(const std::string &path) {
    std::vector<std::vector<uint8_t>> strips;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return strips;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    for (uint32_t s = 0; f != nullptr && s < tif->dir.strip_count; s++) {
        std::vector<uint8_t> bytes(tif->dir.strip_byte_counts[s]);
        if (std::fseek(f, static_cast<long>(tif->dir.strip_offsets[s]), SEEK_SET) != 0 ||
            std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            strips.clear();
            break;
        }
        strips.push_back(std::move(bytes));
    }
    if (f != nullptr) std::fclose(f);
    TIFFClose(tif);
    return strips;
}

} // namespace bench
