// parallel_read_test.cpp - images decoded on several threads: tiles and JPEG give the serial
// bytes, a damaged strip costs only its own rows, and every fault met in a worker is reported
// once with nothing leaked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_libframe.h"
#include "tiff_builder.h"
#include "written_file.h"

namespace {

constexpr uint16_t kShort = TIFF_SHORT;
constexpr uint16_t kLong = TIFF_LONG;

uint8_t Pixel(uint32_t x, uint32_t y, uint32_t plane) {
    return static_cast<uint8_t>(x * 7 + y * 13 + plane * 101 + (x * y) % 17);
}

// An 8-bit image of `planes` separate planes in tiles, the edge tiles
// standing out past the right and bottom edges.
std::vector<uint8_t> TiledFile(uint32_t width, uint32_t length, uint32_t tile, uint16_t planes) {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kShort, {width})
        .entry(TIFFTAG_IMAGELENGTH, kShort, {length})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {planes})
        .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {2})
        .entry(TIFFTAG_TILEWIDTH, kShort, {tile})
        .entry(TIFFTAG_TILELENGTH, kLong, {tile});
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t p = 0; p < planes; ++p)
        for (uint32_t ty = 0; ty < length; ty += tile)
            for (uint32_t tx = 0; tx < width; tx += tile) {
                std::vector<uint8_t> t;
                for (uint32_t y = ty; y < ty + tile; ++y)
                    for (uint32_t x = tx; x < tx + tile; ++x)
                        t.push_back(x < width && y < length ? Pixel(x, y, p) : 0xEE);
                tiles.push_back(t);
            }
    b.tiles(tiles);
    return b.bytes();
}

// Writes an 8-bit image of `samples` contiguous samples through the write
// side, `rps` rows a strip.
bool WriteStrips(const std::string &path, uint16_t compression, uint32_t width, uint32_t length,
                 uint16_t samples, uint32_t rps) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, samples == 3 ? 2 : 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    std::vector<uint8_t> row(width * samples);
    bool ok = true;
    for (uint32_t y = 0; y < length && ok; ++y) {
        for (uint32_t i = 0; i < row.size(); ++i)
            row[i] = Pixel(i / samples, y, i % samples);
        ok = TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(y), 0) == 1;
    }
    ok = ok && TIFFFlush(tif) == 1;
    TIFFClose(tif);
    return ok;
}

// Every plane read serially by TIFFReadRows, one after another.
std::vector<uint8_t> SerialImage(TIFF *tif) {
    TIFFGeometry g;
    TIFFGetGeometry(tif, &g);
    const size_t plane = g.row_bytes * g.length;
    std::vector<uint8_t> out(plane * g.planes);
    for (uint16_t s = 0; s < g.planes; ++s)
        if (TIFFReadRows(tif, out.data() + s * plane, plane, 0, g.length, s) != 1) return {};
    return out;
}

class ParallelRead : public ::testing::Test {
  protected:
    void TearDown() override {
        ClearFaults();
        EXPECT_EQ(FarBlocksInUse(), blocks_);
    }
    TempDir dir_;
    ReportCollector reports_;
    int32_t blocks_ = FarBlocksInUse();
};

// Tiles of separate planes with edge tiles, and JPEG strips of grey and of
// YCbCr (which comes out as RGB): the serial bytes at every thread count,
// for the whole directory and for bands that start inside a tile row.
TEST_F(ParallelRead, TilesAndJpegGiveTheSerialBytes) {
    const std::string tiled = dir_.path("tiled.tif"), grey = dir_.path("grey.tif"),
                      rgb = dir_.path("rgb.tif");
    WriteWholeFile(tiled, TiledFile(75, 53, 16, 3));
    ASSERT_TRUE(WriteStrips(grey, COMPRESSION_JPEG, 70, 90, 1, 16)) << reports_.dump();
    ASSERT_TRUE(WriteStrips(rgb, COMPRESSION_JPEG, 61, 77, 3, 8)) << reports_.dump();
    for (const std::string &path : {tiled, grey, rgb}) {
        SCOPED_TRACE(path);
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports_.dump();
        const std::vector<uint8_t> serial = SerialImage(tif);
        ASSERT_FALSE(serial.empty()) << reports_.dump();
        TIFFGeometry g;
        TIFFGetGeometry(tif, &g);
        if (path == tiled) {
            for (uint32_t y = 0; y < g.length; ++y)
                ASSERT_EQ(serial[2 * g.length * g.row_bytes + y * g.row_bytes + 74],
                          Pixel(74, y, 2));
        }
        const uint16_t last = static_cast<uint16_t>(g.planes - 1);
        const uint32_t band_row = 5, band_rows = g.length - 9;
        for (uint16_t threads : {1, 2, 3, 4, 5, 8, 0}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            std::vector<uint8_t> got(serial.size(), 0x5A);
            ASSERT_EQ(TIFFReadImageThreads(tif, got.data(), got.size(), threads), 1)
                << reports_.dump();
            EXPECT_EQ(got, serial);
            std::vector<uint8_t> band(band_rows * g.row_bytes, 0x5A);
            ASSERT_EQ(TIFFReadRowsThreads(tif, band.data(), band.size(), band_row, band_rows, last,
                                          threads),
                      1)
                << reports_.dump();
            const size_t at = last * g.length * g.row_bytes + band_row * g.row_bytes;
            EXPECT_TRUE(std::equal(band.begin(), band.end(), serial.begin() + at));
        }
        TIFFClose(tif);
    }
    EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
}

// Calls refused before any thread starts, with the category of a wrong call.
TEST_F(ParallelRead, BadCallsAreRefused) {
    const std::string path = dir_.path("lzw.tif");
    ASSERT_TRUE(WriteStrips(path, COMPRESSION_LZW, 20, 12, 1, 4));
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> buf(20 * 12);
    const struct {
        const char *name;
        int16_t result;
        const char *message;
    } cases[] = {
        {"null handle", TIFFReadImageThreads(nullptr, buf.data(), buf.size(), 2), "Null handle"},
        {"null buffer", TIFFReadImageThreads(tif, nullptr, buf.size(), 2), "Null buffer"},
        {"short buffer", TIFFReadImageThreads(tif, buf.data(), buf.size() - 1, 2),
         "Buffer of 239 bytes is too small for 12 rows of 20 bytes"},
        {"rows past the end", TIFFReadRowsThreads(tif, buf.data(), buf.size(), 10, 3, 0, 2),
         "12: Row out of range, max 12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, 0);
        EXPECT_TRUE(reports_.has(c.message)) << reports_.dump();
    }
    EXPECT_EQ(reports_.errors().size(), std::size(cases));
    EXPECT_EQ(TIFFLastError(tif), PAVROT_ERROR_CALL);
    TIFFClose(tif);
}

// Workers open the file again and read its directories on the way to the
// host's: the warnings those directories gave the host when it read them
// are not repeated, so a clean read reports nothing, as the serial one.
TEST_F(ParallelRead, DirectoryWarningsAreNotRepeated) {
    // Two directories of 4 strips of 2 rows, each with a field no reader
    // knows (a warning at every reading of its directory).
    TiffBuilder b;
    for (uint32_t d = 0; d < 2; ++d) {
        if (d != 0) b.next_directory();
        b.entry(TIFFTAG_IMAGEWIDTH, kShort, {5})
            .entry(TIFFTAG_IMAGELENGTH, kShort, {8})
            .entry(TIFFTAG_BITSPERSAMPLE, kShort, {8})
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {1})
            .entry(TIFFTAG_ROWSPERSTRIP, kShort, {2})
            .entry(65000, kShort, {d});
        std::vector<std::vector<uint8_t>> strips;
        for (uint32_t k = 0; k < 4; ++k) {
            std::vector<uint8_t> strip;
            for (uint32_t i = 0; i < 10; ++i)
                strip.push_back(Pixel(i % 5, 2 * k + i / 5, d));
            strips.push_back(strip);
        }
        b.strips(strips);
    }
    const std::string path = dir_.path("unknown_field.tif");
    b.write(path);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    for (uint16_t d = 0; d < 2; ++d) {
        SCOPED_TRACE("directory " + std::to_string(d));
        if (d != 0) {
            reports_.clear();
            ASSERT_EQ(TIFFReadDirectory(tif), 1);
        }
        ASSERT_EQ(reports_.warnings().size(), 1u) << reports_.dump();
        const std::vector<uint8_t> serial = SerialImage(tif);
        ASSERT_EQ(serial.size(), 40u);
        reports_.clear();
        std::vector<uint8_t> got(serial.size());
        EXPECT_EQ(TIFFReadImageThreads(tif, got.data(), got.size(), 4), 1);
        EXPECT_EQ(got, serial);
        EXPECT_TRUE(reports_.all().empty()) << reports_.dump();
    }
    TIFFClose(tif);
}

// The offset of strip `strip` in the file's first directory, made to point
// past the end of the file.
void DamageStrip(const std::string &path, uint32_t strip) {
    std::vector<uint8_t> bytes = ReadWholeFile(path);
    const WrittenDirectory d = ReadChain(bytes).at(0);
    const WrittenEntry *offsets = d.find(TIFFTAG_STRIPOFFSETS);
    ASSERT_TRUE(offsets != nullptr && offsets->count > strip && offsets->type == kLong);
    const uint32_t at = offsets->value + 4 * strip, past = 0x00FFFF00;
    std::memcpy(bytes.data() + at, &past, 4);
    WriteWholeFile(path, bytes);
}

// A damaged strip in the middle gives its own message and category, once,
// as the serial read of that strip gives them, and every other strip's
// rows; with two, the handle keeps the category of the first.
TEST_F(ParallelRead, ADamagedStripCostsOnlyItsRows) {
    const std::string good = dir_.path("good.tif"), bad = dir_.path("bad.tif");
    ASSERT_TRUE(WriteStrips(good, COMPRESSION_LZW, 33, 40, 1, 4));
    WriteWholeFile(bad, ReadWholeFile(good));
    DamageStrip(bad, 5);
    TIFF *tif = TIFFOpen(good.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const std::vector<uint8_t> serial = SerialImage(tif);
    TIFFClose(tif);

    tif = TIFFOpen(bad.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> row(33);
    ASSERT_EQ(TIFFReadRows(tif, row.data(), row.size(), 20, 1, 0), 0);
    ASSERT_EQ(reports_.errors().size(), 1u) << reports_.dump();
    const Report serial_report = reports_.errors()[0];
    const PavrotError serial_code = TIFFLastError(tif);
    for (uint16_t threads : {1, 3, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        reports_.clear();
        std::vector<uint8_t> got(serial.size(), 0x5A);
        EXPECT_EQ(TIFFReadImageThreads(tif, got.data(), got.size(), threads), 0);
        ASSERT_EQ(reports_.errors().size(), 1u) << reports_.dump();
        EXPECT_EQ(reports_.errors()[0].message, serial_report.message);
        EXPECT_EQ(reports_.errors()[0].code, serial_code);
        EXPECT_EQ(TIFFLastError(tif), serial_code);
        for (uint32_t y = 0; y < 40; ++y)
            if (y / 4 != 5) {
                EXPECT_TRUE(std::equal(got.begin() + y * 33, got.begin() + (y + 1) * 33,
                                       serial.begin() + y * 33))
                    << "row " << y;
            }
    }
    TIFFClose(tif);

    // Strip 2 cut short (a data fault) and strip 7 made to decode past its
    // rows' worth of codes: the first one in the image's order counts.
    std::vector<uint8_t> bytes = ReadWholeFile(good);
    const WrittenDirectory d = ReadChain(bytes).at(0);
    const uint32_t offsets = d.value(TIFFTAG_STRIPOFFSETS);
    const uint32_t strip7 = LongAt(bytes, offsets + 4 * 7);
    for (uint32_t i = 0; i < 4; ++i)
        bytes[strip7 + i] = 0xFF; // no LZW stream starts with these codes
    WriteWholeFile(bad, bytes);
    DamageStrip(bad, 2);
    tif = TIFFOpen(bad.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFReadRows(tif, row.data(), row.size(), 8, 1, 0), 0);
    const PavrotError first = TIFFLastError(tif);
    reports_.clear();
    std::vector<uint8_t> got(serial.size());
    EXPECT_EQ(TIFFReadImageThreads(tif, got.data(), got.size(), 8), 0);
    EXPECT_EQ(reports_.errors().size(), 2u) << reports_.dump();
    EXPECT_EQ(TIFFLastError(tif), first);
    TIFFClose(tif);
}

// Every heap fault, and every failing or short file transfer, met by any
// thread of a read on four threads: the call fails with one report of the
// fault's category (or succeeds when the fault fell where nothing
// depends on it), and nothing is left allocated.
TEST_F(ParallelRead, EveryFaultInAWorkerIsReportedOnce) {
    const std::string strips = dir_.path("strips.tif"), tiled = dir_.path("tiled.tif");
    ASSERT_TRUE(WriteStrips(strips, COMPRESSION_ADOBE_DEFLATE, 40, 48, 1, 6));
    WriteWholeFile(tiled, TiledFile(40, 40, 16, 2));
    struct Fault {
        const char *name;
        bool heap;
        FileFaultKind kind;
        PavrotError code;
    };
    const Fault faults[] = {{"heap", true, FILE_FAULT_ERROR, PAVROT_ERROR_MEMORY},
                            {"file error", false, FILE_FAULT_ERROR, PAVROT_ERROR_IO},
                            {"short transfer", false, FILE_FAULT_SHORT, PAVROT_ERROR_DATA}};
    for (const std::string &path : {strips, tiled})
        for (const Fault &fault : faults) {
            SCOPED_TRACE(path + " " + fault.name);
            TIFF *tif = TIFFOpen(path.c_str(), "r");
            ASSERT_NE(tif, nullptr);
            const std::vector<uint8_t> serial = SerialImage(tif);
            ASSERT_FALSE(serial.empty());
            const int32_t with_handle = FarBlocksInUse();
            int failures = 0;
            for (int32_t n = 1; n < 2000; ++n) {
                SCOPED_TRACE("fault " + std::to_string(n));
                reports_.clear();
                if (fault.heap)
                    SetHeapFault(n);
                else
                    SetFileFault(n, fault.kind);
                std::vector<uint8_t> got(serial.size());
                const int16_t result = TIFFReadImageThreads(tif, got.data(), got.size(), 4);
                const bool struck = (fault.heap ? HeapFaultPending() : FileFaultPending()) == 0;
                ClearFaults();
                EXPECT_EQ(FarBlocksInUse(), with_handle);
                if (!struck) {
                    // Past the last operation of the call: it decoded everything.
                    EXPECT_EQ(result, 1) << reports_.dump();
                    EXPECT_EQ(got, serial);
                    break;
                }
                if (result == 1) {
                    EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
                    EXPECT_EQ(got, serial);
                    continue;
                }
                ++failures;
                ASSERT_EQ(reports_.errors().size(), 1u) << reports_.dump();
                // A short read is a file cut short; a seek that fails is the system's.
                const PavrotError code = reports_.errors()[0].code;
                EXPECT_TRUE(code == fault.code ||
                            (fault.kind == FILE_FAULT_SHORT && code == PAVROT_ERROR_IO))
                    << reports_.dump();
                EXPECT_EQ(TIFFLastError(tif), code);
            }
            EXPECT_GT(failures, 0);
            TIFFClose(tif);
        }
}

} // namespace
