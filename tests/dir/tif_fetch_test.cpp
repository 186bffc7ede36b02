// tif_fetch_test.cpp - entry values taken from the entry or the file, in both byte orders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_core.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_libframe.h"

namespace {

// A handle on a file of raw bytes, set up as opening would for its byte order.
class Handle {
  public:
    // Only the members the fetch routines need are filled in, and no header is parsed from the
    // file. The file can therefore be any bytes, with values at whatever offset an entry names.
    Handle(bool big, const std::vector<uint8_t> &file, uint16_t samples = 1) {
        path_ = dir_.path("fetch.tif");
        WriteWholeFile(path_, file);
        // The name is a string literal, so it must be neither changed nor freed. It is also the
        // "fetch.tif" the reports are matched against.
        tif_.name = const_cast<char *>("fetch.tif");
        tif_.fd = OpenFileByName(path_.c_str(), 0);
        tif_.header.magic = big ? TIFF_BIGENDIAN : TIFF_LITTLEENDIAN;
        InitByteOrder(&tif_, tif_.header.magic, 0);
        // FetchPerSampleShorts compares an entry's count with this number.
        tif_.dir.samples_per_pixel = samples;
    }
    ~Handle() {
        FreeStripArrays(&tif_);
        // A failed open leaves a negative descriptor, which must not be closed.
        if (tif_.fd >= 0) CloseFile(tif_.fd);
    }
    TIFF *get() { return &tif_; }

  private:
    // Declared first and so destroyed last: the destructor body has closed the file by the time
    // the directory goes.
    TempDir dir_;
    std::string path_;
    // The braces zero the record, so the strip arrays start as null. The refusal tests depend on
    // that when they expect null afterwards.
    TIFF tif_{};
};

// The directory's array of a kind as the library reads it, and the record's
// copy, which must hold the same values.
std::vector<uint64_t> ArrayOf(TIFF *tif, BlockArrayKind kind, uint32_t n) {
    std::vector<uint64_t> out;
    const uint32_t *record =
        kind == BLOCK_OFFSETS ? tif->dir.strip_offsets : tif->dir.strip_byte_counts;
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(kind == BLOCK_OFFSETS ? StripOffsetOf(tif, i) : StripByteCountOf(tif, i));
        // The record holds 32 bits per value, so anything larger has to appear there as
        // 0xFFFFFFFF. An offset of 0x100000000 is one example. n must not exceed the number of
        // values fetched, since record is indexed without a check.
        EXPECT_EQ(record[i], out.back() > UINT32_MAX ? UINT32_MAX : out.back()) << i;
    }
    return out;
}

// ArrayOf returns 64-bit values, and vectors of different element types cannot be compared.
std::vector<uint64_t> Wide(const std::vector<uint32_t> &v) {
    return std::vector<uint64_t>(v.begin(), v.end());
}

// Bytes of values in a byte order, for files and value fields.
std::vector<uint8_t> Pack(bool big, unsigned width, const std::vector<uint32_t> &values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        for (unsigned i = 0; i < width; ++i) {
            // Big-endian output starts with the highest byte. 0x1234 at width 2 uses shifts 8 and
            // 0 and gives 12 34; little-endian uses 0 and 8 and gives 34 12. Bits above the width
            // are dropped.
            unsigned shift = big ? 8 * (width - 1 - i) : 8 * i;
            out.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    return out;
}

// The value field as the reader holds it: 4 file bytes taken in file order.
uint32_t Field(bool big, const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> b = bytes;
    // Short values are padded on the right, as they sit at the start of the field. 513 as a SHORT
    // is 02 01 in big-endian and becomes 0x02010000; in little-endian it is 01 02 and becomes
    // 0x00000201. Bytes after the fourth are ignored, so callers use this only for values that
    // fit.
    b.resize(4, 0);
    return big ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3])
               : (uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0]);
}

// A file whose values sit at offset 16.
std::vector<uint8_t> FileWith(const std::vector<uint8_t> &values) {
    // The 16 bytes of zeros in front make the values start at the offset that the test entries
    // carry.
    std::vector<uint8_t> file(16 + values.size(), 0);
    for (size_t i = 0; i < values.size(); ++i)
        file[16 + i] = values[i];
    return file;
}

TEST(ExtractEntryValue, TakesTheValueFromTheFieldInEitherOrder) {
    struct Case {
        uint16_t type;
        uint32_t value;
    } cases[] = {{TIFF_BYTE, 0xAB}, {TIFF_SHORT, 0xBEEF}, {TIFF_LONG, 0x12345678}};
    for (bool big : {false, true}) {
        // A single byte of file is enough, because these values come out of the entry itself.
        Handle h(big, {0});
        for (const Case &c : cases) {
            unsigned width = c.type == TIFF_BYTE ? 1 : c.type == TIFF_SHORT ? 2 : 4;
            // In big-endian order a narrow value lies in the high bytes: 0xAB as a BYTE arrives as
            // 0xAB000000 and must be shifted down by 24. In little-endian order it is already
            // 0x000000AB.
            TIFFDirEntry e{256, c.type, 1, Field(big, Pack(big, width, {c.value}))};
            EXPECT_EQ(ExtractEntryValue(h.get(), &e), c.value)
                << "big " << big << " type " << c.type;
        }
    }
}

TEST(FetchStripArray, ShortAndLongFormsInBothOrders) {
    // 65000 and 60000 are above 32767, so a SHORT read as signed would show up as a wrong value.
    struct Case {
        const char *what;
        uint16_t type;
        std::vector<uint32_t> values;
    } cases[] = {
        {"one short in the entry", TIFF_SHORT, {513}},
        {"two shorts in the entry", TIFF_SHORT, {7, 65000}},
        {"shorts in the file", TIFF_SHORT, {1, 2, 60000, 4}},
        {"one long in the entry", TIFF_LONG, {0x01020304}},
        {"longs in the file", TIFF_LONG, {0x01020304, 9, 0xFFFFFFF0}},
    };
    for (bool big : {false, true}) {
        for (const Case &c : cases) {
            unsigned width = c.type == TIFF_SHORT ? 2 : 4;
            std::vector<uint8_t> packed = Pack(big, width, c.values);
            // TIFF keeps values in the entry when they take 4 bytes or fewer in all, so two SHORTs
            // or one LONG stay there and the entry holds an offset otherwise.
            bool inline_values = packed.size() <= 4;
            Handle h(big, FileWith(packed));
            uint32_t count = static_cast<uint32_t>(c.values.size());
            TIFFDirEntry e{TIFFTAG_STRIPOFFSETS, c.type, count,
                           inline_values ? Field(big, packed) : 16u};
            ASSERT_EQ(FetchStripArray(h.get(), &e, nullptr, count, BLOCK_OFFSETS), 1) << c.what;
            // The array has exactly count values, so a write past them would show under ASan.
            EXPECT_EQ(ArrayOf(h.get(), BLOCK_OFFSETS, count), Wide(c.values))
                << c.what << (big ? " MM" : " II");
        }
    }
}

// Writers that lay out more strips or tiles than the image has leave the
// extra values behind: the first ones are the image's, taken with a
// warning.  Whether the values are held in the entry depends on all of
// them, not on the ones taken: two LONGs lie in the file even when one is
// wanted.  BYTE arrays are taken as well.
TEST(FetchStripArray, TakesTheFirstOfMoreValuesThanStrips) {
    // strips is how many values the image needs, which here is fewer than the entry has.
    struct Case {
        const char *what;
        uint16_t type;
        std::vector<uint32_t> values;
        uint32_t strips;
    } cases[] = {
        {"two shorts in the entry for one strip", TIFF_SHORT, {513, 7}, 1},
        {"shorts in the file", TIFF_SHORT, {1, 2, 60000, 4}, 3},
        {"two longs in the file for one strip", TIFF_LONG, {0x01020304, 9}, 1},
        {"longs in the file", TIFF_LONG, {0x01020304, 9, 0xFFFFFFF0, 5, 6}, 2},
        {"bytes in the entry", TIFF_BYTE, {200, 1, 2}, 2},
        {"bytes in the file", TIFF_BYTE, {9, 8, 7, 6, 5, 4}, 5},
    };
    for (bool big : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (big ? " MM" : " II"));
            const unsigned width = c.type == TIFF_BYTE ? 1 : c.type == TIFF_SHORT ? 2 : 4;
            std::vector<uint8_t> packed = Pack(big, width, c.values);
            Handle h(big, FileWith(packed));
            const auto count = static_cast<uint32_t>(c.values.size());
            TIFFDirEntry e{TIFFTAG_TILEOFFSETS, c.type, count,
                           packed.size() <= 4 ? Field(big, packed) : 16u};
            ReportCollector reports;
            ASSERT_EQ(FetchStripArray(h.get(), &e, nullptr, c.strips, BLOCK_OFFSETS), 1)
                << reports.dump();
            // Only the first strips values count. Two SHORTs for one strip must give 513 in either
            // byte order, though the two share one 32-bit field.
            EXPECT_EQ(ArrayOf(h.get(), BLOCK_OFFSETS, c.strips),
                      Wide(std::vector<uint32_t>(c.values.begin(), c.values.begin() + c.strips)));
            ASSERT_EQ(reports.all().size(), 1u) << reports.dump();
            EXPECT_TRUE(reports.all()[0].warning);
            // The field name comes from the entry's tag: it reads TileOffsets although the array
            // is fetched as BLOCK_OFFSETS, the kind also used for strips.
            EXPECT_EQ(reports.all()[0].message,
                      "Count mismatch for field \"TileOffsets\"; expecting " +
                          std::to_string(c.strips) + ", got " + std::to_string(count));
        }
    }
}

// Any integer type, from the entry or the file, from any first value, and
// through more values than one read of the fetch's buffer takes.
TEST(FetchIntegers, WidensEachIntegerTypeFromEntryOrFile) {
    // 97 is odd, so i * 97 modulo 65536 differs for all 700 values, and data taken from the wrong
    // place or read twice shows.
    std::vector<uint32_t> many(700);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<uint32_t>(i * 97 % 65536);
    // first and n choose a window of the entry's values. {1, 255, 3, 4} with first 1 and n 3 gives
    // 255, 3, 4. The SHORT case starts at 3 and stops at 693 of 700, so it begins and ends inside
    // the array.
    struct Case {
        const char *what;
        uint16_t type;
        std::vector<uint32_t> values;
        uint32_t first, n;
    } cases[] = {
        {"bytes in the entry", TIFF_BYTE, {1, 255, 3, 4}, 1, 3},
        {"shorts in the entry", TIFF_SHORT, {65535, 2}, 0, 2},
        {"a long in the entry", TIFF_LONG, {0xFEDCBA98}, 0, 1},
        {"bytes in the file", TIFF_BYTE, {1, 2, 3, 4, 5}, 2, 3},
        {"shorts across reads", TIFF_SHORT, many, 3, 690},
        {"longs across reads", TIFF_LONG, many, 0, 700},
    };
    for (bool big : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (big ? " MM" : " II"));
            const unsigned width = c.type == TIFF_BYTE ? 1 : c.type == TIFF_SHORT ? 2 : 4;
            std::vector<uint8_t> packed = Pack(big, width, c.values);
            Handle h(big, FileWith(packed));
            TIFFDirEntry e{TIFFTAG_STRIPOFFSETS, c.type, static_cast<uint32_t>(c.values.size()),
                           packed.size() <= 4 ? Field(big, packed) : 16u};
            // Sized to exactly n, so that a memory checker would notice a write past the requested
            // values.
            std::vector<uint32_t> out(c.n);
            ASSERT_EQ(FetchIntegers(h.get(), &e, c.first, c.n, out.data()), 1);
            EXPECT_EQ(out, std::vector<uint32_t>(c.values.begin() + c.first,
                                                 c.values.begin() + c.first + c.n));
        }
    }
    // Past the entry's values, past the file, or not an integer type.
    Handle h(false, FileWith({1, 2, 3, 4, 5, 6}));
    // The first entry has 3 values, but 1 + 3 = 4 are asked for. The second needs 4 x 4 = 16 bytes
    // where the file has 6. The third has a type that is not an integer.
    struct Bad {
        TIFFDirEntry e;
        uint32_t first, n;
    } bad[] = {
        {{TIFFTAG_STRIPOFFSETS, TIFF_SHORT, 3, 16}, 1, 3},
        {{TIFFTAG_STRIPOFFSETS, TIFF_LONG, 4, 16}, 0, 4},
        {{TIFFTAG_STRIPOFFSETS, TIFF_RATIONAL, 1, 16}, 0, 1},
    };
    for (const Bad &c : bad) {
        ReportCollector reports;
        // Four is the largest n among these cases.
        uint32_t out[4];
        EXPECT_EQ(FetchIntegers(h.get(), &c.e, c.first, c.n, out), 0);
        EXPECT_TRUE(reports.has("fetch.tif", "Error fetching data for field \"StripOffsets\""))
            << reports.dump();
    }
}

TEST(FetchStripArray, RefusesCountsItCannotHold) {
    Handle h(false, FileWith(std::vector<uint8_t>(64, 0)));
    {
        ReportCollector reports;
        TIFFDirEntry e{TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 3, 16};
        // Too few values is an error, unlike too many: the fourth strip would have no byte count.
        EXPECT_EQ(FetchStripArray(h.get(), &e, nullptr, 4, BLOCK_BYTE_COUNTS), 0);
        EXPECT_TRUE(reports.has("fetch.tif",
                                "Count mismatch for field \"StripByteCounts\"; expecting 4, got 3"))
            << reports.dump();
        EXPECT_EQ(h.get()->dir.strip_byte_counts, nullptr);
    }
    {
        ReportCollector reports;
        // The division rounds down, so one more LONG than the quotient needs more than
        // FAR_HEAP_MAX bytes. The file is far too short as well, but the message tells that the
        // size is refused before any read.
        const uint32_t too_many = FAR_HEAP_MAX / 4 + 1;
        TIFFDirEntry e{TIFFTAG_STRIPOFFSETS, TIFF_LONG, too_many, 16};
        EXPECT_EQ(FetchStripArray(h.get(), &e, nullptr, too_many, BLOCK_OFFSETS), 0);
        EXPECT_TRUE(reports.has("No space for \"StripOffsets\" array")) << reports.dump();
        EXPECT_EQ(h.get()->dir.strip_offsets, nullptr);
    }
}

TEST(FetchStripArray, ReportsEachFailedAllocation) {
    // All the rounds share this handle, so an array left by one failure would be seen by the
    // checks of the next.
    Handle h(false, FileWith(Pack(false, 2, {1, 2, 3})));
    TIFFDirEntry e{TIFFTAG_STRIPOFFSETS, TIFF_SHORT, 3, 16};
    // The record's copy, the 64-bit values, then the temporary block for
    // the SHORT values.
    for (int32_t fault : {1, 2}) {
        ReportCollector reports;
        // The count starts here, so no far-heap allocation may slip in between this line and the
        // fetch.
        SetHeapFault(fault);
        EXPECT_EQ(FetchStripArray(h.get(), &e, nullptr, 3, BLOCK_OFFSETS), 0);
        ClearFaults();
        EXPECT_TRUE(reports.has("No space for \"StripOffsets\" array")) << reports.dump();
        // With fault 2 the record's copy had already been allocated, so it has to be given up
        // again. The record and the 64-bit values must either both exist or both be absent.
        EXPECT_EQ(h.get()->dir.strip_offsets, nullptr);
        EXPECT_EQ(h.get()->block_offsets.count, 0u);
    }
    {
        ReportCollector reports;
        // By the third allocation both arrays exist, and only the block for reading the SHORTs is
        // missing. That is why the message speaks of fetching and not of space for the array.
        SetHeapFault(3);
        EXPECT_EQ(FetchStripArray(h.get(), &e, nullptr, 3, BLOCK_OFFSETS), 0);
        ClearFaults();
        EXPECT_TRUE(reports.has("No memory to fetch field \"StripOffsets\"")) << reports.dump();
        // A failed fetch leaves no array behind that it did not fill: a
        // later read would take strips from memory nobody wrote.
        EXPECT_EQ(h.get()->dir.strip_offsets, nullptr);
        EXPECT_EQ(h.get()->block_offsets.count, 0u);
    }
}

TEST(FetchStripArray, ReadsTheLargestArrayInOneGo) {
    // As many strips as one far-heap block can hold.
    const uint32_t most = FAR_HEAP_MAX / 4;
    std::vector<uint32_t> values(most);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<uint32_t>(i * 7 + 1);
    Handle h(true, FileWith(Pack(true, 4, values)));
    TIFFDirEntry e{TIFFTAG_STRIPOFFSETS, TIFF_LONG, most, 16};
    ASSERT_EQ(FetchStripArray(h.get(), &e, nullptr, most, BLOCK_OFFSETS), 1);
    EXPECT_EQ(ArrayOf(h.get(), BLOCK_OFFSETS, most), Wide(values));
}

TEST(FetchPerSampleShorts, AcceptsOneValueOrEqualValuesOnly) {
    // message is null where the call must succeed. One value stands for all samples; otherwise the
    // count has to match the samples and the values have to be equal.
    struct Case {
        const char *what;
        uint16_t samples;
        std::vector<uint32_t> values;
        int16_t result;
        const char *message;
        uint32_t at = 16; // where values that do not fit the entry are
    } cases[] = {
        {"one value for three samples", 3, {8}, 1, nullptr},
        {"two values for three samples",
         3,
         {8, 8},
         0,
         "Incorrect count 2 for field \"BitsPerSample\""},
        {"two equal values in the entry", 2, {16, 16}, 1, nullptr},
        {"three equal values in the file", 3, {8, 8, 8}, 1, nullptr},
        {"different values",
         3,
         {8, 8, 16},
         0,
         "Cannot handle different per-sample values for field \"BitsPerSample\""},
        {"two different values in the entry",
         2,
         {8, 4},
         0,
         "Cannot handle different per-sample values for field \"BitsPerSample\""},
        {"values past the end of the file",
         3,
         {8, 8, 8},
         0,
         "Error fetching data for field \"BitsPerSample\"",
         0x7FFFFFF0},
    };
    for (bool big : {false, true}) {
        for (const Case &c : cases) {
            std::vector<uint8_t> packed = Pack(big, 2, c.values);
            Handle h(big, FileWith(packed), c.samples);
            // at matters only for values too long for the entry. In the last case it points far
            // past the end of the file, so the read itself has to fail.
            TIFFDirEntry e{TIFFTAG_BITSPERSAMPLE, TIFF_SHORT,
                           static_cast<uint32_t>(c.values.size()),
                           packed.size() <= 4 ? Field(big, packed) : c.at};
            ReportCollector reports;
            uint32_t value = 0;
            EXPECT_EQ(FetchPerSampleShorts(h.get(), &e, &value), c.result) << c.what;
            if (c.message != nullptr) {
                EXPECT_TRUE(reports.has("fetch.tif", c.message)) << c.what << "\n"
                                                                 << reports.dump();
            } else {
                // The value is looked at only on success; a refused call makes no promise about
                // it.
                EXPECT_EQ(value, c.values[0]) << c.what;
                EXPECT_TRUE(reports.all().empty()) << reports.dump();
            }
        }
    }
}

TEST(FetchRational, DividesUnsignedAndFallsBackToOne) {
    // 3,000,000,000 does not fit a signed 32-bit int. Read as signed it would be -1,294,967,296,
    // and the quotient about -1295 instead of 3000.
    struct Case {
        uint32_t numerator;
        uint32_t denominator;
        double value;
        const char *message;
    } cases[] = {
        {300, 1, 300.0, nullptr},
        {3000000000u, 1000000, 3000.0, nullptr},
        {72, 0, 1.0, "XResolution: Rational with zero denominator"},
    };
    for (bool big : {false, true}) {
        for (const Case &c : cases) {
            Handle h(big, FileWith(Pack(big, 4, {c.numerator, c.denominator})));
            TIFFDirEntry e{TIFFTAG_XRESOLUTION, TIFF_RATIONAL, 1, 16};
            ReportCollector reports;
            // A zero denominator gives 1.0, and so does a failed read below, so a caller cannot
            // tell either from a true ratio of 1 by the value.
            EXPECT_DOUBLE_EQ(FetchRational(h.get(), &e), c.value);
            if (c.message != nullptr) {
                EXPECT_TRUE(reports.has(c.message)) << reports.dump();
            }
        }
    }
    // A RATIONAL is two LONGs, 8 bytes, and the file has only 3 from offset 16 on.
    Handle h(false, FileWith({1, 2, 3}));
    TIFFDirEntry past_end{TIFFTAG_YRESOLUTION, TIFF_RATIONAL, 1, 16};
    ReportCollector reports;
    EXPECT_DOUBLE_EQ(FetchRational(h.get(), &past_end), 1.0);
    // The image is read without its resolution, so the failure is a warning.
    ASSERT_EQ(reports.warnings().size(), 1u) << reports.dump();
    EXPECT_EQ(reports.warnings()[0].message, "Error fetching data for field \"YResolution\"");
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
}

TEST(FetchString, ShortStringsComeFromTheEntryLongerOnesFromTheFile) {
    for (bool big : {false, true}) {
        std::vector<uint8_t> abc = {'a', 'b', 'c', 0};
        Handle h(big, FileWith({'h', 'e', 'l', 'l', 'o', 0}));
        char buf[8] = {};
        // The count of 4 includes the NUL, so the whole string fits the entry. The buffer must
        // have room for count bytes.
        TIFFDirEntry in_entry{TIFFTAG_DOCUMENTNAME, TIFF_ASCII, 4, Field(big, abc)};
        ASSERT_EQ(FetchString(h.get(), &in_entry, buf), 1);
        EXPECT_STREQ(buf, "abc");
        // Clearing the buffer keeps the first result from passing as part of the second.
        std::memset(buf, 0, sizeof buf);
        TIFFDirEntry in_file{TIFFTAG_DOCUMENTNAME, TIFF_ASCII, 6, 16};
        ASSERT_EQ(FetchString(h.get(), &in_file, buf), 1);
        EXPECT_STREQ(buf, "hello");
    }
}

TEST(FetchData, SwapsByTypeAndFailsOnShortReadsAndEmptyValues) {
    Handle h(true, FileWith({0x12, 0x34, 0x56, 0x78}));
    uint16_t shorts[2] = {};
    TIFFDirEntry e{TIFFTAG_GRAYRESPONSECURVE, TIFF_SHORT, 2, 16};
    // The result is the number of bytes fetched, 2 values x 2 bytes, and not the number of values.
    EXPECT_EQ(FetchData(h.get(), &e, shorts), 4);
    EXPECT_EQ(shorts[0], 0x1234);
    EXPECT_EQ(shorts[1], 0x5678);

    ReportCollector reports;
    TIFFDirEntry empty{TIFFTAG_GRAYRESPONSECURVE, TIFF_SHORT, 0, 16};
    // An empty entry returns 0 just as a failure does, but without a report.
    EXPECT_EQ(FetchData(h.get(), &empty, shorts), 0);
    EXPECT_TRUE(reports.all().empty()) << reports.dump();

    // A field the image needs fails with an error; one it is decoded
    // without (a response curve) with a warning, the same text.
    uint16_t more[4] = {};
    // Four SHORTs need 8 bytes, and the file has 4 from offset 16 on.
    TIFFDirEntry past_end{TIFFTAG_COLORMAP, TIFF_SHORT, 4, 16};
    EXPECT_EQ(FetchData(h.get(), &past_end, more), 0);
    EXPECT_TRUE(reports.has("fetch.tif", "Error fetching data for field \"ColorMap\""))
        << reports.dump();
    EXPECT_EQ(reports.errors().size(), 1u) << reports.dump();
    // Without this the counts below would include the error from the ColorMap attempt.
    reports.clear();
    // Nothing but the tag changes, so the choice between error and warning must rest on the tag.
    past_end.tag = TIFFTAG_GRAYRESPONSECURVE;
    EXPECT_EQ(FetchData(h.get(), &past_end, more), 0);
    ASSERT_EQ(reports.warnings().size(), 1u) << reports.dump();
    EXPECT_EQ(reports.warnings()[0].message, "Error fetching data for field \"GrayResponseCurve\"");
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
}

TEST(MissingRequired, NamesTheField) {
    Handle h(false, {0});
    ReportCollector reports;
    // The name is passed as text because a missing field has no entry to take a tag from.
    MissingRequired(h.get(), "StripOffsets");
    EXPECT_TRUE(
        reports.has("fetch.tif", "TIFF directory is missing required \"StripOffsets\" field"));
}

} // namespace
