// tif_read_test.cpp - scanline and whole-strip reading: strip choice, loading, restarts and limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "tiff_builder.h"

namespace {

constexpr uint16_t kShort = TIFF_SHORT;
constexpr uint16_t kLong = TIFF_LONG;

// Row r of an image: every byte names its row and column.
std::vector<uint8_t> Row(uint32_t width, uint32_t r, uint8_t plane = 0) {
    std::vector<uint8_t> v(width);
    for (uint32_t i = 0; i < width; ++i)
        v[i] = static_cast<uint8_t>(r * 31 + i * 3 + plane * 101);
    return v;
}

std::vector<uint8_t> Reversed(std::vector<uint8_t> v) {
    ReverseBits(v.data(), static_cast<uint16_t>(v.size()));
    return v;
}

// An uncompressed 8-bit image; planes > 1 stores one plane per sample.
TiffBuilder &AddGray8(TiffBuilder &b, uint32_t width, uint32_t length, uint32_t rows_per_strip,
                      uint16_t planes = 1, uint16_t fill_order = 1) {
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {width})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {length})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_ROWSPERSTRIP, kLong, {rows_per_strip})
        .entry(TIFFTAG_FILLORDER, kShort, {fill_order});
    if (planes > 1) {
        b.entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {planes})
            .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {2});
    }
    std::vector<std::vector<uint8_t>> strips;
    for (uint16_t p = 0; p < planes; ++p) {
        for (uint32_t first = 0; first < length; first += rows_per_strip) {
            std::vector<uint8_t> s;
            for (uint32_t r = first; r < std::min(length, first + rows_per_strip); ++r) {
                std::vector<uint8_t> row = Row(width, r, static_cast<uint8_t>(p));
                s.insert(s.end(), row.begin(), row.end());
            }
            strips.push_back(s);
        }
    }
    return b.strips(strips);
}

TiffBuilder Gray8(uint32_t width, uint32_t length, uint32_t rows_per_strip, uint16_t planes = 1,
                  uint16_t fill_order = 1) {
    TiffBuilder b;
    AddGray8(b, width, length, rows_per_strip, planes, fill_order);
    return b;
}

class Read : public ::testing::Test {
  protected:
    TIFF *Open(const TiffBuilder &b) {
        path_ = dir_.path("r.tif");
        b.write(path_);
        tif_ = TIFFOpen(path_.c_str(), "r");
        return tif_;
    }
    std::vector<uint8_t> Scan(uint16_t row, uint16_t sample = 0, int16_t *result = nullptr) {
        std::vector<uint8_t> buf(static_cast<size_t>(std::max<int16_t>(tif_->scanline_size, 1)));
        int16_t r = TIFFReadScanline(tif_, buf.data(), row, sample);
        if (result != nullptr) *result = r;
        return buf;
    }
    void TearDown() override {
        TIFFClose(tif_);
        ClearFaults();
        EXPECT_EQ(FarBlocksInUse(), 0);
    }
    TempDir dir_;
    std::string path_;
    TIFF *tif_ = nullptr;
};

TEST_F(Read, RowsInOrderAcrossStripsAndTheirLimits) {
    ASSERT_NE(Open(Gray8(5, 10, 3)), nullptr);
    int16_t result = 0;
    for (uint16_t r = 0; r < 10; ++r) {
        EXPECT_EQ(Scan(r, 0, &result), Row(5, r)) << "row " << r;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(tif_->current_strip, r / 3);
    }
    EXPECT_EQ(Scan(4, 7), Row(5, 4)) << "the sample is ignored for contiguous samples";
    ReportCollector reports;
    Scan(10, 0, &result);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(reports.has(path_, "10: Row out of range, max 10")) << reports.dump();
}

TEST_F(Read, PlanesHaveTheirOwnStrips) {
    ASSERT_NE(Open(Gray8(4, 8, 2, 3)), nullptr);
    ASSERT_EQ(tif_->dir.strips_per_image, 4u);
    ASSERT_EQ(tif_->scanline_size, 4);
    EXPECT_EQ(Scan(0, 1), Row(4, 0, 1));
    EXPECT_EQ(tif_->current_strip, 4);
    EXPECT_EQ(Scan(7, 2), Row(4, 7, 2));
    EXPECT_EQ(tif_->current_strip, 11);
    ReportCollector reports;
    int16_t result = 0;
    Scan(0, 3, &result);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(reports.has(path_, "3: Sample out of range, max 3")) << reports.dump();
}

TEST_F(Read, RestartAndSkipWithinAStripDoNotReadItAgain) {
    ASSERT_NE(Open(Gray8(6, 8, 4, 1, 2)), nullptr);
    // FillOrder 2: the strip is reversed once on loading, not on restarts.
    EXPECT_EQ(Scan(1), Reversed(Row(6, 1)));
    // The next file access would fail, so only the loaded bytes can serve.
    for (uint16_t r : {1, 0, 3, 2}) {
        SetFileFault(1, FILE_FAULT_ERROR);
        EXPECT_EQ(Scan(r), Reversed(Row(6, r))) << "row " << r;
        ClearFaults();
    }
}

TEST_F(Read, CodecWithoutSeekReadsInOrderOnly) {
    ASSERT_NE(Open(Gray8(6, 8, 4)), nullptr);
    tif_->seek = nullptr;
    ReportCollector reports;
    int16_t result = 0;
    Scan(2, 0, &result);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(reports.has(path_, "Compression algorithm does not support random access"));
    EXPECT_EQ(Scan(0), Row(6, 0)) << "a strip's first row can always be read";
    EXPECT_EQ(Scan(1), Row(6, 1));
}

int16_t FailingPreDecode(TIFF *) {
    return 0;
}

TEST_F(Read, FailedStartLeavesNoStripLoaded) {
    ASSERT_NE(Open(Gray8(6, 8, 4)), nullptr);
    tif_->pre_decode = FailingPreDecode;
    int16_t result = 0;
    Scan(0, 0, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tif_->current_strip, 0xFFFF);
    tif_->pre_decode = nullptr;
    EXPECT_EQ(Scan(0), Row(6, 0));
}

TEST_F(Read, RawBufferGrowsInSteps) {
    struct Step {
        uint32_t strip_bytes;
        uint32_t buffer_size;
    } steps[] = {{5000, 5120}, {5120, 5120}, {3000, 5120}, {5121, 6144}, {40000, 40960}};
    TiffBuilder b;
    std::vector<std::vector<uint8_t>> strips;
    for (const Step &s : steps)
        strips.push_back(std::vector<uint8_t>(s.strip_bytes, 9));
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {1})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {5})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_ROWSPERSTRIP, kShort, {1})
        .strips(strips);
    AddGray8(b.next_directory(), 2, 2, 2); // shows the buffer kept across directories
    ASSERT_NE(Open(b), nullptr);
    for (uint16_t r = 0; r < 5; ++r) {
        int16_t result = 0;
        Scan(r, 0, &result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(tif_->raw_buffer_size, steps[r].buffer_size) << "strip " << r;
        EXPECT_EQ(tif_->raw_count, static_cast<int32_t>(steps[r].strip_bytes - 1));
    }
    uint8_t *buffer = tif_->raw_buffer;
    ASSERT_EQ(TIFFReadDirectory(tif_), 1);
    EXPECT_EQ(Scan(1), Row(2, 1));
    EXPECT_EQ(tif_->raw_buffer, buffer);
    EXPECT_EQ(tif_->raw_buffer_size, 40960u);
}

TEST_F(Read, SizesBeyondThePlatformAreRefused) {
    {
        ASSERT_NE(Open(Gray8(20000, 8, 4)), nullptr); // strips of 80000 bytes
        ReportCollector reports;
        int16_t result = 0;
        Scan(0, 0, &result);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(reports.errors().size(), 1u) << reports.dump();
        EXPECT_EQ(tif_->current_strip, 0xFFFF);
        TIFFClose(tif_);
        tif_ = nullptr;
    }
    {
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {40000})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {1})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
            .strips({std::vector<uint8_t>(40000, 1)});
        ASSERT_NE(Open(b), nullptr);
        ReportCollector reports;
        std::vector<uint8_t> buf(65536);
        EXPECT_EQ(TIFFReadScanline(tif_, buf.data(), 0, 0), -1);
        ASSERT_EQ(reports.errors().size(), 1u) << reports.dump();
        EXPECT_NE(reports.errors()[0].message.find("40000"), std::string::npos);
    }
}

TEST_F(Read, StripsThatAreNotThereAreRefused) {
    // 100 rows of 1000 bytes stored as 5000: chopping makes the 13 strips of
    // 8 rows that the rows need, and the bytes run out 5 rows into the first.
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {1000})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {100})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .strips({std::vector<uint8_t>(5000, 4)});
    ASSERT_NE(Open(b), nullptr);
    ASSERT_EQ(tif_->dir.strip_count, 13u);
    ReportCollector reports;
    int16_t result = 0;
    Scan(8, 0, &result);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(reports.has(path_, "DumpModeDecode: Not enough data for scanline 8"))
        << reports.dump();
    std::vector<uint8_t> buf(8192);
    EXPECT_EQ(TIFFReadEncodedStrip(tif_, 13, buf.data(), 0xFFFF), -1);
    EXPECT_TRUE(reports.has(path_, "13: Strip out of range, max 13")) << reports.dump();
    EXPECT_EQ(TIFFReadRawStrip(tif_, 20, buf.data(), 0xFFFF), -1);
    EXPECT_TRUE(reports.has(path_, "20: Strip out of range, max 13"));
    TIFFClose(tif_);

    // A handle whose directory read failed holds no strip arrays.
    TiffBuilder two;
    AddGray8(two, 4, 4, 4);
    two.next_directory()
        .entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {4})
        .entry(TIFFTAG_ROWSPERSTRIP, kShort, {2})
        .strips({Row(8, 0), Row(8, 1)}, kLong, false);
    ASSERT_NE(Open(two), nullptr);
    EXPECT_EQ(Scan(0), Row(4, 0));
    EXPECT_EQ(TIFFReadDirectory(tif_), 0);
    reports.clear();
    Scan(0, 0, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(reports.errors().size(), 1u) << reports.dump();
}

TEST_F(Read, FailedLoadsAreRetried) {
    ASSERT_NE(Open(Gray8(3, 12, 3)), nullptr);
    EXPECT_EQ(Scan(0), Row(3, 0));
    for (FileFaultKind kind : {FILE_FAULT_ERROR, FILE_FAULT_SHORT}) {
        for (int32_t step : {1, 2}) { // the seek, then the read
            ReportCollector reports;
            std::string row = std::to_string(tif_->row);
            SetFileFault(step, kind);
            int16_t result = 0;
            Scan(9, 0, &result);
            ClearFaults();
            EXPECT_EQ(result, -1);
            EXPECT_EQ(tif_->current_strip, 0xFFFF);
            std::string expected = step == 1
                                       ? path_ + ": Seek error at scanline " + row + ", strip 3"
                                       : path_ + ": Read error at scanline " + row;
            EXPECT_TRUE(reports.has("(null)", expected)) << reports.dump();
            EXPECT_EQ(Scan(9), Row(3, 9)) << "read again after the failure";
            EXPECT_EQ(Scan(3), Row(3, 3));
        }
    }
}

TEST_F(Read, ZeroByteStripHasNothingToDecode) {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_ROWSPERSTRIP, kShort, {1})
        .strips({Row(4, 0), {}});
    ASSERT_NE(Open(b), nullptr);
    int16_t result = 0;
    Scan(1, 0, &result);
    EXPECT_EQ(tif_->current_strip, 1);
    EXPECT_EQ(tif_->raw_count, 0);
    EXPECT_EQ(result, -1);
}

TEST_F(Read, WholeStrips) {
    ASSERT_NE(Open(Gray8(10, 10, 4, 1, 2)), nullptr);
    std::vector<uint8_t> buf(100, 0xEE);
    // The last strip holds 2 rows, not rows_per_strip.
    ASSERT_EQ(TIFFReadEncodedStrip(tif_, 2, buf.data(), 0xFFFF), 20);
    std::vector<uint8_t> rows = Row(10, 8);
    std::vector<uint8_t> row9 = Row(10, 9);
    rows.insert(rows.end(), row9.begin(), row9.end());
    rows = Reversed(rows);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 20), rows);
    EXPECT_EQ(buf[20], 0xEE);
    ASSERT_EQ(TIFFReadEncodedStrip(tif_, 0, buf.data(), 15), 15);
    // A scanline read after a whole-strip read starts the strip afresh.
    EXPECT_EQ(Scan(0), Reversed(Row(10, 0)));

    // Raw reads copy the bytes as stored.
    ASSERT_EQ(TIFFReadRawStrip(tif_, 1, buf.data(), 7), 7);
    std::vector<uint8_t> row4 = Row(10, 4);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 7),
              std::vector<uint8_t>(row4.begin(), row4.begin() + 7));
    ASSERT_EQ(TIFFReadRawStrip(tif_, 2, buf.data(), 0xFFFF), 20);
    EXPECT_EQ(buf[10], Row(10, 9)[0]);
    EXPECT_EQ(tif_->current_strip, 0) << "raw reads leave the loaded strip alone";

    TIFFClose(tif_);
    // Default rows_per_strip: the single strip is the whole image.
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {10})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {3})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_COMPRESSION, kShort, {1})
        .strips({std::vector<uint8_t>(30, 5)});
    ASSERT_NE(Open(b), nullptr);
    ASSERT_EQ(tif_->dir.strip_count, 1u);
    // As a compressed single strip keeps it: chopping has set rows_per_strip here.
    tif_->dir.rows_per_strip = 0xFFFFFFFF;
    EXPECT_EQ(TIFFReadEncodedStrip(tif_, 0, buf.data(), 0xFFFF), 30);
}

} // namespace
