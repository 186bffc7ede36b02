/* tif_dir.h - the directory record: defaults, fields, reading and writing
 * directories (internal). */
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

/* tif_fetch.cpp */
uint32_t ExtractEntryValue(TIFF *tif, const TIFFDirEntry *dir);
int32_t FetchData(TIFF *tif, const TIFFDirEntry *dir, void *buf); /* bytes read, or 0 */
int16_t FetchString(TIFF *tif, const TIFFDirEntry *dir, char *buf);
double FetchRational(TIFF *tif, const TIFFDirEntry *dir);
void FetchShortPair(TIFF *tif, uint16_t *pair, const TIFFDirEntry *dir);
int16_t FetchPerSampleShorts(TIFF *tif, const TIFFDirEntry *dir, uint32_t *value);
int16_t FetchStripArray(TIFF *tif, const TIFFDirEntry *dir, uint32_t nstrips, uint32_t **array);
void MissingRequired(TIFF *tif, const char *name);

/* tif_readdir.cpp: TIFFReadDirectory is declared in pavrot.h. */
/* Frees the record of directories read on the handle, so that reading may
 * start over from any directory (closing and repositioning call it). */
void ForgetDirectoryHistory(TIFF *tif);

/* tif_writedir.cpp */
int16_t TIFFWriteDirectory(TIFF *tif);
int16_t LinkDirectory(TIFF *tif);
int16_t TIFFSetDirectory(TIFF *tif, int16_t n);
int16_t WriteEntryData(TIFF *tif, TIFFDirEntry *dir, const void *data);
int16_t WriteRational(TIFF *tif, uint16_t tag, TIFFDirEntry *dir, float value);
int16_t WritePerSampleShorts(TIFF *tif, uint16_t tag, TIFFDirEntry *dir, uint16_t value);
int16_t WriteLongArray(TIFF *tif, uint16_t tag, TIFFDirEntry *dir, const uint32_t *array);

#ifdef __cplusplus
}
#endif

#endif /* TIF_DIR_H */
