// tif_readdir.cpp - reads the next image file directory of a file into the handle.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pavrot.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_strip.h"
#include "tif_tags.h"

namespace {

// Limits of this reader, all set by 16-bit allocation and read sizes.
constexpr uint32_t kMaxBlockBytes = 0xFFFF;              // one read of the entry block
constexpr uint32_t kMaxDimension = PAVROT_MAX_DIMENSION; // image_width and image_length are 16-bit
constexpr uint32_t kChopTarget = 8192;                   // bytes per strip after chopping
constexpr uint32_t kMaxChoppedStrips = FAR_HEAP_MAX / 4; // 4 bytes each in one block
constexpr uint16_t kHistoryStep = 64;                    // directory offsets added per growth
constexpr uint16_t kMaxHistory = 16000;                  // 64000 bytes of offsets
constexpr uint16_t kYCbCrSubSamplingTag = 530;
// A curve or colour map array of 2^bits values is one block of at most
// 32768 bytes, as the record's field setting takes it.
constexpr uint16_t kMaxCurveBitsPerSample = 14;

// The first table row of a tile tag, or FIELD_INFO_COUNT; the tile rows
// stand after the sorted ones.
uint16_t TileRowOf(uint16_t tag) {
    for (uint16_t i = FIELD_INFO_SORTED_COUNT; i < FIELD_INFO_COUNT; ++i)
        if (FieldInfoTable[i].field_tag == tag) return i;
    return FIELD_INFO_COUNT;
}

bool IntegerType(uint16_t type) {
    if (type == 16 || type == 18) return true; // LONG8 and IFD8 of BigTIFF files
    return type == TIFF_BYTE || type == TIFF_SHORT || type == TIFF_LONG;
}

// An integer field given in another integer type than the table lists is
// taken when its value fits the field: writers store Orientation as BYTE or
// Group3Options as SHORT, and every reader takes them.  The tag's LONG row
// takes any value; a field of SHORT rows only takes a single value that
// fits 16 bits (several values are checked as they are fetched).  Returns
// the row to go on with, or FIELD_INFO_COUNT when the entry is refused.
uint16_t IntegerRowFor(TIFF *tif, const TIFFDirEntry *dp, uint16_t first_row, uint16_t rows_end) {
    if (!IntegerType(dp->type)) return FIELD_INFO_COUNT;
    uint16_t short_row = FIELD_INFO_COUNT;
    for (uint16_t r = first_row; r < rows_end && FieldInfoTable[r].field_tag == dp->tag; ++r) {
        if (FieldInfoTable[r].field_type == TIFF_LONG) return r;
        if (FieldInfoTable[r].field_type == TIFF_SHORT && short_row == FIELD_INFO_COUNT)
            short_row = r;
    }
    if (short_row != FIELD_INFO_COUNT && dp->count == 1 && ExtractEntryValue(tif, dp) > 0xFFFF)
        return FIELD_INFO_COUNT;
    return short_row;
}

// A failure once the previous directory has been released: the partial
// record must never be written back, and no stale strip may be decoded.
int16_t Fail(TIFF *tif, TIFFDirEntry *block) {
    FarFree(block);
    tif->flags &= static_cast<uint16_t>(~TIFF_DIRTY_DIR);
    SetCurrentStrip(tif, NO_STRIP);
    tif->row = -1;
    return 0;
}

int Short(uint32_t v) {
    return static_cast<int>(static_cast<uint16_t>(v));
}

uint32_t HighWord(uint64_t v) {
    return static_cast<uint32_t>(v >> 32);
}

bool AlreadyRead(const TIFF *tif, uint64_t offset) {
    for (uint16_t i = 0; i < tif->dir_history_count; ++i) {
        const uint32_t high = tif->dir_history_high != nullptr ? tif->dir_history_high[i] : 0;
        if (tif->dir_history[i] == static_cast<uint32_t>(offset) && high == HighWord(offset))
            return true;
    }
    return false;
}

// The high words of the offsets read, once one past 4 GB needs them: a
// block as large as the history's, zeros for the offsets below.
bool KeepHighWords(TIFF *tif) {
    if (tif->dir_history_high != nullptr) return true;
    const auto bytes = static_cast<uint16_t>(4u * tif->dir_history_capacity);
    tif->dir_history_high = static_cast<uint32_t *>(FarAlloc(bytes));
    if (tif->dir_history_high == nullptr) return false;
    FarFill(tif->dir_history_high, 0, bytes);
    return true;
}

bool Remember(TIFF *tif, uint64_t offset) {
    if (tif->dir_history_count == tif->dir_history_capacity) {
        if (tif->dir_history_capacity >= kMaxHistory) return false;
        uint16_t capacity = static_cast<uint16_t>(tif->dir_history_capacity + kHistoryStep);
        const auto bytes = static_cast<uint16_t>(4u * capacity);
        void *grown =
            tif->dir_history == nullptr ? FarAlloc(bytes) : FarRealloc(tif->dir_history, bytes);
        if (grown == nullptr) return false;
        tif->dir_history = static_cast<uint32_t *>(grown);
        if (tif->dir_history_high != nullptr) {
            void *high = FarRealloc(tif->dir_history_high, bytes);
            if (high == nullptr) return false;
            tif->dir_history_high = static_cast<uint32_t *>(high);
            FarFill(tif->dir_history_high + tif->dir_history_capacity, 0,
                    static_cast<uint16_t>(4u * kHistoryStep));
        }
        tif->dir_history_capacity = capacity;
    }
    if (HighWord(offset) != 0 && !KeepHighWords(tif)) return false;
    if (tif->dir_history_high != nullptr)
        tif->dir_history_high[tif->dir_history_count] = HighWord(offset);
    tif->dir_history[tif->dir_history_count++] = static_cast<uint32_t>(offset);
    return true;
}

// A 16-bit field whose file value is wider than 16 bits would be cut and
// describe another image; refuse it instead.
int16_t SetDimension(TIFF *tif, uint16_t tag, uint32_t v) {
    // A wide handle takes it whole.
    if (IsWide(tif)) return TIFFSetField(tif, tag, v);
    if (v > kMaxDimension) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name, "%d: Bad value for \"%s\"",
                  static_cast<int>(v), FieldNameOf(tag));
    }
    return TIFFSetField(tif, tag, Short(v));
}

// Curve values given as BYTE or LONG, each narrowed to the 16 bits the
// arrays hold; *unreadable tells a failed read from a value too wide.
int16_t FetchNarrowCurves(TIFF *tif, const TIFFDirEntry *dir, uint16_t *curve[3], uint32_t arrays,
                          uint32_t values, bool *unreadable) {
    const uint64_t wanted = static_cast<uint64_t>(arrays) * values;
    const uint32_t total = dir->count < wanted ? dir->count : static_cast<uint32_t>(wanted);
    uint32_t chunk[256];
    for (uint32_t done = 0; done < total;) {
        const uint32_t take = total - done < 256 ? total - done : 256;
        if (!FetchIntegers(tif, dir, done, take, chunk)) {
            *unreadable = true;
            return 0;
        }
        for (uint32_t i = 0; i < take; ++i) {
            const uint32_t at = done + i;
            if (chunk[i] > 0xFFFF) {
                FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                          "Wrong data type %d for field \"%s\"", dir->type, FieldNameOf(dir->tag));
            }
            curve[at / values][at % values] = static_cast<uint16_t>(chunk[i]);
        }
        done += take;
    }
    return 1;
}

// GrayResponseCurve, ColorResponseCurve and ColorMap, sized by the final
// BitsPerSample.  Values beyond the curve are not read; missing ones stay 0.
// The red, green and blue arrays lie one after another in the file; each
// goes into a block of its own, as the record keeps them, so the reader
// holds the same depths as the writer.
int16_t FetchCurves(TIFF *tif, const TIFFDirEntry *dir) {
    const uint16_t bits = tif->dir.bits_per_sample;
    const uint32_t arrays = dir->tag == TIFFTAG_GRAYRESPONSECURVE ? 1 : 3;
    if (bits > kMaxCurveBitsPerSample) {
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Cannot handle field \"%s\" at %d bits per sample", FieldNameOf(dir->tag), bits);
    }
    const uint32_t values = 1u << bits; // in each array
    const auto bytes = static_cast<uint16_t>(2 * values);
    uint16_t *curve[3] = {};
    int16_t ok = 1;
    for (uint32_t a = 0; a < arrays && ok; ++a) {
        curve[a] = static_cast<uint16_t *>(FarAlloc(bytes));
        if (curve[a] == nullptr)
            ok = 0;
        else
            FarFill(curve[a], 0, bytes);
    }
    bool unreadable = false;
    if (ok && dir->type != TIFF_SHORT) {
        ok = FetchNarrowCurves(tif, dir, curve, arrays, values, &unreadable);
    } else if (ok && dir->count <= 2) {
        uint16_t pair[2];
        FetchShortPair(tif, pair, dir);
        for (uint32_t i = 0; i < dir->count; ++i) {
            if (i / values < arrays) curve[i / values][i % values] = pair[i];
        }
    } else if (ok) {
        for (uint32_t a = 0; a < arrays && ok; ++a) {
            const uint32_t first = a * values;
            if (first >= dir->count) break;
            TIFFDirEntry part = *dir;
            part.count = dir->count - first < values ? dir->count - first : values;
            const uint64_t at = EntryDataAt(tif, dir) + 2u * first;
            ok = FetchDataAt(tif, &part, at, curve[a]) != 0 ? 1 : 0;
            unreadable = !ok;
        }
    }
    // A response curve that cannot be read is left out (warned about); the
    // colour map of a palette image is not.
    if (!ok && unreadable && FieldIsOptional(dir->tag)) {
        for (uint16_t *block : curve)
            FarFree(block);
        return 1;
    }
    if (ok) {
        if (arrays == 1) {
            ok = TIFFSetField(tif, dir->tag, curve[0]);
        } else {
            ok = TIFFSetField(tif, dir->tag, curve[0], curve[1], curve[2]);
        }
    }
    for (uint16_t *block : curve)
        FarFree(block);
    return ok;
}

bool IsCurve(uint16_t tag) {
    return tag == TIFFTAG_GRAYRESPONSECURVE || tag == TIFFTAG_COLORRESPONSECURVE ||
           tag == TIFFTAG_COLORMAP;
}

int16_t FetchString16(TIFF *tif, const TIFFDirEntry *dir) {
    // One byte more than the value, so a string without its NUL is ended
    // inside the buffer.
    // Every string field is one the image is decoded without: one that
    // cannot be read is left out with a warning.
    if (dir->count >= FAR_HEAP_MAX) {
        TIFFWarning(tif->name, "Error fetching data for field \"%s\"", FieldNameOf(dir->tag));
        return 1;
    }
    auto *buf = static_cast<char *>(FarAlloc(static_cast<uint16_t>(dir->count + 1)));
    if (buf == nullptr) return 0;
    int16_t ok = 1;
    if (FetchString(tif, dir, buf)) {
        buf[dir->count] = '\0';
        ok = TIFFSetField(tif, dir->tag, buf);
    }
    FarFree(buf);
    return ok;
}

// Second pass, one entry; big_field is its 8-byte value field in a BigTIFF
// file (null in a classic one).  Returns 0 to fail the read.
int16_t StoreEntry(TIFF *tif, const TIFFDirEntry *dp, const uint8_t *big_field) {
    TIFFDirectory *td = &tif->dir;
    if (dp->type == TIFF_ASCII) return dp->count > 0 ? FetchString16(tif, dp) : 1;
    if (dp->type == TIFF_RATIONAL) {
        // Resolution and position are left out when they cannot be read.
        double value = 1.0;
        if (!FetchRationalValue(tif, dp, &value)) return FieldIsOptional(dp->tag);
        return TIFFSetField(tif, dp->tag, value);
    }
    uint32_t v = 0;
    int16_t unreadable = 0;
    switch (dp->tag) {
    case TIFFTAG_OLDSUBFILETYPE: {
        uint32_t old = ExtractEntryValue(tif, dp);
        int kind = old == 2 ? 1 : old == 3 ? 2 : 0;
        return TIFFSetField(tif, TIFFTAG_SUBFILETYPE, kind);
    }
    case TIFFTAG_IMAGELENGTH:
    case TIFFTAG_SAMPLESPERPIXEL:
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_PLANARCONFIGURATION:
        return 1;
    case TIFFTAG_COMPRESSION:
        if (dp->count == 1) return TIFFSetField(tif, dp->tag, Short(ExtractEntryValue(tif, dp)));
        [[fallthrough]];
    case TIFFTAG_BITSPERSAMPLE:
    case TIFFTAG_MINSAMPLEVALUE:
    case TIFFTAG_MAXSAMPLEVALUE:
        // Sample bounds that cannot be read are left out; the rest fails.
        if (!FetchPerSampleValues(tif, dp, &v, &unreadable))
            return unreadable && FieldIsOptional(dp->tag);
        return TIFFSetField(tif, dp->tag, Short(v));
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_STRIPBYTECOUNTS:
        // A tiled image's blocks are its tiles; strip entries beside them
        // describe nothing that is read.
        if (IsTiled(tif)) return 1;
        if (!FetchStripArray(tif, dp, big_field, td->strip_count,
                             dp->tag == TIFFTAG_STRIPOFFSETS ? BLOCK_OFFSETS : BLOCK_BYTE_COUNTS))
            return 0;
        TIFFSetFieldBit(td, dp->tag == TIFFTAG_STRIPOFFSETS ? FIELD_STRIP_OFFSETS
                                                            : FIELD_STRIP_BYTE_COUNTS);
        return 1;
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH:
        return 1;
    case TIFFTAG_TILEOFFSETS:
        return FetchStripArray(tif, dp, big_field, td->strip_count, BLOCK_OFFSETS);
    case TIFFTAG_TILEBYTECOUNTS:
        return FetchStripArray(tif, dp, big_field, td->strip_count, BLOCK_BYTE_COUNTS);
    case TIFFTAG_PAGENUMBER:
        if (dp->type == TIFF_SHORT) {
            FetchShortPair(tif, td->page_number, dp);
        } else {
            uint32_t pair[2] = {0, 0};
            const uint32_t n = dp->count < 2 ? dp->count : 2;
            if (!FetchIntegers(tif, dp, 0, n, pair)) return 1; // left out, warned about
            if (pair[0] > 0xFFFF || pair[1] > 0xFFFF) {
                FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                          "Wrong data type %d for field \"%s\"", dp->type, FieldNameOf(dp->tag));
            }
            td->page_number[0] = static_cast<uint16_t>(pair[0]);
            td->page_number[1] = static_cast<uint16_t>(pair[1]);
        }
        TIFFSetFieldBit(td, FIELD_PAGE_NUMBER);
        return 1;
    case TIFFTAG_IMAGEWIDTH:
        return SetDimension(tif, dp->tag, ExtractEntryValue(tif, dp));
    case TIFFTAG_GROUP3OPTIONS:
    case TIFFTAG_GROUP4OPTIONS:
    case TIFFTAG_BADFAXLINES:
        return TIFFSetField(tif, dp->tag, ExtractEntryValue(tif, dp));
    default:
        return TIFFSetField(tif, dp->tag, Short(ExtractEntryValue(tif, dp)));
    }
}

// Bytes the directory itself takes in the file, for guessing the size of
// a single compressed strip: header, count, entries and link, and every
// value too large for its entry, ignored entries too.  Summed in 64 bits:
// one entry's values may take far more than 16 or 32 bits say.  A type the
// width table does not know counts as no bytes.
uint64_t DirectoryOverhead(const TIFFDirEntry *block, uint16_t n) {
    uint64_t overhead = 12u * uint64_t{n} + 14u;
    for (uint16_t i = 0; i < n; ++i) {
        const uint64_t width = block[i].type < 6 ? DataWidthTable[block[i].type] : 0;
        const uint64_t size = width * block[i].count;
        if (size > 4) overhead += size;
    }
    return overhead;
}

// Cuts one uncompressed strip into strips of about 8 KB.  Leaves the strip
// as it is whenever the cut cannot be made safely.
// A strip (or tile) that claims bytes past the end of the file would read
// short and fail; worse, the data of a later write at the end of the file
// (an update's new directory) would become its bytes, and its rows would
// read as them.  Its claim is cut to what the file holds, when it is read
// and so when it is written back: its rows read the bytes that are there,
// before an update and after it alike.
void CutClaimsToTheFile(TIFF *tif) {
    if (!HasStripArrays(tif)) return;
    const int64_t size = GetFileSize(tif->fd);
    if (size < 0) return;
    const auto file_size = static_cast<uint64_t>(size);
    bool warned = false;
    const uint32_t n =
        StripArrayLength(tif) < tif->dir.strip_count ? StripArrayLength(tif) : tif->dir.strip_count;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t offset = StripOffsetOf(tif, i);
        const uint64_t count = StripByteCountOf(tif, i);
        // Compared so that no sum can wrap, whatever the file says.
        if (offset <= file_size && count <= file_size - offset) continue;
        const uint64_t held = offset < file_size ? file_size - offset : 0;
        if (!warned)
            TIFFWarning(tif->name,
                        "%u: Strip of %llu bytes reaches past the end of the file; cut to the "
                        "%llu bytes there",
                        static_cast<unsigned>(i), static_cast<unsigned long long>(count),
                        static_cast<unsigned long long>(held));
        warned = true;
        SetStripByteCount(tif, i, held);
    }
}

void ChopStrip(TIFF *tif) {
    TIFFDirectory *td = &tif->dir;
    const uint64_t row_bytes = ImageLayoutOf(tif)->plane_row_bytes;
    if (row_bytes == 0 || !HasStripArrays(tif) || StripArrayLength(tif) < 1) return;
    uint64_t left = StripByteCountOf(tif, 0);
    uint64_t offset = StripOffsetOf(tif, 0);
    // The claims were cut to the file: the pieces cannot wrap.
    if (offset > UINT64_MAX - left) return;
    const uint32_t rows =
        row_bytes > kChopTarget ? 1 : kChopTarget / static_cast<uint32_t>(row_bytes);
    // The pieces follow the rows, whatever the byte count says: a directory
    // written back must hold as many strips as its rows make.  Each piece
    // takes the bytes of its rows; one whose bytes run out early is short,
    // and those behind it are empty.
    const uint32_t length = ImageLayoutOf(tif)->length;
    const uint32_t m = static_cast<uint32_t>((uint64_t{length} + rows - 1) / rows);
    if (m == 0 || m > kMaxChoppedStrips) return;
    BlockArrayDraft counts;
    BlockArrayDraft offsets;
    if (!DraftBlockArray(&counts, m)) return;
    if (!DraftBlockArray(&offsets, m)) {
        DropBlockArrayDraft(&counts);
        return;
    }
    uint32_t row = 0;
    for (uint32_t i = 0; i < m; ++i) {
        const uint32_t rows_here = length - row < rows ? length - row : rows;
        const uint64_t wanted = row_bytes * rows_here;
        const uint64_t bytes = wanted < left ? wanted : left;
        SetDraftValue(&counts, i, bytes);
        SetDraftValue(&offsets, i, offset);
        offset += bytes;
        left -= bytes;
        row += rows_here;
    }
    td->strip_count = m;
    td->strips_per_image = m;
    td->rows_per_strip = rows;
    InstallBlockArray(tif, BLOCK_BYTE_COUNTS, &counts);
    InstallBlockArray(tif, BLOCK_OFFSETS, &offsets);
}

// The strip fields of a tiled directory describe its tiles: one per
// TileWidth x TileLength block of each plane, TileLength rows each.
// The image width is stored only in the second pass; the tiles are counted
// in the first, from the width the entry gives.
int16_t SetTileLayout(TIFF *tif, uint32_t image_width) {
    TIFFDirectory *td = &tif->dir;
    if (!TIFFFieldSet(td, FIELD_TILE_WIDTH)) {
        MissingRequired(tif, "TileWidth");
        return 0;
    }
    if (!TIFFFieldSet(td, FIELD_TILE_LENGTH)) {
        MissingRequired(tif, "TileLength");
        return 0;
    }
    // The grid the entry's width makes, before the width is stored.
    TIFFLayoutInputs in;
    LayoutInputsOf(tif, &in);
    in.image_width = image_width;
    TIFFImageLayout grid;
    ComputeLayout(&in, &grid);
    // Far beyond what the tile arrays can hold; the array fetch reports
    // counts above its own limit by name.
    if (grid.tiles_in_all > UINT32_MAX / 8) {
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name, "No space for \"%s\" array",
                  FieldNameOf(TIFFTAG_TILEOFFSETS));
    }
    td->strips_per_image = static_cast<uint32_t>(grid.tiles_per_plane);
    td->strip_count = static_cast<uint32_t>(grid.tiles_in_all);
    td->rows_per_strip = tif->tile_length;
    // Strip entries beside the tiles describe nothing that is read.
    TIFFClrFieldBit(td, FIELD_STRIP_OFFSETS);
    TIFFClrFieldBit(td, FIELD_STRIP_BYTE_COUNTS);
    TIFFClrFieldBit(td, FIELD_ROWS_PER_STRIP);
    return 1;
}

// Uncompressed tiles without TileByteCounts hold exactly TileLength rows of
// a tile's width; compressed ones cannot be sized.
int16_t SupplyTileByteCounts(TIFF *tif) {
    TIFFDirectory *td = &tif->dir;
    // A wide handle holds as many counts as the offsets the file gave.
    const bool held = td->strip_count <= FAR_HEAP_MAX / 4 ||
                      (IsWide(tif) && td->strip_count <= tif->block_offsets.count);
    if (td->compression != COMPRESSION_NONE || !held) {
        MissingRequired(tif, "TileByteCounts");
        return 0;
    }
    const uint64_t bytes = ImageLayoutOf(tif)->tile_bytes;
    if (bytes > UINT32_MAX) {
        MissingRequired(tif, "TileByteCounts");
        return 0;
    }
    TIFFWarning(tif->name,
                "TIFF directory is missing required \"%s\" field, calculating from the tile size",
                FieldNameOf(TIFFTAG_TILEBYTECOUNTS));
    BlockArrayDraft counts;
    if (!DraftBlockArrayFor(tif, &counts, td->strip_count)) return 0;
    for (uint32_t i = 0; i < td->strip_count; ++i)
        SetDraftValue(&counts, i, bytes);
    InstallBlockArray(tif, BLOCK_BYTE_COUNTS, &counts);
    TIFFSetFieldBit(td, FIELD_TILE_BYTE_COUNTS);
    return 1;
}

bool SeekTo(TIFF *tif, uint64_t offset) {
    return offset <= static_cast<uint64_t>(INT64_MAX) &&
           SeekFile(tif->fd, static_cast<int64_t>(offset), 0) == static_cast<int64_t>(offset);
}

// Marks the handle as reading a directory from its file for as long as it
// lives: a value the record refuses meanwhile is the file's.
struct ReadingDirectory {
    explicit ReadingDirectory(TIFF *t) : tif(t) { tif->reading_directory = 1; }
    ~ReadingDirectory() { tif->reading_directory = 0; }
    ReadingDirectory(const ReadingDirectory &) = delete;
    ReadingDirectory &operator=(const ReadingDirectory &) = delete;
    TIFF *tif;
};

// What the first pass carries from entry to entry: the table cursor,
// whether the not-sorted warning was given, and ImageWidth as the entry
// gives it (stored only in the second pass).
struct MatchState {
    uint16_t cursor = 0;
    bool warned_unsorted = false;
    uint32_t image_width = 0;
};

constexpr uint16_t kIgnored = FIELD_INFO_COUNT;    // the entry is skipped from now on
constexpr uint16_t kFailed = FIELD_INFO_COUNT + 1; // the read fails (reported)

// Files of 8-byte offsets (version 43).
constexpr uint16_t kBigVersion = 43;

// What a BigTIFF directory's 12-byte entries cannot hold, entry by entry:
// the 8-byte value field as the file has it, and where the value lies.
struct BigValues {
    uint8_t *fields = nullptr;
    uint64_t *places = nullptr;
    void Free() {
        FarFree(fields);
        FarFree(places);
        fields = nullptr;
        places = nullptr;
    }
};
constexpr uint16_t kLong8 = 16, kSLong8 = 17, kIfd8 = 18;

uint64_t FileOrder64(const TIFF *tif, const uint8_t raw[8]) {
    uint64_t v;
    std::memcpy(&v, raw, 8);
    return (tif->flags & TIFF_SWAB) ? __builtin_bswap64(v) : v;
}

uint16_t FileOrder16(const TIFF *tif, const uint8_t raw[2]) {
    uint16_t v;
    std::memcpy(&v, raw, 2);
    if (tif->flags & TIFF_SWAB) SwabShort(&v);
    return v;
}

// A host value as the file lays out a LONG, so that the entry reads as one
// read from a classic file.
uint32_t AsFileLong(const TIFF *tif, uint32_t v) {
    if (tif->flags & TIFF_SWAB) SwabLong(&v);
    return v;
}

uint32_t WidthOfType(uint16_t type) {
    switch (type) {
    case TIFF_SHORT:
    case TIFF_SSHORT:
        return 2;
    case TIFF_LONG:
    case TIFF_SLONG:
    case TIFF_FLOAT:
    case TIFF_IFD:
        return 4;
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_DOUBLE:
    case kLong8:
    case kSLong8:
    case kIfd8:
        return 8;
    default:
        return 1;
    }
}

// A place in the file as a 12-byte entry's offset field holds it: one past
// 4 GB is known to the fetches only through EntryDataAt.
uint32_t OffsetField(const TIFF *tif, uint64_t at) {
    return AsFileLong(tif, at > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(at));
}

bool IsBlockArrayTag(uint16_t tag) {
    return tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS ||
           tag == TIFFTAG_TILEOFFSETS || tag == TIFFTAG_TILEBYTECOUNTS;
}

// One 20-byte entry made the 12-byte entry the reader knows, in file order:
// the count in 32 bits; a single LONG8, SLONG8 or IFD8 that fits as LONG or
// SLONG; values of up to 4 bytes held in the entry; values of 5 to 8 bytes,
// held in the entry's wider field, by the place of that field in the file;
// larger values by their offset.  *place gets that place in 64 bits (0 for
// values held in the entry), which the fetches take through EntryDataAt.
// Arrays of LONG8 keep their type, which the integer fetches read 8 bytes a
// value; the strip and tile arrays are read from the 8-byte field itself,
// in 64 bits.  A single LONG8 or IFD8 too large for a LONG is refused for a
// field the reader interprets; any other (a SubIFDs link past 4 GB, say)
// keeps its type and reaches the field store, which leaves it out.
int16_t NarrowBigEntry(TIFF *tif, const uint8_t raw[20], uint64_t at, TIFFDirEntry *out,
                       uint64_t *place) {
    std::memcpy(&out->tag, raw, 2);
    std::memcpy(&out->type, raw + 2, 2);
    *place = 0;
    const uint16_t tag = FileOrder16(tif, raw);
    uint16_t type = FileOrder16(tif, raw + 2);
    const uint64_t count = FileOrder64(tif, raw + 4);
    if (count > UINT32_MAX)
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Entry of tag %u holds %llu values, more than are read",
                  static_cast<unsigned>(tag), static_cast<unsigned long long>(count));
    if (IsBlockArrayTag(tag)) {
        out->count = AsFileLong(tif, static_cast<uint32_t>(count));
        out->offset = 0;
        return 1;
    }
    const uint64_t value = FileOrder64(tif, raw + 12);
    if (count == 1 && (type == kLong8 || type == kIfd8 || type == kSLong8)) {
        const bool fits = type == kSLong8 ? static_cast<int64_t>(value) >= INT32_MIN &&
                                                static_cast<int64_t>(value) <= INT32_MAX
                                          : value <= UINT32_MAX;
        if (!fits && FindFieldInfo(tag, TIFF_NOTYPE) != nullptr)
            FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                      "Value %llu of field \"%s\" does not fit its 32 bits",
                      static_cast<unsigned long long>(value), FieldNameOf(tag));
        if (fits) {
            type = type == kSLong8 ? TIFF_SLONG : TIFF_LONG;
            uint16_t file_type = type;
            if (tif->flags & TIFF_SWAB) SwabShort(&file_type);
            out->type = file_type;
            out->count = AsFileLong(tif, 1);
            out->offset = AsFileLong(tif, static_cast<uint32_t>(value));
            return 1;
        }
    }
    out->count = AsFileLong(tif, static_cast<uint32_t>(count));
    const uint64_t bytes = count * WidthOfType(type);
    if (bytes <= 4) {
        std::memcpy(&out->offset, raw + 12, 4);
    } else if (bytes <= 8) {
        *place = at + 12;
        out->offset = OffsetField(tif, *place);
    } else {
        *place = value;
        out->offset = OffsetField(tif, *place);
    }
    return 1;
}

// The directory block of a BigTIFF file, made the block of a classic one;
// big gets each entry's 8-byte value field (8 bytes an entry) and the
// place of its value in the file.
int16_t ReadBigDirectoryBlock(TIFF *tif, TIFFDirEntry **entries, BigValues *big, uint16_t *count) {
    uint8_t raw[20];
    if (ReadFileBytes(tif->fd, raw, 8) != 8)
        FAIL_WITH(0, tif, ReadFailureCode(), tif->name, "Can not read TIFF directory count");
    const uint64_t n = FileOrder64(tif, raw);
    if (n > kMaxBlockBytes / 12)
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name, "Can not read TIFF directory");
    const auto block_bytes = static_cast<uint16_t>(12u * n);
    auto *block = static_cast<TIFFDirEntry *>(FarAlloc(block_bytes));
    big->fields = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(8u * n)));
    big->places = static_cast<uint64_t *>(FarAlloc(static_cast<uint16_t>(8u * n)));
    const auto fail = [&]() -> int16_t {
        FarFree(block);
        big->Free();
        return 0;
    };
    if (block == nullptr || big->fields == nullptr || big->places == nullptr) {
        fail();
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name, "No space to read TIFF directory");
    }
    const uint64_t offset = DirectoryOffset(tif);
    uint64_t at = offset + 8;
    for (uint64_t i = 0; i < n; ++i, at += 20) {
        if (ReadFileBytes(tif->fd, raw, 20) != 20) {
            fail();
            FAIL_WITH(0, tif, ReadFailureCode(), tif->name, "Can not read TIFF directory");
        }
        if (!NarrowBigEntry(tif, raw, at, &block[i], &big->places[i])) return fail();
        std::memcpy(big->fields + 8 * i, raw + 12, 8);
    }
    if (!Remember(tif, offset)) {
        fail();
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Too many directories in this file, at most %u are read",
                  static_cast<unsigned>(kMaxHistory));
    }
    uint64_t link = 0;
    if (ReadFileBytes(tif->fd, raw, 8) == 8) link = FileOrder64(tif, raw);
    SetNextDirectoryOffset(tif, link);
    *entries = block;
    *count = static_cast<uint16_t>(n);
    return 1;
}

// Reading the directory block: seeks to the directory at next_dir_offset,
// reads its entries into a new block and its link; for a BigTIFF file, big
// gets the entries' 8-byte value fields and places (nothing for a classic
// one).  0 at the end of the chain (no message) or on a failure
// (reported); the previous directory is still in the record.
int16_t ReadDirectoryBlock(TIFF *tif, TIFFDirEntry **entries, BigValues *big, uint16_t *count) {
    const uint64_t offset = NextDirectoryOffset(tif);
    SetDirectoryOffset(tif, offset);
    if (offset == 0) return 0;
    if (AlreadyRead(tif, offset)) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                  "Directory at offset %llu was already read; the directory chain loops",
                  static_cast<unsigned long long>(offset));
    }
    if (!SeekTo(tif, offset)) {
        FAIL_WITH(0, tif, PAVROT_ERROR_IO, tif->name, "Seek error accessing TIFF directory");
    }
    if (tif->header.version == kBigVersion) return ReadBigDirectoryBlock(tif, entries, big, count);
    uint16_t n = 0;
    if (ReadFileBytes(tif->fd, &n, 2) != 2) {
        FAIL_WITH(0, tif, ReadFailureCode(), tif->name, "Can not read TIFF directory count");
    }
    if (tif->flags & TIFF_SWAB) SwabShort(&n);
    uint32_t block_bytes = 12u * n;
    if (block_bytes > kMaxBlockBytes) {
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name, "Can not read TIFF directory");
    }
    auto *block = static_cast<TIFFDirEntry *>(FarAlloc(static_cast<uint16_t>(block_bytes)));
    if (block == nullptr) {
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name, "No space to read TIFF directory");
    }
    if (ReadFileBytes(tif->fd, block, static_cast<int32_t>(block_bytes)) !=
        static_cast<int32_t>(block_bytes)) {
        FarFree(block);
        FAIL_WITH(0, tif, ReadFailureCode(), tif->name, "Can not read TIFF directory");
    }
    if (!Remember(tif, offset)) {
        FarFree(block);
        // The record of directories read fails to grow either at its bound
        // or for want of memory, and the host is told which.
        if (tif->dir_history_capacity < kMaxHistory)
            FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name,
                      "No space to remember the directories read");
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Too many directories in this file, at most %u are read",
                  static_cast<unsigned>(kMaxHistory));
    }
    uint32_t link = 0;
    if (ReadFileBytes(tif->fd, &link, 4) != 4) {
        link = 0;
    } else if (tif->flags & TIFF_SWAB) {
        SwabLong(&link);
    }
    SetNextDirectoryOffset(tif, link);
    *entries = block;
    *count = n;
    return 1;
}

// The record becomes this directory's: the previous one and its codec
// state are released, the defaults set, and the names bound.
void StartRecord(TIFF *tif) {
    tif->flags &= static_cast<uint16_t>(~TIFF_BEEN_WRITING);

    if (tif->cleanup != nullptr) tif->cleanup(tif);
    FreeDirectory(tif);
    DefaultDirectory(tif);
    // From here the record is this directory's, and incomplete until the
    // read succeeds.
    tif->record_offset = DirectoryOffset(tif);
    tif->record_incomplete = 1;
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    BindFieldNames();
    // Without the field, chroma is sampled 2 by 2.
    tif->ycbcr_subsampling[0] = 2;
    tif->ycbcr_subsampling[1] = 2;
}

// Matching one entry against the tag table: the table row that takes its
// tag and type, kIgnored for an entry the library skips (its tag is made
// 0), kFailed for a type no row takes (reported).
uint16_t MatchEntry(TIFF *tif, TIFFDirEntry *dp, MatchState *st) {
    if (tif->flags & TIFF_SWAB) {
        SwabShort(&dp->tag);
        SwabShort(&dp->type);
        SwabLong(&dp->count);
        SwabLong(&dp->offset);
    }
    if (dp->tag < FieldInfoTable[st->cursor].field_tag) {
        if (!st->warned_unsorted) {
            TIFFWarning(tif->name,
                        "Invalid TIFF directory; tags are not sorted in ascending order");
            st->warned_unsorted = true;
        }
        st->cursor = 0;
    }
    const uint16_t before = st->cursor;
    while (st->cursor < FIELD_INFO_SORTED_COUNT && FieldInfoTable[st->cursor].field_tag < dp->tag)
        ++st->cursor;
    uint16_t row = st->cursor;
    uint16_t rows_end = FIELD_INFO_SORTED_COUNT;
    if (dp->tag == kYCbCrSubSamplingTag && dp->type == TIFF_SHORT && dp->count == 2) {
        FetchShortPair(tif, tif->ycbcr_subsampling, dp);
    }
    if (st->cursor >= FIELD_INFO_SORTED_COUNT || FieldInfoTable[st->cursor].field_tag != dp->tag) {
        row = TileRowOf(dp->tag);
        if (row == FIELD_INFO_COUNT) {
            KeepEntry(tif, dp);
            dp->tag = 0;
            st->cursor = 0;
            return kIgnored;
        }
        // A tile tag stands outside the sorted rows: the walk through
        // them goes on from where it was.
        st->cursor = before;
        rows_end = FIELD_INFO_COUNT;
    }
    // Known fields the record has no room for are kept as they are.
    if (FieldInfoTable[row].field_bit == FIELD_IGNORE) {
        KeepEntry(tif, dp);
        dp->tag = 0;
        return kIgnored;
    }
    const uint16_t first_row = row;
    while (FieldInfoTable[row].field_type != dp->type) {
        const char *name = FieldInfoTable[row].field_name;
        ++row;
        if (row < FIELD_INFO_SORTED_COUNT) st->cursor = row;
        if (row >= rows_end || FieldInfoTable[row].field_tag != dp->tag) {
            row = IntegerRowFor(tif, dp, first_row, rows_end);
            if (row == FIELD_INFO_COUNT) {
                FAIL_WITH(kFailed, tif, PAVROT_ERROR_DATA, tif->name,
                          "Wrong data type %d for field \"%s\"", dp->type,
                          name != nullptr ? name : "unknown");
            }
            // The walk goes on from the tag's row, as after a match.
            if (row < FIELD_INFO_SORTED_COUNT) st->cursor = row;
            break;
        }
    }
    return row;
}

// First pass, one matched entry: the fields the strip arrays depend on are
// stored now.  0 fails the read.
int16_t StoreLayoutEntry(TIFF *tif, const TIFFDirEntry *dp, MatchState *st) {
    TIFFDirectory *td = &tif->dir;
    int16_t ok = 1;
    switch (dp->tag) {
    case TIFFTAG_IMAGELENGTH:
        ok = SetDimension(tif, dp->tag, ExtractEntryValue(tif, dp));
        break;
    case TIFFTAG_SAMPLESPERPIXEL:
    case TIFFTAG_PLANARCONFIGURATION:
        ok = TIFFSetField(tif, dp->tag, Short(ExtractEntryValue(tif, dp)));
        break;
    case TIFFTAG_ROWSPERSTRIP:
        ok = TIFFSetField(tif, dp->tag, ExtractEntryValue(tif, dp));
        break;
    case TIFFTAG_STRIPOFFSETS:
        TIFFSetFieldBit(td, FIELD_STRIP_OFFSETS);
        break;
    case TIFFTAG_STRIPBYTECOUNTS:
        TIFFSetFieldBit(td, FIELD_STRIP_BYTE_COUNTS);
        break;
    case TIFFTAG_IMAGEWIDTH:
        st->image_width = ExtractEntryValue(tif, dp);
        break;
    case TIFFTAG_TILEWIDTH:
    case TIFFTAG_TILELENGTH:
        ok = TIFFSetField(tif, dp->tag, ExtractEntryValue(tif, dp));
        break;
    case TIFFTAG_TILEOFFSETS:
        TIFFSetFieldBit(td, FIELD_TILE_OFFSETS);
        break;
    case TIFFTAG_TILEBYTECOUNTS:
        TIFFSetFieldBit(td, FIELD_TILE_BYTE_COUNTS);
        break;
    default:
        break;
    }
    return ok;
}

// Counting the strips (or tiles) the stored fields make, once the fields
// they depend on are known.  0 fails the read (reported).
int16_t CountStrips(TIFF *tif, uint32_t image_width) {
    TIFFDirectory *td = &tif->dir;
    if (!TIFFFieldSet(td, FIELD_IMAGE_DIMENSIONS)) {
        MissingRequired(tif, "ImageLength");
        return 0;
    }
    if (!TIFFFieldSet(td, FIELD_PLANAR_CONFIG)) {
        MissingRequired(tif, "PlanarConfiguration");
        return 0;
    }
    const bool tiled = IsTiled(tif) != 0;
    if (tiled) {
        if (!SetTileLayout(tif, image_width)) return 0;
    } else {
        // A wide handle's image may have up to 2^32 - 1 rows in each of
        // its planes: a count past 32 bits is kept as the largest, which the
        // strip array fetch refuses by name.
        const TIFFImageLayout *layout = ImageLayoutOf(tif);
        td->strips_per_image = static_cast<uint32_t>(layout->strips_per_plane);
        td->strip_count = layout->strips_in_all > UINT32_MAX
                              ? UINT32_MAX
                              : static_cast<uint32_t>(layout->strips_in_all);
    }
    if (td->strip_count > 0 &&
        !TIFFFieldSet(td, tiled ? FIELD_TILE_OFFSETS : FIELD_STRIP_OFFSETS)) {
        MissingRequired(tif, tiled ? "TileOffsets" : "StripOffsets");
        return 0;
    }

    return 1;
}

// Second pass: every entry's value fetched and stored.  Curves and maps
// wait until BitsPerSample is known, wherever its entry stands.
int16_t StoreEntries(TIFF *tif, const TIFFDirEntry *block, const uint8_t *fields, uint16_t n) {
    for (uint16_t i = 0; i < n; ++i) {
        if (block[i].tag == 0 || IsCurve(block[i].tag)) continue;
        if (!StoreEntry(tif, &block[i], fields != nullptr ? fields + 8 * i : nullptr)) return 0;
    }
    for (uint16_t i = 0; i < n; ++i) {
        if (block[i].tag == 0 || !IsCurve(block[i].tag)) continue;
        if (!FetchCurves(tif, &block[i])) return 0;
    }

    return 1;
}

// Supplying what the file omits: byte counts of a single strip or of
// uncompressed tiles, the largest sample value, the compression; a single
// uncompressed strip is cut into strips of about 8 KB.
int16_t SupplyDefaults(TIFF *tif, const TIFFDirEntry *block, uint16_t n) {
    TIFFDirectory *td = &tif->dir;
    const bool tiled = IsTiled(tif) != 0;
    if (tiled) {
        if (td->strip_count > 0 && !TIFFFieldSet(td, FIELD_TILE_BYTE_COUNTS) &&
            !SupplyTileByteCounts(tif))
            return 0;
    } else if (td->strip_count > 0 && !TIFFFieldSet(td, FIELD_STRIP_BYTE_COUNTS)) {
        if (td->strip_count > 1) {
            MissingRequired(tif, "StripByteCounts");
            return 0;
        }
        TIFFWarning(tif->name,
                    "TIFF directory is missing required \"%s\" field, calculating from imagelength",
                    FieldNameOf(TIFFTAG_STRIPBYTECOUNTS));
        BlockArrayDraft counts;
        if (!DraftBlockArray(&counts, 1)) return 0;
        if (td->compression == COMPRESSION_NONE) {
            // Worked out in 64 bits: the claim is cut to the file below.
            SetDraftValue(&counts, 0,
                          uint64_t{ImageLayoutOf(tif)->length} *
                              ImageLayoutOf(tif)->plane_row_bytes);
        } else {
            // A directory that claims more bytes than the file holds leaves
            // none for the strip, rather than a wrapped count.
            const int64_t file_size = GetFileSize(tif->fd);
            const uint64_t overhead = DirectoryOverhead(block, n);
            SetDraftValue(&counts, 0,
                          file_size > 0 && overhead < static_cast<uint64_t>(file_size)
                              ? static_cast<uint64_t>(file_size) - overhead
                              : 0);
        }
        InstallBlockArray(tif, BLOCK_BYTE_COUNTS, &counts);
        TIFFSetFieldBit(td, FIELD_STRIP_BYTE_COUNTS);
        if (!TIFFFieldSet(td, FIELD_ROWS_PER_STRIP))
            td->rows_per_strip = ImageLayoutOf(tif)->length;
    }
    if (!TIFFFieldSet(td, FIELD_MAX_SAMPLE_VALUE)) {
        td->max_sample_value =
            td->bits_per_sample >= 32 ? 0xFFFFFFFFu : (1u << td->bits_per_sample) - 1;
    }
    if (!TIFFFieldSet(td, FIELD_COMPRESSION)) TIFFSetField(tif, TIFFTAG_COMPRESSION, 1);
    CutClaimsToTheFile(tif);
    if (!tiled && td->strip_count == 1 && td->compression == COMPRESSION_NONE) ChopStrip(tif);

    return 1;
}

// Deriving the layout the new directory is read with: no strip loaded, and
// the row sizes and strips of the directory as it stands now.
void FinishRecord(TIFF *tif) {
    const TIFFDirectory *td = &tif->dir;
    tif->row = -1;
    SetCurrentStrip(tif, NO_STRIP);
    tif->array_rows_per_strip = td->rows_per_strip;
    MarkLayoutStale(tif);
    tif->array_row_bytes = ImageLayoutOf(tif)->plane_row_bytes;
    MarkLayoutStale(tif);
    tif->scanline_size = RecordScanlineSize(tif);
    // Subsampled YCbCr is handed out as 8-bit RGB rows, whatever its planes.
    if (HoldsChromaBlocks(tif) && tif->scanline_size > 0)
        tif->scanline_size = static_cast<int16_t>(ImageLayoutOf(tif)->width * 3);
    tif->chroma_blocks_stale = 1;
    tif->flags &= static_cast<uint16_t>(~TIFF_DIRTY_DIR);
    tif->record_incomplete = 0;
    NoteFarBlocks(tif);
}

} // namespace

extern "C" void ForgetDirectoryHistory(TIFF *tif) {
    if (tif == nullptr) return;
    FarFree(tif->dir_history);
    FarFree(tif->dir_history_high);
    tif->dir_history = nullptr;
    tif->dir_history_high = nullptr;
    tif->dir_history_count = 0;
    tif->dir_history_capacity = 0;
}

extern "C" int16_t PendingImageStays(TIFF *tif) {
    // Reading another directory replaces the record and the write state:
    // rows not yet written out and fields not yet in the file would go
    // without a word.  They stay, so that TIFFWriteDirectory or TIFFClose
    // still writes them.
    if (tif->mode == 0 || !(tif->flags & (TIFF_BEEN_WRITING | TIFF_DIRTY_DIR))) return 0;
    FAIL_WITH(1, tif, PAVROT_ERROR_CALL, tif->name,
              "Cannot go to another directory: the current one has changes not yet written "
              "(write it first)");
}

extern "C" int16_t TIFFReadDirectory(TIFF *tif) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFReadDirectory");
    if (PendingImageStays(tif)) return 0;
    const ReadingDirectory reading(tif);

    TIFFDirEntry *block = nullptr;
    BigValues big;
    uint16_t n = 0;
    if (!ReadDirectoryBlock(tif, &block, &big, &n)) return 0;
    // The fetches find a BigTIFF entry's value through the handle while
    // the block is read; the values go with the block, however the read
    // ends.
    const struct Release {
        TIFF *tif;
        BigValues &big;
        ~Release() {
            tif->big_entries = nullptr;
            tif->big_places = nullptr;
            tif->big_entry_count = 0;
            big.Free();
        }
    } release{tif, big};
    if (big.places != nullptr) {
        tif->big_entries = block;
        tif->big_places = big.places;
        tif->big_entry_count = n;
    }
    const uint8_t *fields = big.fields;
    StartRecord(tif);
    MatchState st;
    for (uint16_t i = 0; i < n; ++i) {
        const uint16_t row = MatchEntry(tif, &block[i], &st);
        if (row == kFailed) return Fail(tif, block);
        if (row == kIgnored) continue;
        if (!StoreLayoutEntry(tif, &block[i], &st)) return Fail(tif, block);
    }
    if (!CountStrips(tif, st.image_width) || !StoreEntries(tif, block, fields, n) ||
        !SupplyDefaults(tif, block, n) || !ChromaBlocksReadable(tif))
        return Fail(tif, block);
    FarFree(block);
    FinishRecord(tif);
    return 1;
}

namespace {

// What a public offset field holds for an offset past what it can say.
constexpr uint32_t kFarNote = 0xFFFFFFFFu;

uint32_t Note(uint64_t at, uint32_t far) {
    return at > UINT32_MAX ? far : static_cast<uint32_t>(at);
}

uint64_t Reconciled(uint32_t field, uint64_t at, uint32_t far) {
    return field == Note(at, far) ? at : field;
}

} // namespace

extern "C" uint64_t FirstDirectoryOffset(const TIFF *tif) {
    return Reconciled(tif->header.first_dir_offset, tif->first_dir_at, 0);
}

extern "C" uint64_t DirectoryOffset(const TIFF *tif) {
    return Reconciled(tif->dir_offset, tif->dir_at, kFarNote);
}

extern "C" uint64_t NextDirectoryOffset(const TIFF *tif) {
    return Reconciled(tif->next_dir_offset, tif->next_dir_at, kFarNote);
}

extern "C" int16_t TIFFGetDirectoryOffset(TIFF *tif, uint64_t *offset) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFGetDirectoryOffset");
    REFUSE_NULL_BUFFER(tif, offset, 0, "TIFFGetDirectoryOffset");
    *offset = DirectoryOffset(tif);
    return 1;
}

extern "C" void SetFirstDirectoryOffset(TIFF *tif, uint64_t at) {
    tif->first_dir_at = at;
    tif->header.first_dir_offset = Note(at, 0);
}

extern "C" void SetDirectoryOffset(TIFF *tif, uint64_t at) {
    tif->dir_at = at;
    tif->dir_offset = Note(at, kFarNote);
}

extern "C" void SetNextDirectoryOffset(TIFF *tif, uint64_t at) {
    tif->next_dir_at = at;
    tif->next_dir_offset = Note(at, kFarNote);
}
