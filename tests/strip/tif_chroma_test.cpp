// tif_chroma_test.cpp - subsampled YCbCr of the codecs that store it as it is, read as RGB rows
// and compared with a plain conversion of the blocks; what cannot be read, refused by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "built_file.h"
#include "pavrot.h"
#include "pavrot_ops.h"
#include "plain_encoders.h"
#include "reports.h"
#include "tiff_builder.h"

namespace {

constexpr uint16_t kShort = TIFF_SHORT;
constexpr uint16_t kLong = TIFF_LONG;
constexpr uint16_t kRational = TIFF_RATIONAL;
constexpr uint16_t kYCbCrCoefficients = 529;
constexpr uint16_t kYCbCrSubSampling = 530;
constexpr uint16_t kReferenceBlackWhite = 532;
constexpr uint32_t kWhole = 0xFFFFFFFFu;

uint32_t Up(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

// The samples of an image as its writer held them: luma for every pixel,
// one Cb and Cr for each block of h x v pixels (blocks past the image's
// edge are whole, their extra luma made up).
struct Samples {
    uint32_t width, length, h, v;
    std::vector<uint8_t> y, cb, cr; // y: padded to whole blocks
    uint32_t luma_width() const { return Up(width, h) * h; }
    uint32_t across() const { return Up(width, h); }
    uint32_t down() const { return Up(length, v); }
};

Samples Random(uint32_t width, uint32_t length, uint32_t h, uint32_t v, uint32_t seed) {
    Samples s{width, length, h, v, {}, {}, {}};
    std::mt19937 rng(seed);
    s.y.resize(size_t{s.luma_width()} * s.down() * v);
    s.cb.resize(size_t{s.across()} * s.down());
    s.cr.resize(s.cb.size());
    for (auto *plane : {&s.y, &s.cb, &s.cr})
        for (uint8_t &b : *plane)
            b = static_cast<uint8_t>(rng());
    return s;
}

// The conversion restated: samples scaled by ReferenceBlackWhite, then the
// luma coefficients; rounded to the nearest and clamped.
struct Colour {
    double red = 0.299, green = 0.587, blue = 0.114;
    double rbw[6] = {0, 255, 128, 255, 128, 255};
};

std::vector<uint8_t> PlainRGB(const Samples &s, const Colour &c) {
    std::vector<uint8_t> out;
    auto clamp = [](double v) {
        return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : std::floor(v + 0.5));
    };
    for (uint32_t r = 0; r < s.length; r++) {
        for (uint32_t x = 0; x < s.width; x++) {
            const size_t chroma = size_t{r / s.v} * s.across() + x / s.h;
            const double l =
                (s.y[size_t{r} * s.luma_width() + x] - c.rbw[0]) * 255 / (c.rbw[1] - c.rbw[0]);
            const double b = (s.cb[chroma] - c.rbw[2]) * 127 / (c.rbw[3] - c.rbw[2]);
            const double rr = (s.cr[chroma] - c.rbw[4]) * 127 / (c.rbw[5] - c.rbw[4]);
            const double red = rr * (2 - 2 * c.red) + l;
            const double blue = b * (2 - 2 * c.blue) + l;
            const double green = (l - c.blue * blue - c.red * red) / c.green;
            out.push_back(clamp(red));
            out.push_back(clamp(green));
            out.push_back(clamp(blue));
        }
    }
    return out;
}

enum class Codec { None, PackBits, Lzw };

std::vector<uint8_t> Encode(Codec codec, const std::vector<std::vector<uint8_t>> &rows) {
    std::vector<uint8_t> all;
    for (const auto &row : rows)
        all.insert(all.end(), row.begin(), row.end());
    if (codec == Codec::Lzw) return plain::Lzw(all);
    if (codec == Codec::None) return all;
    std::vector<uint8_t> packed;
    for (const auto &row : rows) {
        const std::vector<uint8_t> p = plain::PackBits(row);
        packed.insert(packed.end(), p.begin(), p.end());
    }
    return packed;
}

// Stored rows of one strip and plane, as a writer lays them out: rows of
// blocks (luma of the block row by row, then Cb, Cr), or rows of a plane.
std::vector<std::vector<uint8_t>> StoredRows(const Samples &s, bool planar, int plane,
                                             uint32_t first, uint32_t count, bool difference) {
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t i = first; i < first + count; i++) {
        std::vector<uint8_t> row;
        if (!planar) {
            for (uint32_t k = 0; k < s.across(); k++) {
                for (uint32_t dy = 0; dy < s.v; dy++)
                    for (uint32_t dx = 0; dx < s.h; dx++)
                        row.push_back(s.y[size_t{i * s.v + dy} * s.luma_width() + k * s.h + dx]);
                row.push_back(s.cb[size_t{i} * s.across() + k]);
                row.push_back(s.cr[size_t{i} * s.across() + k]);
            }
        } else if (plane == 0) {
            const uint8_t *at = &s.y[size_t{i} * s.luma_width()];
            row.assign(at, at + s.width);
        } else {
            const uint8_t *at = &(plane == 1 ? s.cb : s.cr)[size_t{i} * s.across()];
            row.assign(at, at + s.across());
        }
        if (difference) plain::Difference8(row, 1);
        rows.push_back(row);
    }
    return rows;
}

struct Case {
    const char *what;
    uint32_t width, length, h, v;
    bool planar;
    uint32_t rows_per_strip;
    Codec codec;
    bool predictor;
    bool big_endian;
};

void Describe(TiffBuilder &b, const Case &c, const Samples &s) {
    const uint16_t compression = c.codec == Codec::Lzw ? 5 : c.codec == Codec::PackBits ? 32773 : 1;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {c.width})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {c.length})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8, 8, 8})
        .entry(TIFFTAG_COMPRESSION, kShort, {compression})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {6})
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
        .entry(TIFFTAG_ROWSPERSTRIP, kLong, {c.rows_per_strip})
        .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {c.planar ? 2u : 1u})
        .entry(kYCbCrSubSampling, kShort, {c.h, c.v});
    if (c.predictor) b.entry(TIFFTAG_PREDICTOR, kShort, {2});
    const uint32_t rps = c.rows_per_strip < c.length ? c.rows_per_strip : c.length;
    std::vector<std::vector<uint8_t>> strips;
    for (int plane = 0; plane < (c.planar ? 3 : 1); plane++) {
        // Luma rows of the planar image are image rows; all else, block rows.
        const bool image_rows = c.planar && plane == 0;
        const uint32_t total = image_rows ? c.length : s.down();
        const uint32_t per = image_rows ? rps : Up(rps, c.v);
        for (uint32_t first = 0; first < total; first += per) {
            const uint32_t n = total - first < per ? total - first : per;
            strips.push_back(
                Encode(c.codec, StoredRows(s, c.planar, plane, first, n, c.predictor)));
        }
    }
    b.strips(strips);
}

class ChromaRows : public BuiltFileTest {};

// Every sampling the format allows, rows stored together and in planes,
// sides that end inside a block, strips of one or several rows of blocks,
// each codec that leaves the blocks as stored, both byte orders.  Rows come
// out as RGB, three bytes a pixel, read in order, again backwards (so that
// a row behind the decoder starts its strip again), and all at once.  The
// library works in single precision: a sample on a rounding edge may land
// one step off the plain conversion in double precision.
TEST_F(ChromaRows, ReadAsRGBFromTheirBlocks) {
    const Case cases[] = {
        {"4:2:0 together", 7, 5, 2, 2, false, 2, Codec::None, false, false},
        {"4:2:0 together, MM, whole image", 7, 5, 2, 2, false, kWhole, Codec::PackBits, false,
         true},
        {"4:2:2 together", 9, 3, 2, 1, false, 3, Codec::PackBits, false, false},
        {"4:1:1 together", 11, 4, 4, 1, false, 1, Codec::Lzw, false, false},
        {"1 by 2 together", 5, 5, 1, 2, false, 2, Codec::None, false, false},
        {"4 by 4 together", 10, 9, 4, 4, false, 4, Codec::Lzw, false, true},
        {"4:2:0 planes", 7, 5, 2, 2, true, 4, Codec::Lzw, false, false},
        {"4:2:0 planes, differenced", 7, 5, 2, 2, true, 4, Codec::Lzw, true, true},
        {"4:2:2 planes", 9, 3, 2, 1, true, 1, Codec::None, false, false},
        {"4:1:1 planes", 13, 6, 4, 1, true, 2, Codec::PackBits, false, false},
        {"4 by 4 planes, whole image", 10, 9, 4, 4, true, kWhole, Codec::None, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Samples s = Random(c.width, c.length, c.h, c.v, c.width * 31 + c.length);
        TiffBuilder b(c.big_endian);
        Describe(b, c, s);
        ReportCollector reports;
        ASSERT_NE(Open(b), nullptr) << reports.dump();
        ASSERT_EQ(tif_->scanline_size, static_cast<int16_t>(c.width * 3));
        const std::vector<uint8_t> want = PlainRGB(s, Colour{});
        const size_t row_bytes = size_t{c.width} * 3;
        auto check_row = [&](uint32_t r, const std::vector<uint8_t> &got, size_t at) {
            for (size_t i = 0; i < row_bytes; i++)
                ASSERT_LE(std::abs(int(got[at + i]) - int(want[r * row_bytes + i])), 1)
                    << "row " << r << " byte " << i;
        };
        std::vector<uint8_t> row(row_bytes);
        for (uint32_t r = 0; r < c.length; r++) {
            ASSERT_EQ(TIFFReadScanline(tif_, row.data(), static_cast<uint16_t>(r), 0), 1)
                << r << reports.dump();
            check_row(r, row, 0);
        }
        for (uint32_t r = c.length; r-- > 0;) {
            ASSERT_EQ(TIFFReadScanline(tif_, row.data(), static_cast<uint16_t>(r), 0), 1)
                << r << reports.dump();
            check_row(r, row, 0);
        }
        std::vector<uint8_t> all(row_bytes * c.length);
        ASSERT_EQ(TIFFReadRows(tif_, all.data(), all.size(), 0, c.length, 0), 1) << reports.dump();
        for (uint32_t r = 0; r < c.length; r++)
            check_row(r, all, r * row_bytes);
        // Threads, each on a handle of its own, make the same rows.
        std::vector<uint8_t> threaded(all.size());
        ASSERT_EQ(TIFFReadImageThreads(tif_, threaded.data(), threaded.size(), 3), 1)
            << reports.dump();
        EXPECT_EQ(threaded, all);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

// YCbCrCoefficients and ReferenceBlackWhite given (the studio range, and
// the coefficients of HD video) are the ones converted with.
TEST_F(ChromaRows, ConvertedWithTheDirectorysCoefficientsAndRange) {
    const Case c = {"4:2:0", 6, 4, 2, 2, false, 4, Codec::None, false, false};
    const Samples s = Random(c.width, c.length, c.h, c.v, 7);
    TiffBuilder b;
    Describe(b, c, s);
    b.entry(kYCbCrCoefficients, kRational, {2126, 10000, 7152, 10000, 722, 10000})
        .entry(kReferenceBlackWhite, kRational, {16, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1});
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    Colour colour;
    colour.red = 0.2126, colour.green = 0.7152, colour.blue = 0.0722;
    const double rbw[6] = {16, 235, 128, 240, 128, 240};
    std::copy(rbw, rbw + 6, colour.rbw);
    const std::vector<uint8_t> want = PlainRGB(s, colour);
    const std::vector<uint8_t> plain_default = PlainRGB(s, Colour{});
    ASSERT_NE(want, plain_default); // the fields make a difference here
    std::vector<uint8_t> row(c.width * 3);
    for (uint32_t r = 0; r < c.length; r++) {
        ASSERT_EQ(TIFFReadScanline(tif_, row.data(), static_cast<uint16_t>(r), 0), 1)
            << reports.dump();
        for (size_t i = 0; i < row.size(); i++)
            ASSERT_LE(std::abs(int(row[i]) - int(want[r * row.size() + i])), 1) << r << " " << i;
    }
}

// Without subsampling YCbCr rows are stored like any other samples and
// read as they are.  What cannot be made into RGB rows is refused when the
// directory is read, by what it is, never read as full-size samples.
TEST_F(ChromaRows, WhatCannotBeReadIsRefusedByName) {
    struct Refusal {
        const char *what;
        std::vector<uint32_t> sampling, bits;
        uint32_t rows_per_strip;
        bool tiled, predictor;
        std::string message;
    } cases[] = {
        {"3 by 1", {3, 1}, {8, 8, 8}, 2, false, false, "YCbCr subsampling 3, 1 not supported"},
        {"4-bit samples",
         {2, 2},
         {4, 4, 4},
         2,
         false,
         false,
         "YCbCr subsampling 2, 2 not supported with SamplesPerPixel 3 and BitsPerSample 4"},
        {"no field: 2 by 2 in tiles",
         {},
         {8, 8, 8},
         2,
         true,
         false,
         "YCbCr subsampling 2, 2 not supported in tiles"},
        {"strips ending inside blocks",
         {2, 2},
         {8, 8, 8},
         3,
         false,
         false,
         "YCbCr subsampling 2, 2 not supported in strips of 3 rows"},
        {"differenced blocks",
         {2, 1},
         {8, 8, 8},
         2,
         false,
         true,
         "YCbCr subsampling 2, 1 not supported with \"Predictor\" 2"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {4})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, c.bits)
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {6})
            .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
            .entry(TIFFTAG_ROWSPERSTRIP, kLong, {c.rows_per_strip});
        if (!c.sampling.empty()) b.entry(kYCbCrSubSampling, kShort, c.sampling);
        if (c.predictor) b.entry(TIFFTAG_PREDICTOR, kShort, {2});
        const std::vector<uint8_t> data(48, 128);
        if (c.tiled)
            b.entry(TIFFTAG_TILEWIDTH, kShort, {16})
                .entry(TIFFTAG_TILELENGTH, kShort, {16})
                .tiles({std::vector<uint8_t>(16 * 16 * 3, 128)});
        else
            b.strips({data, data});
        ReportCollector reports;
        EXPECT_EQ(Open(b), nullptr);
        EXPECT_TRUE(reports.has(c.message)) << reports.dump();
    }

    TiffBuilder b;
    std::vector<uint8_t> stored(24);
    for (size_t i = 0; i < stored.size(); i++)
        stored[i] = static_cast<uint8_t>(i * 7);
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8, 8, 8})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {6})
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
        .entry(kYCbCrSubSampling, kShort, {1, 1})
        .strips({stored});
    ReportCollector reports;
    ASSERT_NE(Open(b), nullptr) << reports.dump();
    std::vector<uint8_t> row(12);
    for (uint16_t r = 0; r < 2; r++) {
        ASSERT_EQ(TIFFReadScanline(tif_, row.data(), r, 0), 1) << reports.dump();
        EXPECT_TRUE(std::equal(row.begin(), row.end(), stored.begin() + 12 * r));
    }
}

} // namespace

// A directory being written holds no blocks, whatever it says: its rows go
// in as the stored samples, so its geometry gives them, and a row read of
// it is refused as any unwritten image's is (the handle's sampling, none
// on a new file or the last directory read's, once divided by zero here).
TEST_F(ChromaRows, ADirectoryBeingWrittenGivesItsStoredRows) {
    TiffBuilder subsampled;
    const Case c = {"4:1:1 planes", 8, 2, 4, 1, true, 2, Codec::None, false, false};
    Describe(subsampled, c, Random(c.width, c.length, c.h, c.v, 3));
    for (const char *mode : {"w", "a"}) {
        SCOPED_TRACE(mode);
        ReportCollector reports;
        ASSERT_NE(Open(subsampled, mode), nullptr) << reports.dump();
        TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif_, TIFFTAG_PLANARCONFIGURATION, 2);
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRICINTERPRETATION, 6);
        TIFFGeometry g{};
        ASSERT_EQ(TIFFGetGeometry(tif_, &g), 1);
        EXPECT_EQ(g.planes, 3u);
        EXPECT_EQ(g.row_bytes, 4u);
        std::vector<uint8_t> row(12, 0);
        EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), -1);
        EXPECT_EQ(TIFFReadRows(tif_, row.data(), row.size(), 0, 1, 0), 0);
        EXPECT_TRUE(reports.has("0: Strip out of range, max 0")) << reports.dump();
        // A row of the geometry's size is what the write takes.
        EXPECT_EQ(TIFFWriteRows(tif_, row.data(), 3, 0, 1, 0), 0);
        EXPECT_EQ(TIFFWriteRows(tif_, row.data(), 4, 0, 1, 0), 1) << reports.dump();
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}

// A directory read as RGB and made YCbCr by a field set since: its
// scanlines are still the stored samples' (the host's buffer holds no RGB
// row), and fields the blocks cannot be read with are refused at the row
// as they are when a directory is read.  Nothing is written past the
// scanline either way.
TEST_F(ChromaRows, DirectoriesMadeYCbCrSinceTheyWereReadAreRefused) {
    struct Refusal {
        const char *what;
        uint32_t bits, planar;
        std::string scanline_message, rows_message; // rows: "" when they read
    } cases[] = {
        {"planes", 8, 2,
         "RGB rows of 12 bytes are not the scanlines of 4 bytes this directory "
         "was read with",
         ""},
        {"4-bit samples", 4, 1,
         "RGB rows of 12 bytes are not the scanlines of 6 bytes this "
         "directory was read with",
         "YCbCr subsampling 2, 2 not supported with SamplesPerPixel 3 and BitsPerSample 4"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t plane_bytes = c.planar == 2 ? 4 : 4 * 3 * c.bits / 8;
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {4})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {2})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {c.bits, c.bits, c.bits})
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {2})
            .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {3})
            .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {c.planar});
        if (c.planar == 2)
            b.strips({std::vector<uint8_t>(8, 50), std::vector<uint8_t>(8, 60),
                      std::vector<uint8_t>(8, 70)});
        else
            b.strips({std::vector<uint8_t>(2 * plane_bytes, 90)});
        for (const uint32_t flags : {0u, unsigned{PAVROT_OPEN_WIDE}}) {
            ReportCollector reports;
            path_ = dir_.path("rgb.tif");
            b.write(path_);
            tif_ = TIFFOpenWith(path_.c_str(), "r", flags);
            ASSERT_NE(tif_, nullptr) << reports.dump();
            ASSERT_EQ(tif_->scanline_size, static_cast<int16_t>(plane_bytes));
            TIFFSetField(tif_, TIFFTAG_PHOTOMETRICINTERPRETATION, 6);
            std::vector<uint8_t> row(12 + 8, 0xA5);
            if (flags == 0) {
                EXPECT_EQ(TIFFReadScanline(tif_, row.data(), 0, 0), -1);
                EXPECT_TRUE(reports.has(c.scanline_message)) << reports.dump();
                EXPECT_TRUE(std::all_of(row.begin() + plane_bytes, row.end(),
                                        [](uint8_t v) { return v == 0xA5; }));
            } else {
                const int16_t read = TIFFReadRows(tif_, row.data(), 12, 0, 1, 0);
                EXPECT_EQ(read, c.rows_message.empty() ? 1 : 0);
                if (!c.rows_message.empty()) {
                    EXPECT_TRUE(reports.has(c.rows_message)) << reports.dump();
                }
                EXPECT_TRUE(
                    std::all_of(row.begin() + 12, row.end(), [](uint8_t v) { return v == 0xA5; }));
            }
            TIFFClose(tif_);
            tif_ = nullptr;
        }
    }
}

// YCbCr written through a codec other than JPEG goes in as the samples the
// host gives, full size: the directory says YCbCrSubSampling 1, 1 unless
// the host set it, so the rows read back as written (without the field they
// were read as blocks sampled 2 by 2, or the file was refused).
TEST_F(ChromaRows, YCbCrWrittenAsSamplesReadsBackAsWritten) {
    struct Written {
        const char *what;
        uint16_t bits, samples, compression;
    } cases[] = {
        {"8-bit, three samples, LZW", 8, 3, COMPRESSION_LZW},
        {"1-bit, one sample", 1, 1, COMPRESSION_NONE},
    };
    for (const Written &c : cases) {
        SCOPED_TRACE(c.what);
        ReportCollector reports;
        path_ = dir_.path("written.tif");
        TIFF *tif = TIFFOpen(path_.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 6);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
        const size_t row_bytes = (size_t{4} * c.bits * c.samples + 7) / 8;
        std::vector<uint8_t> rows(2 * row_bytes);
        for (size_t i = 0; i < rows.size(); i++)
            rows[i] = static_cast<uint8_t>(c.bits == 1 ? 0xA0 + i : 17 * i + 3);
        for (uint16_t r = 0; r < 2; r++) {
            std::vector<uint8_t> row(rows.begin() + r * row_bytes,
                                     rows.begin() + (r + 1) * row_bytes);
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1) << reports.dump();
        }
        TIFFClose(tif);
        tif_ = TIFFOpen(path_.c_str(), "r");
        ASSERT_NE(tif_, nullptr) << reports.dump();
        uint32_t count = 0;
        const uint16_t *sampling = nullptr;
        ASSERT_EQ(TIFFGetField(tif_, kYCbCrSubSampling, &count, &sampling), 1);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(sampling[0], 1);
        EXPECT_EQ(sampling[1], 1);
        ASSERT_EQ(tif_->scanline_size, static_cast<int16_t>(row_bytes));
        std::vector<uint8_t> got(row_bytes);
        for (uint16_t r = 0; r < 2; r++) {
            ASSERT_EQ(TIFFReadScanline(tif_, got.data(), r, 0), 1) << reports.dump();
            EXPECT_TRUE(std::equal(got.begin(), got.end(), rows.begin() + r * row_bytes)) << r;
        }
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
        TIFFClose(tif_);
        tif_ = nullptr;
    }
}
