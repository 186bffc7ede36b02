// sample_images.h - the images the samples in samples/ are made from, generated rather than
// shipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SampleImage {
    std::string name; // file name, its extension the Netpbm kind
    std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> NetpbmHeader(const std::string &magic, int width, int height,
                                         int maxval) {
    std::string h = magic + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    if (maxval > 0) h += std::to_string(maxval) + "\n";
    return {h.begin(), h.end()};
}

// A gray ramp with a disc cut out of it, a colour ramp over a checker
// pattern, and a 1-bit page of text-like runs.
inline std::vector<SampleImage> SampleImages() {
    std::vector<SampleImage> out;
    {
        const int w = 96, h = 64;
        auto bytes = NetpbmHeader("P5", w, h, 255);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int v = (x * 255 / (w - 1) + y) & 0xFF;
                int dx = x - 48, dy = y - 32;
                if (dx * dx + dy * dy < 400) v = 255 - v;
                bytes.push_back(static_cast<uint8_t>(v));
            }
        out.push_back({"gray8.pgm", bytes});
    }
    {
        const int w = 96, h = 64;
        auto bytes = NetpbmHeader("P6", w, h, 255);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                bytes.push_back(static_cast<uint8_t>(x * 255 / (w - 1)));
                bytes.push_back(static_cast<uint8_t>(y * 255 / (h - 1)));
                bytes.push_back(static_cast<uint8_t>(((x / 12 + y / 8) % 2) * 200 + 28));
            }
        out.push_back({"rgb8.ppm", bytes});
    }
    {
        const int w = 200, h = 120;
        auto bytes = NetpbmHeader("P4", w, h, 0);
        uint32_t seed = 12345;
        std::vector<uint8_t> page((w + 7) / 8 * h, 0);
        // Lines of "words": black runs of 3 to 18 pixels with gaps, six
        // rows high, between margins.
        for (int line = 0; line < 10; line++) {
            int top = 8 + line * 11;
            int x = 12;
            while (x < w - 12) {
                seed = seed * 1103515245u + 12345u;
                int run = 3 + static_cast<int>((seed >> 16) % 16);
                for (int y = top; y < top + 6; y++)
                    for (int k = x; k < x + run && k < w - 12; k++)
                        page[y * ((w + 7) / 8) + k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
                x += run + 3 + static_cast<int>((seed >> 8) % 5);
            }
        }
        bytes.insert(bytes.end(), page.begin(), page.end());
        out.push_back({"page1.pbm", bytes});
    }
    return out;
}
