// tif_lzw_encode_test.cpp - LZW encoding: exact streams, width steps and the end code, clears,
// round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "codec_fixtures.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_lzw.h"
#include "tif_strip.h"

namespace {

// Encodes data as one strip in rows of row_size bytes (the caller's copy
// is what the encoder may change).
std::vector<uint8_t> Encode(CodecHandle &h, std::vector<uint8_t> &data, int16_t row_size) {
    h.tif.scanline_size = row_size;
    EXPECT_EQ(LZWPreEncode(&h.tif), 1);
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(row_size)) {
        size_t n = std::min(data.size() - at, static_cast<size_t>(row_size));
        EXPECT_EQ(LZWEncode(&h.tif, data.data() + at, static_cast<int16_t>(n)), 1);
    }
    EXPECT_EQ(LZWPostEncode(&h.tif), 1);
    return h.pending();
}

std::vector<uint8_t> EncodeFresh(std::vector<uint8_t> data, int16_t row_size = 0) {
    CodecHandle h;
    h.output(60000);
    return Encode(h, data,
                  row_size > 0 ? row_size : static_cast<int16_t>(std::max<size_t>(data.size(), 1)));
}

TEST(LzwEncode, ExampleStripsAreByteExact) {
    struct Case {
        std::vector<uint8_t> in, out;
    } cases[] = {
        {{1, 2, 3}, {0x80, 0x00, 0x40, 0x40, 0x38, 0x08}},
        {{7, 7, 7, 7}, {0x80, 0x01, 0xE0, 0x40, 0x78, 0x08}},
        {{}, {0x80, 0x80}}, // an empty strip holds the end code alone
    };
    for (const auto &c : cases) {
        CodecHandle h;
        h.output(100);
        std::vector<uint8_t> in = c.in;
        EXPECT_EQ(Encode(h, in, 16), c.out);
        EXPECT_EQ(h.tif.raw_count, static_cast<int32_t>(c.out.size()));
        // Ending the stream again (a second flush of the same strip) adds nothing.
        EXPECT_EQ(LZWPostEncode(&h.tif), 1);
        EXPECT_EQ(h.pending(), c.out);
    }
}

// The end code follows the width the reader will use after the last
// pending code, which steps one code earlier than the encoder's own: the
// 254 bytes 0..253 leave next_code at 511 and need a 10-bit end code.
TEST(LzwEncode, EndCodeComesAtTheReadersWidth) {
    {
        std::vector<uint8_t> in(254);
        for (size_t i = 0; i < in.size(); i++)
            in[i] = static_cast<uint8_t>(i);
        StrictLzwResult r = StrictLzwRead(EncodeFresh(in));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes, in);
        EXPECT_EQ(r.codes.back(), std::make_pair(257u, 10u));
        EXPECT_EQ(r.codes[r.codes.size() - 2].second, 9u); // the last data code is still 9 bits
    }
    // Every strip length around the steps at 511, 1023 and 2047, and noise.
    std::vector<uint8_t> noise = RandomBytes(9000, 7);
    for (size_t n = 1; n < noise.size(); n += (n < 300 ? 1 : 37)) {
        std::vector<uint8_t> in(noise.begin(), noise.begin() + static_cast<long>(n));
        StrictLzwResult r = StrictLzwRead(EncodeFresh(in));
        ASSERT_TRUE(r.ok) << "length " << n << ": " << r.error;
        ASSERT_EQ(r.bytes, in) << "length " << n;
    }
}

TEST(LzwEncode, WidthGrowsAfterCode511IsAssigned) {
    std::vector<uint8_t> in(600);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<uint8_t>(i * 7 % 256);
    StrictLzwResult r = StrictLzwRead(EncodeFresh(in));
    ASSERT_TRUE(r.ok) << r.error;
    // After the clear: 254 codes of 9 bits, then 10 bits.
    ASSERT_GT(r.codes.size(), 256u);
    EXPECT_EQ(r.codes[254].second, 9u);
    EXPECT_EQ(r.codes[255].second, 10u);
}

// Noise fills the table before the first ratio check: a 12-bit clear code
// at next_code 4094, then 9-bit codes again.  Data whose ratio falls at a
// check is cleared at the width in force.
TEST(LzwEncode, TableIsClearedWhenFullAndWhenTheRatioFalls) {
    {
        std::vector<uint8_t> in = RandomBytes(7000, 3);
        StrictLzwResult r = StrictLzwRead(EncodeFresh(in));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes, in);
        auto clear = std::find(r.codes.begin() + 1, r.codes.end(), std::make_pair(256u, 12u));
        ASSERT_NE(clear, r.codes.end());
        EXPECT_EQ(clear - r.codes.begin(), 1 + 4094 - 258); // behind 3836 data codes
        EXPECT_EQ((clear + 1)->second, 9u);
        ASSERT_FALSE(r.clears.empty());
        EXPECT_EQ(r.clears[0], 4093u);
    }
    {
        std::vector<uint8_t> in(20000, 9);
        std::vector<uint8_t> tail = RandomBytes(12000, 5, 4);
        in.insert(in.end(), tail.begin(), tail.end());
        StrictLzwResult r = StrictLzwRead(EncodeFresh(in, 8000));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes, in);
        // A clear before the table is full can only come from a ratio check.
        EXPECT_TRUE(std::any_of(r.clears.begin(), r.clears.end(),
                                [](unsigned next) { return next < 4093; }));
    }
}

// A ratio check can fall on the code after which the reader steps up a
// width; the clear code it writes must then be as wide as the reader reads.
TEST(LzwEncode, RatioClearAtAWidthStepComesAtTheReadersWidth) {
    std::vector<uint8_t> in(18500, 9);
    std::vector<uint8_t> tail = RandomBytes(11500, 5, 6);
    in.insert(in.end(), tail.begin(), tail.end());
    StrictLzwResult r = StrictLzwRead(EncodeFresh(in, 8000));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, in);
    EXPECT_TRUE(
        std::any_of(r.clears.begin(), r.clears.end(), [](unsigned next) { return next < 4093; }));
}

TEST(LzwEncode, DifferencingIsAppliedToTheCallersRows) {
    {
        CodecHandle h(8, 3, 2);
        h.output(200);
        std::vector<uint8_t> rows = {10, 20, 30, 11, 21, 31, 5, 6, 7, 7, 8, 9};
        std::vector<uint8_t> strip = Encode(h, rows, 6);
        std::vector<uint8_t> diffs = {10, 20, 30, 1, 1, 1, 5, 6, 7, 2, 2, 2};
        EXPECT_EQ(rows, diffs);
        StrictLzwResult r = StrictLzwRead(strip);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.bytes, diffs);
    }
    {
        CodecHandle h(16, 3, 2);
        h.output(200);
        std::vector<uint16_t> values = {0x00FF, 0x1000, 0xFFFF, 0x0100, 0x1001, 0x0001};
        std::vector<uint8_t> rows(12);
        std::memcpy(rows.data(), values.data(), 12);
        Encode(h, rows, 12);
        std::memcpy(values.data(), rows.data(), 12);
        EXPECT_EQ(values, (std::vector<uint16_t>{0x00FF, 0x1000, 0xFFFF, 0x0001, 0x0001, 0x0002}));
    }
}

// The encoder's rules restated plainly, with an ordered map for the string
// table, for one strip fed at once (rows make no difference to the codes).
std::vector<uint8_t> ReferenceEncode(const std::vector<uint8_t> &in) {
    BitWriter w;
    std::map<uint32_t, unsigned> table;
    unsigned width = 9, limit = 511, next = 258;
    int64_t bytes_in = 0, bits_out = 0, check_at = 10000, best = 0;
    auto put = [&](unsigned code, unsigned bits) {
        w.put(code, bits);
        bits_out += bits;
    };
    auto clear = [&] {
        // At the width the reader has reached after the last entry.
        unsigned bits = width + (next > limit && width < 12 ? 1 : 0);
        best = 0;
        table.clear();
        next = 258;
        put(256, bits);
        width = 9, limit = 511;
    };
    int ent = -1;
    for (uint8_t c : in) {
        bytes_in++;
        if (ent < 0) {
            put(256, width);
            ent = c;
            continue;
        }
        uint32_t key = static_cast<uint32_t>(c) << 12 | static_cast<uint32_t>(ent);
        auto found = table.find(key);
        if (found != table.end()) {
            ent = static_cast<int>(found->second);
            continue;
        }
        put(static_cast<unsigned>(ent), width);
        ent = c;
        table[key] = next++;
        if (next == 4094) {
            clear();
            continue;
        }
        if (bytes_in >= check_at) {
            check_at = bytes_in + 10000;
            int64_t ratio = bytes_in > 0x7FFFFF ? bytes_in / std::max<int64_t>(bits_out >> 8, 1)
                                                : bytes_in * 256 / std::max<int64_t>(bits_out, 1);
            if (ratio > best)
                best = ratio;
            else
                clear();
        }
        if (next > limit) limit = (1u << ++width) - 1;
    }
    unsigned eoi = width;
    if (ent >= 0) {
        put(static_cast<unsigned>(ent), width);
        if (next > (1u << width) - 2 && width < 12) eoi++;
    }
    put(257, eoi);
    return w.bytes();
}

// Where a string sits in the encoder's table must not matter: a string
// missed by a lookup still decodes, so only the exact stream shows it.
// Data that fills the table, data cleared by ratio checks and data with
// few symbols and long strings, each against the plain restatement.
TEST(LzwEncode, StreamsMatchAPlainEncoderWithAnOrderedTable) {
    std::vector<uint8_t> falling(20000, 9);
    std::vector<uint8_t> tail = RandomBytes(12000, 5, 4);
    falling.insert(falling.end(), tail.begin(), tail.end());
    std::vector<uint8_t> ramp;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 512; x++)
            ramp.push_back(static_cast<uint8_t>((x + y) / 8));
    struct Case {
        const char *name;
        std::vector<uint8_t> in;
    } cases[] = {
        {"noise", RandomBytes(30000, 21)},
        {"image", ImageLikeBytes(40000, 22)},
        {"few symbols", RandomBytes(40000, 23, 3)},
        {"ramp", ramp},
        {"ratio falls", falling},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> want = ReferenceEncode(c.in);
        ASSERT_LT(want.size(), 60000u); // one raw buffer, no flush
        EXPECT_EQ(EncodeFresh(c.in, 1000), want);
    }
}

// Encode in rows, then decode the strip in the same rows: every predictor
// and sample width the codec supports, on noise and on image-like data.
TEST(LzwEncode, RoundTripsThroughTheDecoder) {
    struct Case {
        uint16_t bits, samples, predictor;
        int16_t row;
    } cases[] = {{8, 1, 1, 100},  {8, 3, 2, 300},  {8, 4, 2, 64},
                 {16, 1, 2, 200}, {16, 3, 2, 600}, {1, 1, 1, 13}};
    for (const auto &c : cases) {
        for (int kind = 0; kind < 2; kind++) {
            SCOPED_TRACE(testing::Message() << c.bits << "-bit x" << c.samples << " predictor "
                                            << c.predictor << (kind ? " noise" : " image"));
            std::vector<uint8_t> image =
                kind ? RandomBytes(24000, c.row) : ImageLikeBytes(24000, c.row);
            image.resize(image.size() / static_cast<size_t>(c.row) * static_cast<size_t>(c.row));
            CodecHandle h(c.bits, c.samples, c.predictor);
            h.output(60000);
            std::vector<uint8_t> work = image;
            std::vector<uint8_t> strip = Encode(h, work, c.row);
            ASSERT_TRUE(StrictLzwRead(strip).ok);
            // A second strip on the same block starts afresh and gives the same bytes.
            h.output(60000);
            work = image;
            EXPECT_EQ(Encode(h, work, c.row), strip);

            h.load(strip);
            ReportCollector reports;
            ASSERT_EQ(LZWPreDecode(&h.tif), 1);
            std::vector<uint8_t> row(static_cast<size_t>(c.row));
            for (size_t at = 0; at < image.size(); at += row.size()) {
                ASSERT_EQ(LZWDecode(&h.tif, row.data(), c.row), 1) << reports.dump();
                ASSERT_TRUE(
                    std::equal(row.begin(), row.end(), image.begin() + static_cast<long>(at)))
                    << "row at " << at;
            }
        }
    }
}

TEST(LzwEncode, WritesNewStyleAfterDecodingAnOldStyleStrip) {
    CodecHandle h;
    ReportCollector reports;
    h.load(BitWriter(true).put(256, 9).put(1, 9).put(257, 9).bytes());
    ASSERT_EQ(LZWPreDecode(&h.tif), 1);
    ASSERT_TRUE(static_cast<LZWStateBlock *>(h.tif.codec_state)->state_flags & LZW_OLD_STYLE);
    h.output(100);
    std::vector<uint8_t> in = {1, 2, 3};
    EXPECT_EQ(Encode(h, in, 3), (std::vector<uint8_t>{0x80, 0x00, 0x40, 0x40, 0x38, 0x08}));
}

TEST(LzwEncode, FailuresWithoutABlockOrABuffer) {
    int32_t before = FarBlocksInUse();
    {
        CodecHandle h;
        ReportCollector reports;
        h.output(100);
        uint8_t row[3] = {1, 2, 3};
        EXPECT_EQ(LZWEncode(&h.tif, row, 3), 0); // no block yet
        SetHeapFault(1);
        EXPECT_EQ(LZWPreEncode(&h.tif), 0);
        ClearFaults();
        EXPECT_TRUE(reports.has("LZWPreEncode", "No space for LZW state block")) << reports.dump();
        EXPECT_EQ(h.tif.codec_state, nullptr);
        EXPECT_EQ(h.tif.raw_count, 0);
    }
    {
        CodecHandle h(8, 1, 3);
        ReportCollector reports;
        h.output(100);
        EXPECT_EQ(LZWPreEncode(&h.tif), 0);
        EXPECT_TRUE(reports.has("t.tif", "\"Predictor\" value 3 not supported")) << reports.dump();
    }
    {
        // A buffer too small to hold a code behind a carried byte is refused
        // rather than overrun.
        CodecHandle h;
        ReportCollector reports;
        h.output(3);
        EXPECT_EQ(LZWPreEncode(&h.tif), 0);
        EXPECT_EQ(reports.errors().size(), 1u) << reports.dump();
    }
    EXPECT_EQ(FarBlocksInUse(), before);
}

// Through the write side: a strip whose codes outgrow the raw buffer is
// written in pieces, the partly filled byte carried to the front of the
// buffer each time, and reads back row by row.
TEST(LzwEncode, StripsFlushedInPiecesReadBack) {
    TempDir dir;
    std::string path = dir.path("lzw.tif");
    const uint16_t width = 900, length = 60;
    std::vector<uint8_t> image = RandomBytes(size_t{width} * length, 11, 64);
    ASSERT_TRUE(WriteGray8(path, width, length, COMPRESSION_LZW, uint32_t{40}, image));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(tif->dir.strip_count, 2u);
    EXPECT_GT(tif->dir.strip_byte_counts[0], 8192u); // more than one raw buffer
    std::vector<uint8_t> row(width);
    for (uint16_t r = 0; r < length; r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << "row " << r;
        ASSERT_TRUE(
            std::equal(row.begin(), row.end(), image.begin() + static_cast<long>(r) * width));
    }
    // Within a strip rows come in order only; a strip's first row always reads.
    ReportCollector reports;
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 2, 0), -1);
    EXPECT_TRUE(reports.has("Compression algorithm does not support random access"))
        << reports.dump();
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1);
    EXPECT_TRUE(std::equal(row.begin(), row.end(), image.begin()));
    TIFFClose(tif);
}

} // namespace
