// create.cpp - pavrot create: a TIFF from a PNG or Netpbm image, through the library's write side.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "image.h"
#include "tool.h"

namespace tool {

namespace {

// Rows per strip by default: strips of about this many bytes before coding.
constexpr size_t kStripTarget = 8192;

// The highest level create -l offers for the codec; 0 when it has no levels.
long MaxLevel(const Codec &codec) {
    // The 0 for a codec without levels is a marker that Create tests: with it, -l is refused
    // before its range is used.
    switch (codec.compression) {
    case COMPRESSION_ADOBE_DEFLATE:
        return 9;
    case COMPRESSION_ZSTD:
        return 19;
    default:
        return 0;
    }
}

std::string LimitMessage(const std::string &what, uint64_t value, uint64_t limit) {
    return what + " " + std::to_string(value) + " is beyond the library's limit of " +
           std::to_string(limit);
}

// Sets the tags that give the image its form. Create calls it once, after opening the writer and
// before handing over the first row. Size, depth, channels, photometric, planar configuration and
// strip length are set for every image; the rest only when the codec, an option or the raster asks
// for them, so an uncompressed gray image without alpha gets no Compression, Predictor or ColorMap
// from here.
void Describe(pavrot::File &f, const Raster &r, const Codec &codec, bool differencing,
              uint32_t rows_per_strip) {
    // 32-bit sides: the file is written through the wide interface.
    f.set_field(TIFFTAG_IMAGEWIDTH, r.width);
    f.set_field(TIFFTAG_IMAGELENGTH, r.height);
    f.set_field(TIFFTAG_BITSPERSAMPLE, static_cast<int>(r.depth));
    f.set_field(TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(r.channels));
    f.set_field(TIFFTAG_PHOTOMETRICINTERPRETATION, static_cast<int>(r.photometric));
    // Value 1 keeps the samples of a pixel next to each other, which matches Create handing over
    // whole rows with the channels together.
    f.set_field(TIFFTAG_PLANARCONFIGURATION, 1);
    f.set_field(TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    if (codec.compression != COMPRESSION_NONE)
        f.set_field(TIFFTAG_COMPRESSION, static_cast<unsigned>(codec.compression));
    // Predictor 2 is horizontal differencing. Create has already refused it for codecs that don't
    // take it and for depths other than 8 and 16.
    if (differencing) f.set_field(TIFFTAG_PREDICTOR, 2);
    if (codec.group3_options != 0) f.set_field(TIFFTAG_GROUP3OPTIONS, codec.group3_options);
    if (r.alpha) f.set_field(TIFFTAG_MATTEING, 1);
    if (r.max_value != 0) f.set_field(TIFFTAG_MAXSAMPLEVALUE, static_cast<int>(r.max_value));
    if (r.photometric == 3) {
        // The ColorMap has 2^BitsPerSample entries; those the palette lacks stay black.
        std::vector<uint16_t> map[3];
        // A depth of 4 gives 16 entries per channel, a depth of 8 gives 256.
        for (auto &m : map)
            m.assign(size_t{1} << r.depth, 0);
        // Both bounds matter: a short palette leaves the remaining entries at 0, and entries
        // beyond the map's size are dropped instead of being written past its end. Multiplying by
        // 257 spreads 8 bits over 16 exactly: 255 becomes 65535 and 128 becomes 32896, which
        // convert rounds back to 128.
        for (size_t i = 0; i < r.palette.size() && i < map[0].size(); i++)
            for (int c = 0; c < 3; c++)
                map[c][i] = static_cast<uint16_t>(r.palette[i][c] * 257);
        f.set_field(TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
}

} // namespace

const char *CreateUsage() {
    // Static because the caller gets a pointer into this string, which has to outlive the call; it
    // is put together at run time to include the codec names.
    static const std::string text =
        "usage: pavrot create [-c CODEC] [-l LEVEL] [-q QUALITY] [-p] [-r ROWS] [-a] [--bigtiff]\n"
        "                     IN OUT.tif\n"
        "\n"
        "Writes the PNG or Netpbm (PBM, PGM, PPM, PAM) image IN as a TIFF through the\n"
        "library's write side: gray, gray with alpha, RGB, RGB with alpha and palette\n"
        "images of 1 to 16 bits per sample.\n"
        "\n"
        "  -c CODEC   compression: " +
        WritableCodecNames() +
        " (default none)\n"
        "             (the ccitt ones, g3 and g4 for 1-bit images only; g3 is\n"
        "             ccitt-t4, g4 ccitt-t6; webp, lossless, for 8-bit RGB and RGBA,\n"
        "             webp-lossy the same lossy; jpeg, lossy, for 8-bit gray and RGB,\n"
        "             RGB written as YCbCr sampled 2 by 2; jpeg-rgb keeps RGB)\n"
        "  -l LEVEL   deflate level, 1 fastest to 9 smallest (default 6); zstd\n"
        "             level, 1 to 19 (default 9)\n"
        "  -q QUALITY jpeg quality, 1 to 100 (default 75); webp-lossy quality and\n"
        "             webp effort, 1 to 100 (default 75)\n"
        "  -p         horizontal differencing before coding (lzw, deflate, zstd; 8- and\n"
        "             16-bit samples)\n"
        "  -r ROWS    rows per strip (default: strips of about 8 KB)\n"
        "  -a         append the image as a new directory of an existing OUT (in\n"
        "             its own form, classic or BigTIFF)\n"
        "  --bigtiff  write a BigTIFF file (8-byte offsets); with -a, OUT must be\n"
        "             missing or a BigTIFF file\n";
    return text.c_str();
}

// Options are checked first, then the input is read and matched against the codec, and only then
// is the output opened. A refused combination therefore leaves an existing OUT untouched. Keep new
// checks above the opening of the writer.
int Create(Args &args) {
    args.parse({"-p", "-a", "--bigtiff"}, {"-c", "-r", "-l", "-q"});
    const auto &operands = args.operands();
    if (operands.size() != 2) throw UsageError("create takes an input image and an output file");
    const std::string codec_name = args.value("-c").value_or("none");
    const Codec *codec = CodecByName(codec_name);
    if (codec == nullptr)
        throw UsageError("unknown codec \"" + codec_name + "\" (known: " + WritableCodecNames() +
                         ")");
    const bool differencing = args.has("-p"), append = args.has("-a");
    if (differencing && !(codec->use & kDifferencing))
        throw UsageError(std::string("-p does not go with -c ") + codec->name);
    // The default 0 lies outside the accepted range, so it means that the option was not given; -l
    // and -q use the same convention.
    const long rows_option = args.number("-r", 1, PAVROT_MAX_WIDE_ROW, 0);
    const long max_level = MaxLevel(*codec);
    // This has to come before the level is parsed, since a codec without levels would give the
    // range 1 to 0.
    if (max_level == 0 && args.value("-l"))
        throw UsageError(std::string("-l does not go with -c ") + codec->name);
    const long level = args.number("-l", 1, max_level, 0);
    const long quality = args.number("-q", 1, 100, 0);
    if (quality != 0 && !(codec->use & kQuality))
        throw UsageError(std::string("-q does not go with -c ") + codec->name);
    const std::string &in = operands[0], &out = operands[1];

    // Declared outside the block so that the raster outlives the input's CurrentFile, which ends
    // before the one for the output is made.
    Raster r;
    {
        CurrentFile current(in);
        r = ReadImage(in);
    }
    CurrentFile current(out);
    if (differencing && r.depth != 8 && r.depth != 16)
        throw ToolError(in, "horizontal differencing (-p) takes 8- or 16-bit samples; this image "
                            "has " +
                                std::to_string(r.depth));
    if ((codec->use & kBilevel) && (r.depth != 1 || r.channels != 1))
        throw ToolError(in, std::string("-c ") + codec->name +
                                " takes 1-bit images of one sample; this image has " +
                                std::to_string(r.channels) + " of " + std::to_string(r.depth) +
                                " bits");
    // Photometric is checked as well as depth and channels, since 8-bit palette indices are not
    // RGB samples.
    if ((codec->use & kRgb8) &&
        (r.depth != 8 || r.photometric != 2 || (r.channels != 3 && r.channels != 4)))
        throw ToolError(in, std::string("-c ") + codec->name +
                                " takes 8-bit RGB images, with or without alpha; this image has " +
                                std::to_string(r.channels) + " samples of " +
                                std::to_string(r.depth) + " bits" +
                                (r.photometric == 3 ? " (a palette)" : ""));
    if ((codec->use & kJpeg) &&
        (r.depth != 8 || r.alpha || (r.photometric != 1 && r.photometric != 2)))
        throw ToolError(in, std::string("-c ") + codec->name +
                                " takes 8-bit gray or RGB images without alpha; this image has " +
                                std::to_string(r.channels) + " samples of " +
                                std::to_string(r.depth) + " bits" +
                                (r.photometric == 3 ? " (a palette)" : ""));
    const size_t row_bytes = r.row_bytes();
    // With rows of 300 bytes, 8192 / 300 gives 27 rows per strip. A row longer than 8192 bytes
    // would give 0, hence the minimum of 1, which also keeps the division for the strip count
    // valid.
    uint32_t rows_per_strip =
        rows_option != 0 ? static_cast<uint32_t>(rows_option)
                         : static_cast<uint32_t>(std::max<size_t>(1, kStripTarget / row_bytes));
    // An image of 20 rows with 27 per strip becomes a single strip of 20.
    if (rows_per_strip > r.height) rows_per_strip = r.height;
    // Rounds up so that a short last strip is counted: 100 rows at 27 per strip give 126 / 27 = 4
    // strips, the last holding 19 rows.
    const uint32_t strips = (r.height + rows_per_strip - 1) / rows_per_strip;
    // Written on a wide handle, whose arrays hold more strips than the
    // module's.
    if (strips > PAVROT_MAX_WIDE_BLOCKS)
        throw ToolError(out, LimitMessage("a strip count of", strips, PAVROT_MAX_WIDE_BLOCKS) +
                                 ": choose more rows per strip (-r)");

    // What the tool says it wrote is on the disk when it exits.
    const uint32_t big = args.has("--bigtiff") ? PAVROT_OPEN_BIGTIFF : 0;
    pavrot::Writer w = pavrot::Writer::wide(out, append, PAVROT_OPEN_DURABLE | big);
    Describe(w.file(), r, *codec, differencing, rows_per_strip);
    TIFF *tif = w.file().get();
    // Without -l the setter is not called and the library's own default stands. MaxLevel lets only
    // zstd and deflate get this far with a level, so the else branch is deflate.
    if (level != 0) {
        if (codec->compression == COMPRESSION_ZSTD)
            TIFFSetZstdLevel(tif, static_cast<int16_t>(level));
        else
            TIFFSetDeflateLevel(tif, static_cast<int16_t>(level));
    }
    if (quality != 0) {
        if (codec->use & kJpeg)
            TIFFSetJPEGQuality(tif, static_cast<int16_t>(quality));
        else
            TIFFSetWebPQuality(tif, static_cast<int16_t>(quality));
    }
    // These two settings follow from the codec chosen with -c, so they apply whether or not -q was
    // given.
    if (codec->use & kLossy) TIFFSetWebPLossless(tif, 0);
    if (codec->use & kKeepRgb) TIFFSetJPEGKeepRGB(tif, 1);
    // Rows go in from the top down, each exactly row_bytes long, after all tags and codec settings
    // are in place.
    for (uint32_t y = 0; y < r.height; y++)
        w.row(std::span<const uint8_t>(r.row(y), row_bytes));
    // Closing comes before the success code is returned, so success is not reported while the file
    // is still open.
    w.close();
    return kExitOk;
}

} // namespace tool
