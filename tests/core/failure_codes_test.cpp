// failure_codes_test.cpp - each failure category, provoked through the operations, reaches the
// handle (or the thread, for a failed open) and the observer with its message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "reports.h"
#include "tif_libframe.h"
#include "tiff_builder.h"

namespace {

constexpr const char *kName = "codes.tif";

// An 8 by 4 grey image in one uncompressed strip.
TiffBuilder GreyImage() {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, 3, {8})
        .entry(TIFFTAG_IMAGELENGTH, 3, {4})
        .entry(TIFFTAG_BITSPERSAMPLE, 3, {8})
        .entry(TIFFTAG_COMPRESSION, 3, {1})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, 3, {1})
        .entry(TIFFTAG_ROWSPERSTRIP, 3, {4})
        .strips({std::vector<uint8_t>(32, 7)});
    return b;
}

void MakeFile(const TiffBuilder &b) {
    const std::vector<uint8_t> bytes = b.bytes();
    ASSERT_EQ(MemFileCreate(kName, bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
}

// Opens the memory file (an empty one, made here, for "w"); the test fails
// when it does not open.
TIFF *OpenFile(const char *mode = "r") {
    if (mode[0] == 'w') {
        EXPECT_EQ(MemFileCreate(kName, nullptr, 0), 1);
    }
    TIFF *tif = TIFFOpen(kName, mode);
    EXPECT_NE(tif, nullptr);
    return tif;
}

class FailureCodes : public ::testing::Test {
  protected:
    void TearDown() override {
        TIFFClose(tif_);
        ClearFaults();
        MemFileRemove(kName);
        EXPECT_EQ(FarBlocksInUse(), 0) << "a block was not released";
    }
    // The last error reported, which a case expects to be its failure.
    Report LastError() const {
        const std::vector<Report> errors = reports_.errors();
        return errors.empty() ? Report{false, "", "", PAVROT_ERROR_NONE} : errors.back();
    }
    ReportCollector reports_;
    TIFF *tif_ = nullptr;
    uint8_t row_[64] = {};
};

struct Case {
    const char *what;
    PavrotError code;
    const char *message; // the last error's text
    // Provokes the failure; returns the handle that should keep the
    // category, or null when the thread should.
    std::function<TIFF *(TIFF *&tif, uint8_t *row)> provoke;
};

TEST_F(FailureCodes, EachCategoryReachesTheHandleOrTheThreadAndTheObserver) {
    const Case cases[] = {
        {"a file that is no TIFF", PAVROT_ERROR_DATA,
         "Not a TIFF file, bad magic number 22616 (0x5858)",
         [](TIFF *&, uint8_t *) -> TIFF * {
             MemFileCreate(kName, "XX*\0\0\0\0\0", 8);
             EXPECT_EQ(TIFFOpen(kName, "r"), nullptr);
             return nullptr;
         }},
        {"a strip beyond the end of the file", PAVROT_ERROR_DATA,
         "DumpModeDecode: Not enough data for scanline 0",
         [](TIFF *&tif, uint8_t *row) -> TIFF * {
             TiffBuilder b = GreyImage();
             b.entry_raw(TIFFTAG_STRIPOFFSETS, 4, 1, 100000);
             MakeFile(b);
             tif = OpenFile();
             EXPECT_EQ(TIFFReadScanline(tif, row, 0, 0), -1);
             return tif;
         }},
        {"a read the system fails", PAVROT_ERROR_IO, "codes.tif: Read error at scanline -1",
         [](TIFF *&tif, uint8_t *row) -> TIFF * {
             MakeFile(GreyImage());
             tif = OpenFile();
             SetFileFault(2, FILE_FAULT_ERROR); // the seek to the strip passes
             EXPECT_EQ(TIFFReadScanline(tif, row, 0, 0), -1);
             return tif;
         }},
        {"a read cut short, as by the end of the file", PAVROT_ERROR_DATA,
         "codes.tif: Read error at scanline -1",
         [](TIFF *&tif, uint8_t *row) -> TIFF * {
             MakeFile(GreyImage());
             tif = OpenFile();
             SetFileFault(2, FILE_FAULT_SHORT);
             EXPECT_EQ(TIFFReadScanline(tif, row, 0, 0), -1);
             return tif;
         }},
        {"a seek the system fails", PAVROT_ERROR_IO,
         "codes.tif: Seek error at scanline -1, strip 0",
         [](TIFF *&tif, uint8_t *row) -> TIFF * {
             MakeFile(GreyImage());
             tif = OpenFile();
             SetFileFault(1, FILE_FAULT_ERROR);
             EXPECT_EQ(TIFFReadScanline(tif, row, 0, 0), -1);
             return tif;
         }},
        {"a file that cannot be opened", PAVROT_ERROR_IO, "/no/such/folder/x.tif: Cannot open",
         [](TIFF *&, uint8_t *) -> TIFF * {
             EXPECT_EQ(TIFFOpen("/no/such/folder/x.tif", "r"), nullptr);
             return nullptr;
         }},
        {"no memory for the handle", PAVROT_ERROR_MEMORY,
         "codes.tif: Out of memory (TIFF structure)",
         [](TIFF *&, uint8_t *) -> TIFF * {
             MakeFile(GreyImage());
             SetHeapFault(1);
             EXPECT_EQ(TIFFOpen(kName, "r"), nullptr);
             return nullptr;
         }},
        {"no memory for the rows", PAVROT_ERROR_MEMORY,
         "codes.tif: No space for data buffer at scanline -1",
         [](TIFF *&tif, uint8_t *row) -> TIFF * {
             MakeFile(GreyImage());
             tif = OpenFile();
             SetHeapFault(1);
             EXPECT_EQ(TIFFReadScanline(tif, row, 0, 0), -1);
             return tif;
         }},
        {"a codec the library does not have", PAVROT_ERROR_UNSUPPORTED,
         "Unknown data compression algorithm 34712 (0x8798)",
         [](TIFF *&tif, uint8_t *) -> TIFF * {
             tif = OpenFile("w");
             EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, 34712), 0);
             return tif;
         }},
        {"more samples than the library takes", PAVROT_ERROR_LIMIT, "Cannot handle 5-channel data",
         [](TIFF *&tif, uint8_t *) -> TIFF * {
             tif = OpenFile("w");
             EXPECT_EQ(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 5), 0);
             return tif;
         }},
        {"a row past the image", PAVROT_ERROR_CALL, "4: Row out of range, max 4",
         [](TIFF *&tif, uint8_t *row) -> TIFF * {
             MakeFile(GreyImage());
             tif = OpenFile();
             EXPECT_EQ(TIFFReadScanline(tif, row, 4, 0), -1);
             return tif;
         }},
        {"an open mode that does not exist", PAVROT_ERROR_CALL, "\"x\": Bad mode",
         [](TIFF *&, uint8_t *) -> TIFF * {
             EXPECT_EQ(TIFFOpen(kName, "x"), nullptr);
             return nullptr;
         }},
        {"a value the file holds that the record refuses", PAVROT_ERROR_DATA,
         "3: Bad value for \"PlanarConfiguration\"",
         [](TIFF *&, uint8_t *) -> TIFF * {
             TiffBuilder b = GreyImage();
             b.entry(TIFFTAG_PLANARCONFIGURATION, 3, {3});
             MakeFile(b);
             EXPECT_EQ(TIFFOpen(kName, "r"), nullptr);
             return nullptr;
         }},
        {"the same value from the caller", PAVROT_ERROR_CALL,
         "3: Bad value for \"PlanarConfiguration\"",
         [](TIFF *&tif, uint8_t *) -> TIFF * {
             tif = OpenFile("w");
             EXPECT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 3), 0);
             return tif;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from another category, so that a category left
        // over from an earlier one cannot pass for its own.
        SetThreadLastError(c.code == PAVROT_ERROR_CALL ? PAVROT_ERROR_DATA : PAVROT_ERROR_CALL);
        reports_.clear();
        TIFF *keeper = c.provoke(tif_, row_);
        ClearFaults();
        const Report last = LastError();
        EXPECT_EQ(last.message, c.message) << reports_.dump();
        EXPECT_EQ(last.code, c.code) << reports_.dump();
        EXPECT_EQ(TIFFLastError(keeper), c.code);
        if (keeper != nullptr) {
            EXPECT_EQ(keeper, tif_);
            // The thread's category is not the handle's business.
            EXPECT_NE(TIFFLastError(nullptr), c.code);
        }
        TIFFClose(tif_);
        tif_ = nullptr;
        MemFileRemove(kName);
    }
}

// A report that only says where an earlier failure led keeps the category
// of that failure: here a write the disk refused makes the directory write
// fail after it.
TEST_F(FailureCodes, AReportThatFollowsFromAFailureKeepsItsCategory) {
    tif_ = OpenFile("w");
    ASSERT_NE(tif_, nullptr);
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, 8), 1);
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif_, TIFFTAG_PLANARCONFIGURATION, 1), 1);
    ASSERT_EQ(TIFFWriteScanline(tif_, row_, 0, 0), 1);
    SetFileFault(1, FILE_FAULT_ERROR);
    EXPECT_EQ(TIFFWriteDirectory(tif_), 0);
    const Report last = LastError();
    EXPECT_EQ(last.message, "Error flushing data before directory write") << reports_.dump();
    EXPECT_EQ(last.code, PAVROT_ERROR_IO);
    EXPECT_EQ(TIFFLastError(tif_), PAVROT_ERROR_IO);
}

// A handle keeps its category until its next failure, whatever succeeds in
// between; a thread's category is its own.
TEST_F(FailureCodes, CategoriesStayUntilTheNextFailureOnTheirHandleOrThread) {
    MakeFile(GreyImage());
    tif_ = OpenFile();
    ASSERT_NE(tif_, nullptr);
    EXPECT_EQ(TIFFLastError(tif_), PAVROT_ERROR_NONE);
    EXPECT_EQ(TIFFReadScanline(tif_, row_, 9, 0), -1);
    EXPECT_EQ(TIFFReadScanline(tif_, row_, 0, 0), 1);
    EXPECT_EQ(TIFFLastError(tif_), PAVROT_ERROR_CALL);

    SetThreadLastError(PAVROT_ERROR_NONE);
    PavrotError other = PAVROT_ERROR_NONE;
    std::thread([&] {
        EXPECT_EQ(TIFFOpen("/no/such/folder/x.tif", "r"), nullptr);
        other = TIFFLastError(nullptr);
    }).join();
    EXPECT_EQ(other, PAVROT_ERROR_IO);
    EXPECT_EQ(TIFFLastError(nullptr), PAVROT_ERROR_NONE);
}

TEST(FailureCodeNames, OneWordEach) {
    const std::pair<PavrotError, const char *> names[] = {
        {PAVROT_ERROR_NONE, "none"},
        {PAVROT_ERROR_DATA, "data"},
        {PAVROT_ERROR_UNSUPPORTED, "unsupported"},
        {PAVROT_ERROR_LIMIT, "limit"},
        {PAVROT_ERROR_MEMORY, "memory"},
        {PAVROT_ERROR_IO, "io"},
        {PAVROT_ERROR_CALL, "call"},
        // A value past the last category (but within the enum's range, so the
        // cast itself is defined) names no category.
        {static_cast<PavrotError>(7), "unknown"},
    };
    for (const auto &[code, name] : names)
        EXPECT_STREQ(PavrotErrorName(code), name);
}

} // namespace
