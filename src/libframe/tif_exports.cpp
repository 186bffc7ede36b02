// tif_exports.cpp - the shared module's upper-case entry names and its load and unload hooks.
#include "tif_libframe.h"

// The table's export names are bound by hosts written for the original
// module.  Two of the operations live in other objects, where a symbol
// alias cannot reach, so every name is a thin forwarder that the compiler
// turns into a plain jump to the operation.
extern "C" {
PAVROT_EXPORT TIFF *_TIFFOPEN(const char *name, const char *mode);
PAVROT_EXPORT int16_t _TIFFREADSCANLINE(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample);
PAVROT_EXPORT int16_t _TIFFREADDIRECTORY(TIFF *tif);
PAVROT_EXPORT void _TIFFCLOSE(TIFF *tif);
}

extern "C" PAVROT_EXPORT TIFF *_TIFFOPEN(const char *name, const char *mode) {
    return TIFFOpen(name, mode);
}

extern "C" PAVROT_EXPORT int16_t _TIFFREADSCANLINE(TIFF *tif, uint8_t *buf, uint16_t row,
                                                   uint16_t sample) {
    return TIFFReadScanline(tif, buf, row, sample);
}

extern "C" PAVROT_EXPORT int16_t _TIFFREADDIRECTORY(TIFF *tif) {
    return TIFFReadDirectory(tif);
}

extern "C" PAVROT_EXPORT void _TIFFCLOSE(TIFF *tif) {
    TIFFClose(tif);
}

namespace {

// The system runs the entry routine when it loads the module and the exit
// procedure before it unloads it; the dynamic loader plays that part here.
__attribute__((constructor)) void ModuleLoaded() {
    LibMain();
}

__attribute__((destructor)) void ModuleUnloading() {
    WEP(0);
}

} // namespace
