// tif_read.cpp - reads scanlines and whole strips: finds the strip, loads it once (a strip larger
// than the raw buffer a window at a time), lets the codec decode.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pavrot.h"
#include "tif_codec.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_strip.h"

namespace {

// Limits of the 16-bit platform on the read road.
constexpr uint32_t kBufferStep = 1024; // the raw buffer grows in these steps
// 63 steps: the largest 16-bit allocation of whole steps.  A larger strip is
// read through a buffer of this size as a window.
constexpr uint32_t kMaxStripBytes = PAVROT_MAX_STRIP_BYTES;
constexpr uint32_t kMaxDecodeBytes =
    PAVROT_MAX_SCANLINE_BYTES; // decode_row takes a signed 16-bit count
constexpr uint16_t kNoStrip = 0xFFFF;

// Strips a file or a host names are checked here before any array is indexed.
bool ReportStripMissing(TIFF *tif, uint32_t strip) {
    const TIFFDirectory *td = &tif->dir;
    if (strip >= td->strip_count) {
        FAIL_WITH(false, tif, PAVROT_ERROR_CALL, tif->name, "%d: Strip out of range, max %d",
                  static_cast<int>(strip), static_cast<int>(td->strip_count));
    }
    FAIL_WITH(false, tif, PAVROT_ERROR_CALL, tif->name,
              "%d: No strip data in the current directory", static_cast<int>(strip));
}

// Both 64-bit arrays hold the strip only when they were made for it, with
// the record's copy beside them.
inline bool StripPresent(TIFF *tif, uint32_t strip) {
    if (strip < tif->dir.strip_count && strip < tif->block_offsets.count &&
        strip < tif->block_byte_counts.count)
        return true;
    return ReportStripMissing(tif, strip);
}

// The module's reads (scanlines, and strips by 16-bit number) go by the
// record, whose 32-bit strip fields cannot say where a block past 4 GB
// lies: such a block is refused there, and read through TIFFReadRows.
bool WithinModuleReach(TIFF *tif, uint32_t strip) {
    if (!tif->far_blocks || !StripPastFourGB(tif, strip)) return true;
    FAIL_WITH(false, tif, PAVROT_ERROR_LIMIT, tif->name,
              "%u: %s ends past 4 GB, beyond the 32-bit strip fields of the record; "
              "TIFFReadRows reads it",
              static_cast<unsigned>(strip), ImageLayoutOf(tif)->tiled ? "Tile" : "Strip");
}

// The same for every block a scanline is made from: its strip, the tiles
// of its tile row, or the strip of each plane its RGB is made from.
bool RowWithinModuleReach(TIFF *tif, const TIFFImageLayout *layout, uint32_t row, uint16_t sample) {
    if (!tif->far_blocks || row >= layout->length) return true;
    const TIFFDirectory *td = &tif->dir;
    if (layout->tiled) {
        if (layout->tile_length == 0) return true;
        const uint64_t plane = td->planar_config == 2 ? sample : 0;
        const uint64_t first = plane * td->strips_per_image +
                               uint64_t{row / layout->tile_length} * layout->tiles_across;
        for (uint64_t t = first; t < first + layout->tiles_across && t < StripArrayLength(tif); ++t)
            if (!WithinModuleReach(tif, static_cast<uint32_t>(t))) return false;
        return true;
    }
    const bool chroma_planes = HoldsChromaBlocks(tif) && td->planar_config == 2;
    const uint16_t first = chroma_planes ? 0 : sample;
    const uint16_t last = chroma_planes ? static_cast<uint16_t>(td->samples_per_pixel - 1) : sample;
    for (uint32_t s = first; s <= last; ++s) {
        const uint64_t strip = LayoutStripOfRow(layout, row, static_cast<uint16_t>(s));
        if (strip < StripArrayLength(tif) && !WithinModuleReach(tif, static_cast<uint32_t>(strip)))
            return false;
    }
    return true;
}

// Strips laid out with other rows per strip than RowsPerStrip now gives
// hold other rows than their numbers would say.
// So do strips whose rows have another size than the fields now make (a
// width, depth or samples set since): a codec would decode them with the
// new width, samples or depth, and hand out other pixels.
bool ReportStripsHoldOtherRows(TIFF *tif, const TIFFImageLayout *layout) {
    if (!layout->strips_hold_rows)
        FAIL_WITH(false, tif, PAVROT_ERROR_CALL, tif->name,
                  "Strips of this directory hold %u rows each, not the %u rows per strip set since",
                  static_cast<unsigned>(tif->array_rows_per_strip),
                  static_cast<unsigned>(tif->dir.rows_per_strip));
    FAIL_WITH(false, tif, PAVROT_ERROR_CALL, tif->name,
              "Rows of this directory's strips hold %llu bytes, not the %llu its fields "
              "make since they were set",
              static_cast<unsigned long long>(tif->array_row_bytes),
              static_cast<unsigned long long>(layout->plane_row_bytes));
}

inline bool StripsHoldTheirRows(TIFF *tif, const TIFFImageLayout *layout) {
    if (layout->strips_hold_rows && layout->strips_hold_row_bytes) return true;
    return ReportStripsHoldOtherRows(tif, layout);
}

// The raw buffer holds the rows of an image being written until they reach
// the file: loading a strip into it would overwrite them, and the
// uncompressed codec would skip rows the way the writer does.  Reading
// waits until the image is written.
bool ReadingAllowed(TIFF *tif) {
    if (tif->flags & TIFF_BEEN_WRITING)
        FAIL_WITH(false, tif, PAVROT_ERROR_CALL, tif->name,
                  "Cannot read image data while it is being written");
    // A directory whose reading failed part way may hold its strips but not
    // what decoding them needs (a colour map, the fields behind the failure):
    // rows from it would be reported as read and be other pixels.
    if (tif->record_incomplete)
        FAIL_WITH(false, tif, PAVROT_ERROR_CALL, tif->name,
                  "Cannot read image data of a directory whose reading failed");
    return true;
}

// scanline_size keeps 16 bits of the row size; a wider row would be handed
// to the codec as a wrong or negative count.
bool ScanlinesFit(TIFF *tif, const TIFFImageLayout *layout) {
    const uint64_t row_bytes64 = layout->plane_row_bytes;
    const auto row_bytes =
        static_cast<uint32_t>(row_bytes64 > UINT32_MAX ? UINT32_MAX : row_bytes64);
    if (row_bytes > kMaxDecodeBytes) {
        FAIL_WITH(false, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Rows of %u bytes are wider than the %u bytes a scanline may hold",
                  static_cast<unsigned>(row_bytes), static_cast<unsigned>(kMaxDecodeBytes));
    }
    // A negative scanline_size is the low 16 bits of a row wider than that,
    // taken when the directory was read: with the fields set narrower
    // since, the check above passes, but the host's buffer holds no row
    // the codec could be given.
    if (layout->scanline_bytes < 0) {
        FAIL_WITH(false, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Rows of this directory are wider than the %u bytes a scanline may hold",
                  static_cast<unsigned>(kMaxDecodeBytes));
    }
    return true;
}

// One seek and one read of count bytes at a file offset; the strip only
// names the place in the message.
int32_t ReadRawAt(TIFF *tif, uint64_t offset, uint32_t strip, uint8_t *buf, uint16_t count,
                  const char *module) {
    if (offset > INT64_MAX ||
        SeekFile(tif->fd, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset)) {
        FAIL_WITH(-1, tif, offset > INT64_MAX ? PAVROT_ERROR_DATA : PAVROT_ERROR_IO, module,
                  "%s: Seek error at scanline %d, strip %d", tif->name, static_cast<int>(tif->row),
                  static_cast<int>(strip));
    }
    if (ReadFileBytes(tif->fd, buf, count) != count) {
        FAIL_WITH(-1, tif, ReadFailureCode(), module, "%s: Read error at scanline %d", tif->name,
                  static_cast<int>(tif->row));
    }
    return count;
}

} // namespace

extern "C" int32_t ReadRawStripData(TIFF *tif, uint32_t strip, uint8_t *buf, uint16_t count,
                                    const char *module) {
    return ReadRawAt(tif, StripOffsetOf(tif, strip), strip, buf, count, module);
}

extern "C" int32_t NextRawWindow(TIFF *tif, uint64_t skip) {
    if (tif->raw_run_left == 0 || tif->raw_buffer == nullptr) return 0;
    // What the buffer still holds behind the cursor, trusted only as far as
    // the buffer reaches.
    const auto start = reinterpret_cast<uintptr_t>(tif->raw_buffer);
    const auto cursor = reinterpret_cast<uintptr_t>(tif->raw_cursor);
    uint32_t used = cursor >= start && cursor - start <= tif->raw_buffer_size
                        ? static_cast<uint32_t>(cursor - start)
                        : tif->raw_buffer_size;
    uint32_t held = tif->raw_count > 0 ? static_cast<uint32_t>(tif->raw_count) : 0;
    if (held > tif->raw_buffer_size - used) held = tif->raw_buffer_size - used;
    const auto keep = static_cast<uint32_t>(skip < held ? held - skip : 0);
    uint64_t pass = skip > held ? skip - held : 0; // bytes of the file passed over
    uint32_t consumed = used + (held - keep);
    if (pass >= tif->raw_run_left) {
        tif->raw_window_start += consumed + keep + tif->raw_run_left;
        tif->raw_run_left = 0;
        tif->raw_cursor = tif->raw_buffer;
        tif->raw_count = 0;
        return 0;
    }
    if (keep >= tif->raw_buffer_size) return 0; // no room to bring anything in
    uint64_t offset = tif->raw_run_next + pass;
    uint64_t left = tif->raw_run_left - pass;
    uint32_t room = tif->raw_buffer_size - keep;
    auto n = static_cast<uint32_t>(left < room ? left : room);
    std::memmove(tif->raw_buffer, tif->raw_buffer + used + (held - keep), keep);
    if (ReadRawAt(tif, offset, CurrentStrip(tif), tif->raw_buffer + keep, static_cast<uint16_t>(n),
                  nullptr) != static_cast<int32_t>(n)) {
        SetCurrentStrip(tif, NO_STRIP);
        tif->raw_run_left = 0;
        tif->raw_count = 0;
        tif->raw_cursor = tif->raw_buffer;
        return -1;
    }
    if (ImageLayoutOf(tif)->reverse_bits)
        ReverseBits(tif->raw_buffer + keep, static_cast<uint16_t>(n));
    tif->raw_window_start += consumed + pass;
    tif->raw_run_next = offset + n;
    tif->raw_run_left = left - n;
    tif->raw_cursor = tif->raw_buffer;
    tif->raw_count = static_cast<int32_t>(keep + n);
    return tif->raw_count;
}

namespace {

// Rows of a block a writer left out, which read as zeros.
int16_t ZeroRows(TIFF *, uint8_t *buf, int64_t count) {
    if (count > 0) memset(buf, 0, static_cast<size_t>(count));
    return 1;
}

// Cloud-optimised writers leave blocks of nothing out of the file, with
// offset and byte count both 0: their rows read as zeros through the same
// row decoder slot every reader calls, which the codec gets back at the
// next block it decodes.  A block of no bytes anywhere else is the codec's
// to refuse.
bool SparseBlock(TIFF *tif, uint64_t offset, uint64_t count) {
    const bool sparse = offset == 0 && count == 0;
    if (sparse && tif->decode_row != ZeroRows) {
        tif->sparse_saved_decode = tif->decode_row;
        tif->decode_row = ZeroRows;
    } else if (!sparse && tif->decode_row == ZeroRows) {
        tif->decode_row = tif->sparse_saved_decode;
        tif->sparse_saved_decode = nullptr;
    }
    return sparse;
}

} // namespace

namespace {

// StartStrip, with the strip's offset and byte count as the caller has them.
int16_t BeginStrip(TIFF *tif, const TIFFImageLayout *layout, uint32_t strip, uint64_t offset,
                   uint64_t n) {
    SetCurrentStrip(tif, strip);
    tif->row = static_cast<int32_t>(LayoutFirstRow(layout, strip));
    tif->raw_cursor = tif->raw_buffer;
    // The bytes loaded from the strip's start: all of them, or its first
    // window when it is larger than the buffer.
    tif->raw_count = static_cast<int32_t>(n < tif->raw_buffer_size ? n : tif->raw_buffer_size);
    if (SparseBlock(tif, offset, n)) return 1;
    if (tif->pre_decode != nullptr && !tif->pre_decode(tif)) {
        // The codec's state for this strip may not exist: make the next
        // request start the strip again rather than decode from it.
        SetCurrentStrip(tif, NO_STRIP);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" int16_t StartStrip(TIFF *tif, const TIFFImageLayout *layout, uint32_t strip) {
    return BeginStrip(tif, layout, strip, StripOffsetOf(tif, strip), StripByteCountOf(tif, strip));
}

extern "C" int16_t FillStrip(TIFF *tif, const TIFFImageLayout *layout, uint32_t strip) {
    if (!StripPresent(tif, strip)) return 0;
    const uint64_t n = StripByteCountOf(tif, strip);
    SetCurrentStrip(tif, NO_STRIP);
    tif->raw_window_start = 0;
    tif->raw_run_left = 0;
    // A strip larger than the largest buffer is loaded a window at a time.
    const auto need = static_cast<uint32_t>(n < kMaxStripBytes ? n : kMaxStripBytes);
    if (need > tif->raw_buffer_size || tif->raw_buffer == nullptr) {
        FarFree(tif->raw_buffer);
        tif->raw_buffer = nullptr;
        tif->raw_buffer_size = (need + kBufferStep - 1) / kBufferStep * kBufferStep;
        tif->raw_buffer =
            static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(tif->raw_buffer_size)));
        if (tif->raw_buffer == nullptr) {
            tif->raw_buffer_size = 0;
            FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, nullptr,
                      "%s: No space for data buffer at scanline %d", tif->name,
                      static_cast<int>(tif->row));
        }
    }
    const auto window = static_cast<uint32_t>(n < tif->raw_buffer_size ? n : tif->raw_buffer_size);
    if (ReadRawStripData(tif, strip, tif->raw_buffer, static_cast<uint16_t>(window), nullptr) !=
        static_cast<int32_t>(window)) {
        return 0;
    }
    if (layout->reverse_bits) ReverseBits(tif->raw_buffer, static_cast<uint16_t>(window));
    const uint64_t offset = StripOffsetOf(tif, strip);
    tif->raw_run_next = offset + window;
    tif->raw_run_left = n - window;
    return BeginStrip(tif, layout, strip, offset, n);
}

namespace {

// Uncompressed stored bytes that are exactly the rows asked for need no
// raw buffer: they can go from the file straight into the host's buffer.  A
// sparse block's stand-in decoder is not this codec, so such a strip takes
// the usual road.
bool StraightFromFile(const TIFF *tif, uint32_t strip, uint64_t bytes, uint64_t row_bytes) {
    return tif->decode_row == DumpModeDecode && tif->pre_decode == nullptr && bytes > 0 &&
           row_bytes > 0 && StripByteCountOf(tif, strip) == bytes;
}

// Reads such a strip into buf with the very seeks and reads that loading it
// into the raw buffer and decoding its rows would make: the first window
// (all of a strip the buffer holds); then, at the row that runs past what
// is in, a window from that row's start; and a row wider than a window goes
// on a window at a time.  So a failure is met at the same place, with the
// same message and the same rows before it in the host's order; bits and
// samples are put right in place as each read lands.  The raw buffer then
// holds no strip, and the handle says so.  A read that fails may leave in
// buf what the file had of the rest of the strip.
bool ReadStraight(TIFF *tif, const TIFFImageLayout *layout, uint32_t strip, uint8_t *buf,
                  uint64_t bytes, uint64_t row_bytes) {
    // The buffer FillStrip would give the strip, which sets the windows.
    const auto need = static_cast<uint32_t>(bytes < kMaxStripBytes ? bytes : kMaxStripBytes);
    const uint64_t window = tif->raw_buffer != nullptr && tif->raw_buffer_size >= need
                                ? tif->raw_buffer_size
                                : (need + kBufferStep - 1) / kBufferStep * kBufferStep;
    const uint64_t offset = StripOffsetOf(tif, strip);
    const auto first_row = static_cast<int32_t>(LayoutFirstRow(layout, strip));
    SetCurrentStrip(tif, NO_STRIP);
    tif->raw_window_start = 0;
    tif->raw_run_left = 0;
    uint64_t end = 0;      // of the bytes read
    uint64_t in_order = 0; // of the bytes whose samples are the host's
    while (end < bytes) {
        const uint64_t from = end / row_bytes * row_bytes; // the row not yet whole
        uint64_t stop = bytes - from < window ? bytes : from + window;
        if (stop <= end) stop = bytes - end < window ? bytes : end + window;
        // Past the first window the codec would be decoding that row.
        if (end > 0) tif->row = first_row + static_cast<int32_t>(from / row_bytes);
        const auto n = static_cast<uint16_t>(stop - end);
        if (ReadRawAt(tif, offset + end, strip, buf + end, n, nullptr) != n) {
            if (end > 0) tif->row++;
            return false;
        }
        if (layout->reverse_bits) ReverseBits(buf + end, n);
        end = stop;
        const uint64_t whole = end == bytes ? bytes : end / row_bytes * row_bytes;
        SwabSamples(tif, buf + in_order, whole - in_order);
        in_order = whole;
    }
    tif->raw_cursor = tif->raw_buffer;
    tif->raw_count = 0;
    tif->row = first_row;
    return true;
}

// The rows of the strip that starts at `row`, when the band from there
// holds all of them and they can be read straight into it; 0 otherwise
// (the row then goes through the codec, which reports what is wrong).
// Only what the scanline road checks before it loads a strip decides.
uint32_t StraightStripRows(TIFF *tif, const TIFFImageLayout *layout, uint32_t row, uint32_t left,
                           uint16_t sample) {
    const TIFFDirectory *td = &tif->dir;
    if (!layout->strips_hold_rows || !layout->strips_hold_row_bytes ||
        layout->block_row_bytes != layout->plane_row_bytes)
        return 0;
    if (td->planar_config == 2 && sample >= td->samples_per_pixel) return 0;
    // Strips past 16-bit numbers only on a wide handle, as on the scanline road.
    const uint64_t strip = LayoutStripOfRow(layout, row, sample);
    if ((!IsWide(tif) && strip >= kNoStrip) || strip >= td->strip_count ||
        strip >= tif->block_offsets.count || strip >= tif->block_byte_counts.count)
        return 0;
    const auto s = static_cast<uint32_t>(strip);
    // A strip the raw buffer holds already is served from there, as ever,
    // without reading it again.
    if (s == CurrentStrip(tif) || LayoutFirstRow(layout, s) != row) return 0;
    const uint32_t n = LayoutRowsInStrip(layout, s);
    if (n == 0 || n > left ||
        !StraightFromFile(tif, s, uint64_t{n} * layout->plane_row_bytes, layout->plane_row_bytes))
        return 0;
    return n;
}

// SeekToRow, inline in the scanline read.
[[gnu::always_inline]] inline int16_t SeekRow(TIFF *tif, const TIFFImageLayout *layout,
                                              uint32_t row, uint16_t sample) {
    if (!layout->scanline_rows && !StripsHoldTheirRows(tif, layout)) return 0;
    if (row >= layout->length) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%d: Row out of range, max %d",
                  static_cast<int>(row), static_cast<int>(layout->length));
    }
    if (tif->dir.planar_config == 2 && sample >= tif->dir.samples_per_pixel) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%d: Sample out of range, max %d", sample,
                  tif->dir.samples_per_pixel);
    }
    // A strip number past 32 bits is past every strip array.
    const uint64_t strip64 = LayoutStripOfRow(layout, row, sample);
    const auto strip = static_cast<uint32_t>(strip64 > UINT32_MAX ? UINT32_MAX : strip64);
    if (!StripPresent(tif, strip)) return 0;
    // The module's current_strip names strips in 16 bits, 0xFFFF being
    // none; a wide handle's strips are numbered in full.
    if (!IsWide(tif) && strip >= kNoStrip) {
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name, "%u: Strip out of range, max %u",
                  static_cast<unsigned>(strip), static_cast<unsigned>(kNoStrip - 1));
    }
    if (strip != CurrentStrip(tif)) {
        if (!FillStrip(tif, layout, strip)) return 0;
    } else if (static_cast<int32_t>(row) < tif->row) {
        // Behind the codec: restart from the bytes already loaded, unless
        // the window of a large strip has moved on from its start.
        if (tif->raw_window_start != 0) {
            if (!FillStrip(tif, layout, strip)) return 0;
        } else if (!StartStrip(tif, layout, strip)) {
            return 0;
        }
    }
    if (static_cast<int32_t>(row) == tif->row) return 1;
    if (tif->seek == nullptr) {
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Compression algorithm does not support random access");
    }
    if (!tif->seek(tif, row - static_cast<uint32_t>(tif->row))) return 0;
    tif->row = row;
    return 1;
}

} // namespace

extern "C" int16_t SeekToRow(TIFF *tif, const TIFFImageLayout *layout, uint32_t row,
                             uint16_t sample) {
    return SeekRow(tif, layout, row, sample);
}

extern "C" int16_t TIFFReadScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample) {
    REFUSE_NULL_HANDLE(tif, -1, "TIFFReadScanline");
    REFUSE_NULL_BUFFER(tif, buf, -1, "TIFFReadScanline");
    // A wide handle's directory beyond the record has no scanlines.
    if (!WithinRecord(tif)) return -1;
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    if (!layout->scanline_rows && !ScanlinesFit(tif, layout)) return -1;
    // Only a directory with a block past 4 GB has a row to check for one.
    if (!ReadingAllowed(tif) ||
        (tif->far_blocks && !RowWithinModuleReach(tif, layout, row, sample)))
        return -1;
    // Subsampled chroma is stored in blocks of pixels, not in rows: the
    // rows are made from them.  The host's buffer holds the scanline the
    // directory was read with, which is an RGB row only if it was read as
    // YCbCr (not made YCbCr by a field set since).
    if (HoldsChromaBlocks(tif)) {
        if (tif->scanline_size < 0 ||
            uint64_t{layout->width} * 3 != static_cast<uint64_t>(tif->scanline_size))
            FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name,
                      "RGB rows of %llu bytes are not the scanlines of %d bytes this directory "
                      "was read with",
                      static_cast<unsigned long long>(uint64_t{layout->width} * 3),
                      static_cast<int>(tif->scanline_size));
        return ReadChromaRow(tif, buf, row);
    }
    if (layout->tiled) return ReadTiledScanline(tif, buf, row, sample);
    // Loading and seeking set none of the fields the layout comes from.
    if (!SeekRow(tif, layout, row, sample)) return -1;
    const auto row_size = static_cast<int16_t>(layout->scanline_bytes);
    int16_t ok = tif->decode_row != nullptr ? tif->decode_row(tif, buf, row_size) : 0;
    tif->row++;
    return ok ? 1 : -1;
}

extern "C" int16_t TIFFReadEncodedStrip(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t size) {
    REFUSE_NULL_HANDLE(tif, -1, "TIFFReadEncodedStrip");
    REFUSE_NULL_BUFFER(tif, buf, -1, "TIFFReadEncodedStrip");
    if (!ReadingAllowed(tif) || !StripPresent(tif, strip) || !WithinModuleReach(tif, strip) ||
        !StripsHoldTheirRows(tif, ImageLayoutOf(tif)))
        return -1;
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    // One tile side alone (set by a host on a striped image, say) gives
    // tiles of no rows or no width: nothing would be decoded, with success.
    if (layout->tiled && (layout->tile_width == 0 || layout->tile_length == 0)) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Cannot read tiles of %u by %u pixels", static_cast<unsigned>(layout->tile_width),
                  static_cast<unsigned>(layout->tile_length));
    }
    // A tile holds TileLength rows of its own width, padding included; both
    // products are worked out in 64 bits, so a size past 32 bits is refused
    // as the size it is.
    const uint64_t strip_size =
        layout->tiled ? layout->tile_bytes
                      : uint64_t{LayoutRowsInStrip(layout, strip)} * layout->block_row_bytes;
    const uint64_t want = size == 0xFFFF || size > strip_size ? strip_size : size;
    if (want > kMaxDecodeBytes || layout->scanline_bytes < 0) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "%d: Strip of %llu decoded bytes is more than %u bytes can be decoded at once",
                  strip, static_cast<unsigned long long>(want),
                  static_cast<unsigned>(kMaxDecodeBytes));
    }
    // Samples wider than a byte are swapped and undifferenced whole: a size
    // that ends inside one is decoded to the sample's end, into a block of
    // the library's, so that its bytes come out as a whole-strip read gives
    // them, and only the bytes asked for are handed out.
    const uint32_t bits = tif->dir.bits_per_sample;
    const uint64_t sample_bytes = bits > 8 && bits % 8 == 0 ? bits / 8 : 1;
    uint64_t whole = (want + sample_bytes - 1) / sample_bytes * sample_bytes;
    if (whole > strip_size) whole = want;
    if (whole == want && StraightFromFile(tif, strip, want, want)) {
        if (!ReadStraight(tif, layout, strip, buf, want, want)) return -1;
        return static_cast<int16_t>(want);
    }
    if (!FillStrip(tif, layout, strip)) return -1;
    uint8_t *into = buf;
    if (whole != want) {
        into = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(whole)));
        if (into == nullptr) {
            SetCurrentStrip(tif, NO_STRIP);
            FAIL_WITH(-1, tif, PAVROT_ERROR_MEMORY, nullptr,
                      "%s: No space for data buffer at scanline %d", tif->name,
                      static_cast<int>(tif->row));
        }
    }
    int16_t ok =
        tif->decode_row != nullptr ? tif->decode_row(tif, into, static_cast<int64_t>(whole)) : 0;
    if (into != buf) {
        if (ok) FarCopy(buf, into, static_cast<uint16_t>(want));
        FarFree(into);
    }
    // The codec now stands past the rows it decoded, not at the strip's
    // first row; a later scanline read must load the strip afresh.
    SetCurrentStrip(tif, NO_STRIP);
    return ok ? static_cast<int16_t>(want) : -1;
}

extern "C" int16_t TIFFReadRawStrip(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t size) {
    REFUSE_NULL_HANDLE(tif, -1, "TIFFReadRawStrip");
    REFUSE_NULL_BUFFER(tif, buf, -1, "TIFFReadRawStrip");
    if (!StripPresent(tif, strip) || !WithinModuleReach(tif, strip)) return -1;
    uint64_t count = StripByteCountOf(tif, strip);
    if (size != 0xFFFF && count > size) count = size;
    // The result is a signed 16-bit count.
    if (count > kMaxDecodeBytes) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "%d: Strip of %llu bytes is more than %u bytes can be read at once", strip,
                  static_cast<unsigned long long>(count), static_cast<unsigned>(kMaxDecodeBytes));
    }
    return static_cast<int16_t>(
        ReadRawStripData(tif, strip, buf, static_cast<uint16_t>(count), nullptr));
}

namespace {

// Rows of a tiled image too wide for the band of tiles that serves
// scanlines (its rows are far-heap blocks): each tile of a tile row is
// decoded row by row through one tile row's buffer, and its part of the
// rows asked for is copied out, so memory stays one tile row whatever the
// image's width.  A band of TileLength rows that starts on a tile row
// decodes each of its tiles once.
int16_t ReadWideTiledRows(TIFF *tif, uint8_t *buf, uint64_t row_bytes, uint32_t row, uint32_t rows,
                          uint16_t sample) {
    const TIFFDirectory *td = &tif->dir;
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    if (layout->tile_width == 0 || layout->tile_length == 0) {
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Cannot read tiles of %u by %u pixels", static_cast<unsigned>(layout->tile_width),
                  static_cast<unsigned>(layout->tile_length));
    }
    uint32_t plane = 0;
    if (td->planar_config == 2) {
        if (sample >= td->samples_per_pixel) {
            FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%d: Sample out of range, max %d",
                      sample, td->samples_per_pixel);
        }
        plane = sample;
    }
    const uint64_t tile_row_bytes = layout->block_row_bytes;
    const uint64_t tile_row_bits = uint64_t{td->bits_per_sample} * layout->tile_width *
                                   (td->planar_config == 1 ? td->samples_per_pixel : 1);
    // A tile that starts inside a byte would need its bits shifted into place.
    if (tile_row_bits % 8 != 0 || tile_row_bytes == 0 || tile_row_bytes > CODEC_MAX_CALL_BYTES) {
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Cannot read tiles of %u pixels with rows of %llu bits",
                  static_cast<unsigned>(layout->tile_width),
                  static_cast<unsigned long long>(tile_row_bits));
    }
    std::vector<uint8_t> tile_row(static_cast<size_t>(tile_row_bytes));
    const uint32_t across = layout->tiles_across;
    const uint32_t end = row + rows;
    for (uint32_t r = row; r < end;) {
        const uint32_t band = r / layout->tile_length;
        const uint32_t first = band * layout->tile_length;
        const uint32_t stop = end - first < layout->tile_length ? end : first + layout->tile_length;
        for (uint32_t col = 0; col < across; col++) {
            const uint64_t tile =
                uint64_t{plane} * td->strips_per_image + uint64_t{band} * across + col;
            if (!IsWide(tif) && tile >= kNoStrip) {
                FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name, "%llu: Tile out of range, max %u",
                          static_cast<unsigned long long>(tile),
                          static_cast<unsigned>(kNoStrip - 1));
            }
            // The layout afresh: the decoding of the tile before may have
            // called a host's handler.
            if (!FillStrip(tif, ImageLayoutOf(tif), static_cast<uint32_t>(tile))) return 0;
            const uint64_t at = uint64_t{col} * tile_row_bytes;
            const uint64_t take = row_bytes - at < tile_row_bytes ? row_bytes - at : tile_row_bytes;
            tif->row = static_cast<int32_t>(first);
            for (uint32_t k = first; k < stop; k++, tif->row++) {
                if (tif->decode_row == nullptr ||
                    !tif->decode_row(tif, tile_row.data(), static_cast<int64_t>(tile_row_bytes)))
                    return 0;
                if (k >= r)
                    std::memcpy(buf + (k - row) * row_bytes + at, tile_row.data(),
                                static_cast<size_t>(take));
            }
        }
        // Bits past a row's last pixel (a tile reaching beyond the image)
        // are 0, as in any row.
        const uint64_t row_bits = layout->plane_row_bits;
        if (row_bits % 8 != 0)
            for (uint32_t k = r; k < stop; k++)
                buf[(k - row) * row_bytes + row_bytes - 1] &=
                    static_cast<uint8_t>(0xFF << (8 - row_bits % 8));
        r = stop;
    }
    // The codec stands inside the last tile: a later read starts a tile afresh.
    SetCurrentStrip(tif, NO_STRIP);
    return 1;
}

} // namespace

extern "C" int16_t TIFFGetStripPlace(TIFF *tif, uint32_t strip, uint64_t *offset,
                                     uint64_t *byte_count) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFGetStripPlace");
    REFUSE_NULL_BUFFER(tif, offset, 0, "TIFFGetStripPlace");
    REFUSE_NULL_BUFFER(tif, byte_count, 0, "TIFFGetStripPlace");
    if (strip >= tif->dir.strip_count) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%u: Strip out of range, max %u", strip,
                  static_cast<unsigned>(tif->dir.strip_count));
    }
    // A strip past the arrays (a directory being written) has no data yet.
    *offset = StripOffsetOf(tif, strip);
    *byte_count = StripByteCountOf(tif, strip);
    return 1;
}

extern "C" int16_t TIFFGetGeometry(TIFF *tif, TIFFGeometry *g) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFGetGeometry");
    REFUSE_NULL_BUFFER(tif, g, 0, "TIFFGetGeometry");
    const TIFFDirectory *td = &tif->dir;
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    *g = TIFFGeometry{};
    g->width = layout->width;
    g->length = layout->length;
    g->samples_per_pixel = td->samples_per_pixel;
    g->bits_per_sample = td->bits_per_sample;
    g->sample_format = SampleFormatOf(tif);
    g->planar_config = td->planar_config;
    g->planes = static_cast<uint16_t>(layout->planes);
    g->compression = td->compression;
    g->tiled = layout->tiled;
    g->beyond_record = BeyondRecord(tif) ? 1 : 0;
    g->row_bytes = layout->plane_row_bytes;
    g->pixel_row_bytes = layout->pixel_row_bytes;
    g->rows_per_strip = layout->tiled ? layout->tile_length
                        : layout->rows_per_strip == 0xFFFFFFFFu && layout->length != 0
                            ? layout->length
                            : layout->rows_per_strip;
    g->strips_per_plane = td->strips_per_image;
    g->strip_count = td->strip_count;
    g->tile_width = layout->tile_width;
    g->tile_length = layout->tile_length;
    // YCbCr read as RGB comes in rows of every sample from plane 0.
    if (HoldsChromaBlocks(tif)) {
        g->planes = 1;
        g->row_bytes = uint64_t{layout->width} * 3;
        g->pixel_row_bytes = g->row_bytes;
    }
    return 1;
}

extern "C" int16_t TIFFReadRows(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t row, uint32_t rows,
                                uint16_t sample) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFReadRows");
    REFUSE_NULL_BUFFER(tif, buf, 0, "TIFFReadRows");
    if (!ReadingAllowed(tif)) return 0;
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    const bool chroma = HoldsChromaBlocks(tif) != 0;
    // Subsampled YCbCr comes out as RGB rows of three bytes a pixel.
    const uint64_t row_bytes = chroma ? uint64_t{layout->width} * 3 : layout->plane_row_bytes;
    const uint32_t length = layout->length;
    if (rows == 0) return 1;
    if (row >= length || rows > length - row || row + (rows - 1) > PAVROT_MAX_WIDE_ROW) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%u: Row out of range, max %u",
                  static_cast<unsigned>(uint64_t{row} + rows - 1), static_cast<unsigned>(length));
    }
    if (row_bytes > CODEC_MAX_CALL_BYTES) {
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Rows of %llu bytes are more than the %lu a row may hold",
                  static_cast<unsigned long long>(row_bytes),
                  static_cast<unsigned long>(CODEC_MAX_CALL_BYTES));
    }
    if (buf == nullptr || size / rows < row_bytes) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "Buffer of %llu bytes is too small for %lu rows of %llu bytes",
                  static_cast<unsigned long long>(size), static_cast<unsigned long>(rows),
                  static_cast<unsigned long long>(row_bytes));
    }
    if (chroma) {
        for (uint32_t i = 0; i < rows; i++)
            if (ReadChromaRow(tif, buf + i * row_bytes, row + i) != 1) return 0;
        return 1;
    }
    if (layout->tiled) {
        // Rows of the module's scanline size come from its band of tiles;
        // wider ones straight from the tiles.
        if (BeyondRecord(tif) || layout->scanline_bytes < 0 ||
            static_cast<uint64_t>(layout->scanline_bytes) != row_bytes)
            return ReadWideTiledRows(tif, buf, row_bytes, row, rows, sample);
        for (uint32_t i = 0; i < rows; i++)
            if (ReadTiledScanline(tif, buf + i * row_bytes, static_cast<uint16_t>(row + i),
                                  sample) != 1)
                return 0;
        return 1;
    }
    for (uint32_t i = 0; i < rows;) {
        // The row before may have changed what the layout comes from.
        const TIFFImageLayout *now = ImageLayoutOf(tif);
        // A band that holds a whole uncompressed strip takes it from the
        // file in place; it is left standing past the strip's rows, as the
        // codec would have left it.
        const uint32_t whole = StraightStripRows(tif, now, row + i, rows - i, sample);
        if (whole != 0) {
            const auto strip = static_cast<uint32_t>(LayoutStripOfRow(now, row + i, sample));
            if (!ReadStraight(tif, now, strip, buf + i * row_bytes, uint64_t{whole} * row_bytes,
                              row_bytes))
                return 0;
            tif->row += static_cast<int32_t>(whole);
            i += whole;
            continue;
        }
        if (!SeekToRow(tif, now, row + i, sample)) return 0;
        const int16_t ok =
            tif->decode_row != nullptr
                ? tif->decode_row(tif, buf + i * row_bytes, static_cast<int64_t>(row_bytes))
                : 0;
        tif->row++;
        if (!ok) return 0;
        i++;
    }
    return 1;
}

extern "C" int16_t TIFFReadBlock(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t block) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFReadBlock");
    REFUSE_NULL_BUFFER(tif, buf, 0, "TIFFReadBlock");
    if (!ReadingAllowed(tif)) return 0;
    const TIFFDirectory *td = &tif->dir;
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    const bool tiled = layout->tiled != 0;
    const char *kind = tiled ? "Tile" : "Strip";
    if (block >= td->strip_count) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%u: %s out of range, max %u", block, kind,
                  static_cast<unsigned>(td->strip_count));
    }
    if (!StripPresent(tif, block) || !StripsHoldTheirRows(tif, layout)) return 0;
    // The module's current_strip names blocks in 16 bits, 0xFFFF being none.
    if (!IsWide(tif) && block >= kNoStrip) {
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name, "%u: %s out of range, max %u", block, kind,
                  static_cast<unsigned>(kNoStrip - 1));
    }
    if (tiled && (layout->tile_width == 0 || layout->tile_length == 0)) {
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Cannot read tiles of %u by %u pixels", static_cast<unsigned>(layout->tile_width),
                  static_cast<unsigned>(layout->tile_length));
    }
    const bool chroma = HoldsChromaBlocks(tif) != 0;
    // Subsampled YCbCr is read as RGB rows made from plane 0's strip and,
    // stored in planes, the chroma strips beside it: those have no rows of
    // their own to give.
    if (chroma && td->planar_config == 2 && block >= td->strips_per_image) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "%u: Strip holds chroma samples, read as RGB with strip %u", block,
                  static_cast<unsigned>(block % td->strips_per_image));
    }
    // A tile is TileLength rows of its own width as stored, padding and
    // all; a strip is its rows of the image, as TIFFReadRows gives them.
    uint32_t first;
    uint32_t rows;
    uint64_t row_bytes;
    if (tiled) {
        const uint32_t in_plane = block % td->strips_per_image;
        first =
            static_cast<uint32_t>(uint64_t{in_plane / layout->tiles_across} * layout->tile_length);
        rows = layout->tile_length;
        row_bytes = layout->block_row_bytes;
    } else {
        first = LayoutFirstRow(layout, block);
        rows = LayoutRowsInStrip(layout, block);
        row_bytes = chroma ? uint64_t{layout->width} * 3 : layout->plane_row_bytes;
    }
    if (row_bytes > CODEC_MAX_CALL_BYTES) {
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Rows of %llu bytes are more than the %lu a row may hold",
                  static_cast<unsigned long long>(row_bytes),
                  static_cast<unsigned long>(CODEC_MAX_CALL_BYTES));
    }
    if (rows != 0 && size / rows < row_bytes) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "Buffer of %llu bytes is too small for %lu rows of %llu bytes",
                  static_cast<unsigned long long>(size), static_cast<unsigned long>(rows),
                  static_cast<unsigned long long>(row_bytes));
    }
    if (rows == 0 || row_bytes == 0) return 1;
    if (chroma) {
        for (uint32_t i = 0; i < rows; i++)
            if (ReadChromaRow(tif, buf + i * row_bytes, first + i) != 1) return 0;
        return 1;
    }
    // An uncompressed strip goes from the file straight into buf, with the
    // reads and messages of TIFFReadRows taking it so.
    if (!tiled && layout->block_row_bytes == layout->plane_row_bytes &&
        StraightFromFile(tif, block, uint64_t{rows} * row_bytes, row_bytes))
        return ReadStraight(tif, layout, block, buf, uint64_t{rows} * row_bytes, row_bytes) ? 1 : 0;
    // The rows one after another, each decoded as the scanline and tile
    // band reads decode it, so a damaged block fails with their message.
    if (!FillStrip(tif, layout, block)) return 0;
    tif->row = static_cast<int32_t>(first);
    for (uint32_t i = 0; i < rows; i++, tif->row++) {
        if (tif->decode_row == nullptr ||
            !tif->decode_row(tif, buf + i * row_bytes, static_cast<int64_t>(row_bytes))) {
            SetCurrentStrip(tif, NO_STRIP);
            return 0;
        }
    }
    // The codec stands past the block's rows: a later read starts afresh.
    SetCurrentStrip(tif, NO_STRIP);
    return 1;
}
