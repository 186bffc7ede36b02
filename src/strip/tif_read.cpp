// tif_read.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_strip.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t SeekToRow(TIFF *tif, uint16_t row, uint16_t sample) { return 0; }
extern "C" int16_t TIFFReadEncodedStrip(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t size) { return 0; }
extern "C" int16_t TIFFReadRawStrip(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t size) { return 0; }
extern "C" int16_t FillStrip(TIFF *tif, uint16_t strip) { return 0; }
extern "C" int16_t StartStrip(TIFF *tif, uint16_t strip) { return 0; }
extern "C" int32_t ReadRawStripData(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t count, const char *module) { return 0; }
extern "C" int16_t TIFFReadScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample) { return 0; }
