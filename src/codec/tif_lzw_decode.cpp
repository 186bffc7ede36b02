// tif_lzw_decode.cpp - LZW decoding, new and old style, through an output window.
#include <bit>
#include <cstring>

#include "tif_codec.h"
#include "tif_differencing.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_lzw.h"
#include "tif_record.h"

namespace {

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

// Writes the short string held in a string_table value: all 8 bytes are
// stored, and only the string's length of them counts.
inline void PutShort(uint8_t *dst, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(dst, &v, 8);
}

} // namespace

extern "C" int16_t LZWPreDecode(TIFF *tif) {
    LZWStateBlock *sp = LZWObtainBlock(tif, "LZWPreDecode", 1);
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
    // The strip's own bytes, not the buffer's allocation, bound the stream:
    // what the buffer held before never reaches the output.
    uint32_t size = tif->raw_buffer != nullptr && tif->raw_count > 0
                        ? static_cast<uint32_t>(tif->raw_count)
                        : 0;
    if (size > tif->raw_buffer_size) size = tif->raw_buffer_size;
    sp->raw_bytes = size;
    sp->bit_limit = LZWBitLimit(size);
    sp->state_flags &= static_cast<uint8_t>(~LZW_LAST_WINDOW);
    sp->prev_code = -1;
    d->head_byte = -1;

    // A clear code written least significant bit first: 0x00, then a byte with its low bit set.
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

namespace {

// From this bit on, the next code may need bytes that only the strip's next
// window holds.
inline int32_t SlideAt(const LZWStateBlock *sp) {
    if ((sp->state_flags & LZW_LAST_WINDOW) != 0) return INT32_MAX;
    return sp->raw_bytes >= 8 ? 8 * static_cast<int32_t>(sp->raw_bytes - 8) : 0;
}

} // namespace

extern "C" int16_t LZWNextWindow(TIFF *tif, LZWStateBlock *sp, int32_t *bo) {
    // The byte that holds the next code's first bit, and all behind it, go on.
    uint32_t at = static_cast<uint32_t>(*bo) >> 3;
    if (at > sp->raw_bytes) at = sp->raw_bytes;
    tif->raw_cursor = tif->raw_buffer + at;
    tif->raw_count = static_cast<int32_t>(sp->raw_bytes - at);
    int32_t got = NextRawWindow(tif, 0);
    if (got < 0) return 0;
    if (got == 0) {
        sp->state_flags |= LZW_LAST_WINDOW;
        return 1;
    }
    *bo -= static_cast<int32_t>(8 * at);
    sp->raw_bytes = static_cast<uint32_t>(got);
    sp->bit_limit = LZWBitLimit(sp->raw_bytes);
    return 1;
}

extern "C" uint16_t LZWReadCode(TIFF *tif) {
    LZWStateBlock *sp = LZWState(tif);
    if (sp == nullptr) return CODE_EOI;
    // A window that could not be read ended the strip: a later call must
    // not go on behind the codes lost with it.
    if ((sp->state_flags & LZW_AT_END) != 0) return CODE_EOI;
    if (sp->bit_offset >= SlideAt(sp) && !LZWNextWindow(tif, sp, &sp->bit_offset)) {
        sp->state_flags |= LZW_AT_END;
        return CODE_EOI;
    }
    if (sp->bit_offset > sp->bit_limit) {
        TIFFWarning(tif->name, "LZWDecode: Strip %d not terminated with EOI code", StripNamed(tif));
        return CODE_EOI;
    }
    unsigned code = FetchCode(tif->raw_buffer, sp->raw_bytes, sp->bit_offset, sp->code_width,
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

// The common run: codes already in the table, and the one not yet defined,
// all at one width and each adding an entry.  The run ends at a clear code,
// an end code or a code beyond the table, once the bit position reaches
// bit_stop, or once the window holds stop bytes.  Kept apart from the
// one-code-at-a-time road so that its state stays in registers: the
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
    uint32_t size = sp->raw_bytes;
    int32_t limit = sp->bit_limit;
    // Codes starting below this bit are read with unchecked 8-byte loads:
    // their bytes all lie within the strip's bytes in the buffer, and they
    // are within bit_limit.
    auto fast_end_of = [](uint32_t bytes, int32_t bit_limit) {
        int64_t end = bytes >= 8 ? 8 * (static_cast<int64_t>(bytes) - 7) : 0;
        if (end > static_cast<int64_t>(bit_limit) + 1) end = static_cast<int64_t>(bit_limit) + 1;
        return static_cast<int32_t>(end > INT32_MAX ? INT32_MAX : end);
    };
    int32_t fast_end = fast_end_of(size, limit);
    int32_t slide_at = SlideAt(sp);
    bool read_failed = false;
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

    // Any code, one at a time: codes near the end of a window of a large
    // strip first move the window on, with the unread bits of the code's
    // byte carried to its start.  CODE_EOI past the limit, with the warning,
    // or when the next window cannot be read.
    auto read_one = [&]() -> unsigned {
        if (bo >= slide_at) {
            if (!LZWNextWindow(tif, sp, &bo)) {
                read_failed = true;
                return CODE_EOI;
            }
            raw = tif->raw_buffer;
            size = sp->raw_bytes;
            limit = sp->bit_limit;
            fast_end = fast_end_of(size, limit);
            slide_at = SlideAt(sp);
        }
        if (bo > limit) {
            TIFFWarning(tif->name, "LZWDecode: Strip %d not terminated with EOI code",
                        StripNamed(tif));
            return CODE_EOI;
        }
        unsigned c = FetchCode(raw, size, bo, width, kOld);
        bo += static_cast<int32_t>(width);
        return c;
    };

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
            // The common run, read far from the end of the buffer.  It must
            // also end where the width steps or the table fills; until then
            // the number of codes is bounded by the bits they take, so both
            // ends become one bit position.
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
            code = read_one();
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
                    code = read_one();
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

    if (read_failed) sp->state_flags |= LZW_AT_END;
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
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "LZWDecode: Corrupt LZW code %u in strip %d at scanline %d", code,
                  StripNamed(tif), static_cast<int>(tif->row));

    int32_t produced = static_cast<int32_t>(op - buf);
    const bool undone = FinishDecodedRows(tif, "LZWDecode", sp->differencing, sp->sample_stride,
                                          buf, static_cast<uint32_t>(produced)) != 0;
    // A failed window read has been reported where it failed.
    if (corrupt || read_failed || !undone) return 0;
    if (want > 0) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                  "LZWDecode: Not enough data for scanline %d (decode %d bytes)",
                  static_cast<int>(tif->row), static_cast<int>(want));
    }
    return 1;
}

} // namespace

extern "C" int16_t LZWDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    LZWStateBlock *sp = LZWState(tif);
    if (sp == nullptr) return 0;
    if ((sp->state_flags & LZW_DECODE_READY) == 0) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "LZWDecode: Strip %d was not started",
                  StripNamed(tif));
    }
    uint32_t bytes = 0;
    if (!CodecCallBytes(tif, "LZWDecode", count, &bytes)) return 0;
    const int32_t want = static_cast<int32_t>(bytes);
    if ((sp->state_flags & LZW_OLD_STYLE) != 0) return DecodeStyle<true>(tif, sp, buf, want);
    return DecodeStyle<false>(tif, sp, buf, want);
}
