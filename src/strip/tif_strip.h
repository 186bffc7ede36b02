/* tif_strip.h - reading and writing strips and scanlines (internal). */
#ifndef TIF_STRIP_H
#define TIF_STRIP_H

#include "pavrot_ops.h"
#include "tif_flushdata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_read.cpp: TIFFReadScanline is declared in pavrot.h.  SeekToRow takes
 * the handle's layout as the caller has just fetched it. */
int16_t SeekToRow(TIFF *tif, const TIFFImageLayout *layout, uint32_t row, uint16_t sample);
int16_t TIFFReadEncodedStrip(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t size);
int16_t TIFFReadRawStrip(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t size);
/* Both take the handle's layout as the caller has just fetched it. */
int16_t FillStrip(TIFF *tif, const TIFFImageLayout *layout, uint32_t strip);
int16_t StartStrip(TIFF *tif, const TIFFImageLayout *layout, uint32_t strip);
int32_t ReadRawStripData(TIFF *tif, uint32_t strip, uint8_t *buf, uint16_t count,
                         const char *module);

/* tif_tiled.cpp: TIFFReadScanline's road for tiled directories (1, or -1
 * reported), and the release of the band buffer it keeps in the handle. */
int16_t ReadTiledScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample);
void FreeBand(TIFF *tif);

/* tif_chroma.cpp: a row of subsampled YCbCr (HoldsChromaBlocks) as 8-bit
 * RGB, 1 or -1 reported; whether the directory's fields let such rows be
 * made (1, or 0 reported; 1 for any other directory); and the release of
 * the blocks it keeps. */
int16_t ReadChromaRow(TIFF *tif, uint8_t *buf, uint32_t row);
int16_t ChromaBlocksReadable(TIFF *tif);
void FreeChromaBlocks(TIFF *tif);

/* tif_write.cpp */
/* A classic file's offsets are 32-bit: nothing it holds may end past 4 GB.
 * 1 when bytes up to end (the offset just past them) stay below that,
 * else 0, reported with a message that names the limit.  A BigTIFF file's
 * reach as far as a file position does. */
#define CLASSIC_FILE_LIMIT 0x100000000ull
int16_t WithinFileLimit(TIFF *tif, uint64_t end);
int16_t WriteSetup(TIFF *tif, const char *module);
int16_t OutputBufferSetup(TIFF *tif, const char *module);
int16_t TIFFWriteScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample);
int16_t TIFFWriteEncodedStrip(TIFF *tif, uint16_t strip, uint8_t *data, uint16_t cc);
int16_t TIFFWriteRawStrip(TIFF *tif, uint16_t strip, const uint8_t *data, uint16_t cc);
int16_t GrowStripArrays(TIFF *tif, uint32_t delta, const char *module);
int16_t AppendToStrip(TIFF *tif, uint32_t strip, const uint8_t *data, uint32_t cc);

#ifdef __cplusplus
}
#endif

#endif /* TIF_STRIP_H */
