// tif_write.cpp - writing image data: scanlines and whole strips appended to the file.
#include <cstdint>

#include "pavrot.h"
#include "tif_codec.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_strip.h"

namespace {

// Limits of the write side, all from the 16-bit sizes of the platform.
// The strip arrays are single heap blocks of 4 bytes per strip, but on a
// wide handle, whose arrays are held in pieces.
uint32_t MaxStripsOf(const TIFF *tif) {
    return IsWide(tif) ? PAVROT_MAX_WIDE_BLOCKS : PAVROT_MAX_STRIPS;
}
// The raw buffer holds at least this much, and at least one scanline.
constexpr uint32_t kOutputBufferMin = 8192;
// And a whole strip where the far heap allows, so that a strip reaches the
// file in one write: at most this much (a far-heap block, and less than the
// platform's largest transfer).
constexpr uint32_t kOutputBufferMax = 65504;
static_assert(kOutputBufferMax <= FAR_HEAP_MAX, "the raw buffer is one far-heap block");
// Codecs take signed 16-bit byte counts, and the strip writers return the
// count as a signed 16-bit result, so one call moves at most this much.
constexpr uint32_t kMaxCallBytes = PAVROT_MAX_SCANLINE_BYTES;
// image_length is 16 bits: the last row that can exist.
constexpr uint32_t kMaxRow = 65534;
constexpr uint32_t kWholeImage = 0xFFFFFFFFu;

// Strips that one sample plane takes while it is written: what its length
// makes, and one for an image still empty, so that its first rows have a
// strip to go to.
uint32_t StripsToWrite(const TIFFImageLayout *layout) {
    const uint64_t strips = layout->strips_per_plane;
    if (strips == 0) return 1;
    return strips > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(strips);
}

// The last row an image can have: image_length is 16 bits; on a wide
// handle, rows are numbered as far as the handle's signed row goes.
uint32_t LastRow(const TIFF *tif) {
    return IsWide(tif) ? PAVROT_MAX_WIDE_ROW : kMaxRow;
}

// The first row of a strip, kept to the rows an image can have.
int32_t FirstRowToWrite(const TIFF *tif, const TIFFImageLayout *layout, uint32_t strip) {
    const uint32_t row = LayoutFirstRow(layout, strip);
    return static_cast<int32_t>(row > LastRow(tif) ? LastRow(tif) : row);
}

void SetLength(TIFF *tif, uint32_t length) {
    if (IsWide(tif))
        SetImageDimension(tif, TIFFTAG_IMAGELENGTH, length);
    else
        tif->dir.image_length = static_cast<uint16_t>(length);
}

int16_t ScanlineTooLong(TIFF *tif, const char *module, uint32_t scanline) {
    FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, module,
              "%s: Scanline of %lu bytes is too long to write, at most %lu", tif->name,
              static_cast<unsigned long>(scanline), static_cast<unsigned long>(kMaxCallBytes));
}

bool AnyStripWritten(const TIFF *tif) {
    if (!HasStripArrays(tif)) return false;
    for (uint32_t i = 0; i < tif->dir.strip_count; i++)
        if (StripOffsetOf(tif, i) != 0) return true;
    return false;
}

// Whole-strip writes and scanline writes keep different bookkeeping (the
// scanline side owns the raw buffer and the codec stream between calls), so
// one image is written one way only.  A scanline write leaves `row` set.
int16_t RefuseMixedWrites(TIFF *tif) {
    FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, nullptr,
              "%s: Cannot mix scanline and whole-strip writes in one image", tif->name);
}

// What both whole-strip writers check before they touch the strip.
bool StripWriteAllowed(TIFF *tif, uint16_t strip, uint16_t cc) {
    const TIFFDirectory *td = &tif->dir;
    if (!WriteSetup(tif, nullptr)) return false;
    if (tif->row != -1) {
        RefuseMixedWrites(tif);
        return false;
    }
    if (strip >= td->strip_count)
        FAIL_WITH(false, tif, PAVROT_ERROR_CALL, nullptr, "%s: Strip %d out of range, max %d",
                  tif->name, static_cast<int>(strip), static_cast<int>(td->strip_count));
    if (cc > kMaxCallBytes)
        FAIL_WITH(false, tif, PAVROT_ERROR_LIMIT, nullptr,
                  "%s: Strip of %d bytes is too long to write, at most %d", tif->name,
                  static_cast<int>(cc), static_cast<int>(kMaxCallBytes));
    return true;
}

// A strip gets a buffer of its rows' size, so that an uncompressed strip
// (and most encoded ones) reaches the file in one write; an image whose
// strips are not known yet, still growing, gets the largest buffer.  Never
// less than kOutputBufferMin or one scanline.
uint32_t OutputBufferSize(const TIFFImageLayout *layout, uint32_t scanline) {
    // A wide handle's row may be larger than any buffer: the encoders then
    // flush within the row.
    uint32_t least = scanline < kOutputBufferMin ? kOutputBufferMin : scanline;
    if (least > kOutputBufferMax) least = kOutputBufferMax;
    uint64_t rows = layout->rows_per_strip == kWholeImage ? layout->length : layout->rows_per_strip;
    if (layout->length != 0 && rows > layout->length) rows = layout->length;
    uint64_t want = rows == 0 ? kOutputBufferMax : rows * scanline;
    if (want > kOutputBufferMax) want = kOutputBufferMax;
    return want < least ? least : static_cast<uint32_t>(want);
}

} // namespace

namespace {

// WriteSetup past its first checks: the image's first write.
int16_t FirstWriteSetup(TIFF *tif, const char *module);

// WriteSetup's checks, inline on the row path: the first ones stand for
// every write.
inline int16_t SetUpForWriting(TIFF *tif, const char *module) {
    if (tif->mode == 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, module, "%s: File not open for writing", tif->name);
    // A directory that was read from the file has its strips there already;
    // adding to them would overwrite whatever follows them.  One whose
    // reading failed is not written at all.
    if (tif->record_offset != 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, module,
                  "%s: Cannot write image data for a directory already in the file", tif->name);
    if (tif->record_incomplete)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, module,
                  "%s: Cannot write image data for a directory whose reading failed", tif->name);
    if (IsTiled(tif))
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, module,
                  "%s: Cannot write image data for a tiled image", tif->name);
    if (tif->flags & TIFF_BEEN_WRITING) return 1;
    return FirstWriteSetup(tif, module);
}

int16_t FirstWriteSetup(TIFF *tif, const char *module) {
    TIFFDirectory *td = &tif->dir;
    if (!TIFFFieldSet(td, FIELD_IMAGE_DIMENSIONS))
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, module,
                  "%s: Must set \"ImageWidth\" before writing data", tif->name);
    if (!TIFFFieldSet(td, FIELD_PLANAR_CONFIG))
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, module,
                  "%s: Must set \"PlanarConfiguration\" before writing data", tif->name);
    if (td->rows_per_strip == 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, module, "%s: RowsPerStrip of 0 cannot be written",
                  tif->name);

    if (!HasStripArrays(tif)) {
        FreeStripArrays(tif);
        td->strip_count = 0;
        const TIFFImageLayout *layout = ImageLayoutOf(tif);
        const uint32_t per_plane = StripsToWrite(layout);
        const uint64_t count64 = uint64_t{per_plane} * layout->planes;
        const auto count = static_cast<uint32_t>(count64 > UINT32_MAX ? UINT32_MAX : count64);
        if (count > MaxStripsOf(tif))
            FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, module, "%s: Too many strips (%lu), at most %lu",
                      tif->name, static_cast<unsigned long>(count),
                      static_cast<unsigned long>(MaxStripsOf(tif)));
        if (!MakeStripArrays(tif, count))
            FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, module, "%s: No space for strip arrays",
                      tif->name);
        td->strips_per_image = per_plane;
        td->strip_count = count;
        tif->array_rows_per_strip = td->rows_per_strip;
        MarkLayoutStale(tif);
        TIFFSetFieldBit(td, FIELD_STRIP_OFFSETS);
        TIFFSetFieldBit(td, FIELD_STRIP_BYTE_COUNTS);
    }
    // The output buffer is set up afresh for this image, whatever an earlier
    // one or a reading handle left: its size follows this image's rows.
    tif->flags = static_cast<uint16_t>((tif->flags | TIFF_BEEN_WRITING) & ~TIFF_BUFFER_READY);
    return 1;
}

} // namespace

extern "C" int16_t WriteSetup(TIFF *tif, const char *module) {
    return SetUpForWriting(tif, module);
}

extern "C" int16_t OutputBufferSetup(TIFF *tif, const char *module) {
    uint32_t scanline = ScanlineSize(tif);
    if (scanline > kMaxCallBytes && !IsWide(tif)) return ScanlineTooLong(tif, module, scanline);
    tif->scanline_size = RecordScanlineSize(tif);
    uint32_t size = OutputBufferSize(ImageLayoutOf(tif), scanline);
    // A buffer left over from reading is replaced, not leaked.
    FarFree(tif->raw_buffer);
    tif->raw_buffer_size = 0;
    tif->raw_buffer = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(size)));
    tif->raw_cursor = tif->raw_buffer;
    tif->raw_count = 0;
    // Nothing of a strip being read is left to bring into the buffer.
    tif->raw_run_left = 0;
    tif->raw_window_start = 0;
    if (tif->raw_buffer == nullptr)
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, module, "%s: No space for output buffer", tif->name);
    tif->raw_buffer_size = size;
    return 1;
}

namespace {

int16_t EnsureOutputBuffer(TIFF *tif) {
    if ((tif->flags & TIFF_BUFFER_READY) && tif->raw_buffer != nullptr) return 1;
    if (!OutputBufferSetup(tif, nullptr)) return 0;
    tif->flags |= TIFF_BUFFER_READY;
    return 1;
}

} // namespace

extern "C" int16_t GrowStripArrays(TIFF *tif, uint32_t delta, const char *module) {
    TIFFDirectory *td = &tif->dir;
    const uint64_t count = uint64_t{td->strip_count} + delta;
    if (count > MaxStripsOf(tif)) {
        td->strip_count = 0;
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, module, "%s: Too many strips (%llu), at most %lu",
                  tif->name, static_cast<unsigned long long>(count),
                  static_cast<unsigned long>(MaxStripsOf(tif)));
    }
    // A failed reallocation keeps its block, so both arrays stay owned by the
    // directory whatever happens; strip_count 0 then says that neither holds
    // anything usable.
    if (!ResizeStripArrays(tif, static_cast<uint32_t>(count))) {
        td->strip_count = 0;
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, module, "%s: No space to expand strip arrays",
                  tif->name);
    }
    td->strip_count = static_cast<uint32_t>(count);
    return 1;
}

extern "C" int16_t WithinFileLimit(TIFF *tif, uint64_t end) {
    if (end <= CLASSIC_FILE_LIMIT) return 1;
    // A BigTIFF file's offsets are 64-bit; file positions are signed.
    if (tif->header.version == 43) {
        if (end <= INT64_MAX) return 1;
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "Cannot write past 2^63 bytes, the most a file position reaches");
    }
    FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
              "Cannot write past 4 GB, the most a classic TIFF file's 32-bit offsets reach");
}

namespace {

// A strip whose bytes did not reach the file keeps its image from being
// linked (the directory writer's check): 0, the failure result.
int16_t StripFailed(TIFF *tif) {
    tif->strip_write_failed = 1;
    return 0;
}

} // namespace

namespace {

// current_offset is the handle's 32-bit note of where the file ends while
// strips are appended (0: not known).  An end it cannot hold is noted as
// not known, so that the next append asks the file.
uint32_t EndNote(uint64_t end) {
    return end < CLASSIC_FILE_LIMIT ? static_cast<uint32_t>(end) : 0;
}

} // namespace

extern "C" int16_t AppendToStrip(TIFF *tif, uint32_t strip, const uint8_t *data, uint32_t cc) {
    TIFFDirectory *td = &tif->dir;
    if (strip >= td->strip_count || !HasStripArrays(tif) || strip >= StripArrayLength(tif))
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, nullptr, "%s: Strip %d out of range, max %d",
                  tif->name, static_cast<int>(strip), static_cast<int>(td->strip_count));
    uint64_t offset = StripOffsetOf(tif, strip);
    uint64_t count = StripByteCountOf(tif, strip);
    const uint64_t strip_end = offset + count;

    if (offset == 0) {
        // A new strip goes at the end of the file.  While current_offset is
        // set, it is that end (appends only ever add there, and a directory
        // write clears it): a move to it is one call, where asking the file
        // for its end takes two.
        int64_t end = tif->current_offset != 0 ? SeekFile(tif->fd, tif->current_offset, 0)
                                               : SeekFile(tif->fd, 0, 2);
        if (end < 0)
            FAIL_WITH(StripFailed(tif), tif, PAVROT_ERROR_IO, nullptr,
                      "%s: Seek error at scanline %d", tif->name, static_cast<int>(tif->row));
        // Checked before the strip takes the place, so that the strip stays
        // without data; its first byte needs an offset even when it gets
        // none yet.
        if (!WithinFileLimit(tif, static_cast<uint64_t>(end) + (cc > 0 ? cc : 1)))
            return StripFailed(tif);
        offset = static_cast<uint64_t>(end);
        SetStripOffset(tif, strip, offset);
        // A strip without an offset has no bytes as a rule: its count needs
        // setting only where it says otherwise.
        if (count != 0) SetStripByteCount(tif, strip, 0);
        count = 0;
        tif->current_offset = EndNote(offset);
    } else if (tif->current_offset == 0 || strip_end != tif->current_offset) {
        // A strip with data can only grow where its data end, and only when
        // nothing has been written behind them since.
        int64_t end = SeekFile(tif->fd, 0, 2);
        if (end < 0)
            FAIL_WITH(StripFailed(tif), tif, PAVROT_ERROR_IO, nullptr,
                      "%s: Seek error at scanline %d", tif->name, static_cast<int>(tif->row));
        if (static_cast<uint64_t>(end) != strip_end)
            FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, nullptr,
                      "%s: Cannot add to strip %d, other data follow it in the file", tif->name,
                      static_cast<int>(strip));
        // At the limit itself this is 0, an end not known; the check below
        // refuses any byte more.
        tif->current_offset = EndNote(static_cast<uint64_t>(end));
    } else if (SeekFile(tif->fd, static_cast<int64_t>(strip_end), 0) !=
               static_cast<int64_t>(strip_end)) {
        // current_offset says that the file ends with this strip's data, not
        // that the file position is still there: looking up the directory
        // chain before a directory write moves it.
        FAIL_WITH(StripFailed(tif), tif, PAVROT_ERROR_IO, nullptr, "%s: Seek error at scanline %d",
                  tif->name, static_cast<int>(tif->row));
    }
    // Every branch leaves the file at the strip's end.
    if (!WithinFileLimit(tif, offset + count + cc)) return StripFailed(tif);

    if (WriteFileBytes(tif->fd, data, static_cast<int32_t>(cc)) != static_cast<int32_t>(cc)) {
        // Part of the bytes may have reached the file: the position is
        // unknown now, and a strip that got nothing has no place yet.
        tif->current_offset = 0;
        if (count == 0) SetStripOffset(tif, strip, 0);
        FAIL_WITH(StripFailed(tif), tif, PAVROT_ERROR_IO, nullptr, "%s: Write error at scanline %d",
                  tif->name, static_cast<int>(tif->row));
    }
    // A file that now reaches the limit exactly has no next offset: 0, as
    // for an end not known, and the next write asks the file and is refused.
    tif->current_offset = EndNote(offset + count + cc);
    SetStripByteCount(tif, strip, count + cc);
    return 1;
}

namespace {

// FlushRawBuffer with the handle's layout as the caller has it.
int16_t FlushRawBytes(TIFF *tif, const TIFFImageLayout *layout) {
    if (tif->raw_count <= 0) return 1;
    if (tif->raw_buffer == nullptr || static_cast<uint32_t>(tif->raw_count) > tif->raw_buffer_size)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, nullptr, "%s: Write error at scanline %d", tif->name,
                  static_cast<int>(tif->row));
    if (layout->reverse_bits) ReverseBits(tif->raw_buffer, static_cast<uint16_t>(tif->raw_count));
    if (!AppendToStrip(tif, CurrentStrip(tif), tif->raw_buffer,
                       static_cast<uint32_t>(tif->raw_count)))
        return 0;
    tif->raw_count = 0;
    tif->raw_cursor = tif->raw_buffer;
    return 1;
}

// TIFFFlushData with the layout as the caller has it; a codec's end of the
// strip may set fields, so the layout is fetched afresh after one.
int16_t FlushStrip(TIFF *tif, const TIFFImageLayout *layout) {
    if (!(tif->flags & TIFF_BEEN_WRITING)) return 0;
    if (tif->post_encode != nullptr) {
        if (!tif->post_encode(tif)) return StripFailed(tif);
        layout = ImageLayoutOf(tif);
    }
    return FlushRawBytes(tif, layout);
}

} // namespace

extern "C" int16_t FlushRawBuffer(TIFF *tif) {
    return FlushRawBytes(tif, ImageLayoutOf(tif));
}

extern "C" int16_t TIFFFlushData(TIFF *tif) {
    return FlushStrip(tif, ImageLayoutOf(tif));
}

namespace {

// Brings the strip and the codec to `row` of `sample`, making the image
// longer for a row past its end; 1, or -1 reported.  `layout` is the
// handle's, as fetched at the start of the call.
[[gnu::always_inline]] inline int16_t PlaceRow(TIFF *tif, const TIFFImageLayout *layout,
                                               uint32_t row, uint16_t sample) {
    TIFFDirectory *td = &tif->dir;
    bool grew = false;
    // Set once the strip arrays grow: the layout fetched before is stale.
    bool arrays_grew = false;
    if (row >= layout->length) {
        if (td->planar_config == 2) {
            FAIL_WITH(-1, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                      "Can not change \"ImageLength\" when using separate planes");
        }
        if (row > LastRow(tif))
            FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, nullptr, "%s: Row %d out of range, max %d",
                      tif->name, static_cast<int>(row), static_cast<int>(LastRow(tif)));
        SetLength(tif, row + 1);
        grew = true;
        // The longer image is another layout.
        layout = ImageLayoutOf(tif);
    }

    if (td->planar_config == 2 && sample >= td->samples_per_pixel) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name, "%d: Sample out of range, max %d",
                  static_cast<int>(sample), static_cast<int>(td->samples_per_pixel));
    }
    const uint64_t strip64 = LayoutStripOfRow(layout, row, sample);
    // Strips are 16-bit numbers; the count check below refuses what lies
    // past them.
    const auto strip = static_cast<uint32_t>(strip64 > UINT32_MAX ? UINT32_MAX : strip64);
    // Grow before switching strips, so that current_strip always names a
    // strip the arrays hold.  Rows may skip whole strips, so grow by as many
    // as it takes.
    if (strip >= td->strip_count) {
        if (strip + 1 - td->strip_count > MaxStripsOf(tif))
            FAIL_WITH(-1, tif, PAVROT_ERROR_LIMIT, nullptr,
                      "%s: Too many strips (%lu), at most %lu", tif->name,
                      static_cast<unsigned long>(strip) + 1,
                      static_cast<unsigned long>(MaxStripsOf(tif)));
        if (!GrowStripArrays(tif, strip + 1 - td->strip_count, nullptr)) return -1;
        arrays_grew = true;
    }

    if (strip != CurrentStrip(tif)) {
        if (arrays_grew) layout = ImageLayoutOf(tif);
        if (tif->raw_count > 0 && !FlushStrip(tif, layout)) return -1;
        SetCurrentStrip(tif, strip);
        if (grew && strip >= td->strips_per_image)
            td->strips_per_image = StripsToWrite(ImageLayoutOf(tif));
        // The flush (a codec's end of a strip) and a longer image may have
        // changed what the layout comes from.
        if (grew || tif->post_encode != nullptr) layout = ImageLayoutOf(tif);
        tif->row = FirstRowToWrite(tif, layout, strip);
        // An encoder that refuses the image leaves its strip unwritten.
        if (tif->pre_encode != nullptr && !tif->pre_encode(tif)) {
            StripFailed(tif);
            return -1;
        }
    }

    if (static_cast<int32_t>(row) != tif->row) {
        if (tif->seek == nullptr) {
            FAIL_WITH(-1, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                      "Compression algorithm does not support random access");
        }
        const int32_t row_before = tif->row;
        uint8_t *const cursor_before = tif->raw_cursor;
        if (static_cast<int32_t>(row) < tif->row) {
            // Going back rewrites rows in the raw buffer, which holds the
            // strip from its first row only while none of it has reached
            // the file; rows already written stay as they are.
            if (StripByteCountOf(tif, strip) != 0)
                FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, nullptr,
                          "%s: Rows of a strip must be written in order (row %d, expected %d)",
                          tif->name, static_cast<int>(row), static_cast<int>(tif->row));
            tif->row = FirstRowToWrite(tif, ImageLayoutOf(tif), strip);
            tif->raw_cursor = tif->raw_buffer;
        }
        // The codec skips the rows in between; rows never written read
        // back as zeros.
        if (!tif->seek(tif, row - static_cast<uint32_t>(tif->row))) {
            // A codec that refuses to skip (the fax encoders code each row
            // against the one above it) leaves the strip where it stood, so
            // that the rows in order still go in.
            tif->row = row_before;
            tif->raw_cursor = cursor_before;
            return -1;
        }
        tif->row = static_cast<int32_t>(row);
    }
    return 1;
}

// One row of `bytes` bytes through the codec, its strip and place found
// first.  A row that cannot be placed (a codec that cannot skip to it, a
// strip that cannot be flushed) leaves the image as long as it was: its
// directory must not promise rows that were never written.  Strip arrays
// that a failure left unusable (no strips) stay so.  `layout` is fetched
// by the caller once the image is set up for writing: a row asks for it
// once, not at every step.
[[gnu::always_inline]] inline int16_t WriteRowAt(TIFF *tif, const TIFFImageLayout *layout,
                                                 uint8_t *buf, int64_t bytes, uint32_t row,
                                                 uint16_t sample) {
    TIFFDirectory *td = &tif->dir;
    const uint32_t length = layout->length;
    const uint32_t strips = td->strip_count;
    const uint32_t per_image = td->strips_per_image;
    if (PlaceRow(tif, layout, row, sample) != 1) {
        if (ImageLayoutOf(tif)->length != length) {
            SetLength(tif, length);
            td->strips_per_image = per_image;
            if (td->strip_count > strips) td->strip_count = strips;
        }
        return -1;
    }
    int16_t result = tif->encode_row(tif, buf, bytes);
    if (result <= 0) StripFailed(tif);
    tif->row++;
    return result;
}

// The write operations' common start: the image set up for writing, not
// already written the other way, and the output buffer made.
[[gnu::always_inline]] inline bool RowWriteReady(TIFF *tif) {
    if (!SetUpForWriting(tif, nullptr)) return false;
    if (tif->row == -1 && AnyStripWritten(tif)) {
        RefuseMixedWrites(tif);
        return false;
    }
    return EnsureOutputBuffer(tif) != 0;
}

} // namespace

extern "C" int16_t TIFFWriteScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample) {
    REFUSE_NULL_HANDLE(tif, -1, "TIFFWriteScanline");
    REFUSE_NULL_BUFFER(tif, buf, -1, "TIFFWriteScanline");
    // A wide handle's directory may be beyond what scanlines can write.
    if (!WithinRecord(tif)) return -1;
    if (IsWide(tif) && ScanlineSize(tif) > kMaxCallBytes) {
        ScanlineTooLong(tif, nullptr, ScanlineSize(tif));
        return -1;
    }
    if (!RowWriteReady(tif)) return -1;
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    return WriteRowAt(tif, layout, buf, layout->scanline_bytes, row, sample);
}

extern "C" int16_t TIFFWriteRows(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t row,
                                 uint32_t rows, uint16_t sample) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFWriteRows");
    REFUSE_NULL_BUFFER(tif, buf, 0, "TIFFWriteRows");
    if (!RowWriteReady(tif)) return 0;
    const uint64_t row_bytes = ImageLayoutOf(tif)->plane_row_bytes;
    if (rows == 0) return 1;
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
    if (row > LastRow(tif) || rows - 1 > LastRow(tif) - row) {
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, nullptr, "%s: Row %u out of range, max %u", tif->name,
                  static_cast<unsigned>(uint64_t{row} + rows - 1),
                  static_cast<unsigned>(LastRow(tif)));
    }
    // Each row may make the image longer: its layout is fetched afresh.
    for (uint32_t i = 0; i < rows; i++)
        if (WriteRowAt(tif, ImageLayoutOf(tif), buf + i * row_bytes,
                       static_cast<int64_t>(row_bytes), row + i, sample) != 1)
            return 0;
    return 1;
}

extern "C" int16_t TIFFWriteEncodedStrip(TIFF *tif, uint16_t strip, uint8_t *data, uint16_t cc) {
    REFUSE_NULL_HANDLE(tif, -1, "TIFFWriteEncodedStrip");
    REFUSE_NULL_BUFFER(tif, data, -1, "TIFFWriteEncodedStrip");
    if (!StripWriteAllowed(tif, strip, cc)) return -1;
    if (!EnsureOutputBuffer(tif)) return -1;
    // The strip goes to the codec row by row, as scanline writes would give
    // it: PackBits runs must not cross rows for the rows to read back, and
    // the uncompressed codec needs each piece to fit into the buffer.
    const int32_t row_size = ImageLayoutOf(tif)->scanline_bytes;
    uint32_t piece = row_size > 0 ? static_cast<uint32_t>(row_size) : cc;
    if (piece > tif->raw_buffer_size) {
        void *bigger = FarRealloc(tif->raw_buffer, static_cast<uint16_t>(piece));
        if (bigger == nullptr)
            FAIL_WITH(-1, tif, PAVROT_ERROR_MEMORY, nullptr, "%s: No space for output buffer",
                      tif->name);
        tif->raw_buffer = static_cast<uint8_t *>(bigger);
        tif->raw_buffer_size = piece;
    }
    tif->raw_cursor = tif->raw_buffer;
    tif->raw_count = 0;

    SetCurrentStrip(tif, strip);
    // Uncompressed bytes that need no bit reversal and no swapping into the
    // file's order go to the file as they are, straight from the caller's
    // buffer, in one write.
    const bool swapped = (tif->flags & TIFF_SWAB) != 0 && tif->dir.bits_per_sample > 8;
    if (tif->dir.compression == COMPRESSION_NONE && !ImageLayoutOf(tif)->reverse_bits && !swapped) {
        if (cc > 0 && !AppendToStrip(tif, strip, data, cc)) return -1;
        return static_cast<int16_t>(cc);
    }
    if (tif->pre_encode != nullptr && !tif->pre_encode(tif)) return StripFailed(tif);
    for (uint32_t done = 0; done < cc; done += piece) {
        uint32_t n = cc - done < piece ? cc - done : piece;
        if (tif->encode_row(tif, data + done, static_cast<int16_t>(n)) <= 0)
            return StripFailed(tif);
    }
    if (tif->post_encode != nullptr && !tif->post_encode(tif)) return 0;
    if (ImageLayoutOf(tif)->reverse_bits)
        ReverseBits(tif->raw_buffer, static_cast<uint16_t>(tif->raw_count));
    if (tif->raw_count > 0 &&
        !AppendToStrip(tif, strip, tif->raw_buffer, static_cast<uint32_t>(tif->raw_count)))
        return -1;
    tif->raw_count = 0;
    tif->raw_cursor = tif->raw_buffer;
    return static_cast<int16_t>(cc);
}

extern "C" int16_t TIFFWriteRawStrip(TIFF *tif, uint16_t strip, const uint8_t *data, uint16_t cc) {
    REFUSE_NULL_HANDLE(tif, -1, "TIFFWriteRawStrip");
    REFUSE_NULL_BUFFER(tif, data, -1, "TIFFWriteRawStrip");
    if (!StripWriteAllowed(tif, strip, cc)) return -1;
    return AppendToStrip(tif, strip, data, cc) ? static_cast<int16_t>(cc)
                                               : static_cast<int16_t>(-1);
}
