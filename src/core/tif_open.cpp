// tif_open.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_core.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t ParseOpenMode(const char *mode, const char *module) { return 0; }
extern "C" TIFF *TIFFOpenFd(int16_t fd, const char *name, const char *mode) { return nullptr; }
extern "C" int16_t InitByteOrder(TIFF *tif, uint16_t magic, int16_t host_big_endian) { return 0; }
extern "C" TIFF *TIFFOpen(const char *name, const char *mode) { return nullptr; }
