// tif_samples.cpp - puts samples of the other byte order into the host's order, for every codec.
#include <cstdint>
#include <cstring>

#include "tif_codec.h"

extern "C" void SwabSamples(const TIFF *tif, uint8_t *bytes, uint32_t n) {
    if ((tif->flags & TIFF_SWAB) == 0) return;
    // memcpy in and out keeps unaligned rows legal and compiles to plain
    // loads, byte swaps and stores.
    if (tif->dir.bits_per_sample == 16) {
        for (uint32_t i = 0; i + 2 <= n; i += 2) {
            uint16_t v;
            std::memcpy(&v, bytes + i, 2);
            v = __builtin_bswap16(v);
            std::memcpy(bytes + i, &v, 2);
        }
    } else if (tif->dir.bits_per_sample == 32) {
        for (uint32_t i = 0; i + 4 <= n; i += 4) {
            uint32_t v;
            std::memcpy(&v, bytes + i, 4);
            v = __builtin_bswap32(v);
            std::memcpy(bytes + i, &v, 4);
        }
    }
}
