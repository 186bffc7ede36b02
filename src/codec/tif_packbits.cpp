// tif_packbits.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_codec.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t InitPackBits(TIFF *tif) { return 0; }
extern "C" int16_t PackBitsDecode(TIFF *tif, uint8_t *buf, int16_t count) { return 0; }
extern "C" int16_t PackBitsEncode(TIFF *tif, uint8_t *buf, int16_t count) { return 0; }
