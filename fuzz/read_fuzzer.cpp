// read_fuzzer.cpp - feeds arbitrary bytes to the reader as a file (or as the
// pieces of a file with holes): open, every directory, every row of every
// plane, close; then the same through a handle opened wide, rows in bands
// of any size.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"

// Decoded output is capped per input so that a small file pointing many
// strips at the same data cannot make one run take minutes.
static const size_t kMaxDecodedBytes = 8u << 20;
static const char kFile[] = "read-fuzz.tif";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// An input that begins with "PAVHOLES" lays out a file with holes, so that
// a small input can hold strips, tiles and directories past 4 and 8 GB:
// after the tag come pieces, each an 8-byte place (little-endian, kept
// below 64 GB), a 2-byte length and that many bytes.  Any other input is
// the file itself.
static void PutInput(const uint8_t *data, size_t size) {
    static const uint8_t kHoles[8] = {'P', 'A', 'V', 'H', 'O', 'L', 'E', 'S'};
    if (size < sizeof kHoles || std::memcmp(data, kHoles, sizeof kHoles) != 0) {
        PutMemoryFile(kFile, data, size);
        return;
    }
    PutMemoryFile(kFile, nullptr, 0);
    for (size_t at = sizeof kHoles; size - at >= 10;) {
        uint64_t place = 0;
        for (int i = 7; i >= 0; --i)
            place = place << 8 | data[at + i];
        const size_t length =
            std::min<size_t>(static_cast<size_t>(data[at + 8] | data[at + 9] << 8), size - at - 10);
        at += 10;
        FUZZ_CHECK(MemFileWrite(kFile, place & ((uint64_t{1} << 36) - 1), data + at,
                                static_cast<uint32_t>(length)) == 1,
                   "cannot lay out a piece of %s", kFile);
        at += length;
    }
}

// Every row of every plane of every directory through TIFFReadRows, in
// bands of one to three rows; rows larger than the buffer are skipped.
static void ReadWide() {
    static uint8_t band[3 * (1u << 20) + kGuardBytes];
    TIFF *tif = TIFFOpenWith(kFile, "r", PAVROT_OPEN_WIDE);
    if (tif == nullptr) return;
    size_t decoded = 0;
    int directories = 0;
    do {
        TIFFGeometry g{};
        FUZZ_CHECK(TIFFGetGeometry(tif, &g) == 1, "TIFFGetGeometry failed on an open handle");
        if (g.row_bytes == 0 || g.row_bytes > (1u << 20)) continue;
        // A directory beyond the record shows the module an empty image.
        if (g.beyond_record)
            FUZZ_CHECK(tif->dir.image_width == 0 && tif->dir.image_length == 0 &&
                           tif->scanline_size == 0,
                       "a %ux%u directory shows the record %ux%u", g.width, g.length,
                       tif->dir.image_width, tif->dir.image_length);
        const size_t row_bytes = static_cast<size_t>(g.row_bytes);
        for (unsigned plane = 0; plane < g.planes; ++plane) {
            for (uint32_t r = 0; r < g.length && decoded < kMaxDecodedBytes;) {
                const uint32_t rows = std::min<uint32_t>(1 + (r + plane) % 3, g.length - r);
                const size_t used = rows * row_bytes;
                ArmGuard(band, used + kGuardBytes);
                const int16_t result = TIFFReadRows(tif, band, used, r, rows, plane);
                FUZZ_CHECK(result == 1 || result == 0, "TIFFReadRows returned %d", result);
                CheckGuard(band, used, used + kGuardBytes, "TIFFReadRows");
                decoded += used;
                r += rows;
            }
        }
    } while (++directories < 64 && TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const int32_t blocks = FarBlocksInUse();
    PutInput(data, size);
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
    ReadWide();
    MemFileRemove(kFile);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after close",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
