/* tif_record.h - the directory record: release, row sizes and where each
 * field lives (internal).  The record layer sits below the codecs, the strip
 * layer and the directory files: it includes only public and libframe
 * headers, and the codecs and the strip layer see the directory through it
 * alone.  Setting fields by tag (which may change the codec) is tif_dir.h;
 * reading and writing directories in a file is tif_dirio.h. */
#ifndef TIF_RECORD_H
#define TIF_RECORD_H

#include <stdarg.h>

#include "pavrot_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_record.cpp */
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
/* Stores a field that has a home in the record, taking its values from ap
 * as TIFFSetField receives them.  Returns the fields_set bit to mark, or
 * FIELD_IGNORE when the tag has no home there (nothing is taken); *result
 * is 0 when the value was refused (reported). */
uint16_t SetRecordField(TIFF *tif, uint16_t tag, va_list ap, int16_t *result);
/* Hands a field's value back through ap's pointers, as TIFFGetField does,
 * whether or not the field is present.  Fields kept in the handle need tif;
 * with a null tif they store nothing. */
void GetRecordField(TIFF *tif, TIFFDirectory *td, uint16_t tag, va_list ap);
void VGetDirectoryField(TIFFDirectory *td, uint16_t tag, va_list ap);
void GetDirectoryField(TIFFDirectory *td, unsigned tag, ...);
/* Reports "%d: Bad value for \"%s\"" for the field and returns 0. */
int16_t BadFieldValue(const TIFF *tif, uint16_t tag, uint32_t value);
/* Releases the curves and colour map, sized for a depth that no longer
 * holds, and clears their bits. */
void DropDepthArrays(TIFFDirectory *td);
void SetString(char **slot, const char *s);
void SetShortArray(uint16_t **slot, const uint16_t *src, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* TIF_RECORD_H */
