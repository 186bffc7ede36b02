// bigtiff_read_test.cpp - files of 8-byte offsets read as classic ones; blocks left out read as
// zeros in either kind of file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pavrot.h"
#include "plain_encoders.h"
#include "reports.h"
#include "temp_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kShort = 3, kLong = 4, kLong8 = 16;

// A one-directory file, classic or BigTIFF, of either byte order, laid out
// by hand: the blocks' bytes, then the values too large for their entries,
// then the directory.
struct Entry {
    uint16_t tag, type;
    std::vector<uint64_t> values;
};

class HandFile {
  public:
    HandFile(bool big, bool motorola) : big_(big), mm_(motorola) {
        Put(motorola ? 0x4D4D : 0x4949, 2);
        Put(big ? 43 : 42, 2);
        if (big) {
            Put(8, 2);
            Put(0, 2);
        }
        link_at_ = bytes_.size();
        Put(0, big ? 8 : 4);
    }
    // Bytes of one block; its offset.
    uint64_t Block(const Bytes &data) {
        const uint64_t at = bytes_.size();
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        if (bytes_.size() & 1) bytes_.push_back(0);
        return at;
    }
    Bytes Finish(std::vector<Entry> entries) {
        const size_t field = big_ ? 8 : 4;
        std::vector<uint64_t> out_of_line(entries.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry &e = entries[i];
            if (e.values.size() * Width(e.type) <= field) continue;
            out_of_line[i] = bytes_.size();
            for (uint64_t v : e.values)
                Put(v, Width(e.type));
        }
        const uint64_t dir = bytes_.size();
        Put(entries.size(), big_ ? 8 : 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry &e = entries[i];
            Put(e.tag, 2);
            Put(e.type, 2);
            Put(e.values.size(), field);
            if (out_of_line[i] != 0) {
                Put(out_of_line[i], field);
                continue;
            }
            size_t used = 0;
            for (uint64_t v : e.values) {
                Put(v, Width(e.type));
                used += Width(e.type);
            }
            for (; used < field; ++used)
                bytes_.push_back(0);
        }
        Put(0, field);
        Bytes out = bytes_;
        Bytes link;
        std::swap(bytes_, link);
        Put(dir, field);
        std::copy(bytes_.begin(), bytes_.end(), out.begin() + static_cast<long>(link_at_));
        return out;
    }

  private:
    static size_t Width(uint16_t type) { return type == kShort ? 2 : type == kLong ? 4 : 8; }
    void Put(uint64_t v, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            const size_t shift = 8 * (mm_ ? width - 1 - i : i);
            bytes_.push_back(static_cast<uint8_t>(v >> shift));
        }
    }
    bool big_, mm_;
    size_t link_at_ = 0;
    Bytes bytes_;
};

uint8_t Pixel(uint32_t x, uint32_t y, uint32_t sample) {
    return static_cast<uint8_t>(x * 7 + y * 13 + sample * 101 + 1);
}

// The stored bytes of a block of an image of samples 8-bit samples a
// pixel: columns x0 to x0 + w, rows y0 to y0 + h (rows past the image
// stay as written, as a tile's do).
Bytes BlockPixels(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t samples) {
    Bytes out;
    for (uint32_t y = y0; y < y0 + h; ++y)
        for (uint32_t x = x0; x < x0 + w; ++x)
            for (uint32_t s = 0; s < samples; ++s)
                out.push_back(Pixel(x, y, s));
    return out;
}

struct Layout {
    const char *what;
    bool big, motorola;
    uint32_t width, length, samples;
    uint32_t block_w, block_h; // block_w 0: strips of block_h rows
    uint16_t compression;      // 1 or 5
    uint16_t offsets_type;     // LONG or LONG8
    std::vector<int> left_out; // blocks whose offset and byte count are 0
};

// The file of a layout: the blocks in order, those left out not written.
Bytes Make(const Layout &l) {
    HandFile f(l.big, l.motorola);
    const bool tiled = l.block_w != 0;
    const uint32_t bw = tiled ? l.block_w : l.width;
    const uint32_t across = (l.width + bw - 1) / bw;
    const uint32_t down = (l.length + l.block_h - 1) / l.block_h;
    std::vector<uint64_t> offsets, counts;
    for (uint32_t i = 0; i < across * down; ++i) {
        const uint32_t x0 = i % across * bw, y0 = i / across * l.block_h;
        const uint32_t h = tiled ? l.block_h : std::min(l.block_h, l.length - y0);
        Bytes data = BlockPixels(x0, y0, bw, h, l.samples);
        if (l.compression == 5) data = plain::Lzw(data);
        bool out = false;
        for (int k : l.left_out)
            out = out || k == static_cast<int>(i);
        offsets.push_back(out ? 0 : f.Block(data));
        counts.push_back(out ? 0 : data.size());
    }
    std::vector<Entry> e = {
        {256, kLong, {l.width}},
        {257, kLong, {l.length}},
        {258, kShort, std::vector<uint64_t>(l.samples, 8)},
        {259, kShort, {l.compression}},
        {262, kShort, {l.samples == 3 ? 2u : 1u}},
        {277, kShort, {l.samples}},
        {284, kShort, {1}},
    };
    if (tiled) {
        e.push_back({322, kShort, {l.block_w}});
        e.push_back({323, kShort, {l.block_h}});
        e.push_back({324, l.offsets_type, offsets});
        e.push_back({325, l.offsets_type, counts});
    } else {
        e.push_back({273, l.offsets_type, offsets});
        e.push_back({278, kShort, {l.block_h}});
        e.push_back({279, l.offsets_type, counts});
    }
    std::sort(e.begin(), e.end(), [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
    return f.Finish(e);
}

// Whether the pixel at x, y lies in a block left out, which reads as 0.
bool LeftOut(const Layout &l, uint32_t x, uint32_t y) {
    const uint32_t bw = l.block_w != 0 ? l.block_w : l.width;
    const uint32_t block = y / l.block_h * ((l.width + bw - 1) / bw) + x / bw;
    for (int k : l.left_out)
        if (k == static_cast<int>(block)) return true;
    return false;
}

TEST(BigTiffRead, EveryLayoutReadsItsRows) {
    const Layout layouts[] = {
        {"II strips of LONG8", true, false, 9, 7, 1, 0, 3, 1, kLong8, {}},
        {"MM strips of LONG8", true, true, 9, 7, 1, 0, 3, 1, kLong8, {}},
        {"II one strip, its LONG8 held in the entry", true, false, 9, 7, 1, 0, 7, 1, kLong8, {}},
        {"MM RGB: BitsPerSample of 6 bytes held in the entry",
         true,
         true,
         5,
         4,
         3,
         0,
         2,
         1,
         kLong8,
         {}},
        {"II LZW strips of LONG", true, false, 20, 9, 1, 0, 4, 5, kLong, {}},
        {"MM tiles of LONG8", true, true, 40, 20, 1, 16, 16, 1, kLong8, {}},
        {"II LZW tiles of LONG8", true, false, 40, 20, 3, 16, 16, 5, kLong8, {}},
        {"BigTIFF tiles, two left out", true, false, 40, 20, 1, 16, 16, 1, kLong8, {1, 3}},
        {"BigTIFF LZW tiles, one left out", true, true, 40, 20, 3, 16, 16, 5, kLong8, {4}},
        {"BigTIFF strip left out", true, false, 9, 7, 1, 0, 3, 1, kLong8, {1}},
        {"classic tiles, one left out", false, false, 40, 20, 1, 16, 16, 1, kLong, {2}},
        {"classic LZW strips, the last left out", false, true, 20, 9, 1, 0, 4, 5, kLong, {2}},
    };
    TempDir dir;
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.what);
        const std::string path = dir.path("f.tif");
        WriteWholeFile(path, Make(l));
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_EQ(tif->header.version, l.big ? 43 : 42);
        Bytes row(static_cast<size_t>(tif->scanline_size));
        ASSERT_EQ(row.size(), size_t{l.width} * l.samples);
        for (uint32_t y = 0; y < l.length; ++y) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(y), 0), 1)
                << "row " << y << "\n"
                << reports.dump();
            Bytes want;
            for (uint32_t x = 0; x < l.width; ++x)
                for (uint32_t s = 0; s < l.samples; ++s)
                    want.push_back(LeftOut(l, x, y) ? 0 : Pixel(x, y, s));
            ASSERT_EQ(row, want) << "row " << y;
        }
        // Stepping by number walks the chain by its links: past the only
        // directory is the end of the chain, which is no error.
        EXPECT_EQ(TIFFSetDirectory(tif, 1), 0);
        EXPECT_EQ(TIFFSetDirectory(tif, 0), 1);
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
        EXPECT_EQ(row[0], LeftOut(l, 0, 0) ? 0 : Pixel(0, 0, 0));
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
        TIFFClose(tif);
    }
}

// What cannot be read is refused with a message: a strip past 4 GB through
// the module's reads, whose record cannot say where it lies (its offset is
// 0xFFFFFFFF there), and a block of no bytes that is not left out (offset
// set, count 0).  Here the far strip also lies past the end of the file:
// its claim is cut to nothing, which the wide read refuses as data.
TEST(BigTiffRead, RefusalsNameTheirCause) {
    TempDir dir;
    const std::string path = dir.path("f.tif");
    {
        HandFile f(true, false);
        const uint64_t at = f.Block(BlockPixels(0, 0, 4, 2, 1));
        Bytes file = f.Finish({{256, kLong, {4}},
                               {257, kLong, {4}},
                               {258, kShort, {8}},
                               {262, kShort, {1}},
                               {273, kLong8, {at, uint64_t{5} << 32}},
                               {278, kShort, {2}},
                               {279, kLong8, {8, 8}}});
        WriteWholeFile(path, file);
        ReportCollector reports;
        TIFF *tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_TRUE(reports.has(path, "1: Strip of 8 bytes reaches past the end of the file; cut "
                                      "to the 0 bytes there"))
            << reports.dump();
        EXPECT_EQ(tif->dir.strip_offsets[0], at);
        EXPECT_EQ(tif->dir.strip_offsets[1], 0xFFFFFFFFu);
        Bytes row(4);
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1) << reports.dump();
        EXPECT_EQ(row, BlockPixels(0, 0, 4, 1, 1));
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 2, 0), -1);
        EXPECT_TRUE(reports.has(path, "1: Strip ends past 4 GB, beyond the 32-bit strip fields of "
                                      "the record; TIFFReadRows reads it"))
            << reports.dump();
        EXPECT_EQ(TIFFLastError(tif), PAVROT_ERROR_LIMIT);
        Bytes rows(8);
        EXPECT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, 2, 0), 1) << reports.dump();
        EXPECT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 2, 2, 0), 0);
        EXPECT_EQ(TIFFLastError(tif), PAVROT_ERROR_DATA) << reports.dump();
        TIFFClose(tif);
    }
    {
        HandFile f(false, false);
        const uint64_t at = f.Block(BlockPixels(0, 0, 4, 2, 1));
        Bytes file = f.Finish({{256, kLong, {4}},
                               {257, kLong, {4}},
                               {258, kShort, {8}},
                               {262, kShort, {1}},
                               {273, kLong, {at, at}},
                               {278, kShort, {2}},
                               {279, kLong, {8, 0}}});
        WriteWholeFile(path, file);
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        Bytes row(4);
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
        EXPECT_NE(TIFFReadScanline(tif, row.data(), 2, 0), 1) << "an empty strip that is placed";
        EXPECT_FALSE(reports.errors().empty());
        TIFFClose(tif);
    }
}

} // namespace
