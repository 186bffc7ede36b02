// tif_fetch.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_tags.h"
#include "tif_dir.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" uint32_t ExtractEntryValue(TIFF *tif, const TIFFDirEntry *dir) { return 0; }
extern "C" int32_t FetchData(TIFF *tif, const TIFFDirEntry *dir, void *buf) { return 0; }
extern "C" int16_t FetchString(TIFF *tif, const TIFFDirEntry *dir, char *buf) { return 0; }
extern "C" double FetchRational(TIFF *tif, const TIFFDirEntry *dir) { return 0.0; }
extern "C" void FetchShortPair(TIFF *tif, uint16_t *pair, const TIFFDirEntry *dir) {}
extern "C" int16_t FetchPerSampleShorts(TIFF *tif, const TIFFDirEntry *dir, uint32_t *value) { return 0; }
extern "C" int16_t FetchStripArray(TIFF *tif, const TIFFDirEntry *dir, uint32_t nstrips, uint32_t **array) { return 0; }
extern "C" void MissingRequired(TIFF *tif, const char *name) {}
