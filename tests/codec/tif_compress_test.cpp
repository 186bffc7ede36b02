// tif_compress_test.cpp - the codec registry and the installing of a codec into a handle.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "codec_fixtures.h"
#include "handle_fixture.h"
#include "reports.h"
#include "tif_codec.h"
#include "tif_dir.h"

namespace {

// Stand-ins that show which slots an install left alone.
int16_t FakeStrip(TIFF *) {
    return 7;
}
int16_t FakeCode(TIFF *, uint8_t *, int64_t) {
    return 7;
}
int16_t FakeSeek(TIFF *, uint32_t) {
    return 7;
}
void FakeVoid(TIFF *) {}

void FillSlots(TIFF *tif) {
    tif->pre_decode = FakeStrip;
    tif->decode_row = FakeCode;
    tif->pre_encode = FakeStrip;
    tif->encode_row = FakeCode;
    tif->post_encode = FakeStrip;
    tif->codec_close = FakeVoid;
    tif->seek = FakeSeek;
    tif->cleanup = FakeVoid;
}

struct Slots {
    TIFFStripMethod pre_decode;
    TIFFCodeMethod decode_row;
    TIFFStripMethod pre_encode;
    TIFFCodeMethod encode_row;
    TIFFStripMethod post_encode;
    TIFFVoidMethod codec_close;
    TIFFSeekMethod seek;
    TIFFVoidMethod cleanup;
};

void ExpectSlots(const TIFF *tif, const Slots &s) {
    EXPECT_EQ(tif->pre_decode, s.pre_decode);
    EXPECT_EQ(tif->decode_row, s.decode_row);
    EXPECT_EQ(tif->pre_encode, s.pre_encode);
    EXPECT_EQ(tif->encode_row, s.encode_row);
    EXPECT_EQ(tif->post_encode, s.post_encode);
    EXPECT_EQ(tif->codec_close, s.codec_close);
    EXPECT_EQ(tif->seek, s.seek);
    EXPECT_EQ(tif->cleanup, s.cleanup);
}

const std::vector<uint8_t> kZlibOneTwoThree = {0x78, 0x9C, 0x63, 0x64, 0x62, 0x66, 0x04,
                                               0x23, 0x00, 0x00, 0x5D, 0x00, 0x13};

// Each compression value the registry knows selects the codec that reads
// its own kind of stream: the same handle, given each stream in turn, turns
// it into the pixels that stream stands for.
TEST(CodecRegistry, ACompressionValueSelectsACodecThatDecodesItsStream) {
    struct Case {
        uint16_t compression;
        std::vector<uint8_t> stream;
        std::vector<uint8_t> pixels;
    } cases[] = {
        {COMPRESSION_NONE, {0xFE, 0xAA, 0x02, 0x01}, {0xFE, 0xAA, 0x02, 0x01}},
        // Clear, 'A', 'B', the string "AB" just defined, end: 9-bit codes.
        {COMPRESSION_LZW,
         BitWriter().put(256, 9).put('A', 9).put('B', 9).put(258, 9).put(257, 9).bytes(),
         {'A', 'B', 'A', 'B'}},
        // A run of three 0xAA, then three literal bytes.
        {COMPRESSION_PACKBITS, {0xFE, 0xAA, 0x02, 1, 2, 3}, {0xAA, 0xAA, 0xAA, 1, 2, 3}},
        // A zlib stream of 1, 2, 3 three times: three literals and a match.
        {COMPRESSION_ADOBE_DEFLATE, kZlibOneTwoThree, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {COMPRESSION_DEFLATE, kZlibOneTwoThree, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
        // A Zstandard frame holding 1, 2, 3 three times as one raw block.
        {COMPRESSION_ZSTD,
         {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x09, 0x49, 0x00, 0x00, 1, 2, 3, 1, 2, 3, 1, 2, 3},
         {1, 2, 3, 1, 2, 3, 1, 2, 3}},
        // Rows of 8 pixels, the first four black: white 0, black 4, white 4
        // as Modified Huffman, the same after an EOL as T.4, and as T.6 a
        // horizontal code (white 0, black 4) then a vertical one to the end.
        {COMPRESSION_CCITTRLE, {0x35, 0x76}, {0xF0}},
        {COMPRESSION_CCITTFAX3, {0x00, 0x13, 0x57, 0x60}, {0xF0}},
        {COMPRESSION_CCITTFAX4, {0x26, 0xAE}, {0xF0}},
    };
    MemoryHandle h;
    h->dir.image_width = 8;
    for (Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "compression " << c.compression);
        ReportCollector reports;
        // Fax pages are of 1-bit samples, the other streams of bytes.
        const bool fax =
            c.compression >= COMPRESSION_CCITTRLE && c.compression <= COMPRESSION_CCITTFAX4;
        h->dir.bits_per_sample = fax ? 1 : 8;
        ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_COMPRESSION, c.compression), 1);
        h.UseStrip(c.stream);
        if (h->pre_decode != nullptr) {
            ASSERT_NE(h->pre_decode(h.get()), 0) << reports.dump();
        }
        std::vector<uint8_t> got(c.pixels.size());
        ASSERT_NE(h->decode_row(h.get(), got.data(), static_cast<int16_t>(got.size())), 0)
            << reports.dump();
        EXPECT_EQ(got, c.pixels);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
    }
    for (uint16_t unknown : {0, 9, 34712, 32771, 65535})
        EXPECT_EQ(FindCompressionScheme(unknown), nullptr) << unknown;
}

// Whatever slots the previous codec left, selecting a codec leaves none of
// them behind: every slot is the new codec's or null, and both row slots are
// filled.  The old state block stays: releasing it is the caller's part.
TEST(CodecRegistry, SelectingACodecReplacesEverySlotItFinds) {
    BindCompressionSchemes();
    for (const TIFFCodecScheme &entry : CompressionSchemeTable) {
        SCOPED_TRACE(testing::Message() << "scheme " << entry.scheme);
        MemoryHandle h;
        FillSlots(h.get());
        h->flags = TIFF_KEEP_BIT_ORDER | TIFF_SWAB;
        h->codec_byte = 0x5A;
        int state_block = 0;
        h->codec_state = &state_block;
        ReportCollector reports;

        EXPECT_EQ(SetCompressionScheme(h.get(), entry.scheme), 1);
        EXPECT_NE(h->pre_decode, FakeStrip);
        EXPECT_NE(h->decode_row, FakeCode);
        EXPECT_NE(h->pre_encode, FakeStrip);
        EXPECT_NE(h->encode_row, FakeCode);
        EXPECT_NE(h->post_encode, FakeStrip);
        EXPECT_NE(h->codec_close, FakeVoid);
        EXPECT_NE(h->seek, FakeSeek);
        EXPECT_NE(h->cleanup, FakeVoid);
        EXPECT_NE(h->decode_row, nullptr);
        EXPECT_NE(h->encode_row, nullptr);
        EXPECT_EQ(h->flags, TIFF_SWAB);
        EXPECT_EQ(h->codec_byte, 0);
        EXPECT_EQ(h->codec_state, &state_block) << "the old state is the caller's to release";
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
        h->codec_state = nullptr;
        h->cleanup = nullptr;
    }
}

TEST(CodecRegistry, UnknownSchemesAreReportedAndChangeNothing) {
    // Numbers no codec has (2 and 32946 are Modified Huffman's and Deflate's;
    // 34712 is JPEG 2000's).
    const std::pair<uint16_t, std::string> cases[] = {
        {34712, "Unknown data compression algorithm 34712 (0x8798)"},
        {9, "Unknown data compression algorithm 9 (0x9)"},
        {65535, "Unknown data compression algorithm 65535 (0xffff)"},
    };
    for (const auto &[scheme, message] : cases) {
        MemoryHandle h;
        FillSlots(h.get());
        h->flags = TIFF_KEEP_BIT_ORDER;
        h->codec_byte = 0x5A;
        ReportCollector reports;
        EXPECT_EQ(SetCompressionScheme(h.get(), scheme), 0);
        EXPECT_TRUE(reports.has("mem.tif", message)) << reports.dump();
        ExpectSlots(h.get(), {FakeStrip, FakeCode, FakeStrip, FakeCode, FakeStrip, FakeVoid,
                              FakeSeek, FakeVoid});
        EXPECT_EQ(h->flags, TIFF_KEEP_BIT_ORDER);
        EXPECT_EQ(h->codec_byte, 0x5A);
        h->cleanup = nullptr;
    }
}

TEST(CodecRegistry, LeavingLzwForNoneDropsItsStepsAndRestoresSeeking) {
    MemoryHandle h;
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW), 1);
    EXPECT_EQ(h->seek, nullptr);
    ASSERT_EQ(TIFFSetField(h.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE), 1);
    ExpectSlots(h.get(), {nullptr, DumpModeDecode, nullptr, DumpModeEncode, nullptr, nullptr,
                          DumpModeSeek, nullptr});
    EXPECT_EQ(h->codec_state, nullptr);
}

TEST(CodecRegistry, HandlesOnSeveralThreadsSelectCodecsAtOnce) {
    // Run on its own, this is the process's first use of the registry.
    constexpr int kThreads = 6;
    std::vector<int16_t> results(kThreads, -1);
    std::vector<TIFFCodeMethod> decoders(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            TIFF tif{};
            results[i] = SetCompressionScheme(&tif, COMPRESSION_NONE);
            decoders[i] = tif.decode_row;
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(results[i], 1);
        EXPECT_EQ(decoders[i], &DumpModeDecode);
    }
}

} // namespace
