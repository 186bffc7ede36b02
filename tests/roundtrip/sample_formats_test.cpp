// sample_formats_test.cpp - signed, floating-point and wide samples and pixels of many samples:
// written and read back through every lossless codec with their differencing, contiguous and
// planar, and files of the other byte order built here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"
#include "plain_encoders.h"
#include "reports.h"
#include "temp_files.h"
#include "tiff_builder.h"

namespace {

struct Kind {
    const char *name;
    uint16_t bits;
    uint16_t format;    // SampleFormat
    uint16_t predictor; // used with the codecs that difference
};
const Kind kKinds[] = {
    {"half", 16, 3, 3},  {"float24", 24, 3, 3}, {"float", 32, 3, 3}, {"double", 64, 3, 3},
    {"int32", 32, 2, 2}, {"int64", 64, 2, 2},   {"int8", 8, 2, 1},
};

struct Codec {
    const char *name;
    uint16_t compression;
    bool differences;
};
const Codec kCodecs[] = {
    {"none", COMPRESSION_NONE, false},     {"PackBits", COMPRESSION_PACKBITS, false},
    {"LZW", COMPRESSION_LZW, true},        {"Deflate", COMPRESSION_ADOBE_DEFLATE, true},
    {"Zstandard", COMPRESSION_ZSTD, true},
};

constexpr uint32_t kWidth = 9;
constexpr uint32_t kLength = 5;

// Samples of smooth values with noise in the low bytes, so that the
// differencing has something to take away and the codecs something to keep.
std::vector<uint8_t> Plane(size_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; i++)
        v[i] = static_cast<uint8_t>(i % 7 == 0 ? rng() : i / 5);
    return v;
}

class SampleFormats : public ::testing::Test {
  protected:
    void TearDown() override { EXPECT_EQ(FarBlocksInUse(), 0) << "a block was not released"; }
    ReportCollector reports_;
    TempDir dir_;
};

// Every kind of sample, 1 to 64 samples a pixel, contiguous and planar,
// through every lossless codec: the rows read back as written, the
// SampleFormat and ExtraSamples with them.
TEST_F(SampleFormats, RoundTripsThroughEveryLosslessCodec) {
    const std::string path = dir_.path("s.tif");
    for (const Kind &k : kKinds)
        for (const Codec &c : kCodecs)
            for (uint16_t samples : {1, 3, 5, 64})
                for (uint16_t planar : {1, 2}) {
                    SCOPED_TRACE(std::string(k.name) + " " + c.name + " " +
                                 std::to_string(samples) + " samples, planar " +
                                 std::to_string(planar));
                    reports_.clear();
                    const uint16_t planes = planar == 2 ? samples : 1;
                    const size_t row_bytes =
                        size_t{kWidth} * k.bits / 8 * (planar == 2 ? 1 : samples);
                    std::vector<std::vector<uint8_t>> image;
                    for (uint16_t p = 0; p < planes; p++)
                        image.push_back(Plane(row_bytes * kLength, p + k.bits * 131u));
                    const uint16_t photometric = samples >= 3 ? 2 : 1;
                    const uint16_t extra = static_cast<uint16_t>(samples - (samples >= 3 ? 3 : 1));
                    const std::vector<uint16_t> formats(samples, k.format);
                    const std::vector<uint16_t> extras(extra, 0);

                    TIFF *tif = TIFFOpenWith(path.c_str(), "w", PAVROT_OPEN_WIDE);
                    ASSERT_NE(tif, nullptr) << reports_.dump();
                    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
                    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
                    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bits);
                    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples), 1)
                        << reports_.dump();
                    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, photometric);
                    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, planar);
                    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
                    TIFFSetField(tif, TIFFTAG_PREDICTOR, c.differences ? k.predictor : 1);
                    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
                    ASSERT_EQ(TIFFSetField(tif, 339, uint32_t{samples}, formats.data()), 1);
                    if (extra > 0) {
                        ASSERT_EQ(TIFFSetField(tif, 338, uint32_t{extra}, extras.data()), 1);
                    }
                    for (uint16_t p = 0; p < planes; p++) {
                        // Differencing works in the caller's buffer.
                        std::vector<uint8_t> rows = image[p];
                        ASSERT_EQ(TIFFWriteRows(tif, rows.data(), rows.size(), 0, kLength, p), 1)
                            << reports_.dump();
                    }
                    TIFFClose(tif);
                    ASSERT_TRUE(reports_.errors().empty()) << reports_.dump();

                    tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
                    ASSERT_NE(tif, nullptr) << reports_.dump();
                    TIFFGeometry g{};
                    ASSERT_EQ(TIFFGetGeometry(tif, &g), 1);
                    EXPECT_EQ(g.samples_per_pixel, samples);
                    EXPECT_EQ(g.sample_format, k.format);
                    EXPECT_EQ(g.row_bytes, row_bytes);
                    uint32_t count = 0;
                    const void *values = nullptr;
                    if (extra > 0) {
                        EXPECT_EQ(TIFFGetField(tif, 338, &count, &values), 1);
                        EXPECT_EQ(count, extra);
                    }
                    for (uint16_t p = 0; p < planes; p++) {
                        std::vector<uint8_t> got(image[p].size());
                        ASSERT_EQ(TIFFReadRows(tif, got.data(), got.size(), 0, kLength, p), 1)
                            << reports_.dump();
                        EXPECT_EQ(got, image[p]) << "plane " << p;
                    }
                    TIFFClose(tif);
                    EXPECT_TRUE(reports_.all().empty()) << reports_.dump();
                }
}

// Samples as another writer stores them, in either byte order: a value's
// bytes in the file's order, integer differences taken on the values, and
// a float row's bytes grouped by significance, most significant first, then
// differenced byte by byte (the same in both orders).
std::vector<uint8_t> Stored(const std::vector<uint64_t> &values, uint16_t bits, uint16_t samples,
                            uint16_t predictor, bool big) {
    const size_t w = bits / 8;
    const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    std::vector<uint8_t> out;
    const size_t per_row = size_t{kWidth} * samples;
    for (size_t r = 0; r * per_row < values.size(); r++) {
        const uint64_t *row = values.data() + r * per_row;
        if (predictor == 3) {
            std::vector<uint8_t> planes(per_row * w);
            for (size_t k = 0; k < w; k++)
                for (size_t i = 0; i < per_row; i++)
                    planes[k * per_row + i] = static_cast<uint8_t>(row[i] >> (8 * (w - 1 - k)));
            for (size_t i = planes.size(); i-- > samples;)
                planes[i] = static_cast<uint8_t>(planes[i] - planes[i - samples]);
            out.insert(out.end(), planes.begin(), planes.end());
            continue;
        }
        for (size_t i = 0; i < per_row; i++) {
            uint64_t v = row[i];
            if (predictor == 2 && i >= samples) v = (v - row[i - samples]) & mask;
            for (size_t b = 0; b < w; b++)
                out.push_back(static_cast<uint8_t>(v >> (8 * (big ? w - 1 - b : b))));
        }
    }
    return out;
}

TEST_F(SampleFormats, FilesOfEitherByteOrderReadInHostOrder) {
    struct Case {
        const char *what;
        uint16_t bits, format, predictor, compression;
    } cases[] = {
        {"24-bit floats", 24, 3, 1, COMPRESSION_NONE},
        {"doubles", 64, 3, 1, COMPRESSION_NONE},
        {"signed 32-bit", 32, 2, 1, COMPRESSION_NONE},
        {"32-bit integers, differenced", 32, 2, 2, COMPRESSION_LZW},
        {"64-bit integers, differenced", 64, 2, 2, COMPRESSION_LZW},
        {"half floats, floating-point differencing", 16, 3, 3, COMPRESSION_LZW},
        {"24-bit floats, floating-point differencing", 24, 3, 3, COMPRESSION_LZW},
        {"doubles, floating-point differencing", 64, 3, 3, COMPRESSION_LZW},
    };
    const std::string path = dir_.path("o.tif");
    for (const Case &c : cases)
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (big ? " MM" : " II"));
            reports_.clear();
            const uint16_t samples = 2;
            std::mt19937_64 rng(c.bits * 7 + c.predictor);
            std::vector<uint64_t> values(size_t{kWidth} * kLength * samples);
            const uint64_t mask = c.bits == 64 ? ~uint64_t{0} : (uint64_t{1} << c.bits) - 1;
            for (uint64_t &v : values)
                v = rng() & mask;
            std::vector<uint8_t> strip = Stored(values, c.bits, samples, c.predictor, big);
            if (c.compression == COMPRESSION_LZW) strip = plain::Lzw(strip);
            TiffBuilder b(big);
            b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {kWidth})
                .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {kLength})
                .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {c.bits, c.bits})
                .entry(TIFFTAG_COMPRESSION, TIFF_SHORT, {c.compression})
                .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {1})
                .entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {samples})
                .entry(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {kLength})
                .entry(TIFFTAG_PREDICTOR, TIFF_SHORT, {c.predictor})
                .entry(338, TIFF_SHORT, {0})
                .entry(339, TIFF_SHORT, {c.format, c.format})
                .strips({strip});
            b.write(path);
            TIFF *tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr) << reports_.dump();
            const size_t w = c.bits / 8;
            std::vector<uint8_t> row(static_cast<size_t>(tif->scanline_size));
            ASSERT_EQ(row.size(), kWidth * samples * w);
            for (uint16_t r = 0; r < kLength; r++) {
                ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << reports_.dump();
                for (size_t i = 0; i < kWidth * samples; i++) {
                    uint64_t v = 0;
                    std::memcpy(&v, row.data() + i * w, w); // a little-endian host
                    ASSERT_EQ(v, values[r * kWidth * samples + i])
                        << "row " << r << " sample " << i;
                }
            }
            TIFFClose(tif);
            EXPECT_TRUE(reports_.all().empty()) << reports_.dump();
        }
}

// More samples than a pixel may have, and the module's own limit kept for a
// handle that is not opened wide.
TEST_F(SampleFormats, SamplesPerPixelLimits) {
    const std::string path = dir_.path("l.tif");
    struct Case {
        uint32_t flags;
        uint16_t samples;
        bool taken;
    } cases[] = {
        {0, 4, true},
        {0, 5, false},
        {PAVROT_OPEN_WIDE, 64, true},
        {PAVROT_OPEN_WIDE, 65, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + (c.flags ? " wide" : ""));
        reports_.clear();
        TIFF *tif = TIFFOpenWith(path.c_str(), "w", c.flags);
        ASSERT_NE(tif, nullptr);
        EXPECT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples), c.taken ? 1 : 0);
        if (!c.taken) {
            EXPECT_TRUE(
                reports_.has(path, "Cannot handle " + std::to_string(c.samples) + "-channel data"))
                << reports_.dump();
        }
        TIFFClose(tif);
    }
}

} // namespace
