// roundtrip_fuzzer.cpp - writes arbitrary rows through the write side with a
// layout chosen by the input, reads the file back and requires every row to
// come back as written.
#include "fuzz_support.h"
#include "tif_codec.h"
#include "tif_dir.h"
#include "tif_strip.h"

namespace {

const char kFile[] = "roundtrip-fuzz.tif";

struct Layout {
    uint16_t compression, predictor, bits, samples, planar, width, length;
    uint32_t rows_per_strip;
    uint16_t photometric;
    uint32_t group3_options;
    bool big; // a BigTIFF file
};

// The first eight bytes choose the layout; the rest are the pixels.  Every
// codec of the registry takes part (JPEG's rows are checked to read, not to
// be equal), the high bit of the first byte asks for horizontal
// differencing where the depth allows it, and that of the fourth for a
// BigTIFF file.
Layout Choose(const uint8_t *p) {
    static constexpr uint16_t kBits[] = {1, 2, 4, 8, 8, 16};
    const size_t schemes = sizeof CompressionSchemeTable / sizeof CompressionSchemeTable[0];
    Layout l{};
    l.compression = CompressionSchemeTable[(p[0] & 0x7F) % schemes].scheme;
    l.predictor = 1;
    l.bits = kBits[p[1] % 6];
    if ((p[0] & 0x80) && (l.bits == 8 || l.bits == 16)) l.predictor = 2;
    l.samples = static_cast<uint16_t>(1 + p[2] % 4);
    l.planar = static_cast<uint16_t>(1 + p[3] % 2);
    l.width = static_cast<uint16_t>(1 + (p[4] | (p[5] & 0x07) << 8)); // 1 to 2048
    l.length = static_cast<uint16_t>(1 + p[6] % 64);
    l.rows_per_strip = 1 + p[7] % 70u;
    // Fax pages take their convention and T.4 options from bits the other
    // layouts leave alone.
    l.photometric = p[3] & 0x10 ? 1 : 0;
    l.group3_options =
        (p[3] & 0x20 ? GROUP3OPT_2DENCODING : 0u) | (p[3] & 0x40 ? GROUP3OPT_FILLBITS : 0u);
    l.big = (p[3] & 0x80) != 0;
    return l;
}

// The image: the pixel bytes of the input, repeated as needed.
FUZZ_UNINSTRUMENTED void Tile(uint8_t *image, size_t size, const uint8_t *pixels, size_t n) {
    for (size_t i = 0; i < size; i++)
        image[i] = n ? pixels[i % n] : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    const Layout l = Choose(data);
    const int32_t blocks = FarBlocksInUse();
    PutMemoryFile(kFile, nullptr, 0);
    TIFF *out = TIFFOpenWith(kFile, "w", l.big ? PAVROT_OPEN_BIGTIFF : 0);
    FUZZ_CHECK(out != nullptr, "cannot open an empty memory file for writing");
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, static_cast<int>(l.width));
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, static_cast<int>(l.length));
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, static_cast<int>(l.bits));
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, static_cast<int>(l.samples));
    TIFFSetField(out, TIFFTAG_PLANARCONFIGURATION, static_cast<int>(l.planar));
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
    TIFFSetField(out, TIFFTAG_COMPRESSION, static_cast<int>(l.compression));
    TIFFSetField(out, TIFFTAG_PREDICTOR, static_cast<int>(l.predictor));
    if (l.compression >= COMPRESSION_CCITTRLE && l.compression <= COMPRESSION_CCITTFAX4) {
        TIFFSetField(out, TIFFTAG_PHOTOMETRICINTERPRETATION, static_cast<int>(l.photometric));
        TIFFSetField(out, TIFFTAG_GROUP3OPTIONS, l.group3_options);
    }

    const uint32_t row_bytes = ScanlineSize(out);
    const unsigned planes = l.planar == 2 ? l.samples : 1;
    // Rows are cut from the input, repeated as needed; the encoder may
    // change its buffer (differencing), so each row is copied first.
    const size_t image_size = static_cast<size_t>(row_bytes) * l.length * planes;
    uint8_t *image = static_cast<uint8_t *>(malloc(image_size));
    uint8_t *row = static_cast<uint8_t *>(malloc(row_bytes));
    Tile(image, image_size, data + 8, size - 8);
    // Bits behind the last sample of a row carry no pixel: the reader may
    // hand them back as anything, so they are compared as zeros.
    const uint32_t used_bits =
        static_cast<uint32_t>(l.bits) * l.width * (l.planar == 2 ? 1 : l.samples);
    const uint8_t last_mask =
        used_bits % 8 ? static_cast<uint8_t>(0xFF << (8 - used_bits % 8)) : 0xFF;

    bool written = true;
    for (unsigned plane = 0; plane < planes && written; ++plane)
        for (unsigned r = 0; r < l.length && written; ++r) {
            uint8_t *src = &image[(static_cast<size_t>(plane) * l.length + r) * row_bytes];
            src[row_bytes - 1] &= last_mask;
            memcpy(row, src, row_bytes);
            written = TIFFWriteScanline(out, row, static_cast<uint16_t>(r),
                                        static_cast<uint16_t>(plane)) == 1;
        }
    TIFFClose(out);
    // Layouts the write side refuses (rows too wide for a strip and the like)
    // are not this target's concern.
    TIFF *in = written ? TIFFOpen(kFile, "r") : nullptr;
    FUZZ_CHECK(!written || in != nullptr, "the file written does not open");
    FUZZ_CHECK(in == nullptr || in->header.version == (l.big ? 43 : 42),
               "a file asked to be %s has version %u", l.big ? "BigTIFF" : "classic",
               in == nullptr ? 0u : in->header.version);
    // Every strip reads back, however large the rows written into it made it,
    // as written; a lossy codec's rows (JPEG's) need only read.
    const bool lossy = l.compression == COMPRESSION_JPEG;
    for (unsigned plane = 0; in != nullptr && plane < planes; ++plane)
        for (unsigned r = 0; r < l.length; ++r) {
            FUZZ_CHECK(TIFFReadScanline(in, row, static_cast<uint16_t>(r),
                                        static_cast<uint16_t>(plane)) == 1,
                       "row %u plane %u does not read", r, plane);
            row[row_bytes - 1] &= last_mask;
            const uint8_t *want = &image[(static_cast<size_t>(plane) * l.length + r) * row_bytes];
            FUZZ_CHECK(lossy || memcmp(row, want, row_bytes) == 0,
                       "row %u plane %u reads back otherwise", r, plane);
        }
    TIFFClose(in);
    free(image);
    free(row);
    MemFileRemove(kFile);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after close",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
