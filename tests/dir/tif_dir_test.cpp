// tif_dir_test.cpp - the directory record: defaults, release, row size, and setting and getting
// fields.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "handle_fixture.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_codec.h"
#include "tif_dir.h"
#include "tif_libframe.h"

namespace {

// Joins the two words into one mask with fields_set[1] as the high half, so field number n is bit
// n of the result. Field 33, for instance, is bit 1 of fields_set[1] and bit 33 here. One
// comparison against the mask then also shows that no other field was marked.
uint64_t FieldsSet(const TIFF *tif) {
    return (uint64_t{tif->dir.fields_set[1]} << 32) | tif->dir.fields_set[0];
}

// The one is widened before the shift, because shifting a 32-bit int by 32 or more is undefined
// and field numbers may lie in the second word. n must stay within 0 to 63.
uint64_t Bit(int n) {
    return uint64_t{1} << n;
}

// A plain function pointer carries no state, so the count lives at file scope. A test that reads
// it has to zero it first.
int cleanup_calls = 0;
void CountingCleanup(TIFF *) {
    cleanup_calls++;
}

// ---- DefaultDirectory, FreeDirectory, ScanlineSize ----

TEST(DefaultDirectory, ResetsEveryFieldAndSetsOnlyCompression) {
    MemoryHandle h;
    // Leftovers of an earlier directory must all go.
    std::memset(&h->dir, 0xA5, sizeof h->dir);
    // Only the dirty flag may go. The check below wants flags to equal TIFF_SWAB exactly, so the
    // handle's byte order survives a reset of the directory.
    h->flags = TIFF_DIRTY_DIR | TIFF_SWAB;
    int state_block = 0;
    // Any recognisable address will do here: the test only checks that DefaultDirectory leaves the
    // pointer alone.
    h->codec_state = &state_block;

    EXPECT_EQ(DefaultDirectory(h.get()), 1);

    // Members not listed below must come out as zero, the second word of fields_set included.
    TIFFDirectory expected{};
    expected.fill_order = 1;
    expected.bits_per_sample = 1;
    expected.threshholding = 1;
    expected.orientation = 1;
    expected.samples_per_pixel = 1;
    expected.predictor = 1;
    // The largest 32-bit value puts the whole image into one strip, whatever its length.
    expected.rows_per_strip = 0xFFFFFFFFu;
    expected.gray_response_unit = 2;
    expected.resolution_unit = 2;
    expected.color_response_unit = 2;
    expected.compression = COMPRESSION_NONE;
    // The other defaults are held with their bits clear, so a value in the record does not mean
    // that the field was set.
    expected.fields_set[0] = 1u << FIELD_COMPRESSION;
    // Comparing raw bytes covers members this test does not name, and a single 0xA5 left over from
    // the fill makes it fail.
    EXPECT_EQ(std::memcmp(&h->dir, &expected, sizeof expected), 0);
    EXPECT_EQ(h->dir.planar_config, 0);
    EXPECT_EQ(h->flags, TIFF_SWAB);
    EXPECT_EQ(h->decode_row, &DumpModeDecode);
    EXPECT_EQ(h->encode_row, &DumpModeEncode);
    EXPECT_EQ(h->seek, &DumpModeSeek);
    EXPECT_EQ(h->codec_state, &state_block);
    // state_block is declared after h and so dies before it. Without this line the handle would be
    // destroyed while pointing at a dead local.
    h->codec_state = nullptr;
}

TEST(FreeDirectory, ReleasesByBitsExceptStripArraysAndKeepsBits) {
    // Counted before the handle exists, so that the last check also covers the handle's own
    // destruction.
    const int32_t before = FarBlocksInUse();
    {
        MemoryHandle h;
        // The depth has to come first, since it decides how many values the curve and map calls
        // copy: 2 bits give 2^2 = 4, the length of curve.
        TIFFSetField(h.get(), TIFFTAG_BITSPERSAMPLE, 2);
        uint16_t curve[4] = {1, 2, 3, 4};
        ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_GRAYRESPONSECURVE, curve), 1);
        ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_COLORMAP, curve, curve, curve), 1);
        ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_SOFTWARE, "pavrot"), 1);
        ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_PAGENAME, "p1"), 1);
        // A string whose bit is clear is not the record's to free.
        char foreign[] = "not owned";
        // Stored directly rather than through TIFFSetField, which would copy the string and set
        // its bit.
        h->dir.artist = foreign;
        // The strip arrays are owned whatever their bits say.
        h->dir.strip_offsets = static_cast<uint32_t *>(FarAlloc(8));
        h->dir.strip_byte_counts = static_cast<uint32_t *>(FarAlloc(8));
        const uint64_t bits = FieldsSet(h.get());

        FreeDirectory(h.get());

        EXPECT_EQ(h->dir.gray_response_curve, nullptr);
        for (uint16_t *table : h->dir.color_map)
            EXPECT_EQ(table, nullptr);
        EXPECT_EQ(h->dir.software, nullptr);
        EXPECT_EQ(h->dir.page_name, nullptr);
        EXPECT_EQ(h->dir.artist, foreign);
        EXPECT_EQ(h->dir.strip_offsets, nullptr);
        EXPECT_EQ(h->dir.strip_byte_counts, nullptr);
        // The bits stay set although the pointers are now null, so after FreeDirectory a set bit
        // no longer promises data. DefaultDirectory is what clears them.
        EXPECT_EQ(FieldsSet(h.get()), bits);
        EXPECT_EQ(h->dir.bits_per_sample, 2);
        // The handle is still alive here, so the blocks were released by FreeDirectory itself and
        // not by the handle's destructor.
        EXPECT_EQ(FarBlocksInUse(), before);
        // foreign dies before h does, so the record must let go of it first.
        h->dir.artist = nullptr;
    }
    EXPECT_EQ(FarBlocksInUse(), before);
}

// bytes is the expected row size. planar 1 means the samples of a pixel lie together, 2 that each
// sample has its own plane.
struct RowCase {
    uint16_t bits, width, samples, planar;
    uint32_t bytes;
};

TEST(ScanlineSize, RoundsBitsUpAndCountsSamplesOnlyWhenContiguous) {
    // The size is bits times width, times samples if contiguous, rounded up to bytes. Nine 1-bit
    // pixels take (9 + 7) / 8 = 2 bytes; 8 x 100 x 3 = 2400 bits take 300 bytes, but 100 when
    // planar is 2. In the last case the bits divided by 8 are 2,147,418,112.5, rounded up. A
    // 32-bit product would keep only 4,294,443,012 bits and give 536,805,377 bytes.
    const RowCase cases[] = {
        {1, 1, 1, 1, 1},
        {1, 9, 1, 1, 2},
        {8, 100, 3, 1, 300},
        {8, 100, 3, 2, 100},
        {8, 100, 3, 0, 100}, // PlanarConfiguration never set by the host
        {16, 4096, 1, 1, 8192},
        {16, 4096, 4, 1, 32768},
        {1, 0, 1, 1, 0},
        // 17,179,344,900 bits: more than 32 bits hold, so no wrap to a small size.
        {65535, 65535, 4, 1, 2147418113u},
    };
    for (const RowCase &c : cases) {
        MemoryHandle h;
        // The members are written directly because TIFFSetField refuses a PlanarConfiguration of
        // 0. Their bits stay clear, so ScanlineSize has to work from the values alone.
        h->dir.bits_per_sample = c.bits;
        h->dir.image_width = c.width;
        h->dir.samples_per_pixel = c.samples;
        h->dir.planar_config = c.planar;
        EXPECT_EQ(ScanlineSize(h.get()), c.bytes) << c.bits << " bits, width " << c.width << ", "
                                                  << c.samples << " samples, planar " << c.planar;
    }
}

// ---- values by argument width ----

enum class Width { Short, ShortAsLong, Long };

// bit is the field number the tag must mark. Two tags may share one, as ImageWidth and ImageLength
// do. ShortAsLong stands for a field that is set from a 16-bit value but handed back as 32 bits.
struct ValueCase {
    uint16_t tag;
    Width width;
    int bit;
};

// Fills the given bytes with a marker, so that what TIFFGetField writes,
// and how many bytes, shows.
std::array<uint8_t, 8> Marked() {
    std::array<uint8_t, 8> out;
    // The widest value tried is 4 bytes, so at least 4 marker bytes have to survive each call and
    // an overrun shows.
    out.fill(0xEE);
    return out;
}

TEST(SetGetField, ScalarsKeepTheirWidthBothWays) {
    const ValueCase cases[] = {
        {TIFFTAG_SUBFILETYPE, Width::ShortAsLong, FIELD_SUBFILE_TYPE},
        {TIFFTAG_IMAGEWIDTH, Width::Short, FIELD_IMAGE_DIMENSIONS},
        {TIFFTAG_IMAGELENGTH, Width::Short, FIELD_IMAGE_DIMENSIONS},
        {TIFFTAG_PHOTOMETRICINTERPRETATION, Width::Short, FIELD_PHOTOMETRIC},
        {TIFFTAG_THRESHHOLDING, Width::Short, FIELD_THRESHHOLDING},
        {TIFFTAG_FILLORDER, Width::Short, FIELD_FILL_ORDER},
        {TIFFTAG_ORIENTATION, Width::Short, FIELD_ORIENTATION},
        {TIFFTAG_MINSAMPLEVALUE, Width::Short, FIELD_MIN_SAMPLE_VALUE},
        {TIFFTAG_MAXSAMPLEVALUE, Width::Short, FIELD_MAX_SAMPLE_VALUE},
        // PlanarConfiguration takes 1 and 2 only, so 0xBEEF is refused: its
        // values are tried with the other refused values below.
        {TIFFTAG_GRAYRESPONSEUNIT, Width::Short, FIELD_GRAY_RESPONSE_UNIT},
        {TIFFTAG_RESOLUTIONUNIT, Width::Short, FIELD_RESOLUTION_UNIT},
        {TIFFTAG_COLORRESPONSEUNIT, Width::Short, FIELD_COLOR_RESPONSE_UNIT},
        {TIFFTAG_PREDICTOR, Width::Short, FIELD_PREDICTOR},
        {TIFFTAG_CLEANFAXDATA, Width::Short, FIELD_CLEAN_FAX_DATA},
        {TIFFTAG_CONSECUTIVEBADFAXLINES, Width::ShortAsLong, FIELD_CONSECUTIVE_BAD_FAX_LINES},
        {TIFFTAG_MATTEING, Width::Short, FIELD_MATTEING},
        {TIFFTAG_ROWSPERSTRIP, Width::Long, FIELD_ROWS_PER_STRIP},
        {TIFFTAG_GROUP3OPTIONS, Width::Long, FIELD_GROUP3_OPTIONS},
        {TIFFTAG_GROUP4OPTIONS, Width::Long, FIELD_GROUP4_OPTIONS},
        {TIFFTAG_BADFAXLINES, Width::Long, FIELD_BAD_FAX_LINES},
    };
    // The top bit of a 16-bit value must survive promotion to int without
    // sign extension; a 32-bit value must not be cut to 16 bits.
    const uint16_t short_value = 0xBEEF;
    const uint32_t long_value = 0x89ABCDEFu;
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag);
        MemoryHandle h;
        // The arguments are variadic, so the type passed must be the one read for the tag. A
        // uint16_t arrives as an int, while the Long tags need a full 32-bit argument. That is why
        // there are two calls instead of one with a common type.
        const int16_t set = c.width == Width::Long ? TIFFSetField(h.get(), c.tag, long_value)
                                                   : TIFFSetField(h.get(), c.tag, short_value);
        ASSERT_EQ(set, 1);
        // Exactly two bits are allowed: the one for Compression from the defaults and the tag's
        // own. A tag tied to the wrong field number fails here even if its value comes back
        // intact.
        EXPECT_EQ(FieldsSet(h.get()), Bit(FIELD_COMPRESSION) | Bit(c.bit));
        EXPECT_TRUE(h->flags & TIFF_DIRTY_DIR);

        auto out = Marked();
        ASSERT_EQ(TIFFGetField(h.get(), c.tag, out.data()), 1);
        auto expected = Marked();
        // A Short may change 2 bytes and must leave the other 6 at 0xEE. ShortAsLong writes 4,
        // with 0xBEEF widened to 0x0000BEEF, so a caller has to pass a 32-bit variable for those
        // tags.
        if (c.width == Width::Short) {
            std::memcpy(expected.data(), &short_value, 2);
        } else {
            const uint32_t v = c.width == Width::Long ? long_value : short_value;
            std::memcpy(expected.data(), &v, 4);
        }
        EXPECT_EQ(out, expected);
    }
}

TEST(SetGetField, SampleValueBoundsAreStoredZeroExtended) {
    MemoryHandle h;
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_MAXSAMPLEVALUE, 0xFFFF), 1);
    // Taken as a signed 16-bit number, 0x8000 is -32768 and would widen to 0xFFFF8000.
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_MINSAMPLEVALUE, 0x8000), 1);
    EXPECT_EQ(h->dir.max_sample_value, 0x0000FFFFu);
    EXPECT_EQ(h->dir.min_sample_value, 0x00008000u);
}

TEST(SetGetField, RationalsPairsAndStrings) {
    MemoryHandle h;
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_XRESOLUTION, 300.25), 1);
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_YPOSITION, 0.1), 1);
    // One call carries both numbers. 0x8001 has its top bit set, so sign extension would show in
    // the second one.
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_PAGENUMBER, 3, 0x8001), 1);
    char text[] = "scanner";
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_MAKE, text), 1);

    float x = 0, y = 0;
    uint16_t page = 0, pages = 0;
    char *make = nullptr;
    // The value is passed in as a double but comes back through a float pointer; a double variable
    // here would be only half written.
    ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_XRESOLUTION, &x), 1);
    ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_YPOSITION, &y), 1);
    ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_PAGENUMBER, &page, &pages), 1);
    ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_MAKE, &make), 1);
    EXPECT_EQ(x, 300.25f);
    // 0.1 has no exact binary form, so it equals 0.1f only after being rounded to float, while
    // 300.25 is exact in both types.
    EXPECT_EQ(y, 0.1f);
    EXPECT_EQ(page, 3);
    EXPECT_EQ(pages, 0x8001);
    ASSERT_NE(make, nullptr);
    EXPECT_NE(make, text) << "the record keeps its own copy";
    EXPECT_STREQ(make, "scanner");
    // Half of a pair is enough to mark it: XResolution alone sets FIELD_RESOLUTION, and YPosition
    // alone sets FIELD_POSITION.
    EXPECT_EQ(FieldsSet(h.get()), Bit(FIELD_COMPRESSION) | Bit(FIELD_RESOLUTION) |
                                      Bit(FIELD_POSITION) | Bit(FIELD_PAGE_NUMBER) |
                                      Bit(FIELD_MAKE));
}

TEST(SetGetField, AFieldsOwnStringOrArrayCanBeSetBackIntoIt) {
    MemoryHandle h;
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_ARTIST, "someone"), 1);
    char *artist = nullptr;
    TIFFGetField(h.get(), TIFFTAG_ARTIST, &artist);
    // The source is the very block being replaced, so the copy must be made before the old block
    // is freed. The other order would read released memory.
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_ARTIST, artist), 1);
    EXPECT_STREQ(h->dir.artist, "someone");

    // No depth has been set, so the default of 1 bit applies and the curve has 2^1 = 2 values.
    uint16_t curve[2] = {7, 9};
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_GRAYRESPONSECURVE, curve), 1);
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_GRAYRESPONSECURVE, h->dir.gray_response_curve), 1);
    ASSERT_NE(h->dir.gray_response_curve, nullptr);
    EXPECT_EQ(h->dir.gray_response_curve[0], 7);
    EXPECT_EQ(h->dir.gray_response_curve[1], 9);
}

TEST(SetGetField, NullStringSetsTheBitWithNoCopy) {
    MemoryHandle h;
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_IMAGEDESCRIPTION, "first"), 1);
    // The cast gives the variadic argument the pointer type that is read for a string tag.
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_IMAGEDESCRIPTION, static_cast<char *>(nullptr)), 1);
    char marker = 'x';
    // Starting from a non-null pointer proves that the null below was written by TIFFGetField. The
    // call still returns 1, so a caller must test the pointer as well as the result.
    char *text = &marker;
    ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_IMAGEDESCRIPTION, &text), 1);
    EXPECT_EQ(text, nullptr);
}

TEST(SetGetField, CurvesAndMapsCopyTwoToTheBitsValues) {
    MemoryHandle h;
    // Four bits make each table 2^4 = 16 values long, which is the size of the vectors below.
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_BITSPERSAMPLE, 4), 1);
    std::vector<uint16_t> gray(16), red(16), green(16), blue(16);
    // Each table gets its own pattern, so a mix-up shows. At index 1 they hold 1001, 1, 256 and
    // 65534.
    for (uint16_t i = 0; i < 16; i++) {
        gray[i] = static_cast<uint16_t>(1000 + i);
        red[i] = i;
        green[i] = static_cast<uint16_t>(i << 8);
        blue[i] = static_cast<uint16_t>(0xFFFF - i);
    }
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_GRAYRESPONSECURVE, gray.data()), 1);
    ASSERT_EQ(
        TIFFSetField(h.get(), TIFFTAG_COLORRESPONSECURVE, red.data(), green.data(), blue.data()),
        1);
    // The tables go in here in a different order than for the response curve, so that storing one
    // field in the other's place cannot pass.
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_COLORMAP, blue.data(), red.data(), green.data()), 1);

    uint16_t *g = nullptr, *maps[3] = {}, *curves[3] = {};
    ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_GRAYRESPONSECURVE, &g), 1);
    ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_COLORRESPONSECURVE, &curves[0], &curves[1], &curves[2]),
              1);
    ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_COLORMAP, &maps[0], &maps[1], &maps[2]), 1);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g, gray.data());
    EXPECT_EQ(std::vector<uint16_t>(g, g + 16), gray);
    const std::vector<uint16_t> *curve_src[3] = {&red, &green, &blue};
    const std::vector<uint16_t> *map_src[3] = {&blue, &red, &green};
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(curves[i], nullptr);
        ASSERT_NE(maps[i], nullptr);
        EXPECT_EQ(std::vector<uint16_t>(curves[i], curves[i] + 16), *curve_src[i]);
        EXPECT_EQ(std::vector<uint16_t>(maps[i], maps[i] + 16), *map_src[i]);
    }
}

TEST(SetGetField, CurvesAreRefusedWhereTheirSizeNoLongerFitsSixteenBits) {
    // 2 x 2^14 bytes is the largest array the heap's sizes hold.
    std::vector<uint16_t> values(uint32_t{1} << 14, 0x1234);
    {
        MemoryHandle h;
        // 2^14 = 16384 values of 2 bytes make 32768 bytes, exactly what the vector holds.
        TIFFSetField(h.get(), TIFFTAG_BITSPERSAMPLE, 14);
        ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_GRAYRESPONSECURVE, values.data()), 1);
        ASSERT_NE(h->dir.gray_response_curve, nullptr);
        // The last element is checked to show that the copy reached the end of the array.
        EXPECT_EQ(h->dir.gray_response_curve[(1 << 14) - 1], 0x1234);
    }
    // At 15 bits the table would need 2^15 x 2 = 65536 bytes, one more than 16 bits can count.
    // Depths 32 and 40 are included because shifting a 32-bit one that far is undefined, so a size
    // computed that way could not be relied on to refuse them.
    struct Case {
        uint16_t bits;
        uint16_t tag;
        const char *message;
    } cases[] = {
        {15, TIFFTAG_GRAYRESPONSECURVE, "15: Bad value for \"GrayResponseCurve\""},
        {16, TIFFTAG_COLORMAP, "16: Bad value for \"ColorMap\""},
        {32, TIFFTAG_COLORRESPONSECURVE, "32: Bad value for \"ColorResponseCurve\""},
        {40, TIFFTAG_COLORMAP, "40: Bad value for \"ColorMap\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        MemoryHandle h;
        TIFFSetField(h.get(), TIFFTAG_BITSPERSAMPLE, c.bits);
        // Setting the depth marked the directory dirty. Clearing the flags lets the check below
        // show that a refused call does not mark it again.
        h->flags = 0;
        const int32_t blocks = FarBlocksInUse();
        ReportCollector reports;
        const uint16_t *p = values.data();
        // All three pointers are passed for every case; the gray curve takes one, and extra
        // variadic arguments are harmless. values holds 2^14 entries, fewer than these depths ask
        // for, so the refusal must come before anything is read.
        EXPECT_EQ(TIFFSetField(h.get(), c.tag, p, p, p), 0);
        EXPECT_TRUE(reports.has("mem.tif", c.message)) << reports.dump();
        EXPECT_EQ(FieldsSet(h.get()), Bit(FIELD_COMPRESSION) | Bit(FIELD_BITS_PER_SAMPLE));
        EXPECT_EQ(h->flags, 0);
        EXPECT_EQ(FarBlocksInUse(), blocks);
    }
}

TEST(SetGetField, ANewBitsPerSampleDropsCurvesAndMapsOfTheOldDepth) {
    const int32_t before = FarBlocksInUse();
    MemoryHandle h;
    TIFFSetField(h.get(), TIFFTAG_BITSPERSAMPLE, 2);
    uint16_t four[4] = {1, 2, 3, 4};
    TIFFSetField(h.get(), TIFFTAG_GRAYRESPONSECURVE, four);
    TIFFSetField(h.get(), TIFFTAG_COLORMAP, four, four, four);
    TIFFSetField(h.get(), TIFFTAG_SOFTWARE, "kept");

    // The same depth again changes nothing.
    TIFFSetField(h.get(), TIFFTAG_BITSPERSAMPLE, 2);
    // Callers may repeat BitsPerSample after storing tables without losing them; only a different
    // depth drops them.
    EXPECT_NE(h->dir.gray_response_curve, nullptr);
    EXPECT_NE(h->dir.color_map[2], nullptr);

    // At 8 bits a 4-value map would be read as 256 values.
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_BITSPERSAMPLE, 8), 1);
    EXPECT_EQ(h->dir.gray_response_curve, nullptr);
    for (uint16_t *table : h->dir.color_map)
        EXPECT_EQ(table, nullptr);
    uint16_t *map[3];
    // The result is 0 because the field's bit was cleared along with the pointers. Had the bit
    // stayed set, the call would return 1 and hand out nulls, as it does for a null string.
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]), 0);
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_GRAYRESPONSECURVE, &map[0]), 0);
    EXPECT_STREQ(h->dir.software, "kept");
    // The handle is still alive at the count below, so its remaining string has to be released
    // here.
    FreeDirectory(h.get());
    EXPECT_EQ(FarBlocksInUse(), before);
}

// ---- refusals ----

TEST(SetField, RefusesBadSampleCountsRowsPerStripAndPlanarConfiguration) {
    struct Case {
        uint16_t tag;
        uint32_t value;
        const char *message;
    } cases[] = {
        {TIFFTAG_SAMPLESPERPIXEL, 0, "0: Bad value for \"SamplesPerPixel\""},
        {TIFFTAG_SAMPLESPERPIXEL, 5, "Cannot handle 5-channel data"},
        {TIFFTAG_SAMPLESPERPIXEL, 65535, "Cannot handle 65535-channel data"},
        {TIFFTAG_ROWSPERSTRIP, 0, "0: Bad value for \"RowsPerStrip\""},
        // Only 1 and 2 say how the samples lie; row sizes and strip numbers
        // would disagree about any other value.
        {TIFFTAG_PLANARCONFIGURATION, 0, "0: Bad value for \"PlanarConfiguration\""},
        {TIFFTAG_PLANARCONFIGURATION, 3, "3: Bad value for \"PlanarConfiguration\""},
        {TIFFTAG_PLANARCONFIGURATION, 65535, "65535: Bad value for \"PlanarConfiguration\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        MemoryHandle h;
        ReportCollector reports;
        // RowsPerStrip is read as a 32-bit argument, the other tags as an int. The type passed has
        // to follow the tag.
        const int16_t result = c.tag == TIFFTAG_ROWSPERSTRIP
                                   ? TIFFSetField(h.get(), c.tag, c.value)
                                   : TIFFSetField(h.get(), c.tag, static_cast<int>(c.value));
        EXPECT_EQ(result, 0);
        // One refusal gives one report, so a second message for the same cause also fails.
        ASSERT_EQ(reports.all().size(), 1u) << reports.dump();
        EXPECT_TRUE(reports.has("mem.tif", c.message)) << reports.dump();
        // A refused value must leave the defaults, the bits and the dirty flag as they were,
        // whichever tag was tried.
        EXPECT_EQ(h->dir.samples_per_pixel, 1);
        EXPECT_EQ(h->dir.rows_per_strip, 0xFFFFFFFFu);
        EXPECT_EQ(h->dir.planar_config, 0);
        EXPECT_EQ(FieldsSet(h.get()), Bit(FIELD_COMPRESSION));
        EXPECT_FALSE(h->flags & TIFF_DIRTY_DIR);
    }
    MemoryHandle h;
    EXPECT_EQ(TIFFSetField(h.get(), TIFFTAG_SAMPLESPERPIXEL, 4), 1);
    EXPECT_EQ(h->dir.samples_per_pixel, 4);
    // Starting with 2 makes both rounds real changes: from the default 0 to 2, then from 2 to 1.
    for (int planar : {2, 1}) {
        EXPECT_EQ(TIFFSetField(h.get(), TIFFTAG_PLANARCONFIGURATION, planar), 1);
        auto out = Marked();
        ASSERT_EQ(TIFFGetField(h.get(), TIFFTAG_PLANARCONFIGURATION, out.data()), 1);
        auto expected = Marked();
        const auto value = static_cast<uint16_t>(planar);
        std::memcpy(expected.data(), &value, 2);
        EXPECT_EQ(out, expected);
    }
}

// Tags are 16-bit numbers.  One beyond 16 bits names no field, however its
// low 16 bits read: it is not mistaken for ImageWidth (256).
TEST(SetGetField, TagNumbersBeyondSixteenBitsNameNoField) {
    MemoryHandle h;
    ReportCollector reports;
    unsigned wide = 0x10000u + TIFFTAG_IMAGEWIDTH; // a variable, so no cut at compile time
    // Setting an unknown tag returns 1 and stores nothing, so success from TIFFSetField does not
    // prove that a value was kept. Getting the same tag returns 0 and reports it.
    EXPECT_EQ(TIFFSetField(h.get(), wide, 7), 1);
    EXPECT_EQ(h->dir.image_width, 0);
    EXPECT_EQ(FieldsSet(h.get()), Bit(FIELD_COMPRESSION));
    EXPECT_FALSE(h->flags & TIFF_DIRTY_DIR);

    TIFFSetField(h.get(), TIFFTAG_IMAGEWIDTH, 9);
    // A marker value shows that neither TIFFGetField nor GetDirectoryField touches the variable
    // for the wide tag. A cut to 16 bits would have put 9 there.
    uint16_t width = 0xBEEF;
    EXPECT_EQ(TIFFGetField(h.get(), wide, &width), 0);
    EXPECT_TRUE(reports.has("TIFFGetField", "Unknown field, tag 0x10100")) << reports.dump();
    GetDirectoryField(&h->dir, wide, &width);
    EXPECT_EQ(width, 0xBEEF);
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_IMAGEWIDTH, &width), 1);
    EXPECT_EQ(width, 9);
}

TEST(SetField, AfterWritingBeganOnlyChangeableFieldsAreAccepted) {
    // name is what the refusal message must quote, and is null where no refusal is expected.
    struct Case {
        uint16_t tag;
        bool accepted;
        const char *name;
    } cases[] = {
        {TIFFTAG_IMAGELENGTH, true, nullptr}, // always: the writer grows the image
        {TIFFTAG_IMAGEDESCRIPTION, true, nullptr},
        {TIFFTAG_SUBFILETYPE, true, nullptr}, // its first table entry allows it
        {TIFFTAG_IMAGEWIDTH, false, "ImageWidth"},
        {TIFFTAG_COMPRESSION, false, "Compression"},
        {TIFFTAG_BITSPERSAMPLE, false, "BitsPerSample"},
        {TIFFTAG_ROWSPERSTRIP, false, "RowsPerStrip"},
        {330, true, nullptr}, // outside the table: passes, stores nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag);
        MemoryHandle h;
        // Setting the flag by hand puts the handle in the state it has once writing has begun,
        // with no image data needed.
        h->flags = TIFF_BEEN_WRITING;
        ReportCollector reports;
        int16_t result;
        if (c.tag == TIFFTAG_IMAGEDESCRIPTION)
            result = TIFFSetField(h.get(), c.tag, "text");
        else if (c.tag == TIFFTAG_ROWSPERSTRIP)
            result = TIFFSetField(h.get(), c.tag, uint32_t{8});
        else
            result = TIFFSetField(h.get(), c.tag, 2);
        EXPECT_EQ(result, c.accepted ? 1 : 0);
        if (c.accepted) {
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
        } else {
            ASSERT_EQ(reports.all().size(), 1u) << reports.dump();
            // This refusal puts the file name into the message text and has "(null)" in the place
            // where the other refusals have "mem.tif".
            EXPECT_TRUE(reports.has("(null)", "mem.tif: Cannot modify tag \"" +
                                                  std::string(c.name) + "\" while writing"))
                << reports.dump();
            EXPECT_EQ(FieldsSet(h.get()), Bit(FIELD_COMPRESSION));
            EXPECT_EQ(h->dir.compression, COMPRESSION_NONE);
            EXPECT_EQ(h->dir.image_width, 0);
        }
    }
}

TEST(SetField, CompressionRunsTheOldCleanupOnlyForARealChange) {
    MemoryHandle h;
    h->cleanup = CountingCleanup;
    cleanup_calls = 0;

    // The defaults already hold this value with its bit set, so the call succeeds without touching
    // the codec.
    EXPECT_EQ(TIFFSetField(h.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    EXPECT_EQ(cleanup_calls, 0);
    EXPECT_FALSE(h->flags & TIFF_DIRTY_DIR) << "an unchanged value leaves the directory clean";

    ReportCollector reports;
    // The old codec is cleaned up before the new scheme proves unknown, hence one cleanup despite
    // the failure. The handle then falls back to no compression with the DumpMode routines, so it
    // stays usable.
    EXPECT_EQ(TIFFSetField(h.get(), TIFFTAG_COMPRESSION, 34712), 0);
    EXPECT_EQ(cleanup_calls, 1);
    EXPECT_TRUE(reports.has("mem.tif", "Unknown data compression algorithm 34712 (0x8798)"))
        << reports.dump();
    EXPECT_EQ(h->dir.compression, COMPRESSION_NONE);
    EXPECT_EQ(h->decode_row, &DumpModeDecode);
    EXPECT_FALSE(h->flags & TIFF_DIRTY_DIR);

    // The defaults set Compression with its bit still clear: a codec left
    // in the slots is not cleaned up from there.
    cleanup_calls = 0;
    DefaultDirectory(h.get());
    EXPECT_EQ(cleanup_calls, 0);
    EXPECT_EQ(h->cleanup, nullptr) << "the uncompressed codec has no cleanup";
}

// ---- tags that are not stored, and getting absent fields ----

TEST(SetGetField, TagsWithoutStorageAndAbsentFields) {
    MemoryHandle h;
    // Strip arrays are not set through TIFFSetField.
    uint32_t offsets[1] = {8};
    // As with an unknown tag, the result is 1 although nothing is stored.
    EXPECT_EQ(TIFFSetField(h.get(), TIFFTAG_STRIPOFFSETS, offsets), 1);
    EXPECT_EQ(h->dir.strip_offsets, nullptr);
    EXPECT_EQ(FieldsSet(h.get()), Bit(FIELD_COMPRESSION));
    EXPECT_FALSE(h->flags & TIFF_DIRTY_DIR);

    uint32_t *array = nullptr;
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_STRIPOFFSETS, &array), 0);
    // The pointer and the bit are set by hand because TIFFSetField will not do it. The block must
    // come from the far heap, as FreeDirectory gives strip arrays back to it.
    h->dir.strip_offsets = static_cast<uint32_t *>(FarAlloc(4));
    TIFFSetFieldBit(&h->dir, FIELD_STRIP_OFFSETS);
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_STRIPOFFSETS, &array), 1);
    // The caller receives the record's own array and not a copy, so it must not free it.
    EXPECT_EQ(array, h->dir.strip_offsets);

    ReportCollector reports;
    uint32_t marker = 0xDEADBEEF;
    // CellWidth is a known tag without storage. It returns 0 silently, like a field that is
    // absent, whereas tag 330 below is also reported.
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_CELLWIDTH, &marker), 0);
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_ARTIST, &marker), 0);
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_OLDSUBFILETYPE, &marker), 0);
    TIFFSetField(h.get(), TIFFTAG_SUBFILETYPE, 1);
    // OldSubfileType shares SubfileType's bit but has no value of its own.
    EXPECT_EQ(TIFFGetField(h.get(), TIFFTAG_OLDSUBFILETYPE, &marker), 1);
    // Even a result of 1 may leave the caller's variable as it was, so it needs a starting value.
    EXPECT_EQ(marker, 0xDEADBEEF);
    EXPECT_TRUE(reports.all().empty()) << reports.dump();

    EXPECT_EQ(TIFFGetField(h.get(), 330, &marker), 0);
    EXPECT_TRUE(reports.has("TIFFGetField", "Unknown field, tag 0x14a")) << reports.dump();
    EXPECT_EQ(marker, 0xDEADBEEF);

    // The directory writer's accessor hands out values whatever the bits.
    uint32_t rows = 0;
    // The bit for RowsPerStrip is clear here, so a caller that wants only fields really set has to
    // test the bits itself.
    GetDirectoryField(&h->dir, TIFFTAG_ROWSPERSTRIP, &rows);
    EXPECT_EQ(rows, 0xFFFFFFFFu);
}

// ---- failed copies ----

TEST(SetField, FailedCopiesLeaveTheFieldNullWithItsBitAndLeakNothing) {
    const int32_t before = FarBlocksInUse();
    {
        MemoryHandle h;
        TIFFSetField(h.get(), TIFFTAG_HOSTCOMPUTER, "old value");
        const int32_t with_string = FarBlocksInUse();

        // The argument says which allocation from now on fails: 1 is the next one, 2 the one after
        // it.
        SetHeapFault(1);
        // A failed copy still returns 1, so the null pointer is the only sign of it.
        EXPECT_EQ(TIFFSetField(h.get(), TIFFTAG_HOSTCOMPUTER, "new value"), 1);
        EXPECT_EQ(h->dir.host_computer, nullptr);
        EXPECT_TRUE(TIFFFieldSet(&h->dir, FIELD_HOST_COMPUTER));
        EXPECT_EQ(FarBlocksInUse(), with_string - 1) << "the old copy is released";

        // The second of three colour map copies fails.
        TIFFSetField(h.get(), TIFFTAG_BITSPERSAMPLE, 1);
        uint16_t two[2] = {5, 6};
        SetHeapFault(2);
        EXPECT_EQ(TIFFSetField(h.get(), TIFFTAG_COLORMAP, two, two, two), 1);
        ClearFaults();
        // The three tables are copied independently: a failure in the middle stops neither the
        // first nor the third. Code that uses a color map must therefore check each pointer.
        EXPECT_NE(h->dir.color_map[0], nullptr);
        EXPECT_EQ(h->dir.color_map[1], nullptr);
        EXPECT_NE(h->dir.color_map[2], nullptr);
        EXPECT_TRUE(TIFFFieldSet(&h->dir, FIELD_COLOR_MAP));
        FreeDirectory(h.get());
        EXPECT_EQ(FarBlocksInUse(), before);
    }
    ClearFaults();
    EXPECT_EQ(FarBlocksInUse(), before);
}

TEST(SetString, StringsTooLongForASixteenBitSizeAreNotCopied) {
    char *slot = nullptr;
    const std::string long_text(40000, 'a');
    // With its NUL this takes 40001 bytes, which is above 32767 and so works only if the 16-bit
    // size is unsigned.
    SetString(&slot, long_text.c_str());
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot, long_text);
    // With its NUL this needs 65536 bytes, which a 16-bit size holds as 0.
    SetString(&slot, std::string(65535, 'b').c_str());
    // The earlier string must not stay behind: a slot that still held it would look like a
    // successful copy.
    EXPECT_EQ(slot, nullptr);
    SetString(&slot, "short");
    EXPECT_STREQ(slot, "short");
    // A null source just empties the slot, which also leaves nothing allocated when the test ends.
    SetString(&slot, nullptr);
    EXPECT_EQ(slot, nullptr);
}

// ---- a writable open ----

TEST(DefaultDirectory, AWritableOpenStartsWithTheDefaults) {
    TempDir dir;
    const std::string path = dir.path("new.tif");
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(tif->dir.compression, COMPRESSION_NONE);
    EXPECT_EQ(tif->dir.fields_set[0], 1u << FIELD_COMPRESSION);
    EXPECT_EQ(tif->dir.fields_set[1], 0u);
    EXPECT_EQ(tif->dir.rows_per_strip, 0xFFFFFFFFu);
    EXPECT_EQ(tif->dir.bits_per_sample, 1);
    EXPECT_EQ(tif->decode_row, &DumpModeDecode);
    // The defaults store a Compression value but do not count as a change, so a newly opened file
    // starts with a clean directory.
    EXPECT_FALSE(tif->flags & TIFF_DIRTY_DIR);
    TIFFClose(tif);
}

} // namespace
