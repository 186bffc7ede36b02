// jpeg_streams.cpp - test pictures and the engine decoding a stream on its own.
#include "jpeg_streams.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// The engine does not expect error_exit to return, so the formatted message leaves as an
// exception. The cast relies on pub being the first member of TestErrors.
[[noreturn]] void ThrowEngineError(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<TestErrors *>(cinfo->err);
    err->pub.format_message(cinfo, err->message);
    throw std::runtime_error(err->message);
}

} // namespace

// Builds a repeatable gradient, inverted in every third 13 by 9 cell along a row or column, plus
// noise from -8 to 8. Pixel (0, 0) of component 0 goes 0, 255, 247. The clamp catches sums outside
// 0 to 255.
Picture MakePicture(uint32_t width, uint32_t height, int components) {
    Picture p{width, height, components, {}};
    p.pixels.resize(size_t{width} * height * components);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            for (int c = 0; c < components; c++) {
                int v = static_cast<int>((x * (3 + c) + y * (5 - c)) % 256);
                if ((x / 13 + y / 9) % 3 == 0) v = 255 - v;
                v += static_cast<int>((x * 7 + y * 11 + c * 5) % 17) - 8;
                p.pixels[(size_t{y} * width + x) * components + c] =
                    static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
    return p;
}

// jpeg_std_error fills the whole table, so error_exit is replaced after it. The codec keeps the
// pointer, so err must outlive it.
jpeg_error_mgr *ThrowingErrors(TestErrors *err) {
    jpeg_error_mgr *pub = jpeg_std_error(&err->pub);
    err->pub.error_exit = ThrowEngineError;
    return pub;
}

// The order matters: errors are hooked up before creation can report one, the defaults depend on
// in_color_space, and jpeg_set_colorspace resets the sampling factors set last. Image size and
// destination are left to the caller.
void StartEncoder(jpeg_compress_struct *c, TestErrors *err, const Picture &p,
                  J_COLOR_SPACE in_space, J_COLOR_SPACE jpeg_space, int h_samp, int v_samp) {
    c->err = ThrowingErrors(err);
    jpeg_create_compress(c);
    c->input_components = p.components;
    c->in_color_space = in_space;
    jpeg_set_defaults(c);
    jpeg_set_colorspace(c, jpeg_space);
    c->comp_info[0].h_samp_factor = h_samp;
    c->comp_info[0].v_samp_factor = v_samp;
}

std::vector<uint8_t> EngineDecode(const std::vector<uint8_t> &stream, J_COLOR_SPACE tagged) {
    jpeg_decompress_struct d{};
    TestErrors err{};
    d.err = ThrowingErrors(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&d, TRUE);
    if (d.num_components == 3) {
        // With neither marker the engine can only guess the colour space, so the caller's value
        // replaces the guess before decompression starts.
        if (!d.saw_JFIF_marker && !d.saw_Adobe_marker) d.jpeg_color_space = tagged;
        d.out_color_space = JCS_RGB;
    } else if (d.num_components == 4) {
        d.out_color_space = JCS_CMYK;
    }
    // jpeg_read_header resets these settings, so they are chosen after it and before the start.
    d.dct_method = JDCT_ISLOW;
    d.do_fancy_upsampling = TRUE;
    d.do_block_smoothing = FALSE;
    jpeg_start_decompress(&d);
    std::vector<uint8_t> out(size_t{d.output_width} * d.output_components * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row[1] = {&out[size_t{d.output_scanline} * d.output_width * d.output_components]};
        jpeg_read_scanlines(&d, row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out;
}

// Each block is {x, y, width, height}. Strips are cut at the bottom: height 50 with 16 rows gives
// 16, 16, 16 and 2. Tiles stay full size past the edge. rows_per_strip must be above 0 when tile
// is 0, since it is the loop's step.
std::vector<std::array<uint32_t, 4>> ImageBlocks(uint32_t width, uint32_t height, uint32_t tile,
                                                 uint32_t rows_per_strip) {
    std::vector<std::array<uint32_t, 4>> blocks;
    if (tile == 0) {
        for (uint32_t y = 0; y < height; y += rows_per_strip)
            blocks.push_back({0, y, width, std::min(rows_per_strip, height - y)});
        return blocks;
    }
    for (uint32_t y = 0; y < height; y += tile)
        for (uint32_t x = 0; x < width; x += tile)
            blocks.push_back({x, y, tile, tile});
    return blocks;
}

void WriteBlockRows(jpeg_compress_struct *c, const Picture &p, const std::array<uint32_t, 4> &b) {
    std::vector<uint8_t> row(size_t{b[2]} * p.components);
    for (uint32_t y = 0; y < b[3]; y++) {
        // Clamping repeats the last row and column into the padding: in a picture 40 wide, a tile
        // at x 32 takes columns 8 to 15 from column 39.
        const uint32_t sy = std::min(b[1] + y, p.height - 1);
        for (uint32_t x = 0; x < b[2]; x++) {
            const uint32_t sx = std::min(b[0] + x, p.width - 1);
            std::memcpy(&row[size_t{x} * p.components],
                        &p.pixels[(size_t{sy} * p.width + sx) * p.components], p.components);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(c, rows, 1);
    }
}

// Copies a decoded block to its place and drops the padding; rows must already hold the full
// image.
void LayBlockRows(std::vector<uint8_t> *rows, uint32_t width, uint32_t height,
                  const std::array<uint32_t, 4> &b, const std::vector<uint8_t> &decoded,
                  int components) {
    for (uint32_t y = 0; y < b[3] && b[1] + y < height; y++)
        for (uint32_t x = 0; x < b[2] && b[0] + x < width; x++)
            std::memcpy(&(*rows)[((size_t{b[1]} + y) * width + b[0] + x) * components],
                        &decoded[(size_t{y} * b[2] + x) * components], components);
}
