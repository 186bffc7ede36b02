// tif_wide_test.cpp - images past the module's 16-bit widths, written and read through a handle
// opened wide, and what the module's own operations make of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pavrot.h"
#include "pavrot.hpp"
#include "pavrot_ops.h"
#include "reports.h"
#include "temp_files.h"
#include "tiff_builder.h"

namespace {

// One image shape under test. A row is `width` pixels of `samples` interleaved values of `bits`
// bits each, packed without gaps and rounded up to whole bytes.
struct Size {
    const char *name;
    uint32_t width;
    uint32_t length;
    uint16_t bits;
    uint16_t samples;
};

// Across the 65535-pixel sides and the 32767-byte rows.
const Size kSizes[] = {
    {"W65535", 65535, 3, 8, 1},        {"W65536", 65536, 3, 8, 1},
    {"W70000", 70000, 3, 8, 1},        {"W70000Bilevel", 70000, 3, 1, 1},
    {"W70000Gray16", 70000, 3, 16, 1}, {"L70000", 3, 70000, 8, 1},
    {"W65535Bilevel", 65535, 3, 1, 1}, {"L70000Bilevel", 40, 70000, 1, 1},
    {"Row32767", 32767, 2, 8, 1},      {"Row32768", 32768, 2, 8, 1},
    {"Row100000Rgba", 25000, 2, 8, 4}, {"Row100000", 100000, 2, 8, 1},
};

// One way of coding the image. `predictor` goes into the file as the Predictor tag: 1 codes the
// values as they are, 2 codes each as its difference from the pixel to its left.
struct Codec {
    const char *name;
    uint16_t compression;
    uint16_t predictor;
    // Matched against `bits == 1` in Cases(), so it works both ways: a codec marked true gets just
    // the 1-bit sizes, and one marked false never gets them.
    bool bilevel_only;
};

const Codec kCodecs[] = {
    {"None", COMPRESSION_NONE, 1, false},
    {"PackBits", COMPRESSION_PACKBITS, 1, false},
    {"LZW", COMPRESSION_LZW, 1, false},
    {"LZWDifferencing", COMPRESSION_LZW, 2, false},
    {"Deflate", COMPRESSION_ADOBE_DEFLATE, 1, false},
    {"DeflateDifferencing", COMPRESSION_ADOBE_DEFLATE, 2, false},
    {"Zstd", COMPRESSION_ZSTD, 1, false},
    {"ZstdDifferencing", COMPRESSION_ZSTD, 2, false},
    {"ModifiedHuffman", COMPRESSION_CCITTRLE, 1, true},
    {"FaxGroup3", COMPRESSION_CCITTFAX3, 1, true},
    {"FaxGroup4", COMPRESSION_CCITTFAX4, 1, true},
};

struct Case {
    Size size;
    Codec codec;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by name
// instead of dumping the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.size.name << "_" << c.codec.name;
}

// Pairs sizes with codecs by depth rather than taking the full product. The nine 8-bit and 16-bit
// sizes go with the eight general codecs and the three 1-bit sizes with the three fax codecs: 9 *
// 8 + 3 * 3 = 81 cases.
std::vector<Case> Cases() {
    std::vector<Case> out;
    for (const Size &s : kSizes)
        for (const Codec &c : kCodecs)
            if ((s.bits == 1) == c.bilevel_only) out.push_back({s, c});
    return out;
}

// Rounds a row up to whole bytes: 65535 one-bit pixels make (65535 + 7) / 8 = 8192 bytes. Widening
// the width first keeps the product in 64 bits.
uint64_t RowBytes(const Size &s) {
    return (uint64_t{s.width} * s.bits * s.samples + 7) / 8;
}

// Looks at the sides alone, not at the size of a row. Row100000Rgba is 25000 pixels wide, so it
// counts as within the module although its rows take 100000 bytes; the round trip test handles
// that limit separately.
bool BeyondModule(const Size &s) {
    return s.width > 65535 || s.length > 65535;
}

// Runs, ramps and noise; each row differs from the others.
std::vector<uint8_t> Image(const Size &s) {
    const uint64_t row_bytes = RowBytes(s);
    std::vector<uint8_t> out(row_bytes * s.length);
    // A fixed seed, so Image() gives the same bytes on each call and a failing case can be
    // repeated.
    uint32_t x = 12345;
    for (uint64_t i = 0; i < out.size(); i++) {
        const uint64_t row = i / row_bytes, at = i % row_bytes;
        // The generator steps for each byte, whether or not the byte uses it, and relies on
        // unsigned 32-bit wraparound. The noise below takes the top byte, because the low bits of
        // such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        // The kind of content changes every 997 bytes, and its start shifts by one kind per row.
        // Byte 0 of row 0 gives 0, noise; byte 1000 of row 0 gives 1, a run; byte 0 of row 2 gives
        // 2, a ramp.
        switch ((at / 997 + row) % 3) {
        case 0:
            out[i] = static_cast<uint8_t>(x >> 24);
            break;
        case 1:
            out[i] = static_cast<uint8_t>(row * 31);
            break;
        default:
            out[i] = static_cast<uint8_t>(at * 3 + row);
            break;
        }
    }
    // Overwrites the whole buffer with blocks of solid bytes. With 8750-byte rows, bytes 0 to 210
    // of the first row are 0xFF, the next three blocks of 211 are 0, and byte 844 starts 0xFF
    // again since 844 / 211 = 4. Adding the row number shifts the pattern from row to row.
    if (s.bits == 1) // no noise for the fax codes: long runs, as on a page
        for (uint64_t i = 0; i < out.size(); i++)
            out[i] = (i / 211 + i / row_bytes) % 4 == 0 ? 0xFF : 0x00;
    return out;
}

// The type and value of a tag's entry in the first directory of a file in
// this host's byte order (as the library writes): 0 when absent.
struct Entry {
    // Zero is not a TIFF field type, so a type left at 0 tells an absent tag from one whose value
    // is 0.
    uint16_t type = 0;
    uint32_t value = 0;
};

// Reads the bytes directly instead of through the library, so a mistake shared by its writer and
// reader would still show. The file must be complete and in host byte order: offsets are followed
// without range checks and nothing is swapped. The copies with memcpy allow for fields that are
// not aligned.
Entry FirstDirectoryEntry(const std::vector<uint8_t> &file, uint16_t tag) {
    Entry e;
    uint32_t at = 0;
    // Bytes 4 to 7 of the header hold the offset of the first directory, so after an update this
    // follows the link as it then stands.
    std::memcpy(&at, file.data() + 4, 4);
    uint16_t n = 0;
    std::memcpy(&n, file.data() + at, 2);
    for (uint16_t i = 0; i < n; i++) {
        // A directory is a 2-byte count followed by 12-byte entries: tag at 0, type at 2, number
        // of values at 4, and the value or its offset at 8.
        const uint8_t *p = file.data() + at + 2 + 12 * i;
        uint16_t t = 0;
        std::memcpy(&t, p, 2);
        if (t != tag) continue;
        std::memcpy(&e.type, p + 2, 2);
        // A single SHORT fills just the first two bytes of the 4-byte value field. Reading all
        // four would mix in the unused half, and on a big-endian host would put the value in the
        // wrong half.
        if (e.type == TIFF_SHORT) {
            uint16_t v = 0;
            std::memcpy(&v, p + 8, 2);
            e.value = v;
        } else {
            std::memcpy(&e.value, p + 8, 4);
        }
    }
    return e;
}

// Runs one size with one codec. The heap block count is compared around the whole test body, so
// the early return for refused lines is checked for leaks as well.
class WideRoundTrip : public ::testing::TestWithParam<Case> {
  protected:
    // SetUp runs after the members are constructed and TearDown before they are destroyed, so
    // blocks held by the fixture itself do not enter the difference.
    void SetUp() override { blocks_ = FarBlocksInUse(); }
    void TearDown() override {
        EXPECT_EQ(FarBlocksInUse(), blocks_) << "a block outlived its handle";
    }

    // Writes the image in two bands, the first of one row.
    bool Write(const std::string &path, std::vector<uint8_t> image) {
        // The image is taken by value, so the caller compares what it reads back with a copy that
        // this write cannot have touched.
        const Case &c = GetParam();
        TIFF *tif = TIFFOpenWith(path.c_str(), "w", PAVROT_OPEN_WIDE);
        if (tif == nullptr) return false;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.size.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.size.length);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.size.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.size.samples);
        // In TIFF, 2 is RGB and 1 is gray with 0 as black. Four samples count as RGB with one
        // extra sample.
        TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, c.size.samples >= 3 ? 2 : 1);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, c.codec.compression);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, c.codec.predictor);
        // Strips of about 256 KB, so that a long image has many.
        const uint64_t rows = (256u << 10) / RowBytes(c.size) + 1;
        // The added 1 keeps the count above zero even for a row longer than 256 KB. Rows of 140000
        // bytes give 262144 / 140000 + 1 = 2 per strip, so three rows need two strips; 5-byte rows
        // give 52429 per strip, so 70000 rows also need two.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rows));
        const uint64_t row_bytes = RowBytes(c.size);
        // The second band continues at row 1, right behind the first in memory, and is skipped if
        // the first fails. Splitting the image here makes the writer carry a partly filled strip
        // from one call to the next whenever a strip holds more than one row.
        bool ok = TIFFWriteRows(tif, image.data(), row_bytes, 0, 1, 0) == 1 &&
                  TIFFWriteRows(tif, image.data() + row_bytes, image.size() - row_bytes, 1,
                                c.size.length - 1, 0) == 1;
        // The flush comes before `&& ok`, so it runs even after a failed write. Flushing ahead of
        // the close lets a failure in the last strip reach the return value, as the close's own
        // outcome is not looked at.
        ok = TIFFFlush(tif) == 1 && ok;
        TIFFClose(tif);
        return ok;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    ReportCollector reports_;
    TempDir dir_;
    int32_t blocks_ = 0;
};

// Every codec whose format allows the size writes it through the wide
// interface and reads it back whole, as one band and row by row; the
// module's operations open or refuse the same file with today's messages.
TEST_P(WideRoundTrip, WritesAndReadsBackAcrossTheModuleWidths) {
    const Case &c = GetParam();
    const std::string path = dir_.path("wide.tif");
    const std::vector<uint8_t> image = Image(c.size);
    if (c.codec.bilevel_only && c.size.width > 65535) {
        // The fax codes keep colour changes of a line in 16 bits: such
        // lines are refused by the codec, by name.
        EXPECT_FALSE(Write(path, image));
        EXPECT_TRUE(reports_.has(path, "FaxPreEncode: Lines of " + std::to_string(c.size.width) +
                                           " pixels cannot be coded, 1 to 65535 can"))
            << reports_.dump();
        // There is no image to read back after the refusal; TearDown still checks that the failed
        // write released its blocks.
        return;
    }
    ASSERT_TRUE(Write(path, image)) << reports_.dump();
    ASSERT_TRUE(reports_.errors().empty()) << reports_.dump();

    // Sides that 16 bits hold are SHORT, as the module writes them; the
    // others are LONG.
    const std::vector<uint8_t> file = ReadWholeFile(path);
    // Checks both sides of the limit: 65535 must come out as SHORT and 65536 as LONG. The two
    // sides are judged separately, so a 70000 x 3 image has a LONG width and a SHORT length.
    for (auto [tag, value] : {std::pair{TIFFTAG_IMAGEWIDTH, c.size.width},
                              std::pair{TIFFTAG_IMAGELENGTH, c.size.length}}) {
        Entry e = FirstDirectoryEntry(file, static_cast<uint16_t>(tag));
        EXPECT_EQ(e.type, value > 65535 ? TIFF_LONG : TIFF_SHORT) << "tag " << tag;
        EXPECT_EQ(e.value, value) << "tag " << tag;
    }

    TIFF *tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports_.dump();
    TIFFGeometry g{};
    ASSERT_EQ(TIFFGetGeometry(tif, &g), 1);
    EXPECT_EQ(g.width, c.size.width);
    EXPECT_EQ(g.length, c.size.length);
    EXPECT_EQ(g.row_bytes, RowBytes(c.size));
    EXPECT_EQ(g.compression, c.codec.compression);
    // The flag follows the sides and not the row size, so Row100000Rgba expects 0 here although
    // its rows are far too wide for the scanline reader.
    EXPECT_EQ(g.beyond_record, BeyondModule(c.size) ? 1 : 0);
    if (BeyondModule(c.size)) {
        // A loop written for the module finds an empty image.
        EXPECT_EQ(tif->dir.image_width, 0);
        EXPECT_EQ(tif->dir.image_length, 0);
        EXPECT_EQ(tif->scanline_size, 0);
    } else {
        EXPECT_EQ(tif->dir.image_width, c.size.width);
        EXPECT_EQ(tif->dir.image_length, c.size.length);
    }

    // The 8 extra bytes are included in the size passed to the read below. The read therefore has
    // to stop at the rows asked for, not at the end of the buffer, for the 0xEE behind the image
    // to survive.
    std::vector<uint8_t> got(image.size() + 8, 0xEE);
    ASSERT_EQ(TIFFReadRows(tif, got.data(), got.size(), 0, c.size.length, 0), 1) << reports_.dump();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin())) << "the image differs";
    EXPECT_EQ(got[image.size()], 0xEE) << "a byte past the rows was written";
    // Back to the first row, then on in order: the strip starts again.
    const uint64_t row_bytes = RowBytes(c.size);
    std::vector<uint8_t> one(row_bytes);
    // The read above ended on the last row, so asking for row 0 goes backwards. Every size has at
    // least two rows, so row 1 is always there.
    for (uint32_t r : {0u, 1u}) {
        ASSERT_EQ(TIFFReadRows(tif, one.data(), one.size(), r, 1, 0), 1) << reports_.dump();
        EXPECT_TRUE(std::equal(one.begin(), one.end(), image.begin() + r * row_bytes))
            << "row " << r;
    }
    TIFFClose(tif);

    // The module's own road.
    tif = TIFFOpen(path.c_str(), "r");
    if (BeyondModule(c.size)) {
        EXPECT_EQ(tif, nullptr);
        const bool wide = c.size.width > 65535;
        // No size has both sides past the limit, so the message names the one that is: "70000: Bad
        // value for "ImageLength"" for L70000, and the width for the others.
        const std::string message = std::to_string(wide ? c.size.width : c.size.length) +
                                    ": Bad value for \"" + (wide ? "ImageWidth" : "ImageLength") +
                                    "\"";
        EXPECT_TRUE(reports_.has(path, message)) << reports_.dump();
    } else {
        ASSERT_NE(tif, nullptr) << reports_.dump();
        std::vector<uint8_t> row(row_bytes + 8);
        // Here the sides fit, so the file opens, and the row size alone decides. Row32767 still
        // reads as a scanline; Row32768 is refused one byte later, and W65535 too, while
        // W65535Bilevel needs only 8192 bytes and reads.
        if (row_bytes <= PAVROT_MAX_SCANLINE_BYTES) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1) << reports_.dump();
            EXPECT_TRUE(std::equal(image.begin(), image.begin() + row_bytes, row.begin()));
        } else {
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), -1);
            EXPECT_TRUE(reports_.has(path, "Rows of " + std::to_string(row_bytes) +
                                               " bytes are wider than the 32767 bytes a "
                                               "scanline may hold"))
                << reports_.dump();
        }
        TIFFClose(tif);
    }
}

// Names such as "W70000_LZW" join the two tables' labels. GoogleTest accepts only letters, digits
// and underscores and wants each name once, so new labels must keep to that.
INSTANTIATE_TEST_SUITE_P(SizesAndCodecs, WideRoundTrip, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &p) {
                             return std::string(p.param.size.name) + "_" + p.param.codec.name;
                         });

} // namespace

namespace {

// A 70000 x 3 gray image, uncompressed, written through a wide handle.
std::string WriteWideGray(const TempDir &dir, const char *name) {
    // Shared by the tests that need a wide file but do not care how it is coded. It checks with
    // EXPECT because ASSERT macros return without a value and so cannot be used in a function that
    // returns a string.
    const std::string path = dir.path(name);
    TIFF *tif = TIFFOpenWith(path.c_str(), "w", PAVROT_OPEN_WIDE);
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 70000u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    std::vector<uint8_t> rows(3 * 70000u);
    // The count runs on across rows, and 70000 is not a multiple of 251, so each row starts on
    // another value: 0, then 70000 % 251 = 222, then 140000 % 251 = 193. The first byte read thus
    // tells which row arrived.
    for (size_t i = 0; i < rows.size(); i++)
        rows[i] = static_cast<uint8_t>(i % 251);
    EXPECT_EQ(TIFFWriteRows(tif, rows.data(), rows.size(), 0, 3, 0), 1);
    TIFFClose(tif);
    return path;
}

// Each wrong call of the wide operations is refused with its message and
// leaves the handle usable.
TEST(WideCalls, AreRefusedWithAMessage) {
    ReportCollector reports;
    TempDir dir;
    const std::string path = WriteWideGray(dir, "calls.tif");
    TIFF *tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports.dump();
    std::vector<uint8_t> buf(2 * 70000u);
    // In the range cases the message names the band's last row: rows 2 and 3 give 3. For the
    // wrapping band, 1 + 0xFFFFFFFF is 0 in 32 bits, so a plain comparison of that sum with the
    // length would let it through; its last row is 4294967295. The short buffer lacks one byte of
    // 2 * 70000.
    struct Call {
        const char *what;
        uint64_t size;
        uint32_t row, rows;
        const char *message;
    } calls[] = {
        {"a row past the image", buf.size(), 3, 1, "3: Row out of range, max 3"},
        {"a band past the image", buf.size(), 2, 2, "3: Row out of range, max 3"},
        {"a band that wraps the row number", buf.size(), 1, 0xFFFFFFFFu,
         "4294967295: Row out of range, max 3"},
        {"a buffer one byte short", 2 * 70000u - 1, 0, 2,
         "Buffer of 139999 bytes is too small for 2 rows of 70000 bytes"},
    };
    for (const Call &c : calls) {
        // The first two calls expect the same text, so without this the second would pass on the
        // report left by the first.
        reports.clear();
        EXPECT_EQ(TIFFReadRows(tif, buf.data(), c.size, c.row, c.rows, 0), 0) << c.what;
        EXPECT_TRUE(reports.has(path, c.message)) << c.what << ": " << reports.dump();
    }
    // The module's scanline reader has no row of this directory to give.
    reports.clear();
    // This reader signals failure with -1, whereas TIFFReadRows returns 0.
    EXPECT_EQ(TIFFReadScanline(tif, buf.data(), 0, 0), -1);
    EXPECT_TRUE(reports.has(path, "70000: Bad value for \"ImageWidth\"")) << reports.dump();
    reports.clear();
    // The same handle must still work after the refused calls. Rows 1 and 2 fill the buffer
    // exactly, and the first byte below is 222, the start of row 1.
    ASSERT_EQ(TIFFReadRows(tif, buf.data(), buf.size(), 1, 2, 0), 1) << reports.dump();
    EXPECT_EQ(buf[0], 70000u % 251);
    EXPECT_EQ(TIFFGetGeometry(tif, nullptr), 0);
    TIFFClose(tif);
}

// The C++ layer: File::wide, the geometry, rows into spans, and a writer of
// 32-bit geometry.
TEST(WideCpp, WritesAndReadsAWideImage) {
    TempDir dir;
    const std::string path = dir.path("cpp.tif");
    // Two rows of 100000 RGB pixels, 300000 bytes each. The width alone puts the image past the
    // 16-bit record.
    std::vector<uint8_t> image(2 * 100000u * 3);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i * 13 / 7);
    {
        auto w = pavrot::Writer::wide(path);
        w.field(TIFFTAG_IMAGEWIDTH, uint32_t{100000})
            .field(TIFFTAG_IMAGELENGTH, uint32_t{2})
            .field(TIFFTAG_BITSPERSAMPLE, 8)
            .field(TIFFTAG_SAMPLESPERPIXEL, 3)
            .field(TIFFTAG_PHOTOMETRICINTERPRETATION, 2)
            .field(TIFFTAG_PLANARCONFIGURATION, 1)
            .field(TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // The rows go in through both calls, one by `row` and the next by `rows`, and must join up
        // without a gap in the read below.
        w.row(std::span<const uint8_t>(image).first(300000));
        w.rows(std::span<const uint8_t>(image).subspan(300000), 1);
        w.close();
    }
    auto f = pavrot::File::wide(path);
    EXPECT_TRUE(f.is_wide());
    const TIFFGeometry g = f.geometry();
    EXPECT_EQ(g.width, 100000u);
    EXPECT_EQ(g.length, 2u);
    EXPECT_EQ(g.row_bytes, 300000u);
    EXPECT_EQ(g.beyond_record, 1);
    EXPECT_EQ(f.width(), 0); // the record's 16-bit field
    std::vector<uint8_t> got(image.size());
    f.read_rows(got, 0, 2);
    EXPECT_EQ(got, image);
    // Written out as try and catch, because EXPECT_THROW checks just the type and the message
    // matters here too. If nothing is thrown, ADD_FAILURE records it and the test goes on.
    try {
        f.read_rows(std::span<uint8_t>(got).first(10), 0, 1);
        ADD_FAILURE() << "a short span was taken";
    } catch (const pavrot::Error &e) {
        EXPECT_STREQ(e.what(), "Buffer of 10 bytes is too small for 1 rows of 300000 bytes");
    }
    // Without the flag the same file does not open.
    EXPECT_THROW(pavrot::File{path}, pavrot::Error);
}

} // namespace

namespace {

// Codecs whose own format cannot hold a side refuse it by name, through
// the wide interface as well.
TEST(WideCodecLimits, FormatsThatCannotHoldASideRefuseIt) {
    // The WebP case has sides that fit in 16 bits and the JPEG case a width that does not, so the
    // refusal has to come from the codec's own limit and not from the size of the record.
    const struct {
        const char *name;
        uint16_t compression;
        uint32_t width, length;
        uint16_t samples;
        const char *message;
    } cases[] = {
        {"WebP", COMPRESSION_WEBP, 25000, 2, 4,
         "WEBPPreEncode: WebP pictures are at most 16383 pixels wide, not 25000"},
        {"JPEG", COMPRESSION_JPEG, 70000, 2, 1,
         "JPEGPreEncode: Maximum supported image dimension is 65500 pixels at scanline 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReportCollector reports;
        TempDir dir;
        const std::string path = dir.path("limit.tif");
        TIFF *tif = TIFFOpenWith(path.c_str(), "w", PAVROT_OPEN_WIDE);
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.length);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, c.samples >= 3 ? 2 : 1);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
        std::vector<uint8_t> rows(size_t{c.width} * c.samples * c.length, 0x80);
        // The setup calls above go unchecked because the refusal is expected only here, when the
        // first rows reach the codec.
        EXPECT_EQ(TIFFWriteRows(tif, rows.data(), rows.size(), 0, c.length, 0), 0);
        EXPECT_TRUE(reports.has(path, c.message)) << reports.dump();
        // Has to come before TIFFClose, which would otherwise still treat the handle as one being
        // written.
        tif->mode = 0; // nothing of the refused image is flushed
        TIFFClose(tif);
    }
}

} // namespace

namespace {

// Files from other writers: sides as LONG in either byte order, read
// through a wide handle, refused by TIFFOpen as today.
TEST(WideFiles, OfEitherByteOrderReadAndAreRefusedByTheModule) {
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "MM" : "II");
        ReportCollector reports;
        TempDir dir;
        const std::string path = dir.path("built.tif");
        std::vector<uint8_t> strip(70000u * 2);
        // The samples are single bytes, so the strip is the same in both byte orders and only the
        // header and directory differ between the two rounds.
        for (size_t i = 0; i < strip.size(); i++)
            strip[i] = static_cast<uint8_t>(i / 3);
        TiffBuilder b(big_endian);
        // The width is LONG and the length SHORT, so the reader has to go by each entry's own type
        // and not assume one for both sides.
        b.entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {70000})
            .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {2})
            .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {1})
            .strips({strip});
        b.write(path);
        TIFF *tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
        ASSERT_NE(tif, nullptr) << reports.dump();
        TIFFGeometry g{};
        TIFFGetGeometry(tif, &g);
        EXPECT_EQ(g.width, 70000u);
        EXPECT_EQ(g.length, 2u);
        std::vector<uint8_t> got(strip.size());
        ASSERT_EQ(TIFFReadRows(tif, got.data(), got.size(), 0, 2, 0), 1) << reports.dump();
        EXPECT_EQ(got, strip);
        TIFFClose(tif);
        EXPECT_EQ(TIFFOpen(path.c_str(), "r"), nullptr);
        EXPECT_TRUE(reports.has(path, "70000: Bad value for \"ImageWidth\"")) << reports.dump();
    }
}

// A wide file updated on "r+" keeps its sides: the directory written back
// holds them as LONG, and the rows still read.
TEST(WideFiles, UpdatedInPlaceKeepTheirSides) {
    ReportCollector reports;
    TempDir dir;
    const std::string path = WriteWideGray(dir, "update.tif");
    TIFF *tif = TIFFOpenWith(path.c_str(), "r+", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ARTIST, "someone"), 1);
    TIFFClose(tif);
    // Looked at only after the close, so that errors from writing the directory back are included.
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    const Entry width = FirstDirectoryEntry(ReadWholeFile(path), TIFFTAG_IMAGEWIDTH);
    EXPECT_EQ(width.type, TIFF_LONG);
    EXPECT_EQ(width.value, 70000u);
    tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports.dump();
    char *artist = nullptr;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_ARTIST, &artist), 1);
    EXPECT_STREQ(artist, "someone");
    TIFFGeometry g{};
    TIFFGetGeometry(tif, &g);
    EXPECT_EQ(g.width, 70000u);
    std::vector<uint8_t> row(70000);
    // Reads the last row, which should start with 140000 % 251 = 193 if the update left the strip
    // data and its offsets intact.
    ASSERT_EQ(TIFFReadRows(tif, row.data(), row.size(), 2, 1, 0), 1) << reports.dump();
    EXPECT_EQ(row[0], static_cast<uint8_t>(2 * 70000u % 251));
    TIFFClose(tif);
}

} // namespace

namespace {

// A tiled image wider than the band of tiles can hold is read straight
// from its tiles: bands on and across tile rows, and single rows, give the
// image's rows, with the tiles past its right edge cut.
TEST(WideTiles, RowsOfAnImageWiderThanTheBandReadFromTheTiles) {
    for (uint16_t bits : {uint16_t{8}, uint16_t{1}}) {
        SCOPED_TRACE(bits);
        ReportCollector reports;
        TempDir dir;
        const uint32_t width = 70000, length = 20, tw = 256, tl = 16;
        // 70000 pixels need 274 tiles: 273 cover 69888, and the last holds 112 real columns out of
        // 256. 20 rows need two rows of tiles, the second with 4 real rows out of 16.
        const uint32_t across = (width + tw - 1) / tw, down = (length + tl - 1) / tl;
        const uint32_t tile_row_bytes = tw * bits / 8;
        // The 1-bit pattern has runs of 3 pixels, inverted on each row. As 3 does not divide 8,
        // the runs cross byte and tile edges, and a shift by a pixel or a row shows.
        auto pixel = [&](uint32_t x, uint32_t y) {
            return bits == 8 ? static_cast<uint8_t>(x * 7 + y * 13)
                             : static_cast<uint8_t>((x / 3 + y) % 2);
        };
        std::vector<std::vector<uint8_t>> tiles;
        for (uint32_t ty = 0; ty < down; ty++)
            for (uint32_t tx = 0; tx < across; tx++) {
                // Must start as zeros, since the 1-bit branch below only sets bits and never
                // clears them.
                std::vector<uint8_t> t(size_t{tile_row_bytes} * tl, 0);
                for (uint32_t y = 0; y < tl; y++)
                    for (uint32_t x = 0; x < tw; x++) {
                        // Past the image the tiles hold noise, which no row may show.
                        const uint8_t v = tx * tw + x < width && ty * tl + y < length
                                              ? pixel(tx * tw + x, ty * tl + y)
                                              : static_cast<uint8_t>(0xA5 >> (x % 8));
                        // 1-bit pixels are packed from the high bit down: x = 10 goes to byte 1 as
                        // 0x80 >> 2 = 0x20. Only the lowest bit of `v` counts, which also turns
                        // the noise byte into a mix of set and clear pixels.
                        if (bits == 8)
                            t[y * tile_row_bytes + x] = v;
                        else if (v & 1)
                            t[y * tile_row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                    }
                // Tiles are appended left to right and then top to bottom, the order in which TIFF
                // numbers them.
                tiles.push_back(t);
            }
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width})
            .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {length})
            .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {bits})
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {1})
            .entry(TIFFTAG_TILEWIDTH, TIFF_LONG, {tw})
            .entry(TIFFTAG_TILELENGTH, TIFF_LONG, {tl})
            .tiles(tiles);
        const std::string path = dir.path("tiled.tif");
        b.write(path);
        TIFF *tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
        ASSERT_NE(tif, nullptr) << reports.dump();
        const uint32_t row_bytes = (width * bits + 7) / 8;
        // Built from pixel() and not from the tiles, so it does not depend on how they were cut or
        // padded.
        auto expected = [&](uint32_t y) {
            std::vector<uint8_t> row(row_bytes, 0);
            for (uint32_t x = 0; x < width; x++)
                if (bits == 8)
                    row[x] = pixel(x, y);
                else if (pixel(x, y))
                    row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            return row;
        };
        // In order: a full row of tiles, the short one at the bottom, a band crossing from row 15
        // to 16, single rows inside and at the end, and the whole image. Some reads start before
        // the previous one ended, so the reader must also go back.
        const struct {
            uint32_t row, rows;
        } reads[] = {{0, 16}, {16, 4}, {10, 10}, {3, 1}, {19, 1}, {0, 20}};
        for (const auto &rd : reads) {
            std::vector<uint8_t> got(size_t{row_bytes} * rd.rows + 8, 0xEE);
            ASSERT_EQ(TIFFReadRows(tif, got.data(), got.size(), rd.row, rd.rows, 0), 1)
                << reports.dump();
            for (uint32_t k = 0; k < rd.rows; k++) {
                const auto want = expected(rd.row + k);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + k * row_bytes))
                    << "row " << rd.row + k << " of a read from " << rd.row;
            }
            // The size passed to the read includes the 8 guard bytes, so the row count has to be
            // what stops it.
            EXPECT_EQ(got[size_t{row_bytes} * rd.rows], 0xEE) << "a byte past the rows was written";
        }
        TIFFClose(tif);
    }
}

} // namespace
