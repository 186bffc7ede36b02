// tool_test.cpp - the pavrot tool end to end: exit status, standard output and error, files
// written.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "pavrot.hpp"
#include "sample_images.h"
#include "temp_files.h"
#include "tiff_builder.h"
#include "tool.h"
#include "written_file.h"

// Runs the tool's executable as a child process and judges it from outside, by exit status,
// captured output and the files it leaves. A test takes a corpus image or writes an input with
// TiffBuilder, a Netpbm header or libspng, passes the command line to Tool, then reads the result
// back and compares it with reference rows, hand-computed values or the original input. Status 0
// stands for success, 1 for a file that could not be handled and 2 for a bad command line. Helpers
// that return a value check with EXPECT, because gtest's ASSERT needs a void function; tests use
// ASSERT where later steps index into a result. Round trips run create first, then check or info,
// then convert, all on the same file.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// What one run of the tool left. The status stays -1 when the child could not be started or did
// not exit by itself, so such a run matches none of the 0, 1 and 2 the tests expect.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Copies by range rather than as a C string, so NUL bytes survive and binary pixel data can be
// compared as text.
std::string Text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Runs the tool with the arguments, standard output and error into files.
Outcome Tool(const std::vector<std::string> &args) {
    // Both captured streams belong to this call alone; the folder stays in scope until their
    // contents have been copied into the Outcome.
    TempDir scratch;
    // Files are used instead of pipes: the parent reads only after the child has ended, and a
    // child with much to say would block forever on a full pipe that no one empties.
    const std::string out = scratch.path("stdout"), err = scratch.path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives end of file at once, so a run can never hang waiting for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // By convention argv[0] is the program itself, so the arguments proper start at index 1. The
    // list must be complete before pointers into it are taken below: growing the vector later
    // would move the strings and leave those pointers dangling.
    std::vector<std::string> argv_strings = {PAVROT_TOOL_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_strings)
        argv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    Outcome run;
    // posix_spawn returns 0 on success and an error number otherwise, without using errno. The
    // null attributes mean defaults, and environ hands the child this process's own environment.
    if (posix_spawn(&pid, PAVROT_TOOL_PATH, &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        // A child ended by a signal has no exit status. Leaving -1 in place makes a crash fail
        // even the tests that expect the tool to refuse something with 1 or 2.
        if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
            run.status = WEXITSTATUS(wstatus);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only now, after waitpid, when the child can write no more.
    run.out = Text(ReadWholeFile(out));
    run.err = Text(ReadWholeFile(err));
    return run;
}

// The whole outcome as one text, for the message of a failed check: without it a wrong status
// would hide the tool's own explanation.
std::string Show(const Outcome &r) {
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::string Corpus(const std::string &name) {
    return TestDataPath("corpus/" + name);
}

// The expected rows of one directory, named after the image and the directory number: directory 2
// of a.tif is in corpus/ref/a.tif.2.raw. Rows are packed as stored, so 1-bit and 4-bit samples
// still share bytes.
std::vector<uint8_t> Reference(const std::string &name, int dir) {
    return ReadWholeFile(TestDataPath("corpus/ref/" + name + "." + std::to_string(dir) + ".raw"));
}

// A decoded PNG in the form the comparisons need: header, packed rows and palette. The palette
// stays empty for an image without a PLTE chunk.
struct Png {
    spng_ihdr ihdr{};
    std::vector<uint8_t> pixels; // rows as PNG holds them, 16-bit samples in host order
    std::vector<std::array<uint8_t, 3>> palette;
    // Bytes in one packed row, rounded up to a whole byte. A 4-bit palette image 13 pixels wide
    // gives (13 * 1 * 4 + 7) / 8 = 7 bytes, the last one half used.
    size_t row_bytes() const {
        // Indexed by the PNG colour type: 0 gray, 2 truecolour, 3 indexed, 4 gray with alpha, 6
        // truecolour with alpha. PNG defines no types 1 and 5, hence the zeros.
        static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
        return (size_t{ihdr.width} * channels[ihdr.color_type] * ihdr.bit_depth + 7) / 8;
    }
};

// Decodes a PNG through libspng, which the tool's writer is checked against.
Png DecodePng(const std::string &path) {
    // The decoder reads straight from this buffer, so it must stay alive until the context is
    // freed.
    std::vector<uint8_t> bytes = ReadWholeFile(path);
    Png png;
    spng_ctx *ctx = spng_ctx_new(0);
    // Failures are recorded and decoding goes on, since a function returning a Png cannot use
    // ASSERT. The caller then also sees mismatching pixels.
    EXPECT_EQ(spng_set_png_buffer(ctx, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(spng_get_ihdr(ctx, &png.ihdr), 0);
    size_t size = 0;
    // SPNG_FMT_PNG asks for the samples in the file's own layout. Bits stay packed and palette
    // indexes stay indexes, where an RGB format would hide a wrong colour type or depth.
    EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size), 0);
    png.pixels.resize(size);
    EXPECT_EQ(spng_decode_image(ctx, png.pixels.data(), size, SPNG_FMT_PNG, 0), 0);
    spng_plte plte{};
    // A non-zero result is no failure here: an image without a PLTE chunk gives one too, and then
    // the palette is left empty. PNG holds at most 256 entries, which is the size of the array in
    // spng_plte.
    if (spng_get_plte(ctx, &plte) == 0)
        for (uint32_t i = 0; i < plte.n_entries; i++)
            png.palette.push_back(
                {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue});
    spng_ctx_free(ctx);
    return png;
}

// Writes a PNG through libspng, for create to read.
void EncodePng(const std::string &path, uint32_t width, uint32_t height, uint8_t color_type,
               uint8_t depth, const std::vector<uint8_t> &pixels,
               const std::vector<std::array<uint8_t, 3>> &palette = {}) {
    // A void function, so ASSERT may leave it early. That ends only this function, not the calling
    // test. The pixels are expected packed as in PNG, with 16-bit samples in host order.
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    // Makes the encoder collect its output in memory, where spng_get_png_buffer fetches it below.
    // It has to be set before encoding starts.
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.color_type = color_type;
    ihdr.bit_depth = depth;
    ASSERT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
    // An indexed PNG needs its PLTE chunk before the image data, so the palette is set before the
    // encode call. For other colour types the default empty palette skips this.
    if (!palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<uint32_t>(palette.size());
        for (size_t i = 0; i < palette.size(); i++) {
            plte.entries[i].red = palette[i][0];
            plte.entries[i].green = palette[i][1];
            plte.entries[i].blue = palette[i][2];
        }
        ASSERT_EQ(spng_set_plte(ctx, &plte), 0);
    }
    // The size given must be exactly that of the image, or the encoder refuses it.
    // SPNG_ENCODE_FINALIZE also writes the closing IEND chunk, without which the file would be
    // incomplete.
    ASSERT_EQ(
        spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
        0);
    size_t size = 0;
    int error = 0;
    // The buffer now belongs to the caller, not to the context, which is why it is released with
    // free and separately from the context. Its bytes are written to the file before that.
    void *png = spng_get_png_buffer(ctx, &size, &error);
    ASSERT_EQ(error, 0);
    const auto *p = static_cast<const uint8_t *>(png);
    WriteWholeFile(path, std::vector<uint8_t>(p, p + size));
    free(png);
    spng_ctx_free(ctx);
}

// Sample planes stored one after another, interleaved pixel by pixel.
std::vector<uint8_t> Interleave(const std::vector<uint8_t> &planes, size_t count, size_t width,
                                size_t length, size_t sample_bytes) {
    // The result has the size of the input, as samples are only moved. With 3 planes of 2 x 2
    // one-byte samples, the sample of plane 1 at row 1, column 0 is read from (1 * 2 + 1) * 2 + 0
    // = 6 and lands at (1 * 2 + 0) * 3 + 1 = 7, the second byte of the third pixel.
    std::vector<uint8_t> out(planes.size());
    const size_t plane_row = width * sample_bytes;
    // A plane holds length rows, so row y of plane p is row p * length + y of the input. Copying
    // sample_bytes at a time keeps the two bytes of a 16-bit sample together and in their order.
    for (size_t p = 0; p < count; p++)
        for (size_t y = 0; y < length; y++)
            for (size_t x = 0; x < width; x++)
                std::memcpy(&out[(y * width + x) * count * sample_bytes + p * sample_bytes],
                            &planes[(p * length + y) * plane_row + x * sample_bytes], sample_bytes);
    return out;
}

// 1-bit rows with every pixel flipped and the pad bits left clear.
std::vector<uint8_t> InvertBits(const std::vector<uint8_t> &rows, size_t width) {
    // Rows are packed to whole bytes: 100 pixels take 13 bytes, of which the last has 4 bits of
    // image and 4 of padding.
    const size_t row_bytes = (width + 7) / 8;
    std::vector<uint8_t> out(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        out[i] = static_cast<uint8_t>(~rows[i]);
        // Only the last byte of a row can hold padding, and only when the width is no multiple of
        // 8. For 100 pixels the shift leaves 0x0FF0, whose low byte 0xF0 keeps the four image bits
        // and clears the padding that the inversion had set to 1.
        if (i % row_bytes == row_bytes - 1 && width % 8 != 0)
            out[i] = static_cast<uint8_t>(out[i] & (0xFF00 >> (width % 8)));
    }
    return out;
}

// The colour map of one directory as 8-bit RGB, the form in which PNG and PPM hold it. It is read
// through the library, so it serves as the expected value for what the tool writes.
std::vector<std::array<uint8_t, 3>> RoundedColorMap(const std::string &path, int dir) {
    pavrot::File f(path);
    if (dir != 0) f.set_directory(static_cast<uint16_t>(dir));
    uint16_t *map[3] = {nullptr, nullptr, nullptr};
    EXPECT_TRUE(f.get_field(TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]));
    std::vector<std::array<uint8_t, 3>> out;
    // One entry for each value a sample can take: 16 for 4 bits, 256 for 8. The null test keeps a
    // failed get_field to a failed expectation and an empty result. The arrays are read while f is
    // still open.
    for (uint32_t i = 0; map[0] != nullptr && i < (1u << f.bits()); i++) {
        // Scales 0..65535 to 0..255 and rounds to the nearest, as adding 32767 is half the
        // divisor. A value of 128 gives 65407 / 65535 = 0 and 129 gives 65662 / 65535 = 1;
        // multiples of 257 come out exact, such as 771 as 3.
        std::array<uint8_t, 3> e{};
        for (int c = 0; c < 3; c++)
            e[c] = static_cast<uint8_t>((map[c][i] * 255u + 32767u) / 65535u);
        out.push_back(e);
    }
    return out;
}

// ---- convert to PNG, against the reference rows ----

enum class Expect { Same, Inverted, Interleaved };

// One image with the PNG it must become.
struct PngCase {
    const char *file;
    // Passed to -d, and also the number in the reference file's name and in the test's name.
    int dir;
    uint8_t color_type;
    // Bits per sample the PNG must have. Interleaved cases also derive their sample size from it,
    // so they need 8 or 16.
    uint8_t depth;
    // What must be done to the reference rows before they can equal the PNG's: nothing, flipping
    // each bit, or weaving three planes into pixels.
    Expect expect;
};

// Holds no state of its own; it exists to carry the PngCase parameter.
class ConvertToPng : public ::testing::TestWithParam<PngCase> {};

// The reference rows are changed to the PNG's layout rather than the other way round, so the
// decoded pixels are compared exactly as the tool wrote them.
TEST_P(ConvertToPng, DecodesToTheReferenceRows) {
    const PngCase c = GetParam();
    TempDir dir;
    const std::string out = dir.path("out.png");
    Outcome r = Tool({"convert", "-d", std::to_string(c.dir), Corpus(c.file), out});
    // Without a successful run there is no PNG to decode, so the test stops here and shows what
    // the tool said.
    ASSERT_EQ(r.status, 0) << Show(r);
    // The image goes to the named file; standard output is for images only when the output is "-".
    EXPECT_EQ(r.out, "");
    Png png = DecodePng(out);
    EXPECT_EQ(png.ihdr.color_type, c.color_type);
    EXPECT_EQ(png.ihdr.bit_depth, c.depth);
    std::vector<uint8_t> ref = Reference(c.file, c.dir);
    switch (c.expect) {
    case Expect::Same:
        break;
    case Expect::Inverted:
        // In a PNG gray image a 1 bit is white. These reference rows have it the other way round,
        // so each bit is flipped, leaving the padding clear as the PNG has it.
        ref = InvertBits(ref, png.ihdr.width);
        break;
    case Expect::Interleaved:
        // Three planes for R, G and B; a depth of 16 gives 2 bytes per sample. PNG knows no
        // separate planes, so the tool has to weave them as well.
        ref = Interleave(ref, 3, png.ihdr.width, png.ihdr.height, c.depth / 8);
        break;
    }
    EXPECT_EQ(png.pixels.size(), png.row_bytes() * png.ihdr.height);
    // Compared inside EXPECT_TRUE, so a mismatch prints the file's name rather than two whole
    // images of bytes.
    EXPECT_TRUE(png.pixels == ref) << "decoded PNG rows differ from " << c.file;
    // Indexes alone do not fix the colours, so the palette must match too, entry by entry and in
    // length: a 4-bit image must bring 16 entries.
    if (c.color_type == SPNG_COLOR_TYPE_INDEXED) {
        EXPECT_TRUE(png.palette == RoundedColorMap(Corpus(c.file), c.dir));
    }
}

// The table covers each PNG colour type convert is expected to choose here, at the depth the
// samples are stored in. An image with several directories appears once for each directory tested.
// A new row needs its reference file beside the corpus.
const PngCase kPngCases[] = {
    {"gray8_packbits_MM_w7.tif", 0, SPNG_COLOR_TYPE_GRAYSCALE, 8, Expect::Same},
    // Named "gray4", but stored as a 4-bit palette image.
    {"gray4_none_MM_w13.tif", 0, SPNG_COLOR_TYPE_INDEXED, 4, Expect::Same},
    {"gray16_lzw_II_w1001.tif", 0, SPNG_COLOR_TYPE_GRAYSCALE, 16, Expect::Same},
    {"gray16_packbits_MM_w7.tif", 0, SPNG_COLOR_TYPE_GRAYSCALE, 16, Expect::Same},
    {"bilevel_packbits_MM_w100.tif", 0, SPNG_COLOR_TYPE_GRAYSCALE, 1, Expect::Same},
    {"bilevelwiz_packbits_MM_w203.tif", 0, SPNG_COLOR_TYPE_GRAYSCALE, 1, Expect::Inverted},
    {"rgb8_lzw_II_w1001.tif", 0, SPNG_COLOR_TYPE_TRUECOLOR, 8, Expect::Same},
    {"rgb16_lzw_MM_w100.tif", 0, SPNG_COLOR_TYPE_TRUECOLOR, 16, Expect::Same},
    {"rgba8_packbits_MM_w7.tif", 0, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, Expect::Same},
    {"pal4_packbits_II_w13.tif", 0, SPNG_COLOR_TYPE_INDEXED, 4, Expect::Same},
    {"pal8_lzw_MM_w257.tif", 0, SPNG_COLOR_TYPE_INDEXED, 8, Expect::Same},
    {"derived_fillorder2_bilevel_none_MM_w7.tif", 0, SPNG_COLOR_TYPE_GRAYSCALE, 1, Expect::Same},
    {"derived_planar2_rgb16_none_MM_w333.tif", 0, SPNG_COLOR_TYPE_TRUECOLOR, 16,
     Expect::Interleaved},
    {"multi3_bilevel_pal8_gray16_MM.tif", 1, SPNG_COLOR_TYPE_INDEXED, 8, Expect::Same},
    {"multi3_bilevel_pal8_gray16_MM.tif", 2, SPNG_COLOR_TYPE_GRAYSCALE, 16, Expect::Same},
};

INSTANTIATE_TEST_SUITE_P(Corpus, ConvertToPng, ::testing::ValuesIn(kPngCases),
                         [](const ::testing::TestParamInfo<PngCase> &p) {
                             // gtest takes only letters, digits and underscores in a test name,
                             // and each name must be unique. The last four characters, ".tif", are
                             // dropped and the directory added: the two rows of the
                             // three-directory file end in _d1 and _d2, where the file name alone
                             // would clash.
                             std::string name = p.param.file;
                             name = name.substr(0, name.size() - 4) + "_d" +
                                    std::to_string(p.param.dir);
                             // The cast to unsigned char is needed because isalnum is undefined
                             // for negative values, which a plain char may have.
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// ---- convert to Netpbm ----

std::string Header(const std::string &text, size_t *size) {
    *size = text.size();
    // The text comes back unchanged. Its length goes out through size, to mark where the header
    // ends and the samples begin.
    return text;
}

// Four outputs, each checked in two parts: the header as exact text, then all bytes after it as
// samples. Each length is checked first, as the iterators past the header would otherwise run
// beyond the end of a short file.
TEST(ConvertToNetpbm, EachFormatHoldsTheReferenceSamples) {
    TempDir dir;
    {
        // 16-bit gray: PGM with big-endian samples.
        const std::string out = dir.path("g.pgm");
        Outcome r = Tool({"convert", Corpus("gray16_packbits_MM_w7.tif"), out});
        ASSERT_EQ(r.status, 0) << Show(r);
        std::vector<uint8_t> ref = Reference("gray16_packbits_MM_w7.tif", 0);
        // The reference holds 16-bit samples low byte first, while a PGM with a maximum over 255
        // holds the high byte first, so each pair is swapped: 34 12 becomes 12 34.
        for (size_t i = 0; i + 1 < ref.size(); i += 2)
            std::swap(ref[i], ref[i + 1]);
        size_t h = 0;
        // Width, height and the largest value: 65535 is what makes the samples two bytes wide.
        std::string header = Header("P5\n7 29\n65535\n", &h);
        std::vector<uint8_t> file = ReadWholeFile(out);
        ASSERT_GE(file.size(), h);
        EXPECT_EQ(Text({file.begin(), file.begin() + static_cast<long>(h)}), header);
        EXPECT_TRUE(std::vector<uint8_t>(file.begin() + static_cast<long>(h), file.end()) == ref);
    }
    {
        // BlackIsZero bilevel: a PBM's 1 is black, so every bit flips.
        const std::string out = dir.path("b.pbm");
        Outcome r = Tool({"convert", Corpus("bilevel_packbits_MM_w100.tif"), out});
        ASSERT_EQ(r.status, 0) << Show(r);
        std::vector<uint8_t> file = ReadWholeFile(out);
        // A PBM has no line for a maximum value, so the samples follow the size at once.
        const std::string header = "P4\n100 46\n";
        ASSERT_GE(file.size(), header.size());
        EXPECT_EQ(Text({file.begin(), file.begin() + static_cast<long>(header.size())}), header);
        // InvertBits gets the width of 100 so that the 4 padding bits at the end of each 13-byte
        // row are expected clear, not flipped to 1.
        EXPECT_TRUE(
            std::vector<uint8_t>(file.begin() + static_cast<long>(header.size()), file.end()) ==
            InvertBits(Reference("bilevel_packbits_MM_w100.tif", 0), 100));
    }
    {
        // A palette in a PPM: the rounded colours.
        const std::string out = dir.path("p.ppm");
        Outcome r = Tool({"convert", Corpus("pal8_lzw_MM_w257.tif"), out});
        ASSERT_EQ(r.status, 0) << Show(r);
        // The expected colours use the same rounding as the PNG palettes, so both output formats
        // must agree on every entry.
        auto palette = RoundedColorMap(Corpus("pal8_lzw_MM_w257.tif"), 0);
        std::vector<uint8_t> ref = Reference("pal8_lzw_MM_w257.tif", 0);
        // A PPM has no palette, so each one-byte index grows into three bytes: 257 * 47 pixels
        // give 36237 bytes.
        std::vector<uint8_t> expect;
        for (uint8_t index : ref)
            expect.insert(expect.end(), palette[index].begin(), palette[index].end());
        std::vector<uint8_t> file = ReadWholeFile(out);
        const std::string header = "P6\n257 47\n255\n";
        ASSERT_GE(file.size(), header.size());
        EXPECT_EQ(Text({file.begin(), file.begin() + static_cast<long>(header.size())}), header);
        EXPECT_TRUE(std::vector<uint8_t>(file.begin() + static_cast<long>(header.size()),
                                         file.end()) == expect);
    }
    {
        // "-": PAM on standard output.
        Outcome r = Tool({"convert", Corpus("rgba8_packbits_MM_w7.tif"), "-"});
        ASSERT_EQ(r.status, 0) << Show(r);
        const std::string header =
            "P7\nWIDTH 7\nHEIGHT 35\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        // The header and the binary samples arrive in one captured stream. That works because Text
        // keeps NUL bytes, and no message may be mixed into standard output.
        ASSERT_GE(r.out.size(), header.size());
        EXPECT_EQ(r.out.substr(0, header.size()), header);
        EXPECT_TRUE(r.out.substr(header.size()) == Text(Reference("rgba8_packbits_MM_w7.tif", 0)));
    }
}

// ---- what cannot be shown, and bad command lines ----

// An uncompressed 2x2 image with the given photometric and samples.
void WriteImage(const std::string &path, uint16_t photometric, uint16_t samples) {
    // One byte per sample, all alike: these tests are about the refusal, not the pixels. With 4
    // samples the strip has 16 bytes.
    std::vector<uint8_t> strip(2u * 2u * samples, 0x40);
    TiffBuilder b;
    // There is no Compression entry, which in TIFF means uncompressed. BitsPerSample needs one
    // value per sample, so the vector repeats 8 as often as there are samples.
    b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {2})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {2})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(samples, 8))
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {photometric})
        .entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {samples})
        .entry(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {2})
        .strips({strip});
    b.write(path);
}

// A refusal must name the value that stood in the way, leave status 1 and write no output file.
TEST(ConvertRefuses, WhatCannotBeShownNamesThePhotometricValue) {
    TempDir dir;
    // The message is the whole text after the path, compared for equality below, so any further
    // line on standard error would fail the case.
    const struct {
        uint16_t photometric, samples;
        const char *message;
    } cases[] = {
        {5, 4,
         "cannot show PhotometricInterpretation 5 (separated (CMYK)) with 4 samples per pixel"},
        // YCbCr of one sample is refused by the library as it reads the file.
        {6, 1, "YCbCr subsampling 2, 2 not supported with SamplesPerPixel 1 and BitsPerSample 8"},
        {1, 3, "cannot show PhotometricInterpretation 1 (BlackIsZero) with 3 samples per pixel"},
    };
    for (const auto &c : cases) {
        const std::string in = dir.path("in.tif"), out = dir.path("out.png");
        // Each case overwrites the same input file. The output name is reused too, which is why it
        // matters that a refusal leaves no file behind.
        WriteImage(in, c.photometric, c.samples);
        Outcome r = Tool({"convert", in, out});
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_EQ(r.err, "pavrot: " + in + ": " + c.message + "\n");
        EXPECT_FALSE(FileExists(out));
    }
    // A format that cannot hold the image says which can.
    Outcome r = Tool({"convert", Corpus("rgba8_packbits_MM_w7.tif"), dir.path("x.ppm")});
    EXPECT_EQ(r.status, 1);
    // Only a part is searched for here, so the text around the advice is free to change.
    EXPECT_NE(r.err.find("a .ppm has no alpha (use .pam or .png)"), std::string::npos) << r.err;
    // The library's own reason for a directory that does not exist.
    r = Tool({"convert", "-d", "3", Corpus("gray8_packbits_MM_w7.tif"), dir.path("x.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has no directory 3"), std::string::npos) << r.err;
}

// YCbCr of a codec that stores it as it is shows as its colours, without
// subsampling as well as with it, samples together or in planes: grey where
// the chroma is neutral, red and blue where Cr or Cb is at its top.
TEST(ConvertYCbCr, ShowsTheColoursNotTheStoredSamples) {
    TempDir dir;
    // Four pixels of RGB: grey, red, blue, light grey. By the usual full-range formula, Y 0 with
    // Cr 255 gives R = 1.402 * 127 = 178, and Y 0 with Cb 255 gives B = 1.772 * 127 = 225; green
    // would fall below zero in both and is clamped to 0. Neutral chroma of 128 leaves R = G = B =
    // Y.
    const std::vector<uint8_t> colours = {128, 128, 128, 178, 0, 0, 0, 0, 225, 200, 200, 200};
    // One way of storing the same 2 x 2 picture. The sampling is horizontal, then vertical; planar
    // images have three strips, in the order Y, Cb, Cr, the others a single one with the samples
    // of a pixel together.
    struct Case {
        const char *what;
        std::vector<uint32_t> sampling;
        bool planar;
        std::vector<std::vector<uint8_t>> strips;
        std::vector<uint8_t> want;
    } cases[] = {
        {"1, 1 together",
         {1, 1},
         false,
         {{128, 128, 128, 0, 128, 255, 0, 255, 128, 200, 128, 128}},
         colours},
        {"1, 1 in planes",
         {1, 1},
         true,
         {{128, 0, 0, 200}, {128, 128, 255, 128}, {128, 255, 128, 128}},
         colours},
        // One neutral chroma sample for the two pixels of each row: the
        // luma alone shows, as grey.
        {"2 by 1 in planes",
         {2, 1},
         true,
         {{128, 0, 0, 200}, {128, 128}, {128, 128}},
         {128, 128, 128, 0, 0, 0, 0, 0, 0, 200, 200, 200}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both rows fit in one strip, so a planar image needs exactly three strip offsets and an
        // interleaved one a single offset; the builder takes their number from c.strips.
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {2})
            .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {2})
            .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8, 8, 8})
            .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {6})
            .entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {3})
            .entry(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {2})
            .entry(TIFFTAG_PLANARCONFIGURATION, TIFF_SHORT, {c.planar ? 2u : 1u})
            .entry(530 /* YCbCrSubSampling */, TIFF_SHORT, c.sampling)
            .strips(c.strips);
        const std::string in = dir.path("ycbcr.tif"), out = dir.path("ycbcr.png");
        b.write(in);
        Outcome r = Tool({"convert", in, out});
        ASSERT_EQ(r.status, 0) << Show(r);
        Png png = DecodePng(out);
        // Truecolour shows that the samples were converted: a tool that passed Y, Cb and Cr
        // through would still write three channels, but then the comparison of the pixels below
        // fails.
        EXPECT_EQ(png.ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
        EXPECT_EQ(png.pixels, c.want);
    }
}

// Mistakes in the command line give status 2 and the usage text, while trouble with a file gives
// 1. Scripts can tell the two apart by that.
TEST(CommandLine, BadArgumentsExitTwoWithUsage) {
    const std::string tif = Corpus("gray8_packbits_MM_w7.tif");
    // Nothing here creates in.pgm, so a create line can only reach status 2 when its options are
    // judged before the input is opened. The list holds missing operands, unknown words, values
    // out of range and options that do not fit the codec.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"info"},
        {"info", "--jsn", tif},
        {"convert", tif},
        {"convert", "-d", "x", tif, "o.png"},
        {"convert", "-d", "-1", tif, "o.png"},
        {"convert", tif, "o.bmp"},
        {"create", "-c", "jpeg2000", "in.pgm", "o.tif"},
        {"create", "-c", "lzw", "-q", "50", "in.pgm", "o.tif"},
        {"create", "-c", "jpeg", "-q", "0", "in.pgm", "o.tif"},
        {"create", "-c", "packbits", "-p", "in.pgm", "o.tif"},
        {"create", "-r", "0", "in.pgm", "o.tif"},
        {"create", "in.pgm"},
        {"check"},
        {"check", "-j", "0", tif},
        {"check", "-j"},
    };
    for (const auto &args : bad) {
        Outcome r = Tool(args);
        // The arguments joined into one line, since the failure message would otherwise not say
        // which entry of the list was at fault.
        std::string line;
        for (const auto &a : args)
            line += a + " ";
        EXPECT_EQ(r.status, 2) << line << "\n" << Show(r);
        EXPECT_NE(r.err.find("usage: pavrot"), std::string::npos) << line << "\n" << Show(r);
        // Usage after a mistake belongs on standard error, so that output piped elsewhere stays
        // empty; only --help prints it to standard output.
        EXPECT_EQ(r.out, "") << line;
    }
    // The general usage has a line for every command, each of which has
    // its own usage.
    const Outcome general = Tool({"--help"});
    EXPECT_EQ(general.status, 0);
    for (const char *command : {"info", "convert", "create", "check"}) {
        // The leading newline and two spaces tie the match to the start of a command's own line,
        // so a mention of the word elsewhere in the text does not count.
        EXPECT_NE(general.out.find(std::string("\n  ") + command + " "), std::string::npos)
            << general.out;
        Outcome r = Tool({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        // rfind with position 0 can match only at the very start, so comparing it with 0 is a test
        // for a prefix. The same form is used for prefixes throughout the tests.
        EXPECT_EQ(r.out.rfind(std::string("usage: pavrot ") + command, 0), 0u) << r.out;
    }
}

// ---- convert of signed, floating-point and many-sample images ----

// A one-strip uncompressed image of the given samples (each `bits` wide,
// little-endian bytes as given).
std::string WriteSampleImage(const TempDir &dir, const std::string &name, uint32_t width,
                             uint32_t length, uint16_t bits, uint16_t samples, uint16_t format,
                             uint16_t photometric, const std::vector<uint8_t> &strip) {
    // The builder's default byte order is little-endian, which is also how BytesOf lays the
    // samples out on a little-endian host. With the big-endian order the strip bytes would be read
    // swapped.
    TiffBuilder b;
    // Width, length and rows per strip are SHORT values here, so each may be at most 65535. Rows
    // per strip equals the length, which is what makes it one strip.
    b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {width})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {length})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(samples, bits))
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {photometric})
        .entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {samples})
        .entry(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {length})
        .entry(339, TIFF_SHORT, std::vector<uint32_t>(samples, format))
        .strips({strip});
    // Photometric 2 has three colour samples, the others used here one; each sample beyond those
    // gets a 0 in this entry. Five samples with photometric 1 give four zeros, three samples with
    // photometric 2 give no entry. Adding it after strips is fine, as the builder sorts by tag.
    if (samples > (photometric == 2 ? 3 : 1))
        b.entry(338, TIFF_SHORT, std::vector<uint32_t>(samples - (photometric == 2 ? 3 : 1), 0));
    const std::string path = dir.path(name);
    b.write(path);
    return path;
}

// The values' bytes as they lie in memory, in host order: on a little-endian host an int16_t of -2
// gives FE FF. T must be a type that can be copied byte by byte.
template <typename T> std::vector<uint8_t> BytesOf(const std::vector<T> &values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Samples a PNG cannot hold are mapped so that the smallest becomes 0 and the largest the top of
// the range, and a note gives both ends. The ends are taken from the image, not from the sample
// type.
TEST(ConvertScaled, SignedAndFloatSamplesAreScaledBetweenTheirExtremes) {
    TempDir dir;
    {
        // The numbers are width 3, length 1, 16 bits, 1 sample, format 2 and photometric 1. Format
        // 2 goes with the signed integers in these tests, 3 with the floats.
        const std::string tif = WriteSampleImage(dir, "s16.tif", 3, 1, 16, 1, 2, 1,
                                                 BytesOf(std::vector<int16_t>{-100, 0, 300}));
        const std::string out = dir.path("s16.png");
        Outcome r = Tool({"convert", tif, out});
        ASSERT_EQ(r.status, 0) << Show(r);
        EXPECT_NE(r.err.find("scaled from -100 to 300"), std::string::npos) << Show(r);
        Png png = DecodePng(out);
        EXPECT_EQ(png.ihdr.bit_depth, 16);
        EXPECT_EQ(png.ihdr.color_type, SPNG_COLOR_TYPE_GRAYSCALE);
        std::vector<uint16_t> got(3);
        // Three 16-bit samples take 6 bytes. This has to hold before the memcpy, which reads
        // exactly that many; DecodePng gives them in host order, so no swap is needed.
        ASSERT_EQ(png.pixels.size(), 6u);
        std::memcpy(got.data(), png.pixels.data(), 6);
        // The range from -100 to 300 spans 400, so 0 becomes 100 / 400 * 65535 = 16383.75, rounded
        // to 16384.
        EXPECT_EQ(got, (std::vector<uint16_t>{0, 16384, 65535}));
    }
    {
        // RGB floats, a NaN among them: shown as 0, left out of the range.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const std::string tif =
            WriteSampleImage(dir, "f32.tif", 2, 1, 32, 3, 3, 2,
                             BytesOf(std::vector<float>{-1.0f, 0.0f, 1.0f, nan, 0.5f, 3.0f}));
        const std::string out = dir.path("f32.png");
        Outcome r = Tool({"convert", tif, out});
        ASSERT_EQ(r.status, 0) << Show(r);
        // One range serves all three channels: -1 is a red sample, 3 a blue one. Scaling each
        // channel by itself would shift the colours.
        EXPECT_NE(r.err.find("scaled from -1 to 3"), std::string::npos) << Show(r);
        Png png = DecodePng(out);
        EXPECT_EQ(png.ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
        std::vector<uint16_t> got(6);
        ASSERT_EQ(png.pixels.size(), 12u);
        std::memcpy(got.data(), png.pixels.data(), 12);
        // With a span of 4, 0 lies a quarter up (16384), 1 half way (32767.5, rounded to 32768)
        // and 0.5 at three eighths (24576). The fourth value is the NaN, shown as 0.
        EXPECT_EQ(got, (std::vector<uint16_t>{0, 16384, 32768, 0, 24576, 65535}));
    }
    {
        // Five gray samples a pixel: the first one is shown, with a note.
        std::vector<int8_t> values;
        // Pixel 0 holds 0, -1, -2, -3, -4 and pixel 1 holds 10, 11, 12, 13, 14, so the first
        // sample runs from 0 to 10 but all five from -4 to 14.
        for (int x = 0; x < 2; x++)
            for (int c = 0; c < 5; c++)
                values.push_back(static_cast<int8_t>(x == 0 ? -c : 10 + c));
        const std::string tif = WriteSampleImage(dir, "m.tif", 2, 1, 8, 5, 2, 1, BytesOf(values));
        const std::string out = dir.path("m.png");
        Outcome r = Tool({"convert", tif, out});
        ASSERT_EQ(r.status, 0) << Show(r);
        EXPECT_NE(r.err.find("showing the first 1 of 5 samples per pixel"), std::string::npos)
            << Show(r);
        // The range shows that samples which are not displayed do not count: with all of them in
        // it, this would read from -4 to 14.
        EXPECT_NE(r.err.find("scaled from 0 to 10"), std::string::npos) << Show(r);
        Png png = DecodePng(out);
        EXPECT_EQ(png.ihdr.bit_depth, 8);
        EXPECT_EQ(png.pixels, (std::vector<uint8_t>{0, 255}));
    }
}

// With --raw nothing is scaled: the file receives the stored bits in the order its format asks
// for, and a format that cannot hold them is refused instead of converting them.
TEST(ConvertRaw, SamplesAsTheyAreToPamAndPfmAndWhatNeitherHolds) {
    TempDir dir;
    {
        // PFM: little-endian (a negative scale), the bottom row first.
        const std::string tif = WriteSampleImage(dir, "f.tif", 2, 2, 32, 1, 3, 1,
                                                 BytesOf(std::vector<float>{1.5f, -2, 3, 4}));
        const std::string out = dir.path("f.pfm");
        Outcome r = Tool({"convert", "--raw", tif, out});
        ASSERT_EQ(r.status, 0) << Show(r);
        const std::string header = "Pf\n2 2\n-1.0\n";
        std::vector<uint8_t> want(header.begin(), header.end());
        // The input rows are {1.5, -2} and {3, 4}. PFM starts at the bottom, so the second row
        // comes first, while the pixels inside a row keep their order.
        const std::vector<uint8_t> body = BytesOf(std::vector<float>{3, 4, 1.5f, -2});
        want.insert(want.end(), body.begin(), body.end());
        EXPECT_EQ(ReadWholeFile(out), want);
    }
    {
        // PAM: the stored bits of signed samples, big-endian.
        const std::string tif = WriteSampleImage(dir, "s.tif", 2, 1, 16, 1, 2, 1,
                                                 BytesOf(std::vector<int16_t>{-2, 0x1234}));
        const std::string out = dir.path("s.pam");
        Outcome r = Tool({"convert", "--raw", tif, out});
        ASSERT_EQ(r.status, 0) << Show(r);
        // There is no TUPLTYPE line in this raw output. MAXVAL 65535 announces two bytes per
        // sample, and since a PAM has no sign, negative values appear as their bit patterns.
        const std::string header = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nENDHDR\n";
        std::vector<uint8_t> want(header.begin(), header.end());
        // -2 is 0xFFFE as 16 bits, and with 0x1234 beside it the high byte of each comes first, as
        // in every Netpbm sample of two bytes.
        for (uint8_t b : {0xFF, 0xFE, 0x12, 0x34})
            want.push_back(b);
        EXPECT_EQ(ReadWholeFile(out), want);
    }
    // Three images of a single pixel, each just outside what a format holds: samples too wide, two
    // channels, and 32-bit integers.
    const std::string doubles =
        WriteSampleImage(dir, "d.tif", 1, 1, 64, 1, 3, 1, BytesOf(std::vector<double>{1}));
    const std::string two =
        WriteSampleImage(dir, "two.tif", 1, 1, 32, 2, 3, 1, BytesOf(std::vector<float>{1, 2}));
    const std::string wide_ints =
        WriteSampleImage(dir, "i.tif", 1, 1, 32, 1, 2, 1, BytesOf(std::vector<int32_t>{1}));
    // The extension of the output name selects the format, so the same double image is refused for
    // two different reasons.
    const struct {
        std::string tif, out, message;
    } refused[] = {
        {doubles, "x.pfm", "--raw: a PFM holds 32-bit floats, not 64-bit floats"},
        {two, "x.pfm", "--raw: a PFM holds 1 or 3 channels, not 2"},
        {doubles, "x.pam", "--raw: 64-bit floats go to a PFM (32-bit floats only), not a PAM"},
        {wide_ints, "x.pam", "--raw: a PAM holds samples of 8 or 16 bits, not 32"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.message);
        const std::string out = dir.path(c.out);
        Outcome r = Tool({"convert", "--raw", c.tif, out});
        // Status 1, not 2: the command line is well formed, and only reading the image shows that
        // the two do not go together.
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << Show(r);
        EXPECT_FALSE(fs::exists(out)) << "nothing is left behind";
    }
}

// ---- create, then check and convert give the input back ----

struct Input {
    // The name of the file inside the test's folder; the tests build its full path themselves.
    std::string name;
    std::string convert_to; // the format the image is converted back to
};

// Inputs of every kind create takes, written in the test.
std::vector<Input> WriteInputs(const TempDir &dir) {
    // Returns the list in the order written. The files remain in dir, so tests that need only one
    // or two of them can ignore the result and use the names directly.
    std::vector<Input> inputs;
    // A width of 37 leaves partly filled bytes at the end of packed rows: 5 bytes with 3 spare
    // bits at 1 bit per pixel, 19 bytes with half a byte spare at 4 bits. And 23 rows divide
    // evenly by none of the strip heights 3, 4 and 5, so the last strip is shorter.
    const int w = 37, h = 23;
    // Writes a file and records it in one step, so no input can be listed without existing.
    auto put = [&](const std::string &name, std::vector<uint8_t> bytes, const std::string &back) {
        WriteWholeFile(dir.path(name), bytes);
        inputs.push_back({name, back});
    };
    // A fixed start value makes the images the same in every run, so a failure can be repeated.
    uint32_t seed = 7;
    auto noise = [&] {
        // The top byte is taken because the low bits of such a generator repeat after very few
        // steps.
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 24);
    };
    {
        auto b = NetpbmHeader("P5", w, h, 255);
        // Every seventh sample is noise and the others climb by 1 every five samples. Codecs thus
        // meet short runs as well as bytes that do not compress.
        for (int i = 0; i < w * h; i++)
            b.push_back(static_cast<uint8_t>(i % 7 == 0 ? noise() : i / 5));
        put("gray8.pgm", b, ".pgm");
    }
    {
        auto b = NetpbmHeader("P5", w, h, 65535);
        // Two bytes per sample, the high one first as PGM has it: a slow ramp above, and below it
        // noise for two samples in three.
        for (int i = 0; i < w * h; i++) {
            b.push_back(static_cast<uint8_t>(i / 40));
            b.push_back(i % 3 ? noise() : static_cast<uint8_t>(i));
        }
        put("gray16.pgm", b, ".pgm");
    }
    {
        auto b = NetpbmHeader("P6", w, h, 255);
        for (int i = 0; i < w * h * 3; i++)
            b.push_back(static_cast<uint8_t>(i % 11 == 0 ? noise() : i / 9));
        put("rgb8.ppm", b, ".ppm");
    }
    {
        // Written out by hand because NetpbmHeader knows only the short form of P4 to P6, while a
        // PAM names each of its values.
        std::string hdr =
            "P7\nWIDTH 37\nHEIGHT 23\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
        std::vector<uint8_t> b(hdr.begin(), hdr.end());
        // Every fourth byte is alpha, falling from 255 to 170 over the image, so it varies but
        // never reaches zero.
        for (int i = 0; i < w * h * 4; i++)
            b.push_back(static_cast<uint8_t>(i % 4 == 3    ? 255 - i / 40
                                             : i % 13 == 0 ? noise()
                                                           : i / 3));
        put("rgba8.pam", b, ".pam");
    }
    {
        auto b = NetpbmHeader("P4", w, h, 0);
        // 5 bytes for 37 pixels. Five bits of the last byte belong to the image, which is what the
        // mask 0xF8 below keeps.
        const int row = (w + 7) / 8;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < row; x++) {
                // Along diagonals the bytes are noise, all black and all white in turn, giving a
                // fax code both long runs and quick changes.
                uint8_t v = static_cast<uint8_t>((x + y) % 3 == 0 ? noise()
                                                                  : ((x + y) % 3 == 1 ? 0xFF : 0));
                // Pad bits are not image: clear, as the tool writes them.
                if (x == row - 1) v &= 0xF8;
                b.push_back(v);
            }
        put("page.pbm", b, ".pbm");
    }
    {
        // Sixteen entries, one for each 4-bit index, and all different, so a shifted or shortened
        // palette cannot pass for the right one.
        std::vector<std::array<uint8_t, 3>> palette;
        for (int i = 0; i < 16; i++)
            palette.push_back({static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 9),
                               static_cast<uint8_t>(i * 5)});
        std::vector<uint8_t> px;
        const size_t row = (w * 4 + 7) / 8;
        // Two indexes share a byte. The last of the 19 bytes holds only one, in its upper half;
        // the lower half is padding and stays 0, because SamePixels compares the padding as well.
        for (int y = 0; y < h; y++)
            for (size_t x = 0; x < row; x++)
                px.push_back(static_cast<uint8_t>(x == row - 1 ? ((y + x) & 0xF) << 4
                                                               : (y * 3 + x * 17) & 0xFF));
        EncodePng(dir.path("pal4.png"), w, h, SPNG_COLOR_TYPE_INDEXED, 4, px, palette);
        inputs.push_back({"pal4.png", ".png"});
    }
    {
        std::vector<uint8_t> px;
        // Even bytes are gray noise, odd bytes the alpha, a slow ramp that reaches 243 at the end.
        for (int i = 0; i < w * h * 2; i++)
            px.push_back(static_cast<uint8_t>(i % 2 ? i / 7 : noise()));
        EncodePng(dir.path("ga8.png"), w, h, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, px);
        inputs.push_back({"ga8.png", ".png"});
    }
    {
        std::vector<uint8_t> px;
        for (int i = 0; i < w * h * 3; i++) {
            // Four samples of five follow a ramp that wraps round at 65536, the fifth is noise.
            // The low byte is stored first, the host order libspng expects, unlike the PGM above.
            uint16_t v = static_cast<uint16_t>(i % 5 ? i * 37 : noise() << 8 | noise());
            px.push_back(static_cast<uint8_t>(v));
            px.push_back(static_cast<uint8_t>(v >> 8));
        }
        EncodePng(dir.path("rgb16.png"), w, h, SPNG_COLOR_TYPE_TRUECOLOR, 16, px);
        inputs.push_back({"rgb16.png", ".png"});
    }
    return inputs;
}

// Both files must be of the same kind, as only the first name is looked at. Two encoders may
// compress the same picture differently, so PNG files are compared decoded, including the full
// header with its interlace method; Netpbm has just one form here and is compared byte for byte.
bool SamePixels(const std::string &a, const std::string &b) {
    if (a.size() >= 4 && a.substr(a.size() - 4) == ".png") {
        Png x = DecodePng(a), y = DecodePng(b);
        return std::memcmp(&x.ihdr, &y.ihdr, sizeof x.ihdr) == 0 && x.pixels == y.pixels &&
               x.palette == y.palette;
    }
    return ReadWholeFile(a) == ReadWholeFile(b);
}

// Every lossless codec meets each input it can take: create must succeed in silence, check must
// find nothing wrong, and convert must give the input back exactly.
TEST(Create, EachCodecWritesWhatCheckAndConvertGiveBack) {
    TempDir dir;
    const std::vector<Input> inputs = WriteInputs(dir);
    // The loop below relies on the order inside an entry: the codec's name is at index 1, and -p,
    // where present, at index 2. An entry with -p after -r would be taken for one without it.
    const std::vector<std::vector<std::string>> codecs = {{"-c", "none"},
                                                          {"-c", "packbits"},
                                                          {"-c", "lzw"},
                                                          {"-c", "lzw", "-p"},
                                                          {"-c", "lzw", "-r", "3"},
                                                          {"-c", "deflate"},
                                                          {"-c", "deflate", "-p"},
                                                          {"-c", "deflate", "-l", "1"},
                                                          {"-c", "zstd"},
                                                          {"-c", "zstd", "-p", "-r", "4"},
                                                          {"-c", "zstd", "-l", "19"},
                                                          {"-c", "webp"},
                                                          {"-c", "webp", "-r", "5"},
                                                          {"-c", "ccitt-rle"},
                                                          {"-c", "ccitt-t4"},
                                                          {"-c", "ccitt-t4-2d"},
                                                          {"-c", "ccitt-t6", "-r", "5"},
                                                          {"-c", "g3"},
                                                          {"-c", "g4"}};
    for (const Input &in : inputs)
        for (const auto &codec : codecs) {
            bool differencing = codec.size() > 2 && codec[2] == "-p";
            const bool bilevel_input = in.name == "page.pbm";
            // Differencing takes 8- or 16-bit samples only, so the 1-bit and 4-bit inputs are left
            // out. RefusesWhatTheLibraryCannotHoldNamingTheLimit covers the refusal for page.pbm.
            if (differencing && (bilevel_input || in.name == "pal4.png")) continue;
            // Which codecs are for 1-bit images is asked of the tool's own table rather than
            // repeated here. The other codecs still run on page.pbm too.
            bool bilevel_codec = false;
            for (const tool::Codec &c : tool::kCodecs)
                if (codec[1] == c.name && (c.use & tool::kBilevel)) bilevel_codec = true;
            if (bilevel_codec && !bilevel_input) continue;
            // WebP holds 8-bit RGB with or without alpha, which just these two inputs are.
            if (codec[1] == "webp" && in.name != "rgb8.ppm" && in.name != "rgba8.pam") continue;
            std::string label = in.name;
            for (const auto &a : codec)
                label += " " + a;
            SCOPED_TRACE(label);
            // The same two names serve all combinations, so create has to replace a file that is
            // already there. If it added to it, check would count more than one directory.
            const std::string tif = dir.path("out.tif"), back = dir.path("back" + in.convert_to);
            std::vector<std::string> args = {"create"};
            args.insert(args.end(), codec.begin(), codec.end());
            args.push_back(dir.path(in.name));
            args.push_back(tif);
            Outcome r = Tool(args);
            ASSERT_EQ(r.status, 0) << Show(r);
            EXPECT_EQ(r.out + r.err, "");
            r = Tool({"check", tif});
            EXPECT_EQ(r.status, 0) << Show(r);
            // The prefix stops before the last figure of the line, the speed, which differs from
            // run to run. 23 is the height of every input, so no row was skipped.
            EXPECT_EQ(r.out.rfind("1 files, 1 directories, 23 rows, 0 problems, ", 0), 0u) << r.out;
            r = Tool({"convert", tif, back});
            ASSERT_EQ(r.status, 0) << Show(r);
            EXPECT_TRUE(SamePixels(dir.path(in.name), back))
                << "pixels differ after the round trip";
        }
}

// JPEG is lossy: what create writes converts back within the loss of its
// quality, YCbCr sampled 2 by 2 or RGB kept, and info names the sampling
// and the tables.
TEST(Create, JpegWritesWhatConvertGivesBackWithinItsLoss) {
    TempDir dir;
    const int w = 40, h = 24;
    auto ppm = NetpbmHeader("P6", w, h, 255);
    const size_t header = ppm.size();
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++)
                ppm.push_back(static_cast<uint8_t>(60 + x * 3 + y * 2 + c * 20));
    WriteWholeFile(dir.path("smooth.ppm"), ppm);
    // mean_loss is the largest average difference allowed per sample. It is tighter for the RGB
    // case, which keeps all chroma samples and has a higher quality.
    const struct {
        std::vector<std::string> options;
        std::string info;
        double mean_loss;
    } cases[] = {
        {{"-c", "jpeg"},
         "  jpeg: 3 components sampled 2x2; JPEGTables with quantisation and "
         "with Huffman tables\n",
         3.0},
        {{"-c", "jpeg-rgb", "-q", "95"},
         "  jpeg: 3 components sampled 1x1; JPEGTables with "
         "quantisation and with Huffman tables\n",
         1.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options[1]);
        const std::string tif = dir.path("jpeg.tif"), back = dir.path("back.ppm");
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.path("smooth.ppm"));
        args.push_back(tif);
        Outcome r = Tool(args);
        ASSERT_EQ(r.status, 0) << Show(r);
        r = Tool({"info", tif});
        ASSERT_EQ(r.status, 0) << Show(r);
        EXPECT_NE(r.out.find(c.info), std::string::npos) << r.out;
        r = Tool({"convert", tif, back});
        ASSERT_EQ(r.status, 0) << Show(r);
        const std::vector<uint8_t> got = ReadWholeFile(back);
        // Equal sizes mean equal header lengths for the same picture, so index i is the same
        // sample in both files. It also keeps the loop below inside got.
        ASSERT_EQ(got.size(), ppm.size());
        double sum = 0;
        for (size_t i = header; i < ppm.size(); i++)
            sum += std::abs(int{ppm[i]} - int{got[i]});
        // An average over the 40 * 24 * 3 = 2880 samples, without the header. The bound of 3.0
        // allows a sum of 8640.
        EXPECT_LE(sum / static_cast<double>(ppm.size() - header), c.mean_loss);
    }
}

// -l and -q reach the encoders: the two ends of a range write other bytes,
// the stated default the same bytes as no option, lossless files convert
// back exactly and lossy ones closely.  A value out of range, or an option
// the codec does not take, is refused with a message and writes nothing.
TEST(Create, LevelsAndQualitiesReachTheEncoders) {
    TempDir dir;
    const int w = 256, h = 64;
    auto ppm = NetpbmHeader("P6", w, h, 255);
    const size_t header = ppm.size();
    uint32_t seed = 12345;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                // Adds 0 to 4 to each sample of a smooth ramp. The noise comes from a fixed seed,
                // so all runs encode the same picture.
                seed = seed * 1103515245u + 12345u;
                ppm.push_back(static_cast<uint8_t>(x / 2 + y * 3 + c * 40 + (seed >> 16) % 5));
            }
    const std::string in = dir.path("smooth.ppm"), tif = dir.path("o.tif"),
                      back = dir.path("back.ppm");
    WriteWholeFile(in, ppm);
    // Writes tif and returns its bytes. Every call replaces the file of the one before, so a
    // caller that compares results has to keep the returned copies.
    auto create = [&](const std::vector<std::string> &options) {
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(in);
        args.push_back(tif);
        const Outcome r = Tool(args);
        EXPECT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(r.out + r.err, "");
        return ReadWholeFile(tif);
    };
    // Which end of the range writes the smaller file, where one always does.
    enum Smaller { kHigh, kLow, kEither };
    // The values are kept as text because they go straight onto the command line. by_default is
    // the value the tool must use when the option is left out.
    const struct {
        const char *codec, *option, *low, *high, *by_default;
        Smaller smaller;
        bool lossless;
    } cases[] = {
        {"deflate", "-l", "1", "9", "6", kHigh, true},
        {"zstd", "-l", "1", "19", "9", kHigh, true},
        // A lossless picture's quality is the encoder's effort.
        {"webp", "-q", "1", "100", "75", kEither, true},
        {"webp-lossy", "-q", "10", "90", "75", kLow, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codec);
        const std::vector<uint8_t> low = create({"-c", c.codec, c.option, c.low});
        const std::vector<uint8_t> high = create({"-c", c.codec, c.option, c.high});
        const std::vector<uint8_t> stated = create({"-c", c.codec, c.option, c.by_default});
        const std::vector<uint8_t> none = create({"-c", c.codec});
        EXPECT_NE(low, high);
        // Comparing bytes works only because the encoders give the same output for the same input
        // and settings. A changed default in the tool shows up here.
        EXPECT_EQ(stated, none) << "the default is " << c.by_default;
        if (c.smaller == kHigh) {
            EXPECT_LT(high.size(), low.size());
        } else if (c.smaller == kLow) {
            EXPECT_LT(low.size(), high.size());
        }
        double loss[2] = {};
        for (int end = 0; end < 2; end++) {
            const char *value = end == 0 ? c.low : c.high;
            SCOPED_TRACE(std::string(c.option) + " " + value);
            // The file was last written with another setting, so it is made again before convert
            // reads it. Without this both rounds would measure the loss of the default.
            create({"-c", c.codec, c.option, value});
            const Outcome r = Tool({"convert", tif, back});
            ASSERT_EQ(r.status, 0) << Show(r);
            const std::vector<uint8_t> got = ReadWholeFile(back);
            ASSERT_EQ(got.size(), ppm.size());
            for (size_t i = header; i < ppm.size(); i++)
                loss[end] += std::abs(int{ppm[i]} - int{got[i]});
            // From a sum to a mean, over the 256 * 64 * 3 = 49152 samples.
            loss[end] /= static_cast<double>(ppm.size() - header);
        }
        if (c.lossless) {
            // An exact comparison of doubles is right here: the sum is built from whole
            // differences, so it is 0 only when each sample is the same.
            EXPECT_EQ(loss[0], 0.0);
            EXPECT_EQ(loss[1], 0.0);
        } else {
            // The mean error per sample: more at the low quality, and
            // within what a picture of the image still is.
            EXPECT_GT(loss[1], 0.0);
            EXPECT_LT(loss[1], loss[0]);
            EXPECT_LT(loss[0], 12.0);
        }
    }

    // Values just outside each range, then options given to codecs that have no use for them.
    // Without -c the message names none, the codec used by default. The "-1" must be read as the
    // value of -l, not as another option.
    const struct {
        std::vector<std::string> options;
        std::string message;
    } refused[] = {
        {{"-c", "deflate", "-l", "10"}, "-l takes a whole number from 1 to 9, not \"10\""},
        {{"-c", "deflate", "-l", "0"}, "-l takes a whole number from 1 to 9, not \"0\""},
        {{"-c", "zstd", "-l", "20"}, "-l takes a whole number from 1 to 19, not \"20\""},
        {{"-c", "zstd", "-l", "-1"}, "-l takes a whole number from 1 to 19, not \"-1\""},
        {{"-c", "webp", "-q", "101"}, "-q takes a whole number from 1 to 100, not \"101\""},
        {{"-c", "webp-lossy", "-q", "0"}, "-q takes a whole number from 1 to 100, not \"0\""},
        {{"-c", "lzw", "-l", "5"}, "-l does not go with -c lzw"},
        {{"-c", "jpeg", "-l", "5"}, "-l does not go with -c jpeg"},
        {{"-l", "5"}, "-l does not go with -c none"},
        {{"-c", "deflate", "-q", "50"}, "-q does not go with -c deflate"},
        {{"-c", "zstd", "-q", "50"}, "-q does not go with -c zstd"},
    };
    // The runs above left an output file. It has to go first, or the check that a refused command
    // writes nothing would always fail.
    std::filesystem::remove(tif);
    for (const auto &c : refused) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(in);
        args.push_back(tif);
        const Outcome r = Tool(args);
        EXPECT_EQ(r.status, 2) << Show(r);
        // The message comes first and the usage of create, not the general one, follows on the
        // next line.
        EXPECT_EQ(r.err.rfind("pavrot create: " + c.message + "\nusage: pavrot create", 0), 0u)
            << Show(r);
        EXPECT_FALSE(std::filesystem::exists(tif));
    }
}

TEST(Create, AppendAddsADirectoryAndRowsPerStripAreKept) {
    TempDir dir;
    const std::vector<Input> inputs = WriteInputs(dir);
    const std::string tif = dir.path("two.tif");
    // 23 rows in strips of 5 make five strips, four full ones and one of 3 rows, which is the
    // count info must print below.
    Outcome r = Tool({"create", "-c", "packbits", "-r", "5", dir.path("gray8.pgm"), tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    // With -a the new image becomes directory 1 and may have its own codec and colour type.
    // Directory 0 must keep its own.
    r = Tool({"create", "-a", "-c", "lzw", dir.path("rgb8.ppm"), tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    r = Tool({"info", tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("directory 0 at offset"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("directory 1 at offset"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  strips: 5, 5 rows per strip, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  codec: packbits (32773)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  codec: lzw (5)\n"), std::string::npos) << r.out;
    const std::string back = dir.path("back.ppm");
    // -d 1 picks the appended image. Directory 0 would give a gray picture of the same size, which
    // could not match.
    r = Tool({"convert", "-d", "1", tif, back});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_TRUE(SamePixels(dir.path("rgb8.ppm"), back));
}

// --bigtiff writes a file of 8-byte offsets that check and convert read as
// any other; -a appends to it in its form, and -a --bigtiff refuses a
// classic file, leaving it as it was.
TEST(Create, BigTiffWritesAndAppendsWhatCheckAndConvertGiveBack) {
    TempDir dir;
    WriteInputs(dir);
    const std::string tif = dir.path("big.tif"), back = dir.path("back.ppm");
    Outcome r = Tool({"create", "--bigtiff", "-c", "lzw", dir.path("gray8.pgm"), tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    r = Tool({"create", "-a", "-c", "zstd", dir.path("rgb8.ppm"), tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    const std::vector<uint8_t> bytes = ReadWholeFile(tif);
    // A BigTIFF header has 16 bytes: 8 fixed ones, compared below, and an 8-byte offset of the
    // first directory, which depends on the data and is not compared.
    ASSERT_GE(bytes.size(), 16u);
    const std::vector<uint8_t> header(bytes.begin(), bytes.begin() + 8);
    // II marks little-endian, 43 is BigTIFF's version where classic files have 42, then come the
    // offset size of 8 and a zero. The II holds because files are written in the host's order,
    // here little-endian.
    EXPECT_EQ(header, (std::vector<uint8_t>{'I', 'I', 43, 0, 8, 0, 0, 0}));
    r = Tool({"check", tif});
    EXPECT_EQ(r.status, 0) << Show(r);
    // Two images of 23 rows each: the second create added to the file and kept its form.
    EXPECT_EQ(r.out.rfind("1 files, 2 directories, 46 rows, 0 problems, ", 0), 0u) << r.out;
    r = Tool({"convert", "-d", "1", tif, back});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_TRUE(SamePixels(dir.path("rgb8.ppm"), back));

    const std::string classic = dir.path("classic.tif");
    r = Tool({"create", dir.path("gray8.pgm"), classic});
    ASSERT_EQ(r.status, 0) << Show(r);
    // The bytes before the refused command, to show that it changed nothing, not even the header.
    const std::vector<uint8_t> before = ReadWholeFile(classic);
    r = Tool({"create", "-a", "--bigtiff", dir.path("gray8.pgm"), classic});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot append BigTIFF directories to a classic TIFF file"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadWholeFile(classic), before);
}

// One uncompressed strip of 74000 bytes, more than the raw buffer holds, was
// refused here while strips were read in one piece; it is written and reads
// back now.
TEST(Create, StripsLargerThanTheRawBufferAreWrittenAndReadBack) {
    TempDir dir;
    const std::string tif = dir.path("tall.tif");
    auto b = NetpbmHeader("P5", 37, 2000, 255);
    // 37 * 2000 = 74000 samples of one value. A strip height equal to the image's keeps them all
    // in one strip.
    b.resize(b.size() + 37 * 2000, 9);
    WriteWholeFile(dir.path("tall.pgm"), b);
    Outcome r = Tool({"create", "-r", "2000", dir.path("tall.pgm"), tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    r = Tool({"check", tif});
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.out.rfind("1 files, 1 directories, 2000 rows, 0 problems, ", 0), 0u) << r.out;
}

TEST(Create, RefusesWhatTheLibraryCannotHoldNamingTheLimit) {
    TempDir dir;
    WriteInputs(dir);
    const std::string tif = dir.path("o.tif");
    {
        // The fax codes keep a line's colour changes in 16 bits.
        auto b = NetpbmHeader("P4", 70000, 2, 0);
        // 70000 pixels take 8750 bytes a row. The pattern 0x0F changes colour every four pixels.
        b.resize(b.size() + 2 * 8750, 0x0F);
        WriteWholeFile(dir.path("wide.pbm"), b);
        Outcome r = Tool({"create", "-c", "g4", dir.path("wide.pbm"), tif});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Lines of 70000 pixels cannot be coded, 1 to 65535 can"),
                  std::string::npos)
            << r.err;
    }
    {
        Outcome r = Tool({"create", "-c", "lzw", "-p", dir.path("page.pbm"), tif});
        // The codec and -p do go together, so the command line is accepted and the status is 1.
        // For packbits, which takes no -p at all, CommandLine expects 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("takes 8- or 16-bit samples"), std::string::npos) << r.err;
    }
    {
        Outcome r = Tool({"create", "-c", "webp", dir.path("gray16.pgm"), tif});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("-c webp takes 8-bit RGB images, with or without alpha; this image "
                             "has 1 samples of 16 bits"),
                  std::string::npos)
            << r.err;
    }
}

// ---- images past the module's 65535 pixels a side ----

// create, info, check and convert all take an image of 70000 x 3 pixels
// (and rows of more than 32767 bytes): the PNG holds what went in.
TEST(WideImages, CreateInfoCheckAndConvertTakeThem) {
    // Widths over 65535 do not fit a 16-bit field, so each command has to carry them in wider
    // numbers. The codecs are tried one after another on the same picture.
    TempDir dir;
    for (const char *codec : {"none", "lzw", "deflate", "packbits"}) {
        SCOPED_TRACE(codec);
        std::vector<uint8_t> gray(70000u * 3);
        // Runs of 300 equal samples, with each of the three rows shifted by 40. A row read twice
        // or swapped would differ from its neighbour.
        for (size_t i = 0; i < gray.size(); i++)
            gray[i] = static_cast<uint8_t>(i % 70000 / 300 + i / 70000 * 40);
        EncodePng(dir.path("wide.png"), 70000, 3, SPNG_COLOR_TYPE_GRAYSCALE, 8, gray);
        const std::string tif = dir.path("wide.tif"), png = dir.path("back.png");
        // Removes the file of the previous codec, so that a create that wrote nothing could not
        // pass on an old result.
        std::remove(tif.c_str());
        Outcome r = Tool({"create", "-c", codec, dir.path("wide.png"), tif});
        ASSERT_EQ(r.status, 0) << Show(r);
        r = Tool({"info", tif});
        ASSERT_EQ(r.status, 0) << Show(r);
        EXPECT_NE(r.out.find("ImageWidth"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("70000"), std::string::npos) << r.out;
        r = Tool({"check", tif});
        EXPECT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(r.out.rfind("1 files, 1 directories, 3 rows, 0 problems, ", 0), 0u) << r.out;
        r = Tool({"convert", tif, png});
        ASSERT_EQ(r.status, 0) << Show(r);
        const Png back = DecodePng(png);
        EXPECT_EQ(back.ihdr.width, 70000u);
        EXPECT_EQ(back.ihdr.height, 3u);
        EXPECT_EQ(back.pixels, gray);
    }
    // A module file of rows too long for a scanline is shown all the same.
    Outcome r = Tool({"convert", Corpus("fail_row_too_long_rgb8_II.tif"), dir.path("long.png")});
    EXPECT_EQ(r.status, 0) << Show(r);
}

// More strips than the module's record holds (one row each of 8 x 20000):
// written, listed with their count, checked and converted back.
TEST(WideImages, CreateInfoCheckAndConvertTakeManyStrips) {
    TempDir dir;
    auto pgm = NetpbmHeader("P5", 8, 20000, 255);
    std::vector<uint8_t> gray(8u * 20000);
    // Inside a row i / 8 is constant, so the 8 samples go up by 7 and are all different. The size
    // of the compressed strips checked below depends on that.
    for (size_t i = 0; i < gray.size(); i++)
        gray[i] = static_cast<uint8_t>(i * 7 + i / 8);
    pgm.insert(pgm.end(), gray.begin(), gray.end());
    WriteWholeFile(dir.path("long.pgm"), pgm);
    const std::string tif = dir.path("long.tif"), png = dir.path("back.png");
    Outcome r = Tool({"create", "-c", "lzw", "-r", "1", dir.path("long.pgm"), tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    r = Tool({"info", tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("strips: 20000, 1 rows per strip"), std::string::npos) << r.out;
    // With 8 different samples LZW finds no repeats: a clear code, 8 literals and an end code make
    // 10 codes of 9 bits, 90 bits in all, which take 12 bytes. Only the first values of the long
    // list are printed.
    EXPECT_NE(r.out.find("StripByteCounts: 20000 values: 12, 12, "), std::string::npos) << r.out;
    r = Tool({"check", tif});
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.out.rfind("1 files, 1 directories, 20000 rows, 0 problems, ", 0), 0u) << r.out;
    r = Tool({"convert", tif, png});
    ASSERT_EQ(r.status, 0) << Show(r);
    const Png back = DecodePng(png);
    EXPECT_EQ(back.ihdr.height, 20000u);
    EXPECT_EQ(back.pixels, gray);
}

// Convert decodes bands of strips on every core; a file cut short still
// fails with its one message, the one its rows give when read one by one.
TEST(ConvertThreads, AFileCutShortFailsWithOneMessage) {
    TempDir dir;
    std::vector<uint8_t> cut = ReadWholeFile(Corpus("gray8_lzw-pred2_MM_w257.tif"));
    // Half the bytes are dropped, so the directory still names strips whose data is missing.
    cut.resize(cut.size() / 2);
    const std::string tif = dir.path("cut.tif");
    WriteWholeFile(tif, cut);
    Outcome r = Tool({"convert", tif, dir.path("cut.png")});
    EXPECT_EQ(r.status, 1) << Show(r);
    std::istringstream in(r.err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Each message once, and one error among them, at the row that ran out.
    std::vector<std::string> errors;
    // A message given by two threads would appear twice, so each line must be unique. A line
    // without the warning mark counts as an error.
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[i]), 1) << Show(r);
        if (lines[i].find(": warning: ") == std::string::npos) errors.push_back(lines[i]);
    }
    // Must hold before errors[0] is read.
    ASSERT_EQ(errors.size(), 1u) << Show(r);
    EXPECT_EQ(errors[0],
              "pavrot: " + tif + ": LZWDecode: Not enough data for scanline 19 (decode 64 bytes)")
        << Show(r);
    // check splits a single file across threads, and says what a read by
    // one thread says.
    const Outcome one = Tool({"check", "-j", "1", tif}), eight = Tool({"check", "-j", "8", tif});
    // Standard error must be the same text for one thread and for eight. The output is cut at its
    // last comma, since the speed behind it differs between any two runs.
    EXPECT_EQ(eight.status, 1) << Show(eight);
    EXPECT_EQ(eight.err, one.err);
    EXPECT_EQ(eight.out.substr(0, eight.out.rfind(", ")), one.out.substr(0, one.out.rfind(", ")));
    EXPECT_NE(one.out.find(tif + ": directory 0, row 19: LZWDecode: Not enough data"),
              std::string::npos)
        << Show(one);
}

// The lines of text that name path, in their order.
std::vector<std::string> LinesNaming(const std::string &text, const std::string &path) {
    // Keeps the order of the lines, which is what the comparison is about. Messages put a colon
    // after the path, so a line that only mentions the name in another way is passed over.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(path + ":") != std::string::npos) lines.push_back(line);
    return lines;
}

// Fewer files than threads: each file's rows are read on its share of the
// threads, several files at once, and every file's messages and problem
// lines are those a read by one thread gives, in the same order.  One file
// warns at every strip but the last, two others at one strip each, from
// whichever thread decodes it while the other files are read; one warns
// in each directory it reads; one is cut short.
TEST(CheckThreads, FewerFilesThanThreadsSayWhatOneThreadSays) {
    TempDir dir;
    // Large enough for the files' threads to be decoding at the same time.
    std::vector<uint8_t> gray(2000u * 800);
    // The remainder by 251, a prime, keeps the pattern from lining up with the rows, and i / 2000
    // changes it from row to row.
    for (size_t i = 0; i < gray.size(); i++)
        gray[i] = static_cast<uint8_t>(i * 7 % 251 + i / 2000);
    EncodePng(dir.path("gray.png"), 2000, 800, SPNG_COLOR_TYPE_GRAYSCALE, 8, gray);
    const std::string deflate = dir.path("deflate.tif");
    // 800 rows in strips of 4 make the 200 strips asserted below.
    ASSERT_EQ(Tool({"create", "-c", "deflate", "-r", "4", dir.path("gray.png"), deflate}).status,
              0);
    const std::vector<uint8_t> written = ReadWholeFile(deflate);
    const WrittenDirectory d = ReadChain(written).at(0);
    // Both pointers lead into the entries of d, so d must stay unchanged and in scope for as long
    // as warning_at is used.
    const WrittenEntry *offsets = d.find(TIFFTAG_STRIPOFFSETS);
    const WrittenEntry *counts = d.find(TIFFTAG_STRIPBYTECOUNTS);
    // 200 LONG values do not fit the 4-byte field, so value is the file position of the array, and
    // value k lies 4 * k bytes further on. With SHORT counts the patching below would hit the
    // wrong bytes.
    ASSERT_TRUE(offsets != nullptr && counts != nullptr && counts->type == TIFF_LONG &&
                counts->count == 200);
    // Strip k's count takes in 5 bytes of the next strip, which the decoder
    // finds after its zlib stream.
    auto warning_at = [&](std::vector<uint8_t> &bytes, uint32_t k) {
        // Position and present value of strip k's byte count. k must be below the last strip, as
        // the next one's offset is read too.
        const uint32_t at = counts->value + 4 * k, count = LongAt(bytes, at);
        // Strips must lie back to back: only then are the 5 bytes added to the count the start of
        // the next strip, and not something else in the file.
        ASSERT_EQ(LongAt(bytes, offsets->value + 4 * k) + count,
                  LongAt(bytes, offsets->value + 4 * (k + 1)));
        const uint32_t more = count + 5;
        // LongAt read the number in host order, and it is put back the same way.
        std::memcpy(bytes.data() + at, &more, 4);
    };
    std::vector<uint8_t> bytes = written;
    // Stops before the last strip, which has no neighbour to borrow from. That leaves 199 strips,
    // the number of warnings asserted below.
    for (uint32_t k = 0; k + 1 < counts->count; k++)
        warning_at(bytes, k);
    const std::string warns = dir.path("warns.tif");
    WriteWholeFile(warns, bytes);
    const std::string once = dir.path("once.tif"), once_too = dir.path("once_too.tif");
    // Starts again from the untouched file, so that this copy has one altered strip only. The
    // strips chosen, 150 and 61, lie apart in the two files.
    bytes = written;
    warning_at(bytes, 150);
    WriteWholeFile(once, bytes);
    bytes = written;
    warning_at(bytes, 61);
    WriteWholeFile(once_too, bytes);
    std::vector<uint8_t> cut = ReadWholeFile(Corpus("gray8_lzw-pred2_MM_w257.tif"));
    cut.resize(cut.size() / 2);
    const std::string truncated = dir.path("truncated.tif");
    WriteWholeFile(truncated, cut);
    // The order matters: files[3] is picked out below, and the summary is searched for as six
    // files.
    const std::vector<std::string> files = {
        once,      once_too,
        warns,     Corpus("derived_unsorted_dir1_multi3_bilevel_pal8_gray16_MM.tif"),
        truncated, Corpus("rgb8_lzw_II_w1001.tif")};

    // The thread count stands at index 2, where the loop below replaces it.
    std::vector<std::string> args = {"check", "-j", "1"};
    args.insert(args.end(), files.begin(), files.end());
    const Outcome one = Tool(args);
    ASSERT_EQ(one.status, 1) << Show(one);
    // The checks on the single-threaded run fix what there is to compare. If no warnings came at
    // all, the comparisons below would pass on empty lists.
    ASSERT_EQ(LinesNaming(one.err, warns).size(), 199u) << Show(one);
    ASSERT_EQ(LinesNaming(one.err, once).size(), 1u) << Show(one);
    ASSERT_EQ(LinesNaming(one.err, once_too).size(), 1u) << Show(one);
    ASSERT_EQ(LinesNaming(one.err, files[3]).size(), 1u) << Show(one);
    ASSERT_EQ(LinesNaming(one.out, truncated).size(), 1u) << Show(one);
    // Six files on 8, 9 and 16 threads: some files, or all, get more than one thread, and the
    // shares do not come out even.
    for (const char *jobs : {"8", "9", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        args[2] = jobs;
        const Outcome many = Tool(args);
        EXPECT_EQ(many.status, 1) << Show(many);
        for (const std::string &file : files) {
            // Messages of different files may be mixed in any way, so each file is compared by
            // itself, first the messages on standard error, then the problem lines on standard
            // output.
            EXPECT_EQ(LinesNaming(many.err, file), LinesNaming(one.err, file)) << file;
            EXPECT_EQ(LinesNaming(many.out, file), LinesNaming(one.out, file)) << file;
        }
        // The summary, but for the speed.
        EXPECT_EQ(many.out.substr(0, many.out.rfind(", ")).substr(many.out.rfind("\n6 files")),
                  one.out.substr(0, one.out.rfind(", ")).substr(one.out.rfind("\n6 files")));
    }
}

// ---- check over a folder of good, truncated and hostile files ----

TEST(Check, NamesEveryBadFileAndFinishesTheGoodOnes) {
    TempDir dir;
    const std::string folder = dir.path("scans");
    // The subfolder shows that check goes down into folders.
    fs::create_directories(folder + "/deeper");
    const std::vector<std::string> good = {"gray8_packbits_MM_w7.tif", "pal4_lzw_MM_w7.tif",
                                           "multi3_bilevel_pal8_gray16_MM.tif",
                                           "planar2_rgb8_none_II.tif"};
    for (const auto &name : good)
        fs::copy_file(Corpus(name), folder + "/" + name);
    // The ending in capitals must be accepted as well. This is one of the nine files counted
    // below.
    fs::copy_file(Corpus("rgb8_lzw_II_w1001.tif"), folder + "/deeper/rgb.TIFF");
    // Cut short: the last strips are missing.
    std::vector<uint8_t> cut = ReadWholeFile(Corpus("gray8_lzw-pred2_MM_w257.tif"));
    cut.resize(cut.size() / 2);
    WriteWholeFile(folder + "/truncated.tif", cut);
    // A chain of directories that leads back to itself.
    TiffBuilder loop;
    // The image itself is complete. link replaces the 0 that would end the chain, so the trouble
    // arises only when going on from directory 0, as the expected line says.
    loop.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {1})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {1})
        .strips({{7}})
        .link(8);
    loop.write(folder + "/deeper/loop.tif");
    // Not a TIFF, though named like one; and no TIFF at all, not named like one.
    WriteWholeFile(folder + "/notes.tif", {'h', 'e', 'l', 'l', 'o', '\n'});
    // Must be left out by its name: the nine files counted are the four good ones, rgb.TIFF,
    // truncated, loop, notes and wide_fax.
    WriteWholeFile(folder + "/readme.txt", {'h', 'i', '\n'});
    // The library's own limits: a fax page wider than its codes can say.
    TiffBuilder fax;
    // The width is a LONG because 70000 does not fit a SHORT. BitsPerSample is absent, and TIFF
    // then takes it as 1, which a fax code needs.
    fax.entry(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {70000})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1})
        .entry(TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_CCITTFAX4})
        .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {0})
        .strips({{0x00, 0x10, 0x01}});
    fax.write(folder + "/wide_fax.tif");

    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        Outcome r = Tool({"check", "-j", jobs, folder});
        EXPECT_EQ(r.status, 1) << Show(r);
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        // The last line is split off next, so there must be one.
        ASSERT_FALSE(lines.empty());
        // One line per problem, each naming the file and the library's reason.
        std::vector<std::string> problems(lines.begin(), lines.end() - 1);
        // With several threads the files finish in any order. Sorting by path brings the lines
        // into the order of expected and of categories, which have to be kept in step when a file
        // is added.
        std::sort(problems.begin(), problems.end());
        const std::vector<std::string> expected = {
            folder + "/deeper/loop.tif: after directory 0: ",
            folder + "/notes.tif: ",
            folder + "/truncated.tif: directory 0, row ",
            folder + "/wide_fax.tif: directory 0, row 0: FaxPreDecode: Lines of 70000 pixels "
                     "cannot be coded, 1 to 65535 can [limit]",
        };
        // Stops before the loop below would index past the shorter list.
        ASSERT_EQ(problems.size(), expected.size()) << r.out;
        // Each line ends with its failure's category.
        const char *categories[] = {"[data]", "[data]", "[data]", "[limit]"};
        for (size_t i = 0; i < expected.size(); i++) {
            // The start of the line is compared here and its end below. The reason in between is
            // pinned only for the fax page.
            EXPECT_EQ(problems[i].rfind(expected[i], 0), 0u) << problems[i];
            const std::string category = std::string(" ") + categories[i];
            // The size is tested first, as the subtraction would wrap round for a line shorter
            // than its category.
            EXPECT_TRUE(problems[i].size() > category.size() &&
                        problems[i].compare(problems[i].size() - category.size(), category.size(),
                                            category) == 0)
                << problems[i];
        }
        // Standard error is no terminal here: no progress line.
        EXPECT_EQ(r.err.find('\r'), std::string::npos);
        // Every one of them was also reported as it happened.
        for (const char *name : {"wide_fax.tif", "loop.tif", "notes.tif", "truncated.tif"})
            EXPECT_NE(r.err.find(std::string("/") + name + ": "), std::string::npos) << name;
        // Good files are read to the end: 4 + 3 + 1 + 1 directories, and
        // the rows of the bad ones up to their failure.
        EXPECT_EQ(lines.back().rfind("9 files, ", 0), 0u) << lines.back();
        // The number of rows is not checked here, since it depends on how far each bad file could
        // be read.
        EXPECT_NE(lines.back().find(" 4 problems, "), std::string::npos) << lines.back();
    }
    // Good files alone pass.
    Outcome r = Tool({"check", folder + "/deeper/rgb.TIFF", folder + "/pal4_lzw_MM_w7.tif"});
    EXPECT_EQ(r.status, 0) << Show(r);
    // The status is 0 only if no file has a problem. Files may also be given one by one instead of
    // as a folder.
    EXPECT_EQ(r.out.rfind("2 files, 2 directories, 57 rows, 0 problems, ", 0), 0u) << r.out;
}

// ---- info ----

// A JSON value checker, enough to say that info --json wrote JSON.
class Json {
  public:
    // Keeps a reference, not a copy, so the text must outlive the checker. All methods move the
    // one position i_ forward over it, each over the part it recognises; after a failure the
    // position has no meaning and the object is done with.
    explicit Json(const std::string &s) : s_(s) {}
    bool valid() {
        // One value and nothing but white space after it. The test of the position is what makes
        // two documents in a row fail.
        bool ok = value();
        space();
        return ok && i_ == s_.size();
    }

  private:
    void space() {
        // strchr also finds the terminating NUL of its list, so the last condition keeps a NUL
        // byte in the text from counting as white space.
        while (i_ < s_.size() && std::strchr(" \t\r\n", s_[i_]) && s_[i_])
            i_++;
    }
    // Takes c if it is the next character after white space. If it is not, only the white space is
    // skipped, so the caller can try something else at the same place.
    bool eat(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    // Chooses by the first character and calls members for nested values, which calls back here.
    // Strings and brackets are looked at but not consumed, as string and members take their own
    // opening character.
    bool value() {
        space();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '{') return members('}', true);
        if (c == '[') return members(']', false);
        if (c == '"') return string();
        // The only bare word accepted; the position moves past its four letters.
        if (s_.compare(i_, 4, "null") == 0) return (i_ += 4), true;
        // A number is any run of at least one of these characters. Its inner form is not examined,
        // but an empty place, as in [1,,2], leaves i_ at start and fails.
        size_t start = i_;
        while (i_ < s_.size() && std::strchr("+-.eE0123456789", s_[i_]) && s_[i_])
            i_++;
        return i_ > start;
    }
    bool string() {
        if (!eat('"')) return false;
        while (i_ < s_.size() && s_[i_] != '"') {
            // JSON wants control characters escaped, so a raw tab or newline fails. The cast keeps
            // bytes from 0x80 up, as in UTF-8, from counting as negative and thus as control
            // characters.
            if (static_cast<unsigned char>(s_[i_]) < 0x20) return false;
            // Skips the character after a backslash, so an escaped quote does not end the string.
            // A backslash at the very end moves past the text, and the closing quote is then found
            // missing.
            if (s_[i_] == '\\') i_++;
            i_++;
        }
        return eat('"');
    }
    // The inside of an object (keyed) or an array. The opening bracket was seen by value and is
    // stepped over first.
    bool members(char close, bool keyed) {
        i_++;
        if (eat(close)) return true;
        // The test for the closing bracket above lets {} and [] pass. After a comma another member
        // must follow, so a trailing comma fails.
        do {
            if (keyed && !(string() && eat(':'))) return false;
            if (!value()) return false;
        } while (eat(','));
        return eat(close);
    }
    const std::string &s_;
    size_t i_ = 0;
};

TEST(Info, ListsFieldsStripsAndCodecAsTextAndJson) {
    const std::string file = Corpus("pal4_lzw_MM_w7.tif");
    Outcome r = Tool({"info", file});
    ASSERT_EQ(r.status, 0) << Show(r);
    // The whole text is compared. 31 rows in strips of 3 make 11 strips, and the first offsets
    // grow by the byte counts: 384 + 15 = 399, + 15 = 414, + 16 = 430. Lists longer than these end
    // in dots after four values.
    EXPECT_EQ(r.out, file +
                         "\n"
                         "directory 0 at offset 8\n"
                         "  ImageWidth: 7\n"
                         "  ImageLength: 31\n"
                         "  BitsPerSample: 4\n"
                         "  Compression: 5\n"
                         "  PhotometricInterpretation: 3\n"
                         "  StripOffsets: 11 values: 384, 399, 414, 430, ...\n"
                         "  SamplesPerPixel: 1\n"
                         "  RowsPerStrip: 3\n"
                         "  StripByteCounts: 11 values: 15, 15, 16, 16, ...\n"
                         "  XResolution: 1\n"
                         "  YResolution: 1\n"
                         "  PlanarConfiguration: 1\n"
                         "  ResolutionUnit: 1\n"
                         "  Predictor: 1\n"
                         "  ColorMap: 16 values in each of 3 arrays: 771, 4883, 8995, 13107, ...\n"
                         "  strips: 11, 3 rows per strip, 7 to 16 stored bytes\n"
                         "  codec: lzw (5)\n");
    // Strings are quoted; every directory is listed.
    TempDir dir;
    WriteInputs(dir);
    const std::string tif = dir.path("t.tif");
    {
        // The scope ends before info runs, and close is called first, so the file is complete when
        // the tool opens it. The description holds a quote and a tab to exercise the escaping.
        pavrot::Writer w(tif);
        w.field(TIFFTAG_IMAGEWIDTH, 2)
            .field(TIFFTAG_BITSPERSAMPLE, 8)
            .field(TIFFTAG_PLANARCONFIGURATION, 1)
            .field(TIFFTAG_IMAGEDESCRIPTION, "scan \"7\"\tof 9");
        const uint8_t row[2] = {1, 2};
        w.row(row).row(row).next_image();
        w.field(TIFFTAG_IMAGEWIDTH, 1)
            .field(TIFFTAG_PLANARCONFIGURATION, 1)
            .field(TIFFTAG_BITSPERSAMPLE, 8);
        w.row(row);
        w.close();
    }
    r = Tool({"info", tif, file});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("  ImageDescription: \"scan \\\"7\\\"\\tof 9\"\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("directory 1 at offset"), std::string::npos) << r.out;
    // A blank line separates one file from the next.
    EXPECT_NE(r.out.find("\n\n" + file + "\n"), std::string::npos) << r.out;

    r = Tool({"info", "--json", tif, file});
    ASSERT_EQ(r.status, 0) << Show(r);
    // One document per file; each starts a line with {"file".
    std::vector<std::string> documents;
    // Cuts the output in front of each document. The newline stays with the document before it,
    // hence next + 1, so that every piece starts with its bracket; without a further match the
    // piece runs to the end.
    for (size_t at = 0; at < r.out.size();) {
        size_t next = r.out.find("\n{\"file\"", at);
        next = next == std::string::npos ? r.out.size() : next + 1;
        documents.push_back(r.out.substr(at, next - at));
        at = next;
    }
    // Each piece is checked as a whole JSON value, because the output as a whole is several values
    // in a row.
    for (const std::string &doc : documents)
        EXPECT_TRUE(Json(doc).valid()) << doc;
    const size_t count = documents.size();
    EXPECT_EQ(count, 2u);
    EXPECT_NE(r.out.find("\"ImageDescription\": \"scan \\\"7\\\"\\tof 9\""), std::string::npos);
    EXPECT_NE(r.out.find("\"ColorMap\": {\"count\": 16, \"first\": [771, 4883, 8995, 13107]}"),
              std::string::npos);
    EXPECT_NE(r.out.find("\"codec\": \"lzw\""), std::string::npos);

    // A file that does not open: its reason, exit 1, the others still listed.
    r = Tool({"info", dir.path("missing.tif"), file});
    // The bad file decides the status, although the good one after it is still listed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("pavrot: " + dir.path("missing.tif") + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("codec: lzw"), std::string::npos);
}

// ---- the samples and the README's first command ----

std::vector<std::vector<std::string>> Recipes() {
    // One recipe per line, split at white space: the sample to write, the generated image it comes
    // from, then options for create. Empty lines and lines starting with # are skipped. A file
    // that cannot be opened gives an empty list, which the caller's check of the count reports.
    std::ifstream in(std::string(PAVROT_SAMPLES_DIR) + "/recipes.txt");
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        out.push_back(w);
    }
    return out;
}

TEST(Samples, AreWhatCreateWritesFromTheGeneratedImages) {
    TempDir dir;
    for (const SampleImage &image : SampleImages())
        WriteWholeFile(dir.path(image.name), image.bytes);
    const auto recipes = Recipes();
    ASSERT_EQ(recipes.size(), 6u);
    std::vector<std::string> samples;
    for (const auto &recipe : recipes) {
        // The first two words are needed by name below, and begin() + 2 is valid only if they are
        // there.
        ASSERT_GE(recipe.size(), 2u);
        std::vector<std::string> args = {"create"};
        args.insert(args.end(), recipe.begin() + 2, recipe.end());
        // create takes the input before the output, the reverse of the order in a recipe.
        args.push_back(dir.path(recipe[1]));
        args.push_back(dir.path(recipe[0]));
        Outcome r = Tool(args);
        ASSERT_EQ(r.status, 0) << Show(r);
        // Recipes that follow each other with the same output build one sample between them, so it
        // is listed once. Such lines must be adjacent.
        if (samples.empty() || samples.back() != recipe[0]) samples.push_back(recipe[0]);
    }
    // Compared only after all recipes have run, when a sample built in several steps is finished.
    // The comparison is byte for byte, so any change in an encoder's output shows here.
    for (const auto &name : samples)
        EXPECT_TRUE(ReadWholeFile(dir.path(name)) ==
                    ReadWholeFile(std::string(PAVROT_SAMPLES_DIR) + "/" + name))
            << "samples/" << name
            << " is not what samples/recipes.txt makes: run samples/regenerate.sh";
}

// Fields beyond the library's own are listed too: by name when it knows
// them (the GeoTIFF tags, the ICC profile, WhitePoint), as "Tag N"
// otherwise, long values as their count and first values, in both forms.
TEST(Info, ListsFieldsKeptBeyondTheRecord) {
    TempDir dir;
    const std::string tif = dir.path("geo.tif");
    std::vector<uint32_t> icc(5000, 7);
    // A big-endian file, so the values printed have been swapped on a little-endian host.
    TiffBuilder b(true);
    // Type 5 is RATIONAL: four numbers make two values, 1/4 = 0.25 and 3/8 = 0.375. 0xFFFFFFFD
    // read as a signed number is -3, so an unsigned reading would print a large number instead.
    // The NUL that ascii adds must not show in the output.
    b.entry(TIFFTAG_IMAGEWIDTH, 3, {2})
        .entry(TIFFTAG_IMAGELENGTH, 3, {1})
        .entry(TIFFTAG_BITSPERSAMPLE, 3, {8})
        .entry(TIFFTAG_WHITEPOINT, 5, {1, 4, 3, 8})
        .entry(34675, 7, icc)
        .entry(34735, 3, {1, 1, 0, 1, 1024, 0, 1, 2})
        .ascii(34737, "WGS 84|")
        .entry(65000, 9 /* SLONG */, {0xFFFFFFFD, 4})
        .strips({{1, 2}});
    b.write(tif);
    Outcome r = Tool({"info", tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    for (const char *line :
         {"  WhitePoint: 2 values: 0.25, 0.375\n", "  ICCProfile: 5000 bytes: 7, 7, 7, 7, ...\n",
          "  GeoKeyDirectoryTag: 8 values: 1, 1, 0, 1, ...\n", "  GeoAsciiParamsTag: \"WGS 84|\"\n",
          "  Tag 65000: 2 values: -3, 4\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // Only the tag it does not know is warned about.
    EXPECT_EQ(r.err,
              "pavrot: " + tif + ": warning: ignoring unknown field with tag 65000 (0xfde8)\n");
    r = Tool({"info", "--json", tif});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_TRUE(Json(r.out).valid()) << r.out;
    EXPECT_NE(r.out.find("\"GeoAsciiParamsTag\": \"WGS 84|\""), std::string::npos) << r.out;
    // The JSON key is the same label as in the text form, and the value keeps the count beside the
    // first values.
    EXPECT_NE(r.out.find("\"Tag 65000\": {\"count\": 2, \"first\": [-3, 4]}"), std::string::npos)
        << r.out;
}

// The Group 4 page: info names its codec, and convert shows the letter it
// was made from, black on white.
TEST(Samples, TheGroup4PageConvertsToTheLetterItWasMadeFrom) {
    const std::string sample = std::string(PAVROT_SAMPLES_DIR) + "/page_g4.tif";
    Outcome r = Tool({"info", sample});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("codec: ccitt-t6"), std::string::npos) << r.out;
    // One strip for the whole page of 400 rows.
    EXPECT_NE(r.out.find("strips: 1, 400 rows per strip, "), std::string::npos) << r.out;
    TempDir dir;
    const std::string png = dir.path("page.png");
    r = Tool({"convert", sample, png});
    ASSERT_EQ(r.status, 0) << Show(r);
    Png decoded = DecodePng(png);
    EXPECT_EQ(decoded.ihdr.width, 640u);
    EXPECT_EQ(decoded.ihdr.height, 400u);
    EXPECT_EQ(decoded.ihdr.bit_depth, 1);
    std::vector<uint8_t> pbm;
    for (const SampleImage &image : SampleImages())
        if (image.name == "scan.pbm") pbm = image.bytes;
    // The length is taken from the function that wrote the header: "P4", "640 400" and their
    // newlines make 11 bytes. The width given to InvertBits is a multiple of 8, so no padding is
    // involved.
    const size_t header = NetpbmHeader("P4", 640, 400, 0).size();
    // PBM holds black as 1, PNG gray white as 1.
    EXPECT_TRUE(
        decoded.pixels ==
        InvertBits(std::vector<uint8_t>(pbm.begin() + static_cast<long>(header), pbm.end()), 640));
}

TEST(Samples, TheReadmeCommandsListTheSampleAndLeaveItsPixelsAsPng) {
    const std::string sample = std::string(PAVROT_SAMPLES_DIR) + "/rgb8_lzw.tif";
    Outcome r = Tool({"info", sample});
    ASSERT_EQ(r.status, 0) << Show(r);
    EXPECT_NE(r.out.find("  ImageWidth: 96\n  ImageLength: 64\n"), std::string::npos) << r.out;
    // Shows that the sample was written with differencing, so the conversion below also has to
    // undo it.
    EXPECT_NE(r.out.find("  Predictor: 2\n"), std::string::npos) << r.out;
    TempDir dir;
    const std::string png = dir.path("rgb8.png");
    r = Tool({"convert", sample, png});
    ASSERT_EQ(r.status, 0) << Show(r);
    Png decoded = DecodePng(png);
    EXPECT_EQ(decoded.ihdr.width, 96u);
    EXPECT_EQ(decoded.ihdr.height, 64u);
    EXPECT_EQ(decoded.ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
    std::vector<uint8_t> ppm;
    for (const SampleImage &image : SampleImages())
        if (image.name == "rgb8.ppm") ppm = image.bytes;
    // The header is 13 bytes here. After it a PPM holds the same RGB bytes as an 8-bit truecolour
    // PNG, so the rows are compared unchanged.
    const size_t header = NetpbmHeader("P6", 96, 64, 255).size();
    EXPECT_TRUE(decoded.pixels ==
                std::vector<uint8_t>(ppm.begin() + static_cast<long>(header), ppm.end()));
}

} // namespace
