// close_test.cpp - flushing and closing: what a close writes and what it releases.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "reports.h"
#include "temp_files.h"
#include "tif_core.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tif_strip.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Closes and flushes handles, then checks the three places where a mistake would show: the bytes
// on disk, the count of heap blocks in use and the file descriptor. The first tests plant values
// straight into an open handle, so no directory or strip code is needed to reach a given state.
// The parameterized tests write a small image per codec instead, leaving the close to finish it.
// CloseTest compares the block count around each test, so a leak fails a test that has no check
// for it. Since TIFFClose returns no result here, write failures are looked for in the collected
// reports.
const Bytes kLittleEndianEmptyHeader = {'I', 'I', 42, 0, 0, 0, 0, 0};

class CloseTest : public ::testing::Test {
  protected:
    // Runs after tmp and reports are constructed, and TearDown runs before they are destroyed, so
    // whatever they hold at the start is part of the baseline.
    void SetUp() override { blocks_ = FarBlocksInUse(); }
    void TearDown() override {
        ClearFaults();
        EXPECT_EQ(FarBlocksInUse(), blocks_) << "heap blocks leaked";
    }
    TempDir tmp;
    ReportCollector reports;

  private:
    int32_t blocks_ = 0;
};

// What the codec's cleanup saw when the close called it.
struct CleanupSeen {
    int calls = 0;
    bool file_open = false;
    bool raw_buffer_held = false;
    std::string name;
};
// Global because the cleanup hook receives only the handle. It keeps its values between calls, so
// a test must reset it before the close it observes.
CleanupSeen seen;

// Takes the place of a codec's cleanup and owns codec_state: it must free the block, or the
// fixture's count comes out one too high.
void RecordingCleanup(TIFF *tif) {
    seen.calls++;
    // F_GETFD only queries the descriptor; -1 means it is no longer open.
    seen.file_open = fcntl(tif->fd, F_GETFD) != -1;
    seen.raw_buffer_held = tif->raw_buffer != nullptr;
    seen.name = tif->name;
    FarFree(tif->codec_state);
    tif->codec_state = nullptr;
}

TEST_F(CloseTest, ReleasesCodecStateRawBufferAndFile) {
    TIFFClose(nullptr); // accepted, does nothing

    std::string path = tmp.path("release.tif");
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << reports.dump();
    // Copied now because the handle may not be read once TIFFClose has released it.
    int16_t fd = tif->fd;
    tif->codec_state = FarAlloc(64);
    tif->cleanup = RecordingCleanup;
    // raw_count is still 0 from the open, so these 128 bytes are a buffer to release and not data
    // to write; the file must stay at its 8 header bytes.
    tif->raw_buffer = static_cast<uint8_t *>(FarAlloc(128));
    tif->raw_buffer_size = 128;
    seen = {};
    TIFFClose(tif);
    // The cleanup ran once, while the file, the buffer and the name were
    // still there; afterwards everything is gone (the fixture counts blocks).
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.file_open);
    EXPECT_TRUE(seen.raw_buffer_held);
    EXPECT_EQ(seen.name, path);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(ReadWholeFile(path), kLittleEndianEmptyHeader);
}

TEST_F(CloseTest, FlushWritesNothingWhenNothingIsOwed) {
    struct Case {
        const char *what;
        int16_t mode;
        uint16_t flags;
        int32_t raw_count;
    };
    // A read-only handle writes nothing whatever its flags say; -1 pending
    // bytes (a reading buffer) is nothing to write.
    const Case cases[] = {
        {"read-only, dirty, bytes pending", 0, TIFF_DIRTY_DIR, 10},
        {"writable, reading buffer", 2, 0, -1},
        {"writable, clean", 2, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = tmp.path("flush.tif");
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr) << reports.dump();
        // The handle was opened with "w", so its descriptor can write: if the flush ignored these
        // planted values, the extra bytes would land in the file.
        tif->mode = c.mode;
        tif->flags = c.flags;
        tif->raw_count = c.raw_count;
        EXPECT_EQ(TIFFFlush(tif), 1);
        // Takes back the planted count so that the close does not see pending bytes. Mode and
        // flags stay, so the first case also closes as a dirty read-only handle.
        tif->raw_count = 0;
        TIFFClose(tif);
        EXPECT_EQ(ReadWholeFile(path), kLittleEndianEmptyHeader);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
    }
}

// The tests below write images through the directory and strip layers.

struct Image {
    uint16_t compression;
    std::vector<Bytes> rows;
};

// Six rows of ten bytes, each row with values of its own: row 2 holds 32, 33, 34, 32 and so on,
// row 5 tops out at 82. A swapped or repeated row therefore cannot compare equal.
Image MakeImage(uint16_t compression) {
    Image image{compression, {}};
    for (int r = 0; r < 6; r++) {
        Bytes row(10);
        for (size_t i = 0; i < row.size(); i++)
            row[i] = static_cast<uint8_t>(r * 16 + i % 3);
        image.rows.push_back(row);
    }
    return image;
}

// Sets the fields before the first row and returns without flushing or writing a directory. A
// failed ASSERT leaves only this helper, not the calling test.
void StartImage(TIFF *tif, const Image &image) {
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<int>(image.rows[0].size())), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<int>(image.rows.size())), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<int>(image.compression)), 1);
    for (uint16_t r = 0; r < image.rows.size(); r++) {
        Bytes row = image.rows[r]; // the encoders may work in the buffer
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), r, 0), 1) << "row " << r;
    }
}

class CloseWritesImage : public CloseTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(CloseWritesImage, PendingDataAndDirectoryReachTheFile) {
    Image image = MakeImage(GetParam());
    std::string path = tmp.path("image.tif");
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << reports.dump();
    StartImage(tif, image);
    // The handle has to be closed on this path too, or the block count would add a second failure
    // that hides the first.
    if (HasFatalFailure()) {
        TIFFClose(tif);
        return;
    }
    TIFFClose(tif);
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();

    tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    EXPECT_EQ(tif->dir.compression, image.compression);
    Bytes row(static_cast<size_t>(tif->scanline_size));
    // Must hold before the loop: TIFFReadScanline fills the buffer by scanline size, and the rows
    // are compared whole.
    ASSERT_EQ(row.size(), image.rows[0].size());
    for (uint16_t r = 0; r < image.rows.size(); r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << "row " << r << reports.dump();
        EXPECT_EQ(row, image.rows[r]) << "row " << r;
    }
    TIFFClose(tif);
}

TEST_P(CloseWritesImage, FailedWritesStillReleaseEverything) {
    Image image = MakeImage(GetParam());
    std::string path = tmp.path("broken.tif");
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << reports.dump();
    StartImage(tif, image);
    int16_t fd = tif->fd;
    // Armed only after the rows were accepted, so the failure falls inside the close, when the
    // pending work is written.
    SetFileFault(1, FILE_FAULT_ERROR);
    TIFFClose(tif);
    EXPECT_FALSE(reports.errors().empty()) << "the failed write went unreported";
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Runs both tests above once per codec, eight in all.
INSTANTIATE_TEST_SUITE_P(Codecs, CloseWritesImage,
                         ::testing::Values(COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_PACKBITS,
                                           COMPRESSION_ADOBE_DEFLATE));

} // namespace
