/* tif_record.h - the directory record: release, row sizes and where each
 * field lives (internal).  The record layer sits below the codecs, the strip
 * layer and the directory files: it includes only public and libframe
 * headers, and the codecs and the strip layer see the directory through it
 * alone.  Setting fields by tag (which may change the codec) is tif_dir.h;
 * reading and writing directories in a file is tif_dirio.h. */
#ifndef TIF_RECORD_H
#define TIF_RECORD_H

#include <stdarg.h>

#include "pavrot_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The image layout.  Every size, count and grid that follows from the
 * directory's geometry (row bytes, strips per plane, the first row of a
 * strip, the tile grid, the band of tiled rows, whether bytes are
 * bit-reversed) is derived by ComputeLayout and nowhere else.  A consumer
 * asks for it with ImageLayoutOf(tif) at the point of use and keeps no copy
 * across calls that may set fields: the layout is derived again when
 * TIFFSetField has set a geometry field (MarkLayoutStale) or any field it
 * comes from has changed, so it always describes the record as it stands.
 * What the record cannot say yet (a geometry wider than its 16-bit fields)
 * goes into TIFFLayoutInputs and is gathered by LayoutInputsOf.
 *
 * The strip arrays keep their own length (array_strip_count) beside the
 * strips the geometry makes (strips_in_all): a reader indexes the arrays by
 * the first, and code that must keep them in step compares the two.
 */

/* tif_layout.cpp.  ImageLayoutOf (below, for C++) hands out the layout
 * when none of its inputs changed; RefreshLayout derives it again. */
const TIFFImageLayout *RefreshLayout(const TIFF *tif);
void MarkLayoutStale(TIFF *tif);
/* Nonzero for a tag whose value the layout is derived from. */
int16_t IsGeometryTag(uint16_t tag);
/* The one derivation, from the fields gathered by LayoutInputsOf; a caller
 * that must see the layout a value not yet stored would make (a directory
 * being read) changes that value in the inputs first. */
void LayoutInputsOf(const TIFF *tif, TIFFLayoutInputs *in);
void ComputeLayout(const TIFFLayoutInputs *in, TIFFImageLayout *out);
/* The first row of a strip (or tile row) within its plane, the rows it
 * holds (the last may be short, and one past the image none), and the
 * strip that holds a row of a sample plane.  Strips per plane are the
 * arrays', so that the numbers index the arrays the directory holds; a
 * first row past 32 bits is given as 0xFFFFFFFF, past every image. */
uint32_t LayoutRowsInStrip(const TIFFImageLayout *layout, uint32_t strip);

/*
 * The strip arrays: where each strip (or tile) lies in the file and how
 * many bytes it takes, in 64 bits, in the handle's block_offsets and
 * block_byte_counts.  The library reads them and the write side fills
 * them through the functions below, which keep the record's 32-bit
 * strip_offsets and strip_byte_counts (what hosts read) the same, with
 * 0xFFFFFFFF for a value past 32 bits.  An array is made whole as a
 * draft and then takes the directory's place, so that a failure leaves
 * the directory's arrays as they were.  A strip number past the arrays
 * reads as 0 and is not stored.
 */
typedef enum { BLOCK_OFFSETS = 0, BLOCK_BYTE_COUNTS = 1 } BlockArrayKind;
typedef struct {
    uint32_t *record;
    TIFFBlockArray wide;
} BlockArrayDraft;

/* tif_blocks.cpp */
/* count zeros: 1, or 0 (nothing held) when memory is short or the record's
 * copy would not fit one far-heap block. */
int16_t DraftBlockArray(BlockArrayDraft *draft, uint32_t count);
/* The same for the handle: on a wide one an array of more values than the
 * record's copy holds (up to PAVROT_MAX_WIDE_BLOCKS) is drafted without
 * that copy (its record null), which the record then shows as null. */
int16_t DraftBlockArrayFor(const TIFF *tif, BlockArrayDraft *draft, uint32_t count);
void SetDraftValue(BlockArrayDraft *draft, uint32_t strip, uint64_t value);
uint64_t DraftValue(const BlockArrayDraft *draft, uint32_t strip);
void DropBlockArrayDraft(BlockArrayDraft *draft);
/* The draft becomes the directory's array of that kind (the old one is
 * freed) and is left empty. */
void InstallBlockArray(TIFF *tif, BlockArrayKind kind, BlockArrayDraft *draft);
/* Both arrays made anew, count zeros each (without the record's copy past
 * its reach on a wide handle): 1, or 0 with the old ones kept. */
int16_t MakeStripArrays(TIFF *tif, uint32_t count);
/* Both arrays made count long, the new values 0: 1, or 0 when memory is
 * short, with every block still owned but the arrays no longer of one
 * length (the caller then says that they hold nothing usable). */
int16_t ResizeStripArrays(TIFF *tif, uint32_t count);
void FreeStripArrays(TIFF *tif);
/* HasStripArrays, StripArrayLength, StripOffsetOf and StripByteCountOf
 * are below, inline: a strip read or written asks several times. */
void SetStripOffset(TIFF *tif, uint32_t strip, uint64_t offset);
void SetStripByteCount(TIFF *tif, uint32_t strip, uint64_t count);
/* Nonzero when the strip's bytes end past 4 GB, which the record's 32-bit
 * copy cannot describe: the module's reads refuse such a strip. */
int16_t StripPastFourGB(const TIFF *tif, uint32_t strip);
/* Sets far_blocks from the arrays as they stand. */
void NoteFarBlocks(TIFF *tif);

/*
 * The field store.  Fields beyond the pinned record (whose fields_set bits
 * 0 to 45 stay as they are) live in the handle's private part: a table of
 * TIFFStoredField in ascending tag order, one entry per field present (the
 * store's presence set is its table), each value held by type and count
 * in the host's byte order (a reader swaps a file's values of the other
 * order before it stores them, a writer swaps them back by the type's
 * width), in pieces of at most one far-heap block, so a value may be
 * larger than a block (up to PAVROT_MAX_FIELD_BYTES).  Every
 * block comes from FarAlloc, so the heap-fault seam reaches each of them;
 * a failed allocation leaves the field as it was, reported.  The store
 * belongs to the directory: FreeDirectory empties it.
 *
 * A later field joins by calling SetStoredField with its tag, type, count
 * and bytes (a directory reader for what it reads, TIFFSetField's caller
 * through TIFFSetField(tif, tag, count, values) once the tag is stored);
 * readers ask FindStoredField, and TIFFGetField(tif, tag, &count, &values)
 * hands a stored field back by tag (0, reported, when its value is held in
 * more than one piece: CopyStoredBytes reads any of it).  The directory
 * writer walks StoredFieldAt(0 .. StoredFieldCount - 1), in tag order.  A
 * data type joins with a row of the type table in tif_store.cpp.
 */
typedef struct TIFFStoredField {
    uint16_t tag;
    uint16_t type;  /* TIFF data type: 1 to 13 */
    uint32_t count; /* values */
    uint32_t bytes; /* count times the type's width */
    uint32_t piece_count;
    uint8_t **pieces; /* FAR_HEAP_MAX bytes each, the last one the rest */
} TIFFStoredField;

/* tif_store.cpp */
uint16_t StoredTypeWidth(uint16_t type); /* bytes of one value; 0: a type the store knows not */
/* Stores (or replaces) a field's value: count values of type, copied from
 * values (null: zeros).  1, or 0 reported (a type it does not know, a value
 * past PAVROT_MAX_FIELD_BYTES, no memory) with the field as it was. */
int16_t SetStoredField(TIFF *tif, uint16_t tag, uint16_t type, uint32_t count, const void *values);
const TIFFStoredField *FindStoredField(const TIFF *tif, uint16_t tag); /* null: absent */
int16_t RemoveStoredField(TIFF *tif, uint16_t tag);                    /* 1 removed, 0 absent */
uint16_t StoredFieldCount(const TIFF *tif);
const TIFFStoredField *StoredFieldAt(const TIFF *tif, uint16_t index); /* in tag order */
/* The value's bytes when they are held in one piece; null otherwise. */
const void *StoredFieldBytes(const TIFFStoredField *field);
/* Copies up to n bytes of the value from offset on; the count copied. */
uint32_t CopyStoredBytes(const TIFFStoredField *field, uint32_t offset, void *dst, uint32_t n);
void FreeFieldStore(TIFF *tif);
/* The directory's SampleFormat as the store holds it: the first sample's
 * (1 unsigned integers, 2 signed, 3 floating point; 1 when the field is
 * absent, and any other value as the file gave it). */
uint16_t SampleFormatOf(const TIFF *tif);

/* tif_dimensions.cpp
 * ImageWidth and ImageLength in full.  A handle opened with
 * PAVROT_OPEN_WIDE keeps them in its private wide_width and wide_length, up
 * to 2^32 - 1, and in the record's 16-bit fields only while both fit there
 * (0 in both otherwise: the directory is beyond the record, BeyondRecord);
 * any other handle keeps them in the record alone.  The layout takes them
 * from ImageWidthOf and ImageLengthOf; everything else reads the layout.
 * IsWide and BeyondRecord are below. */
/* Samples per pixel the handle takes: PAVROT_MAX_WIDE_SAMPLES when wide,
 * PAVROT_MAX_SAMPLES otherwise. */
uint16_t MaxSamplesOf(const TIFF *tif);
uint32_t ImageWidthOf(const TIFF *tif);
uint32_t ImageLengthOf(const TIFF *tif);
/* Stores ImageWidth or ImageLength (tag); on a handle that is not wide a
 * value beyond 16 bits is refused with "%d: Bad value for \"%s\"" and 0.
 * Marks no field bit. */
int16_t SetImageDimension(TIFF *tif, uint16_t tag, uint32_t value);
/* Bytes of one row of the image (of one plane for PlanarConfiguration 2),
 * in full; and what scanline_size holds for it: its low 16 bits, or 0 for
 * a directory beyond the record. */
uint64_t ImageRowBytes(const TIFF *tif);
int16_t RecordScanlineSize(const TIFF *tif);
/* WithinRecord's report (below), for a directory beyond the record. */
int16_t ReportBeyondRecord(TIFF *tif);

/* tif_record.cpp */
void FreeDirectory(TIFF *tif);
uint32_t ScanlineSize(TIFF *tif);
/* Width in pixels, and size in bytes, of the rows a codec decodes or
 * encodes: the image's rows (scanline_size), or a tile's rows in a tiled
 * directory.  Codecs take row geometry from here, never from the image.
 * The row sizes read the layout; IsTiled reads the tile sides it comes
 * from. */
uint32_t CodecRowWidth(const TIFF *tif);
uint32_t CodecRowBytes(const TIFF *tif);
/* Stores a field that has a home in the record, taking its values from ap
 * as TIFFSetField receives them.  Returns the fields_set bit to mark, or
 * FIELD_IGNORE when the tag has no home there (nothing is taken); *result
 * is 0 when the value was refused (reported). */
uint16_t SetRecordField(TIFF *tif, uint16_t tag, va_list ap, int16_t *result);
/* Hands a field's value back through ap's pointers, as TIFFGetField does,
 * whether or not the field is present.  Fields kept in the handle need tif;
 * with a null tif they store nothing. */
void GetRecordField(TIFF *tif, TIFFDirectory *td, uint16_t tag, va_list ap);
/* Nonzero for a tag with a home in the record or a fields_set bit in the
 * tag table: such a field is never held in the field store.  Tags outside
 * the table, and known tags the record skips, may be. */
int16_t HasRecordHome(uint16_t tag);
void VGetDirectoryField(TIFFDirectory *td, uint16_t tag, va_list ap);
void GetDirectoryField(TIFFDirectory *td, unsigned tag, ...);
/* Reports "%d: Bad value for \"%s\"" for the field and returns 0. */
int16_t BadFieldValue(TIFF *tif, uint16_t tag, uint32_t value);
/* Releases the curves and colour map, sized for a depth that no longer
 * holds, and clears their bits. */
void DropDepthArrays(TIFFDirectory *td);
void SetString(char **slot, const char *s);
void SetShortArray(uint16_t **slot, const uint16_t *src, uint32_t n);

#ifdef __cplusplus
}

/* What the row paths ask for every row, inline: a call into another file
 * for each would cost more than the answer. */

inline int16_t IsWide(const TIFF *tif) {
    return (tif->open_flags & PAVROT_OPEN_WIDE) != 0;
}

/* Nonzero when the directory's image is stored in tiles (TileWidth or
 * TileLength set).  Straight from the tile sides, as the layout has it:
 * every write of a row asks, before the layout it would otherwise be
 * checked against is needed. */
inline int16_t IsTiled(const TIFF *tif) {
    return (tif->tile_width | tif->tile_length) != 0;
}

inline int16_t BeyondRecord(const TIFF *tif) {
    return IsWide(tif) &&
           (tif->wide_width > PAVROT_MAX_DIMENSION || tif->wide_length > PAVROT_MAX_DIMENSION);
}

/* For a directory beyond the record: reports "%d: Bad value for \"%s\"",
 * the message of TIFFOpen, for the side that does not fit, and gives 0.
 * Gives 1 for any other directory. */
inline int16_t WithinRecord(TIFF *tif) {
    return BeyondRecord(tif) ? ReportBeyondRecord(tif) : 1;
}

/* Every input of the layout beside the expression that reads it from the
 * handle.  Both the gathering and the staleness test walk these lists, so
 * that a field the layout comes to depend on is also one whose change is
 * noticed.  The watched inputs are fields a host may write (the public
 * record and handle, and the image's sides, which the wide ones stand
 * for): ImageLayoutOf compares them on every call.  The kept inputs are
 * private fields only the library sets, and every place that sets one
 * marks the layout stale (MarkLayoutStale): the rows, read or written one
 * call at a time, need not compare them each time. */
#define PAVROT_LAYOUT_WATCHED_INPUTS(X)                                                            \
    X(image_width, IsWide(tif) ? tif->wide_width : tif->dir.image_width)                           \
    X(image_length, IsWide(tif) ? tif->wide_length : tif->dir.image_length)                        \
    X(rows_per_strip, tif->dir.rows_per_strip)                                                     \
    X(strips_per_image, tif->dir.strips_per_image)                                                 \
    X(strip_count, tif->dir.strip_count)                                                           \
    X(bits_per_sample, tif->dir.bits_per_sample)                                                   \
    X(samples_per_pixel, tif->dir.samples_per_pixel)                                               \
    X(planar_config, tif->dir.planar_config)                                                       \
    X(fill_order, tif->dir.fill_order)                                                             \
    X(scanline_size, tif->scanline_size)                                                           \
    X(host_fill_order, tif->host_fill_order)                                                       \
    X(keep_bit_order, (tif->flags & TIFF_KEEP_BIT_ORDER) != 0)
#define PAVROT_LAYOUT_KEPT_INPUTS(X)                                                               \
    X(array_rows_per_strip, tif->array_rows_per_strip)                                             \
    X(array_row_bytes, tif->array_row_bytes)                                                       \
    X(tile_width, tif->tile_width)                                                                 \
    X(tile_length, tif->tile_length)                                                               \
    X(wide, IsWide(tif) ? 1 : 0)                                                                   \
    X(stored_blocks, tif->stored_blocks)
#define PAVROT_LAYOUT_INPUTS(X) PAVROT_LAYOUT_WATCHED_INPUTS(X) PAVROT_LAYOUT_KEPT_INPUTS(X)

/* Whether every watched field the layout was derived from still holds the
 * value it had then.  Field by field rather than gathering the inputs
 * afresh and comparing bytes: the padding of the inputs is always zero in
 * both, so the answer is the same. */
inline bool LayoutInputsUnchanged(const TIFF *tif, const TIFFLayoutInputs *from) {
#define PAVROT_SAME_INPUT(name, value)                                                             \
    &&from->name == static_cast<decltype(TIFFLayoutInputs::name)>(value)
    return true PAVROT_LAYOUT_WATCHED_INPUTS(PAVROT_SAME_INPUT);
#undef PAVROT_SAME_INPUT
}

/* The layout is a cache of the record: deriving it again changes nothing a
 * caller sees, so a const handle may have it refreshed.  The watched
 * fields it comes from are public memory, so besides the mark that
 * TIFFSetField leaves, any change to them makes it derive again. */
inline const TIFFImageLayout *ImageLayoutOf(const TIFF *tif) {
    const TIFFImageLayout *layout = &tif->layout;
    if (layout->valid && LayoutInputsUnchanged(tif, &layout->from)) return layout;
    return RefreshLayout(tif);
}

/* Whether the record's copy of a strip array can hold count values: it is
 * one far-heap block. */
inline bool RecordHoldsBlocks(uint32_t count) {
    return uint64_t{count} * 4u <= PAVROT_MAX_BLOCK_BYTES;
}

/* Whether a 64-bit array of count values has the record's copy it should:
 * present, or absent because it could not hold them (a wide handle's). */
inline bool RecordCopyInStep(const uint32_t *record, uint32_t count) {
    return record != nullptr || !RecordHoldsBlocks(count);
}

/* Strips both arrays hold. */
inline uint32_t StripArrayLength(const TIFF *tif) {
    const uint32_t a = tif->block_offsets.count;
    const uint32_t b = tif->block_byte_counts.count;
    return a < b ? a : b;
}

/* Nonzero when both strip arrays are there, each with the record's copy it
 * should have. */
inline int16_t HasStripArrays(const TIFF *tif) {
    return tif->block_offsets.count != 0 && tif->block_byte_counts.count != 0 &&
           RecordCopyInStep(tif->dir.strip_offsets, tif->block_offsets.count) &&
           RecordCopyInStep(tif->dir.strip_byte_counts, tif->block_byte_counts.count);
}

/* A value of a strip array; 0 for a strip past it. */
inline uint64_t BlockArrayValue(const TIFFBlockArray *a, uint32_t i) {
    if (i >= a->count) return 0;
    const uint32_t p = i / TIFF_BLOCK_ARRAY_PIECE;
    const uint64_t *piece =
        p < TIFF_BLOCK_ARRAY_PIECES ? a->pieces[p] : a->more[p - TIFF_BLOCK_ARRAY_PIECES];
    return piece[i % TIFF_BLOCK_ARRAY_PIECE];
}

/* The strip (tile) loaded, in full: current_strip holds it while it fits
 * 16 bits below 0xFFFF, and strip_beyond (as the number less 0xFFFE) one
 * past that; NO_STRIP when none is.  Every change goes through
 * SetCurrentStrip, which keeps the two in step. */
#define NO_STRIP 0xFFFFFFFFu
inline uint32_t CurrentStrip(const TIFF *tif) {
    if (tif->current_strip != 0xFFFF) return tif->current_strip;
    return tif->strip_beyond == 0 ? NO_STRIP : 0xFFFEu + tif->strip_beyond;
}

/* The loaded strip as messages name it (with %d): 65535 while none is, as
 * the 16-bit current_strip has always shown. */
inline int StripNamed(const TIFF *tif) {
    const uint32_t strip = CurrentStrip(tif);
    return strip == NO_STRIP ? 0xFFFF : static_cast<int>(strip);
}

inline void SetCurrentStrip(TIFF *tif, uint32_t strip) {
    const bool fits = strip < 0xFFFF;
    tif->current_strip = static_cast<uint16_t>(fits ? strip : 0xFFFF);
    tif->strip_beyond = fits || strip == NO_STRIP ? 0 : strip - 0xFFFEu;
}

inline uint64_t StripOffsetOf(const TIFF *tif, uint32_t strip) {
    return BlockArrayValue(&tif->block_offsets, strip);
}

inline uint64_t StripByteCountOf(const TIFF *tif, uint32_t strip) {
    return BlockArrayValue(&tif->block_byte_counts, strip);
}

/* Nonzero when the directory holds YCbCr that its codec hands out as
 * stored (every codec but JPEG's) and that is read as RGB made from the
 * stored blocks: with subsampled chroma, or any when the handle was opened
 * with PAVROT_OPEN_YCBCR_RGB.  A directory new to the file has no blocks:
 * its rows are written as the stored samples, and the sampling the handle
 * keeps is the last directory read's (none on a new file), never checked
 * against this one. */
inline int16_t HoldsChromaBlocks(const TIFF *tif) {
    constexpr uint16_t kPhotometricYCbCr = 6;
    constexpr uint16_t kCompressionOldJpeg = 6;
    constexpr uint16_t kCompressionJpeg = 7;
    if (tif->dir.photometric != kPhotometricYCbCr || tif->record_offset == 0) return 0;
    const uint16_t *sampling = tif->ycbcr_subsampling;
    const bool subsampled = sampling[0] != 1 || sampling[1] != 1;
    return (subsampled || (tif->open_flags & PAVROT_OPEN_YCBCR_RGB) != 0) &&
           tif->dir.compression != kCompressionOldJpeg && tif->dir.compression != kCompressionJpeg;
}

inline uint32_t LayoutFirstRow(const TIFFImageLayout *layout, uint32_t strip) {
    if (layout->array_strips_per_plane == 0) return 0;
    const uint64_t row = uint64_t{strip % layout->array_strips_per_plane} * layout->rows_per_strip;
    return row > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(row);
}

inline uint64_t LayoutStripOfRow(const TIFFImageLayout *layout, uint32_t row, uint32_t sample) {
    uint64_t strip = row / layout->strip_rows;
    if (layout->planes > 1) strip += uint64_t{sample} * layout->array_strips_per_plane;
    return strip;
}
#endif

#endif /* TIF_RECORD_H */
