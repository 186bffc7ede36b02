// tif_tiled_test.cpp - tiled images read as whole rows: edge tiles, planes, bands, and damaged
// tile layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "built_file.h"
#include "pavrot.h"
#include "plain_encoders.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "tiff_builder.h"

namespace {

constexpr uint16_t kShort = TIFF_SHORT;
constexpr uint16_t kLong = TIFF_LONG;
constexpr uint8_t kPadding = 0xEE; // what edge tiles hold outside the image

uint8_t Pixel(uint32_t x, uint32_t y, uint32_t plane) {
    return static_cast<uint8_t>(x * 7 + y * 13 + plane * 101 + 1);
}

struct TiledImage {
    uint32_t width;
    uint32_t length;
    uint32_t tile_width;
    uint32_t tile_length;
    uint16_t planes = 1; // above 1: one plane per sample
};

// The tiles of an 8-bit image, left to right, top to bottom, plane by plane,
// each TileLength rows of TileWidth bytes.
std::vector<std::vector<uint8_t>> Tiles(const TiledImage &im) {
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t p = 0; p < im.planes; ++p)
        for (uint32_t ty = 0; ty < im.length; ty += im.tile_length)
            for (uint32_t tx = 0; tx < im.width; tx += im.tile_width) {
                std::vector<uint8_t> t;
                for (uint32_t y = ty; y < ty + im.tile_length; ++y)
                    for (uint32_t x = tx; x < tx + im.tile_width; ++x)
                        t.push_back(x < im.width && y < im.length ? Pixel(x, y, p) : kPadding);
                tiles.push_back(t);
            }
    return tiles;
}

TiffBuilder &AddTiledGray8(TiffBuilder &b, const TiledImage &im) {
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {im.width})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {im.length})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_TILEWIDTH, kShort, {im.tile_width})
        .entry(TIFFTAG_TILELENGTH, kLong, {im.tile_length});
    if (im.planes > 1) {
        b.entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {im.planes})
            .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {2});
    }
    return b;
}

class Tiled : public BuiltFileTest {
  protected:
    // Row y of plane p as the image holds it.
    static std::vector<uint8_t> Expected(const TiledImage &im, uint32_t y, uint32_t p) {
        std::vector<uint8_t> row(im.width);
        for (uint32_t x = 0; x < im.width; ++x)
            row[x] = Pixel(x, y, p);
        return row;
    }
};

struct Layout {
    const char *name;
    TiledImage image;
};

// By name: GoogleTest would otherwise print the bytes of the struct,
// padding included, which memcheck rightly calls uninitialised.
void PrintTo(const Layout &layout, std::ostream *out) {
    *out << layout.name;
}

class TiledLayouts : public Tiled, public ::testing::WithParamInterface<Layout> {};

TEST_P(TiledLayouts, EveryRowIsTheImagesRowWithEdgeTilesCut) {
    const TiledImage &im = GetParam().image;
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(Tiles(im));
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    EXPECT_EQ(tif_->scanline_size, static_cast<int16_t>(im.width));
    const uint32_t across = (im.width + im.tile_width - 1) / im.tile_width;
    const uint32_t down = (im.length + im.tile_length - 1) / im.tile_length;
    EXPECT_EQ(tif_->dir.strips_per_image, across * down);
    EXPECT_EQ(tif_->dir.strip_count, across * down * im.planes);
    EXPECT_EQ(tif_->dir.rows_per_strip, im.tile_length);
    std::vector<uint8_t> row(im.width + 8, 0x55);
    for (uint16_t p = 0; p < im.planes; ++p)
        for (uint32_t y = 0; y < im.length; ++y) {
            ASSERT_EQ(TIFFReadScanline(tif_, row.data(), static_cast<uint16_t>(y), p), 1)
                << "row " << y << " plane " << p << "\n"
                << reports.dump();
            std::vector<uint8_t> want = Expected(im, y, p);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), row.begin())) << "row " << y;
            // Nothing past the row.
            ASSERT_EQ(row[im.width], 0x55);
        }
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiledLayouts,
                         ::testing::Values(Layout{"PartialTilesRightAndBottom", {40, 20, 16, 16}},
                                           Layout{"OneTile", {16, 16, 16, 16}},
                                           Layout{"ImageSmallerThanItsTile", {5, 3, 32, 32}},
                                           Layout{"OneRowOfTiles", {50, 10, 16, 16}},
                                           Layout{"OneColumnOfTallTiles", {16, 70, 16, 48}},
                                           Layout{"PlanesHaveTheirOwnTiles", {20, 18, 16, 16, 3}}),
                         [](const ::testing::TestParamInfo<Layout> &p) {
                             return std::string(p.param.name);
                         });

// Tiles packed as one stream each, as writers do that pack a whole tile at
// once: literals and the padding's replicate runs cross the tile's rows,
// and go on in the next row of the same tile, never into another tile.
TEST_F(Tiled, PackBitsTilesPackedAsOneStream) {
    const TiledImage im{40, 20, 16, 16};
    std::vector<std::vector<uint8_t>> tiles = Tiles(im);
    for (auto &tile : tiles)
        tile = plain::PackBits(tile);
    TiffBuilder b;
    AddTiledGray8(b, im).entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_PACKBITS}).tiles(tiles);
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    std::vector<uint8_t> row(im.width);
    for (uint16_t y : {0, 1, 15, 16, 19, 3, 17}) {
        ASSERT_EQ(TIFFReadScanline(tif_, row.data(), y, 0), 1) << "row " << y << "\n"
                                                               << reports.dump();
        EXPECT_EQ(row, Expected(im, y, 0)) << "row " << y;
    }
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

TEST_F(Tiled, RowsInAnyOrderComeFromTheirBand) {
    const TiledImage im{40, 50, 16, 16};
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(Tiles(im));
    ASSERT_NE(Open(b), nullptr);
    std::vector<uint8_t> row(im.width);
    for (uint32_t y : {49u, 0u, 17u, 16u, 15u, 33u, 33u, 2u}) {
        ASSERT_EQ(TIFFReadScanline(tif_, row.data(), static_cast<uint16_t>(y), 0), 1) << y;
        EXPECT_EQ(row, Expected(im, y, 0)) << "row " << y;
    }
    ReportCollector reports;
    EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 50, 0), -1);
    EXPECT_TRUE(reports.has("50: Row out of range, max 50")) << reports.dump();
}

// In a 1-bit image whose width is not a whole number of bytes, the tile
// right of the last pixel still holds pixels: they do not reach the row,
// whose bits past its last pixel are 0.
TEST_F(Tiled, BitsPastTheLastPixelOfARowAreZero) {
    // 20 x 2 pixels in 16 x 16 tiles, every tile bit set: rows of 3 bytes,
    // of which the last holds 4 pixels.
    const std::vector<uint8_t> tile(2 * 16, 0xFF);
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {20})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {1})
        .entry(TIFFTAG_TILEWIDTH, kShort, {16})
        .entry(TIFFTAG_TILELENGTH, kShort, {16})
        .tiles({tile, tile});
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    ASSERT_EQ(tif_->scanline_size, 3);
    std::vector<uint8_t> row(3);
    for (uint16_t y = 0; y < 2; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif_, row.data(), y, 0), 1) << reports.dump();
        EXPECT_EQ(row, (std::vector<uint8_t>{0xFF, 0xFF, 0xF0})) << "row " << y;
    }
}

TEST_F(Tiled, WholeTilesThroughTheStripReaders) {
    const TiledImage im{40, 20, 16, 16};
    const auto tiles = Tiles(im);
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(tiles);
    ASSERT_NE(Open(b), nullptr);
    std::vector<uint8_t> buf(16 * 16);
    // The last tile: right and bottom padding included.
    EXPECT_EQ(TIFFReadRawStrip(tif_, 5, buf.data(), 0xFFFF), 256);
    EXPECT_EQ(buf, tiles[5]);
    std::fill(buf.begin(), buf.end(), 0);
    EXPECT_EQ(TIFFReadEncodedStrip(tif_, 2, buf.data(), 0xFFFF), 256);
    EXPECT_EQ(buf, tiles[2]);
    // Scanlines still read after whole tiles moved the strip layer on.
    std::vector<uint8_t> row(im.width);
    ASSERT_EQ(TIFFReadScanline(tif_, row.data(), 19, 0), 1);
    EXPECT_EQ(row, Expected(im, 19, 0));
}

TEST_F(Tiled, TileFieldsAreReadBack) {
    const TiledImage im{40, 20, 32, 16};
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(Tiles(im));
    ASSERT_NE(Open(b), nullptr);
    uint32_t width = 0, length = 0;
    uint32_t *offsets = nullptr;
    EXPECT_EQ(TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &width), 1);
    EXPECT_EQ(TIFFGetField(tif_, TIFFTAG_TILELENGTH, &length), 1);
    EXPECT_EQ(TIFFGetField(tif_, TIFFTAG_TILEOFFSETS, &offsets), 1);
    EXPECT_EQ(width, 32u);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(offsets, tif_->dir.strip_offsets);
    EXPECT_EQ(TIFFGetField(tif_, TIFFTAG_STRIPOFFSETS, &offsets), 0) << "no strips";
}

// Damaged layouts: each is refused at open, or reading the rows it spoils
// fails, with a message and nothing left allocated.
struct Damage {
    const char *name;
    void (*build)(TiffBuilder &b, const TiledImage &im);
    bool opens;
    const char *message; // an error reported, exactly
};

void PrintTo(const Damage &damage, std::ostream *out) {
    *out << damage.name;
}

const TiledImage kDamaged{40, 20, 16, 16};

const Damage kDamages[] = {
    {"TileWidthNotAMultipleOf16",
     [](TiffBuilder &b, const TiledImage &) {
         b.entry(TIFFTAG_IMAGEWIDTH, kShort, {40})
             .entry(TIFFTAG_IMAGELENGTH, kShort, {20})
             .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
             .entry(TIFFTAG_TILEWIDTH, kShort, {24})
             .entry(TIFFTAG_TILELENGTH, kShort, {16})
             .tiles({{1}, {2}, {3}, {4}});
     },
     false, "24: Bad value for \"TileWidth\""},
    {"TileLengthWithoutTileWidth",
     [](TiffBuilder &b, const TiledImage &im) {
         b.entry(TIFFTAG_IMAGEWIDTH, kShort, {im.width})
             .entry(TIFFTAG_IMAGELENGTH, kShort, {im.length})
             .entry(TIFFTAG_TILELENGTH, kShort, {16})
             .tiles(Tiles(im));
     },
     false, "TIFF directory is missing required \"TileWidth\" field"},
    {"TileWidthWithoutTileLength",
     [](TiffBuilder &b, const TiledImage &im) {
         b.entry(TIFFTAG_IMAGEWIDTH, kShort, {im.width})
             .entry(TIFFTAG_IMAGELENGTH, kShort, {im.length})
             .entry(TIFFTAG_TILEWIDTH, kShort, {16})
             .tiles(Tiles(im));
     },
     false, "TIFF directory is missing required \"TileLength\" field"},
    {"TilesMissingFromTileOffsets",
     [](TiffBuilder &b, const TiledImage &im) {
         auto tiles = Tiles(im);
         tiles.pop_back();
         AddTiledGray8(b, im).tiles(tiles);
     },
     false, "Count mismatch for field \"TileOffsets\"; expecting 6, got 5"},
    {"NoTileOffsets",
     [](TiffBuilder &b, const TiledImage &im) {
         AddTiledGray8(b, im).entry(TIFFTAG_TILEBYTECOUNTS, kLong, {256, 256, 256, 256, 256, 256});
     },
     false, "TIFF directory is missing required \"TileOffsets\" field"},
    {"CompressedTilesWithoutTileByteCounts",
     [](TiffBuilder &b, const TiledImage &im) {
         AddTiledGray8(b, im)
             .entry(TIFFTAG_COMPRESSION, kShort, {32773})
             .tiles(Tiles(im), kLong, false);
     },
     false, "TIFF directory is missing required \"TileByteCounts\" field"},
    // Uncompressed tiles are sized by their shape only while one fits in
    // 32 bits: 65520 rows of 65520 16-bit samples do not.
    {"UncompressedTilesTooLargeToSizeWithoutTileByteCounts",
     [](TiffBuilder &b, const TiledImage &) {
         b.entry(TIFFTAG_IMAGEWIDTH, kShort, {16})
             .entry(TIFFTAG_IMAGELENGTH, kShort, {16})
             .entry(TIFFTAG_BITSPERSAMPLE, kShort, {16})
             .entry(TIFFTAG_TILEWIDTH, kShort, {65520})
             .entry(TIFFTAG_TILELENGTH, kShort, {65520})
             .tiles({std::vector<uint8_t>(512, 1)}, kLong, false);
     },
     false, "TIFF directory is missing required \"TileByteCounts\" field"},
    {"TileOffsetPastTheEndOfTheFile",
     [](TiffBuilder &b, const TiledImage &im) {
         AddTiledGray8(b, im).tiles(Tiles(im));
         // The last TileOffsets value, in the array the entry points at.
         const std::vector<uint8_t> bytes = b.bytes();
         const uint32_t entry = b.entry_offset(0, TIFFTAG_TILEOFFSETS);
         const uint32_t array = bytes[entry + 8] | bytes[entry + 9] << 8 | bytes[entry + 10] << 16 |
                                static_cast<uint32_t>(bytes[entry + 11]) << 24;
         const uint8_t far[4] = {0x00, 0xFF, 0xFF, 0x7F};
         for (uint32_t i = 0; i < 4; ++i)
             b.patch(array + 20 + i, far[i]);
     },
     true, nullptr},
    {"TileShorterThanItsRows",
     [](TiffBuilder &b, const TiledImage &im) {
         auto tiles = Tiles(im);
         tiles[5].resize(40); // the last band needs 4 rows of 16 bytes
         AddTiledGray8(b, im).tiles(tiles);
     },
     true, nullptr},
};

class TiledDamage : public Tiled, public ::testing::WithParamInterface<Damage> {};

TEST_P(TiledDamage, FailsCleanlyWithAMessage) {
    const Damage &d = GetParam();
    TiffBuilder b;
    d.build(b, kDamaged);
    ReportCollector reports;
    TIFF *tif = Open(b);
    if (!d.opens) {
        EXPECT_EQ(tif, nullptr);
        EXPECT_TRUE(reports.has(d.message)) << reports.dump();
        return;
    }
    ASSERT_NE(tif, nullptr) << reports.dump();
    std::vector<uint8_t> row(kDamaged.width);
    // The first band is whole; the last tile of the second band is spoiled.
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 3, 0), 1) << reports.dump();
    EXPECT_EQ(row, Expected(kDamaged, 3, 0));
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 16, 0), -1);
    EXPECT_FALSE(reports.errors().empty());
    // The band that failed is not served, and the good one still reads.
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 17, 0), -1);
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
    EXPECT_EQ(row, Expected(kDamaged, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, TiledDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &p) {
                             return std::string(p.param.name);
                         });

// A directory whose reading failed after TileWidth and before TileLength
// leaves a record with one tile side; reading rows from it fails with a
// message instead of dividing by the missing side.  A record given one side
// through TIFFSetField is refused the same way.
// A band of tiles that fails to decode is decoded once, not again for each
// of its rows: its other rows fail at once, and its first row starts it
// afresh, as a strip's first row does.  The next band decodes on its own.
TEST_F(Tiled, ABandThatFailsIsNotDecodedAgainForEachRow) {
    const TiledImage im{32, 32, 16, 16};
    TiffBuilder b;
    AddTiledGray8(b, im).entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_PACKBITS});
    // A literal of 16 bytes for each row of each tile; tile 1 of the first
    // band (its right half) ends after its first row.
    std::vector<std::vector<uint8_t>> tiles;
    for (int t = 0; t < 4; ++t) {
        std::vector<uint8_t> tile;
        for (uint32_t r = 0; r < (t == 1 ? 1u : im.tile_length); ++r) {
            tile.push_back(15);
            for (uint32_t x = 0; x < im.tile_width; ++x)
                tile.push_back(static_cast<uint8_t>(r + x + t));
        }
        tiles.push_back(tile);
    }
    b.tiles(tiles);
    ASSERT_NE(Open(b), nullptr);
    ReportCollector reports;
    std::vector<uint8_t> row(im.width);
    auto codec_failures = [&] {
        size_t n = 0;
        for (const Report &r : reports.errors())
            n += r.message.rfind("PackBitsDecode:", 0) == 0;
        return n;
    };
    for (uint16_t y = 0; y < 16; ++y)
        EXPECT_EQ(TIFFReadScanline(tif_, row.data(), y, 0), -1) << "row " << y;
    EXPECT_EQ(codec_failures(), 1u) << reports.dump();
    EXPECT_TRUE(reports.has(path_, "5: Row lies in a band of tiles that failed to decode"))
        << reports.dump();
    EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), -1);
    EXPECT_EQ(codec_failures(), 2u) << "the band's first row decodes it again";
    for (uint16_t y = 16; y < 32; ++y)
        EXPECT_EQ(TIFFReadScanline(tif_, row.data(), y, 0), 1) << "row " << y;
}

TEST_F(Tiled, RowsOfADirectoryWithOneTileSideAreRefused) {
    const TiledImage im{40, 20, 16, 16};
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(Tiles(im));
    b.next_directory()
        .entry(TIFFTAG_IMAGEWIDTH, kShort, {40})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {20})
        .entry(TIFFTAG_TILEWIDTH, kShort, {16})
        .rational(TIFFTAG_TILELENGTH, 16, 1);
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    ASSERT_EQ(TIFFReadDirectory(tif_), 0);
    ASSERT_TRUE(reports.has("Wrong data type 5 for field \"TileLength\"")) << reports.dump();
    reports.clear();
    std::vector<uint8_t> row(im.width + 16, 0x55);
    for (uint16_t y : {0, 5, 19})
        EXPECT_EQ(TIFFReadScanline(tif_, row.data(), y, 0), -1);
    EXPECT_TRUE(reports.has("Cannot read image data of a directory whose reading failed"))
        << reports.dump();
    EXPECT_EQ(row, std::vector<uint8_t>(im.width + 16, 0x55));
    TIFFClose(tif_);

    const std::string path = dir_.path("one-side.tif");
    tif_ = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif_, nullptr);
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, 40), 1);
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, 20), 1);
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_TILEWIDTH, uint32_t{16}), 1);
    reports.clear();
    EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), -1);
    EXPECT_TRUE(reports.has("Cannot read tiles of 16 by 0 pixels")) << reports.dump();
}

// A band read before TileLength was set again is not served for the new
// shape: its rows no longer match, and the row wanted may lie past them.
TEST_F(Tiled, TileLengthSetAfterABandWasReadMakesANewBand) {
    const TiledImage im{40, 20, 16, 16};
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(Tiles(im));
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    std::vector<uint8_t> row(im.width);
    ASSERT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), 1) << reports.dump();
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_TILELENGTH, uint32_t{32}), 1);
    // The tiles hold 16 rows, not 32: the band of 32 rows cannot be filled.
    EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 19, 0), -1);
    EXPECT_FALSE(reports.errors().empty());
}

// Rows keep the size they had when the directory was read; an ImageWidth
// set since changes how many tiles a band has.  A wider image puts tiles
// right of the row, which are not decoded into it; a narrower one leaves
// the row's end without a tile, and it reads as 0.
TEST_F(Tiled, ImageWidthSetAfterTheReadKeepsRowsInsideTheirSize) {
    const TiledImage im{40, 20, 16, 16};
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(Tiles(im));
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    constexpr size_t kGuard = 16;
    std::vector<uint8_t> row(im.width + kGuard, 0xEE);
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, 100), 1);
    ASSERT_EQ(TIFFReadScanline(tif_, row.data(), 3, 0), 1) << reports.dump();
    // Band 0 of a 100-pixel image is tiles 0 to 6: the first three are the
    // file's band 0.
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + im.width), Expected(im, 3, 0));
    EXPECT_EQ(std::vector<uint8_t>(row.begin() + im.width, row.end()),
              std::vector<uint8_t>(kGuard, 0xEE));
    // Far down so wide an image, a tile's number no longer fits 16 bits.
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, 32767), 1);
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, 1000), 1);
    EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 999, 0), -1);
    EXPECT_TRUE(reports.has("126976: Tile out of range, max 6")) << reports.dump();

    TIFFClose(tif_);
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, 10), 1);
    ASSERT_EQ(TIFFReadScanline(tif_, row.data(), 3, 0), 1) << reports.dump();
    std::vector<uint8_t> want = Expected(im, 3, 0);
    std::fill(want.begin() + 16, want.end(), 0);
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + im.width), want);
}

TEST_F(Tiled, UncompressedTilesWithoutByteCountsAreSizedByTheTile) {
    const TiledImage im{40, 20, 16, 16};
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(Tiles(im), kLong, false);
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    EXPECT_EQ(reports.warnings().size(), 1u) << reports.dump();
    std::vector<uint8_t> row(im.width);
    for (uint16_t y = 0; y < im.length; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif_, row.data(), y, 0), 1);
        EXPECT_EQ(row, Expected(im, y, 0));
    }
}

TEST_F(Tiled, RowsOfTilesTooWideOrBandsTooLargeAreRefused) {
    ReportCollector reports;
    {
        // 2048 pixels of 16 samples of 8 bits: a tile row of 32768 bytes.
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {16})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {16})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {16})
            .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {4})
            .entry(TIFFTAG_TILEWIDTH, kShort, {4096})
            .entry(TIFFTAG_TILELENGTH, kShort, {16})
            .tiles({{0}});
        ASSERT_NE(Open(b), nullptr) << reports.dump();
        std::vector<uint8_t> row(static_cast<size_t>(tif_->scanline_size));
        EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), -1);
        EXPECT_TRUE(reports.has("Tile rows of 32768 bytes are wider than the 32767 bytes a "
                                "scanline may hold"))
            << reports.dump();
        TIFFClose(tif_);
        tif_ = nullptr;
    }
    {
        // 4096 rows of 32000 bytes: 125 MB for one band.
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {32000})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {4096})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
            .entry(TIFFTAG_TILEWIDTH, kShort, {16})
            .entry(TIFFTAG_TILELENGTH, kShort, {4096})
            .entry(TIFFTAG_TILEOFFSETS, kLong, std::vector<uint32_t>(2000, 8))
            .entry(TIFFTAG_TILEBYTECOUNTS, kLong, std::vector<uint32_t>(2000, 1));
        ASSERT_NE(Open(b), nullptr) << reports.dump();
        std::vector<uint8_t> row(static_cast<size_t>(tif_->scanline_size));
        EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), -1);
        EXPECT_TRUE(reports.has("Bands of 4096 rows of 32000 bytes are larger than the 67108864 "
                                "bytes a band of tiles may take"))
            << reports.dump();
    }
}

TEST_F(Tiled, HeapFailuresWhileMakingTheBandAreReported) {
    const TiledImage im{40, 20, 16, 16};
    TiffBuilder b;
    AddTiledGray8(b, im).tiles(Tiles(im));
    std::vector<uint8_t> row(im.width);
    bool succeeded = false;
    for (int32_t n = 1; n < 40 && !succeeded; ++n) {
        ASSERT_NE(Open(b), nullptr);
        ReportCollector reports;
        SetHeapFault(n);
        const int16_t result = TIFFReadScanline(tif_, row.data(), 0, 0);
        ClearFaults();
        if (result == 1) {
            succeeded = true;
            EXPECT_EQ(row, Expected(im, 0, 0));
        } else {
            EXPECT_FALSE(reports.errors().empty()) << "allocation " << n;
            // A later attempt without the fault succeeds.
            ASSERT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), 1) << reports.dump();
            EXPECT_EQ(row, Expected(im, 0, 0));
        }
        TIFFClose(tif_);
        tif_ = nullptr;
        EXPECT_EQ(FarBlocksInUse(), 0);
    }
    EXPECT_TRUE(succeeded);
}

// Streaming holds one band of tile rows and the raw buffer's window: what an
// image four times as tall takes is the same.
TEST_F(Tiled, MemoryHeldWhileStreamingDoesNotGrowWithTheImage) {
    int64_t held[2] = {};
    for (int tall = 0; tall < 2; ++tall) {
        const TiledImage im{1024, tall ? 4096u : 1024u, 256, 256};
        TiffBuilder b;
        AddTiledGray8(b, im).tiles(Tiles(im));
        ASSERT_NE(Open(b), nullptr);
        FarResetPeakBytes();
        const int64_t before = FarPeakBytes();
        std::vector<uint8_t> row(im.width);
        for (uint16_t y = 0; y < im.length; ++y) {
            ASSERT_EQ(TIFFReadScanline(tif_, row.data(), y, 0), 1) << y;
            ASSERT_EQ(row, Expected(im, y, 0)) << y;
        }
        held[tall] = FarPeakBytes() - before;
        TIFFClose(tif_);
        tif_ = nullptr;
    }
    // One band of 256 rows of 1024 bytes, a 64 KB tile's window, a little more.
    EXPECT_LT(held[0], 256 * 1024 + 65536 + 16384);
    EXPECT_EQ(held[1], held[0]);
}

// Most GeoTIFF files are tiled: an update of one field rewrites the
// directory with its tile arrays as they are, and the tiles themselves are
// never touched.  Tiled image data is still not written.
TEST_F(Tiled, UpdatingATiledDirectoryKeepsItsTiles) {
    for (uint16_t planes : {uint16_t{1}, uint16_t{3}}) {
        SCOPED_TRACE(planes);
        const TiledImage im{40, 20, 16, 16, planes};
        TiffBuilder b;
        AddTiledGray8(b, im).tiles(Tiles(im)).ascii(TIFFTAG_SOFTWARE, "tiler");
        ReportCollector reports;
        ASSERT_NE(Open(b, "r+"), nullptr);
        const std::vector<uint8_t> before = ReadWholeFile(path_);
        const TIFFDirectory &d = tif_->dir;
        const std::vector<uint32_t> offsets(d.strip_offsets, d.strip_offsets + d.strip_count);
        const std::vector<uint32_t> counts(d.strip_byte_counts,
                                           d.strip_byte_counts + d.strip_count);
        ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_ARTIST, "someone"), 1);
        std::vector<uint8_t> row(im.width);
        EXPECT_EQ(TIFFWriteScanline(tif_, row.data(), 0, 0), -1);
        EXPECT_TRUE(
            reports.has(path_ + ": Cannot write image data for a directory already in the file"))
            << reports.dump();
        reports.clear();
        TIFFClose(tif_);
        tif_ = nullptr;
        EXPECT_TRUE(reports.all().empty()) << reports.dump();

        const std::vector<uint8_t> after = ReadWholeFile(path_);
        ASSERT_GT(after.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), after.begin() + 8))
            << "only the header's link changes in what the file held";
        tif_ = TIFFOpen(path_.c_str(), "r");
        ASSERT_NE(tif_, nullptr) << reports.dump();
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
        ASSERT_NE(tif_->dir.artist, nullptr);
        EXPECT_STREQ(tif_->dir.artist, "someone");
        ASSERT_NE(tif_->dir.software, nullptr);
        EXPECT_STREQ(tif_->dir.software, "tiler");
        EXPECT_EQ(tif_->tile_width, im.tile_width);
        EXPECT_EQ(tif_->tile_length, im.tile_length);
        ASSERT_EQ(tif_->dir.strip_count, offsets.size());
        EXPECT_EQ(std::vector<uint32_t>(tif_->dir.strip_offsets,
                                        tif_->dir.strip_offsets + offsets.size()),
                  offsets);
        EXPECT_EQ(std::vector<uint32_t>(tif_->dir.strip_byte_counts,
                                        tif_->dir.strip_byte_counts + counts.size()),
                  counts);
        EXPECT_FALSE(TIFFFieldSet(&tif_->dir, FIELD_STRIP_OFFSETS));
        for (uint16_t p = 0; p < planes; ++p) {
            for (uint16_t y = 0; y < im.length; ++y) {
                ASSERT_EQ(TIFFReadScanline(tif_, row.data(), y, p), 1) << reports.dump();
                EXPECT_EQ(row, Expected(im, y, p)) << "row " << y;
            }
        }
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

} // namespace
