// tif_flush.cpp - writing what a writable handle still owes its file.
#include "tif_core.h"
#include "tif_dirio.h"
#include "tif_flushdata.h"

extern "C" int16_t TIFFFlush(TIFF *tif) {
    if (tif->mode == 0) return 1;
    // Compared signed: a reading handle's -1 means nothing is pending.
    if (tif->raw_count > 0 && !TIFFFlushData(tif)) return 0;
    if ((tif->flags & TIFF_DIRTY_DIR) && !TIFFWriteDirectory(tif)) return 0;
    return 1;
}
