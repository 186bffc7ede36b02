// tif_lzw_encode.cpp - LZW encoding: new-style codes from a table of two-byte strings and a hash
// table of longer ones.
#include <bit>
#include <cstring>

#include "tif_codec.h"
#include "tif_differencing.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_lzw.h"
#include "tif_record.h"

namespace {

// ---- The string table ----
//
// Where a string sits changes nothing in the stream, only whether it is
// found and under which code.  Every string starts as two bytes, and on
// noisy data most strings end there: those are looked up directly by their
// two bytes, with no hashing and no collisions.  Longer strings go to a hash
// table keyed by their last byte and the code of the string before it.

constexpr unsigned kSlotBits = 13;
constexpr uint32_t kSlotMask = LZW_HASH_SLOTS - 1;
constexpr uint32_t kEmptySlot = 0xFFFFFFFFu;
static_assert((1u << kSlotBits) == LZW_HASH_SLOTS, "the slots are a power of two");
static_assert(LZW_HASH_SLOTS > LZW_ENCODE_FULL, "an empty slot is always left");
static_assert(LZW_PAIR_BLOCKS * LZW_PAIR_BLOCK_ENTRIES == 65536, "one entry per two bytes");
static_assert(LZW_PAIR_BLOCK_ENTRIES % 256 == 0, "whole rows in a block");
static_assert(LZW_PAIR_BLOCK_ENTRIES * 2 <= FAR_HEAP_MAX, "a pair block is one far-heap block");

// Inside the tables a code is known by a stand-in: the code plus one, times
// an odd number, minus one, modulo 4096, which is one-to-one.  Consecutive
// codes get stand-ins far apart, so that adding the stand-in to a spread of
// the byte (no multiply waiting on the previous lookup) gives first slots
// scattered over the whole table.  4095 is its own stand-in: the key of an
// empty slot (all ones) then belongs to a string whose prefix is code 4095,
// which never exists.
constexpr uint32_t kCodeFactor = 0x9E5;
constexpr uint32_t InverseOf(uint32_t k) {
    uint32_t x = k; // each Newton step doubles the low bits that are right
    for (int i = 0; i < 4; i++)
        x *= 2 - k * x;
    return x & 0xFFF;
}
constexpr uint32_t kCodeFactorInverse = InverseOf(kCodeFactor);
static_assert((kCodeFactor * kCodeFactorInverse & 0xFFF) == 1, "stand-ins can be undone");
static_assert(((4096 * kCodeFactor - 1) & 0xFFF) == 0xFFF, "code 4095 stands for itself");

inline uint32_t StandIn(uint32_t code) {
    return ((code + 1) * kCodeFactor - 1) & 0xFFF;
}
inline uint32_t CodeOf(uint32_t stand_in) {
    return ((stand_in + 1) * kCodeFactorInverse - 1) & 0xFFF;
}

// A string's first slot is the stand-in of its prefix's code plus a spread
// of its last byte; both have 12 bits, so the sum stays inside the table.
inline uint32_t ByteSpread(uint32_t c) {
    return (c * 0x9E3779B1u) >> (32 - kSlotBits + 1);
}
// Collisions step on by an odd stride of the byte's own, which reaches every
// slot and keeps strings of different bytes that meet in one slot from
// meeting in the next ones too.
inline uint32_t ProbeStep(uint32_t c) {
    return ((c * 0x2545F491u) >> (32 - kSlotBits)) | 1;
}

// Keeps the compiler from folding the stand-in into the byte's part of an
// address (which would put that addition on the chain of lookups).
template <typename T> inline void KeepApart(T *&p) {
#if defined(__GNUC__)
    asm("" : "+r"(p));
#endif
}

// The rows of a pair block; a byte's row is found before the byte after it
// is read.
constexpr uint32_t kRowsPerBlock = LZW_PAIR_BLOCK_ENTRIES / 256;
constexpr uint16_t kFirstMark = 1 << 12;

bool AttachPairs(LZWStateBlock *sp) {
    for (uint32_t b = 0; b < 256; b += kRowsPerBlock) {
        auto *block = static_cast<uint16_t *>(FarAlloc(LZW_PAIR_BLOCK_ENTRIES * 2));
        if (block == nullptr) {
            LZWReleasePairs(sp);
            return false;
        }
        FarFill(block, 0, LZW_PAIR_BLOCK_ENTRIES * 2);
        for (uint32_t k = 0; k < kRowsPerBlock; k++)
            sp->pair_rows[b + k] = block + 256 * k;
    }
    sp->pair_mark = kFirstMark;
    return true;
}

// ---- Writing codes ----

int16_t NewStyleLimit(unsigned width) {
    return static_cast<int16_t>((1 << width) - 2);
}

int16_t FirstWidthLimit(const LZWStateBlock *sp) {
    return static_cast<int16_t>((sp->state_flags & LZW_OLD_STYLE) ? 512 : 511);
}

// Codes on their way into the raw buffer: whole bytes are stored at p; the
// bits behind them (the byte being filled and up to three more) wait in the
// low `pending` bits of acc, most significant first.
struct Sink {
    uint8_t *p;
    uint64_t acc;
    uint32_t pending;
};

inline void Store32(uint8_t *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// Takes up the stream at bit_offset: the partly filled byte's bits go back
// into the accumulator.
inline Sink OpenSink(const TIFF *tif, const LZWStateBlock *sp) {
    const int32_t bo = sp->bit_offset;
    Sink s{tif->raw_buffer + (bo >> 3), 0, static_cast<uint32_t>(bo & 7)};
    if (s.pending != 0) s.acc = *s.p >> (8 - s.pending);
    return s;
}

// Stores the pending bits: whole bytes, then the partly filled byte with its
// unused low bits 0, on which p stays.
inline void Settle(Sink &s) {
    while (s.pending >= 8) {
        s.pending -= 8;
        *s.p++ = static_cast<uint8_t>(s.acc >> s.pending);
    }
    if (s.pending != 0) *s.p = static_cast<uint8_t>(s.acc << (8 - s.pending));
}

inline int32_t BitOffset(const uint8_t *base, const Sink &s) {
    return static_cast<int32_t>((s.p - base) * 8 + s.pending);
}

inline void Emit(Sink &s, uint32_t code, uint32_t width) {
    s.acc = s.acc << width | code;
    s.pending += width;
    if (s.pending >= 32) {
        s.pending -= 32;
        Store32(s.p, static_cast<uint32_t>(s.acc >> s.pending));
        s.p += 4;
    }
}

// The raw buffer is full: its whole bytes go to the strip and the partly
// filled byte moves to the front, so that the stream goes on without a gap.
// A failed flush has been reported; writing goes on at the front either way.
[[gnu::noinline]] Sink FlushWholeBytes(TIFF *tif, Sink s) {
    Settle(s);
    tif->raw_count = static_cast<int32_t>(s.p - tif->raw_buffer);
    const uint8_t partial = s.pending != 0 ? *s.p : 0;
    FlushRawBuffer(tif);
    s.p = tif->raw_buffer;
    if (s.pending != 0) *s.p = partial;
    return s;
}

// The bit limit in force: the one set for the strip, and never one beyond
// the buffer now in place.
int32_t BitLimit(const TIFF *tif, const LZWStateBlock *sp) {
    const int32_t limit = LZWBitLimit(tif->raw_buffer != nullptr ? tif->raw_buffer_size : 0);
    return sp->bit_limit < limit ? sp->bit_limit : limit;
}

// One code of the given width, outside the loop of a call.
void PutCode(TIFF *tif, LZWStateBlock *sp, unsigned code, unsigned width) {
    Sink s = OpenSink(tif, sp);
    if (sp->bit_offset + static_cast<int32_t>(width) > BitLimit(tif, sp))
        s = FlushWholeBytes(tif, s);
    s.acc = s.acc << width | code;
    s.pending += width;
    Settle(s);
    const int32_t bo = BitOffset(tif->raw_buffer, s);
    sp->bit_offset = bo;
    sp->u.enc.bits_out += width;
    tif->raw_count = (bo + 7) >> 3;
}

// The width a clear code is written at: the reader has already added the
// entry for the last code written and may have stepped up a width with it.
unsigned ClearWidth(unsigned width, int32_t next_code, int32_t width_limit) {
    return next_code > width_limit && width < CODE_MAX_WIDTH ? width + 1 : width;
}

void ResetEncoderTable(TIFF *tif, LZWStateBlock *sp) {
    unsigned width = ClearWidth(sp->code_width, sp->next_code, sp->width_limit);
    sp->u.enc.best_ratio = 0;
    LZWResetHash(sp);
    sp->next_code = CODE_FIRST_FREE;
    PutCode(tif, sp, CODE_CLEAR, width);
    sp->code_width = 9;
    sp->width_limit = FirstWidthLimit(sp);
}

// Sets the next check and keeps the ratio when it improved; true when it did
// not, and the table is to be started afresh.
bool RatioFell(LZWEncodePart *e) {
    e->check_at = e->bytes_in + RATIO_CHECK_INTERVAL;
    int32_t ratio;
    if (e->bytes_in > 0x7FFFFF) {
        int32_t divisor = static_cast<int32_t>(e->bits_out >> 8);
        ratio = divisor == 0 ? 0x7FFFFFFF : e->bytes_in / divisor;
    } else {
        int32_t bits = static_cast<int32_t>(e->bits_out);
        ratio = bits == 0 ? 0x7FFFFFFF : static_cast<int32_t>((e->bytes_in << 8) / bits);
    }
    if (ratio > e->best_ratio) {
        e->best_ratio = ratio;
        return false;
    }
    return true;
}

// ---- One call of LZWEncode ----

// What the loop hands to the rare steps and gets back.
struct EncodeRun {
    TIFF *tif;
    LZWStateBlock *sp;
    const uint8_t *buf; // the caller's bytes
    int32_t n;
    int32_t in_base; // bytes_in before buf: the count follows from the position in buf
    int32_t bit_limit;
    uint8_t *base;     // the raw buffer
    uint8_t *safe_end; // see SafeEnd
    Sink s;
    uint32_t bits_base; // bits_out is this plus the bit offset
    uint32_t width;
    int32_t width_limit;
    int32_t next;
    int32_t check_at;
    // A new entry needs more than the code written for it only when next
    // reaches event (the table fills or the width steps up) or when the
    // bytes consumed from buf have reached check_off (a ratio check is due).
    int32_t event;
    int64_t check_off;
};

// Below this byte a code of any width fits with the accumulator full, so the
// limit need not be looked at.
uint8_t *SafeEnd(uint8_t *base, int32_t bit_limit) {
    return base + (bit_limit >= 43 ? (bit_limit - 43) / 8 + 1 : 0);
}

void SetMarks(EncodeRun &r) {
    r.event = r.width_limit + 1 < LZW_ENCODE_FULL ? r.width_limit + 1 : LZW_ENCODE_FULL;
    r.check_off = static_cast<int64_t>(r.check_at) - r.in_base;
}

bool CheckDue(const EncodeRun &r, const uint8_t *bp) {
    return bp - r.buf >= r.check_off;
}

// The input is taken in stretches that end one byte before a ratio check
// falls due, so that bytes need not be counted for it one by one: an entry
// made by the byte after the stretch is the first that may need the check.
const uint8_t *StretchEnd(const EncodeRun &r, const uint8_t *bp, const uint8_t *end) {
    const int64_t at = r.check_off - 1;
    return at >= bp - r.buf && at < r.n ? r.buf + at : end;
}

// A code near the buffer's end: the limit is tested exactly, and the buffer
// flushed when the code would pass it.
[[gnu::noinline]] void PutNearEnd(EncodeRun &r, uint32_t code, uint32_t width) {
    const int32_t bo = BitOffset(r.base, r.s);
    if (bo + static_cast<int32_t>(width) > r.bit_limit) {
        r.bits_base += static_cast<uint32_t>(bo & ~7);
        r.s = FlushWholeBytes(r.tif, r.s);
        r.base = r.tif->raw_buffer;
        r.safe_end = SafeEnd(r.base, r.bit_limit);
    }
    Emit(r.s, code, width);
}

void ClearTable(EncodeRun &r) {
    LZWStateBlock *sp = r.sp;
    const uint32_t width = ClearWidth(r.width, r.next, r.width_limit);
    if (r.s.p < r.safe_end)
        Emit(r.s, CODE_CLEAR, width);
    else
        PutNearEnd(r, CODE_CLEAR, width);
    sp->u.enc.best_ratio = 0;
    LZWResetHash(sp);
    r.next = CODE_FIRST_FREE;
    r.width = 9;
    r.width_limit = FirstWidthLimit(sp);
}

// What a new entry may need beyond its code, with the input consumed up to
// bp: a clear when the table is full; else a ratio check when one is due
// (and a clear when the ratio fell), then a wider code when next needs one.
[[gnu::noinline]] void AfterEntry(EncodeRun &r, const uint8_t *bp) {
    if (r.next == LZW_ENCODE_FULL) {
        ClearTable(r);
    } else {
        LZWEncodePart *e = &r.sp->u.enc;
        const int32_t bytes_in = r.in_base + static_cast<int32_t>(bp - r.buf);
        if (bytes_in >= r.check_at) {
            e->bytes_in = bytes_in;
            e->bits_out = r.bits_base + static_cast<uint32_t>(BitOffset(r.base, r.s));
            const bool fell = RatioFell(e);
            r.check_at = e->check_at;
            if (fell) ClearTable(r);
        }
        if (r.next > r.width_limit) {
            r.width++;
            r.width_limit = (1 << r.width) - 1;
        }
    }
    SetMarks(r);
}

// What the loop changes for nearly every byte, held in registers; the rare
// steps get it through the record and hand it back.
struct Hot {
    uint8_t *p;
    uint64_t acc;
    uint32_t pending;
    uint8_t *safe_end;
    uint32_t width;
    uint32_t next_in; // stand-in of next (next itself is CodeOf(next_in))
    int32_t left;     // entries to add before the next event
    uint32_t mark;    // pair_mark

    static Hot From(const EncodeRun &r, const uint8_t *bp) {
        // A ratio check already due is taken at the next entry.
        const int32_t left = CheckDue(r, bp) ? 1 : r.event - r.next;
        return Hot{r.s.p,      r.s.acc,        r.s.pending,
                   r.safe_end, r.width,        StandIn(static_cast<uint32_t>(r.next)),
                   left,       r.sp->pair_mark};
    }
    void To(EncodeRun &r) const {
        r.s = Sink{p, acc, pending};
        r.next = static_cast<int32_t>(CodeOf(next_in));
    }
};

// Writes a code from inside the loop.
inline void EmitHot(Hot &g, EncodeRun &r, const uint8_t *bp, uint32_t code) {
    if (g.p < g.safe_end) {
        g.acc = g.acc << g.width | code;
        g.pending += g.width;
        if (g.pending >= 32) {
            g.pending -= 32;
            Store32(g.p, static_cast<uint32_t>(g.acc >> g.pending));
            g.p += 4;
        }
    } else {
        g.To(r);
        PutNearEnd(r, code, g.width);
        g = Hot::From(r, bp);
    }
}

// Consumes [bp, end) behind the string whose code is ent; returns the code
// of the string matched at the end.
[[gnu::noinline]] uint32_t EncodeBytes(EncodeRun &r, const uint8_t *bp, const uint8_t *const end,
                                       uint32_t ent) {
    LZWStateBlock *const sp = r.sp;
    uint32_t *const slots = sp->u.enc.hash_slots;
    uint16_t *const *const rows = sp->pair_rows;
    const uint8_t *limit = StretchEnd(r, bp, end);
    Hot g = Hot::From(r, bp);
    auto event = [&]() __attribute__((always_inline)) {
        g.To(r);
        AfterEntry(r, bp);
        g = Hot::From(r, bp);
        limit = StretchEnd(r, bp, end);
    };
    auto stretch_ends = [&]() __attribute__((always_inline)) {
        g.left = 1; // the next entry looks whether the check is due
        limit = end;
    };

    uint32_t first = ent;    // the string, while it is one byte
    uint16_t *row = nullptr; // its row of the pair table: entry c is the string first, c
    uint32_t ent_in = 0;     // the stand-in of its code, once it is longer
    if (ent > 255) {
        ent_in = StandIn(ent);
        goto longer;
    }
    row = rows[first];

one_byte:
    for (;;) {
        if (bp == limit) {
            if (limit == end) break;
            stretch_ends();
        }
        const uint32_t c = *bp++;
        // The stand-in itself when the entry is of this generation.
        const uint32_t found = row[c] - g.mark;
        if (found < 4096) {
            ent_in = found;
            goto longer;
        }
        EmitHot(g, r, bp, first);
        row[c] = static_cast<uint16_t>(g.mark | g.next_in);
        first = c;
        row = rows[first];
        g.next_in = (g.next_in + kCodeFactor) & 0xFFF;
        if (--g.left == 0) event();
    }
    g.To(r);
    return first;

longer:
    for (;;) {
        if (bp == limit) {
            if (limit == end) break;
            stretch_ends();
        }
        const uint32_t c = *bp++;
        // The key bits of the string's slot; XORed with the slot, they leave
        // the stand-in of its code when the slot holds the string.
        const uint32_t key_hi = c << 24 ^ ent_in << 12;
        // The byte's part of the first slot is known before the previous
        // lookup ends; the stand-in is added in the load's own address.
        const uint32_t *home = slots + ByteSpread(c);
        KeepApart(home);
        uint32_t h = static_cast<uint32_t>(home - slots) + ent_in;
        uint32_t slot = home[ent_in];
        uint32_t found = slot ^ key_hi;
        if (found < 4096) {
            ent_in = found;
            continue;
        }
        if (slot != kEmptySlot) {
            const uint32_t step = ProbeStep(c);
            do {
                h = (h + step) & kSlotMask;
                slot = slots[h];
                found = slot ^ key_hi;
            } while (found >= 4096 && slot != kEmptySlot);
            if (found < 4096) {
                ent_in = found;
                continue;
            }
        }
        EmitHot(g, r, bp, CodeOf(ent_in));
        slots[h] = key_hi | g.next_in;
        first = c;
        row = rows[first];
        g.next_in = (g.next_in + kCodeFactor) & 0xFFF;
        if (--g.left == 0) event();
        goto one_byte;
    }
    g.To(r);
    return CodeOf(ent_in);
}

} // namespace

extern "C" void LZWResetHash(LZWStateBlock *sp) {
    std::memset(sp->u.enc.hash_slots, 0xFF, sizeof sp->u.enc.hash_slots);
    if (sp->pair_rows[0] == nullptr) return;
    // Pairs of older generations are not found any more.
    sp->pair_mark = static_cast<uint16_t>(sp->pair_mark + kFirstMark);
    if (sp->pair_mark == 0) {
        for (uint32_t b = 0; b < 256; b += kRowsPerBlock)
            FarFill(sp->pair_rows[b], 0, LZW_PAIR_BLOCK_ENTRIES * 2);
        sp->pair_mark = kFirstMark;
    }
}

extern "C" void LZWReleasePairs(LZWStateBlock *sp) {
    for (uint32_t b = 0; b < 256; b += kRowsPerBlock)
        FarFree(sp->pair_rows[b]);
    for (uint16_t *&row : sp->pair_rows)
        row = nullptr;
}

extern "C" int16_t LZWPreEncode(TIFF *tif) {
    LZWStateBlock *sp = LZWObtainBlock(tif, "LZWPreEncode", 0);
    if (sp == nullptr) return 0;
    if (sp->pair_rows[0] == nullptr && !AttachPairs(sp)) {
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, "LZWPreEncode", "No space for LZW state block");
    }
    // A buffer must hold at least a carried byte and one code behind it.
    if (tif->raw_buffer == nullptr || tif->raw_buffer_size < 4) {
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "LZWPreEncode: Raw buffer too small for LZW codes");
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
    if (RatioFell(&sp->u.enc)) ResetEncoderTable(tif, sp);
}

extern "C" int16_t LZWEncode(TIFF *tif, uint8_t *buf, int64_t count) {
    LZWStateBlock *sp = LZWState(tif);
    if (sp == nullptr || (sp->state_flags & LZW_ENCODE_READY) == 0) return 0;
    uint32_t bytes = 0;
    if (!CodecCallBytes(tif, "LZWEncode", count, &bytes)) return -1;
    const int32_t n = static_cast<int32_t>(bytes);
    // Differences are taken on host values, then put into the file's order.
    if (!PrepareRowsToEncode(tif, "LZWEncode", sp->differencing, sp->sample_stride, buf,
                             static_cast<uint32_t>(n)))
        return -1;
    if (n == 0) return 1;

    LZWEncodePart *e = &sp->u.enc;
    const uint8_t *bp = buf;
    int32_t ent = sp->prev_code;
    if (ent == -1) {
        PutCode(tif, sp, CODE_CLEAR, sp->code_width);
        ent = *bp++;
    }

    EncodeRun r;
    r.tif = tif;
    r.sp = sp;
    r.buf = buf;
    r.n = n;
    r.in_base = e->bytes_in;
    r.bit_limit = BitLimit(tif, sp);
    r.base = tif->raw_buffer;
    r.safe_end = SafeEnd(r.base, r.bit_limit);
    r.s = OpenSink(tif, sp);
    r.bits_base = e->bits_out - static_cast<uint32_t>(sp->bit_offset);
    r.width = sp->code_width;
    r.width_limit = sp->width_limit;
    r.next = sp->next_code;
    r.check_at = e->check_at;
    SetMarks(r);
    ent = static_cast<int32_t>(EncodeBytes(r, bp, buf + n, static_cast<uint32_t>(ent)));

    Settle(r.s);
    const int32_t bo = BitOffset(r.base, r.s);
    sp->bit_offset = bo;
    tif->raw_count = (bo + 7) >> 3;
    e->bits_out = r.bits_base + static_cast<uint32_t>(bo);
    e->bytes_in = r.in_base + n;
    e->check_at = r.check_at;
    sp->code_width = static_cast<uint16_t>(r.width);
    sp->width_limit = static_cast<int16_t>(r.width_limit);
    sp->next_code = static_cast<int16_t>(r.next);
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
