// tif_compress.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_codec.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" void BindCompressionSchemes(void) {}
extern "C" const TIFFCodecScheme *FindCompressionScheme(uint16_t scheme) { return nullptr; }
extern "C" int16_t SetCompressionScheme(TIFF *tif, uint16_t scheme) { return 0; }
TIFFCodecScheme CompressionSchemeTable[3];
