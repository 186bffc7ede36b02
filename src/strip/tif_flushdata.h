/* tif_flushdata.h - the two strip-layer operations that encoders call when
 * their raw buffer is full (internal). */
#ifndef TIF_FLUSHDATA_H
#define TIF_FLUSHDATA_H

#include "pavrot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_write.cpp */
int16_t TIFFFlushData(TIFF *tif); /* ends the codec stream, writes raw_count bytes */
int16_t FlushRawBuffer(TIFF *tif); /* writes raw_count bytes mid-stream */

#ifdef __cplusplus
}
#endif

#endif /* TIF_FLUSHDATA_H */
