// tif_write.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_strip.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t TIFFFlushData(TIFF *tif) { return 0; }
extern "C" int16_t FlushRawBuffer(TIFF *tif) { return 0; }
extern "C" int16_t WriteSetup(TIFF *tif, const char *module) { return 0; }
extern "C" int16_t OutputBufferSetup(TIFF *tif, const char *module) { return 0; }
extern "C" int16_t TIFFWriteScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample) { return 0; }
extern "C" int16_t TIFFWriteEncodedStrip(TIFF *tif, uint16_t strip, uint8_t *data, uint16_t cc) { return 0; }
extern "C" int16_t TIFFWriteRawStrip(TIFF *tif, uint16_t strip, const uint8_t *data, uint16_t cc) { return 0; }
extern "C" int16_t GrowStripArrays(TIFF *tif, uint16_t delta, const char *module) { return 0; }
extern "C" int16_t AppendToStrip(TIFF *tif, uint16_t strip, const uint8_t *data, uint32_t cc) { return 0; }
