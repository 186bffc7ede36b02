// tif_ccitt_test.cpp - the fax codecs: code tables, hand-made streams, damaged streams, encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "built_file.h"
#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_ccitt.h"
#include "tif_codec.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "tiff_builder.h"
#include "written_file.h"

namespace {

constexpr uint16_t kShort = TIFF_SHORT;
constexpr uint16_t kLong = TIFF_LONG;

// ---- Building streams and rows ----

// A stream written as text: '0' and '1' are bits, anything else is ignored,
// so that code words can be spaced out.
class Bits {
  public:
    Bits &add(const std::string &text) {
        for (char c : text)
            if (c == '0' || c == '1') bits_ += c;
        return *this;
    }
    // A run of one colour in code words: make-up codes, then a terminating one.
    Bits &run(bool black, uint32_t length) {
        while (length > 2560) {
            add(Code(black, 2560));
            length -= 2560;
        }
        if (length >= 64) add(Code(black, length / 64 * 64));
        return add(Code(black, length % 64));
    }
    Bits &white(uint32_t n) { return run(false, n); }
    Bits &black(uint32_t n) { return run(true, n); }
    Bits &eol() { return add("000000000001"); }
    // Zeros up to the next byte boundary.
    Bits &align() {
        while (bits_.size() % 8)
            bits_ += '0';
        return *this;
    }
    // Zeros so that an EOL that follows ends on a byte boundary.
    Bits &fill() {
        while ((bits_.size() + 12) % 8)
            bits_ += '0';
        return *this;
    }
    Bits &rtc(bool two_d = false) {
        for (int i = 0; i < 6; i++) {
            eol();
            if (two_d) add("1");
        }
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits_.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits_.size(); i++)
            if (bits_[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return out;
    }
    size_t size() const { return bits_.size(); }

    // The code word of a run from the library's table, whose completeness
    // CodeTables checks.
    static std::string Code(bool black, uint32_t run) {
        uint16_t n = 0;
        const FaxCodeWord *words = FaxCodeWords(&n);
        for (uint16_t i = 0; i < n; i++)
            if (words[i].black == black && words[i].run == run) {
                std::string s;
                for (int b = words[i].length - 1; b >= 0; b--)
                    s += (words[i].code >> b) & 1 ? '1' : '0';
                return s;
            }
        ADD_FAILURE() << "no code word for run " << run;
        return "";
    }

  private:
    std::string bits_;
};

// A row written as text, 'X' black and '.' white, packed as stored bits.
std::vector<uint8_t> Row(const std::string &pixels, int photometric = 0) {
    std::vector<uint8_t> out((pixels.size() + 7) / 8, 0);
    for (size_t x = 0; x < pixels.size(); x++)
        if ((pixels[x] == 'X') != (photometric == 1))
            out[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return out;
}

// A 1-D coded row from its text.
Bits &Code1D(Bits &b, const std::string &pixels) {
    bool black = false;
    size_t x = 0;
    while (x < pixels.size() || !black) {
        size_t end = x;
        while (end < pixels.size() && (pixels[end] == 'X') == black)
            end++;
        b.run(black, static_cast<uint32_t>(end - x));
        x = end;
        black = !black;
        if (x == pixels.size()) break;
    }
    return b;
}

// ---- A handle driven through the codec's slots ----

// One strip of a fax image, decoded by calling the slots directly; the raw
// buffer is exactly the strip, so that a read past it is caught by the
// address sanitizer.
class FaxStrip {
  public:
    FaxStrip(uint16_t compression, uint16_t width, uint32_t options = 0, uint16_t photometric = 0) {
        tif_.name = name_;
        tif_.fd = -1;
        tif_.current_strip = 0;
        TIFFDirectory &d = tif_.dir;
        d.bits_per_sample = 1;
        d.samples_per_pixel = 1;
        d.planar_config = 1;
        d.fill_order = 1;
        d.image_width = width;
        d.image_length = 60000;
        d.rows_per_strip = 60000;
        d.photometric = photometric;
        d.group3_options = options;
        d.group4_options = options;
        tif_.host_fill_order = 1;
        EXPECT_EQ(SetCompressionScheme(&tif_, compression), 1);
        d.compression = compression;
    }
    ~FaxStrip() {
        if (tif_.cleanup != nullptr) tif_.cleanup(&tif_);
    }
    FaxStrip(const FaxStrip &) = delete;
    FaxStrip &operator=(const FaxStrip &) = delete;

    TIFF *get() { return &tif_; }
    TIFF *operator->() { return &tif_; }
    uint32_t row_bytes() const { return (tif_.dir.image_width + 7u) / 8u; }

    // Loads the strip and starts the codec on it.
    bool Start(const std::vector<uint8_t> &strip) {
        raw_.reset(new uint8_t[strip.empty() ? 1 : strip.size()]);
        if (!strip.empty()) std::memcpy(raw_.get(), strip.data(), strip.size());
        tif_.raw_buffer = raw_.get();
        tif_.raw_buffer_size = static_cast<uint32_t>(strip.size());
        tif_.raw_cursor = raw_.get();
        tif_.raw_count = static_cast<int32_t>(strip.size());
        tif_.row = 0;
        return tif_.pre_decode(&tif_) != 0;
    }
    // Decodes the next row into row; the slot's result.
    int16_t Next(std::vector<uint8_t> &row) {
        row.assign(row_bytes(), 0xA5);
        int16_t result = tif_.decode_row(&tif_, row.data(), static_cast<int16_t>(row.size()));
        tif_.row++;
        return result;
    }

  private:
    char name_[8] = "fax.tif";
    TIFF tif_{};
    std::unique_ptr<uint8_t[]> raw_;
};

// ---- The code tables ----

// Each colour's run-length codes are a prefix code that covers every run
// from 0 to 63 and every multiple of 64 up to 2560, and leaves exactly the
// words that start with eight zeros (where an EOL begins) unused: a code
// word mistyped by a bit almost always breaks one of the two.
TEST(FaxCodes, EachColourIsACompletePrefixCodeOfItsRuns) {
    uint16_t n = 0;
    const FaxCodeWord *words = FaxCodeWords(&n);
    for (uint8_t black = 0; black < 2; black++) {
        SCOPED_TRACE(black ? "black" : "white");
        std::vector<FaxCodeWord> mine;
        for (uint16_t i = 0; i < n; i++)
            if (words[i].black == black) mine.push_back(words[i]);
        std::vector<uint16_t> runs, want;
        for (const FaxCodeWord &w : mine)
            runs.push_back(w.run);
        for (uint16_t r = 0; r < 64; r++)
            want.push_back(r);
        for (uint16_t r = 64; r <= 2560; r += 64)
            want.push_back(r);
        std::sort(runs.begin(), runs.end());
        EXPECT_EQ(runs, want);
        // Kraft's sum in units of 2^-13, the longest code's length.
        uint32_t sum = 0;
        for (const FaxCodeWord &w : mine) {
            ASSERT_GE(w.length, 2);
            ASSERT_LE(w.length, 13);
            sum += 1u << (13 - w.length);
            for (const FaxCodeWord &v : mine) {
                if (&v == &w || v.length < w.length) continue;
                EXPECT_NE(v.code >> (v.length - w.length), w.code)
                    << "the code of run " << w.run << " begins the code of run " << v.run;
            }
        }
        EXPECT_EQ(sum, (1u << 13) - (1u << 5)) << "all words but the eight-zero ones";
    }
}

// ---- Decoding well-formed streams ----

TEST(FaxDecode, ModifiedHuffmanRowsStartOnByteBoundaries) {
    const std::string rows[] = {"XX........", "....XXXXXX", "..........", "XXXXXXXXXX"};
    Bits b;
    for (const std::string &r : rows) {
        Code1D(b, r);
        // What is left of the byte is skipped, whatever it holds.
        while (b.size() % 8)
            b.add("1");
    }
    FaxStrip s(COMPRESSION_CCITTRLE, 10);
    ReportCollector reports;
    ASSERT_TRUE(s.Start(b.bytes())) << reports.dump();
    std::vector<uint8_t> got;
    for (const std::string &r : rows) {
        ASSERT_EQ(s.Next(got), 1) << r << "\n" << reports.dump();
        EXPECT_EQ(got, Row(r)) << r;
    }
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

// T.4 strips with or without an EOL before the first row, with fill bits
// before EOLs or not, 1-D or with 2-D tag bits: the same rows.
TEST(FaxDecode, T4RowsFollowTheirEols) {
    const std::string rows[] = {"....XXXX....XXXXX.", "....XXXX....XXXXX.", "X................X"};
    for (bool first_eol : {true, false})
        for (bool fill : {false, true})
            for (bool two_d : {false, true}) {
                SCOPED_TRACE(testing::Message() << "first EOL " << first_eol << ", fill " << fill
                                                << ", 2-D " << two_d);
                Bits b;
                for (size_t i = 0; i < 3; i++) {
                    if (i > 0 || first_eol) {
                        if (fill) b.fill();
                        b.eol();
                    }
                    if (two_d && i == 1) {
                        // Tag 0: 2-D against the row above, the same row:
                        // a vertical 0 for each of its four changes and the end.
                        b.add("0 1 1 1 1 1");
                        continue;
                    }
                    if (two_d) b.add("1");
                    Code1D(b, rows[i]);
                }
                b.rtc(two_d);
                uint32_t options =
                    (two_d ? GROUP3OPT_2DENCODING : 0) | (fill ? GROUP3OPT_FILLBITS : 0);
                FaxStrip s(COMPRESSION_CCITTFAX3, 18, options);
                ReportCollector reports;
                ASSERT_TRUE(s.Start(b.bytes())) << reports.dump();
                std::vector<uint8_t> got;
                for (const std::string &r : rows) {
                    ASSERT_EQ(s.Next(got), 1) << reports.dump();
                    EXPECT_EQ(got, Row(r));
                }
                EXPECT_TRUE(reports.all().empty()) << reports.dump();
            }
}

// The 2-D modes, worked out by hand for rows of 16 pixels, each row coded
// against the one above it (the first against a white row).
TEST(FaxDecode, T6RowsCodedAgainstTheRowAbove) {
    const struct {
        const char *pixels;
        const char *codes;
    } rows[] = {
        // a1 = 4 is far from b1 (the end): horizontal, white 4, black 4; then
        // vertical 0 at the end.
        {"....XXXX........", "001 1011 011 1"},
        // Each change one right of the one above: vertical +1 twice, then 0.
        {".....XXXX.......", "011 011 1"},
        // Vertical -3 (2 against 5); horizontal black 2, white 10 (a1 = 4 is
        // far from b1 = 9); vertical -1 (15 against the end); vertical 0.
        {"..XX..........X.", "0000010 001 11 00111 010 1"},
        // Pass (b2 = 4 is left of a1 = 14); vertical 0 (14 against 14);
        // vertical +1 (the end against 15).
        {"..............XX", "0001 1 011"},
        // Vertical +2: the end against 14.
        {"................", "000011"},
    };
    Bits b;
    for (const auto &r : rows)
        b.add(r.codes);
    b.eol().eol();
    FaxStrip s(COMPRESSION_CCITTFAX4, 16);
    ReportCollector reports;
    ASSERT_TRUE(s.Start(b.bytes())) << reports.dump();
    std::vector<uint8_t> got;
    for (const auto &r : rows) {
        ASSERT_EQ(s.Next(got), 1) << r.pixels << "\n" << reports.dump();
        EXPECT_EQ(got, Row(r.pixels)) << r.pixels;
    }
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

// BlackIsZero: white pixels are 1 bits; the bits past the row stay 0.
TEST(FaxDecode, PhotometricOneGivesWhiteAsOneBits) {
    const std::string r = "XX.....XX.";
    Bits b;
    Code1D(b, r).align();
    FaxStrip s(COMPRESSION_CCITTRLE, 10, 0, 1);
    ASSERT_TRUE(s.Start(b.bytes()));
    std::vector<uint8_t> got;
    ASSERT_EQ(s.Next(got), 1);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x3E, 0x40}));
    EXPECT_EQ(got, Row(r, 1));
}

// Rows as wide as positions go, runs longer than one make-up code.
TEST(FaxDecode, RowsOf65535PixelsAndRunsOfManyMakeupCodes) {
    Bits b;
    b.white(3).black(6000).white(65535 - 6003).align();
    FaxStrip s(COMPRESSION_CCITTRLE, 65535);
    ReportCollector reports;
    ASSERT_TRUE(s.Start(b.bytes())) << reports.dump();
    std::vector<uint8_t> got;
    ASSERT_EQ(s.Next(got), 1) << reports.dump();
    std::string want(65535, '.');
    std::fill(want.begin() + 3, want.begin() + 6003, 'X');
    EXPECT_EQ(got, Row(want));
}

// A row is held as its colour changes in one far-heap block; a row with
// more changes than the block holds is refused, not overrun.
TEST(FaxDecode, ARowWithMoreChangesThanABlockHoldsIsRefused) {
    const uint32_t width = 40000; // alternating pixels: 39999 changes
    Bits b;
    for (uint32_t x = 0; x < width; x += 2)
        b.white(1).black(1);
    b.align();
    FaxStrip s(COMPRESSION_CCITTRLE, static_cast<uint16_t>(width));
    ReportCollector reports;
    ASSERT_TRUE(s.Start(b.bytes()));
    std::vector<uint8_t> got;
    EXPECT_EQ(s.Next(got), 0);
    EXPECT_TRUE(reports.has("fax.tif", "FaxDecode: Line 0 of strip 0 has more than " +
                                           std::to_string(FAX_MAX_CHANGES) +
                                           " colour changes, the most a line may have"))
        << reports.dump();
}

// What a strip must be for the decoder to start on it.
TEST(FaxDecode, StripsTheDecoderCannotStartAreRefused) {
    struct Case {
        const char *name;
        uint16_t compression;
        uint16_t bits, samples, width;
        uint32_t options;
        std::string message;
        uint16_t recorded = 0; // the record's scheme, when not the slots'
    } cases[] = {
        {"8-bit samples", COMPRESSION_CCITTFAX4, 8, 1, 16, 0,
         "FaxPreDecode: Fax images have 1 bit per sample and 1 sample per pixel, not 8 and 1"},
        {"three samples", COMPRESSION_CCITTRLE, 1, 3, 16, 0,
         "FaxPreDecode: Fax images have 1 bit per sample and 1 sample per pixel, not 1 and 3"},
        {"T.4 uncompressed mode", COMPRESSION_CCITTFAX3, 1, 1, 16, GROUP3OPT_UNCOMPRESSED,
         "FaxPreDecode: Uncompressed mode (Group3Options bit 1) is not supported"},
        {"T.6 uncompressed mode", COMPRESSION_CCITTFAX4, 1, 1, 16, GROUP4OPT_UNCOMPRESSED,
         "FaxPreDecode: Uncompressed mode (Group4Options bit 1) is not supported"},
        {"no pixels", COMPRESSION_CCITTFAX4, 1, 1, 0, 0,
         "FaxPreDecode: Lines of 0 pixels cannot be coded, 1 to 65535 can"},
        // The slots and the record's scheme are set together; a handle
        // where they disagree is not decoded as some fax scheme.
        {"record of another scheme", COMPRESSION_CCITTFAX4, 1, 1, 16, 0,
         "FaxPreDecode: Compression 5 is not a fax scheme", COMPRESSION_LZW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FaxStrip s(c.compression, c.width, c.options);
        s->dir.bits_per_sample = c.bits;
        s->dir.samples_per_pixel = c.samples;
        if (c.recorded != 0) s->dir.compression = c.recorded;
        ReportCollector reports;
        EXPECT_FALSE(s.Start(Bits().eol().bytes()));
        EXPECT_TRUE(reports.has("fax.tif", c.message)) << reports.dump();
        // Nothing can be decoded from a strip that did not start.
        std::vector<uint8_t> got;
        EXPECT_EQ(s.Next(got), 0);
        EXPECT_TRUE(reports.has("fax.tif", "FaxDecode: The strip was not started for decoding"))
            << reports.dump();
    }
}

// Without memory for the state block (the first block taken) or for one of
// the row blocks (the next three) the strip does not start and holds no
// row block; with memory again it starts and decodes.
TEST(FaxDecode, AStripWithoutMemoryForItsBlocksDoesNotStart) {
    const std::vector<uint8_t> strip = Bits().add("001 1011 011 1").eol().eol().bytes();
    const int32_t before = FarBlocksInUse();
    for (int32_t n = 1; n <= 4; n++) {
        SCOPED_TRACE(n);
        {
            FaxStrip s(COMPRESSION_CCITTFAX4, 16);
            ReportCollector reports;
            SetHeapFault(n);
            EXPECT_FALSE(s.Start(strip));
            ClearFaults();
            EXPECT_TRUE(reports.has("fax.tif", n == 1
                                                   ? "FaxPreDecode: No space for fax state block"
                                                   : "FaxPreDecode: No space for fax row buffers"))
                << reports.dump();
            EXPECT_EQ(FarBlocksInUse(), before + (n == 1 ? 0 : 1)) << "the state block only";
            std::vector<uint8_t> got;
            EXPECT_EQ(s.Next(got), 0);
            ASSERT_TRUE(s.Start(strip)) << reports.dump();
            ASSERT_EQ(s.Next(got), 1) << reports.dump();
            EXPECT_EQ(got, Row("....XXXX........"));
        }
        EXPECT_EQ(FarBlocksInUse(), before);
    }
}

// ---- Damaged streams ----

// Rows of 10 pixels.  Each case is a strip and what each of its rows reads
// as: a row, or the row above it repeated, with the decode_row result, and
// the reports the strip gives.
const std::string kA = "XX........";
const std::string kB = "....XXXXXX";
const std::string kC = ".XXXXXXXX.";

struct Expect {
    int16_t result;
    std::string pixels; // what the row buffer holds afterwards
};

struct DamageCase {
    const char *name;
    uint16_t compression;
    uint32_t options;
    std::vector<uint8_t> (*stream)();
    std::vector<Expect> rows;
    std::vector<std::string> warnings; // exactly these, in order
    std::vector<std::string> errors;
};

void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

// A T.4 strip from words: EOL, RTC, RTC2 (with 2-D tag bits), a row as
// text (coded 1-D), or bits.
std::vector<uint8_t> T4(std::initializer_list<std::string> parts) {
    Bits b;
    for (const std::string &part : parts) {
        size_t at = 0;
        while (at < part.size()) {
            size_t end = part.find(' ', at);
            if (end == std::string::npos) end = part.size();
            const std::string word = part.substr(at, end - at);
            if (word == "EOL")
                b.eol();
            else if (word == "RTC" || word == "RTC2")
                b.rtc(word == "RTC2");
            else if (word.find_first_of("X.") != std::string::npos)
                Code1D(b, word);
            else
                b.add(word);
            at = end + 1;
        }
    }
    return b.bytes();
}

std::string Line(const std::string &what, int line) {
    return "FaxDecode: Line " + std::to_string(line) + " of strip 0 " + what;
}
std::string Damaged(int line, const std::string &problem, int x) {
    return Line("is damaged (" + problem + " at pixel " + std::to_string(x) +
                    "); damaged lines of this strip are filled from the line above",
                line);
}
std::string Fatal(int line, const std::string &problem, int x) {
    return Line("is damaged (" + problem + " at pixel " + std::to_string(x) +
                    "); the rest of the strip cannot be decoded",
                line);
}
std::string Stopped(int line, const std::string &why) {
    return Line("cannot be decoded: " + why, line);
}

// 8 zeros and a 1: no code word and no EOL.
const char *const kBadCode = "000000001 0101";

std::vector<DamageCase> DamageCases() {
    const std::string data_end = "the strip's data end before it";
    return {
        {"T4BadCodeWordIsRepairedAndTheNextEolResumes",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             return T4({"EOL", kA, "EOL", "0111", kBadCode, "EOL", kC, "RTC"});
         },
         {{1, kA}, {1, kA}, {1, kC}},
         {Damaged(1, "bad code word", 2)},
         {}},
        {"T4RunPastTheLineEnd",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             Bits b;
             b.eol();
             Code1D(b, kA).eol().white(8).black(4).white(0).eol();
             Code1D(b, kC).rtc();
             return b.bytes();
         },
         {{1, kA}, {1, kA}, {1, kC}},
         {Damaged(1, "run past the end of the line", 8)},
         {}},
        {"T4EolBeforeTheLineEndsStartsTheNextLine",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             return T4({"EOL", kA, "EOL", "0111", "EOL", kC, "RTC"});
         },
         {{1, kA}, {1, kA}, {1, kC}},
         {Damaged(1, "EOL before the end of the line", 2)},
         {}},
        {"T4MissingEolLosesTheLineItWouldStart",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             return T4({"EOL", kA, kB, "EOL", kC, "RTC"});
         },
         {{1, kA}, {1, kA}, {1, kC}},
         {Damaged(1, "no EOL before the line", 0)},
         {}},
        {"T4TwoDamagedLinesOneWarning",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             return T4({"EOL", kA, "EOL", kBadCode, "EOL", kBadCode, "EOL", kC, "RTC"});
         },
         {{1, kA}, {1, kA}, {1, kA}, {1, kC}},
         {Damaged(1, "bad code word", 0)},
         {}},
        {"T4Damaged2DLineIsTheReferenceOfTheNext",
         COMPRESSION_CCITTFAX3,
         GROUP3OPT_2DENCODING,
         [] {
             // Line 1 is a 2-D line with an extension code (uncompressed
             // mode, not read); line 2, 2-D, repeats the line above it.
             return T4({"EOL 1", kA, "EOL 0 0000001111", "EOL 0 1 1 1", "EOL 1", kB, "RTC2"});
         },
         {{1, kA}, {1, kA}, {1, kA}, {1, kB}},
         {Damaged(1, "bad code word", 0)},
         {}},
        {"T4CutWithinALine",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             return T4({"EOL", kA, "EOL", "0111"});
         },
         {{1, kA}, {1, kA}, {0, kA}},
         {Damaged(1, "data ending within the line", 2)},
         {Stopped(2, data_end)}},
        {"T4EndingAfterAWholeLineWithoutRtc",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             return T4({"EOL", kA, "EOL", kB});
         },
         {{1, kA}, {1, kB}, {0, kB}, {0, kB}},
         {},
         {Stopped(2, data_end), Stopped(3, data_end)}},
        {"T4RtcBeforeTheLastLine",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             return T4({"EOL", kA, "RTC"});
         },
         {{1, kA}, {0, kA}},
         {},
         {Stopped(1, "the page ends (RTC) before it")}},
        {"T4BytesAfterRtcAreNotRead",
         COMPRESSION_CCITTFAX3,
         0,
         [] {
             auto s = T4({"EOL", kA, "EOL", kB, "RTC"});
             s.insert(s.end(), {0xFF, 0x00, 0x13, 0xFF});
             return s;
         },
         {{1, kA}, {1, kB}},
         {},
         {}},
        {"T4EmptyStrip",
         COMPRESSION_CCITTFAX3,
         0,
         [] { return std::vector<uint8_t>{}; },
         {{0, ".........."}},
         {},
         {Stopped(0, data_end)}},
        {"T4StripOfZeros",
         COMPRESSION_CCITTFAX3,
         0,
         [] { return std::vector<uint8_t>(40, 0); },
         {{0, ".........."}},
         {},
         {Stopped(0, data_end)}},
        {"T4StripOfOnesEnds",
         COMPRESSION_CCITTFAX3,
         0,
         // White 7 and black 2 over and over: past the end of the line, and
         // no EOL to resume at in 60000 bytes.
         [] { return std::vector<uint8_t>(60000, 0xFF); },
         {{1, ".........."}, {0, ".........."}},
         {Damaged(0, "run past the end of the line", 9)},
         {Stopped(1, data_end)}},
        {"T6BadCodeFailsTheRestOfTheStrip",
         COMPRESSION_CCITTFAX4,
         0,
         [] {
             Bits b;
             b.add("001").white(0).black(2).add("1"); // kA against white
             b.add("0000001111 1 1 1");               // an extension code
             return b.bytes();
         },
         {{1, kA}, {0, kA}, {0, kA}},
         {},
         {Fatal(1, "bad code word", 0), Stopped(2, "it follows a damaged line")}},
        {"T6VerticalCodeLeftOfTheLine",
         COMPRESSION_CCITTFAX4,
         0,
         [] {
             Bits b;
             b.add("001").white(0).black(2).add("1"); // kA: changes at 0 and 2
             b.add("0000010");                        // 3 left of b1 = 0
             return b.bytes();
         },
         {{1, kA}, {0, kA}},
         {},
         {Fatal(1, "bad code word", 0)}},
        {"T6VerticalCodeRightOfTheLine",
         COMPRESSION_CCITTFAX4,
         0,
         [] { return Bits().add("011").bytes(); }, // 1 right of b1, the line's end
         {{0, ".........."}},
         {},
         {Fatal(0, "bad code word", 0)}},
        {"T6Cut",
         COMPRESSION_CCITTFAX4,
         0,
         [] { return Bits().add("001").white(0).black(2).add("1 001").bytes(); },
         {{1, kA}, {0, kA}, {0, kA}},
         {},
         {Fatal(1, "data ending within the line", 0), Stopped(2, data_end)}},
        {"T6EofbBeforeTheLastLine",
         COMPRESSION_CCITTFAX4,
         0,
         [] { return Bits().add("001").white(0).black(2).add("1").eol().eol().bytes(); },
         {{1, kA}, {0, kA}},
         {},
         {Stopped(1, "the page ends (EOFB) before it")}},
        {"T6BytesAfterEofbAreNotRead",
         COMPRESSION_CCITTFAX4,
         0,
         [] {
             auto s = Bits().add("001").white(0).black(2).add("1 1 1 1").eol().eol().bytes();
             s.insert(s.end(), {0x00, 0x00, 0xFF});
             return s;
         },
         {{1, kA}, {1, kA}},
         {},
         {}},
        {"ModifiedHuffmanBadCode",
         COMPRESSION_CCITTRLE,
         0,
         [] {
             Bits b;
             Code1D(b, kA).align().add(kBadCode).align();
             Code1D(b, kB).align();
             return b.bytes();
         },
         {{1, kA}, {0, kA}, {0, kA}},
         {},
         {Fatal(1, "bad code word", 0), Stopped(2, "it follows a damaged line")}},
        {"ModifiedHuffmanRunPastTheLineEnd",
         COMPRESSION_CCITTRLE,
         0,
         [] { return Bits().white(4).black(7).align().bytes(); },
         {{0, ".........."}},
         {},
         {Fatal(0, "run past the end of the line", 4)}},
    };
}

class FaxDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(FaxDamage, EachRowReadsAsDecided) {
    const DamageCase &c = GetParam();
    const int32_t blocks = FarBlocksInUse();
    {
        FaxStrip s(c.compression, 10, c.options);
        ReportCollector reports;
        ASSERT_TRUE(s.Start(c.stream())) << reports.dump();
        std::vector<uint8_t> got;
        for (size_t i = 0; i < c.rows.size(); i++) {
            EXPECT_EQ(s.Next(got), c.rows[i].result) << "row " << i << "\n" << reports.dump();
            EXPECT_EQ(got, Row(c.rows[i].pixels)) << "row " << i;
        }
        std::vector<std::string> warnings, errors;
        for (const Report &r : reports.warnings())
            warnings.push_back(r.message);
        for (const Report &r : reports.errors())
            errors.push_back(r.message);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(errors, c.errors);
        for (const Report &r : reports.all())
            EXPECT_EQ(r.module, "fax.tif");
    }
    EXPECT_EQ(FarBlocksInUse(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Streams, FaxDamage, ::testing::ValuesIn(DamageCases()),
                         [](const ::testing::TestParamInfo<DamageCase> &p) {
                             return std::string(p.param.name);
                         });

// ---- Through the exported operations ----

struct FaxFile {
    uint16_t compression;
    uint32_t options;
    uint16_t photometric;
};

// A file of one fax strip per rows_per_strip rows, laid out by the builder.
TiffBuilder &FaxDirectory(TiffBuilder &b, const FaxFile &f, uint16_t width, uint16_t length,
                          uint32_t rows_per_strip,
                          const std::vector<std::vector<uint8_t>> &strips) {
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {width})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {length})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {1})
        .entry(TIFFTAG_COMPRESSION, kShort, {f.compression})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {f.photometric})
        .entry(TIFFTAG_ROWSPERSTRIP, kLong, {rows_per_strip})
        .strips(strips);
    if (f.compression == COMPRESSION_CCITTFAX3) b.entry(TIFFTAG_GROUP3OPTIONS, kLong, {f.options});
    return b;
}

// The read tests' files are laid out by the builder; the fixture writes and
// opens them, and checks that nothing was left on the far heap.
class FaxRead : public BuiltFileTest {};

// What TIFFReadScanline returns for a damaged row: 1 for a T.4 row, which
// is repaired, -1 for a T.6 row; the next strip reads again either way.
TEST_F(FaxRead, DamagedRowsThroughTheScanlineReader) {
    for (uint16_t compression : {COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
        SCOPED_TRACE(compression);
        const bool t4 = compression == COMPRESSION_CCITTFAX3;
        auto good = [&](const std::string &r1, const std::string &r2) {
            Bits b;
            if (t4) {
                Code1D(b.eol(), r1);
                Code1D(b.eol(), r2).rtc();
            } else {
                b.add("001").white(0).black(2).add("1"); // kA
                b.add("1 1 1").eol().eol();              // kA again
            }
            return b.bytes();
        };
        std::vector<uint8_t> damaged =
            t4 ? T4({"EOL", kA, "EOL", kBadCode, "RTC"})
               : Bits().add("001").white(0).black(2).add("1").add(kBadCode).bytes();
        TiffBuilder b;
        FaxDirectory(b, {compression, 0, 0}, 10, 4, 2, {damaged, good(kA, kA)});
        ReportCollector reports;
        TIFF *tif = Open(b, "r", "damaged.tif");
        ASSERT_NE(tif, nullptr) << reports.dump();
        std::vector<uint8_t> row(2);
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
        EXPECT_EQ(row, Row(kA));
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), t4 ? 1 : -1) << reports.dump();
        EXPECT_EQ(row, Row(kA)) << "the row above stands in for the damaged one";
        EXPECT_EQ(reports.warnings().size(), t4 ? 1u : 0u) << reports.dump();
        EXPECT_EQ(reports.errors().size(), t4 ? 0u : 1u) << reports.dump();
        for (uint16_t r : {2, 3}) {
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << reports.dump();
            EXPECT_EQ(row, Row(kA));
        }
        TIFFClose(tif);
        tif_ = nullptr;
        EXPECT_EQ(FarBlocksInUse(), 0);
    }
}

// Rows wider than the number of changes a row block holds: a T.6 row with
// as many changes as the block holds reads; one with a change more, found
// as the row ends, or with many more, found before they overrun the block,
// is refused, and reads as the row above.  Above a strip's first row is a
// white row, so each pair of changes is a horizontal code of white 1 and
// black 1, and vertical 0 ends a row.
TEST_F(FaxRead, T6RowsWithMoreChangesThanABlockHoldsAreRefused) {
    const uint16_t width = 33000;
    static_assert(width > FAX_MAX_CHANGES + 200, "rows with room for many more changes");
    const uint32_t pairs = FAX_MAX_CHANGES / 2;
    auto strip = [&](uint32_t n, bool one_more) {
        Bits b;
        for (uint32_t i = 0; i < n; i++)
            b.add("001").white(1).black(1);
        if (one_more)
            b.add("001").white(1).black(width - 2 * n - 1);
        else
            b.add("1");
        return b.eol().eol().bytes();
    };
    TiffBuilder b;
    FaxDirectory(b, {COMPRESSION_CCITTFAX4, 0, 0}, width, 3, 1,
                 {strip(pairs, false), strip(pairs, true), strip(pairs + 100, false)});
    ReportCollector reports;
    TIFF *tif = Open(b, "r", "changes.tif");
    ASSERT_NE(tif, nullptr) << reports.dump();
    std::vector<uint8_t> row((width + 7u) / 8u);
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1) << reports.dump();
    std::string pixels(width, '.');
    for (uint32_t x = 1; x < 2 * pairs; x += 2)
        pixels[x] = 'X';
    EXPECT_EQ(row, Row(pixels));
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
    for (uint16_t r : {1, 2}) {
        SCOPED_TRACE(r);
        reports.clear();
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), r, 0), -1);
        EXPECT_EQ(row, std::vector<uint8_t>(row.size(), 0)) << "the white row above";
        EXPECT_TRUE(reports.has(path_, "FaxDecode: Line " + std::to_string(r) + " of strip " +
                                           std::to_string(r) + " has more than " +
                                           std::to_string(FAX_MAX_CHANGES) +
                                           " colour changes, the most a line may have"))
            << reports.dump();
        EXPECT_EQ(reports.errors().size(), 1u) << reports.dump();
    }
    TIFFClose(tif);
    tif_ = nullptr;
    EXPECT_EQ(FarBlocksInUse(), 0);
}

// The codec's bytes as they lie in a file: from the interop set.
struct Strips {
    TIFFDirectory dir{};
    std::vector<std::vector<uint8_t>> raw;
};

Strips StripsOf(const std::string &path) {
    Strips s;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr) << path;
    if (tif == nullptr) return s;
    s.dir = tif->dir;
    for (uint32_t i = 0; i < tif->dir.strip_count; i++) {
        std::vector<uint8_t> bytes(tif->dir.strip_byte_counts[i]);
        EXPECT_EQ(TIFFReadRawStrip(tif, static_cast<uint16_t>(i), bytes.data(), 0xFFFF),
                  static_cast<int16_t>(bytes.size()));
        s.raw.push_back(bytes);
    }
    s.dir.strip_offsets = s.dir.strip_byte_counts = nullptr; // not ours
    TIFFClose(tif);
    return s;
}

const char *const kInteropFaxFiles[] = {
    "bilevel_rle_MM_w13.tif",
    "bilevel_rle_MM_w7_rps5.tif",
    "bilevelwiz_t4-opts0_MM_w333_rps7.tif",
    "bilevelwiz_t4-opts4_MM_w1001_rps4.tif",
    "bilevelwiz_t4-opts1_II_w333.tif",
    "bilevelwiz_t4-opts5_II_w1001.tif",
    "bilevelwiz_t4-opts1_MM_w3000.tif",
    "bilevel_t6_II_w7.tif",
    "bilevelwiz_t6_II_w2048.tif",
};

// FillOrder 2: the strips of interop files with the bits of every byte
// reversed read as the files themselves do.
TEST_F(FaxRead, FillOrderTwoStripsReadAsTheFileDoes) {
    for (const char *name : kInteropFaxFiles) {
        SCOPED_TRACE(name);
        Strips s = StripsOf(TestDataPath(std::string("corpus2/") + name));
        for (auto &strip : s.raw)
            ReverseBits(strip.data(), static_cast<uint16_t>(strip.size()));
        TiffBuilder b;
        FaxDirectory(b, {s.dir.compression, s.dir.group3_options, s.dir.photometric},
                     s.dir.image_width, s.dir.image_length, s.dir.rows_per_strip, s.raw)
            .entry(TIFFTAG_FILLORDER, kShort, {2});
        auto reference = ReadWholeFile(TestDataPath(std::string("corpus2/ref/") + name + ".0.raw"));
        ReportCollector reports;
        TIFF *tif = Open(b, "r", "fill2.tif");
        ASSERT_NE(tif, nullptr) << reports.dump();
        ASSERT_EQ(tif->dir.fill_order, 2);
        const size_t row_bytes = static_cast<size_t>(tif->scanline_size);
        std::vector<uint8_t> row(row_bytes);
        for (uint16_t r = 0; r < tif->dir.image_length; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << reports.dump();
            ASSERT_TRUE(std::equal(row.begin(), row.end(), reference.begin() + r * row_bytes))
                << "row " << r;
        }
        TIFFClose(tif);
        tif_ = nullptr;
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
    }
}

// Rows asked for in any order: behind the codec the strip starts again,
// ahead of it the rows between are decoded and dropped.
TEST_F(FaxRead, RowsInAnyOrderWithinAStrip) {
    for (const char *name : {"bilevelwiz_t4-opts5_II_w1001.tif", "bilevelwiz_t6_II_w2048.tif"}) {
        SCOPED_TRACE(name);
        auto reference = ReadWholeFile(TestDataPath(std::string("corpus2/ref/") + name + ".0.raw"));
        ReportCollector reports;
        TIFF *tif = TIFFOpen(TestDataPath(std::string("corpus2/") + name).c_str(), "r");
        ASSERT_NE(tif, nullptr);
        const size_t row_bytes = static_cast<size_t>(tif->scanline_size);
        std::vector<uint8_t> row(row_bytes);
        for (uint16_t r : {20, 3, 4, 31, 0, 39, 38, 10}) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << r << reports.dump();
            EXPECT_TRUE(std::equal(row.begin(), row.end(), reference.begin() + r * row_bytes))
                << "row " << r;
        }
        // A whole strip in one call gives the same rows.
        const uint32_t rows = std::min<uint32_t>(tif->dir.rows_per_strip, tif->dir.image_length);
        std::vector<uint8_t> strip(rows * row_bytes);
        if (strip.size() <= 32767) {
            ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), 0xFFFF),
                      static_cast<int16_t>(strip.size()));
            EXPECT_TRUE(std::equal(strip.begin(), strip.end(), reference.begin()));
        }
        TIFFClose(tif);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
    }
}

// ---- Encoding ----

bool WriteRows(const std::string &path, const FaxFile &f, uint16_t width,
               const std::vector<std::vector<uint8_t>> &rows, uint32_t rows_per_strip,
               float y_resolution = 0, uint16_t resolution_unit = 2) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, f.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
    if (f.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, f.options);
    if (y_resolution > 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<double>(y_resolution));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, resolution_unit);
    }
    bool ok = true;
    for (size_t r = 0; r < rows.size() && ok; r++) {
        std::vector<uint8_t> row = rows[r];
        ok = TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(r), 0) == 1;
    }
    TIFFClose(tif);
    return ok;
}

// A 1-bit page opened for writing with the given compression; whole strips
// of rows_per_strip rows where that is not 0.
TIFF *OpenPageWriter(const std::string &path, uint16_t compression, uint16_t width, uint16_t length,
                     uint32_t rows_per_strip = 0) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    if (rows_per_strip != 0) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    return tif;
}

// Reads the file's rows back in order: row r must be rows[r].
void ExpectRowsRead(const std::string &path, const std::vector<std::vector<uint8_t>> &rows,
                    const ReportCollector &reports) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    std::vector<uint8_t> row(rows.empty() ? 0 : rows[0].size());
    for (size_t r = 0; r < rows.size(); r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(r), 0), 1)
            << "row " << r << reports.dump();
        EXPECT_EQ(row, rows[r]) << "row " << r;
        if (row != rows[r]) break;
    }
    TIFFClose(tif);
}

// The coding of a row is fixed by T.4 and T.6 once a writer has chosen
// where EOLs and fill bits go and how often a 2-D strip has a 1-D row, so
// an independent writer's strips can be matched byte for byte: its reference
// rows, written again with its fields, give its strips.
TEST(FaxEncode, StripsMatchAnIndependentWriters) {
    for (const char *name : kInteropFaxFiles) {
        SCOPED_TRACE(name);
        Strips s = StripsOf(TestDataPath(std::string("corpus2/") + name));
        auto reference = ReadWholeFile(TestDataPath(std::string("corpus2/ref/") + name + ".0.raw"));
        const size_t row_bytes = (s.dir.image_width + 7u) / 8u;
        std::vector<std::vector<uint8_t>> rows;
        for (size_t at = 0; at < reference.size(); at += row_bytes)
            rows.emplace_back(reference.begin() + static_cast<long>(at),
                              reference.begin() + static_cast<long>(at + row_bytes));
        TempDir dir;
        const std::string path = dir.path("again.tif");
        ReportCollector reports;
        ASSERT_TRUE(WriteRows(path, {s.dir.compression, s.dir.group3_options, s.dir.photometric},
                              s.dir.image_width, rows, s.dir.rows_per_strip))
            << reports.dump();
        Strips again = StripsOf(path);
        ASSERT_EQ(again.raw.size(), s.raw.size());
        for (size_t i = 0; i < s.raw.size(); i++)
            EXPECT_EQ(again.raw[i], s.raw[i]) << "strip " << i;
    }
}

// T.4 2-D strips: a 1-D row every second row at standard resolution (and
// without one), every fourth above it, as T.4 has it.  A resolution in
// centimetres counts as so many times 2.54 lines an inch (59 a centimetre
// is just under 150 an inch, 77 is 196); one without an absolute unit (1)
// as standard.
TEST(FaxEncode, T4TwoDimensionalStripsHaveA1DRowEveryKRows) {
    const struct {
        float y_resolution;
        uint16_t unit;
        std::string tags;
    } cases[] = {{0, 2, "1010101010"},  {98, 2, "1010101010"}, {196, 2, "1000100010"},
                 {77, 3, "1000100010"}, {59, 3, "1010101010"}, {196, 1, "1010101010"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.y_resolution << " unit " << c.unit);
        std::vector<std::vector<uint8_t>> rows(10, Row("..XX....XXXX...."));
        TempDir dir;
        const std::string path = dir.path("k.tif");
        ASSERT_TRUE(WriteRows(path, {COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, 0}, 16, rows, 10,
                              c.y_resolution, c.unit));
        std::vector<uint8_t> strip = StripsOf(path).raw.at(0);
        // The bit after each EOL but those of RTC; a row's codes never hold
        // eleven zeros in a row.
        std::string bits;
        for (uint8_t byte : strip)
            for (int i = 7; i >= 0; i--)
                bits += (byte >> i) & 1 ? '1' : '0';
        std::string tags;
        for (size_t at = bits.find("000000000001"); at != std::string::npos;
             at = bits.find("000000000001", at + 12))
            tags += bits[at + 12];
        EXPECT_EQ(tags.substr(0, 10), c.tags);
        EXPECT_EQ(tags.substr(10), "111111") << "RTC";
    }
}

// With Group3Options bit 2 each EOL, those of RTC too, ends on a byte
// boundary, and so does the strip.
TEST(FaxEncode, FillBitsPutEveryEolAtTheEndOfAByte) {
    for (uint32_t options : {GROUP3OPT_FILLBITS, GROUP3OPT_FILLBITS | GROUP3OPT_2DENCODING}) {
        SCOPED_TRACE(options);
        std::vector<std::vector<uint8_t>> rows;
        for (int r = 0; r < 9; r++)
            rows.push_back(
                Row(std::string(static_cast<size_t>(r), 'X') + std::string(20 - r, '.')));
        TempDir dir;
        const std::string path = dir.path("fill.tif");
        ASSERT_TRUE(WriteRows(path, {COMPRESSION_CCITTFAX3, options, 0}, 20, rows, 9));
        std::vector<uint8_t> strip = StripsOf(path).raw.at(0);
        std::string bits;
        for (uint8_t byte : strip)
            for (int i = 7; i >= 0; i--)
                bits += (byte >> i) & 1 ? '1' : '0';
        int eols = 0;
        for (size_t at = bits.find("000000000001"); at != std::string::npos;
             at = bits.find("000000000001", at + 12), eols++)
            EXPECT_EQ((at + 12) % 8, 0u) << "EOL at bit " << at;
        EXPECT_EQ(eols, 9 + 6);
    }
}

// Shapes the encoders cannot write are refused when the first row is
// written, not when the fields are set.
TEST(FaxEncode, ShapesThatAreNotFaxPagesAreRefusedAtTheFirstRow) {
    struct Case {
        const char *name;
        uint16_t compression, bits, samples, photometric;
        uint32_t options;
        std::string message;
    } cases[] = {
        {"8-bit samples", COMPRESSION_CCITTFAX4, 8, 1, 1, 0,
         "FaxPreEncode: Fax images have 1 bit per sample and 1 sample per pixel, not 8 and 1"},
        {"two samples", COMPRESSION_CCITTFAX3, 1, 2, 1, 0,
         "FaxPreEncode: Fax images have 1 bit per sample and 1 sample per pixel, not 1 and 2"},
        {"RGB", COMPRESSION_CCITTRLE, 1, 1, 2, 0,
         "FaxPreEncode: PhotometricInterpretation 2 cannot be written as fax, only 0 "
         "(WhiteIsZero) and 1 (BlackIsZero)"},
        {"uncompressed mode", COMPRESSION_CCITTFAX3, 1, 1, 0, GROUP3OPT_UNCOMPRESSED,
         "FaxPreEncode: Uncompressed mode (Group3Options bit 1) is not supported"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ReportCollector reports;
        TIFF *tif = TIFFOpen(dir.path("bad.tif").c_str(), "w");
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16), 1);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits), 1);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples), 1);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, c.photometric), 1);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1), 1);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression), 1);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, c.options), 1);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
        std::vector<uint8_t> row(32, 0);
        EXPECT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), -1);
        EXPECT_TRUE(reports.has(dir.path("bad.tif"), c.message)) << reports.dump();
        // Nor is a later row of the strip that did not start coded.
        EXPECT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), -1);
        EXPECT_TRUE(
            reports.has(dir.path("bad.tif"), "FaxEncode: The strip was not started for encoding"))
            << reports.dump();
        TIFFClose(tif);
    }
}

// Rows are coded against the rows above them: the write side cannot skip
// ahead or go back, and after the refusal the rows in order still go in.
TEST(FaxEncode, SkippingOrGoingBackWhileWritingIsRefused) {
    TempDir dir;
    const std::string path = dir.path("skip.tif");
    ReportCollector reports;
    TIFF *tif = OpenPageWriter(path, COMPRESSION_CCITTFAX4, 10, 3);
    ASSERT_NE(tif, nullptr);
    const std::vector<std::vector<uint8_t>> rows = {Row(kA), Row(kB), Row(kC)};
    std::vector<uint8_t> a = rows[0], b = rows[1], c = rows[2];
    ASSERT_EQ(TIFFWriteScanline(tif, a.data(), 0, 0), 1);
    EXPECT_EQ(TIFFWriteScanline(tif, c.data(), 2, 0), -1);
    EXPECT_TRUE(reports.has(path, "Compression algorithm does not support random access"))
        << reports.dump();
    ASSERT_EQ(TIFFWriteScanline(tif, b.data(), 1, 0), 1) << reports.dump();
    reports.clear();
    EXPECT_EQ(TIFFWriteScanline(tif, a.data(), 0, 0), -1);
    EXPECT_TRUE(reports.has(path, "Compression algorithm does not support random access"))
        << reports.dump();
    ASSERT_EQ(TIFFWriteScanline(tif, c.data(), 2, 0), 1) << reports.dump();
    TIFFClose(tif);
    ExpectRowsRead(path, rows, reports);
}

// A row with more changes than a row block holds is refused by the
// encoder too.
TEST(FaxEncode, ARowWithMoreChangesThanABlockHoldsIsRefused) {
    std::string pixels;
    for (int x = 0; x < 40000; x++)
        pixels += x % 2 ? 'X' : '.';
    TempDir dir;
    ReportCollector reports;
    EXPECT_FALSE(
        WriteRows(dir.path("wide.tif"), {COMPRESSION_CCITTFAX4, 0, 0}, 40000, {Row(pixels)}, 1));
    EXPECT_TRUE(reports.has(dir.path("wide.tif"), "FaxEncode: Line 0 has more than " +
                                                      std::to_string(FAX_MAX_CHANGES) +
                                                      " colour changes"))
        << reports.dump();
}

// Strips of many raw buffers' worth (noise codes long), written row by row
// and as whole strips, read back.
TEST(FaxEncode, StripsLargerThanTheRawBufferReadBack) {
    const uint16_t width = 2048, length = 60;
    std::vector<std::vector<uint8_t>> rows;
    uint32_t x = 12345;
    for (int r = 0; r < length; r++) {
        std::vector<uint8_t> row(width / 8);
        for (auto &byte : row) {
            x = x * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(x >> 24);
        }
        rows.push_back(row);
    }
    for (uint16_t compression :
         {COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
        SCOPED_TRACE(compression);
        TempDir dir;
        ReportCollector reports;
        const std::string path = dir.path("big.tif");
        ASSERT_TRUE(WriteRows(path, {compression, GROUP3OPT_2DENCODING, 0}, width, rows, length))
            << reports.dump();
        Strips s = StripsOf(path);
        ASSERT_EQ(s.raw.size(), 1u);
        EXPECT_GT(s.raw[0].size(), 3u * 8192u);
        ExpectRowsRead(path, rows, reports);

        // The same rows as whole strips of 10 rows.
        const std::string strips_path = dir.path("strips.tif");
        TIFF *tif = OpenPageWriter(strips_path, compression, width, length, 10);
        ASSERT_NE(tif, nullptr);
        for (uint16_t st = 0; st < length / 10; st++) {
            std::vector<uint8_t> data;
            for (int r = st * 10; r < st * 10 + 10; r++)
                data.insert(data.end(), rows[r].begin(), rows[r].end());
            ASSERT_EQ(
                TIFFWriteEncodedStrip(tif, st, data.data(), static_cast<uint16_t>(data.size())),
                static_cast<int16_t>(data.size()))
                << reports.dump();
        }
        TIFFClose(tif);
        ExpectRowsRead(strips_path, rows, reports);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
    }
}

// A whole strip handed to the encoder must be whole rows.
TEST(FaxEncode, PartOfARowIsRefused) {
    TempDir dir;
    const std::string path = dir.path("part.tif");
    ReportCollector reports;
    TIFF *tif = OpenPageWriter(path, COMPRESSION_CCITTFAX4, 10, 2);
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> data = {0xC0, 0x00, 0x0F};
    EXPECT_NE(TIFFWriteEncodedStrip(tif, 0, data.data(), 3), 3);
    EXPECT_TRUE(reports.has(path, "FaxEncode: 1 bytes are not whole lines of 2 bytes"))
        << reports.dump();
    TIFFClose(tif);
}

} // namespace
