// tif_ojpeg_test.cpp - old-style JPEG (Compression 6): streams made by the engine, wrapped in
// each form early writers left, read against the engine decoding the same streams; damaged
// forms refused with their messages; writing refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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
    c.err = ThrowingErrors(&err);
    jpeg_create_compress(&c);
    c.image_width = b[2];
    c.image_height = b[3];
    c.input_components = p.components;
    c.in_color_space = e.in_space;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, e.jpeg_space);
    c.comp_info[0].h_samp_factor = e.h_samp;
    c.comp_info[0].v_samp_factor = e.v_samp;
    c.write_JFIF_header = FALSE;
    c.write_Adobe_marker = FALSE;
    c.restart_interval = e.restart;
    jpeg_set_quality(&c, 85, TRUE);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t{b[2]} * p.components);
    for (uint32_t y = 0; y < b[3]; y++) {
        const uint32_t sy = std::min(b[1] + y, p.height - 1);
        for (uint32_t x = 0; x < b[2]; x++) {
            const uint32_t sx = std::min(b[0] + x, p.width - 1);
            std::memcpy(&row[size_t{x} * p.components],
                        &p.pixels[(size_t{sy} * p.width + sx) * p.components], p.components);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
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
};

TiffBuilder &Directory(TiffBuilder &b, const Layout &l) {
    b.entry(TIFFTAG_IMAGEWIDTH, kLong, {l.width})
        .entry(TIFFTAG_IMAGELENGTH, kLong, {l.height})
        .entry(TIFFTAG_BITSPERSAMPLE, kShort, std::vector<uint32_t>(l.samples, 8))
        .entry(TIFFTAG_COMPRESSION, kShort, {COMPRESSION_OLD_JPEG})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, kShort, {l.photometric})
        .entry(TIFFTAG_SAMPLESPERPIXEL, kShort, {static_cast<uint32_t>(l.samples)})
        .entry(TIFFTAG_PLANARCONFIGURATION, kShort, {1})
        .entry(TIFFTAG_JPEGPROC, kShort, {1});
    if (l.tile == 0) {
        b.entry(TIFFTAG_ROWSPERSTRIP, kLong, {l.rows_per_strip});
    } else {
        b.entry(TIFFTAG_TILEWIDTH, kLong, {l.tile}).entry(TIFFTAG_TILELENGTH, kLong, {l.tile});
    }
    return b;
}

std::vector<std::array<uint32_t, 4>> BlocksOf(const Layout &l) {
    std::vector<std::array<uint32_t, 4>> blocks;
    if (l.tile == 0) {
        for (uint32_t y = 0; y < l.height; y += l.rows_per_strip)
            blocks.push_back({0, y, l.width, std::min(l.rows_per_strip, l.height - y)});
        return blocks;
    }
    for (uint32_t y = 0; y < l.height; y += l.tile)
        for (uint32_t x = 0; x < l.width; x += l.tile)
            blocks.push_back({x, y, l.tile, l.tile});
    return blocks;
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
        for (uint32_t y = 0; y < b[3] && b[1] + y < l.height; y++)
            for (uint32_t x = 0; x < b[2] && b[0] + x < l.width; x++)
                std::memcpy(&rows[((size_t{b[1]} + y) * l.width + b[0] + x) * out],
                            &decoded[(size_t{y} * b[2] + x) * out], out);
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

Fixture MakeFixture(const Layout &l, const Encoding &e, Form form, J_COLOR_SPACE tagged) {
    const Picture p = MakePicture(l.width, l.height, l.samples);
    Fixture f;
    auto directory = [&](TiffBuilder &b) -> TiffBuilder & {
        Directory(b, l);
        if (l.photometric == 6)
            b.entry(TIFFTAG_YCBCRSUBSAMPLING, kShort,
                    {static_cast<uint32_t>(e.h_samp), static_cast<uint32_t>(e.v_samp)});
        return b;
    };
    if (form == Form::Whole || form == Form::WholeNoLength) {
        const auto stream = EncodeStream(p, e, {0, 0, l.width, l.height});
        f.rows = EngineDecode(stream, tagged);
        const auto strips = BlocksOf(l).size();
        directory(f.file).strips(Pieces(stream, strips));
        f.file.entry(TIFFTAG_JPEGINTERCHANGEFORMAT, kLong, {8});
        if (form == Form::Whole)
            f.file.entry(TIFFTAG_JPEGINTERCHANGEFORMATLENGTH, kLong,
                         {static_cast<uint32_t>(stream.size())});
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
        [&](const TableOffsets &t) {
            TiffBuilder b;
            directory(b);
            l.tile ? b.tiles(blocks) : b.strips(blocks);
            b.entry(TIFFTAG_JPEGQTABLES, kLong, t.quant)
                .entry(TIFFTAG_JPEGDCTABLES, kLong, t.dc)
                .entry(TIFFTAG_JPEGACTABLES, kLong, t.ac);
            if (e.restart != 0) b.entry(TIFFTAG_JPEGRESTARTINTERVAL, kShort, {e.restart});
            return b;
        },
        parts, l.samples);
    return f;
}

class OldJpegRead : public ::testing::Test {
  protected:
    void SetUp() override { blocks_ = FarBlocksInUse(); }
    void TearDown() override {
        EXPECT_EQ(FarBlocksInUse(), blocks_) << "a block outlived its handle";
    }
    TIFF *Open(const TiffBuilder &b) {
        path_ = dir_.path("ojpeg.tif");
        b.write(path_);
        return TIFFOpen(path_.c_str(), "r");
    }
    TempDir dir_;
    std::string path_;
    ReportCollector reports_;
    int32_t blocks_ = 0;
};

// Every form, grey and YCbCr sampled 2 by 2, with and without restart
// markers: rows equal byte for byte to the engine decoding the streams, read
// in order and again from the last row back (each row then starts its strip
// or the whole stream afresh).  Odd sizes, so that strips, tiles and MCUs
// end inside the image.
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
    const Form forms[] = {Form::Whole, Form::WholeNoLength, Form::Streams, Form::NoTables,
                          Form::Bare};
    for (const Colour &c : colours)
        for (Form form : forms)
            for (unsigned restart : {0u, 3u})
                for (uint32_t tile : {0u, 32u}) {
                    const bool whole = form == Form::Whole || form == Form::WholeNoLength;
                    if (tile != 0 && whole) continue;
                    SCOPED_TRACE(testing::Message()
                                 << c.name << ", " << NameOf(form) << (restart ? ", restarts" : "")
                                 << (tile ? ", tiles" : ""));
                    const Layout l{75, 53, c.samples, c.photometric, tile, 16};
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

} // namespace
