// tif_dir.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_tags.h"
#include "tif_dir.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" int16_t DefaultDirectory(TIFF *tif) { return 0; }
extern "C" void FreeDirectory(TIFF *tif) {}
extern "C" uint32_t ScanlineSize(TIFF *tif) { return 0; }
extern "C" int16_t TIFFSetField(TIFF *tif, uint16_t tag, ...) { return 0; }
extern "C" int16_t TIFFGetField(TIFF *tif, uint16_t tag, ...) { return 0; }
extern "C" void VGetDirectoryField(TIFFDirectory *td, uint16_t tag, va_list ap) {}
extern "C" void GetDirectoryField(TIFFDirectory *td, uint16_t tag, ...) {}
extern "C" void SetString(char **slot, const char *s) {}
extern "C" void SetShortArray(uint16_t **slot, const uint16_t *src, uint32_t n) {}
