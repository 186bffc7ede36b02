// tif_store.cpp - the field store: fields beyond the record's, of any type and count, held by tag.
#include <cstring>

#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_tags.h"

namespace {

// Bytes of one value by type.  A type joins with a row here.
struct TypeWidth {
    uint16_t type;
    uint16_t width;
};
constexpr TypeWidth kTypeWidths[] = {
    {1, 1},  // BYTE
    {2, 1},  // ASCII
    {3, 2},  // SHORT
    {4, 4},  // LONG
    {5, 8},  // RATIONAL
    {6, 1},  // SBYTE
    {7, 1},  // UNDEFINED
    {8, 2},  // SSHORT
    {9, 4},  // SLONG
    {10, 8}, // SRATIONAL
    {11, 4}, // FLOAT
    {12, 8}, // DOUBLE
    {13, 4}, // IFD
};

// One value is held in pieces of at most one far-heap block each, so that
// a value may be larger than a block; the piece table is one block too.
constexpr uint32_t kPieceBytes = FAR_HEAP_MAX;
constexpr uint64_t kMaxPieces = FAR_HEAP_MAX / sizeof(uint8_t *);
constexpr uint64_t kMaxHeldBytes = PAVROT_MAX_FIELD_BYTES;
static_assert(kMaxHeldBytes <= kMaxPieces * kPieceBytes, "a value fits its piece table");
constexpr uint16_t kStoreStep = 8; // fields added to the table per growth
// The field table is a single far-heap block too, so this caps the fields one handle can store and
// keeps the table's byte size within FAR_HEAP_MAX.
constexpr uint16_t kMaxStored = FAR_HEAP_MAX / sizeof(TIFFStoredField);

// A name for messages that reports nothing for a tag outside the table.
const char *NameFor(uint16_t tag) {
    const TIFFFieldInfo *fip = FindFieldInfo(tag, TIFF_NOTYPE);
    return fip != nullptr && fip->field_name != nullptr ? fip->field_name : "unknown";
}

// Leaves the entry with a null table and a zero count, so releasing it again finds no pieces to
// walk. Tag, type, count and bytes stay as they were.
void ReleasePieces(TIFFStoredField *f) {
    if (f->pieces != nullptr)
        for (uint32_t i = 0; i < f->piece_count; ++i)
            FarFree(f->pieces[i]);
    FarFree(f->pieces);
    f->pieces = nullptr;
    f->piece_count = 0;
}

// The value's bytes copied into fresh pieces; false (all released) when
// the heap has no room.
bool HoldBytes(TIFFStoredField *f, const uint8_t *bytes, uint32_t size) {
    // Rounds up: a value one byte longer than kPieceBytes takes two pieces, the second holding 1
    // byte. A size of 0 gives no pieces, and the loop below does not run.
    const uint32_t pieces = (size + kPieceBytes - 1) / kPieceBytes;
    f->pieces =
        static_cast<uint8_t **>(FarAlloc(static_cast<uint16_t>(pieces * sizeof(uint8_t *))));
    if (f->pieces == nullptr) return false;
    // Pieces not yet allocated must read as null, because ReleasePieces walks the full piece_count
    // when an allocation fails partway.
    std::memset(f->pieces, 0, pieces * sizeof(uint8_t *));
    f->piece_count = pieces;
    for (uint32_t i = 0; i < pieces; ++i) {
        const uint32_t at = i * kPieceBytes;
        const uint32_t n = size - at < kPieceBytes ? size - at : kPieceBytes;
        f->pieces[i] = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(n)));
        if (f->pieces[i] == nullptr) {
            ReleasePieces(f);
            return false;
        }
        // A null source is accepted and gives a value of all zero bytes.
        if (bytes != nullptr)
            std::memcpy(f->pieces[i], bytes + at, n);
        else
            std::memset(f->pieces[i], 0, n);
    }
    return true;
}

// Where a tag stands in the table, or where it would go.
uint16_t PlaceOf(const TIFF *tif, uint16_t tag) {
    // Binary search for the first entry whose tag is not below the one sought. With tags 338, 340
    // and 700 stored, 340 gives 1, 500 gives 2 and 900 gives 3, which is stored_count. Callers
    // therefore check the bound before they compare the tag.
    uint16_t lo = 0, hi = tif->stored_count;
    while (lo < hi) {
        const auto mid = static_cast<uint16_t>((lo + hi) / 2);
        if (tif->stored_fields[mid].tag < tag)
            lo = static_cast<uint16_t>(mid + 1);
        else
            hi = mid;
    }
    return lo;
}

// May move the table, so pointers to entries taken before the call must not be used after it;
// indexes stay valid. The count is left for the caller to raise.
bool RoomForOneMore(TIFF *tif) {
    if (tif->stored_count < tif->stored_capacity) return true;
    if (tif->stored_capacity >= kMaxStored) return false;
    // Computed in 32 bits so that adding the step cannot wrap before the cap is applied.
    uint32_t capacity = uint32_t{tif->stored_capacity} + kStoreStep;
    if (capacity > kMaxStored) capacity = kMaxStored;
    const auto bytes = static_cast<uint16_t>(capacity * sizeof(TIFFStoredField));
    void *grown =
        tif->stored_fields == nullptr ? FarAlloc(bytes) : FarRealloc(tif->stored_fields, bytes);
    if (grown == nullptr) return false;
    tif->stored_fields = static_cast<TIFFStoredField *>(grown);
    tif->stored_capacity = static_cast<uint16_t>(capacity);
    return true;
}

} // namespace

// Returns 0 for a type without a row, which callers take as a type they cannot handle.
extern "C" uint16_t StoredTypeWidth(uint16_t type) {
    for (const TypeWidth &row : kTypeWidths)
        if (row.type == type) return row.width;
    return 0;
}

extern "C" int16_t SetStoredField(TIFF *tif, uint16_t tag, uint16_t type, uint32_t count,
                                  const void *values) {
    if (HasRecordHome(tag))
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "Field \"%s\" is held in the directory record, not the store", NameFor(tag));
    const uint16_t width = StoredTypeWidth(type);
    if (width == 0)
        FAIL_WITH(0, tif, tif->reading_directory ? PAVROT_ERROR_DATA : PAVROT_ERROR_UNSUPPORTED,
                  tif->name, "Cannot hold field \"%s\" (tag %u) of data type %u", NameFor(tag),
                  unsigned{tag}, unsigned{type});
    // Multiplied in 64 bits: 0x20000000 DOUBLE values make 0x100000000 bytes, which would wrap to
    // 0 in 32 bits and pass the limit below.
    const uint64_t size = uint64_t{count} * width;
    if (size > kMaxHeldBytes)
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Cannot hold field \"%s\" (tag %u): %llu bytes, at most %llu", NameFor(tag),
                  unsigned{tag}, static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(kMaxHeldBytes));
    // The new value is made whole before the old one goes, so that a
    // failure leaves the field as it was.
    TIFFStoredField fresh{};
    fresh.tag = tag;
    fresh.type = type;
    fresh.count = count;
    fresh.bytes = static_cast<uint32_t>(size);
    const uint16_t at = PlaceOf(tif, tag);
    const bool present = at < tif->stored_count && tif->stored_fields[at].tag == tag;
    // A slot is asked for only when the tag is new, since a replacement reuses its entry. The
    // bytes are copied before the old value is released, so values may point into the field being
    // replaced.
    if (!HoldBytes(&fresh, static_cast<const uint8_t *>(values), fresh.bytes) ||
        (!present && !RoomForOneMore(tif))) {
        ReleasePieces(&fresh);
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name,
                  "No space for field \"%s\" (tag %u) of %llu bytes", NameFor(tag), unsigned{tag},
                  static_cast<unsigned long long>(size));
    }
    // Read only now, because RoomForOneMore may have moved the table.
    TIFFStoredField *fields = tif->stored_fields;
    if (present) {
        ReleasePieces(&fields[at]);
    } else {
        // Opens a gap that keeps the tags ascending, as PlaceOf requires. Inserting at 1 among 3
        // fields moves 2 entries; inserting at the end moves none.
        std::memmove(&fields[at + 1], &fields[at], (tif->stored_count - at) * sizeof *fields);
        tif->stored_count++;
    }
    // The table entry takes over the pieces, so fresh must not be released after this.
    fields[at] = fresh;
    return 1;
}

// The result points into the table and holds only until a field is set or removed or the store is
// freed.
extern "C" const TIFFStoredField *FindStoredField(const TIFF *tif, uint16_t tag) {
    const uint16_t at = PlaceOf(tif, tag);
    if (at < tif->stored_count && tif->stored_fields[at].tag == tag) return &tif->stored_fields[at];
    return nullptr;
}

extern "C" int16_t RemoveStoredField(TIFF *tif, uint16_t tag) {
    const uint16_t at = PlaceOf(tif, tag);
    if (at >= tif->stored_count || tif->stored_fields[at].tag != tag) return 0;
    ReleasePieces(&tif->stored_fields[at]);
    // Closes the gap and keeps the order; the capacity stays for later fields.
    std::memmove(&tif->stored_fields[at], &tif->stored_fields[at + 1],
                 (tif->stored_count - at - 1) * sizeof(TIFFStoredField));
    tif->stored_count--;
    return 1;
}

extern "C" uint16_t StoredFieldCount(const TIFF *tif) {
    return tif->stored_count;
}

// Indexes follow ascending tag order and shift when fields are added or removed.
extern "C" const TIFFStoredField *StoredFieldAt(const TIFF *tif, uint16_t index) {
    return index < tif->stored_count ? &tif->stored_fields[index] : nullptr;
}

// Null means either an empty value or one split over several pieces; field->bytes tells them
// apart, and CopyStoredBytes reads both.
extern "C" const void *StoredFieldBytes(const TIFFStoredField *field) {
    if (field->bytes == 0) return nullptr;
    return field->piece_count == 1 ? field->pieces[0] : nullptr;
}

extern "C" uint32_t CopyStoredBytes(const TIFFStoredField *field, uint32_t offset, void *dst,
                                    uint32_t n) {
    // Checked first so that the subtraction below cannot wrap.
    if (offset >= field->bytes) return 0;
    if (n > field->bytes - offset) n = field->bytes - offset;
    auto *out = static_cast<uint8_t *>(dst);
    uint32_t done = 0;
    while (done < n) {
        const uint32_t at = offset + done;
        const uint32_t in_piece = at % kPieceBytes;
        // Each pass stops at a piece boundary. A read starting 10 bytes before the end of piece 0
        // takes 10 bytes there and goes on at the start of piece 1.
        uint32_t take = kPieceBytes - in_piece;
        if (take > n - done) take = n - done;
        std::memcpy(out + done, field->pieces[at / kPieceBytes] + in_piece, take);
        done += take;
    }
    return n;
}

extern "C" void FreeFieldStore(TIFF *tif) {
    for (uint16_t i = 0; i < tif->stored_count; ++i)
        ReleasePieces(&tif->stored_fields[i]);
    FarFree(tif->stored_fields);
    // Null pointer and zero counts make the store usable again: the next new field allocates a
    // fresh table.
    tif->stored_fields = nullptr;
    tif->stored_count = 0;
    tif->stored_capacity = 0;
}

extern "C" uint16_t SampleFormatOf(const TIFF *tif) {
    const TIFFStoredField *f = FindStoredField(tif, 339);
    // 1 is the TIFF default, unsigned integer samples.
    if (f == nullptr || f->count == 0) return 1;
    // Most writers use SHORT; a few use BYTE or LONG.
    uint8_t first[4] = {};
    const uint16_t width = StoredTypeWidth(f->type);
    // The width check keeps RATIONAL and DOUBLE values from overrunning first. Only the first
    // sample's value is used.
    if (width == 0 || width > 4 || CopyStoredBytes(f, 0, first, width) != width) return 1;
    if (width == 1) return first[0];
    if (width == 2) {
        uint16_t v;
        std::memcpy(&v, first, 2);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, first, 4);
    // Saturates rather than truncates: 65537 would otherwise become 1 and pass for unsigned
    // samples.
    return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
}
