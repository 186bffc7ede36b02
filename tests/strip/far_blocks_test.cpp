// far_blocks_test.cpp - BigTIFF strips and tiles past 4 and 8 GB, laid out in memory files with
// holes: read through the wide interface, refused by the module's reads, and hostile offsets and
// counts refused in 64-bit arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pavrot.h"
#include "plain_encoders.h"
#include "reports.h"
#include "tif_libframe.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kFourGB = uint64_t{1} << 32;
constexpr uint64_t kEightGB = uint64_t{1} << 33;
constexpr uint16_t kShort = 3, kLong = 4, kLong8 = 16;
const char *const kName = "far-blocks.tif";

uint8_t Pixel(uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(x * 7 + y * 13 + 1);
}

// The image's rows, 8-bit gray, one byte a pixel.
Bytes ImageRows(uint32_t width, uint32_t y0, uint32_t rows) {
    Bytes out;
    for (uint32_t y = y0; y < y0 + rows; ++y)
        for (uint32_t x = 0; x < width; ++x)
            out.push_back(Pixel(x, y));
    return out;
}

// A tile of side x side pixels at (x0, y0); pixels past the image are 0.
Bytes TilePixels(uint32_t width, uint32_t length, uint32_t x0, uint32_t y0, uint32_t side) {
    Bytes out;
    for (uint32_t y = y0; y < y0 + side; ++y)
        for (uint32_t x = x0; x < x0 + side; ++x)
            out.push_back(x < width && y < length ? Pixel(x, y) : 0);
    return out;
}

// A BigTIFF file of one directory laid out in a memory file by hand:
// header, then the directory at offset 16, then the values too large for
// their entries; blocks and arrays go wherever the test puts them, past
// 4 GB too, and everything else is a hole.
class FarFile {
  public:
    struct Entry {
        uint16_t tag, type;
        std::vector<uint64_t> values;
        uint64_t at = 0;   // where values too large for the entry go; 0: after the directory
        bool place = true; // false: the entry points at `at`, where nothing is written
    };
    explicit FarFile(bool motorola) : mm_(motorola) {
        MemFileRemove(kName);
        EXPECT_EQ(MemFileCreate(kName, nullptr, 0), 1);
    }
    ~FarFile() { MemFileRemove(kName); }

    void Put(uint64_t at, const Bytes &bytes) {
        ASSERT_EQ(MemFileWrite(kName, at, bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
    }
    // The header and one directory at offset 16 that ends the chain.
    void Finish(std::vector<Entry> entries) {
        Header(16);
        Directory(16, std::move(entries), 0);
    }
    void Header(uint64_t first) {
        Bytes head;
        Number(head, mm_ ? 0x4D4D : 0x4949, 2);
        Number(head, 43, 2);
        Number(head, 8, 2);
        Number(head, 0, 2);
        Number(head, first, 8);
        Put(0, head);
    }
    // A directory at `at`, the entries in tag order, linking to `next`;
    // values too large for their entries follow it unless placed.
    void Directory(uint64_t at, std::vector<Entry> entries, uint64_t next) {
        std::sort(entries.begin(), entries.end(),
                  [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
        Bytes dir;
        Number(dir, entries.size(), 8);
        uint64_t data = at + 8 + 20 * entries.size() + 8;
        std::vector<std::pair<uint64_t, Bytes>> later;
        for (const Entry &e : entries) {
            Number(dir, e.tag, 2);
            Number(dir, e.type, 2);
            const unsigned width = e.type == TIFF_ASCII ? 1
                                   : e.type == kShort   ? 2
                                   : e.type == kLong    ? 4
                                                        : 8;
            Bytes values;
            for (uint64_t v : e.values) {
                if (e.type == TIFF_RATIONAL) {
                    Number(values, v >> 32, 4);
                    Number(values, v & 0xFFFFFFFF, 4);
                } else {
                    Number(values, v, width);
                }
            }
            Number(dir, e.type == TIFF_RATIONAL ? values.size() / 8 : values.size() / width, 8);
            if (values.size() <= 8) {
                values.resize(8, 0);
                dir.insert(dir.end(), values.begin(), values.end());
                continue;
            }
            const uint64_t where = e.at != 0 ? e.at : data;
            if (e.at == 0) data += values.size();
            Number(dir, where, 8);
            if (e.place) later.push_back({where, values});
        }
        Number(dir, next, 8);
        Put(at, dir);
        for (const auto &[where, values] : later)
            Put(where, values);
    }

  private:
    void Number(Bytes &out, uint64_t v, unsigned width) const {
        for (unsigned i = 0; i < width; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * (mm_ ? width - 1 - i : i))));
    }
    bool mm_;
};

// Where each block of the image goes: the first ones below 4 GB, one across
// the 4 GB mark, the rest past 8 GB.
uint64_t BlockPlace(size_t i, size_t blocks, uint64_t bytes_before) {
    if (i == 0) return 4096;
    if (i == 1 || blocks == 2) return kFourGB - 50;
    return kEightGB + 1000 + bytes_before;
}

struct Layout {
    const char *what;
    bool motorola;
    uint16_t compression; // 1 or 5
    bool tiled;
    bool arrays_far; // the LONG8 arrays themselves past 8 GB
};

// By name: gtest would otherwise print the struct's bytes, padding included.
void PrintTo(const Layout &l, std::ostream *os) {
    *os << l.what;
}

class FarBlocks : public ::testing::TestWithParam<Layout> {};

// A 40 x 32 gray image in strips of 8 rows or 16 x 16 tiles (3 across, 2
// down), its blocks placed by BlockPlace: read whole through TIFFReadRows
// and on two threads; the record holds what fits 32 bits; the module's
// reads take the blocks below 4 GB and refuse the others by name.
TEST_P(FarBlocks, ReadThroughTheWideInterfaceAndRefusedByTheModule) {
    const Layout &l = GetParam();
    constexpr uint32_t kWidth = 40, kLength = 32, kRows = 8, kSide = 16;
    FarFile f(l.motorola);
    std::vector<Bytes> blocks;
    if (l.tiled) {
        for (uint32_t ty = 0; ty < kLength; ty += kSide)
            for (uint32_t tx = 0; tx < kWidth; tx += kSide)
                blocks.push_back(TilePixels(kWidth, kLength, tx, ty, kSide));
    } else {
        for (uint32_t y = 0; y < kLength; y += kRows)
            blocks.push_back(ImageRows(kWidth, y, kRows));
    }
    std::vector<uint64_t> offsets, counts;
    uint64_t far_bytes = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Bytes stored = l.compression == COMPRESSION_LZW ? plain::Lzw(blocks[i]) : blocks[i];
        offsets.push_back(BlockPlace(i, blocks.size(), far_bytes));
        counts.push_back(stored.size());
        if (offsets.back() > kEightGB) far_bytes += stored.size();
        f.Put(offsets.back(), stored);
    }
    const uint16_t offsets_tag = l.tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS;
    const uint16_t counts_tag = l.tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS;
    std::vector<FarFile::Entry> entries = {
        {TIFFTAG_IMAGEWIDTH, kShort, {kWidth}},
        {TIFFTAG_IMAGELENGTH, kShort, {kLength}},
        {TIFFTAG_BITSPERSAMPLE, kShort, {8}},
        {TIFFTAG_COMPRESSION, kShort, {l.compression}},
        {TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1}},
        {offsets_tag, kLong8, offsets, l.arrays_far ? kEightGB + 500000 : 0},
        {counts_tag, kLong8, counts, l.arrays_far ? kFourGB + 100000 : 0},
    };
    if (l.tiled) {
        entries.push_back({TIFFTAG_TILEWIDTH, kShort, {kSide}});
        entries.push_back({TIFFTAG_TILELENGTH, kShort, {kSide}});
    } else {
        entries.push_back({TIFFTAG_ROWSPERSTRIP, kShort, {kRows}});
    }
    f.Finish(entries);
    // Only the bytes written are held, whatever the file's size.
    EXPECT_GT(MemFileSize(kName), static_cast<int64_t>(kEightGB));
    EXPECT_LT(MemFileHeldBytes(kName), 600000);

    ReportCollector reports;
    TIFF *tif = TIFFOpen(kName, "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    EXPECT_EQ(tif->header.version, 43);
    ASSERT_EQ(tif->dir.strip_count, blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(tif->dir.strip_offsets[i], offsets[i] > UINT32_MAX ? UINT32_MAX : offsets[i]);
        EXPECT_EQ(tif->dir.strip_byte_counts[i], counts[i]);
        uint64_t at = 0, count = 0;
        ASSERT_EQ(TIFFGetStripPlace(tif, static_cast<uint32_t>(i), &at, &count), 1);
        EXPECT_EQ(at, offsets[i]);
        EXPECT_EQ(count, counts[i]);
    }
    {
        ReportCollector missing;
        uint64_t at = 0, count = 0;
        EXPECT_EQ(TIFFGetStripPlace(tif, static_cast<uint32_t>(blocks.size()), &at, &count), 0);
        EXPECT_TRUE(missing.has(kName, std::to_string(blocks.size()) +
                                           ": Strip out of range, max " +
                                           std::to_string(blocks.size())))
            << missing.dump();
    }
    const Bytes image = ImageRows(kWidth, 0, kLength);
    Bytes rows(image.size());
    ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, kLength, 0), 1) << reports.dump();
    EXPECT_EQ(rows, image);
    Bytes threaded(image.size());
    ASSERT_EQ(TIFFReadImageThreads(tif, threaded.data(), threaded.size(), 2), 1) << reports.dump();
    EXPECT_EQ(threaded, image);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();

    // The module's reads: rows from the blocks below 4 GB, and a refusal
    // naming the first block of a row that is not.
    const std::string kind = l.tiled ? "Tile" : "Strip";
    struct Row {
        uint16_t row;
        int first_far_block; // -1: none
    };
    const std::vector<Row> checks =
        l.tiled ? std::vector<Row>{{0, 1}, {15, 1}, {16, 3}, {31, 3}}
                : std::vector<Row>{{0, -1}, {1, -1}, {8, 1}, {16, 2}, {31, 3}};
    for (const Row &r : checks) {
        ReportCollector module;
        Bytes row(kWidth);
        const int16_t got = TIFFReadScanline(tif, row.data(), r.row, 0);
        if (r.first_far_block < 0) {
            EXPECT_EQ(got, 1) << r.row << module.dump();
            EXPECT_EQ(row, ImageRows(kWidth, r.row, 1));
            continue;
        }
        EXPECT_EQ(got, -1) << r.row;
        EXPECT_TRUE(module.has(kName, std::to_string(r.first_far_block) + ": " + kind +
                                          " ends past 4 GB, beyond the 32-bit strip fields of "
                                          "the record; TIFFReadRows reads it"))
            << r.row << module.dump();
        EXPECT_EQ(TIFFLastError(tif), PAVROT_ERROR_LIMIT);
    }
    Bytes strip(4096);
    EXPECT_EQ(TIFFReadRawStrip(tif, 0, strip.data(), 0xFFFF), static_cast<int16_t>(counts[0]));
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 0, strip.data(), 0xFFFF),
              static_cast<int16_t>(blocks[0].size()));
    EXPECT_EQ(TIFFReadRawStrip(tif, 1, strip.data(), 0xFFFF), -1);
    EXPECT_EQ(TIFFReadEncodedStrip(tif, 2, strip.data(), 0xFFFF), -1);
    // The wide read still takes every row after the refusals, and every
    // block alone, the far ones last to first.
    std::fill(rows.begin(), rows.end(), 0);
    ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, kLength, 0), 1) << reports.dump();
    EXPECT_EQ(rows, image);
    for (size_t i = blocks.size(); i-- > 0;) {
        Bytes block(blocks[i].size());
        ASSERT_EQ(TIFFReadBlock(tif, block.data(), block.size(), static_cast<uint32_t>(i)), 1)
            << i << reports.dump();
        EXPECT_EQ(block, blocks[i]) << i;
    }
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FarBlocks,
    ::testing::Values(Layout{"StripsII", false, COMPRESSION_NONE, false, false},
                      Layout{"StripsMM", true, COMPRESSION_NONE, false, false},
                      Layout{"LzwStripsII", false, COMPRESSION_LZW, false, true},
                      Layout{"LzwStripsMM", true, COMPRESSION_LZW, false, false},
                      Layout{"TilesII", false, COMPRESSION_NONE, true, true},
                      Layout{"LzwTilesMM", true, COMPRESSION_LZW, true, true}),
    [](const ::testing::TestParamInfo<Layout> &p) { return std::string(p.param.what); });

// More strips than one far-heap piece of the 64-bit arrays holds (4096),
// all past 4 GB, their offsets as LONG8 and their counts as LONG: every
// row reads back, and the record shows each offset as 0xFFFFFFFF.
TEST(FarBlocksMany, StripsAcrossSeveralPiecesOfTheArrays) {
    constexpr uint32_t kWidth = 4, kLength = 9000;
    const uint64_t first = kFourGB + 7;
    FarFile f(false);
    const Bytes image = ImageRows(kWidth, 0, kLength);
    f.Put(first, image);
    std::vector<uint64_t> offsets, counts;
    for (uint32_t i = 0; i < kLength; ++i) {
        offsets.push_back(first + uint64_t{kWidth} * i);
        counts.push_back(kWidth);
    }
    f.Finish({{TIFFTAG_IMAGEWIDTH, kShort, {kWidth}},
              {TIFFTAG_IMAGELENGTH, kShort, {kLength}},
              {TIFFTAG_BITSPERSAMPLE, kShort, {8}},
              {TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1}},
              {TIFFTAG_STRIPOFFSETS, kLong8, offsets},
              {TIFFTAG_ROWSPERSTRIP, kShort, {1}},
              {TIFFTAG_STRIPBYTECOUNTS, kLong, counts}});
    ReportCollector reports;
    TIFF *tif = TIFFOpen(kName, "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_EQ(tif->dir.strip_count, kLength);
    EXPECT_EQ(std::count(tif->dir.strip_offsets, tif->dir.strip_offsets + kLength, UINT32_MAX),
              kLength);
    Bytes rows(image.size());
    ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, kLength, 0), 1) << reports.dump();
    EXPECT_EQ(rows, image);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    TIFFClose(tif);
}

// One strip of more than 4 GB (90000 rows of 50000 bytes) that starts past
// 4 GB: rows far into it, behind the last one read and in its holes read
// as they lie, the skips to them worked out in 64 bits.
TEST(FarBlocksMany, AStripOfMoreThan4GB) {
    constexpr uint32_t kWidth = 50000, kLength = 90000;
    const uint64_t at = kFourGB + 4096;
    const uint64_t bytes = uint64_t{kWidth} * kLength;
    FarFile f(true);
    const uint32_t written[] = {0, 45000, kLength - 1};
    for (uint32_t row : written)
        f.Put(at + uint64_t{row} * kWidth, ImageRows(kWidth, row, 1));
    f.Finish({{TIFFTAG_IMAGEWIDTH, kLong, {kWidth}},
              {TIFFTAG_IMAGELENGTH, kLong, {kLength}},
              {TIFFTAG_BITSPERSAMPLE, kShort, {8}},
              {TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1}},
              {TIFFTAG_STRIPOFFSETS, kLong8, {at}},
              {TIFFTAG_STRIPBYTECOUNTS, kLong8, {bytes}}});
    ASSERT_GT(bytes, kFourGB);
    ASSERT_EQ(MemFileSetSize(kName, at + bytes), 1);
    ReportCollector reports;
    TIFF *tif = TIFFOpenWith(kName, "r", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports.dump();
    EXPECT_EQ(tif->dir.strip_byte_counts[0], UINT32_MAX);
    struct Read {
        uint32_t row;
        bool written;
    } reads[] = {{0, true}, {kLength - 1, true}, {45000, true}, {45001, false}, {1, false}};
    Bytes row(kWidth);
    for (const Read &r : reads) {
        ASSERT_EQ(TIFFReadRows(tif, row.data(), row.size(), r.row, 1, 0), 1)
            << r.row << reports.dump();
        EXPECT_EQ(row, r.written ? ImageRows(kWidth, r.row, 1) : Bytes(kWidth, 0)) << r.row;
    }
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    TIFFClose(tif);
}

// Offsets and counts a hostile file gives, checked in 64-bit arithmetic
// that no sum wraps: a claim past the end of the file is cut to what is
// there (named in a warning), a block that then lacks its bytes fails its
// read by name, and arrays that cannot be read fail the directory.
TEST(FarBlocksHostile, OffsetsAndCountsPastTheFileOrNear2To64) {
    const uint64_t kSize = kFourGB + 4096;
    const uint64_t kNear = 0xFFFFFFFFFFFFFF00ull;
    struct Case {
        const char *what;
        uint64_t offset, count;  // of strip 1; strip 0 is 8 bytes at 4096
        uint64_t offsets_at = 0; // the StripOffsets array put there without its values
        const char *warning;     // of the open, when it opens
        const char *error;       // at the open (null: it opens) or at row 1's read
    } cases[] = {
        {"a count past the end", kFourGB + 100, kFourGB, 0,
         "1: Strip of 4294967296 bytes reaches past the end of the file; cut to the 3996 bytes "
         "there",
         nullptr},
        {"an offset past the end", kEightGB, 8, 0,
         "1: Strip of 8 bytes reaches past the end of the file; cut to the 0 bytes there",
         "DumpModeDecode: Not enough data for scanline 1"},
        {"an offset near 2^64 that wraps with its count", kNear, 0x200, 0,
         "1: Strip of 512 bytes reaches past the end of the file; cut to the 0 bytes there",
         "Seek error at scanline"},
        {"a count near 2^64 that wraps with its offset", 4104, ~uint64_t{0} - 16, 0,
         "1: Strip of 18446744073709551599 bytes reaches past the end of the file; cut to the "
         "4294967288 bytes there",
         nullptr},
        {"the offsets array near 2^64", 4104, 8, ~uint64_t{0} - 8, nullptr,
         "Error fetching data for field \"StripOffsets\""},
        {"the offsets array past the end", 4104, 8, uint64_t{1} << 40, nullptr,
         "Error fetching data for field \"StripOffsets\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FarFile f(false);
        f.Put(4096, ImageRows(8, 0, 2));
        if (c.offset < kSize - 8) f.Put(c.offset, ImageRows(8, 1, 1));
        FarFile::Entry offsets{TIFFTAG_STRIPOFFSETS, kLong8, {4096, c.offset}};
        if (c.offsets_at != 0) {
            offsets.at = c.offsets_at;
            offsets.place = false;
        }
        f.Finish({{TIFFTAG_IMAGEWIDTH, kShort, {8}},
                  {TIFFTAG_IMAGELENGTH, kShort, {2}},
                  {TIFFTAG_BITSPERSAMPLE, kShort, {8}},
                  {TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1}},
                  offsets,
                  {TIFFTAG_ROWSPERSTRIP, kShort, {1}},
                  {TIFFTAG_STRIPBYTECOUNTS, kLong8, {8, c.count}}});
        ASSERT_EQ(MemFileSetSize(kName, kSize), 1);
        ReportCollector reports;
        TIFF *tif = TIFFOpen(kName, "r");
        if (c.offsets_at != 0) {
            EXPECT_EQ(tif, nullptr);
            EXPECT_TRUE(reports.has(kName, c.error)) << reports.dump();
            TIFFClose(tif);
            continue;
        }
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_TRUE(reports.has(kName, c.warning)) << reports.dump();
        Bytes rows(16);
        ASSERT_EQ(TIFFReadRows(tif, rows.data(), 8, 0, 1, 0), 1) << reports.dump();
        const int16_t got = TIFFReadRows(tif, rows.data() + 8, 8, 1, 1, 0);
        if (c.error == nullptr) {
            EXPECT_EQ(got, 1) << reports.dump();
            EXPECT_EQ(rows, ImageRows(8, 0, 2));
        } else {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(TIFFLastError(tif), PAVROT_ERROR_DATA);
            bool named = false;
            for (const Report &r : reports.errors())
                named |= r.message.find(c.error) != std::string::npos;
            EXPECT_TRUE(named) << reports.dump();
        }
        TIFFClose(tif);
    }
}

// The entries of a 6 x 2 RGB image of one strip at `strip`, with a
// resolution (a RATIONAL, held in the entry's 8 bytes), BitsPerSample for
// three samples (6 bytes, held there too) and a description longer than
// the entry (out of line), so that a directory past 4 GB has values of
// every kind of place.
std::vector<FarFile::Entry> RgbEntries(uint64_t strip, const std::string &description) {
    std::vector<uint64_t> text(description.begin(), description.end());
    text.push_back(0);
    return {{TIFFTAG_IMAGEWIDTH, kShort, {6}},
            {TIFFTAG_IMAGELENGTH, kShort, {2}},
            {TIFFTAG_BITSPERSAMPLE, kShort, {8, 8, 8}},
            {TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {2}},
            {TIFFTAG_IMAGEDESCRIPTION, TIFF_ASCII, text},
            {TIFFTAG_STRIPOFFSETS, kLong8, {strip}},
            {TIFFTAG_SAMPLESPERPIXEL, kShort, {3}},
            {TIFFTAG_STRIPBYTECOUNTS, kLong8, {36}},
            {TIFFTAG_XRESOLUTION, TIFF_RATIONAL, {(uint64_t{300} << 32) | 2}}};
}

// A chain of directories below 4 GB, past it and past 8 GB (the first of
// them past 8 GB too, in one file): each is read with all its values, the
// public offsets showing the ones below 4 GB (0 in the header,
// 0xFFFFFFFF in dir_offset and next_dir_offset past it, so that a host
// walking the chain by next_dir_offset still sees a next one), and
// TIFFSetDirectory steps to each in any order.
TEST(FarDirectories, ReadWhereverTheyLie) {
    struct Chain {
        const char *what;
        std::vector<uint64_t> dirs;
    } chains[] = {
        {"below, past 4 GB, past 8 GB", {4096, kFourGB + 20000, kEightGB + 8}},
        {"the first past 8 GB, then below", {kEightGB + 100000, 8192}},
        // Offsets whose low 32 bits are the same are no loop.
        {"the same low word", {65536, kFourGB + 65536, kEightGB + 65536}},
    };
    for (bool mm : {false, true}) {
        for (const Chain &c : chains) {
            SCOPED_TRACE(std::string(c.what) + (mm ? " MM" : " II"));
            FarFile f(mm);
            f.Header(c.dirs[0]);
            for (size_t i = 0; i < c.dirs.size(); ++i) {
                const uint64_t strip = c.dirs[i] + 4000;
                f.Put(strip, ImageRows(18, static_cast<uint32_t>(i), 2));
                f.Directory(c.dirs[i], RgbEntries(strip, "directory " + std::to_string(i)),
                            i + 1 < c.dirs.size() ? c.dirs[i + 1] : 0);
            }
            ReportCollector reports;
            TIFF *tif = TIFFOpen(kName, "r");
            ASSERT_NE(tif, nullptr) << reports.dump();
            const auto note = [](uint64_t at) {
                return at > UINT32_MAX ? 0xFFFFFFFFu : static_cast<uint32_t>(at);
            };
            EXPECT_EQ(tif->header.first_dir_offset, c.dirs[0] > UINT32_MAX ? 0 : c.dirs[0]);
            const auto check = [&](size_t i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(tif->dir_offset, note(c.dirs[i]));
                uint64_t at = 0;
                ASSERT_EQ(TIFFGetDirectoryOffset(tif, &at), 1);
                EXPECT_EQ(at, c.dirs[i]);
                EXPECT_EQ(tif->next_dir_offset, i + 1 < c.dirs.size() ? note(c.dirs[i + 1]) : 0);
                char *text = nullptr;
                ASSERT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text), 1);
                EXPECT_STREQ(text, ("directory " + std::to_string(i)).c_str());
                float resolution = 0;
                ASSERT_EQ(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &resolution), 1);
                EXPECT_EQ(resolution, 150.0f);
                EXPECT_EQ(tif->dir.samples_per_pixel, 3);
                EXPECT_EQ(tif->dir.bits_per_sample, 8);
                Bytes rows(36);
                ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, 2, 0), 1)
                    << reports.dump();
                EXPECT_EQ(rows, ImageRows(18, static_cast<uint32_t>(i), 2));
            };
            for (size_t i = 0; i < c.dirs.size(); ++i) {
                if (i > 0) {
                    ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
                }
                check(i);
            }
            EXPECT_EQ(TIFFReadDirectory(tif), 0);
            for (size_t i = c.dirs.size(); i-- > 0;) {
                ASSERT_EQ(TIFFSetDirectory(tif, static_cast<int16_t>(i)), 1) << reports.dump();
                check(i);
            }
            EXPECT_TRUE(reports.errors().empty()) << reports.dump();
            TIFFClose(tif);
        }
    }
}

// A chain that comes back to a directory past 4 GB is refused by the
// directory's full offset, and a link near 2^64 is a directory that
// cannot be read, not a wrapped position.
TEST(FarDirectories, LoopsAndLinksPastTheFileAreRefusedByName) {
    struct Case {
        const char *what;
        std::vector<uint64_t> dirs;
        uint64_t last_link;
        const char *message;
    } cases[] = {
        {"back to itself",
         {kEightGB + 8},
         kEightGB + 8,
         "Directory at offset 8589934600 was already read; the directory chain loops"},
        {"back to the first of two",
         {kFourGB + 64, 4096},
         kFourGB + 64,
         "Directory at offset 4294967360 was already read; the directory chain loops"},
        {"a link near 2^64",
         {kFourGB + 64},
         ~uint64_t{0} - 7,
         "Seek error accessing TIFF directory"},
        {"a link past the end",
         {kFourGB + 64},
         uint64_t{1} << 40,
         "Can not read TIFF directory count"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FarFile f(false);
        f.Header(c.dirs[0]);
        for (size_t i = 0; i < c.dirs.size(); ++i) {
            const uint64_t strip = c.dirs[i] + 4000;
            f.Put(strip, ImageRows(18, 0, 2));
            f.Directory(c.dirs[i], RgbEntries(strip, "looping"),
                        i + 1 < c.dirs.size() ? c.dirs[i + 1] : c.last_link);
        }
        ReportCollector reports;
        TIFF *tif = TIFFOpen(kName, "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        for (size_t i = 1; i < c.dirs.size(); ++i)
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
        EXPECT_EQ(TIFFReadDirectory(tif), 0);
        EXPECT_TRUE(reports.has(kName, c.message)) << reports.dump();
        // The directory read last stays current and readable.
        Bytes rows(36);
        EXPECT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, 2, 0), 1) << reports.dump();
        TIFFClose(tif);
    }
}

} // namespace
