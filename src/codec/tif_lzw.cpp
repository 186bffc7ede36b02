// tif_lzw.cpp - the LZW codec: decoding (new and old style), encoding, horizontal differencing.
#include "tif_lzw.h"

#include <bit>
#include <cstring>
#include <utility>

#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"

static_assert(sizeof(LZWStateBlock) <= FAR_HEAP_MAX, "the state block is one far-heap block");
static_assert(LZW_WINDOW_SIZE <= FAR_HEAP_MAX, "the window is one far-heap block");
static_assert(LZW_WINDOW_KEEP >= LZW_LONGEST_STRING, "a slide keeps the previous string");

extern "C" const uint8_t LowBitsMask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
extern "C" const uint8_t HighBitsMask[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

namespace {

LZWStateBlock *State(TIFF *tif) {
    return static_cast<LZWStateBlock *>(tif->codec_state);
}

// 8 * raw_buffer_size - 11, kept in range for buffers of any size.
int32_t BitLimit(const TIFF *tif) {
    int64_t limit =
        8 * static_cast<int64_t>(tif->raw_buffer != nullptr ? tif->raw_buffer_size : 0) - 11;
    return limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit);
}

int16_t NewStyleLimit(unsigned width) {
    return static_cast<int16_t>((1 << width) - 2);
}

// The four bytes at byte index i of the raw buffer, in stream order; bytes
// behind the buffer count as 0.
inline uint32_t Load32(const uint8_t *raw, uint32_t size, uint32_t i) {
    if (i + 4 <= size && i + 4 > i) {
        uint32_t v;
        std::memcpy(&v, raw + i, 4);
        return v;
    }
    uint8_t b[4] = {0, 0, 0, 0};
    for (uint32_t k = 0; k < 4 && i + k < size && i + k >= i; k++)
        b[k] = raw[i + k];
    uint32_t v;
    std::memcpy(&v, b, 4);
    return v;
}

// One code of width bits at bit position bo (bo >= 0).  New style is most
// significant bit first, old style least significant bit first.
inline unsigned FetchCode(const uint8_t *raw, uint32_t size, int32_t bo, unsigned width,
                          bool old_style) {
    uint32_t v = Load32(raw, size, static_cast<uint32_t>(bo) >> 3);
    unsigned r = static_cast<unsigned>(bo) & 7;
    if (old_style) {
        if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
        return (v >> r) & ((1u << width) - 1);
    }
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return (v << r) >> (32 - width);
}

// The parts of an entry_table word.
constexpr uint32_t kLengthMask = 0xFFF;
inline uint32_t MakeEntry(uint32_t length, uint32_t prefix, uint32_t suffix) {
    return length | prefix << 12 | suffix << 24;
}

// Decoding into the window stops below this fill, so that the longest
// string and the slack of a chunked copy behind it still fit.
constexpr uint32_t kWindowRoom = LZW_WINDOW_SIZE - LZW_LONGEST_STRING - 32;

inline void Copy16(uint8_t *dst, const uint8_t *src) {
    uint8_t t[16];
    std::memcpy(t, src, 16);
    std::memcpy(dst, t, 16);
}

// Copies n bytes of earlier output to dst in 16-byte chunks, writing up to
// 15 bytes of slack behind dst + n.  The source ends at or before dst, so
// every byte it needs is read before this copy can have overwritten it, even
// when the two are closer than a chunk.
inline void CopyString(uint8_t *dst, const uint8_t *src, uint32_t n) {
    Copy16(dst, src);
    for (uint32_t i = 16; i < n; i += 16)
        Copy16(dst + i, src + i);
}

// Stores the string held in a string_table value: 8 bytes, of which the
// string's length count.
inline void PutShort(uint8_t *dst, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(dst, &v, 8);
}

// 16-bit values are handled through bytes: a host's buffer need not be
// aligned for uint16_t.
inline uint16_t Get16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void Put16(uint8_t *p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

// As for 8-bit samples, the sums for small strides run in registers.
template <unsigned S> void Accumulate16(uint8_t *b, int32_t n) {
    uint16_t acc[S];
    for (unsigned k = 0; k < S; k++)
        acc[k] = Get16(b + 2 * k);
    int32_t i = S;
    for (; i + static_cast<int32_t>(S) <= n; i += S)
        for (unsigned k = 0; k < S; k++) {
            acc[k] = static_cast<uint16_t>(acc[k] + Get16(b + 2 * (i + k)));
            Put16(b + 2 * (i + k), acc[k]);
        }
    for (unsigned k = 0; i < n; i++, k++) {
        acc[k] = static_cast<uint16_t>(acc[k] + Get16(b + 2 * i));
        Put16(b + 2 * i, acc[k]);
    }
}

void Undo16(uint8_t *b, int32_t n, uint32_t s) {
    if (s < 1 || n <= static_cast<int32_t>(s)) return;
    switch (s) {
    case 1:
        return Accumulate16<1>(b, n);
    case 2:
        return Accumulate16<2>(b, n);
    case 3:
        return Accumulate16<3>(b, n);
    case 4:
        return Accumulate16<4>(b, n);
    default:
        for (int32_t i = static_cast<int32_t>(s); i < n; i++)
            Put16(b + 2 * i, static_cast<uint16_t>(Get16(b + 2 * i) + Get16(b + 2 * (i - s))));
    }
}

void Apply16(uint8_t *b, int32_t n, uint32_t s) {
    if (s < 1 || n <= static_cast<int32_t>(s)) return;
    for (int32_t i = n - 1; i >= static_cast<int32_t>(s); i--)
        Put16(b + 2 * i, static_cast<uint16_t>(Get16(b + 2 * i) - Get16(b + 2 * (i - s))));
}

// Runs fn over consecutive rows of scanline_size bytes (the last may be short).
template <typename Fn> void ForEachRow(const TIFF *tif, uint8_t *buf, int32_t n, Fn fn) {
    int32_t row = tif->scanline_size > 0 ? tif->scanline_size : n;
    for (int32_t at = 0; at < n; at += row)
        fn(buf + at, n - at < row ? n - at : row);
}

void UndoPredictor(TIFF *tif, const LZWStateBlock *sp, uint8_t *buf, int32_t n) {
    if (sp->differencing == DIFFERENCING_8BIT) {
        ForEachRow(tif, buf, n, [sp](uint8_t *r, int32_t len) {
            UndoDifferencing8(r, static_cast<int16_t>(len), sp->sample_stride);
        });
    } else if (sp->differencing == DIFFERENCING_16BIT) {
        ForEachRow(tif, buf, n,
                   [sp](uint8_t *r, int32_t len) { Undo16(r, len / 2, sp->sample_stride); });
    }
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

bool AttachWindow(LZWStateBlock *sp) {
    sp->window = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(LZW_WINDOW_SIZE)));
    if (sp->window == nullptr) return false;
    // Chunked copies read a little beyond the bytes they need; keep those
    // bytes defined.
    FarFill(sp->window, 0, static_cast<uint16_t>(LZW_WINDOW_SIZE));
    return true;
}

// A block for this handle, made and set up for its directory on first use;
// the decoder's window is made along with it, or later when a block made
// for writing is first used to decode.
LZWStateBlock *ObtainBlock(TIFF *tif, const char *module, bool decoding) {
    LZWStateBlock *sp = State(tif);
    if (sp == nullptr) {
        sp = static_cast<LZWStateBlock *>(FarAlloc(static_cast<uint16_t>(sizeof(LZWStateBlock))));
        if (sp != nullptr) {
            sp->window = nullptr;
            if (decoding && !AttachWindow(sp)) {
                FarFree(sp);
                sp = nullptr;
            }
        }
        if (sp == nullptr) {
            TIFFError(module, "No space for LZW state block");
            return nullptr;
        }
        tif->codec_state = sp;
        sp->state_flags = 0;
        sp->differencing = DIFFERENCING_NONE;
        sp->sample_stride = 1;
        if (!LZWSelectPredictor(tif, sp)) {
            sp->state_flags = LZW_BAD_PREDICTOR;
            return nullptr;
        }
        return sp;
    }
    // A block whose predictor was refused stays refused.
    if ((sp->state_flags & LZW_BAD_PREDICTOR) != 0 && !LZWSelectPredictor(tif, sp)) return nullptr;
    sp->state_flags &= static_cast<uint8_t>(~LZW_BAD_PREDICTOR);
    if (decoding && sp->window == nullptr && !AttachWindow(sp)) {
        TIFFError(module, "No space for LZW state block");
        return nullptr;
    }
    return sp;
}

} // namespace

extern "C" int16_t InitLZW(TIFF *tif) {
    tif->pre_decode = LZWPreDecode;
    tif->decode_row = LZWDecode;
    tif->pre_encode = LZWPreEncode;
    tif->encode_row = LZWEncode;
    tif->post_encode = LZWPostEncode;
    tif->cleanup = LZWCleanup;
    return 1;
}

extern "C" int16_t LZWSelectPredictor(TIFF *tif, LZWStateBlock *sp) {
    const TIFFDirectory *td = &tif->dir;
    switch (td->predictor) {
    case 1:
        return 1;
    case 2:
        sp->sample_stride = td->planar_config == 1 ? td->samples_per_pixel : 1;
        if (td->bits_per_sample == 8) {
            sp->differencing = DIFFERENCING_8BIT;
            return 1;
        }
        if (td->bits_per_sample == 16) {
            sp->differencing = DIFFERENCING_16BIT;
            return 1;
        }
        TIFFError(tif->name,
                  "Horizontal differencing \"Predictor\" not supported with %d-bit samples",
                  td->bits_per_sample);
        return 0;
    default:
        TIFFError(tif->name, "\"Predictor\" value %d not supported", td->predictor);
        return 0;
    }
}

extern "C" int16_t LZWPreDecode(TIFF *tif) {
    LZWStateBlock *sp = State(tif);
    if (sp != nullptr)
        sp->state_flags &= static_cast<uint8_t>(
            ~(LZW_PENDING_OUTPUT | LZW_DECODE_READY | LZW_AT_END | LZW_ENCODE_READY));
    sp = ObtainBlock(tif, "LZWPreDecode", true);
    if (sp == nullptr) return 0;
    LZWDecodePart *d = &sp->u.dec;
    sp->code_width = 9;
    // The window starts empty.  Table entries need no reset: each is
    // defined by the stream before it can be used.
    d->window_base = 0;
    d->window_fill = 0;
    d->window_read = 0;
    d->prev_position = 0;
    for (uint32_t i = 0; i < 256; i++) {
        d->entry_table[i] = MakeEntry(1, 0, i);
        d->string_table[i] = i;
    }
    // Never defined, but read as the previous code after a full table's
    // undefined code: keep it defined.
    d->entry_table[4095] = 0;
    d->string_table[4095] = 0;
    // The clear and end codes read as strings of length 0: a run of table
    // codes tells them apart with the test it makes for long strings.
    d->entry_table[CODE_CLEAR] = d->entry_table[CODE_EOI] = 0;
    d->string_table[CODE_CLEAR] = d->string_table[CODE_EOI] = 0;
    sp->next_code = CODE_FIRST_FREE;
    sp->bit_offset = 0;
    sp->bit_limit = BitLimit(tif);
    sp->prev_code = -1;
    d->head_byte = -1;

    // A clear code written least significant bit first: 0x00, then a byte with its low bit set.
    uint32_t size = tif->raw_buffer != nullptr ? tif->raw_buffer_size : 0;
    uint8_t b0 = size > 0 ? tif->raw_buffer[0] : 1;
    uint8_t b1 = size > 1 ? tif->raw_buffer[1] : 0;
    if (b0 == 0 && (b1 & 1) != 0) {
        if ((sp->state_flags & LZW_OLD_STYLE) == 0)
            TIFFWarning(tif->name, "Old-style LZW codes, convert file");
        sp->state_flags |= LZW_OLD_STYLE;
        sp->width_limit = 511;
    } else {
        sp->state_flags &= static_cast<uint8_t>(~LZW_OLD_STYLE);
        sp->width_limit = 510;
    }
    sp->state_flags |= LZW_DECODE_READY;
    return 1;
}

extern "C" uint16_t LZWReadCode(TIFF *tif) {
    LZWStateBlock *sp = State(tif);
    if (sp == nullptr) return CODE_EOI;
    if (sp->bit_offset > sp->bit_limit) {
        TIFFWarning(tif->name, "LZWDecode: Strip %d not terminated with EOI code",
                    tif->current_strip);
        return CODE_EOI;
    }
    uint32_t size = tif->raw_buffer != nullptr ? tif->raw_buffer_size : 0;
    unsigned code = FetchCode(tif->raw_buffer, size, sp->bit_offset, sp->code_width,
                              (sp->state_flags & LZW_OLD_STYLE) != 0);
    sp->bit_offset += sp->code_width;
    return static_cast<uint16_t>(code);
}

namespace {

// The string of code src has left the window: spells it from the end
// through the prefix chain, down to a prefix still in the window or a short
// one.  Rare, and kept out of the decoding loop.
[[gnu::noinline]] void SpellFromChain(uint8_t *dst, const uint8_t *win, int64_t base,
                                      const uint64_t *strings, const uint32_t *entries,
                                      unsigned src, uint32_t len) {
    uint32_t i = len;
    unsigned walk = src;
    while (i > LZW_SHORT_STRING && static_cast<int64_t>(strings[walk]) < base) {
        uint32_t e = entries[walk];
        dst[--i] = static_cast<uint8_t>(e >> 24);
        walk = (e >> 12) & 0xFFFu;
    }
    uint64_t w = strings[walk];
    if (i > LZW_SHORT_STRING) {
        std::memcpy(dst, win + (static_cast<int64_t>(w) - base), i);
    } else {
        for (uint32_t k = 0; k < i; k++, w >>= 8)
            dst[k] = static_cast<uint8_t>(w);
    }
}

// Writes the string of code src, longer than a short string, at dst.
inline void PutLong(uint8_t *dst, const uint8_t *win, int64_t base, const uint64_t *strings,
                    const uint32_t *entries, unsigned src, uint32_t len) {
    int64_t from = static_cast<int64_t>(strings[src]) - base;
    if (from >= 0)
        CopyString(dst, win + from, len);
    else
        SpellFromChain(dst, win, base, strings, entries, src, len);
}

// The decoder's state that a run of table codes moves on.
struct Run {
    int32_t bo;
    uint32_t fill;
    int32_t next;
    int32_t prev;
    uint32_t prev_len;
    uint64_t prev_short;
};

// The common run: codes already in the table and the one not yet defined, all
// at one width, each adding an entry, until a clear or end code or one beyond
// the table, until the bit
// position reaches bit_stop or until the window holds stop bytes.  Kept apart
// from the one-code-at-a-time road so that its state stays in registers: the
// previous string was written just behind the current fill, so its position
// follows from its length, and the bit position from the number of codes.
// One 8-byte load serves four codes: the first starts within its first byte,
// and four of at most 12 bits end within its 64 bits.  The width is fixed per
// copy of the loop, so that codes come out with constant shifts.
template <bool kOld, unsigned width>
[[gnu::noinline]] void RunTableCodes(Run &run, const uint8_t *raw, const int32_t bit_stop,
                                     const uint32_t stop, uint8_t *win, const int64_t base,
                                     LZWDecodePart *d) {
    static_assert(4 * width + 7 <= 64, "four codes end within one load");
    int32_t bo = run.bo;
    // The window is written through a pointer; positions in the output are
    // worked out only for long strings.
    uint8_t *out = win + run.fill;
    uint8_t *const out_stop = win + stop;
    uint32_t next = static_cast<uint32_t>(run.next);
    uint32_t prev = static_cast<uint32_t>(run.prev);
    uint32_t prev_len = run.prev_len;
    uint64_t prev_short = run.prev_short;
    uint32_t *const entries = d->entry_table;
    uint64_t *const strings = d->string_table;
    // The run ends after the code that takes the bit position to bit_stop
    // or beyond.
    const uint32_t next_stop =
        next + static_cast<uint32_t>((bit_stop - bo + static_cast<int32_t>(width) - 1) /
                                     static_cast<int32_t>(width));
    constexpr uint64_t mask = (uint64_t{1} << width) - 1;
    constexpr unsigned top = 64 - width;
    int taken = 0;
    for (;;) {
        uint64_t bits;
        std::memcpy(&bits, raw + (static_cast<uint32_t>(bo) >> 3), 8);
        if constexpr (kOld) {
            if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
            bits >>= static_cast<unsigned>(bo) & 7;
        } else {
            if constexpr (std::endian::native == std::endian::little)
                bits = __builtin_bswap64(bits);
            bits <<= static_cast<unsigned>(bo) & 7;
        }
#pragma GCC unroll 4
        for (taken = 0; taken < 4; taken++) {
            uint32_t c;
            if constexpr (kOld) {
                c = static_cast<uint32_t>(bits & mask);
                bits >>= width;
            } else {
                c = static_cast<uint32_t>(bits >> top);
                bits <<= width;
            }
            uint8_t *dst = out;
            if (c < next) [[likely]] {
                uint32_t len = entries[c] & kLengthMask;
                uint64_t v = strings[c];
                // Always the short store: a long string then overwrites it.
                PutShort(dst, v);
                uint32_t h = static_cast<uint32_t>(v & 0xFF);
                if (len - 1 >= LZW_SHORT_STRING) [[unlikely]] {
                    // Clear and end codes, of length 0, go one at a time.
                    if (len == 0) goto done;
                    PutLong(dst, win, base, strings, entries, c, len);
                    h = dst[0];
                    strings[c] = static_cast<uint64_t>(base + (dst - win));
                }
                entries[next] = MakeEntry(prev_len + 1, prev, h);
                strings[next] = prev_len < LZW_SHORT_STRING
                                    ? prev_short | static_cast<uint64_t>(h) << (8 * prev_len)
                                    : static_cast<uint64_t>(base + (dst - win) - prev_len);
                prev_short = v;
                prev_len = len;
            } else {
                // Codes beyond the one not yet defined go one at a time.
                if (c != next) goto done;
                // The code not yet defined: the previous string, which lies
                // just behind, followed by its own first byte.  (Common in
                // runs of one byte value.)
                uint32_t h = dst[-static_cast<int64_t>(prev_len)];
                entries[next] = MakeEntry(prev_len + 1, prev, h);
                if (prev_len < LZW_SHORT_STRING) {
                    prev_short |= static_cast<uint64_t>(h) << (8 * prev_len);
                    PutShort(dst, prev_short);
                    strings[next] = prev_short;
                } else {
                    CopyString(dst, dst - prev_len, prev_len);
                    dst[prev_len] = static_cast<uint8_t>(h);
                    strings[next] = static_cast<uint64_t>(base + (dst - win));
                }
                prev_len++;
            }
            next++;
            out += prev_len;
            prev = c;
            if (next >= next_stop || out >= out_stop) {
                taken++;
                goto done;
            }
        }
        bo += 4 * static_cast<int32_t>(width);
    }
done:
    run.bo = bo + taken * static_cast<int32_t>(width);
    run.fill = static_cast<uint32_t>(out - win);
    run.next = static_cast<int32_t>(next);
    run.prev = static_cast<int32_t>(prev);
    run.prev_len = prev_len;
    run.prev_short = prev_short;
}

template <bool kOld> int16_t DecodeStyle(TIFF *tif, LZWStateBlock *sp, uint8_t *buf, int32_t want) {
    LZWDecodePart *d = &sp->u.dec;
    uint8_t *const win = sp->window;
    uint8_t *op = buf;
    bool corrupt = false;
    unsigned code = 0;
    uint32_t fill = d->window_fill;
    uint32_t read = d->window_read;
    int64_t base = d->window_base;

    const uint8_t *raw = tif->raw_buffer;
    const uint32_t size = raw != nullptr ? tif->raw_buffer_size : 0;
    const int32_t limit = sp->bit_limit;
    // Codes starting below this bit are read with unchecked 8-byte loads:
    // their bytes all lie within the buffer, and they are within bit_limit.
    int64_t fast_end64 = size >= 8 ? 8 * (static_cast<int64_t>(size) - 7) : 0;
    if (fast_end64 > static_cast<int64_t>(limit) + 1) fast_end64 = static_cast<int64_t>(limit) + 1;
    if (fast_end64 > INT32_MAX) fast_end64 = INT32_MAX;
    const int32_t fast_end = static_cast<int32_t>(fast_end64);
    int32_t bo = sp->bit_offset;
    unsigned width = sp->code_width;
    int32_t wlimit = sp->width_limit;
    int32_t next = sp->next_code;
    int32_t prev = sp->prev_code;
    int32_t head = d->head_byte;
    uint32_t *entries = d->entry_table;
    uint64_t *strings = d->string_table;
    // The previous code's string: where it was written, its length, and its
    // bytes when short.
    int64_t prev_at = d->prev_position;
    uint64_t prev_short = prev >= 0 ? strings[prev] : 0;
    uint32_t prev_len = prev >= 0 ? entries[prev] & kLengthMask : 0;

    for (;;) {
        // Bytes already decoded go out first.
        uint32_t n = fill - read;
        if (n > static_cast<uint32_t>(want)) n = static_cast<uint32_t>(want);
        if (n > 0) std::memcpy(op, win + read, n);
        op += n;
        read += n;
        want -= static_cast<int32_t>(n);
        if (want == 0 || (sp->state_flags & LZW_AT_END) != 0) break;

        // Everything decoded has been handed out.  Make room for at least
        // one longest string (and the slack of chunked copies) when needed.
        if (fill >= kWindowRoom) {
            uint32_t keep = fill < LZW_WINDOW_KEEP ? fill : LZW_WINDOW_KEEP;
            std::memmove(win, win + fill - keep, keep);
            base += fill - keep;
            fill = read = keep;
        }
        uint32_t stop = read + static_cast<uint32_t>(want);
        if (stop > kWindowRoom) stop = kWindowRoom;

        while (fill < stop) {
            // The common run: codes of the table (or the one not yet defined),
            // all at one width, read far from the end of the buffer, each
            // adding an entry.
            // Until the width steps or the table fills, the code count is
            // bounded by the bits, so one bit test covers both.
            int32_t entry_end = wlimit + 1 < LZW_LAST_ENTRY + 1 ? wlimit + 1 : LZW_LAST_ENTRY + 1;
            if (prev >= 0 && next < entry_end && bo < fast_end) {
                int64_t run_end = bo + static_cast<int64_t>(entry_end - next) * width;
                Run run{bo, fill, next, prev, prev_len, prev_short};
                const int32_t bit_stop =
                    run_end < fast_end ? static_cast<int32_t>(run_end) : fast_end;
                switch (width) {
                case 9:
                    RunTableCodes<kOld, 9>(run, raw, bit_stop, stop, win, base, d);
                    break;
                case 10:
                    RunTableCodes<kOld, 10>(run, raw, bit_stop, stop, win, base, d);
                    break;
                case 11:
                    RunTableCodes<kOld, 11>(run, raw, bit_stop, stop, win, base, d);
                    break;
                default: // the width runs from 9 to CODE_MAX_WIDTH
                    RunTableCodes<kOld, 12>(run, raw, bit_stop, stop, win, base, d);
                    break;
                }
                if (run.next != next) {
                    // The last string, and the byte it begins with, lie just
                    // behind the fill.
                    prev_at = base + (run.fill - run.prev_len);
                    head = win[run.fill - run.prev_len];
                }
                bo = run.bo;
                fill = run.fill;
                next = run.next;
                prev = run.prev;
                prev_len = run.prev_len;
                prev_short = run.prev_short;
                if (next > wlimit && width < CODE_MAX_WIDTH) {
                    width++;
                    wlimit = (1 << width) - (kOld ? 1 : 2);
                }
                if (fill >= stop) break;
            }

            // Any code, one at a time.
            if (bo > limit) {
                TIFFWarning(tif->name, "LZWDecode: Strip %d not terminated with EOI code",
                            tif->current_strip);
                sp->state_flags |= LZW_AT_END;
                break;
            }
            code = FetchCode(raw, size, bo, width, kOld);
            bo += static_cast<int32_t>(width);
            if (code - CODE_CLEAR < 2) {
                if (code == CODE_EOI) {
                    sp->state_flags |= LZW_AT_END;
                    break;
                }
                // The table is not emptied: every entry is defined again
                // before the stream can use it.
                next = CODE_FIRST_FREE;
                width = 9;
                wlimit = kOld ? 511 : 510;
                // Clear codes in a row change nothing more.
                do {
                    if (bo > limit) {
                        TIFFWarning(tif->name, "LZWDecode: Strip %d not terminated with EOI code",
                                    tif->current_strip);
                        code = CODE_EOI;
                        break;
                    }
                    code = FetchCode(raw, size, bo, width, kOld);
                    bo += static_cast<int32_t>(width);
                } while (code == CODE_CLEAR);
                if (code == CODE_EOI) {
                    sp->state_flags |= LZW_AT_END;
                    break;
                }
                if (code > 255) {
                    corrupt = true;
                    break;
                }
                win[fill] = static_cast<uint8_t>(code);
                prev_at = base + fill;
                prev_short = code;
                prev_len = 1;
                fill++;
                head = prev = static_cast<int32_t>(code);
                continue;
            }
            if (prev < 0 || static_cast<int32_t>(code) > next) {
                // No clear code opened the stream, or the code is not in the table.
                corrupt = true;
                break;
            }
            // A code not yet defined is the previous string followed by its
            // own first byte.  With a full table that previous string may
            // itself be the undefined code, which has no string.
            bool undefined = static_cast<int32_t>(code) == next;
            unsigned src = code;
            if (undefined) {
                if (prev >= next) {
                    corrupt = true;
                    break;
                }
                src = static_cast<unsigned>(prev);
            }
            uint32_t len = entries[src] & kLengthMask;
            uint64_t v = strings[src];
            uint8_t *dst = win + fill;
            if (len <= LZW_SHORT_STRING) {
                PutShort(dst, v);
                head = static_cast<int32_t>(v & 0xFF);
            } else {
                PutLong(dst, win, base, strings, entries, src, len);
                head = dst[0];
            }
            if (undefined) {
                dst[len] = static_cast<uint8_t>(head);
                v |= static_cast<uint64_t>(head) << (8 * (len & 7));
                len++;
            }
            int64_t here = base + fill;
            if (next <= LZW_LAST_ENTRY) {
                entries[next] = MakeEntry(prev_len + 1, static_cast<uint32_t>(prev),
                                          static_cast<uint32_t>(head));
                strings[next] = prev_len < LZW_SHORT_STRING
                                    ? prev_short | static_cast<uint64_t>(head) << (8 * prev_len)
                                    : static_cast<uint64_t>(prev_at);
                next++;
                if (next > wlimit && width < CODE_MAX_WIDTH) {
                    width++;
                    wlimit = (1 << width) - (kOld ? 1 : 2);
                }
            }
            // A long string is next copied from its latest place.  (A code
            // not yet defined with a full table has no entry to update.)
            if (len > LZW_SHORT_STRING && static_cast<int32_t>(code) < next)
                strings[code] = static_cast<uint64_t>(here);
            prev_at = here;
            prev_short = v;
            prev_len = len;
            fill += len;
            prev = static_cast<int32_t>(code);
        }
        if (corrupt) {
            sp->state_flags |= LZW_AT_END;
            // What was decoded before the bad code still goes out.
            n = fill - read;
            if (n > static_cast<uint32_t>(want)) n = static_cast<uint32_t>(want);
            std::memcpy(op, win + read, n);
            op += n;
            want -= static_cast<int32_t>(n);
            read = fill;
            break;
        }
    }

    sp->bit_offset = bo;
    sp->code_width = static_cast<uint16_t>(width);
    sp->width_limit = static_cast<int16_t>(wlimit);
    sp->next_code = static_cast<int16_t>(next);
    sp->prev_code = static_cast<int16_t>(prev);
    d->head_byte = static_cast<int16_t>(head);
    d->prev_position = prev_at;
    d->window_base = base;
    d->window_fill = fill;
    d->window_read = read;
    if (fill > read)
        sp->state_flags |= LZW_PENDING_OUTPUT;
    else
        sp->state_flags &= static_cast<uint8_t>(~LZW_PENDING_OUTPUT);
    if (corrupt)
        TIFFError(tif->name, "LZWDecode: Corrupt LZW code %u in strip %d at scanline %d", code,
                  tif->current_strip, static_cast<int>(tif->row));

    int32_t produced = static_cast<int32_t>(op - buf);
    SwabSamples(tif, buf, static_cast<uint32_t>(produced));
    UndoPredictor(tif, sp, buf, produced);
    if (corrupt) return 0;
    if (want > 0) {
        TIFFError(tif->name, "LZWDecode: Not enough data for scanline %d (decode %d bytes)",
                  static_cast<int>(tif->row), static_cast<int>(want));
        return 0;
    }
    return 1;
}

} // namespace

extern "C" int16_t LZWDecode(TIFF *tif, uint8_t *buf, int16_t count) {
    LZWStateBlock *sp = State(tif);
    if (sp == nullptr) return 0;
    if ((sp->state_flags & LZW_DECODE_READY) == 0) {
        TIFFError(tif->name, "LZWDecode: Strip %d was not started", tif->current_strip);
        return 0;
    }
    int32_t want = count > 0 ? count : 0;
    if ((sp->state_flags & LZW_OLD_STYLE) != 0) return DecodeStyle<true>(tif, sp, buf, want);
    return DecodeStyle<false>(tif, sp, buf, want);
}

extern "C" void LZWCleanup(TIFF *tif) {
    if (tif->codec_state != nullptr) {
        FarFree(State(tif)->window);
        FarFree(tif->codec_state);
        tif->codec_state = nullptr;
    }
}

namespace {

// The sums for small strides run in registers: through memory every byte
// would wait for the store of the one it adds.
template <unsigned S> void Accumulate8Scalar(uint8_t *b, int32_t n) {
    uint8_t acc[S];
    for (unsigned k = 0; k < S; k++)
        acc[k] = b[k];
    int32_t i = S;
    for (; i + static_cast<int32_t>(S) <= n; i += S)
        for (unsigned k = 0; k < S; k++)
            b[i + k] = acc[k] = static_cast<uint8_t>(acc[k] + b[i + k]);
    for (unsigned k = 0; i < n; i++, k++)
        b[i] = acc[k] = static_cast<uint8_t>(acc[k] + b[i]);
}

#if defined(__GNUC__) && !defined(__clang__)
// Sixteen bytes at a time: the running sums within a block take a few
// shifted adds, and only the carry from the block before waits on the
// previous block, instead of every byte waiting on the one before it.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

template <unsigned K, size_t... I> constexpr Bytes16 ShiftMask(std::index_sequence<I...>) {
    // Lane j takes lane j - K; the first K lanes take a zero (index 16).
    return Bytes16{static_cast<uint8_t>(I >= K ? I - K : 16)...};
}
template <unsigned S, size_t... I> constexpr Bytes16 RepeatMask(std::index_sequence<I...>) {
    // Lane j takes lane j mod S.
    return Bytes16{static_cast<uint8_t>(I % S)...};
}

template <unsigned K, size_t... I> constexpr Bytes16 DownMask(std::index_sequence<I...>) {
    // Lane j takes lane j + K; the last K lanes take a zero.
    return Bytes16{static_cast<uint8_t>(I + K < 16 ? I + K : 16)...};
}
template <unsigned S, size_t... I> constexpr Bytes16 KeepMask(std::index_sequence<I...>) {
    return Bytes16{static_cast<uint8_t>(I < S ? 0xFF : 0)...};
}

// Lanes moved K places up, zeros shifted in.
template <unsigned K> inline Bytes16 ShiftUp(Bytes16 x) {
    constexpr Bytes16 mask = ShiftMask<K>(std::make_index_sequence<16>());
    return __builtin_shuffle(x, Bytes16{}, mask);
}

// The first S lanes repeated across the block, so that every lane gets the
// one of its sample.
template <unsigned S> inline Bytes16 Spread(Bytes16 x) {
    if constexpr (16 % S == 0) {
        constexpr Bytes16 mask = RepeatMask<S>(std::make_index_sequence<16>());
        return __builtin_shuffle(x, mask);
    } else {
        // No cheap shuffle for this pattern: keep S lanes and spread them
        // by doubling.
        constexpr Bytes16 keep = KeepMask<S>(std::make_index_sequence<16>());
        x &= keep;
        x |= ShiftUp<S>(x);
        if constexpr (2 * S < 16) x |= ShiftUp<2 * S>(x);
        if constexpr (4 * S < 16) x |= ShiftUp<4 * S>(x);
        if constexpr (8 * S < 16) x |= ShiftUp<8 * S>(x);
        return x;
    }
}

// Lanes moved K places down, zeros shifted in.
template <unsigned K> inline Bytes16 ShiftDown(Bytes16 x) {
    constexpr Bytes16 mask = DownMask<K>(std::make_index_sequence<16>());
    return __builtin_shuffle(x, Bytes16{}, mask);
}

// Each lane plus every lane a multiple of S below it.
template <unsigned S> inline Bytes16 SumsWithin(Bytes16 x) {
    x += ShiftUp<S>(x);
    if constexpr (2 * S < 16) x += ShiftUp<2 * S>(x);
    if constexpr (4 * S < 16) x += ShiftUp<4 * S>(x);
    if constexpr (8 * S < 16) x += ShiftUp<8 * S>(x);
    return x;
}

template <unsigned S> void Accumulate8(uint8_t *b, int32_t n) {
    // A block moves on by a whole number of samples, so that every lane
    // keeps its sample (15 bytes for 3 samples; all 16 lanes still come out
    // right, the last one written again by the next block).
    constexpr unsigned kStep = 16 - 16 % S;
    int32_t i = S;
    if (n - i >= 16) {
        Bytes16 x;
        std::memcpy(&x, b, 16);
        Bytes16 carry = Spread<S>(x);
        std::memcpy(&x, b + i, 16);
        for (;;) {
            // The next block's differences are read before this block's
            // sums overwrite the bytes they share.
            bool more = n - (i + static_cast<int32_t>(kStep)) >= 16;
            Bytes16 x_next{};
            if (more) std::memcpy(&x_next, b + i + kStep, 16);
            Bytes16 sums = SumsWithin<S>(x);
            Bytes16 r = sums + carry;
            std::memcpy(b + i, &r, 16);
            // The carry repeats per sample across the lanes, so the next one
            // is this one plus the block's own last sums: only one add waits
            // on the block before.
            carry += Spread<S>(ShiftDown<kStep - S>(sums));
            if (!more) {
                i += 16;
                break;
            }
            i += kStep;
            x = x_next;
        }
    }
    for (; i < n; i++)
        b[i] = static_cast<uint8_t>(b[i] + b[i - S]);
}
#else
template <unsigned S> void Accumulate8(uint8_t *b, int32_t n) {
    Accumulate8Scalar<S>(b, n);
}
#endif

} // namespace

extern "C" void UndoDifferencing8(uint8_t *buf, int16_t count, uint16_t stride) {
    if (stride < 1 || count <= stride) return;
    switch (stride) {
    case 1:
        return Accumulate8<1>(buf, count);
    case 2:
        return Accumulate8<2>(buf, count);
    case 3:
        return Accumulate8<3>(buf, count);
    case 4:
        return Accumulate8<4>(buf, count);
    default:
        for (int32_t i = stride; i < count; i++)
            buf[i] = static_cast<uint8_t>(buf[i] + buf[i - stride]);
    }
}

extern "C" void UndoDifferencing16(uint16_t *buf, int16_t count, uint16_t stride) {
    Undo16(reinterpret_cast<uint8_t *>(buf), count, stride);
}

extern "C" void ApplyDifferencing8(uint8_t *buf, int16_t count, uint16_t stride) {
    if (stride < 1 || count <= stride) return;
    for (int32_t i = count - 1; i >= stride; i--)
        buf[i] = static_cast<uint8_t>(buf[i] - buf[i - stride]);
}

extern "C" void ApplyDifferencing16(uint16_t *buf, int16_t count, uint16_t stride) {
    Apply16(reinterpret_cast<uint8_t *>(buf), count, stride);
}

extern "C" void LZWResetHash(LZWStateBlock *sp) {
    for (int32_t &key : sp->u.enc.hash_keys)
        key = -1;
}

extern "C" int16_t LZWPreEncode(TIFF *tif) {
    LZWStateBlock *sp = State(tif);
    if (sp != nullptr)
        sp->state_flags &= static_cast<uint8_t>(
            ~(LZW_PENDING_OUTPUT | LZW_DECODE_READY | LZW_AT_END | LZW_ENCODE_READY));
    sp = ObtainBlock(tif, "LZWPreEncode", false);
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
    sp->bit_limit = BitLimit(tif);
    LZWResetHash(sp);
    sp->prev_code = -1;
    sp->state_flags |= LZW_ENCODE_READY;
    return 1;
}

extern "C" void LZWWriteCode(TIFF *tif, uint16_t code) {
    LZWStateBlock *sp = State(tif);
    PutCode(tif, sp, code, sp->code_width);
}

extern "C" void LZWCheckRatio(TIFF *tif) {
    LZWStateBlock *sp = State(tif);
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
    LZWStateBlock *sp = State(tif);
    if (sp == nullptr || (sp->state_flags & LZW_ENCODE_READY) == 0) return 0;
    int32_t n = count > 0 ? count : 0;
    if (sp->differencing == DIFFERENCING_8BIT) {
        ForEachRow(tif, buf, n, [sp](uint8_t *r, int32_t len) {
            ApplyDifferencing8(r, static_cast<int16_t>(len), sp->sample_stride);
        });
    } else if (sp->differencing == DIFFERENCING_16BIT) {
        ForEachRow(tif, buf, n,
                   [sp](uint8_t *r, int32_t len) { Apply16(r, len / 2, sp->sample_stride); });
    }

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
    LZWStateBlock *sp = State(tif);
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
