// tif_record.cpp - the directory record: release, row sizes, and where each field lives.
#include "tif_record.h"

#include <cstring>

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

// A 16-bit value passed through "..." arrives promoted to int.
uint16_t ShortArg(va_list ap) {
    return static_cast<uint16_t>(va_arg(ap, int));
}

template <typename T> void Release(T *&block) {
    FarFree(block);
    block = nullptr;
}

} // namespace

extern "C" void DropDepthArrays(TIFFDirectory *td) {
    Release(td->gray_response_curve);
    for (uint16_t *&curve : td->color_response_curve)
        Release(curve);
    for (uint16_t *&table : td->color_map)
        Release(table);
    TIFFClrFieldBit(td, FIELD_GRAY_RESPONSE_CURVE);
    TIFFClrFieldBit(td, FIELD_COLOR_RESPONSE_CURVE);
    TIFFClrFieldBit(td, FIELD_COLOR_MAP);
}

namespace {

// Sets the curve or colour map arrays from the argument list: one array for
// the grey curve, three (red, green, blue) for the others.
int16_t SetDepthArrays(TIFF *tif, uint16_t tag, uint16_t **arrays, int count, va_list ap) {
    const uint16_t bits = tif->dir.bits_per_sample;
    if (bits > kMaxCurveBitsPerSample) return BadFieldValue(tif, tag, bits);
    uint16_t *src[3] = {};
    for (int i = 0; i < count; i++)
        src[i] = va_arg(ap, uint16_t *);
    for (int i = 0; i < count; i++)
        SetShortArray(&arrays[i], src[i], uint32_t{1} << bits);
    return 1;
}

// Where each field lives and how its value travels through the argument
// lists of TIFFSetField and TIFFGetField.  The member's type is the width
// stored; the kind says what the argument lists carry when that differs.
enum class Kind : uint8_t {
    Short,       // uint16_t: an int in, a uint16_t out
    ShortAsLong, // uint16_t: an int in, a uint32_t out (zero-extended)
    LongOfShort, // uint32_t: an int in (zero-extended), the low 16 bits out
    Long,        // uint32_t: a uint32_t in and out
    Real,        // float: a double in (rounded), a float out
    String,      // char *: an owned copy in, the record's own pointer out
    ShortPair,   // uint16_t[2]: two ints in, two uint16_t pointers out
    Curve,       // uint16_t *: one array of 2^bits_per_sample values
    CurveTriple, // uint16_t *[3]: red, green and blue arrays
    StripArray,  // uint32_t *: out only; directory reading and writing fill it
    HandleLong,  // uint32_t kept in the handle beside the record, as Long
};

union Member {
    uint16_t TIFFDirectory::*u16;
    uint32_t TIFFDirectory::*u32;
    float TIFFDirectory::*real;
    char *TIFFDirectory::*string;
    uint16_t (TIFFDirectory::*pair)[2];
    uint16_t *TIFFDirectory::*curve;
    uint16_t *(TIFFDirectory::*triple)[3];
    uint32_t *TIFFDirectory::*array;
    uint32_t TIFF::*handle_u32;
};

struct FieldHome {
    uint16_t tag;
    Kind kind;
    Member at;
    bool (*valid)(uint32_t value); // null: every value is stored
};

using Check = bool (*)(uint32_t);
constexpr FieldHome Home(uint16_t tag, uint16_t TIFFDirectory::*m, Kind kind = Kind::Short,
                         Check valid = nullptr) {
    return {tag, kind, {.u16 = m}, valid};
}
constexpr FieldHome Home(uint16_t tag, uint32_t TIFFDirectory::*m, Kind kind = Kind::Long,
                         Check valid = nullptr) {
    return {tag, kind, {.u32 = m}, valid};
}
constexpr FieldHome Home(uint16_t tag, float TIFFDirectory::*m) {
    return {tag, Kind::Real, {.real = m}, nullptr};
}
constexpr FieldHome Home(uint16_t tag, char *TIFFDirectory::*m) {
    return {tag, Kind::String, {.string = m}, nullptr};
}
constexpr FieldHome Home(uint16_t tag, uint16_t (TIFFDirectory::*m)[2]) {
    return {tag, Kind::ShortPair, {.pair = m}, nullptr};
}
constexpr FieldHome Home(uint16_t tag, uint16_t *TIFFDirectory::*m) {
    return {tag, Kind::Curve, {.curve = m}, nullptr};
}
constexpr FieldHome Home(uint16_t tag, uint16_t *(TIFFDirectory::*m)[3]) {
    return {tag, Kind::CurveTriple, {.triple = m}, nullptr};
}
constexpr FieldHome Home(uint16_t tag, uint32_t *TIFFDirectory::*m) {
    return {tag, Kind::StripArray, {.array = m}, nullptr};
}
constexpr FieldHome Home(uint16_t tag, uint32_t TIFF::*m, Check valid) {
    return {tag, Kind::HandleLong, {.handle_u32 = m}, valid};
}

constexpr bool NonZero(uint32_t v) {
    return v != 0;
}
// Row sizes and strip numbers know only these two layouts.
constexpr bool KnownLayout(uint32_t v) {
    return v == 1 || v == 2;
}
constexpr bool TileSide(uint32_t v) {
    return v != 0 && v % kTileSideUnit == 0 && v <= kMaxTileSide;
}

using D = TIFFDirectory;
// Every field TIFFSetField stores or TIFFGetField hands back; tags of the
// tag table without a row here (OldSubfileType, the cell sizes, the free
// lists, WhitePoint, PrimaryChromaticities) are known but never stored.
constexpr FieldHome kFieldHomes[] = {
    Home(TIFFTAG_SUBFILETYPE, &D::subfile_type, Kind::ShortAsLong),
    Home(TIFFTAG_IMAGEWIDTH, &D::image_width),
    Home(TIFFTAG_IMAGELENGTH, &D::image_length),
    Home(TIFFTAG_BITSPERSAMPLE, &D::bits_per_sample),
    Home(TIFFTAG_COMPRESSION, &D::compression),
    Home(TIFFTAG_PHOTOMETRICINTERPRETATION, &D::photometric),
    Home(TIFFTAG_THRESHHOLDING, &D::threshholding),
    Home(TIFFTAG_FILLORDER, &D::fill_order),
    Home(TIFFTAG_DOCUMENTNAME, &D::document_name),
    Home(TIFFTAG_IMAGEDESCRIPTION, &D::image_description),
    Home(TIFFTAG_MAKE, &D::make),
    Home(TIFFTAG_MODEL, &D::model),
    Home(TIFFTAG_STRIPOFFSETS, &D::strip_offsets),
    Home(TIFFTAG_ORIENTATION, &D::orientation),
    Home(TIFFTAG_SAMPLESPERPIXEL, &D::samples_per_pixel),
    Home(TIFFTAG_ROWSPERSTRIP, &D::rows_per_strip, Kind::Long, NonZero),
    Home(TIFFTAG_STRIPBYTECOUNTS, &D::strip_byte_counts),
    Home(TIFFTAG_MINSAMPLEVALUE, &D::min_sample_value, Kind::LongOfShort),
    Home(TIFFTAG_MAXSAMPLEVALUE, &D::max_sample_value, Kind::LongOfShort),
    Home(TIFFTAG_XRESOLUTION, &D::x_resolution),
    Home(TIFFTAG_YRESOLUTION, &D::y_resolution),
    Home(TIFFTAG_PLANARCONFIGURATION, &D::planar_config, Kind::Short, KnownLayout),
    Home(TIFFTAG_PAGENAME, &D::page_name),
    Home(TIFFTAG_XPOSITION, &D::x_position),
    Home(TIFFTAG_YPOSITION, &D::y_position),
    Home(TIFFTAG_GRAYRESPONSEUNIT, &D::gray_response_unit),
    Home(TIFFTAG_GRAYRESPONSECURVE, &D::gray_response_curve),
    Home(TIFFTAG_GROUP3OPTIONS, &D::group3_options),
    Home(TIFFTAG_GROUP4OPTIONS, &D::group4_options),
    Home(TIFFTAG_RESOLUTIONUNIT, &D::resolution_unit),
    Home(TIFFTAG_PAGENUMBER, &D::page_number),
    Home(TIFFTAG_COLORRESPONSEUNIT, &D::color_response_unit),
    Home(TIFFTAG_COLORRESPONSECURVE, &D::color_response_curve),
    Home(TIFFTAG_SOFTWARE, &D::software),
    Home(TIFFTAG_DATETIME, &D::date_time),
    Home(TIFFTAG_ARTIST, &D::artist),
    Home(TIFFTAG_HOSTCOMPUTER, &D::host_computer),
    Home(TIFFTAG_PREDICTOR, &D::predictor),
    Home(TIFFTAG_COLORMAP, &D::color_map),
    Home(TIFFTAG_BADFAXLINES, &D::bad_fax_lines),
    Home(TIFFTAG_CLEANFAXDATA, &D::clean_fax_data),
    Home(TIFFTAG_CONSECUTIVEBADFAXLINES, &D::consecutive_bad_fax_lines, Kind::ShortAsLong),
    Home(TIFFTAG_MATTEING, &D::matteing),
    // Kept in the handle: the directory record's layout is fixed.
    Home(TIFFTAG_TILEWIDTH, &TIFF::tile_width, TileSide),
    Home(TIFFTAG_TILELENGTH, &TIFF::tile_length, TileSide),
    // Tiles use the strip arrays.
    Home(TIFFTAG_TILEOFFSETS, &D::strip_offsets),
    Home(TIFFTAG_TILEBYTECOUNTS, &D::strip_byte_counts),
};

const FieldHome *HomeOf(uint16_t tag) {
    for (const FieldHome &home : kFieldHomes)
        if (home.tag == tag) return &home;
    return nullptr;
}

// The field's bit is the tag table's: a tag's first row there.
uint16_t BitOf(uint16_t tag) {
    const TIFFFieldInfo *fip = FindFieldInfo(tag, TIFF_NOTYPE);
    return fip != nullptr ? fip->field_bit : FIELD_IGNORE;
}

// Stores a field by its row.  Returns 0 when the value was refused.
int16_t StoreByHome(TIFF *tif, const FieldHome &home, va_list ap) {
    TIFFDirectory *td = &tif->dir;
    switch (home.kind) {
    case Kind::Short:
    case Kind::ShortAsLong: {
        const uint16_t v = ShortArg(ap);
        if (home.valid != nullptr && !home.valid(v)) return BadFieldValue(tif, home.tag, v);
        td->*home.at.u16 = v;
        return 1;
    }
    case Kind::LongOfShort:
        td->*home.at.u32 = ShortArg(ap);
        return 1;
    case Kind::Long: {
        const uint32_t v = va_arg(ap, uint32_t);
        if (home.valid != nullptr && !home.valid(v)) return BadFieldValue(tif, home.tag, v);
        td->*home.at.u32 = v;
        return 1;
    }
    case Kind::Real:
        td->*home.at.real = static_cast<float>(va_arg(ap, double));
        return 1;
    case Kind::String:
        SetString(&(td->*home.at.string), va_arg(ap, char *));
        return 1;
    case Kind::ShortPair:
        (td->*home.at.pair)[0] = ShortArg(ap);
        (td->*home.at.pair)[1] = ShortArg(ap);
        return 1;
    case Kind::Curve:
        return SetDepthArrays(tif, home.tag, &(td->*home.at.curve), 1, ap);
    case Kind::CurveTriple:
        return SetDepthArrays(tif, home.tag, td->*home.at.triple, 3, ap);
    case Kind::HandleLong: {
        const uint32_t v = va_arg(ap, uint32_t);
        if (home.valid != nullptr && !home.valid(v)) return BadFieldValue(tif, home.tag, v);
        tif->*home.at.handle_u32 = v;
        return 1;
    }
    case Kind::StripArray:
        break;
    }
    return 1;
}

// Hands a field's value back through the argument list's pointers.  A
// field kept in the handle needs the handle; without one nothing is stored.
void PutByHome(const FieldHome &home, TIFFDirectory *td, const TIFF *tif, va_list ap) {
    switch (home.kind) {
    case Kind::Short:
        *va_arg(ap, uint16_t *) = td->*home.at.u16;
        break;
    case Kind::ShortAsLong:
        *va_arg(ap, uint32_t *) = td->*home.at.u16;
        break;
    case Kind::LongOfShort:
        *va_arg(ap, uint16_t *) = static_cast<uint16_t>(td->*home.at.u32);
        break;
    case Kind::Long:
        *va_arg(ap, uint32_t *) = td->*home.at.u32;
        break;
    case Kind::Real:
        *va_arg(ap, float *) = td->*home.at.real;
        break;
    case Kind::String:
        *va_arg(ap, char **) = td->*home.at.string;
        break;
    case Kind::ShortPair:
        *va_arg(ap, uint16_t *) = (td->*home.at.pair)[0];
        *va_arg(ap, uint16_t *) = (td->*home.at.pair)[1];
        break;
    case Kind::Curve:
        *va_arg(ap, uint16_t **) = td->*home.at.curve;
        break;
    case Kind::CurveTriple:
        for (uint16_t *array : td->*home.at.triple)
            *va_arg(ap, uint16_t **) = array;
        break;
    case Kind::StripArray:
        *va_arg(ap, uint32_t **) = td->*home.at.array;
        break;
    case Kind::HandleLong:
        if (tif != nullptr) *va_arg(ap, uint32_t *) = tif->*home.at.handle_u32;
        break;
    }
}

} // namespace

extern "C" int16_t BadFieldValue(TIFF *tif, uint16_t tag, uint32_t value) {
    FAIL_WITH(0, tif, tif->reading_directory ? PAVROT_ERROR_DATA : PAVROT_ERROR_CALL, tif->name,
              "%d: Bad value for \"%s\"", static_cast<int>(value), FieldNameOf(tag));
}

extern "C" uint16_t SetRecordField(TIFF *tif, uint16_t tag, va_list ap, int16_t *result) {
    *result = 1;
    const FieldHome *home = HomeOf(tag);
    // The strip arrays come from directory reading and the write side;
    // tags without a row are skipped fields.
    if (home == nullptr || home->kind == Kind::StripArray) return FIELD_IGNORE;
    *result = StoreByHome(tif, *home, ap);
    return BitOf(tag);
}

extern "C" int16_t HasRecordHome(uint16_t tag) {
    if (HomeOf(tag) != nullptr) return 1;
    // A tag of the table with a bit of fields_set is the record's even
    // where it has no value of its own (OldSubfileType is SubfileType's);
    // a known tag the record skips, such as WhitePoint, may be stored.
    const TIFFFieldInfo *fip = FindFieldInfo(tag, TIFF_NOTYPE);
    return fip != nullptr && fip->field_bit != FIELD_IGNORE;
}

extern "C" void GetRecordField(TIFF *tif, TIFFDirectory *td, uint16_t tag, va_list ap) {
    const FieldHome *home = HomeOf(tag);
    if (home != nullptr) PutByHome(*home, td, tif, ap);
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
    FreeStripArrays(tif);
    FreeFieldStore(tif);
}

extern "C" uint32_t ScanlineSize(TIFF *tif) {
    REFUSE_NULL_HANDLE(tif, 0, "ScanlineSize");
    const uint64_t bytes = ImageLayoutOf(tif)->plane_row_bytes;
    // Rows too long for 32 bits report the largest size rather than a
    // wrapped small one.
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

extern "C" uint32_t CodecRowWidth(const TIFF *tif) {
    return ImageLayoutOf(tif)->block_width;
}

extern "C" uint32_t CodecRowBytes(const TIFF *tif) {
    return static_cast<uint32_t>(ImageLayoutOf(tif)->block_row_bytes);
}

extern "C" void VGetDirectoryField(TIFFDirectory *td, uint16_t tag, va_list ap) {
    GetRecordField(nullptr, td, tag, ap);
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
