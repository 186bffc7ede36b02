// geotiff_test.cpp - BigTIFF files the library writes, read by geotiff.js (an independent reader,
// under node) to the rows the library reads from them.
//
// geotiff.js is looked for in $PAVROT_GEOTIFF_DIR, else in ~/.cache/pavrot/geotiff (.ci/run
// installs it there: npm install --prefix DIR geotiff); without node or the module the test is
// skipped.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"
#include "reports.h"
#include "temp_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first variable that is set wins, and one set to an empty string still counts as set.
// XDG_CACHE_HOME replaces the ~/.cache part; with HOME unset too, the path starts at the root.
std::string ModuleDir() {
    if (const char *dir = std::getenv("PAVROT_GEOTIFF_DIR")) return dir;
    if (const char *cache = std::getenv("XDG_CACHE_HOME"))
        return std::string(cache) + "/pavrot/geotiff";
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.cache/pavrot/geotiff";
}

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> Shell(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return {"", -1};
    char buf[512];
    // Output is drained to its end before pclose, so a command that prints a lot isn't left
    // blocked or cut off by a closed pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int status = pclose(p);
    // A command ended by a signal has no exit code and gives -1, the same as a failed popen.
    // Standard error is captured only if the command redirects it.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The cases fill this by position, so reordering fields would silently change their meaning.
// {COMPRESSION_LZW, 2, 8, 3, 1, 20, 11, 3} is predictor 2, 8 bits, 3 samples, planar 1, 20 by 11
// pixels, 3 rows per strip.
struct Image {
    uint16_t compression, predictor, bits, samples, planar;
    uint32_t width, length, rows_per_strip;
    int tolerance = 0;     // per sample: JPEG decoders may round differently
    bool keep_rgb = false; // JPEG of RGB samples kept as RGB
};

uint16_t Planes(const Image &im) {
    return im.planar == 2 ? im.samples : 1;
}

// Bytes in one row of one plane; bits must be a multiple of 8. Width 17 at 16 bits with planar 2
// gives 34, and width 20 with three interleaved 8-bit samples gives 60.
uint32_t RowBytes(const Image &im) {
    return im.width * (im.bits / 8) * (im.planar == 2 ? 1 : im.samples);
}

// Smooth ramps with a little texture, which JPEG keeps close.
Bytes Row(const Image &im, uint32_t y, uint16_t plane) {
    Bytes row(RowBytes(im));
    // The pattern runs over bytes, not samples, so a 16-bit sample takes two neighbouring ramp
    // values. Byte 14 of row 2 in plane 1 is 7 + 6 + 50 + 9 = 72. With the sizes used below no
    // value reaches 256, so the ramps never wrap into a sharp edge that JPEG would blur beyond the
    // tolerance.
    for (uint32_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<uint8_t>(i / 2 + y * 3 + plane * 50 + (i % 7 == 0 ? 9 : 0));
    return row;
}

// Describes one image on the open handle and writes its rows, stopping at the first row that
// fails. It neither ends the directory nor closes the handle, so the caller can add another image
// or finish the file.
bool Write(TIFF *tif, const Image &im) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, im.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, im.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, im.samples >= 3 ? 2 : 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, im.planar);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, im.rows_per_strip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, im.compression);
    if (im.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, im.predictor);
    if (im.compression == COMPRESSION_JPEG) TIFFSetJPEGQuality(tif, 95);
    if (im.keep_rgb) TIFFSetJPEGKeepRGB(tif, 1);
    // Planes go out one after the other, each from row 0 down; the read loop in the test uses the
    // same order.
    for (uint16_t p = 0; p < Planes(im); ++p)
        for (uint32_t y = 0; y < im.length; ++y) {
            Bytes row = Row(im, y, p);
            if (TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(y), p) != 1) return false;
        }
    return true;
}

// One file: its images, the first ones written with "w", the rest appended
// with "a" one by one.
struct Case {
    const char *file;
    std::vector<Image> images;
    // Images from this index on are appended. Image 0 always creates the file, so the value is at
    // least 1.
    size_t written_first;
};

TEST(GeotiffJs, ReadsTheBigTiffFilesTheLibraryWrites) {
    const std::string modules = ModuleDir();
    // The text is compared rather than the status: without node nothing is echoed, and the output
    // is empty.
    if (Shell("node --version >/dev/null 2>&1 && echo yes").first != "yes\n")
        GTEST_SKIP() << "node is not installed";
    if (!std::ifstream(modules + "/node_modules/geotiff/package.json"))
        GTEST_SKIP() << "geotiff.js is not in " << modules << " (npm install --prefix " << modules
                     << " geotiff)";
    TempDir dir;
    ReportCollector reports;
    // Only the JPEG images allow a difference, of 3 per sample; the others must match exactly.
    // Several lengths are not multiples of the strip height, such as 9 rows in strips of 4, which
    // leaves a last strip of one row.
    const Case cases[] = {
        {"two.tif",
         {{COMPRESSION_NONE, 1, 8, 1, 1, 31, 9, 4}, {COMPRESSION_LZW, 2, 8, 3, 1, 20, 11, 3}},
         2},
        {"appended.tif",
         {{COMPRESSION_PACKBITS, 1, 8, 1, 1, 40, 6, 6},
          {COMPRESSION_ADOBE_DEFLATE, 2, 16, 3, 2, 17, 8, 3},
          {COMPRESSION_ZSTD, 1, 8, 4, 1, 9, 5, 2}},
         1},
        {"jpeg.tif",
         {{COMPRESSION_JPEG, 1, 8, 1, 1, 48, 32, 16, 3},
          {COMPRESSION_JPEG, 1, 8, 3, 1, 40, 24, 8, 3, true}},
         2},
    };
    std::string json = "[";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.path(c.file);
        for (size_t i = 0; i < c.images.size(); ++i) {
            TIFF *tif = nullptr;
            if (i == 0) {
                // Only the creating open asks for BigTIFF; the appends below reopen the file that
                // this one made.
                tif = TIFFOpenWith(path.c_str(), "w", PAVROT_OPEN_BIGTIFF);
            } else if (i >= c.written_first) {
                tif = TIFFOpen(path.c_str(), "a");
            } else {
                continue; // written on the first handle
            }
            ASSERT_NE(tif, nullptr) << reports.dump();
            ASSERT_TRUE(Write(tif, c.images[i])) << reports.dump();
            // Runs only for image 0. In two.tif it writes image 1 on the same handle and the outer
            // loop then skips it; in appended.tif it does nothing, and images 1 and 2 each get
            // their own "a" handle.
            for (size_t k = i + 1; i == 0 && k < c.written_first; ++k) {
                // Ends the directory of the image before, so that the fields Write sets next
                // describe a new one. The last image is left to TIFFClose.
                ASSERT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
                ASSERT_TRUE(Write(tif, c.images[k])) << reports.dump();
            }
            TIFFClose(tif);
        }
        // What the library reads from the file, for geotiff.js to match.
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        // The text starts as "[", so a length above 1 means an earlier file is already there and a
        // comma is needed.
        json +=
            std::string(json.size() > 1 ? "," : "") + "{\"file\":\"" + c.file + "\",\"images\":[";
        for (size_t i = 0; i < c.images.size(); ++i) {
            const Image &im = c.images[i];
            // Opening already stands on the first directory, so only later images need a step
            // forward.
            if (i > 0) {
                ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
            }
            // Sized after the step above, since the scanline size belongs to the current
            // directory.
            Bytes raw, row(static_cast<size_t>(tif->scanline_size));
            for (uint16_t p = 0; p < Planes(im); ++p)
                for (uint32_t y = 0; y < im.length; ++y) {
                    ASSERT_EQ(TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(y), p), 1)
                        << reports.dump();
                    raw.insert(raw.end(), row.begin(), row.end());
                }
            // The JSON holds the bare name, such as two.tif.0.raw, and the file itself lies next
            // to cases.json.
            const std::string raw_name = std::string(c.file) + "." + std::to_string(i) + ".raw";
            WriteWholeFile(dir.path(raw_name), raw);
            json += std::string(i > 0 ? "," : "") + "{\"width\":" + std::to_string(im.width) +
                    ",\"height\":" + std::to_string(im.length) +
                    ",\"samples\":" + std::to_string(im.samples) +
                    ",\"bits\":" + std::to_string(im.bits) +
                    ",\"planar\":" + (im.planar == 2 ? "true" : "false") +
                    ",\"tolerance\":" + std::to_string(im.tolerance) + ",\"raw\":\"" + raw_name +
                    "\"}";
        }
        // No directory may follow the last expected one, so an append that left an extra image
        // would show here.
        EXPECT_EQ(TIFFReadDirectory(tif), 0);
        TIFFClose(tif);
        json += "]}";
    }
    json += "]";
    const std::string cases_path = dir.path("cases.json");
    WriteWholeFile(cases_path, Bytes(json.begin(), json.end()));
    // Covers the writing and reading of all the files, before node is started.
    EXPECT_TRUE(reports.errors().empty()) << reports.dump();

    // The script macro has to be a string literal, as it is joined to its neighbours at compile
    // time. The single quotes keep a path with spaces as one argument, and 2>&1 brings the
    // script's errors into the failure message.
    const auto [out, status] =
        Shell("node '" PAVROT_GEOTIFF_SCRIPT "' '" + modules + "' '" + cases_path + "' 2>&1");
    EXPECT_EQ(status, 0) << out;
    // A zero status alone would also pass if the script had skipped a file, so each one needs its
    // own "ok" line, such as "ok two.tif".
    for (const Case &c : cases)
        EXPECT_NE(out.find(std::string("ok ") + c.file + "\n"), std::string::npos) << out;
}

} // namespace
