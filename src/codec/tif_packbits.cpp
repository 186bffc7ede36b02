// tif_packbits.cpp - the PackBits codec: byte-oriented run-length decoding and encoding.
#include <atomic>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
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
                // Most literals of photographs are short, of lengths in no
                // order: 64 bytes are always copied, and only a longer
                // literal branches.
                const int32_t len = n + 1;
                for (int32_t i = 0; i < 64; i += 16)
                    std::memcpy(op + i, bp + 1 + i, 16);
                if (len > 64)
                    for (int32_t i = 64; i < 128; i += 16)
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

// Positions of the call's bytes that one pass of comparisons covers.
constexpr int32_t kBitWords = 128;
constexpr int32_t kBitPositions = kBitWords * 64;
// Positions past the one a literal starts at whose bits decide where it
// ends: its 128 bytes and the two after them.
constexpr int32_t kLiteralReach = 130;

// What the encoder needs to know of a stretch of the call's bytes from
// base on, a bit per byte, so that literals and runs are found by counting
// bits instead of comparing bytes one after another.  Bit j of eq: base[j]
// equals base[j + 1].  Bit j of stop: a literal cannot take the bytes from
// j on, as a pair there is part of a longer run, is followed at once by
// another run, or ends the call.  Bits past the call's end are 0.
struct ByteBits {
    const uint8_t *base;
    int32_t known;  // positions with bits
    int32_t usable; // positions whose literal or run the bits alone decide
    // Whether most bytes equal the next: runs mostly follow runs, which a
    // token at a time packs faster than segments do.
    bool runs_mostly;
    // Two words more than the positions, so that 128 bits can be read from
    // any position below kBitPositions.
    uint64_t eq[kBitWords + 2];
    uint64_t stop[kBitWords + 2];
    // The first position of each group of equal bytes where stop is set: a
    // run that starts a token whatever came before it.
    uint64_t breaking[kBitWords + 2];
};

// Bits j to j + 15 of eq, for 16 positions from p on (17 bytes read).
inline uint64_t EqualNext16(const uint8_t *p) {
#if defined(__SSE2__)
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
#else
    uint64_t bits = 0;
    for (int i = 0; i < 16; i++)
        bits |= uint64_t{p[i] == p[i + 1]} << i;
    return bits;
#endif
}

// Positions are never negative; as unsigned they divide by shifts alone.
inline bool BitAt(const uint64_t *words, int32_t at) {
    const auto u = static_cast<uint32_t>(at);
    return (words[u / 64] >> (u % 64)) & 1;
}

// eq's words for 64 positions each from p on (64 * words + 1 bytes read).
void EqualNextWords128(const uint8_t *p, int32_t words, uint64_t *eq) {
    for (int32_t w = 0; w < words; w++, p += 64)
        eq[w] = EqualNext16(p) | EqualNext16(p + 16) << 16 | EqualNext16(p + 32) << 32 |
                EqualNext16(p + 48) << 48;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PAVROT_PACKBITS_AVX2 1
[[gnu::target("avx2")]] void EqualNextWords256(const uint8_t *p, int32_t words, uint64_t *eq) {
    for (int32_t w = 0; w < words; w++, p += 64) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 1));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 33));
        const auto lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a0, b0)));
        const auto hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a1, b1)));
        eq[w] = lo | uint64_t{hi} << 32;
    }
}
#else
void EqualNextWords256(const uint8_t *p, int32_t words, uint64_t *eq) {
    EqualNextWords128(p, words, eq);
}
#endif

std::atomic<bool> wide_steps{true};

// Whether to compare 32 bytes at once: the processor can, and
// the 16-byte steps were not asked for.
bool WideCompares() {
#if defined(PAVROT_PACKBITS_AVX2)
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide && wide_steps.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// Fills the bits for the bytes from `from` on, as many as fit.
void FillBits(ByteBits &bits, const uint8_t *from, const uint8_t *end) {
    const ptrdiff_t left = end - from;
    const bool whole = left <= kBitPositions;
    const int32_t known = whole ? static_cast<int32_t>(left) : kBitPositions;
    // Positions with a byte after them: all but the call's last byte.
    const int32_t compared = whole ? known - 1 : known;
    bits.base = from;
    bits.known = known;
    int32_t w = 0;
    // Whole words of positions far from the end at the widest compare the
    // processor has.
    const int32_t whole_words = compared / 64;
    if (WideCompares())
        EqualNextWords256(from, whole_words, bits.eq);
    else
        EqualNextWords128(from, whole_words, bits.eq);
    w = whole_words;
    if (w * 64 < compared) {
        uint64_t e = 0;
        for (int32_t i = 0; i < 64; i += 16) {
            const int32_t j = w * 64 + i;
            if (j + 16 <= compared) {
                e |= EqualNext16(from + j) << i;
            } else if (j < compared) {
                // The last positions are compared in the 17 bytes that end
                // the call (or in a copy of a shorter call), so that nothing
                // past its bytes is read.
                const int32_t have = compared - j;
                uint64_t last = 0;
                if (compared >= 16) {
                    last = EqualNext16(from + compared - 16) >> (16 - have);
                } else {
                    uint8_t tail[17] = {};
                    std::memcpy(tail, from + j, static_cast<size_t>(have + 1));
                    last = EqualNext16(tail) & ((uint64_t{1} << have) - 1);
                }
                e |= last << i;
            }
        }
        bits.eq[w++] = e;
    }
    // Bits are read up to two words past the last position.
    for (int32_t z = w; z < w + 3 && z < kBitWords + 2; z++)
        bits.eq[z] = 0;
    const int32_t words = (known + 63) / 64;
    for (w = 0; w < words; w++) {
        const uint64_t e = bits.eq[w];
        const uint64_t next = (e >> 1) | (bits.eq[w + 1] << 63);
        const uint64_t after = (e >> 2) | (bits.eq[w + 1] << 62);
        bits.stop[w] = e & (next | after);
    }
    for (int32_t z = w; z < w + 3 && z < kBitWords + 2; z++)
        bits.stop[z] = 0;
    if (whole) {
        // A pair that ends the call stays a run.
        if (known >= 2 && BitAt(bits.eq, known - 2))
            bits.stop[(known - 2) / 64] |= uint64_t{1} << ((known - 2) % 64);
        bits.usable = known;
    } else {
        // The last positions' stops depend on bytes not compared yet.
        bits.usable = known - kLiteralReach;
    }
    uint64_t carry = 0;
    for (w = 0; w < words; w++) {
        const uint64_t e = bits.eq[w];
        bits.breaking[w] = e & ~((e << 1) | carry) & bits.stop[w];
        carry = e >> 63;
    }
    // Judged from every eighth word: the choice only sets the pace.
    int32_t equal = 0, seen = 0;
    for (w = 0; w < words; w += 8, seen += 64)
        equal += std::popcount(bits.eq[w]);
    bits.runs_mostly = equal > seen / 2;
    for (int32_t z = w; z < w + 3 && z < kBitWords + 2; z++)
        bits.breaking[z] = 0;
}

// 64 bits of words from bit `at` on.
inline uint64_t BitsFrom(const uint64_t *words, int32_t at) {
    const auto u = static_cast<uint32_t>(at);
    const uint32_t s = u % 64;
    const uint64_t *w = words + u / 64;
    // The second shift is split so that s == 0 needs no test.
    return (w[0] >> s) | ((w[1] << 1) << (63 - s));
}

// The bytes a literal takes from position o on (a single byte, not equal
// to the next), behind an open literal of `length` bytes (0 for a new one):
// single bytes, and pairs of equal bytes between single bytes while the
// literal stays within 126 bytes in front of the pair, up to 128 bytes and
// the call's end.  The same as packing the bytes group by group and
// folding each pair into the literal before it.
inline int32_t LiteralTake(const ByteBits &bits, int32_t o, int32_t length, ptrdiff_t left) {
    const uint64_t lo = BitsFrom(bits.stop, o);
    const uint64_t hi = BitsFrom(bits.stop, o + 64);
    int32_t first = lo != 0 ? std::countr_zero(lo) : hi != 0 ? 64 + std::countr_zero(hi) : 128;
    // The one place where a pair would take the literal past 126 bytes in
    // front of it.
    const int32_t full = 127 - length;
    if (full < first && BitAt(bits.eq, o + full)) first = full;
    const int32_t room = 128 - length;
    if (room < first) first = room;
    return left < first ? static_cast<int32_t>(left) : first;
}

// How many bytes from position o on are equal (at least 2: eq is set at
// o), or 0 when the run reaches the last known position and may go on.
inline int32_t RunTake(const ByteBits &bits, int32_t o) {
    auto at = static_cast<uint32_t>(o);
    for (;;) {
        const uint32_t s = at % 64;
        const auto ones = static_cast<uint32_t>(std::countr_one(bits.eq[at / 64] >> s));
        at += ones;
        if (ones < 64 - s) break;
    }
    // Past the known positions eq is 0; within the call's end it is 0 at
    // the last byte, before them.
    const auto end = static_cast<int32_t>(at);
    return end == bits.known ? 0 : end - o + 1;
}

// Room kept free while packing without looking at the buffer's end: a step
// writes at most 133 bytes (a run, a pair, a literal's header and 128
// bytes copied), and the buffer flushes only when two or fewer are left.
constexpr ptrdiff_t kFastRoom = 136;

// 128 bytes in fixed moves.
inline void Copy128(uint8_t *to, const uint8_t *from) {
    std::memcpy(to, from, 32);
    std::memcpy(to + 32, from + 32, 32);
    std::memcpy(to + 64, from + 64, 32);
    std::memcpy(to + 96, from + 96, 32);
}

// a when c holds, else b, by masks: the compiler keeps from branching on
// conditions that photographs make unpredictable.
inline int Pick(bool c, int a, int b) {
    return b ^ ((a ^ b) & -static_cast<int>(c));
}

inline uint8_t *Pick(bool c, uint8_t *a, uint8_t *b) {
    const auto ia = reinterpret_cast<uintptr_t>(a), ib = reinterpret_cast<uintptr_t>(b);
    return reinterpret_cast<uint8_t *>(ib ^ ((ia ^ ib) & (uintptr_t{0} - c)));
}

// Packs from position o on, a segment at a time, while the buffer has
// room, and stops before the bits' or the call's last 128 bytes; returns
// where it stopped.  Each run that no literal takes (a breaking run) starts
// a token whatever came before it, so the bytes up to the next one are a
// segment packed on its own: the run (none for a single byte), a pair
// right after the run (a run too: no literal is open for it to fold
// into), and a literal of the rest, in parts of 128 bytes when longer.
// Where the next segment starts comes from the bits alone, so a segment
// waits on the last one only for where its bytes go, and photographs'
// short literals and pairs are packed without a branch on their lengths.
// Only behind a literal found from the bits (settled): it took every pair
// that could fold into it.
const uint8_t *PackSegments(Packer &k, const ByteBits &bits, int32_t o, const uint8_t *end,
                            uint8_t *&op_io, uint8_t *&lit_io, int &state_io) {
    // Kept in locals: the bytes written through op could otherwise be
    // where the caller's op is, and it would be stored and loaded again
    // after each of them.
    uint8_t *op = op_io;
    uint8_t *lit = lit_io;
    int state = state_io;
    const uint8_t *const base = bits.base;
    const int32_t to_end = static_cast<int32_t>(end - base) - 128;
    const int32_t limit = bits.usable < to_end ? bits.usable : to_end;
    uint8_t *const safe = k.ep - kFastRoom;
    int32_t pos = o;
    auto w = static_cast<int32_t>(static_cast<uint32_t>(pos) / 64);
    // Breaking runs after pos.
    uint64_t next = bits.breaking[w] & ~((uint64_t{2} << (static_cast<uint32_t>(pos) % 64)) - 1);
    while (op < safe) {
        while (next == 0 && ++w * 64 < limit)
            next = bits.breaking[w];
        // Past the last breaking run before the limit, the segment's literal
        // is packed as far as its 128-byte parts reach before the limit.
        int32_t to = next != 0 ? w * 64 + std::countr_zero(next) : limit;
        const bool closed = to < limit;
        to = closed ? to : limit;
        // Runs longer than 128 bytes, or reaching past the known bytes,
        // are left to the caller.
        const int32_t equal = RunTake(bits, pos);
        if (equal == 0 || equal > 128) break;
        const int32_t n = equal > 1 ? equal : 0;
        const int32_t at_pair = pos + n;
        const bool pair = (at_pair < to) & BitAt(bits.eq, at_pair);
        int32_t from = at_pair + (pair ? 2 : 0);
        // Each part's bytes are written whether it is there or not, and
        // the next part starts where the last one ends.
        op[0] = static_cast<uint8_t>(1 - n);
        op[1] = base[pos];
        op += n > 0 ? 2 : 0;
        op[0] = static_cast<uint8_t>(-1);
        op[1] = base[at_pair];
        op += pair ? 2 : 0;
        // The state each part leaves, chosen without branching on it.
        const int after_run = state == PACK_IN_LITERAL ? PACK_RUN_AFTER_LITERAL : PACK_IN_RUN;
        state = Pick(n > 0, after_run, state);
        state = Pick(pair, PACK_IN_RUN, state);
        // A literal of more than 128 bytes: 128 at a time, or 127 where a
        // pair would reach past the 128th, and a pair right after a part
        // is a run of its own.
        while (to - from > 128) {
            if (op >= safe) {
                pos = from;
                goto out;
            }
            const int32_t part = 128 - BitAt(bits.eq, from + 127);
            op[0] = static_cast<uint8_t>(part - 1);
            Copy128(op + 1, base + from);
            lit = op;
            op += part + 1;
            from += part;
            state = part == 128 ? PACK_IDLE : PACK_IN_LITERAL;
            const bool after = BitAt(bits.eq, from);
            op[0] = static_cast<uint8_t>(-1);
            op[1] = base[from];
            op += after ? 2 : 0;
            from += after ? 2 : 0;
            state =
                Pick(after, state == PACK_IN_LITERAL ? PACK_RUN_AFTER_LITERAL : PACK_IN_RUN, state);
        }
        if (!closed || op >= safe) {
            // What is left before the limit goes to the caller.
            pos = from;
            goto out;
        }
        const int32_t length = to - from;
        op[0] = static_cast<uint8_t>(length - 1);
        Copy128(op + 1, base + from);
        const int after_literal = length == 128 ? PACK_IDLE : PACK_IN_LITERAL;
        state = Pick(length > 0, after_literal, state);
        lit = Pick(length > 0, op, lit);
        op += length > 0 ? length + 1 : 0;
        // The next word's runs are taken in here, so that only a word
        // without any costs a turn of the loop above.
        next &= next - 1;
        const bool empty = next == 0;
        w += empty;
        next |= bits.breaking[w] & (uint64_t{0} - empty);
        pos = to;
    }
out:
    op_io = op;
    lit_io = lit;
    state_io = state;
    return base + pos;
}

// Packs from bp on while the buffer cannot fill: segments where they can
// be, elsewhere a literal stretch or a run at a time, found from the bits.
// Returns where it stopped; a run it stopped inside is left in *run_byte
// and *run_left (otherwise *run_left is 0).
const uint8_t *PackFast(Packer &k, ByteBits &bits, const uint8_t *bp, const uint8_t *end,
                        uint8_t *run_byte, int32_t *run_left) {
    uint8_t *op = k.op;
    uint8_t *lit = k.lastliteral;
    int state = k.state;
    uint8_t *const safe = k.ep - kFastRoom;
    *run_left = 0;
    // Whether a single byte here starts a literal of its own: not behind a
    // literal the slow steps left open, nor behind the one a long run's
    // last byte opens.  Once a literal is found from the bits it takes every
    // pair that could fold into it, and what follows it is a run that
    // cannot.
    bool settled = state == PACK_IDLE || state == PACK_IN_RUN;
    while (bp < end && op < safe) {
        int32_t o = static_cast<int32_t>(bp - bits.base);
        if (o >= bits.usable) {
            FillBits(bits, bp, end);
            o = 0;
        }
        if (settled && !bits.runs_mostly && end - bp > 256)
            bp = PackSegments(k, bits, o, end, op, lit, state);
        o = static_cast<int32_t>(bp - bits.base);
        if (bp >= end || op >= safe) break;
        if (o >= bits.usable) continue; // the segments ended past the bits
        if (!BitAt(bits.eq, o)) {
            settled = true;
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
            const int32_t take = LiteralTake(bits, o, length, end - bp);
            // Where the row has the bytes, a literal is copied as 128 (or
            // 16 or 64) bytes in fixed moves, whatever its length: cheaper
            // than a copy of its length; the bytes past the literal are
            // written over later.
            if (end - bp >= 128) {
                for (int i = 0; i < 128; i += 16)
                    std::memcpy(op + i, bp + i, 16);
            } else if (take <= 16 && end - bp >= 16) {
                std::memcpy(op, bp, 16);
            } else if (take <= 64 && end - bp >= 64) {
                for (int i = 0; i < 64; i += 16)
                    std::memcpy(op + i, bp + i, 16);
            } else {
                std::memcpy(op, bp, static_cast<size_t>(take));
            }
            op += take;
            bp += take;
            length += take;
            *lit = static_cast<uint8_t>(length - 1);
            state = length == 128 ? PACK_IDLE : PACK_IN_LITERAL;
            continue;
        }
        const uint8_t b = *bp;
        int32_t n = RunTake(bits, o);
        if (n == 0) n = RunAhead(bp, end);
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
            // The byte left of a long run opens a literal a pair may fold into.
            lit = op;
            *op++ = 0;
            *op++ = b;
            state = PACK_IN_LITERAL;
            settled = false;
        } else {
            *op++ = static_cast<uint8_t>(1 - n);
            *op++ = b;
            // Runs right after runs (shading, pages) go out here, while
            // they are known from the bits and the buffer has room.  Each
            // starts at a breaking run, so where the next one starts comes
            // from those bits and not from the run before it: the run
            // before need only end there.
            o = static_cast<int32_t>(bp - bits.base);
            auto w = static_cast<int32_t>(static_cast<uint32_t>(o) / 64);
            uint64_t next = o < bits.usable ? bits.breaking[w] >> (o % 64) << (o % 64) : 0;
            while (op < safe) {
                while (next == 0 && ++w * 64 < bits.usable)
                    next = bits.breaking[w];
                const int32_t at = w * 64 + std::countr_zero(next);
                if (next == 0 || at != o || at >= bits.usable) break;
                const int32_t m = RunTake(bits, at);
                if (m == 0 || m > 128) break;
                op[0] = static_cast<uint8_t>(1 - m);
                op[1] = *bp;
                op += 2;
                bp += m;
                o += m;
                state = PACK_IN_RUN;
                next &= next - 1;
            }
        }
    }
out:
    k.op = op;
    k.lastliteral = lit;
    k.state = state;
    return bp;
}

} // namespace

extern "C" int16_t PackBitsWideSteps(int16_t on) {
    return wide_steps.exchange(on != 0) ? 1 : 0;
}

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
    ByteBits bits; // filled on the first fast step
    bits.base = buf;
    bits.known = 0;
    bits.usable = 0;
    int16_t result = 1;
    while (bp < end && result == 1) {
        uint8_t b = 0;
        int32_t n = 0;
        bp = PackFast(k, bits, bp, end, &b, &n);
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
