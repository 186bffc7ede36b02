// tif_lzw_encode_test.cpp - LZW encoding: exact streams, width steps and the end code, clears,
// round trips.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec_fixtures.h"
#include "plain_encoders.h"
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

// The ratio check on its own: a ratio that improved is kept and the next
// check set 10000 bytes on; one that did not clears the table with a clear
// code at the width in force.  Large inputs use the ratio of the shifted
// bit count, which cannot overflow.
TEST(LzwEncode, RatioCheckKeepsABetterRatioAndClearsOnAWorseOne) {
    struct Case {
        int32_t bytes_in;
        uint32_t bits_out;
        int32_t best_before;
        int32_t best_after; // 0: the table was cleared
    };
    const Case cases[] = {
        {1000, 4000, 10, 64},             // 1000 * 256 / 4000
        {1000, 4000, 64, 0},              // no better than the best: clear
        {0x800000, 0x100000, 100, 0x800}, // 0x800000 / (0x100000 >> 8)
        {0x800000, 0x100000, 0x800, 0},
        {500, 0, 1000, 0x7FFFFFFF}, // nothing written yet counts as the best ratio
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bytes_in << " bytes in, " << c.bits_out << " bits out");
        CodecHandle h;
        h.output(1000);
        ASSERT_EQ(LZWPreEncode(&h.tif), 1);
        LZWStateBlock *sp = LZWState(&h.tif);
        sp->u.enc.bytes_in = c.bytes_in;
        sp->u.enc.bits_out = c.bits_out;
        sp->u.enc.best_ratio = c.best_before;
        sp->code_width = 10;
        sp->next_code = 700;
        sp->width_limit = 1023;
        LZWCheckRatio(&h.tif);
        EXPECT_EQ(sp->u.enc.check_at, c.bytes_in + RATIO_CHECK_INTERVAL);
        EXPECT_EQ(sp->u.enc.best_ratio, c.best_after);
        if (c.best_after != 0) {
            EXPECT_EQ(sp->bit_offset, 0) << "no code written";
            EXPECT_EQ(sp->next_code, 700);
        } else {
            // Code 256 in 10 bits, most significant bit first: 01000000 00.
            ASSERT_EQ(sp->bit_offset, 10);
            EXPECT_EQ(h.tif.raw_buffer[0], 0x40);
            EXPECT_EQ(h.tif.raw_buffer[1] & 0xC0, 0);
            EXPECT_EQ(sp->next_code, CODE_FIRST_FREE);
            EXPECT_EQ(sp->code_width, 9);
        }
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
        std::vector<uint8_t> want = plain::Lzw(c.in);
        ASSERT_LT(want.size(), 60000u); // one raw buffer, no flush
        EXPECT_EQ(EncodeFresh(c.in, 1000), want);
    }
}

// Data of many kinds: strings of two bytes (noise), short and long strings,
// a table that fills, ratio checks that clear it, and long runs.
std::vector<std::pair<const char *, std::vector<uint8_t>>> StreamCases() {
    std::vector<uint8_t> falling(20000, 9);
    std::vector<uint8_t> tail = RandomBytes(12000, 5, 4);
    falling.insert(falling.end(), tail.begin(), tail.end());
    std::vector<uint8_t> ramp;
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 512; x++)
            ramp.push_back(static_cast<uint8_t>((x + y) / 8));
    std::vector<uint8_t> runs;
    for (int i = 0; runs.size() < 30000; i++)
        runs.insert(runs.end(), static_cast<size_t>(1 + i * 37 % 900), static_cast<uint8_t>(i % 3));
    return {{"noise", RandomBytes(30000, 31)},
            {"image", ImageLikeBytes(40000, 32)},
            {"few symbols", RandomBytes(30000, 33, 3)},
            {"ramp", ramp},
            {"ratio falls", falling},
            {"runs", runs}};
}

// Writes data as strip 0 of a new file through a raw buffer of the given
// size, in encode calls of `call` bytes, and returns the strip's bytes.
std::vector<uint8_t> EncodeThroughFile(const std::vector<uint8_t> &data, size_t call,
                                       uint32_t buffer_size) {
    TempDir dir;
    std::string path = dir.path("strip.tif");
    ReportCollector reports;
    TIFF *tif = OpenStripEncoder(path, COMPRESSION_LZW, buffer_size);
    if (tif == nullptr) return {};
    std::vector<uint8_t> work = data;
    EXPECT_EQ(LZWPreEncode(tif), 1);
    for (size_t at = 0; at < work.size(); at += call) {
        size_t n = std::min(call, work.size() - at);
        EXPECT_EQ(LZWEncode(tif, work.data() + at, static_cast<int16_t>(n)), 1);
    }
    std::vector<uint8_t> strip;
    EXPECT_TRUE(FinishStripEncoder(tif, path, &strip));
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    return strip;
}

// The stream does not depend on how the bytes arrive or on where the raw
// buffer fills: calls of one byte up to the largest, buffers that flush
// every few codes, at any bit position, and buffers that never do.
TEST(LzwEncode, StreamsMatchThePlainEncoderWhateverTheCallsAndBuffer) {
    for (const auto &[name, full] : StreamCases()) {
        const std::vector<uint8_t> want = plain::Lzw(full);
        const std::vector<uint8_t> part(full.begin(), full.begin() + 12000);
        const std::vector<uint8_t> part_want = plain::Lzw(part);
        for (size_t call : {size_t{1}, size_t{777}, size_t{32767}})
            for (uint32_t buffer : {5u, 6u, 7u, 9u, 64u, 8192u, 65000u}) {
                SCOPED_TRACE(testing::Message()
                             << name << ", calls of " << call << ", buffer " << buffer);
                // Tiny buffers flush every code or two: a shorter strip will do.
                const bool tiny = buffer < 64;
                ASSERT_EQ(EncodeThroughFile(tiny ? part : full, call, buffer),
                          tiny ? part_want : want);
            }
    }
}

// One block encodes strip after strip: the pair table's generations run out
// and it is wiped, and decoding on the same block in between leaves nothing
// behind that the next strip would find.
TEST(LzwEncode, StripAfterStripOnOneBlockMatchesThePlainEncoder) {
    CodecHandle h;
    const auto cases = StreamCases();
    for (int strip = 0; strip < 40; strip++) {
        SCOPED_TRACE(testing::Message() << "strip " << strip);
        const std::vector<uint8_t> &data = cases[static_cast<size_t>(strip) % cases.size()].second;
        std::vector<uint8_t> work(data.begin(), data.begin() + 6000 + strip * 97);
        const std::vector<uint8_t> want = plain::Lzw(work);
        h.output(60000);
        ASSERT_EQ(Encode(h, work, 1000), want);
        if (strip % 7 == 3) {
            ReportCollector reports;
            h.load(want);
            ASSERT_EQ(LZWPreDecode(&h.tif), 1);
            std::vector<uint8_t> back(work.size());
            ASSERT_EQ(LZWDecode(&h.tif, back.data(), static_cast<int16_t>(back.size())), 1)
                << reports.dump();
            ASSERT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 6000 + strip * 97));
        }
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
        CodecHandle h(8, 1, 4);
        ReportCollector reports;
        h.output(100);
        EXPECT_EQ(LZWPreEncode(&h.tif), 0);
        EXPECT_TRUE(reports.has("t.tif", "\"Predictor\" value 4 not supported")) << reports.dump();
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
    ASSERT_TRUE(ReadsAsGray8(tif, width, length, image));
    ExpectRowsInOrderOnly(tif, width, image);
    TIFFClose(tif);
}

} // namespace
