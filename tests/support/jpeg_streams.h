// jpeg_streams.h - pictures for the JPEG tests and libjpeg-turbo on its own decoding a stream,
// the reference the codecs' rows are held against.
#pragma once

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

// The engine decoding a whole stream with the library's settings: RGB out
// for three components (the stream as tagged when it has no markers),
// components as stored otherwise.
std::vector<uint8_t> EngineDecode(const std::vector<uint8_t> &stream, J_COLOR_SPACE tagged);
