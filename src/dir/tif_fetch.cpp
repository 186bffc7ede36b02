// tif_fetch.cpp - turns directory entries into values: in-entry values, values elsewhere in the
// file, strip arrays.
#include <cstdint>

#include "pavrot.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_tags.h"

namespace {

// One fetch moves at most this many bytes: reads and allocations take 16-bit sizes.
constexpr uint32_t kMaxFetchBytes = 0xFFFF;
// Strip arrays hold 32-bit values in one far-heap block.
constexpr uint32_t kMaxStrips = FAR_HEAP_MAX / 4;

uint32_t TypeWidth(uint16_t type) {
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

int32_t FetchFailed(TIFF *tif, const TIFFDirEntry *dir) {
    FAIL_WITH(0, tif->name, "Error fetching data for field \"%s\"", FieldNameOf(dir->tag));
}

} // namespace

extern "C" uint32_t ExtractEntryValue(TIFF *tif, const TIFFDirEntry *dir) {
    // Types outside the table's range never reach here through the reader;
    // taking them as LONG keeps the table lookups inside their arrays.
    uint16_t type = dir->type < 6 ? dir->type : static_cast<uint16_t>(TIFF_LONG);
    if (BigEndianFile(tif)) {
        return (dir->offset >> tif->type_shift[type]) & tif->type_mask[type];
    }
    return dir->offset & tif->type_mask[type];
}

extern "C" int32_t FetchData(TIFF *tif, const TIFFDirEntry *dir, void *buf) {
    uint32_t bytes = dir->count * TypeWidth(dir->type);
    // A value larger than one read would come back cut to 16 bits and no
    // longer match the buffer its caller sized from the count.
    if (dir->count > kMaxFetchBytes || bytes > kMaxFetchBytes) return FetchFailed(tif, dir);
    if (dir->offset > INT32_MAX || SeekFile(tif->fd, static_cast<int32_t>(dir->offset), 0) !=
                                       static_cast<int32_t>(dir->offset)) {
        return FetchFailed(tif, dir);
    }
    if (bytes == 0) return 0;
    if (ReadFileBytes(tif->fd, buf, static_cast<int32_t>(bytes)) != static_cast<int32_t>(bytes)) {
        return FetchFailed(tif, dir);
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

extern "C" double FetchRational(TIFF *tif, const TIFFDirEntry *dir) {
    TIFFDirEntry one = *dir;
    one.count = 1; // only the first rational is used, whatever the count says
    uint32_t value[2] = {0, 0};
    if (FetchData(tif, &one, value) == 0) return 1.0;
    if (value[1] == 0) {
        FAIL_WITH(1.0, tif->name, "%s: Rational with zero denominator", FieldNameOf(dir->tag));
    }
    return static_cast<double>(value[0]) / static_cast<double>(value[1]);
}

extern "C" void FetchShortPair(TIFF *tif, uint16_t *pair, const TIFFDirEntry *dir) {
    ShortsInEntry(tif, dir, pair);
}

extern "C" int16_t FetchPerSampleShorts(TIFF *tif, const TIFFDirEntry *dir, uint32_t *value) {
    if (dir->count == 1) {
        *value = ExtractEntryValue(tif, dir);
        return 1;
    }
    // More than four values cannot be one per sample; refusing them here
    // also keeps them out of the four-value array below.
    if (dir->count != tif->dir.samples_per_pixel || dir->count > 4) {
        FAIL_WITH(0, tif->name, "Incorrect count %d for field \"%s\"", static_cast<int>(dir->count),
                  FieldNameOf(dir->tag));
    }
    uint16_t values[4] = {0, 0, 0, 0};
    if (dir->count == 2) {
        FetchShortPair(tif, values, dir);
    } else if (FetchData(tif, dir, values) == 0) {
        return 0;
    }
    for (uint32_t i = 1; i < dir->count; ++i) {
        if (values[i] != values[0]) {
            FAIL_WITH(0, tif->name, "Cannot handle different per-sample values for field \"%s\"",
                      FieldNameOf(dir->tag));
        }
    }
    *value = values[0];
    return 1;
}

extern "C" int16_t FetchStripArray(TIFF *tif, const TIFFDirEntry *dir, uint32_t nstrips,
                                   uint32_t **array) {
    if (dir->count != nstrips) {
        FAIL_WITH(0, tif->name, "Count mismatch for field \"%s\"; expecting %d, got %d",
                  FieldNameOf(dir->tag), static_cast<int>(nstrips), static_cast<int>(dir->count));
    }
    if (nstrips > kMaxStrips) {
        FAIL_WITH(0, tif->name, "No space for \"%s\" array", FieldNameOf(dir->tag));
    }
    // The values go into a block of their own, which takes the array's
    // place only once it is filled: a failed fetch leaves no array it did
    // not fill (an earlier entry's array stays as that entry left it).
    auto *out = static_cast<uint32_t *>(FarAlloc(static_cast<uint16_t>(4 * nstrips)));
    if (out == nullptr) {
        FAIL_WITH(0, tif->name, "No space for \"%s\" array", FieldNameOf(dir->tag));
    }
    bool ok = true;
    if (dir->type == TIFF_SHORT && dir->count > 2) {
        auto *shorts = static_cast<uint16_t *>(FarAlloc(static_cast<uint16_t>(2 * dir->count)));
        if (shorts == nullptr) {
            FarFree(out);
            FAIL_WITH(0, tif->name, "No memory to fetch field \"%s\"", FieldNameOf(dir->tag));
        }
        ok = FetchData(tif, dir, shorts) != 0;
        if (ok) {
            for (uint32_t i = 0; i < dir->count; ++i)
                out[i] = shorts[i];
        }
        FarFree(shorts);
    } else if (dir->type == TIFF_SHORT) {
        uint16_t pair[2];
        ShortsInEntry(tif, dir, pair);
        for (uint32_t i = 0; i < dir->count; ++i)
            out[i] = pair[i];
    } else if (dir->count > 1) {
        ok = FetchData(tif, dir, out) != 0;
    } else if (dir->count == 1) {
        out[0] = dir->offset;
    }
    if (!ok) {
        FarFree(out);
        return 0;
    }
    FarFree(*array);
    *array = out;
    return 1;
}

extern "C" void MissingRequired(TIFF *tif, const char *name) {
    TIFFError(tif->name, "TIFF directory is missing required \"%s\" field", name);
}
