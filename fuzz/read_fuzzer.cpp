// read_fuzzer.cpp - feeds arbitrary bytes to the reader as a file: open,
// every directory, every row of every plane, close.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "pavrot.h"

namespace {

// Decoded output is capped per input so that a small file pointing many
// strips at the same data cannot make one run take minutes.
constexpr size_t kMaxDecodedBytes = 8u << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &path = ScratchPath("fuzz");
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);

    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return 0;
    size_t decoded = 0;
    int directories = 0;
    do {
        if (tif->scanline_size <= 0) continue;
        std::vector<uint8_t> row(static_cast<size_t>(tif->scanline_size));
        const unsigned planes = tif->dir.planar_config == 2 ? tif->dir.samples_per_pixel : 1;
        for (unsigned plane = 0; plane < planes; ++plane) {
            for (unsigned r = 0; r < tif->dir.image_length && decoded < kMaxDecodedBytes; ++r) {
                // Failures are expected on hostile input; reading goes on so
                // that later strips are exercised too.
                TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(r),
                                 static_cast<uint16_t>(plane));
                decoded += row.size();
            }
        }
    } while (++directories < 64 && TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    return 0;
}
