// tif_fetch.cpp - turns directory entries into values: in-entry values, values elsewhere in the
// file, strip arrays.
#include <cstdint>

#include "pavrot.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_tags.h"

namespace {

// One fetch moves at most this many bytes: reads and allocations take 16-bit sizes.
constexpr uint32_t kMaxFetchBytes = 0xFFFF;
// The record's copy of a strip array holds 32-bit values in one far-heap
// block.
constexpr uint32_t kMaxStrips = FAR_HEAP_MAX / 4;

// LONG8 and IFD8, of BigTIFF files.
constexpr uint16_t kLong8 = 16, kIfd8 = 18;

uint32_t TypeWidth(uint16_t type) {
    if (type == kLong8 || type == kIfd8) return 8;
    return type < 6 ? DataWidthTable[type] : 0;
}

bool BigEndianFile(const TIFF *tif) {
    return tif->header.magic == TIFF_BIGENDIAN;
}

// The first and second SHORT held in an entry's value field.
void ShortsInEntry(const TIFF *tif, const TIFFDirEntry *dir, uint16_t pair[2]) {
    uint16_t high = static_cast<uint16_t>(dir->offset >> 16);
    uint16_t low = static_cast<uint16_t>(dir->offset & 0xFFFF);
    pair[0] = BigEndianFile(tif) ? high : low;
    pair[1] = BigEndianFile(tif) ? low : high;
}

// A field the image can be decoded without is left out when its value
// cannot be read, with a warning: files whose description or resolution
// points past their end still hold a readable image.
int32_t FetchFailed(TIFF *tif, const TIFFDirEntry *dir, PavrotError code) {
    if (FieldIsOptional(dir->tag)) {
        TIFFWarning(tif->name, "Error fetching data for field \"%s\"", FieldNameOf(dir->tag));
        return 0;
    }
    FAIL_WITH(0, tif, code, tif->name, "Error fetching data for field \"%s\"",
              FieldNameOf(dir->tag));
}

// One value of width bytes, as the file's byte order lays it out.
uint64_t Decode(const uint8_t *bytes, uint32_t width, bool big_endian) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t byte = bytes[big_endian ? i : width - 1 - i];
        value = (value << 8) | byte;
    }
    return value;
}

bool IntegerType(uint16_t type) {
    return type == TIFF_BYTE || type == TIFF_SHORT || type == TIFF_LONG || type == kLong8 ||
           type == kIfd8;
}

} // namespace

extern "C" int16_t FieldIsOptional(uint16_t tag) {
    switch (tag) {
    case TIFFTAG_DOCUMENTNAME:
    case TIFFTAG_IMAGEDESCRIPTION:
    case TIFFTAG_MAKE:
    case TIFFTAG_MODEL:
    case TIFFTAG_PAGENAME:
    case TIFFTAG_SOFTWARE:
    case TIFFTAG_DATETIME:
    case TIFFTAG_ARTIST:
    case TIFFTAG_HOSTCOMPUTER:
    case TIFFTAG_XRESOLUTION:
    case TIFFTAG_YRESOLUTION:
    case TIFFTAG_XPOSITION:
    case TIFFTAG_YPOSITION:
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
    case TIFFTAG_PAGENUMBER:
    case TIFFTAG_GRAYRESPONSECURVE:
    case TIFFTAG_COLORRESPONSECURVE:
        return 1;
    default:
        return 0;
    }
}

extern "C" int16_t FetchIntegers(TIFF *tif, const TIFFDirEntry *dir, uint32_t first, uint32_t n,
                                 uint32_t *out) {
    const uint32_t width = TypeWidth(dir->type);
    if (!IntegerType(dir->type) || first > dir->count || n > dir->count - first) {
        return FetchFailed(tif, dir, PAVROT_ERROR_DATA);
    }
    const bool big = BigEndianFile(tif);
    if (static_cast<uint64_t>(dir->count) * width <= 4) {
        // Held in the entry: undo the host-order conversion on a copy to
        // get the bytes back in file order.
        uint32_t field = dir->offset;
        if (tif->flags & TIFF_SWAB) SwabLong(&field);
        uint8_t held[4];
        FarCopy(held, &field, 4);
        for (uint32_t i = 0; i < n; ++i)
            out[i] = static_cast<uint32_t>(Decode(held + (first + i) * width, width, big));
        return 1;
    }
    // Elsewhere in the file, read through a small buffer whatever the count.
    uint8_t chunk[1024];
    const uint64_t data = EntryDataAt(tif, dir);
    if (data > static_cast<uint64_t>(INT64_MAX) - uint64_t{dir->count} * width)
        return FetchFailed(tif, dir, PAVROT_ERROR_DATA);
    uint64_t at = data + static_cast<uint64_t>(first) * width;
    for (uint32_t done = 0; done < n;) {
        const uint32_t take = n - done < sizeof chunk / width ? n - done : sizeof chunk / width;
        const auto bytes = static_cast<int32_t>(take * width);
        if (SeekFile(tif->fd, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at) ||
            ReadFileBytes(tif->fd, chunk, bytes) != bytes) {
            return FetchFailed(tif, dir, ReadFailureCode());
        }
        for (uint32_t i = 0; i < take; ++i) {
            const uint64_t v = Decode(chunk + i * width, width, big);
            // The record holds 32-bit values: an offset or count past 4 GB
            // of a BigTIFF file is refused, not cut.
            if (v > UINT32_MAX)
                FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                          "Value of field \"%s\" past 4 GB in a BigTIFF file; only offsets "
                          "below 4 GB are read",
                          FieldNameOf(dir->tag));
            out[done + i] = static_cast<uint32_t>(v);
        }
        done += take;
        at += static_cast<uint64_t>(bytes);
    }
    return 1;
}

extern "C" uint32_t ExtractEntryValue(TIFF *tif, const TIFFDirEntry *dir) {
    // Types outside the table's range never reach here through the reader;
    // taking them as LONG keeps the table lookups inside their arrays.
    uint16_t type = dir->type < 6 ? dir->type : static_cast<uint16_t>(TIFF_LONG);
    if (BigEndianFile(tif)) {
        return (dir->offset >> tif->type_shift[type]) & tif->type_mask[type];
    }
    return dir->offset & tif->type_mask[type];
}

extern "C" uint64_t EntryDataAt(const TIFF *tif, const TIFFDirEntry *dir) {
    // An entry of the BigTIFF block being read is found by its place in the
    // block; a copy of one, or any other entry, by its offset field.
    const auto first = reinterpret_cast<uintptr_t>(tif->big_entries);
    const auto entry = reinterpret_cast<uintptr_t>(dir);
    if (tif->big_entries == nullptr || entry < first ||
        entry >= first + sizeof(TIFFDirEntry) * tif->big_entry_count)
        return dir->offset;
    return tif->big_places[(entry - first) / sizeof(TIFFDirEntry)];
}

extern "C" int32_t FetchData(TIFF *tif, const TIFFDirEntry *dir, void *buf) {
    return FetchDataAt(tif, dir, EntryDataAt(tif, dir), buf);
}

extern "C" int32_t FetchDataAt(TIFF *tif, const TIFFDirEntry *dir, uint64_t at, void *buf) {
    uint32_t bytes = dir->count * TypeWidth(dir->type);
    // A value larger than one read would come back cut to 16 bits and no
    // longer match the buffer its caller sized from the count.
    if (dir->count > kMaxFetchBytes || bytes > kMaxFetchBytes)
        return FetchFailed(tif, dir, PAVROT_ERROR_LIMIT);
    if (at > static_cast<uint64_t>(INT64_MAX) ||
        SeekFile(tif->fd, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at)) {
        return FetchFailed(tif, dir, PAVROT_ERROR_IO);
    }
    if (bytes == 0) return 0;
    if (ReadFileBytes(tif->fd, buf, static_cast<int32_t>(bytes)) != static_cast<int32_t>(bytes)) {
        return FetchFailed(tif, dir, ReadFailureCode());
    }
    if (tif->flags & TIFF_SWAB) {
        int16_t n = static_cast<int16_t>(dir->count);
        switch (dir->type) {
        case TIFF_SHORT:
            SwabShortArray(static_cast<uint16_t *>(buf), n);
            break;
        case TIFF_LONG:
            SwabLongArray(static_cast<uint32_t *>(buf), n);
            break;
        case TIFF_RATIONAL:
            SwabLongArray(static_cast<uint32_t *>(buf), static_cast<int16_t>(2 * dir->count));
            break;
        default:
            break;
        }
    }
    return static_cast<int32_t>(bytes);
}

extern "C" int16_t FetchString(TIFF *tif, const TIFFDirEntry *dir, char *buf) {
    if (dir->count > 4) return FetchData(tif, dir, buf) != 0 ? 1 : 0;
    // The characters sit in the value field in file order; undo the
    // host-order conversion on a copy to get them back.
    uint32_t field = dir->offset;
    if (tif->flags & TIFF_SWAB) SwabLong(&field);
    FarCopy(buf, &field, static_cast<uint16_t>(dir->count));
    return 1;
}

extern "C" int16_t FetchRationalValue(TIFF *tif, const TIFFDirEntry *dir, double *value) {
    TIFFDirEntry one = *dir;
    one.count = 1; // only the first rational is used, whatever the count says
    uint32_t pair[2] = {0, 0};
    if (FetchDataAt(tif, &one, EntryDataAt(tif, dir), pair) == 0) return 0;
    if (pair[1] == 0) {
        *value = 1.0;
        FAIL_WITH(1, tif, PAVROT_ERROR_DATA, tif->name, "%s: Rational with zero denominator",
                  FieldNameOf(dir->tag));
    }
    *value = static_cast<double>(pair[0]) / static_cast<double>(pair[1]);
    return 1;
}

extern "C" double FetchRational(TIFF *tif, const TIFFDirEntry *dir) {
    double value = 1.0;
    return FetchRationalValue(tif, dir, &value) ? value : 1.0;
}

extern "C" void FetchShortPair(TIFF *tif, uint16_t *pair, const TIFFDirEntry *dir) {
    ShortsInEntry(tif, dir, pair);
}

extern "C" int16_t FetchPerSampleValues(TIFF *tif, const TIFFDirEntry *dir, uint32_t *value,
                                        int16_t *unreadable) {
    *unreadable = 0;
    if (dir->count == 1) {
        *value = ExtractEntryValue(tif, dir);
        return 1;
    }
    // More values than a pixel can have samples cannot be one per sample;
    // refusing them here also keeps them out of the array below.
    if (dir->count != tif->dir.samples_per_pixel || dir->count > PAVROT_MAX_WIDE_SAMPLES) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name, "Incorrect count %d for field \"%s\"",
                  static_cast<int>(dir->count), FieldNameOf(dir->tag));
    }
    uint32_t values[PAVROT_MAX_WIDE_SAMPLES] = {};
    if (!FetchIntegers(tif, dir, 0, dir->count, values)) {
        *unreadable = 1;
        return 0;
    }
    for (uint32_t i = 1; i < dir->count; ++i) {
        if (values[i] != values[0]) {
            FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                      "Cannot handle different per-sample values for field \"%s\"",
                      FieldNameOf(dir->tag));
        }
    }
    // The fields are 16 bits wide; a wider value given as LONG is no value
    // of theirs.
    if (values[0] > 0xFFFF) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name, "Wrong data type %d for field \"%s\"",
                  dir->type, FieldNameOf(dir->tag));
    }
    *value = values[0];
    return 1;
}

extern "C" int16_t FetchPerSampleShorts(TIFF *tif, const TIFFDirEntry *dir, uint32_t *value) {
    int16_t unreadable = 0;
    return FetchPerSampleValues(tif, dir, value, &unreadable);
}

namespace {

// The first n values of a strip array of width bytes each at a file
// position, into the draft, read through a small buffer whatever n is.
// The position is worked out in 64 bits and refused, not wrapped, where it
// would pass what a file position can be.
bool ReadStripValuesAt(TIFF *tif, const TIFFDirEntry *dir, uint64_t first, uint32_t width,
                       uint32_t n, BlockArrayDraft *out) {
    if (first > static_cast<uint64_t>(INT64_MAX) - uint64_t{n} * width)
        return FetchFailed(tif, dir, PAVROT_ERROR_DATA) != 0;
    const bool big = BigEndianFile(tif);
    uint8_t chunk[1024];
    uint64_t at = first;
    for (uint32_t done = 0; done < n;) {
        const uint32_t take = n - done < sizeof chunk / width ? n - done : sizeof chunk / width;
        const auto bytes = static_cast<int32_t>(take * width);
        if (SeekFile(tif->fd, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at) ||
            ReadFileBytes(tif->fd, chunk, bytes) != bytes)
            return FetchFailed(tif, dir, ReadFailureCode()) != 0;
        for (uint32_t i = 0; i < take; ++i)
            SetDraftValue(out, done + i, Decode(chunk + i * width, width, big));
        done += take;
        at += static_cast<uint64_t>(bytes);
    }
    return true;
}

// Where the values of a strip array lie in the file: a BigTIFF entry's
// 8-byte field gives the offset, a classic one's its offset field.
uint64_t StripValuesAt(const TIFF *tif, const TIFFDirEntry *dir, const uint8_t *big_field) {
    return big_field != nullptr ? Decode(big_field, 8, BigEndianFile(tif)) : EntryDataAt(tif, dir);
}

// A BigTIFF file's strip array: values of 1, 2, 4 or 8 bytes, held in the
// entry's 8-byte field (as the file lays it out) when they fit there, and
// otherwise at the 64-bit offset the field gives.  Only the first n are
// read.
bool FetchBigStripValues(TIFF *tif, const TIFFDirEntry *dir, const uint8_t field[8], uint32_t n,
                         BlockArrayDraft *out) {
    const uint32_t width = IntegerType(dir->type) ? TypeWidth(dir->type) : 0;
    if (width == 0) return FetchFailed(tif, dir, PAVROT_ERROR_DATA) != 0;
    const bool big = BigEndianFile(tif);
    if (uint64_t{dir->count} * width <= 8) {
        for (uint32_t i = 0; i < n; ++i)
            SetDraftValue(out, i, Decode(field + i * width, width, big));
        return true;
    }
    return ReadStripValuesAt(tif, dir, StripValuesAt(tif, dir, field), width, n, out);
}

// More strips or tiles than the record's copy holds, on a wide handle: the
// directory is refused past the bound, and its arrays are only made once
// the file is seen to hold their values, so that a count a damaged file
// gives cannot claim memory the file does not back.
bool BeyondRecordArrayReadable(TIFF *tif, const TIFFDirEntry *dir, const uint8_t *big_field,
                               uint32_t nstrips) {
    if (nstrips > PAVROT_MAX_WIDE_BLOCKS)
        FAIL_WITH(false, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "%lu values of field \"%s\" are more than the %lu strips or tiles a directory "
                  "may have",
                  static_cast<unsigned long>(nstrips), FieldNameOf(dir->tag),
                  static_cast<unsigned long>(PAVROT_MAX_WIDE_BLOCKS));
    const uint32_t width = IntegerType(dir->type) ? TypeWidth(dir->type) : 0;
    if (width == 0) return FetchFailed(tif, dir, PAVROT_ERROR_DATA) != 0;
    const uint64_t at = StripValuesAt(tif, dir, big_field);
    const uint64_t bytes = uint64_t{nstrips} * width;
    const int64_t file_size = GetFileSize(tif->fd);
    if (file_size < 0 || at > static_cast<uint64_t>(file_size) ||
        bytes > static_cast<uint64_t>(file_size) - at)
        FAIL_WITH(false, tif, PAVROT_ERROR_DATA, tif->name,
                  "%lu values of field \"%s\" at %llu reach past the end of the file",
                  static_cast<unsigned long>(nstrips), FieldNameOf(dir->tag),
                  static_cast<unsigned long long>(at));
    return true;
}

// A classic file's strip array, into the draft's record copy (32-bit
// values), from which its 64-bit values are then taken.
bool FetchClassicStripValues(TIFF *tif, const TIFFDirEntry *dir, uint32_t nstrips,
                             BlockArrayDraft *draft) {
    uint32_t *out = draft->record;
    // Whether the values are held in the entry depends on all of them; only
    // the first nstrips are read.
    TIFFDirEntry wanted = *dir;
    wanted.count = nstrips;
    bool ok = true;
    if (dir->type == TIFF_SHORT && dir->count > 2) {
        auto *shorts = static_cast<uint16_t *>(FarAlloc(static_cast<uint16_t>(2 * nstrips)));
        if (shorts == nullptr)
            FAIL_WITH(false, tif, PAVROT_ERROR_MEMORY, tif->name, "No memory to fetch field \"%s\"",
                      FieldNameOf(dir->tag));
        ok = nstrips == 0 || FetchData(tif, &wanted, shorts) != 0;
        if (ok) {
            for (uint32_t i = 0; i < nstrips; ++i)
                out[i] = shorts[i];
        }
        FarFree(shorts);
    } else if (dir->type == TIFF_SHORT) {
        uint16_t pair[2];
        ShortsInEntry(tif, dir, pair);
        for (uint32_t i = 0; i < nstrips; ++i)
            out[i] = pair[i];
    } else if (dir->type == TIFF_LONG && dir->count > 1) {
        ok = nstrips == 0 || FetchData(tif, &wanted, out) != 0;
    } else if (dir->type == TIFF_LONG) {
        if (nstrips == 1) out[0] = dir->offset;
    } else {
        ok = FetchIntegers(tif, dir, 0, nstrips, out) != 0;
    }
    if (ok) {
        for (uint32_t i = 0; i < nstrips; ++i)
            SetDraftValue(draft, i, out[i]);
    }
    return ok;
}

} // namespace

extern "C" int16_t FetchStripArray(TIFF *tif, const TIFFDirEntry *dir, const uint8_t *big_field,
                                   uint32_t nstrips, BlockArrayKind kind) {
    // Writers that lay out tiles or strips for a larger image leave the
    // extra entries behind; the image's own come first and are taken.
    if (dir->count > nstrips && nstrips > 0) {
        TIFFWarning(tif->name, "Count mismatch for field \"%s\"; expecting %d, got %d",
                    FieldNameOf(dir->tag), static_cast<int>(nstrips), static_cast<int>(dir->count));
    } else if (dir->count != nstrips) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                  "Count mismatch for field \"%s\"; expecting %d, got %d", FieldNameOf(dir->tag),
                  static_cast<int>(nstrips), static_cast<int>(dir->count));
    }
    const bool beyond_record = nstrips > kMaxStrips;
    if (beyond_record && !IsWide(tif)) {
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name, "No space for \"%s\" array",
                  FieldNameOf(dir->tag));
    }
    if (beyond_record && !BeyondRecordArrayReadable(tif, dir, big_field, nstrips)) return 0;
    // The values go into an array of their own, which takes the
    // directory's place only once it is filled: a failed fetch leaves no
    // array it did not fill (an earlier entry's array stays as that entry
    // left it).
    BlockArrayDraft draft;
    if (!DraftBlockArrayFor(tif, &draft, nstrips)) {
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name, "No space for \"%s\" array",
                  FieldNameOf(dir->tag));
    }
    // Values past the record's copy are many, and never held in the entry.
    const bool ok = big_field != nullptr ? FetchBigStripValues(tif, dir, big_field, nstrips, &draft)
                    : beyond_record      ? ReadStripValuesAt(tif, dir, EntryDataAt(tif, dir),
                                                             TypeWidth(dir->type), nstrips, &draft)
                                         : FetchClassicStripValues(tif, dir, nstrips, &draft);
    if (!ok) {
        DropBlockArrayDraft(&draft);
        return 0;
    }
    InstallBlockArray(tif, kind, &draft);
    return 1;
}

extern "C" uint16_t SwapUnitOf(uint16_t type) {
    switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_RATIONAL: // two LONGs
    case TIFF_SLONG:
    case TIFF_SRATIONAL: // two SLONGs
    case TIFF_FLOAT:
    case TIFF_IFD:
        return 4;
    case TIFF_DOUBLE:
        return 8;
    default:
        return 1;
    }
}

namespace {

void SwapUnit(uint8_t *p, uint16_t unit) {
    for (uint16_t i = 0; i < unit / 2; ++i) {
        const uint8_t t = p[i];
        p[i] = p[unit - 1 - i];
        p[unit - 1 - i] = t;
    }
}

// Puts a stored value of the other byte order into the host's, unit by
// unit; a unit may lie across two of the value's pieces.
void SwapStoredValue(const TIFFStoredField *f, uint16_t unit) {
    for (uint32_t at = 0; at + unit <= f->bytes; at += unit) {
        uint8_t v[8];
        CopyStoredBytes(f, at, v, unit);
        SwapUnit(v, unit);
        for (uint16_t i = 0; i < unit; ++i) {
            const uint32_t b = at + i;
            f->pieces[b / FAR_HEAP_MAX][b % FAR_HEAP_MAX] = v[i];
        }
    }
}

// Reads the value of an entry into the pieces of its stored field.
bool FillStoredValue(TIFF *tif, const TIFFDirEntry *dir, const TIFFStoredField *f) {
    if (f->bytes <= 4) {
        uint32_t field = dir->offset;
        if (tif->flags & TIFF_SWAB) SwabLong(&field); // back to file order
        if (f->bytes > 0) FarCopy(f->pieces[0], &field, static_cast<uint16_t>(f->bytes));
        return true;
    }
    for (uint32_t i = 0; i < f->piece_count; ++i) {
        const uint64_t at = EntryDataAt(tif, dir) + uint64_t{i} * FAR_HEAP_MAX;
        const uint32_t left = f->bytes - i * FAR_HEAP_MAX;
        const auto n = static_cast<int32_t>(left < FAR_HEAP_MAX ? left : FAR_HEAP_MAX);
        if (SeekFile(tif->fd, static_cast<int64_t>(at), 0) != static_cast<int64_t>(at) ||
            ReadFileBytes(tif->fd, f->pieces[i], n) != n)
            return false;
    }
    return true;
}

} // namespace

extern "C" void KeepEntry(TIFF *tif, const TIFFDirEntry *dir) {
    const char *name = KnownFieldName(dir->tag);
    if (name == nullptr && FindFieldInfo(dir->tag, TIFF_NOTYPE) == nullptr) {
        TIFFWarning(tif->name, "ignoring unknown field with tag %d (0x%x)", dir->tag, dir->tag);
    }
    const uint16_t width = StoredTypeWidth(dir->type);
    const uint64_t size = uint64_t{dir->count} * width;
    // What cannot be held is left out, as the reader always did with such
    // entries; the image does not depend on it.
    if (width == 0 || size > PAVROT_MAX_FIELD_BYTES) {
        TIFFWarning(tif->name, "Cannot keep field with tag %d (0x%x): type %d, %llu values",
                    dir->tag, dir->tag, dir->type, static_cast<unsigned long long>(dir->count));
        return;
    }
    // A value said to lie past the end of the file is not read, nor room
    // made for it: a damaged directory of many such entries would
    // otherwise ask for megabytes each.
    const int64_t file_size = GetFileSize(tif->fd);
    const uint64_t at = EntryDataAt(tif, dir);
    const bool inside = size <= 4 || (file_size >= 0 && at <= static_cast<uint64_t>(file_size) &&
                                      size <= static_cast<uint64_t>(file_size) - at);
    if (!inside || !SetStoredField(tif, dir->tag, dir->type, dir->count, nullptr)) {
        if (!inside)
            TIFFWarning(tif->name, "Error fetching data for field with tag %d (0x%x)", dir->tag,
                        dir->tag);
        return;
    }
    const TIFFStoredField *f = FindStoredField(tif, dir->tag);
    if (!FillStoredValue(tif, dir, f)) {
        RemoveStoredField(tif, dir->tag);
        TIFFWarning(tif->name, "Error fetching data for field with tag %d (0x%x)", dir->tag,
                    dir->tag);
        return;
    }
    const uint16_t unit = SwapUnitOf(dir->type);
    if ((tif->flags & TIFF_SWAB) && unit > 1) SwapStoredValue(f, unit);
}

extern "C" void MissingRequired(TIFF *tif, const char *name) {
    TIFFError(tif, PAVROT_ERROR_DATA, tif->name, "TIFF directory is missing required \"%s\" field",
              name);
}
