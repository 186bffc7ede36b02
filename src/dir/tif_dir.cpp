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
    FAIL_WITH(0, tif->name, "%d: Bad value for \"%s\"", static_cast<int>(value), FieldNameOf(tag));
}

int16_t TooManyChannels(const TIFF *tif, uint16_t samples) {
    FAIL_WITH(0, tif->name, "Cannot handle %d-channel data", static_cast<int>(samples));
}

int16_t NotWhileWriting(const TIFF *tif, const TIFFFieldInfo *fip) {
    FAIL_WITH(0, nullptr, "%s: Cannot modify tag \"%s\" while writing", FileName(tif),
              fip->field_name);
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
        if (home.valid != nullptr && !home.valid(v)) return BadValue(tif, home.tag, v);
        td->*home.at.u16 = v;
        return 1;
    }
    case Kind::LongOfShort:
        td->*home.at.u32 = ShortArg(ap);
        return 1;
    case Kind::Long: {
        const uint32_t v = va_arg(ap, uint32_t);
        if (home.valid != nullptr && !home.valid(v)) return BadValue(tif, home.tag, v);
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
        if (home.valid != nullptr && !home.valid(v)) return BadValue(tif, home.tag, v);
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

// Stores one field from the argument list.  Returns the bit to mark, or
// FIELD_IGNORE when nothing was stored (a tag without storage, or the
// Compression in force); *result is 0 when the value was refused.
//
// Three fields keep rules of their own, clearer as code than as columns:
// a new BitsPerSample drops the curves and colour map sized for the old
// depth, Compression changes the codec (and the value in force again changes
// nothing, not even the dirty flag), and SamplesPerPixel refuses 0 and more
// than the library's limit with two different messages.  Every other field
// is stored by its row in kFieldHomes.
uint16_t StoreField(TIFF *tif, uint16_t tag, va_list ap, int16_t *result) {
    TIFFDirectory *td = &tif->dir;
    *result = 1;
    switch (tag) {
    case TIFFTAG_BITSPERSAMPLE: {
        const uint16_t bits = ShortArg(ap);
        if (bits != td->bits_per_sample) DropDepthArrays(td);
        td->bits_per_sample = bits;
        return FIELD_BITS_PER_SAMPLE;
    }
    case TIFFTAG_COMPRESSION: {
        const uint16_t scheme = ShortArg(ap);
        if (TIFFFieldSet(td, FIELD_COMPRESSION) && td->compression == scheme) return FIELD_IGNORE;
        *result = SetCompression(tif, scheme);
        return FIELD_COMPRESSION;
    }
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
    default:
        break;
    }
    const FieldHome *home = HomeOf(tag);
    // The strip arrays come from directory reading and the write side;
    // tags without a row are skipped fields.
    if (home == nullptr || home->kind == Kind::StripArray) return FIELD_IGNORE;
    *result = StoreByHome(tif, *home, ap);
    return BitOf(tag);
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
        FAIL_WITH(0, "TIFFGetField", "Unknown field, tag 0x%x", tag);
    }
    if (fip->field_bit == FIELD_IGNORE || !TIFFFieldSet(&tif->dir, fip->field_bit)) return 0;
    const FieldHome *home = HomeOf(static_cast<uint16_t>(tag));
    if (home != nullptr) {
        va_list ap;
        va_start(ap, tag);
        PutByHome(*home, &tif->dir, tif, ap);
        va_end(ap);
    }
    return 1;
}

extern "C" void VGetDirectoryField(TIFFDirectory *td, uint16_t tag, va_list ap) {
    const FieldHome *home = HomeOf(tag);
    if (home != nullptr) PutByHome(*home, td, nullptr, ap);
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
