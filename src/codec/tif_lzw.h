/* tif_lzw.h - the LZW codec's private state block and helpers (internal). */
#ifndef TIF_LZW_H
#define TIF_LZW_H

#include "pavrot.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CODE_CLEAR 256
#define CODE_EOI 257
#define CODE_FIRST_FREE 258
#define CODE_MAX_WIDTH 12
/* The decoder defines codes up to LZW_LAST_ENTRY; the encoder clears its
 * table when next_code reaches LZW_ENCODE_FULL. */
#define LZW_LAST_ENTRY 4094
#define LZW_ENCODE_FULL 4094
/* Slots of the encoder's hash table for strings of three bytes or more: a
 * power of two, twice the strings it can hold, so that probes stay short. */
#define LZW_HASH_SLOTS 8192
/* The encoder's table of two-byte strings, indexed by both bytes, comes in
 * blocks of 16384 entries (32 KB) each. */
#define LZW_PAIR_BLOCKS 4
#define LZW_PAIR_BLOCK_ENTRIES 16384
#define RATIO_CHECK_INTERVAL 10000
/* Longest string of a 12-bit table: code 4094 spells 3838 bytes, and a code
 * that is not yet defined adds one more. */
#define LZW_LONGEST_STRING 3839
/* Decoded bytes are kept in a window of this size, a block of its own: new
 * strings are copied from earlier output in it instead of being spelled out
 * through the prefix chain, and bytes decoded beyond a row wait there. */
#define LZW_WINDOW_SIZE 65504u
/* Strings up to this long are kept in string_table itself. */
#define LZW_SHORT_STRING 8
/* When a slide is due, this much of the most recent output stays. */
#define LZW_WINDOW_KEEP 32768u

/* state_flags */
#define LZW_PENDING_OUTPUT 0x01 /* decoded bytes still wait in the window */
#define LZW_OLD_STYLE 0x02      /* the current strip is old style */
#define LZW_DECODE_READY 0x04   /* LZWPreDecode succeeded on the current strip */
#define LZW_AT_END 0x08         /* the strip's stream ended (end code or corruption) */
#define LZW_ENCODE_READY 0x10   /* LZWPreEncode opened a stream not yet ended */
#define LZW_BAD_PREDICTOR 0x20  /* the predictor was refused when the block was made */
#define LZW_LAST_WINDOW 0x40    /* the raw buffer holds the strip's last byte */

typedef struct {
    /* Per code: a string of up to 8 bytes itself, first byte in the low
     * byte; a longer one as the position in the strip's output where it was
     * last written, from where it is copied while that part of the output
     * is still in the window. */
    uint64_t string_table[4096];
    int64_t window_base;   /* position in the strip's output of the window's first byte */
    int64_t prev_position; /* where the previous code's string was written */
    /* Per code, in one word so that a new entry is one store: the length of
     * its string in bits 0-11, the code of the string without its last byte
     * in bits 12-23 and that last byte in bits 24-31. */
    uint32_t entry_table[4096];
    uint32_t window_fill; /* bytes of the window holding decoded output */
    uint32_t window_read; /* of those, bytes already handed to the caller */
    int16_t head_byte;
} LZWDecodePart;

typedef struct {
    int32_t check_at;
    int32_t best_ratio;
    int32_t bytes_in;
    uint32_t bits_out;
    /* Strings of three bytes or more, open addressing: per slot the key of
     * a string (its last byte in bits 24-31, the stand-in of the code of the
     * string without it in bits 12-23) and the stand-in of its own code in
     * bits 0-11; all ones when empty.  A stand-in is a one-to-one remapping
     * of codes that scatters them over the table (tif_lzw_encode.cpp). */
    uint32_t hash_slots[LZW_HASH_SLOTS];
} LZWEncodePart;

typedef struct {
    int16_t prev_code;
    uint8_t differencing;
    uint8_t state_flags;
    uint16_t code_width;
    uint16_t sample_stride;
    int16_t width_limit;
    /* Decoding: bit_offset counts from raw_buffer, which holds raw_bytes of
     * the strip (all of it, or a window of a strip larger than the buffer);
     * bit_limit is 8 * raw_bytes - 11, so the strip ends at its own byte
     * count and bytes behind it read as 0.  Encoding: the position in the
     * raw buffer being filled, and 8 * raw_buffer_size - 11. */
    int32_t bit_offset;
    int32_t bit_limit;
    int16_t next_code;
    uint32_t raw_bytes;
    uint8_t *window; /* decoder's output window, LZW_WINDOW_SIZE bytes; null until decoding */
    /* The encoder's two-byte strings, one row of 256 entries per first
     * byte, the rows in LZW_PAIR_BLOCKS blocks; null until encoding.  An
     * entry holds the pair's code as a stand-in (bits 0-11) and the table
     * generation it was made in (bits 12-15): a clear only moves pair_mark
     * on to the next generation (bits 12-15, never 0), and the blocks are
     * wiped once the generations run out. */
    uint16_t *pair_rows[256];
    uint16_t pair_mark;
    union {
        LZWDecodePart dec;
        LZWEncodePart enc;
    } u;
} LZWStateBlock;

/* LowBitsMask[n]: the low n bits of a byte; HighBitsMask[n]: the high n. */
extern const uint8_t LowBitsMask[9];
extern const uint8_t HighBitsMask[9];

/* tif_lzw.cpp */
int16_t LZWSelectPredictor(TIFF *tif, LZWStateBlock *sp); /* 1, or 0 reported */
/* The handle's block at a strip's start, whatever the last strip left
 * ended (nothing pending, neither direction ready); made and set up for its
 * directory on first use; the decoder's window is made along with it
 * (decoding nonzero), or later when a block made for writing is first used
 * to decode.  Null, reported under module, when memory runs out or the
 * predictor is refused. */
LZWStateBlock *LZWObtainBlock(TIFF *tif, const char *module, int16_t decoding);
int32_t LZWBitLimit(uint32_t bytes); /* 8 * bytes - 11, kept within 32 bits */

/* tif_lzw_decode.cpp */
uint16_t LZWReadCode(TIFF *tif); /* next code of the strip; CODE_EOI past the limit */
/* Moves the raw window of a strip larger than the buffer on to the byte that
 * holds bit *bo, which becomes relative to the new window; sets
 * LZW_LAST_WINDOW when the buffer already holds the strip's end.  0 when the
 * read failed (reported). */
int16_t LZWNextWindow(TIFF *tif, LZWStateBlock *sp, int32_t *bo);

/* tif_lzw_encode.cpp */
void LZWWriteCode(TIFF *tif, uint16_t code); /* at the current width */
void LZWCheckRatio(TIFF *tif);
void LZWResetHash(LZWStateBlock *sp);
void LZWReleasePairs(LZWStateBlock *sp); /* frees the pair blocks, if any */

#ifdef __cplusplus
}

inline LZWStateBlock *LZWState(TIFF *tif) {
    return static_cast<LZWStateBlock *>(tif->codec_state);
}
#endif

#endif /* TIF_LZW_H */
