// image.cpp - reading PNG and Netpbm images, writing them row by row; PNG work is libspng's.
#include "image.h"

#include <spng.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tool.h"

namespace tool {

namespace {

// Only the letters of s are lowered, so the suffix must be given in lower case: "scan.PNG" matches
// ".png", but a suffix written ".PNG" could match nothing.
bool EndsWith(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    // Without this test s.size() - n would wrap round for a name shorter than the suffix.
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

constexpr uint64_t kMaxSide = PAVROT_MAX_WIDE_ROW + 1;

// Refuses, before anything is allocated for the pixels, an image that the
// library could not hold as a TIFF.  The tool writes through the wide
// interface: sides of up to 2^31 - 1 pixels, rows of up to 2^31 - 1 bytes.
void CheckLimits(const std::string &path, uint64_t width, uint64_t height, uint64_t row_bytes,
                 uint64_t channels) {
    // Once both sides are within bounds, the row_bytes * height that the readers compute after
    // this call stays below 2^62 and cannot wrap a 64-bit size_t.
    if (width == 0 || height == 0) throw ToolError(path, "the image has no pixels");
    if (width > kMaxSide)
        throw ToolError(path, "the image is " + std::to_string(width) +
                                  " pixels wide; a TIFF of this tool is at most " +
                                  std::to_string(kMaxSide));
    if (height > kMaxSide)
        throw ToolError(path, "the image is " + std::to_string(height) +
                                  " rows long; a TIFF of this tool has at most " +
                                  std::to_string(kMaxSide));
    if (channels > PAVROT_MAX_SAMPLES)
        throw ToolError(path, "the image has " + std::to_string(channels) +
                                  " samples per pixel; the library holds at most " +
                                  std::to_string(PAVROT_MAX_SAMPLES));
    // A width within bounds can still give too long a row: 1,000,000,000 pixels of 16-bit RGB take
    // 6,000,000,000 bytes.
    if (row_bytes > kMaxSide)
        throw ToolError(path, "a row of the image is " + std::to_string(row_bytes) +
                                  " bytes; the library's rows hold at most " +
                                  std::to_string(kMaxSide));
}

// Loads the whole file at once, since both decoders work on memory. An empty file gives an empty
// vector, which ReadImage then refuses by its size checks.
std::vector<uint8_t> ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError(path, std::string("cannot open: ") + std::strerror(errno));
    // The extra parentheses round the first argument keep this line from being parsed as a
    // function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) throw ToolError(path, "cannot read the file");
    return bytes;
}

// Stores sample value v (depth bits) as sample i of a packed row.
void PutSample(uint8_t *row, size_t i, uint16_t depth, uint32_t v) {
    // The value must already fit in depth bits. Depths 8 and 16 overwrite their bytes, but smaller
    // depths only OR bits in, so the row has to be zeroed beforehand and too large a value would
    // spill into neighbouring samples.
    switch (depth) {
    case 8:
        row[i] = static_cast<uint8_t>(v);
        return;
    case 16: {
        uint16_t s = static_cast<uint16_t>(v);
        // Copying the bytes keeps the host's byte order and works whatever the alignment of the
        // row.
        std::memcpy(row + 2 * i, &s, 2);
        return;
    }
    default: {
        // The first sample takes the highest bits. For depth 2 and i = 5, bit is 10 and shift is 8
        // - 2 - 2 = 4, so a value of 3 sets 0x30 in byte 1.
        size_t bit = i * depth;
        unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
        row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (v << shift));
        return;
    }
    }
}

// Ties a libspng context to a scope, so that it is freed when a reader or writer throws halfway.
// The constructor can leave ctx null, and users test it before their first call. Copying is
// deleted because two owners would free the same context.
struct SpngContext {
    spng_ctx *ctx;
    explicit SpngContext(int flags) : ctx(spng_ctx_new(flags)) {}
    ~SpngContext() { spng_ctx_free(ctx); }
    SpngContext(const SpngContext &) = delete;
    SpngContext &operator=(const SpngContext &) = delete;
};

// Takes the layout from the header, checks it, and only then allocates and decodes. The palette
// and transparency chunks are asked for after the pixels.
Raster ReadPng(const std::string &path, const std::vector<uint8_t> &bytes) {
    SpngContext png(0);
    if (png.ctx == nullptr) throw ToolError(path, "out of memory");
    // Builds the exception without throwing it, so each call site shows its own throw.
    auto fail = [&](int e) { return ToolError(path, std::string("PNG: ") + spng_strerror(e)); };
    // libspng reads from this buffer rather than from a copy, so bytes has to outlive the context.
    if (int e = spng_set_png_buffer(png.ctx, bytes.data(), bytes.size())) throw fail(e);
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(png.ctx, &ihdr)) throw fail(e);
    Raster r;
    r.width = ihdr.width;
    r.height = ihdr.height;
    r.depth = ihdr.bit_depth;
    // Grayscale types leave photometric at its default of 1. The default branch is truecolour with
    // alpha.
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
        r.channels = 1;
        break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
        r.channels = 3;
        r.photometric = 2;
        break;
    case SPNG_COLOR_TYPE_INDEXED:
        r.channels = 1;
        r.photometric = 3;
        break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        r.channels = 2;
        r.alpha = true;
        break;
    default:
        r.channels = 4;
        r.photometric = 2;
        r.alpha = true;
        break;
    }
    CheckLimits(path, r.width, r.height, r.row_bytes(), r.channels);
    size_t size = 0;
    if (int e = spng_decoded_image_size(png.ctx, SPNG_FMT_PNG, &size)) throw fail(e);
    // Raster::row() finds rows by multiplying row_bytes(), so the decoder's layout has to agree
    // exactly. A 1-bit gray image 10 pixels wide and 3 rows long must give 2 * 3 = 6 bytes.
    if (size != r.row_bytes() * r.height) throw ToolError(path, "PNG: unexpected decoded size");
    r.pixels.resize(size);
    // SPNG_FMT_PNG keeps the file's own channels and depth and hands out 16-bit samples in host
    // order, which is the form Raster promises.
    if (int e = spng_decode_image(png.ctx, r.pixels.data(), size, SPNG_FMT_PNG, 0)) throw fail(e);
    // Pixels of an indexed image are left as indexes, so the palette entries must keep their
    // order.
    if (r.photometric == 3) {
        spng_plte plte{};
        if (int e = spng_get_plte(png.ctx, &plte)) throw fail(e);
        for (uint32_t i = 0; i < plte.n_entries; i++)
            r.palette.push_back({plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
    }
    spng_trns trns{};
    // Zero means that the chunk is present. An error code here is the ordinary case of an image
    // without one, so it is not thrown.
    if (spng_get_trns(png.ctx, &trns) == 0)
        PrintMessage(path, "warning: the PNG's transparency chunk (tRNS) is not kept");
    return r;
}

// The header and samples of a Netpbm file.
class PnmReader {
  public:
    // Only references are kept, so the path and the bytes must outlive the reader.
    PnmReader(const std::string &path, const std::vector<uint8_t> &bytes)
        : path_(path), b_(bytes) {}

    // The caller must have checked that the second byte exists and is '1' to '7', as ReadImage
    // does. Kinds '1' to '3' hold samples as text, '4' to '6' as raw bytes, and '7' is PAM. pos_
    // is the single read position which the helpers below move forward.
    Raster read() {
        char kind = static_cast<char>(b_[1]);
        pos_ = 2;
        Raster r;
        // A PBM header has no maxval, so this 1 stands for it and leads to a depth of 1 below.
        uint32_t maxval = 1;
        uint32_t channels = 1;
        std::string tupltype;
        if (kind == '7') {
            ReadPamHeader(&r.width, &r.height, &channels, &maxval, &tupltype);
        } else {
            r.width = Number("width");
            r.height = Number("height");
            if (kind != '1' && kind != '4') maxval = Number("maxval");
            if (kind == '3' || kind == '6') channels = 3;
            // One whitespace character ends the header of a raw file.
            if (kind >= '4') pos_++;
        }
        if (maxval < 1 || maxval > 65535)
            throw ToolError(path_,
                            "Netpbm: maxval " + std::to_string(maxval) + " is not from 1 to 65535");
        bool bilevel_pbm = kind == '1' || kind == '4';
        if (kind == '7') {
            // Alpha is recognised by the end of the tuple type, as in RGB_ALPHA. If the header
            // names no type, 2 or 4 channels are taken to include alpha.
            bool alpha =
                tupltype.size() > 6 && tupltype.compare(tupltype.size() - 6, 6, "_ALPHA") == 0;
            r.alpha = alpha || (tupltype.empty() && (channels == 2 || channels == 4));
            if (channels < 1 || channels > 4)
                throw ToolError(path_, "Netpbm: a PAM of depth " + std::to_string(channels) +
                                           " has no TIFF counterpart (1 to 4 samples)");
        }
        // Nothing is lost in narrowing: a PAM's depth was limited to 4 just above, and the other
        // kinds have 1 or 3 channels.
        r.channels = static_cast<uint16_t>(channels);
        // In a PBM 1 means black, hence 0 (WhiteIsZero). A PAM with maxval 1 has 1 as white and
        // gets photometric 1.
        r.photometric = bilevel_pbm ? 0 : (channels >= 3 ? 2 : 1);
        // Only a maxval of exactly 1, 3 or 15 gives a packed depth. A maxval of 7 is stored in 8
        // bits and one of 1000 in 16, and max_value then records the true top value for whoever
        // scales the samples.
        r.depth = maxval == 1 ? 1 : maxval == 3 ? 2 : maxval == 15 ? 4 : maxval <= 255 ? 8 : 16;
        if (maxval != (1u << r.depth) - 1) r.max_value = maxval;
        CheckLimits(path_, r.width, r.height, r.row_bytes(), r.channels);
        // The zero fill is needed, because PutSample only sets bits in packed rows.
        r.pixels.assign(r.row_bytes() * r.height, 0);

        size_t per_row = size_t{r.width} * channels;
        // Raw PBM rows are already packed from the highest bit and start on a byte, exactly as in
        // Raster, so they are copied in one piece. A row 10 pixels wide takes 2 bytes in both.
        if (kind == '4') {
            size_t n = (size_t{r.width} + 7) / 8 * r.height;
            if (b_.size() - pos_ < n) throw Truncated();
            std::memcpy(r.pixels.data(), b_.data() + pos_, n);
            return r;
        }
        for (uint32_t y = 0; y < r.height; y++) {
            uint8_t *row = r.pixels.data() + y * r.row_bytes();
            for (size_t i = 0; i < per_row; i++) {
                uint32_t v;
                // Digits of a plain PBM may touch: "101" is three samples, which Number would read
                // as one hundred and one.
                if (kind == '1')
                    v = Bit();
                else if (kind <= '3')
                    v = Number("sample");
                else if (maxval < 256)
                    v = Byte();
                else
                    v = (Byte() << 8) | Byte();
                // This also upholds PutSample's condition, since a value up to maxval fits in the
                // chosen depth.
                if (v > maxval)
                    throw ToolError(path_, "Netpbm: sample " + std::to_string(v) +
                                               " is above maxval " + std::to_string(maxval));
                PutSample(row, i, r.depth, v);
            }
        }
        return r;
    }

  private:
    ToolError Truncated() const { return ToolError(path_, "Netpbm: the file ends early"); }

    void SkipSpace() {
        while (pos_ < b_.size()) {
            // A comment is skipped up to its newline, which the next pass then takes as white
            // space.
            if (b_[pos_] == '#') {
                while (pos_ < b_.size() && b_[pos_] != '\n')
                    pos_++;
            } else if (std::strchr(" \t\r\n\v\f", b_[pos_]) != nullptr && b_[pos_] != 0) {
                // The test for 0 in the condition above matters because strchr also finds the
                // string's terminator; without it zero bytes would count as white space.
                pos_++;
            } else {
                break;
            }
        }
    }
    // Reads an unsigned decimal after any white space and comments, leaving pos_ on the first
    // character after the digits.
    uint32_t Number(const char *what) {
        SkipSpace();
        uint64_t v = 0;
        size_t start = pos_;
        // The loop stops as soon as v passes 32 bits, so the 64-bit v cannot overflow however many
        // digits follow. 4294967296 ends up in the "too large" error.
        while (pos_ < b_.size() && b_[pos_] >= '0' && b_[pos_] <= '9' && v <= 0xFFFFFFFFu)
            v = v * 10 + (b_[pos_++] - '0');
        if (pos_ == start) {
            if (pos_ >= b_.size()) throw Truncated();
            throw ToolError(path_, std::string("Netpbm: the ") + what + " is not a number");
        }
        if (v > 0xFFFFFFFFu)
            throw ToolError(path_, std::string("Netpbm: the ") + what + " is too large");
        return static_cast<uint32_t>(v);
    }
    uint32_t Bit() {
        SkipSpace();
        if (pos_ >= b_.size()) throw Truncated();
        char c = static_cast<char>(b_[pos_++]);
        if (c != '0' && c != '1') throw ToolError(path_, "Netpbm: a PBM sample is not 0 or 1");
        return static_cast<uint32_t>(c - '0');
    }
    uint32_t Byte() {
        if (pos_ >= b_.size()) throw Truncated();
        return b_[pos_++];
    }
    // Returns an empty string at the end of the data or at a zero byte, which strchr matches as
    // its terminator. ReadPamHeader takes an empty key as a file that ends early.
    std::string Word() {
        SkipSpace();
        std::string w;
        while (pos_ < b_.size() && std::strchr(" \t\r\n\v\f", b_[pos_]) == nullptr)
            w += static_cast<char>(b_[pos_++]);
        return w;
    }
    // Accepts the header lines in any order, the last one winning if a key is repeated. Fields
    // that do not appear stay 0, and read() or CheckLimits then refuses them.
    void ReadPamHeader(uint32_t *width, uint32_t *height, uint32_t *depth, uint32_t *maxval,
                       std::string *tupltype) {
        *width = *height = *depth = *maxval = 0;
        for (;;) {
            std::string key = Word();
            if (key.empty()) throw Truncated();
            if (key == "ENDHDR") break;
            if (key == "WIDTH")
                *width = Number("width");
            else if (key == "HEIGHT")
                *height = Number("height");
            else if (key == "DEPTH")
                *depth = Number("depth");
            else if (key == "MAXVAL")
                *maxval = Number("maxval");
            else if (key == "TUPLTYPE")
                *tupltype = Word();
            else
                throw ToolError(path_, "Netpbm: unknown PAM header line " + key);
        }
        // ENDHDR ends its line.
        while (pos_ < b_.size() && b_[pos_] != '\n')
            pos_++;
        // Steps over the newline, so that pos_ stands on the first sample byte.
        pos_++;
    }

    const std::string &path_;
    const std::vector<uint8_t> &b_;
    size_t pos_ = 0;
};

// Gives the largest value of a depth: 1 for 1, 255 for 8, 4095 for 12. The depth must be below 32
// for the shift to be defined.
uint32_t Mask(uint16_t depth) {
    return (uint32_t{1} << depth) - 1;
}

// Owns an output file, or borrows standard output for "-". Write errors are only remembered, and
// close() turns them into an exception, so output counts as written only after close() returns.
class FileOut {
  public:
    explicit FileOut(const std::string &path) : path_(path) {
        if (path == "-") {
            f_ = stdout;
        } else {
            f_ = std::fopen(path.c_str(), "wb");
            if (f_ == nullptr)
                throw ToolError(path, std::string("cannot create: ") + std::strerror(errno));
        }
    }
    ~FileOut() {
        // Reached with an open file only when close() was not called, as when an exception unwinds
        // a writer. Errors are ignored here, as a destructor must not throw.
        if (f_ != nullptr && f_ != stdout) std::fclose(f_);
    }
    FileOut(const FileOut &) = delete;
    FileOut &operator=(const FileOut &) = delete;
    FILE *get() { return f_; }
    void write(const void *p, size_t n) {
        if (n != 0 && std::fwrite(p, 1, n, f_) != n) failed_ = true;
    }
    void close() {
        bool ok = !failed_ && std::fflush(f_) == 0 && !std::ferror(f_);
        // fclose stands before ok in the expression, so the file is closed even after an earlier
        // failure. Standard output is flushed but left open.
        if (f_ != stdout) ok = std::fclose(f_) == 0 && ok;
        // Cleared before the throw below, so that the destructor does not close the file a second
        // time.
        f_ = nullptr;
        if (!ok) throw ToolError(path_, std::string("cannot write: ") + std::strerror(errno));
    }

  private:
    std::string path_;
    FILE *f_ = nullptr;
    bool failed_ = false;
};

// The constructor writes the header and starts the encoder, each row() encodes one row, and
// finish() closes the file. The layout must already be one that PNG allows, as LayoutForFormat
// returns it.
class PngWriter : public ImageWriter {
  public:
    PngWriter(const std::string &path, const OutputLayout &layout)
        : path_(path), layout_(layout), out_(path), png_(SPNG_CTX_ENCODER) {
        if (png_.ctx == nullptr) throw ToolError(path, "out of memory");
        Check(spng_set_png_file(png_.ctx, out_.get()));
        spng_ihdr ihdr{};
        ihdr.width = layout.width;
        ihdr.height = layout.height;
        ihdr.bit_depth = static_cast<uint8_t>(layout.depth);
        switch (layout.kind) {
        case PixelKind::Gray:
            ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
            break;
        case PixelKind::GrayAlpha:
            ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
            break;
        case PixelKind::RGB:
            ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
            break;
        case PixelKind::RGBA:
            ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
            break;
        case PixelKind::Palette:
            ihdr.color_type = SPNG_COLOR_TYPE_INDEXED;
            break;
        }
        Check(spng_set_ihdr(png_.ctx, &ihdr));
        // An indexed PNG needs its palette before the image data, so it is set before encoding
        // starts.
        if (layout.kind == PixelKind::Palette) {
            spng_plte plte{};
            plte.n_entries = static_cast<uint32_t>(layout.palette.size());
            for (size_t i = 0; i < layout.palette.size(); i++) {
                plte.entries[i].red = layout.palette[i][0];
                plte.entries[i].green = layout.palette[i][1];
                plte.entries[i].blue = layout.palette[i][2];
            }
            Check(spng_set_plte(png_.ctx, &plte));
        }
        // Progressive mode lets rows come one at a time, without the whole image in memory. With
        // the finalize flag libspng ends the PNG by itself after the last row, so finish() has
        // only the file to close.
        Check(spng_encode_image(png_.ctx, nullptr, 0, SPNG_FMT_PNG,
                                SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
        row_.resize((size_t{layout.width} * ChannelsOf(layout.kind) * layout.depth + 7) / 8);
    }
    void row(const std::vector<uint16_t> &samples) override {
        // The buffer is reused from row to row, and the bits of the previous row would otherwise
        // remain under PutSample's OR.
        std::fill(row_.begin(), row_.end(), 0);
        for (size_t i = 0; i < samples.size(); i++)
            PutSample(row_.data(), i, layout_.depth, samples[i]);
        int e = spng_encode_row(png_.ctx, row_.data(), row_.size());
        // libspng answers the last row with SPNG_EOI, which is success here and not an error.
        if (e != 0 && e != SPNG_EOI) Check(e);
    }
    void finish() override { out_.close(); }

  private:
    void Check(int e) {
        if (e != 0) throw ToolError(path_, std::string("PNG: ") + spng_strerror(e));
    }
    std::string path_;
    OutputLayout layout_;
    // Declared before png_, so the file is open when the encoder is set up and is closed only
    // after the encoder has been freed.
    FileOut out_;
    SpngContext png_;
    std::vector<uint8_t> row_;
};

// Writes the text header on construction and then raw samples, row by row. It relies on
// LayoutForFormat having matched the layout to the format and does not check it again.
class PnmWriter : public ImageWriter {
  public:
    enum Kind { Pbm, Pgm, Ppm, Pam };
    PnmWriter(const std::string &path, const OutputLayout &layout, Kind kind)
        : layout_(layout), kind_(kind), out_(path) {
        uint32_t maxval = Mask(layout.depth);
        std::string header;
        auto dims = std::to_string(layout.width) + " " + std::to_string(layout.height) + "\n";
        switch (kind) {
        case Pbm:
            header = "P4\n" + dims;
            break;
        case Pgm:
            header = "P5\n" + dims + std::to_string(maxval) + "\n";
            break;
        case Ppm:
            header = "P6\n" + dims + std::to_string(maxval) + "\n";
            break;
        case Pam: {
            const char *tuple = layout.kind == PixelKind::Gray        ? "GRAYSCALE"
                                : layout.kind == PixelKind::GrayAlpha ? "GRAYSCALE_ALPHA"
                                : layout.kind == PixelKind::RGB       ? "RGB"
                                                                      : "RGB_ALPHA";
            // In a PAM 1 is white under this type too, so row() writes 1-bit samples unchanged,
            // one per byte; only Pbm packs and inverts them.
            if (layout.kind == PixelKind::Gray && layout.depth == 1) tuple = "BLACKANDWHITE";
            header = "P7\nWIDTH " + std::to_string(layout.width) + "\nHEIGHT " +
                     std::to_string(layout.height) + "\nDEPTH " +
                     std::to_string(ChannelsOf(layout.kind)) + "\nMAXVAL " +
                     std::to_string(maxval) + "\nTUPLTYPE " + tuple + "\nENDHDR\n";
            break;
        }
        }
        out_.write(header.data(), header.size());
    }
    void row(const std::vector<uint16_t> &samples) override {
        bytes_.clear();
        // PBM counts 1 as black while a gray sample of 0 is black, so bits are set for zero
        // samples. The row 0, 1, 1, 0 becomes 0x90, with the unused low bits left 0.
        if (kind_ == Pbm) {
            bytes_.assign((samples.size() + 7) / 8, 0);
            for (size_t i = 0; i < samples.size(); i++)
                if (samples[i] == 0)
                    bytes_[i / 8] = static_cast<uint8_t>(bytes_[i / 8] | (0x80 >> (i % 8)));
        } else if (layout_.depth <= 8) {
            for (uint16_t s : samples)
                bytes_.push_back(static_cast<uint8_t>(s));
        } else {
            // Netpbm stores two-byte samples with the high byte first, whatever the host's order.
            for (uint16_t s : samples) {
                bytes_.push_back(static_cast<uint8_t>(s >> 8));
                bytes_.push_back(static_cast<uint8_t>(s));
            }
        }
        out_.write(bytes_.data(), bytes_.size());
    }
    void finish() override { out_.close(); }

  private:
    OutputLayout layout_;
    Kind kind_;
    FileOut out_;
    std::vector<uint8_t> bytes_;
};

// Words for LayoutForFormat's refusals. Gray names its depth because a .pbm refuses gray images by
// depth alone.
std::string Describe(const OutputLayout &l) {
    switch (l.kind) {
    case PixelKind::Gray:
        return std::to_string(l.depth) + "-bit gray";
    case PixelKind::GrayAlpha:
        return "gray with alpha";
    case PixelKind::RGB:
        return "RGB";
    case PixelKind::RGBA:
        return "RGB with alpha";
    case PixelKind::Palette:
        return "a palette image";
    }
    return "";
}

} // namespace

int ChannelsOf(PixelKind kind) {
    switch (kind) {
    case PixelKind::Gray:
    case PixelKind::Palette:
        // A palette pixel is one index; its three colours are in the palette.
        return 1;
    case PixelKind::GrayAlpha:
        return 2;
    case PixelKind::RGB:
        return 3;
    case PixelKind::RGBA:
        return 4;
    }
    return 1;
}

Raster ReadImage(const std::string &path) {
    std::vector<uint8_t> bytes = ReadBytes(path);
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The size is tested first, so that short files are not read past their end. The Netpbm test
    // below likewise secures the two bytes that PnmReader looks at.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPng, 8) == 0) return ReadPng(path, bytes);
    if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7')
        return PnmReader(path, bytes).read();
    throw ToolError(path, "neither a PNG nor a Netpbm image");
}

// Changes only the description. The caller must convert the samples to the returned kind and depth
// before giving them to a writer.
OutputLayout LayoutForFormat(const std::string &path, const OutputLayout &wanted) {
    OutputLayout l = wanted;
    auto refuse = [&](const std::string &why) {
        return ToolError(path, why + "; this image is " + Describe(wanted));
    };
    auto to_rgb = [&] {
        // This must come before kind changes, as it tests the old kind. Palette entries have 8
        // bits per colour, so the depth of the indexes no longer applies.
        if (l.kind == PixelKind::Palette) l.depth = 8;
        l.kind = l.kind == PixelKind::GrayAlpha ? PixelKind::RGBA : PixelKind::RGB;
        l.palette.clear();
    };
    if (path == "-" || EndsWith(path, ".pam")) {
        if (l.kind == PixelKind::Palette) to_rgb();
    } else if (EndsWith(path, ".pbm")) {
        if (l.kind != PixelKind::Gray || l.depth != 1)
            throw refuse("a .pbm holds 1-bit gray images only (use .pgm, .ppm, .pam or .png)");
    } else if (EndsWith(path, ".pgm")) {
        if (l.kind != PixelKind::Gray)
            throw refuse("a .pgm holds gray images only (use .ppm, .pam or .png)");
    } else if (EndsWith(path, ".ppm")) {
        if (l.kind == PixelKind::GrayAlpha || l.kind == PixelKind::RGBA)
            throw refuse("a .ppm has no alpha (use .pam or .png)");
        if (l.kind != PixelKind::RGB) to_rgb();
    } else if (EndsWith(path, ".png")) {
        if (l.kind == PixelKind::Palette) {
            // PNG allows indexes of 1, 2, 4 or 8 bits, so a depth of 3 becomes 8.
            if (l.depth != 1 && l.depth != 2 && l.depth != 4) l.depth = 8;
        } else if (l.kind == PixelKind::Gray) {
            // Gray goes up to the next depth PNG has: 3 to 4, 6 to 8, 12 to 16. Depths 1, 2, 4, 8
            // and 16 stay as they are.
            if (l.depth == 3)
                l.depth = 4;
            else if (l.depth > 4 && l.depth < 8)
                l.depth = 8;
            else if (l.depth > 8 && l.depth < 16)
                l.depth = 16;
        } else {
            l.depth = l.depth <= 8 ? 8 : 16;
        }
    } else {
        throw UsageError("cannot tell the format of " + path +
                         " (use .png, .pbm, .pgm, .ppm, .pam, or - for PAM on standard output)");
    }
    return l;
}

std::unique_ptr<ImageWriter> OpenImageWriter(const std::string &path, const OutputLayout &layout) {
    if (path == "-" || EndsWith(path, ".pam"))
        return std::make_unique<PnmWriter>(path, layout, PnmWriter::Pam);
    if (EndsWith(path, ".pbm")) return std::make_unique<PnmWriter>(path, layout, PnmWriter::Pbm);
    if (EndsWith(path, ".pgm")) return std::make_unique<PnmWriter>(path, layout, PnmWriter::Pgm);
    if (EndsWith(path, ".ppm")) return std::make_unique<PnmWriter>(path, layout, PnmWriter::Ppm);
    // Names with any other ending arrive here too. It is LayoutForFormat that rejects unknown
    // extensions, so it has to be called first.
    return std::make_unique<PngWriter>(path, layout);
}

} // namespace tool
