// tif_blocks.cpp - the strip and tile arrays: 64-bit offsets and byte counts in far-heap pieces,
// and the record's 32-bit copy of them.
#include <cstdint>
#include <initializer_list>

#include "tif_libframe.h"
#include "tif_record.h"

namespace {

constexpr uint32_t kPiece = TIFF_BLOCK_ARRAY_PIECE;
constexpr uint32_t kMaxValues = TIFF_BLOCK_ARRAY_PIECE * TIFF_BLOCK_ARRAY_PIECES;
constexpr uint64_t kFourGB = 0x100000000ull;
static_assert(kPiece * 8u <= FAR_HEAP_MAX, "a piece is one far-heap block");

uint32_t PiecesFor(uint32_t count) {
    return (count + kPiece - 1) / kPiece;
}

// Bytes of piece p of an array of count values.
uint16_t PieceBytes(uint32_t count, uint32_t p) {
    const uint32_t values = count - p * kPiece < kPiece ? count - p * kPiece : kPiece;
    return static_cast<uint16_t>(values * 8u);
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
    a->count = 0;
}

// Pieces for count zeros; false (nothing held) when memory is short.
bool NewWide(TIFFBlockArray *a, uint32_t count) {
    *a = TIFFBlockArray{};
    if (count > kMaxValues) return false;
    for (uint32_t p = 0; p < PiecesFor(count); ++p) {
        const uint16_t bytes = PieceBytes(count, p);
        a->pieces[p] = static_cast<uint64_t *>(FarAlloc(bytes));
        if (a->pieces[p] == nullptr) {
            FreeWide(a);
            return false;
        }
        FarFill(a->pieces[p], 0, bytes);
    }
    a->count = count;
    return true;
}

uint64_t WideValue(const TIFFBlockArray *a, uint32_t i) {
    return BlockArrayValue(a, i);
}

void SetWide(TIFFBlockArray *a, uint32_t i, uint64_t v) {
    if (i < a->count) a->pieces[i / kPiece][i % kPiece] = v;
}

// Makes the array count values long, the new ones 0.  A piece that cannot
// be had leaves the array as long as it was (its pieces all still owned).
bool ResizeWide(TIFFBlockArray *a, uint32_t count) {
    if (count > kMaxValues) return false;
    const uint32_t had = PiecesFor(a->count);
    const uint32_t need = PiecesFor(count);
    // The pieces are sized for the new count first, so that a failure
    // leaves every piece at least as large as the old count needs.
    for (uint32_t p = 0; p < need; ++p) {
        const uint16_t bytes = PieceBytes(count, p);
        const uint16_t old_bytes = p < had ? PieceBytes(a->count, p) : 0;
        if (bytes == old_bytes) continue;
        void *grown = a->pieces[p] == nullptr ? FarAlloc(bytes) : FarRealloc(a->pieces[p], bytes);
        if (grown == nullptr) return false;
        a->pieces[p] = static_cast<uint64_t *>(grown);
        if (bytes > old_bytes)
            FarFill(reinterpret_cast<uint8_t *>(a->pieces[p]) + old_bytes, 0,
                    static_cast<uint16_t>(bytes - old_bytes));
    }
    for (uint32_t p = need; p < had; ++p) {
        FarFree(a->pieces[p]);
        a->pieces[p] = nullptr;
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

// Bytes of the record's copy of count values: one far-heap block, as hosts
// have always read it.
bool RecordFits(uint32_t count) {
    return uint64_t{count} * 4u <= FAR_HEAP_MAX;
}

} // namespace

extern "C" int16_t DraftBlockArray(BlockArrayDraft *d, uint32_t count) {
    *d = BlockArrayDraft{};
    if (!RecordFits(count)) return 0;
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

extern "C" void SetDraftValue(BlockArrayDraft *d, uint32_t i, uint64_t v) {
    if (i >= d->wide.count) return;
    d->record[i] = RecordValue(v);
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
    if (!DraftBlockArray(&offsets, count)) return 0;
    if (!DraftBlockArray(&counts, count)) {
        DropBlockArrayDraft(&offsets);
        return 0;
    }
    InstallBlockArray(tif, BLOCK_OFFSETS, &offsets);
    InstallBlockArray(tif, BLOCK_BYTE_COUNTS, &counts);
    tif->far_blocks = 0;
    return 1;
}

extern "C" int16_t ResizeStripArrays(TIFF *tif, uint32_t count) {
    if (!RecordFits(count)) return 0;
    const auto bytes = static_cast<uint16_t>(count * 4u);
    for (const BlockArrayKind kind : {BLOCK_OFFSETS, BLOCK_BYTE_COUNTS}) {
        uint32_t *&record = RecordOf(tif, kind);
        TIFFBlockArray *wide = WideOf(tif, kind);
        const uint32_t had = wide->count;
        void *grown = record == nullptr ? FarAlloc(bytes) : FarRealloc(record, bytes);
        if (grown == nullptr) return 0;
        record = static_cast<uint32_t *>(grown);
        if (!ResizeWide(wide, count)) return 0;
        if (count > had) FarFill(record + had, 0, static_cast<uint16_t>((count - had) * 4u));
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
    if (strip >= tif->block_offsets.count || tif->dir.strip_offsets == nullptr) return;
    SetWide(&tif->block_offsets, strip, offset);
    tif->dir.strip_offsets[strip] = RecordValue(offset);
    if (EndsPastFourGB(offset, StripByteCountOf(tif, strip))) tif->far_blocks = 1;
}

extern "C" void SetStripByteCount(TIFF *tif, uint32_t strip, uint64_t count) {
    if (strip >= tif->block_byte_counts.count || tif->dir.strip_byte_counts == nullptr) return;
    SetWide(&tif->block_byte_counts, strip, count);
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
