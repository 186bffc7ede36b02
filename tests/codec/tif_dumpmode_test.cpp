// tif_dumpmode_test.cpp - the uncompressed codec: rows copied out of and into the raw buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "handle_fixture.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Serves as a recognisable address: InitDumpMode's test stores it in two hooks and compares
// pointers, so the body is not run there.
int16_t Unused(TIFF *) {
    return 7;
}

// Counts up from first, wrapping at 256, so neighbouring bytes differ and a copy that is shifted
// by one shows in a comparison.
Bytes Sequence(size_t n, uint8_t first = 1) {
    Bytes out(n);
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

// The handle starts zeroed, so a null cleanup afterwards shows that init left it alone, and the
// two marked hooks show that it does not overwrite hooks outside its own three.
TEST(DumpMode, InitInstallsDecodeEncodeAndSeekOnly) {
    TIFF tif{};
    tif.pre_decode = Unused;
    tif.post_encode = Unused;
    EXPECT_EQ(InitDumpMode(&tif), 1);
    EXPECT_EQ(tif.decode_row, &DumpModeDecode);
    EXPECT_EQ(tif.encode_row, &DumpModeEncode);
    EXPECT_EQ(tif.seek, &DumpModeSeek);
    EXPECT_EQ(tif.pre_decode, &Unused);
    EXPECT_EQ(tif.post_encode, &Unused);
    EXPECT_EQ(tif.cleanup, nullptr);
}

TEST(DumpModeDecode, AnExactStripDecodesOnceThenRunsOut) {
    MemoryHandle h;
    Bytes strip = Sequence(6);
    h.UseStrip(strip);
    // The row number matters here for the text of the report, which must name scanline 4.
    h->row = 4;
    Bytes row(6, 0);
    ReportCollector reports;

    ASSERT_EQ(DumpModeDecode(h.get(), row.data(), 6), 1);
    EXPECT_EQ(row, strip);
    EXPECT_EQ(h->raw_count, 0);
    EXPECT_EQ(h->raw_cursor, strip.data() + 6);

    // The 0xEE filler would be replaced if a refused decode still copied something.
    Bytes again(1, 0xEE);
    EXPECT_EQ(DumpModeDecode(h.get(), again.data(), 1), 0);
    EXPECT_TRUE(reports.has("mem.tif", "DumpModeDecode: Not enough data for scanline 4"))
        << reports.dump();
    EXPECT_EQ(again[0], 0xEE);
    EXPECT_EQ(h->raw_count, 0);
    EXPECT_EQ(h->raw_cursor, strip.data() + 6);
}

// Five bytes cannot fill a six-byte row. The decode is all or nothing: no partial copy, and count
// and cursor stay put.
TEST(DumpModeDecode, AShortStripConsumesNothing) {
    MemoryHandle h;
    Bytes strip = Sequence(5);
    h.UseStrip(strip);
    h->row = 0;
    Bytes row(6, 0xEE);
    ReportCollector reports;
    EXPECT_EQ(DumpModeDecode(h.get(), row.data(), 6), 0);
    EXPECT_TRUE(reports.has("mem.tif", "DumpModeDecode: Not enough data for scanline 0"));
    EXPECT_EQ(row, Bytes(6, 0xEE));
    EXPECT_EQ(h->raw_count, 5);
    EXPECT_EQ(h->raw_cursor, strip.data());
}

// A count of 100 would let a 16-byte request through, yet the buffer holds 8. The decode must also
// measure against the buffer itself, or it would read 8 bytes past the strip.
TEST(DumpModeDecode, ACountLargerThanTheBufferIsRefusedWhateverRawCountSays) {
    MemoryHandle h;
    Bytes strip = Sequence(8);
    h.UseStrip(strip);
    h->raw_count = 100; // disagrees with the 8-byte buffer
    Bytes row(16, 0);
    ReportCollector reports;
    EXPECT_EQ(DumpModeDecode(h.get(), row.data(), 16), 0);
    EXPECT_EQ(reports.errors().size(), 1u);
}

// One table drives both directions, because swapping bytes is its own inverse: in is what the
// codec is given and out what it must store, whether decoding or encoding.
struct SwabCase {
    uint16_t bits;
    bool swab;
    Bytes in;
    Bytes out;
};

// Swapping works on whole samples, so a tail shorter than a sample keeps its order: six bytes at
// 32 bits give one reversed group of four, then 5, 6 as they were. Samples of 4 and 8 bits ignore
// the flag.
const SwabCase kSwabCases[] = {
    {16, true, {1, 2, 3, 4}, {2, 1, 4, 3}},
    {16, false, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {8, true, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {32, true, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
    {16, true, {1, 2, 3, 4, 5}, {2, 1, 4, 3, 5}}, // the odd byte stays
    {32, true, {1, 2, 3, 4, 5, 6}, {4, 3, 2, 1, 5, 6}},
    {4, true, {0x12, 0x34}, {0x12, 0x34}},
};

TEST(DumpModeDecode, SwapsSixteenAndThirtyTwoBitSamplesOfTheOtherByteOrder) {
    for (const SwabCase &c : kSwabCases) {
        SCOPED_TRACE(testing::Message()
                     << c.bits << " bits, swab " << c.swab << ", " << c.in.size() << " bytes");
        MemoryHandle h;
        h->dir.bits_per_sample = c.bits;
        if (c.swab) h->flags |= TIFF_SWAB;
        Bytes strip = c.in;
        h.UseStrip(strip);
        Bytes row(c.in.size(), 0);
        ASSERT_EQ(DumpModeDecode(h.get(), row.data(), static_cast<int16_t>(row.size())), 1);
        EXPECT_EQ(row, c.out);
        EXPECT_EQ(strip, c.in) << "the strip itself is not changed";
    }
}

TEST(DumpModeEncode, SwapsTheCopyInTheRawBufferNotTheCallersRow) {
    for (const SwabCase &c : kSwabCases) {
        SCOPED_TRACE(testing::Message()
                     << c.bits << " bits, swab " << c.swab << ", " << c.in.size() << " bytes");
        MemoryHandle h;
        h->dir.bits_per_sample = c.bits;
        if (c.swab) h->flags |= TIFF_SWAB;
        Bytes buffer(32, 0);
        h.UseOutputBuffer(buffer);
        Bytes row = c.in;
        ASSERT_EQ(DumpModeEncode(h.get(), row.data(), static_cast<int16_t>(row.size())), 1);
        EXPECT_EQ(row, c.in);
        // The buffer is longer than any case, so just the part the row fills is compared.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(c.out.size())), c.out);
        EXPECT_EQ(h->raw_count, static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(h->raw_cursor, buffer.data() + c.in.size());
    }
}

// The seek is relative to the current position. After row 0 is decoded 9 bytes remain; skipping
// two rows takes 6 of them, leaving 3, and the next decode returns the fourth row.
TEST(DumpModeSeek, ReadingSkipsWholeRowsForward) {
    MemoryHandle h;
    h->scanline_size = 3;
    Bytes strip = Sequence(12); // four rows of three bytes
    h.UseStrip(strip);
    Bytes row(3, 0);
    ASSERT_EQ(DumpModeDecode(h.get(), row.data(), 3), 1);
    ASSERT_EQ(DumpModeSeek(h.get(), 2), 1);
    EXPECT_EQ(h->raw_count, 3);
    ASSERT_EQ(DumpModeDecode(h.get(), row.data(), 3), 1);
    EXPECT_EQ(row, (Bytes{10, 11, 12}));
}

TEST(DumpModeSeek, ReadingPastTheStripEndIsCaughtByTheNextDecode) {
    MemoryHandle h;
    h->scanline_size = 3;
    h->row = 9;
    Bytes strip = Sequence(6);
    h.UseStrip(strip);
    ASSERT_EQ(DumpModeSeek(h.get(), 5), 1);
    EXPECT_EQ(h->raw_count, 6 - 15);
    // The cursor stays at the end of the loaded bytes, never beyond.
    EXPECT_EQ(h->raw_cursor, strip.data() + 6);
    // The count is already -9. A further huge skip must keep it negative; wrapping round to a
    // positive value would make the strip look readable again.
    ASSERT_EQ(DumpModeSeek(h.get(), 65535), 1);
    EXPECT_LT(h->raw_count, 0);
    ReportCollector reports;
    Bytes row(3, 0);
    // The negative count has to be compared as signed, since read as unsigned it would look like
    // plenty of data.
    EXPECT_EQ(DumpModeDecode(h.get(), row.data(), 3), 0);
    EXPECT_TRUE(reports.has("mem.tif", "DumpModeDecode: Not enough data for scanline 9"));
}

TEST(DumpModeSeek, WritingFillsSkippedRowsWithZerosAndKeepsRowsAlreadyWritten) {
    MemoryHandle h;
    h->flags |= TIFF_BEEN_WRITING;
    h->scanline_size = 3;
    // Filled with 0xEE so that the zeros expected below can come from nowhere but the seek.
    Bytes buffer(32, 0xEE);
    h.UseOutputBuffer(buffer);
    Bytes row0 = {1, 2, 3}, row3 = {4, 5, 6}, row1 = {7, 8, 9};

    ASSERT_EQ(DumpModeEncode(h.get(), row0.data(), 3), 1);
    ASSERT_EQ(DumpModeSeek(h.get(), 2), 1);
    EXPECT_EQ(h->raw_count, 9);
    ASSERT_EQ(DumpModeEncode(h.get(), row3.data(), 3), 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 12),
              (Bytes{1, 2, 3, 0, 0, 0, 0, 0, 0, 4, 5, 6}));

    // Back to row 1 the way the strip writer does it: the cursor returns to
    // the buffer's start and the pending count stays.
    h->raw_cursor = h->raw_buffer;
    // The cursor is at 0 with 12 bytes pending, so this seek moves over row 0, which is already
    // written, and must step across it without zeroing it.
    ASSERT_EQ(DumpModeSeek(h.get(), 1), 1);
    ASSERT_EQ(DumpModeEncode(h.get(), row1.data(), 3), 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 13),
              (Bytes{1, 2, 3, 7, 8, 9, 0, 0, 0, 4, 5, 6, 0xEE}));
    // The count marks the furthest byte written, not the sum of all writes: rewriting bytes 3 to 5
    // ends at 6, below 12, so it stays 12.
    EXPECT_EQ(h->raw_count, 12) << "rewritten bytes are not counted twice";
    EXPECT_EQ(h->raw_cursor, buffer.data() + 6);
}

// ---- flushing into a file (with the strip writer's flush) ----

class DumpModeFlush : public testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.path("strip.raw");
        ASSERT_TRUE(h_.WriteStripTo(path_.c_str()));
    }
    // A raw buffer of size bytes, followed by a guard that must stay intact.
    void UseBuffer(size_t size) {
        // Sized and filled before the handle gets it, because assign may move the storage and
        // leave an earlier pointer dangling.
        buffer_.assign(size + kGuard, 0xCD);
        h_.UseOutputBuffer(buffer_);
        // The vector includes the guard, so the usable size is set here to exclude it: for size 8
        // the vector has 24 bytes and the codec may use 8.
        h_->raw_buffer_size = static_cast<uint32_t>(size);
    }
    // Needs UseBuffer first; with an empty buffer_ the unsigned subtraction wraps and the loop
    // checks nothing.
    bool GuardIntact() const {
        for (size_t i = buffer_.size() - kGuard; i < buffer_.size(); i++)
            if (buffer_[i] != 0xCD) return false;
        return true;
    }
    // What the strip received: the file behind its 8-byte stand-in header.
    Bytes FileBytes() const {
        const Bytes all = ReadWholeFile(path_);
        return all.size() < 8 ? Bytes{} : Bytes(all.begin() + 8, all.end());
    }

    static constexpr size_t kGuard = 16;
    // Members are destroyed in reverse order, so the directory outlives h_, which writes to a file
    // inside it.
    TempDir dir_;
    std::string path_;
    MemoryHandle h_;
    Bytes buffer_;
};

// After a, 3 of 8 bytes are free. The second row is not split to fill them: a goes to the file and
// b starts at the front of the buffer.
TEST_F(DumpModeFlush, ARowThatDoesNotFitFlushesThePendingBytesFirst) {
    UseBuffer(8);
    Bytes a = Sequence(5, 1), b = Sequence(5, 101);
    ASSERT_EQ(DumpModeEncode(h_.get(), a.data(), 5), 1);
    ASSERT_EQ(DumpModeEncode(h_.get(), b.data(), 5), 1);
    EXPECT_EQ(FileBytes(), a);
    EXPECT_EQ(h_->raw_count, 5);
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 5), b);
    ASSERT_EQ(TIFFFlushData(h_.get()), 1);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(FileBytes(), both);
    // The strip's byte count adds up over both flushes, 5 + 5.
    EXPECT_EQ(h_->dir.strip_byte_counts[0], 10u);
    EXPECT_TRUE(GuardIntact());
}

// Swapping happens on the copy in the buffer, piece by piece, so a full 7-byte piece would cut a
// sample in two and leave its halves unswapped.
TEST_F(DumpModeFlush, ARequestLargerThanTheBufferGoesInWholeSamplePieces) {
    // An odd buffer size: pieces must still end between 16-bit samples.
    UseBuffer(7);
    h_->dir.bits_per_sample = 16;
    h_->flags |= TIFF_SWAB;
    Bytes strip = Sequence(22);
    Bytes pending = {0xAA};
    // The lone pending byte stays as it is and puts the following samples at odd offsets, so pairs
    // must be counted from the start of the request, not of the buffer.
    ASSERT_EQ(DumpModeEncode(h_.get(), pending.data(), 1), 1);
    ASSERT_EQ(DumpModeEncode(h_.get(), strip.data(), 22), 1);
    ASSERT_EQ(TIFFFlushData(h_.get()), 1);
    Bytes expected = {0xAA};
    for (size_t i = 0; i < strip.size(); i += 2) {
        expected.push_back(strip[i + 1]);
        expected.push_back(strip[i]);
    }
    EXPECT_EQ(FileBytes(), expected);
    EXPECT_EQ(strip, Sequence(22)) << "the caller's bytes are not changed";
    EXPECT_TRUE(GuardIntact());
}

TEST_F(DumpModeFlush, AFailedFlushFailsTheRowAndStoresNothingOfIt) {
    UseBuffer(8);
    Bytes a = Sequence(6), b = Sequence(6, 50);
    ASSERT_EQ(DumpModeEncode(h_.get(), a.data(), 6), 1);
    ReportCollector reports;
    // Set after a is buffered, so the fault meets the flush that b forces, 6 + 6 being more than
    // 8.
    SetFileFault(1, FILE_FAULT_ERROR);
    // EXPECT rather than ASSERT, so that a failed check still reaches ClearFaults and the fault
    // does not leak into later tests.
    EXPECT_EQ(DumpModeEncode(h_.get(), b.data(), 6), -1);
    ClearFaults();
    // The pending row survives a failed flush, with count and bytes unchanged.
    EXPECT_EQ(h_->raw_count, 6);
    EXPECT_EQ(Bytes(buffer_.begin(), buffer_.begin() + 6), a);
    EXPECT_TRUE(GuardIntact());
}

TEST_F(DumpModeFlush, SkippingRowsWhileWritingFlushesAFullBuffer) {
    UseBuffer(8);
    h_->flags |= TIFF_BEEN_WRITING;
    h_->scanline_size = 3;
    Bytes row = {7, 8, 9};
    ASSERT_EQ(DumpModeEncode(h_.get(), row.data(), 3), 1);
    ASSERT_EQ(DumpModeSeek(h_.get(), 4), 1); // 12 bytes of zeros
    // Simply adding 12 to the cursor would put it at 15 in an 8-byte buffer; the zeros must pass
    // through it in portions with flushes between.
    EXPECT_GE(h_->raw_cursor, h_->raw_buffer);
    EXPECT_LE(h_->raw_cursor, h_->raw_buffer + h_->raw_buffer_size);
    ASSERT_EQ(DumpModeEncode(h_.get(), row.data(), 3), 1);
    ASSERT_EQ(TIFFFlushData(h_.get()), 1);
    Bytes expected = row;
    expected.insert(expected.end(), 12, 0);
    expected.insert(expected.end(), row.begin(), row.end());
    EXPECT_EQ(FileBytes(), expected);
    EXPECT_TRUE(GuardIntact());
}

} // namespace
