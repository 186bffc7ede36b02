// tif_dumpmode.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_codec.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t InitDumpMode(TIFF *tif) { return 0; }
extern "C" int16_t DumpModeDecode(TIFF *tif, uint8_t *buf, int16_t count) { return 0; }
extern "C" int16_t DumpModeEncode(TIFF *tif, uint8_t *buf, int16_t count) { return 0; }
extern "C" int16_t DumpModeSeek(TIFF *tif, uint16_t rows) { return 0; }
