// tif_flush.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_core.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t TIFFFlush(TIFF *tif) { return 0; }
