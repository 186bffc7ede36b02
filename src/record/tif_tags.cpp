// tif_tags.cpp - the table of known tags, the data widths, and the tag lookups.
#include "tif_tags.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "tif_libframe.h"

// The first FIELD_INFO_SORTED_COUNT rows are in ascending tag order, the
// order the directory reader walks them in; the tile fields follow as rows
// of their own, in ascending order among themselves.  A tag that accepts
// two types has two neighbouring rows; a lookup without a type finds the
// first.  Both rows of such a tag carry its name, and receive the same
// string when the names are bound.
//
// Tag 264 really is named "TIFFTAG_CELLWIDTH" and 263 "Threshholding":
// messages and hosts that match on them rely on these exact strings.
namespace {
constexpr TIFFFieldInfo kTagRows[FIELD_INFO_COUNT] = {
    {TIFFTAG_SUBFILETYPE, 1, TIFF_LONG, FIELD_SUBFILE_TYPE, 1, "SubfileType"},
    {TIFFTAG_SUBFILETYPE, 1, TIFF_SHORT, FIELD_SUBFILE_TYPE, 0, "SubfileType"},
    {TIFFTAG_OLDSUBFILETYPE, 1, TIFF_SHORT, FIELD_SUBFILE_TYPE, 0, "OldSubfileType"},
    {TIFFTAG_IMAGEWIDTH, 1, TIFF_SHORT, FIELD_IMAGE_DIMENSIONS, 0, "ImageWidth"},
    {TIFFTAG_IMAGEWIDTH, 1, TIFF_LONG, FIELD_IMAGE_DIMENSIONS, 0, "ImageWidth"},
    {TIFFTAG_IMAGELENGTH, 1, TIFF_SHORT, FIELD_IMAGE_DIMENSIONS, 1, "ImageLength"},
    {TIFFTAG_IMAGELENGTH, 1, TIFF_LONG, FIELD_IMAGE_DIMENSIONS, 1, "ImageLength"},
    {TIFFTAG_BITSPERSAMPLE, -1, TIFF_SHORT, FIELD_BITS_PER_SAMPLE, 0, "BitsPerSample"},
    {TIFFTAG_COMPRESSION, 1, TIFF_SHORT, FIELD_COMPRESSION, 0, "Compression"},
    {TIFFTAG_PHOTOMETRICINTERPRETATION, 1, TIFF_SHORT, FIELD_PHOTOMETRIC, 1,
     "PhotometricInterpretation"},
    {TIFFTAG_THRESHHOLDING, 1, TIFF_SHORT, FIELD_THRESHHOLDING, 1, "Threshholding"},
    {TIFFTAG_CELLWIDTH, 1, TIFF_SHORT, FIELD_IGNORE, 1, "TIFFTAG_CELLWIDTH"},
    {TIFFTAG_CELLLENGTH, 1, TIFF_SHORT, FIELD_IGNORE, 1, "CellLength"},
    {TIFFTAG_FILLORDER, 1, TIFF_SHORT, FIELD_FILL_ORDER, 0, "FillOrder"},
    {TIFFTAG_DOCUMENTNAME, -1, TIFF_ASCII, FIELD_DOCUMENT_NAME, 1, "DocumentName"},
    {TIFFTAG_IMAGEDESCRIPTION, -1, TIFF_ASCII, FIELD_IMAGE_DESCRIPTION, 1, "ImageDescription"},
    {TIFFTAG_MAKE, -1, TIFF_ASCII, FIELD_MAKE, 1, "Make"},
    {TIFFTAG_MODEL, -1, TIFF_ASCII, FIELD_MODEL, 1, "Model"},
    {TIFFTAG_STRIPOFFSETS, -1, TIFF_LONG, FIELD_STRIP_OFFSETS, 0, "StripOffsets"},
    {TIFFTAG_STRIPOFFSETS, -1, TIFF_SHORT, FIELD_STRIP_OFFSETS, 0, "StripOffsets"},
    {TIFFTAG_ORIENTATION, 1, TIFF_SHORT, FIELD_ORIENTATION, 1, "Orientation"},
    {TIFFTAG_SAMPLESPERPIXEL, 1, TIFF_SHORT, FIELD_SAMPLES_PER_PIXEL, 0, "SamplesPerPixel"},
    {TIFFTAG_ROWSPERSTRIP, 1, TIFF_LONG, FIELD_ROWS_PER_STRIP, 0, "RowsPerStrip"},
    {TIFFTAG_ROWSPERSTRIP, 1, TIFF_SHORT, FIELD_ROWS_PER_STRIP, 0, "RowsPerStrip"},
    {TIFFTAG_STRIPBYTECOUNTS, -1, TIFF_LONG, FIELD_STRIP_BYTE_COUNTS, 0, "StripByteCounts"},
    {TIFFTAG_STRIPBYTECOUNTS, -1, TIFF_SHORT, FIELD_STRIP_BYTE_COUNTS, 0, "StripByteCounts"},
    {TIFFTAG_MINSAMPLEVALUE, -1, TIFF_SHORT, FIELD_MIN_SAMPLE_VALUE, 1, "MinSampleValue"},
    {TIFFTAG_MAXSAMPLEVALUE, -1, TIFF_SHORT, FIELD_MAX_SAMPLE_VALUE, 1, "MaxSampleValue"},
    {TIFFTAG_XRESOLUTION, 1, TIFF_RATIONAL, FIELD_RESOLUTION, 1, "XResolution"},
    {TIFFTAG_YRESOLUTION, 1, TIFF_RATIONAL, FIELD_RESOLUTION, 1, "YResolution"},
    {TIFFTAG_PLANARCONFIGURATION, 1, TIFF_SHORT, FIELD_PLANAR_CONFIG, 0, "PlanarConfiguration"},
    {TIFFTAG_PAGENAME, -1, TIFF_ASCII, FIELD_PAGE_NAME, 1, "PageName"},
    {TIFFTAG_XPOSITION, 1, TIFF_RATIONAL, FIELD_POSITION, 1, "XPosition"},
    {TIFFTAG_YPOSITION, 1, TIFF_RATIONAL, FIELD_POSITION, 1, "YPosition"},
    {TIFFTAG_FREEOFFSETS, -1, TIFF_LONG, FIELD_IGNORE, 0, "FreeOffsets"},
    {TIFFTAG_FREEBYTECOUNTS, -1, TIFF_LONG, FIELD_IGNORE, 0, "FreeByteCounts"},
    {TIFFTAG_GRAYRESPONSEUNIT, 1, TIFF_SHORT, FIELD_GRAY_RESPONSE_UNIT, 1, "GrayResponseUnit"},
    {TIFFTAG_GRAYRESPONSECURVE, -1, TIFF_SHORT, FIELD_GRAY_RESPONSE_CURVE, 1, "GrayResponseCurve"},
    {TIFFTAG_GROUP3OPTIONS, 1, TIFF_LONG, FIELD_GROUP3_OPTIONS, 0, "Group3Options"},
    {TIFFTAG_GROUP4OPTIONS, 1, TIFF_LONG, FIELD_GROUP4_OPTIONS, 0, "Group4Options"},
    {TIFFTAG_RESOLUTIONUNIT, 1, TIFF_SHORT, FIELD_RESOLUTION_UNIT, 1, "ResolutionUnit"},
    {TIFFTAG_PAGENUMBER, 2, TIFF_SHORT, FIELD_PAGE_NUMBER, 1, "PageNumber"},
    {TIFFTAG_COLORRESPONSEUNIT, 1, TIFF_SHORT, FIELD_COLOR_RESPONSE_UNIT, 1, "ColorResponseUnit"},
    {TIFFTAG_COLORRESPONSECURVE, -1, TIFF_SHORT, FIELD_COLOR_RESPONSE_CURVE, 1,
     "ColorResponseCurve"},
    {TIFFTAG_SOFTWARE, -1, TIFF_ASCII, FIELD_SOFTWARE, 1, "Software"},
    {TIFFTAG_DATETIME, -1, TIFF_ASCII, FIELD_DATE_TIME, 1, "DateTime"},
    {TIFFTAG_ARTIST, -1, TIFF_ASCII, FIELD_ARTIST, 1, "Artist"},
    {TIFFTAG_HOSTCOMPUTER, -1, TIFF_ASCII, FIELD_HOST_COMPUTER, 1, "HostComputer"},
    {TIFFTAG_PREDICTOR, 1, TIFF_SHORT, FIELD_PREDICTOR, 0, "Predictor"},
    {TIFFTAG_WHITEPOINT, 2, TIFF_RATIONAL, FIELD_IGNORE, 1, "WhitePoint"},
    {TIFFTAG_PRIMARYCHROMATICITIES, 6, TIFF_RATIONAL, FIELD_IGNORE, 1, "PrimaryChromaticities"},
    // One entry although the field holds three arrays of 2^BitsPerSample
    // values: readers and the writer size colour maps from bits_per_sample.
    {TIFFTAG_COLORMAP, 1, TIFF_SHORT, FIELD_COLOR_MAP, 1, "ColorMap"},
    {TIFFTAG_BADFAXLINES, 1, TIFF_LONG, FIELD_BAD_FAX_LINES, 1, "BadFaxLines"},
    {TIFFTAG_BADFAXLINES, 1, TIFF_SHORT, FIELD_BAD_FAX_LINES, 1, "BadFaxLines"},
    {TIFFTAG_CLEANFAXDATA, 1, TIFF_SHORT, FIELD_CLEAN_FAX_DATA, 1, "CleanFaxData"},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_LONG, FIELD_CONSECUTIVE_BAD_FAX_LINES, 1,
     "ConsecutiveBadFaxLines"},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_SHORT, FIELD_CONSECUTIVE_BAD_FAX_LINES, 1,
     "ConsecutiveBadFaxLines"},
    {TIFFTAG_MATTEING, 1, TIFF_SHORT, FIELD_MATTEING, 0, "Matteing"},
    // Tiles.
    {TIFFTAG_TILEWIDTH, 1, TIFF_SHORT, FIELD_TILE_WIDTH, 0, "TileWidth"},
    {TIFFTAG_TILEWIDTH, 1, TIFF_LONG, FIELD_TILE_WIDTH, 0, "TileWidth"},
    {TIFFTAG_TILELENGTH, 1, TIFF_SHORT, FIELD_TILE_LENGTH, 0, "TileLength"},
    {TIFFTAG_TILELENGTH, 1, TIFF_LONG, FIELD_TILE_LENGTH, 0, "TileLength"},
    {TIFFTAG_TILEOFFSETS, -1, TIFF_LONG, FIELD_TILE_OFFSETS, 0, "TileOffsets"},
    {TIFFTAG_TILEOFFSETS, -1, TIFF_SHORT, FIELD_TILE_OFFSETS, 0, "TileOffsets"},
    {TIFFTAG_TILEBYTECOUNTS, -1, TIFF_LONG, FIELD_TILE_BYTE_COUNTS, 0, "TileByteCounts"},
    {TIFFTAG_TILEBYTECOUNTS, -1, TIFF_SHORT, FIELD_TILE_BYTE_COUNTS, 0, "TileByteCounts"},
};

// Two rows of one tag name the same field.
constexpr bool RowsOfATagShareTheirName() {
    for (size_t i = 1; i < FIELD_INFO_COUNT; i++)
        if (kTagRows[i].field_tag == kTagRows[i - 1].field_tag &&
            std::string_view(kTagRows[i].field_name) != kTagRows[i - 1].field_name)
            return false;
    return true;
}
static_assert(RowsOfATagShareTheirName());

// The directory reader walks the sorted rows in step with a directory's
// entries, and the tile rows on their own: each part in ascending tag order,
// so that a tag's rows stand together and a walk never has to turn back.
constexpr bool Ascending(size_t first, size_t end) {
    for (size_t i = first + 1; i < end; i++)
        if (kTagRows[i].field_tag < kTagRows[i - 1].field_tag) return false;
    return true;
}
static_assert(Ascending(0, FIELD_INFO_SORTED_COUNT), "the sorted rows are in tag order");
static_assert(Ascending(FIELD_INFO_SORTED_COUNT, FIELD_INFO_COUNT),
              "the tile rows are in tag order");

// The rows as the library sees them: names stay null until BindFieldNames
// installs them on first use, the only writing the rows ever see.
constexpr std::array<TIFFFieldInfo, FIELD_INFO_COUNT> Unnamed() {
    std::array<TIFFFieldInfo, FIELD_INFO_COUNT> rows{};
    for (size_t i = 0; i < FIELD_INFO_COUNT; i++) {
        rows[i] = kTagRows[i];
        rows[i].field_name = nullptr;
    }
    return rows;
}
constinit std::array<TIFFFieldInfo, FIELD_INFO_COUNT> field_info_rows = Unnamed();

} // namespace

const std::array<TIFFFieldInfo, FIELD_INFO_COUNT> &FieldInfoTable = field_info_rows;

// Byte width of one value, indexed by data type (TIFF_NOTYPE to TIFF_RATIONAL).
const uint16_t DataWidthTable[6] = {1, 1, 1, 2, 4, 8};

namespace {

// The name of a tag: its first row's string, so that both rows of a tag
// with two types point at one string.
const char *NameOfTag(uint16_t tag) {
    for (const TIFFFieldInfo &row : kTagRows)
        if (row.field_tag == tag) return row.field_name;
    return nullptr;
}

// The names are bound once per process; std::call_once makes the first
// lookup from several threads at the same time safe, and every later caller
// sees the finished table.
std::once_flag field_names_bound;

} // namespace

extern "C" void BindFieldNames(void) {
    std::call_once(field_names_bound, [] {
        for (TIFFFieldInfo &fip : field_info_rows)
            fip.field_name = NameOfTag(fip.field_tag);
    });
}

extern "C" const TIFFFieldInfo *FindFieldInfo(uint16_t tag, uint16_t type) {
    BindFieldNames();
    for (const TIFFFieldInfo &fip : FieldInfoTable)
        if (fip.field_tag == tag && (type == TIFF_NOTYPE || fip.field_type == type)) return &fip;
    return nullptr;
}

extern "C" const TIFFFieldInfo *FieldWithTag(uint16_t tag) {
    const TIFFFieldInfo *fip = FindFieldInfo(tag, TIFF_NOTYPE);
    if (fip == nullptr)
        TIFFError(nullptr, PAVROT_ERROR_CALL, "FieldWithTag", "Internal error, unknown tag 0x%x",
                  tag);
    return fip;
}

namespace {

// Fields beyond the table that files carry often: known by name (no
// warning when read, named by pavrot info), held in the field store with
// the type they are usually written in, which TIFFSetField gives a new one.
struct KnownField {
    uint16_t tag;
    uint16_t type;
    const char *name;
};
constexpr KnownField kKnownFields[] = {
    // One value per sample: what the samples mean beyond the photometric
    // ones, how their bits are read (unsigned, signed, floating point), and
    // the range of their values in that format.
    {338, TIFF_SHORT, "ExtraSamples"},
    {339, TIFF_SHORT, "SampleFormat"},
    {340, TIFF_DOUBLE, "SMinSampleValue"},
    {341, TIFF_DOUBLE, "SMaxSampleValue"},
    // What the JPEG codec reads and writes (the YCbCr fields beside it are
    // kept as they are: the engine converts YCbCr itself).
    {347, TIFF_UNDEFINED, "JPEGTables"},
    // What the old-style JPEG codec reads (files only: it writes nothing).
    {512, TIFF_SHORT, "JPEGProc"},
    {513, TIFF_LONG, "JPEGInterchangeFormat"},
    {514, TIFF_LONG, "JPEGInterchangeFormatLength"},
    {515, TIFF_SHORT, "JPEGRestartInterval"},
    {519, TIFF_LONG, "JPEGQTables"},
    {520, TIFF_LONG, "JPEGDCTables"},
    {521, TIFF_LONG, "JPEGACTables"},
    {529, TIFF_RATIONAL, "YCbCrCoefficients"},
    {530, TIFF_SHORT, "YCbCrSubSampling"},
    {531, TIFF_SHORT, "YCbCrPositioning"},
    {532, TIFF_RATIONAL, "ReferenceBlackWhite"},
    {700, TIFF_BYTE, "XMLPacket"},
    {32781, TIFF_ASCII, "ImageID"},
    {33432, TIFF_ASCII, "Copyright"},
    {33550, TIFF_DOUBLE, "ModelPixelScaleTag"},
    {33723, TIFF_UNDEFINED, "RichTIFFIPTC"},
    {33922, TIFF_DOUBLE, "ModelTiepointTag"},
    {34264, TIFF_DOUBLE, "ModelTransformationTag"},
    {34377, TIFF_BYTE, "Photoshop"},
    {34675, TIFF_UNDEFINED, "ICCProfile"},
    {34735, TIFF_SHORT, "GeoKeyDirectoryTag"},
    {34736, TIFF_DOUBLE, "GeoDoubleParamsTag"},
    {34737, TIFF_ASCII, "GeoAsciiParamsTag"},
    {42112, TIFF_ASCII, "GDAL_METADATA"},
    {42113, TIFF_ASCII, "GDAL_NODATA"},
};

const KnownField *KnownFieldOf(uint16_t tag) {
    for (const KnownField &f : kKnownFields)
        if (f.tag == tag) return &f;
    return nullptr;
}

} // namespace

extern "C" const char *KnownFieldName(uint16_t tag) {
    const KnownField *f = KnownFieldOf(tag);
    return f != nullptr ? f->name : nullptr;
}

extern "C" uint16_t KnownFieldType(uint16_t tag) {
    const KnownField *f = KnownFieldOf(tag);
    return f != nullptr ? f->type : uint16_t{TIFF_NOTYPE};
}

extern "C" const char *FieldNameOf(uint16_t tag) {
    const TIFFFieldInfo *fip = FieldWithTag(tag);
    return fip != nullptr && fip->field_name != nullptr ? fip->field_name : "unknown";
}
