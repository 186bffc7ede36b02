// jpeg_streams.h - pictures for the JPEG tests and libjpeg-turbo on its own encoding them and
// decoding a stream, the reference the codecs' rows are held against.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <cstdio> // jpeglib.h needs FILE

#include <jpeglib.h>

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    int components = 0;
    std::vector<uint8_t> pixels; // rows of width x components
};

// Shading with edges and a little texture: what JPEG is made for, and
// enough detail for every sampling to make a difference.
Picture MakePicture(uint32_t width, uint32_t height, int components);

// Points an engine object's errors at a handler that throws
// std::runtime_error with the engine's message instead of exit().
struct TestErrors {
    jpeg_error_mgr pub;
    char message[JMSG_LENGTH_MAX];
};
jpeg_error_mgr *ThrowingErrors(TestErrors *err);

// Makes a compressor whose errors throw, set to take the picture's
// components in in_space and store them in jpeg_space, its first component
// sampled h_samp by v_samp (the others 1 by 1); the caller sets the size and
// the rest, and destroys it.
void StartEncoder(jpeg_compress_struct *c, TestErrors *err, const Picture &p,
                  J_COLOR_SPACE in_space, J_COLOR_SPACE jpeg_space, int h_samp, int v_samp);

// The engine decoding a whole stream with the library's settings: RGB out
// for three components (the stream as tagged when it has no markers),
// components as stored otherwise.
std::vector<uint8_t> EngineDecode(const std::vector<uint8_t> &stream, J_COLOR_SPACE tagged);

// The strips (rows_per_strip high) or tiles (tile by tile, when tile is not
// 0) of an image, each as x, y, w, h; tiles reach past the image's edges.
std::vector<std::array<uint32_t, 4>> ImageBlocks(uint32_t width, uint32_t height, uint32_t tile,
                                                 uint32_t rows_per_strip);

// Writes the rows of block b (x, y, w, h of the picture) to a started
// compressor, the edge pixels repeated where the block reaches past the
// picture, as tiles are padded.
void WriteBlockRows(jpeg_compress_struct *c, const Picture &p, const std::array<uint32_t, 4> &b);

// Lays the decoded rows of block b into rows, an image of width by height
// pixels of components bytes, dropping what lies outside it.
void LayBlockRows(std::vector<uint8_t> *rows, uint32_t width, uint32_t height,
                  const std::array<uint32_t, 4> &b, const std::vector<uint8_t> &decoded,
                  int components);
