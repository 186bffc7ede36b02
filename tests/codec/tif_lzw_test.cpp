// tif_lzw_test.cpp - LZW decoding: code streams, width schedules, split strings, differencing,
// corrupt input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>

#include "codec_fixtures.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_differencing.h"
#include "tif_lzw.h"
#include "tiff_builder.h"

namespace {

struct Decoded {
    int16_t result;
    std::vector<uint8_t> bytes;
};

Decoded Decode(CodecHandle &h, size_t count) {
    std::vector<uint8_t> out(count, 0xAA);
    int16_t r = LZWDecode(&h.tif, out.data(), static_cast<int16_t>(count));
    return {r, out};
}

// Loads the strip into h, starts it and decodes size bytes into got, in
// calls of at most piece bytes; a failure names the call that did not
// return 1, with the reports.
::testing::AssertionResult DecodeInPieces(CodecHandle &h, const std::vector<uint8_t> &strip,
                                          size_t size, size_t piece, const ReportCollector &reports,
                                          std::vector<uint8_t> *got) {
    h.load(strip);
    if (LZWPreDecode(&h.tif) != 1)
        return ::testing::AssertionFailure() << "LZWPreDecode\n" << reports.dump();
    got->clear();
    for (size_t at = 0; at < size; at += piece) {
        Decoded d = Decode(h, std::min(piece, size - at));
        if (d.result != 1)
            return ::testing::AssertionFailure()
                   << "LZWDecode at byte " << at << " gives " << d.result << "\n"
                   << reports.dump();
        got->insert(got->end(), d.bytes.begin(), d.bytes.end());
    }
    return ::testing::AssertionSuccess();
}

// Encodes rows with the library's encoder into one strip, checked by the strict reader.
std::vector<uint8_t> EncodeStrip(const std::vector<uint8_t> &data, int16_t row_size) {
    CodecHandle h;
    h.output(60000);
    h.tif.scanline_size = row_size;
    EXPECT_EQ(LZWPreEncode(&h.tif), 1);
    std::vector<uint8_t> copy = data;
    for (size_t at = 0; at < copy.size(); at += static_cast<size_t>(row_size)) {
        size_t n = std::min(copy.size() - at, static_cast<size_t>(row_size));
        EXPECT_EQ(LZWEncode(&h.tif, copy.data() + at, static_cast<int16_t>(n)), 1);
    }
    EXPECT_EQ(LZWPostEncode(&h.tif), 1);
    std::vector<uint8_t> strip = h.pending();
    StrictLzwResult ref = StrictLzwRead(strip);
    EXPECT_TRUE(ref.ok) << ref.error;
    EXPECT_EQ(ref.bytes, data);
    return strip;
}

const std::vector<uint8_t> kOneTwoThree = {0x80, 0x00, 0x40, 0x40, 0x38, 0x08};
const std::vector<uint8_t> kFourSevens = {0x80, 0x01, 0xE0, 0x40, 0x78, 0x08};

TEST(LzwDecode, ExampleStrips) {
    struct Case {
        const char *what;
        std::vector<uint8_t> strip;
        size_t ask;
        std::vector<uint8_t> want; // the bytes produced
        int16_t result;
        const char *error;
    } cases[] = {
        {"three bytes", kOneTwoThree, 3, {1, 2, 3}, 1, nullptr},
        {"one byte short",
         kOneTwoThree,
         4,
         {1, 2, 3},
         0,
         "LZWDecode: Not enough data for scanline 0 (decode 1 bytes)"},
        // 258 arrives before it is defined: the previous string plus its first byte.
        {"undefined next code", kFourSevens, 4, {7, 7, 7, 7}, 1, nullptr},
        {"end code only after a clear",
         BitWriter().put(256, 9).put(257, 9).bytes(),
         2,
         {},
         0,
         "LZWDecode: Not enough data for scanline 0 (decode 2 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CodecHandle h;
        ReportCollector reports;
        h.load(c.strip);
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        Decoded d = Decode(h, c.ask);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + c.want.size()), c.want);
        if (c.error) {
            EXPECT_TRUE(reports.has("t.tif", c.error)) << reports.dump();
        } else {
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
        }
    }
}

// The first code read at the wider width is the 255th after a clear code in
// new style and the 256th in old style; a decoder that steps at the wrong
// code misreads every code behind it.
TEST(LzwDecode, WidthStepsAtTheRightCodeInBothStyles) {
    for (bool old_style : {false, true}) {
        SCOPED_TRACE(old_style ? "old style" : "new style");
        unsigned narrow = old_style ? 255 : 254;
        BitWriter w(old_style);
        std::vector<uint8_t> want;
        w.put(256, 9);
        for (unsigned i = 0; i < narrow + 3; i++) {
            unsigned byte = (i * 37 + 11) % 256;
            w.put(byte, i < narrow ? 9 : 10);
            want.push_back(static_cast<uint8_t>(byte));
        }
        w.put(257, 10);
        CodecHandle h;
        ReportCollector reports;
        std::vector<uint8_t> got;
        ASSERT_TRUE(DecodeInPieces(h, w.bytes(), want.size(), want.size(), reports, &got));
        EXPECT_EQ(got, want);
    }
}

TEST(LzwDecode, OldStyleIsDetectedPerStripAndWarnedOncePerRun) {
    const std::vector<uint8_t> old_strip =
        BitWriter(true).put(256, 9).put(1, 9).put(2, 9).put(3, 9).put(257, 9).bytes();
    ASSERT_EQ(old_strip[0], 0x00);
    ASSERT_EQ(old_strip[1] & 1, 1);
    CodecHandle h;
    ReportCollector reports;
    const std::vector<uint8_t> *strips[] = {&old_strip, &old_strip, &kOneTwoThree, &old_strip};
    for (const auto *s : strips) {
        std::vector<uint8_t> got;
        ASSERT_TRUE(DecodeInPieces(h, *s, 3, 3, reports, &got));
        EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
    }
    // Once for the first run of old-style strips, once again after the new-style one.
    ASSERT_EQ(reports.all().size(), 2u) << reports.dump();
    for (const auto &r : reports.all()) {
        EXPECT_TRUE(r.warning);
        EXPECT_EQ(r.message, "Old-style LZW codes, convert file");
    }
}

// A row that ends inside a string leaves the rest on the stack; decoding the
// same strip in rows of any size must give the same bytes as one call.
TEST(LzwDecode, StringsSplitAcrossRowsContinueInTheNextRow) {
    std::vector<uint8_t> data(6000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>("abcabcabd"[i % 9] + (i / 900));
    std::vector<uint8_t> strip = EncodeStrip(data, 6000);
    for (size_t row : {1, 2, 3, 7, 64, 999, 6000}) {
        SCOPED_TRACE(row);
        CodecHandle h;
        ReportCollector reports;
        h.load(strip);
        h.tif.scanline_size = static_cast<int16_t>(row);
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        std::vector<uint8_t> got;
        bool pending_seen = false;
        for (size_t at = 0; at < data.size(); at += row) {
            size_t n = std::min(row, data.size() - at);
            Decoded d = Decode(h, n);
            ASSERT_EQ(d.result, 1) << reports.dump();
            got.insert(got.end(), d.bytes.begin(), d.bytes.end());
            auto *sp = static_cast<LZWStateBlock *>(h.tif.codec_state);
            pending_seen |= (sp->state_flags & LZW_PENDING_OUTPUT) != 0;
        }
        EXPECT_EQ(got, data);
        if (row < 100) {
            EXPECT_TRUE(pending_seen);
        }
    }
}

TEST(LzwDecode, DifferencingIsUndoneRowByRow) {
    // Two rows of 8-bit RGB (stride 3) decoded in one call: each row is
    // accumulated on its own, so row two starts again from its own first pixel.
    {
        std::vector<uint8_t> stored = {10, 20, 30, 1, 1, 1, 5, 6, 7, 2, 2, 2};
        CodecHandle h(8, 3, 2);
        h.tif.scanline_size = 6;
        h.load(EncodeStrip(stored, 12));
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        Decoded d = Decode(h, 12);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.bytes, (std::vector<uint8_t>{10, 20, 30, 11, 21, 31, 5, 6, 7, 7, 8, 9}));
    }
    // 16-bit samples, stride 3, from a file in either byte order: the values
    // reach the host in its order and are accumulated as host values (a carry
    // crosses from the low byte to the high byte).
    for (bool swab : {false, true}) {
        SCOPED_TRACE(swab ? "other byte order" : "host byte order");
        const std::vector<uint8_t> stored =
            Bytes16({0x00FF, 0x1000, 0xFFFF, 0x0001, 0x0001, 0x0002}, swab);
        CodecHandle h(16, 3, 2);
        if (swab) h.tif.flags |= TIFF_SWAB;
        h.tif.scanline_size = 12;
        h.load(EncodeStrip(stored, 12));
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        Decoded d = Decode(h, 12);
        ASSERT_EQ(d.result, 1);
        std::vector<uint16_t> got(6);
        std::memcpy(got.data(), d.bytes.data(), 12);
        EXPECT_EQ(got, (std::vector<uint16_t>{0x00FF, 0x1000, 0xFFFF, 0x0100, 0x1001, 0x0001}));
    }
}

TEST(LzwDecode, SixteenBitSamplesOfTheOtherByteOrderAreSwapped) {
    std::vector<uint8_t> stored = {0x12, 0x34, 0xAB, 0xCD};
    CodecHandle h(16, 1, 1);
    h.tif.flags |= TIFF_SWAB;
    h.load(EncodeStrip(stored, 4));
    ASSERT_EQ(LZWPreDecode(&h.tif), 1);
    Decoded d = Decode(h, 4);
    EXPECT_EQ(d.bytes, (std::vector<uint8_t>{0x34, 0x12, 0xCD, 0xAB}));
}

TEST(LzwDecode, UnsupportedPredictorsFailTheStartAndNothingDecodes) {
    for (const RefusedPredictor &c : kRefusedPredictors) {
        SCOPED_TRACE(c.message);
        CodecHandle h(c.bits, 1, c.predictor);
        ReportCollector reports;
        h.load(kOneTwoThree);
        EXPECT_EQ(LZWPreDecode(&h.tif), 0);
        EXPECT_TRUE(reports.has("t.tif", c.message)) << reports.dump();
        // A second start of the same directory is refused the same way.
        reports.clear();
        EXPECT_EQ(LZWPreDecode(&h.tif), 0);
        EXPECT_TRUE(reports.has("t.tif", c.message)) << reports.dump();
        Decoded d = Decode(h, 3);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.bytes, std::vector<uint8_t>(3, 0xAA));
    }
}

// The output window is a block of its own: whether the state block or only
// the window cannot be had, the start fails the same way, nothing is left
// behind, and the next start decodes.
TEST(LzwDecode, NoStateBlockWhenTheHeapIsOut) {
    for (int fault : {1, 2}) { // the state block, its window
        SCOPED_TRACE(fault);
        int32_t before = FarBlocksInUse();
        CodecHandle h;
        ReportCollector reports;
        h.load(kOneTwoThree);
        SetHeapFault(fault);
        EXPECT_EQ(LZWPreDecode(&h.tif), 0);
        ClearFaults();
        EXPECT_TRUE(reports.has("LZWPreDecode", "No space for LZW state block")) << reports.dump();
        EXPECT_EQ(h.tif.codec_state, nullptr);
        EXPECT_EQ(FarBlocksInUse(), before);
        EXPECT_EQ(Decode(h, 3).result, 0);
        EXPECT_EQ(LZWPreDecode(&h.tif), 1);
        EXPECT_EQ(Decode(h, 3).bytes, (std::vector<uint8_t>{1, 2, 3}));
        LZWCleanup(&h.tif);
        EXPECT_EQ(h.tif.codec_state, nullptr);
        EXPECT_EQ(FarBlocksInUse(), before);
    }
}

// Without an end code the stream is read until bit_offset passes
// 8 * the strip's byte count - 11; codes near the end of the buffer never
// read the bytes behind it (the buffer is exactly its size under the
// sanitizer).  Counted from raw_buffer_size, the buffer's allocation, the
// limit would let a strip decode whatever the buffer holds behind its bytes
// (see StripWithoutEndCodeEndsAtItsOwnBytes); here the strip fills its
// buffer exactly.
TEST(LzwDecode, StripWithoutEndCodeStopsAtTheBitLimit) {
    BitWriter w;
    w.put(256, 9);
    for (int i = 0; i < 12; i++)
        w.put(65, 9); // 13 codes: 117 bits in 15 bytes
    std::vector<uint8_t> strip = w.bytes();
    strip.resize(15);
    CodecHandle h;
    ReportCollector reports;
    h.load(strip);
    ASSERT_EQ(LZWPreDecode(&h.tif), 1);
    Decoded d = Decode(h, 40);
    EXPECT_EQ(d.result, 0);
    // Codes start at bits 0, 9, ..., 108 = 8 * 15 - 12: all 13 lie within the limit of 109.
    EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin(), d.bytes.begin() + 12),
              std::vector<uint8_t>(12, 65));
    EXPECT_TRUE(reports.has("t.tif", "LZWDecode: Strip 0 not terminated with EOI code"))
        << reports.dump();
    EXPECT_TRUE(reports.has("t.tif", "LZWDecode: Not enough data for scanline 0 (decode 28 bytes)"))
        << reports.dump();
}

// A strip without an end code ends at its own byte count, wherever the raw
// buffer ends: what the buffer holds behind the strip (the rest of an
// earlier, larger strip) never reaches the output.
TEST(LzwDecode, StripWithoutEndCodeEndsAtItsOwnBytes) {
    BitWriter w;
    w.put(256, 9).put(65, 9);
    for (int i = 0; i < 20; i++)
        w.put(66, 9);
    const std::vector<uint8_t> earlier = w.bytes();
    // The strip is the first 3 bytes (24 bits, limit 13): the codes at bits
    // 0 and 9 are read, the one at 18 is not.
    const std::vector<uint8_t> strip(earlier.begin(), earlier.begin() + 3);
    CodecHandle h;
    ReportCollector reports;
    h.load(strip, earlier.size() + 64);
    std::memcpy(h.raw.get(), earlier.data(), earlier.size());
    ASSERT_EQ(LZWPreDecode(&h.tif), 1);
    Decoded d = Decode(h, 16);
    EXPECT_EQ(d.result, 0);
    std::vector<uint8_t> want(16, 0xAA);
    want[0] = 65;
    EXPECT_EQ(d.bytes, want) << "nothing behind the strip's bytes is decoded";
    EXPECT_TRUE(reports.has("t.tif", "LZWDecode: Strip 0 not terminated with EOI code"))
        << reports.dump();
    EXPECT_TRUE(reports.has("t.tif", "LZWDecode: Not enough data for scanline 0 (decode 15 bytes)"))
        << reports.dump();
}

// The same through files: a 3-byte strip without an end code decodes alike
// in a fresh handle and after a larger strip has filled the raw buffer.
TEST(LzwDecode, ShortStripDecodesTheSameWhateverTheBufferHeldBefore) {
    const std::vector<uint8_t> big = EncodeStrip(RandomBytes(3000, 11), 100);
    const std::vector<uint8_t> tiny(big.begin(), big.begin() + 3);
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {100})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {60})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
        .entry(TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_LZW})
        .entry(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {30})
        .strips({big, tiny});
    TempDir dir;
    const std::string path = dir.path("short.tif");
    b.write(path);
    ReportCollector reports;
    std::vector<uint8_t> fresh(100, 0xAA), after(100, 0xAA), row(100);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    EXPECT_EQ(TIFFReadScanline(tif, fresh.data(), 30, 0), -1);
    TIFFClose(tif);
    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    for (uint16_t r = 0; r < 30; r++)
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << reports.dump();
    EXPECT_EQ(TIFFReadScanline(tif, after.data(), 30, 0), -1);
    TIFFClose(tif);
    EXPECT_EQ(after, fresh);
    EXPECT_EQ(std::count(after.begin() + 1, after.end(), 0xAA), 99) << "one byte decoded";
}

// The same at 12 bits: the last code starts right at the limit and its last
// bit lies behind the strip, which counts as 0 and is never read, whether
// the buffer ends there or holds other bytes behind it.
TEST(LzwDecode, TwelveBitCodeAtTheLimitTakesTheMissingBitAsZero) {
    BitWriter w;
    // Three clear codes in a row (the same as one) put the 12-bit codes on
    // bit positions where one can start exactly at the limit.
    w.put(256, 9).put(256, 9).put(256, 9);
    std::vector<uint8_t> want;
    size_t bits = 27;
    for (unsigned k = 1; k < 4000; k++) {
        unsigned width = k <= 254 ? 9 : k <= 766 ? 10 : k <= 1790 ? 11 : 12;
        unsigned byte = (k * 2) % 256; // even: the bit behind the buffer is 0
        w.put(byte, width);
        want.push_back(static_cast<uint8_t>(byte));
        bool last = width == 12 && (bits + 11) % 8 == 0;
        bits += width;
        if (last) break;
    }
    size_t size = (bits - 12 + 11) / 8;
    std::vector<uint8_t> strip = w.bytes();
    ASSERT_EQ(strip.size(), size + 1);
    strip.resize(size);
    for (size_t slack : {size_t{0}, size_t{16}}) {
        SCOPED_TRACE(slack);
        CodecHandle h;
        ReportCollector reports;
        h.load(strip, size + slack);
        std::memset(h.raw.get() + size, 0xFF, slack);
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        Decoded d = Decode(h, want.size() + 1);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(std::vector<uint8_t>(d.bytes.begin(), d.bytes.end() - 1), want);
        EXPECT_TRUE(reports.has("t.tif", "LZWDecode: Strip 0 not terminated with EOI code"))
            << reports.dump();
    }
}

TEST(LzwDecode, CorruptStreamsEndTheRowAndTheNextStripDecodes) {
    struct Case {
        const char *what;
        std::vector<uint8_t> strip;
    } cases[] = {
        {"no clear code first", BitWriter().put(65, 9).put(66, 9).put(257, 9).bytes()},
        {"code beyond the table",
         BitWriter().put(256, 9).put(65, 9).put(300, 9).put(257, 9).bytes()},
        {"table code right after a clear", BitWriter().put(256, 9).put(258, 9).put(257, 9).bytes()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CodecHandle h;
        ReportCollector reports;
        h.load(c.strip);
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        EXPECT_EQ(Decode(h, 8).result, 0);
        ASSERT_EQ(reports.errors().size(), 1u) << reports.dump();
        EXPECT_NE(reports.errors()[0].message.find("LZWDecode: Corrupt LZW code"),
                  std::string::npos);
        // The rest of a corrupt strip gives nothing more.
        EXPECT_EQ(Decode(h, 1).result, 0);
        h.load(kOneTwoThree);
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        EXPECT_EQ(Decode(h, 3).bytes, (std::vector<uint8_t>{1, 2, 3}));
    }
}

// Noise after a clear code, in raw buffers of many sizes: every row ends
// with a result and at most a few reports, nothing is touched outside the
// buffers, and the work is bounded by the buffer.
TEST(LzwDecode, NoiseNeverEscapesItsBuffers) {
    for (uint32_t seed = 1; seed <= 300; seed++) {
        std::vector<uint8_t> strip = RandomBytes(2 + seed % 97 * 47, seed);
        strip[0] = 0x80; // a clear code, new style
        strip[1] &= 0x7F;
        if (seed % 3 == 0) {
            strip[0] = 0x00; // a clear code, old style
            strip[1] |= 0x01;
        }
        CodecHandle h(8, 1, seed % 2 ? 2 : 1);
        ReportCollector reports;
        h.load(strip);
        h.tif.scanline_size = 97;
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        for (int row = 0; row < 200; row++) {
            h.tif.row = row;
            if (Decode(h, 97).result == 0) break;
        }
        EXPECT_LE(reports.all().size(), 4u);
    }
}

// Strips far bigger than the decoder's output window, read in rows of many
// sizes: strings are copied from a window that slides, long strings outlive
// their copies in it, rows split strings, and the table fills and clears
// many times.  Every row must match the data the encoder was given.
TEST(LzwDecode, LongStripsDecodeExactlyInRowsOfAnySize) {
    std::vector<uint8_t> runs(300000);
    for (size_t i = 0; i < runs.size(); i++)
        runs[i] = static_cast<uint8_t>((i / 5000) % 3); // strings up to the longest
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"long runs", runs},
        {"image-like", ImageLikeBytes(250000, 7)},
        {"noise", RandomBytes(120000, 3)},
        {"few symbols", RandomBytes(200000, 5, 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CodecHandle enc;
        enc.output(c.data.size() * 2 + 64);
        enc.tif.scanline_size = 4000;
        ASSERT_EQ(LZWPreEncode(&enc.tif), 1);
        std::vector<uint8_t> copy = c.data;
        for (size_t at = 0; at < copy.size(); at += 4000)
            ASSERT_EQ(LZWEncode(&enc.tif, copy.data() + at,
                                static_cast<int16_t>(std::min<size_t>(4000, copy.size() - at))),
                      1);
        ASSERT_EQ(LZWPostEncode(&enc.tif), 1);
        std::vector<uint8_t> strip = enc.pending();
        StrictLzwResult ref = StrictLzwRead(strip);
        ASSERT_TRUE(ref.ok) << ref.error;
        ASSERT_EQ(ref.bytes, c.data);
        for (size_t row : {1, 13, 1000, 4093, 32767}) {
            SCOPED_TRACE(row);
            CodecHandle h;
            ReportCollector reports;
            h.load(strip);
            ASSERT_EQ(LZWPreDecode(&h.tif), 1);
            std::vector<uint8_t> got(row);
            for (size_t at = 0; at < c.data.size(); at += row) {
                size_t n = std::min(row, c.data.size() - at);
                ASSERT_EQ(LZWDecode(&h.tif, got.data(), static_cast<int16_t>(n)), 1)
                    << reports.dump();
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n),
                                       c.data.begin() + static_cast<long>(at)))
                    << "row at " << at;
            }
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
        }
    }
}

// A plain reader written apart from the decoder: codes of either bit order
// are read until one starts behind 8 * size - 11 (bits behind the buffer
// count as 0) or the end code; it stops at the first code it cannot decode.
std::vector<uint8_t> ReferenceDecode(const std::vector<uint8_t> &s, size_t size, bool old_style) {
    auto bit = [&](size_t i) -> unsigned {
        if (i / 8 >= size) return 0;
        return old_style ? (s[i / 8] >> (i % 8)) & 1 : (s[i / 8] >> (7 - i % 8)) & 1;
    };
    LzwStringTable table(old_style);
    std::vector<uint8_t> out;
    for (size_t pos = 0; pos + 11 <= size * 8;) {
        const unsigned width = table.width();
        unsigned code = 0;
        for (unsigned k = 0; k < width; k++)
            code |= old_style ? bit(pos + k) << k : bit(pos + k) << (width - 1 - k);
        pos += width;
        if (code == 257) break;
        std::vector<uint8_t> str;
        if (code == 256) {
            table.clear();
        } else if (!table.take(code, &str)) {
            break;
        }
        out.insert(out.end(), str.begin(), str.end());
    }
    return out;
}

// Valid codes picked at random, for either bit order: mostly table codes
// (some not yet defined), with clear codes now and then, so that width steps,
// table fills and long strings all happen; an end code only as code end_at,
// with more codes behind it.
std::vector<uint8_t> RandomCodeStream(uint32_t seed, bool old_style, size_t codes,
                                      size_t end_at = SIZE_MAX) {
    std::mt19937 rng(seed);
    BitWriter w(old_style);
    unsigned width = 9, next = 258;
    bool first = true;
    w.put(256, 9);
    for (size_t i = 0; i < codes; i++) {
        if (i == end_at) w.put(257, width);
        if (rng() % 3000 == 0) {
            w.put(256, width);
            width = 9, next = 258, first = true;
            continue;
        }
        unsigned code = first            ? rng() % 256
                        : rng() % 4 == 0 ? rng() % 256
                                         : 258 + rng() % (next - 257);
        w.put(code, width);
        if (!first && next <= 4094) {
            next++;
            if (next > (1u << width) - (old_style ? 1 : 2) && width < 12) width++;
        }
        first = false;
    }
    return w.bytes();
}

// Codes far from the end of the raw buffer are read by a faster road than
// the last few: every row must come out the same whichever road its codes
// took, for buffers cut to end on every bit position near the last codes,
// in both bit orders, with rows of several sizes.
TEST(LzwDecode, CodesNearTheEndOfTheBufferMatchAPlainReader) {
    for (bool old_style : {false, true})
        for (uint32_t seed = 1; seed <= 3; seed++) {
            std::vector<uint8_t> full = RandomCodeStream(seed, old_style, 9000);
            for (size_t cut = 0; cut < 16; cut++) {
                size_t size = full.size() - cut;
                std::vector<uint8_t> want = ReferenceDecode(full, size, old_style);
                for (size_t row : {size_t{5}, size_t{1000}, want.size()}) {
                    SCOPED_TRACE(testing::Message()
                                 << (old_style ? "old" : "new") << " style, seed " << seed
                                 << ", cut " << cut << ", row " << row);
                    CodecHandle h;
                    ReportCollector reports;
                    std::vector<uint8_t> got;
                    ASSERT_TRUE(DecodeInPieces(
                        h,
                        std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(size)),
                        want.size(), row, reports, &got));
                    ASSERT_EQ(got, want);
                    // The stream is used up: one more byte is not there.
                    EXPECT_EQ(Decode(h, 1).result, 0);
                }
            }
        }
}

// The one-code-at-a-time reader, LZWReadCode, driving a plain string table
// kept here: what it reads must decode to what the decoder's runs of codes
// make of the same strip, up to the strip's bit limit, where it gives the
// end code with a warning.
std::vector<uint8_t> DecodeByReadCode(const std::vector<uint8_t> &strip, bool *warned) {
    CodecHandle h;
    ReportCollector reports;
    h.load(strip);
    EXPECT_EQ(LZWPreDecode(&h.tif), 1);
    std::vector<uint8_t> out = DecodeCodeByCode(&h.tif);
    *warned = reports.has("t.tif", "LZWDecode: Strip 0 not terminated with EOI code");
    return out;
}

TEST(LzwDecode, ReadingCodeByCodeDecodesAsTheRunsOfCodesDo) {
    for (bool old_style : {false, true})
        for (uint32_t seed = 4; seed <= 5; seed++) {
            std::vector<uint8_t> full = RandomCodeStream(seed, old_style, 6000);
            for (size_t cut = 0; cut < 12; cut++) {
                SCOPED_TRACE(testing::Message() << (old_style ? "old" : "new") << " style, seed "
                                                << seed << ", cut " << cut);
                std::vector<uint8_t> strip(full.begin(), full.end() - static_cast<long>(cut));
                bool warned = false;
                std::vector<uint8_t> want = DecodeByReadCode(strip, &warned);
                // No end code in these streams: the reader stops at the limit.
                EXPECT_TRUE(warned);
                ASSERT_GT(want.size(), 1000u);

                CodecHandle h;
                ReportCollector reports;
                h.load(strip);
                ASSERT_EQ(LZWPreDecode(&h.tif), 1);
                Decoded d = Decode(h, want.size());
                ASSERT_EQ(d.result, 1) << reports.dump();
                ASSERT_EQ(d.bytes, want);
                EXPECT_EQ(Decode(h, 1).result, 0);
            }
        }
}

// An end code far from the end of the buffer, at each code width, ends the
// strip there: the codes behind it are not decoded.
TEST(LzwDecode, EndCodeAmidTableCodesEndsTheStrip) {
    for (bool old_style : {false, true})
        for (size_t end_at : {size_t{40}, size_t{400}, size_t{1000}, size_t{2500}}) {
            SCOPED_TRACE(testing::Message()
                         << (old_style ? "old" : "new") << " style, end at " << end_at);
            std::vector<uint8_t> s = RandomCodeStream(7, old_style, 4000, end_at);
            std::vector<uint8_t> want = ReferenceDecode(s, s.size(), old_style);
            CodecHandle h;
            ReportCollector reports;
            std::vector<uint8_t> got;
            ASSERT_TRUE(DecodeInPieces(h, s, want.size(), 1000, reports, &got));
            EXPECT_EQ(got, want);
            EXPECT_EQ(Decode(h, 1).result, 0);
        }
}

// Runs of one byte value make chains of codes not yet defined, each the one
// before plus one byte: short, long and overlapping copies of the previous
// string, at each code width, far from the end of the buffer.
TEST(LzwDecode, ChainsOfCodesNotYetDefined) {
    for (bool old_style : {false, true})
        for (unsigned fill : {0u, 300u, 800u, 1800u}) {
            SCOPED_TRACE(testing::Message()
                         << (old_style ? "old" : "new") << " style, " << fill << " first");
            BitWriter w(old_style);
            unsigned next = 258, width = 9;
            size_t length = 0;
            // Every code but the first adds an entry, as the reader does.
            auto put = [&](unsigned code, size_t bytes) {
                w.put(code, width);
                if (length > 0) next++;
                length += bytes;
                if (next > (1u << width) - (old_style ? 1 : 2) && width < 12) width++;
            };
            w.put(256, 9);
            for (unsigned i = 0; i < fill; i++)
                put((i * 37 + 11) % 256, 1);
            put(0x5A, 1);
            for (size_t n = 2; n <= 41; n++)
                put(next, n);
            put(0x5A, 1);
            put(7, 1);
            w.put(257, width);
            std::vector<uint8_t> s = w.bytes();
            s.resize(s.size() + 64, 0);
            std::vector<uint8_t> want = ReferenceDecode(s, s.size(), old_style);
            ASSERT_EQ(want.size(), length);
            CodecHandle h;
            ReportCollector reports;
            std::vector<uint8_t> got;
            ASSERT_TRUE(DecodeInPieces(h, s, want.size(), 777, reports, &got));
            EXPECT_EQ(got, want);
        }
}

// With a full table the next code (4095) is not yet defined and decodes as
// the previous string plus its first byte; a second one in a row would
// extend a string that has no entry, and is refused as corrupt.
TEST(LzwDecode, UndefinedCodeOfAFullTable) {
    BitWriter w;
    w.put(256, 9);
    std::vector<uint8_t> want;
    unsigned next = 258;
    unsigned width = 9;
    for (unsigned k = 0; next < 4095; k++) {
        unsigned byte = (k * 7 + 3) % 256;
        w.put(byte, width);
        want.push_back(static_cast<uint8_t>(byte));
        if (k > 0) next++;
        if (next > (1u << width) - 2 && width < 12) width++;
    }
    w.put(4095, 12).put(4095, 12).put(257, 12);
    want.push_back(want.back());
    want.push_back(want.back());
    CodecHandle h;
    ReportCollector reports;
    std::vector<uint8_t> got;
    ASSERT_TRUE(DecodeInPieces(h, w.bytes(), want.size(), want.size(), reports, &got));
    EXPECT_EQ(got, want);
    EXPECT_EQ(Decode(h, 2).result, 0);
    EXPECT_TRUE(reports.has("t.tif", "LZWDecode: Corrupt LZW code 4095 in strip 0 at scanline 0"))
        << reports.dump();
}

// A state block made for writing gets its output window when it first
// decodes; when the window cannot be had then, the start fails and the next
// one decodes.
TEST(LzwDecode, NoWindowWhenTheHeapIsOut) {
    int32_t before = FarBlocksInUse();
    {
        CodecHandle h;
        ReportCollector reports;
        h.output(100);
        ASSERT_EQ(LZWPreEncode(&h.tif), 1);
        h.load(kOneTwoThree);
        SetHeapFault(1);
        EXPECT_EQ(LZWPreDecode(&h.tif), 0);
        ClearFaults();
        EXPECT_EQ(Decode(h, 3).result, 0);
        ASSERT_EQ(LZWPreDecode(&h.tif), 1);
        EXPECT_EQ(Decode(h, 3).bytes, (std::vector<uint8_t>{1, 2, 3}));
    }
    EXPECT_EQ(FarBlocksInUse(), before);
}

TEST(LzwDecode, UndoDifferencingLeavesShortRowsAndBytesBehindAlone) {
    uint8_t b[6] = {1, 2, 3, 4, 5, 6};
    UndoDifferencing8(b, 3, 3); // count not above the stride
    UndoDifferencing8(b, 5, 0); // no stride
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    UndoDifferencing8(b, 5, 2);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{1, 2, 4, 6, 9, 6}));
    uint16_t w[4] = {0xFFFF, 2, 3, 9};
    UndoDifferencing16(w, 3, 1);
    EXPECT_EQ(std::vector<uint16_t>(w, w + 4), (std::vector<uint16_t>{0xFFFF, 1, 4, 9}));
}

// Undoes the differencing of n samples from `start` in a copy of `in` with
// undo(samples, count, stride): the result must be the plain running sum,
// and the samples behind the count stay as they were.
template <class Sample, class Undo>
void ExpectRunningSum(const std::vector<Sample> &in, size_t start, int16_t n, uint16_t stride,
                      Undo undo) {
    std::vector<Sample> want = in;
    for (int i = stride; i < n; i++)
        want[start + i] = static_cast<Sample>(want[start + i] + want[start + i - stride]);
    std::vector<Sample> got = in;
    undo(got.data() + start, n, stride);
    ASSERT_EQ(got, want);
}

// Small strides are summed in registers: every stride and length, with a
// ragged last pixel, must match the plain running sum and leave the bytes
// behind the count alone.
TEST(LzwDecode, UndoDifferencing8MatchesTheRunningSumForEveryStride) {
    std::vector<uint8_t> in = RandomBytes(64, 11);
    for (uint16_t stride = 1; stride <= 6; stride++)
        for (int16_t n = 0; n <= 40; n++) {
            SCOPED_TRACE(testing::Message() << "stride " << stride << ", count " << n);
            ASSERT_NO_FATAL_FAILURE(ExpectRunningSum(in, 0, n, stride, UndoDifferencing8));
        }
}

// Long rows are summed sixteen bytes at a time, each block carrying the sums
// of the one before: over many blocks, at any start in memory and with any
// ragged end, the result must still be the plain running sum, and the bytes
// behind the count stay as they were.
TEST(LzwDecode, UndoDifferencing8CarriesAcrossManyBlocks) {
    std::vector<uint8_t> in = RandomBytes(4200, 13);
    for (uint16_t stride = 1; stride <= 6; stride++)
        for (size_t start : {size_t{0}, size_t{1}, size_t{7}})
            for (int16_t n :
                 {int16_t{100}, int16_t{113}, int16_t{127}, int16_t{4096}, int16_t{4131}}) {
                SCOPED_TRACE(testing::Message()
                             << "stride " << stride << ", start " << start << ", count " << n);
                ASSERT_NO_FATAL_FAILURE(ExpectRunningSum(in, start, n, stride, UndoDifferencing8));
            }
}

// The same for 16-bit samples, which are summed in registers for small
// strides too.
TEST(LzwDecode, UndoDifferencing16MatchesTheRunningSumForEveryStride) {
    std::vector<uint8_t> bytes = RandomBytes(128, 12);
    std::vector<uint16_t> in(64);
    std::memcpy(in.data(), bytes.data(), bytes.size());
    for (uint16_t stride = 1; stride <= 6; stride++)
        for (int16_t n = 0; n <= 40; n++) {
            SCOPED_TRACE(testing::Message() << "stride " << stride << ", count " << n);
            ASSERT_NO_FATAL_FAILURE(ExpectRunningSum(in, 0, n, stride, UndoDifferencing16));
        }
}

} // namespace
