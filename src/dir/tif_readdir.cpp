// tif_readdir.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_tags.h"
#include "tif_dir.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t TIFFReadDirectory(TIFF *tif) { return 0; }
