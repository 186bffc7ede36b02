// tif_layout_test.cpp - the image layout: a geometry field set after a directory was read (or
// while its image is written) leaves every later read and write right, or refused with a report.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "tiff_builder.h"

namespace {

constexpr uint16_t kShort = TIFF_SHORT;
constexpr uint16_t kLong = TIFF_LONG;
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xEE;

// Two 8-bit samples per pixel, 24 pixels by 12 rows, 4 rows per strip
// (strips image) or 16 by 16 tiles over 32 by 32 pixels (tiled image).
constexpr uint32_t kWidth = 24, kLength = 12, kRowsPerStrip = 4, kSamples = 2;
constexpr uint32_t kTiledSide = 32, kTileSide = 16;

uint8_t Pixel(uint32_t byte, uint32_t row) {
    return static_cast<uint8_t>(byte * 5 + row * 31 + 7);
}

std::vector<uint8_t> StripRow(uint32_t row) {
    std::vector<uint8_t> r(kWidth * kSamples);
    for (uint32_t i = 0; i < r.size(); ++i)
        r[i] = Pixel(i, row);
    return r;
}

TiffBuilder StripImage() {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {kWidth})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {kLength})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8, 8})
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {kSamples})
        .entry(TIFFTAG_ROWSPERSTRIP, kLong, {kRowsPerStrip});
    std::vector<std::vector<uint8_t>> strips;
    for (uint32_t first = 0; first < kLength; first += kRowsPerStrip) {
        std::vector<uint8_t> s;
        for (uint32_t r = first; r < first + kRowsPerStrip; ++r) {
            const std::vector<uint8_t> row = StripRow(r);
            s.insert(s.end(), row.begin(), row.end());
        }
        strips.push_back(s);
    }
    b.strips(strips);
    return b;
}

// One 8-bit sample: row y holds bytes Pixel(x, y).
TiffBuilder TiledImage() {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {kTiledSide})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {kTiledSide})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_TILEWIDTH, kShort, {kTileSide})
        .entry(TIFFTAG_TILELENGTH, kShort, {kTileSide});
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t ty = 0; ty < kTiledSide; ty += kTileSide)
        for (uint32_t tx = 0; tx < kTiledSide; tx += kTileSide) {
            std::vector<uint8_t> t;
            for (uint32_t y = ty; y < ty + kTileSide; ++y)
                for (uint32_t x = tx; x < tx + kTileSide; ++x)
                    t.push_back(Pixel(x, y));
            tiles.push_back(t);
        }
    b.tiles(tiles);
    return b;
}

std::vector<uint8_t> TiledRow(uint32_t row) {
    std::vector<uint8_t> r(kTiledSide);
    for (uint32_t x = 0; x < kTiledSide; ++x)
        r[x] = Pixel(x, row);
    return r;
}

// A field and the value set; 32-bit fields take a uint32_t, the others an int.
struct Change {
    uint16_t tag;
    uint32_t value;
    bool tiled; // set on the tiled image rather than the strips image
};

bool IsLong(uint16_t tag) {
    return tag == TIFFTAG_ROWSPERSTRIP || tag == TIFFTAG_TILEWIDTH || tag == TIFFTAG_TILELENGTH;
}

int16_t Apply(TIFF *tif, const Change &c) {
    return IsLong(c.tag) ? TIFFSetField(tif, c.tag, c.value)
                         : TIFFSetField(tif, c.tag, static_cast<int>(c.value));
}

std::ostream &operator<<(std::ostream &os, const Change &c) {
    return os << FieldNameOf(c.tag) << " " << c.value << (c.tiled ? " (tiled)" : "");
}

const Change kChanges[] = {
    {TIFFTAG_IMAGEWIDTH, 12, false},
    {TIFFTAG_IMAGEWIDTH, 40, false},
    {TIFFTAG_IMAGEWIDTH, 2000, false},
    {TIFFTAG_IMAGELENGTH, 6, false},
    {TIFFTAG_IMAGELENGTH, 20, false},
    {TIFFTAG_IMAGELENGTH, 0, false},
    {TIFFTAG_BITSPERSAMPLE, 16, false},
    {TIFFTAG_BITSPERSAMPLE, 4, false},
    {TIFFTAG_SAMPLESPERPIXEL, 1, false},
    {TIFFTAG_SAMPLESPERPIXEL, 4, false},
    {TIFFTAG_PLANARCONFIGURATION, 2, false},
    {TIFFTAG_ROWSPERSTRIP, 2, false},
    {TIFFTAG_ROWSPERSTRIP, 8, false},
    {TIFFTAG_ROWSPERSTRIP, 5, false}, // as many strips as before
    {TIFFTAG_ROWSPERSTRIP, 0xFFFFFFFFu, false},
    {TIFFTAG_TILEWIDTH, 16, false},
    {TIFFTAG_TILELENGTH, 16, false},
    {TIFFTAG_TILEWIDTH, 32, true},
    {TIFFTAG_TILELENGTH, 32, true},
    {TIFFTAG_IMAGELENGTH, 20, true},
    {TIFFTAG_BITSPERSAMPLE, 16, true},
    {TIFFTAG_SAMPLESPERPIXEL, 3, true},
    {TIFFTAG_PLANARCONFIGURATION, 2, true},
};

class GeometryChanged : public ::testing::TestWithParam<Change> {
  protected:
    void TearDown() override {
        ClearFaults();
        EXPECT_EQ(FarBlocksInUse(), 0) << "a block was not released";
    }
    TempDir dir_;
};

// Reads every row and sample plane that could be asked for: a row handed
// out is the file's row, whole and no longer than the host's buffer; any
// other answer is -1 with an error.
void ExpectReadsRightOrRefused(TIFF *tif, const Change &c, const ReportCollector &reports) {
    const uint32_t rows = c.tiled ? kTiledSide : kLength;
    for (uint32_t sample = 0; sample < 3; ++sample)
        for (uint32_t row = 0; row < rows + 10; ++row) {
            const size_t size =
                tif->scanline_size > 0 ? static_cast<size_t>(tif->scanline_size) : 0;
            std::vector<uint8_t> buf(size + kGuard, kGuardByte);
            const size_t errors = reports.errors().size();
            const int16_t got = TIFFReadScanline(tif, buf.data(), static_cast<uint16_t>(row),
                                                 static_cast<uint16_t>(sample));
            SCOPED_TRACE("row " + std::to_string(row) + " sample " + std::to_string(sample));
            EXPECT_EQ(std::vector<uint8_t>(buf.begin() + static_cast<long>(size), buf.end()),
                      std::vector<uint8_t>(kGuard, kGuardByte))
                << "written past the row";
            if (got != 1) {
                EXPECT_EQ(got, -1);
                EXPECT_GT(reports.errors().size(), errors) << "refused without a report";
                continue;
            }
            ASSERT_LT(row, rows) << "a row past the image was handed out";
            const std::vector<uint8_t> want = c.tiled ? TiledRow(row) : StripRow(row);
            ASSERT_LE(size, want.size());
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(size)),
                      std::vector<uint8_t>(want.begin(), want.begin() + static_cast<long>(size)))
                << reports.dump();
        }
}

// The strips image in the codecs whose decoding follows the fields: the
// rows of each are the same 48 bytes, as two 8-bit samples of 24 pixels or
// as 384 pixels of one bit.
struct Coding {
    const char *name;
    uint16_t compression;
    uint16_t predictor;
    uint16_t bits;
    uint16_t samples;
};
const Coding kCodings[] = {
    {"lzw with differencing", COMPRESSION_LZW, 2, 8, kSamples},
    {"packbits", COMPRESSION_PACKBITS, 1, 8, kSamples},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, 1, 8, kSamples},
    {"group 4 fax", COMPRESSION_CCITTFAX4, 1, 1, 1},
};

// Writes the strips image with the library's own encoder.
void WriteCoded(const std::string &path, const Coding &k) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const uint32_t width = kWidth * kSamples * 8 / (k.bits * k.samples);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<int>(width)), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<int>(kLength)), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<int>(k.bits)), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(k.samples)), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(k.compression)), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PREDICTOR, static_cast<int>(k.predictor)), 1);
    for (uint32_t r = 0; r < kLength; ++r) {
        std::vector<uint8_t> row = StripRow(r); // the encoder may change it
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(r), 0), 1);
    }
    ASSERT_EQ(TIFFFlush(tif), 1);
    TIFFClose(tif);
}

// Opens the file, reads a row, sets the field, then reads every row; an
// update handle then writes the directory back, or refuses to, and the
// file still opens.
void ReadAfterTheChange(const std::string &path, const Change &c,
                        const std::function<void()> &remake) {
    for (const char *mode : {"r", "r+"}) {
        SCOPED_TRACE(mode);
        remake();
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), mode);
        ASSERT_NE(tif, nullptr) << reports.dump();
        // A row read before the change leaves a loaded strip (or band) behind.
        std::vector<uint8_t> row(static_cast<size_t>(tif->scanline_size));
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1) << reports.dump();
        const int16_t set = Apply(tif, c);
        EXPECT_TRUE(set == 1 || !reports.errors().empty()) << reports.dump();
        ExpectReadsRightOrRefused(tif, c, reports);
        const int16_t flushed = TIFFFlush(tif);
        EXPECT_TRUE(flushed == 1 || !reports.errors().empty()) << reports.dump();
        TIFFClose(tif);
        TIFF *again = TIFFOpen(path.c_str(), "r");
        EXPECT_NE(again, nullptr) << reports.dump();
        TIFFClose(again);
    }
}

TEST_P(GeometryChanged, OnAReadingHandle) {
    const Change c = GetParam();
    const std::string path = dir_.path("t.tif");
    ReadAfterTheChange(path, c, [&] { (c.tiled ? TiledImage() : StripImage()).write(path); });
    if (c.tiled) return;
    for (const Coding &k : kCodings) {
        SCOPED_TRACE(k.name);
        ReadAfterTheChange(path, c, [&] { WriteCoded(path, k); });
    }
}

// The strips image written by scanlines, with the field set half way: each
// call is done or refused, and a directory that was written reads back
// with the rows that went in.
TEST_P(GeometryChanged, OnAWritingHandle) {
    const Change c = GetParam();
    if (c.tiled) GTEST_SKIP() << "tiled images are not written";
    const std::string path = dir_.path("w.tif");
    ReportCollector reports;
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<int>(kWidth)), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(kSamples)), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip), 1);
    std::vector<bool> written(kLength, false);
    for (uint32_t r = 0; r < kLength; ++r) {
        if (r == kLength / 2) {
            const int16_t set = Apply(tif, c);
            EXPECT_TRUE(set == 1 || !reports.errors().empty()) << reports.dump();
        }
        std::vector<uint8_t> row = StripRow(r);
        row.resize(row.size() + kGuard, kGuardByte);
        const size_t errors = reports.errors().size();
        const int16_t got = TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(r), 0);
        if (got == 1)
            written[r] = true;
        else
            EXPECT_GT(reports.errors().size(), errors)
                << "row " << r << " refused without a report";
    }
    const int16_t flushed = TIFFFlush(tif);
    EXPECT_TRUE(flushed == 1 || !reports.errors().empty()) << reports.dump();
    TIFFClose(tif);
    if (flushed != 1) return;

    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    const auto size = static_cast<size_t>(tif->scanline_size);
    for (uint32_t r = 0; r < tif->dir.image_length; ++r) {
        std::vector<uint8_t> buf(size + kGuard, kGuardByte);
        const size_t errors = reports.errors().size();
        const int16_t got = TIFFReadScanline(tif, buf.data(), static_cast<uint16_t>(r), 0);
        if (got != 1) {
            EXPECT_GT(reports.errors().size(), errors) << "row " << r;
            continue;
        }
        // Rows written before the change read back as they went in.
        if (r < kLength / 2 && written[r]) {
            const std::vector<uint8_t> want = StripRow(r);
            const size_t n = size < want.size() ? size : want.size();
            EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)),
                      std::vector<uint8_t>(want.begin(), want.begin() + static_cast<long>(n)))
                << "row " << r;
        }
    }
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Fields, GeometryChanged, ::testing::ValuesIn(kChanges));

// The layout follows the record however its fields change: through
// TIFFSetField, and written into the public record directly.
TEST(ImageLayout, FollowsTheRecord) {
    TIFF tif{};
    tif.host_fill_order = 1;
    tif.dir.fill_order = 1;
    tif.dir.bits_per_sample = 8;
    tif.dir.samples_per_pixel = 3;
    tif.dir.planar_config = 1;
    tif.dir.image_width = 100;
    tif.dir.image_length = 10;
    tif.dir.rows_per_strip = 4;
    const TIFFImageLayout *l = ImageLayoutOf(&tif);
    EXPECT_EQ(l->plane_row_bytes, 300u);
    EXPECT_EQ(l->pixel_row_bytes, 300u);
    EXPECT_EQ(l->strips_per_plane, 3u);
    EXPECT_EQ(l->strips_in_all, 3u);
    EXPECT_FALSE(l->reverse_bits);

    tif.dir.planar_config = 2;
    tif.dir.fill_order = 2;
    l = ImageLayoutOf(&tif);
    EXPECT_EQ(l->plane_row_bytes, 100u);
    EXPECT_EQ(l->pixel_row_bytes, 300u);
    EXPECT_EQ(l->strips_in_all, 9u);
    EXPECT_TRUE(l->reverse_bits);

    // The default rows per strip is one strip, and an empty image has none.
    tif.dir.rows_per_strip = 0xFFFFFFFFu;
    EXPECT_EQ(ImageLayoutOf(&tif)->strips_per_plane, 1u);
    tif.dir.image_length = 0;
    EXPECT_EQ(ImageLayoutOf(&tif)->strips_per_plane, 0u);

    // Products that pass 32 bits are held whole.
    tif.dir.image_width = 65535;
    tif.dir.bits_per_sample = 65535;
    EXPECT_EQ(ImageLayoutOf(&tif)->plane_row_bits, uint64_t{65535} * 65535);
}

TEST(ImageLayout, FirstRowsAndStripsOfRows) {
    TIFF tif{};
    tif.dir.bits_per_sample = 8;
    tif.dir.samples_per_pixel = 3;
    tif.dir.planar_config = 2;
    tif.dir.image_length = 10;
    tif.dir.rows_per_strip = 4;
    tif.dir.strips_per_image = 3;
    tif.dir.strip_count = 9;
    const TIFFImageLayout *l = ImageLayoutOf(&tif);
    struct {
        uint32_t strip, first, rows;
    } const strips[] = {{0, 0, 4}, {2, 8, 2}, {3, 0, 4}, {8, 8, 2}};
    for (const auto &s : strips) {
        EXPECT_EQ(LayoutFirstRow(l, s.strip), s.first) << s.strip;
        EXPECT_EQ(LayoutRowsInStrip(l, s.strip), s.rows) << s.strip;
    }
    EXPECT_EQ(LayoutStripOfRow(l, 9, 0), 2u);
    EXPECT_EQ(LayoutStripOfRow(l, 9, 2), 8u);
    EXPECT_EQ(LayoutStripOfRow(l, 4, 1), 4u);
    // A first row past 32 bits is past every image, not a wrapped row.
    tif.dir.rows_per_strip = 0x80000000u;
    EXPECT_EQ(LayoutFirstRow(ImageLayoutOf(&tif), 2), 0xFFFFFFFFu);
    EXPECT_EQ(LayoutRowsInStrip(ImageLayoutOf(&tif), 2), 0u);
}

} // namespace
