// tif_tiled.cpp - scanlines of tiled images: a row's band of tiles is decoded once into a band
// buffer of TileLength image rows, and its rows are served from there.
#include <cstdint>
#include <cstring>

#include "pavrot.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_strip.h"

// The band buffer of a tiled directory: TileLength rows of the image's
// width, kept in far-heap blocks of whole rows, and one tile row for the
// tiles that stand out past the image's right edge.
struct TIFFBand {
    uint8_t **blocks;
    uint16_t block_count;
    uint16_t rows_per_block;
    uint32_t rows;
    uint32_t row_bytes;
    uint8_t *tile_row;
    uint32_t tile_row_bytes;
};

namespace {

// A band never takes more memory than this, whatever the file says.
constexpr uint64_t kMaxBandBytes = 64u << 20;
constexpr uint32_t kMaxDecodeBytes =
    PAVROT_MAX_SCANLINE_BYTES; // decode_row takes a signed 16-bit count

uint8_t *BandRow(const TIFFBand *band, uint32_t r) {
    return band->blocks[r / band->rows_per_block] + (r % band->rows_per_block) * band->row_bytes;
}

// The band held was shaped by the fields of its time; a field set since
// (TileLength, the row size) makes it another band.
bool BandFits(const TIFFBand *band, const TIFFImageLayout *layout) {
    return band != nullptr && band->rows == layout->band_rows &&
           band->row_bytes == layout->band_row_bytes &&
           band->tile_row_bytes == layout->block_row_bytes;
}

// A band shaped for the current directory, made or remade as needed.
TIFFBand *EnsureBand(TIFF *tif, const TIFFImageLayout *layout) {
    TIFFBand *band = tif->band;
    if (BandFits(band, layout)) return band;
    const uint32_t row_bytes = layout->band_row_bytes;
    const auto tile_row_bytes = static_cast<uint32_t>(layout->block_row_bytes);
    FreeBand(tif);
    band = static_cast<TIFFBand *>(FarAlloc(sizeof(TIFFBand)));
    if (band == nullptr) return nullptr;
    std::memset(band, 0, sizeof *band);
    tif->band = band;
    band->rows = layout->band_rows;
    band->row_bytes = row_bytes;
    band->tile_row_bytes = tile_row_bytes;
    band->rows_per_block = static_cast<uint16_t>(FAR_HEAP_MAX / row_bytes);
    if (band->rows_per_block > band->rows) band->rows_per_block = static_cast<uint16_t>(band->rows);
    const uint32_t blocks = (band->rows + band->rows_per_block - 1) / band->rows_per_block;
    band->blocks =
        static_cast<uint8_t **>(FarAlloc(static_cast<uint16_t>(blocks * sizeof(uint8_t *))));
    band->tile_row = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(tile_row_bytes)));
    if (band->blocks == nullptr || band->tile_row == nullptr) {
        FreeBand(tif);
        return nullptr;
    }
    for (uint32_t i = 0; i < blocks; ++i) {
        const uint32_t rows =
            i + 1 < blocks ? band->rows_per_block : band->rows - i * band->rows_per_block;
        band->blocks[i] = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(rows * row_bytes)));
        if (band->blocks[i] == nullptr) {
            FreeBand(tif);
            return nullptr;
        }
        band->block_count = static_cast<uint16_t>(i + 1);
    }
    return band;
}

// Decodes the tiles of one band of one plane, left to right, each row of a
// tile into its place in the band's rows; rows below the image and columns
// right of it are decoded and dropped.
int16_t DecodeBand(TIFF *tif, TIFFBand *band, uint32_t band_index, uint32_t plane) {
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    const uint32_t across = layout->tiles_across;
    const uint32_t first_row = band_index * layout->band_rows;
    uint32_t rows = layout->length - first_row;
    if (rows > layout->band_rows) rows = layout->band_rows;
    for (uint32_t col = 0; col < across; ++col) {
        // Tiles are numbered across the rows of the strip arrays' planes.
        const uint64_t tile =
            uint64_t{plane} * layout->array_strips_per_plane + uint64_t{band_index} * across + col;
        if (!IsWide(tif) && tile > 0xFFFE) {
            FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%llu: Tile out of range, max %u",
                      static_cast<unsigned long long>(tile),
                      static_cast<unsigned>(layout->array_strip_count));
        }
        const uint32_t at = col * band->tile_row_bytes;
        // The band's rows have the size handed out, set when the directory
        // was read; a width set since may put columns right of them, which
        // are not decoded.
        if (at >= band->row_bytes) break;
        if (!FillStrip(tif, ImageLayoutOf(tif), static_cast<uint32_t>(tile))) return 0;
        const bool inside = at + band->tile_row_bytes <= band->row_bytes;
        tif->row = static_cast<int32_t>(first_row);
        for (uint32_t r = 0; r < rows; ++r, ++tif->row) {
            uint8_t *dst = BandRow(band, r) + at;
            uint8_t *into = inside ? dst : band->tile_row;
            if (tif->decode_row == nullptr ||
                !tif->decode_row(tif, into, static_cast<int16_t>(band->tile_row_bytes)))
                return 0;
            if (!inside) std::memcpy(dst, band->tile_row, band->row_bytes - at);
        }
    }
    // A width set since may also leave the rows' ends without a tile: they
    // are 0, never what the band's memory held before.
    const uint64_t covered = uint64_t{across} * band->tile_row_bytes;
    if (covered < band->row_bytes)
        for (uint32_t r = 0; r < rows; ++r)
            std::memset(BandRow(band, r) + covered, 0, band->row_bytes - covered);
    return 1;
}

} // namespace

extern "C" void FreeBand(TIFF *tif) {
    TIFFBand *band = tif->band;
    tif->band_held = -1;
    tif->band_failed = -1;
    if (band == nullptr) return;
    if (band->blocks != nullptr)
        for (uint16_t i = 0; i < band->block_count; ++i)
            FarFree(band->blocks[i]);
    FarFree(band->blocks);
    FarFree(band->tile_row);
    FarFree(band);
    tif->band = nullptr;
}

extern "C" int16_t ReadTiledScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample) {
    const TIFFDirectory *td = &tif->dir;
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    // A directory read that failed between the two tile fields leaves one
    // of them unset; nothing can be located by it.
    if (layout->tile_width == 0 || layout->tile_length == 0) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Cannot read tiles of %u by %u pixels", static_cast<unsigned>(layout->tile_width),
                  static_cast<unsigned>(layout->tile_length));
    }
    if (row >= layout->length) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name, "%d: Row out of range, max %d", row,
                  static_cast<int>(layout->length));
    }
    uint32_t plane = 0;
    if (td->planar_config == 2) {
        if (sample >= td->samples_per_pixel) {
            FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name, "%d: Sample out of range, max %d",
                      sample, td->samples_per_pixel);
        }
        plane = sample;
    }
    const uint64_t tile_row_bytes = layout->block_row_bytes;
    if (tile_row_bytes > kMaxDecodeBytes) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Tile rows of %u bytes are wider than the %u bytes a scanline may hold",
                  static_cast<unsigned>(tile_row_bytes), static_cast<unsigned>(kMaxDecodeBytes));
    }
    const uint32_t row_bytes = layout->band_row_bytes;
    if (row_bytes == 0) return 1; // rows of no bytes: nothing to deliver
    if (layout->band_bytes > kMaxBandBytes) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Bands of %u rows of %u bytes are larger than the %u bytes a band of tiles may "
                  "take",
                  static_cast<unsigned>(layout->band_rows), static_cast<unsigned>(row_bytes),
                  static_cast<unsigned>(kMaxBandBytes));
    }
    const uint32_t band_index = row / layout->band_rows;
    const auto key = static_cast<int32_t>(plane * layout->tiles_down + band_index);
    if (key != tif->band_held || !BandFits(tif->band, layout)) {
        // A band that failed is not decoded again for each of its rows,
        // which would make every row cost the whole band: its rows fail
        // until its first row is asked for, which starts it afresh as a
        // strip's first row does.
        if (key == tif->band_failed && row % layout->band_rows != 0 &&
            BandFits(tif->band, layout)) {
            FAIL_WITH(-1, tif, PAVROT_ERROR_DATA, tif->name,
                      "%d: Row lies in a band of tiles that failed to decode", row);
        }
        tif->band_held = -1;
        tif->band_failed = -1;
        TIFFBand *band = EnsureBand(tif, layout);
        if (band == nullptr) {
            FAIL_WITH(-1, tif, PAVROT_ERROR_MEMORY, nullptr,
                      "%s: No space for a band of tiles at scanline %d", tif->name, row);
        }
        if (!DecodeBand(tif, band, band_index, plane)) {
            tif->band_failed = key;
            return -1;
        }
        tif->band_held = key;
    }
    std::memcpy(buf, BandRow(tif->band, row % layout->band_rows), row_bytes);
    // With samples of less than a byte, the row's last byte may end with
    // pixels of the tile that lie right of the image: they are not the
    // row's, and its bits past the last pixel are 0 as in any row.
    const uint64_t row_bits = layout->plane_row_bits;
    if (row_bits % 8 != 0) buf[row_bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - row_bits % 8));
    return 1;
}
