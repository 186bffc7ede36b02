// tif_compress_test.cpp - the codec registry and the installing of a codec into a handle.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "handle_fixture.h"
#include "reports.h"
#include "tif_codec.h"
#include "tif_dir.h"

namespace {

// Stand-ins that show which slots an install left alone.
int16_t FakeStrip(TIFF *) {
    return 7;
}
int16_t FakeCode(TIFF *, uint8_t *, int16_t) {
    return 7;
}
int16_t FakeSeek(TIFF *, uint16_t) {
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

TEST(CodecRegistry, BindsTheThreeSchemesInOrder) {
    BindCompressionSchemes();
    EXPECT_EQ(CompressionSchemeTable[0].scheme, COMPRESSION_NONE);
    EXPECT_EQ(CompressionSchemeTable[0].init, &InitDumpMode);
    EXPECT_EQ(CompressionSchemeTable[1].scheme, COMPRESSION_LZW);
    EXPECT_EQ(CompressionSchemeTable[1].init, &InitLZW);
    EXPECT_EQ(CompressionSchemeTable[2].scheme, COMPRESSION_PACKBITS);
    EXPECT_EQ(CompressionSchemeTable[2].init, &InitPackBits);

    EXPECT_EQ(FindCompressionScheme(COMPRESSION_LZW), &CompressionSchemeTable[1]);
    EXPECT_EQ(FindCompressionScheme(COMPRESSION_PACKBITS), &CompressionSchemeTable[2]);
    for (uint16_t unknown : {0, 2, 4, 32771, 65535})
        EXPECT_EQ(FindCompressionScheme(unknown), nullptr) << unknown;
}

TEST(CodecRegistry, EachSchemeInstallsItsOwnSlotsAndClearsTheRest) {
    struct Case {
        uint16_t scheme;
        Slots slots;
    } cases[] = {
        {COMPRESSION_NONE,
         {nullptr, DumpModeDecode, nullptr, DumpModeEncode, nullptr, nullptr, DumpModeSeek,
          nullptr}},
        {COMPRESSION_LZW,
         {LZWPreDecode, LZWDecode, LZWPreEncode, LZWEncode, LZWPostEncode, nullptr, nullptr,
          LZWCleanup}},
        {COMPRESSION_PACKBITS,
         {nullptr, PackBitsDecode, nullptr, PackBitsEncode, nullptr, nullptr, nullptr, nullptr}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scheme " << c.scheme);
        MemoryHandle h;
        FillSlots(h.get());
        h->flags = TIFF_KEEP_BIT_ORDER | TIFF_SWAB;
        h->codec_byte = 0x5A;
        int state_block = 0;
        h->codec_state = &state_block;
        ReportCollector reports;

        EXPECT_EQ(SetCompressionScheme(h.get(), c.scheme), 1);
        ExpectSlots(h.get(), c.slots);
        EXPECT_EQ(h->flags, TIFF_SWAB);
        EXPECT_EQ(h->codec_byte, 0);
        EXPECT_EQ(h->codec_state, &state_block) << "the old state is the caller's to release";
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
        h->codec_state = nullptr;
        h->cleanup = nullptr;
    }
}

TEST(CodecRegistry, UnknownSchemesAreReportedAndChangeNothing) {
    const std::pair<uint16_t, std::string> cases[] = {
        {2, "Unknown data compression algorithm 2 (0x2)"},
        {32946, "Unknown data compression algorithm 32946 (0x80b2)"},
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
