// tif_blocks.cpp - the strip and tile arrays: 64-bit offsets and byte counts in far-heap pieces,
// and the record's 32-bit copy of them.
#include <cstdint>
#include <initializer_list>

#include "tif_libframe.h"
#include "tif_record.h"

namespace {

constexpr uint32_t kPiece = TIFF_BLOCK_ARRAY_PIECE;
constexpr uint32_t kInline = TIFF_BLOCK_ARRAY_PIECES;
// A handle not opened wide holds no more than its record's copy can; a wide
// one up to the bound, whose table of further pieces is one far-heap block.
constexpr uint32_t kMaxValues = PAVROT_MAX_WIDE_BLOCKS;
constexpr uint32_t kMaxMore = (kMaxValues + kPiece - 1) / kPiece - kInline;
constexpr uint64_t kFourGB = 0x100000000ull;
static_assert(kPiece * 8u <= FAR_HEAP_MAX, "a piece is one far-heap block");
static_assert(kMaxMore * sizeof(uint64_t *) <= FAR_HEAP_MAX, "the table is one far-heap block");

uint32_t PiecesFor(uint32_t count) {
    return (count + kPiece - 1) / kPiece;
}

// Bytes of piece p of an array of count values.
uint16_t PieceBytes(uint32_t count, uint32_t p) {
    const uint32_t values = count - p * kPiece < kPiece ? count - p * kPiece : kPiece;
    return static_cast<uint16_t>(values * 8u);
}

uint64_t *&Piece(TIFFBlockArray *a, uint32_t p) {
    return p < kInline ? a->pieces[p] : a->more[p - kInline];
}

// The record holds what fits 32 bits; a host reading it sees the largest
// value, an offset no classic file has, for the rest.
uint32_t RecordValue(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

void FreeWide(TIFFBlockArray *a) {
    for (uint64_t *&piece : a->pieces) {
        FarFree(piece);
        piece = nullptr;
    }
    for (uint32_t p = 0; p < a->more_count; ++p)
        FarFree(a->more[p]);
    FarFree(a->more);
    a->more = nullptr;
    a->more_count = 0;
    a->count = 0;
}

// Room in the table for the pieces past the inline ones that count values
// need, the new slots empty; the table never shrinks while the array
// lives.  False when memory is short, the table as it was.
bool TableFor(TIFFBlockArray *a, uint32_t count) {
    const uint32_t pieces = PiecesFor(count);
    if (pieces <= kInline + a->more_count) return true;
    const uint32_t more = pieces - kInline;
    const auto bytes = static_cast<uint16_t>(more * sizeof(uint64_t *));
    void *grown = a->more == nullptr ? FarAlloc(bytes) : FarRealloc(a->more, bytes);
    if (grown == nullptr) return false;
    a->more = static_cast<uint64_t **>(grown);
    for (uint32_t p = a->more_count; p < more; ++p)
        a->more[p] = nullptr;
    a->more_count = more;
    return true;
}

// Pieces for count zeros; false (nothing held) when memory is short.
bool NewWide(TIFFBlockArray *a, uint32_t count) {
    *a = TIFFBlockArray{};
    if (count > kMaxValues) return false;
    if (!TableFor(a, count)) return false;
    for (uint32_t p = 0; p < PiecesFor(count); ++p) {
        const uint16_t bytes = PieceBytes(count, p);
        Piece(a, p) = static_cast<uint64_t *>(FarAlloc(bytes));
        if (Piece(a, p) == nullptr) {
            FreeWide(a);
            return false;
        }
        FarFill(Piece(a, p), 0, bytes);
    }
    a->count = count;
    return true;
}

uint64_t WideValue(const TIFFBlockArray *a, uint32_t i) {
    return BlockArrayValue(a, i);
}

void SetWide(TIFFBlockArray *a, uint32_t i, uint64_t v) {
    if (i < a->count) Piece(a, i / kPiece)[i % kPiece] = v;
}

// Makes the array count values long, the new ones 0.  A piece that cannot
// be had leaves the array as long as it was (its pieces all still owned).
bool ResizeWide(TIFFBlockArray *a, uint32_t count) {
    if (count > kMaxValues || !TableFor(a, count)) return false;
    const uint32_t had = PiecesFor(a->count);
    const uint32_t need = PiecesFor(count);
    // The pieces are sized for the new count first, so that a failure
    // leaves every piece at least as large as the old count needs.
    for (uint32_t p = 0; p < need; ++p) {
        const uint16_t bytes = PieceBytes(count, p);
        const uint16_t old_bytes = p < had ? PieceBytes(a->count, p) : 0;
        if (bytes == old_bytes) continue;
        uint64_t *&piece = Piece(a, p);
        void *grown = piece == nullptr ? FarAlloc(bytes) : FarRealloc(piece, bytes);
        if (grown == nullptr) return false;
        piece = static_cast<uint64_t *>(grown);
        if (bytes > old_bytes)
            FarFill(reinterpret_cast<uint8_t *>(piece) + old_bytes, 0,
                    static_cast<uint16_t>(bytes - old_bytes));
    }
    for (uint32_t p = need; p < had; ++p) {
        FarFree(Piece(a, p));
        Piece(a, p) = nullptr;
    }
    a->count = count;
    return true;
}

bool EndsPastFourGB(uint64_t offset, uint64_t count) {
    // In this order the sum cannot wrap, whatever a file says.
    return offset > kFourGB || count > kFourGB - offset;
}

TIFFBlockArray *WideOf(TIFF *tif, BlockArrayKind kind) {
    return kind == BLOCK_OFFSETS ? &tif->block_offsets : &tif->block_byte_counts;
}

uint32_t *&RecordOf(TIFF *tif, BlockArrayKind kind) {
    return kind == BLOCK_OFFSETS ? tif->dir.strip_offsets : tif->dir.strip_byte_counts;
}

// Whether a handle may hold count values without the record's copy: a wide
// one, up to its bound.
bool BeyondRecordAllowed(const TIFF *tif, uint32_t count) {
    return IsWide(tif) && count <= kMaxValues;
}

} // namespace

extern "C" int16_t DraftBlockArray(BlockArrayDraft *d, uint32_t count) {
    *d = BlockArrayDraft{};
    if (!RecordHoldsBlocks(count)) return 0;
    const auto bytes = static_cast<uint16_t>(count * 4u);
    d->record = static_cast<uint32_t *>(FarAlloc(bytes));
    if (d->record == nullptr) return 0;
    FarFill(d->record, 0, bytes);
    if (!NewWide(&d->wide, count)) {
        FarFree(d->record);
        d->record = nullptr;
        return 0;
    }
    return 1;
}

extern "C" int16_t DraftBlockArrayFor(const TIFF *tif, BlockArrayDraft *d, uint32_t count) {
    if (RecordHoldsBlocks(count) || !BeyondRecordAllowed(tif, count))
        return DraftBlockArray(d, count);
    *d = BlockArrayDraft{};
    return NewWide(&d->wide, count) ? 1 : 0;
}

extern "C" void SetDraftValue(BlockArrayDraft *d, uint32_t i, uint64_t v) {
    if (i >= d->wide.count) return;
    if (d->record != nullptr) d->record[i] = RecordValue(v);
    SetWide(&d->wide, i, v);
}

extern "C" uint64_t DraftValue(const BlockArrayDraft *d, uint32_t i) {
    return WideValue(&d->wide, i);
}

extern "C" void DropBlockArrayDraft(BlockArrayDraft *d) {
    FarFree(d->record);
    d->record = nullptr;
    FreeWide(&d->wide);
}

extern "C" void InstallBlockArray(TIFF *tif, BlockArrayKind kind, BlockArrayDraft *d) {
    uint32_t *&record = RecordOf(tif, kind);
    FarFree(record);
    record = d->record;
    TIFFBlockArray *wide = WideOf(tif, kind);
    FreeWide(wide);
    *wide = d->wide;
    *d = BlockArrayDraft{};
}

extern "C" int16_t MakeStripArrays(TIFF *tif, uint32_t count) {
    BlockArrayDraft offsets;
    BlockArrayDraft counts;
    if (!DraftBlockArrayFor(tif, &offsets, count)) return 0;
    if (!DraftBlockArrayFor(tif, &counts, count)) {
        DropBlockArrayDraft(&offsets);
        return 0;
    }
    InstallBlockArray(tif, BLOCK_OFFSETS, &offsets);
    InstallBlockArray(tif, BLOCK_BYTE_COUNTS, &counts);
    tif->far_blocks = 0;
    return 1;
}

extern "C" int16_t ResizeStripArrays(TIFF *tif, uint32_t count) {
    const bool record_fits = RecordHoldsBlocks(count);
    if (!record_fits && !BeyondRecordAllowed(tif, count)) return 0;
    const auto bytes = static_cast<uint16_t>(record_fits ? count * 4u : 0u);
    for (const BlockArrayKind kind : {BLOCK_OFFSETS, BLOCK_BYTE_COUNTS}) {
        uint32_t *&record = RecordOf(tif, kind);
        TIFFBlockArray *wide = WideOf(tif, kind);
        const uint32_t had = wide->count;
        if (!record_fits) {
            // Past what the record's copy holds it is given up, the values
            // staying in the pieces alone.
            if (!ResizeWide(wide, count)) return 0;
            FarFree(record);
            record = nullptr;
            continue;
        }
        // Back within the record's reach from beyond it, the copy is made
        // again from the pieces.
        const bool from_pieces = record == nullptr && !RecordHoldsBlocks(had);
        void *grown = record == nullptr ? FarAlloc(bytes) : FarRealloc(record, bytes);
        if (grown == nullptr) return 0;
        record = static_cast<uint32_t *>(grown);
        if (!ResizeWide(wide, count)) return 0;
        if (from_pieces) {
            for (uint32_t i = 0; i < count; ++i)
                record[i] = RecordValue(WideValue(wide, i));
        } else if (count > had) {
            FarFill(record + had, 0, static_cast<uint16_t>((count - had) * 4u));
        }
    }
    return 1;
}

extern "C" void FreeStripArrays(TIFF *tif) {
    for (const BlockArrayKind kind : {BLOCK_OFFSETS, BLOCK_BYTE_COUNTS}) {
        uint32_t *&record = RecordOf(tif, kind);
        FarFree(record);
        record = nullptr;
        FreeWide(WideOf(tif, kind));
    }
    tif->far_blocks = 0;
}

extern "C" void SetStripOffset(TIFF *tif, uint32_t strip, uint64_t offset) {
    if (strip >= tif->block_offsets.count ||
        !RecordCopyInStep(tif->dir.strip_offsets, tif->block_offsets.count))
        return;
    SetWide(&tif->block_offsets, strip, offset);
    if (tif->dir.strip_offsets != nullptr) tif->dir.strip_offsets[strip] = RecordValue(offset);
    if (EndsPastFourGB(offset, StripByteCountOf(tif, strip))) tif->far_blocks = 1;
}

extern "C" void SetStripByteCount(TIFF *tif, uint32_t strip, uint64_t count) {
    if (strip >= tif->block_byte_counts.count ||
        !RecordCopyInStep(tif->dir.strip_byte_counts, tif->block_byte_counts.count))
        return;
    SetWide(&tif->block_byte_counts, strip, count);
    if (tif->dir.strip_byte_counts != nullptr)
        tif->dir.strip_byte_counts[strip] = RecordValue(count);
    if (EndsPastFourGB(StripOffsetOf(tif, strip), count)) tif->far_blocks = 1;
}

extern "C" int16_t StripPastFourGB(const TIFF *tif, uint32_t strip) {
    return EndsPastFourGB(StripOffsetOf(tif, strip), StripByteCountOf(tif, strip));
}

extern "C" void NoteFarBlocks(TIFF *tif) {
    tif->far_blocks = 0;
    const uint32_t n = StripArrayLength(tif);
    for (uint32_t i = 0; i < n && !tif->far_blocks; ++i)
        if (StripPastFourGB(tif, i)) tif->far_blocks = 1;
}
