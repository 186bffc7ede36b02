// jpeg_streams.cpp - test pictures and the engine decoding a stream on its own.
#include "jpeg_streams.h"

#include <algorithm>
#include <stdexcept>

namespace {

[[noreturn]] void ThrowEngineError(j_common_ptr cinfo) {
    auto *err = reinterpret_cast<TestErrors *>(cinfo->err);
    err->pub.format_message(cinfo, err->message);
    throw std::runtime_error(err->message);
}

} // namespace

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

jpeg_error_mgr *ThrowingErrors(TestErrors *err) {
    jpeg_error_mgr *pub = jpeg_std_error(&err->pub);
    err->pub.error_exit = ThrowEngineError;
    return pub;
}

std::vector<uint8_t> EngineDecode(const std::vector<uint8_t> &stream, J_COLOR_SPACE tagged) {
    jpeg_decompress_struct d{};
    TestErrors err{};
    d.err = ThrowingErrors(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&d, TRUE);
    if (d.num_components == 3) {
        if (!d.saw_JFIF_marker && !d.saw_Adobe_marker) d.jpeg_color_space = tagged;
        d.out_color_space = JCS_RGB;
    } else if (d.num_components == 4) {
        d.out_color_space = JCS_CMYK;
    }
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
