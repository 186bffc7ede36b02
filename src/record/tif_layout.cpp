// tif_layout.cpp - the image layout: every size, count and grid of the current directory's
// geometry, derived by one function from the record.
#include <cstring>

#include "tif_record.h"

namespace {

constexpr uint32_t kWholeImage = 0xFFFFFFFFu;

uint64_t CeilDiv(uint64_t a, uint64_t b) {
    return b == 0 ? 0 : (a + b - 1) / b;
}

// Either side set makes the image tiled.
bool TileSidesSet(uint32_t tile_width, uint32_t tile_length) {
    return tile_width != 0 || tile_length != 0;
}

uint32_t Clamp32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Bits of one row of `width` pixels in one plane: all samples when they lie
// together (planar_config 1); one sample for planar_config 2, and for 0,
// the value of a new directory whose host never set it.
uint64_t PlaneRowBits(const TIFFLayoutInputs *in, uint32_t width) {
    uint64_t bits = uint64_t{in->bits_per_sample} * width;
    if (in->planar_config == 1) bits *= in->samples_per_pixel;
    return bits;
}

// The rows subsampled YCbCr is stored in, as the codecs decode them: rows
// of blocks (each H x V luma samples, then Cb and Cr) that cover V image
// rows each, or planes of their own, the chroma ones H and V times smaller.
// Rows per strip are whole blocks (the directory read refuses others), so
// the strips number the same in either form.
void StoredBlockInputs(const TIFF *tif, TIFFLayoutInputs *in) {
    const uint32_t h = tif->ycbcr_subsampling[0] != 0 ? tif->ycbcr_subsampling[0] : 1;
    const uint32_t v = tif->ycbcr_subsampling[1] != 0 ? tif->ycbcr_subsampling[1] : 1;
    const auto across = static_cast<uint32_t>(CeilDiv(in->image_width, h));
    const auto down = static_cast<uint32_t>(CeilDiv(in->image_length, v));
    const uint32_t rows = in->rows_per_strip == kWholeImage
                              ? kWholeImage
                              : static_cast<uint32_t>(CeilDiv(in->rows_per_strip, v));
    // The strips were checked in the image's form before this one is taken.
    in->array_rows_per_strip = 0;
    in->array_row_bytes = 0;
    switch (tif->stored_blocks) {
    case 1:
        // Blocks of one pixel are the image's own rows.
        if (h == 1 && v == 1) break;
        in->image_width = across * (h * v + 2);
        in->image_length = down;
        in->rows_per_strip = rows;
        in->samples_per_pixel = 1;
        in->planar_config = 1;
        in->scanline_size = static_cast<int16_t>(in->image_width);
        break;
    case 2:
        in->scanline_size = static_cast<int16_t>(in->image_width);
        break;
    default:
        in->image_width = across;
        in->image_length = down;
        in->rows_per_strip = rows;
        in->scanline_size = static_cast<int16_t>(across);
        break;
    }
}

} // namespace

extern "C" void LayoutInputsOf(const TIFF *tif, TIFFLayoutInputs *in) {
    std::memset(in, 0, sizeof *in);
#define PAVROT_GATHER_INPUT(name, value)                                                           \
    in->name = static_cast<decltype(TIFFLayoutInputs::name)>(value);
    PAVROT_LAYOUT_INPUTS(PAVROT_GATHER_INPUT)
#undef PAVROT_GATHER_INPUT
    if (tif->stored_blocks != 0) StoredBlockInputs(tif, in);
}

extern "C" void ComputeLayout(const TIFFLayoutInputs *in, TIFFImageLayout *out) {
    std::memset(out, 0, sizeof *out);
    // What the layout was derived from, kept for the staleness test.
    std::memcpy(&out->from, in, sizeof *in);
    out->valid = 1;
    out->tiled = TileSidesSet(in->tile_width, in->tile_length);
    // The fill order byte of the host widens with its sign, as it always
    // has; any other fill order than the host's counts as differing.
    out->reverse_bits =
        static_cast<int8_t>(in->host_fill_order) != in->fill_order && !in->keep_bit_order;
    out->width = in->image_width;
    out->length = in->image_length;
    out->planes = in->planar_config == 2 ? in->samples_per_pixel : 1;
    out->plane_row_bits = PlaneRowBits(in, in->image_width);
    out->plane_row_bytes = (out->plane_row_bits + 7) / 8;
    out->pixel_row_bytes =
        (uint64_t{in->bits_per_sample} * in->samples_per_pixel * in->image_width + 7) / 8;
    out->scanline_bytes = in->scanline_size;

    // Strips: one for the whole image by default, none for an empty image.
    out->rows_per_strip = in->rows_per_strip;
    out->strip_rows = in->rows_per_strip != 0 ? in->rows_per_strip : 1;
    if (in->rows_per_strip == kWholeImage)
        out->strips_per_plane = in->image_length != 0 ? 1 : 0;
    else
        out->strips_per_plane = CeilDiv(in->image_length, in->rows_per_strip);
    out->strips_in_all = out->strips_per_plane * out->planes;
    out->array_strips_per_plane = in->strips_per_image;
    out->array_strip_count = in->strip_count;
    // Rows per strip beyond the image's length all mean one strip for it.
    const uint32_t laid =
        in->array_rows_per_strip < in->image_length ? in->array_rows_per_strip : in->image_length;
    const uint32_t says =
        in->rows_per_strip < in->image_length ? in->rows_per_strip : in->image_length;
    out->strips_hold_rows = out->tiled || in->array_rows_per_strip == 0 || laid == says;
    out->strips_hold_row_bytes =
        out->tiled || in->array_row_bytes == 0 || in->array_row_bytes == out->plane_row_bytes;
    out->scanline_rows = out->plane_row_bytes <= PAVROT_MAX_SCANLINE_BYTES &&
                         out->scanline_bytes >= 0 && out->strips_hold_rows &&
                         out->strips_hold_row_bytes;

    // What a codec decodes or encodes: a tile's rows, or the image's rows
    // of the size handed to the host.
    if (in->tile_width != 0) {
        out->block_width = in->tile_width;
        out->block_row_bytes = Clamp32((PlaneRowBits(in, in->tile_width) + 7) / 8);
    } else {
        out->block_width = in->image_width;
        // A wide handle's rows are whole, whatever scanline_size can hold.
        out->block_row_bytes =
            in->wide ? out->plane_row_bytes : static_cast<uint16_t>(in->scanline_size);
    }
    out->block_rows = out->tiled ? in->tile_length : in->rows_per_strip;
    if (out->tiled) out->tile_bytes = uint64_t{in->tile_length} * out->block_row_bytes;

    out->tile_width = in->tile_width;
    out->tile_length = in->tile_length;
    out->tiles_across = static_cast<uint32_t>(CeilDiv(in->image_width, in->tile_width));
    out->tiles_down = static_cast<uint32_t>(CeilDiv(in->image_length, in->tile_length));
    out->tiles_per_plane = uint64_t{out->tiles_across} * out->tiles_down;
    out->tiles_in_all = out->tiles_per_plane * out->planes;
    out->band_rows = in->tile_length;
    out->band_row_bytes = out->scanline_bytes > 0 ? static_cast<uint32_t>(out->scanline_bytes) : 0;
    out->band_bytes = uint64_t{out->band_row_bytes} * out->band_rows;
}

extern "C" const TIFFImageLayout *RefreshLayout(const TIFF *tif) {
    // A cache of the record, so a const handle may have it derived again.
    auto *layout = const_cast<TIFFImageLayout *>(&tif->layout);
    TIFFLayoutInputs now;
    LayoutInputsOf(tif, &now);
    ComputeLayout(&now, layout);
    return layout;
}

extern "C" void MarkLayoutStale(TIFF *tif) {
    tif->layout.valid = 0;
}

extern "C" int16_t IsGeometryTag(uint16_t tag) {
    switch (tag) {
    case TIFFTAG_IMAGEWIDTH:
    case TIFFTAG_IMAGELENGTH:
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_SAMPLESPERPIXEL:
    case TIFFTAG_PLANARCONFIGURATION:
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH:
    case TIFFTAG_FILLORDER:
    case TIFFTAG_COMPRESSION: // selecting a codec resets the kept bit order
        return 1;
    default:
        return 0;
    }
}

extern "C" uint32_t LayoutRowsInStrip(const TIFFImageLayout *layout, uint32_t strip) {
    const uint32_t first = LayoutFirstRow(layout, strip);
    if (first >= layout->length) return 0;
    const uint32_t left = layout->length - first;
    return layout->rows_per_strip < left ? layout->rows_per_strip : left;
}
