// codec_contract_test.cpp - the codec-slot contract, run over every codec of the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_codec.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tif_strip.h"

namespace {

// One line per codec (a codec may have more, one per way of using it): the
// compression value and the samples it is tried with.
struct CodecLine {
    const char *name;
    uint16_t compression;
    uint16_t bits;
    uint16_t samples;
    uint16_t predictor;
    // A lossy codec's quality (0: the codec is lossless), and the mean
    // difference per sample it may leave in a row.
    int16_t lossy_quality = 0;
    double mean_loss = 0;
};

void PrintTo(const CodecLine &c, std::ostream *os) {
    *os << c.name;
}

const CodecLine kCodecs[] = {
    {"None", COMPRESSION_NONE, 8, 1, 1},
    {"LZW", COMPRESSION_LZW, 8, 1, 1},
    {"LZWDifferencing", COMPRESSION_LZW, 16, 3, 2},
    {"PackBits", COMPRESSION_PACKBITS, 8, 1, 1},
    {"Deflate", COMPRESSION_ADOBE_DEFLATE, 8, 1, 1},
    {"DeflateDifferencing", COMPRESSION_ADOBE_DEFLATE, 16, 3, 2},
    {"DeflateOldNumber", COMPRESSION_DEFLATE, 8, 3, 2},
    {"ModifiedHuffman", COMPRESSION_CCITTRLE, 1, 1, 1},
    {"FaxGroup3", COMPRESSION_CCITTFAX3, 1, 1, 1},
    {"FaxGroup4", COMPRESSION_CCITTFAX4, 1, 1, 1},
    {"Zstd", COMPRESSION_ZSTD, 8, 1, 1},
    {"ZstdDifferencing", COMPRESSION_ZSTD, 16, 3, 2},
    {"WebPLossless", COMPRESSION_WEBP, 8, 3, 1},
    {"WebPLosslessAlpha", COMPRESSION_WEBP, 8, 4, 1},
    {"WebPLossy", COMPRESSION_WEBP, 8, 3, 1, 90, 30.0},
    // RGB goes in as YCbCr sampled 2 by 2.
    {"JPEGGrey", COMPRESSION_JPEG, 8, 1, 1, 90, 30.0},
    {"JPEGYCbCr", COMPRESSION_JPEG, 8, 3, 1, 90, 30.0},
};

// Decoded bytes against what was written: equal, or for a lossy line within
// its mean loss.  A third of the test rows is noise, which lossy coding
// smooths away (WebP at quality 90 leaves a mean of about 20 in such rows);
// the bound still lies far below what unrelated bytes differ by (85 on
// average), so a codec that lost the picture fails.
bool Matches(const CodecLine &c, const uint8_t *want, const uint8_t *got, size_t n) {
    if (c.lossy_quality == 0) return std::equal(want, want + n, got);
    double sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += std::abs(int{want[i]} - int{got[i]});
    return n == 0 || sum / static_cast<double>(n) <= c.mean_loss;
}

// The lossy settings of a line, for a handle about to write.
void SetQuality(TIFF *tif, const CodecLine &c) {
    if (c.lossy_quality == 0) return;
    if (c.compression == COMPRESSION_JPEG) {
        TIFFSetJPEGQuality(tif, c.lossy_quality);
        return;
    }
    TIFFSetWebPLossless(tif, 0);
    TIFFSetWebPQuality(tif, c.lossy_quality);
}

// Three strips, the last one short, with rows of an odd width.
constexpr uint16_t kWidth = 37;
constexpr uint16_t kLength = 11;
constexpr uint16_t kRowsPerStrip = 4;
constexpr uint16_t kStrips = (kLength + kRowsPerStrip - 1) / kRowsPerStrip;

uint32_t RowBytes(const CodecLine &c) {
    return (static_cast<uint32_t>(c.bits) * kWidth * c.samples + 7) / 8;
}

// Runs, ramps and noise, so that every codec has work of each kind.
std::vector<uint8_t> Row(const CodecLine &c, uint16_t row) {
    std::vector<uint8_t> out(RowBytes(c));
    uint32_t x = 2654435761u * (row + 1u);
    for (size_t i = 0; i < out.size(); i++) {
        x = x * 1103515245u + 12345u;
        switch ((row + i / 12) % 3) {
        case 0:
            out[i] = static_cast<uint8_t>(x >> 24);
            break;
        case 1:
            out[i] = static_cast<uint8_t>(row * 7);
            break;
        default:
            out[i] = static_cast<uint8_t>(i * 5 + row);
            break;
        }
    }
    // Bits past a row's last sample hold no pixel, and fax codecs give them
    // back as 0.
    const uint32_t used = static_cast<uint32_t>(c.bits) * kWidth * c.samples % 8;
    if (used != 0) out.back() &= static_cast<uint8_t>(0xFF << (8 - used));
    return out;
}

std::vector<uint8_t> Rows(const CodecLine &c, uint16_t first, uint16_t count) {
    std::vector<uint8_t> out;
    for (uint16_t r = first; r < first + count; r++) {
        auto row = Row(c, r);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

uint16_t RowsOfStrip(uint16_t strip) {
    uint16_t first = strip * kRowsPerStrip;
    return std::min<uint16_t>(kRowsPerStrip, kLength - first);
}

class CodecContract : public ::testing::TestWithParam<CodecLine> {
  protected:
    void SetUp() override {
        blocks_ = FarBlocksInUse();
        path_ = dir_.path("contract.tif");
        ASSERT_TRUE(Write(path_)) << reports_.dump();
    }
    void TearDown() override {
        if (tif_ != nullptr) TIFFClose(tif_);
        EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
        EXPECT_EQ(FarBlocksInUse(), blocks_) << "a block outlived its handle";
    }

    // A new file for an image of the codec line's samples and codec, its
    // size and strips as given; null when it does not open.
    static TIFF *NewImage(const std::string &path, uint16_t width, uint32_t length,
                          uint32_t rows_per_strip, uint32_t open_flags = 0) {
        const CodecLine &c = GetParam();
        TIFF *tif = TIFFOpenWith(path.c_str(), "w", open_flags);
        if (tif == nullptr) return nullptr;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, c.samples >= 3 ? 2 : 1);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
        TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
        SetQuality(tif, c);
        return tif;
    }

    // pre_encode, encode_row row by row and post_encode, through the
    // scanline writer.
    bool Write(const std::string &path, uint32_t open_flags = 0) {
        const CodecLine &c = GetParam();
        TIFF *tif = NewImage(path, kWidth, kLength, kRowsPerStrip, open_flags);
        if (tif == nullptr) return false;
        bool ok = tif->decode_row != nullptr && tif->encode_row != nullptr;
        for (uint16_t r = 0; ok && r < kLength; r++) {
            auto row = Row(c, r); // an encoder may change the row it is given
            ok = TIFFWriteScanline(tif, row.data(), r, 0) == 1;
        }
        TIFFClose(tif);
        return ok;
    }

    TIFF *Open() {
        tif_ = TIFFOpen(path_.c_str(), "r");
        if (tif_ != nullptr) {
            EXPECT_EQ(tif_->dir.compression, GetParam().compression);
            EXPECT_EQ(static_cast<uint32_t>(tif_->scanline_size), RowBytes(GetParam()));
        }
        return tif_;
    }

    // Reads one row through the scanline reader and compares it.
    ::testing::AssertionResult ReadsRow(uint16_t row) {
        std::vector<uint8_t> got(RowBytes(GetParam()));
        if (TIFFReadScanline(tif_, got.data(), row, 0) != 1)
            return ::testing::AssertionFailure() << "row " << row << ": " << reports_.dump();
        const std::vector<uint8_t> want = Row(GetParam(), row);
        if (!Matches(GetParam(), want.data(), got.data(), want.size()))
            return ::testing::AssertionFailure() << "row " << row << " differs";
        return ::testing::AssertionSuccess();
    }

    TempDir dir_;
    ReportCollector reports_;
    std::string path_;
    TIFF *tif_ = nullptr;
    int32_t blocks_ = 0;
};

TEST_P(CodecContract, EncodesTheSameBytesEachTimeAndDecodesThemRowByRow) {
    std::string again = dir_.path("again.tif");
    ASSERT_TRUE(Write(again)) << reports_.dump();
    EXPECT_EQ(ReadWholeFile(again), ReadWholeFile(path_));

    ASSERT_NE(Open(), nullptr) << reports_.dump();
    EXPECT_EQ(tif_->dir.strip_count, kStrips);
    for (uint16_t r = 0; r < kLength; r++)
        ASSERT_TRUE(ReadsRow(r));
}

// A BigTIFF file holds the strips a classic file does, byte for byte, and
// they decode to the same rows.
TEST_P(CodecContract, ABigTiffFileHoldsTheSameStripsAndRows) {
    const std::string big = dir_.path("big.tif");
    ASSERT_TRUE(Write(big, PAVROT_OPEN_BIGTIFF)) << reports_.dump();
    TIFF *b = TIFFOpen(big.c_str(), "r");
    ASSERT_NE(b, nullptr) << reports_.dump();
    EXPECT_EQ(b->header.version, 43);
    ASSERT_NE(Open(), nullptr) << reports_.dump();
    ASSERT_EQ(b->dir.strip_count, tif_->dir.strip_count);
    for (uint16_t s = 0; s < kStrips; s++) {
        std::vector<uint8_t> want(4096), got(4096);
        const int16_t n = TIFFReadRawStrip(tif_, s, want.data(), 4096);
        ASSERT_GT(n, 0) << reports_.dump();
        ASSERT_EQ(TIFFReadRawStrip(b, s, got.data(), 4096), n) << "strip " << s;
        EXPECT_EQ(got, want) << "strip " << s;
    }
    std::vector<uint8_t> want(RowBytes(GetParam())), got(want.size());
    for (uint16_t r = 0; r < kLength; r++) {
        ASSERT_EQ(TIFFReadScanline(tif_, want.data(), r, 0), 1) << reports_.dump();
        ASSERT_EQ(TIFFReadScanline(b, got.data(), r, 0), 1) << reports_.dump();
        EXPECT_EQ(got, want) << "row " << r;
    }
    TIFFClose(b);
}

TEST_P(CodecContract, DecodesAWholeStripInOneCall) {
    ASSERT_NE(Open(), nullptr) << reports_.dump();
    for (uint16_t s = 0; s < kStrips; s++) {
        SCOPED_TRACE(testing::Message() << "strip " << s);
        auto want = Rows(GetParam(), s * kRowsPerStrip, RowsOfStrip(s));
        std::vector<uint8_t> got(want.size() + 16, 0xEE);
        ASSERT_EQ(TIFFReadEncodedStrip(tif_, s, got.data(), 0xFFFF),
                  static_cast<int16_t>(want.size()))
            << reports_.dump();
        EXPECT_TRUE(Matches(GetParam(), want.data(), got.data(), want.size()));
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<long>(want.size()), got.end(),
                                [](uint8_t b) { return b == 0xEE; }))
            << "bytes beyond the strip were written";
    }
    // The scanline reader starts the strip again after a whole-strip read.
    EXPECT_TRUE(ReadsRow(kRowsPerStrip + 1 < kLength ? kRowsPerStrip : 0));
}

TEST_P(CodecContract, StartsEveryStripInAnyOrder) {
    ASSERT_NE(Open(), nullptr) << reports_.dump();
    for (uint16_t s : {uint16_t{kStrips - 1}, uint16_t{0}, uint16_t{1}, uint16_t{kStrips - 1}}) {
        uint16_t first = s * kRowsPerStrip;
        for (uint16_t r = first; r < first + RowsOfStrip(s); r++)
            ASSERT_TRUE(ReadsRow(r)) << "strip " << s;
    }
}

// A row behind the codec starts the strip again from its first row: every
// codec gets there, and reads on in order from it.
TEST_P(CodecContract, RestartsTheStripForARowBehindTheCurrentOne) {
    ASSERT_NE(Open(), nullptr) << reports_.dump();
    for (uint16_t r : {0, 1, 2, 3, 0, 1, 2, 0})
        ASSERT_TRUE(ReadsRow(r));
    uint16_t last = kRowsPerStrip * (kStrips - 1);
    for (uint16_t r : {last, uint16_t(last + 1), last})
        ASSERT_TRUE(ReadsRow(r));
}

// A codec with a seek slot skips rows forward within the strip; one without
// refuses, and the strip still reads on in order after the refusal.
TEST_P(CodecContract, SeeksAheadWithinAStripWhereItCan) {
    ASSERT_NE(Open(), nullptr) << reports_.dump();
    ASSERT_TRUE(ReadsRow(0));
    if (tif_->seek != nullptr) {
        EXPECT_TRUE(ReadsRow(3));
        EXPECT_TRUE(ReadsRow(1));                 // a restart, then a skip
        EXPECT_TRUE(ReadsRow(kRowsPerStrip + 2)); // a skip at the start of a strip
        return;
    }
    std::vector<uint8_t> got(RowBytes(GetParam()));
    EXPECT_EQ(TIFFReadScanline(tif_, got.data(), 3, 0), -1);
    EXPECT_TRUE(reports_.has(path_, "Compression algorithm does not support random access"))
        << reports_.dump();
    reports_.clear();
    EXPECT_TRUE(ReadsRow(1));
}

// One encode_row call and one decode_row call move a whole strip of more
// than 64 KB, far past what 16 bits count: the slots take wide counts, and
// the uncompressed strip is larger than the raw buffer, so the read comes
// through its windows.  A count past what one call can take is refused.
TEST_P(CodecContract, MovesAStripOfMoreThanSixteenBitsInOneCall) {
    const CodecLine &c = GetParam();
    // Rows as wide as a scanline may be, five of them in the strip.
    const uint16_t width = static_cast<uint16_t>(
        c.bits == 1 ? 65528 : PAVROT_MAX_SCANLINE_BYTES / (c.bits / 8u * c.samples) / 2 * 2);
    const uint32_t row_bytes = (uint32_t{c.bits} * c.samples * width + 7) / 8;
    const uint16_t rows = static_cast<uint16_t>(c.bits == 1 ? 13 : 5);
    const uint32_t total = row_bytes * rows;
    ASSERT_GT(total, 65535u);
    std::vector<uint8_t> image(total);
    for (uint32_t i = 0; i < total; i++)
        image[i] = static_cast<uint8_t>(c.bits == 1 ? (i / 700 % 3 == 0 ? 0xFF : 0) : i * 7 / 3);

    const std::string path = dir_.path("wide_call.tif");
    // A second strip keeps the reader from cutting the first, uncompressed,
    // into strips of a row each.
    TIFF *tif = NewImage(path, width, rows + 1u, rows);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(WriteSetup(tif, nullptr), 1) << reports_.dump();
    // The output buffer as the scanline writer makes it, at most 64 KB:
    // smaller than the strip, so that the encoders flush within the call.
    ASSERT_EQ(OutputBufferSetup(tif, nullptr), 1) << reports_.dump();
    ASSERT_LT(tif->raw_buffer_size, total);
    tif->flags |= TIFF_BUFFER_READY;
    tif->current_strip = 0;
    ASSERT_TRUE(tif->pre_encode == nullptr || tif->pre_encode(tif)) << reports_.dump();
    std::vector<uint8_t> spoilt = image; // an encoder may change what it is given
    EXPECT_EQ(tif->encode_row(tif, spoilt.data(), int64_t{total}), 1) << reports_.dump();
    EXPECT_EQ(tif->encode_row(tif, spoilt.data(), int64_t{CODEC_MAX_CALL_BYTES} + 1), -1)
        << "a count past one call's reach was taken";
    EXPECT_EQ(reports_.errors().size(), 1u) << reports_.dump();
    reports_.clear();
    EXPECT_EQ(TIFFFlushData(tif), 1) << reports_.dump();
    TIFFClose(tif);

    TIFF *in = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(in, nullptr) << reports_.dump();
    std::vector<uint8_t> got(total + 16, 0xEE);
    ASSERT_EQ(FillStrip(in, ImageLayoutOf(in), 0), 1) << reports_.dump();
    EXPECT_EQ(in->decode_row(in, got.data(), int64_t{total}), 1) << reports_.dump();
    EXPECT_TRUE(Matches(c, image.data(), got.data(), image.size()));
    EXPECT_TRUE(std::all_of(got.begin() + total, got.end(), [](uint8_t b) { return b == 0xEE; }));
    TIFFClose(in);
}

// cleanup may run any number of times; the codec then starts the next
// strip afresh, and closing releases everything.
TEST_P(CodecContract, CleanupTwiceReleasesTheStateAndTheNextStripStartsAfresh) {
    ASSERT_NE(Open(), nullptr) << reports_.dump();
    ASSERT_TRUE(ReadsRow(0));
    if (tif_->cleanup != nullptr) {
        tif_->cleanup(tif_);
        tif_->cleanup(tif_);
        EXPECT_EQ(tif_->codec_state, nullptr);
    }
    EXPECT_TRUE(ReadsRow(kRowsPerStrip));
    EXPECT_TRUE(ReadsRow(0));
}

// The same on the write side: a codec cleaned up twice in the middle of a
// strip leaves nothing behind when the handle is closed.
TEST_P(CodecContract, CleanupTwiceWhileWritingLeavesNoBlock) {
    const CodecLine &c = GetParam();
    TIFF *tif = TIFFOpen(dir_.path("cleanup.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    auto row = Row(c, 0);
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), 1) << reports_.dump();
    if (tif->cleanup != nullptr) {
        tif->cleanup(tif);
        tif->cleanup(tif);
        EXPECT_EQ(tif->codec_state, nullptr);
    }
    TIFFClose(tif);
    // Whatever closing made of the cut stream is not part of the contract.
    reports_.clear();
}

// An encoder asked for a row while the handle has no output buffer (the
// scanline writer always sets one up first) fails with a message instead of
// writing through the missing buffer.
TEST_P(CodecContract, EncodingWithoutAnOutputBufferFails) {
    const CodecLine &c = GetParam();
    TIFF *tif = TIFFOpen(dir_.path("nobuffer.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    ASSERT_EQ(tif->raw_buffer, nullptr);
    auto row = Row(c, 0);
    const bool started = tif->pre_encode == nullptr || tif->pre_encode(tif) != 0;
    if (started) {
        EXPECT_LE(tif->encode_row(tif, row.data(), static_cast<int16_t>(row.size())), 0);
    }
    EXPECT_FALSE(reports_.errors().empty());
    reports_.clear();
    tif->mode = 0; // nothing of this image is to be flushed
    TIFFClose(tif);
}

INSTANTIATE_TEST_SUITE_P(Registry, CodecContract, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<CodecLine> &p) {
                             return std::string(p.param.name);
                         });

// A codec added to the registry without a line above is not tested: fail.
// Old-style JPEG is read only, so it has no round trip: tif_ojpeg_test reads
// it against the engine decoding the same streams.
TEST(CodecContractLines, EveryRegistryEntryHasALine) {
    BindCompressionSchemes();
    for (const TIFFCodecScheme &entry : CompressionSchemeTable) {
        if (entry.scheme == COMPRESSION_OLD_JPEG) continue;
        bool listed = std::any_of(std::begin(kCodecs), std::end(kCodecs), [&](const CodecLine &c) {
            return c.compression == entry.scheme;
        });
        EXPECT_TRUE(listed) << "compression " << entry.scheme << " has no line in kCodecs";
    }
}

} // namespace
