// tif_lzw.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_codec.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t InitLZW(TIFF *tif) { return 0; }
extern "C" int16_t LZWPreDecode(TIFF *tif) { return 0; }
extern "C" int16_t LZWDecode(TIFF *tif, uint8_t *buf, int16_t count) { return 0; }
extern "C" int16_t LZWPreEncode(TIFF *tif) { return 0; }
extern "C" int16_t LZWEncode(TIFF *tif, uint8_t *buf, int16_t count) { return 0; }
extern "C" int16_t LZWPostEncode(TIFF *tif) { return 0; }
extern "C" void LZWCleanup(TIFF *tif) {}
extern "C" void UndoDifferencing8(uint8_t *buf, int16_t count, uint16_t stride) {}
extern "C" void UndoDifferencing16(uint16_t *buf, int16_t count, uint16_t stride) {}
extern "C" void ApplyDifferencing8(uint8_t *buf, int16_t count, uint16_t stride) {}
extern "C" void ApplyDifferencing16(uint16_t *buf, int16_t count, uint16_t stride) {}
