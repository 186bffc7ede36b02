// tif_deflate_test.cpp - the Deflate codec: zlib streams read row by row and written whole,
// damaged streams, differencing, levels, and failures of memory and file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "reports.h"
#include "stream_codec_cases.h"
#include "temp_files.h"
#include "tiff_builder.h"

namespace {

// zlib itself is the independent writer and reader of the streams here.
std::vector<uint8_t> Zlib(const std::vector<uint8_t> &data, int level = 6) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level),
              Z_OK);
    out.resize(size);
    return out;
}

// The bytes of a stream that must be one whole zlib stream and nothing
// behind it.
::testing::AssertionResult Unzlib(const std::vector<uint8_t> &stream, std::vector<uint8_t> *out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return ::testing::AssertionFailure() << "inflateInit";
    z.next_in = const_cast<Bytef *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    out->clear();
    int rc = Z_OK;
    while (rc == Z_OK) {
        uint8_t chunk[4096];
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out->insert(out->end(), chunk, chunk + (sizeof chunk - z.avail_out));
    }
    uInt left = z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return ::testing::AssertionFailure() << "inflate says " << rc;
    if (left != 0) return ::testing::AssertionFailure() << left << " bytes follow the stream";
    return ::testing::AssertionSuccess();
}

// A stream that needs a preset dictionary, which TIFF has no way to give.
std::vector<uint8_t> WithDictionary(const std::vector<uint8_t> &data) {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 6), Z_OK);
    const Bytef dictionary[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(deflateSetDictionary(&z, dictionary, sizeof dictionary), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// An 8-bit grey Deflate image whose strips are the bytes given.
TiffBuilder GrayFile(uint32_t width, uint32_t length, uint32_t rows_per_strip,
                     const std::vector<std::vector<uint8_t>> &strips) {
    return GrayStrips(COMPRESSION_ADOBE_DEFLATE, width, length, rows_per_strip, strips);
}

// The Deflate codec driven directly.
struct DeflateHandle : StreamHandle {
    DeflateHandle(uint16_t bits, uint16_t samples, uint16_t predictor, int16_t row_bytes,
                  uint16_t rows)
        : StreamHandle(InitDeflate, bits, samples, predictor, row_bytes, rows) {}
};

// A damaged middle strip fails the rows it cannot give, with its message;
// the strips around it read normally, and so does the strip itself when it
// is started again.
TEST(DeflateDecode, DamagedStripsFailTheirRowsAndTheNextStripReads) {
    constexpr uint32_t kWidth = 40, kRows = 3;
    const std::vector<uint8_t> middle = Rows(kWidth, 3, kRows);
    const std::vector<uint8_t> good = Zlib(middle);
    // Stored (level 0): bytes of the stream map one to one onto rows.
    const std::vector<uint8_t> stored = Zlib(middle, 0);
    // A header with this first byte and a valid header check.
    auto header = [](std::vector<uint8_t> v, uint8_t cmf) {
        v[0] = cmf;
        v[1] = static_cast<uint8_t>(v[1] & 0xE0);
        v[1] = static_cast<uint8_t>(v[1] + (31 - (cmf * 256 + v[1]) % 31) % 31);
        return v;
    };
    const std::vector<MiddleStripCase> cases = {
        {"whole", good, middle, 3, "", ""},
        {"cut inside the second row", Cut(stored, 2 + 5 + 60), middle, 1,
         "DeflateDecode: Strip 1 ends before its zlib stream does, at scanline 4", ""},
        {"cut inside the checksum", Cut(good, good.size() - 2), middle, 2,
         "DeflateDecode: Strip 1 ends before its zlib stream does, at scanline 5", ""},
        {"empty",
         {},
         middle,
         0,
         "DeflateDecode: Strip 1 ends before its zlib stream does, at scanline 3",
         ""},
        {"bad header check", Poke(good, 1, 0x01), middle, 0,
         "DeflateDecode: Corrupt zlib stream in strip 1 at scanline 3 (incorrect header check)",
         ""},
        {"window too large", header(good, 0x88), middle, 0,
         "DeflateDecode: Corrupt zlib stream in strip 1 at scanline 3 (invalid window size)", ""},
        {"not deflate", header(good, 0x79), middle, 0,
         "DeflateDecode: Corrupt zlib stream in strip 1 at scanline 3 (unknown compression "
         "method)",
         ""},
        {"preset dictionary", WithDictionary(middle), middle, 0,
         "DeflateDecode: Corrupt zlib stream in strip 1 at scanline 3 (asks for a preset "
         "dictionary)",
         ""},
        {"invalid block type",
         {0x78, 0x9C, 0x07, 0x00, 0x00},
         middle,
         0,
         "DeflateDecode: Corrupt zlib stream in strip 1 at scanline 3 (invalid block type)",
         ""},
        {"bad checksum", Poke(good, good.size() - 1, 0x01), middle, 2,
         "DeflateDecode: Corrupt zlib stream in strip 1 at scanline 5 (incorrect data check)", ""},
        // Only the checksum can tell: the stream is whole, a stored byte wrong.
        {"changed byte of the last row", Poke(stored, 2 + 5 + 100, 0x01), middle, 2,
         "DeflateDecode: Corrupt zlib stream in strip 1 at scanline 5 (incorrect data check)", ""},
        {"stream longer than the strip", Zlib(Rows(kWidth, 3, kRows + 1)), middle, 3, "",
         "DeflateDecode: Strip 1 holds more data than its 120 bytes"},
        {"stream shorter than the strip", Zlib(Rows(kWidth, 3, kRows - 1)), middle, 2,
         "DeflateDecode: Not enough data for scanline 5 (decode 40 bytes)", ""},
        {"garbage after the stream", Cat(good, {1, 2, 3, 4, 5}), middle, 3, "",
         "DeflateDecode: 5 bytes after the zlib stream of strip 1"},
    };
    ExpectMiddleStripCases(
        COMPRESSION_ADOBE_DEFLATE, kWidth,
        [](const std::vector<uint8_t> &rows) { return Zlib(rows); }, cases);
}

// What zlib's own streaming inflater makes of a strip read row by row: the
// rows it fills, and why it stops (its message, or "" for a stream that
// ends too early or is cut off).
struct ZlibRows {
    std::vector<std::vector<uint8_t>> rows;
    std::string why;
};

ZlibRows InflateRows(const std::vector<uint8_t> &stream, size_t row_bytes, size_t rows) {
    ZlibRows out;
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<Bytef *>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    for (size_t r = 0; r < rows && rc == Z_OK; r++) {
        std::vector<uint8_t> row(row_bytes);
        z.next_out = row.data();
        z.avail_out = static_cast<uInt>(row_bytes);
        while (z.avail_out > 0 && rc == Z_OK)
            rc = inflate(&z, Z_NO_FLUSH);
        // With the last row the stream must end, checksum and all; one that
        // goes on past the rows only gets a warning.
        if (r + 1 == rows && z.avail_out == 0 && rc == Z_OK) {
            uint8_t none;
            z.next_out = &none;
            z.avail_out = 0;
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_BUF_ERROR) rc = z.avail_in > 0 ? Z_OK : Z_BUF_ERROR;
        }
        if (z.avail_out == 0 && (rc == Z_OK || rc == Z_STREAM_END)) out.rows.push_back(row);
        if (rc == Z_DATA_ERROR) out.why = z.msg;
    }
    inflateEnd(&z);
    return out;
}

// Strips of 8 KB and more are inflated whole; one damaged anywhere is
// inflated again row by row, so that the rows before the damage, and the
// message, are those zlib's streaming gives: a byte changed at several
// places (wrong bytes that only the checksum finds, broken codes), the
// stream cut off, the checksum wrong.  The strips around it, and the strip
// read again, behave the same.
TEST(DeflateDecode, DamageAnywhereInAWholeStripGivesTheStreamingRowsAndMessage) {
    constexpr uint32_t kWidth = 512, kRows = 16;
    const std::vector<uint8_t> good = Zlib(Rows(kWidth, kRows, kRows));
    const size_t n = good.size();
    struct Damage {
        std::string what;
        std::vector<uint8_t> strip;
    };
    std::vector<Damage> damages;
    for (size_t at : {size_t{2}, size_t{3}, n / 5, n / 3, n / 2, 2 * n / 3, n - 6, n - 5, n - 1}) {
        for (uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            std::vector<uint8_t> v = good;
            v[at] ^= x;
            damages.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(x), v});
        }
    }
    for (size_t keep : {size_t{2}, n / 2, n - 4, n - 1}) {
        std::vector<uint8_t> v(good.begin(), good.begin() + static_cast<long>(keep));
        damages.push_back({"cut to " + std::to_string(keep) + " bytes", v});
    }
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        const ZlibRows want = InflateRows(d.strip, kWidth, kRows);
        TempDir dir;
        std::string path = dir.path("d.tif");
        GrayFile(kWidth, 3 * kRows, kRows,
                 {Zlib(Rows(kWidth, 0, kRows)), d.strip, Zlib(Rows(kWidth, 2 * kRows, kRows))})
            .write(path);
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        std::vector<uint8_t> row(kWidth);
        for (int pass = 0; pass < 2; pass++) {
            reports.clear();
            for (uint16_t r = 0; r < 3 * kRows; r++) {
                const int16_t result = TIFFReadScanline(tif, row.data(), r, 0);
                if (r < kRows || r >= 2 * kRows) {
                    ASSERT_EQ(result, 1) << "row " << r;
                    EXPECT_EQ(row, Row(kWidth, r)) << "row " << r;
                } else if (r - kRows < want.rows.size()) {
                    ASSERT_EQ(result, 1) << "row " << r << "\n" << reports.dump();
                    EXPECT_EQ(row, want.rows[r - kRows]) << "row " << r;
                } else {
                    EXPECT_EQ(result, -1) << "row " << r;
                }
            }
            if (want.rows.size() == kRows) {
                EXPECT_TRUE(reports.errors().empty()) << reports.dump();
                continue;
            }
            // One report for the row where zlib stops, in zlib's words.
            ASSERT_FALSE(reports.errors().empty());
            const std::string first = reports.errors()[0].message;
            const std::string at = "scanline " + std::to_string(kRows + want.rows.size());
            EXPECT_NE(first.find(at), std::string::npos) << reports.dump();
            if (!want.why.empty()) {
                EXPECT_NE(first.find("(" + want.why + ")"), std::string::npos) << reports.dump();
            }
        }
        TIFFClose(tif);
    }
}

// A strip larger than the raw buffer comes in windows: the stream goes on
// across each window's end, wherever in the stream that falls, and its
// checksum is found and checked even when it straddles two windows.
TEST(DeflateDecode, StripsLargerThanTheRawBufferReadThroughWindows) {
    std::vector<WindowedStripCase> cases;
    // Stored streams.
    AddStripsEndingPastTheWindow([](const std::vector<uint8_t> &d) { return Zlib(d, 0); }, 64400,
                                 &cases);
    ASSERT_EQ(cases.size(), 6u) << "no stored stream of the sizes wanted";
    // Compressed, several windows long.
    std::vector<uint8_t> noisy = RandomBytes(9 * 25000, 5, 200);
    std::vector<uint8_t> big = Zlib(noisy);
    ASSERT_GT(big.size(), 3u * kRawWindow);
    cases.push_back({"three windows", noisy, big, 9, false});
    ExpectWindowedStrips(COMPRESSION_ADOBE_DEFLATE, cases, [](uint32_t row) {
        return "DeflateDecode: Corrupt zlib stream in strip 0 at scanline " + std::to_string(row) +
               " (incorrect data check)";
    });
}

// A tiny strip that inflates to tens of megabytes: its rows come out, and
// reading them takes only as much of the stream as they need.
TEST(DeflateDecode, AStripThatExpandsHugelyCostsOnlyItsRows) {
    constexpr uint32_t kWidth = 1000, kRows = 3;
    z_stream z{};
    ASSERT_EQ(deflateInit(&z, 9), Z_OK);
    std::vector<uint8_t> zeros(1 << 20), bomb(60000);
    z.next_out = bomb.data();
    z.avail_out = static_cast<uInt>(bomb.size());
    for (int mb = 0; mb < 40; mb++) {
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(zeros.size());
        ASSERT_EQ(deflate(&z, mb == 39 ? Z_FINISH : Z_NO_FLUSH), mb == 39 ? Z_STREAM_END : Z_OK);
        ASSERT_EQ(z.avail_in, 0u);
    }
    bomb.resize(z.total_out);
    deflateEnd(&z);
    ASSERT_GT(bomb.size(), 30000u);

    TempDir dir;
    std::string path = dir.path("bomb.tif");
    GrayFile(kWidth, kRows, kRows, {bomb}).write(path);
    ReportCollector reports;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> row(kWidth, 0xAA);
    for (uint16_t r = 0; r < kRows; r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << reports.dump();
        EXPECT_EQ(row, std::vector<uint8_t>(kWidth, 0));
    }
    // 3000 bytes of zeros take a few bytes of the stream, not 40 MB of it.
    EXPECT_GT(tif->raw_count, static_cast<int32_t>(bomb.size()) - 64);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    EXPECT_TRUE(reports.has("DeflateDecode: Strip 0 holds more data than its 3000 bytes"))
        << reports.dump();
    TIFFClose(tif);
}

// Interop streams differ in how their writers flush: a stream made of many
// small blocks, with sync and full flushes between rows and an empty stored
// block, reads like one written at once.
TEST(DeflateDecode, StreamsOfManyBlocksAndFlushes) {
    const std::vector<uint8_t> rows = Rows(50, 0, 6);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> stream(4096);
    z.next_out = stream.data();
    z.avail_out = static_cast<uInt>(stream.size());
    const int flushes[] = {Z_SYNC_FLUSH,    Z_FULL_FLUSH, Z_BLOCK,
                           Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FINISH};
    for (int r = 0; r < 6; r++) {
        z.next_in = const_cast<Bytef *>(rows.data() + 50 * r);
        z.avail_in = 50;
        ASSERT_GE(deflate(&z, flushes[r]), Z_OK);
    }
    stream.resize(z.total_out);
    deflateEnd(&z);

    DeflateHandle h(8, 1, 1, 50, 6);
    ReportCollector reports;
    h.load(stream);
    std::vector<uint8_t> got;
    EXPECT_EQ(h.decode_rows(&got), 6) << reports.dump();
    EXPECT_EQ(got, rows);
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

// Differences are undone row by row on host values, after 16-bit samples
// of either byte order have been put into the host's.
TEST(DeflateDecode, DifferencingIsUndoneOnHostValuesRowByRow) {
    {
        // Two rows in one call, as a whole-strip read makes it: each row is
        // summed on its own.
        DeflateHandle h(8, 3, 2, 6, 2);
        h.load(Zlib({10, 20, 30, 1, 1, 1, 5, 6, 7, 2, 2, 2}));
        ASSERT_EQ(DeflatePreDecode(&h.tif), 1);
        std::vector<uint8_t> out(12);
        ASSERT_EQ(DeflateDecode(&h.tif, out.data(), 12), 1);
        EXPECT_EQ(out, (std::vector<uint8_t>{10, 20, 30, 11, 21, 31, 5, 6, 7, 7, 8, 9}));
    }
    for (bool swab : {false, true}) {
        SCOPED_TRACE(swab ? "other byte order" : "host byte order");
        const std::vector<uint8_t> stored =
            Bytes16({0x00FF, 0x1000, 0xFFFF, 0x0001, 0x0001, 0x0002}, swab);
        DeflateHandle h(16, 3, 2, 12, 1);
        if (swab) h.tif.flags |= TIFF_SWAB;
        h.load(Zlib(stored));
        std::vector<uint8_t> got;
        ASSERT_EQ(h.decode_rows(&got), 1);
        std::vector<uint16_t> values(6);
        std::memcpy(values.data(), got.data(), 12);
        // A carry crosses from the low byte to the high byte.
        EXPECT_EQ(values, (std::vector<uint16_t>{0x00FF, 0x1000, 0xFFFF, 0x0100, 0x1001, 0x0001}));
    }
}

// Rows of wide integers and of floats, as other writers store them: a
// float row's bytes grouped by significance (most significant first) and
// differenced byte by byte, the same in a file of either byte order; a
// wide integer row summed after its samples are put into host order.  The
// encoder makes the same bytes from the values.
TEST(DeflateCodec, WideAndFloatingPointDifferencingKnownRows) {
    struct Case {
        const char *what;
        uint16_t bits;
        uint16_t samples;
        uint16_t predictor;
        std::vector<uint8_t> stored;  // as in the file (big-endian for the swapped cases)
        std::vector<uint64_t> values; // the samples, in host order, each of bits
    };
    const std::vector<Case> cases = {
        {"half floats 1.0 2.0", 16, 1, 3, {0x3C, 0x04, 0xC0, 0x00}, {0x3C00, 0x4000}},
        {"24-bit floats", 24, 1, 3, {0x3F, 0x01, 0xC0, 0x00, 0x00, 0x00}, {0x3F0000, 0x400000}},
        {"floats 1.0 2.0",
         32,
         1,
         3,
         {0x3F, 0x01, 0x40, 0x80, 0x00, 0x00, 0x00, 0x00},
         {0x3F800000, 0x40000000}},
        {"float pixels of two samples",
         32,
         2,
         3,
         {0x3F, 0xC0, 0x00, 0x80, 0x41, 0xC0, 0x40, 0x00, 0x40, 0x00, 0, 0, 0, 0, 0, 0},
         {0x3F800000, 0xC0000000, 0x3FC00000, 0x40000000}},
        {"doubles 1.0 2.0",
         64,
         1,
         3,
         {0x3F, 0x01, 0xB0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {0x3FF0000000000000, 0x4000000000000000}},
        {"32-bit integers",
         32,
         1,
         2,
         {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1},
         {0xFF, 0xFE, 0xFF}},
        {"64-bit integers",
         64,
         1,
         2,
         {0,    0,    0,    0,    0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF,
          0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0,    0,    1,    2},
         {1, 0, 0x102}},
    };
    for (const Case &c : cases) {
        const size_t width = c.bits / 8;
        std::vector<uint8_t> host(c.values.size() * width);
        for (size_t i = 0; i < c.values.size(); i++)
            std::memcpy(host.data() + i * width, &c.values[i], width); // little-endian host
        for (bool swab : {false, true}) {
            SCOPED_TRACE(std::string(c.what) +
                         (swab ? ", big-endian file" : ", little-endian file"));
            std::vector<uint8_t> stored = c.stored;
            // The integer cases are written big-endian; a little-endian
            // file holds each sample's bytes the other way round.
            if (c.predictor == 2 && !swab)
                for (size_t at = 0; at < stored.size(); at += width)
                    std::reverse(stored.begin() + static_cast<std::ptrdiff_t>(at),
                                 stored.begin() + static_cast<std::ptrdiff_t>(at + width));
            const auto row = static_cast<int16_t>(host.size());
            {
                DeflateHandle h(c.bits, c.samples, c.predictor, row, 1);
                if (swab) h.tif.flags |= TIFF_SWAB;
                h.load(Zlib(stored));
                std::vector<uint8_t> got;
                ASSERT_EQ(h.decode_rows(&got), 1);
                EXPECT_EQ(got, host);
            }
            DeflateHandle h(c.bits, c.samples, c.predictor, row, 1);
            if (swab) h.tif.flags |= TIFF_SWAB;
            std::vector<uint8_t> plain;
            ASSERT_TRUE(Unzlib(h.encode(host), &plain));
            EXPECT_EQ(plain, stored);
        }
    }
}

// The encoder takes differences of host values, then writes the samples in
// the file's byte order; the stream is one whole zlib stream.
TEST(DeflateEncode, StreamsHoldDifferencesInTheFileByteOrder) {
    {
        DeflateHandle h(8, 3, 2, 6, 1);
        std::vector<uint8_t> plain;
        ASSERT_TRUE(Unzlib(h.encode({10, 20, 30, 11, 21, 31}), &plain));
        EXPECT_EQ(plain, (std::vector<uint8_t>{10, 20, 30, 1, 1, 1}));
    }
    for (bool swab : {false, true}) {
        SCOPED_TRACE(swab ? "other byte order" : "host byte order");
        const std::vector<uint16_t> values = {0x1234, 0x1235, 0xABCD, 0x0001};
        std::vector<uint8_t> row(8);
        std::memcpy(row.data(), values.data(), 8);
        DeflateHandle h(16, 1, 2, 8, 1);
        if (swab) h.tif.flags |= TIFF_SWAB;
        std::vector<uint8_t> plain;
        ASSERT_TRUE(Unzlib(h.encode(row), &plain));
        EXPECT_EQ(plain, Bytes16({0x1234, 0x0001, 0x9998, 0x5434}, swab));
    }
}

TEST(DeflateEncode, LevelsAreCheckedAndTakeEffectFromTheNextStrip) {
    CodecHandle bare;
    ReportCollector reports;
    for (int16_t level : {0, 10, -2}) {
        SCOPED_TRACE(level);
        ASSERT_EQ(TIFFSetDeflateLevel(&bare.tif, 3), 1);
        reports.clear();
        EXPECT_EQ(TIFFSetDeflateLevel(&bare.tif, level), 0);
        EXPECT_TRUE(reports.has("t.tif", "TIFFSetDeflateLevel: Compression level " +
                                             std::to_string(level) +
                                             " is not 1 to 9 (or -1, the default)"))
            << reports.dump();
        EXPECT_EQ(bare.tif.deflate_level, 3) << "a refused level changes nothing";
    }

    reports.clear();
    // Image-like rows that levels 1 and 9 compress differently.
    const std::vector<uint8_t> data = ImageLikeBytes(20000, 3);
    DeflateHandle h(8, 1, 1, 1000, 20);
    const std::vector<uint8_t> by_default = h.encode(data);
    ASSERT_EQ(TIFFSetDeflateLevel(&h.tif, 1), 1);
    const std::vector<uint8_t> fast = h.encode(data);
    ASSERT_EQ(TIFFSetDeflateLevel(&h.tif, 9), 1);
    const std::vector<uint8_t> small = h.encode(data);
    ASSERT_EQ(TIFFSetDeflateLevel(&h.tif, 6), 1);
    const std::vector<uint8_t> six = h.encode(data);
    ASSERT_EQ(TIFFSetDeflateLevel(&h.tif, -1), 1);
    EXPECT_EQ(h.encode(data), by_default) << "back to the default, and the same bytes again";
    EXPECT_EQ(six, by_default) << "the default is level 6";
    EXPECT_LT(small.size(), fast.size());
    for (const auto *s : {&by_default, &fast, &small}) {
        std::vector<uint8_t> plain;
        EXPECT_TRUE(Unzlib(*s, &plain));
        EXPECT_EQ(plain, data);
    }
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
}

// A strip of at most one heap block is gathered and compressed whole by
// libdeflate, whose streams declare a 32 KB window; a larger one goes to
// zlib row by row, whose streams declare 16 KB.  At every level each strip
// is one whole stream of its rows (flushed in pieces when it does not fit
// the raw buffer, as noise does not), and the rows read back.
TEST(DeflateEncode, WholeStripsGoToLibdeflateTheRestToZlib) {
    const struct Case {
        const char *what;
        uint16_t width;
        uint32_t rows_per_strip;
        bool noise;
        uint8_t first_byte, last_first_byte; // of the full strips, of the last
    } cases[] = {
        {"8 KB strips", 512, 16, false, 0x78, 0x78},
        {"strips of a heap block", 1000, 65, false, 0x78, 0x78},
        {"strips larger than a heap block", 1000, 66, false, 0x68, 0x68},
        {"noise", 512, 16, true, 0x78, 0x78},
    };
    for (const Case &c : cases) {
        for (int16_t level : {1, 6, 9}) {
            SCOPED_TRACE(std::string(c.what) + ", level " + std::to_string(level));
            const uint16_t length = static_cast<uint16_t>(c.rows_per_strip * 2 + 3);
            std::vector<uint8_t> image;
            for (uint16_t r = 0; r < length; r++) {
                auto row = c.noise ? RandomBytes(c.width, r) : Row(c.width, r);
                image.insert(image.end(), row.begin(), row.end());
            }
            TempDir dir;
            const std::string path = dir.path("w.tif");
            ReportCollector reports;
            TIFF *tif = TIFFOpen(path.c_str(), "w");
            ASSERT_NE(tif, nullptr);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
            ASSERT_EQ(TIFFSetDeflateLevel(tif, level), 1);
            std::vector<uint8_t> row(c.width);
            for (uint16_t r = 0; r < length; r++) {
                std::copy_n(image.begin() + long{r} * c.width, c.width, row.begin());
                ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1) << reports.dump();
            }
            TIFFClose(tif);
            EXPECT_TRUE(reports.all().empty()) << reports.dump();

            tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr) << reports.dump();
            ASSERT_EQ(tif->dir.strip_count, 3u);
            const std::vector<uint8_t> file = ReadWholeFile(path);
            const size_t strip_bytes = size_t{c.width} * c.rows_per_strip;
            for (uint16_t s = 0; s < 3; s++) {
                const auto at = file.begin() + tif->dir.strip_offsets[s];
                std::vector<uint8_t> raw(at, at + tif->dir.strip_byte_counts[s]), plain;
                ASSERT_GT(raw.size(), 2u);
                EXPECT_EQ(raw.front(), s < 2 ? c.first_byte : c.last_first_byte) << "strip " << s;
                ASSERT_TRUE(Unzlib(raw, &plain)) << "strip " << s;
                const size_t from = s * strip_bytes;
                EXPECT_TRUE(
                    std::equal(plain.begin(), plain.end(), image.begin() + long(from),
                               image.begin() + long(std::min(image.size(), from + strip_bytes))))
                    << "strip " << s;
            }
            ASSERT_TRUE(ReadsAsGray8(tif, c.width, length, image));
            TIFFClose(tif);
        }
    }
}

// Through the write side: a strip that outgrows the raw buffer reaches the
// file in pieces and is still one whole stream; rows read back in order.
TEST(DeflateEncode, StripsFlushedInPiecesAreWholeStreams) {
    TempDir dir;
    std::string path = dir.path("deflate.tif");
    const uint16_t width = 900, length = 60;
    std::vector<uint8_t> image = RandomBytes(size_t{width} * length, 11);
    ASSERT_TRUE(WriteGray8(path, width, length, COMPRESSION_DEFLATE, uint32_t{40}, image));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(tif->dir.compression, COMPRESSION_DEFLATE);
    ASSERT_EQ(tif->dir.strip_count, 2u);
    EXPECT_GT(tif->dir.strip_byte_counts[0], 3u * 8192u); // several raw buffers
    // (Strips this large are beyond what the raw-strip reader returns.)
    const std::vector<uint8_t> file = ReadWholeFile(path);
    for (uint16_t s = 0; s < 2; s++) {
        const auto at = file.begin() + tif->dir.strip_offsets[s];
        std::vector<uint8_t> raw(at, at + tif->dir.strip_byte_counts[s]), plain;
        EXPECT_TRUE(Unzlib(raw, &plain)) << "strip " << s;
        EXPECT_TRUE(
            std::equal(plain.begin(), plain.end(), image.begin() + s * 40 * width,
                       image.begin() + std::min<size_t>(image.size(), (s + 1) * 40 * width)));
    }
    ASSERT_TRUE(ReadsAsGray8(tif, width, length, image));
    ExpectRowsInOrderOnly(tif, width, image);
    TIFFClose(tif);
}

// What a handle holds while it writes or reads a Deflate image is the
// engine's state and the raw buffer: an image four times as tall takes the
// same (beyond the strip arrays), and the engine's share stays within what
// zlib's settings ask for.
TEST(DeflateCodec, MemoryHeldDoesNotGrowWithTheImage) {
    constexpr uint16_t kWidth = 1000;
    TempDir dir;
    int64_t writing[2] = {}, reading[2] = {};
    for (int tall = 0; tall < 2; tall++) {
        const uint16_t length = tall ? 256 : 64;
        const std::vector<uint8_t> image = ImageLikeBytes(size_t{kWidth} * length, 9);
        const std::string path = dir.path("tall" + std::to_string(tall) + ".tif");
        FarResetPeakBytes();
        int64_t before = FarPeakBytes();
        ASSERT_TRUE(WriteGray8(path, kWidth, length, COMPRESSION_ADOBE_DEFLATE, 16, image));
        writing[tall] = FarPeakBytes() - before;

        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        FarResetPeakBytes();
        before = FarPeakBytes();
        std::vector<uint8_t> row(kWidth);
        for (uint16_t r = 0; r < length; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << reports.dump();
            ASSERT_TRUE(std::equal(row.begin(), row.end(), image.begin() + long{r} * kWidth));
        }
        reading[tall] = FarPeakBytes() - before;
        TIFFClose(tif);
    }
    // Writing grows only by the strip arrays: for each of the 12 more
    // strips, two 8-byte values and the record's two 4-byte copies.
    EXPECT_EQ(writing[1], writing[0] + 12 * 24);
    EXPECT_EQ(reading[1], reading[0]);
    // Deflating: a window of 2 x 16 KB, its chain and hash heads, the
    // pending output and a state of about 6 KB; with the handle, the
    // directory and an 8 KB raw buffer; and for whole strips a strip buffer
    // and libdeflate's output, each a little over the strip's 16,000 bytes.
    EXPECT_LT(writing[0], 4 * 32768 + 6144 + 16384 + 16384 + 2 * 16384);
    // Inflating: a 32 KB window and a state of about 7 KB, beside a raw
    // buffer of the largest strip; or a strip buffer in place of the window.
    EXPECT_LT(reading[0], 32768 + 8192 + 16384 + 4096);
}

// One handle encodes, decodes and encodes again: the engine is switched
// each time, and nothing is left behind.
TEST(DeflateCodec, OneHandleSwitchesBetweenReadingAndWriting) {
    int32_t before = FarBlocksInUse();
    {
        const std::vector<uint8_t> data = Rows(64, 0, 4);
        DeflateHandle h(8, 1, 1, 64, 4);
        std::vector<uint8_t> stream = h.encode(data);
        h.load(stream);
        std::vector<uint8_t> got;
        EXPECT_EQ(h.decode_rows(&got), 4);
        EXPECT_EQ(got, data);
        EXPECT_EQ(h.encode(data), stream);
        h.load(stream);
        EXPECT_EQ(h.decode_rows(&got), 4);
        EXPECT_EQ(got, data);
    }
    EXPECT_EQ(FarBlocksInUse(), before);
}

TEST(DeflateCodec, RefusalsWithoutAStartABlockOrABuffer) {
    {
        DeflateHandle h(8, 1, 1, 3, 1);
        ReportCollector reports;
        h.load(Zlib({1, 2, 3}));
        uint8_t row[3] = {1, 2, 3};
        EXPECT_EQ(DeflateDecode(&h.tif, row, 3), 0);
        EXPECT_TRUE(reports.has("t.tif", "DeflateDecode: Strip 0 was not started"))
            << reports.dump();
        EXPECT_EQ(DeflateEncode(&h.tif, row, 3), 0) << "no stream was opened";
        EXPECT_EQ(DeflatePostEncode(&h.tif), 1) << "nothing to end";
    }
    for (const RefusedPredictor &c : kRefusedPredictors) {
        SCOPED_TRACE(c.message);
        DeflateHandle h(c.bits, 1, c.predictor, 3, 1);
        ReportCollector reports;
        h.load(Zlib({1, 2, 3}));
        EXPECT_EQ(DeflatePreDecode(&h.tif), 0);
        EXPECT_TRUE(reports.has("t.tif", c.message)) << reports.dump();
        uint8_t row[3];
        EXPECT_EQ(DeflateDecode(&h.tif, row, 3), 0) << "a refused start decodes nothing";
        reports.clear();
        h.output(100);
        EXPECT_EQ(DeflatePreEncode(&h.tif), 0);
        EXPECT_TRUE(reports.has("t.tif", c.message)) << reports.dump();
    }
    {
        DeflateHandle h(8, 1, 1, 3, 1);
        ReportCollector reports;
        h.output(1);
        EXPECT_EQ(DeflatePreEncode(&h.tif), 0);
        EXPECT_TRUE(
            reports.has("t.tif", "DeflatePreEncode: Raw buffer too small for a zlib stream"))
            << reports.dump();
    }
}

// Every allocation of a strip's decoding and encoding, failed in turn: the
// step that needed it fails with a report, nothing leaks, and the same
// handle works once memory is back.
TEST(DeflateCodec, EachAllocationFailingIsReportedAndRecovered) {
    const std::vector<uint8_t> data = Rows(300, 0, 4);
    const std::vector<uint8_t> stream = Zlib(data);
    for (bool encoding : {false, true}) {
        int failures = 0;
        bool last_clean = false;
        for (int32_t n = 1; n <= 12; n++) {
            SCOPED_TRACE(std::string(encoding ? "encoding" : "decoding") + ", allocation " +
                         std::to_string(n));
            int32_t before = FarBlocksInUse();
            {
                DeflateHandle h(8, 1, 1, 300, 4);
                ReportCollector reports;
                std::vector<uint8_t> got;
                bool ok;
                SetHeapFault(n);
                if (encoding) {
                    got = h.encode(data);
                    ok = !got.empty();
                } else {
                    h.load(stream);
                    ok = h.decode_rows(&got) == 4;
                }
                ClearFaults();
                if (!ok) {
                    failures++;
                    EXPECT_FALSE(reports.errors().empty()) << "a failure must be reported";
                } else {
                    EXPECT_TRUE(reports.all().empty()) << reports.dump();
                }
                // The handle recovers: all works now.
                if (encoding) {
                    std::vector<uint8_t> plain;
                    EXPECT_TRUE(Unzlib(h.encode(data), &plain));
                    EXPECT_EQ(plain, data);
                } else {
                    h.load(stream);
                    EXPECT_EQ(h.decode_rows(&got), 4);
                    EXPECT_EQ(got, data);
                }
                last_clean = ok;
            }
            EXPECT_EQ(FarBlocksInUse(), before);
        }
        // Decoding needs the block and the inflater: a strip buffer that
        // cannot be had leaves the strip to the inflater, whose window then
        // comes; encoding needs the block and the deflater's five.
        EXPECT_EQ(failures, encoding ? 6 : 2);
        EXPECT_TRUE(last_clean);
    }
}

// Reading a Deflate file with each allocation and each file access failing
// in turn: the failed row is reported, nothing leaks, and the rows that do
// come out are right.
TEST(DeflateCodec, ReadingThroughFaultsOfMemoryAndFile) {
    constexpr uint32_t kWidth = 200;
    TempDir dir;
    // Three small strips, and one strip stored so large that it comes in
    // two windows.
    const struct {
        const char *what;
        uint32_t length;
        TiffBuilder file;
    } files[] = {
        {"three strips", 6,
         GrayFile(kWidth, 6, 2,
                  {Zlib(Rows(kWidth, 0, 2)), Zlib(Rows(kWidth, 2, 2)), Zlib(Rows(kWidth, 4, 2))})},
        {"one strip in two windows", 400,
         GrayFile(kWidth, 400, 400, {Zlib(Rows(kWidth, 0, 400), 0)})},
    };
    enum Seam { Heap, FileError, FileShort };
    for (const auto &f : files) {
        std::string path = dir.path("faults.tif");
        f.file.write(path);
        for (Seam seam : {Heap, FileError, FileShort}) {
            int failed_runs = 0;
            bool last_clean = false;
            for (int32_t n = 1; n <= 40; n++) {
                SCOPED_TRACE(std::string(f.what) + ", seam " + std::to_string(seam) + " n " +
                             std::to_string(n));
                ReportCollector reports;
                TIFF *tif = TIFFOpen(path.c_str(), "r");
                ASSERT_NE(tif, nullptr);
                if (seam == Heap)
                    SetHeapFault(n);
                else
                    SetFileFault(n, seam == FileShort ? FILE_FAULT_SHORT : FILE_FAULT_ERROR);
                bool all_ok = true;
                std::vector<uint8_t> row(kWidth);
                for (uint16_t r = 0; r < f.length; r++) {
                    bool ok = TIFFReadScanline(tif, row.data(), r, 0) == 1;
                    if (ok) {
                        EXPECT_EQ(row, Row(kWidth, r)) << "row " << r;
                    }
                    all_ok &= ok;
                }
                TIFFClose(tif);
                ClearFaults();
                EXPECT_EQ(FarBlocksInUse(), 0);
                EXPECT_EQ(!all_ok, !reports.errors().empty()) << reports.dump();
                failed_runs += !all_ok;
                last_clean = all_ok;
            }
            EXPECT_GT(failed_runs, 0);
            EXPECT_TRUE(last_clean) << "faults still hit at the end of the sweep";
        }
    }
}

} // namespace
