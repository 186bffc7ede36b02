// tif_webp_test.cpp - the WebP codec: strips and tiles of pictures made by libwebp read as
// libwebp decodes them, round trips lossless and lossy, refused layouts and damaged pictures.
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "built_file.h"
#include "codec_fixtures.h"
#include "reports.h"
#include "temp_files.h"
#include "tiff_builder.h"

namespace {

constexpr uint16_t kShort = TIFF_SHORT;
constexpr uint16_t kLong = TIFF_LONG;

// libwebp's own API is the independent writer and reader of the pictures.
std::vector<uint8_t> Picture(const std::vector<uint8_t> &pixels, int width, int height,
                             int channels, int quality /* 0: lossless */) {
    uint8_t *out = nullptr;
    const int stride = width * channels;
    size_t n = 0;
    if (quality == 0)
        n = channels == 4 ? WebPEncodeLosslessRGBA(pixels.data(), width, height, stride, &out)
                          : WebPEncodeLosslessRGB(pixels.data(), width, height, stride, &out);
    else
        n = channels == 4 ? WebPEncodeRGBA(pixels.data(), width, height, stride,
                                           static_cast<float>(quality), &out)
                          : WebPEncodeRGB(pixels.data(), width, height, stride,
                                          static_cast<float>(quality), &out);
    EXPECT_GT(n, 0u);
    std::vector<uint8_t> picture(out, out + n);
    WebPFree(out);
    return picture;
}

// What libwebp's decoder makes of a picture: its rows, channels samples a
// pixel; empty when it refuses.
std::vector<uint8_t> Decoded(const std::vector<uint8_t> &picture, int channels, int *width,
                             int *height) {
    uint8_t *rows = channels == 4 ? WebPDecodeRGBA(picture.data(), picture.size(), width, height)
                                  : WebPDecodeRGB(picture.data(), picture.size(), width, height);
    if (rows == nullptr) return {};
    std::vector<uint8_t> out(rows, rows + size_t(*width) * *height * channels);
    WebPFree(rows);
    return out;
}

// Pixels of a smooth picture with some texture, which lossy coding keeps
// closely; alpha (for 4 channels) steps through clear, half and opaque.
std::vector<uint8_t> Pixels(int width, int height, int channels, uint32_t seed) {
    std::vector<uint8_t> v(size_t(width) * height * channels);
    const std::vector<uint8_t> noise = RandomBytes(v.size(), seed, 6);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int c = 0; c < channels; c++) {
                const size_t i = (size_t(y) * width + x) * channels + c;
                v[i] = c == 3 ? static_cast<uint8_t>((x / 5 % 3) * 127)
                              : static_cast<uint8_t>(x * (c + 2) + y * 3 + noise[i] + seed);
            }
    return v;
}

// The rows of a directory read through TIFFReadScanline, one after another.
::testing::AssertionResult ReadRows(TIFF *tif, std::vector<uint8_t> *out,
                                    const ReportCollector &reports) {
    out->clear();
    std::vector<uint8_t> row(static_cast<size_t>(tif->scanline_size));
    for (uint32_t r = 0; r < tif->dir.image_length; r++) {
        if (TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(r), 0) != 1)
            return ::testing::AssertionFailure() << "row " << r << "\n" << reports.dump();
        out->insert(out->end(), row.begin(), row.end());
    }
    return ::testing::AssertionSuccess();
}

// Every row of the directory reads as want, and so does row `again` asked
// for once they are read: its strip or tile starts again and the rows up to
// it are skipped.
void ExpectRowsAndOneAgain(TIFF *tif, const std::vector<uint8_t> &want, uint16_t again,
                           const ReportCollector &reports) {
    std::vector<uint8_t> rows;
    ASSERT_TRUE(ReadRows(tif, &rows, reports));
    EXPECT_EQ(rows, want);
    std::vector<uint8_t> row(static_cast<size_t>(tif->scanline_size));
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), again, 0), 1) << reports.dump();
    EXPECT_TRUE(std::equal(row.begin(), row.end(), want.begin() + again * row.size()));
}

TiffBuilder &Describe(TiffBuilder &b, uint32_t width, uint32_t length, int channels) {
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {width})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {length})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, std::vector<uint32_t>(channels, 8))
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {uint32_t(channels)})
        .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_WEBP})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {2});
    return b;
}

// The decode tests read files the builder lays out; the fixture writes and
// opens them, and checks that nothing was left on the far heap.
class WebPDecode : public BuiltFileTest {};

// Strips and tiles whose pictures libwebp made, lossless and lossy, RGB and
// RGBA: every row reads as libwebp's own decoding of its strip or tile.
// Edge tiles are whole pictures whose columns right of the image and rows
// below it are dropped.
TEST_F(WebPDecode, StripsAndTilesReadAsLibwebpDecodesThem) {
    constexpr uint32_t kWidth = 40, kLength = 20;
    for (const bool tiled : {false, true})
        for (const int channels : {3, 4})
            for (const int quality : {0, 80}) {
                SCOPED_TRACE(std::string(tiled ? "tiles" : "strips") + " of " +
                             std::to_string(channels) + " channels, " +
                             (quality ? "lossy" : "lossless"));
                std::vector<std::vector<uint8_t>> blocks;
                std::vector<uint8_t> want(size_t(kWidth) * kLength * channels);
                // A block of w x h at (x0, y0): its picture, and what libwebp
                // decodes of it laid into the image.
                auto block = [&](uint32_t x0, uint32_t y0, int w, int h, uint32_t seed) {
                    blocks.push_back(
                        Picture(Pixels(w, h, channels, seed), w, h, channels, quality));
                    int dw = 0, dh = 0;
                    const std::vector<uint8_t> rows = Decoded(blocks.back(), channels, &dw, &dh);
                    ASSERT_EQ(dw, w);
                    ASSERT_EQ(dh, h);
                    for (int y = 0; y < h && y0 + y < kLength; y++)
                        for (int x = 0; x < w && x0 + x < kWidth; x++)
                            std::memcpy(&want[((y0 + y) * kWidth + x0 + x) * channels],
                                        &rows[(size_t(y) * w + x) * channels], channels);
                };
                TiffBuilder b;
                Describe(b, kWidth, kLength, channels);
                if (tiled) {
                    for (uint32_t ty = 0; ty < 2; ty++)
                        for (uint32_t tx = 0; tx < 3; tx++)
                            block(tx * 16, ty * 16, 16, 16, ty * 3 + tx);
                    b.entry(TIFFTAG_TILEWIDTH, kShort, {16})
                        .entry(TIFFTAG_TILELENGTH, kShort, {16})
                        .tiles(blocks);
                } else {
                    for (uint32_t y = 0; y < kLength; y += 7)
                        block(0, y, kWidth, static_cast<int>(std::min(7u, kLength - y)), y);
                    b.entry(TIFFTAG_ROWSPERSTRIP, kLong, {7}).strips(blocks);
                }
                ReportCollector reports;
                TIFF *tif = Open(b, "r", "w.tif");
                ASSERT_NE(tif, nullptr) << reports.dump();
                ExpectRowsAndOneAgain(tif, want, 3, reports);
                TIFFClose(tif);
                tif_ = nullptr;
                EXPECT_TRUE(reports.all().empty()) << reports.dump();
                EXPECT_EQ(FarBlocksInUse(), 0);
            }
}

// A lossless picture of noise larger than the raw buffer comes in windows
// and reads whole; a row behind starts it again from its first window.
TEST_F(WebPDecode, APictureLargerThanTheRawBufferReadsThroughWindows) {
    constexpr int kWidth = 5000, kRows = 6;
    const std::vector<uint8_t> pixels = RandomBytes(size_t(kWidth) * kRows * 3, 3);
    const std::vector<uint8_t> picture = Picture(pixels, kWidth, kRows, 3, 0);
    ASSERT_GT(picture.size(), 64512u);
    TiffBuilder b;
    Describe(b, kWidth, kRows, 3).entry(TIFFTAG_ROWSPERSTRIP, kLong, {kRows}).strips({picture});
    ReportCollector reports;
    TIFF *tif = Open(b, "r", "big.tif");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ExpectRowsAndOneAgain(tif, pixels, 0, reports);
    TIFFClose(tif);
    tif_ = nullptr;
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

// Damaged strips fail their rows with a message; the strips around them
// read, and so does the damaged one's neighbour after it.
TEST_F(WebPDecode, DamagedPicturesFailTheirRowsAndTheNextStripReads) {
    constexpr int kWidth = 24, kRows = 4;
    auto pixels = [](uint32_t seed) { return Pixels(kWidth, kRows, 3, seed); };
    const std::vector<uint8_t> good = Picture(pixels(1), kWidth, kRows, 3, 0);
    const std::string at4 = "strip 1 at scanline 4";
    const struct Case {
        const char *what;
        std::vector<uint8_t> strip;
        std::string error;
    } cases[] = {
        {"empty", {}, "WEBPDecode: Strip 1 ends before its WebP picture does, at scanline 4"},
        {"cut in its header", Cut(good, 10),
         "WEBPDecode: Strip 1 ends before its WebP picture does, at scanline 4"},
        {"cut in its data", Cut(good, good.size() / 2),
         "WEBPDecode: Strip 1 ends before its WebP picture does, at scanline 4"},
        {"not RIFF", Poke(good, 0, 0x20),
         "WEBPDecode: Corrupt WebP picture in " + at4 + " (bitstream error)"},
        {"not WEBP", Poke(good, 8, 0x20),
         "WEBPDecode: Corrupt WebP picture in " + at4 + " (bitstream error)"},
        {"a picture of another size",
         Picture(Pixels(kWidth, kRows + 1, 3, 1), kWidth, kRows + 1, 3, 0),
         "WEBPDecode: The picture of strip 1 is 24 by 5 pixels, not 24 by 4"},
        {"a lossless picture's transform damaged", Poke(good, 25, 0xFF),
         "WEBPDecode: Corrupt WebP picture in " + at4 + " (bitstream error)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TiffBuilder b;
        Describe(b, kWidth, 3 * kRows, 3)
            .entry(TIFFTAG_ROWSPERSTRIP, kLong, {kRows})
            .strips({Picture(pixels(0), kWidth, kRows, 3, 0), c.strip,
                     Picture(pixels(2), kWidth, kRows, 3, 0)});
        ReportCollector reports;
        TIFF *tif = Open(b, "r", "d.tif");
        ASSERT_NE(tif, nullptr) << reports.dump();
        std::vector<uint8_t> row(kWidth * 3);
        for (uint16_t r = 0; r < 3 * kRows; r++) {
            const bool inside = r >= kRows && r < 2 * kRows;
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), r, 0), inside ? -1 : 1)
                << "row " << r << "\n"
                << reports.dump();
        }
        EXPECT_TRUE(reports.has(path_, c.error)) << reports.dump();
        EXPECT_TRUE(reports.warnings().empty()) << reports.dump();
        TIFFClose(tif);
        tif_ = nullptr;
        EXPECT_EQ(FarBlocksInUse(), 0);
    }
}

struct WrittenImage {
    int channels;
    int quality; // 0 lossless (the default)
    uint32_t rows_per_strip;
};

// 8-bit RGB and RGBA images written in strips through the scanline writer:
// lossless ones read back exactly (the colour under clear pixels too);
// lossy ones read as libwebp decodes the stored pictures, close to what
// was written, and smaller at a lower quality.
TEST(WebPEncode, StripsRoundTripLosslessExactlyAndLossyAsLibwebpDecodesThem) {
    constexpr int kWidth = 61, kLength = 23;
    const WrittenImage images[] = {{3, 0, 8},  {4, 0, 5},   {3, 0, 0xFFFFFFFFu},
                                   {3, 90, 8}, {4, 90, 23}, {3, 20, 8}};
    std::vector<size_t> lossy_bytes;
    for (const WrittenImage &w : images) {
        SCOPED_TRACE(std::to_string(w.channels) + " channels, quality " +
                     std::to_string(w.quality) + ", rows per strip " +
                     std::to_string(w.rows_per_strip));
        const std::vector<uint8_t> pixels = Pixels(kWidth, kLength, w.channels, 7);
        TempDir dir;
        const std::string path = dir.path("rt.tif");
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, w.channels);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 2);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
        if (w.rows_per_strip != 0xFFFFFFFFu)
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, w.rows_per_strip);
        if (w.quality != 0) {
            ASSERT_EQ(TIFFSetWebPLossless(tif, 0), 1);
            ASSERT_EQ(TIFFSetWebPQuality(tif, static_cast<int16_t>(w.quality)), 1);
        }
        const size_t row_bytes = size_t(kWidth) * w.channels;
        for (uint16_t r = 0; r < kLength; r++) {
            std::vector<uint8_t> row(pixels.begin() + r * row_bytes,
                                     pixels.begin() + (r + 1) * row_bytes);
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1) << reports.dump();
        }
        TIFFClose(tif);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();

        tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        std::vector<uint8_t> rows;
        ASSERT_TRUE(ReadRows(tif, &rows, reports));
        // Each stored strip is a picture libwebp reads by itself.
        const std::vector<uint8_t> file = ReadWholeFile(path);
        std::vector<uint8_t> theirs;
        size_t stored = 0;
        for (uint32_t s = 0; s < tif->dir.strip_count; s++) {
            const uint32_t at = tif->dir.strip_offsets[s], n = tif->dir.strip_byte_counts[s];
            stored += n;
            int pw = 0, ph = 0;
            const std::vector<uint8_t> decoded =
                Decoded({file.begin() + at, file.begin() + at + n}, w.channels, &pw, &ph);
            ASSERT_FALSE(decoded.empty()) << "strip " << s << " is no picture libwebp reads";
            EXPECT_EQ(pw, kWidth);
            theirs.insert(theirs.end(), decoded.begin(), decoded.end());
        }
        EXPECT_EQ(rows, theirs);
        if (w.quality == 0) {
            EXPECT_EQ(rows, pixels);
        } else {
            double sum = 0;
            for (size_t i = 0; i < rows.size(); i++)
                sum += std::abs(int{rows[i]} - int{pixels[i]});
            EXPECT_LT(sum / static_cast<double>(rows.size()), w.quality >= 90 ? 4.0 : 12.0);
            if (w.channels == 3 && w.rows_per_strip == 8) lossy_bytes.push_back(stored);
        }
        TIFFClose(tif);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
    }
    ASSERT_EQ(lossy_bytes.size(), 2u);
    EXPECT_LT(lossy_bytes[1], lossy_bytes[0]) << "quality 20 stores less than 90";
}

// Layouts a WebP picture cannot hold are refused by name, on reading and on
// writing; settings out of range are refused and change nothing.
TEST(WebPCodec, LayoutsAndSettingsItCannotTakeAreRefused) {
    ReportCollector reports;
    const struct Case {
        const char *what;
        uint16_t bits, samples, planar, predictor;
        uint32_t length, rows_per_strip;
        std::string read, write; // the operation's message without its name
    } cases[] = {
        {"gray", 8, 1, 1, 1, 4, 4,
         "WebP pictures hold 8-bit RGB or RGBA samples together, not 1 samples of 8 bits", ""},
        {"16-bit RGB", 16, 3, 1, 1, 4, 4,
         "WebP pictures hold 8-bit RGB or RGBA samples together, not 3 samples of 16 bits", ""},
        {"separate planes", 8, 3, 2, 1, 4, 4,
         "WebP pictures hold 8-bit RGB or RGBA samples together, not 3 samples of 8 bits in "
         "separate planes",
         ""},
        {"differencing", 8, 3, 1, 2, 4, 4, "\"Predictor\" value 2 does not go with WebP", ""},
        {"a strip taller than a picture", 8, 3, 1, 1, 16384, 16384,
         "WebP pictures are at most 16383 pixels tall, not 16384",
         "WebP pictures are at most 16383 pixels tall: strip 0 is longer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.path("r.tif");
        // Reading: a strip that would be a picture, refused before it is looked at.
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {1})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {c.length})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, std::vector<uint32_t>(c.samples, c.bits))
            .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {c.samples})
            .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {c.planar})
            .entry(TIFFTAG_PREDICTOR, kShort, {c.predictor})
            .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_WEBP})
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {c.samples == 1 ? 1u : 2u})
            .entry(TIFFTAG_ROWSPERSTRIP, kLong, {c.rows_per_strip})
            .strips(std::vector<std::vector<uint8_t>>(c.planar == 2 ? c.samples : 1,
                                                      {'R', 'I', 'F', 'F'}));
        b.write(path);
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        std::vector<uint8_t> row(8);
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), -1);
        EXPECT_TRUE(reports.has(path, "WEBPPreDecode: " + c.read)) << reports.dump();
        TIFFClose(tif);
        reports.clear();

        // Writing: refused at the first row, or at the row past what a
        // picture holds.
        const std::string out = dir.path("w.tif");
        tif = TIFFOpen(out.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.length);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, c.planar);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
        std::vector<uint8_t> pixel(8, 9);
        int16_t result = 1;
        uint32_t r = 0;
        for (; r < c.length && result == 1; r++)
            result = TIFFWriteScanline(tif, pixel.data(), static_cast<uint16_t>(r), 0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(r, c.write.empty() ? 1u : 16384u);
        const std::string want =
            c.write.empty() ? "WEBPPreEncode: " + c.read : "WEBPEncode: " + c.write;
        EXPECT_TRUE(reports.has(out, want)) << reports.dump();
        tif->mode = 0; // nothing of this image is to be flushed
        TIFFClose(tif);
        reports.clear();
    }

    {
        // A picture of no pixels across is refused at its strip's start
        // (its rows were counted by dividing by their size, 0, at the end).
        TempDir dir;
        const std::string out = dir.path("narrow.tif");
        TIFF *tif = TIFFOpen(out.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 0);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
        std::vector<uint8_t> pixel(8, 9);
        EXPECT_EQ(TIFFWriteScanline(tif, pixel.data(), 0, 0), -1);
        EXPECT_TRUE(
            reports.has(out, "WEBPPreEncode: WebP pictures are at least 1 pixel wide, not 0"))
            << reports.dump();
        EXPECT_EQ(TIFFFlush(tif), 0);
        TIFFClose(tif);
        reports.clear();
    }

    {
        // A picture is made of every row of its strip: a row skipped is refused.
        TempDir dir;
        const std::string out = dir.path("skip.tif");
        TIFF *tif = TIFFOpen(out.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_WEBP);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
        std::vector<uint8_t> row(6, 1);
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 1) << reports.dump();
        EXPECT_EQ(TIFFWriteScanline(tif, row.data(), 2, 0), -1);
        EXPECT_TRUE(reports.has(out, "WEBPSeek: Rows of a WebP strip are written in order, none "
                                     "skipped"))
            << reports.dump();
        tif->mode = 0;
        TIFFClose(tif);
        reports.clear();
    }

    CodecHandle h;
    for (int16_t bad : {0, 101, -2}) {
        EXPECT_EQ(TIFFSetWebPQuality(&h.tif, bad), 0);
        EXPECT_TRUE(reports.has("t.tif", "TIFFSetWebPQuality: Quality " + std::to_string(bad) +
                                             " is not 1 to 100 (or -1, the default)"))
            << reports.dump();
    }
    EXPECT_EQ(h.tif.webp_quality, 0) << "a refused quality changes nothing";
    EXPECT_EQ(FarBlocksInUse(), 0);
}

} // namespace
