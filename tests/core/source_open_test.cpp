// source_open_test.cpp - handles on a host's own callbacks: writing, appending, and failing
// callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_source.h"
#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"

namespace {

// Writes small grey images through handles opened on a ByteSource, an in-memory source with read,
// write, size and sync callbacks, and checks both what lands in the source and what reads back.
// Pixel gives each sample a value worked out from its position, so WriteImage and CheckImages
// agree without a stored reference. The remaining tests provoke refusals, failing callbacks and a
// truncated source, and check the message and the error category. An open that gives no handle
// leaves its code on the thread, read with TIFFLastError(nullptr); otherwise the code is asked of
// the handle before it is closed.
constexpr uint16_t kWidth = 40, kLength = 30;

// The sum wraps at 256: image 1, row 29, x 39 gives 31 + 203 + 39 = 273, stored as 17. The factor
// 31 makes the same position differ between images 0 and 1, so an image read in place of the other
// is noticed.
uint8_t Pixel(uint16_t image, uint16_t row, uint16_t x) {
    return static_cast<uint8_t>(image * 31 + row * 7 + x);
}

// One 8-bit grey LZW image in strips of 8 rows; false at the first failure.
bool WriteImage(TIFF *tif, uint16_t image) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, 5);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
    // 30 rows make four strips, the last holding only 6 rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t{8});
    std::vector<uint8_t> row(kWidth);
    for (uint16_t r = 0; r < kLength; ++r) {
        for (uint16_t x = 0; x < kWidth; ++x)
            row[x] = Pixel(image, r, x);
        // An early return leaves the handle open; closing it is the caller's part on either
        // result.
        if (TIFFWriteScanline(tif, row.data(), r, 0) != 1) return false;
    }
    return TIFFWriteDirectory(tif) == 1;
}

// Image 0 written through a new handle on the source.
void WriteFirstImage(ByteSource *bytes, const char *name) {
    const PavrotSource s = bytes->source();
    TIFF *tif = TIFFOpenSource(&s, name, "w", 0);
    ASSERT_NE(tif, nullptr);
    const bool written = WriteImage(tif, 0);
    // Closed before the result is asserted, because a failed ASSERT returns from this helper at
    // once and would leave the handle open.
    TIFFClose(tif);
    ASSERT_TRUE(written);
}

// Every image of the handle holds what WriteImage put in it; the count.
int CheckImages(TIFF *tif) {
    int images = 0;
    std::vector<uint8_t> row(kWidth);
    // The open has already read the first directory, so the rows are checked before stepping on.
    // The running count doubles as the image number given to Pixel, so images must have been
    // written as 0, 1 and so on.
    do {
        EXPECT_EQ(tif->dir.image_width, kWidth);
        for (uint16_t r = 0; r < tif->dir.image_length; ++r) {
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1);
            for (uint16_t x = 0; x < kWidth; ++x)
                if (row[x] != Pixel(static_cast<uint16_t>(images), r, x)) {
                    // Stops at the first wrong pixel, so that one fault does not give a failure
                    // for each pixel after it.
                    ADD_FAILURE() << "image " << images << " row " << r << " x " << x;
                    return images;
                }
        }
        images++;
    } while (TIFFReadDirectory(tif) == 1);
    return images;
}

// A classic and a BigTIFF file alike.
TEST(SourceOpen, WritesTheBytesANamedFileGetsAndReadsThemBack) {
    for (uint32_t big : {0u, PAVROT_OPEN_BIGTIFF}) {
        SCOPED_TRACE(big ? "BigTIFF" : "classic");
        ReportCollector reports;
        TempDir tmp;
        const std::string path = tmp.path("named.tif");
        TIFF *named = TIFFOpenWith(path.c_str(), "w", big);
        ASSERT_NE(named, nullptr);
        ASSERT_TRUE(WriteImage(named, 0)) << reports.dump();
        TIFFClose(named);

        // Old bytes in the source do not survive a "w": the file starts afresh.
        ByteSource bytes;
        // Far more than the 1200 pixel bytes of the image, so stale bytes would remain behind the
        // new file if they counted as part of it.
        bytes.bytes.assign(100000, 0xEE);
        const PavrotSource source = bytes.source();
        TIFF *tif = TIFFOpenSource(&source, "memory", "w", PAVROT_OPEN_DURABLE | big);
        ASSERT_NE(tif, nullptr) << reports.dump();
        ASSERT_TRUE(WriteImage(tif, 0));
        TIFFClose(tif);
        EXPECT_GT(bytes.syncs.load(), 0) << "a durable handle syncs the source";
        const std::vector<uint8_t> expected = ReadWholeFile(path);
        // Keeps std::equal inside the source's bytes. Only the leading bytes are compared, as the
        // source may still be longer than the file written into it.
        ASSERT_GE(bytes.bytes.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.bytes.begin()));

        // The written bytes alone, then a directory appended, then both read back.
        bytes.bytes.resize(expected.size());
        // No BigTIFF flag here even for a BigTIFF file: the append has to take the kind from the
        // header, and the version checked below shows that it was kept.
        tif = TIFFOpenSource(&source, "memory", "a", 0);
        ASSERT_NE(tif, nullptr) << reports.dump();
        ASSERT_TRUE(WriteImage(tif, 1));
        TIFFClose(tif);
        tif = TIFFOpenSource(&source, "memory", "r", 0);
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_EQ(tif->header.version, big ? 43 : 42);
        EXPECT_EQ(CheckImages(tif), 2);
        TIFFClose(tif);
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
        EXPECT_EQ(FarBlocksInUse(), 0);
    }
}

TEST(SourceOpen, RefusesWhatCannotWork) {
    ReportCollector reports;
    ByteSource bytes;
    // Leaves the source without a write callback, which is what the first two cases run into.
    bytes.writable = false;
    PavrotSource source = bytes.source();
    struct Case {
        const char *mode;
        uint32_t flags;
        const char *message;
        PavrotError code;
    };
    const Case cases[] = {
        {"w", 0, "src: Cannot open for writing: the source has no write callback",
         PAVROT_ERROR_CALL},
        {"r+", 0, "src: Cannot open for writing: the source has no write callback",
         PAVROT_ERROR_CALL},
        {"r", 0x80, "src: Unknown open flags 0x80", PAVROT_ERROR_CALL},
        {"r", PAVROT_OPEN_BIGTIFF,
         "src: PAVROT_OPEN_BIGTIFF is for a file opened \"w\" or \"a\", not \"r\"",
         PAVROT_ERROR_CALL},
        {"x", 0, "\"x\": Bad mode", PAVROT_ERROR_CALL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        reports.clear();
        EXPECT_EQ(TIFFOpenSource(&source, "src", c.mode, c.flags), nullptr);
        // Exactly one report for each refusal, which also makes the index below valid.
        ASSERT_EQ(reports.errors().size(), 1u) << reports.dump();
        EXPECT_EQ(reports.errors()[0].message, c.message);
        EXPECT_EQ(TIFFLastError(nullptr), c.code);
    }
    reports.clear();
    // Changes only this copy of the callbacks, after the table has run, since its cases need a
    // source that can be read.
    source.read = nullptr;
    EXPECT_EQ(TIFFOpenSource(&source, "src", "r", 0), nullptr);
    EXPECT_TRUE(reports.has("src: A source needs its read and size callbacks")) << reports.dump();
    EXPECT_EQ(TIFFOpenSource(nullptr, "src", "r", 0), nullptr);
    EXPECT_EQ(TIFFLastError(nullptr), PAVROT_ERROR_CALL);
    EXPECT_EQ(FarBlocksInUse(), 0);
}

// A callback that fails is a failure of the file: reported, with the io
// category, on the handle or (for an open) on the thread.
TEST(SourceOpen, AFailingCallbackIsReportedAsAnIoFailure) {
    ByteSource good;
    ASSERT_NO_FATAL_FAILURE(WriteFirstImage(&good, "good"));
    struct Case {
        const char *what;
        // Names the ByteSource counter to set, so one loop can make any of the four callbacks
        // fail; "at" says which call of it fails, counting from 1.
        int32_t ByteSource::*fail;
        int32_t at;
        const char *mode;
        uint32_t flags;
        // Null where only the category is checked and not the wording.
        const char *message; // the first error's
    };
    const Case cases[] = {
        {"size at open", &ByteSource::fail_size_at, 1, "r", 0,
         "src: Cannot open: the source gave no size"},
        {"read of the header", &ByteSource::fail_read_at, 1, "r", 0, "Cannot read TIFF header"},
        {"read of a strip", &ByteSource::fail_read_at, 4, "r", 0, nullptr},
        {"write of the image", &ByteSource::fail_write_at, 2, "w", 0, nullptr},
        {"sync of a durable write", &ByteSource::fail_sync_at, 1, "w", PAVROT_OPEN_DURABLE,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReportCollector reports;
        ByteSource bytes;
        // Reading cases start from the good image, writing cases from an empty source.
        if (c.mode[0] == 'r') bytes.bytes = good.bytes;
        bytes.*c.fail = c.at;
        const PavrotSource s = bytes.source();
        TIFF *tif = TIFFOpenSource(&s, "src", c.mode, c.flags);
        bool failed;
        PavrotError code;
        // The failure may come at the open or later, and the case does not say which; either way
        // it has to be seen by a return value and carry the io category.
        if (tif == nullptr) {
            failed = true;
            code = TIFFLastError(nullptr);
        } else {
            if (c.mode[0] == 'r') {
                std::vector<uint8_t> row(kWidth);
                failed = false;
                for (uint16_t r = 0; r < kLength && !failed; ++r)
                    failed = TIFFReadScanline(tif, row.data(), r, 0) != 1;
            } else {
                failed = !WriteImage(tif, 0);
            }
            // Read before TIFFClose, after which the handle can no longer be asked. The result is
            // settled by now too, so a failure that first showed in closing would not count, not
            // even for the sync case.
            code = TIFFLastError(tif);
            TIFFClose(tif);
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(code, PAVROT_ERROR_IO);
        ASSERT_FALSE(reports.errors().empty());
        // The first report has to be the io failure itself, not a later consequence with another
        // category.
        EXPECT_EQ(reports.errors()[0].code, PAVROT_ERROR_IO) << reports.dump();
        if (c.message != nullptr) {
            EXPECT_EQ(reports.errors()[0].message, c.message);
        }
    }
    EXPECT_EQ(FarBlocksInUse(), 0);
}

// A source that ends before what the file names is a file cut short.
TEST(SourceOpen, ASourceThatEndsEarlyIsDamagedData) {
    ByteSource bytes;
    ASSERT_NO_FATAL_FAILURE(WriteFirstImage(&bytes, "src"));
    ReportCollector reports;
    // A classic header is 8 bytes. Four keep the byte order and version but lose the offset of the
    // first directory, so the read comes up short without any callback failing. The message is the
    // one a failing read gives; the category is data instead of io.
    bytes.bytes.resize(4);
    const PavrotSource s = bytes.source();
    EXPECT_EQ(TIFFOpenSource(&s, "src", "r", 0), nullptr);
    EXPECT_TRUE(reports.has("src", "Cannot read TIFF header")) << reports.dump();
    EXPECT_EQ(TIFFLastError(nullptr), PAVROT_ERROR_DATA);
}

} // namespace
