// tif_read_test.cpp - scanline and whole-strip reading: strip choice, loading, restarts and limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#include "built_file.h"
#include "lzw_stream.h"
#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_strip.h"
#include "tiff_builder.h"
#include "written_file.h"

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

class Read : public BuiltFileTest {
  protected:
    TIFF *Open(const TiffBuilder &b) { return BuiltFileTest::Open(b, "r", "r.tif"); }
    std::vector<uint8_t> Scan(uint16_t row, uint16_t sample = 0, int16_t *result = nullptr) {
        std::vector<uint8_t> buf(static_cast<size_t>(std::max<int16_t>(tif_->scanline_size, 1)));
        int16_t r = TIFFReadScanline(tif_, buf.data(), row, sample);
        if (result != nullptr) *result = r;
        return buf;
    }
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

// A tile side set alone on a striped image makes tiles of no rows or no
// width; reading a strip refuses it, giving the tile size, as reading a
// scanline does, instead of decoding nothing with success.
TEST_F(Read, OneTileSideAloneIsRefused) {
    struct Side {
        uint16_t tag;
        const char *message;
    };
    const Side sides[] = {
        {TIFFTAG_TILEWIDTH, "Cannot read tiles of 16 by 0 pixels"},
        {TIFFTAG_TILELENGTH, "Cannot read tiles of 0 by 16 pixels"},
    };
    for (const Side &side : sides) {
        SCOPED_TRACE(side.message);
        ASSERT_NE(Open(Gray8(16, 4, 2)), nullptr);
        ReportCollector reports;
        ASSERT_EQ(TIFFSetField(tif_, side.tag, uint32_t{16}), 1) << reports.dump();
        std::vector<uint8_t> buf(64);
        EXPECT_EQ(TIFFReadEncodedStrip(tif_, 0, buf.data(), 0xFFFF), -1);
        int16_t result = 0;
        Scan(0, 0, &result);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(reports.errors().size(), 2u) << reports.dump();
        EXPECT_TRUE(reports.has(path_, side.message)) << reports.dump();
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

// A whole-strip read of a size that ends inside a 16-bit sample gives the
// sample's first byte as a read of the whole strip does: swapped from the
// other byte order, and with the differencing undone.
TEST_F(Read, AStripReadEndingInsideASampleGivesItsByteAsAWholeRead) {
    struct Case {
        const char *name;
        bool big_endian;      // built in the other byte order, uncompressed
        uint16_t compression; // otherwise written by the library, with
        uint16_t predictor;   // this codec and predictor
    };
    const Case cases[] = {
        {"MM uncompressed", true, COMPRESSION_NONE, 1},
        {"LZW, differencing", false, COMPRESSION_LZW, 2},
        {"Deflate, differencing", false, COMPRESSION_ADOBE_DEFLATE, 2},
    };
    const uint16_t width = 6, length = 3;
    std::vector<uint8_t> pixels(width * length * 2);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 37 + 11);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir_.path("sample16.tif");
        if (c.big_endian) {
            TiffBuilder b(true);
            b.entry(TIFFTAG_IMAGEWIDTH, kShort, {width})
                .entry(TIFFTAG_IMAGELENGTH, kShort, {length})
                .entry(TIFFTAG_BITSPERSAMPLE, kShort, {16})
                .strips({pixels});
            b.write(p);
        } else {
            TIFF *w = TIFFOpen(p.c_str(), "w");
            ASSERT_NE(w, nullptr);
            TIFFSetField(w, TIFFTAG_IMAGEWIDTH, width);
            TIFFSetField(w, TIFFTAG_BITSPERSAMPLE, 16);
            TIFFSetField(w, TIFFTAG_PLANARCONFIGURATION, 1);
            TIFFSetField(w, TIFFTAG_COMPRESSION, c.compression);
            TIFFSetField(w, TIFFTAG_PREDICTOR, c.predictor);
            for (uint16_t r = 0; r < length; ++r) {
                std::vector<uint8_t> row(pixels.begin() + r * width * 2,
                                         pixels.begin() + (r + 1) * width * 2);
                ASSERT_EQ(TIFFWriteScanline(w, row.data(), r, 0), 1);
            }
            TIFFClose(w);
        }
        TIFF *tif = TIFFOpen(p.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint8_t> whole(pixels.size());
        ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, whole.data(), 0xFFFF),
                  static_cast<int16_t>(whole.size()));
        for (uint16_t size : {1, 7, 13, 35}) {
            std::vector<uint8_t> part(size + 1, 0xEE);
            ASSERT_EQ(TIFFReadEncodedStrip(tif, 0, part.data(), size), size);
            EXPECT_EQ(std::vector<uint8_t>(part.begin(), part.begin() + size),
                      std::vector<uint8_t>(whole.begin(), whole.begin() + size))
                << size << " bytes";
            EXPECT_EQ(part[size], 0xEE) << "a byte past the size was written";
        }
        TIFFClose(tif);
    }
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
    // A restart behind the codec in the strip already loaded fails the
    // same way.
    EXPECT_EQ(Scan(2), Row(6, 2));
    tif_->pre_decode = FailingPreDecode;
    Scan(1, 0, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tif_->current_strip, 0xFFFF);
    tif_->pre_decode = nullptr;
    EXPECT_EQ(Scan(1), Row(6, 1));
}

// The second directory's strips are in place when its ColorMap, fetched
// last, fails to read: its rows must not be handed out as if it had opened.
TEST_F(Read, DirectoryWhoseReadingFailedGivesNoRows) {
    TiffBuilder b;
    AddGray8(b, 6, 8, 4);
    b.next_directory();
    AddGray8(b, 6, 8, 4);
    b.entry_raw(TIFFTAG_COLORMAP, kShort, 3 * 256, 0x7FFF0000);
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    ASSERT_EQ(TIFFReadDirectory(tif_), 0);
    ASSERT_NE(tif_->dir.strip_offsets, nullptr) << "the strips were read before the failure";
    reports.clear();
    int16_t result = 0;
    Scan(0, 0, &result);
    EXPECT_EQ(result, -1);
    std::vector<uint8_t> strip(24);
    EXPECT_EQ(TIFFReadEncodedStrip(tif_, 0, strip.data(), 0xFFFF), -1);
    EXPECT_TRUE(reports.has("Cannot read image data of a directory whose reading failed"))
        << reports.dump();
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

// A strip of any size is read through the raw buffer as a window (the
// tests of large strips below); what the platform cannot take is a row
// wider than a scanline may hold.
TEST_F(Read, SizesBeyondThePlatformAreRefused) {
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
        // Made narrower since, the rows still have the size of their
        // directory, which no scanline holds: nothing is written.
        ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, 0), 1);
        std::fill(buf.begin(), buf.end(), 0xEE);
        EXPECT_EQ(TIFFReadScanline(tif_, buf.data(), 0, 0), -1);
        EXPECT_TRUE(reports.has(
            path_, "Rows of this directory are wider than the 32767 bytes a scanline may hold"))
            << reports.dump();
        EXPECT_EQ(buf, std::vector<uint8_t>(65536, 0xEE));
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

// ---- Strips larger than the raw buffer ----

// The largest raw buffer; a larger strip is read through it a window at a
// time.
constexpr uint32_t kWindow = 64512;

// One strip of a grey image (8-bit, or 1-bit for fax), as stored, and the
// rows it decodes to.
struct BigStrip {
    std::string what;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t width = 1000;
    uint16_t bits = 8;
    uint32_t group3_options = 0;
    std::vector<uint8_t> strip;
    std::vector<uint8_t> image;
    uint32_t row_bytes() const { return (uint32_t{width} * bits + 7) / 8; }
    uint16_t length() const { return static_cast<uint16_t>(image.size() / row_bytes()); }
    std::vector<uint8_t> row(uint32_t r) const {
        return {image.begin() + static_cast<long>(r * row_bytes()),
                image.begin() + static_cast<long>((r + 1) * row_bytes())};
    }
};

BigStrip UncompressedBigStrip() {
    BigStrip b;
    b.what = "uncompressed, row 64 across the window's end";
    for (uint32_t r = 0; r < 150; r++) {
        std::vector<uint8_t> row = Row(b.width, r);
        b.image.insert(b.image.end(), row.begin(), row.end());
    }
    b.strip = b.image;
    return b;
}

// PackBits rows of literal and replicate runs taking turns; no-op headers
// before one run put its header at `at`, `kind` 0 a literal, 1 a replicate
// run.  Runs never cross rows, as the encoder writes them.
BigStrip PackBitsBigStrip(const std::string &what, int kind, uint32_t at) {
    BigStrip b;
    b.what = what;
    b.compression = COMPRESSION_PACKBITS;
    std::mt19937 rng(at);
    const uint32_t sizes[] = {128, 72, 1, 128, 16, 3, 100, 128, 2};
    bool placed = false;
    size_t turn = 0;
    while (b.strip.size() < 3 * kWindow) {
        for (uint32_t left = b.width; left > 0; turn++) {
            uint32_t n = std::min(sizes[turn % 9], left);
            int run_kind = turn % 2 == 0 || n == 1 ? 0 : 1;
            int64_t gap = static_cast<int64_t>(at) - static_cast<int64_t>(b.strip.size());
            if (!placed && run_kind == kind && gap >= 1 && gap < 300) {
                b.strip.insert(b.strip.end(), static_cast<size_t>(gap), 0x80); // no-ops
                placed = true;
            }
            if (run_kind == 0) {
                b.strip.push_back(static_cast<uint8_t>(n - 1));
                for (uint32_t i = 0; i < n; i++) {
                    uint8_t v = static_cast<uint8_t>(rng());
                    b.strip.push_back(v);
                    b.image.push_back(v);
                }
            } else {
                uint8_t v = static_cast<uint8_t>(rng());
                b.strip.push_back(static_cast<uint8_t>(1 - static_cast<int32_t>(n)));
                b.strip.push_back(v);
                b.image.insert(b.image.end(), n, v);
            }
            left -= n;
        }
    }
    EXPECT_TRUE(placed) << what;
    return b;
}

// PackBits packed as one stream, as writers do that pack a whole strip at
// once: the same turns of runs, never cut at a row's end.  At `at` stands a
// run of `kind` (0 a literal, 1 a replicate run) of 128 bytes that a row's
// end cuts 20 bytes in, so that the rest of it is carried into the next
// row; replicate runs before it move the rows' ends into place, no-op
// headers its header.
BigStrip PackBitsOneStream(const std::string &what, int kind, uint32_t at) {
    BigStrip b;
    b.what = what;
    b.compression = COMPRESSION_PACKBITS;
    std::mt19937 rng(at + 1);
    const uint32_t sizes[] = {128, 72, 1, 128, 16, 3, 100, 128, 2};
    auto literal = [&](uint32_t n) {
        b.strip.push_back(static_cast<uint8_t>(n - 1));
        for (uint32_t i = 0; i < n; i++) {
            uint8_t v = static_cast<uint8_t>(rng());
            b.strip.push_back(v);
            b.image.push_back(v);
        }
    };
    auto replicate = [&](uint32_t n) {
        uint8_t v = static_cast<uint8_t>(rng());
        b.strip.push_back(static_cast<uint8_t>(1 - static_cast<int32_t>(n)));
        b.strip.push_back(v);
        b.image.insert(b.image.end(), n, v);
    };
    bool placed = false;
    // Rows past the third window, so that a fourth is needed.
    for (size_t turn = 0; b.strip.size() < 3 * kWindow + 4 * b.width; turn++) {
        const int64_t gap = static_cast<int64_t>(at) - static_cast<int64_t>(b.strip.size());
        if (!placed && gap >= 20 && gap < 300) {
            uint32_t shift = (b.width - 20 + b.width - b.image.size() % b.width) % b.width;
            if (shift == 1) shift += b.width;
            while (shift > 0) {
                uint32_t n = std::min<uint32_t>(shift, 128);
                if (shift - n == 1) n--; // a run is at least 2 bytes
                replicate(n);
                shift -= n;
            }
            b.strip.insert(b.strip.end(), at - b.strip.size(), 0x80); // no-ops
            kind == 0 ? literal(128) : replicate(128);
            placed = true;
            continue;
        }
        const uint32_t n = sizes[turn % 9];
        turn % 2 == 0 || n == 1 ? literal(n) : replicate(n);
    }
    EXPECT_TRUE(placed) << what;
    // The bytes past the last whole row are left over, as a carried run.
    b.image.resize(b.image.size() / b.width * b.width);
    return b;
}

// A random LZW stream that has a code split by the first window's end.
BigStrip LzwBigStrip(bool old_style) {
    BigStrip b;
    b.what = old_style ? "LZW, old style, a code split by the window's end"
                       : "LZW, new style, a code split by the window's end";
    b.compression = COMPRESSION_LZW;
    for (unsigned clears = 1;; clears++) {
        LzwStream s = RandomLzwStream(clears, old_style, 150000, clears);
        if (!s.splits_at(8 * kWindow)) continue;
        // The stream's last few bytes decode to a partial row, left out.
        s.decoded.resize(s.decoded.size() / b.width * b.width);
        b.strip = s.bytes;
        b.image = s.decoded;
        break;
    }
    return b;
}

// Where each Deflate block of a zlib stream ends, in bytes of the stream
// (the byte that holds its last bit counted).
std::vector<size_t> DeflateBlockEnds(const std::vector<uint8_t> &stream, size_t out_bytes) {
    std::vector<size_t> ends;
    std::vector<uint8_t> out(out_bytes + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return ends;
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        int rc = inflate(&z, Z_BLOCK);
        if (rc != Z_OK) break;
        if ((z.data_type & 128) != 0) ends.push_back(z.total_in);
    }
    inflateEnd(&z);
    return ends;
}

// A zlib stream of rows of a few values, whose Deflate blocks are long: one
// of them runs across the first window's end.
BigStrip DeflateBigStrip() {
    BigStrip b;
    b.what = "Deflate, a block across the window's end";
    b.compression = 8;
    std::mt19937 rng(8);
    b.image.resize(b.width * 400);
    for (auto &v : b.image)
        v = static_cast<uint8_t>(rng() % 16 * 9);
    uLongf size = compressBound(static_cast<uLong>(b.image.size()));
    b.strip.resize(size);
    EXPECT_EQ(
        compress2(b.strip.data(), &size, b.image.data(), static_cast<uLong>(b.image.size()), 6),
        Z_OK);
    b.strip.resize(size);
    std::vector<size_t> ends = DeflateBlockEnds(b.strip, b.image.size());
    EXPECT_TRUE(std::any_of(ends.begin(), ends.end(), [](size_t e) { return e > kWindow; }) &&
                std::none_of(ends.begin(), ends.end(), [](size_t e) { return e == kWindow; }))
        << "no block runs across the window's end";
    return b;
}

// A fax strip from the library's own encoder: rows of short runs, which
// take more bytes coded than plain.
BigStrip FaxBigStrip(uint16_t compression, uint32_t group3_options) {
    BigStrip b;
    b.what = compression == COMPRESSION_CCITTFAX4 ? "T.6" : "T.4, 2-D";
    b.what += ", codes across the windows' ends";
    b.compression = compression;
    b.group3_options = group3_options;
    b.width = 2048;
    b.bits = 1;
    std::mt19937 rng(compression);
    for (uint32_t r = 0; r < 600; r++)
        for (uint32_t i = 0; i < b.row_bytes(); i++)
            b.image.push_back(static_cast<uint8_t>(rng() & (r % 2 ? 0x5A : 0x99)));
    TempDir dir;
    const std::string path = dir.path("fax.tif");
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    if (tif == nullptr) return b;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, b.width);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 0);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t{b.length()});
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, group3_options);
    for (uint32_t r = 0; r < b.length(); r++) {
        std::vector<uint8_t> row = b.row(r);
        EXPECT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(r), 0), 1);
    }
    TIFFClose(tif);
    const std::vector<uint8_t> file = ReadWholeFile(path);
    const std::vector<WrittenDirectory> chain = ReadChain(file);
    EXPECT_EQ(chain.size(), 1u);
    if (chain.size() == 1)
        b.strip = BytesAt(file, chain[0].value(TIFFTAG_STRIPOFFSETS),
                          chain[0].value(TIFFTAG_STRIPBYTECOUNTS));
    return b;
}

std::vector<BigStrip> BigStrips() {
    std::vector<BigStrip> out;
    out.push_back(UncompressedBigStrip());
    out.push_back(
        PackBitsBigStrip("PackBits, a literal's header last in the window", 0, kWindow - 1));
    out.push_back(
        PackBitsBigStrip("PackBits, a replicate run's header last in the window", 1, kWindow - 1));
    out.push_back(
        PackBitsBigStrip("PackBits, a literal's bytes across the window's end", 0, kWindow - 60));
    out.push_back(PackBitsBigStrip(
        "PackBits, a no-op last in the window, a literal first in the next", 0, kWindow));
    out.push_back(PackBitsOneStream(
        "PackBits as one stream, a literal across the window's end and a row's end", 0,
        kWindow - 60));
    out.push_back(PackBitsOneStream("PackBits as one stream, a literal's header last in the window",
                                    0, kWindow - 1));
    out.push_back(PackBitsOneStream(
        "PackBits as one stream, a replicate run's header last in the window", 1, kWindow - 1));
    out.push_back(LzwBigStrip(false));
    out.push_back(LzwBigStrip(true));
    out.push_back(DeflateBigStrip());
    out.push_back(FaxBigStrip(COMPRESSION_CCITTFAX4, 0));
    out.push_back(FaxBigStrip(COMPRESSION_CCITTFAX3, 1));
    return out;
}

// What goes wrong while a large strip is read.
enum class Trouble { kNone, kSeekFails, kReadFails, kReadShort, kFileEnds };

struct TroubleCase {
    const char *what;
    Trouble trouble;
};

class LargeStrip : public BuiltFileTest {
  protected:
    // The big strip is strip 0.  An uncompressed image gets a second strip
    // of one row: a single uncompressed strip would be cut into small ones.
    TIFF *Open(const BigStrip &b, uint32_t extra_count = 0) {
        TiffBuilder builder;
        const bool tail = b.compression == COMPRESSION_NONE;
        builder.entry(TIFFTAG_IMAGEWIDTH, kShort, {b.width})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {b.length() + (tail ? 1u : 0u)})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {b.bits})
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {b.bits == 1 ? 0u : 1u})
            .entry(TIFFTAG_COMPRESSION, kShort, {b.compression})
            .entry(TIFFTAG_ROWSPERSTRIP, kLong, {b.length()});
        if (b.compression == COMPRESSION_CCITTFAX3)
            builder.entry(TIFFTAG_GROUP3OPTIONS, kLong, {b.group3_options});
        if (tail)
            builder.strips({b.strip, std::vector<uint8_t>(b.row_bytes(), 7)});
        else
            builder.strips({b.strip});
        if (extra_count != 0) {
            // The strip's byte count says more than the file holds.
            uint32_t count = static_cast<uint32_t>(b.strip.size()) + extra_count;
            uint32_t at = builder.entry_offset(0, TIFFTAG_STRIPBYTECOUNTS) + 8;
            if (tail) { // two counts: the field holds their offset
                std::vector<uint8_t> bytes = builder.bytes();
                at = static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                           bytes[at + 3] << 24);
            }
            for (uint32_t i = 0; i < 4; i++)
                builder.patch(at + i, static_cast<uint8_t>(count >> (8 * i)));
        }
        TIFFClose(tif_);
        return BuiltFileTest::Open(builder, "r", "big.tif");
    }
    int16_t Read(uint16_t r) {
        row_.assign(static_cast<size_t>(std::max<int16_t>(tif_->scanline_size, 1)), 0xEE);
        return TIFFReadScanline(tif_, row_.data(), r, 0);
    }
    // Rows first to last in order; true when all read as the image says.
    ::testing::AssertionResult ReadInOrder(const BigStrip &b, uint16_t first, uint16_t last) {
        for (uint32_t r = first; r <= last; r++) {
            if (Read(static_cast<uint16_t>(r)) != 1)
                return ::testing::AssertionFailure() << "row " << r << " failed";
            if (row_ != b.row(r)) return ::testing::AssertionFailure() << "row " << r << " differs";
        }
        return ::testing::AssertionSuccess();
    }
    std::vector<uint8_t> row_;
};

// Every codec reads a strip of two windows and more in constant memory, its
// streams carried across the windows' ends: codes split between two
// windows, runs whose header is a window's last byte, rows that straddle.
// Restarting behind the row reloads the strip when its window has moved on,
// and a window that cannot be read fails the row with the read's message,
// after which the strip reads again from its start.
TEST_F(LargeStrip, EveryCodecAcrossWindowsAndWhenAWindowFails) {
    const TroubleCase troubles[] = {
        {"no trouble", Trouble::kNone},
        {"the next window's seek fails", Trouble::kSeekFails},
        {"the next window's read fails", Trouble::kReadFails},
        {"the next window's read comes back short", Trouble::kReadShort},
        {"the strip's byte count runs past the end of the file", Trouble::kFileEnds},
    };
    for (const BigStrip &b : BigStrips()) {
        ASSERT_GT(b.strip.size(), 2 * kWindow) << b.what;
        for (const TroubleCase &t : troubles) {
            SCOPED_TRACE(b.what + ", " + t.what);
            ReportCollector reports;
            ASSERT_NE(Open(b, t.trouble == Trouble::kFileEnds ? 100000 : 0), nullptr)
                << reports.dump();
            const uint16_t last = static_cast<uint16_t>(b.length() - 1);
            if (t.trouble == Trouble::kNone) {
                ASSERT_TRUE(ReadInOrder(b, 0, last)) << reports.dump();
                EXPECT_EQ(tif_->raw_buffer_size, kWindow) << "the buffer does not grow";
                EXPECT_TRUE(reports.errors().empty()) << reports.dump();
                // Behind the row after the window moved on: the strip is
                // read again from its start.
                SetFileFault(1, FILE_FAULT_ERROR);
                EXPECT_EQ(Read(0), -1);
                ClearFaults();
                ASSERT_TRUE(ReadInOrder(b, 0, 2)) << reports.dump();
                // Behind the row within the first window: no file access.
                SetFileFault(1, FILE_FAULT_ERROR);
                ASSERT_TRUE(ReadInOrder(b, 0, 1)) << reports.dump();
                ClearFaults();
                continue;
            }
            if (t.trouble == Trouble::kFileEnds) {
                // The claim, past the strip's bytes and the end of the file,
                // is cut to the file when the directory is read, with a
                // warning: the rows, all in the file, read through windows
                // that never ask for bytes the file does not have.
                bool cut = false;
                for (const Report &w : reports.warnings())
                    cut |= w.message.find("reaches past the end of the file") != std::string::npos;
                EXPECT_TRUE(cut) << reports.dump();
                ASSERT_TRUE(ReadInOrder(b, 0, last)) << reports.dump();
                EXPECT_TRUE(reports.errors().empty()) << reports.dump();
                continue;
            }
            // Rows are read in order with the next file access set to fail,
            // until one needs a window the buffer does not hold.
            ASSERT_TRUE(ReadInOrder(b, 0, 0)) << reports.dump();
            uint16_t failed = 0;
            for (uint16_t r = 1; r <= last; r++) {
                if (t.trouble == Trouble::kSeekFails) SetFileFault(1, FILE_FAULT_ERROR);
                if (t.trouble == Trouble::kReadFails) SetFileFault(2, FILE_FAULT_ERROR);
                if (t.trouble == Trouble::kReadShort) SetFileFault(2, FILE_FAULT_SHORT);
                int16_t result = Read(r);
                ClearFaults();
                if (result != 1) {
                    failed = r;
                    break;
                }
                ASSERT_EQ(row_, b.row(r)) << "row " << r;
            }
            ASSERT_GT(failed, 0) << "the first window serves the first rows";
            const std::string at =
                path_ +
                (t.trouble == Trouble::kSeekFails ? ": Seek error at scanline "
                                                  : ": Read error at scanline ") +
                std::to_string(failed);
            EXPECT_TRUE(
                reports.has("(null)", t.trouble == Trouble::kSeekFails ? at + ", strip 0" : at))
                << reports.dump();
            EXPECT_EQ(reports.errors().size(), 1u) << "reported once\n" << reports.dump();
            // The strip reads again from its start.
            ASSERT_TRUE(ReadInOrder(b, 0, last)) << reports.dump();
        }
    }
}

// Uncompressed rows are read in any order: a skip beyond the window moves
// it to the row, a row behind a moved window reloads the strip.
TEST_F(LargeStrip, UncompressedRowsInAnyOrder) {
    const BigStrip b = UncompressedBigStrip();
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr);
    for (uint16_t r : {0, 149, 10, 64, 63, 65, 140, 66, 0, 130, 131, 149}) {
        ASSERT_EQ(Read(r), 1) << "row " << r << "\n" << reports.dump();
        EXPECT_EQ(row_, b.row(r)) << "row " << r;
    }
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

// A strip whose bytes end before its rows do: a skip beyond its last byte
// fails the row with the shortage, and the rows it holds still read, in
// any order.
TEST_F(LargeStrip, UncompressedRowsPastTheStripsBytesAreRefused) {
    BigStrip b = UncompressedBigStrip();
    b.strip.resize(100 * b.row_bytes());
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr);
    for (uint16_t r : {140, 10, 120, 99, 100, 0}) {
        SCOPED_TRACE(testing::Message() << "row " << r);
        reports.clear();
        if (r >= 100) {
            EXPECT_EQ(Read(r), -1);
            EXPECT_TRUE(
                reports.has("DumpModeDecode: Not enough data for scanline " + std::to_string(r)))
                << reports.dump();
        } else {
            ASSERT_EQ(Read(r), 1) << reports.dump();
            EXPECT_EQ(row_, b.row(r));
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
        }
    }
}

// The one-code-at-a-time reader slides the window as the decoder does: the
// codes it reads across the windows' ends decode to the image, and a window
// that cannot be read ends the strip there, for good.
TEST_F(LargeStrip, CodesReadOneByOneCrossTheWindows) {
    for (bool old_style : {false, true}) {
        const BigStrip b = LzwBigStrip(old_style);
        for (bool fails : {false, true}) {
            SCOPED_TRACE(testing::Message() << b.what << (fails ? ", the next window fails" : ""));
            ReportCollector reports;
            ASSERT_NE(Open(b), nullptr);
            ASSERT_EQ(FillStrip(tif_, ImageLayoutOf(tif_), 0), 1) << reports.dump();
            if (fails) SetFileFault(2, FILE_FAULT_ERROR); // the next window's read
            const std::vector<uint8_t> got = DecodeCodeByCode(tif_);
            ClearFaults();
            const size_t common = std::min(got.size(), b.image.size());
            EXPECT_TRUE(
                std::equal(got.begin(), got.begin() + static_cast<long>(common), b.image.begin()));
            if (!fails) {
                EXPECT_GE(got.size(), b.image.size());
                EXPECT_TRUE(reports.errors().empty()) << reports.dump();
                continue;
            }
            EXPECT_LT(got.size(), b.image.size() / 2) << "the first window's codes only";
            EXPECT_GT(got.size(), 0u);
            EXPECT_FALSE(reports.errors().empty());
            const auto *sp = static_cast<const LZWStateBlock *>(tif_->codec_state);
            EXPECT_NE(sp->state_flags & LZW_AT_END, 0);
            EXPECT_EQ(LZWReadCode(tif_), CODE_EOI);
        }
    }
}

// The whole-strip readers keep their 16-bit results: a part of a large
// strip decodes, the whole of it is refused as before.
TEST_F(LargeStrip, WholeStripReadsKeepTheirLimits) {
    for (const BigStrip &b : {UncompressedBigStrip(), LzwBigStrip(false)}) {
        SCOPED_TRACE(b.what);
        ReportCollector reports;
        ASSERT_NE(Open(b), nullptr);
        std::vector<uint8_t> buf(40000, 0xEE);
        EXPECT_EQ(TIFFReadEncodedStrip(tif_, 0, buf.data(), 0xFFFF), -1);
        ASSERT_EQ(TIFFReadEncodedStrip(tif_, 0, buf.data(), 32000), 32000) << reports.dump();
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 32000, b.image.begin()));
        EXPECT_EQ(TIFFReadRawStrip(tif_, 0, buf.data(), 0xFFFF), -1);
        ASSERT_EQ(TIFFReadRawStrip(tif_, 0, buf.data(), 100), 100);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, b.strip.begin()));
        // Scanlines after a whole-strip read start the strip afresh.
        ASSERT_TRUE(ReadInOrder(b, 0, b.length() - 1)) << reports.dump();
    }
}

// FillOrder 2: each window's bytes are reversed once as they arrive, the
// bytes carried from one window to the next not again.
TEST_F(LargeStrip, EachWindowIsBitReversedOnce) {
    const BigStrip b = LzwBigStrip(false);
    std::vector<uint8_t> stored = b.strip;
    for (size_t at = 0; at < stored.size(); at += 60000) {
        size_t n = std::min<size_t>(60000, stored.size() - at);
        ReverseBits(stored.data() + at, static_cast<uint16_t>(n));
    }
    TiffBuilder builder;
    builder.entry(TIFFTAG_IMAGEWIDTH, kShort, {b.width})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {b.length()})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_LZW})
        .entry(TIFFTAG_FILLORDER, kShort, {2})
        .strips({stored});
    path_ = dir_.path("reversed.tif");
    builder.write(path_);
    ReportCollector reports;
    tif_ = TIFFOpen(path_.c_str(), "r");
    ASSERT_NE(tif_, nullptr) << reports.dump();
    ASSERT_TRUE(ReadInOrder(b, 0, b.length() - 1)) << reports.dump();
}

} // namespace

namespace {

// Reads of whole uncompressed strips into the host's buffer (TIFFReadRows,
// TIFFReadEncodedStrip) take the stored bytes from the file in place; the
// scanline road still goes through the raw buffer.  Both must give the same
// rows and the same messages, and meet a failing file at the same place.
struct StraightCase {
    const char *what;
    bool big_endian;
    uint16_t bits;
    uint32_t width, length, rows_per_strip;
    uint16_t planes = 1;
    uint16_t fill_order = 1;
    int32_t last_strip_extra = 0; // bytes added to (or cut from) the last strip
    bool wide = false;            // rows wider than a scanline: read through a wide handle
    // Bytes of the last strip past the end of the file: it is moved to end
    // there (little-endian files only), and its count is cut to what the
    // file holds when the directory is read.
    uint32_t past_end = 0;
    // Bytes of the last strip cut off the file once it is open, with what
    // follows the strip: its reads meet the end of the file.
    uint32_t cut_after_open = 0;
};

TiffBuilder StraightImage(const StraightCase &c) {
    TiffBuilder b(c.big_endian);
    b.entry(TIFFTAG_IMAGEWIDTH, kLong, {c.width})
        .entry(TIFFTAG_IMAGELENGTH, kLong, {c.length})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {c.bits})
        .entry(TIFFTAG_ROWSPERSTRIP, kLong, {c.rows_per_strip})
        .entry(TIFFTAG_FILLORDER, kShort, {c.fill_order});
    if (c.planes > 1)
        b.entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {c.planes})
            .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {2});
    const size_t row_bytes = (size_t{c.width} * c.bits + 7) / 8;
    std::vector<std::vector<uint8_t>> strips;
    uint32_t seed = 11;
    for (uint16_t p = 0; p < c.planes; ++p)
        for (uint32_t first = 0; first < c.length; first += c.rows_per_strip) {
            const uint32_t rows = std::min(c.rows_per_strip, c.length - first);
            std::vector<uint8_t> s(rows * row_bytes);
            for (uint8_t &byte : s) {
                seed = seed * 1103515245u + 12345u;
                byte = static_cast<uint8_t>(seed >> 16);
            }
            strips.push_back(s);
        }
    if (c.last_strip_extra > 0) strips.back().resize(strips.back().size() + c.last_strip_extra, 5);
    if (c.last_strip_extra < 0) strips.back().resize(strips.back().size() + c.last_strip_extra);
    b.strips(strips);
    if (c.past_end != 0) {
        const std::vector<uint8_t> bytes = b.bytes();
        auto little = [&bytes](uint32_t at) {
            return static_cast<uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                         bytes[at + 3] << 24);
        };
        // Several offsets: the entry's field holds where they are.
        const uint32_t field = b.entry_offset(0, TIFFTAG_STRIPOFFSETS) + 8;
        const uint32_t at = strips.size() == 1
                                ? field
                                : little(field) + 4 * static_cast<uint32_t>(strips.size() - 1);
        const auto offset =
            static_cast<uint32_t>(bytes.size() - (strips.back().size() - c.past_end));
        for (uint32_t i = 0; i < 4; i++)
            b.patch(at + i, static_cast<uint8_t>(offset >> (8 * i)));
    }
    return b;
}

class StraightRead : public BuiltFileTest {
  protected:
    struct Outcome {
        std::vector<uint8_t> image;
        int16_t result = 0;
        uint32_t rows_read = 0; // by a road of one row a call: those before the failing one
        std::string reports;
    };
    TIFF *OpenImage(const StraightCase &c) {
        return c.wide ? TIFFOpenWith(path_.c_str(), "r", PAVROT_OPEN_WIDE)
                      : TIFFOpen(path_.c_str(), "r");
    }
    // The rows of one plane as far as they go, `band` rows a call through
    // TIFFReadRows, or one a call through TIFFReadScanline (band 0), with
    // the fault_step-th seek or read of the file failing (none for 0).
    Outcome Read(const StraightCase &c, uint32_t band, int32_t fault_step, FileFaultKind kind) {
        // A file cut by the read before is made whole again.
        if (c.cut_after_open != 0 || !std::filesystem::exists(path_)) StraightImage(c).write(path_);
        TIFF *tif = OpenImage(c);
        EXPECT_NE(tif, nullptr);
        Outcome out;
        TIFFGeometry g;
        TIFFGetGeometry(tif, &g);
        if (c.cut_after_open != 0) {
            uint64_t offset = 0, count = 0;
            TIFFGetStripPlace(tif, g.strip_count - 1, &offset, &count);
            std::filesystem::resize_file(path_, offset + count - c.cut_after_open);
        }
        const auto row_bytes = static_cast<size_t>(g.row_bytes);
        const uint16_t sample = c.planes > 1 ? 1 : 0;
        out.image.assign(g.length * row_bytes, 0xEE);
        ReportCollector reports;
        if (fault_step > 0) SetFileFault(fault_step, kind);
        out.result = 1;
        for (uint32_t r = 0; r < g.length && out.result == 1; r += std::max(band, 1u)) {
            const uint32_t rows = band == 0 ? 1 : std::min(band, g.length - r);
            uint8_t *at = out.image.data() + r * row_bytes;
            out.result = band == 0
                             ? TIFFReadScanline(tif, at, static_cast<uint16_t>(r), sample) == 1
                             : TIFFReadRows(tif, at, rows * row_bytes, r, rows, sample);
            if (out.result == 1) out.rows_read = r + rows;
        }
        ClearFaults();
        out.reports = reports.dump();
        TIFFClose(tif);
        return out;
    }
};

const StraightCase kStraightCases[] = {
    {"8-bit, a short last strip", false, 8, 7, 10, 4},
    {"16-bit, the other byte order", true, 16, 5, 9, 4},
    {"16-bit, the host's byte order", false, 16, 5, 9, 4},
    {"32-bit, the other byte order", true, 32, 3, 6, 4},
    {"64-bit, the other byte order", true, 64, 3, 5, 2},
    {"1-bit, reversed bit order", false, 1, 13, 9, 4, 1, 2},
    {"two planes of 16 bits", true, 16, 6, 7, 3, 2},
    {"16-bit strips of three windows", true, 16, 2048, 40, 32},
    {"8-bit strips whose windows end inside rows", false, 8, 3000, 50, 25},
    {"reversed bits across windows", false, 1, 8000, 140, 70, 1, 2},
    {"a last strip shorter than its rows", true, 16, 5, 9, 4, 1, 1, -3},
    {"a last strip longer than its rows", false, 8, 7, 10, 4, 1, 1, 6},
    {"16-bit rows wider than a window", true, 16, 33000, 7, 3, 1, 1, 0, true},
    {"a strip cut short in its first window", false, 8, 3000, 50, 25, 1, 1, 0, false, 11000},
    {"a strip cut short in its second window", false, 8, 3000, 50, 25, 1, 1, 0, false, 5000},
    {"a strip cut short in a row wider than a window", false, 16, 33000, 6, 3, 1, 1, 0, true,
     92000},
    {"a file ending in the first window", false, 8, 3000, 50, 25, 1, 1, 0, false, 0, 11000},
    {"a file ending in the second window", false, 8, 3000, 50, 25, 1, 1, 0, false, 0, 5000},
    {"a file ending in a row wider than a window", false, 16, 40000, 6, 3, 1, 1, 0, true, 0,
     111500},
    {"a file ending in a row wider than a window, in its second window", false, 16, 40000, 6, 3, 1,
     1, 0, true, 0, 80000 - 64600},
};

TEST_F(StraightRead, SameRowsAndMessagesAsTheRawBuffer) {
    for (const StraightCase &c : kStraightCases) {
        SCOPED_TRACE(c.what);
        path_ = dir_.path("straight.tif");
        StraightImage(c).write(path_);
        // Without a fault, then with each seek or read of the image failing
        // in turn, until the fault comes after the last of them.
        const Outcome unfaulted = Read(c, 1, 0, FILE_FAULT_SHORT);
        for (FileFaultKind kind : {FILE_FAULT_SHORT, FILE_FAULT_ERROR}) {
            for (int32_t step = 0; step < 400; ++step) {
                SCOPED_TRACE("fault at step " + std::to_string(step));
                // Rows one a call go through the raw buffer (scanlines too,
                // where rows fit them); a strip a call and the whole image
                // in one call are read straight.
                const Outcome want = Read(c, 1, step, kind);
                const size_t good = want.image.size() / c.length * want.rows_read;
                std::vector<uint32_t> bands = {c.rows_per_strip, c.length};
                if (!c.wide) bands.push_back(0);
                for (uint32_t band : bands) {
                    const Outcome got = Read(c, band, step, kind);
                    EXPECT_EQ(got.result, want.result) << band << " rows a call";
                    EXPECT_EQ(got.reports, want.reports) << band << " rows a call";
                    EXPECT_TRUE(std::equal(want.image.begin(), want.image.begin() + good,
                                           got.image.begin()))
                        << band << " rows a call: the rows before the failure differ";
                }
                if (step > 0 && want.reports == unfaulted.reports &&
                    want.rows_read == unfaulted.rows_read)
                    break;
            }
        }
    }
}

// A wide handle numbers strips past 16 bits; the loaded strip is then kept
// in two fields, and a straight read must leave both saying none.
TEST_F(StraightRead, StripsPastSixteenBitsOnAWideHandle) {
    const uint32_t strips = 65540;
    StraightCase c{"65540 strips", false, 8, 3, 2 * strips, 2};
    c.wide = true;
    path_ = dir_.path("straight.tif");
    StraightImage(c).write(path_);
    // The fault at the seek and at the read of strips 65534 to 65536 (two
    // calls a strip, after the first strip's).
    for (int32_t step : {0, 2 * 65534 + 1, 2 * 65535 + 2, 2 * 65536 + 1}) {
        SCOPED_TRACE("fault at step " + std::to_string(step));
        const Outcome want = Read(c, 1, step, FILE_FAULT_SHORT);

        const Outcome got = Read(c, c.length, step, FILE_FAULT_SHORT);
        EXPECT_EQ(got.result, want.result);
        EXPECT_EQ(got.reports, want.reports);
        const size_t good = want.image.size() / c.length * want.rows_read;
        EXPECT_TRUE(std::equal(want.image.begin(), want.image.begin() + good, got.image.begin()));
        EXPECT_EQ(want.result, step == 0 ? 1 : 0) << "the fault comes before the last strip";
    }
}

TEST_F(StraightRead, WholeStripsAreTheRowsOfTheRawBuffer) {
    for (const StraightCase &c : kStraightCases) {
        // Whole-strip reads of a file cut after opening are the fault
        // steps below.
        if (c.cut_after_open != 0) continue;
        SCOPED_TRACE(c.what);
        path_ = dir_.path("straight.tif");
        StraightImage(c).write(path_);
        const Outcome rows = Read(c, 1, 0, FILE_FAULT_SHORT);
        TIFF *tif = OpenImage(c);
        ASSERT_NE(tif, nullptr);
        TIFFGeometry g;
        TIFFGetGeometry(tif, &g);
        const auto row_bytes = static_cast<size_t>(g.row_bytes);
        const uint32_t per_strip = g.rows_per_strip;
        const bool small = uint64_t{per_strip} * row_bytes <= PAVROT_MAX_SCANLINE_BYTES;
        for (uint32_t s = 0; small && s < g.strips_per_plane; ++s) {
            const uint32_t first = s * per_strip;
            const size_t bytes = std::min(per_strip, g.length - first) * row_bytes;
            std::vector<uint8_t> buf(bytes + 1, 0xEE);
            ReportCollector reports;
            // The rows above are of the last plane.
            const uint32_t strip = (c.planes - 1) * g.strips_per_plane + s;
            const int16_t got =
                TIFFReadEncodedStrip(tif, static_cast<uint16_t>(strip), buf.data(), 0xFFFF);
            // A strip cut short gives the rows that came before its message;
            // the others all of theirs.
            const size_t good =
                std::min(bytes, (rows.rows_read - std::min(rows.rows_read, first)) * row_bytes);
            EXPECT_TRUE(
                std::equal(buf.begin(), buf.begin() + good, rows.image.begin() + first * row_bytes))
                << "strip " << s;
            EXPECT_EQ(got, good == bytes ? static_cast<int16_t>(bytes) : -1) << reports.dump();
            EXPECT_EQ(buf[bytes], 0xEE) << "nothing is written past the strip";
            EXPECT_EQ(tif->current_strip, 0xFFFF);
        }
        // A failing seek or read gives the message the raw buffer's load
        // gave, and leaves no strip loaded.
        for (int32_t step : {1, 2}) {
            if (!small) break;
            ReportCollector reports;
            std::vector<uint8_t> buf(PAVROT_MAX_SCANLINE_BYTES);
            const std::string row = std::to_string(tif->row);
            SetFileFault(step, FILE_FAULT_SHORT);
            EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, buf.data(), 0xFFFF), -1);
            ClearFaults();
            const std::string message =
                step == 1 ? tif->name + std::string(": Seek error at scanline ") + row + ", strip 0"
                          : tif->name + std::string(": Read error at scanline ") + row;
            EXPECT_TRUE(reports.has("(null)", message)) << reports.dump();
            EXPECT_EQ(tif->current_strip, 0xFFFF);
        }
        TIFFClose(tif);
    }
}

} // namespace
