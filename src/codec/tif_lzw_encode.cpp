// tif_lzw_encode.cpp - LZW encoding: new-style codes from a hashed string table.
#include "tif_codec.h"
#include "tif_dir.h"
#include "tif_differencing.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_lzw.h"

namespace {

int16_t NewStyleLimit(unsigned width) {
    return static_cast<int16_t>((1 << width) - 2);
}

// Writes one code of the given width; flushes the raw buffer first when the
// code would pass bit_limit, carrying the partly filled byte over.
inline void PutCode(TIFF *tif, LZWStateBlock *sp, unsigned code, unsigned width) {
    int32_t bo = sp->bit_offset;
    if (bo + static_cast<int32_t>(width) > sp->bit_limit) {
        if ((bo & 7) != 0) {
            tif->raw_count = bo >> 3;
            uint8_t partial = tif->raw_buffer[bo >> 3];
            FlushRawBuffer(tif);
            tif->raw_buffer[0] = partial;
        } else {
            FlushRawBuffer(tif);
        }
        bo &= 7;
    }
    uint8_t *p = tif->raw_buffer + (bo >> 3);
    unsigned r = static_cast<unsigned>(bo) & 7;
    unsigned end = r + width; // 9 to 19 bits from the top of p[0]
    uint32_t v = (static_cast<uint32_t>(p[0] & HighBitsMask[r]) << 16) |
                 (static_cast<uint32_t>(code) << (24 - end));
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    if (end > 16) p[2] = static_cast<uint8_t>(v);
    bo += static_cast<int32_t>(width);
    sp->bit_offset = bo;
    sp->u.enc.bits_out += width;
    tif->raw_count = (bo + 7) >> 3;
}

void ResetEncoderTable(TIFF *tif, LZWStateBlock *sp) {
    // The reader has already added the entry for the last code written and
    // may have stepped up a width with it: the clear code goes at the width
    // it reads with.
    unsigned width = sp->code_width;
    if (sp->next_code > sp->width_limit && width < CODE_MAX_WIDTH) width++;
    sp->u.enc.best_ratio = 0;
    LZWResetHash(sp);
    sp->next_code = CODE_FIRST_FREE;
    PutCode(tif, sp, CODE_CLEAR, width);
    sp->code_width = 9;
    sp->width_limit = static_cast<int16_t>((sp->state_flags & LZW_OLD_STYLE) ? 512 : 511);
}

} // namespace

extern "C" void LZWResetHash(LZWStateBlock *sp) {
    for (int32_t &key : sp->u.enc.hash_keys)
        key = -1;
}

extern "C" int16_t LZWPreEncode(TIFF *tif) {
    LZWStateBlock *sp = LZWState(tif);
    if (sp != nullptr)
        sp->state_flags &= static_cast<uint8_t>(
            ~(LZW_PENDING_OUTPUT | LZW_DECODE_READY | LZW_AT_END | LZW_ENCODE_READY));
    sp = LZWObtainBlock(tif, "LZWPreEncode", 0);
    if (sp == nullptr) return 0;
    // Codes are written three bytes at a time within bit_limit; a buffer
    // must hold at least a carried byte and one code behind it.
    if (tif->raw_buffer == nullptr || tif->raw_buffer_size < 4) {
        TIFFError(tif->name, "LZWPreEncode: Raw buffer too small for LZW codes");
        return 0;
    }
    // Strips are always written new style, whatever was last decoded.
    sp->state_flags &= static_cast<uint8_t>(~LZW_OLD_STYLE);
    LZWEncodePart *e = &sp->u.enc;
    e->best_ratio = 0;
    e->check_at = RATIO_CHECK_INTERVAL;
    e->bytes_in = 0;
    e->bits_out = 0;
    sp->code_width = 9;
    sp->width_limit = 511;
    sp->next_code = CODE_FIRST_FREE;
    sp->bit_offset = 0;
    sp->bit_limit = LZWBitLimit(tif->raw_buffer != nullptr ? tif->raw_buffer_size : 0);
    LZWResetHash(sp);
    sp->prev_code = -1;
    sp->state_flags |= LZW_ENCODE_READY;
    return 1;
}

extern "C" void LZWWriteCode(TIFF *tif, uint16_t code) {
    LZWStateBlock *sp = LZWState(tif);
    PutCode(tif, sp, code, sp->code_width);
}

extern "C" void LZWCheckRatio(TIFF *tif) {
    LZWStateBlock *sp = LZWState(tif);
    LZWEncodePart *e = &sp->u.enc;
    e->check_at = e->bytes_in + RATIO_CHECK_INTERVAL;
    int32_t ratio;
    if (e->bytes_in > 0x7FFFFF) {
        int32_t divisor = static_cast<int32_t>(e->bits_out >> 8);
        ratio = divisor == 0 ? 0x7FFFFFFF : e->bytes_in / divisor;
    } else {
        int32_t bits = static_cast<int32_t>(e->bits_out);
        ratio = bits == 0 ? 0x7FFFFFFF : static_cast<int32_t>((e->bytes_in << 8) / bits);
    }
    if (ratio > e->best_ratio)
        e->best_ratio = ratio;
    else
        ResetEncoderTable(tif, sp);
}

static_assert(LZW_HASH_SIZE > LZW_ENCODE_FULL, "an empty slot is always left");

extern "C" int16_t LZWEncode(TIFF *tif, uint8_t *buf, int16_t count) {
    LZWStateBlock *sp = LZWState(tif);
    if (sp == nullptr || (sp->state_flags & LZW_ENCODE_READY) == 0) return 0;
    int32_t n = count > 0 ? count : 0;
    ApplyRowDifferencing(sp->differencing, sp->sample_stride, buf, n,
                         static_cast<int32_t>(CodecRowBytes(tif)));

    LZWEncodePart *e = &sp->u.enc;
    const uint8_t *bp = buf;
    const uint8_t *end = buf + n;
    int32_t ent = sp->prev_code;
    if (ent == -1 && bp < end) {
        PutCode(tif, sp, CODE_CLEAR, sp->code_width);
        ent = *bp++;
        e->bytes_in++;
    }
    int32_t *keys = e->hash_keys;
    uint16_t *codes = e->hash_codes;
    // The input count follows from the position in the buffer; it is
    // brought up to date only where it is looked at, not for every byte.
    const uint32_t in_origin = static_cast<uint32_t>(e->bytes_in) - static_cast<uint32_t>(bp - buf);
    auto bytes_in = [&] {
        return static_cast<int32_t>(in_origin + static_cast<uint32_t>(bp - buf));
    };
    while (bp < end) {
        int32_t c = *bp++;
        int32_t key = (c << 12) + ent;
        int32_t h = (c << 4) ^ ent;
        if (keys[h] == key) {
            ent = codes[h];
            continue;
        }
        if (keys[h] >= 0) {
            // Collisions step backwards through the prime number of slots
            // by a step taken from the first slot, which reaches them all.
            int32_t step = h == 0 ? 1 : LZW_HASH_SIZE - h;
            bool found = false;
            do {
                h -= step;
                if (h < 0) h += LZW_HASH_SIZE;
                if (keys[h] == key) {
                    found = true;
                    break;
                }
            } while (keys[h] >= 0);
            if (found) {
                ent = codes[h];
                continue;
            }
        }
        PutCode(tif, sp, static_cast<unsigned>(ent), sp->code_width);
        ent = c;
        keys[h] = key;
        codes[h] = static_cast<uint16_t>(sp->next_code);
        sp->next_code++;
        if (sp->next_code == LZW_ENCODE_FULL) {
            ResetEncoderTable(tif, sp);
        } else {
            if (bytes_in() >= e->check_at) {
                e->bytes_in = bytes_in();
                LZWCheckRatio(tif);
            }
            if (sp->next_code > sp->width_limit) {
                sp->code_width++;
                sp->width_limit = static_cast<int16_t>((1 << sp->code_width) - 1);
            }
        }
    }
    e->bytes_in = bytes_in();
    sp->prev_code = static_cast<int16_t>(ent);
    return 1;
}

extern "C" int16_t LZWPostEncode(TIFF *tif) {
    LZWStateBlock *sp = LZWState(tif);
    // Nothing was opened (or the stream is already closed): nothing to end.
    if (sp == nullptr || (sp->state_flags & LZW_ENCODE_READY) == 0) return 1;
    unsigned eoi_width = sp->code_width;
    if (sp->prev_code != -1) {
        LZWWriteCode(tif, static_cast<uint16_t>(sp->prev_code));
        // A reader adds one more entry after that last code, and steps its
        // width up one code earlier than this encoder does; the end code
        // must come at the width it will then read.
        if (sp->next_code > NewStyleLimit(sp->code_width) && eoi_width < CODE_MAX_WIDTH)
            eoi_width++;
    }
    PutCode(tif, sp, CODE_EOI, eoi_width);
    sp->state_flags &= static_cast<uint8_t>(~LZW_ENCODE_READY);
    return 1;
}
