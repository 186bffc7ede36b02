// tif_readdir_test.cpp - reading directories from files the tests build: chains, tags, supplements,
// failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "built_file.h"
#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_strip.h"
#include "tiff_builder.h"

namespace {

// Typed as uint16_t so that the loops over field types can put them in one braced list beside
// uint16_t{TIFF_BYTE}; such a list needs a single element type.
constexpr uint16_t kShort = TIFF_SHORT;
constexpr uint16_t kLong = TIFF_LONG;

// Each byte is 7 more than the one before, modulo 256, so Ramp(4, 2) is 2, 9, 16, 23. As 7 is odd,
// a ramp runs through all 256 values before it repeats, and ramps of different starts differ at
// every position: data taken from the wrong strip or row offset shows up in a comparison.
std::vector<uint8_t> Ramp(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(start + i * 7);
    return v;
}

// An uncompressed 8-bit greyscale image of the given rows per strip.
TiffBuilder &Gray8(TiffBuilder &b, uint32_t width, uint32_t length, uint32_t rows_per_strip) {
    // Five entries are added here and two more by strips(), StripOffsets and StripByteCounts,
    // seven in all; tests that compute offsets inside the directory count on that. SamplesPerPixel
    // is left out, so the reader's default applies.
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {width})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {length})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1})
        .entry(TIFFTAG_ROWSPERSTRIP, kLong, {rows_per_strip});
    std::vector<std::vector<uint8_t>> strips;
    // Steps by rows_per_strip, which must not be 0 or the loop would not end. A test that wants a
    // zero RowsPerStrip writes its entries by hand.
    for (uint32_t row = 0; row < length; row += rows_per_strip) {
        // The last strip holds just the rows that are left: 5 rows at 2 per strip make strips of
        // 2, 2 and 1.
        uint32_t rows = std::min(rows_per_strip, length - row);
        // The ramp starts at the strip's first row number, so neighbouring strips hold different
        // bytes.
        strips.push_back(Ramp(width * rows, static_cast<uint8_t>(row)));
    }
    return b.strips(strips);
}

// Open writes the built file to path_ and leaves the handle in tif_ with the first directory
// already read, so the first TIFFReadDirectory call of a test moves on to the second. Tests that
// open several files close tif_ and set it to null before the next one, so the shared member does
// not keep a dead handle.
class ReadDir : public BuiltFileTest {};

// The two images differ in width, so the record tells which directory was read last. dir_offset is
// the place of the current directory, next_dir_offset the link to follow next.
TEST_F(ReadDir, WalksTwoDirectoriesToTheEndOfTheChain) {
    TiffBuilder b;
    Gray8(b, 4, 2, 2);
    Gray8(b.next_directory(), 6, 3, 3);
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    EXPECT_EQ(tif_->dir.image_width, 4);
    EXPECT_EQ(tif_->dir_offset, b.directory_offset(0));
    ASSERT_EQ(TIFFReadDirectory(tif_), 1);
    EXPECT_EQ(tif_->dir.image_width, 6);
    EXPECT_EQ(tif_->dir.image_length, 3);
    EXPECT_EQ(tif_->next_dir_offset, 0u);
    // The end of the chain gives the same 0 as a failure. What tells them apart is the silence: no
    // report is made, and dir_offset becomes 0.
    EXPECT_EQ(TIFFReadDirectory(tif_), 0);
    EXPECT_EQ(tif_->dir_offset, 0u);
    EXPECT_EQ(tif_->dir.image_width, 6); // the last directory's values stay
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

TEST_F(ReadDir, DirectoryWhoseLinkCannotBeReadIsTheLast) {
    TiffBuilder b;
    Gray8(b, 4, 2, 2);
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link. With the seven entries
    // of Gray8 the link starts 86 bytes in; cutting the file 2 bytes later leaves half of it.
    uint32_t end_of_entries = b.directory_offset(0) + 2 + 12 * 7;
    b.truncate(end_of_entries + 2);
    ASSERT_NE(Open(b), nullptr);
    // The half link counts as 0, the end of the chain, instead of failing a directory whose
    // entries were all read.
    EXPECT_EQ(tif_->next_dir_offset, 0u);
    EXPECT_EQ(TIFFReadDirectory(tif_), 0);
}

TEST_F(ReadDir, ChainLeadingBackIsRefused) {
    // Two shapes of loop: with 0 the second directory links back to the first, with 1 it links to
    // itself.
    for (size_t back_to : {0u, 1u}) {
        TiffBuilder b;
        Gray8(b, 4, 2, 2);
        Gray8(b.next_directory(), 4, 2, 2);
        b.link(b.directory_offset(back_to));
        ReportCollector reports;
        ASSERT_NE(Open(b), nullptr);
        // The second directory is itself sound and is read; it is following its link that is
        // refused.
        EXPECT_EQ(TIFFReadDirectory(tif_), 1);
        EXPECT_EQ(TIFFReadDirectory(tif_), 0);
        // Asserted before indexing errors()[0], and before the repeated call below, whose reports
        // are not counted.
        ASSERT_EQ(reports.errors().size(), 1u) << reports.dump();
        EXPECT_NE(reports.errors()[0].message.find("loops"), std::string::npos);
        EXPECT_EQ(TIFFReadDirectory(tif_), 0); // and stays refused
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

TEST_F(ReadDir, TagOrderAndUnknownTags) {
    // The warning counts are those expected when the builder orders the entries. It does so by
    // default: Gray8 adds RowsPerStrip (278) before StripOffsets (273), yet the sorted case
    // expects no warning. Tags 1 and 2 therefore come first in ascending order, and the directory
    // still counts as unsorted, once for the pair.
    struct Case {
        const char *what;
        std::function<void(TiffBuilder &)> extra;
        size_t unsorted_warnings;
        size_t unknown_warnings;
    } cases[] = {
        {"sorted", [](TiffBuilder &) {}, 0, 0},
        {"private tags 1 and 2",
         [](TiffBuilder &b) { b.entry(1, kShort, {5}).entry(2, kLong, {6}); }, 1, 2},
        {"unknown tag above the table", [](TiffBuilder &b) { b.entry(40000, kShort, {5}); }, 0, 1},
        // Ignored fields are skipped whatever their type or count says.
        {"ignored tags of odd types",
         [](TiffBuilder &b) {
             // Type 99 has no known value size and 100000 values would not fit the file, so the
             // entry passes without a report only if its tag is looked at before its type and
             // count.
             b.entry_raw(TIFFTAG_CELLWIDTH, 7, 3, 0).entry_raw(TIFFTAG_WHITEPOINT, 99, 100000, 0);
         },
         0, 0},
    };
    for (const Case &c : cases) {
        for (bool descending : {false, true}) {
            TiffBuilder b(true);
            Gray8(b, 5, 4, 2);
            c.extra(b);
            if (descending) {
                // Rebuild with the entries written from the highest tag down.
                TiffBuilder d(true);
                // Stops the builder from sorting, so the entries go out in the order of the calls
                // below. The extra entries come first, whatever their tags.
                d.keep_order();
                c.extra(d);
                // Strips of 2 rows of 5 bytes starting at 0 and 2, the same data that Gray8 makes
                // for this size, so both orders describe one image.
                d.strips({Ramp(10, 0), Ramp(10, 2)}, kLong)
                    .entry(TIFFTAG_ROWSPERSTRIP, kLong, {2})
                    .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1})
                    .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
                    .entry(TIFFTAG_IMAGELENGTH, kShort, {4})
                    .entry(TIFFTAG_IMAGEWIDTH, kShort, {5});
                // Replaces the builder, so the code below opens either form through the same
                // variable.
                b = d;
            }
            ReportCollector reports;
            ASSERT_NE(Open(b), nullptr) << c.what << "\n" << reports.dump();
            size_t unsorted = 0;
            size_t unknown = 0;
            for (const Report &r : reports.warnings()) {
                if (r.message == "Invalid TIFF directory; tags are not sorted in ascending order")
                    ++unsorted;
                // rfind with position 0 can match only at the start, so this is a prefix test; the
                // tag number that follows varies.
                if (r.message.rfind("ignoring unknown field with tag ", 0) == 0) ++unknown;
            }
            // A directory in descending order has many misplaced entries but gives one warning,
            // not one per entry.
            EXPECT_EQ(unsorted, descending ? 1u : c.unsorted_warnings) << c.what;
            EXPECT_EQ(unknown, c.unknown_warnings) << c.what << "\n" << reports.dump();
            EXPECT_TRUE(reports.errors().empty()) << reports.dump();
            EXPECT_EQ(tif_->dir.image_width, 5);
            EXPECT_EQ(tif_->dir.image_length, 4);
            // 4 rows at 2 per strip. In the descending form the strip arrays come before
            // ImageLength and RowsPerStrip, so the count must not be worked out from the values
            // known when the arrays are met.
            EXPECT_EQ(tif_->dir.strip_count, 2u);
            EXPECT_EQ(tif_->dir.rows_per_strip, 2u);
            TIFFClose(tif_);
            tif_ = nullptr;
        }
    }
    TiffBuilder b;
    // The loop above only counts the warnings by their prefix; here the full text is checked, with
    // the tag in decimal and in hexadecimal and the file's path as the source.
    Gray8(b, 5, 4, 2).entry(1, kShort, {5}).entry(2, kShort, {6});
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr);
    EXPECT_TRUE(reports.has(path_, "ignoring unknown field with tag 1 (0x1)")) << reports.dump();
    EXPECT_TRUE(reports.has(path_, "ignoring unknown field with tag 2 (0x2)"));
}

TEST_F(ReadDir, ShortAndLongFormsInBothOrders) {
    // 300 is 0x012C, so a byte order mix-up would give 0x2C01, or 11265, and a reader that keeps
    // one byte would give 44. Single values sit in the entry itself, while the three strip values
    // need 6 bytes as SHORT or 12 as LONG and must be fetched from the file, so each type and
    // order goes through both paths.
    for (bool big : {false, true}) {
        for (uint16_t type : {kShort, kLong}) {
            TiffBuilder b(big);
            b.entry(TIFFTAG_IMAGEWIDTH, type, {300})
                .entry(TIFFTAG_IMAGELENGTH, type, {3})
                .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
                .entry(TIFFTAG_ROWSPERSTRIP, type, {1})
                .entry(TIFFTAG_SUBFILETYPE, type, {0})
                .strips({Ramp(300, 1), Ramp(300, 2), Ramp(300, 3)}, type);
            ReportCollector reports;
            ASSERT_NE(Open(b), nullptr) << reports.dump();
            const TIFFDirectory &d = tif_->dir;
            EXPECT_EQ(d.image_width, 300);
            EXPECT_EQ(d.image_length, 3);
            EXPECT_EQ(d.rows_per_strip, 1u);
            ASSERT_EQ(d.strip_count, 3u);
            for (size_t s = 0; s < 3; ++s) {
                // The first argument is the directory, the second the strip. SHORT offsets have to
                // come out as the same 32-bit values as LONG ones.
                EXPECT_EQ(d.strip_offsets[s], b.strip_offset(0, s));
                EXPECT_EQ(d.strip_byte_counts[s], 300u);
            }
            EXPECT_EQ(tif_->scanline_size, 300);
            TIFFClose(tif_);
            tif_ = nullptr;
        }
    }
}

TEST_F(ReadDir, FieldValuesAreStored) {
    TiffBuilder b(true);
    // The values are picked by size as well as by kind. "abc" with its NUL is exactly 4 bytes and
    // fits the entry, as "xy" does, while the 13 bytes of "no terminator" and the three
    // BitsPerSample values lie elsewhere in the file.
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {2})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {1})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8, 8, 8})
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
        .entry(TIFFTAG_OLDSUBFILETYPE, kShort, {2})
        .entry(TIFFTAG_PAGENUMBER, kShort, {3, 9})
        .entry(TIFFTAG_GROUP3OPTIONS, kLong, {0x10005})
        .rational(TIFFTAG_XRESOLUTION, 300, 1)
        .rational(TIFFTAG_YRESOLUTION, 72, 0)
        .ascii(TIFFTAG_DOCUMENTNAME, "abc")
        .ascii(TIFFTAG_ARTIST, "no terminator", false)
        .ascii(TIFFTAG_MAKE, "xy", false)
        .strips({Ramp(6)});
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    const TIFFDirectory &d = tif_->dir;
    // The file holds one value per sample; equal values are folded into one. Differing ones fail
    // the directory, as a case of EachFailureIsReportedAndNeverWrittenBack shows.
    EXPECT_EQ(d.bits_per_sample, 8);
    EXPECT_EQ(d.samples_per_pixel, 3);
    // OldSubfileType 2 is stored as the newer field's value 1, and the newer field is marked as
    // set.
    EXPECT_EQ(d.subfile_type, 1);
    EXPECT_TRUE(TIFFFieldSet(&d, FIELD_SUBFILE_TYPE));
    EXPECT_EQ(d.page_number[0], 3);
    EXPECT_EQ(d.page_number[1], 9);
    EXPECT_TRUE(TIFFFieldSet(&d, FIELD_PAGE_NUMBER));
    EXPECT_EQ(d.group3_options, 0x10005u);
    EXPECT_FLOAT_EQ(d.x_resolution, 300.0f);
    // 72/0 has no value, so the reader warns, stores 1 and goes on with the directory.
    EXPECT_FLOAT_EQ(d.y_resolution, 1.0f);
    EXPECT_TRUE(reports.has(path_, "YResolution: Rational with zero denominator"))
        << reports.dump();
    ASSERT_NE(d.document_name, nullptr);
    EXPECT_STREQ(d.document_name, "abc");
    // Strings stored without a terminator must still come out as C strings, whether their bytes
    // were in the entry or in the file; the comparisons below would run past the end otherwise.
    ASSERT_NE(d.artist, nullptr);
    EXPECT_STREQ(d.artist, "no terminator");
    ASSERT_NE(d.make, nullptr);
    EXPECT_STREQ(d.make, "xy");
    EXPECT_EQ(d.max_sample_value, 255u); // supplied from BitsPerSample
    EXPECT_EQ(d.compression, 1);
    EXPECT_EQ(tif_->scanline_size, 6);
    // Reading stores many fields in the record, but must not mark it as changed, or closing a file
    // opened for update would write the directory again.
    EXPECT_EQ(tif_->flags & TIFF_DIRTY_DIR, 0);
}

TEST_F(ReadDir, OldSubfileTypeMapsToSubfileType) {
    // The old field numbers its kinds 1, 2 and 3 (full size, reduced, page), the new one uses 0
    // and the bits 1 and 2. A value outside that range, such as 9, is taken as 0.
    struct Case {
        uint32_t old_value;
        uint16_t subfile_type;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {9, 0}};
    for (const Case &c : cases) {
        TiffBuilder b;
        Gray8(b, 2, 1, 1).entry(TIFFTAG_OLDSUBFILETYPE, kShort, {c.old_value});
        ASSERT_NE(Open(b), nullptr);
        EXPECT_EQ(tif_->dir.subfile_type, c.subfile_type) << c.old_value;
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

TEST_F(ReadDir, CurvesAreSizedByTheFinalBitsPerSample) {
    // At 4 bits per sample each colour has 16 values, and the file stores all reds, then all
    // greens, then all blues, 48 in total. The map starts at 1000 and the grey curve at 50, so a
    // value from the wrong array is recognised.
    std::vector<uint32_t> map(48);
    for (size_t i = 0; i < map.size(); ++i)
        map[i] = static_cast<uint32_t>(1000 + i);
    std::vector<uint32_t> gray(16);
    for (size_t i = 0; i < gray.size(); ++i)
        gray[i] = static_cast<uint32_t>(50 + i);
    for (bool descending : {false, true}) {
        TiffBuilder b(true);
        if (descending) b.keep_order();
        auto add = [&](TiffBuilder &t) {
            // Here the curves are met before BitsPerSample. Sized by the TIFF default of 1 bit
            // they would have 2 values per colour, and green would start at map[2] instead of
            // map[16].
            if (descending) {
                t.entry(TIFFTAG_COLORMAP, kShort, map)
                    .entry(TIFFTAG_GRAYRESPONSECURVE, kShort, gray)
                    .entry(TIFFTAG_BITSPERSAMPLE, kShort, {4})
                    .entry(TIFFTAG_IMAGELENGTH, kShort, {1})
                    .entry(TIFFTAG_IMAGEWIDTH, kShort, {2});
            } else {
                t.entry(TIFFTAG_IMAGEWIDTH, kShort, {2})
                    .entry(TIFFTAG_IMAGELENGTH, kShort, {1})
                    .entry(TIFFTAG_BITSPERSAMPLE, kShort, {4})
                    .entry(TIFFTAG_GRAYRESPONSECURVE, kShort, gray)
                    .entry(TIFFTAG_COLORMAP, kShort, map);
            }
        };
        add(b);
        // One byte holds the whole image: two pixels of 4 bits.
        b.strips({{0x12}});
        ASSERT_NE(Open(b), nullptr);
        const TIFFDirectory &d = tif_->dir;
        ASSERT_NE(d.color_map[2], nullptr);
        for (size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(d.color_map[0][i], map[i]);
            EXPECT_EQ(d.color_map[1][i], map[16 + i]);
            EXPECT_EQ(d.color_map[2][i], map[32 + i]) << "descending " << descending;
            EXPECT_EQ(d.gray_response_curve[i], gray[i]);
        }
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

// The writer takes curves and colour maps up to 14 bits per sample; the
// reader holds them up to the same depth, so such a file opens again.
TEST_F(ReadDir, CurvesOfFourteenBitsReadBackAsWritten) {
    // 16384 values of 2 bytes make 32768 bytes per array, which fits a 16-bit size. The three
    // colours together take 98304 bytes in the file, which does not, so they cannot be handled as
    // one block of that size.
    const uint32_t n = 1u << 14;
    std::vector<uint16_t> rgb[3];
    for (int a = 0; a < 3; ++a) {
        rgb[a].resize(n);
        // The values wrap at 65536. Arrays of different colours differ at every index, as their
        // offsets of 0, 7919 and 15838 are distinct modulo 65536, so exchanged colours are
        // noticed.
        for (uint32_t i = 0; i < n; ++i)
            rgb[a][i] = static_cast<uint16_t>(i * 5 + a * 7919);
    }
    for (uint16_t tag : {TIFFTAG_COLORMAP, TIFFTAG_COLORRESPONSECURVE, TIFFTAG_GRAYRESPONSECURVE}) {
        SCOPED_TRACE(tag);
        ReportCollector reports;
        path_ = dir_.path("t.tif");
        TIFF *out = TIFFOpen(path_.c_str(), "w");
        ASSERT_NE(out, nullptr);
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, 1);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, 1);
        // Set before the curves: TIFFSetField is given bare pointers with no count, so the number
        // of values to take from them must follow from the depth.
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 14);
        TIFFSetField(out, TIFFTAG_PLANARCONFIGURATION, 1);
        // The grey curve is one array, the other two tags take one pointer per colour. The
        // arguments are variadic, so the compiler would not notice a wrong number of them.
        if (tag == TIFFTAG_GRAYRESPONSECURVE) {
            ASSERT_EQ(TIFFSetField(out, tag, rgb[0].data()), 1);
        } else {
            ASSERT_EQ(TIFFSetField(out, tag, rgb[0].data(), rgb[1].data(), rgb[2].data()), 1);
        }
        // One pixel of 14 bits takes up 2 bytes, as rows are rounded up to whole bytes.
        uint8_t pixel[2] = {0xAB, 0xCD};
        ASSERT_EQ(TIFFWriteScanline(out, pixel, 0, 0), 1);
        TIFFClose(out);
        // Checked after the close, since that is when the directory, curves included, is written.
        ASSERT_TRUE(reports.errors().empty()) << reports.dump();

        tif_ = TIFFOpen(path_.c_str(), "r");
        ASSERT_NE(tif_, nullptr) << reports.dump();
        const TIFFDirectory &d = tif_->dir;
        // Brings the three fields into one shape: the colour fields are arrays of three pointers,
        // while the address of the single grey pointer acts as an array of one. The loop below
        // must therefore stop after index 0 for the grey curve.
        uint16_t *const *arrays = tag == TIFFTAG_COLORMAP             ? d.color_map
                                  : tag == TIFFTAG_COLORRESPONSECURVE ? d.color_response_curve
                                                                      : &d.gray_response_curve;
        for (int a = 0; a < (tag == TIFFTAG_GRAYRESPONSECURVE ? 1 : 3); ++a) {
            ASSERT_NE(arrays[a], nullptr) << "array " << a;
            EXPECT_TRUE(std::equal(rgb[a].begin(), rgb[a].end(), arrays[a])) << "array " << a;
        }
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

TEST_F(ReadDir, CurveLargerOrSmallerThanItsBufferStaysInside) {
    // 4 bits per sample: 16 values per colour.  A map of 3 x 256 values
    // is read only as far as the map goes; one of 2 values in the entry
    // leaves the rest zero.
    std::vector<uint32_t> big_map(768);
    for (size_t i = 0; i < big_map.size(); ++i)
        big_map[i] = static_cast<uint32_t>(i);
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {2})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {1})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {4})
        .entry(TIFFTAG_COLORMAP, kShort, big_map)
        .entry(TIFFTAG_GRAYRESPONSECURVE, kShort, {7, 8})
        .strips({{0x12}});
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    // 47 is 2 x 16 + 15: the first 48 values of the file are split 16 to a colour. Splitting the
    // map by its own count, 256 to a colour, would give 527 here.
    EXPECT_EQ(tif_->dir.color_map[2][15], 47);
    EXPECT_EQ(tif_->dir.gray_response_curve[0], 7);
    // The entry holds two values for a curve of 16. Both are taken, and the last element is
    // checked for 0 so that the part the file does not fill is known to be cleared.
    EXPECT_EQ(tif_->dir.gray_response_curve[1], 8);
    EXPECT_EQ(tif_->dir.gray_response_curve[15], 0);
}

TEST_F(ReadDir, MissingStripByteCountsIsEstimatedForOneStrip) {
    // RowsPerStrip is missing too, so the image is one strip. Without compression its size follows
    // from the dimensions: 100 bytes x 50 rows = 5000.
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {100})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {50})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .strips({Ramp(5000)}, kLong, false);
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    EXPECT_TRUE(reports.has(path_, "TIFF directory is missing required \"StripByteCounts\" "
                                   "field, calculating from imagelength"))
        << reports.dump();
    ASSERT_EQ(tif_->dir.strip_count, 1u);
    EXPECT_EQ(tif_->dir.strip_byte_counts[0], 5000u);
    // The limit of 81 rows is more than the 50 the image has, so the strip is still one piece and
    // only rows_per_strip changes.
    EXPECT_EQ(tif_->dir.rows_per_strip, 81u); // chopping: 8192 / 100
}

// A compressed single strip without StripByteCounts takes the file's size
// less the directory's own bytes: 12 per entry and 14 more, and the values
// of every entry kept outside it, an ignored one of an unknown type adding
// nothing.
TEST_F(ReadDir, MissingByteCountOfACompressedStripIsTheFileLessTheDirectory) {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {7})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {3})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_PACKBITS})
        .ascii(TIFFTAG_IMAGEDESCRIPTION, "twenty characters...")
        .entry_raw(TIFFTAG_CELLWIDTH, 99, 100, 0)
        .strips({{2, 1, 2, 3, 2, 4, 5, 6}}, kLong, false);
    const auto size = static_cast<uint32_t>(b.bytes().size());
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    ASSERT_EQ(tif_->dir.strip_count, 1u);
    // The seven entries are the six above and StripOffsets. The 14 is the 8-byte file header, the
    // 2-byte count and the 4-byte link; the 21 is the description's twenty characters and their
    // NUL. CellWidth claims 100 values, but type 99 has no size to multiply by.
    EXPECT_EQ(tif_->dir.strip_byte_counts[0], size - (12u * 7 + 14 + 21));
    EXPECT_EQ(tif_->dir.rows_per_strip, 3u); // not chopped
}

// The directory's bytes are summed whole: an ignored entry that claims
// 80000 bytes of values (which 16 bits kept as 14464) is more than the file
// holds, so no byte is left for the strip, where the count wrapped to
// almost 4 GB; its rows are refused.
TEST_F(ReadDir, DirectoryClaimingMoreThanTheFileLeavesTheGuessedStripEmpty) {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {7})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {3})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_PACKBITS})
        .entry_raw(TIFFTAG_FREEOFFSETS, kLong, 20000, 0)
        .strips({{2, 1, 2, 3, 2, 4, 5, 6}}, kLong, false);
    ReportCollector reports;
    // The open still succeeds, since the other fields are usable. The loss shows when a row is
    // asked for.
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    ASSERT_EQ(tif_->dir.strip_count, 1u);
    EXPECT_EQ(tif_->dir.strip_byte_counts[0], 0u);
    std::vector<uint8_t> row(7);
    EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), -1);
    EXPECT_FALSE(reports.errors().empty());
}

TEST_F(ReadDir, StripChopping) {
    // A piece takes as many whole rows as fit 8192 bytes, and at least one. For 1000-byte rows
    // that is 8 rows, so 100 rows make 13 pieces, the last with 4 rows or 4000 bytes. Rows of 3000
    // x 3 x 16 bits are 18000 bytes, so each is a piece of its own. An expected rows_per_strip of
    // 0xFFFFFFFF means that the strip was not cut and the default for the missing tag stands.
    struct Case {
        const char *what;
        uint32_t width;
        uint16_t bits;
        uint16_t samples;
        uint32_t length;
        uint32_t stored_bytes; // the single strip's byte count
        uint32_t strips;
        uint32_t rows_per_strip;
        uint32_t last_bytes;
    } cases[] = {
        {"1000 x 100 grey", 1000, 8, 1, 100, 100000, 13, 8, 4000},
        {"18000-byte rows", 3000, 16, 3, 4, 72000, 4, 1, 18000},
        // The strips follow the rows, not the bytes: a strip whose bytes run
        // out early keeps its rows and reads short, the strips behind it are
        // empty.
        {"short strip", 1000, 8, 1, 100, 5000, 13, 8, 0},
        {"no width: left whole", 0, 8, 1, 100, 700, 1, 0xFFFFFFFF, 700},
        // 16378 rows of 8192 bytes need 16378 pieces, one more than an array
        // of one heap block holds.
        {"too many pieces: left whole", 8192, 8, 1, 16378, 8192u * 16378u, 1, 0xFFFFFFFF,
         8192u * 16378u},
        // 33025 x 2 x 65026 bits is 2^32 + 4: a row of more than 8192 bytes,
        // not the one byte that the product cut to 32 bits would make.
        {"row bits beyond 32 bits", 65026, 33025, 2, 3, 100, 3, 1, 0},
    };
    for (const Case &c : cases) {
        TiffBuilder b;
        // Width 0 stands for a missing tag: without it there is no row size to cut by.
        if (c.width != 0) b.entry(TIFFTAG_IMAGEWIDTH, kShort, {c.width});
        b.entry(TIFFTAG_IMAGELENGTH, kShort, {c.length})
            .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {c.samples})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {c.bits})
            .entry(TIFFTAG_STRIPOFFSETS, kLong, {8})
            .entry(TIFFTAG_STRIPBYTECOUNTS, kLong, {c.stored_bytes});
        ReportCollector reports;
        // The file is made as long as the strip claims (sparse), so that
        // the claim is not cut to it.
        ASSERT_NE(Open(b), nullptr) << c.what << "\n" << reports.dump();
        // The first open serves to write the file. Its handle is closed before the length changes,
        // and the reader is then opened again on the final length.
        TIFFClose(tif_);
        // truncate both lengthens and shortens. The smallest claim, 100 bytes, still leaves a file
        // of 108, more than the header and the 78 bytes that six entries with their count and link
        // take.
        ASSERT_EQ(truncate(path_.c_str(), 8 + static_cast<off_t>(c.stored_bytes)), 0);
        tif_ = TIFFOpen(path_.c_str(), "r");
        ASSERT_NE(tif_, nullptr) << c.what << "\n" << reports.dump();
        const TIFFDirectory &d = tif_->dir;
        // Fatal on a mismatch, because the checks below index the strip arrays by the expected
        // count.
        ASSERT_EQ(d.strip_count, c.strips) << c.what;
        EXPECT_EQ(d.strips_per_image, c.strips) << c.what;
        EXPECT_EQ(d.rows_per_strip, c.rows_per_strip) << c.what;
        EXPECT_EQ(d.strip_byte_counts[c.strips - 1], c.last_bytes) << c.what;
        // Each piece starts where the bytes of the one before it end.
        uint32_t at = 8;
        // Empty pieces repeat the offset of the one before them: in the short strip case the first
        // piece takes all 5000 bytes, so the second starts at 5008 and so do the rest.
        for (uint32_t s = 0; s < c.strips; ++s) {
            EXPECT_EQ(d.strip_offsets[s], at) << c.what << " strip " << s;
            at += d.strip_byte_counts[s];
        }
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

// The second directory of each case is bad; the first must have been read.
TEST_F(ReadDir, EachFailureIsReportedAndNeverWrittenBack) {
    // Each case fills the middle one of three directories. The first is sound so that the open
    // succeeds, and the third gives the link of the bad one a target that can be checked.
    struct Case {
        const char *what;
        std::function<void(TiffBuilder &)> second;
        std::string message;
    } cases[] = {
        // An integer field in another integer type is taken when its value
        // fits (IntegerFieldsInEveryIntegerType); a value wider than the
        // field, or a type that is no integer, still fails.
        {"wrong data type",
         [](TiffBuilder &b) { Gray8(b, 4, 2, 2).rational(TIFFTAG_FILLORDER, 1, 1); },
         "Wrong data type 5 for field \"FillOrder\""},
        {"LONG value wider than a SHORT field",
         [](TiffBuilder &b) { Gray8(b, 4, 2, 2).entry(TIFFTAG_FILLORDER, kLong, {70000}); },
         "Wrong data type 4 for field \"FillOrder\""},
        {"LONG values wider than a SHORT field",
         [](TiffBuilder &b) {
             // 65544 is 65536 + 8, so cutting the value to 16 bits would leave a plausible depth
             // of 8 and hide the error.
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
                 .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
                 .entry(TIFFTAG_BITSPERSAMPLE, kLong, {65544, 65544, 65544})
                 .strips({Ramp(24)});
         },
         "Wrong data type 4 for field \"BitsPerSample\""},
        {"no ImageLength",
         [](TiffBuilder &b) { b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4}).strips({Ramp(4)}); },
         "TIFF directory is missing required \"ImageLength\" field"},
        {"no entries", [](TiffBuilder &) {},
         "TIFF directory is missing required \"ImageLength\" field"},
        {"no StripOffsets",
         [](TiffBuilder &b) {
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4}).entry(TIFFTAG_IMAGELENGTH, kShort, {2});
         },
         "TIFF directory is missing required \"StripOffsets\" field"},
        {"no StripByteCounts for two strips",
         [](TiffBuilder &b) {
             // The size of a missing byte count can be worked out for a single strip; with one row
             // per strip this image has two.
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
                 .entry(TIFFTAG_ROWSPERSTRIP, kShort, {1})
                 .strips({Ramp(4), Ramp(4)}, kLong, false);
         },
         "TIFF directory is missing required \"StripByteCounts\" field"},
        {"strip count mismatch",
         [](TiffBuilder &b) {
             // One offset is stored where two rows at one per strip need two. Too few values fail
             // the directory, whereas too many are taken with a warning
             // (WhatWritersLeaveIsReadWithAWarning).
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
                 .strips({Ramp(8)})
                 .entry(TIFFTAG_ROWSPERSTRIP, kShort, {1});
         },
         "Count mismatch for field \"StripOffsets\"; expecting 2, got 1"},
        {"five samples",
         [](TiffBuilder &b) { Gray8(b, 4, 2, 2).entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {5}); },
         "Cannot handle 5-channel data"},
        {"zero rows per strip",
         [](TiffBuilder &b) {
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
                 .entry(TIFFTAG_ROWSPERSTRIP, kLong, {0})
                 .strips({Ramp(8)});
         },
         "0: Bad value for \"RowsPerStrip\""},
        {"unknown compression",
         [](TiffBuilder &b) { Gray8(b, 4, 2, 2).entry(TIFFTAG_COMPRESSION, kShort, {34712}); },
         "Unknown data compression algorithm 34712 (0x8798)"},
        {"different bits per sample",
         [](TiffBuilder &b) {
             // Only the last value differs, so every value has to be compared, not just the first
             // two.
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
                 .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
                 .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8, 8, 16})
                 .strips({Ramp(24)});
         },
         "Cannot handle different per-sample values for field \"BitsPerSample\""},
        {"width above 16 bits",
         [](TiffBuilder &b) {
             // The record holds the width in 16 bits, where 70000 would turn into 4464. The
             // message gives the full value, so the check comes before any narrowing.
             b.entry(TIFFTAG_IMAGEWIDTH, kLong, {70000})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {1})
                 .strips({Ramp(16)});
         },
         "70000: Bad value for \"ImageWidth\""},
        {"length above 16 bits",
         [](TiffBuilder &b) {
             // 65536 is the smallest length that does not fit, and would become 0 if it were cut
             // to 16 bits.
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {1})
                 .entry(TIFFTAG_IMAGELENGTH, kLong, {65536})
                 .strips({Ramp(16)});
         },
         "65536: Bad value for \"ImageLength\""},
        // The writer takes colour maps up to 14 bits per sample, and so does
        // the reader; at 15 bits one array no longer fits a 16-bit size.
        {"colour map too large for 15 bits",
         [](TiffBuilder &b) {
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {1})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {1})
                 .entry(TIFFTAG_BITSPERSAMPLE, kShort, {15})
                 .entry(TIFFTAG_COLORMAP, kShort, {1, 2, 3})
                 .strips({Ramp(2)});
         },
         "Cannot handle field \"ColorMap\" at 15 bits per sample"},
        {"planar configuration 0",
         [](TiffBuilder &b) { Gray8(b, 4, 2, 2).entry(TIFFTAG_PLANARCONFIGURATION, kShort, {0}); },
         "0: Bad value for \"PlanarConfiguration\""},
        {"planar configuration 65535",
         [](TiffBuilder &b) {
             Gray8(b, 4, 2, 2).entry(TIFFTAG_PLANARCONFIGURATION, kShort, {65535});
         },
         "65535: Bad value for \"PlanarConfiguration\""},
        // A string that cannot be read no longer fails the directory
        // (OptionalFieldsThatCannotBeReadAreLeftOut); values the image
        // needs still do.
        {"colour map past the end of the file",
         [](TiffBuilder &b) {
             // The offset is just below 2 GB, far behind the end of the small file. 768 values are
             // the right count for 8 bits (3 x 256), so the fetch is the one thing wrong.
             Gray8(b, 4, 2, 2).entry_raw(TIFFTAG_COLORMAP, kShort, 768, 0x7FFFFFF0);
         },
         "Error fetching data for field \"ColorMap\""},
        {"bits per sample past the end of the file",
         [](TiffBuilder &b) {
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
                 .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
                 .entry_raw(TIFFTAG_BITSPERSAMPLE, kShort, 3, 0x7FFFFFF0)
                 .strips({Ramp(24)});
         },
         "Error fetching data for field \"BitsPerSample\""},
    };
    for (const Case &c : cases) {
        TiffBuilder b;
        Gray8(b, 3, 3, 3).next_directory();
        c.second(b);
        Gray8(b.next_directory(), 2, 2, 2);
        // Taken before the open, which has write access, to compare with the file after the close.
        std::vector<uint8_t> original = b.bytes();
        ReportCollector reports;
        // Opened for update, since a handle opened for reading alone could not show whether a
        // failed directory gets written back.
        ASSERT_NE(Open(b, "r+"), nullptr) << c.what << "\n" << reports.dump();
        EXPECT_EQ(TIFFReadDirectory(tif_), 0) << c.what;
        EXPECT_TRUE(reports.has(c.message)) << c.what << "\n" << reports.dump();
        EXPECT_EQ(tif_->flags & TIFF_DIRTY_DIR, 0) << c.what;
        // The link was taken although the directory failed, so a caller can go on to the one after
        // it.
        EXPECT_EQ(tif_->next_dir_offset, b.directory_offset(2)) << c.what;
        // The close comes before the comparison because a changed directory would be written at
        // that point.
        TIFFClose(tif_);
        tif_ = nullptr;
        EXPECT_EQ(ReadWholeFile(path_), original) << c.what << ": the file was changed";
    }
}

// Writers store integer fields in whatever integer type fits their value
// (Orientation as BYTE, Group3Options as SHORT, dimensions as LONG); each
// is taken without a message, in either byte order, held in the entry or
// in the file.  Every integer field of the table, in each type.
TEST_F(ReadDir, IntegerFieldsInEveryIntegerType) {
    // The lengths are those for 8 bits per sample: 256 grey values and 3 x 256 for the colours.
    // All values stay below 256 so that the same arrays can be stored as BYTE, SHORT and LONG.
    std::vector<uint32_t> curve(256), map(768);
    for (size_t i = 0; i < map.size(); ++i)
        map[i] = static_cast<uint32_t>((i * 5) % 256);
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = static_cast<uint32_t>(255 - i);
    for (bool big : {false, true}) {
        for (uint16_t type : {uint16_t{TIFF_BYTE}, kShort, kLong}) {
            SCOPED_TRACE(std::to_string(type) + (big ? " MM" : " II"));
            TiffBuilder b(big);
            // The type also decides where values are kept. The two page numbers take 2 or 4 bytes
            // as BYTE or SHORT and sit in the entry, but 8 bytes as LONG and lie in the file. A
            // value shorter than the entry's 4 bytes is stored at their start, which matters in
            // big-endian files.
            b.entry(TIFFTAG_SUBFILETYPE, type, {1})
                .entry(TIFFTAG_IMAGEWIDTH, type, {4})
                .entry(TIFFTAG_IMAGELENGTH, type, {2})
                .entry(TIFFTAG_BITSPERSAMPLE, type, {8})
                .entry(TIFFTAG_COMPRESSION, type, {1})
                .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, type, {3})
                .entry(TIFFTAG_THRESHHOLDING, type, {2})
                .entry(TIFFTAG_FILLORDER, type, {1})
                .entry(TIFFTAG_ORIENTATION, type, {3})
                .entry(TIFFTAG_SAMPLESPERPIXEL, type, {1})
                .entry(TIFFTAG_ROWSPERSTRIP, type, {1})
                .entry(TIFFTAG_MINSAMPLEVALUE, type, {3})
                .entry(TIFFTAG_MAXSAMPLEVALUE, type, {200})
                .entry(TIFFTAG_PLANARCONFIGURATION, type, {1})
                .entry(TIFFTAG_GRAYRESPONSEUNIT, type, {2})
                .entry(TIFFTAG_GRAYRESPONSECURVE, type, curve)
                .entry(TIFFTAG_GROUP3OPTIONS, type, {4})
                .entry(TIFFTAG_GROUP4OPTIONS, type, {2})
                .entry(TIFFTAG_RESOLUTIONUNIT, type, {2})
                .entry(TIFFTAG_PAGENUMBER, type, {1, 5})
                .entry(TIFFTAG_COLORRESPONSEUNIT, type, {3})
                .entry(TIFFTAG_COLORRESPONSECURVE, type, map)
                .entry(TIFFTAG_PREDICTOR, type, {1})
                .entry(TIFFTAG_COLORMAP, type, map)
                .entry(TIFFTAG_BADFAXLINES, type, {7})
                .entry(TIFFTAG_CLEANFAXDATA, type, {1})
                .entry(TIFFTAG_CONSECUTIVEBADFAXLINES, type, {6})
                .entry(TIFFTAG_MATTEING, type, {0})
                .strips({Ramp(4, 1), Ramp(4, 2)}, type);
            ReportCollector reports;
            ASSERT_NE(Open(b), nullptr) << reports.dump();
            // Neither the narrower nor the wider type may bring even a warning as long as the
            // value fits.
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
            const TIFFDirectory &d = tif_->dir;
            EXPECT_EQ(d.subfile_type, 1);
            EXPECT_EQ(d.image_width, 4);
            EXPECT_EQ(d.image_length, 2);
            EXPECT_EQ(d.bits_per_sample, 8);
            EXPECT_EQ(d.photometric, 3);
            EXPECT_EQ(d.threshholding, 2);
            EXPECT_EQ(d.orientation, 3);
            EXPECT_EQ(d.rows_per_strip, 1u);
            EXPECT_EQ(d.min_sample_value, 3u);
            EXPECT_EQ(d.max_sample_value, 200u);
            EXPECT_EQ(d.gray_response_unit, 2);
            EXPECT_EQ(d.group3_options, 4u);
            EXPECT_EQ(d.group4_options, 2u);
            EXPECT_EQ(d.resolution_unit, 2);
            EXPECT_EQ(d.page_number[0], 1);
            EXPECT_EQ(d.page_number[1], 5);
            EXPECT_EQ(d.color_response_unit, 3);
            EXPECT_EQ(d.bad_fax_lines, 7u);
            EXPECT_EQ(d.clean_fax_data, 1);
            EXPECT_EQ(d.consecutive_bad_fax_lines, 6);
            ASSERT_NE(d.gray_response_curve, nullptr);
            ASSERT_NE(d.color_map[2], nullptr);
            ASSERT_NE(d.color_response_curve[1], nullptr);
            // Asserted instead of expected, so that a wrong array stops at its first bad index and
            // does not print hundreds of lines.
            for (size_t i = 0; i < 256; ++i) {
                ASSERT_EQ(d.gray_response_curve[i], curve[i]) << i;
                ASSERT_EQ(d.color_map[2][i], map[512 + i]) << i;
                ASSERT_EQ(d.color_response_curve[1][i], map[256 + i]) << i;
            }
            ASSERT_EQ(d.strip_count, 2u);
            EXPECT_EQ(d.strip_offsets[1], b.strip_offset(0, 1));
            EXPECT_EQ(d.strip_byte_counts[1], 4u);
            std::vector<uint8_t> row(4);
            // With one row per strip, row 1 is the whole second strip, so its data is found
            // through strip_offsets[1] as stored in the type under test.
            ASSERT_EQ(TIFFReadScanline(tif_, row.data(), 1, 0), 1) << reports.dump();
            EXPECT_EQ(row, Ramp(4, 2));
            TIFFClose(tif_);
            tif_ = nullptr;
        }
    }
}

// The first row of an image of two 16 by 16 tiles side by side.
std::vector<uint8_t> TiledRow0(const std::vector<uint8_t> &left,
                               const std::vector<uint8_t> &right) {
    // A tile stores its own rows one after another, 16 bytes each at one byte per pixel, so the
    // image's row 0 is the first 16 bytes of the left tile followed by the first 16 of the right
    // one.
    std::vector<uint8_t> row(32);
    std::copy_n(left.begin(), 16, row.begin());
    std::copy_n(right.begin(), 16, row.begin() + 16);
    return row;
}

// A tiled image a writer laid out for more tiles than it has (or strips for
// more strips), and fields the image is decoded without whose values lie
// past the end of the file or cannot be held: each is read with a warning
// naming it, the extra offsets ignored and the unreadable field left out;
// the rows read as stored.
TEST_F(ReadDir, WhatWritersLeaveIsReadWithAWarning) {
    // 256 bytes are one tile of 16 x 16, and also one strip of 8 rows of 32, so the strip case
    // uses the same data.
    const std::vector<uint8_t> tile0 = Ramp(256, 1), tile1 = Ramp(256, 2);
    // The warnings listed must each appear with exactly this text; others may appear beside them.
    // check looks at what the record holds afterwards, and row0 proves that the image is still
    // decoded.
    struct Case {
        const char *what;
        std::function<void(TiffBuilder &)> build;
        std::vector<std::string> warnings;
        std::function<void(const TIFFDirectory &)> check;
        std::vector<uint8_t> row0; // the image's first row, as stored
    } cases[] = {
        {"more tiles than the image has",
         [&](TiffBuilder &b) {
             // An image of 32 x 16 has two tiles of 16 x 16; the third offset and byte count are
             // surplus.
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {32})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {16})
                 .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
                 .entry(TIFFTAG_TILEWIDTH, kShort, {16})
                 .entry(TIFFTAG_TILELENGTH, kShort, {16})
                 .tiles({tile0, tile1, Ramp(256, 3)});
         },
         {"Count mismatch for field \"TileOffsets\"; expecting 2, got 3",
          "Count mismatch for field \"TileByteCounts\"; expecting 2, got 3"},
         [](const TIFFDirectory &d) { EXPECT_EQ(d.strip_count, 2u); },
         TiledRow0(tile0, tile1)},
        {"more strips than the image has",
         [&](TiffBuilder &b) {
             // 16 rows at 8 per strip are two strips; the third is surplus. The strip arrays are
             // stored as SHORT here.
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {32})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {16})
                 .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
                 .entry(TIFFTAG_ROWSPERSTRIP, kShort, {8})
                 .strips({tile0, tile1, Ramp(256, 3)}, kShort);
         },
         {"Count mismatch for field \"StripOffsets\"; expecting 2, got 3",
          "Count mismatch for field \"StripByteCounts\"; expecting 2, got 3"},
         [](const TIFFDirectory &d) { EXPECT_EQ(d.strip_count, 2u); },
         Ramp(32, 1)},
        {"Model past the end of the file",
         [&](TiffBuilder &b) {
             Gray8(b, 32, 16, 8).entry_raw(TIFFTAG_MODEL, TIFF_ASCII, 40, 0x7FFFFFF0);
         },
         {"Error fetching data for field \"Model\""},
         [](const TIFFDirectory &d) {
             // The field must look as if it had not been in the file: not marked as set, and
             // without a pointer.
             EXPECT_FALSE(TIFFFieldSet(&d, FIELD_MODEL));
             EXPECT_EQ(d.model, nullptr);
         },
         Ramp(32)},
        // The string and its added NUL must fit one heap block, even when
        // the file holds every byte of it.
        {"description longer than a heap block",
         [&](TiffBuilder &b) {
             // With its NUL the string has 65601 bytes, a count that would be 65 if it were cut to
             // 16 bits.
             Gray8(b, 32, 16, 8).ascii(TIFFTAG_IMAGEDESCRIPTION, std::string(65600, 'a'));
         },
         {"Error fetching data for field \"ImageDescription\""},
         [](const TIFFDirectory &d) { EXPECT_EQ(d.image_description, nullptr); },
         Ramp(32)},
        {"resolution past the end of the file",
         [&](TiffBuilder &b) {
             // Both resolutions share the one FIELD_RESOLUTION mark, so both are made unreadable
             // to see it stay clear.
             Gray8(b, 32, 16, 8)
                 .entry_raw(TIFFTAG_XRESOLUTION, TIFF_RATIONAL, 1, 0x7FFFFFF0)
                 .entry_raw(TIFFTAG_YRESOLUTION, TIFF_RATIONAL, 1, 0x7FFFFFF0);
         },
         {"Error fetching data for field \"XResolution\"",
          "Error fetching data for field \"YResolution\""},
         [](const TIFFDirectory &d) { EXPECT_FALSE(TIFFFieldSet(&d, FIELD_RESOLUTION)); },
         Ramp(32)},
        {"sample bounds and response curve past the end of the file",
         [&](TiffBuilder &b) {
             // Three separate planes of 32 x 16 bytes, one strip each, so the first row is that of
             // the first plane. Three MaxSampleValue values need 6 bytes, too many for the entry,
             // which is why its value field is read as an offset.
             b.entry(TIFFTAG_IMAGEWIDTH, kShort, {32})
                 .entry(TIFFTAG_IMAGELENGTH, kShort, {16})
                 .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
                 .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
                 .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {2})
                 .entry(TIFFTAG_ROWSPERSTRIP, kShort, {16})
                 .entry_raw(TIFFTAG_MAXSAMPLEVALUE, kShort, 3, 0x7FFFFFF0)
                 .entry_raw(TIFFTAG_GRAYRESPONSECURVE, kShort, 256, 0x7FFFFFF0)
                 .strips({Ramp(512, 1), Ramp(512, 2), Ramp(512, 3)});
         },
         {"Error fetching data for field \"MaxSampleValue\"",
          "Error fetching data for field \"GrayResponseCurve\""},
         [](const TIFFDirectory &d) {
             // Not being set and having a value are two things: the mark stays clear while the
             // value is still supplied from the depth, 2^8 - 1 = 255.
             EXPECT_FALSE(TIFFFieldSet(&d, FIELD_MAX_SAMPLE_VALUE));
             EXPECT_EQ(d.max_sample_value, 255u); // the default
             EXPECT_EQ(d.gray_response_curve, nullptr);
         },
         Ramp(32, 1)},
    };
    for (const Case &c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (big ? " MM" : " II"));
            TiffBuilder b(big);
            c.build(b);
            ReportCollector reports;
            ASSERT_NE(Open(b), nullptr) << reports.dump();
            EXPECT_TRUE(reports.errors().empty()) << reports.dump();
            for (const std::string &w : c.warnings) {
                // Held in a variable so that begin() and end() belong to the same list.
                const auto warned = reports.warnings();
                EXPECT_TRUE(std::any_of(warned.begin(), warned.end(),
                                        [&](const Report &r) { return r.message == w; }))
                    << w << "\n"
                    << reports.dump();
            }
            c.check(tif_->dir);
            // The first rows of the image read as stored, whatever the layout.
            std::vector<uint8_t> row(32);
            // Reading by rows works for the tiled case as well; the reader puts the row together
            // from both tiles.
            ASSERT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), 1) << reports.dump();
            EXPECT_EQ(row, c.row0);
            TIFFClose(tif_);
            tif_ = nullptr;
        }
    }
}

// Entries the reader does not interpret are kept; one that cannot be kept
// (its value past the end of the file, of a type no TIFF has, larger than
// a kept value may be) is left out with a warning, the image read as ever.
TEST_F(ReadDir, EntriesThatCannotBeKeptAreLeftOutWithAWarning) {
    // value_field is the raw last 4 bytes of the entry: an offset when the values need more than 4
    // bytes, the values themselves otherwise. The two SSHORTs fit, so 0x12345678 is data, while
    // the 8 points just behind the file header. The limit itself is allowed, so that case fails
    // only when the bytes are fetched; one LONG more, 16777220 bytes, is refused for its size.
    struct Case {
        const char *what;
        uint16_t type;
        uint32_t count;
        uint32_t value_field;
        std::string warning; // empty: kept
    } cases[] = {
        {"a value in the file", TIFF_BYTE, 6, 8, ""},
        {"a value held in the entry", 8 /* SSHORT */, 2, 0x12345678, ""},
        {"16 MB past the end of the file", 7 /* UNDEFINED */, PAVROT_MAX_FIELD_BYTES, 8,
         "Error fetching data for field with tag 65000 (0xfde8)"},
        {"a type no TIFF has", 99, 1, 0,
         "Cannot keep field with tag 65000 (0xfde8): type 99, 1 values"},
        {"more than a kept value may hold", TIFF_LONG, PAVROT_MAX_FIELD_BYTES / 4 + 1, 8,
         "Cannot keep field with tag 65000 (0xfde8): type 4, 4194305 values"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TiffBuilder b;
        Gray8(b, 4, 2, 2).entry_raw(65000, c.type, c.count, c.value_field);
        ReportCollector reports;
        ASSERT_NE(Open(b), nullptr) << reports.dump();
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
        // Reported for kept entries too: the reader does not know the tag in either case, and a
        // second warning tells that the value was dropped.
        EXPECT_TRUE(reports.has("ignoring unknown field with tag 65000 (0xfde8)"));
        const TIFFStoredField *f = FindStoredField(tif_, 65000);
        if (c.warning.empty()) {
            ASSERT_NE(f, nullptr) << reports.dump();
            EXPECT_EQ(f->count, c.count);
            EXPECT_EQ(f->type, c.type);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_TRUE(reports.has(c.warning)) << reports.dump();
        }
        // The image must not suffer from the entry, whether kept or not; row 1 is the second row
        // of its strip.
        std::vector<uint8_t> row(4);
        EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 1, 0), 1);
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

// A strip array whose values cannot be fetched is not left in the record
// half made: a later read finds no strips instead of taking offsets and
// counts from memory nobody filled.
TEST_F(ReadDir, FailedStripArrayFetchLeavesNoArray) {
    // The cases differ in which array fails and in the type it is stored in. SHORT offsets have to
    // be widened to 32 bits after the fetch, unlike LONG ones, so both are tried. Three values do
    // not fit an entry in either type, so the value field is an offset past the end of the file.
    struct Case {
        const char *what;
        std::function<void(TiffBuilder &)> strips;
        bool offsets_kept; // StripOffsets come first and were read
        std::string message;
    } cases[] = {
        {"byte counts past the end of the file",
         [](TiffBuilder &b) {
             // The false keeps strips() from adding its own StripByteCounts, so the unreadable
             // entry is the only one.
             b.strips({Ramp(4), Ramp(4), Ramp(4)}, kLong, false)
                 .entry_raw(TIFFTAG_STRIPBYTECOUNTS, kLong, 3, 0x7FFFFFF0);
         },
         true, "Error fetching data for field \"StripByteCounts\""},
        {"offsets past the end of the file",
         [](TiffBuilder &b) {
             b.entry_raw(TIFFTAG_STRIPOFFSETS, kLong, 3, 0x7FFFFFF0)
                 .entry(TIFFTAG_STRIPBYTECOUNTS, kLong, {4, 4, 4});
         },
         false, "Error fetching data for field \"StripOffsets\""},
        {"short offsets past the end of the file",
         [](TiffBuilder &b) {
             b.entry_raw(TIFFTAG_STRIPOFFSETS, kShort, 3, 0x7FFFFFF0)
                 .entry(TIFFTAG_STRIPBYTECOUNTS, kLong, {4, 4, 4});
         },
         false, "Error fetching data for field \"StripOffsets\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TiffBuilder b;
        // A sound first directory lets the open succeed, so the failed record stays reachable
        // through tif_ for the checks below.
        Gray8(b, 3, 3, 3).next_directory();
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {3})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
            .entry(TIFFTAG_ROWSPERSTRIP, kLong, {1});
        c.strips(b);
        ReportCollector reports;
        ASSERT_NE(Open(b), nullptr) << reports.dump();
        EXPECT_EQ(TIFFReadDirectory(tif_), 0);
        EXPECT_TRUE(reports.has(path_, c.message)) << reports.dump();
        // Holds for the failed offsets too, although the byte counts in those files are valid.
        EXPECT_EQ(tif_->dir.strip_byte_counts, nullptr);
        EXPECT_EQ(tif_->dir.strip_offsets != nullptr, c.offsets_kept);
        if (tif_->dir.strip_offsets != nullptr) {
            // The strips are 4 bytes long and follow each other, so this holds only if the offsets
            // were really read from the file.
            EXPECT_EQ(tif_->dir.strip_offsets[1], tif_->dir.strip_offsets[0] + 4);
        }
        // Drops the messages of the failed directory, so what is found below comes from the row
        // and strip reads.
        reports.clear();
        uint8_t row[4] = {};
        EXPECT_EQ(TIFFReadScanline(tif_, row, 1, 0), -1);
        EXPECT_TRUE(
            reports.has(path_, "Cannot read image data of a directory whose reading failed"))
            << reports.dump();
        // The raw reader, which does not decode, finds no strips either.
        EXPECT_EQ(TIFFReadRawStrip(tif_, 1, row, 4), -1);
        EXPECT_TRUE(reports.has(path_, "1: No strip data in the current directory"))
            << reports.dump();
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

// A single uncompressed strip is cut by its rows, however many bytes it
// declares, so that the directory can be written back and read again.
TEST_F(ReadDir, CutStripFollowsTheRowsAndSurvivesAnUpdate) {
    // Rows are 100 bytes, so a piece holds 81 rows or 8100 bytes. In the first case 10 rows need
    // 1000 of the 20000 bytes and the rest is dropped. In the second, 200 rows make pieces of 81,
    // 81 and 38 rows; the 10000 bytes fill the first, leave 1900 for the second and none for the
    // third, so row 99 is the last with data.
    struct Case {
        const char *what;
        uint32_t length;
        uint32_t stored_bytes;
        std::vector<uint32_t> counts; // of the pieces, 81 rows of 100 bytes each
        uint16_t last_row;            // the last row whose bytes are there
    } cases[] = {
        {"more bytes than rows", 10, 20000, {1000}, 9},
        {"fewer bytes than rows", 200, 10000, {8100, 1900, 0}, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> strip = Ramp(c.stored_bytes, 5);
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {100})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {c.length})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
            .strips({strip});
        ReportCollector reports;
        // As read from the file, and again after an update wrote its
        // directory back.
        for (bool updated : {false, true}) {
            SCOPED_TRACE(updated ? "after the update" : "as built");
            if (updated) {
                // Opened directly, because Open would write the built file again and undo the
                // update.
                tif_ = TIFFOpen(path_.c_str(), "r");
            } else {
                Open(b, "r+");
            }
            ASSERT_NE(tif_, nullptr) << reports.dump();
            const TIFFDirectory &d = tif_->dir;
            EXPECT_EQ(d.rows_per_strip, 81u);
            ASSERT_EQ(d.strip_count, c.counts.size());
            for (size_t s = 0; s < c.counts.size(); ++s)
                EXPECT_EQ(d.strip_byte_counts[s], c.counts[s]) << "strip " << s;
            std::vector<uint8_t> row(100);
            // In the second case row 99 lies in the second piece, as its row 18, so the offset of
            // a cut piece is used as well as its count.
            ASSERT_EQ(TIFFReadScanline(tif_, row.data(), c.last_row, 0), 1) << reports.dump();
            EXPECT_TRUE(std::equal(row.begin(), row.end(), strip.begin() + c.last_row * 100));
            // Checked only where the image has a further row: it belongs to the image but has no
            // bytes, so reading it must fail instead of giving old or foreign data.
            if (c.last_row + 1u < c.length) {
                EXPECT_EQ(TIFFReadScanline(tif_, row.data(), c.last_row + 1, 0), -1);
            }
            if (updated) {
                EXPECT_STREQ(d.artist, "someone");
            } else {
                // Setting a field marks the directory as changed, so the close below writes it
                // back with the cut strips. Finding the artist in the next round proves that the
                // file was really updated.
                TIFFSetField(tif_, TIFFTAG_ARTIST, "someone");
            }
            TIFFClose(tif_);
            tif_ = nullptr;
        }
    }
}

TEST_F(ReadDir, FailuresReadingTheBlockKeepThePreviousDirectory) {
    // Each link leads to a block that cannot be read as a directory: its count is out of reach or
    // cut to one byte, or its entries are missing. The first directory stays sound, so the open
    // succeeds.
    struct Case {
        const char *what;
        std::function<void(TiffBuilder &, uint32_t)> bad_link; // given the file size
        std::string message;
    } cases[] = {
        {"offset 2 GB past the end", [](TiffBuilder &b, uint32_t) { b.link(0x80000000u); },
         "Can not read TIFF directory count"},
        {"count cut off", [](TiffBuilder &b, uint32_t size) { b.link(size - 1); },
         "Can not read TIFF directory count"},
        {"more entries than one read takes",
         [](TiffBuilder &b, uint32_t size) {
             // The new block starts at the old end of the file, and the patches add its count, low
             // byte first: 0x1770 is 6000. At 12 bytes each that is 72000 bytes, more than a
             // 16-bit size can hold.
             b.link(size).patch(size, 0x70).patch(size + 1, 0x17); // 6000 entries
         },
         "Can not read TIFF directory"},
        {"entries cut off",
         [](TiffBuilder &b, uint32_t size) { b.link(size).patch(size, 3).patch(size + 1, 0); },
         "Can not read TIFF directory"},
    };
    for (const Case &c : cases) {
        TiffBuilder b;
        Gray8(b, 3, 3, 3);
        // Measured before bad_link, which may make the file longer.
        uint32_t size = static_cast<uint32_t>(b.bytes().size());
        c.bad_link(b, size);
        ReportCollector reports;
        ASSERT_NE(Open(b), nullptr) << c.what << "\n" << reports.dump();
        uint32_t link = tif_->next_dir_offset;
        EXPECT_EQ(TIFFReadDirectory(tif_), 0);
        EXPECT_TRUE(reports.has(path_, c.message)) << c.what << "\n" << reports.dump();
        // Unlike a directory that fails on its fields, this one has no link to take over, so
        // next_dir_offset keeps pointing at the bad block. dir_offset has already moved there,
        // while the record still describes the first image.
        EXPECT_EQ(tif_->dir_offset, link);
        EXPECT_EQ(tif_->next_dir_offset, link);
        EXPECT_EQ(tif_->dir.image_width, 3) << c.what;
        TIFFClose(tif_);
        tif_ = nullptr;
    }
    TiffBuilder b;
    Gray8(b, 3, 3, 3);
    Gray8(b.next_directory(), 2, 2, 2);
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr);
    // Set after the open, so the first allocation to fail is the one for the block of entries.
    SetHeapFault(1);
    EXPECT_EQ(TIFFReadDirectory(tif_), 0);
    // Cleared before the checks and the final close, so that the fault cannot strike there.
    ClearFaults();
    EXPECT_TRUE(reports.has(path_, "No space to read TIFF directory")) << reports.dump();
    EXPECT_EQ(tif_->dir.image_width, 3);
}

// Every allocation and every file operation of an open fails in turn:
// each gives a clean result and leaks nothing (checked in TearDown).
TEST_F(ReadDir, FaultAtEveryStepFailsCleanly) {
    TiffBuilder b;
    // The image is made to need many allocations: a string outside its entry, a curve, the strip
    // arrays, and the new arrays for cutting 100000 bytes into 13 pieces.
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {1000})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {100})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .ascii(TIFFTAG_IMAGEDESCRIPTION, "a description longer than four")
        .entry(TIFFTAG_GRAYRESPONSECURVE, kShort, std::vector<uint32_t>(256, 3))
        .strips({Ramp(100000)}, kLong, false);
    path_ = dir_.path("t.tif");
    b.write(path_);
    bool saw_unchopped = false;
    bool saw_chopped = false;
    // The n-th allocation fails in round n. Once n is above the number of allocations an open
    // makes, nothing fails and the file opens normally.
    for (int32_t n = 1; n < 40; ++n) {
        SetHeapFault(n);
        TIFF *tif = TIFFOpen(path_.c_str(), "r");
        ClearFaults();
        // A null handle is a valid result here. An open that succeeds must hold one of two
        // complete states, the whole strip or all 13 pieces, and nothing between them.
        if (tif != nullptr) {
            if (tif->dir.strip_count == 1) {
                saw_unchopped = true;
                EXPECT_EQ(tif->dir.strip_byte_counts[0], 100000u);
            } else {
                saw_chopped = true;
                EXPECT_EQ(tif->dir.strip_count, 13u);
            }
        }
        TIFFClose(tif);
        // Checked in each round, so that a leak is tied to the allocation that failed.
        EXPECT_EQ(FarBlocksInUse(), 0) << "heap fault " << n;
    }
    EXPECT_TRUE(saw_chopped);
    EXPECT_TRUE(saw_unchopped) << "a failed chop allocation should keep the strip whole";
    for (FileFaultKind kind : {FILE_FAULT_ERROR, FILE_FAULT_SHORT}) {
        for (int32_t n = 1; n < 20; ++n) {
            // A collector for each round, so an error found below belongs to this fault and not to
            // an earlier one.
            ReportCollector reports;
            SetFileFault(n, kind);
            TIFF *tif = TIFFOpen(path_.c_str(), "r");
            ClearFaults();
            // Only a failed open has to give a reason; a fault that hits an optional value may
            // still leave a usable handle.
            if (tif == nullptr) {
                EXPECT_FALSE(reports.errors().empty()) << "file fault " << n;
            }
            TIFFClose(tif);
            EXPECT_EQ(FarBlocksInUse(), 0) << "file fault " << n;
        }
    }
}

// The counterpart of CutStripFollowsTheRowsAndSurvivesAnUpdate: there a field is set and the close
// writes the directory, here nothing is set and the close must leave every byte as it was.
TEST_F(ReadDir, ReadOnUpdateLeavesTheFileAsItWas) {
    TiffBuilder b;
    Gray8(b, 4, 4, 2);
    std::vector<uint8_t> original = b.bytes();
    ASSERT_NE(Open(b, "r+"), nullptr);
    EXPECT_EQ(tif_->flags & TIFF_DIRTY_DIR, 0);
    TIFFClose(tif_);
    tif_ = nullptr;
    EXPECT_EQ(ReadWholeFile(path_), original);
}

} // namespace
