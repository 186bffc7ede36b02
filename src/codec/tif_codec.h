/* tif_codec.h - the codec registry and the codecs' slot operations
 * (internal).
 *
 * Slot contracts: pre_decode(tif) starts a loaded strip (raw_cursor at
 * raw_buffer, raw_count the bytes loaded: the whole strip, or its first
 * window when it is larger than the buffer, the rest coming through
 * NextRawWindow); decode_row(tif, buf, n) fills exactly n bytes, continuing
 * where the last call stopped (rows are CodecRowBytes long: a tile's rows
 * in a tiled directory; n is 64-bit, so that a call may move a row or a
 * run of rows of any size, up to CODEC_MAX_CALL_BYTES, also larger than the
 * raw buffer); seek(tif, rows) skips rows ahead within the strip (rows in 32
 * bits; uncompressed and fax codecs only); pre_encode / encode_row / post_encode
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

/* Entries of CompressionSchemeTable: one per compression value. */
#define COMPRESSION_SCHEME_COUNT 12

/* tif_compress.cpp */
void BindCompressionSchemes(void); /* once per process; safe from several threads */
const TIFFCodecScheme *FindCompressionScheme(uint16_t scheme);
int16_t SetCompressionScheme(TIFF *tif, uint16_t scheme);

/* tif_dumpmode.cpp */
int16_t InitDumpMode(TIFF *tif);
int16_t DumpModeDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t DumpModeEncode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t DumpModeSeek(TIFF *tif, uint32_t rows);

/* tif_samples.cpp */
/* SwabSamples (below) puts 16-, 24-, 32- and 64-bit samples of a file in
 * the other byte order (TIFF_SWAB) into the host's order, in place; every
 * codec hands samples over this way.  The bytes need not be aligned; a
 * trailing partial sample is left alone.  SwabSampleBytes swaps them
 * whatever the flag says. */
void SwabSampleBytes(const TIFF *tif, uint8_t *bytes, uint64_t count);
/* The bytes a codec's decode_row or encode_row call is to move: a negative
 * count is nothing to move; more than CODEC_MAX_CALL_BYTES is reported
 * under the codec operation's name and gives 0.  Returns 1 with *bytes set. */
#define CODEC_MAX_CALL_BYTES 0x7FFFFFFFu
int16_t CodecCallTooLarge(TIFF *tif, const char *operation, int64_t count);

/* tif_codec_shared.cpp */
/* A codec setting the handle keeps (*setting: 0 for the codec's default):
 * value 1 to high, or -1 back to the default.  Returns 1, or 0 after
 * reporting under operation "WHAT N is not 1 to HIGH (or -1, the default)"
 * (the setting is then unchanged). */
int16_t SetCodecSetting(TIFF *tif, const char *operation, const char *what, int16_t value,
                        int16_t high, uint8_t *setting);
/* For an encoder whose stream goes on across flushes: a full raw buffer
 * goes to the strip, all but its last byte, which stays to begin the buffer
 * again.  So raw_count never drops to 0 within a stream, and the strip
 * layer always ends it with post_encode.  Returns 1, or 0 when the flush
 * failed (reported by the strip layer). */
int16_t MakeRawBufferRoom(TIFF *tif);

/* tif_packbits.cpp */
int16_t InitPackBits(TIFF *tif);
int16_t PackBitsPreDecode(TIFF *tif);
int16_t PackBitsDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t PackBitsEncode(TIFF *tif, uint8_t *buf, int64_t count);
/* Whether the PackBits encoder compares 32 bytes a step on processors that
 * can (1, the default) or 16 bytes everywhere (0), for the whole process;
 * returns the setting it had.  Both give the same bytes: tests check each. */
int16_t PackBitsWideSteps(int16_t on);

/* tif_lzw.cpp, tif_lzw_decode.cpp, tif_lzw_encode.cpp (the state block is in
 * tif_lzw.h) */
int16_t InitLZW(TIFF *tif);
int16_t LZWPreDecode(TIFF *tif);
int16_t LZWDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t LZWPreEncode(TIFF *tif);
int16_t LZWEncode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t LZWPostEncode(TIFF *tif);
void LZWCleanup(TIFF *tif);

/* tif_deflate.cpp: Compression 8 and 32946, zlib streams (its state block is
 * private to the file) */
int16_t InitDeflate(TIFF *tif);
int16_t DeflatePreDecode(TIFF *tif);
int16_t DeflateDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t DeflatePreEncode(TIFF *tif);
int16_t DeflateEncode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t DeflatePostEncode(TIFF *tif);
void DeflateCleanup(TIFF *tif);

/* tif_zstd.cpp: Compression 50000, one Zstandard frame per strip (or
 * several after one another), with horizontal differencing.  The engine's
 * memory is its own (not the far heap): a decoder's window is at most 8 MB,
 * and a frame that asks for more is refused. */
int16_t InitZSTD(TIFF *tif);
int16_t ZSTDPreDecode(TIFF *tif);
int16_t ZSTDDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t ZSTDPreEncode(TIFF *tif);
int16_t ZSTDEncode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t ZSTDPostEncode(TIFF *tif);
void ZSTDCleanup(TIFF *tif);
/* tif_jpeg.cpp: Compression 7 on libjpeg-turbo (tif_jpeg_engine.h); the
 * quality and colour settings are in pavrot_ops.h. */
int16_t InitJPEG(TIFF *tif);
int16_t JPEGPreDecode(TIFF *tif);
int16_t JPEGDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t JPEGPreEncode(TIFF *tif);
int16_t JPEGEncode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t JPEGPostEncode(TIFF *tif);
void JPEGCleanup(TIFF *tif);
/* tif_ojpeg.cpp: Compression 6 on the same engine, read only (a handle that
 * writes is refused it by name): a whole interchange stream cut into the
 * strips' rows, blocks that are streams of their own, or blocks of scan
 * data with the directory's tables and a frame made from its geometry. */
int16_t InitOldJPEG(TIFF *tif);
int16_t OldJPEGPreDecode(TIFF *tif);
int16_t OldJPEGDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t OldJPEGSeek(TIFF *tif, uint32_t rows); /* decodes and drops rows */
void OldJPEGCleanup(TIFF *tif);

/* tif_webp.cpp: Compression 50001, each strip or tile one WebP picture of
 * 8-bit RGB or RGBA samples together, at most 16383 pixels on a side.  A
 * strip's rows are decoded as they are asked for (libwebp's incremental
 * decoder, whose memory is the picture's rows), rows ahead skipped by
 * decoding them; its rows are written as
 * one picture when the strip ends, lossless unless set otherwise. */
int16_t InitWEBP(TIFF *tif);
int16_t WEBPPreDecode(TIFF *tif);
int16_t WEBPDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t WEBPSeek(TIFF *tif, uint32_t rows);
int16_t WEBPPreEncode(TIFF *tif);
int16_t WEBPEncode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t WEBPPostEncode(TIFF *tif);
void WEBPCleanup(TIFF *tif);

/* tif_ccitt.cpp, tif_ccitt_decode.cpp, tif_ccitt_encode.cpp: Compression 2,
 * 3 and 4 (the state block is in tif_ccitt.h).  Rows are stored bits: a 0 bit is white with
 * PhotometricInterpretation 0, black with 1.  A damaged T.4 row is repaired
 * from the row above with a warning (once per strip) and decoding resumes at
 * the next EOL; a damaged Modified Huffman or T.6 row fails, and so does the
 * rest of its strip.  FaxSeek decodes and drops rows; it refuses on the write
 * side. */
int16_t InitCCITTRLE(TIFF *tif);
int16_t InitCCITTFax3(TIFF *tif);
int16_t InitCCITTFax4(TIFF *tif);
int16_t FaxPreDecode(TIFF *tif);
int16_t FaxDecode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t FaxSeek(TIFF *tif, uint32_t rows);
int16_t FaxPreEncode(TIFF *tif);
int16_t FaxEncode(TIFF *tif, uint8_t *buf, int64_t count);
int16_t FaxPostEncode(TIFF *tif);
void FaxCleanup(TIFF *tif);

#ifdef __cplusplus
}

/* The registry, read-only: only BindCompressionSchemes writes it, when it
 * installs the init operations. */
extern const TIFFCodecScheme (&CompressionSchemeTable)[COMPRESSION_SCHEME_COUNT];

/* Inline, since every row of every codec asks. */
inline void SwabSamples(const TIFF *tif, uint8_t *bytes, uint64_t count) {
    if ((tif->flags & TIFF_SWAB) != 0) SwabSampleBytes(tif, bytes, count);
}

inline int16_t CodecCallBytes(TIFF *tif, const char *operation, int64_t count, uint32_t *bytes) {
    *bytes = 0;
    if (count <= 0) return 1;
    // The codecs keep their positions within one call in 32 bits.
    if (static_cast<uint64_t>(count) > CODEC_MAX_CALL_BYTES)
        return CodecCallTooLarge(tif, operation, count);
    *bytes = static_cast<uint32_t>(count);
    return 1;
}
#endif

#endif /* TIF_CODEC_H */
