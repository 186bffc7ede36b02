// tif_samples.cpp - puts samples of the other byte order into the host's order, for every codec.
#include <cstdint>
#include <cstring>

#include "tif_codec.h"
#include "tif_libframe.h"

extern "C" void SwabSampleBytes(const TIFF *tif, uint8_t *bytes, uint64_t n) {
    // memcpy in and out keeps unaligned rows legal and compiles to plain
    // loads, byte swaps and stores.
    if (tif->dir.bits_per_sample == 16) {
        for (uint64_t i = 0; i + 2 <= n; i += 2) {
            uint16_t v;
            std::memcpy(&v, bytes + i, 2);
            v = __builtin_bswap16(v);
            std::memcpy(bytes + i, &v, 2);
        }
    } else if (tif->dir.bits_per_sample == 24) {
        for (uint64_t i = 0; i + 3 <= n; i += 3) {
            uint8_t first = bytes[i];
            bytes[i] = bytes[i + 2];
            bytes[i + 2] = first;
        }
    } else if (tif->dir.bits_per_sample == 32) {
        for (uint64_t i = 0; i + 4 <= n; i += 4) {
            uint32_t v;
            std::memcpy(&v, bytes + i, 4);
            v = __builtin_bswap32(v);
            std::memcpy(bytes + i, &v, 4);
        }
    } else if (tif->dir.bits_per_sample == 64) {
        for (uint64_t i = 0; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, bytes + i, 8);
            v = __builtin_bswap64(v);
            std::memcpy(bytes + i, &v, 8);
        }
    }
}

extern "C" int16_t CodecCallTooLarge(TIFF *tif, const char *operation, int64_t count) {
    FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
              "%s: %llu bytes are more than the %lu one call can take", operation,
              static_cast<unsigned long long>(count),
              static_cast<unsigned long>(CODEC_MAX_CALL_BYTES));
}
