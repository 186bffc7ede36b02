// tif_jpeg_test.cpp - the JPEG codec: rows against the engine decoding the same streams on its
// own, the files of other writers against their references, damaged streams, round trips.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "jpeg_read_fixture.h"
#include "jpeg_streams.h"
#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "tiff_builder.h"

namespace {

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;
constexpr uint16_t kUndefined = 7;

// ---- the engine on its own, as the reference ----

struct Streams {
    std::vector<uint8_t> tables;              // an abbreviated tables-only stream
    std::vector<std::vector<uint8_t>> blocks; // one abbreviated image stream per strip or tile
};

struct Encoding {
    J_COLOR_SPACE in_space;
    J_COLOR_SPACE jpeg_space;
    int h_samp = 1; // of the first component; the others 1 by 1
    int v_samp = 1;
    int quality = 80;
    bool markers = false; // JFIF or Adobe marker in each stream
};

// Encodes each block (x, y, w, h of the picture; a block reaching past the
// picture is padded by repeating its edge pixels, as tiles are) as its own
// abbreviated stream, the tables once.
Streams EncodeBlocks(const Picture &p, const Encoding &e,
                     const std::vector<std::array<uint32_t, 4>> &blocks) {
    Streams out;
    jpeg_compress_struct c{};
    TestErrors err{};
    StartEncoder(&c, &err, p, e.in_space, e.jpeg_space, e.h_samp, e.v_samp);
    c.image_width = blocks.empty() ? p.width : blocks[0][2];
    c.image_height = 8;
    c.write_JFIF_header = e.markers && e.jpeg_space != JCS_RGB && e.jpeg_space != JCS_CMYK;
    c.write_Adobe_marker = e.markers && !c.write_JFIF_header;
    jpeg_set_quality(&c, e.quality, TRUE);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    jpeg_write_tables(&c);
    out.tables.assign(mem, mem + size);
    for (const auto &b : blocks) {
        free(mem);
        mem = nullptr;
        size = 0;
        jpeg_mem_dest(&c, &mem, &size);
        c.image_width = b[2];
        c.image_height = b[3];
        jpeg_start_compress(&c, FALSE);
        WriteBlockRows(&c, p, b);
        jpeg_finish_compress(&c);
        out.blocks.emplace_back(mem, mem + size);
    }
    free(mem);
    jpeg_destroy_compress(&c);
    return out;
}

// The tables' stream without its end, then the block's stream without its
// start: one interchange stream, as a reader of the file would join them.
std::vector<uint8_t> Spliced(const std::vector<uint8_t> &tables,
                             const std::vector<uint8_t> &block) {
    std::vector<uint8_t> joined;
    if (!tables.empty()) joined.assign(tables.begin(), tables.end() - 2);
    joined.insert(joined.end(), tables.empty() ? block.begin() : block.begin() + 2, block.end());
    return joined;
}

// ---- files ----

// Messages that go on with a row number or other detail are matched by
// their start.
bool HasMessageStarting(const ReportCollector &reports, const std::string &start) {
    for (const auto &r : reports.all())
        if (r.message.rfind(start, 0) == 0) return true;
    return false;
}

std::vector<uint32_t> BytesAsValues(const std::vector<uint8_t> &bytes) {
    return std::vector<uint32_t>(bytes.begin(), bytes.end());
}

// A directory of 8-bit samples for the streams, as strips or as tiles.
struct Layout {
    uint32_t width, height;
    int samples;
    uint16_t photometric;
    uint32_t tile = 0; // tile side, 0 for strips
    uint32_t rows_per_strip = 16;
};

std::vector<std::array<uint32_t, 4>> BlocksOf(const Layout &l) {
    return ImageBlocks(l.width, l.height, l.tile, l.rows_per_strip);
}

TiffBuilder JpegFile(const Layout &l, const Streams &s, bool with_tables = true) {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, kLong, {l.width})
        .entry(TIFFTAG_IMAGELENGTH, kLong, {l.height})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, std::vector<uint32_t>(l.samples, 8))
        .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_JPEG})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {l.photometric})
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {static_cast<uint32_t>(l.samples)})
        .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {1});
    if (with_tables) b.entry(TIFFTAG_JPEGTABLES, kUndefined, BytesAsValues(s.tables));
    if (l.tile == 0) {
        b.entry(TIFFTAG_ROWSPERSTRIP, kLong, {l.rows_per_strip}).strips(s.blocks);
    } else {
        b.entry(TIFFTAG_TILEWIDTH, kLong, {l.tile})
            .entry(TIFFTAG_TILELENGTH, kLong, {l.tile})
            .tiles(s.blocks);
    }
    return b;
}

// Every row of the current directory, or the rows up to the first failure.
bool ReadRows(TIFF *tif, std::vector<uint8_t> &out) {
    const auto row_bytes = static_cast<uint16_t>(tif->scanline_size);
    out.assign(size_t{row_bytes} * tif->dir.image_length, 0);
    for (uint32_t r = 0; r < tif->dir.image_length; r++)
        if (TIFFReadScanline(tif, &out[size_t{r} * row_bytes], static_cast<uint16_t>(r), 0) != 1)
            return false;
    return true;
}

// The engine's rows of each block laid into the picture's rows.
std::vector<uint8_t> EngineRows(const Layout &l, const Streams &s, int out_components,
                                J_COLOR_SPACE tagged) {
    std::vector<uint8_t> rows(size_t{l.width} * l.height * out_components);
    const auto blocks = BlocksOf(l);
    for (size_t i = 0; i < blocks.size(); i++) {
        const auto &b = blocks[i];
        auto decoded = EngineDecode(Spliced(s.tables, s.blocks[i]), tagged);
        LayBlockRows(&rows, l.width, l.height, b, decoded, out_components);
    }
    return rows;
}

class JpegRead : public JpegReadFixture {
  protected:
    JpegRead() : JpegReadFixture("jpeg.tif") {}
};

// Rows equal, byte for byte, to the engine decoding each strip's or tile's
// stream with the tables joined in front, for every kind of colour and
// sampling; odd sizes, so that blocks and tiles end inside the image.
TEST_F(JpegRead, RowsAreTheEnginesOwnForEveryColourSamplingAndLayout) {
    struct Case {
        const char *name;
        int samples;
        uint16_t photometric;
        Encoding encoding;
        J_COLOR_SPACE tagged;
    } cases[] = {
        {"grey", 1, 1, {JCS_GRAYSCALE, JCS_GRAYSCALE}, JCS_GRAYSCALE},
        {"RGB", 3, 2, {JCS_RGB, JCS_RGB}, JCS_RGB},
        {"YCbCr 4:4:4", 3, 6, {JCS_RGB, JCS_YCbCr, 1, 1}, JCS_YCbCr},
        {"YCbCr 4:2:2", 3, 6, {JCS_RGB, JCS_YCbCr, 2, 1}, JCS_YCbCr},
        {"YCbCr 4:2:0", 3, 6, {JCS_RGB, JCS_YCbCr, 2, 2}, JCS_YCbCr},
        {"YCbCr 4:1:1 with JFIF markers", 3, 6, {JCS_RGB, JCS_YCbCr, 4, 1, 90, true}, JCS_YCbCr},
        {"CMYK", 4, 5, {JCS_CMYK, JCS_CMYK}, JCS_CMYK},
        {"CMYK with an Adobe marker", 4, 5, {JCS_CMYK, JCS_CMYK, 1, 1, 60, true}, JCS_CMYK},
    };
    for (const Case &c : cases) {
        for (uint32_t tile : {0u, 32u}) {
            SCOPED_TRACE(testing::Message() << c.name << (tile ? ", tiles" : ", strips"));
            const Layout l{75, 53, c.samples, c.photometric, tile, 16};
            const Picture p = MakePicture(l.width, l.height, c.samples);
            const Streams s = EncodeBlocks(p, c.encoding, BlocksOf(l));
            TIFF *tif = Open(JpegFile(l, s));
            ASSERT_NE(tif, nullptr) << reports_.dump();
            EXPECT_EQ(tif->dir.photometric, c.photometric) << "the directory keeps its colours";
            EXPECT_EQ(tif->scanline_size, static_cast<int16_t>(l.width * c.samples));
            std::vector<uint8_t> got;
            EXPECT_TRUE(ReadRows(tif, got)) << reports_.dump();
            EXPECT_TRUE(got == EngineRows(l, s, c.samples, c.tagged));
            EXPECT_TRUE(reports_.all().empty()) << reports_.dump();
            TIFFClose(tif);
        }
    }
}

// A strip larger than the raw buffer reaches the engine a window at a time;
// so do rows asked for again (a restart) and a strip decoded in one call.
TEST_F(JpegRead, AStripLargerThanTheRawBufferAndRestartsReadTheSame) {
    const Layout l{640, 480, 3, 6, 0, 480};
    const Picture p = MakePicture(l.width, l.height, 3);
    const Streams s = EncodeBlocks(p, {JCS_RGB, JCS_YCbCr, 2, 2, 98}, BlocksOf(l));
    ASSERT_GT(s.blocks[0].size(), size_t{PAVROT_MAX_STRIP_BYTES}) << "the strip must need windows";
    TIFF *tif = Open(JpegFile(l, s));
    ASSERT_NE(tif, nullptr) << reports_.dump();
    const auto want = EngineRows(l, s, 3, JCS_YCbCr);
    std::vector<uint8_t> got;
    ASSERT_TRUE(ReadRows(tif, got)) << reports_.dump();
    EXPECT_TRUE(got == want);
    // Back to the strip's start after its last row, then a few rows again.
    std::vector<uint8_t> row(l.width * 3);
    for (uint16_t r : {0, 1, 2, 0}) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << reports_.dump();
        EXPECT_TRUE(std::equal(row.begin(), row.end(), want.begin() + r * row.size())) << r;
    }
    TIFFClose(tif);

    // Ten rows as one count that ends inside a row, as a whole-strip read.
    const Layout small{50, 20, 1, 1, 0, 10};
    const Picture q = MakePicture(small.width, small.height, 1);
    const Streams t = EncodeBlocks(q, {JCS_GRAYSCALE, JCS_GRAYSCALE}, BlocksOf(small));
    tif = Open(JpegFile(small, t));
    ASSERT_NE(tif, nullptr);
    std::vector<uint8_t> strip(500, 0xEE);
    ASSERT_EQ(TIFFReadEncodedStrip(tif, 1, strip.data(), 333), 333) << reports_.dump();
    const auto rows = EngineRows(small, t, 1, JCS_GRAYSCALE);
    EXPECT_TRUE(std::equal(strip.begin(), strip.begin() + 333, rows.begin() + 500));
    EXPECT_EQ(strip[333], 0xEE);
    TIFFClose(tif);
}

// Damaged streams fail the row they spoil with a message; the next strip
// still reads.
TEST_F(JpegRead, DamagedStreamsFailTheirRowWithAMessageAndTheNextStripReads) {
    const Layout l{48, 32, 1, 1, 0, 16};
    const Picture p = MakePicture(l.width, l.height, 1);
    const Streams good = EncodeBlocks(p, {JCS_GRAYSCALE, JCS_GRAYSCALE}, BlocksOf(l));
    const Streams whole_image = EncodeBlocks(p, {JCS_GRAYSCALE, JCS_GRAYSCALE}, {{0, 0, 16, 16}});
    const auto rows = EngineRows(l, good, 1, JCS_GRAYSCALE);
    struct Case {
        const char *name;
        std::function<void(Streams &, bool &)> damage;
        int failing_row; // the first row that fails
        std::string message;
        bool next_strip_reads = true;
    } cases[] = {
        {"truncated", [](Streams &s, bool &) { s.blocks[0].resize(s.blocks[0].size() / 2); }, -1,
         "JPEGDecode: Premature end of JPEG file at scanline "},
        {"a marker inside the data",
         [](Streams &s, bool &) {
             auto &b = s.blocks[0];
             b[b.size() / 2] = 0xFF;
             b[b.size() / 2 + 1] = 0xD9;
         },
         -1, "JPEGDecode: Corrupt JPEG data: premature end of data segment at scanline "},
        {"no start of image", [](Streams &s, bool &) { s.blocks[0][1] = 0x00; }, 0,
         "JPEGPreDecode: Not a JPEG file: starts with 0xff 0x00 in strip 0"},
        // Without sound JPEGTables no strip has its tables.
        {"missing tables", [](Streams &, bool &tables) { tables = false; }, 0,
         "JPEGPreDecode: Quantization table 0x00 was not defined in strip 0", false},
        {"tables of the wrong kind: an image",
         [&](Streams &s, bool &) { s.tables = Spliced(whole_image.tables, whole_image.blocks[0]); },
         0, "JPEGPreDecode: JPEGTables: the field holds an image, not tables only in strip 0",
         false},
        {"tables of the wrong kind: no stream",
         [](Streams &s, bool &) { s.tables = {1, 2, 3, 4, 5, 6, 7, 8}; }, 0,
         "JPEGPreDecode: JPEGTables: Not a JPEG file: starts with 0x01 0x02 in strip 0", false},
        {"a strip of the wrong width",
         [&](Streams &s, bool &) { s.blocks[0] = whole_image.blocks[0]; }, 0,
         "JPEGPreDecode: The stream is 16 by 16 pixels where 48 by 16 are expected in strip 0"},
        {"an empty strip", [](Streams &s, bool &) { s.blocks[0].clear(); }, 0,
         "JPEGPreDecode: Not a JPEG file: starts with"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Streams s = good;
        bool tables = true;
        c.damage(s, tables);
        TIFF *tif = Open(JpegFile(l, s, tables));
        ASSERT_NE(tif, nullptr) << reports_.dump();
        std::vector<uint8_t> row(l.width);
        int failed = -1;
        for (uint16_t r = 0; r < 16 && failed < 0; r++)
            if (TIFFReadScanline(tif, row.data(), r, 0) != 1) failed = r;
        EXPECT_GE(failed, 0) << "a damaged strip read whole";
        if (c.failing_row >= 0) {
            EXPECT_EQ(failed, c.failing_row);
        }
        EXPECT_TRUE(HasMessageStarting(reports_, c.message)) << reports_.dump();
        // The rest of the damaged strip fails too, and the next strip reads.
        if (failed >= 0 && failed + 1 < 16) {
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(failed + 1), 0), -1);
        }
        reports_.clear();
        for (uint16_t r = 16; r < 32 && c.next_strip_reads; r++) {
            EXPECT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << r << reports_.dump();
            EXPECT_TRUE(std::equal(row.begin(), row.end(), rows.begin() + r * l.width)) << r;
        }
        TIFFClose(tif);
        reports_.clear();
    }
}

// A strip decodes from JPEGTables and its own stream only: tables that the
// stream of the strip read before brought with it are not lent to the next
// one, so a strip reads the same whichever strip was read first.
TEST_F(JpegRead, AStripIsNotLentTheTablesOfTheStripReadBeforeIt) {
    const Layout l{48, 32, 1, 1, 0, 16};
    const Picture p = MakePicture(l.width, l.height, 1);
    Streams s = EncodeBlocks(p, {JCS_GRAYSCALE, JCS_GRAYSCALE}, BlocksOf(l));
    // Strip 0 is a whole stream with its tables; strip 1 has none, and the
    // directory has no JPEGTables.
    s.blocks[0] = Spliced(s.tables, s.blocks[0]);
    const auto rows = EngineRows(l, s, 1, JCS_GRAYSCALE);
    const std::string refusal = "JPEGPreDecode: Quantization table 0x00 was not defined in strip 1";
    TIFF *tif = Open(JpegFile(l, s, false));
    ASSERT_NE(tif, nullptr) << reports_.dump();
    std::vector<uint8_t> row(l.width);
    for (uint16_t r = 0; r < 16; r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << r << reports_.dump();
        EXPECT_TRUE(std::equal(row.begin(), row.end(), rows.begin() + r * l.width)) << r;
    }
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 16, 0), -1) << "strip 1 used strip 0's tables";
    EXPECT_TRUE(HasMessageStarting(reports_, refusal)) << reports_.dump();
    TIFFClose(tif);
    reports_.clear();
    // Strip 1 first, on a fresh handle: the same refusal.
    tif = Open(JpegFile(l, s, false));
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 16, 0), -1);
    EXPECT_TRUE(HasMessageStarting(reports_, refusal)) << reports_.dump();
    TIFFClose(tif);
}

// A stream whose own markers say otherwise than the tags is decoded as the
// stream says, with one warning for the directory: a JFIF (YCbCr) stream in
// a directory tagged RGB, and a stream sampled 2 by 2 under
// YCbCrSubSampling 1, 1.
TEST_F(JpegRead, AStreamThatDisagreesWithTheTagsIsFollowedWithAWarning) {
    const Layout l{48, 32, 3, 2, 0, 16};
    const Picture p = MakePicture(l.width, l.height, 3);
    const Streams jfif = EncodeBlocks(p, {JCS_RGB, JCS_YCbCr, 2, 2, 80, true}, BlocksOf(l));
    TIFF *tif = Open(JpegFile(l, jfif));
    ASSERT_NE(tif, nullptr) << reports_.dump();
    std::vector<uint8_t> got;
    EXPECT_TRUE(ReadRows(tif, got)) << reports_.dump();
    EXPECT_TRUE(got == EngineRows(l, jfif, 3, JCS_YCbCr));
    EXPECT_EQ(reports_.warnings().size(), 1u) << reports_.dump();
    EXPECT_TRUE(reports_.has(path_, "JPEGPreDecode: The stream of strip 0 is YCbCr by its markers, "
                                    "RGB by PhotometricInterpretation; the stream is followed"))
        << reports_.dump();
    TIFFClose(tif);
    reports_.clear();

    const Layout ycbcr{48, 32, 3, 6, 0, 16};
    const Streams sampled = EncodeBlocks(p, {JCS_RGB, JCS_YCbCr, 2, 2}, BlocksOf(ycbcr));
    TiffBuilder b = JpegFile(ycbcr, sampled);
    b.entry(TIFFTAG_YCBCRSUBSAMPLING, kShort, {1, 1});
    tif = Open(b);
    ASSERT_NE(tif, nullptr) << reports_.dump();
    EXPECT_TRUE(ReadRows(tif, got)) << reports_.dump();
    EXPECT_TRUE(got == EngineRows(ycbcr, sampled, 3, JCS_YCbCr));
    EXPECT_EQ(reports_.warnings().size(), 1u) << reports_.dump();
    EXPECT_TRUE(reports_.has(path_, "JPEGPreDecode: The stream of strip 0 is sampled 2 by 2, "
                                    "YCbCrSubSampling says 1 by 1; the stream is followed"))
        << reports_.dump();
    TIFFClose(tif);
}

// A tile whose stream has another size, or a stream of other components
// than the directory's samples, is refused at the tile; streams the engine
// cannot decode are refused by name.
TEST_F(JpegRead, StreamsThatDoNotFitTheDirectoryAreRefusedAtTheirBlock) {
    const Layout tiles{64, 32, 3, 6, 32};
    const Picture p = MakePicture(64, 32, 3);
    Streams s = EncodeBlocks(p, {JCS_RGB, JCS_YCbCr, 2, 2}, BlocksOf(tiles));
    const Streams small = EncodeBlocks(p, {JCS_RGB, JCS_YCbCr, 2, 2}, {{0, 0, 16, 32}});
    s.blocks[1] = small.blocks[0];
    TIFF *tif = Open(JpegFile(tiles, s));
    ASSERT_NE(tif, nullptr) << reports_.dump();
    std::vector<uint8_t> row(64 * 3);
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), -1);
    EXPECT_TRUE(reports_.has(
        path_,
        "JPEGPreDecode: The stream is 16 by 32 pixels where 32 by 32 are expected in strip 1"))
        << reports_.dump();
    TIFFClose(tif);
    reports_.clear();

    const Layout grey{32, 16, 1, 1, 0, 16};
    const Streams rgb = EncodeBlocks(p, {JCS_RGB, JCS_YCbCr, 2, 2}, {{0, 0, 32, 16}});
    tif = Open(JpegFile(grey, rgb));
    ASSERT_NE(tif, nullptr) << reports_.dump();
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), -1);
    EXPECT_TRUE(reports_.has(path_, "JPEGPreDecode: The stream has 3 components where the "
                                    "directory has 1 samples in strip 0"))
        << reports_.dump();
    TIFFClose(tif);
}

// ---- files of other writers ----

std::string Corpus3Path(const std::string &name) {
    return std::string(PAVROT_CORPUS3_DIR "/") + name;
}

bool Gunzip(const std::string &path, std::vector<uint8_t> &out) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t chunk[1 << 16];
    int n;
    while ((n = gzread(f, chunk, sizeof chunk)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    gzclose(f);
    return n == 0;
}

// Every Compression 7 directory of the files gathered from other projects
// that has a reference reads to it byte for byte; the lossless one is
// refused by name.
TEST(JpegCorpus, DirectoriesReadToTheirReferences) {
    struct Case {
        const char *file;
        uint16_t directory;
    } cases[] = {
        {"commonsimaging__14_TestJpegArgb.tiff", 0},
        {"commonsimaging__14_TestJpegStrips.tiff", 0},
        {"commonsimaging__14_TestJpegStripsRgb.tiff", 0},
        {"commonsimaging__14_TestJpegTiles264x264.tiff", 0},
        {"pdfcpu__testdata_resources_multipage.tif", 0},
        {"pdfcpu__testdata_resources_multipage.tif", 1},
        {"twelvemonkeys__tiff_twain-rgb-jpeg-with-bogus-ycbcr-subsampling.tif", 0},
        {"twelvemonkeys__tiff_twain-rgb-jpeg-with-bogus-ycbcr-subsampling.tif", 1},
        {"twelvemonkeys__tiff_xerox-jpeg-ycbcr-weird-coefficients.tif", 0},
    };
    // As for the whole corpus's test: a machine without it may say so.
    const char *skip = std::getenv("PAVROT_SKIP_CORPUS3");
    if (skip != nullptr && std::string(skip) == "1" &&
        !std::ifstream(Corpus3Path("manifest.json")).good())
        GTEST_SKIP();
    const int32_t blocks = FarBlocksInUse();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " directory " << c.directory);
        ReportCollector reports;
        std::vector<uint8_t> want;
        ASSERT_TRUE(Gunzip(
            Corpus3Path("ref/") + c.file + "." + std::to_string(c.directory) + ".raw.gz", want))
            << "no reference: is ../shared/corpus3 beside the repository?";
        TIFF *tif = TIFFOpen(Corpus3Path(std::string("files/") + c.file).c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports.dump();
        for (uint16_t d = 0; d < c.directory; d++)
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports.dump();
        ASSERT_EQ(tif->dir.compression, COMPRESSION_JPEG);
        std::vector<uint8_t> got;
        EXPECT_TRUE(ReadRows(tif, got)) << reports.dump();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
        TIFFClose(tif);
    }

    ReportCollector reports;
    const std::string lossless =
        Corpus3Path("files/twelvemonkeys__tiff_jpeg-lossless-12bit-gray.tif");
    TIFF *tif = TIFFOpen(lossless.c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    std::vector<uint8_t> row(static_cast<uint16_t>(tif->scanline_size));
    EXPECT_EQ(TIFFReadScanline(tif, row.data(), 0, 0), -1);
    EXPECT_TRUE(reports.has(lossless, "JPEGPreDecode: Lossless JPEG (SOF3) is not supported by "
                                      "the JPEG engine in strip 0"))
        << reports.dump();
    TIFFClose(tif);
    EXPECT_EQ(FarBlocksInUse(), blocks);
}

// ---- writing ----

// A picture as a camera or scanner gives: shading, colours that change
// slowly, a few soft edges; what a lossy round trip is measured on.
Picture SmoothPicture(uint32_t width, uint32_t height, int components) {
    Picture p{width, height, components, {}};
    p.pixels.resize(size_t{width} * height * components);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            for (int c = 0; c < components; c++) {
                double v = 128 + 70 * std::sin((x + 7.0 * c) / 11.0) * std::cos(y / 13.0) +
                           20 * std::sin((x + y) / 5.0);
                if (x > width / 2 && y > height / 3) v -= 40; // an edge
                p.pixels[(size_t{y} * width + x) * components + c] =
                    static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(v)), 0, 255));
            }
    return p;
}

struct Loss {
    int peak = 0;
    double psnr = 99.0;
};

Loss LossOf(const std::vector<uint8_t> &want, const std::vector<uint8_t> &got) {
    Loss l;
    double squares = 0;
    for (size_t i = 0; i < want.size() && i < got.size(); i++) {
        const int d = std::abs(int{want[i]} - int{got[i]});
        l.peak = std::max(l.peak, d);
        squares += static_cast<double>(d) * d;
    }
    const double mse = squares / static_cast<double>(want.size());
    if (mse > 0) l.psnr = 10.0 * std::log10(255.0 * 255.0 / mse);
    return l;
}

class JpegWrite : public JpegRead {
  protected:
    // Writes the picture row by row as a JPEG directory; false after a
    // report.
    bool Write(const Picture &p, uint16_t photometric, int quality, bool keep_rgb,
               uint32_t rows_per_strip = 16) {
        path_ = dir_.path("written.tif");
        TIFF *tif = TIFFOpen(path_.c_str(), "w");
        if (tif == nullptr) return false;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<int>(p.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<int>(p.height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.components);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, static_cast<int>(photometric));
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        if (quality != 0) TIFFSetJPEGQuality(tif, static_cast<int16_t>(quality));
        TIFFSetJPEGKeepRGB(tif, keep_rgb ? 1 : 0);
        const size_t row_bytes = size_t{p.width} * p.components;
        bool ok = true;
        for (uint32_t r = 0; ok && r < p.height; r++) {
            std::vector<uint8_t> row(p.pixels.begin() + r * row_bytes,
                                     p.pixels.begin() + (r + 1) * row_bytes);
            ok = TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(r), 0) == 1;
        }
        ok = TIFFFlush(tif) == 1 && ok;
        TIFFClose(tif);
        return ok;
    }
};

// Rows written and read back differ by no more than the quality allows, at
// several qualities, YCbCr sampled 2 by 2 and RGB kept; the directory says
// what the streams hold, its tables are in JPEGTables alone, and each strip
// decodes to the rows the engine makes of it on its own.
TEST_F(JpegWrite, RoundTripsWithinTheLossOfEachQualityAndSampling) {
    struct Case {
        const char *name;
        int components;
        uint16_t photometric; // as set by the host
        int quality;          // 0: the default
        bool keep_rgb;
        uint16_t stored_photometric;
        int max_peak;
        double min_psnr;
    } cases[] = {
        // Bounds about half as loose again as this engine's result, and
        // tight enough that a quality not applied fails.
        {"YCbCr 2x2, quality 30", 3, 2, 30, false, 6, 32, 32.0},
        {"YCbCr 2x2, default quality", 3, 2, 0, false, 6, 20, 39.0},
        {"YCbCr 2x2, quality 95", 3, 2, 95, false, 6, 8, 45.0},
        {"RGB kept, quality 30", 3, 2, 30, true, 2, 36, 36.0},
        {"RGB kept, quality 95", 3, 2, 95, true, 2, 8, 50.0},
        {"grey, default quality", 1, 1, 0, false, 1, 20, 43.0},
        {"CMYK, quality 90", 4, 5, 90, false, 5, 15, 47.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Picture p = SmoothPicture(75, 53, c.components);
        ASSERT_TRUE(Write(p, c.photometric, c.quality, c.keep_rgb)) << reports_.dump();
        TIFF *tif = TIFFOpen(path_.c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports_.dump();
        EXPECT_EQ(tif->dir.photometric, c.stored_photometric);
        // Fields beyond the record come back as their count and values.
        uint32_t count = 0;
        const uint16_t *sampling = nullptr;
        EXPECT_EQ(FindStoredField(tif, TIFFTAG_YCBCRSUBSAMPLING) != nullptr,
                  c.stored_photometric == 6);
        if (c.stored_photometric == 6) {
            EXPECT_EQ(TIFFGetField(tif, TIFFTAG_YCBCRSUBSAMPLING, &count, &sampling), 1);
            ASSERT_EQ(count, 2u);
            ASSERT_NE(sampling, nullptr);
            EXPECT_EQ(sampling[0], 2);
            EXPECT_EQ(sampling[1], 2);
        }
        uint32_t tables_size = 0;
        const uint8_t *tables = nullptr;
        ASSERT_EQ(TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tables_size, &tables), 1);
        const std::vector<uint8_t> table_bytes(tables, tables + tables_size);
        std::vector<uint8_t> got;
        ASSERT_TRUE(ReadRows(tif, got)) << reports_.dump();
        const Loss loss = LossOf(p.pixels, got);
        EXPECT_LE(loss.peak, c.max_peak);
        EXPECT_GE(loss.psnr, c.min_psnr);
        // Abbreviated strips: no quantisation or Huffman table of their own.
        const Layout l{75, 53, c.components, c.stored_photometric, 0, 16};
        Streams s{table_bytes, {}};
        for (uint16_t strip = 0; strip < tif->dir.strip_count; strip++) {
            std::vector<uint8_t> raw(tif->dir.strip_byte_counts[strip]);
            ASSERT_EQ(TIFFReadRawStrip(tif, strip, raw.data(), 0xFFFF),
                      static_cast<int16_t>(raw.size()));
            for (size_t i = 0; i + 1 < raw.size(); i++)
                if (raw[i] == 0xFF && (raw[i + 1] == 0xDB || raw[i + 1] == 0xC4))
                    ADD_FAILURE() << "strip " << strip << " holds a table marker at " << i;
            s.blocks.push_back(raw);
        }
        const J_COLOR_SPACE tagged = c.components == 1   ? JCS_GRAYSCALE
                                     : c.components == 4 ? JCS_CMYK
                                     : c.keep_rgb        ? JCS_RGB
                                                         : JCS_YCbCr;
        EXPECT_TRUE(got == EngineRows(l, s, c.components, tagged));
        EXPECT_TRUE(reports_.all().empty()) << reports_.dump();
        TIFFClose(tif);
        reports_.clear();
    }
}

// Rows of a wide handle larger than a far-heap block (22000 RGB pixels,
// 66000 bytes): the codec's scratch row is as large as they are (it was
// cut to 16 bits of its size, and the end of each strip cleared past it).
TEST_F(JpegWrite, RowsLargerThanAHeapBlockRoundTrip) {
    const Picture p = SmoothPicture(22000, 8, 3);
    const size_t row_bytes = size_t{p.width} * 3;
    path_ = dir_.path("wide.tif");
    TIFF *tif = TIFFOpenWith(path_.c_str(), "w", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<int>(p.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<int>(p.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 2);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetJPEGQuality(tif, 95);
    TIFFSetJPEGKeepRGB(tif, 1);
    std::vector<uint8_t> rows(p.pixels);
    EXPECT_EQ(TIFFWriteRows(tif, rows.data(), rows.size(), 0, p.height, 0), 1) << reports_.dump();
    EXPECT_EQ(TIFFFlush(tif), 1) << reports_.dump();
    TIFFClose(tif);
    tif = TIFFOpenWith(path_.c_str(), "r", PAVROT_OPEN_WIDE);
    ASSERT_NE(tif, nullptr) << reports_.dump();
    std::vector<uint8_t> got(row_bytes * p.height);
    // Row by row, then all at once: the same rows.
    for (uint32_t r = 0; r < p.height; r++)
        ASSERT_EQ(TIFFReadRows(tif, got.data() + r * row_bytes, row_bytes, r, 1, 0), 1)
            << r << reports_.dump();
    std::vector<uint8_t> all(got.size());
    ASSERT_EQ(TIFFReadRows(tif, all.data(), all.size(), 0, p.height, 0), 1) << reports_.dump();
    EXPECT_TRUE(all == got);
    const Loss loss = LossOf(p.pixels, got);
    EXPECT_LE(loss.peak, 8);
    EXPECT_GE(loss.psnr, 45.0);
    EXPECT_TRUE(reports_.all().empty()) << reports_.dump();
    TIFFClose(tif);
}

// What the encoder cannot write is refused before a byte of it is written.
TEST_F(JpegWrite, RefusesWhatItCannotEncode) {
    struct Case {
        const char *name;
        int bits;
        int samples;
        int planar;
        std::string message;
    } cases[] = {
        {"16-bit samples", 16, 1, 1,
         "JPEGPreEncode: JPEG data must have 8 bits per sample, not 16"},
        {"two samples", 8, 2, 1,
         "JPEGPreEncode: JPEG data must be grey, RGB or CMYK samples stored contiguously"},
        {"planes", 8, 3, 2,
         "JPEGPreEncode: JPEG data must be grey, RGB or CMYK samples stored contiguously"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        path_ = dir_.path("refused.tif");
        TIFF *tif = TIFFOpen(path_.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, c.planar);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        std::vector<uint8_t> row(16 * 2 * 4);
        EXPECT_EQ(TIFFWriteScanline(tif, row.data(), 0, 0), -1);
        EXPECT_TRUE(reports_.has(path_, c.message)) << reports_.dump();
        tif->mode = 0; // nothing of this image is to be written
        TIFFClose(tif);
        reports_.clear();
    }
    TIFF *tif = TIFFOpen(dir_.path("quality.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFSetJPEGQuality(tif, 101), 0);
    EXPECT_TRUE(
        reports_.has("TIFFSetJPEGQuality: Quality 101 is not 1 to 100 (or -1, the default 75)"))
        << reports_.dump();
    EXPECT_EQ(TIFFSetJPEGQuality(tif, -1), 1);
    tif->mode = 0;
    TIFFClose(tif);
}

} // namespace
