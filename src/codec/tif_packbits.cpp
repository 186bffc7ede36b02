// tif_packbits.cpp - the PackBits codec: byte-oriented run-length decoding and encoding.
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"

namespace {

enum PackState { PACK_IDLE = 0, PACK_IN_LITERAL = 1, PACK_IN_RUN = 2, PACK_RUN_AFTER_LITERAL = 3 };

int16_t BufferTooSmall(TIFF *tif) {
    FAIL_WITH(-1, tif, PAVROT_ERROR_LIMIT, tif->name,
              "PackBitsEncode: Raw buffer too small (%lu bytes)",
              static_cast<unsigned long>(tif->raw_buffer_size));
}

} // namespace

extern "C" int16_t InitPackBits(TIFF *tif) {
    tif->pre_decode = PackBitsPreDecode;
    tif->decode_row = PackBitsDecode;
    tif->encode_row = PackBitsEncode;
    return 1;
}

extern "C" int16_t PackBitsPreDecode(TIFF *tif) {
    tif->packbits_left = 0;
    return 1;
}

namespace {

// Input and output room that lets a run be decoded without bounds tests: the
// longest run and its header.  A run is copied or filled in 16-byte blocks,
// which go past its end but never past 128 bytes.
constexpr int32_t kFastInput = 1 + 128;
constexpr int32_t kFastOutput = 128;

} // namespace

namespace {

// Puts the rest of a run carried over from the last row at op, at most
// want bytes of it, from raw_cursor on (a literal's bytes, taken from as
// many windows as they need); *left keeps what is still to come.  Returns
// the bytes put; *read_failed when a window could not be read.  Kept out
// of line: it runs at most once a row.
[[gnu::noinline]] int32_t TakeCarriedRun(TIFF *tif, uint8_t *op, int32_t want, int32_t *left,
                                         bool literal, uint8_t fill, bool *read_failed) {
    if (!literal) {
        const int32_t put = *left < want ? *left : want;
        std::memset(op, fill, static_cast<size_t>(put));
        *left -= put;
        return put;
    }
    int32_t done = 0;
    for (;;) {
        const int32_t cc = tif->raw_count > 0 ? tif->raw_count : 0;
        int32_t put = *left < want - done ? *left : want - done;
        if (put > cc) put = cc;
        std::memcpy(op + done, tif->raw_cursor, static_cast<size_t>(put));
        tif->raw_cursor += put;
        tif->raw_count = cc - put;
        done += put;
        *left -= put;
        if (*left == 0 || done == want) return done;
        // The strip ends inside the literal, or its window could not be read.
        const int32_t got = NextRawWindow(tif, 0);
        if (got < 0) *read_failed = true;
        if (got <= 0) return done;
    }
}

} // namespace

// A run that reaches past the bytes wanted goes on in the next call, which
// is the next row of the same strip: writers that pack a whole strip or tile
// as one stream let runs cross rows, and rows packed one by one never leave
// anything over.  A literal cut by the strip's end gives what the strip
// holds.  Nothing is written past the row or read past the strip.  In a
// strip larger than the raw buffer, a run whose header and bytes reach past
// the window waits, header and all, for the next window; a literal carried
// over from the last row takes its bytes from as many windows as it needs.
extern "C" int16_t PackBitsDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    const uint8_t *bp = tif->raw_cursor;
    int32_t cc = tif->raw_count > 0 ? tif->raw_count : 0;
    uint32_t bytes = 0;
    if (!CodecCallBytes(tif, "PackBitsDecode", count, &bytes)) return 0;
    int32_t want = static_cast<int32_t>(bytes);
    uint8_t *op = buf;
    bool read_failed = false;
    // The run in progress: its bytes still to come, their kind, the byte a
    // replicate run repeats.
    int32_t left = tif->packbits_left;
    bool literal = tif->packbits_literal != 0;
    uint8_t fill = tif->packbits_byte;
    // Brings in the strip's next window; false when there is none.
    auto next_window = [&]() {
        tif->raw_cursor = const_cast<uint8_t *>(bp);
        tif->raw_count = cc;
        int32_t got = NextRawWindow(tif, 0);
        if (got < 0) read_failed = true;
        bp = tif->raw_cursor;
        cc = tif->raw_count > 0 ? tif->raw_count : 0;
        return got > 0;
    };
    // The rest of a run that the last row ended inside comes first.
    if (left > 0) {
        tif->raw_cursor = const_cast<uint8_t *>(bp);
        tif->raw_count = cc;
        const int32_t put = TakeCarriedRun(tif, op, want, &left, literal, fill, &read_failed);
        bp = tif->raw_cursor;
        cc = tif->raw_count > 0 ? tif->raw_count : 0;
        op += put;
        want -= put;
    }
    // A carried literal that the strip's end cut leaves nothing to decode.
    const bool go_on = left == 0 && !read_failed;
    while (go_on && want > 0) {
        // Far from the window's end and from the row's end, a run's bounds
        // need no looking at: it is copied or filled 16 bytes at a time, past
        // its end into bytes that what follows writes over.
        while (cc >= kFastInput && want >= kFastOutput) {
            const int32_t n = static_cast<int8_t>(*bp);
            if (n >= 0) {
                const int32_t len = n + 1;
                for (int32_t i = 0; i < len; i += 16)
                    std::memcpy(op + i, bp + 1 + i, 16);
                op += len;
                want -= len;
                bp += len + 1;
                cc -= len + 1;
            } else if (n != -128) {
                const int32_t len = 1 - n;
                const uint64_t pattern = bp[1] * 0x0101010101010101ull;
                for (int32_t i = 0; i < len; i += 16) {
                    std::memcpy(op + i, &pattern, 8);
                    std::memcpy(op + i + 8, &pattern, 8);
                }
                op += len;
                want -= len;
                bp += 2;
                cc -= 2;
            } else {
                bp++;
                cc--;
            }
        }
        if (want == 0) break; // the row ended with a run taken above
        if (cc == 0 && !next_window()) break;
        const int32_t n = static_cast<int8_t>(*bp);
        const int32_t need = n >= 0 ? n + 2 : n != -128 ? 2 : 1;
        if (need > cc) {
            // The run goes on past the window: its header and bytes move on
            // with the next one, if there is one.
            next_window();
            if (read_failed) break;
        }
        bp++;
        cc--;
        if (n >= 0) {
            const int32_t len = n + 1;
            int32_t put = len < want ? len : want;
            if (put > cc) put = cc;
            // Most runs are short: with room on both sides a fixed 16-byte
            // copy is one load and one store, and the bytes past the run are
            // overwritten by what follows it.
            if (put <= 16 && cc >= 16 && want >= 16)
                std::memcpy(op, bp, 16);
            else
                std::memcpy(op, bp, static_cast<size_t>(put));
            op += put;
            want -= put;
            bp += put;
            cc -= put;
            // Cut by the row's end: the rest goes on in the next row.  Cut
            // by the strip's end: the loop finds nothing more.
            if (put < len && want == 0) {
                literal = true;
                left = len - put;
            }
        } else if (n != -128) {
            if (cc == 0) break; // a replicate header without its byte
            const int32_t len = 1 - n;
            const int32_t put = len < want ? len : want;
            if (put <= 16 && want >= 16)
                std::memset(op, *bp, 16);
            else
                std::memset(op, *bp, static_cast<size_t>(put));
            if (put < len) {
                literal = false;
                fill = *bp;
                left = len - put;
            }
            bp++;
            cc--;
            op += put;
            want -= put;
        }
    }
    tif->raw_cursor = const_cast<uint8_t *>(bp);
    tif->raw_count = cc;
    // Only a row that was filled hands a run on; after a failure the strip
    // has nothing more to give.
    const bool filled = want == 0 && !read_failed;
    tif->packbits_left = static_cast<uint8_t>(filled ? left : 0);
    tif->packbits_literal = literal ? 1 : 0;
    tif->packbits_byte = fill;
    SwabSamples(tif, buf, static_cast<uint32_t>(op - buf));
    if (read_failed) return 0;
    if (want > 0) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                  "PackBitsDecode: Not enough data for scanline %d", static_cast<int>(tif->row));
    }
    return 1;
}

namespace {

// The encoder's place in a call: where the next byte goes, the open literal's
// header, and the state.
struct Packer {
    TIFF *tif;
    uint8_t *base; // raw_buffer
    uint8_t *ep;   // its end
    uint8_t *op;
    uint8_t *lastliteral;
    int state;
};

// One group of n equal bytes b, the buffer flushed whenever two or fewer
// bytes of room are left before something is written.  Returns 0, or -1
// when a flush failed or the buffer is too small to go on.
int16_t PackGroup(Packer &k, uint8_t b, int32_t n) {
    TIFF *tif = k.tif;
    uint8_t *const base = k.base;
    uint8_t *const ep = k.ep;
    for (;;) {
        if (k.op + 2 >= ep) {
            bool carry = (k.state == PACK_IN_LITERAL || k.state == PACK_RUN_AFTER_LITERAL);
            // An open literal moves to the start of the buffer only if it
            // leaves room there for the next two bytes.
            if (carry && (k.op - k.lastliteral) + 2 >= ep - base) carry = false;
            if (carry) {
                tif->raw_count += static_cast<int32_t>(k.lastliteral - tif->raw_cursor);
                if (!TIFFFlushData(tif)) return -1;
                size_t keep = static_cast<size_t>(k.op - k.lastliteral);
                std::memmove(base, k.lastliteral, keep);
                k.lastliteral = base;
                k.op = base + keep;
            } else {
                tif->raw_count += static_cast<int32_t>(k.op - tif->raw_cursor);
                if (!TIFFFlushData(tif)) return -1;
                k.op = base;
                // The literal went out with the buffer; it cannot grow any more.
                if (k.state == PACK_IN_LITERAL || k.state == PACK_RUN_AFTER_LITERAL)
                    k.state = PACK_IDLE;
            }
            tif->raw_cursor = base;
            if (k.op + 2 >= ep) return BufferTooSmall(tif);
        }
        switch (k.state) {
        case PACK_IDLE:
            if (n > 1) {
                k.state = PACK_IN_RUN;
                break;
            }
            k.lastliteral = k.op;
            *k.op++ = 0;
            *k.op++ = b;
            k.state = PACK_IN_LITERAL;
            return 0;
        case PACK_IN_LITERAL:
            if (n > 1) {
                k.state = PACK_RUN_AFTER_LITERAL;
                break;
            }
            *k.lastliteral = static_cast<uint8_t>(*k.lastliteral + 1);
            *k.op++ = b;
            if (*k.lastliteral == 127) k.state = PACK_IDLE;
            return 0;
        case PACK_IN_RUN:
            if (n > 1) break;
            k.lastliteral = k.op;
            *k.op++ = 0;
            *k.op++ = b;
            k.state = PACK_IN_LITERAL;
            return 0;
        default: // PACK_RUN_AFTER_LITERAL
            if (n == 1 && k.op[-2] == static_cast<uint8_t>(-1) && *k.lastliteral < 126) {
                // Fold the two-byte run into the literal before it.
                *k.lastliteral = static_cast<uint8_t>(*k.lastliteral + 2);
                k.op[-2] = k.op[-1];
                k.state = *k.lastliteral == 127 ? PACK_IDLE : PACK_IN_LITERAL;
            } else {
                k.state = PACK_IN_RUN;
            }
            continue;
        }
        // A replicate run, 128 bytes at a time.
        if (n > 128) {
            *k.op++ = static_cast<uint8_t>(-127);
            *k.op++ = b;
            n -= 128;
            continue;
        }
        *k.op++ = static_cast<uint8_t>(1 - n);
        *k.op++ = b;
        return 0;
    }
}

inline uint64_t Load64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The index of the first of 8 loaded bytes that has a bit set in mask.
inline uint32_t FirstMarkedByte(uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<uint32_t>(std::countr_zero(mask)) / 8;
    else
        return static_cast<uint32_t>(std::countl_zero(mask)) / 8;
}

constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The top bit of each zero byte of v; above the first zero byte a 1 byte
// may be marked too, which is never looked at.
inline uint64_t ZeroBytes(uint64_t v) {
    return (v - kLowBits) & ~v & kHighBits;
}

// How many of the bytes from bp on (at most `most`) are each unlike the byte
// after them: single bytes, every one a group of its own.  The last byte of
// the call has no byte after it.
inline int32_t SinglesAhead(const uint8_t *bp, const uint8_t *end, int32_t most) {
    int32_t k = 0;
    while (k + 9 <= end - bp && k < most) {
        const uint64_t pairs = ZeroBytes(Load64(bp + k) ^ Load64(bp + k + 1));
        if (pairs != 0) {
            k += static_cast<int32_t>(FirstMarkedByte(pairs));
            return k < most ? k : most;
        }
        k += 8;
    }
    while (k < most && bp + k + 1 < end && bp[k] != bp[k + 1])
        k++;
    if (k < most && bp + k + 1 == end) k++;
    return k < most ? k : most;
}

// How many bytes from bp on equal *bp (at least 1).
inline int32_t RunAhead(const uint8_t *bp, const uint8_t *end) {
    const uint64_t pattern = *bp * kLowBits;
    int32_t n = 1;
    while (8 <= end - bp - n) {
        const uint64_t other = Load64(bp + n) ^ pattern;
        if (other != 0) return n + static_cast<int32_t>(FirstMarkedByte(other));
        n += 8;
    }
    while (bp + n < end && bp[n] == *bp)
        n++;
    return n;
}

// Bit j of the result says whether p[j] equals p[j + 1], for j from 0 to
// 63: 65 bytes from p are read.
inline uint64_t EqualNext64(const uint8_t *p) {
    uint64_t bits = 0;
#if defined(__SSE2__)
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 1));
        const auto eq = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        bits |= uint64_t{eq} << i;
    }
#else
    for (int i = 0; i < 64; i++)
        bits |= uint64_t{p[i] == p[i + 1]} << i;
#endif
    return bits;
}

// Bytes read ahead of a literal's start to find its end from masks alone:
// 128 positions and the two after them.
constexpr ptrdiff_t kMaskedAhead = 131;

// A literal's bytes from bp on, where at least kMaskedAhead bytes are left,
// behind an open literal of `length` bytes (0 for a new one); bp[0] is
// unlike bp[1].  The same as walking it with SinglesAhead: a literal takes
// single bytes, and a pair of equal bytes that is neither part of a longer
// run nor followed at once by another run, while the literal stays within
// 126 bytes in front of the pair; it stops at 128 bytes.  With a bit for
// each byte equal to the next, a stop is a bit that has a bit one or two
// places above it, or that lies where the literal can take no pair.
inline int32_t MaskedLiteral(const uint8_t *bp, int32_t length) {
    const int32_t room = 128 - length;
    const uint64_t lo = EqualNext64(bp);
    const uint64_t hi = EqualNext64(bp + 64);
    const uint64_t beyond = uint64_t{bp[128] == bp[129]} | uint64_t{bp[129] == bp[130]} << 1;
    const uint64_t next_lo = (lo >> 1) | (hi << 63);
    const uint64_t next_hi = (hi >> 1) | (beyond << 63);
    const uint64_t after_lo = (lo >> 2) | (hi << 62);
    const uint64_t after_hi = (hi >> 2) | (beyond << 62);
    uint64_t stop_lo = lo & (next_lo | after_lo);
    uint64_t stop_hi = hi & (next_hi | after_hi);
    // The one place below the room where a pair would take the literal
    // past 126 bytes in front of it.
    const int32_t full = 127 - length;
    if (full < 64)
        stop_lo |= lo & (uint64_t{1} << full);
    else
        stop_hi |= hi & (uint64_t{1} << (full - 64));
    const int32_t first = stop_lo != 0   ? std::countr_zero(stop_lo)
                          : stop_hi != 0 ? 64 + std::countr_zero(stop_hi)
                                         : 128;
    return first < room ? first : room;
}

// Room kept free while packing without looking at the buffer's end: a step
// writes at most 130 bytes, and the buffer flushes only when two or fewer
// are left.
constexpr ptrdiff_t kFastRoom = 136;

// Packs from bp on while the buffer cannot fill: a literal stretch at a
// time, copied in one go, its header written once; runs found 8 bytes at a
// time.  Returns where it stopped; a run it stopped inside is left in
// *run_byte and *run_left (otherwise *run_left is 0).
const uint8_t *PackFast(Packer &k, const uint8_t *bp, const uint8_t *end, uint8_t *run_byte,
                        int32_t *run_left) {
    uint8_t *op = k.op;
    uint8_t *lit = k.lastliteral;
    int state = k.state;
    uint8_t *const safe = k.ep - kFastRoom;
    *run_left = 0;
    while (bp < end && op < safe) {
        // Far from the call's end a literal's extent comes from masks.
        const bool masked = end - bp >= kMaskedAhead;
        const int32_t singles = masked ? bp[0] != bp[1] : SinglesAhead(bp, end, 128);
        if (singles > 0) {
            if (state == PACK_RUN_AFTER_LITERAL) {
                if (op[-2] == static_cast<uint8_t>(-1) && *lit < 126) {
                    *lit = static_cast<uint8_t>(*lit + 2);
                    op[-2] = op[-1];
                    state = *lit == 127 ? PACK_IDLE : PACK_IN_LITERAL;
                } else {
                    state = PACK_IN_RUN;
                }
            }
            int32_t length = 0; // of the open literal, header not counted
            if (state == PACK_IN_LITERAL) {
                length = *lit + 1;
            } else {
                lit = op++;
            }
            const int32_t room = 128 - length;
            int32_t take = masked ? MaskedLiteral(bp, length) : singles < room ? singles : room;
            // A pair of equal bytes between single bytes would be written
            // as a run and then folded into the literal before it (while
            // that stays within 128 bytes): it goes into the literal at
            // once, with the single bytes behind it.  A pair at the end of
            // the call, or followed by another run, stays a run.
            while (!masked && take < room) {
                const uint8_t *p = bp + take;
                if (end - p < 3 || p[2] == p[1]) break;
                if (end - p > 3 && p[3] == p[2]) break;
                if (length + take > 126) break;
                take += 2;
                take += SinglesAhead(bp + take, end, room - take);
            }
            // Short copies as one fixed 16-byte move where both sides have
            // room; the bytes past the literal are written over later.
            if (take <= 16 && end - bp >= 16)
                std::memcpy(op, bp, 16);
            else
                std::memcpy(op, bp, static_cast<size_t>(take));
            op += take;
            bp += take;
            length += take;
            *lit = static_cast<uint8_t>(length - 1);
            state = length == 128 ? PACK_IDLE : PACK_IN_LITERAL;
            continue;
        }
        const uint8_t b = *bp;
        int32_t n = RunAhead(bp, end);
        bp += n;
        // A run of two or more: behind an open literal it may still fold
        // into it, when it is a pair and a single byte follows.
        state = state == PACK_IN_LITERAL ? PACK_RUN_AFTER_LITERAL : PACK_IN_RUN;
        while (n > 128) {
            if (op >= safe) {
                *run_byte = b;
                *run_left = n;
                goto out;
            }
            *op++ = static_cast<uint8_t>(-127);
            *op++ = b;
            n -= 128;
            // What is left acts again: after a 128-byte run nothing folds.
            state = PACK_IN_RUN;
        }
        if (n == 1) {
            lit = op;
            *op++ = 0;
            *op++ = b;
            state = PACK_IN_LITERAL;
        } else {
            *op++ = static_cast<uint8_t>(1 - n);
            *op++ = b;
        }
    }
out:
    k.op = op;
    k.lastliteral = lit;
    k.state = state;
    return bp;
}

} // namespace

extern "C" int16_t PackBitsEncode(TIFF *tif, uint8_t *buf, int64_t count) {
    uint8_t *const base = tif->raw_buffer;
    if (base == nullptr || tif->raw_buffer_size < 3 || tif->raw_cursor < base ||
        tif->raw_cursor > base + tif->raw_buffer_size)
        return BufferTooSmall(tif);
    Packer k{tif, base, base + tif->raw_buffer_size, tif->raw_cursor, nullptr, PACK_IDLE};
    const uint8_t *bp = buf;
    uint32_t bytes = 0;
    if (!CodecCallBytes(tif, "PackBitsEncode", count, &bytes)) return -1;
    const uint8_t *const end = buf + bytes;
    // Samples of a file of the other byte order are packed in its order;
    // the host's row is put back afterwards.
    SwabSamples(tif, buf, bytes);
    int16_t result = 1;
    while (bp < end && result == 1) {
        uint8_t b = 0;
        int32_t n = 0;
        bp = PackFast(k, bp, end, &b, &n);
        // Near the buffer's end a group at a time, with the flush it may need.
        if (n == 0 && bp < end) {
            b = *bp;
            n = RunAhead(bp, end);
            bp += n;
        }
        if (n > 0 && PackGroup(k, b, n) != 0) result = -1;
    }
    SwabSamples(tif, buf, bytes);
    if (result != 1) return result;
    tif->raw_count += static_cast<int32_t>(k.op - tif->raw_cursor);
    tif->raw_cursor = k.op;
    return 1;
}
