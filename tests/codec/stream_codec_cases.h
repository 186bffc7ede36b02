// stream_codec_cases.h - what the Deflate and Zstandard tests share: their rows, images, handle and
// table runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_fixtures.h"
#include "reports.h"
#include "temp_files.h"
#include "tiff_builder.h"

// Row r of a test image: a ramp with a little noise, which compresses.
inline std::vector<uint8_t> Row(uint32_t width, uint32_t r) {
    std::vector<uint8_t> v = RandomBytes(width, r + 1, 4);
    for (uint32_t i = 0; i < width; i++)
        v[i] = static_cast<uint8_t>(v[i] + i / 3 + r * 5);
    return v;
}

inline std::vector<uint8_t> Rows(uint32_t width, uint32_t first, uint32_t count) {
    std::vector<uint8_t> out;
    for (uint32_t r = first; r < first + count; r++) {
        auto row = Row(width, r);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An 8-bit grey image of the given compression whose strips are the bytes given.
inline TiffBuilder GrayStrips(uint16_t compression, uint32_t width, uint32_t length,
                              uint32_t rows_per_strip,
                              const std::vector<std::vector<uint8_t>> &strips) {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {width})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {length})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
        .entry(TIFFTAG_COMPRESSION, TIFF_SHORT, {compression})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {1})
        .entry(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {rows_per_strip})
        .strips(strips);
    return b;
}

// A handle for driving a codec directly through the slots its init
// installs, geometry set for one strip of `rows` rows of `row_bytes` bytes.
struct StreamHandle : CodecHandle {
    StreamHandle(TIFFInitMethod init, uint16_t bits, uint16_t samples, uint16_t predictor,
                 int16_t row_bytes, uint16_t rows)
        : CodecHandle(bits, samples, predictor) {
        init(&tif);
        tif.scanline_size = row_bytes;
        tif.dir.image_length = rows;
        tif.dir.rows_per_strip = rows;
        tif.dir.strips_per_image = 1;
        tif.dir.strip_count = 1;
    }
    // The bytes of one strip encoded from rows (each row from a copy, as
    // the encoder may change it) into a new raw buffer of `buffer` bytes,
    // flushed through the handle's writer when it fills; empty when a step
    // failed.
    std::vector<uint8_t> encode(const std::vector<uint8_t> &data, size_t buffer = 60000) {
        output(buffer);
        if (tif.pre_encode(&tif) != 1) return {};
        std::vector<uint8_t> copy = data;
        const size_t row = static_cast<size_t>(tif.scanline_size);
        for (size_t at = 0; at < copy.size(); at += row)
            if (tif.encode_row(&tif, copy.data() + at,
                               static_cast<int16_t>(std::min(row, copy.size() - at))) != 1)
                return {};
        if (tif.post_encode(&tif) != 1) return {};
        return pending();
    }
    // Decodes the loaded strip row by row; the rows that came out (-1 when
    // the strip did not start).
    int decode_rows(std::vector<uint8_t> *out) {
        out->clear();
        if (tif.pre_decode(&tif) != 1) return -1;
        const size_t row = static_cast<size_t>(tif.scanline_size);
        int good = 0;
        for (uint32_t r = 0; r < tif.dir.image_length; r++) {
            std::vector<uint8_t> buf(row);
            tif.row = static_cast<int32_t>(r);
            if (tif.decode_row(&tif, buf.data(), static_cast<int16_t>(row)) != 1) break;
            out->insert(out->end(), buf.begin(), buf.end());
            good++;
        }
        return good;
    }
};

// The middle one of three strips of three rows of width bytes, as a table
// of cases: what it is and holds, how many of its rows read before it
// fails, and the one error and warning it gives ("" for none).
struct MiddleStripCase {
    const char *what;
    std::vector<uint8_t> strip;
    std::vector<uint8_t> rows;
    int rows_ok;
    std::string error;
    std::string warning;
};

// Each case read twice over through the scanline reader: the middle
// strip's rows as far as they go, the strips around it (compress of Rows
// 0 to 2 and 6 to 8) whole.
inline void ExpectMiddleStripCases(
    uint16_t compression, uint32_t width,
    const std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> &compress,
    const std::vector<MiddleStripCase> &cases) {
    for (const MiddleStripCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.path("d.tif");
        GrayStrips(compression, width, 9, 3,
                   {compress(Rows(width, 0, 3)), c.strip, compress(Rows(width, 6, 3))})
            .write(path);
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        std::vector<uint8_t> row(width);
        for (int pass = 0; pass < 2; pass++) {
            reports.clear();
            for (uint16_t r = 0; r < 9; r++) {
                int16_t result = TIFFReadScanline(tif, row.data(), r, 0);
                const bool inside = r >= 3 && r < 6;
                bool should = !inside || static_cast<int>(r) - 3 < c.rows_ok;
                EXPECT_EQ(result, should ? 1 : -1) << "row " << r << "\n" << reports.dump();
                if (should) {
                    const std::vector<uint8_t> want =
                        inside ? std::vector<uint8_t>(c.rows.begin() + (r - 3) * width,
                                                      c.rows.begin() + (r - 2) * width)
                               : Row(width, r);
                    EXPECT_EQ(row, want) << "row " << r;
                }
            }
            if (c.error.empty()) {
                EXPECT_TRUE(reports.errors().empty()) << reports.dump();
            } else {
                EXPECT_TRUE(reports.has(path, c.error)) << reports.dump();
            }
            if (c.warning.empty()) {
                EXPECT_TRUE(reports.warnings().empty()) << reports.dump();
            } else {
                ASSERT_EQ(reports.warnings().size(), 1u) << reports.dump();
                EXPECT_EQ(reports.warnings()[0].message, c.warning);
            }
        }
        TIFFClose(tif);
        EXPECT_EQ(FarBlocksInUse(), 0);
    }
}

// One strip larger than the raw buffer: the rows it holds, its bytes, how
// many rows of data it is, and whether its last row fails on a damaged end.
struct WindowedStripCase {
    std::string what;
    std::vector<uint8_t> data;
    std::vector<uint8_t> strip;
    uint32_t rows;
    bool damaged;
};

// What the strip layer loads of a strip at a time.
constexpr uint32_t kRawWindow = 64512;

// Strips of noise whose last bytes (the checksum) end 0 to 4 bytes past
// the first window, ending it, straddling it or opening the next one; and
// the one 2 bytes past with its checksum damaged.  store must add the same
// bytes to any input of about probe bytes (stored or raw blocks).
inline void AddStripsEndingPastTheWindow(
    const std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> &store, size_t probe,
    std::vector<WindowedStripCase> *cases) {
    const size_t overhead = store(RandomBytes(probe, 1)).size() - probe;
    for (uint32_t past = 0; past <= 4; past++) {
        const auto n = static_cast<uint32_t>(kRawWindow + past - overhead);
        uint32_t rows = 3;
        while (n % rows != 0)
            rows++;
        std::vector<uint8_t> data = RandomBytes(n, n);
        std::vector<uint8_t> strip = store(data);
        ASSERT_EQ(strip.size(), kRawWindow + past);
        cases->push_back({"checksum " + std::to_string(past) + " bytes past the window", data,
                          strip, rows, false});
        if (past == 2) {
            strip.back() ^= 0x01;
            cases->push_back({"damaged checksum across the windows", data, strip, rows, true});
        }
    }
}

// Each case read row by row, then its first row again (which loads the
// strip again from its first window); a damaged case's last row fails with
// damage_message(row) and nothing else is reported.
inline void ExpectWindowedStrips(uint16_t compression, const std::vector<WindowedStripCase> &cases,
                                 const std::function<std::string(uint32_t)> &damage_message) {
    for (const WindowedStripCase &c : cases) {
        SCOPED_TRACE(c.what);
        const auto width = static_cast<uint32_t>(c.data.size() / c.rows);
        TempDir dir;
        std::string path = dir.path("big.tif");
        GrayStrips(compression, width, c.rows, c.rows, {c.strip}).write(path);
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        std::vector<uint8_t> row(width);
        for (uint16_t r = 0; r < c.rows; r++) {
            const bool fails = c.damaged && r + 1u == c.rows;
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), r, 0), fails ? -1 : 1)
                << "row " << r << "\n"
                << reports.dump();
            if (!fails) {
                EXPECT_TRUE(std::equal(row.begin(), row.end(), c.data.begin() + long{r} * width))
                    << "row " << r;
            }
        }
        if (c.damaged) {
            EXPECT_TRUE(reports.has(path, damage_message(c.rows - 1))) << reports.dump();
        } else {
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
        }
        EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), 1) << reports.dump();
        EXPECT_TRUE(std::equal(row.begin(), row.end(), c.data.begin()));
        TIFFClose(tif);
    }
    EXPECT_EQ(FarBlocksInUse(), 0);
}
