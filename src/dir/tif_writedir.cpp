// tif_writedir.cpp - writing the current directory and linking it into the file's chain.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pavrot.h"
#include "tif_dirio.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_strip.h"
#include "tif_tags.h"

namespace {

// One data area is written with one 16-bit transfer.
constexpr uint32_t kMaxDataArea = 65535;
constexpr uint32_t kRationalDenominator = 10000;

int16_t DataTooLarge(TIFF *tif, uint16_t tag, uint64_t size) {
    FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
              "Cannot write field \"%s\": %llu bytes of data, at most %lu", FieldNameOf(tag),
              static_cast<unsigned long long>(size), static_cast<unsigned long>(kMaxDataArea));
}

bool BitIsSet(const uint32_t set[2], uint16_t bit) {
    return bit < 64 && ((set[bit / 32] >> (bit % 32)) & 1u);
}
void ClearBit(uint32_t set[2], uint16_t bit) {
    if (bit < 64) set[bit / 32] &= ~(uint32_t{1} << (bit % 32));
}

uint64_t CurveCount(const TIFFDirectory *td) {
    return td->bits_per_sample >= 32 ? uint64_t{1} << 32 : uint64_t{1} << td->bits_per_sample;
}

bool AllThree(uint16_t *const arrays[3]) {
    return arrays[0] != nullptr && arrays[1] != nullptr && arrays[2] != nullptr;
}

// Directories go to the file in its own byte order.  Tags, types and
// counts are built in host order and swapped on the way out; an entry's
// value field is built as the file gets it.
bool OtherOrder(const TIFF *tif) {
    return (tif->flags & TIFF_SWAB) != 0;
}

constexpr uint16_t kBigTiffVersion = 43;
constexpr uint16_t kLong8 = 16;

// A BigTIFF file's directories have 8-byte entry counts, 20-byte entries
// whose value field holds 8 bytes, and 8-byte links.
bool IsBig(const TIFF *tif) {
    return tif->header.version == kBigTiffVersion;
}

// Bytes of an entry's value field: what a value must fit to be held there.
uint32_t FieldBytes(const TIFF *tif) {
    return IsBig(tif) ? 8 : 4;
}

// An unsigned number of width bytes (2, 4 or 8) in the file's byte order.
void PutNumber(const TIFF *tif, uint8_t *out, uint64_t value, uint32_t width) {
    const bool big_endian = tif->header.magic == TIFF_BIGENDIAN;
    for (uint32_t i = 0; i < width; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (big_endian ? width - 1 - i : i)));
}

// Bytes in file order (a string, or values already in file order) held in
// the entry's value field, the rest of it zeros.
void HoldBytes(const TIFF *, TIFFWriteEntry *entry, const void *bytes, uint32_t size) {
    FarFill(entry->field, 0, sizeof entry->field);
    FarCopy(entry->field, bytes, static_cast<uint16_t>(size));
}

// Host-order values of unit bytes (1, 2, 4 or 8), size bytes in all, held
// in the entry in the file's order.
void HoldValues(const TIFF *tif, TIFFWriteEntry *entry, const void *values, uint32_t size,
                uint32_t unit) {
    uint8_t bytes[8] = {};
    FarCopy(bytes, values, static_cast<uint16_t>(size));
    if (OtherOrder(tif) && unit > 1)
        for (uint32_t at = 0; at + unit <= size; at += unit)
            std::reverse(bytes + at, bytes + at + unit);
    HoldBytes(tif, entry, bytes, size);
}

// Up to two (four in a BigTIFF file) host-order SHORTs held in the entry.
void HoldShorts(const TIFF *tif, TIFFWriteEntry *entry, const uint16_t *values, uint32_t count) {
    HoldValues(tif, entry, values, 2 * count, 2);
}

void HoldShort(const TIFF *tif, TIFFWriteEntry *entry, uint16_t value) {
    HoldShorts(tif, entry, &value, 1);
}

void HoldLong(const TIFF *tif, TIFFWriteEntry *entry, uint32_t value) {
    FarFill(entry->field, 0, sizeof entry->field);
    PutNumber(tif, entry->field, value, 4);
}

// The entry's value lies at offset: the field holds the offset, 4 bytes in
// a classic file, 8 in a BigTIFF one.
void PointAt(const TIFF *tif, TIFFWriteEntry *entry, uint64_t offset) {
    FarFill(entry->field, 0, sizeof entry->field);
    PutNumber(tif, entry->field, offset, FieldBytes(tif));
}

// Writes n bytes of host-order values of width bytes (1, 2, 4 or 8) at the
// file's current position in the file's order; values of the other order
// are swapped through a small buffer, so the caller's arrays stay as they
// are.
bool WriteValues(TIFF *tif, const void *data, uint32_t n, uint32_t width) {
    if (!OtherOrder(tif) || width < 2) {
        return WriteFileBytes(tif->fd, data, static_cast<int32_t>(n)) == static_cast<int32_t>(n);
    }
    const auto *src = static_cast<const uint8_t *>(data);
    uint8_t chunk[1024];
    for (uint32_t done = 0; done < n;) {
        const uint32_t take = n - done < sizeof chunk ? n - done : sizeof chunk;
        FarCopy(chunk, src + done, static_cast<uint16_t>(take));
        if (width == 2)
            SwabShortArray(reinterpret_cast<uint16_t *>(chunk), static_cast<int16_t>(take / 2));
        else if (width == 4)
            SwabLongArray(reinterpret_cast<uint32_t *>(chunk), static_cast<int16_t>(take / 4));
        else
            for (uint32_t at = 0; at + width <= take; at += width)
                std::reverse(chunk + at, chunk + at + width);
        if (WriteFileBytes(tif->fd, chunk, static_cast<int32_t>(take)) !=
            static_cast<int32_t>(take))
            return false;
        done += take;
    }
    return true;
}

// ImageWidth and ImageLength are SHORT where the value fits, as the
// module always wrote them, and LONG beyond (a wide handle's).
void HoldDimension(const TIFF *tif, TIFFWriteEntry *entry, uint16_t tag, uint32_t value) {
    if (value <= 0xFFFFu) {
        *entry = {tag, TIFF_SHORT, 1, {}};
        HoldShort(tif, entry, static_cast<uint16_t>(value));
    } else {
        *entry = {tag, TIFF_LONG, 1, {}};
        HoldLong(tif, entry, value);
    }
}

const char *StringOf(TIFFDirectory *td, uint16_t tag) {
    char *s = nullptr;
    GetDirectoryField(td, tag, &s);
    return s;
}

// Whether a strip array is there to be written: the record's copy (which
// the directory is written from), or, on a wide handle, the 64-bit array
// alone when it holds more values than that copy can.
bool WritesArray(const uint32_t *record, const TIFFBlockArray *wide) {
    return record != nullptr || (wide->count != 0 && !RecordHoldsBlocks(wide->count));
}

bool WritesOffsets(const TIFF *tif) {
    return WritesArray(tif->dir.strip_offsets, &tif->block_offsets);
}

// How many entries a field gets.  A field whose value is missing (a string
// or curve whose copy failed, strip arrays emptied by a failed growth) has
// nothing to write and gets none.
uint32_t EntriesFor(const TIFF *tif, TIFFDirectory *td, const TIFFFieldInfo *fi) {
    switch (fi->field_bit) {
    case FIELD_IMAGE_DIMENSIONS:
    case FIELD_RESOLUTION:
    case FIELD_POSITION:
        return 2;
    case FIELD_GRAY_RESPONSE_CURVE:
        return td->gray_response_curve != nullptr;
    case FIELD_COLOR_RESPONSE_CURVE:
        return AllThree(td->color_response_curve);
    case FIELD_COLOR_MAP:
        return AllThree(td->color_map);
    case FIELD_STRIP_OFFSETS:
    case FIELD_TILE_OFFSETS:
        return td->strip_count > 0 && WritesOffsets(tif);
    case FIELD_STRIP_BYTE_COUNTS:
    case FIELD_TILE_BYTE_COUNTS:
        return td->strip_count > 0 && WritesArray(td->strip_byte_counts, &tif->block_byte_counts);
    default:
        if (fi->field_type == TIFF_ASCII) return StringOf(td, fi->field_tag) != nullptr;
        return 1;
    }
}

// The largest single data area the field needs, to refuse an oversized
// directory before any of it reaches the file.
uint64_t LargestAreaFor(TIFFDirectory *td, const TIFFFieldInfo *fi) {
    switch (fi->field_bit) {
    case FIELD_GRAY_RESPONSE_CURVE:
    case FIELD_COLOR_RESPONSE_CURVE:
    case FIELD_COLOR_MAP:
        return CurveCount(td) * 2;
    case FIELD_STRIP_OFFSETS:
    case FIELD_TILE_OFFSETS:
    case FIELD_STRIP_BYTE_COUNTS:
    case FIELD_TILE_BYTE_COUNTS: {
        // Arrays past the record's reach are written from their pieces, a
        // chunk at a time, in no single data area.
        const bool offsets =
            fi->field_bit == FIELD_STRIP_OFFSETS || fi->field_bit == FIELD_TILE_OFFSETS;
        if ((offsets ? td->strip_offsets : td->strip_byte_counts) == nullptr) return 0;
        return static_cast<uint64_t>(td->strip_count) * 4;
    }
    default:
        if (fi->field_type == TIFF_ASCII) {
            const char *s = StringOf(td, fi->field_tag);
            return s == nullptr ? 0 : static_cast<uint64_t>(strlen(s)) + 1;
        }
        return 0;
    }
}

// The fields to write, as a private copy of fields_set.  A directory of
// several strips per image needs RowsPerStrip to be read back, even where
// the value was derived (a single strip cut into pieces when read).
void FieldsToWrite(const TIFFDirectory *td, uint32_t todo[2]) {
    todo[0] = td->fields_set[0];
    todo[1] = td->fields_set[1];
    if (td->strips_per_image > 1 && BitIsSet(todo, FIELD_STRIP_OFFSETS))
        todo[FIELD_ROWS_PER_STRIP / 32] |= uint32_t{1} << (FIELD_ROWS_PER_STRIP % 32);
}

// Walks the tag table the way the writer does and counts the entries; 0 with
// a report when a data area would be too large.
int16_t PlanDirectory(TIFF *tif, uint32_t *entries) {
    TIFFDirectory *td = &tif->dir;
    uint32_t todo[2];
    FieldsToWrite(td, todo);
    uint32_t n = 0;
    for (const TIFFFieldInfo &fi : FieldInfoTable) {
        if (fi.field_bit == FIELD_IGNORE || !BitIsSet(todo, fi.field_bit)) continue;
        uint32_t count = EntriesFor(tif, td, &fi);
        if (count > 0) {
            uint64_t area = LargestAreaFor(td, &fi);
            if (area > kMaxDataArea) return DataTooLarge(tif, fi.field_tag, area);
        }
        n += count;
        ClearBit(todo, fi.field_bit);
    }
    // Fields the record has no room for go back as they were read or set.
    *entries = n + StoredFieldCount(tif);
    return 1;
}

// One stored field's entry: its type and count as they are, the value held
// in the entry or in a data area of its own, in the file's byte order.
int16_t WriteStoredField(DirectoryWrite *w, const TIFFStoredField *f, TIFFWriteEntry *entry) {
    TIFF *tif = w->tif;
    *entry = {f->tag, f->type, f->count, {}};
    const uint16_t unit = SwapUnitOf(f->type);
    uint8_t chunk[1024]; // a multiple of every unit
    auto to_file_order = [&](uint32_t n) {
        if (!OtherOrder(tif) || unit < 2) return;
        for (uint32_t at = 0; at + unit <= n; at += unit)
            for (uint16_t i = 0; i < unit / 2; ++i) {
                const uint8_t t = chunk[at + i];
                chunk[at + i] = chunk[at + unit - 1 - i];
                chunk[at + unit - 1 - i] = t;
            }
    };
    if (f->bytes <= FieldBytes(tif)) {
        CopyStoredBytes(f, 0, chunk, f->bytes);
        to_file_order(f->bytes);
        HoldBytes(tif, entry, chunk, f->bytes);
        return 1;
    }
    const uint64_t end = w->data_offset + f->bytes;
    if (!WithinFileLimit(tif, end)) return 0;
    PointAt(tif, entry, w->data_offset);
    bool ok = SeekFile(tif->fd, static_cast<int64_t>(w->data_offset), 0) ==
              static_cast<int64_t>(w->data_offset);
    for (uint32_t done = 0; ok && done < f->bytes;) {
        const uint32_t take = CopyStoredBytes(f, done, chunk, sizeof chunk);
        to_file_order(take);
        ok = WriteFileBytes(tif->fd, chunk, static_cast<int32_t>(take)) ==
             static_cast<int32_t>(take);
        done += take;
    }
    if (!ok)
        FAIL_WITH(0, tif, PAVROT_ERROR_IO, tif->name,
                  "Error writing data for field with tag %d (0x%x)", f->tag, f->tag);
    w->data_offset = (end + 1) & ~uint64_t{1};
    return 1;
}

int16_t WriteShortArrayEntry(DirectoryWrite *w, uint16_t tag, TIFFWriteEntry *entry,
                             const uint16_t *values, uint32_t count) {
    entry->tag = tag;
    entry->type = TIFF_SHORT;
    entry->count = count;
    return WriteEntryData(w, entry, values);
}

// Writes size bytes of host-order values of unit bytes as a data area at
// w->data_offset, in the file's order; the entry points at it.
int16_t WriteDataArea(DirectoryWrite *w, TIFFWriteEntry *entry, const void *data, uint64_t size,
                      uint32_t unit) {
    TIFF *tif = w->tif;
    if (size > kMaxDataArea) return DataTooLarge(tif, entry->tag, size);
    if (!WithinFileLimit(tif, w->data_offset + size)) return 0;
    PointAt(tif, entry, w->data_offset);
    if (SeekFile(tif->fd, static_cast<int64_t>(w->data_offset), 0) !=
            static_cast<int64_t>(w->data_offset) ||
        !WriteValues(tif, data, static_cast<uint32_t>(size), unit))
        FAIL_WITH(0, tif, PAVROT_ERROR_IO, tif->name, "Error writing data for field \"%s\"",
                  FieldNameOf(entry->tag));
    w->data_offset += (size + 1) & ~uint64_t{1};
    return 1;
}

// The three arrays lie one after another, so each is written as a data
// area of its own (even where one alone would fit the entry) and the entry
// points at the first.
int16_t WriteColorArrays(DirectoryWrite *w, uint16_t tag, TIFFWriteEntry *entry,
                         uint16_t *const rgb[3]) {
    TIFF *tif = w->tif;
    const uint64_t start = w->data_offset;
    const auto count = static_cast<uint32_t>(CurveCount(&tif->dir));
    entry->tag = tag;
    entry->type = TIFF_SHORT;
    entry->count = count * 3;
    if (uint64_t{count} * 6 <= FieldBytes(tif)) {
        uint16_t values[4] = {};
        for (uint32_t i = 0; i < 3 * count; ++i)
            values[i] = rgb[i / count][i % count];
        HoldShorts(tif, entry, values, 3 * count);
        return 1;
    }
    for (int i = 0; i < 3; i++)
        if (!WriteDataArea(w, entry, rgb[i], uint64_t{count} * 2, 2)) return 0;
    PointAt(tif, entry, start);
    return 1;
}

// Makes the entries of one field, starting at entry (two for the paired fields).
int16_t WriteField(DirectoryWrite *w, const TIFFFieldInfo *fi, TIFFWriteEntry *entry) {
    TIFF *tif = w->tif;
    TIFFDirectory *td = &tif->dir;
    uint16_t tag = fi->field_tag;
    switch (fi->field_bit) {
    case FIELD_IMAGE_DIMENSIONS:
        HoldDimension(tif, &entry[0], TIFFTAG_IMAGEWIDTH, ImageLayoutOf(tif)->width);
        HoldDimension(tif, &entry[1], TIFFTAG_IMAGELENGTH, ImageLayoutOf(tif)->length);
        return 1;
    case FIELD_RESOLUTION:
        return WriteRational(w, TIFFTAG_XRESOLUTION, &entry[0], td->x_resolution) &&
               WriteRational(w, TIFFTAG_YRESOLUTION, &entry[1], td->y_resolution);
    case FIELD_POSITION:
        return WriteRational(w, TIFFTAG_XPOSITION, &entry[0], td->x_position) &&
               WriteRational(w, TIFFTAG_YPOSITION, &entry[1], td->y_position);
    case FIELD_BITS_PER_SAMPLE:
    case FIELD_MIN_SAMPLE_VALUE:
    case FIELD_MAX_SAMPLE_VALUE: {
        uint16_t value = 0;
        GetDirectoryField(td, tag, &value);
        return WritePerSampleShorts(w, tag, entry, value);
    }
    case FIELD_GRAY_RESPONSE_CURVE:
        return WriteShortArrayEntry(w, tag, entry, td->gray_response_curve,
                                    static_cast<uint32_t>(CurveCount(td)));
    case FIELD_PAGE_NUMBER:
        return WriteShortArrayEntry(w, tag, entry, td->page_number, 2);
    case FIELD_COLOR_RESPONSE_CURVE:
        return WriteColorArrays(w, tag, entry, td->color_response_curve);
    case FIELD_COLOR_MAP:
        return WriteColorArrays(w, tag, entry, td->color_map);
    case FIELD_STRIP_BYTE_COUNTS:
        return WriteLongArray(w, tag, entry, BLOCK_BYTE_COUNTS);
    case FIELD_STRIP_OFFSETS:
        return WriteLongArray(w, tag, entry, BLOCK_OFFSETS);
    // The tile sides live in the handle, beside the record.
    case FIELD_TILE_WIDTH:
    case FIELD_TILE_LENGTH: {
        const uint32_t side = tag == TIFFTAG_TILEWIDTH ? tif->tile_width : tif->tile_length;
        *entry = {tag, TIFF_SHORT, 1, {}};
        if (side > 0xFFFF) {
            entry->type = TIFF_LONG;
            HoldLong(tif, entry, side);
        } else {
            HoldShort(tif, entry, static_cast<uint16_t>(side));
        }
        return 1;
    }
    // A tiled directory's strip arrays hold its tiles.
    case FIELD_TILE_BYTE_COUNTS:
        return WriteLongArray(w, tag, entry, BLOCK_BYTE_COUNTS);
    case FIELD_TILE_OFFSETS:
        return WriteLongArray(w, tag, entry, BLOCK_OFFSETS);
    default:
        break;
    }
    entry->tag = tag;
    entry->type = fi->field_type;
    entry->count = 1;
    if (fi->field_type == TIFF_ASCII) {
        const char *s = StringOf(td, tag);
        entry->count = static_cast<uint32_t>(strlen(s)) + 1;
        return WriteEntryData(w, entry, s);
    }
    if (fi->field_type == TIFF_SHORT) {
        uint16_t value = 0;
        GetDirectoryField(td, tag, &value);
        HoldShort(tif, entry, value);
    } else {
        uint32_t value = 0;
        GetDirectoryField(td, tag, &value);
        HoldLong(tif, entry, value);
    }
    return 1;
}

// The end of the file, made even: where a new directory goes.
int16_t EvenEndOfFile(TIFF *tif, uint64_t *offset) {
    int64_t end = SeekFile(tif->fd, 0, 2);
    if (end < 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_IO, tif->name, "Cannot seek to the end of the file");
    const uint64_t even = (static_cast<uint64_t>(end) + 1) & ~uint64_t{1};
    // The entry count and the link at least must lie below the limit.
    if (!WithinFileLimit(tif, even + (IsBig(tif) ? 16 : 6))) return 0;
    *offset = even;
    return 1;
}

enum class LinkMessages { Plain, Named };

// Reads the entry count and link of the directory at offset; *link_at gets
// the place of the link field.
// The same in a BigTIFF file: an 8-byte count, 20-byte entries and an
// 8-byte link, anywhere in the file.
int16_t ReadBigDirectoryLink(TIFF *tif, uint64_t offset, uint64_t *link_at, uint64_t *link) {
    uint64_t count = 0, next = 0;
    if (offset > INT64_MAX ||
        SeekFile(tif->fd, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset) ||
        ReadFileBytes(tif->fd, &count, 8) != 8)
        FAIL_WITH(0, tif, ReadFailureCode(), nullptr, "%s: Error fetching directory count",
                  tif->name);
    if (tif->flags & TIFF_SWAB) count = __builtin_bswap64(count);
    const uint64_t at =
        count > UINT32_MAX || offset > INT64_MAX ? UINT64_MAX : offset + 8 + 20 * count;
    if (at > INT64_MAX ||
        SeekFile(tif->fd, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at) ||
        ReadFileBytes(tif->fd, &next, 8) != 8)
        FAIL_WITH(0, tif, at > INT64_MAX ? PAVROT_ERROR_DATA : ReadFailureCode(), nullptr,
                  "%s: Error fetching directory link", tif->name);
    if (tif->flags & TIFF_SWAB) next = __builtin_bswap64(next);
    *link = next;
    *link_at = at;
    return 1;
}

int16_t ReadDirectoryLink(TIFF *tif, uint64_t offset, uint64_t *link_at, uint64_t *link,
                          LinkMessages style) {
    if (IsBig(tif)) return ReadBigDirectoryLink(tif, offset, link_at, link);
    const bool named = style == LinkMessages::Named;
    uint16_t count = 0;
    if (offset > INT64_MAX ||
        SeekFile(tif->fd, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset) ||
        ReadFileBytes(tif->fd, &count, 2) != 2) {
        if (named)
            FAIL_WITH(0, tif, ReadFailureCode(), nullptr, "%s: Error fetching directory count",
                      tif->name);
        FAIL_WITH(0, tif, ReadFailureCode(), nullptr, "Error fetching directory count");
    }
    if (tif->flags & TIFF_SWAB) SwabShort(&count);
    // Full-width arithmetic: a wrapped entry table size would find a "link"
    // in the middle of other data, and the link is written to.
    uint64_t at = static_cast<uint64_t>(offset) + 2 + 12u * static_cast<uint64_t>(count);
    // A link past 4 GB cannot be written back, so such a directory is no
    // directory of a classic file.
    const bool beyond = at + 4 > CLASSIC_FILE_LIMIT;
    uint32_t link32 = 0;
    if (beyond || SeekFile(tif->fd, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at) ||
        ReadFileBytes(tif->fd, &link32, 4) != 4) {
        if (named)
            FAIL_WITH(0, tif, beyond ? PAVROT_ERROR_DATA : ReadFailureCode(), nullptr,
                      "%s: Error fetching directory link", tif->name);
        FAIL_WITH(0, tif, beyond ? PAVROT_ERROR_DATA : ReadFailureCode(), nullptr,
                  "Error fetching directory link");
    }
    if (tif->flags & TIFF_SWAB) SwabLong(&link32);
    *link = link32;
    *link_at = at;
    return 1;
}

int16_t PutBytesAt(TIFF *tif, uint64_t offset, const void *bytes, int32_t count) {
    return SeekFile(tif->fd, static_cast<int64_t>(offset), 0) == static_cast<int64_t>(offset) &&
           WriteFileBytes(tif->fd, bytes, count) == count;
}

// A link, in the file's order: 4 bytes, 8 in a BigTIFF file.
int16_t PutLinkAt(TIFF *tif, uint64_t offset, uint64_t value) {
    uint8_t bytes[8];
    PutNumber(tif, bytes, value, FieldBytes(tif));
    return PutBytesAt(tif, offset, bytes, static_cast<int32_t>(FieldBytes(tif)));
}

// The handle keeps the header in host order; the file has it in its own.
// A BigTIFF header's first-directory offset is its last 8 bytes, which
// are all that changes.
int16_t PutHeader(TIFF *tif) {
    if (IsBig(tif)) return PutLinkAt(tif, 8, FirstDirectoryOffset(tif));
    TIFFHeader header = tif->header;
    if (OtherOrder(tif)) {
        SwabShort(&header.version);
        SwabLong(&header.first_dir_offset);
    }
    return PutBytesAt(tif, 0, &header, 8);
}

// Where a link lives: the header's first-directory offset, or the link
// field of a directory in the chain.
struct LinkSite {
    bool header;
    uint64_t link_at; // of a directory's link field
};

// Finds the link that holds `from` (the header's or a directory's in the
// chain); with from 0 that is the end of the chain.  Only reads the file.
int16_t FindLink(TIFF *tif, uint64_t from, LinkSite *site) {
    if (FirstDirectoryOffset(tif) == from) {
        *site = {true, 0};
        return 1;
    }
    // Brent's cycle check: a chain that comes back to a directory already
    // passed is caught within a few turns, with no memory of the offsets.
    uint64_t offset = FirstDirectoryOffset(tif);
    uint64_t saved = offset;
    uint32_t power = 1, steps = 0;
    for (;;) {
        uint64_t link_at = 0;
        uint64_t link = 0;
        if (!ReadDirectoryLink(tif, offset, &link_at, &link, LinkMessages::Plain)) return 0;
        if (link == from) {
            *site = {false, link_at};
            return 1;
        }
        if (link == 0)
            FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                      "Cannot find the link to directory at %llu",
                      static_cast<unsigned long long>(from));
        if (link == saved)
            FAIL_WITH(0, tif, PAVROT_ERROR_DATA, nullptr, "Error fetching directory link");
        if (++steps == power) {
            saved = link;
            power *= 2;
            steps = 0;
        }
        offset = link;
    }
}

// Makes the link at `site`, which holds `from`, hold `to`.  A link written
// only in part would send readers anywhere, so a failed write puts the old
// value back.
int16_t WriteLink(TIFF *tif, const LinkSite &site, uint64_t from, uint64_t to) {
    if (site.header) {
        SetFirstDirectoryOffset(tif, to);
        if (!PutHeader(tif)) {
            SetFirstDirectoryOffset(tif, from);
            PutHeader(tif);
            FAIL_WITH(0, tif, PAVROT_ERROR_IO, tif->name, "Error writing TIFF header");
        }
        return 1;
    }
    if (!PutLinkAt(tif, site.link_at, to)) {
        PutLinkAt(tif, site.link_at, from);
        FAIL_WITH(0, tif, PAVROT_ERROR_IO, nullptr, "Error writing directory link");
    }
    return 1;
}

// Strip arrays of another length than the geometry makes would give a
// directory that no longer reads: its strip count is checked against them.
// The tiles of a tiled directory: the grid its sides make, per plane.
int16_t TilesMatchGeometry(TIFF *tif) {
    const TIFFDirectory *td = &tif->dir;
    const bool writes_tiles =
        BitIsSet(td->fields_set, FIELD_TILE_OFFSETS) && td->strip_count > 0 && WritesOffsets(tif);
    const uint64_t across =
        (uint64_t{ImageLayoutOf(tif)->width} + tif->tile_width - 1) / tif->tile_width;
    const uint64_t down =
        (uint64_t{ImageLayoutOf(tif)->length} + tif->tile_length - 1) / tif->tile_length;
    const uint64_t tiles =
        across * down * (td->planar_config == 2 ? td->samples_per_pixel : uint64_t{1});
    if (!writes_tiles && tiles > 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "Cannot write directory: no image data for the %llu tiles of its %d rows",
                  static_cast<unsigned long long>(tiles),
                  static_cast<int>(ImageLayoutOf(tif)->length));
    if (!writes_tiles || tiles == td->strip_count) return 1;
    FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
              "Cannot write directory: \"%s\" holds %lu tiles where the image's size, tile "
              "size, samples and planar configuration make %llu",
              FieldNameOf(TIFFTAG_TILEOFFSETS), static_cast<unsigned long>(td->strip_count),
              static_cast<unsigned long long>(tiles));
}

// A strip of offset and byte count 0 reads as zeros, as the blocks a
// writer leaves out on purpose do (and as the strips a host skipped): one
// whose write failed would read as pixels never written, so an image with
// such a strip is not linked.
int16_t EveryStripWritten(TIFF *tif) {
    const TIFFDirectory *td = &tif->dir;
    if (!tif->strip_write_failed) return 1;
    // From the record's copy when there is one, else from the 64-bit arrays
    // that stand beyond it.
    const bool record = td->strip_offsets != nullptr && td->strip_byte_counts != nullptr;
    if (!record && !HasStripArrays(tif)) return 1;
    const uint32_t strips =
        record || td->strip_count < StripArrayLength(tif) ? td->strip_count : StripArrayLength(tif);
    for (uint32_t i = 0; i < strips; ++i)
        if ((record ? td->strip_offsets[i] : StripOffsetOf(tif, i)) == 0 &&
            (record ? td->strip_byte_counts[i] : StripByteCountOf(tif, i)) == 0)
            FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                      "Cannot write directory: the data of strip %lu failed to reach the file",
                      static_cast<unsigned long>(i));
    return 1;
}

int16_t StripsMatchGeometry(TIFF *tif) {
    if (IsTiled(tif)) return TilesMatchGeometry(tif);
    const TIFFDirectory *td = &tif->dir;
    const bool writes_strips =
        BitIsSet(td->fields_set, FIELD_STRIP_OFFSETS) && td->strip_count > 0 && WritesOffsets(tif);
    const uint64_t strips = ImageLayoutOf(tif)->strips_in_all;
    // Without ImageLength no reader takes the directory.
    if (!BitIsSet(td->fields_set, FIELD_IMAGE_DIMENSIONS))
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "Cannot write directory: \"%s\" is not set",
                  FieldNameOf(TIFFTAG_IMAGELENGTH));
    // A directory whose geometry needs strips but that has none (an image
    // given a length and no rows, or one of the file made longer) would be
    // written without the StripOffsets its reader then requires: a file
    // the library calls written would not read back.
    if (!writes_strips && strips > 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "Cannot write directory: no image data for the %llu strips of its %d rows",
                  static_cast<unsigned long long>(strips),
                  static_cast<int>(ImageLayoutOf(tif)->length));
    if (!writes_strips) return 1;
    if (strips == td->strip_count) {
        // Strips counted right but laid out with other rows per strip
        // would be read back as other rows.
        if (!ImageLayoutOf(tif)->strips_hold_rows)
            FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                      "Cannot write directory: its strips hold %u rows each where \"%s\" says %u",
                      static_cast<unsigned>(tif->array_rows_per_strip),
                      FieldNameOf(TIFFTAG_ROWSPERSTRIP), static_cast<unsigned>(td->rows_per_strip));
        // Nor can rows of another size (another width, bits or samples per
        // pixel) be found in strips the file holds.
        const uint64_t row_bytes = ImageLayoutOf(tif)->plane_row_bytes;
        if (tif->record_offset != 0 && tif->array_row_bytes != 0 &&
            row_bytes != tif->array_row_bytes)
            FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                      "Cannot write directory: its strips hold rows of %llu bytes where its "
                      "fields make rows of %llu",
                      static_cast<unsigned long long>(tif->array_row_bytes),
                      static_cast<unsigned long long>(row_bytes));
        return 1;
    }
    FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
              "Cannot write directory: \"%s\" holds %lu strips where the image's length, rows "
              "per strip, samples and planar configuration make %llu",
              FieldNameOf(TIFFTAG_STRIPOFFSETS), static_cast<unsigned long>(td->strip_count),
              static_cast<unsigned long long>(strips));
}

// YCbCr of a codec other than JPEG is written as the host gave its samples,
// full size; without YCbCrSubSampling a reader takes the chroma as sampled
// 2 by 2, and reads other pixels or refuses the directory.  A directory new
// to the file says 1, 1 then; one read from the file keeps what it had.
int16_t NoteFullSizeChroma(TIFF *tif) {
    constexpr uint16_t kPhotometricYCbCr = 6;
    if (tif->dir.photometric != kPhotometricYCbCr || tif->dir.compression == COMPRESSION_JPEG ||
        tif->record_offset != 0 || FindStoredField(tif, TIFFTAG_YCBCRSUBSAMPLING) != nullptr)
        return 1;
    const uint16_t full_size[2] = {1, 1};
    return SetStoredField(tif, TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, 2, full_size);
}

void ReleaseWriteState(TIFF *tif) {
    if (tif->codec_close != nullptr) tif->codec_close(tif);
    if (tif->cleanup != nullptr) tif->cleanup(tif);
    if (tif->raw_buffer != nullptr) {
        FarFree(tif->raw_buffer);
        tif->raw_buffer = nullptr;
        tif->raw_buffer_size = 0;
        tif->raw_cursor = nullptr;
        tif->raw_count = 0;
    }
    tif->flags &= static_cast<uint16_t>(~(TIFF_BUFFER_READY | TIFF_BEEN_WRITING));
    // The directory write moves the file position away from the strips.
    tif->current_offset = 0;
    // The buffer is gone: no strip counts as loaded in it, so that a read
    // after a failed write loads its strip from the file again.
    SetCurrentStrip(tif, NO_STRIP);
    tif->row = -1;
}

// Writes the directory at `where`: data areas, then count, entries and link.
// Insertion sort: a directory has a few dozen entries, nearly all in order.
void SortByTag(TIFFWriteEntry *entries, uint32_t n) {
    for (uint32_t i = 1; i < n; ++i) {
        const TIFFWriteEntry e = entries[i];
        uint32_t j = i;
        for (; j > 0 && entries[j - 1].tag > e.tag; --j)
            entries[j] = entries[j - 1];
        entries[j] = e;
    }
}

int16_t PutDirectory(TIFF *tif, TIFFWriteEntry *entries, uint32_t n, uint64_t where,
                     uint64_t link) {
    // The data areas follow the entries and the link.
    DirectoryWrite w{tif, IsBig(tif) ? where + 8 + 20 * uint64_t{n} + 8
                                     : where + 2 + 12 * uint64_t{n} + 4};
    if (!WithinFileLimit(tif, w.data_offset)) return 0;
    if (w.data_offset & 1) w.data_offset++;
    if (SeekFile(tif->fd, static_cast<int64_t>(w.data_offset), 0) == -1)
        TIFFError(tif, PAVROT_ERROR_IO, tif->name, "Unexpected EOF while writing file");

    uint32_t todo[2];
    FieldsToWrite(&tif->dir, todo);
    uint32_t used = 0;
    for (const TIFFFieldInfo &fi : FieldInfoTable) {
        if (fi.field_bit == FIELD_IGNORE || !BitIsSet(todo, fi.field_bit)) continue;
        uint32_t count = EntriesFor(tif, &tif->dir, &fi);
        if (used + count > n) break; // cannot happen: the plan walked the same way
        if (count > 0 && !WriteField(&w, &fi, entries + used)) return 0;
        used += count;
        ClearBit(todo, fi.field_bit);
    }
    for (uint16_t i = 0; i < StoredFieldCount(tif) && used < n; ++i, ++used)
        if (!WriteStoredField(&w, StoredFieldAt(tif, i), entries + used)) return 0;
    // The tile rows and the stored fields stand after the others; readers
    // need the entries in ascending tag order.
    SortByTag(entries, n);

    // The count, the entries and the link in the file's form: 2, 12 and 4
    // bytes, or 8, 20 and 8 in a BigTIFF file.
    const bool big = IsBig(tif);
    const uint32_t count_bytes = big ? 8 : 2, entry_bytes = big ? 20 : 12;
    const uint32_t field = FieldBytes(tif);
    const uint64_t table_bytes = uint64_t{entry_bytes} * n;
    if (table_bytes > FAR_HEAP_MAX)
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name, "Cannot write directory, out of space");
    auto *table = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(table_bytes)));
    if (table == nullptr)
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name, "Cannot write directory, out of space");
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t *out = table + uint64_t{entry_bytes} * i;
        PutNumber(tif, out, entries[i].tag, 2);
        PutNumber(tif, out + 2, entries[i].type, 2);
        PutNumber(tif, out + 4, entries[i].count, field);
        FarCopy(out + 4 + field, entries[i].field, static_cast<uint16_t>(field));
    }
    uint8_t count_field[8], link_field[8];
    PutNumber(tif, count_field, n, count_bytes);
    PutNumber(tif, link_field, link, field);
    // A count written anywhere but at `where` would break the file silently.
    int16_t ok = 0;
    if (SeekFile(tif->fd, static_cast<int64_t>(where), 0) != static_cast<int64_t>(where) ||
        WriteFileBytes(tif->fd, count_field, static_cast<int32_t>(count_bytes)) !=
            static_cast<int32_t>(count_bytes))
        TIFFError(tif, PAVROT_ERROR_IO, tif->name, "Error writing directory count");
    else if (WriteFileBytes(tif->fd, table, static_cast<int32_t>(table_bytes)) !=
             static_cast<int32_t>(table_bytes))
        TIFFError(tif, PAVROT_ERROR_IO, tif->name, "Error writing directory contents");
    else if (WriteFileBytes(tif->fd, link_field, static_cast<int32_t>(field)) !=
             static_cast<int32_t>(field))
        TIFFError(tif, PAVROT_ERROR_IO, tif->name, "Error writing directory link");
    else
        ok = 1;
    FarFree(table);
    return ok;
}

} // namespace

extern "C" int16_t WriteEntryData(DirectoryWrite *w, TIFFWriteEntry *dir, const void *data) {
    uint16_t width = dir->type < 6 ? DataWidthTable[dir->type] : 1;
    uint64_t size = static_cast<uint64_t>(dir->count) * width;
    // Rationals are two LONGs each.
    const uint32_t unit = width == 8 ? 4 : width;
    if (size <= FieldBytes(w->tif)) {
        HoldValues(w->tif, dir, data, static_cast<uint32_t>(size), unit);
        return 1;
    }
    return WriteDataArea(w, dir, data, size, unit);
}

extern "C" int16_t WriteRational(DirectoryWrite *w, uint16_t tag, TIFFWriteEntry *dir,
                                 float value) {
    dir->tag = tag;
    dir->type = TIFF_RATIONAL;
    dir->count = 1;
    // The numerator is the low 32 bits of the truncated product; fmod keeps
    // that exact for any product, where a plain cast would be undefined.
    double product =
        std::trunc(static_cast<double>(value) * static_cast<double>(kRationalDenominator));
    double low = std::isfinite(product) ? std::fmod(product, 4294967296.0) : 0.0;
    if (low < 0) low += 4294967296.0;
    uint32_t words[2] = {static_cast<uint32_t>(low), kRationalDenominator};
    return WriteEntryData(w, dir, words);
}

extern "C" int16_t WritePerSampleShorts(DirectoryWrite *w, uint16_t tag, TIFFWriteEntry *dir,
                                        uint16_t value) {
    TIFF *tif = w->tif;
    uint16_t samples = tif->dir.samples_per_pixel;
    if (samples < 1 || samples > MaxSamplesOf(tif))
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name, "Cannot handle %d-channel data",
                  static_cast<int>(samples));
    uint16_t values[PAVROT_MAX_WIDE_SAMPLES];
    for (uint16_t i = 0; i < samples; i++)
        values[i] = value;
    dir->tag = tag;
    dir->type = TIFF_SHORT;
    dir->count = samples;
    return WriteEntryData(w, dir, values);
}

extern "C" int16_t WriteLongArray(DirectoryWrite *w, uint16_t tag, TIFFWriteEntry *dir,
                                  BlockArrayKind kind) {
    TIFF *tif = w->tif;
    dir->tag = tag;
    dir->type = TIFF_LONG;
    dir->count = tif->dir.strip_count;
    // A classic file's values all lie below 4 GB, where the record's 32-bit
    // copy holds them exactly (while there is one).
    const uint32_t *record =
        kind == BLOCK_OFFSETS ? tif->dir.strip_offsets : tif->dir.strip_byte_counts;
    if (!IsBig(tif) && record != nullptr) {
        const uint32_t *array =
            kind == BLOCK_OFFSETS ? tif->dir.strip_offsets : tif->dir.strip_byte_counts;
        if (dir->count > 1) return WriteEntryData(w, dir, array);
        HoldLong(tif, dir, dir->count == 1 && array != nullptr ? array[0] : 0);
        return 1;
    }
    // A BigTIFF file's strip offsets and byte counts are LONG8, and a
    // classic file's past the record's copy LONG, from the 64-bit arrays.
    auto value = [&](uint32_t strip) {
        return kind == BLOCK_OFFSETS ? StripOffsetOf(tif, strip) : StripByteCountOf(tif, strip);
    };
    const uint32_t width = IsBig(tif) ? 8 : 4;
    if (IsBig(tif)) dir->type = kLong8;
    if (dir->count <= 1) {
        PointAt(tif, dir, dir->count == 1 ? value(0) : 0);
        return 1;
    }
    const uint64_t size = uint64_t{dir->count} * width;
    if (!WithinFileLimit(tif, w->data_offset + size)) return 0;
    PointAt(tif, dir, w->data_offset);
    bool ok = SeekFile(tif->fd, static_cast<int64_t>(w->data_offset), 0) ==
              static_cast<int64_t>(w->data_offset);
    uint8_t chunk[1024];
    for (uint32_t done = 0; ok && done < dir->count;) {
        const uint32_t take = dir->count - done < 128 ? dir->count - done : 128;
        for (uint32_t i = 0; i < take; ++i)
            PutNumber(tif, chunk + width * i, value(done + i), width);
        ok = WriteFileBytes(tif->fd, chunk, static_cast<int32_t>(width * take)) ==
             static_cast<int32_t>(width * take);
        done += take;
    }
    if (!ok)
        FAIL_WITH(0, tif, PAVROT_ERROR_IO, tif->name, "Error writing data for field \"%s\"",
                  FieldNameOf(tag));
    w->data_offset += size;
    return 1;
}

extern "C" int16_t SyncFileIfDurable(TIFF *tif) {
    if (!(tif->open_flags & PAVROT_OPEN_DURABLE)) return 1;
    if (SyncFile(tif->fd) != 1)
        FAIL_WITH(0, tif, PAVROT_ERROR_IO, tif->name, "Error syncing the file to the disk");
    return 1;
}

extern "C" int16_t SyncIfDurable(TIFF *tif) {
    if (!SyncFileIfDurable(tif)) return 0;
    if (tif->folder_sync_owed) {
        if (SyncFolderOf(tif->name) != 1)
            FAIL_WITH(0, tif, PAVROT_ERROR_IO, tif->name,
                      "Error syncing the file's folder to the disk");
        tif->folder_sync_owed = 0;
    }
    return 1;
}

extern "C" int16_t TIFFWriteDirectory(TIFF *tif) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFWriteDirectory");
    if (tif->mode == 0) return 1;
    // A tiled directory is written with the tiles it has (an update of its
    // fields); the strip writer refuses tiled image data.
    if (IsTiled(tif) && (tif->tile_width == 0 || tif->tile_length == 0))
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "Cannot write a tiled directory without both tile sides");
    // Defaults and a part of the file's values are no directory to put in
    // the place of a good one.
    if (tif->record_incomplete)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "Cannot write a directory whose reading failed");
    BindFieldNames();
    uint32_t n = 0;
    if (!NoteFullSizeChroma(tif) || !PlanDirectory(tif, &n) || !StripsMatchGeometry(tif)) return 0;

    // Whether the directory can be hooked into the chain is found out
    // before anything is written or released, so that a directory that
    // cannot be linked leaves its image's rows pending.  A directory read
    // from the file is not rewritten in place, where its data areas would
    // overwrite what follows it: a copy at the end of the file takes its
    // place in the chain and keeps the link it has in the file.  A
    // directory new to the file ends the chain.
    const uint64_t replaced = tif->record_offset;
    LinkSite site{};
    if (!FindLink(tif, replaced, &site)) return 0;
    uint64_t link = 0;
    if (replaced != 0) {
        uint64_t link_at = 0;
        if (!ReadDirectoryLink(tif, replaced, &link_at, &link, LinkMessages::Plain)) return 0;
    }

    // Only an image being written has data pending: a reading handle's
    // raw_count counts strip bytes not yet decoded.
    if ((tif->flags & TIFF_BEEN_WRITING) && tif->raw_count > 0 && !TIFFFlushData(tif))
        FAIL_WITH(0, tif, SAME_AS_CAUSE, tif->name, "Error flushing data before directory write");
    if (!EveryStripWritten(tif)) return 0;
    ReleaseWriteState(tif);
    const uint64_t entries_bytes = uint64_t{sizeof(TIFFWriteEntry)} * n;
    auto *entries =
        entries_bytes > FAR_HEAP_MAX
            ? nullptr
            : static_cast<TIFFWriteEntry *>(FarAlloc(static_cast<uint16_t>(entries_bytes)));
    if (entries == nullptr)
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name, "Cannot write directory, out of space");
    FarFill(entries, 0, static_cast<uint16_t>(entries_bytes));

    // Everything the directory names (its strips, flushed above, its data
    // areas and its entries) goes into the file first, at its end, and one
    // small write of the link then makes it reachable: a failure or a crash
    // anywhere before that write leaves the chain as it was, and the bytes
    // written behind it unreached.  A retry after a failure starts here
    // again and puts the directory at the new end of the file.
    uint64_t where = 0;
    int16_t ok = EvenEndOfFile(tif, &where) && PutDirectory(tif, entries, n, where, link) &&
                 SyncFileIfDurable(tif) && WriteLink(tif, site, replaced, where);
    FarFree(entries);
    if (!ok) return 0;

    // The directory is in the chain now, whatever the sync after the link
    // says: the handle goes on to the next image either way, so that a
    // second attempt cannot link the directory twice.
    const int16_t synced = SyncIfDurable(tif);
    FreeDirectory(tif);
    tif->flags &= static_cast<uint16_t>(~TIFF_DIRTY_DIR);
    DefaultDirectory(tif);
    tif->dir_offset = 0;
    tif->current_offset = 0;
    tif->strip_write_failed = 0;
    tif->row = -1;
    SetCurrentStrip(tif, NO_STRIP);
    return synced;
}

extern "C" int16_t TIFFSetDirectory(TIFF *tif, int16_t n) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFSetDirectory");
    if (PendingImageStays(tif)) return 0;
    uint64_t offset = FirstDirectoryOffset(tif);
    for (; n > 0 && offset != 0; n--) {
        uint64_t link_at = 0;
        if (!ReadDirectoryLink(tif, offset, &link_at, &offset, LinkMessages::Named)) return 0;
    }
    SetNextDirectoryOffset(tif, offset);
    // Going back to a directory already read is the point here, not a loop.
    ForgetDirectoryHistory(tif);
    return TIFFReadDirectory(tif);
}
