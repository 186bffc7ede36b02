// tif_dir.cpp - the directory record: defaults, release, row size, and setting and getting fields.
#include "tif_dir.h"

#include <cstring>

#include "tif_codec.h"
#include "tif_libframe.h"
#include "tif_tags.h"

namespace {

// Limits of the record's owned copies.  The heap takes 16-bit sizes, so a
// string copy holds at most 65534 characters plus its NUL, and a curve or
// colour map array (2 x 2^bits_per_sample bytes) needs bits_per_sample of
// 14 or less: at 15 the byte size no longer fits in 16 bits.
constexpr uint32_t kMaxCopyBytes = 0xFFFF;
constexpr uint16_t kMaxCurveBitsPerSample = 14;
// Tile sides are multiples of 16 in TIFF files; one larger than the widest
// image could not be used.
constexpr uint32_t kTileSideUnit = 16;
constexpr uint32_t kMaxTileSide = 0xFFFF;

const char *FileName(const TIFF *tif) {
    return tif->name != nullptr ? tif->name : "";
}

// A 16-bit value passed through "..." arrives promoted to int.
uint16_t ShortArg(va_list ap) {
    return static_cast<uint16_t>(va_arg(ap, int));
}

int16_t BadValue(const TIFF *tif, uint16_t tag, uint32_t value) {
    TIFFError(tif->name, "%d: Bad value for \"%s\"", static_cast<int>(value), FieldNameOf(tag));
    return 0;
}

int16_t TooManyChannels(const TIFF *tif, uint16_t samples) {
    TIFFError(tif->name, "Cannot handle %d-channel data", static_cast<int>(samples));
    return 0;
}

int16_t NotWhileWriting(const TIFF *tif, const TIFFFieldInfo *fip) {
    TIFFError(nullptr, "%s: Cannot modify tag \"%s\" while writing", FileName(tif),
              fip->field_name);
    return 0;
}

template <typename T> void Release(T *&block) {
    FarFree(block);
    block = nullptr;
}

// Curves and colour maps hold 2^bits_per_sample values for the depth in
// force when they were set.  When the depth changes they no longer match
// it, and the record has no room to remember their length, so they go.
void DropDepthArrays(TIFFDirectory *td) {
    Release(td->gray_response_curve);
    for (uint16_t *&curve : td->color_response_curve)
        Release(curve);
    for (uint16_t *&table : td->color_map)
        Release(table);
    TIFFClrFieldBit(td, FIELD_GRAY_RESPONSE_CURVE);
    TIFFClrFieldBit(td, FIELD_COLOR_RESPONSE_CURVE);
    TIFFClrFieldBit(td, FIELD_COLOR_MAP);
}

// Sets the curve or colour map arrays from the argument list: one array for
// the grey curve, three (red, green, blue) for the others.
int16_t SetDepthArrays(TIFF *tif, uint16_t tag, uint16_t **arrays, int count, va_list ap) {
    const uint16_t bits = tif->dir.bits_per_sample;
    if (bits > kMaxCurveBitsPerSample) return BadValue(tif, tag, bits);
    uint16_t *src[3] = {};
    for (int i = 0; i < count; i++)
        src[i] = va_arg(ap, uint16_t *);
    for (int i = 0; i < count; i++)
        SetShortArray(&arrays[i], src[i], uint32_t{1} << bits);
    return 1;
}

int16_t SetCompression(TIFF *tif, uint16_t scheme) {
    TIFFDirectory *td = &tif->dir;
    if (TIFFFieldSet(td, FIELD_COMPRESSION) && tif->cleanup != nullptr) tif->cleanup(tif);
    const int16_t result = SetCompressionScheme(tif, scheme);
    if (result != 0) td->compression = scheme;
    return result;
}

// Stores one field from the argument list.  Returns the bit to mark, or
// FIELD_IGNORE when nothing was stored (a tag without storage, or the
// Compression in force); *result is 0 when the value was refused.
uint16_t StoreField(TIFF *tif, uint16_t tag, va_list ap, int16_t *result) {
    TIFFDirectory *td = &tif->dir;
    *result = 1;
    switch (tag) {
    case TIFFTAG_SUBFILETYPE:
        td->subfile_type = ShortArg(ap);
        return FIELD_SUBFILE_TYPE;
    case TIFFTAG_IMAGEWIDTH:
        td->image_width = ShortArg(ap);
        return FIELD_IMAGE_DIMENSIONS;
    case TIFFTAG_IMAGELENGTH:
        td->image_length = ShortArg(ap);
        return FIELD_IMAGE_DIMENSIONS;
    case TIFFTAG_BITSPERSAMPLE: {
        const uint16_t bits = ShortArg(ap);
        if (bits != td->bits_per_sample) DropDepthArrays(td);
        td->bits_per_sample = bits;
        return FIELD_BITS_PER_SAMPLE;
    }
    case TIFFTAG_COMPRESSION: {
        const uint16_t scheme = ShortArg(ap);
        // The value in force again: no codec change, and the directory
        // does not become dirty.
        if (TIFFFieldSet(td, FIELD_COMPRESSION) && td->compression == scheme) return FIELD_IGNORE;
        *result = SetCompression(tif, scheme);
        return FIELD_COMPRESSION;
    }
    case TIFFTAG_PHOTOMETRICINTERPRETATION:
        td->photometric = ShortArg(ap);
        return FIELD_PHOTOMETRIC;
    case TIFFTAG_THRESHHOLDING:
        td->threshholding = ShortArg(ap);
        return FIELD_THRESHHOLDING;
    case TIFFTAG_FILLORDER:
        td->fill_order = ShortArg(ap);
        return FIELD_FILL_ORDER;
    case TIFFTAG_DOCUMENTNAME:
        SetString(&td->document_name, va_arg(ap, char *));
        return FIELD_DOCUMENT_NAME;
    case TIFFTAG_IMAGEDESCRIPTION:
        SetString(&td->image_description, va_arg(ap, char *));
        return FIELD_IMAGE_DESCRIPTION;
    case TIFFTAG_MAKE:
        SetString(&td->make, va_arg(ap, char *));
        return FIELD_MAKE;
    case TIFFTAG_MODEL:
        SetString(&td->model, va_arg(ap, char *));
        return FIELD_MODEL;
    case TIFFTAG_ORIENTATION:
        td->orientation = ShortArg(ap);
        return FIELD_ORIENTATION;
    case TIFFTAG_SAMPLESPERPIXEL: {
        const uint16_t samples = ShortArg(ap);
        if (samples == 0)
            *result = BadValue(tif, tag, samples);
        else if (samples > PAVROT_MAX_SAMPLES)
            *result = TooManyChannels(tif, samples);
        else
            td->samples_per_pixel = samples;
        return FIELD_SAMPLES_PER_PIXEL;
    }
    case TIFFTAG_ROWSPERSTRIP: {
        const uint32_t rows = va_arg(ap, uint32_t);
        if (rows == 0)
            *result = BadValue(tif, tag, rows);
        else
            td->rows_per_strip = rows;
        return FIELD_ROWS_PER_STRIP;
    }
    case TIFFTAG_MINSAMPLEVALUE:
        td->min_sample_value = ShortArg(ap);
        return FIELD_MIN_SAMPLE_VALUE;
    case TIFFTAG_MAXSAMPLEVALUE:
        td->max_sample_value = ShortArg(ap);
        return FIELD_MAX_SAMPLE_VALUE;
    case TIFFTAG_XRESOLUTION:
        td->x_resolution = static_cast<float>(va_arg(ap, double));
        return FIELD_RESOLUTION;
    case TIFFTAG_YRESOLUTION:
        td->y_resolution = static_cast<float>(va_arg(ap, double));
        return FIELD_RESOLUTION;
    case TIFFTAG_PLANARCONFIGURATION: {
        // Row sizes and strip numbers know only these two layouts.
        const uint16_t planar = ShortArg(ap);
        if (planar != 1 && planar != 2)
            *result = BadValue(tif, tag, planar);
        else
            td->planar_config = planar;
        return FIELD_PLANAR_CONFIG;
    }
    case TIFFTAG_PAGENAME:
        SetString(&td->page_name, va_arg(ap, char *));
        return FIELD_PAGE_NAME;
    case TIFFTAG_XPOSITION:
        td->x_position = static_cast<float>(va_arg(ap, double));
        return FIELD_POSITION;
    case TIFFTAG_YPOSITION:
        td->y_position = static_cast<float>(va_arg(ap, double));
        return FIELD_POSITION;
    case TIFFTAG_GRAYRESPONSEUNIT:
        td->gray_response_unit = ShortArg(ap);
        return FIELD_GRAY_RESPONSE_UNIT;
    case TIFFTAG_GRAYRESPONSECURVE:
        *result = SetDepthArrays(tif, tag, &td->gray_response_curve, 1, ap);
        return FIELD_GRAY_RESPONSE_CURVE;
    case TIFFTAG_GROUP3OPTIONS:
        td->group3_options = va_arg(ap, uint32_t);
        return FIELD_GROUP3_OPTIONS;
    case TIFFTAG_GROUP4OPTIONS:
        td->group4_options = va_arg(ap, uint32_t);
        return FIELD_GROUP4_OPTIONS;
    case TIFFTAG_RESOLUTIONUNIT:
        td->resolution_unit = ShortArg(ap);
        return FIELD_RESOLUTION_UNIT;
    case TIFFTAG_PAGENUMBER:
        td->page_number[0] = ShortArg(ap);
        td->page_number[1] = ShortArg(ap);
        return FIELD_PAGE_NUMBER;
    case TIFFTAG_COLORRESPONSEUNIT:
        td->color_response_unit = ShortArg(ap);
        return FIELD_COLOR_RESPONSE_UNIT;
    case TIFFTAG_COLORRESPONSECURVE:
        *result = SetDepthArrays(tif, tag, td->color_response_curve, 3, ap);
        return FIELD_COLOR_RESPONSE_CURVE;
    case TIFFTAG_SOFTWARE:
        SetString(&td->software, va_arg(ap, char *));
        return FIELD_SOFTWARE;
    case TIFFTAG_DATETIME:
        SetString(&td->date_time, va_arg(ap, char *));
        return FIELD_DATE_TIME;
    case TIFFTAG_ARTIST:
        SetString(&td->artist, va_arg(ap, char *));
        return FIELD_ARTIST;
    case TIFFTAG_HOSTCOMPUTER:
        SetString(&td->host_computer, va_arg(ap, char *));
        return FIELD_HOST_COMPUTER;
    case TIFFTAG_PREDICTOR:
        td->predictor = ShortArg(ap);
        return FIELD_PREDICTOR;
    case TIFFTAG_COLORMAP:
        *result = SetDepthArrays(tif, tag, td->color_map, 3, ap);
        return FIELD_COLOR_MAP;
    case TIFFTAG_BADFAXLINES:
        td->bad_fax_lines = va_arg(ap, uint32_t);
        return FIELD_BAD_FAX_LINES;
    case TIFFTAG_CLEANFAXDATA:
        td->clean_fax_data = ShortArg(ap);
        return FIELD_CLEAN_FAX_DATA;
    case TIFFTAG_CONSECUTIVEBADFAXLINES:
        td->consecutive_bad_fax_lines = ShortArg(ap);
        return FIELD_CONSECUTIVE_BAD_FAX_LINES;
    case TIFFTAG_MATTEING:
        td->matteing = ShortArg(ap);
        return FIELD_MATTEING;
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH: {
        const uint32_t side = va_arg(ap, uint32_t);
        if (side == 0 || side % kTileSideUnit != 0 || side > kMaxTileSide) {
            *result = BadValue(tif, tag, side);
        } else if (tag == TIFFTAG_TILEWIDTH) {
            tif->tile_width = side;
        } else {
            tif->tile_length = side;
        }
        return tag == TIFFTAG_TILEWIDTH ? FIELD_TILE_WIDTH : FIELD_TILE_LENGTH;
    }
    default:
        // The strip arrays come from directory reading and the write side;
        // the other known tags are skipped fields.
        return FIELD_IGNORE;
    }
}

} // namespace

extern "C" int16_t DefaultDirectory(TIFF *tif) {
    TIFFDirectory *td = &tif->dir;
    std::memset(td, 0, sizeof *td);
    tif->tile_width = 0;
    tif->tile_length = 0;
    tif->band_held = -1;
    // A record new to the file, complete as it is.
    tif->record_offset = 0;
    tif->record_incomplete = 0;
    // Stored directly: these defaults do not count as fields that are set.
    td->fill_order = 1;
    td->bits_per_sample = 1;
    td->threshholding = 1;
    td->orientation = 1;
    td->samples_per_pixel = 1;
    td->predictor = 1;
    td->rows_per_strip = 0xFFFFFFFFu;
    td->gray_response_unit = 2;
    td->resolution_unit = 2;
    td->color_response_unit = 2;
    // Through TIFFSetField so that the uncompressed codec's slots are
    // installed; with no bit set yet, no old cleanup runs.
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    tif->flags = static_cast<uint16_t>(tif->flags & ~TIFF_DIRTY_DIR);
    return 1;
}

extern "C" void FreeDirectory(TIFF *tif) {
    TIFFDirectory *td = &tif->dir;
    // Strings, curves and maps are owned while their bits are set; the strip
    // arrays whenever they exist.
    if (TIFFFieldSet(td, FIELD_GRAY_RESPONSE_CURVE)) Release(td->gray_response_curve);
    if (TIFFFieldSet(td, FIELD_COLOR_RESPONSE_CURVE))
        for (uint16_t *&curve : td->color_response_curve)
            Release(curve);
    if (TIFFFieldSet(td, FIELD_COLOR_MAP))
        for (uint16_t *&table : td->color_map)
            Release(table);
    if (TIFFFieldSet(td, FIELD_DOCUMENT_NAME)) Release(td->document_name);
    if (TIFFFieldSet(td, FIELD_ARTIST)) Release(td->artist);
    if (TIFFFieldSet(td, FIELD_DATE_TIME)) Release(td->date_time);
    if (TIFFFieldSet(td, FIELD_HOST_COMPUTER)) Release(td->host_computer);
    if (TIFFFieldSet(td, FIELD_IMAGE_DESCRIPTION)) Release(td->image_description);
    if (TIFFFieldSet(td, FIELD_MAKE)) Release(td->make);
    if (TIFFFieldSet(td, FIELD_MODEL)) Release(td->model);
    if (TIFFFieldSet(td, FIELD_SOFTWARE)) Release(td->software);
    if (TIFFFieldSet(td, FIELD_PAGE_NAME)) Release(td->page_name);
    Release(td->strip_offsets);
    Release(td->strip_byte_counts);
}

extern "C" uint64_t RowByteCount(const TIFFDirectory *td, uint32_t width) {
    uint64_t bits = uint64_t{td->bits_per_sample} * width;
    // Only contiguous samples share a row; planar_config 2 (and 0, never
    // set) holds one sample plane per row.
    if (td->planar_config == 1) bits *= td->samples_per_pixel;
    return (bits + 7) / 8;
}

extern "C" uint32_t ScanlineSize(TIFF *tif) {
    const uint64_t bytes = RowByteCount(&tif->dir, tif->dir.image_width);
    // Rows too long for 32 bits report the largest size rather than a
    // wrapped small one.
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

extern "C" uint32_t CodecRowWidth(const TIFF *tif) {
    return tif->tile_width != 0 ? tif->tile_width : tif->dir.image_width;
}

extern "C" int16_t IsTiled(const TIFF *tif) {
    return tif->tile_width != 0 || tif->tile_length != 0;
}

extern "C" uint32_t CodecRowBytes(const TIFF *tif) {
    const TIFFDirectory *td = &tif->dir;
    if (tif->tile_width == 0) return static_cast<uint16_t>(tif->scanline_size);
    const uint64_t bytes = RowByteCount(td, tif->tile_width);
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

extern "C" int16_t TIFFSetField(TIFF *tif, unsigned tag, ...) {
    // A number beyond 16 bits is no tag: not handled, nothing taken.
    if (tag > 0xFFFFu) return 1;
    if (tag != TIFFTAG_IMAGELENGTH && (tif->flags & TIFF_BEEN_WRITING)) {
        const TIFFFieldInfo *fip = FindFieldInfo(static_cast<uint16_t>(tag), TIFF_NOTYPE);
        if (fip != nullptr && fip->field_ok_to_change == 0) return NotWhileWriting(tif, fip);
    }
    va_list ap;
    va_start(ap, tag);
    int16_t result;
    const uint16_t bit = StoreField(tif, static_cast<uint16_t>(tag), ap, &result);
    va_end(ap);
    if (result != 0 && bit != FIELD_IGNORE) {
        TIFFSetFieldBit(&tif->dir, bit);
        tif->flags |= TIFF_DIRTY_DIR;
    }
    return result;
}

extern "C" int16_t TIFFGetField(TIFF *tif, unsigned tag, ...) {
    const TIFFFieldInfo *fip =
        tag > 0xFFFFu ? nullptr : FindFieldInfo(static_cast<uint16_t>(tag), TIFF_NOTYPE);
    if (fip == nullptr) {
        TIFFError("TIFFGetField", "Unknown field, tag 0x%x", tag);
        return 0;
    }
    if (fip->field_bit == FIELD_IGNORE || !TIFFFieldSet(&tif->dir, fip->field_bit)) return 0;
    va_list ap;
    va_start(ap, tag);
    // The tile sides live in the handle, beside the record.
    if (tag == TIFFTAG_TILEWIDTH)
        *va_arg(ap, uint32_t *) = tif->tile_width;
    else if (tag == TIFFTAG_TILELENGTH)
        *va_arg(ap, uint32_t *) = tif->tile_length;
    else
        VGetDirectoryField(&tif->dir, static_cast<uint16_t>(tag), ap);
    va_end(ap);
    return 1;
}

extern "C" void VGetDirectoryField(TIFFDirectory *td, uint16_t tag, va_list ap) {
    switch (tag) {
    case TIFFTAG_SUBFILETYPE:
        *va_arg(ap, uint32_t *) = td->subfile_type;
        break;
    case TIFFTAG_IMAGEWIDTH:
        *va_arg(ap, uint16_t *) = td->image_width;
        break;
    case TIFFTAG_IMAGELENGTH:
        *va_arg(ap, uint16_t *) = td->image_length;
        break;
    case TIFFTAG_BITSPERSAMPLE:
        *va_arg(ap, uint16_t *) = td->bits_per_sample;
        break;
    case TIFFTAG_COMPRESSION:
        *va_arg(ap, uint16_t *) = td->compression;
        break;
    case TIFFTAG_PHOTOMETRICINTERPRETATION:
        *va_arg(ap, uint16_t *) = td->photometric;
        break;
    case TIFFTAG_THRESHHOLDING:
        *va_arg(ap, uint16_t *) = td->threshholding;
        break;
    case TIFFTAG_FILLORDER:
        *va_arg(ap, uint16_t *) = td->fill_order;
        break;
    case TIFFTAG_DOCUMENTNAME:
        *va_arg(ap, char **) = td->document_name;
        break;
    case TIFFTAG_IMAGEDESCRIPTION:
        *va_arg(ap, char **) = td->image_description;
        break;
    case TIFFTAG_MAKE:
        *va_arg(ap, char **) = td->make;
        break;
    case TIFFTAG_MODEL:
        *va_arg(ap, char **) = td->model;
        break;
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_TILEOFFSETS:
        *va_arg(ap, uint32_t **) = td->strip_offsets;
        break;
    case TIFFTAG_ORIENTATION:
        *va_arg(ap, uint16_t *) = td->orientation;
        break;
    case TIFFTAG_SAMPLESPERPIXEL:
        *va_arg(ap, uint16_t *) = td->samples_per_pixel;
        break;
    case TIFFTAG_ROWSPERSTRIP:
        *va_arg(ap, uint32_t *) = td->rows_per_strip;
        break;
    case TIFFTAG_STRIPBYTECOUNTS:
    case TIFFTAG_TILEBYTECOUNTS:
        *va_arg(ap, uint32_t **) = td->strip_byte_counts;
        break;
    case TIFFTAG_MINSAMPLEVALUE:
        *va_arg(ap, uint16_t *) = static_cast<uint16_t>(td->min_sample_value);
        break;
    case TIFFTAG_MAXSAMPLEVALUE:
        *va_arg(ap, uint16_t *) = static_cast<uint16_t>(td->max_sample_value);
        break;
    case TIFFTAG_XRESOLUTION:
        *va_arg(ap, float *) = td->x_resolution;
        break;
    case TIFFTAG_YRESOLUTION:
        *va_arg(ap, float *) = td->y_resolution;
        break;
    case TIFFTAG_PLANARCONFIGURATION:
        *va_arg(ap, uint16_t *) = td->planar_config;
        break;
    case TIFFTAG_PAGENAME:
        *va_arg(ap, char **) = td->page_name;
        break;
    case TIFFTAG_XPOSITION:
        *va_arg(ap, float *) = td->x_position;
        break;
    case TIFFTAG_YPOSITION:
        *va_arg(ap, float *) = td->y_position;
        break;
    case TIFFTAG_GRAYRESPONSEUNIT:
        *va_arg(ap, uint16_t *) = td->gray_response_unit;
        break;
    case TIFFTAG_GRAYRESPONSECURVE:
        *va_arg(ap, uint16_t **) = td->gray_response_curve;
        break;
    case TIFFTAG_GROUP3OPTIONS:
        *va_arg(ap, uint32_t *) = td->group3_options;
        break;
    case TIFFTAG_GROUP4OPTIONS:
        *va_arg(ap, uint32_t *) = td->group4_options;
        break;
    case TIFFTAG_RESOLUTIONUNIT:
        *va_arg(ap, uint16_t *) = td->resolution_unit;
        break;
    case TIFFTAG_PAGENUMBER:
        *va_arg(ap, uint16_t *) = td->page_number[0];
        *va_arg(ap, uint16_t *) = td->page_number[1];
        break;
    case TIFFTAG_COLORRESPONSEUNIT:
        *va_arg(ap, uint16_t *) = td->color_response_unit;
        break;
    case TIFFTAG_COLORRESPONSECURVE:
        for (uint16_t *curve : td->color_response_curve)
            *va_arg(ap, uint16_t **) = curve;
        break;
    case TIFFTAG_SOFTWARE:
        *va_arg(ap, char **) = td->software;
        break;
    case TIFFTAG_DATETIME:
        *va_arg(ap, char **) = td->date_time;
        break;
    case TIFFTAG_ARTIST:
        *va_arg(ap, char **) = td->artist;
        break;
    case TIFFTAG_HOSTCOMPUTER:
        *va_arg(ap, char **) = td->host_computer;
        break;
    case TIFFTAG_PREDICTOR:
        *va_arg(ap, uint16_t *) = td->predictor;
        break;
    case TIFFTAG_COLORMAP:
        for (uint16_t *table : td->color_map)
            *va_arg(ap, uint16_t **) = table;
        break;
    case TIFFTAG_BADFAXLINES:
        *va_arg(ap, uint32_t *) = td->bad_fax_lines;
        break;
    case TIFFTAG_CLEANFAXDATA:
        *va_arg(ap, uint16_t *) = td->clean_fax_data;
        break;
    case TIFFTAG_CONSECUTIVEBADFAXLINES:
        *va_arg(ap, uint32_t *) = td->consecutive_bad_fax_lines;
        break;
    case TIFFTAG_MATTEING:
        *va_arg(ap, uint16_t *) = td->matteing;
        break;
    default:
        break;
    }
}

extern "C" void GetDirectoryField(TIFFDirectory *td, unsigned tag, ...) {
    if (tag > 0xFFFFu) return;
    va_list ap;
    va_start(ap, tag);
    VGetDirectoryField(td, static_cast<uint16_t>(tag), ap);
    va_end(ap);
}

extern "C" void SetString(char **slot, const char *s) {
    // The copy is made before the old string goes, so that a caller may
    // pass the field's own string back in.
    char *copy = nullptr;
    if (s != nullptr) {
        const size_t bytes = std::strlen(s) + 1;
        if (bytes <= kMaxCopyBytes) {
            copy = static_cast<char *>(FarAlloc(static_cast<uint16_t>(bytes)));
            if (copy != nullptr) std::memcpy(copy, s, bytes);
        }
    }
    FarFree(*slot);
    *slot = copy;
}

extern "C" void SetShortArray(uint16_t **slot, const uint16_t *src, uint32_t n) {
    // As for strings, copy first so that the field's own array may be
    // passed back in.  An array whose byte size does not fit in 16 bits is
    // not stored: a truncated copy would be shorter than its users expect.
    uint16_t *copy = nullptr;
    if (src != nullptr && n <= kMaxCopyBytes / 2) {
        const auto bytes = static_cast<uint16_t>(2 * n);
        copy = static_cast<uint16_t *>(FarAlloc(bytes));
        if (copy != nullptr) std::memcpy(copy, src, bytes);
    }
    FarFree(*slot);
    *slot = copy;
}
