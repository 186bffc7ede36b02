/* tif_ccitt.h - the fax codecs' private state block and code tables (internal). */
#ifndef TIF_CCITT_H
#define TIF_CCITT_H

#include "pavrot.h"
#include "pavrot_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel positions are kept in 16 bits, so rows are at most this wide. */
#define FAX_MAX_WIDTH 65535u
/* A row is held as the positions of its colour changes, one 16-bit value
 * each, in a far-heap block of its own: a guard in front, then the changes,
 * room for the two a decoding step may write past the most a row may have,
 * then sentinels that read as the end of the row. */
#define FAX_GUARDS 1u
#define FAX_SLACK 2u
#define FAX_SENTINELS 4u
#define FAX_MAX_CHANGES PAVROT_MAX_FAX_CHANGES

/* Why a strip can give no more rows (FaxState.stop). */
#define FAX_GOING 0
#define FAX_STOP_DATA_END 1 /* its data ended */
#define FAX_STOP_RTC 2      /* T.4 return to control: the page ended */
#define FAX_STOP_EOFB 3     /* T.6 end of facsimile block */
#define FAX_STOP_DAMAGE 4   /* damaged data that cannot be resynchronised */
#define FAX_STOP_READ 5     /* the next window of its bytes could not be read (reported there) */

/* FaxState.flags */
#define FAX_DECODE_READY 0x01 /* FaxPreDecode started the current strip */
#define FAX_ENCODE_READY 0x02 /* FaxPreEncode opened a strip not yet ended */
#define FAX_NEED_EOL 0x04     /* T.4: an EOL comes before the next row */
#define FAX_RESYNC 0x08       /* T.4: skip to the next EOL before the next row */
#define FAX_WARNED 0x10       /* a damaged row of this strip was reported */

typedef struct {
    uint16_t scheme;     /* Compression: 2, 3 or 4 */
    uint8_t two_d;       /* rows may be 2-D coded (T.4 Group3Options bit 0, T.6) */
    uint8_t fill_bits;   /* T.4 Group3Options bit 2: EOLs end on a byte boundary */
    uint8_t invert;      /* PhotometricInterpretation 1: white is a 1 bit */
    uint8_t flags;       /* FAX_* flags */
    uint8_t stop;        /* FAX_GOING, or why the strip gives no more rows */
    uint8_t k;           /* T.4 2-D encoding: every k-th row is 1-D */
    uint32_t width;      /* pixels per row */
    uint32_t row_bytes;  /* bytes of a packed row */
    uint32_t capacity;   /* changes each row array holds (at most FAX_MAX_CHANGES) */
    uint32_t ref_count;  /* changes of the reference row */
    uint16_t *ref_block; /* the reference row (the row above), guard first */
    uint16_t *cur_block; /* the row being coded */
    uint64_t *words;     /* a row of pixels, 64 a word, the first in the top bit */
    uint32_t word_count;
    /* Decoding: the next byte to load and the end of the data, as offsets
     * into the raw buffer (of the window it holds of a strip larger than
     * the buffer); the bits loaded and not yet used, from the top bit; how
     * many of those are zeros loaded past the end of the data. */
    uint32_t in_pos;
    uint32_t in_end;
    uint64_t in_bits;
    uint32_t in_count;
    uint32_t in_pad;
    /* Encoding: bits not yet stored, from the top bit; the raw buffer's
     * bytes in use; rows since the last 1-D row (T.4 2-D). */
    uint64_t out_bits;
    uint32_t out_count;
    uint32_t out_pos;
    uint32_t rows_since_1d;
} FaxState;

/* One run-length code word. */
typedef struct {
    uint16_t run;
    uint16_t code;  /* the code's bits, last bit lowest */
    uint8_t length; /* bits */
    uint8_t black;  /* 0 white, 1 black */
} FaxCodeWord;

/* tif_ccitt.cpp: what the decoder and the encoder share. */
/* The run-length code words of both colours, the make-up codes above 1728
 * (shared by the colours) listed under each colour; for tests. */
const FaxCodeWord *FaxCodeWords(uint16_t *count);
FaxState *FaxStateOf(TIFF *tif); /* the handle's block, or null */
/* The handle's block when its strip was started for decoding (ready is
 * FAX_DECODE_READY) or encoding (FAX_ENCODE_READY); null (reported) when not. */
FaxState *FaxStartedState(TIFF *tif, uint8_t ready, const char *operation);
/* The handle's block, made on first use; null (reported) without memory. */
FaxState *FaxObtainState(TIFF *tif, const char *operation);
/* Checks what a strip needs (1 bit, one sample, no uncompressed mode, a
 * width of 1 to FAX_MAX_WIDTH from the strip layer), takes the scheme and
 * its options, sizes the row blocks and makes the row above the first
 * white.  1, or 0 reported. */
int16_t FaxStartCoding(TIFF *tif, FaxState *st, const char *operation);
uint16_t *FaxRefRow(const FaxState *st); /* the reference row's first change */
uint16_t *FaxCurRow(const FaxState *st); /* the coded row's first change */
void FaxPutSentinels(uint16_t *row, uint32_t n, uint32_t width); /* behind n changes */
/* The coded row of n changes becomes the reference row. */
void FaxSwapRows(FaxState *st, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* TIF_CCITT_H */
