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

/*
 * The image layout.  Every size, count and grid that follows from the
 * directory's geometry (row bytes, strips per plane, the first row of a
 * strip, the tile grid, the band of tiled rows, whether bytes are
 * bit-reversed) is derived by ComputeLayout and nowhere else.  A consumer
 * asks for it with ImageLayoutOf(tif) at the point of use and keeps no copy
 * across calls that may set fields: the layout is derived again when
 * TIFFSetField has set a geometry field (MarkLayoutStale) or any field it
 * comes from has changed, so it always describes the record as it stands.
 * What the record cannot say yet (a geometry wider than its 16-bit fields)
 * goes into TIFFLayoutInputs and is gathered by LayoutInputsOf.
 *
 * The strip arrays keep their own length (array_strip_count) beside the
 * strips the geometry makes (strips_in_all): a reader indexes the arrays by
 * the first, and code that must keep them in step compares the two.
 */

/* tif_layout.cpp */
const TIFFImageLayout *ImageLayoutOf(const TIFF *tif);
void MarkLayoutStale(TIFF *tif);
/* Nonzero for a tag whose value the layout is derived from. */
int16_t IsGeometryTag(uint16_t tag);
/* The one derivation, from the fields gathered by LayoutInputsOf; a caller
 * that must see the layout a value not yet stored would make (a directory
 * being read) changes that value in the inputs first. */
void LayoutInputsOf(const TIFF *tif, TIFFLayoutInputs *in);
void ComputeLayout(const TIFFLayoutInputs *in, TIFFImageLayout *out);
/* The first row of a strip (or tile row) within its plane, the rows it
 * holds (the last may be short, and one past the image none), and the
 * strip that holds a row of a sample plane.  Strips per plane are the
 * arrays', so that the numbers index the arrays the directory holds; a
 * first row past 32 bits is given as 0xFFFFFFFF, past every image. */
uint32_t LayoutFirstRow(const TIFFImageLayout *layout, uint32_t strip);
uint32_t LayoutRowsInStrip(const TIFFImageLayout *layout, uint32_t strip);
uint64_t LayoutStripOfRow(const TIFFImageLayout *layout, uint32_t row, uint32_t sample);

/* tif_record.cpp */
void FreeDirectory(TIFF *tif);
uint32_t ScanlineSize(TIFF *tif);
/* Width in pixels, and size in bytes, of the rows a codec decodes or
 * encodes: the image's rows (scanline_size), or a tile's rows in a tiled
 * directory.  Codecs take row geometry from here, never from the image.
 * All three read the layout. */
uint32_t CodecRowWidth(const TIFF *tif);
uint32_t CodecRowBytes(const TIFF *tif);
/* Nonzero when the directory's image is stored in tiles (TileWidth or
 * TileLength set). */
int16_t IsTiled(const TIFF *tif);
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
int16_t BadFieldValue(TIFF *tif, uint16_t tag, uint32_t value);
/* Releases the curves and colour map, sized for a depth that no longer
 * holds, and clears their bits. */
void DropDepthArrays(TIFFDirectory *td);
void SetString(char **slot, const char *s);
void SetShortArray(uint16_t **slot, const uint16_t *src, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* TIF_RECORD_H */
