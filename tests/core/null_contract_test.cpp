// null_contract_test.cpp - every operation of the public headers refuses a null handle and a null
// buffer with a report, and those the headers name take null as they say.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reports.h"
#include "tif_libframe.h"
#include "tiff_builder.h"

namespace {

// Both openers below use this one name, so a case has to close its handle and remove the file
// before the next case creates it again.
constexpr const char *kName = "null.tif";

// One row of the null-handle table. The operation string serves twice, as the trace text and as
// the exact module name the report must carry, so it has to match the spelling the library
// reports.
struct NullCase {
    const char *operation;
    // The refusal value differs by operation: -1 for the scanline and strip calls, 0 for the rest
    // of the table.
    int result;
    // Wraps the operation with its other arguments fixed. Results of other types are cast to int
    // so that one signature fits the whole table.
    std::function<int(TIFF *tif, uint8_t *buf)> call;
};

// A null handle: the thread keeps the category.  The buffer is a real one,
// so that only the handle is missing.
const NullCase kNullHandle[] = {
    {"TIFFReadScanline", -1, [](TIFF *t, uint8_t *b) { return TIFFReadScanline(t, b, 0, 0); }},
    {"TIFFReadDirectory", 0, [](TIFF *t, uint8_t *) { return TIFFReadDirectory(t); }},
    {"TIFFSetField", 0, [](TIFF *t, uint8_t *) { return TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8); }},
    {"TIFFGetField", 0,
     [](TIFF *t, uint8_t *b) {
         return TIFFGetField(t, TIFFTAG_IMAGEWIDTH, reinterpret_cast<uint16_t *>(b));
     }},
    {"ScanlineSize", 0, [](TIFF *t, uint8_t *) { return static_cast<int>(ScanlineSize(t)); }},
    {"TIFFSetDirectory", 0, [](TIFF *t, uint8_t *) { return TIFFSetDirectory(t, 0); }},
    {"TIFFWriteDirectory", 0, [](TIFF *t, uint8_t *) { return TIFFWriteDirectory(t); }},
    {"TIFFReadEncodedStrip", -1,
     [](TIFF *t, uint8_t *b) { return TIFFReadEncodedStrip(t, 0, b, 16); }},
    {"TIFFReadRawStrip", -1, [](TIFF *t, uint8_t *b) { return TIFFReadRawStrip(t, 0, b, 16); }},
    {"TIFFWriteScanline", -1, [](TIFF *t, uint8_t *b) { return TIFFWriteScanline(t, b, 0, 0); }},
    {"TIFFWriteEncodedStrip", -1,
     [](TIFF *t, uint8_t *b) { return TIFFWriteEncodedStrip(t, 0, b, 8); }},
    {"TIFFWriteRawStrip", -1, [](TIFF *t, uint8_t *b) { return TIFFWriteRawStrip(t, 0, b, 8); }},
    {"TIFFFlush", 0, [](TIFF *t, uint8_t *) { return TIFFFlush(t); }},
    {"TIFFGetGeometry", 0,
     [](TIFF *t, uint8_t *) {
         // A real structure, so the handle is the only thing missing; it stays uninitialised
         // because the call is expected to fail and nothing reads it.
         TIFFGeometry g;
         return TIFFGetGeometry(t, &g);
     }},
    {"TIFFReadRows", 0, [](TIFF *t, uint8_t *b) { return TIFFReadRows(t, b, 64, 0, 1, 0); }},
    {"TIFFReadBlock", 0, [](TIFF *t, uint8_t *b) { return TIFFReadBlock(t, b, 64, 0); }},
    {"TIFFWriteRows", 0, [](TIFF *t, uint8_t *b) { return TIFFWriteRows(t, b, 64, 0, 1, 0); }},
    {"TIFFKeptField", 0,
     [](TIFF *t, uint8_t *) { return TIFFKeptField(t, 0, nullptr, nullptr, nullptr); }},
    {"TIFFCopyKeptField", 0,
     [](TIFF *t, uint8_t *b) { return static_cast<int>(TIFFCopyKeptField(t, 700, 0, b, 16)); }},
    {"TIFFSetDeflateLevel", 0, [](TIFF *t, uint8_t *) { return TIFFSetDeflateLevel(t, 6); }},
    {"TIFFSetZstdLevel", 0, [](TIFF *t, uint8_t *) { return TIFFSetZstdLevel(t, 9); }},
    {"TIFFSetWebPLossless", 0, [](TIFF *t, uint8_t *) { return TIFFSetWebPLossless(t, 1); }},
    {"TIFFSetWebPQuality", 0, [](TIFF *t, uint8_t *) { return TIFFSetWebPQuality(t, 75); }},
    {"TIFFSetJPEGQuality", 0, [](TIFF *t, uint8_t *) { return TIFFSetJPEGQuality(t, 75); }},
    {"TIFFSetJPEGKeepRGB", 0, [](TIFF *t, uint8_t *) { return TIFFSetJPEGKeepRGB(t, 1); }},
    {"TIFFGetDirectoryOffset", 0,
     [](TIFF *t, uint8_t *) {
         uint64_t at;
         return TIFFGetDirectoryOffset(t, &at);
     }},
    {"TIFFGetStripPlace", 0,
     [](TIFF *t, uint8_t *) {
         uint64_t at, count;
         return TIFFGetStripPlace(t, 0, &at, &count);
     }},
};

// A null buffer on a handle that could otherwise serve the call: the
// handle keeps the category.  Reads get a handle open on an image, writes
// one open "w" with a described image.
struct NullBufferCase {
    const char *operation;
    // Picks the opener, and later which scanline call proves that the handle still works.
    bool writes;
    int result;
    std::function<int(TIFF *tif)> call;
};
const NullBufferCase kNullBuffer[] = {
    {"TIFFReadScanline", false, -1, [](TIFF *t) { return TIFFReadScanline(t, nullptr, 0, 0); }},
    {"TIFFReadEncodedStrip", false, -1,
     [](TIFF *t) { return TIFFReadEncodedStrip(t, 0, nullptr, 16); }},
    {"TIFFReadRawStrip", false, -1, [](TIFF *t) { return TIFFReadRawStrip(t, 0, nullptr, 16); }},
    {"TIFFReadRows", false, 0, [](TIFF *t) { return TIFFReadRows(t, nullptr, 64, 0, 1, 0); }},
    {"TIFFReadBlock", false, 0, [](TIFF *t) { return TIFFReadBlock(t, nullptr, 64, 0); }},
    {"TIFFGetGeometry", false, 0, [](TIFF *t) { return TIFFGetGeometry(t, nullptr); }},
    {"TIFFGetDirectoryOffset", false, 0,
     [](TIFF *t) { return TIFFGetDirectoryOffset(t, nullptr); }},
    {"TIFFGetStripPlace", false, 0,
     [](TIFF *t) {
         // Only the first output pointer is null here; the second is real, so the refusal must
         // come from the missing offset.
         uint64_t count;
         return TIFFGetStripPlace(t, 0, nullptr, &count);
     }},
    {"TIFFCopyKeptField", false, 0,
     [](TIFF *t) { return static_cast<int>(TIFFCopyKeptField(t, 700, 0, nullptr, 16)); }},
    {"TIFFWriteScanline", true, -1, [](TIFF *t) { return TIFFWriteScanline(t, nullptr, 0, 0); }},
    {"TIFFWriteEncodedStrip", true, -1,
     [](TIFF *t) { return TIFFWriteEncodedStrip(t, 0, nullptr, 8); }},
    {"TIFFWriteRawStrip", true, -1, [](TIFF *t) { return TIFFWriteRawStrip(t, 0, nullptr, 8); }},
    {"TIFFWriteRows", true, 0, [](TIFF *t) { return TIFFWriteRows(t, nullptr, 64, 0, 1, 0); }},
};

// Builds an 8 by 2 image at 8 bits in one strip: 8 * 2 = 16 bytes, the size the strip reads in the
// table ask for.
TIFF *OpenImage() {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, 3, {8})
        .entry(TIFFTAG_IMAGELENGTH, 3, {2})
        .entry(TIFFTAG_BITSPERSAMPLE, 3, {8})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, 3, {1})
        .entry(TIFFTAG_ROWSPERSTRIP, 3, {2})
        .strips({std::vector<uint8_t>(16, 5)});
    const std::vector<uint8_t> bytes = b.bytes();
    EXPECT_EQ(MemFileCreate(kName, bytes.data(), static_cast<uint32_t>(bytes.size())), 1);
    return TIFFOpen(kName, "r");
}

// Describes the same 8 by 2 image for writing. One row is 8 bytes, which is the length the strip
// writes in the table pass.
TIFF *OpenWriter() {
    EXPECT_EQ(MemFileCreate(kName, nullptr, 0), 1);
    TIFF *tif = TIFFOpen(kName, "w");
    // Leaves the failure to the caller's assertion; setting fields on a null handle would only add
    // reports of its own.
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    return tif;
}

class NullContract : public ::testing::Test {
  protected:
    // Runs after a failed assertion too. A case that stops before its TIFFClose leaves a handle
    // open, so the block count may then fail as a consequence.
    void TearDown() override {
        MemFileRemove(kName);
        EXPECT_EQ(FarBlocksInUse(), 0) << "a block was not released";
    }
    ReportCollector reports_;
};

TEST_F(NullContract, ANullHandleIsRefusedWithAReport) {
    uint8_t buf[64] = {};
    for (const NullCase &c : kNullHandle) {
        SCOPED_TRACE(c.operation);
        // Both the collected reports and the thread's category outlast a call. Without these two
        // resets, a case could pass on what the previous one left behind.
        reports_.clear();
        SetThreadLastError(PAVROT_ERROR_NONE);
        EXPECT_EQ(c.call(nullptr, buf), c.result);
        // Exactly one report is wanted, so an operation that reports twice fails as well. The
        // assertion is fatal because the next line indexes the first element.
        ASSERT_EQ(reports_.errors().size(), 1u) << reports_.dump();
        const Report r = reports_.errors()[0];
        EXPECT_EQ(r.module, c.operation);
        EXPECT_EQ(r.message, "Null handle");
        EXPECT_EQ(r.code, PAVROT_ERROR_CALL);
        EXPECT_EQ(TIFFLastError(nullptr), PAVROT_ERROR_CALL);
    }
}

TEST_F(NullContract, ANullBufferIsRefusedWithAReportAndLeavesTheHandleWorking) {
    // One full row of either image: 8 pixels of one 8-bit sample.
    uint8_t row[8] = {};
    for (const NullBufferCase &c : kNullBuffer) {
        SCOPED_TRACE(c.operation);
        // Each case gets a fresh handle, so the category checked below cannot come from an earlier
        // case.
        TIFF *tif = c.writes ? OpenWriter() : OpenImage();
        ASSERT_NE(tif, nullptr) << reports_.dump();
        // Drops whatever opening and describing the image reported, leaving only the refusal to
        // count.
        reports_.clear();
        EXPECT_EQ(c.call(tif), c.result);
        ASSERT_EQ(reports_.errors().size(), 1u) << reports_.dump();
        EXPECT_EQ(reports_.errors()[0].module, c.operation);
        EXPECT_EQ(reports_.errors()[0].message, "Null buffer");
        EXPECT_EQ(TIFFLastError(tif), PAVROT_ERROR_CALL);
        // Nothing was taken in: the same handle serves the call with a buffer.
        EXPECT_EQ(c.writes ? TIFFWriteScanline(tif, row, 0, 0) : TIFFReadScanline(tif, row, 0, 0),
                  1)
            << reports_.dump();
        TIFFClose(tif);
        MemFileRemove(kName);
    }
}

// What the headers name as taking null does so, and reports nothing where
// it is no mistake.
TEST_F(NullContract, TheNamedExceptionsTakeNullAsTheHeadersSay) {
    TIFFClose(nullptr);
    // Nothing else in this test expects this category, so reading it back shows that a null handle
    // selects the thread's own.
    SetThreadLastError(PAVROT_ERROR_LIMIT);
    EXPECT_EQ(TIFFLastError(nullptr), PAVROT_ERROR_LIMIT);
    // The checks further down still expect reports in the collector, so a null observer must not
    // stop it from receiving them.
    SetReportObserver(nullptr, nullptr);
    EXPECT_TRUE(reports_.all().empty()) << reports_.dump();

    EXPECT_EQ(TIFFOpen(nullptr, "r"), nullptr);
    EXPECT_TRUE(reports_.has("(null): Cannot open")) << reports_.dump();
    // This test creates no file under that name, yet the complaint expected is about the mode.
    EXPECT_EQ(TIFFOpen(kName, nullptr), nullptr);
    EXPECT_TRUE(reports_.has("\"(null)\": Bad mode")) << reports_.dump();
    // The first open left the same text as the one expected next; without clearing, the check
    // would pass on that old report.
    reports_.clear();
    EXPECT_EQ(TIFFOpenWith(nullptr, "w", PAVROT_OPEN_DURABLE), nullptr);
    EXPECT_TRUE(reports_.has("(null): Cannot open")) << reports_.dump();
    // The null mode before this is a caller's mistake, a different category, so the I/O category
    // has to come from the TIFFOpenWith call.
    EXPECT_EQ(TIFFLastError(nullptr), PAVROT_ERROR_IO);
}

} // namespace
