// roundtrip_test.cpp - images written through the write side read back row for row.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "written_file.h"

namespace {

struct Format {
    int compression;
    int predictor; // 1 none, 2 horizontal differencing
    int bits;
    int samples;
    int planar;
    uint32_t rows_per_strip; // 0: not set, the whole image in one strip
};

std::string Name(const Format &f) {
    std::string c = f.compression == COMPRESSION_NONE            ? "none"
                    : f.compression == COMPRESSION_PACKBITS      ? "packbits"
                    : f.compression == COMPRESSION_ADOBE_DEFLATE ? "deflate8"
                    : f.compression == COMPRESSION_DEFLATE       ? "deflate32946"
                    : f.predictor == 2                           ? "lzwpred"
                                                                 : "lzw";
    if (f.predictor == 2 && f.compression != COMPRESSION_LZW) c += "pred";
    return c + "_b" + std::to_string(f.bits) + "_s" + std::to_string(f.samples) + "_p" +
           std::to_string(f.planar) + "_r" + std::to_string(f.rows_per_strip);
}

struct Image {
    int width;
    int length;
    uint32_t seed;
};

uint32_t RowBytes(const Format &f, int width) {
    uint32_t samples = f.planar == 2 ? 1 : (uint32_t)f.samples;
    return ((uint32_t)f.bits * width * samples + 7) / 8;
}

// Content that LZW and PackBits both have work with: runs, repeats and noise.
std::vector<uint8_t> RowData(uint32_t size, int row, int sample, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + (uint32_t)row * 40503u + (uint32_t)sample * 977u + 1;
    for (uint32_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        switch ((row + i / 16) % 3) {
        case 0:
            out[i] = (uint8_t)(x >> 24);
            break;
        case 1:
            out[i] = (uint8_t)(row + sample);
            break;
        default:
            out[i] = (uint8_t)(i * 3 + sample);
            break;
        }
    }
    return out;
}

int Planes(const Format &f) {
    return f.planar == 2 ? f.samples : 1;
}

void Describe(TIFF *tif, const Format &f, const Image &img) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width);
    // Contiguous images grow as their rows arrive; separate planes cannot.
    if (f.planar == 2) TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, f.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, f.samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, f.planar);
    if (f.rows_per_strip) TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, f.rows_per_strip);
    if (f.compression != COMPRESSION_NONE) TIFFSetField(tif, TIFFTAG_COMPRESSION, f.compression);
    if (f.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, f.predictor);
}

bool WriteImage(TIFF *tif, const Format &f, const Image &img) {
    Describe(tif, f, img);
    uint32_t size = RowBytes(f, img.width);
    for (int s = 0; s < Planes(f); s++)
        for (int r = 0; r < img.length; r++) {
            // The differencing encoder works in the caller's buffer.
            auto row = RowData(size, r, s, img.seed);
            if (TIFFWriteScanline(tif, row.data(), (uint16_t)r, (uint16_t)s) != 1) return false;
        }
    return true;
}

void ExpectImage(TIFF *tif, const Format &f, const Image &img) {
    ASSERT_EQ(tif->dir.image_width, img.width);
    ASSERT_EQ(tif->dir.image_length, img.length);
    ASSERT_EQ(tif->dir.compression, f.compression);
    uint32_t size = RowBytes(f, img.width);
    ASSERT_EQ((uint32_t)tif->scanline_size, size);
    std::vector<uint8_t> got(size);
    for (int s = 0; s < Planes(f); s++)
        for (int r = 0; r < img.length; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, got.data(), (uint16_t)r, (uint16_t)s), 1)
                << "row " << r << " sample " << s;
            ASSERT_EQ(got, RowData(size, r, s, img.seed)) << "row " << r << " sample " << s;
        }
}

class RoundTrip : public ::testing::TestWithParam<Format> {};

// Two images written with "w", a third appended with "a": all three read
// back identical, in order.
TEST_P(RoundTrip, EveryRowReadsBackIdentical) {
    const Format f = GetParam();
    TempDir dir;
    ReportCollector reports;
    int32_t blocks = FarBlocksInUse();
    std::string path = dir.path("rt.tif");
    const Image images[] = {{13, 7, 1}, {5, 1, 2}, {29, 10, 3}};

    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    ASSERT_TRUE(WriteImage(tif, f, images[0])) << reports.dump();
    ASSERT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
    ASSERT_TRUE(WriteImage(tif, f, images[1])) << reports.dump();
    TIFFClose(tif);

    tif = TIFFOpen(path.c_str(), "a");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_TRUE(WriteImage(tif, f, images[2])) << reports.dump();
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();

    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("image " + std::to_string(i));
        if (i > 0) {
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
        }
        ExpectImage(tif, f, images[i]);
    }
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    EXPECT_EQ(FarBlocksInUse(), blocks);
}

std::vector<Format> AllFormats() {
    std::vector<Format> out;
    const int codecs[][2] = {{COMPRESSION_NONE, 1},          {COMPRESSION_PACKBITS, 1},
                             {COMPRESSION_LZW, 1},           {COMPRESSION_LZW, 2},
                             {COMPRESSION_ADOBE_DEFLATE, 1}, {COMPRESSION_ADOBE_DEFLATE, 2},
                             {COMPRESSION_DEFLATE, 1}};
    for (const auto &c : codecs)
        for (int bits : {1, 4, 8, 16}) {
            if (c[1] == 2 && bits < 8) continue; // differencing is for 8- and 16-bit samples
            for (int samples = 1; samples <= 4; samples++)
                for (int planar : {1, 2})
                    for (uint32_t rps : {0u, 1u, 3u})
                        out.push_back({c[0], c[1], bits, samples, planar, rps});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(AllFormats()),
                         [](const ::testing::TestParamInfo<Format> &p) { return Name(p.param); });

// Large strips: the encoders fill the raw buffer several times per strip,
// and every byte still comes back.
TEST(RoundTripLarge, BigStripsFlushedInPiecesReadBack) {
    // Each strip stays within what the reader loads in one piece.
    const struct {
        Format f;
        Image img;
    } cases[] = {{{COMPRESSION_LZW, 1, 8, 1, 1, 0}, {600, 60, 9}},
                 {{COMPRESSION_LZW, 2, 16, 3, 1, 0}, {600, 12, 8}},
                 {{COMPRESSION_PACKBITS, 1, 8, 4, 1, 0}, {600, 20, 7}},
                 {{COMPRESSION_ADOBE_DEFLATE, 1, 8, 1, 1, 0}, {600, 100, 6}},
                 {{COMPRESSION_DEFLATE, 2, 16, 3, 1, 0}, {600, 18, 5}}};
    for (const auto &c : cases) {
        const Format &f = c.f;
        const Image &img = c.img;
        SCOPED_TRACE(Name(f));
        TempDir dir;
        ReportCollector reports;
        std::string path = dir.path("big.tif");
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        ASSERT_TRUE(WriteImage(tif, f, img)) << reports.dump();
        TIFFClose(tif);
        auto chain = ReadChain(ReadWholeFile(path));
        ASSERT_EQ(chain.size(), 1u);
        EXPECT_GT(chain[0].value(TIFFTAG_STRIPBYTECOUNTS), 2u * 8192u);
        tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        ExpectImage(tif, f, img);
        TIFFClose(tif);
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    }
}

TEST(RoundTripLarge, WholeStripsWrittenEncodedReadBack) {
    for (int compression :
         {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE}) {
        SCOPED_TRACE(compression);
        TempDir dir;
        ReportCollector reports;
        std::string path = dir.path("strips.tif");
        const Format f{compression, 1, 8, 1, 1, 10};
        const Image img{1000, 25, 4};
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        Describe(tif, f, img);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.length);
        for (int s = 0; s < 3; s++) {
            std::vector<uint8_t> strip;
            int rows = s < 2 ? 10 : 5;
            for (int r = s * 10; r < s * 10 + rows; r++) {
                auto row = RowData(1000, r, 0, img.seed);
                strip.insert(strip.end(), row.begin(), row.end());
            }
            ASSERT_EQ(TIFFWriteEncodedStrip(tif, (uint16_t)s, strip.data(), (uint16_t)strip.size()),
                      (int16_t)strip.size())
                << reports.dump();
        }
        TIFFClose(tif);
        tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        ExpectImage(tif, f, img);
        TIFFClose(tif);
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    }
}

// Handles of different files written and read on different threads at once
// share nothing that could mix their directories up.
TEST(RoundTripThreads, SeparateHandlesOnSeparateThreads) {
    TempDir dir;
    const Format formats[] = {{COMPRESSION_LZW, 2, 8, 3, 1, 2},
                              {COMPRESSION_PACKBITS, 1, 4, 1, 1, 0},
                              {COMPRESSION_NONE, 1, 16, 2, 2, 3},
                              {COMPRESSION_LZW, 1, 1, 1, 2, 1},
                              {COMPRESSION_ADOBE_DEFLATE, 2, 16, 3, 1, 4}};
    constexpr int kThreads = sizeof formats / sizeof formats[0];
    bool ok[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            std::string path = dir.path("thread" + std::to_string(t) + ".tif");
            const Image img{40 + t, 30, (uint32_t)t};
            for (int round = 0; round < 10; round++) {
                TIFF *tif = TIFFOpen(path.c_str(), "w");
                if (tif == nullptr || !WriteImage(tif, formats[t], img)) return;
                TIFFClose(tif);
                tif = TIFFOpen(path.c_str(), "r");
                if (tif == nullptr) return;
                std::vector<uint8_t> got(RowBytes(formats[t], img.width));
                for (int s = 0; s < Planes(formats[t]); s++)
                    for (int r = 0; r < img.length; r++)
                        if (TIFFReadScanline(tif, got.data(), (uint16_t)r, (uint16_t)s) != 1 ||
                            got != RowData((uint32_t)got.size(), r, s, img.seed)) {
                            TIFFClose(tif);
                            return;
                        }
                TIFFClose(tif);
            }
            ok[t] = true;
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_TRUE(ok[t]) << Name(formats[t]);
}

} // namespace
