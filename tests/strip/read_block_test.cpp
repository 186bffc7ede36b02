// read_block_test.cpp - TIFFReadBlock: one strip or tile decoded alone, held against the rows
// TIFFReadRows gives and against the blocks the file was made from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>
#include <webp/types.h>
#include <zlib.h>
#include <zstd.h>

#include "jpeg_streams.h"
#include "pavrot.h"
#include "pavrot.hpp"
#include "pavrot_ops.h"
#include "plain_encoders.h"
#include "reports.h"
#include "temp_files.h"
#include "tiff_builder.h"

namespace {

// Builds small TIFF files in memory from pixels that can be recomputed, writes them to a temporary
// directory and checks that TIFFReadBlock returns single strips and tiles correctly. MakeBlocks
// cuts the image into host-order blocks and encodes them, Build wraps the stored bytes in a
// directory, and the tests read the file back through pavrot::File or the C calls. Results are
// held against the rows the library itself gives and, for the lossless codecs, against the source
// blocks. Further tests cover refused calls, a truncated block, tiles of 786432 bytes and
// subsampled YCbCr. ReportCollector supplies the error messages compared, and FarBlocksInUse must
// be back at 0 after the handles are closed.
enum class Codec { None, Lzw, Deflate, PackBits, Zstd, Jpeg, WebP };

// The codec picks the encoder while compression is the number written into the file, so the two
// must agree in each row. Rows are filled by position: a new field belongs at the end, or the
// values of existing rows shift. The defaults describe 8-bit RGB with the samples stored together
// and no predictor.
struct Case {
    const char *name;
    Codec codec;
    uint16_t compression;
    uint16_t bits = 8;
    uint16_t samples = 3;
    uint16_t planar = 1;
    bool predictor = false;
    uint16_t photometric = 2;
};

// Googletest finds this through argument-dependent lookup and prints the case's name; without it a
// failing parameter would be shown as raw bytes.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// 40 x 30 pixels: tiles of 16 x 16 leave edge tiles right of and below the
// image; strips of 8 rows leave a last strip of 6.
constexpr uint32_t kWidth = 40, kLength = 30, kTile = 16, kRowsPerStrip = 8;

// The pattern depends on position and sample, so a shifted row or swapped plane changes the
// values. At x 1, y 0, sample 0, v is 8: the 8-bit sample is 8, the 16-bit one 8 * 257 + 1 =
// 0x0809, whose two bytes differ and so show a missed byte swap. Larger sums wrap in the cast.
uint16_t Value(uint32_t x, uint32_t y, uint32_t s, uint16_t bits) {
    const uint32_t v = x * 7 + y * 13 + s * 101 + 1;
    return bits == 8 ? static_cast<uint16_t>(v & 0xFF) : static_cast<uint16_t>(v * 257 + x);
}

// One block: w x h pixels from (x0, y0) of one plane (or all samples), in
// the host's order, what a read must give; past the image, noise.
struct Block {
    uint32_t x0, y0, w, h;
    uint32_t plane; // the sample for planar blocks
    std::vector<uint8_t> host;
};

// Samples are laid out row by row, then pixel by pixel. A planar block holds one sample a pixel,
// taken from the given plane; otherwise the samples of a pixel follow each other. A 16 x 16 tile
// of 8-bit RGB is 16 * 16 * 3 = 768 bytes.
std::vector<uint8_t> BlockBytes(const Case &c, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                                uint32_t plane) {
    const uint32_t per_pixel = c.planar == 2 ? 1 : c.samples;
    const uint32_t bytes = c.bits / 8;
    std::vector<uint8_t> out(size_t{w} * h * per_pixel * bytes);
    size_t at = 0;
    for (uint32_t y = y0; y < y0 + h; y++)
        for (uint32_t x = x0; x < x0 + w; x++)
            for (uint32_t k = 0; k < per_pixel; k++) {
                const uint32_t s = c.planar == 2 ? plane : k;
                // The bound is kWidth by kLength even when MakeBlocks is given a larger image, so
                // there the second pattern also fills pixels inside the image from column 40 or
                // row 30 on. Comparing with host still holds, because the same bytes are what gets
                // encoded.
                const bool inside = x < kWidth && y < kLength;
                const uint16_t v = inside ? Value(x, y, s, c.bits)
                                          : static_cast<uint16_t>(0xA5A5 ^ (x * 31 + y * 17 + k));
                if (bytes == 1) {
                    out[at++] = static_cast<uint8_t>(v);
                } else {
                    // Copied in the host's byte order, which is what a read must return; Encode
                    // later swaps its own copy of the row for big-endian files.
                    std::memcpy(&out[at], &v, 2);
                    at += 2;
                }
            }
    return out;
}

// Compresses one block as a complete JPEG stream with its own tables. A photometric of 6 is
// converted to YCbCr and sampled 2 by 2, matching the YCbCrSubsampling entry Build writes; RGB and
// gray are stored without a colour conversion.
std::vector<uint8_t> Jpeg(const Case &c, const std::vector<uint8_t> &pixels, uint32_t w,
                          uint32_t h) {
    jpeg_compress_struct j{};
    TestErrors err{};
    Picture p;
    p.components = c.samples;
    const bool ycbcr = c.photometric == 6;
    StartEncoder(&j, &err, p, c.samples == 3 ? JCS_RGB : JCS_GRAYSCALE,
                 ycbcr ? JCS_YCbCr : (c.samples == 3 ? JCS_RGB : JCS_GRAYSCALE), ycbcr ? 2 : 1,
                 ycbcr ? 2 : 1);
    // libjpeg's colour space setup sets these flags itself, so they are cleared after
    // StartEncoder. With neither marker in the stream, the directory's photometric tag is left to
    // declare the colours.
    j.write_JFIF_header = FALSE;
    j.write_Adobe_marker = FALSE;
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the output and may move it as it grows. The pointer and
    // size are final once jpeg_finish_compress has run, so they are read after it, and the caller
    // frees the memory.
    jpeg_mem_dest(&j, &mem, &size);
    // The block's own size must be in place before jpeg_start_compress, which fixes the stream's
    // dimensions; the last strip, for instance, has 6 rows instead of 8.
    j.image_width = w;
    j.image_height = h;
    jpeg_start_compress(&j, TRUE);
    while (j.next_scanline < h) {
        JSAMPROW row = const_cast<uint8_t *>(&pixels[size_t{j.next_scanline} * w * c.samples]);
        jpeg_write_scanlines(&j, &row, 1);
    }
    jpeg_finish_compress(&j);
    std::vector<uint8_t> out(mem, mem + size);
    free(mem);
    jpeg_destroy_compress(&j);
    return out;
}

// The block as the file stores it: samples in the file's byte order,
// differenced, compressed.
std::vector<uint8_t> Encode(const Case &c, const std::vector<uint8_t> &host, uint32_t w, uint32_t h,
                            bool big_endian) {
    if (c.codec == Codec::Jpeg) return Jpeg(c, host, w, h);
    if (c.codec == Codec::WebP) {
        uint8_t *out = nullptr;
        // Returns 0 on failure. The lossless encoder keeps RGB values exactly, which lets the test
        // compare this codec byte for byte. The row stride of w * 3 means a WebP case needs three
        // 8-bit samples stored together.
        const size_t n = WebPEncodeLosslessRGB(host.data(), static_cast<int>(w),
                                               static_cast<int>(h), static_cast<int>(w * 3), &out);
        EXPECT_GT(n, 0u);
        std::vector<uint8_t> stream(out, out + n);
        WebPFree(out);
        return stream;
    }
    const size_t row_bytes = host.size() / h;
    // The predictor subtracts the same sample of the pixel to the left: 3 samples back for RGB
    // stored together, 1 back in a plane.
    const size_t stride = c.planar == 2 ? 1 : c.samples;
    std::vector<uint8_t> data;
    for (uint32_t y = 0; y < h; y++) {
        // Works on a copy, since host must stay as the undifferenced, unswapped answer the tests
        // compare with.
        std::vector<uint8_t> row(host.begin() + y * row_bytes, host.begin() + (y + 1) * row_bytes);
        // The order of steps matters. Differences are taken on sample values, so they come before
        // the byte swap; compression sees the bytes as the file holds them, so it comes last. A
        // reader undoes these steps in reverse.
        if (c.predictor) {
            if (c.bits == 8)
                plain::Difference8(row, stride);
            else
                plain::Difference16(row, stride);
        }
        // Swapping just for big-endian files takes the host to be little-endian.
        if (c.bits == 16 && big_endian)
            for (size_t i = 0; i + 1 < row.size(); i += 2)
                std::swap(row[i], row[i + 1]);
        // PackBits packs each row by itself, so that no run crosses a row boundary; the other
        // codecs below compress the joined rows as one stream.
        if (c.codec == Codec::PackBits) row = plain::PackBits(row);
        data.insert(data.end(), row.begin(), row.end());
    }
    switch (c.codec) {
    case Codec::Lzw:
        return plain::Lzw(data);
    case Codec::Deflate: {
        // n goes in as the capacity of out and comes back as the compressed size, hence the resize
        // afterwards.
        uLongf n = compressBound(static_cast<uLong>(data.size()));
        std::vector<uint8_t> out(n);
        EXPECT_EQ(compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
        out.resize(n);
        return out;
    }
    case Codec::Zstd: {
        std::vector<uint8_t> out(ZSTD_compressBound(data.size()));
        const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
        EXPECT_FALSE(ZSTD_isError(n));
        out.resize(n);
        return out;
    }
    // Reached with no codec, and with PackBits, whose rows were already packed in the loop.
    default:
        return data;
    }
}

// The two vectors run in parallel: stored[i] is the encoded form of blocks[i], and i is also the
// block number in the file.
struct Made {
    std::vector<Block> blocks;
    std::vector<std::vector<uint8_t>> stored;
};

// Blocks are made in the order TIFF numbers them: plane by plane, then top to bottom, then left to
// right. The 40 x 30 image gives 3 * 2 = 6 tiles or 4 strips a plane, so three planes give 18
// tiles or 12 strips. Edge tiles keep their full size and carry padding, while the last strip is
// cut to min(8, 30 - 24) = 6 rows.
Made MakeBlocks(const Case &c, bool tiled, bool big_endian, uint32_t width = kWidth,
                uint32_t length = kLength, uint32_t tile = kTile) {
    Made m;
    const uint32_t planes = c.planar == 2 ? c.samples : 1;
    for (uint32_t p = 0; p < planes; p++) {
        if (tiled) {
            for (uint32_t y = 0; y < length; y += tile)
                for (uint32_t x = 0; x < width; x += tile)
                    m.blocks.push_back({x, y, tile, tile, p, BlockBytes(c, x, y, tile, tile, p)});
        } else {
            for (uint32_t y = 0; y < length; y += kRowsPerStrip) {
                const uint32_t h = std::min(kRowsPerStrip, length - y);
                m.blocks.push_back({0, y, width, h, p, BlockBytes(c, 0, y, width, h, p)});
            }
        }
    }
    for (const Block &b : m.blocks)
        m.stored.push_back(Encode(c, b.host, b.w, b.h, big_endian));
    return m;
}

// Needs the same case, layout, byte order and sizes that m was made with, because the directory
// describes the blocks from these arguments and not from m.
TiffBuilder Build(const Case &c, bool tiled, bool big_endian, const Made &m,
                  uint32_t width = kWidth, uint32_t length = kLength, uint32_t tile = kTile) {
    TiffBuilder b(big_endian);
    std::vector<uint32_t> bits(c.samples, c.bits);
    b.entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_LONG, {length})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, bits)
        .entry(TIFFTAG_COMPRESSION, TIFF_SHORT, {c.compression})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {c.photometric})
        .entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {c.samples})
        .entry(TIFFTAG_PLANARCONFIGURATION, TIFF_SHORT, {c.planar});
    if (c.predictor) b.entry(TIFFTAG_PREDICTOR, TIFF_SHORT, {2});
    if (c.photometric == 6) b.entry(TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {2, 2});
    if (tiled) {
        b.entry(TIFFTAG_TILEWIDTH, TIFF_LONG, {tile}).entry(TIFFTAG_TILELENGTH, TIFF_LONG, {tile});
        b.tiles(m.stored);
    } else {
        b.entry(TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {kRowsPerStrip});
        b.strips(m.stored);
    }
    return b;
}

std::vector<Case> Cases() {
    return {
        {"none", Codec::None, 1},
        {"none_16bit", Codec::None, 1, 16, 1, 1, false, 1},
        {"lzw_predictor", Codec::Lzw, 5, 8, 3, 1, true},
        {"deflate_gray", Codec::Deflate, 8, 8, 1, 1, false, 1},
        {"packbits_planar", Codec::PackBits, 32773, 8, 3, 2},
        {"zstd", Codec::Zstd, 50000},
        {"lzw_16bit_predictor", Codec::Lzw, 5, 16, 3, 1, true},
        {"deflate_16bit_planar_predictor", Codec::Deflate, 8, 16, 2, 2, true, 1},
        {"jpeg_rgb", Codec::Jpeg, 7},
        {"jpeg_ycbcr", Codec::Jpeg, 7, 8, 3, 1, false, 6},
        {"jpeg_gray", Codec::Jpeg, 7, 8, 1, 1, false, 1},
        {"webp_lossless", Codec::WebP, 50001},
    };
}

class ReadBlock : public ::testing::TestWithParam<Case> {
  protected:
    // Runs after the test body has returned and its pavrot::File objects are gone, also when an
    // ASSERT left the body early, so a block still counted here has outlived its handle.
    void TearDown() override { EXPECT_EQ(FarBlocksInUse(), 0) << "a block was not released"; }
};

// Every block read alone, in an order no row read would take, equals its
// part of the rows; the lossless ones equal what the file was made from,
// padding included.  Wide and module handles alike.
TEST_P(ReadBlock, EachBlockEqualsItsPartOfTheRows) {
    const Case c = GetParam();
    TempDir dir;
    for (bool tiled : {true, false})
        for (bool big : {false, true})
            for (uint32_t flags : {0u, PAVROT_OPEN_WIDE}) {
                SCOPED_TRACE(std::string(tiled ? "tiled " : "stripped ") +
                             (big ? "big-endian " : "little-endian ") + (flags ? "wide" : ""));
                ReportCollector reports;
                const Made m = MakeBlocks(c, tiled, big);
                const std::string path = dir.path("b.tif");
                Build(c, tiled, big, m).write(path);
                pavrot::File f(path, "r", flags);
                const TIFFGeometry g = f.geometry();
                const uint32_t planes = g.planes;
                // The reference: the whole image read row by row, one buffer a plane. row_bytes
                // covers one plane's row when the planes are stored apart.
                std::vector<std::vector<uint8_t>> rows(planes);
                for (uint32_t p = 0; p < planes; p++) {
                    rows[p].resize(g.row_bytes * g.length);
                    f.read_rows(rows[p], 0, g.length, static_cast<uint16_t>(p));
                }
                // Has to stop the test on a mismatch, since the block numbers below index
                // m.blocks.
                ASSERT_EQ(g.strip_count, m.blocks.size());
                const uint64_t pixel_bytes = g.row_bytes / g.width;
                for (uint32_t n = g.strip_count; n-- > 0;) {
                    // Visits each block once as long as the count is not a multiple of 7, which
                    // holds for the counts made here (4, 6, 8, 12 and 18). Four strips come as 1,
                    // 2, 3, 0, and six tiles as 5, 4, 3, 2, 1, 0.
                    const uint32_t k = (n * 7) % g.strip_count; // out of order
                    const Block &b = m.blocks[k];
                    const uint64_t bytes = f.block_bytes(k);
                    ASSERT_EQ(bytes, b.host.size()) << k;
                    // One byte more than the block needs, filled with a marker, so that a write
                    // past the end shows up.
                    std::vector<uint8_t> got(bytes + 1, 0x5A);
                    ASSERT_NO_THROW(f.read_block(got, k)) << k << reports.dump();
                    EXPECT_EQ(got[bytes], 0x5A) << "a byte past block " << k << " was written";
                    // A block's rows have their own stride: 16 * 3 = 48 bytes in an RGB tile
                    // against 120 in the image. The loop stops at the image's last row, so a tile
                    // starting at row 16 compares 14 of its 16 rows.
                    const uint64_t block_row = bytes / b.h;
                    for (uint32_t y = 0; y < b.h && b.y0 + y < g.length; y++) {
                        // Leaves out the padding columns. The tile at x 32 has min(16, 40 - 32) =
                        // 8 pixels in the image, 24 bytes in RGB; its padding is covered by the
                        // comparison with host below.
                        const uint64_t in_image =
                            std::min<uint64_t>(b.w, g.width - b.x0) * pixel_bytes;
                        const uint8_t *want =
                            rows[b.plane].data() + (b.y0 + y) * g.row_bytes + b.x0 * pixel_bytes;
                        ASSERT_TRUE(std::equal(want, want + in_image, got.begin() + y * block_row))
                            << "block " << k << " row " << y;
                    }
                    // JPEG is lossy, so its blocks are held against the decoded rows alone.
                    if (c.codec != Codec::Jpeg) {
                        ASSERT_TRUE(std::equal(b.host.begin(), b.host.end(), got.begin()))
                            << "block " << k << " is not the block stored";
                    }
                }
                EXPECT_TRUE(reports.errors().empty()) << reports.dump();
            }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ReadBlock, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.name);
                         });

const Case kDeflateRgb = {"deflate_rgb", Codec::Deflate, 8, 8, 3, 1, true};

// Code and text of a report together, with an equality, so that whole lists of errors can be
// compared, including their number and order.
struct Failure {
    PavrotError code;
    std::string message;
    bool operator==(const Failure &) const = default;
};

std::vector<Failure> Errors(const ReportCollector &r) {
    std::vector<Failure> out;
    for (const Report &e : r.errors())
        out.push_back({e.code, e.message});
    return out;
}

// What a block refuses, and the message it says it with.
TEST(ReadBlockRefuses, WhatItCannotGive) {
    TempDir dir;
    for (bool tiled : {true, false}) {
        const Made m = MakeBlocks(kDeflateRgb, tiled, false);
        const std::string path = dir.path(tiled ? "t.tif" : "s.tif");
        Build(kDeflateRgb, tiled, false, m).write(path);
        const std::string name = path;
        const char *kind = tiled ? "Tile" : "Strip";
        const unsigned count = static_cast<unsigned>(m.blocks.size());
        const uint64_t bytes = m.blocks[0].host.size();
        const uint64_t row = bytes / m.blocks[0].h;
        // The expected texts are built from the block's shape. A strip has 8 rows of 120 bytes,
        // 960 in all, so the short buffer is reported as 959 bytes; a tile has 16 rows of 48, so
        // 767. The maximum named is the count itself, one above the last valid number: block 4 of
        // 4 strips gives "max 4".
        const struct {
            const char *what;
            uint64_t size;
            uint32_t block;
            std::string message;
        } cases[] = {
            {"a buffer one byte short", bytes - 1, 0,
             "Buffer of " + std::to_string(bytes - 1) + " bytes is too small for " +
                 std::to_string(m.blocks[0].h) + " rows of " + std::to_string(row) + " bytes"},
            {"the block after the last", bytes, count,
             std::to_string(count) + ": " + kind + " out of range, max " + std::to_string(count)},
            {"a block past 32 bits of rows", bytes, 0xFFFFFFFFu,
             "4294967295: " + std::string(kind) + " out of range, max " + std::to_string(count)},
        };
        for (uint32_t flags : {0u, PAVROT_OPEN_WIDE})
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(kind) + ", " + c.what + (flags ? ", wide" : ""));
                ReportCollector reports;
                TIFF *tif = TIFFOpenWith(path.c_str(), "r", flags);
                ASSERT_NE(tif, nullptr);
                // Allocated at full size even where a smaller size is passed, so the check below
                // can also see bytes written past the stated size.
                std::vector<uint8_t> buf(bytes, 0x5A);
                EXPECT_EQ(TIFFReadBlock(tif, buf.data(), c.size, c.block), 0);
                EXPECT_EQ(Errors(reports), (std::vector<Failure>{{PAVROT_ERROR_CALL, c.message}}));
                EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) {
                    return v == 0x5A;
                })) << "a refused read wrote into the buffer";
                // The handle still reads the block after a refusal.
                EXPECT_EQ(TIFFReadBlock(tif, buf.data(), bytes, 0), 1) << reports.dump();
                EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.blocks[0].host.begin()));
                TIFFClose(tif);
            }
    }
    // A directory whose rows are being written holds them in the raw buffer.
    ReportCollector reports;
    const std::string path = dir.path("w.tif");
    TIFF *tif = TIFFOpenWith(path.c_str(), "w", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t{8}), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t{4}), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1), 1);
    ASSERT_EQ(TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1), 1);
    std::vector<uint8_t> rows(32, 7);
    ASSERT_EQ(TIFFWriteRows(tif, rows.data(), rows.size(), 0, 4, 0), 1) << reports.dump();
    // The buffer is exactly the 8 * 4 = 32 bytes of the image and block 0 is the one being
    // written, so neither size nor number is the reason for the refusal.
    EXPECT_EQ(TIFFReadBlock(tif, rows.data(), rows.size(), 0), 0);
    EXPECT_EQ(Errors(reports),
              (std::vector<Failure>{
                  {PAVROT_ERROR_CALL, "Cannot read image data while it is being written"}}));
    TIFFClose(tif);
    EXPECT_EQ(FarBlocksInUse(), 0);
}

// A block cut short fails with what reading its rows reports, and leaves
// the handle reading the blocks around it.
TEST(ReadBlockDamaged, FailsAsItsRowsDo) {
    TempDir dir;
    for (bool tiled : {true, false})
        for (uint32_t flags : {0u, PAVROT_OPEN_WIDE}) {
            SCOPED_TRACE(std::string(tiled ? "tiled" : "stripped") + (flags ? ", wide" : ""));
            Made m = MakeBlocks(kDeflateRgb, tiled, false);
            // Both choices start at row 16: tile 3 opens the second row of three tiles, strip 2
            // follows two strips of 8 rows. Blocks on either side exist for the check after the
            // failure.
            const uint32_t bad = tiled ? 3 : 2; // the first block of its row of blocks
            // Cut after encoding and before Build, so the file stores the shortened stream while
            // m.blocks keeps the full pixels.
            m.stored[bad].resize(m.stored[bad].size() / 2);
            const std::string path = dir.path("d.tif");
            Build(kDeflateRgb, tiled, false, m).write(path);
            const Block &b = m.blocks[bad];
            std::vector<Failure> by_rows, by_block;
            {
                ReportCollector reports;
                pavrot::File f(path, "r", flags);
                const TIFFGeometry g = f.geometry();
                // Limited to rows inside the image: min(16, 30 - 16) = 14 for the tile, 8 for the
                // strip. The block read takes the full block, padding included.
                const uint32_t rows = std::min(b.h, g.length - b.y0);
                std::vector<uint8_t> buf(g.row_bytes * rows);
                EXPECT_EQ(TIFFReadRows(f.get(), buf.data(), buf.size(), b.y0, rows, 0), 0);
                by_rows = Errors(reports);
            }
            {
                // A new collector and a new handle, so neither reports nor decoder state from the
                // row read can reach this one.
                ReportCollector reports;
                pavrot::File f(path, "r", flags);
                std::vector<uint8_t> buf(b.host.size());
                EXPECT_EQ(TIFFReadBlock(f.get(), buf.data(), buf.size(), bad), 0);
                by_block = Errors(reports);
                EXPECT_EQ(TIFFLastError(f.get()), PAVROT_ERROR_DATA);
                // Read on the handle that has just failed, which shows the error does not stick to
                // it.
                for (uint32_t k : {bad - 1, bad + 1}) {
                    std::vector<uint8_t> next(m.blocks[k].host.size());
                    ASSERT_EQ(TIFFReadBlock(f.get(), next.data(), next.size(), k), 1)
                        << reports.dump();
                    EXPECT_EQ(next, m.blocks[k].host) << k;
                }
            }
            // Without this, two empty lists would compare equal and hide a failure that went
            // unreported.
            ASSERT_FALSE(by_block.empty());
            EXPECT_EQ(by_block, by_rows);
        }
    EXPECT_EQ(FarBlocksInUse(), 0);
}

// 512 x 512 RGB tiles hold 786432 bytes, far past what the module's strip
// read can decode at once; edge tiles on both sides, on a module handle.
TEST(ReadBlockLarge, TilesOfAnySize) {
    TempDir dir;
    // Two tiles across and two down; the right ones hold 600 - 512 = 88 image columns, the lower
    // ones 520 - 512 = 8 image rows.
    const uint32_t width = 600, length = 520, tile = 512;
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        ReportCollector reports;
        const Made m = MakeBlocks(kDeflateRgb, true, big, width, length, tile);
        const std::string path = dir.path("l.tif");
        Build(kDeflateRgb, true, big, m, width, length, tile).write(path);
        pavrot::File f(path);
        ASSERT_EQ(f.geometry().strip_count, 4u);
        std::vector<uint8_t> buf(f.block_bytes(3));
        ASSERT_EQ(buf.size(), size_t{tile} * tile * 3);
        std::vector<uint8_t> small(32767);
        // The strip call is expected to fail first, and the block reads that follow on the same
        // handle must still succeed.
        EXPECT_EQ(TIFFReadEncodedStrip(f.get(), 0, small.data(), 0xFFFF), -1);
        for (uint32_t k = 0; k < 4; k++) {
            ASSERT_NO_THROW(f.read_block(buf, k)) << reports.dump();
            EXPECT_TRUE(buf == m.blocks[k].host) << k;
        }
    }
    EXPECT_EQ(FarBlocksInUse(), 0);
}

// Subsampled YCbCr reads as the RGB rows of its strip, whether the blocks
// lie together or in planes; the chroma planes' strips have no RGB rows of
// their own.
TEST(ReadBlockChroma, StripsAreTheirRgbRows) {
    TempDir dir;
    const uint32_t w = 8, l = 8, rps = 4;
    for (uint16_t planar : {uint16_t{1}, uint16_t{2}}) {
        SCOPED_TRACE(planar);
        ReportCollector reports;
        std::vector<std::vector<uint8_t>> strips;
        // Luma is given by pixel, chroma by 2 x 2 block. Over this image the values stay within 16
        // to 177 for luma, 90 to 120 for Cb and 164 to 200 for Cr, so no cast wraps.
        auto y = [](uint32_t x, uint32_t r) { return static_cast<uint8_t>(16 + x * 20 + r * 3); };
        auto cb = [](uint32_t bx, uint32_t br) { return static_cast<uint8_t>(90 + bx * 9 + br); };
        auto cr = [](uint32_t bx, uint32_t br) { return static_cast<uint8_t>(200 - bx * 11 - br); };
        if (planar == 1) {
            for (uint32_t s = 0; s < l / rps; s++) {
                std::vector<uint8_t> d;
                // Counts rows of blocks, two to a strip: strip 1 takes block rows 2 and 3, which
                // are image rows 4 to 7.
                for (uint32_t br = s * rps / 2; br < (s + 1) * rps / 2; br++)
                    for (uint32_t bx = 0; bx < w / 2; bx++) {
                        // Each block is stored as four luma samples, then one Cb and one Cr. A
                        // strip is thus 2 * 4 * 6 = 48 bytes in the file and 4 * 24 = 96 bytes
                        // when read as RGB.
                        for (uint32_t dy = 0; dy < 2; dy++)
                            for (uint32_t dx = 0; dx < 2; dx++)
                                d.push_back(y(bx * 2 + dx, br * 2 + dy));
                        d.push_back(cb(bx, br));
                        d.push_back(cr(bx, br));
                    }
                strips.push_back(d);
            }
        } else {
            for (uint32_t s = 0; s < l / rps; s++) {
                std::vector<uint8_t> d;
                for (uint32_t r = s * rps; r < (s + 1) * rps; r++)
                    for (uint32_t x = 0; x < w; x++)
                        d.push_back(y(x, r));
                strips.push_back(d);
            }
            // The unary plus turns both lambdas into plain function pointers, giving the list a
            // single type. With two strips a plane, luma is strips 0 and 1, Cb 2 and 3, Cr 4 and
            // 5.
            for (auto chroma : {+cb, +cr})
                for (uint32_t s = 0; s < l / rps; s++) {
                    std::vector<uint8_t> d;
                    for (uint32_t br = s * rps / 2; br < (s + 1) * rps / 2; br++)
                        for (uint32_t bx = 0; bx < w / 2; bx++)
                            d.push_back(chroma(bx, br));
                    strips.push_back(d);
                }
        }
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {w})
            .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {l})
            .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8, 8, 8})
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {6})
            .entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {3})
            .entry(TIFFTAG_PLANARCONFIGURATION, TIFF_SHORT, {planar})
            .entry(TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, {2, 2})
            .entry(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {rps})
            .strips(strips);
        const std::string path = dir.path("c.tif");
        b.write(path);
        pavrot::File f(path);
        const TIFFGeometry g = f.geometry();
        ASSERT_EQ(g.row_bytes, w * 3);
        std::vector<uint8_t> rows(g.row_bytes * l);
        f.read_rows(rows, 0, l);
        for (uint32_t s = 0; s < l / rps; s++) {
            std::vector<uint8_t> got(f.block_bytes(s));
            ASSERT_EQ(got.size(), g.row_bytes * rps);
            ASSERT_NO_THROW(f.read_block(got, s)) << reports.dump();
            EXPECT_TRUE(std::equal(got.begin(), got.end(), rows.begin() + s * got.size())) << s;
        }
        if (planar == 2) {
            std::vector<uint8_t> got(64);
            // Drops earlier reports so the comparison sees just this refusal. Strip 3 is the
            // second Cb strip and covers the same rows as luma strip 1, the one the message names.
            reports.clear();
            EXPECT_EQ(TIFFReadBlock(f.get(), got.data(), got.size(), 3), 0);
            EXPECT_EQ(Errors(reports),
                      (std::vector<Failure>{
                          {PAVROT_ERROR_CALL,
                           "3: Strip holds chroma samples, read as RGB with strip 1"}}));
        }
    }
    EXPECT_EQ(FarBlocksInUse(), 0);
}

} // namespace
