// bigtiff_write_test.cpp - files of 8-byte offsets written, appended to and updated: their bytes
// as laid out, and the images read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pavrot.h"
#include "pavrot.hpp"
#include "pavrot_ops.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kShort = 3, kLong = 4, kRational = 5, kLong8 = 16;

// Reads a BigTIFF file of either byte order as it lies, apart from the
// library: every number bounds-checked (0 past the end).
class BigFile {
  public:
    explicit BigFile(Bytes bytes) : b_(std::move(bytes)) { mm_ = b_.size() > 1 && b_[0] == 'M'; }
    uint64_t Number(uint64_t at, uint32_t width) const {
        uint64_t v = 0;
        if (at + width > b_.size()) return 0;
        for (uint32_t i = 0; i < width; ++i)
            v |= uint64_t{b_[at + i]} << (8 * (mm_ ? width - 1 - i : i));
        return v;
    }
    struct Entry {
        uint16_t tag, type;
        uint64_t count;
        uint64_t field_at; // where the 8-byte value field lies
    };
    struct Directory {
        uint64_t offset;
        std::vector<Entry> entries;
        uint64_t link;
        const Entry *find(uint16_t tag) const {
            for (const Entry &e : entries)
                if (e.tag == tag) return &e;
            return nullptr;
        }
    };
    Directory DirectoryAt(uint64_t at) const {
        Directory d{at, {}, 0};
        const uint64_t n = Number(at, 8);
        for (uint64_t i = 0; i < n && i < 1000; ++i) {
            const uint64_t e = at + 8 + 20 * i;
            d.entries.push_back({static_cast<uint16_t>(Number(e, 2)),
                                 static_cast<uint16_t>(Number(e + 2, 2)), Number(e + 4, 8),
                                 e + 12});
        }
        d.link = Number(at + 8 + 20 * n, 8);
        return d;
    }
    std::vector<Directory> Chain() const {
        std::vector<Directory> out;
        for (uint64_t at = Number(8, 8); at != 0 && out.size() < 16; at = out.back().link)
            out.push_back(DirectoryAt(at));
        return out;
    }
    static uint32_t Width(uint16_t type) {
        switch (type) {
        case kShort:
            return 2;
        case kLong:
            return 4;
        case kRational:
        case kLong8:
            return 8;
        default:
            return 1;
        }
    }
    // Whether the entry's values lie in its value field (they fit 8 bytes).
    static bool Held(const Entry &e) { return e.count * Width(e.type) <= 8; }
    uint64_t DataAt(const Entry &e) const { return Held(e) ? e.field_at : Number(e.field_at, 8); }
    // The integer values of a SHORT, LONG or LONG8 entry (RATIONALs as
    // numerator and denominator).
    std::vector<uint64_t> Values(const Entry &e) const {
        const uint32_t w = e.type == kRational ? 4 : Width(e.type);
        const uint64_t n = e.type == kRational ? 2 * e.count : e.count;
        std::vector<uint64_t> out;
        for (uint64_t i = 0; i < n && i < 100000; ++i)
            out.push_back(Number(DataAt(e) + w * i, w));
        return out;
    }
    std::string Text(const Entry &e) const {
        const uint64_t at = DataAt(e);
        if (at + e.count > b_.size() || e.count == 0) return "";
        return std::string(b_.begin() + static_cast<long>(at),
                           b_.begin() + static_cast<long>(at + e.count - 1));
    }
    Bytes Slice(uint64_t at, uint64_t n) const {
        if (at + n > b_.size()) return {};
        return Bytes(b_.begin() + static_cast<long>(at), b_.begin() + static_cast<long>(at + n));
    }
    bool mm() const { return mm_; }

  private:
    Bytes b_;
    bool mm_ = false;
};

struct Picture {
    uint32_t width, length, samples, rows_per_strip;
    uint8_t seed;
};

Bytes Row(const Picture &p, uint32_t y) {
    Bytes row(p.width * p.samples);
    for (uint32_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<uint8_t>(i * 3 + y * 17 + p.seed);
    return row;
}

constexpr const char *kDescription = "a description longer than eight bytes";
const uint16_t kThreeShorts[] = {7, 8, 9};

// Uncompressed rows with fields of each kind: values held in the entry
// (three SHORTs, a RATIONAL, a short string, a kept field of 6 bytes) and
// values of their own (a long string, a kept field of 40 bytes).
bool WritePicture(TIFF *tif, const Picture &p) {
    if (TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width) != 1 ||
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.length) != 1 ||
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) != 1 ||
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples) != 1 ||
        TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, p.samples == 3 ? 2 : 1) != 1 ||
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1) != 1 ||
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip) != 1 ||
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0) != 1 ||
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0) != 1 ||
        TIFFSetField(tif, TIFFTAG_ARTIST, "seven!!") != 1 ||
        TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, kDescription) != 1 ||
        TIFFSetField(tif, 34735, uint32_t{3}, kThreeShorts) != 1)
        return false;
    Bytes forty(40);
    for (size_t i = 0; i < forty.size(); ++i)
        forty[i] = static_cast<uint8_t>(200 - i);
    if (TIFFSetField(tif, 34675, uint32_t{40}, forty.data()) != 1) return false;
    for (uint32_t y = 0; y < p.length; ++y) {
        Bytes row = Row(p, y);
        if (TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(y), 0) != 1) return false;
    }
    return true;
}

void ExpectPicture(TIFF *tif, const Picture &p) {
    ASSERT_EQ(tif->dir.image_width, p.width);
    ASSERT_EQ(tif->dir.image_length, p.length);
    Bytes got(static_cast<size_t>(tif->scanline_size));
    for (uint32_t y = 0; y < p.length; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, got.data(), static_cast<uint16_t>(y), 0), 1) << y;
        ASSERT_EQ(got, Row(p, y)) << "row " << y;
    }
    char *artist = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_ARTIST, &artist), 1);
    EXPECT_STREQ(artist, "seven!!");
    uint32_t count = 0;
    const void *shorts = nullptr;
    ASSERT_EQ(TIFFGetField(tif, 34735, &count, &shorts), 1);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::memcmp(shorts, kThreeShorts, sizeof kThreeShorts), 0);
}

// The directory of a picture as it lies in the file: every entry in
// ascending order, values that fit 8 bytes held in the entry, strips as
// LONG8 arrays whose bytes are the rows.
void ExpectBigDirectory(const BigFile &f, const BigFile::Directory &d, const Picture &p) {
    for (size_t i = 1; i < d.entries.size(); ++i)
        EXPECT_LT(d.entries[i - 1].tag, d.entries[i].tag) << "entry " << i;
    auto values = [&](uint16_t tag) {
        const BigFile::Entry *e = d.find(tag);
        return e == nullptr ? std::vector<uint64_t>{} : f.Values(*e);
    };
    EXPECT_EQ(values(256), std::vector<uint64_t>{p.width});
    EXPECT_EQ(values(257), std::vector<uint64_t>{p.length});
    EXPECT_EQ(values(258), std::vector<uint64_t>(p.samples, 8));
    EXPECT_EQ(values(278), std::vector<uint64_t>{p.rows_per_strip});
    EXPECT_EQ(values(282), (std::vector<uint64_t>{720000, 10000}));
    EXPECT_EQ(values(283), (std::vector<uint64_t>{3000000, 10000}));
    EXPECT_EQ(values(34735), (std::vector<uint64_t>{7, 8, 9}));
    const BigFile::Entry *artist = d.find(315), *description = d.find(270);
    ASSERT_TRUE(artist != nullptr && description != nullptr);
    EXPECT_TRUE(BigFile::Held(*artist));
    EXPECT_EQ(f.Text(*artist), "seven!!");
    EXPECT_FALSE(BigFile::Held(*description));
    EXPECT_EQ(f.Text(*description), kDescription);
    const BigFile::Entry *offsets = d.find(273), *counts = d.find(279);
    ASSERT_TRUE(offsets != nullptr && counts != nullptr);
    EXPECT_EQ(offsets->type, kLong8);
    EXPECT_EQ(counts->type, kLong8);
    const uint32_t strips = (p.length + p.rows_per_strip - 1) / p.rows_per_strip;
    ASSERT_EQ(offsets->count, strips);
    ASSERT_EQ(counts->count, strips);
    const std::vector<uint64_t> at = f.Values(*offsets), size = f.Values(*counts);
    for (uint32_t s = 0; s < strips; ++s) {
        Bytes want;
        for (uint32_t y = s * p.rows_per_strip; y < p.length && y < (s + 1) * p.rows_per_strip;
             ++y) {
            const Bytes row = Row(p, y);
            want.insert(want.end(), row.begin(), row.end());
        }
        ASSERT_EQ(size[s], want.size()) << "strip " << s;
        EXPECT_EQ(f.Slice(at[s], size[s]), want) << "strip " << s;
    }
}

class BigTiffWrite : public ::testing::Test {
  protected:
    void SetUp() override { blocks_ = FarBlocksInUse(); }
    void TearDown() override {
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
        EXPECT_EQ(FarBlocksInUse(), blocks_);
    }
    // The pictures written to a new file through one handle.
    std::string Write(const std::string &name, const std::vector<Picture> &pictures,
                      const char *mode = "w", uint32_t flags = PAVROT_OPEN_BIGTIFF) {
        const std::string path = tmp.path(name);
        TIFF *tif = TIFFOpenWith(path.c_str(), mode, flags);
        EXPECT_NE(tif, nullptr) << reports.dump();
        if (tif == nullptr) return path;
        for (size_t i = 0; i < pictures.size(); ++i) {
            EXPECT_TRUE(WritePicture(tif, pictures[i])) << reports.dump();
            if (i + 1 < pictures.size()) {
                EXPECT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
            }
        }
        TIFFClose(tif);
        return path;
    }
    void ExpectPictures(const std::string &path, const std::vector<Picture> &pictures) {
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_EQ(tif->header.version, 43);
        for (size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("directory " + std::to_string(i));
            if (i > 0) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
            }
            ExpectPicture(tif, pictures[i]);
        }
        EXPECT_EQ(TIFFReadDirectory(tif), 0);
        TIFFClose(tif);
    }

    TempDir tmp;
    ReportCollector reports;
    int32_t blocks_ = 0;
};

const Picture kRgb{20, 9, 3, 4, 1};
const Picture kGray{13, 5, 1, 5, 2}; // one strip, its offset and count held in the entries

TEST_F(BigTiffWrite, ANewFileIsLaidOutAsBigTiff) {
    const std::string path = Write("new.tif", {kRgb, kGray});
    const Bytes bytes = ReadWholeFile(path);
    const BigFile f(bytes);
    ASSERT_GE(bytes.size(), 16u);
    // The host's order, version 43, offset size 8, reserved 0, and the
    // first directory behind the strips that follow the header.
    const uint16_t magic = f.mm() ? 0x4D4D : 0x4949;
    EXPECT_EQ(f.Number(0, 2), magic);
    EXPECT_EQ(f.Number(2, 2), 43u);
    EXPECT_EQ(f.Number(4, 2), 8u);
    EXPECT_EQ(f.Number(6, 2), 0u);
    const auto chain = f.Chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].offset, 16u + uint64_t{kRgb.width} * 3 * kRgb.length);
    EXPECT_EQ(chain[1].link, 0u);
    {
        SCOPED_TRACE("RGB, three strips");
        ExpectBigDirectory(f, chain[0], kRgb);
        const BigFile::Entry *offsets = chain[0].find(273);
        ASSERT_NE(offsets, nullptr);
        EXPECT_EQ(f.Values(*offsets)[0], 16u);
    }
    {
        SCOPED_TRACE("grey, one strip");
        ExpectBigDirectory(f, chain[1], kGray);
        const BigFile::Entry *offsets = chain[1].find(273);
        ASSERT_NE(offsets, nullptr);
        EXPECT_TRUE(BigFile::Held(*offsets));
    }
    ExpectPictures(path, {kRgb, kGray});
}

// An MM BigTIFF file of one 2 x 2 grey image, laid out by hand.
Bytes MotorolaBigFile() {
    Bytes b;
    auto put = [&](uint64_t v, uint32_t width) {
        for (uint32_t i = 0; i < width; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * (width - 1 - i))));
    };
    put(0x4D4D, 2), put(43, 2), put(8, 2), put(0, 2), put(20, 8);
    put(0x01020304, 4); // the strip, at 16
    const uint16_t entries[][3] = {{256, kShort, 2}, {257, kShort, 2},  {258, kShort, 8},
                                   {262, kShort, 1}, {273, kLong8, 16}, {278, kShort, 2},
                                   {279, kLong8, 4}};
    put(std::size(entries), 8);
    for (const auto &e : entries) {
        put(e[0], 2), put(e[1], 2), put(1, 8);
        put(e[2], BigFile::Width(e[1]));
        put(0, 8 - BigFile::Width(e[1]));
    }
    put(0, 8);
    return b;
}

TEST_F(BigTiffWrite, AppendingAddsBigTiffDirectoriesInTheFilesOrder) {
    for (bool mm : {false, true}) {
        SCOPED_TRACE(mm ? "MM" : "host order");
        const std::string path = mm ? tmp.path("mm.tif") : Write("ii.tif", {kGray});
        if (mm) WriteWholeFile(path, MotorolaBigFile());
        const Bytes before = ReadWholeFile(path);
        TIFF *tif = TIFFOpen(path.c_str(), "a");
        ASSERT_NE(tif, nullptr) << reports.dump();
        ASSERT_TRUE(WritePicture(tif, kRgb)) << reports.dump();
        TIFFClose(tif);
        const Bytes after = ReadWholeFile(path);
        // Everything the file held stays; the old last link now names the new
        // directory.
        const BigFile f(after);
        const auto chain = f.Chain();
        ASSERT_EQ(chain.size(), 2u);
        const uint64_t link_at = chain[0].offset + 8 + 20 * chain[0].entries.size();
        Bytes kept = after;
        kept.resize(before.size());
        std::fill(kept.begin() + static_cast<long>(link_at),
                  kept.begin() + static_cast<long>(link_at + 8), 0);
        EXPECT_EQ(kept, before);
        EXPECT_EQ(f.Number(link_at, 8), chain[1].offset);
        ExpectBigDirectory(f, chain[1], kRgb);

        tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        if (!mm) ExpectPicture(tif, kGray);
        ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
        ExpectPicture(tif, kRgb);
        TIFFClose(tif);
    }
}

// An update writes the changed directory anew as a BigTIFF one, in the
// first directory's place in the chain, and the one after it stays linked.
TEST_F(BigTiffWrite, AnUpdateRewritesTheDirectoryAsBigTiff) {
    const std::string path = Write("update.tif", {kRgb, kGray});
    TIFF *tif = TIFFOpen(path.c_str(), "r+");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SOFTWARE, "an updater of BigTIFF files"), 1);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
    TIFFClose(tif);

    const BigFile f(ReadWholeFile(path));
    const auto chain = f.Chain();
    ASSERT_EQ(chain.size(), 2u);
    ExpectBigDirectory(f, chain[0], kRgb);
    const BigFile::Entry *software = chain[0].find(305);
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(f.Text(*software), "an updater of BigTIFF files");
    EXPECT_GT(chain[0].offset, chain[1].offset) << "the copy goes at the end";
    ExpectPictures(path, {kRgb, kGray});
}

// The flag names what a new file becomes: it is refused, by name and with
// the file left as it was, where there is no new file to make; "a" of a
// missing file makes one, and a source gets the bytes a named file does.
TEST_F(BigTiffWrite, TheFlagIsRefusedWhereItMeansNothing) {
    const std::string big = Write("big.tif", {kGray});
    const std::string classic = Write("classic.tif", {kGray}, "w", 0);
    struct Case {
        const std::string &path;
        const char *mode;
        std::string message;
    };
    const Case cases[] = {
        {big, "r", big + ": PAVROT_OPEN_BIGTIFF is for a file opened \"w\" or \"a\", not \"r\""},
        {big, "r+", big + ": PAVROT_OPEN_BIGTIFF is for a file opened \"w\" or \"a\", not \"r+\""},
        {classic, "a", "Cannot append BigTIFF directories to a classic TIFF file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.path);
        const Bytes before = ReadWholeFile(c.path);
        EXPECT_EQ(TIFFOpenWith(c.path.c_str(), c.mode, PAVROT_OPEN_BIGTIFF), nullptr);
        EXPECT_EQ(reports.errors().size(), 1u) << reports.dump();
        EXPECT_TRUE(reports.has(c.mode[0] == 'r' ? "(null)" : c.path, c.message)) << reports.dump();
        EXPECT_EQ(TIFFLastError(nullptr), PAVROT_ERROR_CALL);
        EXPECT_EQ(ReadWholeFile(c.path), before);
        reports.clear();
    }
    // Without the flag each opens as it always did.
    for (const std::string &path : {big, classic}) {
        TIFF *tif = TIFFOpen(path.c_str(), "r+");
        ASSERT_NE(tif, nullptr) << reports.dump();
        TIFFClose(tif);
    }

    const std::string appended = Write("appended.tif", {kRgb}, "a");
    EXPECT_EQ(ReadWholeFile(appended), ReadWholeFile(Write("written.tif", {kRgb})));
    ExpectPictures(appended, {kRgb});
}

// An image of 100000 x 1000 grey pixels (rows of 100000 bytes, past the
// module's widths) written in bands through the C++ writer of the wide
// interface into a BigTIFF file, and read back in other bands.
TEST(BigTiffWide, AHundredThousandByAThousandImageWritesAndReadsBack) {
    constexpr uint32_t kWide = 100000, kRows = 1000, kBand = 100;
    TempDir tmp;
    ReportCollector reports;
    const std::string path = tmp.path("wide.tif");
    auto pixel = [](uint32_t x, uint32_t y) {
        return static_cast<uint8_t>(x / 97 + y * 3 + (x % 5 == 0 ? 40 : 0));
    };
    std::vector<uint8_t> band(size_t{kWide} * kBand);
    auto fill = [&](uint32_t first, uint32_t rows) {
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < kWide; ++x)
                band[size_t{y} * kWide + x] = pixel(x, first + y);
    };
    try {
        auto w = pavrot::Writer::bigtiff(path, false, PAVROT_OPEN_WIDE);
        w.field(TIFFTAG_IMAGEWIDTH, kWide)
            .field(TIFFTAG_IMAGELENGTH, kRows)
            .field(TIFFTAG_BITSPERSAMPLE, 8)
            .field(TIFFTAG_SAMPLESPERPIXEL, 1)
            .field(TIFFTAG_PHOTOMETRICINTERPRETATION, 1)
            .field(TIFFTAG_PLANARCONFIGURATION, 1)
            .field(TIFFTAG_ROWSPERSTRIP, uint32_t{16})
            .field(TIFFTAG_COMPRESSION, COMPRESSION_ZSTD);
        for (uint32_t first = 0; first < kRows; first += kBand) {
            fill(first, kBand);
            w.rows(band, kBand);
        }
        w.close();
    } catch (const pavrot::Error &e) {
        FAIL() << e.what();
    }

    const BigFile f(ReadWholeFile(path));
    EXPECT_EQ(f.Number(2, 2), 43u);
    const auto chain = f.Chain();
    ASSERT_EQ(chain.size(), 1u);
    const BigFile::Entry *width = chain[0].find(256), *offsets = chain[0].find(273);
    ASSERT_TRUE(width != nullptr && offsets != nullptr);
    EXPECT_EQ(width->type, kLong);
    EXPECT_EQ(f.Values(*width), std::vector<uint64_t>{kWide});
    EXPECT_EQ(offsets->type, kLong8);
    EXPECT_EQ(offsets->count, (kRows + 15) / 16);

    auto file = pavrot::File::wide(path);
    const TIFFGeometry g = file.geometry();
    EXPECT_EQ(g.width, kWide);
    EXPECT_EQ(g.length, kRows);
    EXPECT_EQ(g.row_bytes, kWide);
    std::vector<uint8_t> got(size_t{kWide} * 64);
    for (uint32_t first = 0; first < kRows; first += 64) {
        const uint32_t rows = std::min<uint32_t>(64, kRows - first);
        file.read_rows(std::span<uint8_t>(got).first(size_t{kWide} * rows), first, rows);
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < kWide; ++x)
                if (got[size_t{y} * kWide + x] != pixel(x, first + y))
                    FAIL() << "row " << first + y << " pixel " << x;
    }
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
}

// The rows of a picture through TIFFReadRows, which reads strips wherever
// they lie.
void ExpectFarPicture(TIFF *tif, const Picture &p) {
    ASSERT_EQ(tif->dir.image_width, p.width);
    Bytes got(size_t{p.width} * p.samples * p.length);
    ASSERT_EQ(TIFFReadRows(tif, got.data(), got.size(), 0, p.length, 0), 1);
    for (uint32_t y = 0; y < p.length; ++y) {
        const Bytes row = Row(p, y);
        ASSERT_TRUE(std::equal(row.begin(), row.end(), got.begin() + y * row.size())) << y;
    }
}

// Strips and directories past 4 and 8 GB in a memory file whose gaps are
// holes: the first image written behind a file made longer than 4 GB, the
// second appended behind one made longer than 8 GB, then the far first
// directory updated.  Every image reads back from where it was put, the
// file holding little more than the bytes written.
TEST(BigTiffFar, StripsAndDirectoriesPastFourAndEightGB) {
    constexpr uint64_t kFourGB = uint64_t{1} << 32, kEightGB = uint64_t{1} << 33;
    const char *name = "bigtiff-far.tif";
    ReportCollector reports;
    const int32_t blocks = FarBlocksInUse();
    ASSERT_EQ(MemFileCreate(name, nullptr, 0), 1);
    TIFF *tif = TIFFOpenWith(name, "w", PAVROT_OPEN_BIGTIFF);
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_EQ(MemFileSetSize(name, kFourGB + 101), 1);
    ASSERT_TRUE(WritePicture(tif, kRgb)) << reports.dump();
    TIFFClose(tif);
    ASSERT_EQ(MemFileSetSize(name, kEightGB + 7), 1);
    tif = TIFFOpen(name, "a");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_TRUE(WritePicture(tif, kGray)) << reports.dump();
    TIFFClose(tif);
    tif = TIFFOpen(name, "r+");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SOFTWARE, "far"), 1);
    ASSERT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    EXPECT_LT(MemFileHeldBytes(name), 1 << 20);

    tif = TIFFOpen(name, "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    // Both directories lie past 4 GB, the updated copy past 8 GB, which the
    // public header cannot show.
    EXPECT_EQ(tif->header.first_dir_offset, 0u);
    EXPECT_GT(FirstDirectoryOffset(tif), kEightGB);
    // Strips go right at the end of the file.
    EXPECT_EQ(StripOffsetOf(tif, 0), kFourGB + 101);
    char *software = nullptr;
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_SOFTWARE, &software), 1);
    EXPECT_STREQ(software, "far");
    ExpectFarPicture(tif, kRgb);
    ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
    EXPECT_EQ(StripOffsetOf(tif, 0), kEightGB + 7);
    ExpectFarPicture(tif, kGray);
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    MemFileRemove(name);
    EXPECT_EQ(FarBlocksInUse(), blocks);
}

} // namespace
