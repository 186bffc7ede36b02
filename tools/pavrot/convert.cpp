// convert.cpp - pavrot convert: one directory of a TIFF as a PNG or Netpbm image.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "tool.h"

namespace tool {

namespace {

// Decoded rows are kept a strip's height at a time for images stored one
// plane per sample, so that no strip is decoded twice; above this much the
// rows of the planes are read side by side instead (slower, no memory).
constexpr size_t kMaxBandBytes = 64u << 20;

uint32_t SampleAt(const uint8_t *row, size_t i, uint16_t bits) {
    if (bits == 8) return row[i];
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    // Any other width: a stream of bits, most significant first.
    size_t bit = i * bits;
    uint32_t v = 0;
    for (uint16_t k = 0; k < bits; k++, bit++)
        v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1u);
    return v;
}

uint32_t Scale(uint32_t v, uint16_t from, uint16_t to) {
    if (from == to) return v;
    uint32_t from_max = (1u << from) - 1, to_max = (1u << to) - 1;
    return (v * to_max + from_max / 2) / from_max;
}

// Rows of the current directory as per-pixel samples, planes interleaved.
// Rows are read through the wide interface, so images of any width and
// length are shown.
class SampleRows {
  public:
    explicit SampleRows(pavrot::File &f) : f_(f), geometry_(f.geometry()) {
        planes_ = geometry_.planes;
        row_bytes_ = static_cast<size_t>(geometry_.row_bytes);
        const uint32_t rps = geometry_.rows_per_strip, length = geometry_.length;
        band_rows_ = rps == 0 || rps > length ? length : rps;
        if (planes_ > 1 && uint64_t{band_rows_} * row_bytes_ * planes_ > kMaxBandBytes)
            band_rows_ = 1;
        band_.resize(size_t{band_rows_} * row_bytes_ * planes_);
    }

    // Samples of row r: width × samples_per_pixel values as stored.
    void get(uint32_t r, std::vector<uint32_t> &out) {
        const uint16_t spp = geometry_.samples_per_pixel, bits = geometry_.bits_per_sample;
        const size_t width = geometry_.width;
        out.resize(width * spp);
        if (planes_ == 1) {
            band_.resize(row_bytes_);
            f_.read_rows(band_, r);
            for (size_t i = 0; i < out.size(); i++)
                out[i] = SampleAt(band_.data(), i, bits);
            return;
        }
        if (r < band_start_ || r >= band_start_ + band_filled_) {
            band_start_ = r - r % band_rows_;
            band_filled_ = std::min<uint32_t>(band_rows_, geometry_.length - band_start_);
            for (uint16_t p = 0; p < planes_; p++)
                f_.read_rows(std::span<uint8_t>(Row(p, 0), size_t{band_filled_} * row_bytes_),
                             band_start_, band_filled_, p);
        }
        for (uint16_t p = 0; p < planes_; p++) {
            const uint8_t *row = Row(p, r - band_start_);
            for (size_t x = 0; x < width; x++)
                out[x * spp + p] = SampleAt(row, x, bits);
        }
    }

  private:
    uint8_t *Row(uint16_t plane, uint32_t k) {
        return band_.data() + (size_t{plane} * band_rows_ + k) * row_bytes_;
    }
    pavrot::File &f_;
    TIFFGeometry geometry_;
    uint16_t planes_ = 1;
    size_t row_bytes_ = 0;
    uint32_t band_rows_ = 1;
    uint32_t band_start_ = 0;
    uint32_t band_filled_ = 0;
    std::vector<uint8_t> band_;
};

// How the stored samples are shown.
struct Shown {
    OutputLayout layout;                                  // what the samples naturally are
    bool invert = false;                                  // WhiteIsZero
    const uint16_t *map[3] = {nullptr, nullptr, nullptr}; // ColorMap, for palettes shown as RGB
};

Shown Understand(pavrot::File &f, const std::string &path) {
    const TIFFDirectory &d = f.dir();
    const TIFFGeometry g = f.geometry();
    Shown s;
    s.layout.width = g.width;
    s.layout.height = g.length;
    const uint16_t bits = d.bits_per_sample, spp = d.samples_per_pixel;
    if (bits < 1 || bits > 16)
        throw ToolError(path, "BitsPerSample " + std::to_string(bits) +
                                  " cannot be shown (1 to 16 bits can)");
    if (g.width == 0 || g.length == 0) throw ToolError(path, "the image has no pixels");
    uint16_t photometric = d.photometric;
    if (!TIFFFieldSet(&d, FIELD_PHOTOMETRIC)) {
        photometric = spp >= 3 ? 2 : 1;
        PrintMessage(path, "warning: no PhotometricInterpretation; shown as " +
                               PhotometricName(photometric));
    }
    auto refuse = [&] {
        return ToolError(path, "cannot show PhotometricInterpretation " +
                                   std::to_string(photometric) + " (" +
                                   PhotometricName(photometric) + ") with " + std::to_string(spp) +
                                   (spp == 1 ? " sample" : " samples") + " per pixel");
    };
    s.layout.depth = bits;
    switch (photometric) {
    case 0:
    case 1:
        if (spp > 2) throw refuse();
        s.layout.kind = spp == 1 ? PixelKind::Gray : PixelKind::GrayAlpha;
        s.invert = photometric == 0;
        break;
    case 6:
        // The JPEG codec hands YCbCr out as RGB rows.
        if (d.compression != COMPRESSION_JPEG) throw refuse();
        [[fallthrough]];
    case 2:
        if (spp < 3) throw refuse();
        s.layout.kind = spp == 3 ? PixelKind::RGB : PixelKind::RGBA;
        break;
    case 3: {
        if (spp != 1) throw refuse();
        uint16_t *map[3] = {nullptr, nullptr, nullptr};
        if (!f.get_field(TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]) || map[0] == nullptr ||
            map[1] == nullptr || map[2] == nullptr)
            throw ToolError(path, "a palette image without a ColorMap cannot be shown");
        if (bits <= 8) {
            s.layout.kind = PixelKind::Palette;
            for (uint32_t i = 0; i < (1u << bits); i++) {
                std::array<uint8_t, 3> entry{};
                for (int c = 0; c < 3; c++)
                    entry[c] = static_cast<uint8_t>((uint32_t{map[c][i]} * 255 + 32767) / 65535);
                s.layout.palette.push_back(entry);
            }
        } else {
            // Deeper palettes have no PNG counterpart: their 16-bit colours
            // are shown as they are.
            s.layout.kind = PixelKind::RGB;
            s.layout.depth = 16;
            for (int c = 0; c < 3; c++)
                s.map[c] = map[c];
        }
        break;
    }
    default:
        throw refuse();
    }
    return s;
}

// One row of stored samples as the output layout's values.
void ShowRow(const Shown &s, uint16_t stored_bits, const OutputLayout &out,
             const std::vector<uint32_t> &in, std::vector<uint16_t> &row) {
    const size_t width = out.width;
    const int in_channels = s.map[0] != nullptr ? 1 : ChannelsOf(s.layout.kind);
    const int out_channels = ChannelsOf(out.kind);
    row.resize(width * out_channels);
    const uint32_t max = (1u << stored_bits) - 1;
    for (size_t x = 0; x < width; x++) {
        const uint32_t *p = &in[x * in_channels];
        uint32_t v[4] = {0, 0, 0, 0};
        uint16_t depth = s.layout.depth;
        PixelKind kind = s.layout.kind;
        if (s.map[0] != nullptr) {
            for (int c = 0; c < 3; c++)
                v[c] = s.map[c][p[0]];
        } else {
            for (int c = 0; c < in_channels; c++)
                v[c] = p[c];
            if (s.invert) v[0] = max - v[0];
        }
        uint16_t *o = &row[x * out_channels];
        if (kind == PixelKind::Palette && out.kind == PixelKind::Palette) {
            o[0] = static_cast<uint16_t>(v[0]);
            continue;
        }
        if (kind == PixelKind::Palette) {
            const auto &entry = s.layout.palette[v[0]];
            for (int c = 0; c < 3; c++)
                v[c] = entry[c];
            depth = 8;
            kind = PixelKind::RGB;
        }
        if ((kind == PixelKind::Gray || kind == PixelKind::GrayAlpha) &&
            (out.kind == PixelKind::RGB || out.kind == PixelKind::RGBA)) {
            v[3] = v[1];
            v[1] = v[2] = v[0];
        }
        for (int c = 0; c < out_channels; c++)
            o[c] = static_cast<uint16_t>(Scale(v[c], depth, out.depth));
    }
}

} // namespace

const char *ConvertUsage() {
    return "usage: pavrot convert [-d N] FILE OUT\n"
           "\n"
           "Decodes directory N (default 0) of FILE and writes it as OUT, whose\n"
           "extension picks the format: .png, .pbm (1-bit gray), .pgm (gray), .ppm (RGB),\n"
           ".pam (any); OUT \"-\" writes PAM to standard output.  Gray (WhiteIsZero is\n"
           "inverted so the picture looks right), gray with alpha, RGB, RGB with alpha\n"
           "and palette images can be shown; palettes of up to 8 bits stay palettes in\n"
           "a PNG, with the ColorMap's 16-bit entries rounded to 8 bits.\n"
           "\n"
           "  -d N   the directory to convert, counted from 0\n";
}

int Convert(Args &args) {
    args.parse({}, {"-d"});
    const long index = args.number("-d", 0, INT16_MAX, 0);
    const auto &operands = args.operands();
    if (operands.size() != 2) throw UsageError("convert takes a TIFF file and an output file");
    const std::string &path = operands[0], &out_path = operands[1];
    CurrentFile current(path);
    pavrot::File f = pavrot::File::wide(path);
    if (index != 0) f.set_directory(static_cast<uint16_t>(index));
    const Shown shown = Understand(f, path);
    const OutputLayout out = LayoutForFormat(out_path, shown.layout);
    std::unique_ptr<ImageWriter> writer = OpenImageWriter(out_path, out);
    SampleRows rows(f);
    std::vector<uint32_t> in;
    std::vector<uint16_t> row;
    try {
        for (uint32_t r = 0; r < out.height; r++) {
            rows.get(r, in);
            ShowRow(shown, f.bits(), out, in, row);
            writer->row(row);
        }
        writer->finish();
    } catch (...) {
        // No half-written image is left behind.
        writer.reset();
        if (out_path != "-") std::remove(out_path.c_str());
        throw;
    }
    return kExitOk;
}

} // namespace tool
