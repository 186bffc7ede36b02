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
// pattern, a 1-bit page of text-like runs and a 1-bit scanned letter.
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
    {
        // A scanned letter: a heading, a rule, paragraphs of words whose
        // letters are drawn from strokes two pixels wide, a signature line,
        // and a little speckle from the scanner.
        const int w = 640, h = 400;
        auto bytes = NetpbmHeader("P4", w, h, 0);
        const int row_bytes = (w + 7) / 8;
        std::vector<uint8_t> page(static_cast<size_t>(row_bytes) * h, 0);
        auto ink = [&](int x, int y) {
            if (x >= 0 && x < w && y >= 0 && y < h)
                page[y * row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        };
        uint32_t seed = 2024;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return seed >> 16;
        };
        // A letter of a cell of size x size: up to four of eight strokes.
        auto letter = [&](int left, int top, int size, unsigned strokes) {
            const int g = size * 3 / 4, t = size > 16 ? 3 : 2;
            for (int dy = 0; dy < size; dy++)
                for (int dx = 0; dx < g; dx++) {
                    const bool on =
                        ((strokes & 1) && dx < t) || ((strokes & 2) && dx >= g - t) ||
                        ((strokes & 4) && dy < t) ||
                        ((strokes & 8) && dy >= size / 2 && dy < size / 2 + t) ||
                        ((strokes & 16) && dy >= size - t) ||
                        ((strokes & 32) && dx >= g / 2 && dx < g / 2 + t) ||
                        ((strokes & 64) && (dx - dy * g / size) * (dx - dy * g / size) < t * t) ||
                        ((strokes & 128) &&
                         (dx - (size - 1 - dy) * g / size) * (dx - (size - 1 - dy) * g / size) <
                             t * t);
                    if (on) ink(left + dx, top + dy);
                }
        };
        auto words = [&](int top, int size, int left, int right) {
            for (int x = left; x + size < right;) {
                for (int n = 2 + static_cast<int>(next() % 7); n > 0 && x + size < right; n--) {
                    unsigned strokes = next() & 0xFF;
                    while (__builtin_popcount(strokes) > 4)
                        strokes &= strokes - 1;
                    letter(x, top, size, strokes | 1);
                    x += size;
                }
                x += size;
            }
        };
        words(30, 24, 60, 420); // the heading
        for (int x = 60; x < w - 60; x++)
            for (int y = 66; y < 68; y++)
                ink(x, y);
        for (int line = 0; line < 12; line++)
            if (line != 5) words(84 + line * 22, 12, line == 0 || line == 6 ? 90 : 60, w - 60);
        words(360, 12, 380, 560); // the signature
        for (int i = 0; i < 120; i++) {
            // One after the other, so that the page is the same whichever
            // order a compiler evaluates arguments in.
            const int y = static_cast<int>(next() % h);
            const int x = static_cast<int>(next() % w);
            ink(x, y);
        }
        bytes.insert(bytes.end(), page.begin(), page.end());
        out.push_back({"scan.pbm", bytes});
    }
    return out;
}
