/* tif_tags.h - the tag table and the data widths (internal). */
#ifndef TIF_TAGS_H
#define TIF_TAGS_H

#include "pavrot_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t field_tag;
    int16_t field_count; /* -1: varies */
    uint16_t field_type;
    uint16_t field_bit; /* FIELD_IGNORE: known, skipped */
    uint16_t field_ok_to_change;
    const char *field_name; /* null until BindFieldNames */
} TIFFFieldInfo;

/* Rows of FieldInfoTable; the first FIELD_INFO_SORTED_COUNT are in
 * ascending tag order, the tile rows after them. */
#define FIELD_INFO_COUNT 66
#define FIELD_INFO_SORTED_COUNT 58

/* tif_tags.cpp */
extern const uint16_t DataWidthTable[6];
void BindFieldNames(void); /* once per process; safe from several threads */
const TIFFFieldInfo *FindFieldInfo(uint16_t tag, uint16_t type); /* type 0: any */
const TIFFFieldInfo *FieldWithTag(uint16_t tag);                 /* reports an unknown tag */
/* The field's name for a message: FieldWithTag's name, or "unknown". */
const char *FieldNameOf(uint16_t tag);
/* A field beyond the table known by name (ICC profile, XMP, IPTC, the
 * GeoTIFF tags, ...): its name, or null; and the type it is written in
 * (TIFF_NOTYPE for a tag not known so). */
const char *KnownFieldName(uint16_t tag);
uint16_t KnownFieldType(uint16_t tag);

#ifdef __cplusplus
}

#include <array>

/* The rows, read-only: only BindFieldNames writes them, when it installs
 * the names. */
extern const std::array<TIFFFieldInfo, FIELD_INFO_COUNT> &FieldInfoTable;
#endif

#endif /* TIF_TAGS_H */
