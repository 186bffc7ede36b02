// convert.cpp - pavrot convert: one directory of a TIFF as a PNG or Netpbm image.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image.h"
#include "tool.h"

namespace tool {

namespace {

// Decoded rows are kept in bands of whole strips, decoded on every core and
// never twice; a strip of more than this (all its planes) is read a row at a
// time instead (slower, no memory).
constexpr size_t kMaxBandBytes = 64u << 20;

// Returns sample i of a packed row, unscaled. Callers keep bits within 1 to 16, which Understand
// has checked before any row is read.
uint32_t SampleAt(const uint8_t *row, size_t i, uint16_t bits) {
    if (bits == 8) return row[i];
    if (bits == 16) {
        // Copied because the row need not be aligned for uint16_t; the two bytes are taken in the
        // host's byte order.
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    // Any other width: a stream of bits, most significant first.
    size_t bit = i * bits;
    // For 12-bit samples in the bytes AB CD EF, sample 1 starts at bit 12, the low half of CD, and
    // comes out as DEF.
    uint32_t v = 0;
    for (uint16_t k = 0; k < bits; k++, bit++)
        v = (v << 1) | ((row[bit / 8] >> (7 - bit % 8)) & 1u);
    return v;
}

// Maps the full range of one depth onto another, rounding to nearest: 4-bit 7 becomes (7 * 255 +
// 7) / 15 = 119 in 8 bits. Both depths must be 1 to 16; the product then still fits 32 bits, as
// 65535 * 65535 + 32767 is below 2^32.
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
        const uint32_t strip_rows = rps == 0 || rps > length ? length : rps;
        // As many whole strips as the band's memory allows, decoded on every
        // core; a strip too large for it is read a row at a time.
        const uint64_t strip_bytes = uint64_t{strip_rows} * row_bytes_ * planes_;
        if (strip_bytes == 0 || strip_bytes > kMaxBandBytes) {
            band_rows_ = 1;
        } else {
            const uint64_t strips = kMaxBandBytes / strip_bytes;
            band_rows_ = static_cast<uint32_t>(std::min<uint64_t>(strips * strip_rows, length));
        }
        band_.resize(size_t{band_rows_} * row_bytes_ * planes_);
    }

    // Samples of row r: width × samples_per_pixel values as stored.
    void get(uint32_t r, std::vector<uint32_t> &out) {
        const uint16_t spp = geometry_.samples_per_pixel, bits = geometry_.bits_per_sample;
        const size_t width = geometry_.width;
        out.resize(width * spp);
        if (r < band_start_ || r >= band_start_ + band_filled_) Fill(r);
        for (uint16_t p = 0; p < planes_; p++) {
            const uint8_t *row = Row(p, r - band_start_);
            if (planes_ == 1) {
                for (size_t i = 0; i < out.size(); i++)
                    out[i] = SampleAt(row, i, bits);
                continue;
            }
            for (size_t x = 0; x < width; x++)
                out[x * spp + p] = SampleAt(row, x, bits);
        }
    }

  private:
    // The band that holds row r.  Rows read one at a time follow the
    // strip's codec; bands of whole strips go on every core, and one that
    // fails or reports anything is read again serially, so that its
    // reports come once each, in the rows' order, as a serial read gives
    // them.
    void Fill(uint32_t r) {
        band_start_ = r - r % band_rows_;
        band_filled_ = std::min<uint32_t>(band_rows_, geometry_.length - band_start_);
        auto plane = [&](uint16_t p) {
            return std::span<uint8_t>(Row(p, 0), size_t{band_filled_} * row_bytes_);
        };
        if (band_rows_ > 1) {
            WatchedBand watched;
            try {
                for (uint16_t p = 0; p < planes_; p++)
                    f_.read_rows_threads(plane(p), band_start_, band_filled_, p, 0);
                if (!watched.reported()) return;
            } catch (const pavrot::Error &) {
            }
        }
        for (uint16_t p = 0; p < planes_; p++)
            f_.read_rows(plane(p), band_start_, band_filled_, p);
    }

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
        // YCbCr comes out as 8-bit RGB rows: from the JPEG codec, and from
        // the others through the handle's flag.
        if (spp != 3 || bits != 8) throw refuse();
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
    // With a map the layout says RGB, but the input still has a single index per pixel.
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
            // Inverts within the stored range, before any scaling: 4-bit 3 becomes 12. Only the
            // gray value is turned round; an alpha sample keeps its meaning.
            if (s.invert) v[0] = max - v[0];
        }
        uint16_t *o = &row[x * out_channels];
        // Indexes pass through unscaled, because scaling would make them point at other colours.
        if (kind == PixelKind::Palette && out.kind == PixelKind::Palette) {
            o[0] = static_cast<uint16_t>(v[0]);
            continue;
        }
        // The output has no palette here, so the index is replaced by its colour. The entries are
        // already 8-bit, hence the new depth for the scaling below.
        if (kind == PixelKind::Palette) {
            const auto &entry = s.layout.palette[v[0]];
            for (int c = 0; c < 3; c++)
                v[c] = entry[c];
            depth = 8;
            kind = PixelKind::RGB;
        }
        if ((kind == PixelKind::Gray || kind == PixelKind::GrayAlpha) &&
            (out.kind == PixelKind::RGB || out.kind == PixelKind::RGBA)) {
            // Alpha has to move to its new place before v[1] is overwritten with gray.
            v[3] = v[1];
            v[1] = v[2] = v[0];
        }
        // Only the channels of the output are written, so an RGB output of an RGBA image drops the
        // alpha.
        for (int c = 0; c < out_channels; c++)
            o[c] = static_cast<uint16_t>(Scale(v[c], depth, out.depth));
    }
}

// Signed and floating-point samples, and unsigned ones wider than 16 bits,
// have no PNG or Netpbm counterpart as they are: they are shown scaled
// between the image's smallest and largest value, or written as they are
// with --raw.
bool NeedsScaling(const TIFFGeometry &g) {
    return g.sample_format == 2 || g.sample_format == 3 || g.bits_per_sample > 16;
}

// Sample i of a row of host-order samples as a number.
double ValueAt(const uint8_t *row, size_t i, uint16_t bits, uint16_t format) {
    const uint8_t *p = row + i * (bits / 8);
    if (format == 3) {
        if (bits == 32) {
            float v;
            std::memcpy(&v, p, 4);
            return static_cast<double>(v);
        }
        if (bits == 64) {
            double v;
            std::memcpy(&v, p, 8);
            return v;
        }
        if (bits == 16) {
            uint16_t h;
            std::memcpy(&h, p, 2);
            const int exponent = (h >> 10) & 0x1F;
            const double mantissa = h & 0x3FF;
            double v = exponent == 0    ? std::ldexp(mantissa, -24)
                       : exponent == 31 ? (mantissa != 0 ? std::nan("")
                                                         : std::numeric_limits<double>::infinity())
                                        : std::ldexp(1024 + mantissa, exponent - 25);
            return (h & 0x8000) != 0 ? -v : v;
        }
        // 24-bit floats: sign, 7 exponent bits (bias 63), 16 mantissa bits.
        uint32_t w = 0;
        std::memcpy(&w, p, 3);
        const int exponent = (w >> 16) & 0x7F;
        const double mantissa = w & 0xFFFF;
        double v = exponent == 0 ? std::ldexp(mantissa, -78)
                   : exponent == 127
                       ? (mantissa != 0 ? std::nan("") : std::numeric_limits<double>::infinity())
                       : std::ldexp(65536 + mantissa, exponent - 79);
        return (w & 0x800000) != 0 ? -v : v;
    }
    uint64_t u = 0;
    std::memcpy(&u, p, bits / 8); // a little-endian host
    if (format == 2 && bits < 64 && (u >> (bits - 1)) != 0) u |= ~uint64_t{0} << bits;
    return format == 2 ? static_cast<double>(static_cast<int64_t>(u)) : static_cast<double>(u);
}

// The rows of the current directory as stored, one plane after another
// for each row: samples of pixel x and channel c at (c * width + x) when
// planar, (x * spp + c) otherwise.
class StoredRows {
  public:
    explicit StoredRows(pavrot::File &f) : f_(f), g_(f.geometry()) {
        row_.resize(static_cast<size_t>(g_.row_bytes) * g_.planes);
    }
    const uint8_t *get(uint32_t r) {
        for (uint16_t p = 0; p < g_.planes; p++)
            f_.read_rows(std::span<uint8_t>(row_.data() + p * g_.row_bytes,
                                            static_cast<size_t>(g_.row_bytes)),
                         r, 1, p);
        return row_.data();
    }
    size_t index(uint32_t x, uint16_t c) const {
        return g_.planes > 1 ? size_t{c} * g_.width + x : size_t{x} * g_.samples_per_pixel + c;
    }

  private:
    pavrot::File &f_;
    TIFFGeometry g_;
    std::vector<uint8_t> row_;
};

std::string Number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// The samples written as they are: integers of up to 16 bits to a PAM,
// 32-bit floats of 1 or 3 channels to a PFM; anything else refused by name.
void WriteRaw(pavrot::File &f, const std::string &path, const std::string &out_path) {
    const TIFFGeometry g = f.geometry();
    const uint16_t spp = g.samples_per_pixel, bits = g.bits_per_sample;
    const bool pfm = out_path.size() > 4 && out_path.compare(out_path.size() - 4, 4, ".pfm") == 0;
    const bool pam = out_path.size() > 4 && out_path.compare(out_path.size() - 4, 4, ".pam") == 0;
    if (!pfm && !pam) throw UsageError("--raw writes a .pam (integers) or a .pfm (32-bit floats)");
    if (pfm && (g.sample_format != 3 || bits != 32))
        throw ToolError(path, "--raw: a PFM holds 32-bit floats, not " + std::to_string(bits) +
                                  (g.sample_format == 3 ? "-bit floats" : "-bit integers"));
    if (pfm && spp != 1 && spp != 3)
        throw ToolError(path, "--raw: a PFM holds 1 or 3 channels, not " + std::to_string(spp));
    if (pam && g.sample_format == 3)
        throw ToolError(path, "--raw: " + std::to_string(bits) +
                                  "-bit floats go to a PFM (32-bit floats only), not a PAM");
    if (pam && bits != 8 && bits != 16)
        throw ToolError(path,
                        "--raw: a PAM holds samples of 8 or 16 bits, not " + std::to_string(bits));
    FILE *out = std::fopen(out_path.c_str(), "wb");
    if (out == nullptr) throw ToolError(out_path, std::string("cannot create: ") + strerror(errno));
    bool ok = true;
    try {
        StoredRows rows(f);
        const size_t w = bits / 8;
        std::vector<uint8_t> line(size_t{g.width} * spp * w);
        if (pfm) {
            // The scale's sign says the byte order: negative, little-endian.
            ok = std::fprintf(out, "%s\n%u %u\n-1.0\n", spp == 3 ? "PF" : "Pf", g.width, g.length) >
                 0;
        } else {
            ok = std::fprintf(out, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nENDHDR\n",
                              g.width, g.length, unsigned{spp}, bits == 8 ? 255u : 65535u) > 0;
        }
        // PFM rows go from the bottom of the picture up: each row read in
        // order is put at its place from the end, since compressed strips
        // are read from the top.
        const long header = std::ftell(out);
        for (uint32_t r = 0; ok && r < g.length; r++) {
            if (pfm) {
                const long at =
                    header + static_cast<long>(g.length - 1 - r) * static_cast<long>(line.size());
                if (std::fseek(out, at, SEEK_SET) != 0) ok = false;
            }
            const uint8_t *row = rows.get(r);
            for (uint32_t x = 0; x < g.width; x++)
                for (uint16_t c = 0; c < spp; c++) {
                    uint8_t *o = &line[(size_t{x} * spp + c) * w];
                    std::memcpy(o, row + rows.index(x, c) * w, w);
                    // PAM's samples are big-endian; the host's are not.
                    if (pam && w == 2) std::swap(o[0], o[1]);
                }
            ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
        }
    } catch (...) {
        std::fclose(out);
        std::remove(out_path.c_str());
        throw;
    }
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        std::remove(out_path.c_str());
        throw ToolError(out_path, "cannot write the image");
    }
}

// Runs write, which hands the writer its rows and finishes the image; when
// it throws, no half-written image is left behind.
template <class Write>
void WriteOrRemove(std::unique_ptr<ImageWriter> &writer, const std::string &out_path, Write write) {
    try {
        write();
    } catch (...) {
        writer.reset();
        if (out_path != "-") std::remove(out_path.c_str());
        throw;
    }
}

// Signed, floating-point and wide samples shown scaled: the first 3
// channels of an RGB pixel or the first 1 of any other, between the image's smallest and
// largest value (NaN shown as 0), at 16 bits, or 8 for 8-bit samples.
void WriteScaled(pavrot::File &f, const std::string &path, const std::string &out_path) {
    const TIFFGeometry g = f.geometry();
    const uint16_t spp = g.samples_per_pixel;
    const uint16_t channels = f.dir().photometric == 2 && spp >= 3 ? 3 : 1;
    if (channels != spp)
        PrintMessage(path, "note: showing the first " + std::to_string(channels) + " of " +
                               std::to_string(spp) + " samples per pixel");
    const uint16_t bits = g.bits_per_sample, format = g.sample_format;
    if ((format == 3 && bits != 16 && bits != 24 && bits != 32 && bits != 64) ||
        (format != 3 && bits % 8 != 0))
        throw ToolError(path, "BitsPerSample " + std::to_string(bits) + " with SampleFormat " +
                                  std::to_string(format) + " cannot be shown");
    double low = std::numeric_limits<double>::infinity(), high = -low;
    {
        StoredRows rows(f);
        for (uint32_t r = 0; r < g.length; r++) {
            const uint8_t *row = rows.get(r);
            for (uint32_t x = 0; x < g.width; x++)
                for (uint16_t c = 0; c < channels; c++) {
                    const double v = ValueAt(row, rows.index(x, c), bits, format);
                    if (std::isnan(v)) continue;
                    low = std::min(low, v);
                    high = std::max(high, v);
                }
        }
    }
    if (!(low <= high)) low = high = 0; // nothing but NaN
    PrintMessage(path, "note: scaled from " + Number(low) + " to " + Number(high));
    OutputLayout wanted;
    wanted.kind = channels == 3 ? PixelKind::RGB : PixelKind::Gray;
    wanted.depth = bits == 8 ? 8 : 16;
    wanted.width = g.width;
    wanted.height = g.length;
    const OutputLayout out = LayoutForFormat(out_path, wanted);
    std::unique_ptr<ImageWriter> writer = OpenImageWriter(out_path, out);
    const double top = static_cast<double>((1u << out.depth) - 1);
    WriteOrRemove(writer, out_path, [&] {
        StoredRows rows(f);
        std::vector<uint16_t> line(size_t{g.width} * ChannelsOf(out.kind));
        for (uint32_t r = 0; r < g.length; r++) {
            const uint8_t *row = rows.get(r);
            for (uint32_t x = 0; x < g.width; x++)
                for (int c = 0; c < ChannelsOf(out.kind); c++) {
                    const double v =
                        ValueAt(row, rows.index(x, static_cast<uint16_t>(c < channels ? c : 0)),
                                bits, format);
                    double t = high > low ? (v - low) / (high - low) : 0;
                    if (std::isnan(v)) t = 0;
                    line[size_t{x} * ChannelsOf(out.kind) + c] =
                        static_cast<uint16_t>(std::lround(std::clamp(t, 0.0, 1.0) * top));
                }
            writer->row(line);
        }
        writer->finish();
    });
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
           "a PNG, with the ColorMap's 16-bit entries rounded to 8 bits.  Signed,\n"
           "floating-point and wider samples are scaled between the image's smallest and\n"
           "largest value (stated on standard error; NaN shows as 0), their first 3 or 1\n"
           "samples per pixel.\n"
           "\n"
           "  -d N   the directory to convert, counted from 0\n"
           "  --raw  write the samples as they are: integers of 8 or 16 bits to a .pam,\n"
           "         32-bit floats of 1 or 3 channels to a .pfm\n";
}

int Convert(Args &args) {
    args.parse({"--raw"}, {"-d"});
    const long index = args.number("-d", 0, INT16_MAX, 0);
    const auto &operands = args.operands();
    if (operands.size() != 2) throw UsageError("convert takes a TIFF file and an output file");
    const std::string &path = operands[0], &out_path = operands[1];
    CurrentFile current(path);
    pavrot::File f = pavrot::File::wide(path, "r", PAVROT_OPEN_YCBCR_RGB);
    if (index != 0) f.set_directory(static_cast<uint16_t>(index));
    if (args.has("--raw")) {
        WriteRaw(f, path, out_path);
        return kExitOk;
    }
    if (NeedsScaling(f.geometry())) {
        WriteScaled(f, path, out_path);
        return kExitOk;
    }
    const Shown shown = Understand(f, path);
    const OutputLayout out = LayoutForFormat(out_path, shown.layout);
    std::unique_ptr<ImageWriter> writer = OpenImageWriter(out_path, out);
    SampleRows rows(f);
    std::vector<uint32_t> in;
    std::vector<uint16_t> row;
    WriteOrRemove(writer, out_path, [&] {
        for (uint32_t r = 0; r < out.height; r++) {
            rows.get(r, in);
            ShowRow(shown, f.bits(), out, in, row);
            writer->row(row);
        }
        writer->finish();
    });
    return kExitOk;
}

} // namespace tool
