/* tif_dir.h - the directory record: defaults, release, row sizes and fields
 * (internal).  The strip layer and the codecs see the directory through this
 * header alone; reading and writing directories in a file is tif_dirio.h. */
#ifndef TIF_DIR_H
#define TIF_DIR_H

#include <stdarg.h>

#include "pavrot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_dir.cpp */
int16_t DefaultDirectory(TIFF *tif);
void FreeDirectory(TIFF *tif);
uint32_t ScanlineSize(TIFF *tif);
/* Width in pixels, and size in bytes, of the rows a codec decodes or
 * encodes: the image's rows (scanline_size), or a tile's rows in a tiled
 * directory.  Codecs take row geometry from here, never from the image. */
uint32_t CodecRowWidth(const TIFF *tif);
uint32_t CodecRowBytes(const TIFF *tif);
/* Nonzero when the directory's image is stored in tiles (TileWidth or
 * TileLength set). */
int16_t IsTiled(const TIFF *tif);
/* Values by tag: 16-bit values are passed as int, 32-bit ones as uint32_t,
 * rationals as double, strings and arrays as pointers. */
int16_t TIFFSetField(TIFF *tif, uint16_t tag, ...);
int16_t TIFFGetField(TIFF *tif, uint16_t tag, ...);
void VGetDirectoryField(TIFFDirectory *td, uint16_t tag, va_list ap);
void GetDirectoryField(TIFFDirectory *td, uint16_t tag, ...);
void SetString(char **slot, const char *s);
void SetShortArray(uint16_t **slot, const uint16_t *src, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* TIF_DIR_H */
