// image.h - images as the tool moves them between TIFF, PNG (through libspng) and Netpbm.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tool {

// An image read from a PNG or Netpbm file, with its rows laid out as a
// TIFF file with contiguous samples holds them: sub-byte samples packed
// most significant bit first, each row starting on a byte, 16-bit samples
// in the host's byte order.
struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t channels = 1; // samples per pixel, alpha included
    uint16_t depth = 8;    // bits per sample: 1, 2, 4, 8 or 16
    // As TIFF names it: 0 WhiteIsZero (PBM), 1 BlackIsZero, 2 RGB, 3 palette.
    uint16_t photometric = 1;
    bool alpha = false;     // the last channel is alpha
    uint32_t max_value = 0; // a Netpbm maxval that is not 2^depth - 1 (0: none)
    std::vector<std::array<uint8_t, 3>> palette;
    std::vector<uint8_t> pixels;

    size_t row_bytes() const { return (size_t{width} * channels * depth + 7) / 8; }
    const uint8_t *row(uint32_t r) const { return pixels.data() + r * row_bytes(); }
};

// Reads a PNG or Netpbm (PBM, PGM, PPM, PAM; plain or raw) file, told apart
// by its first bytes.  Throws ToolError naming the file.
Raster ReadImage(const std::string &path);

// What an image becomes when written: the sample values a writer is given
// per pixel, and their depth.
enum class PixelKind { Gray, GrayAlpha, RGB, RGBA, Palette };

struct OutputLayout {
    PixelKind kind = PixelKind::Gray;
    uint16_t depth = 8; // 1, 2, 4, 8 or 16; values are 0 .. 2^depth - 1 (palette: indexes)
    std::vector<std::array<uint8_t, 3>> palette;
    uint32_t width = 0;
    uint32_t height = 0;
};

int ChannelsOf(PixelKind kind);

// Writes rows one after another; `samples` holds width × channels values.
class ImageWriter {
  public:
    virtual ~ImageWriter() = default;
    virtual void row(const std::vector<uint16_t> &samples) = 0;
    // Ends the file; throws ToolError when it could not be written.
    virtual void finish() = 0;
};

// The output format comes from the name's extension (.png, .pbm, .pgm,
// .ppm, .pam; "-" is PAM on standard output).  Throws UsageError for an
// unknown extension and ToolError for a layout the format cannot hold.
// `chosen` says which layout the writer wants: a palette image bound for
// a format without palettes is asked for as RGB.
std::unique_ptr<ImageWriter> OpenImageWriter(const std::string &path, const OutputLayout &layout);
// The layout a format can take for an image of the given layout (palettes
// expanded to RGB where there is no palette; depths below 8 raised for PNG
// colour and alpha).  Throws as OpenImageWriter.
OutputLayout LayoutForFormat(const std::string &path, const OutputLayout &wanted);

} // namespace tool
