// read_fuzzer.cpp - feeds arbitrary bytes to the reader as a file: open,
// every directory, every row of every plane, close.
#include "fuzz_support.h"

// Decoded output is capped per input so that a small file pointing many
// strips at the same data cannot make one run take minutes.
static const size_t kMaxDecodedBytes = 8u << 20;
static const char kFile[] = "read-fuzz.tif";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int32_t blocks = FarBlocksInUse();
    PutMemoryFile(kFile, data, size);
    TIFF *tif = TIFFOpen(kFile, "r");
    if (tif != nullptr) {
        static uint8_t row[kMaxScanline + kGuardBytes];
        size_t decoded = 0;
        int directories = 0;
        do {
            if (tif->scanline_size <= 0) continue;
            const size_t used = static_cast<size_t>(tif->scanline_size);
            const unsigned planes = tif->dir.planar_config == 2 ? tif->dir.samples_per_pixel : 1;
            for (unsigned plane = 0; plane < planes; ++plane) {
                for (unsigned r = 0; r < tif->dir.image_length && decoded < kMaxDecodedBytes; ++r) {
                    // Failures are expected on hostile input; reading goes on
                    // so that later strips are exercised too.
                    ArmGuard(row, used + kGuardBytes);
                    int16_t result = TIFFReadScanline(tif, row, static_cast<uint16_t>(r),
                                                      static_cast<uint16_t>(plane));
                    FUZZ_CHECK(result == 1 || result == -1, "TIFFReadScanline returned %d", result);
                    CheckGuard(row, used, used + kGuardBytes, "TIFFReadScanline");
                    decoded += used;
                }
            }
        } while (++directories < 64 && TIFFReadDirectory(tif) == 1);
        TIFFClose(tif);
    }
    MemFileRemove(kFile);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after close",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
