// source_file_test.cpp - the C++ layer's File and Writer on a host's source and on bytes in
// memory: the rows a file by name gives, on one thread and several, and the same failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "byte_source.h"
#include "pavrot.h"
#include "pavrot.hpp"
#include "pavrot_ops.h"
#include "temp_files.h"

namespace {

constexpr uint32_t kWidth = 70, kLength = 50, kRowsPerStrip = 6;

uint8_t Pixel(uint32_t image, uint32_t row, uint32_t x) {
    return static_cast<uint8_t>(image * 59 + row * 7 + x * 3);
}

// Two 8-bit grey Deflate images in strips of 6 rows (9 strips, the last
// short), the second one's pixels told apart from the first's.
void WriteImages(pavrot::Writer &w) {
    std::vector<uint8_t> rows(kWidth * kLength);
    for (uint32_t image = 0; image < 2; image++) {
        w.field(TIFFTAG_IMAGEWIDTH, kWidth)
            .field(TIFFTAG_IMAGELENGTH, kLength)
            .field(TIFFTAG_BITSPERSAMPLE, 8)
            .field(TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE)
            .field(TIFFTAG_PHOTOMETRICINTERPRETATION, 1)
            .field(TIFFTAG_PLANARCONFIGURATION, 1)
            .field(TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
        for (uint32_t r = 0; r < kLength; r++)
            for (uint32_t x = 0; x < kWidth; x++)
                rows[r * kWidth + x] = Pixel(image, r, x);
        w.rows(rows, kLength).next_image();
    }
}

// Every row of both images, read in order, and the whole second image on
// `threads` threads; a failure at any step fails the test.
void ExpectImages(pavrot::File &f, uint16_t threads) {
    std::vector<uint8_t> row(f.row_bytes());
    for (uint32_t r = 0; r < kLength; r++) {
        f.read_rows(row, r);
        for (uint32_t x = 0; x < kWidth; x++)
            ASSERT_EQ(row[x], Pixel(0, r, x)) << "row " << r << " x " << x;
    }
    ASSERT_TRUE(f.next_directory());
    std::vector<uint8_t> image(f.image_bytes());
    f.read_image(image, threads);
    for (uint32_t r = 0; r < kLength; r++)
        for (uint32_t x = 0; x < kWidth; x++)
            ASSERT_EQ(image[r * kWidth + x], Pixel(1, r, x)) << "row " << r << " x " << x;
    EXPECT_FALSE(f.next_directory());
}

TEST(SourceFile, ReadsWhatItWroteAsAFileByNameDoes) {
    TempDir tmp;
    const std::string path = tmp.path("named.tif");
    {
        pavrot::Writer w(path);
        WriteImages(w);
        w.close();
    }
    ByteSource written;
    {
        pavrot::Writer w(written.source(), "written");
        WriteImages(w);
        w.close();
    }
    EXPECT_EQ(written.bytes, ReadWholeFile(path)) << "the bytes of the file by name";

    for (uint16_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        pavrot::File by_name(path);
        ExpectImages(by_name, threads);
        pavrot::File on_source(written.source(), "written");
        ExpectImages(on_source, threads);
        // A File of bytes in memory, moved (its source stays where the
        // handle's callbacks look) and read wide.
        pavrot::File moved = pavrot::File::memory(written.bytes, "in memory", PAVROT_OPEN_WIDE);
        pavrot::File in_memory = std::move(moved);
        EXPECT_FALSE(moved);
        EXPECT_TRUE(in_memory.is_wide());
        ExpectImages(in_memory, threads);
    }
}

TEST(SourceFile, AppendsThroughASource) {
    ByteSource bytes;
    {
        pavrot::Writer w(bytes.source(), "first");
        WriteImages(w);
        w.close();
    }
    {
        pavrot::Writer w(bytes.source(), "appended", true);
        WriteImages(w);
        w.close();
    }
    pavrot::File f = pavrot::File::memory(bytes.bytes);
    int images = 1;
    while (f.next_directory())
        images++;
    EXPECT_EQ(images, 4);
}

TEST(SourceFile, FailuresAreThoseOfTheLibrary) {
    const std::vector<uint8_t> junk = {'P', 'K', 3, 4, 'n', 'o', 't', ' ', 'a', ' ', 't', 'i'};
    struct Case {
        const char *name;
        std::function<void()> open;
        PavrotError code;
        const char *message;
    };
    ByteSource read_only;
    read_only.writable = false;
    ByteSource failing;
    {
        pavrot::Writer w(failing.source(), "failing");
        WriteImages(w);
        w.close();
    }
    failing.fail_read_at = failing.reads + 1;
    const Case cases[] = {
        {"bytes that are no TIFF", [&] { pavrot::File::memory(junk, "junk"); }, PAVROT_ERROR_DATA,
         "Not a TIFF file"},
        {"no bytes", [&] { pavrot::File::memory({}, "empty"); }, PAVROT_ERROR_DATA, ""},
        {"a read-only source written", [&] { pavrot::Writer w(read_only.source(), "read only"); },
         PAVROT_ERROR_CALL, ""},
        {"a source whose reads fail", [&] { pavrot::File f(failing.source(), "failing"); },
         PAVROT_ERROR_IO, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.open();
            ADD_FAILURE() << "opened";
        } catch (const pavrot::Error &e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_TRUE(e.reported()) << "the library's own message: " << e.what();
        }
    }
}

} // namespace
