// jpeg_bench.cpp - MB/s of the JPEG codec through TIFFReadScanline and TIFFWriteScanline, on
// strips and tiles, beside libjpeg-turbo alone decoding and encoding the same streams.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "image_io.h"
#include "pavrot.h"
#include "pavrot_ops.h"

namespace {

// Times JPEG decoding and encoding through the library's scanline calls against libjpeg-turbo
// driven directly on the same pictures. The pictures are generated once and shared; registration
// pairs the two sides for them, and main then runs what was registered. The decode side first puts
// a file in the scratch directory, either strips written by the library or a tiled file laid out
// by hand around streams from the bare engine, and times only the reading. The bare engine cuts
// the picture into blocks of the same shape as the file's, so both sides handle equal pieces.
constexpr uint32_t kRowsPerStrip = 64;
constexpr uint32_t kTile = 256;

// Samples are interleaved and rows follow one another without padding; RowBytes and the offsets
// taken into pixels rely on that.
struct Image {
    const char *name;
    uint16_t width, length, samples;
    bool keep_rgb; // RGB streams instead of YCbCr 2 by 2
    bool tiled;
    std::vector<uint8_t> pixels;
};

size_t RowBytes(const Image &img) {
    return size_t{img.width} * img.samples;
}

// A photograph-like picture: shading, edges and a little sensor noise.
std::vector<uint8_t> Photo(uint16_t width, uint16_t length, uint16_t samples) {
    // The fixed seed repeats the same noise on every run, so figures from two runs belong to the
    // same picture.
    std::mt19937 rng(7);
    std::vector<uint8_t> p;
    p.reserve(size_t{width} * length * samples);
    for (int y = 0; y < length; y++)
        for (int x = 0; x < width; x++) {
            const double v = 40 * std::sin(x / 37.0) * std::cos(y / 53.0);
            const int base[3] = {static_cast<int>(x / 5 + v), static_cast<int>(y / 4 - v),
                                 ((x ^ y) & 0x40) + 60};
            // Values are wrapped, not clamped, which turns the long ramps into hard edges: at x =
            // 1500 with v = 0 the first channel is 300, stored as 44 before noise. The noise adds
            // 0 to 4.
            for (int c = 0; c < samples; c++)
                p.push_back(
                    static_cast<uint8_t>((base[c % 3] + static_cast<int>(rng() % 5)) & 255));
        }
    return p;
}

std::vector<Image> &Images() {
    // Built on the first call and kept for the whole run. Register hands out pointers to the
    // elements, so the vector must not grow or be reordered afterwards.
    static std::vector<Image> images = [] {
        std::vector<Image> v;
        v.push_back({"gray", 2048, 1024, 1, false, false, Photo(2048, 1024, 1)});
        v.push_back({"ycbcr-420", 2048, 1024, 3, false, false, Photo(2048, 1024, 3)});
        v.push_back({"rgb", 2048, 1024, 3, true, false, Photo(2048, 1024, 3)});
        v.push_back({"ycbcr-420-tiled", 2048, 1024, 3, false, true, Photo(2048, 1024, 3)});
        return v;
    }();
    return images;
}

const std::string &ScratchDir() {
    static const std::string dir =
        bench::NewScratchDir(bench::RamDiskOrTemp(), "pavrot-jpeg-bench");
    return dir;
}

// The engine set up as the codec sets it up to write.
void SetUp(jpeg_compress_struct *c, const Image &img, uint32_t width) {
    c->image_width = width;
    // A provisional height; EncodeAlone sets the real one for each block before starting it.
    c->image_height = 8;
    c->input_components = img.samples;
    c->in_color_space = img.samples == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that is set first, and they overwrite the other
    // parameters, so the choices below must come after. jpeg_set_colorspace likewise resets the
    // sampling factors, which is why those follow it.
    jpeg_set_defaults(c);
    if (img.samples == 3) jpeg_set_colorspace(c, img.keep_rgb ? JCS_RGB : JCS_YCbCr);
    if (img.samples == 3 && !img.keep_rgb) {
        c->comp_info[0].h_samp_factor = 2;
        c->comp_info[0].v_samp_factor = 2;
    }
    // Without these markers the stream does not state its colour space outright, so
    // BM_EngineDecode sets it after reading the header.
    c->write_JFIF_header = FALSE;
    c->write_Adobe_marker = FALSE;
    c->dct_method = JDCT_ISLOW;
    jpeg_set_quality(c, 75, TRUE);
}

// blocks[i] is the stream of the area in where[i]. Both tables and each block are complete streams
// with their own start and end markers, which matters when they are joined.
struct Streams {
    std::vector<uint8_t> tables;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::array<uint32_t, 4>> where; // x, y, width, rows
};

// The image's strips or tiles as abbreviated streams, encoded by the engine
// alone, and the tables once.
Streams EncodeAlone(const Image &img) {
    Streams s;
    const uint32_t bw = img.tiled ? kTile : img.width;
    const uint32_t bh = img.tiled ? kTile : kRowsPerStrip;
    // Blocks run left to right, then down, the order in which TIFF numbers tiles, so WriteTiled
    // can list them as they come. A 2048 x 1024 picture gives 8 x 4 = 32 tiles or 16 strips. A
    // last strip may be shorter; tiles keep their full size.
    for (uint32_t y = 0; y < img.length; y += bh)
        for (uint32_t x = 0; x < img.width; x += bw)
            s.where.push_back({x, y, bw, img.tiled ? bh : std::min<uint32_t>(bh, img.length - y)});
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    SetUp(&c, img, bw);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    // Writing the tables also marks them as sent, so the FALSE given to jpeg_start_compress below
    // leaves them out of each block. Done after the blocks, or with TRUE there, the streams would
    // carry their own tables.
    jpeg_write_tables(&c);
    s.tables.assign(mem, mem + size);
    std::vector<uint8_t> row(size_t{bw} * img.samples);
    for (const auto &b : s.where) {
        jpeg_mem_dest(&c, &mem, &size);
        c.image_width = b[2];
        c.image_height = b[3];
        jpeg_start_compress(&c, FALSE);
        for (uint32_t r = 0; r < b[3]; r++) {
            // A tile reaching below the picture repeats the last row: with 1000 rows, the tile at
            // y = 768 takes row 999 from r = 231 on.
            const uint32_t sy = std::min(b[1] + r, uint32_t{img.length} - 1u);
            const uint8_t *from =
                img.pixels.data() + sy * RowBytes(img) + size_t{b[0]} * img.samples;
            const size_t n =
                std::min<size_t>(row.size(), RowBytes(img) - size_t{b[0]} * img.samples);
            std::memcpy(row.data(), from, n);
            JSAMPROW rows[1] = {row.data()};
            jpeg_write_scanlines(&c, rows, 1);
        }
        jpeg_finish_compress(&c);
        // Copied out because mem is handed to the engine again for the next block.
        s.blocks.emplace_back(mem, mem + size);
    }
    free(mem);
    jpeg_destroy_compress(&c);
    return s;
}

void Put16(std::vector<uint8_t> &f, uint16_t v) {
    f.push_back(static_cast<uint8_t>(v));
    f.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t> &f, uint32_t v) {
    Put16(f, static_cast<uint16_t>(v));
    Put16(f, static_cast<uint16_t>(v >> 16));
}

// A tiled file around the engine's tiles (the library writes strips only).
bool WriteTiled(const std::string &path, const Image &img, const Streams &s) {
    // The last four bytes are the directory's offset, filled in once the directory's place is
    // known.
    std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
    std::vector<uint32_t> offsets, counts;
    for (const auto &b : s.blocks) {
        offsets.push_back(static_cast<uint32_t>(f.size()));
        counts.push_back(static_cast<uint32_t>(b.size()));
        f.insert(f.end(), b.begin(), b.end());
        // TIFF wants offsets on even bytes. The padding is not part of the count, which was taken
        // from the stream itself.
        if (f.size() & 1) f.push_back(0);
    }
    const uint32_t tables_at = static_cast<uint32_t>(f.size());
    f.insert(f.end(), s.tables.begin(), s.tables.end());
    if (f.size() & 1) f.push_back(0);
    const uint32_t offsets_at = static_cast<uint32_t>(f.size());
    for (uint32_t o : offsets)
        Put32(f, o);
    const uint32_t counts_at = static_cast<uint32_t>(f.size());
    for (uint32_t n : counts)
        Put32(f, n);
    const uint32_t bits_at = static_cast<uint32_t>(f.size());
    for (int i = 0; i < 3; i++)
        Put16(f, 8);
    const uint32_t dir = static_cast<uint32_t>(f.size());
    std::memcpy(&f[4], &dir, 4);
    // Entries must stand in ascending tag order. Three samples and YCbCr are written as fixed
    // values, so only such a picture may be passed in. The offset and count arrays lie outside the
    // entries, as they must with more than one tile.
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    } entries[] = {
        {256, 4, 1, img.width},
        {257, 4, 1, img.length},
        {258, 3, 3, bits_at},
        {259, 3, 1, COMPRESSION_JPEG},
        {262, 3, 1, 6},
        {277, 3, 1, 3},
        {284, 3, 1, 1},
        {322, 4, 1, kTile},
        {323, 4, 1, kTile},
        {324, 4, static_cast<uint32_t>(offsets.size()), offsets_at},
        {325, 4, static_cast<uint32_t>(counts.size()), counts_at},
        {347, 7, static_cast<uint32_t>(s.tables.size()), tables_at},
    };
    Put16(f, static_cast<uint16_t>(std::size(entries)));
    for (const Entry &e : entries) {
        Put16(f, e.tag);
        Put16(f, e.type);
        Put32(f, e.count);
        // A single SHORT occupies the first two bytes of the four-byte value field; the other two
        // are zero.
        if (e.type == 3 && e.count == 1) {
            Put16(f, static_cast<uint16_t>(e.value));
            Put16(f, 0);
        } else {
            Put32(f, e.value);
        }
    }
    Put32(f, 0);
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
    // fclose comes first in the test so the file is closed even after a short write, and a failure
    // while flushing also counts.
    return std::fclose(out) == 0 && ok;
}

bool WriteStrips(const std::string &path, const Image &img) {
    TIFF *tif =
        bench::CreateImage(path, img.width, img.length, 8, img.samples, img.samples == 3 ? 2 : 1);
    if (tif == nullptr) return false;
    // The same strip height as in EncodeAlone. The fields are set before the first row goes in,
    // since the encoder needs them by then.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetJPEGKeepRGB(tif, img.keep_rgb ? 1 : 0);
    const bool ok = bench::WriteScanlines(tif, img.pixels, RowBytes(img), img.length);
    TIFFClose(tif);
    return ok;
}

std::string FileFor(const Image &img) {
    return ScratchDir() + "/" + img.name + ".tif";
}

void BM_Decode(benchmark::State &state, const Image *img) {
    const std::string path = FileFor(*img);
    // Written before the timed loop, so it costs nothing in the result, though it is repeated
    // whenever the benchmark library calls this function again to settle the iteration count.
    const bool written =
        img->tiled ? WriteTiled(path, *img, EncodeAlone(*img)) : WriteStrips(path, *img);
    if (!written) return state.SkipWithError("could not write the image");
    bench::DecodeRows(state, path, img->pixels, RowBytes(*img), img->length, false);
}

void BM_Encode(benchmark::State &state, const Image *img) {
    const std::string path = FileFor(*img) + ".w";
    bool ok = true;
    // Each iteration creates, fills and closes the file, so all of that is in the time. The
    // separate name keeps it off the file BM_Decode reads.
    for (auto _ : state)
        ok &= WriteStrips(path, *img);
    if (!ok) state.SkipWithError("a row was refused");
    bench::CountBytes(state, img->pixels.size());
}

// The engine alone: each stream, the tables joined in front, decoded row by
// row with the codec's settings into one block buffer; or the image's
// strips encoded as abbreviated streams into memory.
void BM_EngineDecode(benchmark::State &state, const Image *img) {
    const Streams s = EncodeAlone(*img);
    std::vector<std::vector<uint8_t>> joined;
    for (const auto &b : s.blocks) {
        // Drops the tables' two-byte end marker and the block's two-byte start marker, leaving one
        // stream with a single start and end.
        std::vector<uint8_t> j(s.tables.begin(), s.tables.end() - 2);
        j.insert(j.end(), b.begin() + 2, b.end());
        joined.push_back(std::move(j));
    }
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    std::vector<uint8_t> block(size_t{img->tiled ? kTile : img->width} * img->samples *
                               (img->tiled ? kTile : kRowsPerStrip));
    for (auto _ : state) {
        for (const auto &j : joined) {
            jpeg_mem_src(&d, j.data(), static_cast<unsigned long>(j.size()));
            jpeg_read_header(&d, TRUE);
            // Reading the header fills in default colour spaces, so these are set after it and
            // before decompression starts.
            if (img->samples == 3) {
                d.jpeg_color_space = img->keep_rgb ? JCS_RGB : JCS_YCbCr;
                d.out_color_space = JCS_RGB;
            }
            d.dct_method = JDCT_ISLOW;
            d.do_block_smoothing = FALSE;
            jpeg_start_decompress(&d);
            // The output sizes are valid only once decompression has started. For a 2048-wide RGB
            // strip the stride is 6144 bytes.
            const size_t stride = size_t{d.output_width} * d.output_components;
            while (d.output_scanline < d.output_height) {
                JSAMPROW rows[1] = {block.data() + d.output_scanline * stride};
                jpeg_read_scanlines(&d, rows, 1);
            }
            // Resets the engine for the next stream while keeping the object, so creating it stays
            // outside the timing.
            jpeg_abort_decompress(&d);
        }
        benchmark::DoNotOptimize(block.data());
    }
    jpeg_destroy_decompress(&d);
    bench::CountBytes(state, img->pixels.size());
}

void BM_EngineEncode(benchmark::State &state, const Image *img) {
    // The time covers creating the engine, writing the tables and copying the streams out, besides
    // the encoding.
    for (auto _ : state)
        benchmark::DoNotOptimize(EncodeAlone(*img).blocks.size());
    bench::CountBytes(state, img->pixels.size());
}

int Register() {
    for (const Image &img : Images()) {
        const std::string name = img.name;
        benchmark::RegisterBenchmark(("decode/jpeg/" + name).c_str(), BM_Decode, &img);
        benchmark::RegisterBenchmark(("libjpeg-decode/jpeg/" + name).c_str(), BM_EngineDecode,
                                     &img);
        if (img.tiled) continue;
        // Wall time, since waiting on the file would not show up in CPU time.
        benchmark::RegisterBenchmark(("encode/jpeg/" + name).c_str(), BM_Encode, &img)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("libjpeg-encode/jpeg/" + name).c_str(), BM_EngineEncode,
                                     &img);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Register();
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
