// tif_tags.cpp - the table of known tags, the data widths, and the tag lookups.
#include "tif_tags.h"

#include <mutex>

#include "tif_libframe.h"

// The first FIELD_INFO_SORTED_COUNT rows are in ascending tag order, the
// order the directory reader walks them in; the tile fields follow as rows
// of their own, in ascending order among themselves.  A tag that accepts
// two types has two neighbouring rows; a lookup without a type finds the
// first.  Names stay null here and are installed by BindFieldNames on first
// use, the only writing the rows ever see.
namespace {
TIFFFieldInfo field_info_rows[FIELD_INFO_COUNT] = {
    {TIFFTAG_SUBFILETYPE, 1, TIFF_LONG, FIELD_SUBFILE_TYPE, 1, nullptr},
    {TIFFTAG_SUBFILETYPE, 1, TIFF_SHORT, FIELD_SUBFILE_TYPE, 0, nullptr},
    {TIFFTAG_OLDSUBFILETYPE, 1, TIFF_SHORT, FIELD_SUBFILE_TYPE, 0, nullptr},
    {TIFFTAG_IMAGEWIDTH, 1, TIFF_SHORT, FIELD_IMAGE_DIMENSIONS, 0, nullptr},
    {TIFFTAG_IMAGEWIDTH, 1, TIFF_LONG, FIELD_IMAGE_DIMENSIONS, 0, nullptr},
    {TIFFTAG_IMAGELENGTH, 1, TIFF_SHORT, FIELD_IMAGE_DIMENSIONS, 1, nullptr},
    {TIFFTAG_IMAGELENGTH, 1, TIFF_LONG, FIELD_IMAGE_DIMENSIONS, 1, nullptr},
    {TIFFTAG_BITSPERSAMPLE, -1, TIFF_SHORT, FIELD_BITS_PER_SAMPLE, 0, nullptr},
    {TIFFTAG_COMPRESSION, 1, TIFF_SHORT, FIELD_COMPRESSION, 0, nullptr},
    {TIFFTAG_PHOTOMETRICINTERPRETATION, 1, TIFF_SHORT, FIELD_PHOTOMETRIC, 1, nullptr},
    {TIFFTAG_THRESHHOLDING, 1, TIFF_SHORT, FIELD_THRESHHOLDING, 1, nullptr},
    {TIFFTAG_CELLWIDTH, 1, TIFF_SHORT, FIELD_IGNORE, 1, nullptr},
    {TIFFTAG_CELLLENGTH, 1, TIFF_SHORT, FIELD_IGNORE, 1, nullptr},
    {TIFFTAG_FILLORDER, 1, TIFF_SHORT, FIELD_FILL_ORDER, 0, nullptr},
    {TIFFTAG_DOCUMENTNAME, -1, TIFF_ASCII, FIELD_DOCUMENT_NAME, 1, nullptr},
    {TIFFTAG_IMAGEDESCRIPTION, -1, TIFF_ASCII, FIELD_IMAGE_DESCRIPTION, 1, nullptr},
    {TIFFTAG_MAKE, -1, TIFF_ASCII, FIELD_MAKE, 1, nullptr},
    {TIFFTAG_MODEL, -1, TIFF_ASCII, FIELD_MODEL, 1, nullptr},
    {TIFFTAG_STRIPOFFSETS, -1, TIFF_LONG, FIELD_STRIP_OFFSETS, 0, nullptr},
    {TIFFTAG_STRIPOFFSETS, -1, TIFF_SHORT, FIELD_STRIP_OFFSETS, 0, nullptr},
    {TIFFTAG_ORIENTATION, 1, TIFF_SHORT, FIELD_ORIENTATION, 1, nullptr},
    {TIFFTAG_SAMPLESPERPIXEL, 1, TIFF_SHORT, FIELD_SAMPLES_PER_PIXEL, 0, nullptr},
    {TIFFTAG_ROWSPERSTRIP, 1, TIFF_LONG, FIELD_ROWS_PER_STRIP, 0, nullptr},
    {TIFFTAG_ROWSPERSTRIP, 1, TIFF_SHORT, FIELD_ROWS_PER_STRIP, 0, nullptr},
    {TIFFTAG_STRIPBYTECOUNTS, -1, TIFF_LONG, FIELD_STRIP_BYTE_COUNTS, 0, nullptr},
    {TIFFTAG_STRIPBYTECOUNTS, -1, TIFF_SHORT, FIELD_STRIP_BYTE_COUNTS, 0, nullptr},
    {TIFFTAG_MINSAMPLEVALUE, -1, TIFF_SHORT, FIELD_MIN_SAMPLE_VALUE, 1, nullptr},
    {TIFFTAG_MAXSAMPLEVALUE, -1, TIFF_SHORT, FIELD_MAX_SAMPLE_VALUE, 1, nullptr},
    {TIFFTAG_XRESOLUTION, 1, TIFF_RATIONAL, FIELD_RESOLUTION, 1, nullptr},
    {TIFFTAG_YRESOLUTION, 1, TIFF_RATIONAL, FIELD_RESOLUTION, 1, nullptr},
    {TIFFTAG_PLANARCONFIGURATION, 1, TIFF_SHORT, FIELD_PLANAR_CONFIG, 0, nullptr},
    {TIFFTAG_PAGENAME, -1, TIFF_ASCII, FIELD_PAGE_NAME, 1, nullptr},
    {TIFFTAG_XPOSITION, 1, TIFF_RATIONAL, FIELD_POSITION, 1, nullptr},
    {TIFFTAG_YPOSITION, 1, TIFF_RATIONAL, FIELD_POSITION, 1, nullptr},
    {TIFFTAG_FREEOFFSETS, -1, TIFF_LONG, FIELD_IGNORE, 0, nullptr},
    {TIFFTAG_FREEBYTECOUNTS, -1, TIFF_LONG, FIELD_IGNORE, 0, nullptr},
    {TIFFTAG_GRAYRESPONSEUNIT, 1, TIFF_SHORT, FIELD_GRAY_RESPONSE_UNIT, 1, nullptr},
    {TIFFTAG_GRAYRESPONSECURVE, -1, TIFF_SHORT, FIELD_GRAY_RESPONSE_CURVE, 1, nullptr},
    {TIFFTAG_GROUP3OPTIONS, 1, TIFF_LONG, FIELD_GROUP3_OPTIONS, 0, nullptr},
    {TIFFTAG_GROUP4OPTIONS, 1, TIFF_LONG, FIELD_GROUP4_OPTIONS, 0, nullptr},
    {TIFFTAG_RESOLUTIONUNIT, 1, TIFF_SHORT, FIELD_RESOLUTION_UNIT, 1, nullptr},
    {TIFFTAG_PAGENUMBER, 2, TIFF_SHORT, FIELD_PAGE_NUMBER, 1, nullptr},
    {TIFFTAG_COLORRESPONSEUNIT, 1, TIFF_SHORT, FIELD_COLOR_RESPONSE_UNIT, 1, nullptr},
    {TIFFTAG_COLORRESPONSECURVE, -1, TIFF_SHORT, FIELD_COLOR_RESPONSE_CURVE, 1, nullptr},
    {TIFFTAG_SOFTWARE, -1, TIFF_ASCII, FIELD_SOFTWARE, 1, nullptr},
    {TIFFTAG_DATETIME, -1, TIFF_ASCII, FIELD_DATE_TIME, 1, nullptr},
    {TIFFTAG_ARTIST, -1, TIFF_ASCII, FIELD_ARTIST, 1, nullptr},
    {TIFFTAG_HOSTCOMPUTER, -1, TIFF_ASCII, FIELD_HOST_COMPUTER, 1, nullptr},
    {TIFFTAG_PREDICTOR, 1, TIFF_SHORT, FIELD_PREDICTOR, 0, nullptr},
    {TIFFTAG_WHITEPOINT, 2, TIFF_RATIONAL, FIELD_IGNORE, 1, nullptr},
    {TIFFTAG_PRIMARYCHROMATICITIES, 6, TIFF_RATIONAL, FIELD_IGNORE, 1, nullptr},
    // One entry although the field holds three arrays of 2^BitsPerSample
    // values: readers and the writer size colour maps from bits_per_sample.
    {TIFFTAG_COLORMAP, 1, TIFF_SHORT, FIELD_COLOR_MAP, 1, nullptr},
    {TIFFTAG_BADFAXLINES, 1, TIFF_LONG, FIELD_BAD_FAX_LINES, 1, nullptr},
    {TIFFTAG_BADFAXLINES, 1, TIFF_SHORT, FIELD_BAD_FAX_LINES, 1, nullptr},
    {TIFFTAG_CLEANFAXDATA, 1, TIFF_SHORT, FIELD_CLEAN_FAX_DATA, 1, nullptr},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_LONG, FIELD_CONSECUTIVE_BAD_FAX_LINES, 1, nullptr},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, 1, TIFF_SHORT, FIELD_CONSECUTIVE_BAD_FAX_LINES, 1, nullptr},
    {TIFFTAG_MATTEING, 1, TIFF_SHORT, FIELD_MATTEING, 0, nullptr},
    // Tiles.
    {TIFFTAG_TILEWIDTH, 1, TIFF_SHORT, FIELD_TILE_WIDTH, 0, nullptr},
    {TIFFTAG_TILEWIDTH, 1, TIFF_LONG, FIELD_TILE_WIDTH, 0, nullptr},
    {TIFFTAG_TILELENGTH, 1, TIFF_SHORT, FIELD_TILE_LENGTH, 0, nullptr},
    {TIFFTAG_TILELENGTH, 1, TIFF_LONG, FIELD_TILE_LENGTH, 0, nullptr},
    {TIFFTAG_TILEOFFSETS, -1, TIFF_LONG, FIELD_TILE_OFFSETS, 0, nullptr},
    {TIFFTAG_TILEOFFSETS, -1, TIFF_SHORT, FIELD_TILE_OFFSETS, 0, nullptr},
    {TIFFTAG_TILEBYTECOUNTS, -1, TIFF_LONG, FIELD_TILE_BYTE_COUNTS, 0, nullptr},
    {TIFFTAG_TILEBYTECOUNTS, -1, TIFF_SHORT, FIELD_TILE_BYTE_COUNTS, 0, nullptr},
};
} // namespace

const TIFFFieldInfo (&FieldInfoTable)[FIELD_INFO_COUNT] = field_info_rows;

// Byte width of one value, indexed by data type (TIFF_NOTYPE to TIFF_RATIONAL).
const uint16_t DataWidthTable[6] = {1, 1, 1, 2, 4, 8};

namespace {

struct TagName {
    uint16_t tag;
    const char *name;
};

// Tag 264 really is named "TIFFTAG_CELLWIDTH" and 263 "Threshholding":
// messages and hosts that match on them rely on these exact strings.
constexpr TagName kTagNames[] = {
    {TIFFTAG_SUBFILETYPE, "SubfileType"},
    {TIFFTAG_OLDSUBFILETYPE, "OldSubfileType"},
    {TIFFTAG_IMAGEWIDTH, "ImageWidth"},
    {TIFFTAG_IMAGELENGTH, "ImageLength"},
    {TIFFTAG_BITSPERSAMPLE, "BitsPerSample"},
    {TIFFTAG_COMPRESSION, "Compression"},
    {TIFFTAG_PHOTOMETRICINTERPRETATION, "PhotometricInterpretation"},
    {TIFFTAG_THRESHHOLDING, "Threshholding"},
    {TIFFTAG_CELLWIDTH, "TIFFTAG_CELLWIDTH"},
    {TIFFTAG_CELLLENGTH, "CellLength"},
    {TIFFTAG_FILLORDER, "FillOrder"},
    {TIFFTAG_DOCUMENTNAME, "DocumentName"},
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"},
    {TIFFTAG_MAKE, "Make"},
    {TIFFTAG_MODEL, "Model"},
    {TIFFTAG_STRIPOFFSETS, "StripOffsets"},
    {TIFFTAG_ORIENTATION, "Orientation"},
    {TIFFTAG_SAMPLESPERPIXEL, "SamplesPerPixel"},
    {TIFFTAG_ROWSPERSTRIP, "RowsPerStrip"},
    {TIFFTAG_STRIPBYTECOUNTS, "StripByteCounts"},
    {TIFFTAG_MINSAMPLEVALUE, "MinSampleValue"},
    {TIFFTAG_MAXSAMPLEVALUE, "MaxSampleValue"},
    {TIFFTAG_XRESOLUTION, "XResolution"},
    {TIFFTAG_YRESOLUTION, "YResolution"},
    {TIFFTAG_PLANARCONFIGURATION, "PlanarConfiguration"},
    {TIFFTAG_PAGENAME, "PageName"},
    {TIFFTAG_XPOSITION, "XPosition"},
    {TIFFTAG_YPOSITION, "YPosition"},
    {TIFFTAG_FREEOFFSETS, "FreeOffsets"},
    {TIFFTAG_FREEBYTECOUNTS, "FreeByteCounts"},
    {TIFFTAG_GRAYRESPONSEUNIT, "GrayResponseUnit"},
    {TIFFTAG_GRAYRESPONSECURVE, "GrayResponseCurve"},
    {TIFFTAG_GROUP3OPTIONS, "Group3Options"},
    {TIFFTAG_GROUP4OPTIONS, "Group4Options"},
    {TIFFTAG_RESOLUTIONUNIT, "ResolutionUnit"},
    {TIFFTAG_PAGENUMBER, "PageNumber"},
    {TIFFTAG_COLORRESPONSEUNIT, "ColorResponseUnit"},
    {TIFFTAG_COLORRESPONSECURVE, "ColorResponseCurve"},
    {TIFFTAG_SOFTWARE, "Software"},
    {TIFFTAG_DATETIME, "DateTime"},
    {TIFFTAG_ARTIST, "Artist"},
    {TIFFTAG_HOSTCOMPUTER, "HostComputer"},
    {TIFFTAG_PREDICTOR, "Predictor"},
    {TIFFTAG_WHITEPOINT, "WhitePoint"},
    {TIFFTAG_PRIMARYCHROMATICITIES, "PrimaryChromaticities"},
    {TIFFTAG_COLORMAP, "ColorMap"},
    {TIFFTAG_BADFAXLINES, "BadFaxLines"},
    {TIFFTAG_CLEANFAXDATA, "CleanFaxData"},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, "ConsecutiveBadFaxLines"},
    {TIFFTAG_MATTEING, "Matteing"},
    {TIFFTAG_TILEWIDTH, "TileWidth"},
    {TIFFTAG_TILELENGTH, "TileLength"},
    {TIFFTAG_TILEOFFSETS, "TileOffsets"},
    {TIFFTAG_TILEBYTECOUNTS, "TileByteCounts"},
};

constexpr const char *NameOfTag(uint16_t tag) {
    for (const TagName &t : kTagNames)
        if (t.tag == tag) return t.name;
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
    if (fip == nullptr) TIFFError("FieldWithTag", "Internal error, unknown tag 0x%x", tag);
    return fip;
}

extern "C" const char *FieldNameOf(uint16_t tag) {
    const TIFFFieldInfo *fip = FieldWithTag(tag);
    return fip != nullptr && fip->field_name != nullptr ? fip->field_name : "unknown";
}
