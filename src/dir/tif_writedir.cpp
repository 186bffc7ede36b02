// tif_writedir.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_tags.h"
#include "tif_dir.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t TIFFWriteDirectory(TIFF *tif) { return 0; }
extern "C" int16_t LinkDirectory(TIFF *tif) { return 0; }
extern "C" int16_t TIFFSetDirectory(TIFF *tif, int16_t n) { return 0; }
extern "C" int16_t WriteEntryData(TIFF *tif, TIFFDirEntry *dir, const void *data) { return 0; }
extern "C" int16_t WriteRational(TIFF *tif, uint16_t tag, TIFFDirEntry *dir, float value) { return 0; }
extern "C" int16_t WritePerSampleShorts(TIFF *tif, uint16_t tag, TIFFDirEntry *dir, uint16_t value) { return 0; }
extern "C" int16_t WriteLongArray(TIFF *tif, uint16_t tag, TIFFDirEntry *dir, const uint32_t *array) { return 0; }
