// tif_packbits_test.cpp - PackBits: the encoder's runs and literals, the decoder's cuts, round
// trips.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec_fixtures.h"
#include "plain_encoders.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_strip.h"

namespace {

std::vector<uint8_t> Pack(std::vector<uint8_t> in, size_t buffer = 4096) {
    CodecHandle h;
    h.output(buffer);
    EXPECT_EQ(PackBitsEncode(&h.tif, in.data(), static_cast<int16_t>(in.size())), 1);
    EXPECT_EQ(h.tif.raw_cursor, h.tif.raw_buffer + h.tif.raw_count);
    return h.pending();
}

std::vector<uint8_t> Repeat(size_t n, uint8_t v) {
    return std::vector<uint8_t>(n, v);
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> Counting(size_t n, uint8_t from = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(from + i);
    return v;
}

TEST(PackBitsEncode, RunsAndLiterals) {
    struct Case {
        const char *what;
        std::vector<uint8_t> in, out;
    } cases[] = {
        {"one literal", {1, 2, 3, 4}, {3, 1, 2, 3, 4}},
        {"run split at 128", Repeat(200, 9), {0x81, 9, 0xB9, 9}},
        {"129 equal bytes", Repeat(129, 9), {0x81, 9, 0, 9}},
        {"pair folded into a literal", {1, 2, 2, 3}, {3, 1, 2, 2, 3}},
        {"pair at the end stays a run", {1, 2, 2}, {0, 1, 0xFF, 2}},
        {"literal limit", Counting(130), Cat({{127}, Counting(128), {1, 128, 129}})},
        {"run then single", {5, 5, 5, 6}, {0xFE, 5, 0, 6}},
        // A folded pair that would take the literal past 128 bytes stays a run.
        {"no fold past 128", Cat({Counting(127), {200, 200, 201}}),
         Cat({{126}, Counting(127), {0xFF, 200, 0, 201}})},
        {"fold up to 128", Cat({Counting(125), {200, 200, 201}}),
         Cat({{127}, Counting(125), {200, 200, 201}})},
        {"pairs between singles fold one after another",
         {1, 2, 2, 3, 4, 4, 5},
         {6, 1, 2, 2, 3, 4, 4, 5}},
        {"pair before another pair stays a run", {1, 2, 2, 3, 3}, {0, 1, 0xFF, 2, 0xFF, 3}},
        {"pair before a longer run stays a run", {1, 2, 2, 3, 3, 3}, {0, 1, 0xFF, 2, 0xFE, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Pack(c.in), c.out);
    }
}

TEST(PackBitsEncode, AppendsBehindPendingBytes) {
    CodecHandle h;
    h.output(64);
    std::vector<uint8_t> a = {1, 2, 3}, b = {4, 4};
    ASSERT_EQ(PackBitsEncode(&h.tif, a.data(), 3), 1);
    ASSERT_EQ(PackBitsEncode(&h.tif, b.data(), 2), 1);
    // Runs never continue from one call into the next.
    EXPECT_EQ(h.pending(), (std::vector<uint8_t>{2, 1, 2, 3, 0xFF, 4}));
}

// The buffer fills in the middle of a call; the flush fails here because
// the handle is not writing, and the encoder says so instead of writing on.
TEST(PackBitsEncode, FailedFlushIsReported) {
    CodecHandle h;
    h.output(8);
    std::vector<uint8_t> in = Counting(20);
    EXPECT_EQ(PackBitsEncode(&h.tif, in.data(), 20), -1);
}

// Rows of many kinds: noise, few symbols (pairs and short runs everywhere),
// runs and literals past 128 bytes, pairs between single bytes next to a
// literal's limit, and a pair or a single at a row's end.
std::vector<std::vector<uint8_t>> EncoderRows() {
    std::vector<std::vector<uint8_t>> rows = {
        RandomBytes(1000, 1),
        RandomBytes(1000, 2, 2),
        RandomBytes(5000, 3, 3),
        ImageLikeBytes(1800, 4),
        Cat({Repeat(300, 1), Counting(129), Repeat(2, 7), Counting(3), Repeat(566, 0)}),
        Cat({Counting(125), {200, 200, 201}, Counting(126), {9, 9, 8, 7, 7}}),
        Cat({Counting(127), {200, 200, 201, 202, 202}}),
        {5},
        {6, 6},
        {1, 2, 2},
        Repeat(33000 / 2, 4),
        // A byte left over from a run of 129 opens a literal the pair after
        // it folds into.
        Cat({Counting(3), Repeat(129, 8), {6, 6, 7}, Counting(300), Repeat(257, 9), {5, 5, 4, 3}}),
        // Rows longer than the stretch of bytes the encoder compares at
        // once, so that literals, pairs and runs meet its end.
        RandomBytes(20000, 5, 3),
        RandomBytes(17000, 6),
        Cat({ImageLikeBytes(8100, 7), Repeat(200, 3), RandomBytes(9000, 8, 5)}),
    };
    std::vector<uint8_t> pairs;
    for (int i = 0; i < 700; i++) {
        pairs.push_back(static_cast<uint8_t>(i));
        if (i % 3 == 1) pairs.push_back(static_cast<uint8_t>(i));
    }
    rows.push_back(pairs);
    // Runs of three every five bytes up to a run that ends just past where
    // the encoder's first stretch of compared bytes stops deciding
    // literals, and a literal behind it whose end lies in the next stretch.
    std::vector<uint8_t> stretch;
    for (int k = 0; k < 1610; k++)
        stretch.insert(stretch.end(), {7, 7, 7, static_cast<uint8_t>(1 + k % 100),
                                       static_cast<uint8_t>(120 + k % 100)});
    rows.push_back(
        Cat({stretch, Repeat(20, 200), Counting(126, 10), Repeat(5, 201), Counting(300, 50)}));
    // A literal whose end is decided by what lies one and two bytes past a
    // pair, the pair at each place where the encoder's look-ahead changes
    // words, and next to the literal's limit; behind nothing, behind a run,
    // and behind an open literal.
    for (const std::vector<uint8_t> &before :
         {std::vector<uint8_t>{}, Repeat(3, 250), Counting(40)})
        for (const int at : {0, 1, 61, 62, 63, 64, 65, 66, 124, 125, 126, 127, 128})
            for (const std::vector<uint8_t> &after : {std::vector<uint8_t>{251, 251, 252},
                                                      {251, 251, 252, 252},
                                                      {251, 251, 251},
                                                      {251, 251, 252, 253, 253},
                                                      {251, 252, 252, 253}})
                rows.push_back(Cat({before, Counting(at), after, Counting(200)}));
    return rows;
}

// Packs the rows as strip 0 of a new file through a raw buffer of the given
// size, one call per row; false when a call failed.
bool PackThroughFile(const std::vector<std::vector<uint8_t>> &rows, uint32_t buffer_size,
                     std::vector<uint8_t> *strip) {
    TempDir dir;
    std::string path = dir.path("strip.tif");
    ReportCollector reports;
    TIFF *tif = OpenStripEncoder(path, COMPRESSION_PACKBITS, buffer_size);
    if (tif == nullptr) return false;
    bool ok = true;
    for (const auto &row : rows) {
        std::vector<uint8_t> copy = row;
        ok = PackBitsEncode(tif, copy.data(), static_cast<int16_t>(copy.size())) == 1;
        EXPECT_EQ(copy, row) << "the caller's row is left alone";
        if (!ok) break;
        EXPECT_EQ(tif->raw_cursor, tif->raw_buffer + tif->raw_count);
    }
    if (ok) {
        ok = FinishStripEncoder(tif, path, strip);
    } else {
        TIFFClose(tif);
    }
    EXPECT_EQ(ok, reports.errors().empty()) << reports.dump();
    return ok;
}

// Whatever the buffer's size, the strip is what the plain model makes of the
// rows: open literals carried over a flush, or closed where they would not
// leave room, and a buffer too small to go on refused.
// The encoder's 16-byte steps are checked as well as the 32-byte ones a
// processor may have.
TEST(PackBitsEncode, StripsMatchThePlainModelWhateverTheBuffer) {
    const auto rows = EncoderRows();
    for (const int16_t wide : {1, 0})
        for (uint32_t buffer :
             {3u, 4u, 5u, 8u, 17u, 130u, 131u, 132u, 133u, 140u, 301u, 8192u, 65000u}) {
            SCOPED_TRACE(testing::Message()
                         << "buffer " << buffer << (wide ? "" : ", 16-byte steps"));
            const int16_t was = PackBitsWideSteps(wide);
            plain::PackBitsStrip model(buffer);
            bool model_ok = true;
            for (const auto &row : rows)
                if (model_ok) model_ok = model.row(row);
            std::vector<uint8_t> strip;
            const bool ok = PackThroughFile(rows, buffer, &strip);
            PackBitsWideSteps(was);
            ASSERT_EQ(ok, model_ok);
            if (model_ok) {
                ASSERT_EQ(strip, model.bytes());
            }
        }
}

struct DecodeCase {
    const char *what;
    std::vector<uint8_t> strip;
    int16_t ask;
    std::vector<uint8_t> out; // bytes produced
    int16_t result;
    int32_t left; // raw_count afterwards
};

TEST(PackBitsDecode, RunsCutsAndShortStrips) {
    const DecodeCase cases[] = {
        {"no-op header skipped", {0xFE, 7, 0x80, 1, 1, 2}, 5, {7, 7, 7, 1, 2}, 1, 0},
        {"row ends one byte short", {0xFE, 7, 0, 1}, 5, {7, 7, 7, 1}, 0, 0},
        {"stops at the row", {0xFF, 7, 0, 9, 0xFF, 8}, 3, {7, 7, 9}, 1, 2},
        {"literal past the strip's end", {5, 1, 2, 3}, 6, {1, 2, 3}, 0, 0},
        {"run header without its byte", {0, 4, 0xFD}, 4, {4}, 0, 0},
        {"empty strip", {}, 2, {}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CodecHandle h;
        ReportCollector reports;
        h.load(c.strip);
        h.tif.row = 4;
        std::vector<uint8_t> out(static_cast<size_t>(c.ask), 0xAA);
        EXPECT_EQ(PackBitsDecode(&h.tif, out.data(), c.ask), c.result);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(c.out.size())),
                  c.out);
        EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(c.out.size()), out.end(),
                                [](uint8_t b) { return b == 0xAA; }));
        EXPECT_EQ(h.tif.raw_count, c.left);
        EXPECT_EQ(h.tif.raw_cursor,
                  h.tif.raw_buffer + (c.strip.size() - static_cast<size_t>(c.left)));
        if (c.result == 0) {
            EXPECT_TRUE(reports.has("t.tif", "PackBitsDecode: Not enough data for scanline 4"))
                << reports.dump();
        } else {
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
        }
    }
}

// Writers that pack a whole strip as one stream let runs cross rows: the
// rest of a run cut by a row's end comes first in the next row, however
// many rows it covers; a literal cut by the strip's end still gives what
// the strip holds and fails its row.  Starting the strip again drops what
// was carried.
TEST(PackBitsDecode, RunsGoOnIntoTheNextRow) {
    struct Case {
        const char *what;
        std::vector<uint8_t> strip;
        int16_t row;              // bytes asked for by each call
        std::vector<uint8_t> out; // bytes of all calls
        int rows_read;            // calls that succeed; the one after them fails
        int32_t left;             // raw_count afterwards
    } cases[] = {
        {"replicate run into the next row", {0xFB, 7, 1, 1, 2}, 4, {7, 7, 7, 7, 7, 7, 1, 2}, 2, 0},
        {"literal into the next row",
         {5, 1, 2, 3, 4, 5, 6, 0xFF, 9},
         4,
         {1, 2, 3, 4, 5, 6, 9, 9},
         2,
         0},
        {"run over four rows", {0x81, 5}, 32, Repeat(128, 5), 4, 0},
        {"literal over three rows", Cat({{9}, Counting(10)}), 3, Counting(9), 3, 1},
        {"no-op behind a carried run", {0xFD, 3, 0x80, 1, 8, 9}, 3, {3, 3, 3, 3, 8, 9}, 2, 0},
        {"literal cut by the strip's end after its first row", {5, 1, 2, 3}, 2, {1, 2, 3}, 1, 0},
        {"run left over at the strip's end", {0xF9, 4}, 3, Repeat(6, 4), 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CodecHandle h;
        ReportCollector reports;
        h.load(c.strip);
        ASSERT_EQ(InitPackBits(&h.tif), 1);
        ASSERT_EQ(h.tif.pre_decode(&h.tif), 1);
        std::vector<uint8_t> out;
        std::vector<uint8_t> row(static_cast<size_t>(c.row));
        int calls = c.rows_read + (c.out.size() > static_cast<size_t>(c.rows_read * c.row) ? 1 : 0);
        for (int i = 0; i < calls; i++) {
            std::fill(row.begin(), row.end(), 0xAA);
            h.tif.row = i;
            const int16_t result = PackBitsDecode(&h.tif, row.data(), c.row);
            EXPECT_EQ(result, i < c.rows_read ? 1 : 0) << "row " << i;
            const size_t got = std::min(c.out.size() - out.size(), row.size());
            out.insert(out.end(), row.begin(), row.begin() + static_cast<long>(got));
        }
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(h.tif.raw_count, c.left);
        if (calls > c.rows_read) {
            EXPECT_TRUE(reports.has("t.tif", "PackBitsDecode: Not enough data for scanline " +
                                                 std::to_string(c.rows_read)))
                << reports.dump();
        } else {
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
        }
    }
    // The strip started again: its first row, not the rest of a run.
    CodecHandle h;
    h.load({0xFB, 7, 1, 1, 2});
    ASSERT_EQ(InitPackBits(&h.tif), 1);
    std::vector<uint8_t> row(4);
    ASSERT_EQ(PackBitsDecode(&h.tif, row.data(), 4), 1);
    h.tif.raw_cursor = h.tif.raw_buffer;
    h.tif.raw_count = 5;
    ASSERT_EQ(h.tif.pre_decode(&h.tif), 1);
    ASSERT_EQ(PackBitsDecode(&h.tif, row.data(), 4), 1);
    EXPECT_EQ(row, (std::vector<uint8_t>{7, 7, 7, 7}));
}

// Strips of every kind of run, no-op headers among them, decoded row by row:
// long stretches of the strip decode far from both ends (runs copied and
// filled a block at a time, past their ends) and the rest with every bound
// looked at; each row must be what went into it, and nothing written past
// it.
TEST(PackBitsDecode, EveryKindOfRunDecodesToItsRows) {
    std::mt19937 rng(77);
    // Rows of 128 and 1024 bytes in literals of 128 end with a run taken
    // far from the row's end.
    for (size_t row_size : {size_t{1}, size_t{17}, size_t{128}, size_t{143}, size_t{144},
                            size_t{1000}, size_t{1024}}) {
        SCOPED_TRACE(testing::Message() << "rows of " << row_size);
        const bool whole_literals = row_size % 128 == 0;
        std::vector<uint8_t> strip, rows;
        for (int r = 0; r < 40; r++) {
            for (size_t filled = 0; filled < row_size;) {
                const size_t room = row_size - filled;
                switch (whole_literals ? 0 : rng() % 4) {
                case 0: { // a literal
                    size_t n = std::min<size_t>(room, whole_literals ? 128 : 1 + rng() % 128);
                    strip.push_back(static_cast<uint8_t>(n - 1));
                    for (size_t i = 0; i < n; i++) {
                        uint8_t b = static_cast<uint8_t>(rng());
                        strip.push_back(b);
                        rows.push_back(b);
                    }
                    filled += n;
                    break;
                }
                case 1: // a no-op
                    strip.push_back(0x80);
                    break;
                default: { // a run, most of them short
                    if (room < 2) break;
                    size_t n = std::min<size_t>(room, 2 + rng() % (rng() % 2 ? 127 : 15));
                    uint8_t b = static_cast<uint8_t>(rng());
                    strip.push_back(static_cast<uint8_t>(1 - static_cast<int>(n)));
                    strip.push_back(b);
                    rows.insert(rows.end(), n, b);
                    filled += n;
                }
                }
            }
        }
        CodecHandle h;
        h.load(strip);
        std::vector<uint8_t> out(row_size + 32);
        for (size_t r = 0; r < 40; r++) {
            std::fill(out.begin(), out.end(), 0xAA);
            ASSERT_EQ(PackBitsDecode(&h.tif, out.data(), static_cast<int16_t>(row_size)), 1)
                << "row " << r;
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(row_size),
                                   rows.begin() + static_cast<long>(r * row_size)))
                << "row " << r;
            ASSERT_TRUE(std::all_of(out.begin() + static_cast<long>(row_size), out.end(),
                                    [](uint8_t b) { return b == 0xAA; }));
        }
        // Only no-op headers may be left.
        for (int32_t i = 0; i < h.tif.raw_count; i++)
            EXPECT_EQ(h.tif.raw_cursor[i], 0x80);
    }
}

TEST(PackBitsDecode, SixteenBitSamplesOfTheOtherByteOrderAreSwapped) {
    CodecHandle h(16);
    h.tif.flags |= TIFF_SWAB;
    h.load({0xFD, 0x12, 3, 0xAB, 0xCD, 0x01, 0x02});
    std::vector<uint8_t> out(8);
    ASSERT_EQ(PackBitsDecode(&h.tif, out.data(), 8), 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x12, 0x12, 0x12, 0xCD, 0xAB, 0x02, 0x01}));
}

// Random and structured rows, each packed on its own into one strip of
// more than 32767 bytes, then decoded row by row from that strip.
TEST(PackBits, RoundTrip) {
    const size_t row = 1000;
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t seed = 0; seed < 60; seed++) {
        switch (seed % 4) {
        case 0:
            rows.push_back(RandomBytes(row, seed));
            break;
        case 1:
            rows.push_back(RandomBytes(row, seed, 2));
            break; // many pairs and short runs
        case 2:
            rows.push_back(ImageLikeBytes(row, seed));
            break;
        default:
            rows.push_back(
                Cat({Repeat(300, 1), Counting(129), Repeat(2, 7), Counting(3), Repeat(566, 0)}));
        }
    }
    CodecHandle enc;
    enc.output(60000);
    for (auto r : rows)
        ASSERT_EQ(PackBitsEncode(&enc.tif, r.data(), static_cast<int16_t>(r.size())), 1);
    std::vector<uint8_t> strip = enc.pending();
    ASSERT_GT(strip.size(), 32768u);

    CodecHandle dec;
    dec.load(strip);
    std::vector<uint8_t> out(row);
    for (size_t i = 0; i < rows.size(); i++) {
        ASSERT_EQ(PackBitsDecode(&dec.tif, out.data(), static_cast<int16_t>(row)), 1)
            << "row " << i;
        ASSERT_EQ(out, rows[i]) << "row " << i;
    }
    EXPECT_EQ(dec.tif.raw_count, 0);
}

// Through the write side: rows wider than the raw buffer's free room make
// the encoder flush in the middle of a call with a literal still open.
TEST(PackBits, FlushInTheMiddleOfARowCarriesTheOpenLiteral) {
    TempDir dir;
    std::string path = dir.path("pb.tif");
    const uint16_t width = 3000, length = 12;
    std::vector<uint8_t> image;
    for (uint16_t r = 0; r < length; r++) {
        auto part = r % 2 ? RandomBytes(width, r) : RandomBytes(width, r, 3);
        image.insert(image.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(WriteGray8(path, width, length, COMPRESSION_PACKBITS, uint32_t{length}, image));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_GT(tif->dir.strip_byte_counts[0], 8192u);
    std::vector<uint8_t> row(width);
    for (uint16_t r = 0; r < length; r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << "row " << r;
        ASSERT_TRUE(
            std::equal(row.begin(), row.end(), image.begin() + static_cast<long>(r) * width))
            << r;
    }
    ReportCollector reports;
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 1, 0), -1);
    EXPECT_TRUE(reports.has("Compression algorithm does not support random access"))
        << reports.dump();
    TIFFClose(tif);
}

} // namespace
