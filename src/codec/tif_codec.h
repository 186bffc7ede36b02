/* tif_codec.h - the codec registry and the codecs' slot operations
 * (internal).
 *
 * Slot contracts: pre_decode(tif) starts a loaded strip (raw_cursor at
 * raw_buffer, raw_count its byte count); decode_row(tif, buf, n) fills
 * exactly n bytes, continuing where the last call stopped; seek(tif, rows)
 * skips rows ahead within the strip; pre_encode / encode_row / post_encode
 * open, fill and close a strip's stream in the raw buffer (encoders flush a
 * full buffer themselves); codec_close ends a directory's image; cleanup
 * frees codec_state.  Nonzero results mean success, except encode_row,
 * which returns 1, or 0 / -1 on failure. */
#ifndef TIF_CODEC_H
#define TIF_CODEC_H

#include "pavrot.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t (*TIFFInitMethod)(TIFF *tif);

typedef struct {
    uint16_t scheme;
    TIFFInitMethod init; /* null until BindCompressionSchemes */
} TIFFCodecScheme;

/* tif_compress.cpp */
extern TIFFCodecScheme CompressionSchemeTable[3];
void BindCompressionSchemes(void); /* once per process; safe from several threads */
const TIFFCodecScheme *FindCompressionScheme(uint16_t scheme);
int16_t SetCompressionScheme(TIFF *tif, uint16_t scheme);

/* tif_dumpmode.cpp */
int16_t InitDumpMode(TIFF *tif);
int16_t DumpModeDecode(TIFF *tif, uint8_t *buf, int16_t count);
int16_t DumpModeEncode(TIFF *tif, uint8_t *buf, int16_t count);
int16_t DumpModeSeek(TIFF *tif, uint16_t rows);
/* Puts 16- and 32-bit samples of a file in the other byte order (TIFF_SWAB)
 * into the host's order, in place; every codec hands samples over this way.
 * The bytes need not be aligned; a trailing partial sample is left alone. */
void SwabSamples(const TIFF *tif, uint8_t *bytes, uint32_t count);

/* tif_packbits.cpp */
int16_t InitPackBits(TIFF *tif);
int16_t PackBitsDecode(TIFF *tif, uint8_t *buf, int16_t count);
int16_t PackBitsEncode(TIFF *tif, uint8_t *buf, int16_t count);

/* tif_lzw.cpp, tif_lzw_decode.cpp, tif_lzw_encode.cpp (the state block is in
 * tif_lzw.h) */
int16_t InitLZW(TIFF *tif);
int16_t LZWPreDecode(TIFF *tif);
int16_t LZWDecode(TIFF *tif, uint8_t *buf, int16_t count);
int16_t LZWPreEncode(TIFF *tif);
int16_t LZWEncode(TIFF *tif, uint8_t *buf, int16_t count);
int16_t LZWPostEncode(TIFF *tif);
void LZWCleanup(TIFF *tif);

#ifdef __cplusplus
}
#endif

#endif /* TIF_CODEC_H */
