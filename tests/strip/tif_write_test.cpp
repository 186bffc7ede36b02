// tif_write_test.cpp - scanline and strip writing: strip layout, growth, refusals, faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "write_fixture.h"
#include "written_file.h"

namespace {

struct Layout {
    int width = 100;
    int length = 0; // 0: left unset, the image grows as rows arrive
    int bits = 8;
    int samples = 1;
    int planar = 1;              // 0: PlanarConfiguration not set
    uint32_t rows_per_strip = 0; // 0: not set
    int compression = COMPRESSION_NONE;
    int fill_order = 0; // 0: not set
};

TIFF *OpenWriter(const std::string &path, const Layout &l, const char *mode = "w") {
    TIFF *tif = TIFFOpen(path.c_str(), mode);
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.width);
    if (l.length) TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    if (l.planar) TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, l.planar);
    if (l.rows_per_strip) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
    if (l.compression != COMPRESSION_NONE) TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    if (l.fill_order) TIFFSetField(tif, TIFFTAG_FILLORDER, l.fill_order);
    return tif;
}

std::vector<uint8_t> Row(size_t size, int row) {
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = (uint8_t)(row * 31 + i * 7 + 1);
    return out;
}

std::vector<uint8_t> Rows(size_t size, int first, int count) {
    std::vector<uint8_t> out;
    for (int r = first; r < first + count; r++) {
        auto row = Row(size, r);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// A file a test wrote as one image: its bytes, its one directory and that
// directory's StripOffsets entry.
struct WrittenImage {
    std::vector<uint8_t> bytes;
    WrittenDirectory dir;
    WrittenEntry offsets;
};

// Fails the test unless the file holds one directory, with StripOffsets.
void ReadOneImage(const std::string &path, WrittenImage *out) {
    out->bytes = ReadWholeFile(path);
    auto chain = ReadChain(out->bytes);
    ASSERT_EQ(chain.size(), 1u);
    out->dir = chain[0];
    const WrittenEntry *offsets = out->dir.find(TIFFTAG_STRIPOFFSETS);
    ASSERT_NE(offsets, nullptr);
    out->offsets = *offsets;
}

class WriteTest : public WriteFixture {
  protected:
    int16_t WriteRow(TIFF *tif, size_t size, int row, int sample = 0) {
        auto bytes = Row(size, row);
        return TIFFWriteScanline(tif, bytes.data(), (uint16_t)row, (uint16_t)sample);
    }
    // Reads rows 0 to count-1 of the handle's directory, `size` bytes each,
    // and checks each against expected(row).
    template <class Expected> void ExpectRows(TIFF *in, size_t size, int count, Expected expected) {
        std::vector<uint8_t> got(size);
        for (int r = 0; r < count; r++) {
            ASSERT_EQ(TIFFReadScanline(in, got.data(), static_cast<uint16_t>(r), 0), 1)
                << "row " << r << reports_.dump();
            ASSERT_EQ(got, expected(r)) << "row " << r << " of " << size << " bytes";
        }
    }
};

TEST_F(WriteTest, ThreeRowsBecomeOneStripRightBehindTheHeader) {
    TIFF *tif = OpenWriter(path(), {});
    ASSERT_NE(tif, nullptr);
    for (int r = 0; r < 3; r++)
        ASSERT_EQ(WriteRow(tif, 100, r), 1) << reports_.dump();
    EXPECT_EQ(tif->dir.image_length, 3);
    EXPECT_EQ(tif->dir.strip_count, 1u);
    TIFFClose(tif);

    WrittenImage image;
    ASSERT_NO_FATAL_FAILURE(ReadOneImage(path(), &image));
    EXPECT_EQ(BytesAt(image.bytes, 8, 300), Rows(100, 0, 3));
    EXPECT_EQ(image.dir.offset, 308u);
    const WrittenEntry *counts = image.dir.find(TIFFTAG_STRIPBYTECOUNTS);
    const WrittenEntry *length = image.dir.find(TIFFTAG_IMAGELENGTH);
    ASSERT_TRUE(counts && length);
    EXPECT_EQ(image.offsets.count, 1u);
    EXPECT_EQ(image.offsets.value, 8u);
    EXPECT_EQ(counts->value, 300u);
    EXPECT_EQ(length->short_in_entry(0), 3);
    EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
}

TEST_F(WriteTest, EachStripIsFlushedWhenTheNextBeginsAndTheArraysGrow) {
    Layout l{.rows_per_strip = 2};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 100, 0), 1);
    EXPECT_EQ(tif->dir.strip_count, 1u);
    ASSERT_EQ(WriteRow(tif, 100, 1), 1);
    ASSERT_EQ(WriteRow(tif, 100, 2), 1);
    // Strip 0 reached the file when strip 1 began; strip 1 waits in the buffer.
    EXPECT_EQ(tif->dir.strip_offsets[0], 8u);
    EXPECT_EQ(tif->dir.strip_byte_counts[0], 200u);
    EXPECT_EQ(tif->dir.strip_offsets[1], 0u);
    ASSERT_EQ(WriteRow(tif, 100, 3), 1);
    ASSERT_EQ(WriteRow(tif, 100, 4), 1);
    EXPECT_EQ(tif->dir.strip_count, 3u);
    EXPECT_EQ(tif->dir.strips_per_image, 3u);
    TIFFClose(tif);

    WrittenImage image;
    ASSERT_NO_FATAL_FAILURE(ReadOneImage(path(), &image));
    const auto &bytes = image.bytes;
    const WrittenEntry *counts = image.dir.find(TIFFTAG_STRIPBYTECOUNTS);
    ASSERT_TRUE(counts);
    ASSERT_EQ(image.offsets.count, 3u);
    EXPECT_EQ(LongAt(bytes, image.offsets.value), 8u);
    EXPECT_EQ(LongAt(bytes, image.offsets.value + 4), 208u);
    EXPECT_EQ(LongAt(bytes, image.offsets.value + 8), 408u);
    EXPECT_EQ(LongAt(bytes, counts->value), 200u);
    EXPECT_EQ(LongAt(bytes, counts->value + 4), 200u);
    EXPECT_EQ(LongAt(bytes, counts->value + 8), 100u);
    EXPECT_EQ(BytesAt(bytes, 8, 500), Rows(100, 0, 5));
}

TEST_F(WriteTest, RowsThatSkipStripsGrowTheArraysFarEnough) {
    Layout l{.rows_per_strip = 1};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 100, 0), 1);
    ASSERT_EQ(WriteRow(tif, 100, 5), 1) << reports_.dump();
    EXPECT_EQ(tif->dir.strip_count, 6u);
    EXPECT_EQ(tif->dir.image_length, 6);
    TIFFClose(tif);
    WrittenImage image;
    ASSERT_NO_FATAL_FAILURE(ReadOneImage(path(), &image));
    ASSERT_EQ(image.offsets.count, 6u);
    EXPECT_EQ(LongAt(image.bytes, image.offsets.value), 8u);
    EXPECT_EQ(LongAt(image.bytes, image.offsets.value + 5 * 4), 108u);
    EXPECT_EQ(BytesAt(image.bytes, 108, 100), Row(100, 5));
}

struct SetupRefusal {
    const char *name;
    Layout layout;
    bool set_width;
    const char *message; // after "<file>: "
};

TEST_F(WriteTest, FirstWriteRefusesAnImageThatIsNotDescribed) {
    Layout no_planar{.planar = 0};
    Layout many_strips{.length = 20000, .rows_per_strip = 1};
    const SetupRefusal cases[] = {
        {"no planar", no_planar, true, "Must set \"PlanarConfiguration\" before writing data"},
        {"no width", Layout{}, false, "Must set \"ImageWidth\" before writing data"},
        {"too many strips", many_strips, true, "Too many strips (20000), at most 16383"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports_.clear();
        std::string p = path(c.name);
        TIFF *tif = TIFFOpen(p.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        if (c.set_width) TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.layout.width);
        if (c.layout.length) TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.layout.length);
        if (c.layout.planar) TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, c.layout.planar);
        if (c.layout.rows_per_strip)
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.layout.rows_per_strip);
        uint8_t row[100] = {};
        EXPECT_EQ(TIFFWriteScanline(tif, row, 0, 0), -1);
        EXPECT_EQ(TIFFWriteRawStrip(tif, 0, row, 10), -1);
        EXPECT_TRUE(reports_.has("(null)", p + ": " + c.message)) << reports_.dump();
        EXPECT_EQ(tif->dir.strip_offsets, nullptr);
        TIFFClose(tif);
        // No image data went out: only the header and a directory, or, for
        // an image that was given a length (a directory of rows that never
        // came) or no size at all, the header alone: such a directory would
        // not read back.
        auto chain = ReadChain(ReadWholeFile(p));
        if (c.set_width && c.layout.length == 0) {
            ASSERT_EQ(chain.size(), 1u);
            EXPECT_EQ(chain[0].offset, 8u);
        } else {
            EXPECT_EQ(chain.size(), 0u);
            EXPECT_EQ(ReadWholeFile(p).size(), 8u);
        }
    }
}

// Rows far down an image of one row per strip would need more strips than
// the arrays hold, whether the row skips past the limit at once or the
// arrays would have to grow past it; a row wider than a call may carry is
// refused when the output buffer is set up.
TEST_F(WriteTest, RowsBeyondTheStripLimitOrTooWideAreRefused) {
    Layout one_per_strip{.length = 1, .rows_per_strip = 1};
    TIFF *tif = OpenWriter(path(), one_per_strip);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 100, 0), 1);
    EXPECT_EQ(WriteRow(tif, 100, 20000), -1);
    EXPECT_TRUE(reports_.has("(null)", path() + ": Too many strips (20001), at most 16383"))
        << reports_.dump();
    EXPECT_EQ(WriteRow(tif, 100, 16383), -1);
    EXPECT_TRUE(reports_.has("(null)", path() + ": Too many strips (16384), at most 16383"))
        << reports_.dump();
    TIFFClose(tif);

    reports_.clear();
    Layout wide{.width = 40000};
    tif = OpenWriter(path("wide.tif"), wide);
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> row(40000);
    EXPECT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), -1);
    EXPECT_TRUE(
        reports_.has("(null)", path("wide.tif") +
                                   ": Scanline of 40000 bytes is too long to write, at most 32767"))
        << reports_.dump();
    TIFFClose(tif);
}

TEST_F(WriteTest, SeparatePlanesNumberTheirStripsPlaneByPlane) {
    Layout l{.width = 10, .length = 4, .samples = 3, .planar = 2, .rows_per_strip = 2};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 10, 2, 2), 1) << reports_.dump();
    ASSERT_EQ(WriteRow(tif, 10, 3, 2), 1);
    EXPECT_EQ(tif->dir.strips_per_image, 2u);
    EXPECT_EQ(tif->dir.strip_count, 6u);
    EXPECT_EQ(tif->current_strip, 5);
    EXPECT_EQ(tif->scanline_size, 10);

    EXPECT_EQ(WriteRow(tif, 10, 4, 0), -1);
    EXPECT_TRUE(reports_.has(path(), "Can not change \"ImageLength\" when using separate planes"));
    EXPECT_EQ(WriteRow(tif, 10, 0, 3), -1);
    EXPECT_TRUE(reports_.has(path(), "3: Sample out of range, max 3"));
    EXPECT_EQ(tif->dir.image_length, 4);
    TIFFClose(tif);

    WrittenImage image;
    ASSERT_NO_FATAL_FAILURE(ReadOneImage(path(), &image));
    ASSERT_EQ(image.offsets.count, 6u);
    EXPECT_EQ(LongAt(image.bytes, image.offsets.value + 5 * 4), 8u);
    EXPECT_EQ(BytesAt(image.bytes, 8, 20), Rows(10, 2, 2));
}

TEST_F(WriteTest, RowsOutOfSequenceNeedACodecThatSeeks) {
    Layout l{.length = 4, .compression = COMPRESSION_PACKBITS};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 100, 0), 1) << reports_.dump();
    EXPECT_EQ(WriteRow(tif, 100, 2), -1);
    EXPECT_TRUE(reports_.has(path(), "Compression algorithm does not support random access"))
        << reports_.dump();
    // The rows written in order are still whole.
    EXPECT_EQ(WriteRow(tif, 100, 1), 1);
    TIFFClose(tif);
}

// A row past the end that cannot be placed leaves the image as long as it
// was, strips and all: the file closed afterwards holds the rows written,
// and every row its directory names reads.
TEST_F(WriteTest, RowPastTheEndThatCannotBePlacedLeavesTheImageAsItWas) {
    Layout l{.length = 4, .rows_per_strip = 2, .compression = COMPRESSION_PACKBITS};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 100, 0), 1) << reports_.dump();
    ASSERT_EQ(WriteRow(tif, 100, 1), 1) << reports_.dump();
    EXPECT_EQ(WriteRow(tif, 100, 7), -1);
    EXPECT_TRUE(reports_.has(path(), "Compression algorithm does not support random access"))
        << reports_.dump();
    EXPECT_EQ(tif->dir.image_length, 4);
    EXPECT_EQ(tif->dir.strip_count, 2u);
    EXPECT_EQ(tif->dir.strips_per_image, 2u);
    ASSERT_EQ(WriteRow(tif, 100, 2), 1) << reports_.dump();
    ASSERT_EQ(WriteRow(tif, 100, 3), 1) << reports_.dump();
    TIFFClose(tif);
    EXPECT_EQ(reports_.errors().size(), 1u) << reports_.dump();

    tif = TIFFOpen(path().c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports_.dump();
    EXPECT_EQ(tif->dir.image_length, 4);
    ExpectRows(tif, 100, 4, [](int r) { return Row(100, r); });
    TIFFClose(tif);
}

TEST_F(WriteTest, UncompressedRowsMaySkipAheadAndGoBackWithinTheBuffer) {
    struct Case {
        std::vector<int> order; // rows in the order they are written
        std::vector<bool> written;
    };
    const Case cases[] = {
        {{0, 3}, {true, false, false, true}},
        {{0, 2, 1, 3}, {true, true, true, true}},
        {{3, 0}, {true, false, false, true}},
        {{0, 1, 2, 3, 1}, {true, true, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.order));
        Layout l{.length = 4};
        TIFF *tif = OpenWriter(path(), l);
        ASSERT_NE(tif, nullptr);
        for (int r : c.order)
            ASSERT_EQ(WriteRow(tif, 100, r), 1) << reports_.dump();
        TIFFClose(tif);

        TIFF *in = TIFFOpen(path().c_str(), "r");
        ASSERT_NE(in, nullptr) << reports_.dump();
        ASSERT_EQ(in->dir.image_length, 4);
        ExpectRows(in, 100, 4, [&](int r) {
            return c.written[r] ? Row(100, r) : std::vector<uint8_t>(100, 0);
        });
        TIFFClose(in);
    }
}

TEST_F(WriteTest, RowsAlreadyInTheFileAreNotRewritten) {
    // Rows of 30000 bytes: the raw buffer holds two of them (it holds a whole
    // strip only up to 65504 bytes), and the third flushes the first two to
    // the file.  (With rows of 5000 bytes, as this test had when the buffer
    // held one scanline or 8192 bytes, all three now stay in the buffer.)
    Layout l{.width = 30000, .length = 3};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 30000, 0), 1);
    ASSERT_EQ(WriteRow(tif, 30000, 1), 1);
    ASSERT_EQ(WriteRow(tif, 30000, 2), 1);
    EXPECT_EQ(WriteRow(tif, 30000, 0), -1);
    EXPECT_TRUE(reports_.has("(null)", path() +
                                           ": Rows of a strip must be written in order (row 0, "
                                           "expected 3)"))
        << reports_.dump();
    TIFFClose(tif);

    TIFF *in = TIFFOpen(path().c_str(), "r");
    ASSERT_NE(in, nullptr) << reports_.dump();
    ExpectRows(in, 30000, 3, [](int r) { return Row(30000, r); });
    TIFFClose(in);
}

TEST_F(WriteTest, RowPastTheLargestImageLengthIsRefused) {
    Layout l{.width = 1};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    uint8_t row[1] = {9};
    EXPECT_EQ(TIFFWriteScanline(tif, row, 65535, 0), -1);
    EXPECT_TRUE(reports_.has(path() + ": Row 65535 out of range, max 65534")) << reports_.dump();
    EXPECT_EQ(tif->dir.image_length, 0);
    TIFFClose(tif);
}

TEST_F(WriteTest, FillOrderTwoReversesEncodedBytesButNotRawStrips) {
    Layout l{.width = 4, .length = 1, .fill_order = 2};
    uint8_t data[4] = {0x01, 0x80, 0xF0, 0x35};
    const std::vector<uint8_t> reversed = {0x80, 0x01, 0x0F, 0xAC};

    TIFF *tif = OpenWriter(path("scan.tif"), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFWriteScanline(tif, data, 0, 0), 1);
    TIFFClose(tif);
    EXPECT_EQ(BytesAt(ReadWholeFile(path("scan.tif")), 8, 4), reversed);

    tif = OpenWriter(path("encoded.tif"), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, data, 4), 4);
    TIFFClose(tif);
    EXPECT_EQ(BytesAt(ReadWholeFile(path("encoded.tif")), 8, 4), reversed);

    tif = OpenWriter(path("raw.tif"), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, data, 4), 4);
    TIFFClose(tif);
    EXPECT_EQ(BytesAt(ReadWholeFile(path("raw.tif")), 8, 4), std::vector<uint8_t>(data, data + 4));
}

TEST_F(WriteTest, RawStripsLieBackToBackAndTheirNumbersAreChecked) {
    Layout l{.width = 5, .length = 4, .rows_per_strip = 2};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    auto first = Row(10, 1), second = Row(10, 2);
    EXPECT_EQ(TIFFWriteRawStrip(tif, 0, first.data(), 10), 10);
    EXPECT_EQ(TIFFWriteRawStrip(tif, 1, second.data(), 10), 10);
    EXPECT_EQ(TIFFWriteRawStrip(tif, 2, second.data(), 10), -1);
    EXPECT_TRUE(reports_.has("(null)", path() + ": Strip 2 out of range, max 2"));
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 7, second.data(), 10), -1);
    EXPECT_TRUE(reports_.has("(null)", path() + ": Strip 7 out of range, max 2"));
    EXPECT_EQ(tif->dir.strip_offsets[0], 8u);
    EXPECT_EQ(tif->dir.strip_offsets[1], 18u);
    EXPECT_EQ(tif->dir.strip_byte_counts[1], 10u);
    EXPECT_EQ(tif->current_strip, 0xFFFF);
    TIFFClose(tif);
    auto bytes = ReadWholeFile(path());
    EXPECT_EQ(BytesAt(bytes, 8, 10), first);
    EXPECT_EQ(BytesAt(bytes, 18, 10), second);
}

TEST_F(WriteTest, EncodedUncompressedStripLargerThanTheBufferIsWrittenWhole) {
    Layout l{.width = 1000, .length = 20};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    auto strip = Rows(1000, 0, 20);
    const auto given = strip;
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, strip.data(), 20000), 20000) << reports_.dump();
    EXPECT_EQ(strip, given) << "the caller's bytes are left alone";
    EXPECT_EQ(tif->dir.strip_byte_counts[0], 20000u);
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 0, strip.data(), 40000), -1);
    EXPECT_TRUE(
        reports_.has(path() + ": Strip of 40000 bytes is too long to write, at most 32767"));
    TIFFClose(tif);
    EXPECT_EQ(BytesAt(ReadWholeFile(path()), 8, 20000), strip);
}

// Rows of no bytes (ImageWidth 0) cannot cut a strip into rows: it goes to
// the codec whole, and the buffer grows to hold it.
TEST_F(WriteTest, EncodedStripOfRowsWithoutBytesGoesToTheCodecWhole) {
    Layout l{.width = 0, .length = 20};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    auto strip = Rows(1000, 0, 20);
    ASSERT_EQ(TIFFWriteEncodedStrip(tif, 0, strip.data(), 20000), 20000) << reports_.dump();
    EXPECT_GE(tif->raw_buffer_size, 20000u);
    EXPECT_EQ(tif->dir.strip_byte_counts[0], 20000u);
    TIFFClose(tif);
    EXPECT_EQ(BytesAt(ReadWholeFile(path()), 8, 20000), strip);
}

TEST_F(WriteTest, ScanlineAndWholeStripWritesAreNotMixed) {
    const std::string message = ": Cannot mix scanline and whole-strip writes in one image";
    Layout l{.length = 4, .rows_per_strip = 2};
    uint8_t row[100] = {};

    TIFF *tif = OpenWriter(path("a.tif"), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1);
    EXPECT_EQ(TIFFWriteRawStrip(tif, 1, row, 100), -1);
    EXPECT_EQ(TIFFWriteEncodedStrip(tif, 1, row, 100), -1);
    EXPECT_TRUE(reports_.has(path("a.tif") + message));
    TIFFClose(tif);

    reports_.clear();
    tif = OpenWriter(path("b.tif"), l);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, row, 100), 100);
    EXPECT_EQ(TIFFWriteScanline(tif, row, 2, 0), -1);
    EXPECT_TRUE(reports_.has(path("b.tif") + message));
    TIFFClose(tif);
}

// The raw buffer used to hold one scanline or 8192 bytes, whichever is
// larger.  It now holds a whole strip's rows where the far heap allows (up
// to 65504 bytes), so that each uncompressed strip reaches the file in one
// write, and images still growing get the largest buffer.  No operation a
// host reaches sees the buffer's size, and the files are the same; it is
// still never smaller than one scanline or 8192 bytes.
TEST_F(WriteTest, RawBufferHoldsAWholeStripWhereItCan) {
    struct Case {
        int width, length;
        uint32_t rows_per_strip;
        int compression;
        uint32_t buffer;
    } cases[] = {
        {9000, 0, 0, COMPRESSION_NONE, 65504}, // the image grows: strips unknown
        {100, 0, 0, COMPRESSION_NONE, 65504},
        {100, 3, 0, COMPRESSION_NONE, 8192},    // a 300-byte strip: the least buffer
        {9000, 5, 2, COMPRESSION_NONE, 18000},  // two rows a strip
        {30000, 4, 0, COMPRESSION_NONE, 65504}, // 120000 bytes: as much as one block
        {100, 10, 2, COMPRESSION_PACKBITS, 8192},
        {20000, 2, 0, COMPRESSION_LZW, 40000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.length << " rows per strip "
                                          << c.rows_per_strip << " compression " << c.compression);
        Layout l{.width = c.width,
                 .length = c.length,
                 .rows_per_strip = c.rows_per_strip,
                 .compression = c.compression};
        TIFF *tif = OpenWriter(path(), l);
        ASSERT_NE(tif, nullptr);
        ASSERT_EQ(WriteRow(tif, static_cast<size_t>(c.width), 0), 1) << reports_.dump();
        EXPECT_EQ(tif->raw_buffer_size, c.buffer);
        TIFFClose(tif);
    }
}

TEST_F(WriteTest, FlushDataDoesNothingBeforeTheImageIsBeingWritten) {
    TIFF *tif = OpenWriter(path(), {});
    ASSERT_NE(tif, nullptr);
    uint8_t buffer[16] = {};
    tif->raw_buffer = buffer; // as if a strip were held for reading
    tif->raw_count = 5;
    EXPECT_EQ(TIFFFlushData(tif), 0);
    tif->raw_buffer = nullptr;
    tif->raw_count = 0;
    TIFFClose(tif);
    auto chain = ReadChain(ReadWholeFile(path()));
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].offset, 8u);
}

TEST_F(WriteTest, FailedSeekToTheEndRecordsNoStripOffset) {
    TIFF *tif = OpenWriter(path(), {});
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 100, 0), 1);
    SetFileFault(1, FILE_FAULT_ERROR); // the seek to the end
    EXPECT_EQ(TIFFFlushData(tif), 0);
    EXPECT_TRUE(reports_.has("(null)", path() + ": Seek error at scanline 1")) << reports_.dump();
    EXPECT_EQ(tif->dir.strip_offsets[0], 0u);
    EXPECT_EQ(tif->dir.strip_byte_counts[0], 0u);
    TIFFClose(tif);
}

TEST_F(WriteTest, ShortWriteAsOnAFullDiskLeavesNoBrokenStrip) {
    TIFF *tif = OpenWriter(path(), {});
    ASSERT_NE(tif, nullptr);
    for (int r = 0; r < 3; r++)
        ASSERT_EQ(WriteRow(tif, 100, r), 1);
    SetFileFault(2, FILE_FAULT_SHORT); // the strip's write: 299 of 300 bytes land
    EXPECT_EQ(TIFFFlushData(tif), 0);
    EXPECT_TRUE(reports_.has("(null)", path() + ": Write error at scanline 3")) << reports_.dump();
    EXPECT_EQ(tif->dir.strip_offsets[0], 0u);
    EXPECT_EQ(tif->dir.strip_byte_counts[0], 0u);
    // The close tries again behind the stray bytes, and the strip is whole.
    TIFFClose(tif);
    WrittenImage image;
    ASSERT_NO_FATAL_FAILURE(ReadOneImage(path(), &image));
    EXPECT_EQ(image.offsets.value, 8u + 299u);
    EXPECT_EQ(BytesAt(image.bytes, image.offsets.value, 300), Rows(100, 0, 3));
}

TEST_F(WriteTest, StripWithDataCannotGrowOnceOtherDataFollowIt) {
    Layout l{.width = 5, .length = 4, .rows_per_strip = 2};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, data, 10), 10);
    ASSERT_EQ(TIFFWriteRawStrip(tif, 1, data, 10), 10);
    // More bytes for strip 0 would overwrite strip 1.
    EXPECT_EQ(TIFFWriteRawStrip(tif, 0, data, 4), -1);
    EXPECT_TRUE(reports_.has(path() + ": Cannot add to strip 0, other data follow it in the file"));
    // The strip last written may go on.
    EXPECT_EQ(TIFFWriteRawStrip(tif, 1, data, 4), 4);
    EXPECT_EQ(tif->dir.strip_byte_counts[0], 10u);
    EXPECT_EQ(tif->dir.strip_byte_counts[1], 14u);
    TIFFClose(tif);
}

// A write that failed leaves the file position unknown; the strip may
// still grow when the file's end is where its data end (the failed write
// left nothing), found by asking the file for its end.
TEST_F(WriteTest, StripGrowsAgainWhereItsDataEndAfterAFailedWrite) {
    Layout l{.width = 5, .length = 4, .rows_per_strip = 4};
    TIFF *tif = OpenWriter(path(), l);
    ASSERT_NE(tif, nullptr);
    uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, data, 6), 6);
    SetFileFault(2, FILE_FAULT_ERROR); // the write behind the seek to the strip's end
    EXPECT_EQ(TIFFWriteRawStrip(tif, 0, data + 6, 4), -1);
    EXPECT_TRUE(reports_.has("(null)", path() + ": Write error at scanline -1")) << reports_.dump();
    SetFileFault(1, FILE_FAULT_ERROR); // asking the file for its end
    EXPECT_EQ(TIFFWriteRawStrip(tif, 0, data + 6, 4), -1);
    EXPECT_TRUE(reports_.has("(null)", path() + ": Seek error at scanline -1")) << reports_.dump();
    ASSERT_EQ(TIFFWriteRawStrip(tif, 0, data + 6, 4), 4) << reports_.dump();
    EXPECT_EQ(tif->dir.strip_byte_counts[0], 10u);
    TIFFClose(tif);
    WrittenImage image;
    ASSERT_NO_FATAL_FAILURE(ReadOneImage(path(), &image));
    EXPECT_EQ(BytesAt(image.bytes, image.offsets.value, 10), std::vector<uint8_t>(data, data + 10));
}

TEST_F(WriteTest, ReadOnlyHandleRefusesToWrite) {
    TIFF *tif = OpenWriter(path(), {});
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteRow(tif, 100, 0), 1);
    TIFFClose(tif);
    auto before = ReadWholeFile(path());

    tif = TIFFOpen(path().c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports_.dump();
    EXPECT_EQ(WriteRow(tif, 100, 0), -1);
    EXPECT_TRUE(reports_.has("(null)", path() + ": File not open for writing"));
    TIFFClose(tif);

    // "r+": the directory and its strips are in the file already.
    tif = TIFFOpen(path().c_str(), "r+");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(WriteRow(tif, 100, 0), -1);
    EXPECT_EQ(TIFFWriteRawStrip(tif, 0, before.data(), 10), -1);
    EXPECT_TRUE(
        reports_.has(path() + ": Cannot write image data for a directory already in the file"));
    TIFFClose(tif);
    EXPECT_EQ(ReadWholeFile(path()), before);
}

// The raw buffer holds the rows being written; a read on the same handle
// would load a strip over them, and an uncompressed read would skip rows
// with the writer's skip (which appends zeros, or never ends in an empty
// buffer).  Reads wait until the image is written, and change nothing.
// The directory write looks up the chain before it flushes the rows still
// in the buffer; the strip they belong to goes on where its data end, not
// where the look-up left the file position (inside the first directory).
TEST_F(WriteTest, RowsFlushedByASecondDirectoryWriteGoBehindTheirStrip) {
    Layout small{.width = 16, .length = 4};
    Layout large{.length = 300}; // 30000 bytes in one strip: the buffer is flushed mid-strip
    TIFF *tif = OpenWriter(path(), small);
    ASSERT_NE(tif, nullptr);
    for (int r = 0; r < small.length; r++)
        ASSERT_EQ(WriteRow(tif, 16, r), 1);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, large.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, large.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    for (int r = 0; r < large.length; r++)
        ASSERT_EQ(WriteRow(tif, 100, r), 1);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    TIFFClose(tif);
    EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();

    tif = TIFFOpen(path().c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports_.dump();
    for (const auto &[width, length] :
         {std::pair{16, small.length}, std::pair{100, large.length}}) {
        ASSERT_EQ(tif->dir.image_width, width);
        const auto size = static_cast<size_t>(width);
        ASSERT_NO_FATAL_FAILURE(ExpectRows(tif, size, length, [&](int r) { return Row(size, r); }));
        if (width == 16) {
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports_.dump();
        }
    }
    TIFFClose(tif);
}

TEST_F(WriteTest, ReadingWhileWritingIsRefusedAndChangesNothing) {
    struct Case {
        const char *what;
        Layout layout;
        bool raw_strip; // an empty raw strip 0, else scanline 0 of 100 bytes
        uint16_t read_row;
    };
    Layout raw{.width = 4, .length = 4, .rows_per_strip = 4};
    Layout rows{.length = 4};
    const Case cases[] = {
        {"empty raw strip", raw, true, 1},
        {"a scanline pending", rows, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> files[2];
        for (bool read : {false, true}) {
            reports_.clear();
            std::string p = path(read ? "read.tif" : "plain.tif");
            TIFF *tif = OpenWriter(p, c.layout);
            ASSERT_NE(tif, nullptr);
            if (c.raw_strip) {
                uint8_t none[1] = {};
                ASSERT_EQ(TIFFWriteRawStrip(tif, 0, none, 0), 0);
            } else {
                ASSERT_EQ(WriteRow(tif, 100, 0), 1);
            }
            if (read) {
                std::vector<uint8_t> row(100);
                EXPECT_EQ(TIFFReadScanline(tif, row.data(), c.read_row, 0), -1);
                EXPECT_TRUE(reports_.has(p, "Cannot read image data while it is being written"))
                    << reports_.dump();
            }
            TIFFClose(tif);
            files[read] = ReadWholeFile(p);
        }
        EXPECT_EQ(files[1], files[0]);
    }
}

// Every allocation and every file operation of a complete write, failed in
// turn: each failure is reported, nothing leaks, and a run in which nothing
// was reported made a complete file.
struct Scenario {
    const char *name;
    Layout layout;
    int rows;
};

TEST_F(WriteTest, EveryFaultIsReportedAndLeaksNothing) {
    Layout lzw{.rows_per_strip = 3, .compression = COMPRESSION_LZW};
    Layout packbits = lzw;
    packbits.compression = COMPRESSION_PACKBITS;
    Layout none = lzw;
    none.compression = COMPRESSION_NONE;
    Layout deflate = lzw;
    deflate.compression = COMPRESSION_ADOBE_DEFLATE;
    // Strips of 9000 bytes: the buffer is flushed within each, so a strip
    // grows where its data end.
    Layout past_the_buffer = none;
    past_the_buffer.rows_per_strip = 90;
    const Scenario scenarios[] = {{"lzw", lzw, 7},
                                  {"packbits", packbits, 7},
                                  {"none", none, 7},
                                  {"deflate", deflate, 7},
                                  {"none, strips past the buffer", past_the_buffer, 201}};
    enum Seam { Heap, FileError, FileShort };

    for (const auto &s : scenarios) {
        for (Seam seam : {Heap, FileError, FileShort}) {
            int failed_runs = 0;
            bool last_clean = false;
            for (int n = 1; n <= 60; n++) {
                SCOPED_TRACE(std::string(s.name) + " seam " + std::to_string(seam) + " n " +
                             std::to_string(n));
                reports_.clear();
                std::string p = path("fault.tif");
                TIFF *tif = OpenWriter(p, s.layout);
                ASSERT_NE(tif, nullptr);
                if (seam == Heap)
                    SetHeapFault(n);
                else
                    SetFileFault(n, seam == FileShort ? FILE_FAULT_SHORT : FILE_FAULT_ERROR);
                bool calls_ok = true;
                for (int r = 0; r < s.rows; r++)
                    calls_ok &= WriteRow(tif, 100, r) == 1;
                TIFFClose(tif);
                ClearFaults();
                EXPECT_EQ(FarBlocksInUse(), blocks_before_);

                bool reported = !reports_.errors().empty();
                if (!calls_ok) {
                    EXPECT_TRUE(reported);
                }
                if (!reported) {
                    // Nothing went wrong that anyone heard of: the file must be whole.
                    WrittenImage image;
                    ASSERT_NO_FATAL_FAILURE(ReadOneImage(p, &image));
                    EXPECT_EQ(image.offsets.count, 3u);
                }
                failed_runs += reported;
                last_clean = !reported;
            }
            EXPECT_GT(failed_runs, 0) << s.name;
            EXPECT_TRUE(last_clean) << s.name << ": faults still hit at the end of the sweep";
        }
    }
}

} // namespace
