/* tif_flushdata.h - the strip-layer operations that codecs call: emptying a
 * full raw buffer while encoding, and the next part of a run of raw bytes
 * too large for the buffer while decoding (internal). */
#ifndef TIF_FLUSHDATA_H
#define TIF_FLUSHDATA_H

#include "pavrot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_write.cpp */
int16_t TIFFFlushData(TIFF *tif);  /* ends the codec stream, writes raw_count bytes */
int16_t FlushRawBuffer(TIFF *tif); /* writes raw_count bytes mid-stream */

/* tif_read.cpp.  The strip layer feeds a decoder a run of raw bytes (a
 * strip) from raw_cursor, raw_count of them in the buffer.  A run larger
 * than the raw buffer is loaded a window at a time, and a decoder that needs
 * bytes beyond raw_cursor + raw_count asks for the next part with this call:
 * it has consumed everything before raw_cursor, and passes over skip more
 * bytes (a seek; 0 otherwise, and skip may reach beyond the buffer).  The
 * bytes it still holds and has not passed over move to the start of the
 * buffer, and the run's next bytes are read behind them with one seek and
 * one read, so a code, a run or a stream state that straddles the boundary
 * carries on in the buffer unchanged.  Then raw_cursor is raw_buffer and
 * raw_count the bytes it holds.
 * Returns raw_count; 0 when the run has no byte left to bring in (always for
 * a run that fits the buffer: nothing changes, and the decoder ends where the
 * run ends; a skip to or past the run's end leaves raw_count 0); -1 when the
 * seek or the read failed: reported,
 * and the run no longer counts as loaded, so the next request loads it
 * afresh.  Bytes already handed out of a window are gone: a decoder that
 * restarts a run reloads it through the strip layer. */
int32_t NextRawWindow(TIFF *tif, uint64_t skip);

#ifdef __cplusplus
}
#endif

#endif /* TIF_FLUSHDATA_H */
