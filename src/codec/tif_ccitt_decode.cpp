// tif_ccitt_decode.cpp - fax decoding: Modified Huffman, T.4 (1-D and 2-D) and T.6 rows from the
// code words, through tables looked up with several bits at once.
//
// A row is held as the positions of its colour changes: the first is where
// the first black run starts, the next where it ends, and so on.  Decoding
// turns code words into such a row, the row above serving as the reference
// of 2-D coding, and makes the row's pixels as it goes.
#include <bit>
#include <cstring>

#include "tif_ccitt.h"
#include "tif_ccitt_codes.h"
#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

using namespace ccitt;

// ---- Decoding tables ----
//
// A run table is looked up with the next P bits of the stream; codes longer
// than P bits go through a second-level table under their first P bits.  An
// entry holds the bits to consume (bits 0-3, the whole code length), the
// kind (bits 4-5), a mark for every kind but terminating codes (bit 6), the
// run or, for a link, where the second-level table starts (bits 8-19), and
// for a link the bits that index it (bits 20-23).  A terminating code found
// at the first level, nearly every code of a page, is thus known by one test.

enum : uint32_t { kNoCode = 0, kTerminating = 1, kMakeup = 2, kLink = 3 };
constexpr uint32_t kSpecial = 0x40;

constexpr uint32_t Entry(uint32_t length, uint32_t kind, uint32_t value, uint32_t sub = 0) {
    return length | kind << 4 | (kind != kTerminating ? kSpecial : 0) | value << 8 | sub << 20;
}

template <size_t N> struct RunTable { uint32_t e[N]; };

// For each first-level index, the bits its second-level table needs (0: none).
constexpr void SecondLevelBits(const WordList (&lists)[2], unsigned p, unsigned (&need)[512]) {
    for (const WordList &l : lists)
        for (size_t i = 0; i < l.count; i++) {
            unsigned len = WordLength(l.words[i].bits);
            if (len <= p) continue;
            unsigned prefix = WordValue(l.words[i].bits) >> (len - p);
            if (need[prefix] < len - p) need[prefix] = len - p;
        }
}

constexpr size_t RunTableSize(const WordList (&lists)[2], unsigned p) {
    unsigned need[512] = {};
    SecondLevelBits(lists, p, need);
    size_t size = size_t{1} << p;
    for (unsigned n : need)
        if (n != 0) size += size_t{1} << n;
    return size;
}

template <size_t N> constexpr RunTable<N> BuildRunTable(const WordList (&lists)[2], unsigned p) {
    RunTable<N> t{};
    for (uint32_t &e : t.e)
        e = Entry(0, kNoCode, 0);
    unsigned need[512] = {};
    SecondLevelBits(lists, p, need);
    uint32_t next = 1u << p;
    uint32_t start[512] = {};
    for (unsigned prefix = 0; prefix < (1u << p); prefix++)
        if (need[prefix] != 0) {
            start[prefix] = next;
            t.e[prefix] = Entry(p, kLink, next, need[prefix]);
            next += 1u << need[prefix];
        }
    for (const WordList &l : lists)
        for (size_t i = 0; i < l.count; i++) {
            const Word &w = l.words[i];
            unsigned len = WordLength(w.bits);
            uint32_t code = WordValue(w.bits);
            uint32_t e = Entry(len, w.run < 64 ? kTerminating : kMakeup, w.run);
            if (len <= p) {
                for (uint32_t k = code << (p - len); k < (code + 1) << (p - len); k++)
                    t.e[k] = e;
            } else {
                unsigned prefix = code >> (len - p);
                unsigned sub = need[prefix];
                uint32_t low = code & ((1u << (len - p)) - 1);
                uint32_t first = start[prefix] + (low << (sub - (len - p)));
                for (uint32_t k = 0; k < (1u << (sub - (len - p))); k++)
                    t.e[first + k] = e;
            }
        }
    return t;
}

constexpr unsigned kWhiteBits = 9;
constexpr unsigned kBlackBits = 8;
constexpr WordList kWhiteLists[2] = {{kWhiteWords, kWhiteCount}, {kExtendedWords, kExtendedCount}};
constexpr WordList kBlackLists[2] = {{kBlackWords, kBlackCount}, {kExtendedWords, kExtendedCount}};
constexpr auto kWhiteTable =
    BuildRunTable<RunTableSize(kWhiteLists, kWhiteBits)>(kWhiteLists, kWhiteBits);
constexpr auto kBlackTable =
    BuildRunTable<RunTableSize(kBlackLists, kBlackBits)>(kBlackLists, kBlackBits);

// 2-D modes, looked up with the next 7 bits: bits 0-3 the code length, bits
// 4-7 the mode, bits 8-11 the vertical offset plus 3.
enum : uint32_t {
    kModeVertical = 0,
    kModePass = 1,
    kModeHorizontal = 2,
    kModeExtension = 3,
    kModeZeros = 4
};

struct ModeTable {
    uint16_t e[128];
};

constexpr uint16_t ModeEntry(uint32_t length, uint32_t mode, int32_t offset = 0) {
    return static_cast<uint16_t>(length | mode << 4 | static_cast<uint32_t>(offset + 3) << 8);
}

constexpr ModeTable BuildModeTable() {
    ModeTable t{};
    for (uint32_t i = 0; i < 128; i++) {
        uint16_t e;
        if (i >> 6 == 1)
            e = ModeEntry(1, kModeVertical, 0); // 1
        else if (i >> 4 == 3)
            e = ModeEntry(3, kModeVertical, 1); // 011
        else if (i >> 4 == 2)
            e = ModeEntry(3, kModeVertical, -1); // 010
        else if (i >> 4 == 1)
            e = ModeEntry(3, kModeHorizontal); // 001
        else if (i >> 3 == 1)
            e = ModeEntry(4, kModePass); // 0001
        else if (i >> 1 == 3)
            e = ModeEntry(6, kModeVertical, 2); // 000011
        else if (i >> 1 == 2)
            e = ModeEntry(6, kModeVertical, -2); // 000010
        else if (i == 3)
            e = ModeEntry(7, kModeVertical, 3); // 0000011
        else if (i == 2)
            e = ModeEntry(7, kModeVertical, -3); // 0000010
        else if (i == 1)
            e = ModeEntry(7, kModeExtension); // 0000001
        else
            e = ModeEntry(0, kModeZeros); // 0000000
        t.e[i] = e;
    }
    return t;
}

constexpr ModeTable kModeTable = BuildModeTable();

// The decoder's view of a strip's bytes.  `bits` holds the next `count`
// bits of the stream from its top bit, zeros below them.  When the raw
// buffer holds a window of a strip larger than it, the strip layer brings
// in the next window as the bytes run out; the bits already loaded carry
// over.  Past the end of the data, zero bytes are loaded and counted in
// `pad`; as the codes never hold eight zeros in a row, decoding stops on
// them within a code or two, and a row that needed any of them is known by
// Overrun().  A window that could not be read ends the data too, with
// `read_failed` set.
struct Reader {
    const uint8_t *p;
    const uint8_t *end;
    uint64_t bits;
    uint32_t count;
    uint32_t pad;
    TIFF *tif;
    bool read_failed;

    inline void Refill();
    // Byte by byte, for the last bytes of the data and past them.
    void LoadNearEnd() {
        while (count <= 56) {
            uint64_t b = 0;
            if (p == end && pad == 0) NextWindow();
            if (p < end)
                b = *p++;
            else
                pad += 8;
            bits |= b << (56 - count);
            count += 8;
        }
    }
    void NextWindow() {
        if (read_failed) return;
        tif->raw_cursor = const_cast<uint8_t *>(p);
        tif->raw_count = 0;
        const int32_t got = NextRawWindow(tif, 0);
        if (got < 0) read_failed = true;
        if (got <= 0) return;
        p = tif->raw_cursor;
        end = p + got;
    }
    void Skip(unsigned n) {
        bits <<= n;
        count -= n;
    }
    bool Overrun() const { return count < pad; }
    // Zero bits that come next (64 standing for "at least 56").
    uint32_t PeekZeros() {
        if (count < 32) Refill();
        return bits != 0 ? static_cast<uint32_t>(std::countl_zero(bits)) : 64;
    }
    // Consumes zeros up to the next 1 bit, which stays; returns how many.
    // At the end of the data it returns with Overrun() set.
    uint32_t SkipZeros() {
        uint32_t z = 0;
        for (;;) {
            if (count < 32) Refill();
            if (bits != 0) {
                unsigned n = static_cast<unsigned>(std::countl_zero(bits));
                Skip(n);
                return z + n;
            }
            z += count;
            count = 0;
            if (pad > 0) return z;
        }
    }
    // Consumes bits up to and including the next EOL; false when the data
    // end first.  Every turn consumes at least one bit.
    bool ScanToEol() {
        for (;;) {
            uint32_t z = SkipZeros();
            if (Overrun()) return false;
            Skip(1);
            if (z >= kEolZeros) return true;
        }
    }
    // Consumes an EOL, with any fill before it; false when none comes next.
    bool TakeEol() {
        uint32_t z = SkipZeros();
        if (Overrun() || z < kEolZeros) return false;
        Skip(1);
        return true;
    }
};

// Inline, near-end loop included: a call would take the reader's address
// and keep the decoding loops' copy of it in memory.
inline void Reader::Refill() {
    if (end - p >= 8) [[likely]] {
        // Whole bytes up to at least 56 bits; one load, no loop.
        bits |= LoadBE64(p) >> count;
        p += (63 - count) >> 3;
        count |= 56;
    } else {
        LoadNearEnd();
    }
}

// ---- Decoding one row into changes ----

enum Problem : uint8_t {
    kFine = 0,
    kBadCode,
    kRunTooLong,
    kEarlyEol,
    kMissingEol,
    kDataEnd,
    kTooManyChanges,
};

const char *ProblemName(Problem p) {
    switch (p) {
    case kBadCode:
        return "bad code word";
    case kRunTooLong:
        return "run past the end of the line";
    case kEarlyEol:
        return "EOL before the end of the line";
    case kMissingEol:
        return "no EOL before the line";
    case kDataEnd:
    default: // a row with too many changes has a report of its own
        return "data ending within the line";
    }
}

// The row being decoded: changes are written at `out`.  A change at the
// place of the one before it ends a run of no pixels: both go, so that the
// changes stay strictly increasing and a row never holds more of them than
// it has pixels.  The guard in front of the row block is never a position,
// which spares the test for the row's first change.
struct Changes {
    uint16_t *start;
    uint16_t *out;
    uint16_t *limit; // a row with more changes than this is refused
    // The row's pixels, made as its changes are decoded when `words` is
    // set: words before k are done, v is word k so far (see Flip).
    uint64_t *words;
    uint32_t k;
    uint64_t v;
};

// A change at pos, with `before` changes ahead of it in the row: the pixels
// from pos to the end of its word flip.  Words a change skips are all the
// colour the changes before it left, white after an even number.
[[gnu::always_inline]] inline void Flip(uint64_t *words, uint32_t &k, uint64_t &v, uint32_t pos,
                                        size_t before) {
    if (pos >> 6 != k) [[unlikely]] {
        const uint64_t fill = 0 - static_cast<uint64_t>(before & 1);
        words[k] = v;
        while (++k < pos >> 6)
            words[k] = fill;
        v = fill;
    }
    v ^= ~uint64_t{0} >> (pos & 63);
}

inline void Push(uint16_t *&out, uint32_t pos) {
    if (out[-1] == pos)
        --out;
    else
        *out++ = static_cast<uint16_t>(pos);
}

constexpr uint32_t kRunBad = 0x10000;  // no code word here
constexpr uint32_t kRunLong = 0x20000; // past the end of the row

template <const auto &kTable, unsigned kBits> inline uint32_t LookUp(uint64_t bits) {
    uint32_t e = kTable.e[bits >> (64 - kBits)];
    if (((e >> 4) & 3) == kLink) [[unlikely]]
        e = kTable.e[((e >> 8) & 0xFFF) + ((bits << kBits) >> (64 - (e >> 20)))];
    return e;
}

// One run: make-up codes, then the terminating code.  `room` is what the
// row has left; make-up codes are at least 64, so the loop ends within
// room / 64 + 1 turns.
template <int kBlack> [[gnu::always_inline]] inline uint32_t ReadRun(Reader &in, uint32_t room) {
    uint32_t run = 0;
    for (;;) {
        if (in.count < 16) in.Refill();
        uint32_t e = kBlack ? LookUp<kBlackTable, kBlackBits>(in.bits)
                            : LookUp<kWhiteTable, kWhiteBits>(in.bits);
        uint32_t kind = (e >> 4) & 3;
        if (kind == kNoCode) [[unlikely]]
            return kRunBad;
        in.Skip(e & 15);
        run += (e >> 8) & 0xFFF;
        if (run > room) [[unlikely]]
            return kRunLong;
        if (kind == kTerminating) {
            if (in.count < 16) in.Refill();
            return run;
        }
    }
}

// Zeros where a code should be: an EOL that cuts the row short, the end of
// the data, or no code at all.  Looked at on a copy of the reader, which
// the row's decoding then leaves where it stopped.
Problem ZerosProblem(const Reader &in) {
    Reader probe = in;
    uint32_t z = probe.SkipZeros();
    if (probe.Overrun()) return kDataEnd;
    return z >= kEolZeros ? kEarlyEol : kBadCode;
}

inline Problem RunProblem(const Reader &in, uint32_t run) {
    return run == kRunLong ? kRunTooLong : ZerosProblem(in);
}

// A run whose code is a terminating code at the first level, and otherwise
// the general road; at least 16 bits must be loaded.  The run is not checked
// against the row: the caller does that with the row position.
template <int kBlack> [[gnu::always_inline]] inline uint32_t QuickRun(Reader &in, uint32_t room) {
    const uint32_t e = kBlack ? kBlackTable.e[in.bits >> (64 - kBlackBits)]
                              : kWhiteTable.e[in.bits >> (64 - kWhiteBits)];
    if (e & kSpecial) [[unlikely]]
        return ReadRun<kBlack>(in, room);
    in.Skip(e & 15);
    return e >> 8;
}

// The decoding loops work on a copy of the reader held in locals, handed
// back on the way out, so that nothing of it lives in memory while they run.
// A row may have more changes than its block holds only when it is wider
// than that: kBounded is false when it cannot, and the test is left out.

// A 1-D row: white and black runs in turn.  `last` is the last change
// written (the guard before the first), so that a run of no pixels is caught
// without reading the row back.
template <bool kBounded, bool kPixels>
Problem Decode1DRuns(Reader &io, uint32_t width, Changes &c, uint32_t &x) {
    Reader in = io;
    uint16_t *out = c.out;
    uint32_t last = out[-1];
    uint32_t a0 = 0;
    uint32_t run = 0;
    uint32_t k = c.k;
    uint64_t v = c.v;
    Problem problem = kFine;
    // One run's place: a bad run reads as one past any row's end.
    auto place = [&]() -> bool {
        if (a0 + run >= width) [[unlikely]] {
            if (run < kRunBad && a0 + run == width) a0 = width;
            return false;
        }
        a0 += run;
        if (kPixels) Flip(c.words, k, v, a0, static_cast<size_t>(out - c.start));
        if (a0 == last) [[unlikely]] {
            // Flipping the same pixels again has undone the change above.
            --out;
            last = out[-1];
        } else {
            *out++ = static_cast<uint16_t>(a0);
            last = a0;
        }
        return true;
    };
    for (;;) {
        if (kBounded && out > c.limit) [[unlikely]] {
            problem = kTooManyChanges;
            break;
        }
        // 56 bits: a white and a black code of the first level, or the
        // general road, which leaves at least 16 behind.
        if (in.count < 32) in.Refill();
        run = QuickRun<0>(in, width - a0);
        if (!place()) break;
        run = QuickRun<1>(in, width - a0);
        if (!place()) break;
    }
    io = in;
    c.out = out;
    c.k = k;
    c.v = v;
    x = a0;
    if (problem == kFine && a0 != width) problem = RunProblem(io, run < kRunBad ? kRunLong : run);
    if (kBounded && problem == kFine && out > c.limit) problem = kTooManyChanges;
    return problem;
}

Problem Decode1D(Reader &io, uint32_t width, Changes &c, uint32_t &x) {
    const bool bounded = static_cast<uint32_t>(c.limit - c.start) < width;
    if (c.words != nullptr)
        return bounded ? Decode1DRuns<true, true>(io, width, c, x)
                       : Decode1DRuns<false, true>(io, width, c, x);
    return bounded ? Decode1DRuns<true, false>(io, width, c, x)
                   : Decode1DRuns<false, false>(io, width, c, x);
}

// `ref` holds the row above: its changes, then sentinels at the width, and
// a guard of 0 in front.  `pb` stands on b1, the first change of the row
// above to the right of a0 whose colour is not a0's: with the changes
// alternating in colour, that is a change at an even place when a0 is
// white, at an odd one when it is black, so the place of b1 also tells
// a0's colour.  Every mode leaves b1 right of the new a0, which is what
// makes vertical 0, by far the most common mode, free of checks: a1 = b1 is
// right of a0 and of the last change, and the change after b1 is right of it.
template <bool kBounded, bool kPixels>
Problem Decode2DModes(Reader &io, uint32_t width, const uint16_t *ref, Changes &c, uint32_t &x) {
    // The reader's fields as plain locals: GCC keeps a reader object in
    // memory, and this loop is the decoder's hottest.
    const uint8_t *p = io.p;
    const uint8_t *end = io.end;
    uint64_t bits = io.bits;
    uint32_t count = io.count;
    uint32_t pad = io.pad;
    TIFF *const tif = io.tif;
    bool read_failed = io.read_failed;
    // A reader object only for the rarer steps (which may bring in the next
    // window of the strip), made and taken apart again.
    auto with_reader = [&](auto step) {
        Reader in{p, end, bits, count, pad, tif, read_failed};
        auto result = step(in);
        p = in.p;
        end = in.end;
        bits = in.bits;
        count = in.count;
        pad = in.pad;
        read_failed = in.read_failed;
        return result;
    };
    uint16_t *out = c.out;
    uint32_t k = c.k;
    uint64_t v = c.v;
    // A change right of the last one, and one that may fall on it.
    auto put = [&](uint32_t pos) {
        if (kPixels) Flip(c.words, k, v, pos, static_cast<size_t>(out - c.start));
        *out++ = static_cast<uint16_t>(pos);
    };
    auto push = [&](uint32_t pos) {
        if (kPixels) Flip(c.words, k, v, pos, static_cast<size_t>(out - c.start));
        Push(out, pos);
    };
    const int32_t w = static_cast<int32_t>(width);
    int32_t a0 = -1; // the imaginary white pixel before the row
    const uint16_t *pb = ref;
    uint32_t bad_run = 0;
    Problem problem = kFine;
    while (a0 < w) {
        if (kBounded && out > c.limit) [[unlikely]] {
            problem = kTooManyChanges;
            break;
        }
        if (count < 16) [[unlikely]] {
            with_reader([](Reader &in) {
                in.Refill();
                return 0;
            });
        }
        if (static_cast<int64_t>(bits) < 0) { // 1: vertical 0
            bits <<= 1;
            count -= 1;
            a0 = *pb++;
            if (a0 >= w) break;
            put(static_cast<uint32_t>(a0));
            continue;
        }
        const uint32_t e = kModeTable.e[bits >> 57];
        const uint32_t mode = (e >> 4) & 15;
        if (mode == kModeVertical) {
            const int32_t d = static_cast<int32_t>((e >> 8) & 15) - 3;
            const int32_t a1 = *pb + d;
            if (a1 < (a0 < 0 ? 0 : a0) || a1 > w) [[unlikely]] {
                problem = kBadCode;
                break;
            }
            bits <<= e & 15;
            count -= e & 15;
            a0 = a1;
            if (a0 >= w) break;
            if (d > 0)
                put(static_cast<uint32_t>(a0));
            else
                push(static_cast<uint32_t>(a0));
            // Changes left of a0 have passed; the guard in front serves
            // when b1 was the first change.
            pb += d > 0 ? 1 : -1;
            while (*pb <= a0)
                pb += 2;
        } else if (mode == kModePass) {
            bits <<= 4;
            count -= 4;
            a0 = pb[1];
            pb += 2;
        } else if (mode == kModeHorizontal) {
            bits <<= 3;
            count -= 3;
            const bool black = ((pb - ref) & 1) != 0;
            const uint32_t s = a0 < 0 ? 0 : static_cast<uint32_t>(a0);
            if (count < 32) {
                with_reader([](Reader &in) {
                    in.Refill();
                    return 0;
                });
            }
            // Each run by one look-up when its code is a terminating code
            // of the first level, by the general road otherwise (which
            // leaves at least 16 bits loaded, enough for the second).
            auto run = [&](bool is_black, uint32_t room) -> uint32_t {
                const uint32_t code = is_black ? kBlackTable.e[bits >> (64 - kBlackBits)]
                                               : kWhiteTable.e[bits >> (64 - kWhiteBits)];
                if (code & kSpecial) [[unlikely]] {
                    return with_reader([&](Reader &in) {
                        return is_black ? ReadRun<1>(in, room) : ReadRun<0>(in, room);
                    });
                }
                bits <<= code & 15;
                count -= code & 15;
                return (code >> 8) <= room ? code >> 8 : kRunLong;
            };
            const uint32_t r1 = run(black, width - s);
            const uint32_t r2 = r1 < kRunBad ? run(!black, width - s - r1) : 0;
            if (r1 >= kRunBad || r2 >= kRunBad) [[unlikely]] {
                a0 = static_cast<int32_t>(r1 >= kRunBad ? s : s + r1);
                bad_run = r1 >= kRunBad ? r1 : r2;
                break;
            }
            const uint32_t a1 = s + r1, a2 = a1 + r2;
            if (a1 < width) push(a1);
            if (a2 < width) push(a2);
            a0 = static_cast<int32_t>(a2);
            if (a0 >= w) break;
            while (*pb <= a0)
                pb += 2;
        } else if (mode == kModeExtension) {
            // Uncompressed mode and the other extensions are not decoded.
            problem = kBadCode;
            break;
        } else { // the zeros of an EOL, or no code
            bad_run = kRunBad;
            break;
        }
    }
    io = Reader{p, end, bits, count, pad, tif, read_failed};
    c.out = out;
    c.k = k;
    c.v = v;
    x = a0 < 0 ? 0 : static_cast<uint32_t>(a0);
    if (problem == kFine && bad_run != 0) problem = RunProblem(io, bad_run);
    if (kBounded && problem == kFine && out > c.limit) problem = kTooManyChanges;
    return problem;
}

Problem Decode2D(Reader &io, uint32_t width, const uint16_t *ref, Changes &c, uint32_t &x) {
    const bool bounded = static_cast<uint32_t>(c.limit - c.start) < width;
    if (c.words != nullptr)
        return bounded ? Decode2DModes<true, true>(io, width, ref, c, x)
                       : Decode2DModes<false, true>(io, width, ref, c, x);
    return bounded ? Decode2DModes<true, false>(io, width, ref, c, x)
                   : Decode2DModes<false, false>(io, width, ref, c, x);
}

// ---- Pixels from changes ----

// Ends the words of a row of n changes: word k is v, the words after it
// the colour the last change left.
void FinishWords(const FaxState *st, uint32_t k, uint64_t v, uint32_t n) {
    const uint32_t count = (st->width + 63) / 64;
    const uint64_t fill = 0 - static_cast<uint64_t>(n & 1);
    st->words[k] = v;
    while (++k < count)
        st->words[k] = fill;
}

// Writes `bytes` bytes (at most a row) of the row in words into out, as
// stored bits: black is 1 unless the row is inverted; bits past the row's
// last pixel are 0.
void PutRow(const FaxState *st, uint8_t *out, uint32_t bytes) {
    const uint32_t count = (st->width + 63) / 64;
    const uint64_t flip = st->invert ? ~uint64_t{0} : 0;
    const uint64_t *words = st->words;
    uint32_t i = 0;
    for (; i + 8 <= bytes && i / 8 + 1 < count; i += 8)
        StoreBE64(out + i, words[i / 8] ^ flip);
    for (; i < bytes; i += 8) {
        uint64_t w = words[i / 8] ^ flip;
        if (i / 8 == count - 1) w &= LastWordMask(st->width);
        if (i + 8 <= bytes) {
            StoreBE64(out + i, w);
        } else {
            for (uint32_t j = i; j < bytes; j++, w <<= 8)
                out[j] = static_cast<uint8_t>(w >> 56);
        }
    }
}

// Writes the row of n changes c (the row above, when a row is damaged) into
// out as PutRow does.
void Render(const FaxState *st, const uint16_t *c, uint32_t n, uint8_t *out, uint32_t bytes) {
    uint32_t k = 0;
    uint64_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        Flip(st->words, k, v, c[i], i);
    FinishWords(st, k, v, n);
    PutRow(st, out, bytes);
}

// ---- Decoding a strip row by row ----

Reader LoadReader(TIFF *tif, const FaxState *st) {
    const uint8_t *base = tif->raw_buffer;
    return {
        base + st->in_pos, base + st->in_end, st->in_bits, st->in_count, st->in_pad, tif, false};
}

void SaveReader(const TIFF *tif, FaxState *st, const Reader &in) {
    st->in_pos = static_cast<uint32_t>(in.p - tif->raw_buffer);
    st->in_end = static_cast<uint32_t>(in.end - tif->raw_buffer);
    st->in_bits = in.bits;
    st->in_count = in.count;
    st->in_pad = in.pad;
}

enum RowOutcome { kRowFailed = 0, kRowDecoded = 1, kRowRepaired = 2 };

const char *StopName(uint8_t stop) {
    switch (stop) {
    case FAX_STOP_DATA_END:
        return "the strip's data end before it";
    case FAX_STOP_RTC:
        return "the page ends (RTC) before it";
    case FAX_STOP_EOFB:
        return "the page ends (EOFB) before it";
    default:
        return "it follows a damaged line";
    }
}

RowOutcome Stopped(TIFF *tif, FaxState *st, uint32_t line, uint8_t *out, uint32_t bytes) {
    // A failed window read has been reported where it failed.
    if (st->stop != FAX_STOP_READ)
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "FaxDecode: Line %lu of strip %d cannot be decoded: %s",
                  static_cast<unsigned long>(line), StripNamed(tif), StopName(st->stop));
    // The host's row still gets defined contents: the row above.
    if (out != nullptr) Render(st, FaxRefRow(st), st->ref_count, out, bytes);
    return kRowFailed;
}

// Why the data ended: their end, or a window that could not be read.
uint8_t DataEnd(const Reader &in) {
    return in.read_failed ? static_cast<uint8_t>(FAX_STOP_READ)
                          : static_cast<uint8_t>(FAX_STOP_DATA_END);
}

// An EOL where a row should begin: the page ends there (RTC, EOFB), unless
// the EOL is only zeros running into the end of the data.
uint8_t PageEnd(Reader &in, uint8_t mark) {
    in.SkipZeros();
    return in.Overrun() ? DataEnd(in) : mark;
}

// Decodes the next row of the strip into the changes of the current row, and
// returns what became of it; with out set, the row's pixels go there.
// A damaged T.4 row is reported once per strip as a warning and repaired by
// repeating the row above, and decoding picks up again at the next EOL; in
// Modified Huffman and T.6 strips, which have no EOLs to resume at, a damaged
// row fails with an error, and so does every later row of the strip.
RowOutcome DecodeRow(TIFF *tif, FaxState *st, Reader &in, uint32_t line, uint8_t *out,
                     uint32_t bytes) {
    if (st->stop != FAX_GOING) return Stopped(tif, st, line, out, bytes);
    uint16_t *cur = FaxCurRow(st);
    const uint16_t *ref = FaxRefRow(st);
    Changes c{cur, cur, cur + st->capacity, out != nullptr ? st->words : nullptr, 0, 0};
    uint32_t x = 0;
    Problem problem = kFine;
    switch (st->scheme) {
    case COMPRESSION_CCITTRLE:
        problem = Decode1D(in, st->width, c, x);
        // Each row starts on a byte boundary.
        if (problem == kFine) in.Skip(in.count & 7);
        break;
    case COMPRESSION_CCITTFAX3: {
        if (st->flags & FAX_RESYNC) {
            if (!in.ScanToEol()) {
                st->stop = DataEnd(in);
                return Stopped(tif, st, line, out, bytes);
            }
            st->flags &= static_cast<uint8_t>(~FAX_RESYNC);
        } else if ((st->flags & FAX_NEED_EOL) || in.PeekZeros() >= kEolZeros) {
            // Every row but a strip's first follows an EOL; the first may.
            if (!in.TakeEol()) {
                if (in.Overrun()) {
                    // Nothing of the row is there.
                    st->stop = DataEnd(in);
                    return Stopped(tif, st, line, out, bytes);
                }
                problem = kMissingEol;
                break;
            }
        }
        bool one_d = true;
        if (st->two_d) {
            if (in.count < 8) in.Refill();
            one_d = (in.bits >> 63) != 0;
            in.Skip(1);
        }
        if (in.PeekZeros() >= kEolZeros) {
            st->stop = PageEnd(in, FAX_STOP_RTC);
            return Stopped(tif, st, line, out, bytes);
        }
        problem = one_d ? Decode1D(in, st->width, c, x) : Decode2D(in, st->width, ref, c, x);
        break;
    }
    default: // T.6
        if (in.PeekZeros() >= kEolZeros) {
            st->stop = PageEnd(in, FAX_STOP_EOFB);
            return Stopped(tif, st, line, out, bytes);
        }
        problem = Decode2D(in, st->width, ref, c, x);
        break;
    }
    // A window that could not be read ends the data where it began: a row
    // that went wrong there, or ran into the end, fails, as every row after it.
    if (in.read_failed && (problem != kFine || in.Overrun())) {
        st->stop = FAX_STOP_READ;
        return Stopped(tif, st, line, out, bytes);
    }
    // A row that used bits from past the end of the data is cut short.
    if (in.Overrun() && problem != kTooManyChanges) {
        if (problem == kFine) x = st->width;
        problem = kDataEnd;
    }

    if (problem == kFine) {
        uint32_t n = static_cast<uint32_t>(c.out - cur);
        FaxPutSentinels(cur, n, st->width);
        if (out != nullptr) {
            FinishWords(st, c.k, c.v, n);
            PutRow(st, out, bytes);
        }
        FaxSwapRows(st, n);
        if (st->scheme == COMPRESSION_CCITTFAX3) st->flags |= FAX_NEED_EOL;
        return kRowDecoded;
    }
    // The row above stands in for the damaged one, also as the reference of
    // the row below.
    if (out != nullptr) Render(st, ref, st->ref_count, out, bytes);
    if (problem == kTooManyChanges) {
        TIFFError(tif, PAVROT_ERROR_LIMIT, tif->name,
                  "FaxDecode: Line %lu of strip %d has more than %lu colour changes, the most "
                  "a line may have",
                  static_cast<unsigned long>(line), StripNamed(tif),
                  static_cast<unsigned long>(st->capacity));
        st->stop = FAX_STOP_DAMAGE;
        return kRowFailed;
    }
    if (st->scheme == COMPRESSION_CCITTFAX3) {
        if ((st->flags & FAX_WARNED) == 0)
            TIFFWarning(tif->name,
                        "FaxDecode: Line %lu of strip %d is damaged (%s at pixel %lu); damaged "
                        "lines of this strip are filled from the line above",
                        static_cast<unsigned long>(line), StripNamed(tif), ProblemName(problem),
                        static_cast<unsigned long>(x));
        st->flags |= FAX_WARNED;
        // Past the data's end the search for an EOL finds none, and the
        // strip stops there.
        st->flags = static_cast<uint8_t>((st->flags & ~FAX_NEED_EOL) | FAX_RESYNC);
        return kRowRepaired;
    }
    TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
              "FaxDecode: Line %lu of strip %d is damaged (%s at pixel %lu); the rest of the "
              "strip cannot be decoded",
              static_cast<unsigned long>(line), StripNamed(tif), ProblemName(problem),
              static_cast<unsigned long>(x));
    st->stop = problem == kDataEnd ? FAX_STOP_DATA_END : FAX_STOP_DAMAGE;
    return kRowFailed;
}

} // namespace

extern "C" int16_t FaxPreDecode(TIFF *tif) {
    FaxState *st = FaxObtainState(tif, "FaxPreDecode");
    if (st == nullptr) return 0;
    st->flags = 0;
    if (!FaxStartCoding(tif, st, "FaxPreDecode")) return 0;
    st->invert = tif->dir.photometric == 1 ? 1 : 0;
    // The strip's bytes: from the cursor, as many as the strip has and the
    // buffer holds.
    uint32_t pos = 0, end = 0;
    if (tif->raw_buffer != nullptr && tif->raw_cursor >= tif->raw_buffer &&
        tif->raw_cursor <= tif->raw_buffer + tif->raw_buffer_size) {
        pos = static_cast<uint32_t>(tif->raw_cursor - tif->raw_buffer);
        uint32_t room = tif->raw_buffer_size - pos;
        uint32_t have = tif->raw_count > 0 ? static_cast<uint32_t>(tif->raw_count) : 0;
        end = pos + (have < room ? have : room);
    }
    st->in_pos = pos;
    st->in_end = end;
    st->in_bits = 0;
    st->in_count = 0;
    st->in_pad = 0;
    st->stop = FAX_GOING;
    st->flags = FAX_DECODE_READY;
    return 1;
}

extern "C" int16_t FaxDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    FaxState *st = FaxStartedState(tif, FAX_DECODE_READY, "FaxDecode");
    if (st == nullptr) return 0;
    uint32_t want = 0;
    if (!CodecCallBytes(tif, "FaxDecode", count, &want)) return 0;
    Reader in = LoadReader(tif, st);
    uint32_t line = tif->row >= 0 ? static_cast<uint32_t>(tif->row) : 0;
    bool ok = true;
    for (uint32_t done = 0; done < want; line++) {
        uint32_t piece = want - done < st->row_bytes ? want - done : st->row_bytes;
        if (DecodeRow(tif, st, in, line, buf + done, piece) == kRowFailed) {
            ok = false;
            break;
        }
        done += piece;
    }
    SaveReader(tif, st, in);
    return ok ? 1 : 0;
}

extern "C" int16_t FaxSeek(TIFF *tif, uint32_t rows) {
    // Rows are coded against the rows above them: the write side cannot skip.
    if (tif->flags & TIFF_BEEN_WRITING)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Compression algorithm does not support random access");
    FaxState *st = FaxStartedState(tif, FAX_DECODE_READY, "FaxSeek");
    if (st == nullptr) return 0;
    Reader in = LoadReader(tif, st);
    uint32_t line = tif->row >= 0 ? static_cast<uint32_t>(tif->row) : 0;
    bool ok = true;
    for (uint32_t i = 0; i < rows && ok; i++)
        ok = DecodeRow(tif, st, in, line + i, nullptr, 0) != kRowFailed;
    SaveReader(tif, st, in);
    return ok ? 1 : 0;
}
