/* tif_dir.h - the directory record: defaults, release, row sizes and fields
 * (internal).  The strip layer and the codecs see the directory through this
 * header alone; reading and writing directories in a file is tif_dirio.h. */
#ifndef TIF_DIR_H
#define TIF_DIR_H

#include <stdarg.h>

#include "pavrot_ops.h"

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
/* Bytes in one row of `width` pixels (the image's or a tile's): one sample
 * plane's row unless the samples are contiguous (planar_config 1).  Worked
 * out in 64 bits, so that no product of the record's fields wraps. */
uint64_t RowByteCount(const TIFFDirectory *td, uint32_t width);
/* Values by tag: 16-bit values are passed as int, 32-bit ones as uint32_t,
 * rationals as double, strings and arrays as pointers.  The tag is taken
 * as unsigned, the type a 16-bit tag number arrives as through "..."; a
 * number beyond 16 bits names no field. */
int16_t TIFFSetField(TIFF *tif, unsigned tag, ...);
int16_t TIFFGetField(TIFF *tif, unsigned tag, ...);
void VGetDirectoryField(TIFFDirectory *td, uint16_t tag, va_list ap);
void GetDirectoryField(TIFFDirectory *td, unsigned tag, ...);
void SetString(char **slot, const char *s);
void SetShortArray(uint16_t **slot, const uint16_t *src, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* TIF_DIR_H */
