// large_file_test.cpp - classic files past 2 GB: written and read on a sparse file, refused by
// name where their 32-bit offsets end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_libframe.h"

namespace {

constexpr uint64_t kGB = uint64_t{1} << 30;
constexpr int kWidth = 100;
constexpr int kLength = 20;
const char *const kLimitMessage =
    "Cannot write past 4 GB, the most a classic TIFF file's 32-bit offsets reach";

uint8_t Pixel(int image, int row, int x) {
    return static_cast<uint8_t>(image * 77 + row * 31 + x * 7 + 1);
}

// One 8-bit gray image of one strip (2000 bytes) written on a handle.
bool WriteImage(TIFF *tif, int image) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kLength);
    std::vector<uint8_t> row(kWidth);
    for (int r = 0; r < kLength; ++r) {
        for (int x = 0; x < kWidth; ++x)
            row[x] = Pixel(image, r, x);
        if (TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(r), 0) != 1) return false;
    }
    return TIFFWriteDirectory(tif) == 1;
}

// Makes the file size bytes long without writing them.  False when the
// file system stores the length as written blocks, where the test would
// need gigabytes of disk.
bool Extend(const std::string &path, uint64_t size) {
    if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_blocks) * 512 < 64 << 20;
}

// Every directory of the file, read as the images WriteImage made: which
// images they are, in order, or -1 for one that reads as none of them.
std::vector<int> ImagesIn(const std::string &path, std::vector<uint32_t> *strip_offsets) {
    std::vector<int> found;
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return {-2};
    do {
        std::vector<uint8_t> row(kWidth);
        int image = -1;
        for (int candidate = 0; candidate < 3 && image < 0; ++candidate) {
            bool same = tif->dir.image_width == kWidth && tif->dir.image_length == kLength;
            for (int r = 0; same && r < kLength; ++r) {
                same = TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(r), 0) == 1;
                for (int x = 0; same && x < kWidth; ++x)
                    same = row[x] == Pixel(candidate, r, x);
            }
            if (same) image = candidate;
        }
        found.push_back(image);
        if (strip_offsets != nullptr) strip_offsets->push_back(tif->dir.strip_offsets[0]);
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return found;
}

class LargeClassicFile : public ::testing::Test {
  protected:
    // A file holding image 0, extended to size bytes; false when the file
    // system cannot hold such a file sparsely.
    bool Start(uint64_t size, uint32_t flags = 0) {
        ReportCollector reports;
        TIFF *tif = TIFFOpenWith(path_.c_str(), "w", flags);
        EXPECT_NE(tif, nullptr) << reports.dump();
        if (tif == nullptr) return false;
        const bool written = WriteImage(tif, 0);
        EXPECT_TRUE(written) << reports.dump();
        TIFFClose(tif);
        return written && Extend(path_, size);
    }
    TempDir dir_;
    std::string path_ = dir_.path("large.tif");
};

// Appending puts the new image's strip and directory at the end of the
// file, past 2 GB and up to the last bytes below 4 GB; both images read
// back, the second from where it was put.
TEST_F(LargeClassicFile, ImagesPast2GBWriteAndRead) {
    const uint64_t sizes[] = {2 * kGB, 2 * kGB + 1, 3 * kGB, 4 * kGB - 4096};
    for (uint64_t size : sizes) {
        if (!Start(size)) GTEST_SKIP() << "no sparse files here";
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path_.c_str(), "a");
        ASSERT_NE(tif, nullptr) << size << "\n" << reports.dump();
        EXPECT_TRUE(WriteImage(tif, 1)) << size << "\n" << reports.dump();
        TIFFClose(tif);
        std::vector<uint32_t> offsets;
        EXPECT_EQ(ImagesIn(path_, &offsets), (std::vector<int>{0, 1})) << size << reports.dump();
        ASSERT_EQ(offsets.size(), 2u);
        EXPECT_EQ(offsets[1], size) << "the strip goes at the end of the file";
        EXPECT_TRUE(reports.errors().empty()) << size << "\n" << reports.dump();
    }
}

// An image that would take the file past 4 GB is refused by name, whether
// its strip or only its directory would cross; the file still holds the
// image it had, and nothing links the refused one.
TEST_F(LargeClassicFile, PassingFourGBIsRefusedAndKeepsTheFile) {
    struct Case {
        const char *what;
        uint64_t size;
    } cases[] = {
        {"the strip would cross", 4 * kGB - 1000},
        {"the strip ends at the limit", 4 * kGB - kWidth * kLength},
        {"only the directory would cross", 4 * kGB - kWidth * kLength - 50},
        {"the file is past the limit already", 4 * kGB + 10},
    };
    for (const Case &c : cases) {
        if (!Start(c.size)) GTEST_SKIP() << "no sparse files here";
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path_.c_str(), "a");
        ASSERT_NE(tif, nullptr) << c.what << "\n" << reports.dump();
        EXPECT_FALSE(WriteImage(tif, 1)) << c.what;
        TIFFClose(tif);
        EXPECT_TRUE(reports.has(path_, kLimitMessage)) << c.what << "\n" << reports.dump();
        for (const Report &r : reports.errors()) {
            if (r.message == kLimitMessage) {
                EXPECT_EQ(r.code, PAVROT_ERROR_LIMIT) << c.what;
            }
        }
        EXPECT_EQ(ImagesIn(path_, nullptr), std::vector<int>{0}) << c.what;
    }
}

// A BigTIFF file is appended to past 4 GB, where a classic one stops: the
// image's strip and directory go at the end of the file, and both images
// read back, the far one through TIFFReadRows.
TEST_F(LargeClassicFile, ABigTiffFileGoesOnPast4GB) {
    for (uint64_t size : {4 * kGB - 1000, 4 * kGB + 10, 5 * kGB}) {
        if (!Start(size, PAVROT_OPEN_BIGTIFF)) GTEST_SKIP() << "no sparse files here";
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path_.c_str(), "a");
        ASSERT_NE(tif, nullptr) << size << "\n" << reports.dump();
        EXPECT_EQ(tif->header.version, 43);
        EXPECT_TRUE(WriteImage(tif, 1)) << size << "\n" << reports.dump();
        TIFFClose(tif);
        tif = TIFFOpen(path_.c_str(), "r");
        ASSERT_NE(tif, nullptr) << size << "\n" << reports.dump();
        for (int image = 0; image < 2; ++image) {
            if (image > 0) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1) << size << "\n" << reports.dump();
            }
            std::vector<uint8_t> rows(kWidth * kLength);
            ASSERT_EQ(TIFFReadRows(tif, rows.data(), rows.size(), 0, kLength, 0), 1)
                << size << "\n"
                << reports.dump();
            for (int r = 0; r < kLength; ++r)
                for (int x = 0; x < kWidth; ++x)
                    ASSERT_EQ(rows[r * kWidth + x], Pixel(image, r, x))
                        << size << " image " << image << " row " << r;
        }
        EXPECT_EQ(TIFFReadDirectory(tif), 0);
        TIFFClose(tif);
        EXPECT_TRUE(reports.errors().empty()) << size << "\n" << reports.dump();
    }
}

} // namespace
