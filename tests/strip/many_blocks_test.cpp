// many_blocks_test.cpp - directories of more strips or tiles than the record's 32-bit copy of the
// arrays holds: read on a wide handle (rows, threads, the C++ layer, each block's place), refused
// on any other with the message it always gave, hostile counts refused before memory is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "file_trace.h"
#include "pavrot.h"
#include "pavrot.hpp"
#include "plain_encoders.h"
#include "reports.h"
#include "tif_libframe.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kShort = 3, kLong = 4, kLong8 = 16;
const char *const kName = "many-blocks.tif";

uint8_t Pixel(uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(x * 7 + y * 13 + (y >> 8) * 5 + 1);
}

// A classic or BigTIFF file of one directory, laid out in a memory file:
// the header, the directory right behind it, then each value too large for
// its entry, one after another.  Blocks go where the test puts them.
class ManyFile {
  public:
    struct Entry {
        uint16_t tag, type;
        std::vector<uint64_t> values;
        uint64_t count = 0; // 0: the values'; else the count the entry claims
        uint64_t at = 0;    // nonzero: the values' offset, where nothing is written
    };
    ManyFile(bool big, bool motorola) : big_(big), mm_(motorola) {
        MemFileRemove(kName);
        EXPECT_EQ(MemFileCreate(kName, nullptr, 0), 1);
    }
    ~ManyFile() { MemFileRemove(kName); }
    ManyFile(const ManyFile &) = delete;
    ManyFile &operator=(const ManyFile &) = delete;

    void Put(uint64_t at, const Bytes &bytes) {
        ASSERT_EQ(MemFileWrite(kName, at, bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
    }
    // Lays the directory out; returns the offset just past everything.
    uint64_t Finish(std::vector<Entry> entries) {
        std::sort(entries.begin(), entries.end(),
                  [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
        const unsigned field = big_ ? 8 : 4;
        const uint64_t first = big_ ? 16 : 8;
        Bytes head;
        Number(head, mm_ ? 0x4D4D : 0x4949, 2);
        Number(head, big_ ? 43 : 42, 2);
        if (big_) {
            Number(head, 8, 2);
            Number(head, 0, 2);
        }
        Number(head, first, field);
        Put(0, head);
        const unsigned entry_bytes = big_ ? 20 : 12;
        Bytes dir;
        Number(dir, entries.size(), big_ ? 8 : 2);
        uint64_t data = first + (big_ ? 8 : 2) + entry_bytes * entries.size() + field;
        Bytes later;
        const uint64_t later_at = data;
        for (const Entry &e : entries) {
            const unsigned width = e.type == kShort ? 2 : e.type == kLong ? 4 : 8;
            Bytes values;
            for (uint64_t v : e.values)
                Number(values, v, width);
            Number(dir, e.tag, 2);
            Number(dir, e.type, 2);
            Number(dir, e.count != 0 ? e.count : e.values.size(), field);
            if (e.at != 0) {
                Number(dir, e.at, field);
            } else if (values.size() <= field) {
                values.resize(field, 0);
                dir.insert(dir.end(), values.begin(), values.end());
            } else {
                Number(dir, data, field);
                data += values.size();
                later.insert(later.end(), values.begin(), values.end());
            }
        }
        Number(dir, 0, field);
        Put(first, dir);
        Put(later_at, later);
        return data;
    }

  private:
    void Number(Bytes &out, uint64_t v, unsigned width) const {
        for (unsigned i = 0; i < width; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * (mm_ ? width - 1 - i : i))));
    }
    bool big_, mm_;
};

struct Shape {
    const char *what;
    bool big, motorola, tiled;
    uint16_t compression; // 1 or 5
    uint32_t strips;      // of one row each; 0 for the tiles
};

void PrintTo(const Shape &s, std::ostream *os) {
    *os << s.what;
}

// Strips of one row (8 pixels), or 20000 tiles of 16 x 16 (an image of
// 3200 x 1600), 8-bit gray.  Every seventh block is left out (offset and
// byte count 0), which reads as zeros.
constexpr uint32_t kStripWidth = 8;
constexpr uint32_t kTileSide = 16, kTilesAcross = 200, kTilesDown = 100;
constexpr uint32_t kTileWidth = kTileSide * kTilesAcross, kTileLength = kTileSide * kTilesDown;

bool LeftOut(uint32_t block, bool with_counts) {
    return with_counts && block % 7 == 3;
}

uint16_t OffsetsTag(bool tiled) {
    return tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
}

uint16_t CountsTag(bool tiled) {
    return tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
}

struct Built {
    uint32_t width, length, blocks;
    Bytes image;
    std::vector<uint64_t> offsets, counts;
};

// Writes the image's blocks behind a gap for the directory and its arrays,
// then the directory, with or without the byte counts (and then with no
// block left out).
Built Build(ManyFile &f, const Shape &s, bool with_counts = true) {
    Built b;
    b.width = s.tiled ? kTileWidth : kStripWidth;
    b.length = s.tiled ? kTileLength : s.strips;
    b.blocks = s.tiled ? kTilesAcross * kTilesDown : s.strips;
    b.image.assign(size_t{b.width} * b.length, 0);
    uint64_t at = 4u << 20;
    Bytes stored_all;
    for (uint32_t i = 0; i < b.blocks; ++i) {
        const uint32_t x0 = s.tiled ? i % kTilesAcross * kTileSide : 0;
        const uint32_t y0 = s.tiled ? i / kTilesAcross * kTileSide : i;
        const uint32_t w = s.tiled ? kTileSide : kStripWidth, h = s.tiled ? kTileSide : 1;
        Bytes block;
        for (uint32_t y = y0; y < y0 + h; ++y)
            for (uint32_t x = x0; x < x0 + w; ++x)
                block.push_back(LeftOut(i, with_counts) ? 0 : Pixel(x, y));
        if (LeftOut(i, with_counts)) {
            b.offsets.push_back(0);
            b.counts.push_back(0);
            continue;
        }
        for (uint32_t y = y0; y < y0 + h; ++y)
            for (uint32_t x = x0; x < x0 + w; ++x)
                b.image[size_t{y} * b.width + x] = Pixel(x, y);
        const Bytes stored = s.compression == COMPRESSION_LZW ? plain::Lzw(block) : block;
        b.offsets.push_back(at + stored_all.size());
        b.counts.push_back(stored.size());
        stored_all.insert(stored_all.end(), stored.begin(), stored.end());
    }
    f.Put(at, stored_all);
    const uint16_t array_type = s.big ? kLong8 : kLong;
    std::vector<ManyFile::Entry> entries = {
        {TIFFTAG_IMAGEWIDTH, kLong, {b.width}},
        {TIFFTAG_IMAGELENGTH, kLong, {b.length}},
        {TIFFTAG_BITSPERSAMPLE, kShort, {8}},
        {TIFFTAG_COMPRESSION, kShort, {s.compression}},
        {TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1}},
        {OffsetsTag(s.tiled), array_type, b.offsets},
    };
    if (with_counts) entries.push_back({CountsTag(s.tiled), kLong, b.counts});
    if (s.tiled) {
        entries.push_back({TIFFTAG_TILEWIDTH, kShort, {kTileSide}});
        entries.push_back({TIFFTAG_TILELENGTH, kShort, {kTileSide}});
    } else {
        entries.push_back({TIFFTAG_ROWSPERSTRIP, kShort, {1}});
    }
    EXPECT_LT(f.Finish(entries), at);
    return b;
}

class ManyBlocks : public ::testing::TestWithParam<Shape> {};

TEST_P(ManyBlocks, ReadOnAWideHandleAndRefusedOnAnyOther) {
    const Shape &s = GetParam();
    ManyFile f(s.big, s.motorola);
    const Built b = Build(f, s);
    const int32_t blocks_before = FarBlocksInUse();
    {
        // Refused as it always was: by its length past 65535, or by the
        // arrays the record's copy cannot hold.
        ReportCollector reports;
        EXPECT_EQ(TIFFOpen(kName, "r"), nullptr);
        const bool long_image = b.length > 65535;
        const std::string field = s.tiled ? "TileOffsets" : "StripOffsets";
        EXPECT_TRUE(reports.has(kName, long_image ? std::to_string(b.length) +
                                                        ": Bad value for \"ImageLength\""
                                                  : "No space for \"" + field + "\" array"))
            << reports.dump();
        EXPECT_EQ(TIFFLastError(nullptr), long_image ? PAVROT_ERROR_DATA : PAVROT_ERROR_MEMORY);
    }
    ReportCollector reports;
    TIFF *tif = TIFFOpenWith(kName, "r", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports.dump();
    // The record gives the count in full and no arrays a host could run
    // past; each block's place comes from TIFFGetStripPlace.
    EXPECT_EQ(tif->dir.strip_count, b.blocks);
    EXPECT_EQ(tif->dir.strips_per_image, b.blocks);
    EXPECT_EQ(tif->dir.strip_offsets, nullptr);
    EXPECT_EQ(tif->dir.strip_byte_counts, nullptr);
    for (uint32_t i = 0; i < b.blocks; ++i) {
        uint64_t at = 1, count = 1;
        ASSERT_EQ(TIFFGetStripPlace(tif, i, &at, &count), 1);
        ASSERT_EQ(at, b.offsets[i]) << i;
        ASSERT_EQ(count, b.counts[i]) << i;
    }
    uint64_t at = 0, count = 0;
    EXPECT_EQ(TIFFGetStripPlace(tif, b.blocks, &at, &count), 0);
    EXPECT_TRUE(reports.has(kName, std::to_string(b.blocks) + ": Strip out of range, max " +
                                       std::to_string(b.blocks)))
        << reports.dump();
    reports.clear();

    Bytes rows(b.image.size());
    ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, b.length, 0), 1) << reports.dump();
    EXPECT_TRUE(rows == b.image);
    Bytes threaded(b.image.size(), 0xEE);
    ASSERT_EQ(TIFFReadImageThreads(tif, threaded.data(), threaded.size(), 3), 1) << reports.dump();
    EXPECT_TRUE(threaded == b.image);
    // Blocks past 65535 out of order, and back to the first ones: the
    // loaded block is named in full, so none is taken for another.
    const uint32_t band = s.tiled ? kTileSide : 1;
    for (uint32_t row : {b.length - band, 0u, b.length / 2 + band, b.length - 2 * band, band}) {
        Bytes got(size_t{band} * b.width);
        ASSERT_EQ(TIFFReadRows(tif, got.data(), got.size(), row, band, 0), 1) << row;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), b.image.begin() + size_t{row} * b.width))
            << row;
    }
    // Blocks alone, past 65535 and back, those left out of the file as 0s.
    for (uint32_t k : {b.blocks - 1, 0u, b.blocks / 2 + 1, 70000u, 1u}) {
        if (k >= b.blocks) continue;
        const uint32_t x0 = s.tiled ? k % kTilesAcross * kTileSide : 0;
        const uint32_t y0 = s.tiled ? k / kTilesAcross * kTileSide : k;
        const uint32_t w = s.tiled ? kTileSide : kStripWidth;
        Bytes got(size_t{w} * band);
        ASSERT_EQ(TIFFReadBlock(tif, got.data(), got.size(), k), 1) << k << reports.dump();
        for (uint32_t y = 0; y < band; ++y)
            ASSERT_TRUE(std::equal(got.begin() + y * w, got.begin() + (y + 1) * w,
                                   b.image.begin() + size_t{y0 + y} * b.width + x0))
                << "block " << k << " row " << y;
    }
    // Within the record's sides the scanline reads take every row too.
    if (b.length <= 65535) {
        Bytes row(b.width);
        for (uint32_t r = 0; r < b.length; r += 37) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(r), 0), 1) << r;
            ASSERT_TRUE(std::equal(row.begin(), row.end(), b.image.begin() + size_t{r} * b.width))
                << r;
        }
    }
    // Blocks numbered in 16 bits still read through the module's calls.
    Bytes strip(4096);
    const uint16_t one = 100;
    EXPECT_EQ(TIFFReadRawStrip(tif, one, strip.data(), 0xFFFF),
              static_cast<int16_t>(b.counts[one]));
    EXPECT_EQ(TIFFReadEncodedStrip(tif, one, strip.data(), 0xFFFF),
              static_cast<int16_t>(s.tiled ? kTileSide * kTileSide : kStripWidth));
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    TIFFClose(tif);

    // The C++ layer reads the same.
    pavrot::File file = pavrot::File::wide(kName);
    EXPECT_EQ(file.geometry().strip_count, b.blocks);
    Bytes cpp(b.image.size());
    file.read_rows(cpp, 0, b.length);
    EXPECT_TRUE(cpp == b.image);
    file.close();

    // Updated in place ("r+"), the directory is written again with every
    // block's place, and reads back the same.
    tif = TIFFOpenWith(kName, "r+", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SOFTWARE, "many"), 1);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
    TIFFClose(tif);
    tif = TIFFOpenWith(kName, "r", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports.dump();
    char *software = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SOFTWARE, &software), 1);
    EXPECT_STREQ(software, "many");
    for (uint32_t i = 0; i < b.blocks; ++i) {
        uint64_t place = 1, bytes = 1;
        ASSERT_EQ(TIFFGetStripPlace(tif, i, &place, &bytes), 1);
        ASSERT_TRUE(place == b.offsets[i] && bytes == b.counts[i]) << i;
    }
    std::fill(rows.begin(), rows.end(), 0);
    ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, b.length, 0), 1) << reports.dump();
    EXPECT_TRUE(rows == b.image);
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    EXPECT_EQ(FarBlocksInUse(), blocks_before);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ManyBlocks,
    ::testing::Values(Shape{"ClassicStripsII", false, false, false, COMPRESSION_NONE, 70000},
                      Shape{"ClassicStripsMM", false, true, false, COMPRESSION_LZW, 20000},
                      Shape{"ClassicTilesMM", false, true, true, COMPRESSION_LZW, 0},
                      Shape{"BigStripsMM", true, true, false, COMPRESSION_LZW, 70000},
                      Shape{"BigStripsII", true, false, false, COMPRESSION_NONE, 20000},
                      Shape{"BigTilesII", true, false, true, COMPRESSION_NONE, 0}),
    [](const ::testing::TestParamInfo<Shape> &p) { return std::string(p.param.what); });

// Uncompressed tiles without TileByteCounts are taken to hold a tile's
// bytes each, on a wide handle as many as the file gives offsets for.
TEST(ManyBlocks, TileByteCountsSuppliedPastTheRecordsReach) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "BigTIFF" : "classic");
        ManyFile f(big, !big);
        const Built b = Build(f, Shape{"tiles", big, !big, true, COMPRESSION_NONE, 0}, false);
        ReportCollector reports;
        TIFF *tif = TIFFOpenWith(kName, "r", PAVROT_OPEN_WIDE);
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_TRUE(reports.has(kName, "TIFF directory is missing required \"TileByteCounts\" "
                                       "field, calculating from the tile size"))
            << reports.dump();
        uint64_t at = 0, count = 0;
        ASSERT_EQ(TIFFGetStripPlace(tif, b.blocks - 1, &at, &count), 1);
        EXPECT_EQ(count, kTileSide * kTileSide);
        Bytes rows(b.image.size());
        ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, b.length, 0), 1) << reports.dump();
        EXPECT_TRUE(rows == b.image);
        TIFFClose(tif);
    }
}

// Writing on a wide handle, classic and BigTIFF: 70000 strips of one row
// with their length set (the arrays made past the record's reach at once),
// or 20000 rows arriving past an unset length (the arrays growing across
// it), Zstandard and uncompressed.  The header's link is the last write,
// after every strip and both arrays; the file reads back whole, refused by
// the module as any such file is.
TEST(ManyBlocksWrite, RoundTripOnAWideHandle) {
    struct Case {
        const char *what;
        bool big;
        uint32_t length;
        bool length_set;
        uint16_t compression;
    } cases[] = {
        {"classic, 70000 Zstandard strips", false, 70000, true, COMPRESSION_ZSTD},
        {"BigTIFF, 70000 strips", true, 70000, true, COMPRESSION_NONE},
        {"classic, 20000 strips growing", false, 20000, false, COMPRESSION_NONE},
        {"BigTIFF, 20000 Zstandard strips growing", true, 20000, false, COMPRESSION_ZSTD},
    };
    constexpr uint32_t kWidth = 8, kBand = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemFileRemove(kName);
        ASSERT_EQ(MemFileCreate(kName, nullptr, 0), 1);
        const int32_t blocks = FarBlocksInUse();
        Bytes image(size_t{kWidth} * c.length);
        for (uint32_t y = 0; y < c.length; ++y)
            for (uint32_t x = 0; x < kWidth; ++x)
                image[size_t{y} * kWidth + x] = Pixel(x, y);
        ReportCollector reports;
        std::vector<FileStep> trace;
        FileTraceRecording recording(trace);
        TIFF *tif = TIFFOpenWith(kName, "w", PAVROT_OPEN_WIDE | (c.big ? PAVROT_OPEN_BIGTIFF : 0));
        ASSERT_NE(tif, nullptr) << reports.dump();
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t{kWidth}), 1);
        if (c.length_set) {
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.length), 1);
        }
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t{1}), 1);
        ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression), 1);
        for (uint32_t row = 0; row < c.length; row += kBand) {
            Bytes band(image.begin() + size_t{row} * kWidth,
                       image.begin() + size_t{row + kBand} * kWidth);
            ASSERT_EQ(TIFFWriteRows(tif, band.data(), band.size(), row, kBand, 0), 1)
                << row << reports.dump();
        }
        EXPECT_EQ(tif->dir.strip_count, c.length);
        EXPECT_EQ(tif->dir.strip_offsets, nullptr);
        ASSERT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
        TIFFClose(tif);
        recording.Stop();
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
        ASSERT_FALSE(trace.empty());
        const FileStep &last = trace.back();
        EXPECT_EQ(last.event, FILE_EVENT_WRITE);
        // A classic header is written whole, a BigTIFF one's first
        // directory offset alone.
        EXPECT_EQ(last.offset, c.big ? 8 : 0) << "the last write is not the header's link";
        EXPECT_EQ(last.count, 8);

        tif = TIFFOpenWith(kName, "r", PAVROT_OPEN_WIDE);
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_EQ(tif->header.version, c.big ? 43 : 42);
        EXPECT_EQ(tif->dir.strip_count, c.length);
        Bytes rows(image.size());
        ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, c.length, 0), 1) << reports.dump();
        EXPECT_TRUE(rows == image);
        uint64_t first = 0, bytes = 0, last_at = 0;
        ASSERT_EQ(TIFFGetStripPlace(tif, 0, &first, &bytes), 1);
        ASSERT_EQ(TIFFGetStripPlace(tif, c.length - 1, &last_at, &bytes), 1);
        EXPECT_GT(last_at, first) << "strips go one after another";
        TIFFClose(tif);
        EXPECT_EQ(TIFFOpen(kName, "r"), nullptr);
        EXPECT_TRUE(reports.errors().size() == 1) << reports.dump();
        MemFileRemove(kName);
        EXPECT_EQ(FarBlocksInUse(), blocks);
    }
}

// Hostile counts on a wide handle: past the bound, or more values than the
// file holds (also where their offset and size would wrap), refused by
// name before any array is made.
TEST(ManyBlocksHostile, CountsPastTheBoundOrTheFile) {
    struct Case {
        const char *what;
        bool big;
        uint32_t length; // rows, one a strip
        uint64_t offsets_at, counts_at;
        uint64_t file_size; // 0: as laid out
        const char *error;
        PavrotError code;
    } cases[] = {
        {"past the bound", true, PAVROT_MAX_WIDE_BLOCKS + 1, 4096, 4096, 0,
         "16777217 values of field \"StripOffsets\" are more than the 16777216 strips or tiles "
         "a directory may have",
         PAVROT_ERROR_LIMIT},
        {"ten million in a short file", true, 10000000, 4096, 4096, 0,
         "10000000 values of field \"StripOffsets\" at 4096 reach past the end of the file",
         PAVROT_ERROR_DATA},
        {"classic, the counts past the end", false, 5000000, 4096, 4096 + 20000000, 4096 + 20000000,
         "5000000 values of field \"StripByteCounts\" at 20004096 reach past the end of the file",
         PAVROT_ERROR_DATA},
        {"an offset near 2^64", true, 100000, ~uint64_t{0} - 16, 4096, 0,
         "100000 values of field \"StripOffsets\" at 18446744073709551599 reach past the end of "
         "the file",
         PAVROT_ERROR_DATA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ManyFile f(c.big, false);
        const uint16_t type = c.big ? kLong8 : kLong;
        f.Finish({{TIFFTAG_IMAGEWIDTH, kLong, {1}},
                  {TIFFTAG_IMAGELENGTH, kLong, {c.length}},
                  {TIFFTAG_BITSPERSAMPLE, kShort, {8}},
                  {TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1}},
                  {TIFFTAG_STRIPOFFSETS, type, {}, c.length, c.offsets_at},
                  {TIFFTAG_ROWSPERSTRIP, kShort, {1}},
                  {TIFFTAG_STRIPBYTECOUNTS, type, {}, c.length, c.counts_at}});
        if (c.file_size != 0) {
            ASSERT_EQ(MemFileSetSize(kName, c.file_size), 1);
        }
        const int32_t blocks = FarBlocksInUse();
        // The 200th allocation would fail: far fewer than the pieces of such
        // arrays, so the refusal named must come before they are asked for
        // (in the classic case the offsets, which the file holds, are read
        // first, and freed).
        ReportCollector reports;
        if (c.file_size == 0) SetHeapFault(200);
        TIFF *tif = TIFFOpenWith(kName, "r", PAVROT_OPEN_WIDE);
        ClearFaults();
        EXPECT_EQ(tif, nullptr);
        EXPECT_TRUE(reports.has(kName, c.error)) << reports.dump();
        EXPECT_EQ(TIFFLastError(nullptr), c.code);
        TIFFClose(tif);
        EXPECT_EQ(FarBlocksInUse(), blocks);
    }
}

} // namespace
