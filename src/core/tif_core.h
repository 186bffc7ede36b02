/* tif_core.h - the handle's life: opening, closing, flushing (internal). */
#ifndef TIF_CORE_H
#define TIF_CORE_H

#include "pavrot_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_open.cpp */
int16_t ParseOpenMode(const char *mode, const char *module);      /* open-mode value, or -1 */
TIFF *TIFFOpenFd(int16_t fd, const char *name, const char *mode); /* closes fd on failure */
/* The same with TIFFOpenWith's flags, in force from the first directory read on. */
TIFF *TIFFOpenFdWith(int16_t fd, const char *name, const char *mode, uint32_t flags);
int16_t InitByteOrder(TIFF *tif, uint16_t magic, int16_t host_big_endian);

/* tif_flush.cpp */
int16_t TIFFFlush(TIFF *tif); /* 1 when everything owed was written */

#ifdef __cplusplus
}
#endif

#endif /* TIF_CORE_H */
