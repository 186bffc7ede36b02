// tif_flush.cpp - writing what a writable handle still owes its file.
#include "tif_core.h"
#include "tif_dirio.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"

extern "C" int16_t TIFFFlush(TIFF *tif) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFFlush");
    if (tif->mode == 0) return 1;
    // A changed directory is written with the data pending for it: the
    // directory writer flushes them itself, once it knows that the
    // directory can be linked, so a directory it refuses leaves the rows
    // pending.  It syncs a durable handle itself.
    if (tif->flags & TIFF_DIRTY_DIR) return TIFFWriteDirectory(tif) != 0 ? 1 : 0;
    // Compared signed: a reading handle's -1 means nothing is pending.
    if (tif->raw_count > 0 && (tif->flags & TIFF_BEEN_WRITING) && !TIFFFlushData(tif)) return 0;
    // What earlier calls wrote (the header of a new file, strips) is on the
    // disk when a durable flush says so.
    return SyncIfDurable(tif) ? 1 : 0;
}
