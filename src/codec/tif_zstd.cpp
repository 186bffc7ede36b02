// tif_zstd.cpp - the Zstandard codec (Compression 50000): frames decompressed row by row from
// the raw buffer and compressed into it, with horizontal differencing.
// For ZSTD_c_srcSizeHint, a parameter the shared library has taken since
// 1.4.4 though it is still named experimental.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <cstring>

#include "tif_codec.h"
#include "tif_differencing.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

constexpr int kDefaultLevel = 9;
// The decoder's window is what its memory grows with: 8 MB serves every
// frame the encoder makes at levels up to 19 whatever the strip's size; a
// frame asking for more (the "ultra" levels on strips over 8 MB) is
// refused with a message rather than given what it asks.
constexpr int kMaxWindowLog = 23;

// flags
enum : uint8_t {
    ZSTD_DECODE_READY = 0x01, // the current strip was started for decoding
    ZSTD_AT_END = 0x02,       // its frames ended, or failed: nothing more comes from it
    ZSTD_ENCODE_READY = 0x04, // a frame was opened for the current strip and not yet ended
    ZSTD_WARNED = 0x08,       // the strip's one warning about surplus data has been given
    ZSTD_IN_FRAME = 0x10,     // the decoder stands inside a frame, not at a frame's end
};

struct ZstdState {
    ZSTD_DCtx *dctx; // made on first decoding, kept for every strip of the handle
    ZSTD_CCtx *cctx; // the same for encoding
    uint8_t flags;
    uint8_t differencing;
    uint16_t sample_stride;
    int level;            // the encoder's level as last set up (0: none yet)
    uint32_t strip_bytes; // bytes the rows of the current strip hold
    uint32_t produced;    // bytes decoded from the current strip so far
};

static_assert(sizeof(ZstdState) <= FAR_HEAP_MAX, "the state block is one far-heap block");

ZstdState *State(TIFF *tif) {
    return static_cast<ZstdState *>(tif->codec_state);
}

// The handle's block, made on first use.
ZstdState *ObtainBlock(TIFF *tif, const char *module) {
    ZstdState *sp = State(tif);
    if (sp != nullptr) return sp;
    sp = static_cast<ZstdState *>(FarAlloc(static_cast<uint16_t>(sizeof(ZstdState))));
    if (sp == nullptr)
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, module, "No space for Zstandard state block");
    std::memset(sp, 0, sizeof *sp);
    tif->codec_state = sp;
    return sp;
}

// Bytes the rows of the current strip hold: rows_per_strip rows, fewer in
// the last strip of a plane; a tile always holds TileLength rows.
uint32_t StripBytes(const TIFF *tif) {
    const TIFFDirectory *td = &tif->dir;
    const uint64_t row_bytes = CodecRowBytes(tif);
    uint64_t rows = 0;
    if (IsTiled(tif)) {
        rows = tif->tile_length;
    } else {
        const uint64_t rows_per_strip = td->rows_per_strip;
        const uint64_t per_plane = td->strips_per_image > 0 ? td->strips_per_image : 1;
        const uint64_t first = (CurrentStrip(tif) % per_plane) * rows_per_strip;
        if (first < ImageLayoutOf(tif)->length) {
            rows = ImageLayoutOf(tif)->length - first;
            if (rows > rows_per_strip) rows = rows_per_strip;
        }
    }
    const uint64_t bytes = rows * row_bytes;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// Why decoding stopped before the bytes asked for, reported once for the
// row; false always.
bool ReportCorrupt(TIFF *tif, ZstdState *sp, size_t rc) {
    const char *why = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
                          ? "its window is larger than the 8 MB allowed"
                          : ZSTD_getErrorName(rc);
    if (ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation) {
        TIFFError(tif, PAVROT_ERROR_MEMORY, tif->name,
                  "ZSTDDecode: No space for the Zstandard window at scanline %d",
                  static_cast<int>(tif->row));
    } else {
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "ZSTDDecode: Corrupt Zstandard frame in strip %d at scanline %d (%s)",
                  StripNamed(tif), static_cast<int>(tif->row), why);
    }
    sp->flags |= ZSTD_AT_END;
    return false;
}

bool ReportCutOff(TIFF *tif, ZstdState *sp) {
    TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
              "ZSTDDecode: Strip %d ends before its Zstandard frame does, at scanline %d",
              StripNamed(tif), static_cast<int>(tif->row));
    sp->flags |= ZSTD_AT_END;
    return false;
}

bool ReportShort(TIFF *tif, ZstdState *sp, uint32_t wanted) {
    TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
              "ZSTDDecode: Not enough data for scanline %d (decode %d bytes)",
              static_cast<int>(tif->row), static_cast<int>(wanted));
    sp->flags |= ZSTD_AT_END;
    return false;
}

// The strip's input is raw_cursor / raw_count; when it is used up the strip
// layer brings in the next window of a strip larger than the raw buffer.
// The engine copies a block that straddles two windows into its own
// buffer, so every byte it is given is taken.  Returns the bytes there are
// now; -1 when the window's read failed (reported there).
int32_t TakeInput(TIFF *tif, ZstdState *sp) {
    if (tif->raw_count <= 0 && NextRawWindow(tif, 0) < 0) {
        sp->flags |= ZSTD_AT_END;
        return -1;
    }
    return tif->raw_count > 0 ? tif->raw_count : 0;
}

// One call of the engine over the input there is, into out from *pos on.
// Returns false after reporting a damaged frame; *input is TakeInput's, and
// *taken the bytes of it the engine took (a window may go whole into a
// block that is still incomplete, so the count left says nothing).
bool Step(TIFF *tif, ZstdState *sp, uint8_t *out, size_t size, size_t *pos, int32_t *input,
          size_t *taken) {
    *taken = 0;
    *input = TakeInput(tif, sp);
    if (*input <= 0) return true;
    ZSTD_inBuffer in = {tif->raw_cursor, static_cast<size_t>(*input), 0};
    ZSTD_outBuffer o = {out, size, *pos};
    const size_t rc = ZSTD_decompressStream(sp->dctx, &o, &in);
    tif->raw_cursor += in.pos;
    tif->raw_count -= static_cast<int32_t>(in.pos);
    *taken = in.pos;
    const auto made = static_cast<uint32_t>(o.pos - *pos);
    sp->produced += made;
    *pos = o.pos;
    if (ZSTD_isError(rc)) return ReportCorrupt(tif, sp, rc);
    // 0: a frame has just ended, checksum and all; the next byte, if any,
    // begins another frame.
    if (rc == 0)
        sp->flags &= static_cast<uint8_t>(~ZSTD_IN_FRAME);
    else if (in.pos > 0 || made > 0)
        sp->flags |= ZSTD_IN_FRAME;
    return true;
}

// Runs the engine until n bytes are at dst, the input ends or a frame is
// damaged.  Returns whether all n came; a failure has been reported.
bool Decompress(TIFF *tif, ZstdState *sp, uint8_t *dst, uint32_t n) {
    if ((sp->flags & ZSTD_AT_END) != 0) {
        if (n == 0) return true;
        return ReportShort(tif, sp, n);
    }
    size_t pos = 0;
    // Output is bounded by the row: a frame that expands hugely costs no
    // more than the row's bytes (and the engine's one block in hand).
    while (pos < n) {
        const size_t before = pos;
        int32_t input;
        size_t taken;
        if (!Step(tif, sp, dst, n, &pos, &input, &taken)) return false;
        if (input < 0) return false;
        if (input == 0) {
            // The strip's bytes are all taken: inside a frame it was cut
            // off; between frames there is simply no more image.
            if ((sp->flags & ZSTD_IN_FRAME) != 0) return ReportCutOff(tif, sp);
            return ReportShort(tif, sp, static_cast<uint32_t>(n - pos));
        }
        // Neither side moved (not seen with room and input left, but a
        // loop must not spin on it).
        if (pos == before && taken == 0)
            return ReportCorrupt(tif, sp, static_cast<size_t>(-ZSTD_error_GENERIC));
    }
    return true;
}

// With the strip's last row decoded its frame must end: what is left of it
// (an empty last block, the checksum) is read with no room for output.
// Data beyond the rows, or bytes behind the frame, get one warning; a bad
// checksum or a cut-off end fails the row.
bool FinishStrip(TIFF *tif, ZstdState *sp) {
    uint8_t none = 0;
    while ((sp->flags & (ZSTD_IN_FRAME | ZSTD_AT_END)) == ZSTD_IN_FRAME) {
        size_t pos = 0;
        int32_t input;
        size_t taken;
        if (!Step(tif, sp, &none, 0, &pos, &input, &taken)) return false;
        if (input < 0) return false;
        if (input == 0) return ReportCutOff(tif, sp);
        // The engine holds image data it cannot hand over: more than the
        // strip's rows.
        if ((sp->flags & ZSTD_IN_FRAME) != 0 && taken == 0) {
            if ((sp->flags & ZSTD_WARNED) == 0)
                TIFFWarning(tif->name, "ZSTDDecode: Strip %d holds more data than its %lu bytes",
                            StripNamed(tif), static_cast<unsigned long>(sp->strip_bytes));
            sp->flags |= ZSTD_WARNED | ZSTD_AT_END;
            return true;
        }
    }
    // Bytes behind the last frame: only those of the window in hand are
    // counted; a further window is not read for a warning.
    if ((sp->flags & (ZSTD_AT_END | ZSTD_WARNED)) == 0 && tif->raw_count > 0) {
        TIFFWarning(tif->name, "ZSTDDecode: %u bytes after the Zstandard frame of strip %d",
                    static_cast<unsigned>(tif->raw_count), StripNamed(tif));
        sp->flags |= ZSTD_WARNED;
    }
    sp->flags |= ZSTD_AT_END;
    return true;
}

// Runs the compressor over in (and, with ZSTD_e_end, to the end of the
// frame), into the raw buffer.  Returns false when a flush failed (reported
// by the strip layer) or the engine refused.
bool Compress(TIFF *tif, ZstdState *sp, ZSTD_inBuffer *in, ZSTD_EndDirective mode) {
    for (;;) {
        if (!MakeRawBufferRoom(tif)) return false;
        ZSTD_outBuffer out = {tif->raw_buffer, tif->raw_buffer_size,
                              static_cast<size_t>(tif->raw_count)};
        const size_t rc = ZSTD_compressStream2(sp->cctx, &out, in, mode);
        tif->raw_count = static_cast<int32_t>(out.pos);
        tif->raw_cursor = tif->raw_buffer + out.pos;
        if (ZSTD_isError(rc)) {
            FAIL_WITH(false, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                      "ZSTDEncode: Zstandard error at scanline %d (%s)", static_cast<int>(tif->row),
                      ZSTD_getErrorName(rc));
        }
        // A flush or an end is done when nothing is left to write out; a
        // row when its input is taken and the engine did not fill the room.
        if (mode != ZSTD_e_continue) {
            if (rc == 0) return true;
        } else if (in->pos == in->size && out.pos < out.size) {
            return true;
        }
    }
}

} // namespace

extern "C" int16_t InitZSTD(TIFF *tif) {
    tif->pre_decode = ZSTDPreDecode;
    tif->decode_row = ZSTDDecode;
    tif->pre_encode = ZSTDPreEncode;
    tif->encode_row = ZSTDEncode;
    tif->post_encode = ZSTDPostEncode;
    tif->cleanup = ZSTDCleanup;
    return 1;
}

extern "C" int16_t TIFFSetZstdLevel(TIFF *tif, int16_t level) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFSetZstdLevel");
    return SetCodecSetting(tif, "TIFFSetZstdLevel", "Compression level", level, 19,
                           &tif->zstd_level);
}

extern "C" int16_t ZSTDPreDecode(TIFF *tif) {
    ZstdState *sp = ObtainBlock(tif, "ZSTDPreDecode");
    if (sp == nullptr) return 0;
    sp->flags = 0;
    if (!SelectDifferencing(tif, &sp->differencing, &sp->sample_stride)) return 0;
    if (sp->dctx == nullptr) {
        sp->dctx = ZSTD_createDCtx();
        if (sp->dctx == nullptr)
            FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, "ZSTDPreDecode",
                      "No space for Zstandard state block");
        ZSTD_DCtx_setParameter(sp->dctx, ZSTD_d_windowLogMax, kMaxWindowLog);
    } else {
        // A strip left part way leaves the engine inside its frame.
        ZSTD_DCtx_reset(sp->dctx, ZSTD_reset_session_only);
    }
    sp->strip_bytes = StripBytes(tif);
    sp->produced = 0;
    sp->flags = ZSTD_DECODE_READY | ZSTD_IN_FRAME;
    return 1;
}

extern "C" int16_t ZSTDDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    ZstdState *sp = State(tif);
    if (sp == nullptr || (sp->flags & ZSTD_DECODE_READY) == 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "ZSTDDecode: Strip %d was not started",
                  StripNamed(tif));
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "ZSTDDecode", count, &n)) return 0;
    const uint32_t before = sp->produced;
    bool ok = Decompress(tif, sp, buf, n);
    const uint32_t got = sp->produced - before;
    if (ok && before < sp->strip_bytes && sp->produced >= sp->strip_bytes)
        ok = FinishStrip(tif, sp);
    if (!FinishDecodedRows(tif, "ZSTDDecode", sp->differencing, sp->sample_stride, buf, got))
        ok = false;
    return ok ? 1 : 0;
}

extern "C" int16_t ZSTDPreEncode(TIFF *tif) {
    ZstdState *sp = ObtainBlock(tif, "ZSTDPreEncode");
    if (sp == nullptr) return 0;
    sp->flags = 0;
    if (!SelectDifferencing(tif, &sp->differencing, &sp->sample_stride)) return 0;
    if (tif->raw_buffer == nullptr || tif->raw_buffer_size < 2)
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "ZSTDPreEncode: Raw buffer too small for a Zstandard frame");
    const int level = tif->zstd_level != 0 ? tif->zstd_level : kDefaultLevel;
    if (sp->cctx == nullptr) {
        sp->cctx = ZSTD_createCCtx();
        if (sp->cctx == nullptr)
            FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, "ZSTDPreEncode",
                      "No space for Zstandard state block");
        sp->level = 0;
    } else {
        ZSTD_CCtx_reset(sp->cctx, ZSTD_reset_session_only);
    }
    size_t rc = 0;
    if (level != sp->level) {
        rc = ZSTD_CCtx_setParameter(sp->cctx, ZSTD_c_compressionLevel, level);
        if (!ZSTD_isError(rc)) sp->level = level;
    }
    // The frame's checksum lets a reader tell a damaged strip.
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(sp->cctx, ZSTD_c_checksumFlag, 1);
    // The size of the strips to come sizes the engine's window and tables,
    // so that small strips do not take the memory of a large one.  An image
    // in one strip may still be growing (its length is known only at the
    // end), so it gets the engine's settings for data of any size.
    const uint64_t hint = tif->dir.rows_per_strip == 0xFFFFFFFFu
                              ? 0
                              : uint64_t{tif->dir.rows_per_strip} * CodecRowBytes(tif);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setParameter(sp->cctx, ZSTD_c_srcSizeHint,
                                    hint > (1u << 30) ? (1 << 30) : static_cast<int>(hint));
    if (ZSTD_isError(rc))
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, "ZSTDPreEncode",
                  "Zstandard refused to start (%s)", ZSTD_getErrorName(rc));
    sp->flags = ZSTD_ENCODE_READY;
    return 1;
}

extern "C" int16_t ZSTDEncode(TIFF *tif, uint8_t *buf, int64_t count) {
    ZstdState *sp = State(tif);
    if (sp == nullptr || (sp->flags & ZSTD_ENCODE_READY) == 0) return 0;
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "ZSTDEncode", count, &n)) return -1;
    if (n == 0) return 1;
    // Differences are taken on host values, then put into the file's order.
    if (!PrepareRowsToEncode(tif, "ZSTDEncode", sp->differencing, sp->sample_stride, buf, n))
        return -1;
    ZSTD_inBuffer in = {buf, n, 0};
    if (!Compress(tif, sp, &in, ZSTD_e_continue)) return -1;
    // The engine writes nothing, not even the frame's header, until its
    // first block is full; the strip layer ends a strip's frame only when
    // the raw buffer holds bytes of it.  So the first row that leaves the
    // buffer empty is flushed out as a block of its own.
    if (tif->raw_count == 0) {
        ZSTD_inBuffer none = {nullptr, 0, 0};
        if (!Compress(tif, sp, &none, ZSTD_e_flush)) return -1;
    }
    return 1;
}

extern "C" int16_t ZSTDPostEncode(TIFF *tif) {
    ZstdState *sp = State(tif);
    if (sp == nullptr || (sp->flags & ZSTD_ENCODE_READY) == 0) return 1;
    sp->flags &= static_cast<uint8_t>(~ZSTD_ENCODE_READY);
    ZSTD_inBuffer in = {nullptr, 0, 0};
    return Compress(tif, sp, &in, ZSTD_e_end) ? 1 : 0;
}

extern "C" void ZSTDCleanup(TIFF *tif) {
    ZstdState *sp = State(tif);
    if (sp == nullptr) return;
    ZSTD_freeDCtx(sp->dctx);
    ZSTD_freeCCtx(sp->cctx);
    FarFree(sp);
    tif->codec_state = nullptr;
}
