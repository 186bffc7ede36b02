// tif_close.cpp - ending a handle's life: flush, then release everything it owns.
#include "tif_core.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_strip.h"

extern "C" PAVROT_EXPORT void TIFFClose(TIFF *tif) {
    if (tif == nullptr) return;
    // A failed flush does not stop the close; what was reported stands.
    if (tif->mode != 0) (void)TIFFFlush(tif);
    // The flush needs the codec, the directory and the raw buffer, so they
    // go only now; the name stays valid until the block itself is freed.
    if (tif->cleanup != nullptr) tif->cleanup(tif);
    FreeDirectory(tif);
    ForgetDirectoryHistory(tif);
    FreeBand(tif);
    FreeChromaBlocks(tif);
    FarFree(tif->raw_buffer);
    (void)CloseFile(tif->fd);
    FarFree(tif);
}
