// tif_zstd_test.cpp - the Zstandard codec: frames of a file from elsewhere, damaged frames,
// frames across raw-buffer windows, differencing, levels and frames written in pieces.
#include <gtest/gtest.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "reports.h"
#include "stream_codec_cases.h"
#include "temp_files.h"
#include "tiff_builder.h"

namespace {

constexpr uint16_t kShort = TIFF_SHORT;

// libzstd itself is the independent writer and reader of the frames here.
std::vector<uint8_t> Zstd(const std::vector<uint8_t> &data, int level = 3, bool checksum = true) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
    const size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
}

// The bytes of a strip that must be whole frames and nothing behind them.
::testing::AssertionResult Unzstd(const std::vector<uint8_t> &strip, std::vector<uint8_t> *out) {
    ZSTD_DCtx *d = ZSTD_createDCtx();
    ZSTD_inBuffer in = {strip.data(), strip.size(), 0};
    out->clear();
    size_t rc = 1;
    while (in.pos < in.size) {
        uint8_t chunk[4096];
        ZSTD_outBuffer o = {chunk, sizeof chunk, 0};
        rc = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(rc)) break;
        out->insert(out->end(), chunk, chunk + o.pos);
    }
    ZSTD_freeDCtx(d);
    if (ZSTD_isError(rc)) return ::testing::AssertionFailure() << ZSTD_getErrorName(rc);
    if (rc != 0) return ::testing::AssertionFailure() << "the strip ends inside a frame";
    return ::testing::AssertionSuccess();
}

// A gzip file read whole (the references of the files from elsewhere).
std::vector<uint8_t> Gunzip(const std::string &path) {
    std::vector<uint8_t> out;
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    uint8_t chunk[16384];
    for (int n; (n = gzread(f, chunk, sizeof chunk)) > 0;)
        out.insert(out.end(), chunk, chunk + n);
    gzclose(f);
    return out;
}

// A tiled RGBA file written elsewhere (one of a cloud-optimised GeoTIFF's
// five levels per directory, tiles of 16 and of 128 pixels, each tile one
// frame): every directory reads as the engine's own decoding of its tiles.
TEST(ZstdDecode, FileFromElsewhereReadsAsItsReferences) {
    const std::string corpus = PAVROT_CORPUS3_DIR "/";
    const std::string file = corpus + "files/cogeotiff__rgba8_cog.tiff";
    // As for the whole corpus's test: a machine without it may say so.
    const char *skip = std::getenv("PAVROT_SKIP_CORPUS3");
    if (skip != nullptr && std::string(skip) == "1" && !FileExists(file)) GTEST_SKIP();
    ASSERT_TRUE(FileExists(file)) << file << " is missing";
    ReportCollector reports;
    TIFF *tif = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    const uint16_t sides[] = {64, 32, 16, 8, 4};
    for (int d = 0; d < 5; d++) {
        SCOPED_TRACE("directory " + std::to_string(d));
        if (d > 0) {
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
        }
        ASSERT_EQ(tif->dir.compression, COMPRESSION_ZSTD);
        ASSERT_EQ(tif->dir.image_width, sides[d]);
        const std::vector<uint8_t> reference =
            Gunzip(corpus + "ref/cogeotiff__rgba8_cog.tiff." + std::to_string(d) + ".raw.gz");
        ASSERT_EQ(reference.size(), size_t{sides[d]} * sides[d] * 4);
        std::vector<uint8_t> rows, row(static_cast<size_t>(tif->scanline_size));
        for (uint16_t r = 0; r < tif->dir.image_length; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << r << "\n" << reports.dump();
            rows.insert(rows.end(), row.begin(), row.end());
        }
        EXPECT_EQ(rows, reference);
    }
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    EXPECT_EQ(FarBlocksInUse(), 0);
}

// A frame whose header asks for a window of 2^log bytes: the content size
// is left out, so only the window descriptor bounds the decoder.
std::vector<uint8_t> WithWindow(const std::vector<uint8_t> &data, int log) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::vector<uint8_t> out(ZSTD_compressBound(data.size()) + 64);
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    ZSTD_outBuffer o = {out.data(), out.size(), 0};
    ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
    EXPECT_EQ(ZSTD_compressStream2(c, &o, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
}

// A damaged middle strip fails the rows it cannot give, with its message;
// the strips around it read normally, and so does the strip itself when it
// is started again.
TEST(ZstdDecode, DamagedStripsFailTheirRowsAndTheNextStripReads) {
    constexpr uint32_t kWidth = 40, kRows = 3;
    const std::vector<uint8_t> middle = Rows(kWidth, 3, kRows);
    const std::vector<uint8_t> good = Zstd(middle);
    // Level 1 over noise gives raw blocks: the frame's bytes map one to
    // one onto rows (header 6 bytes, block header 3).
    const std::vector<uint8_t> noise = RandomBytes(kWidth * kRows, 9);
    const std::vector<uint8_t> raw = Zstd(noise, 1);
    ASSERT_EQ(raw.size(), 6 + 3 + noise.size() + 4) << "not one raw block";
    // A skippable frame: magic, length, bytes that are not looked at.
    const std::vector<uint8_t> skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 9, 9, 9};
    const std::string at3 = "strip 1 at scanline 3";
    const std::vector<MiddleStripCase> cases = {
        {"whole", good, middle, 3, "", ""},
        {"without a checksum", Zstd(middle, 3, false), middle, 3, "", ""},
        {"two frames", Cat(Zstd(Rows(kWidth, 3, 1)), Zstd(Rows(kWidth, 4, 2))), middle, 3, "", ""},
        {"a skippable frame first", Cat(skippable, good), middle, 3, "", ""},
        {"cut inside the second row", Cut(raw, 9 + 60), noise, 1,
         "ZSTDDecode: Strip 1 ends before its Zstandard frame does, at scanline 4", ""},
        {"cut inside the checksum", Cut(raw, raw.size() - 2), noise, 2,
         "ZSTDDecode: Strip 1 ends before its Zstandard frame does, at scanline 5", ""},
        {"empty",
         {},
         middle,
         0,
         "ZSTDDecode: Strip 1 ends before its Zstandard frame does, at scanline 3",
         ""},
        {"not a frame", Poke(good, 0, 0x01), middle, 0,
         "ZSTDDecode: Corrupt Zstandard frame in " + at3 + " (Unknown frame descriptor)", ""},
        {"reserved bit of the header", Poke(good, 4, 0x08), middle, 0,
         "ZSTDDecode: Corrupt Zstandard frame in " + at3 + " (Unsupported frame parameter)", ""},
        {"window too large", WithWindow(middle, 24), middle, 0,
         "ZSTDDecode: Corrupt Zstandard frame in " + at3 +
             " (its window is larger than the 8 MB allowed)",
         ""},
        {"bad checksum", Poke(good, good.size() - 1, 0x01), middle, 2,
         "ZSTDDecode: Corrupt Zstandard frame in strip 1 at scanline 5 (Restored data doesn't "
         "match checksum)",
         ""},
        // Only the checksum can tell: the frame is whole, a raw byte wrong.
        {"changed byte of the last row", Poke(raw, 9 + 100, 0x01), noise, 2,
         "ZSTDDecode: Corrupt Zstandard frame in strip 1 at scanline 5 (Restored data doesn't "
         "match checksum)",
         ""},
        {"block type 3", Poke(raw, 6, 0x06), noise, 0,
         "ZSTDDecode: Corrupt Zstandard frame in " + at3 + " (Data corruption detected)", ""},
        {"frame longer than the strip", Zstd(Rows(kWidth, 3, kRows + 1)), middle, 3, "",
         "ZSTDDecode: Strip 1 holds more data than its 120 bytes"},
        {"frame shorter than the strip", Zstd(Rows(kWidth, 3, kRows - 1)), middle, 2,
         "ZSTDDecode: Not enough data for scanline 5 (decode 40 bytes)", ""},
        {"garbage after the frame", Cat(good, {1, 2, 3, 4, 5}), middle, 3, "",
         "ZSTDDecode: 5 bytes after the Zstandard frame of strip 1"},
    };
    ExpectMiddleStripCases(
        COMPRESSION_ZSTD, kWidth, [](const std::vector<uint8_t> &rows) { return Zstd(rows); },
        cases);
}

// A strip larger than the raw buffer comes in windows: the frame goes on
// across each window's end, wherever in the frame that falls, and its
// checksum is found and checked even when it straddles two windows.
TEST(ZstdDecode, StripsLargerThanTheRawBufferReadThroughWindows) {
    std::vector<WindowedStripCase> cases;
    // Raw blocks of noise.
    AddStripsEndingPastTheWindow([](const std::vector<uint8_t> &d) { return Zstd(d, 1); }, 64000,
                                 &cases);
    ASSERT_EQ(cases.size(), 6u) << "no frame of raw blocks of the sizes wanted";
    // Compressed, several windows long, blocks straddling each boundary.
    std::vector<uint8_t> noisy = RandomBytes(9 * 25000, 5, 200);
    std::vector<uint8_t> big = Zstd(noisy, 19);
    ASSERT_GT(big.size(), 2u * kRawWindow);
    cases.push_back({"three windows", noisy, big, 9, false});
    // Compressed blocks (up to 128 KB of input each) larger than a window,
    // so that a whole window goes into one block without a byte coming out.
    std::vector<uint8_t> grain = RandomBytes(12 * 30000, 6, 64);
    std::vector<uint8_t> blocks = Zstd(grain, 3);
    ASSERT_GT(blocks.size(), 2u * kRawWindow);
    cases.push_back({"blocks larger than a window", grain, blocks, 12, false});
    ExpectWindowedStrips(COMPRESSION_ZSTD, cases, [](uint32_t row) {
        return "ZSTDDecode: Corrupt Zstandard frame in strip 0 at scanline " + std::to_string(row) +
               " (Restored data doesn't match checksum)";
    });
}

// Differences are undone on host values, after 16-bit samples of either
// byte order have been put into the host's; a Predictor the library does not know is refused by
// name.
TEST(ZstdDecode, DifferencingIsUndoneOnHostValuesInEitherByteOrder) {
    constexpr uint32_t kWidth = 7, kLength = 3, kSamples = 3;
    std::vector<uint16_t> values(kWidth * kLength * kSamples);
    for (size_t i = 0; i < values.size(); i++)
        values[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        // Stored: each row's samples differenced against the pixel before,
        // in the file's byte order.
        std::vector<uint8_t> stored;
        for (uint32_t r = 0; r < kLength; r++)
            for (uint32_t i = 0; i < kWidth * kSamples; i++) {
                const size_t at = r * kWidth * kSamples + i;
                const auto v = static_cast<uint16_t>(
                    i < kSamples ? values[at] : values[at] - values[at - kSamples]);
                stored.push_back(static_cast<uint8_t>(big ? v >> 8 : v));
                stored.push_back(static_cast<uint8_t>(big ? v : v >> 8));
            }
        for (uint16_t predictor : {2, 4}) {
            SCOPED_TRACE(predictor);
            TiffBuilder b(big);
            b.entry(TIFFTAG_IMAGEWIDTH, kShort, {kWidth})
                .entry(TIFFTAG_IMAGELENGTH, kShort, {kLength})
                .entry(TIFFTAG_BITSPERSAMPLE, kShort, {16, 16, 16})
                .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {kSamples})
                .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_ZSTD})
                .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {2})
                .entry(TIFFTAG_PREDICTOR, kShort, {predictor})
                .strips({Zstd(stored)});
            TempDir dir;
            const std::string path = dir.path("d.tif");
            b.write(path);
            ReportCollector reports;
            TIFF *tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr) << reports.dump();
            std::vector<uint16_t> row(kWidth * kSamples);
            for (uint16_t r = 0; r < kLength; r++) {
                const int16_t result =
                    TIFFReadScanline(tif, reinterpret_cast<uint8_t *>(row.data()), r, 0);
                if (predictor == 4) {
                    EXPECT_EQ(result, -1);
                    continue;
                }
                ASSERT_EQ(result, 1) << reports.dump();
                EXPECT_TRUE(std::equal(row.begin(), row.end(), values.begin() + r * row.size()))
                    << "row " << r;
            }
            if (predictor == 4) {
                EXPECT_TRUE(reports.has(path, "\"Predictor\" value 4 not supported"))
                    << reports.dump();
            } else {
                EXPECT_TRUE(reports.all().empty()) << reports.dump();
            }
            TIFFClose(tif);
        }
    }
}

// The Zstandard codec driven directly.
struct ZstdHandle : StreamHandle {
    ZstdHandle(uint16_t bits, uint16_t samples, uint16_t predictor, int16_t row_bytes,
               uint16_t rows)
        : StreamHandle(InitZSTD, bits, samples, predictor, row_bytes, rows) {}
};

// Levels are checked, kept across strips and used from the next strip on;
// what each level writes is one whole frame with a checksum, which
// libzstd reads back as the rows.
TEST(ZstdEncode, LevelsAreCheckedAndEachWritesAWholeFrame) {
    constexpr int16_t kRowBytes = 500;
    constexpr uint16_t kRows = 40;
    const std::vector<uint8_t> data = Rows(kRowBytes, 0, kRows);
    ZstdHandle h(8, 1, 1, kRowBytes, kRows);
    ReportCollector reports;
    for (int16_t bad : {0, 20, -2}) {
        EXPECT_EQ(TIFFSetZstdLevel(&h.tif, bad), 0);
        EXPECT_TRUE(reports.has("t.tif", "TIFFSetZstdLevel: Compression level " +
                                             std::to_string(bad) +
                                             " is not 1 to 19 (or -1, the default)"))
            << reports.dump();
    }
    EXPECT_EQ(h.tif.zstd_level, 0) << "a refused level changes nothing";
    reports.clear();
    std::vector<size_t> sizes;
    for (int16_t level : {1, 19, -1}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(TIFFSetZstdLevel(&h.tif, level), 1);
        const std::vector<uint8_t> strip = h.encode(data);
        ASSERT_FALSE(strip.empty()) << reports.dump();
        std::vector<uint8_t> back;
        ASSERT_TRUE(Unzstd(strip, &back));
        EXPECT_EQ(back, data);
        ZSTD_frameHeader header{};
        ASSERT_EQ(ZSTD_getFrameHeader(&header, strip.data(), strip.size()), 0u);
        EXPECT_EQ(header.checksumFlag, 1u);
        sizes.push_back(strip.size());
    }
    EXPECT_LT(sizes[1], sizes[0]) << "level 19 writes less than level 1";
    EXPECT_EQ(h.encode(data).size(), sizes[2]) << "the default is the same each strip";
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

// Through the write side: a strip that outgrows the raw buffer reaches the
// file in pieces and is still one whole frame, and so is a strip whose
// first rows leave the buffer empty; rows read back in order.
TEST(ZstdEncode, StripsFlushedInPiecesAreWholeFrames) {
    for (const bool noisy : {false, true}) {
        SCOPED_TRACE(noisy ? "noise" : "ramp");
        constexpr uint16_t kWidth = 3000, kRows = 60;
        auto row = [&](uint32_t r) { return noisy ? RandomBytes(kWidth, r + 1) : Row(kWidth, r); };
        TempDir dir;
        const std::string path = dir.path("w.tif");
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ZSTD);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t{kRows / 2});
        for (uint16_t r = 0; r < kRows; r++) {
            std::vector<uint8_t> bytes = row(r);
            ASSERT_EQ(TIFFWriteScanline(tif, bytes.data(), r, 0), 1) << reports.dump();
        }
        TIFFClose(tif);
        tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        ASSERT_EQ(tif->dir.strip_count, 2u);
        const std::vector<uint8_t> file = ReadWholeFile(path);
        for (uint32_t s = 0; s < 2; s++) {
            const uint32_t at = tif->dir.strip_offsets[s], n = tif->dir.strip_byte_counts[s];
            if (noisy) {
                EXPECT_GT(n, 64512u) << "strip " << s << " fits the raw buffer";
            }
            std::vector<uint8_t> back;
            ASSERT_TRUE(Unzstd({file.begin() + at, file.begin() + at + n}, &back));
            std::vector<uint8_t> want;
            for (uint32_t r = s * kRows / 2; r < (s + 1) * kRows / 2; r++)
                want = Cat(want, row(r));
            EXPECT_EQ(back, want) << "strip " << s;
        }
        std::vector<uint8_t> got(kWidth);
        for (uint16_t r = 0; r < kRows; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, got.data(), r, 0), 1) << reports.dump();
            ASSERT_EQ(got, row(r)) << "row " << r;
        }
        TIFFClose(tif);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
    }
}

// Decoding without a start, encoding without a block or with a buffer
// too small for the carried byte: refused with a message, never a crash.
TEST(ZstdCodec, RefusalsWithoutAStartABlockOrABuffer) {
    ReportCollector reports;
    ZstdHandle h(8, 1, 1, 10, 1);
    std::vector<uint8_t> row(10, 1);
    EXPECT_EQ(ZSTDDecode(&h.tif, row.data(), 10), 0);
    EXPECT_TRUE(reports.has("t.tif", "ZSTDDecode: Strip 0 was not started")) << reports.dump();
    EXPECT_EQ(ZSTDEncode(&h.tif, row.data(), 10), 0);
    EXPECT_EQ(ZSTDPostEncode(&h.tif), 1) << "nothing opened, nothing to end";
    h.output(1);
    EXPECT_EQ(ZSTDPreEncode(&h.tif), 0);
    EXPECT_TRUE(reports.has("t.tif", "ZSTDPreEncode: Raw buffer too small for a Zstandard frame"))
        << reports.dump();
    h.load(Zstd(row));
    ASSERT_EQ(ZSTDPreDecode(&h.tif), 1) << reports.dump();
    std::vector<uint8_t> got(10);
    EXPECT_EQ(ZSTDDecode(&h.tif, got.data(), 10), 1) << reports.dump();
    EXPECT_EQ(got, row);
}

// One handle encodes, decodes and encodes again, the engines made once and
// kept; each allocation of the state block failing is reported and
// recovered from; nothing is left behind.
TEST(ZstdCodec, OneHandleSwitchesBetweenReadingAndWritingAndSurvivesAFailedBlock) {
    ReportCollector reports;
    const std::vector<uint8_t> data = Rows(100, 0, 4);
    {
        ZstdHandle h(8, 1, 1, 100, 4);
        SetHeapFault(1);
        h.output(1000);
        EXPECT_EQ(ZSTDPreEncode(&h.tif), 0);
        SetHeapFault(0);
        EXPECT_TRUE(reports.has("ZSTDPreEncode", "No space for Zstandard state block"))
            << reports.dump();
        for (int pass = 0; pass < 2; pass++) {
            const std::vector<uint8_t> strip = h.encode(data, 1000);
            ASSERT_FALSE(strip.empty()) << reports.dump();
            h.load(strip);
            ASSERT_EQ(ZSTDPreDecode(&h.tif), 1) << reports.dump();
            std::vector<uint8_t> got(data.size());
            for (size_t at = 0; at < got.size(); at += 100)
                ASSERT_EQ(ZSTDDecode(&h.tif, got.data() + at, 100), 1) << reports.dump();
            EXPECT_EQ(got, data);
        }
    }
    EXPECT_EQ(FarBlocksInUse(), 0);
}

} // namespace
