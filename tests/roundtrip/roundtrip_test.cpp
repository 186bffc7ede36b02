// roundtrip_test.cpp - images written through the write side read back row for row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"
#include "plain_encoders.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "written_file.h"

namespace {

// One combination of tags to test. The tables below fill it by position, so reordering the members
// would silently change what the cases mean.
struct Format {
    int compression;
    int predictor; // 1 none, 2 horizontal differencing
    int bits;
    int samples;
    // 1 keeps the samples of a pixel together in one row, 2 stores a separate plane of rows for
    // each sample.
    int planar;
    uint32_t rows_per_strip; // 0: not set, the whole image in one strip
};

std::string Name(const Format &f) {
    std::string c = f.compression == COMPRESSION_NONE            ? "none"
                    : f.compression == COMPRESSION_PACKBITS      ? "packbits"
                    : f.compression == COMPRESSION_ADOBE_DEFLATE ? "deflate8"
                    : f.compression == COMPRESSION_DEFLATE       ? "deflate32946"
                    : f.compression == COMPRESSION_ZSTD          ? "zstd"
                    : f.predictor == 2                           ? "lzwpred"
                                                                 : "lzw";
    if (f.predictor == 2 && f.compression != COMPRESSION_LZW) c += "pred";
    return c + "_b" + std::to_string(f.bits) + "_s" + std::to_string(f.samples) + "_p" +
           std::to_string(f.planar) + "_r" + std::to_string(f.rows_per_strip);
}

// Holds no pixels. Rows are computed from these values, the row number and the sample number, so
// writer and reader can each produce the same bytes on their own.
struct Image {
    int width;
    int length;
    uint32_t seed;
    bool long_runs = false; // LongRunData instead of RowData
};

// Rounds up to whole bytes. A row 13 pixels wide with 3 samples of 4 bits has 156 bits, so (156 +
// 7) / 8 = 20 bytes. In separate planes it has 52 bits and takes 7 bytes.
uint32_t RowBytes(const Format &f, int width) {
    uint32_t samples = f.planar == 2 ? 1 : (uint32_t)f.samples;
    return ((uint32_t)f.bits * width * samples + 7) / 8;
}

// Content that LZW and PackBits both have work with: runs, repeats and noise.
std::vector<uint8_t> RowData(uint32_t size, int row, int sample, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // Unsigned arithmetic wraps by definition, so the same arguments give the same row on every
    // platform. Bits behind the last pixel get content too, and since whole bytes are compared,
    // the codecs must keep them.
    uint32_t x = seed * 2654435761u + (uint32_t)row * 40503u + (uint32_t)sample * 977u + 1;
    for (uint32_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // The kind of content changes every 16 bytes and shifts with the row. Row 0 starts with 16
        // bytes of noise, then 16 equal bytes, then a ramp in steps of 3; row 1 starts with the
        // equal bytes.
        switch ((row + i / 16) % 3) {
        case 0:
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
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

// Content for the encoders' limits: runs longer than 128 bytes, literals
// longer than 128, pairs between single bytes, and noise, in stretches of
// up to 300 bytes.
std::vector<uint8_t> LongRunData(uint32_t size, int row, int sample, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + (uint32_t)row * 40503u + (uint32_t)sample * 977u + 7;
    // No increment here, as the inner loop moves i. A stretch has at least one byte, so the outer
    // loop makes progress each time.
    for (uint32_t i = 0; i < size;) {
        x = x * 1103515245u + 12345u;
        // Length and kind come from different bits of x: 1 to 300 bytes, and one of four kinds of
        // content.
        const uint32_t len = 1 + (x >> 16) % 300, kind = (x >> 8) % 4;
        // Noise runs on its own copy, so x advances once per stretch however long that stretch is.
        // Case 0 relies on x standing still to repeat one value.
        uint32_t noise = x;
        for (uint32_t k = 0; k < len && i < size; k++, i++) {
            noise = noise * 1103515245u + 12345u;
            switch (kind) {
            case 0:
                out[i] = (uint8_t)(x >> 24);
                break;
            case 1:
                out[i] = (uint8_t)(k * 7 + (uint32_t)row);
                break;
            case 2:
                // The third byte of each group repeats the second. With sample 0 this gives 0, 11,
                // 11, 33, 44, 44. Reading out[i - 1] is in range because k is at least 2 here.
                out[i] = k % 3 == 2 ? out[i - 1] : (uint8_t)(k * 11 + (uint32_t)sample);
                break;
            default:
                out[i] = (uint8_t)(noise >> 24);
                break;
            }
        }
    }
    return out;
}

// The common source of rows for WriteImage, ExpectImage and PlainStrips. All three must pass the
// same size, row and sample, or the comparisons fail although the library did its work.
std::vector<uint8_t> ImageRow(const Image &img, uint32_t size, int row, int sample) {
    return img.long_runs ? LongRunData(size, row, sample, img.seed)
                         : RowData(size, row, sample, img.seed);
}

// How many passes over the rows an image needs, one for each value of the sample argument.
int Planes(const Format &f) {
    return f.planar == 2 ? f.samples : 1;
}

// No compression, predictor 1 and a strip height of 0 are not set at all, so those cases also run
// on what the handle assumes when the tag is absent.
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

// Leaves the handle open and the directory unwritten, so a caller can go on with
// TIFFWriteDirectory for another image or finish with TIFFClose.
bool WriteImage(TIFF *tif, const Format &f, const Image &img) {
    Describe(tif, f, img);
    uint32_t size = RowBytes(f, img.width);
    // Planes go outside and rows inside: a plane is complete before the next one starts.
    // PlainStrips lists its strips in the same order.
    for (int s = 0; s < Planes(f); s++)
        for (int r = 0; r < img.length; r++) {
            // The differencing encoder works in the caller's buffer.
            auto row = ImageRow(img, size, r, s);
            if (TIFFWriteScanline(tif, row.data(), (uint16_t)r, (uint16_t)s) != 1) return false;
        }
    return true;
}

// A failed ASSERT here leaves this helper alone, and the calling test carries on behind the call.
void ExpectImage(TIFF *tif, const Format &f, const Image &img) {
    ASSERT_EQ(tif->dir.image_width, img.width);
    ASSERT_EQ(tif->dir.image_length, img.length);
    ASSERT_EQ(tif->dir.compression, f.compression);
    uint32_t size = RowBytes(f, img.width);
    // Has to hold before the first read, because the buffer below is sized from RowBytes while the
    // library fills a scanline of its own size.
    ASSERT_EQ((uint32_t)tif->scanline_size, size);
    std::vector<uint8_t> got(size);
    for (int s = 0; s < Planes(f); s++)
        for (int r = 0; r < img.length; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, got.data(), (uint16_t)r, (uint16_t)s), 1)
                << "row " << r << " sample " << s;
            ASSERT_EQ(got, ImageRow(img, size, r, s)) << "row " << r << " sample " << s;
        }
}

// Writes img as the only image of a new file.
void WriteImageFile(const std::string &path, const Format &f, const Image &img,
                    const ReportCollector &reports) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << reports.dump();
    const bool written = WriteImage(tif, f, img);
    TIFFClose(tif);
    ASSERT_TRUE(written) << reports.dump();
}

// Reads the first image of the file back: it must be img.
void ExpectImageFile(const std::string &path, const Format &f, const Image &img,
                     const ReportCollector &reports) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ExpectImage(tif, f, img);
    TIFFClose(tif);
}

// From the handle's first directory on, the file holds these n images and
// no more.
void ExpectImages(TIFF *tif, const Format &f, const Image *images, int n,
                  const ReportCollector &reports) {
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE("image " + std::to_string(i));
        if (i > 0) {
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
        }
        ExpectImage(tif, f, images[i]);
    }
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
}

// The strips of one image as plain encoders make them from its rows:
// uncompressed rows one after another, each row packed on its own, or one
// LZW stream per strip over the rows differenced one by one.
std::vector<std::vector<uint8_t>> PlainStrips(const Format &f, const Image &img) {
    const uint32_t size = RowBytes(f, img.width);
    const int rps = f.rows_per_strip == 0 ? img.length : static_cast<int>(f.rows_per_strip);
    // Distance in samples to the value a sample is differenced against: the same sample of the
    // pixel to its left. A separate plane has its neighbours side by side.
    const size_t stride = f.planar == 2 ? 1 : static_cast<size_t>(f.samples);
    std::vector<std::vector<uint8_t>> strips;
    // Seven rows at 3 per strip give strips of 3, 3 and 1 rows. With three separate planes that
    // makes 9 strips, those of sample 0 first.
    for (int s = 0; s < Planes(f); s++)
        for (int first = 0; first < img.length; first += rps) {
            std::vector<uint8_t> strip, rows;
            for (int r = first; r < std::min(first + rps, img.length); r++) {
                std::vector<uint8_t> row = ImageRow(img, size, r, s);
                if (f.compression == COMPRESSION_PACKBITS) {
                    std::vector<uint8_t> packed = plain::PackBits(row);
                    strip.insert(strip.end(), packed.begin(), packed.end());
                    // PackBits output goes straight into the strip, row by row, so no run crosses
                    // a row's end. The other codecs collect plain rows first and code them
                    // together below.
                    continue;
                }
                // Differencing is done before the rows are joined, so the first pixel of each row
                // stays as it is and rows do not depend on one another.
                if (f.predictor == 2 && f.bits == 8) plain::Difference8(row, stride);
                if (f.predictor == 2 && f.bits == 16) plain::Difference16(row, stride);
                rows.insert(rows.end(), row.begin(), row.end());
            }
            if (f.compression == COMPRESSION_NONE) strip = rows;
            if (f.compression == COMPRESSION_LZW) strip = plain::Lzw(rows);
            strips.push_back(strip);
        }
    return strips;
}

// The codecs restated in plain_encoders.h.
bool HasPlainEncoder(const Format &f) {
    return f.compression == COMPRESSION_NONE || f.compression == COMPRESSION_PACKBITS ||
           f.compression == COMPRESSION_LZW;
}

// Each directory's strips hold exactly the plain encoders' bytes, and lie
// back to back in the order they were begun, the first right behind the
// header when the directory is the file's first.
void ExpectPlainStrips(const std::string &path, const Format &f, const Image *images, size_t n) {
    const auto bytes = ReadWholeFile(path);
    const auto chain = ReadChain(bytes);
    ASSERT_EQ(chain.size(), n);
    for (size_t d = 0; d < n; d++) {
        SCOPED_TRACE("directory " + std::to_string(d));
        const auto want = PlainStrips(f, images[d]);
        const WrittenEntry *offsets = chain[d].find(TIFFTAG_STRIPOFFSETS);
        const WrittenEntry *counts = chain[d].find(TIFFTAG_STRIPBYTECOUNTS);
        ASSERT_TRUE(offsets != nullptr && counts != nullptr);
        ASSERT_EQ(offsets->count, want.size());
        // TIFF keeps a value of up to four bytes inside the entry itself. With one strip the value
        // is therefore the number wanted; with more it is the position of an array of 4-byte
        // numbers, strip 2 standing 8 bytes in.
        auto at = [&](const WrittenEntry *e, size_t i) {
            return e->count == 1 ? e->value
                                 : LongAt(bytes, e->value + 4 * static_cast<uint32_t>(i));
        };
        // The header takes 8 bytes, so the first strip starts at 8. Strips of later directories
        // follow earlier data and have no fixed position to test.
        if (d == 0) {
            EXPECT_EQ(at(offsets, 0), 8u);
        }
        for (size_t i = 0; i < want.size(); i++) {
            // Stops at a wrong length, since the comparison below fetches exactly that many bytes.
            ASSERT_EQ(at(counts, i), want[i].size()) << "strip " << i;
            EXPECT_EQ(BytesAt(bytes, at(offsets, i), at(counts, i)), want[i]) << "strip " << i;
            if (i > 0) {
                // With strips of 100 and 40 bytes, the first at 8, the second must start at 108.
                EXPECT_EQ(at(offsets, i), at(offsets, i - 1) + at(counts, i - 1));
            }
        }
    }
}

class RoundTrip : public ::testing::TestWithParam<Format> {};

// Writes images[0] and images[1] with "w" (and the open flags), then
// appends images[2] with "a".
void WriteThreeImages(const std::string &path, const Format &f, const Image images[3],
                      uint32_t flags, const ReportCollector &reports) {
    TIFF *tif = TIFFOpenWith(path.c_str(), "w", flags);
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_TRUE(WriteImage(tif, f, images[0])) << reports.dump();
    ASSERT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
    ASSERT_TRUE(WriteImage(tif, f, images[1])) << reports.dump();
    TIFFClose(tif);
    tif = TIFFOpen(path.c_str(), "a");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_TRUE(WriteImage(tif, f, images[2])) << reports.dump();
    TIFFClose(tif);
}

// Two images written with "w", a third appended with "a": all three read
// back identical, in order.
TEST_P(RoundTrip, EveryRowReadsBackIdentical) {
    const Format f = GetParam();
    TempDir dir;
    ReportCollector reports;
    int32_t blocks = FarBlocksInUse();
    std::string path = dir.path("rt.tif");
    const Image images[] = {{13, 7, 1}, {5, 1, 2}, {29, 10, 3}};

    ASSERT_NO_FATAL_FAILURE(WriteThreeImages(path, f, images, 0, reports));
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    if (HasPlainEncoder(f)) ExpectPlainStrips(path, f, images, 3);

    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ExpectImages(tif, f, images, 3, reports);
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    EXPECT_EQ(FarBlocksInUse(), blocks);
}

// The raw bytes of every strip of every directory, read through the
// library.
std::vector<std::vector<uint8_t>> RawStrips(const std::string &path) {
    std::vector<std::vector<uint8_t>> out;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return out;
    do {
        for (uint32_t s = 0; s < tif->dir.strip_count; s++) {
            std::vector<uint8_t> strip(32767);
            const int16_t n = TIFFReadRawStrip(tif, static_cast<uint16_t>(s), strip.data(),
                                               static_cast<uint16_t>(strip.size()));
            strip.resize(n < 0 ? 0 : static_cast<size_t>(n));
            out.push_back(strip);
        }
    } while (TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    return out;
}

// The same three images in a BigTIFF file, two written with "w" and the
// flag, the third appended with "a": the file stays BigTIFF, its strips are
// the classic file's byte for byte, and every row reads back.
TEST_P(RoundTrip, ABigTiffFileHoldsTheClassicStripsAndReadsBack) {
    const Format f = GetParam();
    TempDir dir;
    ReportCollector reports;
    const Image images[] = {{13, 7, 1}, {5, 1, 2}, {29, 10, 3}};
    const std::string classic = dir.path("classic.tif"), big = dir.path("big.tif");
    for (const std::string &path : {classic, big})
        ASSERT_NO_FATAL_FAILURE(
            WriteThreeImages(path, f, images, path == big ? PAVROT_OPEN_BIGTIFF : 0, reports));
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    const auto strips = RawStrips(big);
    EXPECT_FALSE(strips.empty());
    EXPECT_EQ(strips, RawStrips(classic));

    TIFF *tif = TIFFOpen(big.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    EXPECT_EQ(tif->header.version, 43);
    ExpectImages(tif, f, images, 3, reports);
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
}

// Long rows whose runs and literals reach the encoders' limits, and strips
// larger than the raw buffer: still the plain encoders' bytes, and still
// the rows written.
TEST_P(RoundTrip, LongRowsGiveThePlainEncodersStrips) {
    const Format f = GetParam();
    TempDir dir;
    ReportCollector reports;
    std::string path = dir.path("long.tif");
    Image img{600, 8, 5}; // strips stay within what the reader loads at once
    img.long_runs = true;
    ASSERT_NO_FATAL_FAILURE(WriteImageFile(path, f, img, reports));
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    if (HasPlainEncoder(f)) ExpectPlainStrips(path, f, &img, 1);
    ExpectImageFile(path, f, img, reports);
}

// The wide interface is the same engine: a plane written as one band by
// TIFFWriteRows on a wide handle makes the same file as rows written one by
// one by TIFFWriteScanline, and reads back as one band by TIFFReadRows and
// row by row by TIFFReadScanline.
TEST_P(RoundTrip, TheWideInterfaceWritesTheSameFile) {
    const Format f = GetParam();
    TempDir dir;
    ReportCollector reports;
    const Image img{29, 10, 3};
    const uint32_t size = RowBytes(f, img.width);
    const std::string narrow = dir.path("narrow.tif"), wide = dir.path("wide.tif");
    ASSERT_NO_FATAL_FAILURE(WriteImageFile(narrow, f, img, reports));

    TIFF *tif = TIFFOpenWith(wide.c_str(), "w", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr);
    Describe(tif, f, img);
    for (int s = 0; s < Planes(f); s++) {
        std::vector<uint8_t> band;
        for (int r = 0; r < img.length; r++) {
            auto row = ImageRow(img, size, r, s);
            band.insert(band.end(), row.begin(), row.end());
        }
        ASSERT_EQ(TIFFWriteRows(tif, band.data(), band.size(), 0, img.length, s), 1)
            << reports.dump();
    }
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    EXPECT_EQ(ReadWholeFile(wide), ReadWholeFile(narrow));

    tif = TIFFOpenWith(wide.c_str(), "r", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports.dump();
    for (int s = 0; s < Planes(f); s++) {
        std::vector<uint8_t> got(size_t{size} * img.length);
        ASSERT_EQ(TIFFReadRows(tif, got.data(), got.size(), 0, img.length, s), 1) << reports.dump();
        for (int r = 0; r < img.length; r++)
            ASSERT_TRUE(std::equal(got.begin() + r * size, got.begin() + (r + 1) * size,
                                   ImageRow(img, size, r, s).begin()))
                << "row " << r << " sample " << s;
    }
    TIFFClose(tif);
    ExpectImageFile(wide, f, img, reports);
}

// Every thread count from 1 to 8 decodes the serial read's bytes: the whole
// directory, plane after plane, and a band that starts and ends inside
// strips, on handles of their own.
TEST_P(RoundTrip, ThreadsGiveTheSerialBytes) {
    const Format f = GetParam();
    TempDir dir;
    ReportCollector reports;
    const int32_t blocks = FarBlocksInUse();
    const Image img{29, 10, 3};
    const uint32_t size = RowBytes(f, img.width);
    const std::string path = dir.path("threads.tif");
    ASSERT_NO_FATAL_FAILURE(WriteImageFile(path, f, img, reports));

    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    const size_t plane = size_t{size} * img.length;
    std::vector<uint8_t> serial(plane * Planes(f));
    for (int s = 0; s < Planes(f); s++) {
        ASSERT_EQ(TIFFReadRows(tif, serial.data() + s * plane, plane, 0, img.length, s), 1)
            << reports.dump();
        for (int r = 0; r < img.length; r++)
            ASSERT_TRUE(std::equal(serial.begin() + s * plane + r * size,
                                   serial.begin() + s * plane + (r + 1) * size,
                                   ImageRow(img, size, r, s).begin()))
                << "row " << r << " sample " << s;
    }
    const int last = Planes(f) - 1;
    const uint32_t band_row = 4, band_rows = 5;
    for (uint16_t threads = 1; threads <= 8; threads++) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        std::vector<uint8_t> got(serial.size(), 0xA5);
        ASSERT_EQ(TIFFReadImageThreads(tif, got.data(), got.size(), threads), 1) << reports.dump();
        EXPECT_EQ(got, serial);
        std::vector<uint8_t> band(size_t{size} * band_rows, 0xA5);
        ASSERT_EQ(
            TIFFReadRowsThreads(tif, band.data(), band.size(), band_row, band_rows, last, threads),
            1)
            << reports.dump();
        EXPECT_TRUE(
            std::equal(band.begin(), band.end(), serial.begin() + last * plane + band_row * size));
    }
    TIFFClose(tif);
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
    EXPECT_EQ(FarBlocksInUse(), blocks);
}

std::vector<Format> AllFormats() {
    std::vector<Format> out;
    const int codecs[][2] = {
        {COMPRESSION_NONE, 1},    {COMPRESSION_PACKBITS, 1},      {COMPRESSION_LZW, 1},
        {COMPRESSION_LZW, 2},     {COMPRESSION_ADOBE_DEFLATE, 1}, {COMPRESSION_ADOBE_DEFLATE, 2},
        {COMPRESSION_DEFLATE, 1}, {COMPRESSION_ZSTD, 1},          {COMPRESSION_ZSTD, 2}};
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

// GoogleTest accepts letters, digits and underscores in these names and wants them unique, which
// Name provides for this list.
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
                 {{COMPRESSION_DEFLATE, 2, 16, 3, 1, 0}, {600, 18, 5}},
                 {{COMPRESSION_ZSTD, 1, 8, 1, 1, 0}, {600, 100, 6}},
                 {{COMPRESSION_ZSTD, 2, 16, 3, 1, 0}, {600, 18, 5}}};
    for (const auto &c : cases) {
        const Format &f = c.f;
        const Image &img = c.img;
        SCOPED_TRACE(Name(f));
        TempDir dir;
        ReportCollector reports;
        std::string path = dir.path("big.tif");
        ASSERT_NO_FATAL_FAILURE(WriteImageFile(path, f, img, reports));
        auto chain = ReadChain(ReadWholeFile(path));
        ASSERT_EQ(chain.size(), 1u);
        EXPECT_GT(chain[0].value(TIFFTAG_STRIPBYTECOUNTS), 2u * 8192u);
        ExpectImageFile(path, f, img, reports);
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    }
}

// Rows of noise do not compress: written with the whole image in one strip
// (two strips uncompressed, as a single uncompressed strip is cut up on
// reading), every codec makes strips of far more than the 64512 bytes the
// raw buffer holds, and they read back row for row.
TEST(RoundTripLarge, IncompressibleRowsInStripsLargerThanTheRawBufferReadBack) {
    const struct {
        int compression, predictor, bits, samples;
    } cases[] = {{COMPRESSION_NONE, 1, 8, 3},          {COMPRESSION_NONE, 1, 16, 1},
                 {COMPRESSION_PACKBITS, 1, 8, 3},      {COMPRESSION_LZW, 1, 8, 3},
                 {COMPRESSION_LZW, 2, 16, 3},          {COMPRESSION_ADOBE_DEFLATE, 1, 8, 1},
                 {COMPRESSION_ADOBE_DEFLATE, 2, 8, 3}, {COMPRESSION_DEFLATE, 2, 16, 1},
                 {COMPRESSION_ZSTD, 1, 8, 3},          {COMPRESSION_ZSTD, 2, 16, 1}};
    constexpr int kWidth = 2000, kLength = 40;
    for (const auto &c : cases) {
        const Format f{c.compression, c.predictor, c.bits,
                       c.samples,     1,           c.compression == COMPRESSION_NONE ? 20u : 0u};
        SCOPED_TRACE(Name(f));
        const uint32_t row_bytes = RowBytes(f, kWidth);
        auto noise = [&](int r) {
            std::mt19937 rng(static_cast<uint32_t>(r));
            std::vector<uint8_t> row(row_bytes);
            for (auto &v : row)
                v = static_cast<uint8_t>(rng());
            return row;
        };
        TempDir dir;
        ReportCollector reports;
        std::string path = dir.path("noise.tif");
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        Describe(tif, f, {kWidth, kLength, 0});
        for (int r = 0; r < kLength; r++) {
            auto row = noise(r); // the differencing encoder works in the caller's buffer
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(r), 0), 1)
                << reports.dump();
        }
        TIFFClose(tif);
        tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        ASSERT_EQ(tif->dir.strip_count, c.compression == COMPRESSION_NONE ? 2u : 1u);
        for (uint32_t s = 0; s < tif->dir.strip_count; s++)
            EXPECT_GT(tif->dir.strip_byte_counts[s], 64512u) << "strip " << s;
        std::vector<uint8_t> got(row_bytes);
        for (int r = 0; r < kLength; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, got.data(), static_cast<uint16_t>(r), 0), 1)
                << "row " << r << "\n"
                << reports.dump();
            ASSERT_EQ(got, noise(r)) << "row " << r;
        }
        TIFFClose(tif);
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    }
}

TEST(RoundTripLarge, WholeStripsWrittenEncodedReadBack) {
    for (int compression : {COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_LZW,
                            COMPRESSION_ADOBE_DEFLATE, COMPRESSION_ZSTD}) {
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
        ExpectImageFile(path, f, img, reports);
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
    // Each thread sets its own element, so no lock is needed. The flags start false, and a thread
    // that gives up early just returns and leaves its flag that way.
    bool ok[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            std::string path = dir.path("thread" + std::to_string(t) + ".tif");
            // Width and seed differ by thread, so rows or directories taken from another thread's
            // handle would not match.
            const Image img{40 + t, 30, (uint32_t)t};
            // Repeating the whole write and read gives the threads more chances to overlap.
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
    // All threads must have ended before the flags are read and before the objects they refer to
    // go out of scope.
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_TRUE(ok[t]) << Name(formats[t]);
}

} // namespace

// ---- Fax: 1-bit pages through the fax encoders and back ----

namespace {

struct FaxFormat {
    const char *name;
    uint16_t compression;
    // Written to the file for COMPRESSION_CCITTFAX3 alone; the other rows of the table leave it 0.
    uint32_t options; // Group3Options for T.4
};

// In the options, bit 1 asks for two-dimensional coding and bit 4 for fill bits before the
// end-of-line codes, so 5 asks for both.
constexpr FaxFormat kFaxFormats[] = {
    {"mh", COMPRESSION_CCITTRLE, 0},          {"t4", COMPRESSION_CCITTFAX3, 0},
    {"t4_2d", COMPRESSION_CCITTFAX3, 1},      {"t4_fill", COMPRESSION_CCITTFAX3, 4},
    {"t4_2d_fill", COMPRESSION_CCITTFAX3, 5}, {"t6", COMPRESSION_CCITTFAX4, 0},
};

// FaxCases adds the enumerator's number to the width to choose the photometric value, so a new
// order here changes which cases are run.
enum class Page { White, Black, Alternating, Text, Noise };

const char *PageName(Page p) {
    switch (p) {
    case Page::White:
        return "white";
    case Page::Black:
        return "black";
    case Page::Alternating:
        return "alternating";
    case Page::Text:
        return "text";
    default:
        return "noise";
    }
}

// Pixel (x, y) of a page, true for black.
bool Black(Page p, int x, int y) {
    switch (p) {
    case Page::White:
        return false;
    case Page::Black:
        return true;
    case Page::Alternating: // every run one pixel long, shifted each row
        // Pixel (0, 0) is white and (1, 0) black, and the next row has them the other way round.
        return ((x + y) & 1) != 0;
    case Page::Text: { // lines of glyph-like strokes with margins
        int line = y % 12, col = x % 9;
        // Leaves blank the first 4 columns, the last 12 of every 60 rows, and columns 270 to 359
        // of every 630. This mixes long white runs with the short strokes.
        bool in_text = x > 3 && y % 60 < 48 && (x / 90) % 7 != 3;
        return in_text && line < 8 &&
               (col == 1 || (line == 0 && col < 6) || (line == 4 && col < 4) ||
                ((x / 9 + y / 12) % 3 == 0 && col == 5));
    }
    default: {
        uint32_t h = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u;
        // Folds the high bits into the low ones before the multiplication, so neighbouring pixels
        // do not form a visible pattern.
        h ^= h >> 13;
        // The shift leaves a number from 0 to 7, of which 0, 1 and 2 mean black: about three
        // pixels in eight.
        return ((h * 2246822519u) >> 29) < 3;
    }
    }
}

// A packed row as the file stores it: with PhotometricInterpretation 0 a
// black pixel is a 1 bit, with 1 a 0 bit; bits past the row are 0.
std::vector<uint8_t> FaxRow(Page p, int width, int y, int photometric) {
    std::vector<uint8_t> row(static_cast<size_t>(width + 7) / 8, 0);
    for (int x = 0; x < width; x++)
        if (Black(p, x, y) != (photometric == 1))
            row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    return row;
}

// Everything needed to write a page and to rebuild it for comparison. The page's length is passed
// separately.
struct FaxCase {
    FaxFormat format;
    int width;
    Page page;
    int photometric;
    uint32_t rows_per_strip;
};

// By name: GoogleTest would otherwise print the case's bytes, padding and all.
void PrintTo(const FaxCase &c, std::ostream *out) {
    *out << c.format.name << " width " << c.width << " " << PageName(c.page) << " photometric "
         << c.photometric << " rows per strip " << c.rows_per_strip;
}

class FaxRoundTrip : public ::testing::TestWithParam<FaxCase> {};

// The length is not declared, so the image grows with the rows. A refused row ends the loop, but
// the handle is still closed before false is returned.
bool WriteFaxPage(const std::string &path, const FaxCase &c, int length) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, c.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.format.compression);
    // The options tag belongs to T.4 coding, so the other schemes are written without it.
    if (c.format.compression == COMPRESSION_CCITTFAX3)
        TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, c.format.options);
    bool ok = true;
    for (int y = 0; y < length && ok; y++) {
        auto row = FaxRow(c.page, c.width, y, c.photometric);
        ok = TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(y), 0) == 1;
    }
    TIFFClose(tif);
    return ok;
}

// Reads the first `length` rows of the page open in tif and closes it: each
// is the row written, nothing is reported, and no far-heap block is left.
void ExpectFaxPageReadsBack(TIFF *tif, const FaxCase &c, int length,
                            const ReportCollector &reports) {
    // Sized by the library's own scanline, so reading stays in bounds. A scanline of another size
    // than FaxRow's would fail the comparison of the vectors.
    std::vector<uint8_t> got(static_cast<size_t>(tif->scanline_size));
    for (int y = 0; y < length; y++) {
        ASSERT_EQ(TIFFReadScanline(tif, got.data(), static_cast<uint16_t>(y), 0), 1)
            << "row " << y << "\n"
            << reports.dump();
        ASSERT_EQ(got, FaxRow(c.page, c.width, y, c.photometric)) << "row " << y;
    }
    TIFFClose(tif);
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
    // Counted after the close and against 0, not against an earlier count, so no other handle may
    // be open at this point.
    EXPECT_EQ(FarBlocksInUse(), 0);
}

TEST_P(FaxRoundTrip, EveryRowReadsBackIdentical) {
    const FaxCase c = GetParam();
    // At 5 rows per strip, 23 rows give four full strips and a last one of 3 rows.
    const int length = 23;
    TempDir dir;
    ReportCollector reports;
    std::string path = dir.path("fax.tif");
    ASSERT_TRUE(WriteFaxPage(path, c, length)) << reports.dump();
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    ASSERT_EQ(tif->dir.compression, c.format.compression);
    // Rounded up to whole bytes: width 333 needs (333 + 7) / 8 = 42.
    ASSERT_EQ(tif->scanline_size, (c.width + 7) / 8);
    ExpectFaxPageReadsBack(tif, c, length, reports);
}

// Pages of noise take more bytes coded than plain: in one strip each fax
// scheme writes far more than the raw buffer holds, and it reads back.
TEST(FaxRoundTripLarge, NoisePagesInOneStripLargerThanTheRawBufferReadBack) {
    for (const FaxFormat &f : kFaxFormats) {
        SCOPED_TRACE(f.name);
        // The huge strip height puts all the rows into one strip, which the strip count checked
        // below confirms.
        const FaxCase c{f, 2048, Page::Noise, 0, 0xFFFFFFFFu};
        const int length = 500;
        TempDir dir;
        ReportCollector reports;
        std::string path = dir.path("fax.tif");
        ASSERT_TRUE(WriteFaxPage(path, c, length)) << reports.dump();
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        ASSERT_EQ(tif->dir.strip_count, 1u);
        // The plain page has 256 * 500 = 128000 bytes and the limit is 129024, so this also proves
        // that the noise grew when coded.
        EXPECT_GT(tif->dir.strip_byte_counts[0], 2u * 64512u);
        ExpectFaxPageReadsBack(tif, c, length, reports);
    }
}

// Six schemes, ten widths and five pages make 300 cases. The widths lie on both sides of a byte's
// end and of 64, where fax run lengths start to need a make-up code besides the terminating one.
std::vector<FaxCase> FaxCases() {
    std::vector<FaxCase> out;
    for (const FaxFormat &f : kFaxFormats)
        for (int width : {1, 7, 8, 9, 63, 64, 65, 333, 1728, 2048})
            for (Page page : {Page::White, Page::Black, Page::Alternating, Page::Text, Page::Noise})
                out.push_back({f, width, page, (width + static_cast<int>(page)) % 2,
                               width % 3 == 0   ? 1u
                               : width % 3 == 1 ? 5u
                                                : 0xFFFFFFFFu});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Pages, FaxRoundTrip, ::testing::ValuesIn(FaxCases()),
                         [](const ::testing::TestParamInfo<FaxCase> &p) {
                             // One-strip cases are shown as r0 instead of the ten-digit number,
                             // and no case has a real height of 0 to clash with. T.6 noise at
                             // width 2048 becomes "t6_w2048_noise_pi0_r0".
                             return std::string(p.param.format.name) + "_w" +
                                    std::to_string(p.param.width) + "_" + PageName(p.param.page) +
                                    "_pi" + std::to_string(p.param.photometric) + "_r" +
                                    std::to_string(p.param.rows_per_strip == 0xFFFFFFFFu
                                                       ? 0
                                                       : p.param.rows_per_strip);
                         });

} // namespace
