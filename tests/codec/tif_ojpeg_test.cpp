// tif_ojpeg_test.cpp - old-style JPEG (Compression 6): streams made by the engine, wrapped in
// each form early writers left, read against the engine decoding the same streams; damaged
// forms refused with their messages; writing refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "jpeg_read_fixture.h"
#include "jpeg_streams.h"
#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_libframe.h"
#include "tiff_builder.h"

namespace {

constexpr uint16_t kShort = 3;
constexpr uint16_t kLong = 4;

struct Encoding {
    J_COLOR_SPACE in_space;
    J_COLOR_SPACE jpeg_space;
    int h_samp = 1; // of the first component; the others 1 by 1
    int v_samp = 1;
    unsigned restart = 0; // MCUs between restart markers, 0 for none
};

// A complete stream (no JFIF marker: the tags say what it holds) of a block
// of the picture: x, y, w, h, the edge pixels repeated past its sides.
std::vector<uint8_t> EncodeStream(const Picture &p, const Encoding &e,
                                  const std::array<uint32_t, 4> &b) {
    jpeg_compress_struct c{};
    TestErrors err{};
    StartEncoder(&c, &err, p, e.in_space, e.jpeg_space, e.h_samp, e.v_samp);
    c.image_width = b[2];
    c.image_height = b[3];
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;
    c.restart_interval = e.restart;
    jpeg_set_quality(&c, 85, TRUE);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    jpeg_start_compress(&c, TRUE);
    WriteBlockRows(&c, p, b);
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(mem, mem + size);
    free(mem);
    jpeg_destroy_compress(&c);
    return out;
}

// A stream taken apart as old writers stored it: each table's bytes (64
// quantisation values; 16 code counts and the values of a Huffman table),
// which table each component uses, the scan's entropy-coded data (restart
// markers and all), and the stream without its tables.
struct Parts {
    std::array<std::vector<uint8_t>, 4> quant, dc, ac;
    std::vector<int> quant_of, dc_of, ac_of; // per component
    std::vector<uint8_t> scan;
    std::vector<uint8_t> without_tables;
};

Parts TakeApart(const std::vector<uint8_t> &s) {
    Parts parts;
    parts.without_tables.assign(s.begin(), s.begin() + 2);
    size_t at = 2;
    while (at + 4 <= s.size()) {
        const uint8_t marker = s[at + 1];
        const size_t length = size_t{s[at + 2]} << 8 | s[at + 3];
        const size_t end = at + 2 + length;
        if (marker == 0xDB) {
            for (size_t i = at + 4; i < end; i += 65)
                parts.quant[s[i] & 3].assign(s.begin() + i + 1, s.begin() + i + 65);
        } else if (marker == 0xC4) {
            for (size_t i = at + 4; i < end;) {
                size_t codes = 0;
                for (int k = 0; k < 16; k++)
                    codes += s[i + 1 + k];
                auto &table = (s[i] & 0x10) ? parts.ac[s[i] & 3] : parts.dc[s[i] & 3];
                table.assign(s.begin() + i + 1, s.begin() + i + 17 + codes);
                i += 17 + codes;
            }
        } else {
            parts.without_tables.insert(parts.without_tables.end(), s.begin() + at,
                                        s.begin() + end);
        }
        if (marker == 0xC0)
            for (int c = 0; c < s[at + 9]; c++)
                parts.quant_of.push_back(s[at + 12 + 3 * c]);
        if (marker == 0xDA) {
            for (int c = 0; c < s[at + 4]; c++) {
                parts.dc_of.push_back(s[at + 6 + 2 * c] >> 4);
                parts.ac_of.push_back(s[at + 6 + 2 * c] & 15);
            }
            parts.scan.assign(s.begin() + end, s.end() - 2);
            parts.without_tables.insert(parts.without_tables.end(), s.begin() + end, s.end());
            break;
        }
        at = end;
    }
    return parts;
}

// Offsets of each component's tables, for JPEGQTables, JPEGDCTables and
// JPEGACTables.
struct TableOffsets {
    std::vector<uint32_t> quant, dc, ac;
};

// A file whose directory points at tables placed behind everything else:
// the file is laid out once to find its end (the offsets' values do not
// change its size), then again with the tables written there.
TiffBuilder WithTables(const std::function<TiffBuilder(const TableOffsets &)> &make,
                       const Parts &parts, int components) {
    TableOffsets none{std::vector<uint32_t>(components, 0), std::vector<uint32_t>(components, 0),
                      std::vector<uint32_t>(components, 0)};
    uint32_t at = static_cast<uint32_t>(make(none).bytes().size());
    std::vector<std::pair<uint32_t, const std::vector<uint8_t> *>> placed;
    auto place = [&](const std::vector<uint8_t> &table) {
        for (const auto &p : placed)
            if (p.second == &table) return p.first;
        placed.emplace_back(at, &table);
        at += static_cast<uint32_t>(table.size());
        return placed.back().first;
    };
    TableOffsets offsets;
    for (int c = 0; c < components; c++) {
        offsets.quant.push_back(place(parts.quant[parts.quant_of[c]]));
        offsets.dc.push_back(place(parts.dc[parts.dc_of[c]]));
        offsets.ac.push_back(place(parts.ac[parts.ac_of[c]]));
    }
    TiffBuilder b = make(offsets);
    for (const auto &p : placed)
        for (size_t i = 0; i < p.second->size(); i++)
            b.patch(p.first + static_cast<uint32_t>(i), (*p.second)[i]);
    return b;
}

// A directory of 8-bit samples, Compression 6, as strips or tiles.
struct Layout {
    uint32_t width, height;
    int samples;
    uint16_t photometric;
    uint32_t tile = 0; // tile side, 0 for strips
    uint32_t rows_per_strip = 16;
    bool big_endian = false;
};

TiffBuilder &Directory(TiffBuilder &b, const Layout &l) {
    b.entry(TIFFTAG_IMAGEWIDTH, kLong, {l.width})
        .entry(TIFFTAG_IMAGELENGTH, kLong, {l.height})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, std::vector<uint32_t>(l.samples, 8))
        .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_OLD_JPEG})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {l.photometric})
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {static_cast<uint32_t>(l.samples)})
        .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {1});
    if (l.tile == 0) {
        b.entry(TIFFTAG_ROWSPERSTRIP, kLong, {l.rows_per_strip});
    } else {
        b.entry(TIFFTAG_TILEWIDTH, kLong, {l.tile}).entry(TIFFTAG_TILELENGTH, kLong, {l.tile});
    }
    return b;
}

std::vector<std::array<uint32_t, 4>> BlocksOf(const Layout &l) {
    return ImageBlocks(l.width, l.height, l.tile, l.rows_per_strip);
}

// The engine's rows of each block's stream laid into the picture's rows.
std::vector<uint8_t> EngineRows(const Layout &l, const std::vector<std::vector<uint8_t>> &streams,
                                J_COLOR_SPACE tagged) {
    const int out = l.samples;
    std::vector<uint8_t> rows(size_t{l.width} * l.height * out);
    const auto blocks = BlocksOf(l);
    for (size_t i = 0; i < blocks.size(); i++) {
        const auto &b = blocks[i];
        const auto decoded = EngineDecode(streams[i], tagged);
        LayBlockRows(&rows, l.width, l.height, b, decoded, out);
    }
    return rows;
}

enum class Form {
    Whole,         // one interchange stream, strips pointing into it
    WholeNoLength, // the same without JPEGInterchangeFormatLength
    Streams,       // each strip a complete stream; the table fields point at scan bytes
    NoTables,      // each strip a stream without its tables, which the fields give
    Bare,          // each strip or tile bare scan data, tables and frame from the directory
};

const char *NameOf(Form f) {
    switch (f) {
    case Form::Whole:
        return "whole stream";
    case Form::WholeNoLength:
        return "whole stream without its length";
    case Form::Streams:
        return "a stream per strip";
    case Form::NoTables:
        return "a stream per strip, tables in the directory";
    default:
        return "bare scan data";
    }
}

struct Fixture {
    TiffBuilder file;
    std::vector<uint8_t> rows; // what every row must read as
};

// A stream cut into pieces of even length (so that the builder puts them
// one behind the other), padded after its end to an even length.
std::vector<std::vector<uint8_t>> Pieces(std::vector<uint8_t> stream, size_t count) {
    if (stream.size() % 2) stream.push_back(0);
    std::vector<std::vector<uint8_t>> pieces;
    const size_t step = ((stream.size() + count - 1) / count + 1) & ~size_t{1};
    for (size_t at = 0; at < stream.size(); at += step)
        pieces.emplace_back(stream.begin() + at,
                            stream.begin() + std::min(stream.size(), at + step));
    return pieces;
}

// What a damaged fixture changes in a sound one; nothing by default.
struct Damage {
    uint32_t process = 1;           // JPEGProc
    uint32_t interchange = 8;       // JPEGInterchangeFormat (the first strip's place)
    int64_t length = -1;            // JPEGInterchangeFormatLength, -1: the stream's own
    bool table_fields = true;       // JPEGQTables, JPEGDCTables and JPEGACTables given
    std::vector<uint32_t> sampling; // YCbCrSubSampling, empty: the stream's own
    std::function<void(Parts &)> parts;
    std::function<void(TableOffsets &)> offsets;
    std::function<void(std::vector<std::vector<uint8_t>> &)> blocks;
};

Fixture MakeFixture(const Layout &l, const Encoding &e, Form form, J_COLOR_SPACE tagged,
                    const Damage &damage = {}) {
    const Picture p = MakePicture(l.width, l.height, l.samples);
    Fixture f{TiffBuilder(l.big_endian), {}};
    auto directory = [&](TiffBuilder &b) -> TiffBuilder & {
        Directory(b, l);
        b.entry(TIFFTAG_JPEGPROC, kShort, {damage.process});
        if (l.photometric == 6)
            b.entry(TIFFTAG_YCBCRSUBSAMPLING, kShort,
                    damage.sampling.empty() ? std::vector<uint32_t>{static_cast<uint32_t>(e.h_samp),
                                                                    static_cast<uint32_t>(e.v_samp)}
                                            : damage.sampling);
        return b;
    };
    if (form == Form::Whole || form == Form::WholeNoLength) {
        const auto stream = EncodeStream(p, e, {0, 0, l.width, l.height});
        f.rows = EngineDecode(stream, tagged);
        const auto strips = BlocksOf(l).size();
        directory(f.file).strips(Pieces(stream, strips));
        f.file.entry(TIFFTAG_JPEGINTERCHANGEFORMAT, kLong, {damage.interchange});
        if (form == Form::Whole)
            f.file.entry(TIFFTAG_JPEGINTERCHANGEFORMATLENGTH, kLong,
                         {damage.length >= 0 ? static_cast<uint32_t>(damage.length)
                                             : static_cast<uint32_t>(stream.size())});
        return f;
    }
    std::vector<std::vector<uint8_t>> streams, blocks;
    Parts parts;
    for (const auto &b : BlocksOf(l)) {
        streams.push_back(EncodeStream(p, e, b));
        parts = TakeApart(streams.back());
        blocks.push_back(form == Form::Streams    ? streams.back()
                         : form == Form::NoTables ? parts.without_tables
                                                  : parts.scan);
    }
    f.rows = EngineRows(l, streams, tagged);
    if (damage.parts) damage.parts(parts);
    if (damage.blocks) damage.blocks(blocks);
    if (form == Form::Streams) {
        // Tables that point into the scan data, as one writer left them:
        // a stream with tables of its own never reads them.
        directory(f.file);
        l.tile ? f.file.tiles(blocks) : f.file.strips(blocks);
        const auto bogus = std::vector<uint32_t>(l.samples, 40);
        f.file.entry(TIFFTAG_JPEGQTABLES, kLong, bogus)
            .entry(TIFFTAG_JPEGDCTABLES, kLong, bogus)
            .entry(TIFFTAG_JPEGACTABLES, kLong, bogus);
        return f;
    }
    f.file = WithTables(
        [&](const TableOffsets &placed) {
            TableOffsets t = placed;
            if (damage.offsets) damage.offsets(t);
            TiffBuilder b(l.big_endian);
            directory(b);
            l.tile ? b.tiles(blocks) : b.strips(blocks);
            if (damage.table_fields)
                b.entry(TIFFTAG_JPEGQTABLES, kLong, t.quant)
                    .entry(TIFFTAG_JPEGDCTABLES, kLong, t.dc)
                    .entry(TIFFTAG_JPEGACTABLES, kLong, t.ac);
            if (e.restart != 0) b.entry(TIFFTAG_JPEGRESTARTINTERVAL, kShort, {e.restart});
            return b;
        },
        parts, l.samples);
    return f;
}

class OldJpegRead : public JpegReadFixture {
  protected:
    OldJpegRead() : JpegReadFixture("ojpeg.tif") {}
};

// Every form, grey and YCbCr sampled 2 by 2, with and without restart
// markers, in either byte order: rows equal byte for byte to the engine
// decoding the streams, read in order and again from the last row back
// (each row then starts its strip, or the whole stream, afresh and decodes
// its way to the row).  Odd sizes, so that strips, tiles and MCUs end
// inside the image.
TEST_F(OldJpegRead, EveryFormReadsAsTheEngineDecodesItsStreams) {
    struct Colour {
        const char *name;
        int samples;
        uint16_t photometric;
        Encoding encoding;
        J_COLOR_SPACE tagged;
    } colours[] = {
        {"grey", 1, 1, {JCS_GRAYSCALE, JCS_GRAYSCALE}, JCS_GRAYSCALE},
        {"YCbCr 4:2:0", 3, 6, {JCS_RGB, JCS_YCbCr, 2, 2}, JCS_YCbCr},
    };
    // Strips, tiles, and strips in a big-endian file.
    const std::pair<uint32_t, bool> kArrangements[] = {{0, false}, {32, false}, {0, true}};
    const Form forms[] = {Form::Whole, Form::WholeNoLength, Form::Streams, Form::NoTables,
                          Form::Bare};
    for (const Colour &c : colours)
        for (Form form : forms)
            for (unsigned restart : {0u, 3u})
                for (const auto &[tile, big] : kArrangements) {
                    const bool whole = form == Form::Whole || form == Form::WholeNoLength;
                    if (tile != 0 && whole) continue;
                    SCOPED_TRACE(testing::Message()
                                 << c.name << ", " << NameOf(form) << (restart ? ", restarts" : "")
                                 << (tile ? ", tiles" : "") << (big ? ", big-endian" : ""));
                    const Layout l{75, 53, c.samples, c.photometric, tile, 16, big};
                    Encoding e = c.encoding;
                    e.restart = restart;
                    const Fixture f = MakeFixture(l, e, form, c.tagged);
                    TIFF *tif = Open(f.file);
                    ASSERT_NE(tif, nullptr) << reports_.dump();
                    const auto row_bytes = static_cast<size_t>(l.width) * c.samples;
                    ASSERT_EQ(tif->scanline_size, static_cast<int16_t>(row_bytes));
                    std::vector<uint8_t> row(row_bytes);
                    for (int pass = 0; pass < 2; pass++)
                        for (uint32_t i = 0; i < l.height; i++) {
                            const uint32_t r = pass == 0 ? i : l.height - 1 - i;
                            ASSERT_EQ(
                                TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(r), 0), 1)
                                << r << reports_.dump();
                            ASSERT_TRUE(
                                std::equal(row.begin(), row.end(), f.rows.begin() + r * row_bytes))
                                << "row " << r << (pass ? " read backwards" : "");
                        }
                    EXPECT_TRUE(reports_.all().empty()) << reports_.dump();
                    TIFFClose(tif);
                }
}

// Whether a message reads as the pattern, where '#' stands for a number
// that the encoder's output decides (a file size, an offset, a row).
bool Matches(const std::string &message, const std::string &pattern) {
    size_t m = 0;
    for (size_t p = 0; p < pattern.size(); p++) {
        if (pattern[p] == '#') {
            const size_t start = m;
            while (m < message.size() && std::isdigit(static_cast<unsigned char>(message[m])))
                m++;
            if (m == start) return false;
        } else if (m >= message.size() || message[m++] != pattern[p]) {
            return false;
        }
    }
    return m == message.size();
}

bool HasMessage(const ReportCollector &reports, const std::string &pattern) {
    for (const auto &r : reports.all())
        if (Matches(r.message, pattern)) return true;
    return false;
}

// Damaged forms are refused with a message that says what is wrong, at
// the row they spoil, and nothing is left behind; the directory's later
// strips still read where only one strip is damaged.
TEST_F(OldJpegRead, DamagedFormsAreRefusedWithTheirMessages) {
    const Layout grey{75, 53, 1, 1, 0, 16};
    const Layout ycbcr{75, 53, 3, 6, 0, 16};
    const Encoding grey_e{JCS_GRAYSCALE, JCS_GRAYSCALE};
    const Encoding ycbcr_e{JCS_RGB, JCS_YCbCr, 2, 2};
    auto past_end = [](TableOffsets &t) { t.quant[0] = 0x7FFFFF00; };
    struct Case {
        const char *name;
        const Layout &layout;
        const Encoding &encoding;
        Form form;
        std::function<void(Damage &)> damage;
        int failing_row; // the first row that fails
        std::string message;
        bool later_strips_read = false;
    } cases[] = {
        {"a quantisation table past the end of the file", grey, grey_e, Form::Bare,
         [&](Damage &d) { d.offsets = past_end; }, 0,
         "OldJPEGPreDecode: JPEGQTables: table 0 at offset 2147483392 runs past the end of the "
         "file (# bytes) in strip 0"},
        {"a Huffman table running past the end of the file", grey, grey_e, Form::Bare,
         [&](Damage &d) { d.offsets = [](TableOffsets &t) { t.ac[0] += 170; }; }, 0,
         "OldJPEGPreDecode: JPEGACTables: table 0 at offset # runs past the end of the file (# "
         "bytes) in strip 0"},
        {"a Huffman table of more than 256 codes", grey, grey_e, Form::Bare,
         [&](Damage &d) {
             d.parts = [](Parts &p) { std::fill(p.dc[0].begin(), p.dc[0].begin() + 16, 20); };
         },
         0,
         "OldJPEGPreDecode: JPEGDCTables: table 0 at offset # holds 320 codes, more than 256 in "
         "strip 0"},
        {"fewer tables than components", ycbcr, ycbcr_e, Form::Bare,
         [&](Damage &d) { d.offsets = [](TableOffsets &t) { t.quant.resize(1); }; }, 0,
         "OldJPEGPreDecode: JPEGQTables has 1 of the 3 tables the components need in strip 0"},
        {"scan data without tables anywhere", grey, grey_e, Form::Bare,
         [&](Damage &d) { d.table_fields = false; }, 0,
         "OldJPEGPreDecode: The strip's data lack tables, and the directory has no JPEGQTables, "
         "JPEGDCTables and JPEGACTables in strip 0"},
        {"streams without tables anywhere", grey, grey_e, Form::NoTables,
         [&](Damage &d) { d.table_fields = false; }, 0,
         "OldJPEGPreDecode: The strip's data lack tables, and the directory has no JPEGQTables, "
         "JPEGDCTables and JPEGACTables in strip 0"},
        {"the lossless process", grey, grey_e, Form::Bare, [&](Damage &d) { d.process = 14; }, 0,
         "OldJPEGPreDecode: Lossless JPEG (JPEGProc 14) is not supported by the JPEG engine in "
         "strip 0"},
        {"a process that is none", grey, grey_e, Form::Bare, [&](Damage &d) { d.process = 7; }, 0,
         "OldJPEGPreDecode: JPEGProc 7 is not a JPEG process (1 is baseline) in strip 0"},
        {"a subsampling no frame can have", ycbcr, ycbcr_e, Form::Bare,
         [&](Damage &d) {
             d.sampling = {3, 3};
         },
         0, "OldJPEGPreDecode: YCbCr subsampling 3, 3 not supported in strip 0"},
        {"bare scan data cut short", grey, grey_e, Form::Bare,
         [&](Damage &d) {
             d.blocks = [](std::vector<std::vector<uint8_t>> &b) { b[0].resize(b[0].size() / 2); };
         },
         -1, "OldJPEGDecode: Corrupt JPEG data: premature end of data segment at scanline #", true},
        {"an interchange stream past the end of the file", grey, grey_e, Form::Whole,
         [&](Damage &d) { d.interchange = 0x7FFFFF00; }, 0,
         "OldJPEGPreDecode: JPEGInterchangeFormat 2147483392 lies past the end of the file (# "
         "bytes) in strip 0"},
        {"an interchange stream cut short by its length", grey, grey_e, Form::Whole,
         [&](Damage &d) { d.length = 1500; }, -1,
         "OldJPEGDecode: Premature end of JPEG file at scanline #"},
        // The strips are then read as streams of their own, and the first
        // one ends in the middle of the image's stream.
        {"an interchange offset that misses its stream", grey, grey_e, Form::Whole,
         [&](Damage &d) { d.interchange = 9; }, 8,
         "OldJPEGDecode: Premature end of JPEG file at scanline 8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Damage damage;
        c.damage(damage);
        const Fixture f = MakeFixture(c.layout, c.encoding, c.form,
                                      c.layout.samples == 3 ? JCS_YCbCr : JCS_GRAYSCALE, damage);
        TIFF *tif = Open(f.file);
        ASSERT_NE(tif, nullptr) << reports_.dump();
        const auto row_bytes = static_cast<size_t>(tif->scanline_size);
        std::vector<uint8_t> row(row_bytes);
        int failed = -1;
        for (uint16_t r = 0; r < c.layout.height && failed < 0; r++)
            if (TIFFReadScanline(tif, row.data(), r, 0) != 1) failed = r;
        EXPECT_GE(failed, 0) << "a damaged image read whole";
        if (c.failing_row >= 0) {
            EXPECT_EQ(failed, c.failing_row);
        }
        EXPECT_TRUE(HasMessage(reports_, c.message)) << reports_.dump();
        EXPECT_EQ(reports_.errors().size(), 1u) << reports_.dump();
        reports_.clear();
        for (uint16_t r = 16; r < c.layout.height && c.later_strips_read && failed < 16; r++) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << r << reports_.dump();
            EXPECT_TRUE(std::equal(row.begin(), row.end(), f.rows.begin() + r * row_bytes)) << r;
        }
        TIFFClose(tif);
        reports_.clear();
    }
}

// A length that runs past the file is cut to it, with a warning: a stream
// whole within the file still reads.
TEST_F(OldJpegRead, AnInterchangeLengthPastTheFileIsCutToIt) {
    const Layout l{75, 53, 1, 1, 0, 16};
    Damage d;
    d.length = 1 << 20;
    const Fixture f = MakeFixture(l, {JCS_GRAYSCALE, JCS_GRAYSCALE}, Form::Whole, JCS_GRAYSCALE, d);
    TIFF *tif = Open(f.file);
    ASSERT_NE(tif, nullptr) << reports_.dump();
    std::vector<uint8_t> row(l.width);
    for (uint16_t r = 0; r < l.height; r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), r, 0), 1) << r << reports_.dump();
        EXPECT_TRUE(std::equal(row.begin(), row.end(), f.rows.begin() + r * l.width)) << r;
    }
    EXPECT_EQ(reports_.all().size(), 1u) << reports_.dump();
    EXPECT_TRUE(reports_.has(path_, "OldJPEGPreDecode: JPEGInterchangeFormatLength 1048576 runs "
                                    "past the end of the file; the stream is read to the file's "
                                    "end"))
        << reports_.dump();
    TIFFClose(tif);
}

// Compression 6 is read only: a handle that writes is refused it by name,
// and keeps its codec.
TEST_F(OldJpegRead, WritingIsRefusedByName) {
    const std::string path = dir_.path("w.tif");
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_OLD_JPEG), 0);
    EXPECT_TRUE(reports_.has(path, "Old-style JPEG (Compression 6) is read only: JPEG is "
                                   "written as Compression 7"))
        << reports_.dump();
    EXPECT_EQ(tif->dir.compression, COMPRESSION_NONE);
    TIFFClose(tif);
}

} // namespace
