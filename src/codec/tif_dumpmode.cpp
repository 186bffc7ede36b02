// tif_dumpmode.cpp - the codec for uncompressed strips: rows are copied to and from the raw buffer.
#include <cstdint>
#include <cstring>

#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

// How far raw_cursor is into the raw buffer, or -1 when it is not inside it
// (end included).
int64_t CursorOffset(const TIFF *tif) {
    if (tif->raw_buffer == nullptr || tif->raw_cursor == nullptr) return -1;
    const auto start = reinterpret_cast<uintptr_t>(tif->raw_buffer);
    const auto cursor = reinterpret_cast<uintptr_t>(tif->raw_cursor);
    if (cursor < start || cursor - start > tif->raw_buffer_size) return -1;
    return static_cast<int64_t>(cursor - start);
}

int16_t NotEnoughData(TIFF *tif) {
    FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
              "DumpModeDecode: Not enough data for scanline %d", static_cast<int>(tif->row));
}

// A row larger than the raw buffer (a wide image's) is copied a window at a
// time: what the buffer holds, then the strip's next window, until the row
// is whole.  Samples may be cut between windows, so they are put into the
// host's order once the row is whole.
int16_t DecodeThroughWindows(TIFF *tif, uint8_t *buf, uint32_t n) {
    // A strip too short for the row gives nothing, as from one buffer.
    const int64_t held = CursorOffset(tif) < 0 || tif->raw_count <= 0 ? 0 : tif->raw_count;
    if (held + tif->raw_run_left < n) return NotEnoughData(tif);
    uint32_t done = 0;
    while (done < n) {
        const int64_t pos = CursorOffset(tif);
        int64_t have = tif->raw_count > 0 ? tif->raw_count : 0;
        if (pos < 0)
            have = 0;
        else if (have > tif->raw_buffer_size - pos)
            have = tif->raw_buffer_size - pos;
        if (have == 0) {
            const int32_t got = NextRawWindow(tif, 0);
            if (got < 0) return 0;
            if (got == 0) return NotEnoughData(tif);
            continue;
        }
        const uint32_t piece = static_cast<uint32_t>(have < n - done ? have : n - done);
        std::memcpy(buf + done, tif->raw_cursor, piece);
        tif->raw_cursor += piece;
        tif->raw_count -= static_cast<int32_t>(piece);
        done += piece;
    }
    SwabSamples(tif, buf, n);
    return 1;
}

int16_t NoRawBuffer(TIFF *tif, const char *operation, int16_t result) {
    FAIL_WITH(result, tif, PAVROT_ERROR_CALL, tif->name, "%s: Raw buffer is not set up", operation);
}

// Flushes the pending bytes and checks that the whole buffer is free again,
// so that callers looping over a large request always make progress.
bool FlushForRoom(TIFF *tif) {
    if (TIFFFlushData(tif) == 0) return false;
    return tif->raw_count == 0 && CursorOffset(tif) == 0;
}

void RaisePending(TIFF *tif, int64_t end) {
    if (tif->raw_count < end) tif->raw_count = static_cast<int32_t>(end);
}

// Write side of a skip: rows passed over keep what an earlier pass over the
// strip left pending, and rows reached for the first time are zeros.
int16_t SkipWhileWriting(TIFF *tif, int64_t skip) {
    int64_t pos = CursorOffset(tif);
    const int64_t size = tif->raw_buffer_size;
    // An empty buffer has no room to skip through: the loop below would
    // flush it for ever.
    if (pos < 0 || size == 0) return NoRawBuffer(tif, "DumpModeSeek", 0);
    int64_t pending = tif->raw_count < size ? tif->raw_count : size;
    if (pending > pos) {
        const int64_t over = skip < pending - pos ? skip : pending - pos;
        tif->raw_cursor += over;
        pos += over;
        skip -= over;
    }
    while (skip > 0) {
        if (pos == size) {
            if (!FlushForRoom(tif)) return 0;
            pos = 0;
        }
        const int64_t piece = skip < size - pos ? skip : size - pos;
        std::memset(tif->raw_cursor, 0, static_cast<size_t>(piece));
        tif->raw_cursor += piece;
        pos += piece;
        skip -= piece;
        RaisePending(tif, pos);
    }
    return 1;
}

} // namespace

extern "C" int16_t InitDumpMode(TIFF *tif) {
    tif->decode_row = DumpModeDecode;
    tif->encode_row = DumpModeEncode;
    tif->seek = DumpModeSeek;
    return 1;
}

namespace {

// A row of the uncompressed codec in full generality: windows, samples to
// swap, short strips and the messages.
[[gnu::noinline]] int16_t DecodeRow(TIFF *tif, uint8_t *buf, int64_t count) {
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "DumpModeDecode", count, &n)) return 0;
    // A row that runs past the window of a large strip comes in with the
    // next window, its first part moved along.
    if (tif->raw_count < static_cast<int64_t>(n) && NextRawWindow(tif, 0) < 0) return 0;
    if (n > tif->raw_buffer_size && tif->raw_run_left > 0) return DecodeThroughWindows(tif, buf, n);
    // Besides raw_count, the cursor's room in the buffer bounds the copy, so
    // a strip count that disagrees with the buffer cannot read past it.
    const int64_t pos = CursorOffset(tif);
    const bool in_buffer = n == 0 || (pos >= 0 && pos + n <= tif->raw_buffer_size);
    if (tif->raw_count < static_cast<int64_t>(n) || !in_buffer) return NotEnoughData(tif);
    if (n == 0) return 1;
    std::memcpy(buf, tif->raw_cursor, n);
    SwabSamples(tif, buf, n);
    tif->raw_cursor += n;
    tif->raw_count -= static_cast<int32_t>(n);
    return 1;
}

[[gnu::noinline]] int16_t EncodeRow(TIFF *tif, uint8_t *buf, int64_t count) {
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "DumpModeEncode", count, &n)) return -1;
    if (n == 0) return 1;

    if (CursorOffset(tif) < 0 || tif->raw_buffer_size == 0)
        return NoRawBuffer(tif, "DumpModeEncode", -1);
    const int64_t size = tif->raw_buffer_size;
    const uint8_t *src = buf;
    // A request larger than the buffer (a whole strip at once) goes in
    // buffer-sized pieces with a flush between them.
    while (n > 0) {
        int64_t pos = CursorOffset(tif);
        // Only what lands behind the cursor must fit: rows rewritten after
        // the strip layer moved the cursor back lie within the pending bytes.
        if (pos + n > size && pos > 0) {
            if (!FlushForRoom(tif)) return -1;
            pos = 0;
        }
        int64_t piece = n < size - pos ? n : size - pos;
        // Pieces of a split request end on a sample boundary, so that no
        // 16- or 32-bit sample is swapped in two halves.
        if (piece < n && piece >= 4) piece -= piece % 4;
        std::memcpy(tif->raw_cursor, src, static_cast<size_t>(piece));
        SwabSamples(tif, tif->raw_cursor, static_cast<uint32_t>(piece));
        tif->raw_cursor += piece;
        // Where the strip layer moved the cursor back to rewrite rows, the
        // bytes pending beyond it stay counted once.
        RaisePending(tif, pos + piece);
        src += piece;
        n -= static_cast<uint32_t>(piece);
    }
    return 1;
}

} // namespace

// The common cases first, apart from the rest so that they cost little
// more than the copy: a whole row the buffer holds, or has room for behind
// the cursor, with no samples to swap.

namespace {

// Whether count bytes from the cursor lie inside the raw buffer; count is
// positive and 32 bits, so the sum cannot wrap.
inline bool CursorRoomFor(const TIFF *tif, int64_t count) {
    const auto start = reinterpret_cast<uintptr_t>(tif->raw_buffer);
    const auto cursor = reinterpret_cast<uintptr_t>(tif->raw_cursor);
    return start != 0 && cursor >= start &&
           cursor - start + static_cast<uint64_t>(count) <= tif->raw_buffer_size;
}

} // namespace

extern "C" int16_t DumpModeDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    if (count > 0 && count <= tif->raw_count && (tif->flags & TIFF_SWAB) == 0) {
        if (CursorRoomFor(tif, count)) {
            const uint8_t *from = tif->raw_cursor;
            tif->raw_cursor += count;
            tif->raw_count -= static_cast<int32_t>(count);
            std::memcpy(buf, from, static_cast<size_t>(count));
            return 1;
        }
    }
    return DecodeRow(tif, buf, count);
}

extern "C" int16_t DumpModeEncode(TIFF *tif, uint8_t *buf, int64_t count) {
    if (count > 0 && count <= tif->raw_buffer_size && (tif->flags & TIFF_SWAB) == 0) {
        if (CursorRoomFor(tif, count)) {
            uint8_t *into = tif->raw_cursor;
            tif->raw_cursor += count;
            RaisePending(tif, tif->raw_cursor - tif->raw_buffer);
            std::memcpy(into, buf, static_cast<size_t>(count));
            return 1;
        }
    }
    return EncodeRow(tif, buf, count);
}

extern "C" int16_t DumpModeSeek(TIFF *tif, uint32_t rows) {
    const int64_t skip = static_cast<int64_t>(rows) * CodecRowBytes(tif);
    if (tif->flags & TIFF_BEEN_WRITING) return SkipWhileWriting(tif, skip);

    // Read side.  A skip beyond the window of a large strip moves the
    // window to the row skipped to.
    if (skip > tif->raw_count && tif->raw_count >= 0) {
        int32_t got = NextRawWindow(tif, static_cast<uint64_t>(skip));
        if (got < 0) return 0;
        if (got > 0) return 1;
    }
    // A skip past the strip's end leaves raw_count negative, and the next
    // decode reports the shortage.  The cursor stops at the end of the
    // loaded bytes so that it never points outside the buffer.
    int64_t room = tif->raw_count > 0 ? tif->raw_count : 0;
    const int64_t pos = CursorOffset(tif);
    if (pos < 0)
        room = 0;
    else if (room > tif->raw_buffer_size - pos)
        room = tif->raw_buffer_size - pos;
    tif->raw_cursor += skip < room ? skip : room;
    int64_t left = static_cast<int64_t>(tif->raw_count) - skip;
    if (left < INT32_MIN) left = INT32_MIN;
    tif->raw_count = static_cast<int32_t>(left);
    return 1;
}
