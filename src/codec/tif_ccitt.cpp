// tif_ccitt.cpp - the fax codecs: CCITT Modified Huffman, T.4 (1-D and 2-D) and T.6, read and
// write.
//
// A row is held as the positions of its colour changes: the first is where
// the first black run starts, the next where it ends, and so on.  Decoding
// turns code words into such a row (the row above serves as the reference of
// 2-D coding), then fills the pixels from it; encoding finds the changes of
// the host's row and codes them against the row above.
#include "tif_ccitt.h"

#include <bit>
#include <cstring>

#include "tif_codec.h"
#include "tif_dir.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"

static_assert(sizeof(FaxState) <= FAR_HEAP_MAX, "the state is one far-heap block");
static_assert((FAX_MAX_WIDTH + 63u) / 64u * 8u <= FAR_HEAP_MAX, "a row of pixels is one block");
static_assert((FAX_GUARDS + FAX_MAX_CHANGES + FAX_SLACK + FAX_SENTINELS + 1) * 2u > FAR_HEAP_MAX,
              "a row block holds as many changes as one far-heap block can");
static_assert((FAX_GUARDS + FAX_MAX_CHANGES + FAX_SLACK + FAX_SENTINELS) * 2u <= FAR_HEAP_MAX,
              "a row of changes is one far-heap block");

namespace {

// ---- Code words (ITU-T T.4, tables 1 to 4) ----

struct Word {
    uint16_t run;
    const char *bits;
};

// clang-format off
constexpr Word kWhiteWords[] = {
    // terminating codes
    {0, "00110101"}, {1, "000111"}, {2, "0111"}, {3, "1000"}, {4, "1011"}, {5, "1100"}, {6, "1110"},
    {7, "1111"}, {8, "10011"}, {9, "10100"}, {10, "00111"}, {11, "01000"}, {12, "001000"},
    {13, "000011"}, {14, "110100"}, {15, "110101"}, {16, "101010"}, {17, "101011"}, {18, "0100111"},
    {19, "0001100"}, {20, "0001000"}, {21, "0010111"}, {22, "0000011"}, {23, "0000100"},
    {24, "0101000"}, {25, "0101011"}, {26, "0010011"}, {27, "0100100"}, {28, "0011000"},
    {29, "00000010"}, {30, "00000011"}, {31, "00011010"}, {32, "00011011"}, {33, "00010010"},
    {34, "00010011"}, {35, "00010100"}, {36, "00010101"}, {37, "00010110"}, {38, "00010111"},
    {39, "00101000"}, {40, "00101001"}, {41, "00101010"}, {42, "00101011"}, {43, "00101100"},
    {44, "00101101"}, {45, "00000100"}, {46, "00000101"}, {47, "00001010"}, {48, "00001011"},
    {49, "01010010"}, {50, "01010011"}, {51, "01010100"}, {52, "01010101"}, {53, "00100100"},
    {54, "00100101"}, {55, "01011000"}, {56, "01011001"}, {57, "01011010"}, {58, "01011011"},
    {59, "01001010"}, {60, "01001011"}, {61, "00110010"}, {62, "00110011"}, {63, "00110100"},
    // make-up codes
    {64, "11011"}, {128, "10010"}, {192, "010111"}, {256, "0110111"}, {320, "00110110"},
    {384, "00110111"}, {448, "01100100"}, {512, "01100101"}, {576, "01101000"}, {640, "01100111"},
    {704, "011001100"}, {768, "011001101"}, {832, "011010010"}, {896, "011010011"},
    {960, "011010100"}, {1024, "011010101"}, {1088, "011010110"}, {1152, "011010111"},
    {1216, "011011000"}, {1280, "011011001"}, {1344, "011011010"}, {1408, "011011011"},
    {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"}, {1664, "011000"},
    {1728, "010011011"},
};

constexpr Word kBlackWords[] = {
    // terminating codes
    {0, "0000110111"}, {1, "010"}, {2, "11"}, {3, "10"}, {4, "011"}, {5, "0011"}, {6, "0010"},
    {7, "00011"}, {8, "000101"}, {9, "000100"}, {10, "0000100"}, {11, "0000101"}, {12, "0000111"},
    {13, "00000100"}, {14, "00000111"}, {15, "000011000"}, {16, "0000010111"}, {17, "0000011000"},
    {18, "0000001000"}, {19, "00001100111"}, {20, "00001101000"}, {21, "00001101100"},
    {22, "00000110111"}, {23, "00000101000"}, {24, "00000010111"}, {25, "00000011000"},
    {26, "000011001010"}, {27, "000011001011"}, {28, "000011001100"}, {29, "000011001101"},
    {30, "000001101000"}, {31, "000001101001"}, {32, "000001101010"}, {33, "000001101011"},
    {34, "000011010010"}, {35, "000011010011"}, {36, "000011010100"}, {37, "000011010101"},
    {38, "000011010110"}, {39, "000011010111"}, {40, "000001101100"}, {41, "000001101101"},
    {42, "000011011010"}, {43, "000011011011"}, {44, "000001010100"}, {45, "000001010101"},
    {46, "000001010110"}, {47, "000001010111"}, {48, "000001100100"}, {49, "000001100101"},
    {50, "000001010010"}, {51, "000001010011"}, {52, "000000100100"}, {53, "000000110111"},
    {54, "000000111000"}, {55, "000000100111"}, {56, "000000101000"}, {57, "000001011000"},
    {58, "000001011001"}, {59, "000000101011"}, {60, "000000101100"}, {61, "000001011010"},
    {62, "000001100110"}, {63, "000001100111"},
    // make-up codes
    {64, "0000001111"}, {128, "000011001000"}, {192, "000011001001"}, {256, "000001011011"},
    {320, "000000110011"}, {384, "000000110100"}, {448, "000000110101"}, {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"},
    {1280, "0000001010010"}, {1344, "0000001010011"}, {1408, "0000001010100"},
    {1472, "0000001010101"}, {1536, "0000001011010"}, {1600, "0000001011011"},
    {1664, "0000001100100"}, {1728, "0000001100101"},
};

// Make-up codes for long runs, the same for both colours.
constexpr Word kExtendedWords[] = {
    {1792, "00000001000"}, {1856, "00000001100"}, {1920, "00000001101"}, {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};
// clang-format on

constexpr size_t kWhiteCount = sizeof kWhiteWords / sizeof kWhiteWords[0];
constexpr size_t kBlackCount = sizeof kBlackWords / sizeof kBlackWords[0];
constexpr size_t kExtendedCount = sizeof kExtendedWords / sizeof kExtendedWords[0];
static_assert(kWhiteCount == 91 && kBlackCount == 91 && kExtendedCount == 13);

constexpr unsigned WordLength(const char *bits) {
    unsigned n = 0;
    while (bits[n] != '\0')
        n++;
    return n;
}

constexpr uint16_t WordValue(const char *bits) {
    unsigned v = 0;
    for (unsigned i = 0; bits[i] != '\0'; i++)
        v = v * 2 + (bits[i] == '1' ? 1 : 0);
    return static_cast<uint16_t>(v);
}

// The longest run one make-up code stands for, and the end-of-line code.
constexpr uint32_t kLongestMakeup = 2560;
constexpr uint32_t kEolCode = 1;
constexpr unsigned kEolLength = 12;
// An EOL is at least 11 zeros and a 1; a row's data never holds 8 zeros in a row.
constexpr uint32_t kEolZeros = 11;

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

struct WordList {
    const Word *words;
    size_t count;
};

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

// ---- Encoding tables ----

struct Code {
    uint16_t bits;
    uint8_t length;
};

struct EncodeTables {
    Code terminating[2][64];
    Code makeup[2][kLongestMakeup / 64 + 1]; // by run / 64
};

constexpr EncodeTables BuildEncodeTables() {
    EncodeTables t{};
    const WordList lists[2] = {{kWhiteWords, kWhiteCount}, {kBlackWords, kBlackCount}};
    for (int black = 0; black < 2; black++) {
        for (size_t i = 0; i < lists[black].count; i++) {
            const Word &w = lists[black].words[i];
            Code c{WordValue(w.bits), static_cast<uint8_t>(WordLength(w.bits))};
            if (w.run < 64)
                t.terminating[black][w.run] = c;
            else
                t.makeup[black][w.run / 64] = c;
        }
        for (const Word &w : kExtendedWords)
            t.makeup[black][w.run / 64] = {WordValue(w.bits),
                                           static_cast<uint8_t>(WordLength(w.bits))};
    }
    return t;
}

constexpr EncodeTables kEncode = BuildEncodeTables();

constexpr Code kPassCode = {0x1, 4};       // 0001
constexpr Code kHorizontalCode = {0x1, 3}; // 001
constexpr Code kVerticalCodes[7] = {
    {0x02, 7}, {0x02, 6}, {0x2, 3}, {0x1, 1}, {0x3, 3}, {0x03, 6}, {0x03, 7},
}; // VL3 VL2 VL1 V0 VR1 VR2 VR3

struct CodeWordList {
    FaxCodeWord w[2 * (kWhiteCount + kExtendedCount)];
};

constexpr CodeWordList BuildCodeWordList() {
    CodeWordList l{};
    size_t n = 0;
    const WordList lists[2] = {{kWhiteWords, kWhiteCount}, {kBlackWords, kBlackCount}};
    for (uint8_t black = 0; black < 2; black++) {
        for (size_t i = 0; i < lists[black].count; i++)
            l.w[n++] = {lists[black].words[i].run, WordValue(lists[black].words[i].bits),
                        static_cast<uint8_t>(WordLength(lists[black].words[i].bits)), black};
        for (const Word &w : kExtendedWords)
            l.w[n++] = {w.run, WordValue(w.bits), static_cast<uint8_t>(WordLength(w.bits)), black};
    }
    return l;
}

constexpr CodeWordList kCodeWordList = BuildCodeWordList();

// ---- Bits in stream order ----

inline uint64_t LoadBE64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline void StoreBE64(uint8_t *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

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
    uint32_t Top(unsigned n) const { return static_cast<uint32_t>(bits >> (64 - n)); }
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
        return "data ending within the line";
    default:
        return "too many colour changes";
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

// ---- Pixels from changes and changes from pixels ----

// Bits of the last word that lie inside the row.
inline uint64_t LastWordMask(uint32_t width) {
    return width % 64 == 0 ? ~uint64_t{0} : ~(~uint64_t{0} >> (width % 64));
}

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

uint16_t *RefRow(const FaxState *st) {
    return st->ref_block + FAX_GUARDS;
}
uint16_t *CurRow(const FaxState *st) {
    return st->cur_block + FAX_GUARDS;
}

void PutSentinels(uint16_t *row, uint32_t n, uint32_t width) {
    for (uint32_t i = 0; i < FAX_SENTINELS; i++)
        row[n + i] = static_cast<uint16_t>(width);
}

// The guard in front of the reference row reads as a change left of every
// a0; the one in front of the row being coded matches no position.
void SetGuards(FaxState *st) {
    st->ref_block[0] = 0;
    st->cur_block[0] = 0xFFFF;
}

void SwapRows(FaxState *st, uint32_t n) {
    uint16_t *t = st->ref_block;
    st->ref_block = st->cur_block;
    st->cur_block = t;
    st->ref_count = n;
    SetGuards(st);
}

// ---- State ----

FaxState *State(TIFF *tif) {
    return static_cast<FaxState *>(tif->codec_state);
}

// The width of the rows this codec is handed: the image's, or a tile's.
uint32_t RowWidth(const TIFF *tif) {
    return CodecRowWidth(tif);
}

FaxState *ObtainState(TIFF *tif, const char *operation) {
    FaxState *st = State(tif);
    if (st != nullptr) return st;
    st = static_cast<FaxState *>(FarAlloc(static_cast<uint16_t>(sizeof(FaxState))));
    if (st == nullptr) {
        FAIL_WITH(nullptr, tif->name, "%s: No space for fax state block", operation);
    }
    std::memset(st, 0, sizeof *st);
    tif->codec_state = st;
    return st;
}

void FreeRowBlocks(FaxState *st) {
    FarFree(st->ref_block);
    FarFree(st->cur_block);
    FarFree(st->words);
    st->ref_block = st->cur_block = nullptr;
    st->words = nullptr;
    st->capacity = st->word_count = 0;
}

// Sizes the row blocks for rows of `width` pixels; the blocks are kept for
// later strips and directories as long as they are large enough.
bool SizeRows(TIFF *tif, FaxState *st, uint32_t width, const char *operation) {
    uint32_t changes = width < FAX_MAX_CHANGES ? width : FAX_MAX_CHANGES;
    uint32_t words = (width + 63) / 64;
    if (st->capacity < changes || st->word_count < words) {
        FreeRowBlocks(st);
        const uint32_t row_size = (FAX_GUARDS + changes + FAX_SLACK + FAX_SENTINELS) * 2u;
        st->ref_block = static_cast<uint16_t *>(FarAlloc(static_cast<uint16_t>(row_size)));
        st->cur_block = static_cast<uint16_t *>(FarAlloc(static_cast<uint16_t>(row_size)));
        st->words = static_cast<uint64_t *>(FarAlloc(static_cast<uint16_t>(words * 8u)));
        if (st->ref_block == nullptr || st->cur_block == nullptr || st->words == nullptr) {
            FreeRowBlocks(st);
            FAIL_WITH(false, tif->name, "%s: No space for fax row buffers", operation);
        }
        st->capacity = changes;
        st->word_count = words;
    }
    SetGuards(st);
    st->width = width;
    st->row_bytes = (width + 7) / 8;
    st->ref_count = 0; // the row above the first is white
    PutSentinels(RefRow(st), 0, width);
    return true;
}

// What decoding and encoding both require of the directory.
bool CheckShape(TIFF *tif, FaxState *st, const char *operation) {
    const TIFFDirectory *td = &tif->dir;
    if (td->bits_per_sample != 1 || td->samples_per_pixel != 1)
        FAIL_WITH(false, tif->name,
                  "%s: Fax images have 1 bit per sample and 1 sample per pixel, not %d and %d",
                  operation, td->bits_per_sample, td->samples_per_pixel);
    st->scheme = td->compression;
    switch (td->compression) {
    case COMPRESSION_CCITTRLE:
        st->two_d = 0;
        st->fill_bits = 0;
        break;
    case COMPRESSION_CCITTFAX3:
        if (td->group3_options & GROUP3OPT_UNCOMPRESSED)
            FAIL_WITH(false, tif->name,
                      "%s: Uncompressed mode (Group3Options bit 1) is not supported", operation);
        st->two_d = (td->group3_options & GROUP3OPT_2DENCODING) ? 1 : 0;
        st->fill_bits = (td->group3_options & GROUP3OPT_FILLBITS) ? 1 : 0;
        break;
    case COMPRESSION_CCITTFAX4:
        if (td->group4_options & GROUP4OPT_UNCOMPRESSED)
            FAIL_WITH(false, tif->name,
                      "%s: Uncompressed mode (Group4Options bit 1) is not supported", operation);
        st->two_d = 1;
        st->fill_bits = 0;
        break;
    default:
        FAIL_WITH(false, tif->name, "%s: Compression %d is not a fax scheme", operation,
                  td->compression);
    }
    uint32_t width = RowWidth(tif);
    if (width == 0 || width > FAX_MAX_WIDTH)
        FAIL_WITH(false, tif->name, "%s: Lines of %lu pixels cannot be coded, 1 to %lu can",
                  operation, static_cast<unsigned long>(width),
                  static_cast<unsigned long>(FAX_MAX_WIDTH));
    return SizeRows(tif, st, width, operation);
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
        TIFFError(tif->name, "FaxDecode: Line %lu of strip %d cannot be decoded: %s",
                  static_cast<unsigned long>(line), tif->current_strip, StopName(st->stop));
    // The host's row still gets defined contents: the row above.
    if (out != nullptr) Render(st, RefRow(st), st->ref_count, out, bytes);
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
    uint16_t *cur = CurRow(st);
    const uint16_t *ref = RefRow(st);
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
        PutSentinels(cur, n, st->width);
        if (out != nullptr) {
            FinishWords(st, c.k, c.v, n);
            PutRow(st, out, bytes);
        }
        SwapRows(st, n);
        if (st->scheme == COMPRESSION_CCITTFAX3) st->flags |= FAX_NEED_EOL;
        return kRowDecoded;
    }
    // The row above stands in for the damaged one, also as the reference of
    // the row below.
    if (out != nullptr) Render(st, ref, st->ref_count, out, bytes);
    if (problem == kTooManyChanges) {
        TIFFError(tif->name,
                  "FaxDecode: Line %lu of strip %d has more than %lu colour changes, the most "
                  "a line may have",
                  static_cast<unsigned long>(line), tif->current_strip,
                  static_cast<unsigned long>(st->capacity));
        st->stop = FAX_STOP_DAMAGE;
        return kRowFailed;
    }
    if (st->scheme == COMPRESSION_CCITTFAX3) {
        if ((st->flags & FAX_WARNED) == 0)
            TIFFWarning(tif->name,
                        "FaxDecode: Line %lu of strip %d is damaged (%s at pixel %lu); damaged "
                        "lines of this strip are filled from the line above",
                        static_cast<unsigned long>(line), tif->current_strip, ProblemName(problem),
                        static_cast<unsigned long>(x));
        st->flags |= FAX_WARNED;
        // Past the data's end the search for an EOL finds none, and the
        // strip stops there.
        st->flags = static_cast<uint8_t>((st->flags & ~FAX_NEED_EOL) | FAX_RESYNC);
        return kRowRepaired;
    }
    TIFFError(tif->name,
              "FaxDecode: Line %lu of strip %d is damaged (%s at pixel %lu); the rest of the "
              "strip cannot be decoded",
              static_cast<unsigned long>(line), tif->current_strip, ProblemName(problem),
              static_cast<unsigned long>(x));
    st->stop = problem == kDataEnd ? FAX_STOP_DATA_END : FAX_STOP_DAMAGE;
    return kRowFailed;
}

FaxState *DecoderOf(TIFF *tif, const char *operation) {
    FaxState *st = State(tif);
    if (st == nullptr || (st->flags & FAX_DECODE_READY) == 0)
        FAIL_WITH(nullptr, tif->name, "%s: The strip was not started for decoding", operation);
    return st;
}

// ---- Encoding ----

// Bits into the raw buffer, flushed to the strip when it is full.
struct Writer {
    TIFF *tif;
    uint8_t *buf;
    uint32_t size;
    uint32_t pos;
    uint64_t bits; // `count` bits not yet stored, from the top bit
    uint32_t count;
    bool failed;

    bool Room(uint32_t n) {
        if (pos + n <= size) return true;
        tif->raw_count = static_cast<int32_t>(pos);
        if (!FlushRawBuffer(tif)) failed = true;
        pos = 0;
        return !failed;
    }
    void Put(uint32_t code, uint32_t length) {
        bits |= static_cast<uint64_t>(code) << (64 - count - length);
        count += length;
        if (count >= 32) {
            if (Room(4)) {
                uint32_t v = static_cast<uint32_t>(bits >> 32);
                buf[pos] = static_cast<uint8_t>(v >> 24);
                buf[pos + 1] = static_cast<uint8_t>(v >> 16);
                buf[pos + 2] = static_cast<uint8_t>(v >> 8);
                buf[pos + 3] = static_cast<uint8_t>(v);
                pos += 4;
            }
            bits <<= 32;
            count -= 32;
        }
    }
    void Put(Code c) { Put(c.bits, c.length); }
    void PadToByte() {
        if (count % 8) Put(0, 8 - count % 8);
    }
    // Stores the whole bytes; a partial byte goes into the buffer too, but
    // stays in `bits` to be completed by what follows.
    void Sync() {
        while (count >= 8) {
            if (Room(1)) buf[pos++] = static_cast<uint8_t>(bits >> 56);
            bits <<= 8;
            count -= 8;
        }
        uint32_t pending = pos;
        if (count > 0 && Room(1)) {
            buf[pos] = static_cast<uint8_t>(bits >> 56);
            pending = pos + 1;
        }
        tif->raw_count = static_cast<int32_t>(pending);
        tif->raw_cursor = buf + pos;
    }
};

Writer OpenWriter(TIFF *tif, const FaxState *st) {
    return {tif,  tif->raw_buffer, tif->raw_buffer_size, st->out_pos, st->out_bits, st->out_count,
            false};
}

void CloseWriter(FaxState *st, Writer &w) {
    w.Sync();
    st->out_pos = w.pos;
    st->out_bits = w.bits;
    st->out_count = w.count;
}

void PutRun(Writer &w, uint32_t black, uint32_t run) {
    while (run > kLongestMakeup) {
        w.Put(kEncode.makeup[black][kLongestMakeup / 64]);
        run -= kLongestMakeup;
    }
    if (run >= 64) {
        w.Put(kEncode.makeup[black][run / 64]);
        run %= 64;
    }
    w.Put(kEncode.terminating[black][run]);
}

// c: the row's changes, then sentinels.
void Put1D(Writer &w, const uint16_t *c, uint32_t n) {
    uint32_t pos = 0;
    for (uint32_t k = 0; k <= n; k++) {
        PutRun(w, k & 1, c[k] - pos);
        pos = c[k];
    }
}

// The 2-D coding of the row `cur` against the row above, `ref`; b1 is found
// as in Decode2D, so that both sides see the same reference changes.
void Put2D(Writer &w, const uint16_t *ref, const uint16_t *cur, uint32_t width) {
    const int32_t wd = static_cast<int32_t>(width);
    int32_t a0 = -1;
    uint32_t color = 0;
    const uint16_t *pa = cur; // a1: the first change of this row right of a0
    const uint16_t *pb = ref;
    for (;;) {
        int32_t a1 = *pa, b1 = *pb, b2 = pb[1];
        if (b2 < a1) {
            w.Put(kPassCode);
            a0 = b2;
            pb += 2;
            continue;
        }
        int32_t d = a1 - b1;
        if (d >= -3 && d <= 3) {
            w.Put(kVerticalCodes[d + 3]);
            a0 = a1;
            pa++;
            if (a0 >= wd) return;
            color ^= 1;
            pb += d >= 0 ? 1 : -1;
            while (*pb <= a0)
                pb += 2;
        } else {
            int32_t a2 = pa[1];
            w.Put(kHorizontalCode);
            PutRun(w, color, static_cast<uint32_t>(a1 - (a0 < 0 ? 0 : a0)));
            PutRun(w, color ^ 1, static_cast<uint32_t>(a2 - a1));
            a0 = a2;
            pa += 2;
            if (a0 >= wd) return;
            while (*pb <= a0)
                pb += 2;
        }
    }
}

void PutEol(Writer &w, const FaxState *st) {
    // With fill bits the EOL ends on a byte boundary.
    if (st->fill_bits) {
        uint32_t fill = (8 - (w.count + kEolLength) % 8) % 8;
        if (fill) w.Put(0, fill);
    }
    w.Put(kEolCode, kEolLength);
}

// The changes of a packed row of stored bits, 64 pixels at a time; false
// when there are more than the row block holds.
bool FindChanges(FaxState *st, const uint8_t *row, uint32_t *n) {
    const uint32_t count = (st->width + 63) / 64;
    const uint32_t bytes = st->row_bytes;
    const uint64_t flip = st->invert ? ~uint64_t{0} : 0;
    uint16_t *cur = CurRow(st);
    uint32_t found = 0;
    uint64_t before = 0; // the pixel before the word: white before the row
    for (uint32_t k = 0; k < count; k++) {
        uint64_t v = 0;
        if (8 * k + 8 <= bytes) {
            v = LoadBE64(row + 8 * k);
        } else {
            for (uint32_t i = 8 * k; i < bytes; i++)
                v |= static_cast<uint64_t>(row[i]) << (56 - 8 * (i - 8 * k));
        }
        v ^= flip;
        if (k == count - 1) v &= LastWordMask(st->width);
        uint64_t t = v ^ (v >> 1 | before << 63);
        before = v & 1;
        if (k == count - 1) t &= LastWordMask(st->width);
        while (t != 0) {
            unsigned z = static_cast<unsigned>(std::countl_zero(t));
            if (found == st->capacity) return false;
            cur[found++] = static_cast<uint16_t>(k * 64 + z);
            t ^= uint64_t{1} << (63 - z);
        }
    }
    PutSentinels(cur, found, st->width);
    *n = found;
    return true;
}

// In a T.4 2-D strip every K-th row is 1-D, so that a damaged row spoils at
// most K rows.  T.4 sets K by the vertical resolution: 2 at standard
// resolution (3.85 lines/mm), 4 above it; pages without a resolution count
// as standard.
uint32_t RowsPer1DRow(const TIFFDirectory *td) {
    if (!TIFFFieldSet(td, FIELD_RESOLUTION)) return 2;
    float per_inch = td->y_resolution;
    if (td->resolution_unit == 3)
        per_inch *= 2.54f;
    else if (td->resolution_unit != 2)
        return 2;
    return per_inch > 150.0f ? 4 : 2;
}

bool EncodeRow(TIFF *tif, FaxState *st, Writer &w, const uint8_t *row) {
    uint32_t n = 0;
    if (!FindChanges(st, row, &n))
        FAIL_WITH(false, tif->name, "FaxEncode: Line %ld has more than %lu colour changes",
                  static_cast<long>(tif->row), static_cast<unsigned long>(st->capacity));
    const uint16_t *cur = CurRow(st);
    switch (st->scheme) {
    case COMPRESSION_CCITTRLE:
        Put1D(w, cur, n);
        w.PadToByte();
        break;
    case COMPRESSION_CCITTFAX3:
        PutEol(w, st);
        if (!st->two_d) {
            Put1D(w, cur, n);
        } else if (st->rows_since_1d == 0) {
            w.Put(1, 1);
            Put1D(w, cur, n);
        } else {
            w.Put(0, 1);
            Put2D(w, RefRow(st), cur, st->width);
        }
        st->rows_since_1d = (st->rows_since_1d + 1) % st->k;
        break;
    default:
        Put2D(w, RefRow(st), cur, st->width);
        break;
    }
    SwapRows(st, n);
    return !w.failed;
}

FaxState *EncoderOf(TIFF *tif, const char *operation) {
    FaxState *st = State(tif);
    if (st == nullptr || (st->flags & FAX_ENCODE_READY) == 0)
        FAIL_WITH(nullptr, tif->name, "%s: The strip was not started for encoding", operation);
    return st;
}

int16_t InitFax(TIFF *tif) {
    tif->pre_decode = FaxPreDecode;
    tif->decode_row = FaxDecode;
    tif->pre_encode = FaxPreEncode;
    tif->encode_row = FaxEncode;
    tif->post_encode = FaxPostEncode;
    tif->seek = FaxSeek;
    tif->cleanup = FaxCleanup;
    return 1;
}

} // namespace

extern "C" const FaxCodeWord *FaxCodeWords(uint16_t *count) {
    *count = static_cast<uint16_t>(sizeof kCodeWordList.w / sizeof kCodeWordList.w[0]);
    return kCodeWordList.w;
}

extern "C" int16_t InitCCITTRLE(TIFF *tif) {
    return InitFax(tif);
}

extern "C" int16_t InitCCITTFax3(TIFF *tif) {
    return InitFax(tif);
}

extern "C" int16_t InitCCITTFax4(TIFF *tif) {
    return InitFax(tif);
}

extern "C" int16_t FaxPreDecode(TIFF *tif) {
    FaxState *st = ObtainState(tif, "FaxPreDecode");
    if (st == nullptr) return 0;
    st->flags = 0;
    if (!CheckShape(tif, st, "FaxPreDecode")) return 0;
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

extern "C" int16_t FaxDecode(TIFF *tif, uint8_t *buf, int16_t count) {
    FaxState *st = DecoderOf(tif, "FaxDecode");
    if (st == nullptr) return 0;
    // Counts come as signed 16 bits; rows of up to 65535 bytes as their
    // unsigned value.
    const uint32_t want = static_cast<uint16_t>(count);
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

extern "C" int16_t FaxSeek(TIFF *tif, uint16_t rows) {
    // Rows are coded against the rows above them: the write side cannot skip.
    if (tif->flags & TIFF_BEEN_WRITING)
        FAIL_WITH(0, tif->name, "Compression algorithm does not support random access");
    FaxState *st = DecoderOf(tif, "FaxSeek");
    if (st == nullptr) return 0;
    Reader in = LoadReader(tif, st);
    uint32_t line = tif->row >= 0 ? static_cast<uint32_t>(tif->row) : 0;
    bool ok = true;
    for (uint32_t i = 0; i < rows && ok; i++)
        ok = DecodeRow(tif, st, in, line + i, nullptr, 0) != kRowFailed;
    SaveReader(tif, st, in);
    return ok ? 1 : 0;
}

extern "C" int16_t FaxPreEncode(TIFF *tif) {
    FaxState *st = ObtainState(tif, "FaxPreEncode");
    if (st == nullptr) return 0;
    st->flags = 0;
    const TIFFDirectory *td = &tif->dir;
    if (td->photometric != 0 && td->photometric != 1)
        FAIL_WITH(0, tif->name,
                  "FaxPreEncode: PhotometricInterpretation %d cannot be written as fax, only 0 "
                  "(WhiteIsZero) and 1 (BlackIsZero)",
                  td->photometric);
    if (!CheckShape(tif, st, "FaxPreEncode")) return 0;
    if (tif->raw_buffer == nullptr || tif->raw_buffer_size < 8)
        FAIL_WITH(0, tif->name, "FaxPreEncode: Raw buffer too small for fax codes");
    st->invert = td->photometric == 1 ? 1 : 0;
    uint32_t pending = tif->raw_count > 0 ? static_cast<uint32_t>(tif->raw_count) : 0;
    st->out_pos = pending < tif->raw_buffer_size ? pending : tif->raw_buffer_size;
    st->out_bits = 0;
    st->out_count = 0;
    st->rows_since_1d = 0;
    st->k = static_cast<uint8_t>(RowsPer1DRow(td));
    st->flags = FAX_ENCODE_READY;
    return 1;
}

extern "C" int16_t FaxEncode(TIFF *tif, uint8_t *buf, int16_t count) {
    FaxState *st = EncoderOf(tif, "FaxEncode");
    if (st == nullptr) return -1;
    const uint32_t n = static_cast<uint16_t>(count);
    if (n % st->row_bytes != 0)
        FAIL_WITH(-1, tif->name, "FaxEncode: %lu bytes are not whole lines of %lu bytes",
                  static_cast<unsigned long>(n), static_cast<unsigned long>(st->row_bytes));
    Writer w = OpenWriter(tif, st);
    bool ok = true;
    for (uint32_t done = 0; done < n && ok; done += st->row_bytes)
        ok = EncodeRow(tif, st, w, buf + done);
    CloseWriter(st, w);
    return ok && !w.failed ? 1 : -1;
}

extern "C" int16_t FaxPostEncode(TIFF *tif) {
    FaxState *st = State(tif);
    // Nothing was opened (or the strip is already ended): nothing to end.
    if (st == nullptr || (st->flags & FAX_ENCODE_READY) == 0) return 1;
    Writer w = OpenWriter(tif, st);
    if (st->scheme == COMPRESSION_CCITTFAX3) {
        // Return to control: six EOLs, each with its tag bit in 2-D strips.
        for (int i = 0; i < 6; i++) {
            PutEol(w, st);
            if (st->two_d) w.Put(1, 1);
        }
    } else if (st->scheme == COMPRESSION_CCITTFAX4) {
        w.Put(kEolCode, kEolLength); // end of facsimile block: two EOLs
        w.Put(kEolCode, kEolLength);
    }
    w.PadToByte();
    CloseWriter(st, w);
    st->flags &= static_cast<uint8_t>(~FAX_ENCODE_READY);
    return w.failed ? 0 : 1;
}

extern "C" void FaxCleanup(TIFF *tif) {
    FaxState *st = State(tif);
    if (st == nullptr) return;
    FreeRowBlocks(st);
    FarFree(st);
    tif->codec_state = nullptr;
}
