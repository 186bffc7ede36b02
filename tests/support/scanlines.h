// scanlines.h - every row of a directory through the scanline reader, as the corpus tests read
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pavrot.h"

// Every row of the current directory, planes one after another, appended to
// out in the references' layout; stops at the first row that fails and
// returns false.  The one place the corpus tests fetch rows, so that a
// wider row interface can take over here alone.
inline bool ReadEveryScanline(TIFF *tif, std::vector<uint8_t> &out) {
    uint16_t planes = tif->dir.planar_config == 2 ? tif->dir.samples_per_pixel : 1;
    // Rows that hold every sample of a pixel (subsampled YCbCr made RGB)
    // come whole from the first plane.
    if (tif->scanline_size > 0 && tif->dir.bits_per_sample == 8 &&
        static_cast<uint32_t>(tif->scanline_size) ==
            uint32_t{tif->dir.image_width} * tif->dir.samples_per_pixel)
        planes = 1;
    // A row too wide for scanline_size must fail, not overrun this buffer.
    std::vector<uint8_t> row(tif->scanline_size > 0 ? static_cast<size_t>(tif->scanline_size)
                                                    : 65536);
    size_t row_bytes = tif->scanline_size > 0 ? row.size() : 0;
    for (uint16_t s = 0; s < planes; ++s) {
        for (uint32_t r = 0; r < tif->dir.image_length; ++r) {
            if (TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(r), s) != 1) return false;
            out.insert(out.end(), row.begin(),
                       row.begin() + static_cast<std::ptrdiff_t>(row_bytes));
        }
    }
    return true;
}
