// tif_dimensions.cpp - ImageWidth and ImageLength in full: the record's 16-bit fields, or the
// private ones of a handle opened wide.
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

constexpr uint32_t kMaxRecordDimension = PAVROT_MAX_DIMENSION;

} // namespace

extern "C" uint16_t MaxSamplesOf(const TIFF *tif) {
    return IsWide(tif) ? PAVROT_MAX_WIDE_SAMPLES : PAVROT_MAX_SAMPLES;
}

extern "C" uint32_t ImageWidthOf(const TIFF *tif) {
    return IsWide(tif) ? tif->wide_width : tif->dir.image_width;
}

extern "C" uint32_t ImageLengthOf(const TIFF *tif) {
    return IsWide(tif) ? tif->wide_length : tif->dir.image_length;
}

extern "C" int16_t SetImageDimension(TIFF *tif, uint16_t tag, uint32_t value) {
    if (!IsWide(tif)) {
        if (value > kMaxRecordDimension) return BadFieldValue(tif, tag, value);
        if (tag == TIFFTAG_IMAGEWIDTH)
            tif->dir.image_width = static_cast<uint16_t>(value);
        else
            tif->dir.image_length = static_cast<uint16_t>(value);
        return 1;
    }
    if (tag == TIFFTAG_IMAGEWIDTH)
        tif->wide_width = value;
    else
        tif->wide_length = value;
    // Both sides or neither: a host that reads the record of a directory
    // beyond it finds an empty image, never a part of a larger one.
    const bool fits = !BeyondRecord(tif);
    tif->dir.image_width = static_cast<uint16_t>(fits ? tif->wide_width : 0);
    tif->dir.image_length = static_cast<uint16_t>(fits ? tif->wide_length : 0);
    return 1;
}

extern "C" uint64_t ImageRowBytes(const TIFF *tif) {
    return ImageLayoutOf(tif)->plane_row_bytes;
}

extern "C" int16_t RecordScanlineSize(const TIFF *tif) {
    if (BeyondRecord(tif)) return 0;
    return static_cast<int16_t>(ImageRowBytes(tif));
}

extern "C" int16_t ReportBeyondRecord(TIFF *tif) {
    const bool width = tif->wide_width > kMaxRecordDimension;
    FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name, "%d: Bad value for \"%s\"",
              static_cast<int>(width ? tif->wide_width : tif->wide_length),
              FieldNameOf(width ? TIFFTAG_IMAGEWIDTH : TIFFTAG_IMAGELENGTH));
}
