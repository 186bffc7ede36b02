// tif_dir.cpp - setting and getting fields by tag, and the default directory.
#include "tif_dir.h"

#include <cstring>

#include "tif_codec.h"
#include "tif_libframe.h"
#include "tif_tags.h"

namespace {

const char *FileName(const TIFF *tif) {
    return tif->name != nullptr ? tif->name : "";
}

// A 16-bit value passed through "..." arrives promoted to int.
uint16_t ShortArg(va_list ap) {
    return static_cast<uint16_t>(va_arg(ap, int));
}

int16_t TooManyChannels(TIFF *tif, uint16_t samples) {
    FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name, "Cannot handle %d-channel data",
              static_cast<int>(samples));
}

int16_t NotWhileWriting(TIFF *tif, const TIFFFieldInfo *fip) {
    FAIL_WITH(0, tif, PAVROT_ERROR_CALL, nullptr, "%s: Cannot modify tag \"%s\" while writing",
              FileName(tif), fip->field_name);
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
//
// Three fields keep rules of their own, clearer as code than as columns:
// a new BitsPerSample drops the curves and colour map sized for the old
// depth, Compression changes the codec (and the value in force again changes
// nothing, not even the dirty flag), and SamplesPerPixel refuses 0 and more
// than the library's limit with two different messages.  Every other field
// is stored by its row in the record's field homes.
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
    case TIFFTAG_IMAGEWIDTH:
    case TIFFTAG_IMAGELENGTH:
        // A wide handle takes the sides as 32-bit values.
        if (!IsWide(tif)) break;
        *result = SetImageDimension(tif, tag, va_arg(ap, uint32_t));
        return FIELD_IMAGE_DIMENSIONS;
    case TIFFTAG_SAMPLESPERPIXEL: {
        const uint16_t samples = ShortArg(ap);
        if (samples == 0)
            *result = BadFieldValue(tif, tag, samples);
        else if (samples > MaxSamplesOf(tif))
            *result = TooManyChannels(tif, samples);
        else
            td->samples_per_pixel = samples;
        return FIELD_SAMPLES_PER_PIXEL;
    }
    default:
        break;
    }
    return SetRecordField(tif, tag, ap, result);
}

} // namespace

extern "C" int16_t DefaultDirectory(TIFF *tif) {
    TIFFDirectory *td = &tif->dir;
    std::memset(td, 0, sizeof *td);
    tif->tile_width = 0;
    tif->tile_length = 0;
    tif->wide_width = 0;
    tif->wide_length = 0;
    tif->band_held = -1;
    tif->band_failed = -1;
    tif->array_rows_per_strip = 0;
    tif->array_row_bytes = 0;
    MarkLayoutStale(tif);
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

extern "C" int16_t TIFFSetField(TIFF *tif, unsigned tag, ...) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFSetField");
    // A number beyond 16 bits is no tag: not handled, nothing taken.
    if (tag > 0xFFFFu) return 1;
    if (tag != TIFFTAG_IMAGELENGTH && (tif->flags & TIFF_BEEN_WRITING)) {
        const TIFFFieldInfo *fip = FindFieldInfo(static_cast<uint16_t>(tag), TIFF_NOTYPE);
        if (fip != nullptr && fip->field_ok_to_change == 0) return NotWhileWriting(tif, fip);
    }
    va_list ap;
    va_start(ap, tag);
    // A field the store holds takes a count and its values, of the type it
    // has there; a field known by name (ICC profile, GeoTIFF keys, ...)
    // joins the store in the type it is written in.
    const TIFFStoredField *stored = FindStoredField(tif, static_cast<uint16_t>(tag));
    const uint16_t known_type = KnownFieldType(static_cast<uint16_t>(tag));
    if (stored != nullptr || known_type != TIFF_NOTYPE) {
        const uint32_t count = va_arg(ap, uint32_t);
        const void *values = va_arg(ap, const void *);
        va_end(ap);
        const int16_t ok =
            SetStoredField(tif, static_cast<uint16_t>(tag),
                           stored != nullptr ? stored->type : known_type, count, values);
        if (ok) tif->flags |= TIFF_DIRTY_DIR;
        return ok;
    }
    int16_t result;
    const uint16_t bit = StoreField(tif, static_cast<uint16_t>(tag), ap, &result);
    va_end(ap);
    if (result != 0 && bit != FIELD_IGNORE) {
        TIFFSetFieldBit(&tif->dir, bit);
        tif->flags |= TIFF_DIRTY_DIR;
    }
    // Even a refused Compression may have cleaned up the old codec.
    if (IsGeometryTag(static_cast<uint16_t>(tag))) MarkLayoutStale(tif);
    return result;
}

extern "C" int16_t TIFFGetField(TIFF *tif, unsigned tag, ...) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFGetField");
    const TIFFStoredField *stored =
        tag > 0xFFFFu ? nullptr : FindStoredField(tif, static_cast<uint16_t>(tag));
    if (stored != nullptr) {
        const void *bytes = StoredFieldBytes(stored);
        if (bytes == nullptr && stored->bytes > 0) {
            FAIL_WITH(0, tif, PAVROT_ERROR_CALL, "TIFFGetField",
                      "Field with tag 0x%x holds %lu bytes in more than one block; copy them "
                      "out instead",
                      tag, static_cast<unsigned long>(stored->bytes));
        }
        va_list ap;
        va_start(ap, tag);
        *va_arg(ap, uint32_t *) = stored->count;
        *va_arg(ap, const void **) = bytes;
        va_end(ap);
        return 1;
    }
    const TIFFFieldInfo *fip =
        tag > 0xFFFFu ? nullptr : FindFieldInfo(static_cast<uint16_t>(tag), TIFF_NOTYPE);
    if (fip == nullptr) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, "TIFFGetField", "Unknown field, tag 0x%x", tag);
    }
    if (fip->field_bit == FIELD_IGNORE || !TIFFFieldSet(&tif->dir, fip->field_bit)) return 0;
    va_list ap;
    va_start(ap, tag);
    GetRecordField(tif, &tif->dir, static_cast<uint16_t>(tag), ap);
    va_end(ap);
    return 1;
}

extern "C" int16_t TIFFKeptField(TIFF *tif, uint16_t index, uint16_t *tag, uint16_t *type,
                                 uint32_t *count) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFKeptField");
    const TIFFStoredField *f = StoredFieldAt(tif, index);
    if (f == nullptr) return 0;
    if (tag != nullptr) *tag = f->tag;
    if (type != nullptr) *type = f->type;
    if (count != nullptr) *count = f->count;
    return 1;
}

extern "C" uint32_t TIFFCopyKeptField(TIFF *tif, uint16_t tag, uint32_t offset, void *buf,
                                      uint32_t n) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFCopyKeptField");
    REFUSE_NULL_BUFFER(tif, buf, 0, "TIFFCopyKeptField");
    const TIFFStoredField *f = FindStoredField(tif, tag);
    return f != nullptr ? CopyStoredBytes(f, offset, buf, n) : 0;
}

extern "C" const char *TIFFFieldName(uint16_t tag) {
    const TIFFFieldInfo *fip = FindFieldInfo(tag, TIFF_NOTYPE);
    if (fip != nullptr) return fip->field_name;
    return KnownFieldName(tag);
}
