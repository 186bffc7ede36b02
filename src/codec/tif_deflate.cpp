// tif_deflate.cpp - the Deflate codec (Compression 8 and 32946): zlib streams, inflated row by
// row from the raw buffer and deflated into it, with horizontal differencing.
#define ZLIB_CONST
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>

#include "tif_codec.h"
#include "tif_differencing.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

// The encoder's window and hash table are kept to blocks the far heap can
// give: zlib's defaults (window 15, memory level 8) ask for blocks of
// 65,536 bytes, these for 32,768.  Every reader takes such a stream; the
// inflater's own window is 32,768 bytes whatever the stream says.
constexpr int kWindowBits = 14;
constexpr int kMemLevel = 7;
constexpr int kDefaultLevel = 6;
// Step's result for a stream whose checksum does not match; zlib's own
// results are all below it.
constexpr int kBadChecksum = 100;
// Step's result when the strip's next window could not be read.
constexpr int kNoWindow = 101;
// A strip that is wholly in the raw buffer and decodes to at most this many
// bytes is inflated in one call into a strip buffer of the handle, and its
// rows are served from there; larger ones, and strips read through a
// window, are inflated row by row.
constexpr uint32_t kWholeStripBytes = FAR_HEAP_MAX;

enum : uint8_t {
    ENGINE_NONE = 0,
    ENGINE_INFLATE = 1,
    ENGINE_DEFLATE = 2,
};

// flags
enum : uint8_t {
    DEFLATE_DECODE_READY = 0x01, // the current strip was started for decoding
    DEFLATE_AT_END = 0x02,       // its stream ended, or failed: nothing more comes from it
    DEFLATE_ENCODE_READY = 0x04, // a stream was opened for the current strip and not yet ended
    DEFLATE_WARNED = 0x08,       // the strip's one warning about surplus data has been given
    DEFLATE_WHOLE = 0x10,        // the current strip is served from the strip buffer
    DEFLATE_GATHER = 0x20,       // the current strip's rows are gathered in the strip buffer
};

struct DeflateState {
    z_stream stream; // zlib keeps a pointer to it: the block never moves
    uint8_t engine;  // which of zlib's two engines the stream is set up for
    uint8_t flags;
    uint8_t differencing;
    uint16_t sample_stride;
    int level;            // the encoder's level as last set up
    uint32_t strip_bytes; // bytes the rows of the current strip hold
    uint32_t produced;    // bytes decoded from the current strip so far
    uint32_t adler;       // their checksum
    uint8_t tail[4];      // the last bytes the inflater took: at the end, the stored checksum
    uint8_t tail_count;
    // Whole strips: libdeflate's decompressor, made on first use, and the
    // buffer the strip is inflated into, grown as larger strips come.
    libdeflate_decompressor *decompressor;
    uint8_t *whole;
    uint32_t whole_size;
    // Writing whole strips: libdeflate's compressor at compressor_level,
    // the bytes gathered so far and how many the strip may hold, and
    // zlib's stream header, written when the strip began, with where it
    // stands in the raw buffer: it stays if the strip goes to zlib after all.
    libdeflate_compressor *compressor;
    int compressor_level;
    uint8_t *packed; // what libdeflate makes of a strip, before it goes to the raw buffer
    uint32_t packed_size;
    uint32_t gathered;
    uint32_t gather_size;
    uint32_t header_at;
    uint8_t header[8];
    uint8_t header_bytes;
};

static_assert(sizeof(DeflateState) <= FAR_HEAP_MAX, "the state block is one far-heap block");

DeflateState *State(TIFF *tif) {
    return static_cast<DeflateState *>(tif->codec_state);
}

// zlib's allocations come from the far heap like every other block, so
// that its limits and fault injection reach them.
voidpf EngineAlloc(voidpf, uInt items, uInt size) {
    const uint64_t bytes = static_cast<uint64_t>(items) * size;
    if (bytes > FAR_HEAP_MAX) return Z_NULL;
    return FarAlloc(static_cast<uint16_t>(bytes));
}

void EngineFree(voidpf, voidpf block) {
    FarFree(block);
}

// Inflates the loaded strip in one call when it is whole in the raw buffer
// and small enough: true when it decoded to exactly its rows' bytes, with
// its checksum right and no byte left behind the stream.  Anything else (a
// damaged or short stream, surplus data, no memory) leaves the strip to the
// streaming inflater, which decodes it as far as it goes and reports why it
// stops.
bool InflateWhole(TIFF *tif, DeflateState *sp) {
    const uint32_t n = sp->strip_bytes;
    if (n == 0 || n > kWholeStripBytes || tif->raw_run_left != 0 || tif->raw_count <= 0)
        return false;
    if (sp->whole_size < n) {
        FarFree(sp->whole);
        sp->whole_size = 0;
        sp->whole = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(n)));
        if (sp->whole == nullptr) return false;
        sp->whole_size = n;
    }
    if (sp->decompressor == nullptr) {
        sp->decompressor = libdeflate_alloc_decompressor();
        if (sp->decompressor == nullptr) return false;
    }
    size_t in = 0, out = 0;
    const libdeflate_result rc =
        libdeflate_zlib_decompress_ex(sp->decompressor, tif->raw_cursor,
                                      static_cast<size_t>(tif->raw_count), sp->whole, n, &in, &out);
    return rc == LIBDEFLATE_SUCCESS && out == n && in == static_cast<size_t>(tif->raw_count);
}

// Makes room for gathering the rows of a strip that begins: its bytes,
// rows_per_strip rows, must fit the bound of whole strips.
bool StartGathering(TIFF *tif, DeflateState *sp, uint32_t header_at) {
    const uint64_t want = uint64_t{tif->dir.rows_per_strip} * CodecRowBytes(tif);
    const auto header_bytes = static_cast<uint32_t>(tif->raw_count) - header_at;
    if (want == 0 || want > kWholeStripBytes || header_bytes > sizeof sp->header) return false;
    if (sp->whole_size < want) {
        FarFree(sp->whole);
        sp->whole_size = 0;
        sp->whole = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(want)));
        if (sp->whole == nullptr) return false;
        sp->whole_size = static_cast<uint32_t>(want);
    }
    sp->gather_size = static_cast<uint32_t>(want);
    sp->gathered = 0;
    sp->header_at = header_at;
    sp->header_bytes = static_cast<uint8_t>(header_bytes);
    std::memcpy(sp->header, tif->raw_buffer + header_at, header_bytes);
    return true;
}

// Compresses the gathered strip with libdeflate in one call and puts it
// into the raw buffer in place of zlib's header, the buffer flushed as it
// fills.  1 when done; 0, with the raw buffer as it was, when it cannot be
// done (no memory, a strip whose worst case passes a heap block), and the
// rows then go to zlib; -1 when a flush failed (reported there).
int PackWhole(TIFF *tif, DeflateState *sp) {
    const int level = tif->deflate_level != 0 ? tif->deflate_level : kDefaultLevel;
    if (sp->compressor != nullptr && sp->compressor_level != level) {
        libdeflate_free_compressor(sp->compressor);
        sp->compressor = nullptr;
    }
    if (sp->compressor == nullptr) {
        sp->compressor = libdeflate_alloc_compressor(level);
        if (sp->compressor == nullptr) return 0;
        sp->compressor_level = level;
    }
    if (static_cast<uint32_t>(tif->raw_count) != sp->header_at + sp->header_bytes) return 0;
    const size_t bound = libdeflate_zlib_compress_bound(sp->compressor, sp->gathered);
    if (bound > FAR_HEAP_MAX) return 0;
    if (sp->packed_size < bound) {
        FarFree(sp->packed);
        sp->packed_size = 0;
        sp->packed = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(bound)));
        if (sp->packed == nullptr) return 0;
        sp->packed_size = static_cast<uint32_t>(bound);
    }
    const size_t made =
        libdeflate_zlib_compress(sp->compressor, sp->whole, sp->gathered, sp->packed, bound);
    if (made == 0) return 0;
    tif->raw_count = static_cast<int32_t>(sp->header_at);
    for (size_t done = 0; done < made;) {
        if (static_cast<uint32_t>(tif->raw_count) == tif->raw_buffer_size && !FlushRawBuffer(tif))
            return -1;
        const uint32_t room = tif->raw_buffer_size - static_cast<uint32_t>(tif->raw_count);
        const size_t n = made - done < room ? made - done : room;
        std::memcpy(tif->raw_buffer + tif->raw_count, sp->packed + done, n);
        tif->raw_count += static_cast<int32_t>(n);
        done += n;
    }
    tif->raw_cursor = tif->raw_buffer + tif->raw_count;
    return 1;
}

void EndEngine(DeflateState *sp) {
    if (sp->engine == ENGINE_INFLATE)
        inflateEnd(&sp->stream);
    else if (sp->engine == ENGINE_DEFLATE)
        deflateEnd(&sp->stream);
    sp->engine = ENGINE_NONE;
}

// The handle's block, made on first use.
DeflateState *ObtainBlock(TIFF *tif, const char *module) {
    DeflateState *sp = State(tif);
    if (sp != nullptr) return sp;
    sp = static_cast<DeflateState *>(FarAlloc(static_cast<uint16_t>(sizeof(DeflateState))));
    if (sp == nullptr)
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, module, "No space for Deflate state block");
    std::memset(sp, 0, sizeof *sp);
    sp->stream.zalloc = EngineAlloc;
    sp->stream.zfree = EngineFree;
    sp->stream.opaque = Z_NULL;
    tif->codec_state = sp;
    return sp;
}

// Bytes the rows of the current strip hold: rows_per_strip rows, fewer in
// the last strip of a plane; a tile always holds TileLength rows, however
// many of them lie inside the image.
uint32_t StripBytes(const TIFF *tif) {
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    const uint64_t rows =
        layout->tiled ? layout->tile_length : LayoutRowsInStrip(layout, CurrentStrip(tif));
    const uint64_t bytes = rows * layout->block_row_bytes;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

// The strip's input as the engine sees it is raw_cursor / raw_count; what
// the engine takes is given back there.  When raw_count is used up, the
// strip layer brings in the next window of a strip larger than the raw
// buffer; the engine keeps the stream's state and pending bits across.
// Returns whether the engine has input now; -1 when the window's read
// failed (reported there: the stream ends without another message).
int TakeInput(TIFF *tif, DeflateState *sp) {
    if (tif->raw_count <= 0 && NextRawWindow(tif, 0) < 0) {
        sp->flags |= DEFLATE_AT_END;
        return -1;
    }
    sp->stream.next_in = tif->raw_cursor;
    sp->stream.avail_in = tif->raw_count > 0 ? static_cast<uInt>(tif->raw_count) : 0;
    return sp->stream.avail_in > 0 ? 1 : 0;
}

void GiveBackInput(TIFF *tif, DeflateState *sp) {
    tif->raw_cursor = const_cast<uint8_t *>(sp->stream.next_in);
    tif->raw_count = static_cast<int32_t>(sp->stream.avail_in);
}

const char *EngineMessage(const DeflateState *sp, const char *otherwise) {
    return sp->stream.msg != nullptr ? sp->stream.msg : otherwise;
}

// Why a stream stopped before the bytes asked for, reported once for the
// row; false always.
bool ReportStop(TIFF *tif, DeflateState *sp, int rc, uint32_t wanted) {
    const int strip = StripNamed(tif);
    const int row = static_cast<int>(tif->row);
    switch (rc) {
    case Z_STREAM_END:
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "DeflateDecode: Not enough data for scanline %d (decode %d bytes)", row,
                  static_cast<int>(wanted));
        break;
    case Z_NEED_DICT:
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "DeflateDecode: Corrupt zlib stream in strip %d at scanline %d (%s)", strip, row,
                  "asks for a preset dictionary");
        break;
    case Z_MEM_ERROR:
        TIFFError(tif, PAVROT_ERROR_MEMORY, tif->name,
                  "DeflateDecode: No space for the inflate window at scanline %d", row);
        break;
    case kBadChecksum:
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "DeflateDecode: Corrupt zlib stream in strip %d at scanline %d (%s)", strip, row,
                  "incorrect data check");
        break;
    case Z_BUF_ERROR:
    case Z_OK:
        // The input ran out with the stream still open.
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "DeflateDecode: Strip %d ends before its zlib stream does, at scanline %d", strip,
                  row);
        break;
    default:
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "DeflateDecode: Corrupt zlib stream in strip %d at scanline %d (%s)", strip, row,
                  EngineMessage(sp, "stream error"));
        break;
    }
    sp->flags |= DEFLATE_AT_END;
    return false;
}

// The stream's checksum is kept here, not by zlib: libdeflate's Adler-32
// is many times faster than zlib's, which otherwise takes a third to a half
// of the time on typical strips.  The stored checksum is the last four
// bytes the inflater takes.
void KeepTail(DeflateState *sp, const Bytef *from, const Bytef *to) {
    for (const Bytef *p = to - (to - from > 4 ? 4 : to - from); p < to; p++) {
        if (sp->tail_count == 4) {
            std::memmove(sp->tail, sp->tail + 1, 3);
            sp->tail_count = 3;
        }
        sp->tail[sp->tail_count++] = *p;
    }
}

bool ChecksumMatches(const DeflateState *sp) {
    if (sp->tail_count < 4) return false;
    const uint32_t stored = static_cast<uint32_t>(sp->tail[0]) << 24 |
                            static_cast<uint32_t>(sp->tail[1]) << 16 |
                            static_cast<uint32_t>(sp->tail[2]) << 8 | sp->tail[3];
    return stored == sp->adler;
}

// One call of the inflater over the input there is (the next window's,
// when the loaded one is used up), into next_out / avail_out as set.
// *input is TakeInput's result.  Returns zlib's result; kNoWindow when the
// next window could not be read (reported by the strip layer); kBadChecksum
// for a stream that ended with a checksum that does not match its bytes.
int Step(TIFF *tif, DeflateState *sp, int *input) {
    z_stream *z = &sp->stream;
    *input = TakeInput(tif, sp);
    if (*input < 0) return kNoWindow;
    const Bytef *in = z->next_in;
    Bytef *out = z->next_out;
    int rc = inflate(z, Z_NO_FLUSH);
    GiveBackInput(tif, sp);
    const auto made = static_cast<uint32_t>(z->next_out - out);
    if (made > 0) {
        sp->produced += made;
        sp->adler = libdeflate_adler32(sp->adler, out, made);
    }
    KeepTail(sp, in, z->next_in);
    if (rc == Z_STREAM_END) {
        sp->flags |= DEFLATE_AT_END;
        if (!ChecksumMatches(sp)) return kBadChecksum;
    }
    return rc;
}

// Runs the engine until n bytes are at dst, the stream ends or fails.
// Returns whether all n came; a failure has been reported.
bool Inflate(TIFF *tif, DeflateState *sp, uint8_t *dst, uint32_t n) {
    if ((sp->flags & DEFLATE_AT_END) != 0) {
        // The stream has nothing more: every further row is short.
        if (n == 0) return true;
        return ReportStop(tif, sp, Z_STREAM_END, n);
    }
    z_stream *z = &sp->stream;
    z->next_out = dst;
    z->avail_out = n;
    // One call takes the output as far as the input allows: output is
    // bounded by the row, so a stream that expands hugely costs no more
    // than the row's bytes.
    while (z->avail_out > 0) {
        const uLong before_in = z->total_in;
        const uLong before_out = z->total_out;
        int input;
        const int rc = Step(tif, sp, &input);
        if (rc == kNoWindow) return false;
        if (rc == Z_STREAM_END) {
            if (z->avail_out > 0) return ReportStop(tif, sp, rc, z->avail_out);
            return true;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return ReportStop(tif, sp, rc, z->avail_out);
        // A window used up goes on with the next; with none, the input ran out.
        if (z->avail_out > 0 && z->avail_in == 0 && input == 0)
            return ReportStop(tif, sp, rc, z->avail_out);
        // Neither side moved: nothing more can come (never seen with input
        // left, but a loop must not spin on it).
        if (input > 0 && z->total_in == before_in && z->total_out == before_out)
            return ReportStop(tif, sp, rc, z->avail_out);
    }
    return true;
}

// With the strip's last row decoded, the stream must end: its checksum is
// read and compared.  Data beyond the rows, or bytes behind the stream, get
// one warning; a bad checksum or a cut-off end fails the row.
bool FinishStrip(TIFF *tif, DeflateState *sp) {
    z_stream *z = &sp->stream;
    int rc = Z_STREAM_END;
    if ((sp->flags & DEFLATE_AT_END) == 0) {
        // No output room: only block ends, headers and the checksum can be
        // read, not another byte of image data.
        uint8_t none = 0;
        for (;;) {
            z->next_out = &none;
            z->avail_out = 0;
            int input;
            rc = Step(tif, sp, &input);
            if (rc == kNoWindow) return false;
            if (rc == Z_STREAM_END) break;
            // A window used up: the stream's end may lie in the next one.
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || z->avail_in > 0 || input == 0) break;
        }
    }
    const bool warn = (sp->flags & DEFLATE_WARNED) == 0;
    if (rc == Z_STREAM_END) {
        if (z->avail_in > 0 && warn) {
            TIFFWarning(tif->name, "DeflateDecode: %u bytes after the zlib stream of strip %d",
                        static_cast<unsigned>(z->avail_in), StripNamed(tif));
            sp->flags |= DEFLATE_WARNED;
        }
        return true;
    }
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && z->avail_in > 0) {
        if (warn) {
            TIFFWarning(tif->name, "DeflateDecode: Strip %d holds more data than its %lu bytes",
                        StripNamed(tif), static_cast<unsigned long>(sp->strip_bytes));
            sp->flags |= DEFLATE_WARNED;
        }
        return true;
    }
    return ReportStop(tif, sp, rc, 0);
}

// Runs the deflater over what next_in holds (and, with Z_FINISH, to the end
// of the stream), into the raw buffer.  Returns false when a flush failed
// (reported by the strip layer) or the engine refused.
bool Deflate(TIFF *tif, DeflateState *sp, int flush) {
    z_stream *z = &sp->stream;
    for (;;) {
        if (!MakeRawBufferRoom(tif)) return false;
        z->next_out = tif->raw_buffer + tif->raw_count;
        z->avail_out =
            static_cast<uInt>(tif->raw_buffer_size - static_cast<uint32_t>(tif->raw_count));
        const uInt room = z->avail_out;
        int rc = deflate(z, flush);
        tif->raw_count += static_cast<int32_t>(room - z->avail_out);
        tif->raw_cursor = tif->raw_buffer + tif->raw_count;
        if (rc == Z_STREAM_END) return true;
        const bool moved = z->avail_out != room;
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && (flush != Z_FINISH || moved))) {
            FAIL_WITH(false, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                      "DeflateEncode: zlib error at scanline %d (%s)", static_cast<int>(tif->row),
                      EngineMessage(sp, "stream error"));
        }
        // Done when the input is taken and the engine stopped short of the
        // room it had; with Z_FINISH only the stream's end is done.
        if (flush != Z_FINISH && z->avail_in == 0 && z->avail_out > 0) return true;
    }
}

// Ends gathering: the rows gathered go into zlib's stream, which goes on.
bool GatheredToZlib(TIFF *tif, DeflateState *sp) {
    sp->flags &= static_cast<uint8_t>(~DEFLATE_GATHER);
    sp->stream.next_in = sp->whole;
    sp->stream.avail_in = sp->gathered;
    return Deflate(tif, sp, Z_NO_FLUSH);
}

} // namespace

extern "C" int16_t InitDeflate(TIFF *tif) {
    tif->pre_decode = DeflatePreDecode;
    tif->decode_row = DeflateDecode;
    tif->pre_encode = DeflatePreEncode;
    tif->encode_row = DeflateEncode;
    tif->post_encode = DeflatePostEncode;
    tif->cleanup = DeflateCleanup;
    return 1;
}

extern "C" int16_t TIFFSetDeflateLevel(TIFF *tif, int16_t level) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFSetDeflateLevel");
    return SetCodecSetting(tif, "TIFFSetDeflateLevel", "Compression level", level, 9,
                           &tif->deflate_level);
}

extern "C" int16_t DeflatePreDecode(TIFF *tif) {
    DeflateState *sp = ObtainBlock(tif, "DeflatePreDecode");
    if (sp == nullptr) return 0;
    sp->flags = 0;
    if (!SelectDifferencing(tif, &sp->differencing, &sp->sample_stride)) return 0;
    if (sp->engine == ENGINE_DEFLATE) EndEngine(sp);
    int rc;
    if (sp->engine == ENGINE_NONE) {
        sp->stream.next_in = Z_NULL;
        sp->stream.avail_in = 0;
        rc = inflateInit(&sp->stream);
        if (rc == Z_OK) sp->engine = ENGINE_INFLATE;
    } else {
        // The inflater and its window serve every strip of the handle.
        rc = inflateReset(&sp->stream);
    }
    if (rc != Z_OK) {
        if (rc == Z_MEM_ERROR)
            FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, "DeflatePreDecode",
                      "No space for Deflate state block");
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, "DeflatePreDecode",
                  "zlib refused to start (%s)", EngineMessage(sp, "stream error"));
    }
    // The checksum is Step's to keep.
    inflateValidate(&sp->stream, 0);
    sp->strip_bytes = StripBytes(tif);
    sp->produced = 0;
    sp->adler = 1;
    sp->tail_count = 0;
    sp->flags = DEFLATE_DECODE_READY;
    if (InflateWhole(tif, sp)) sp->flags |= DEFLATE_WHOLE;
    return 1;
}

extern "C" int16_t DeflateDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    DeflateState *sp = State(tif);
    if (sp == nullptr || (sp->flags & DEFLATE_DECODE_READY) == 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "DeflateDecode: Strip %d was not started",
                  StripNamed(tif));
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "DeflateDecode", count, &n)) return 0;
    const uint32_t before = sp->produced;
    bool ok;
    if ((sp->flags & DEFLATE_WHOLE) != 0) {
        // The stream was checked whole: it holds the strip's rows and ends
        // with them.  Rows asked for past them are short, as the streaming
        // inflater finds at the stream's end.
        const uint32_t left = sp->strip_bytes - before;
        const uint32_t take = n < left ? n : left;
        std::memcpy(buf, sp->whole + before, take);
        sp->produced += take;
        ok = take == n || ReportStop(tif, sp, Z_STREAM_END, n - take);
    } else {
        ok = Inflate(tif, sp, buf, n);
        // The strip's last row: the stream must end here, checksum and all.
        if (ok && before < sp->strip_bytes && sp->produced >= sp->strip_bytes)
            ok = FinishStrip(tif, sp);
    }
    const uint32_t got = sp->produced - before;
    if (!FinishDecodedRows(tif, "DeflateDecode", sp->differencing, sp->sample_stride, buf, got))
        ok = false;
    return ok ? 1 : 0;
}

extern "C" int16_t DeflatePreEncode(TIFF *tif) {
    DeflateState *sp = ObtainBlock(tif, "DeflatePreEncode");
    if (sp == nullptr) return 0;
    sp->flags = 0;
    if (!SelectDifferencing(tif, &sp->differencing, &sp->sample_stride)) return 0;
    // A carried byte and room behind it.
    if (tif->raw_buffer == nullptr || tif->raw_buffer_size < 2)
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "DeflatePreEncode: Raw buffer too small for a zlib stream");
    const int level = tif->deflate_level != 0 ? tif->deflate_level : kDefaultLevel;
    if (sp->engine == ENGINE_INFLATE) EndEngine(sp);
    int rc;
    if (sp->engine == ENGINE_NONE) {
        rc = deflateInit2(&sp->stream, level, Z_DEFLATED, kWindowBits, kMemLevel,
                          Z_DEFAULT_STRATEGY);
        if (rc == Z_OK) {
            sp->engine = ENGINE_DEFLATE;
            sp->level = level;
        }
    } else {
        rc = deflateReset(&sp->stream);
        // Before any input a change of level only changes the settings.
        if (rc == Z_OK && level != sp->level) {
            rc = deflateParams(&sp->stream, level, Z_DEFAULT_STRATEGY);
            if (rc == Z_OK) sp->level = level;
        }
    }
    if (rc != Z_OK) {
        if (rc == Z_MEM_ERROR)
            FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, "DeflatePreEncode",
                      "No space for Deflate state block");
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, "DeflatePreEncode",
                  "zlib refused to start (%s)", EngineMessage(sp, "stream error"));
    }
    // The stream's header goes out at once, so that the strip layer sees
    // pending bytes and ends the stream even if no row adds any.
    sp->stream.next_in = Z_NULL;
    sp->stream.avail_in = 0;
    const auto header_at = static_cast<uint32_t>(tif->raw_count);
    if (!Deflate(tif, sp, Z_NO_FLUSH)) return 0;
    sp->flags = DEFLATE_ENCODE_READY;
    // A strip that fits the bound is gathered and compressed whole by
    // libdeflate, which takes a fraction of zlib's time.
    if (static_cast<uint32_t>(tif->raw_count) >= header_at && StartGathering(tif, sp, header_at))
        sp->flags |= DEFLATE_GATHER;
    return 1;
}

extern "C" int16_t DeflateEncode(TIFF *tif, uint8_t *buf, int64_t count) {
    DeflateState *sp = State(tif);
    if (sp == nullptr || (sp->flags & DEFLATE_ENCODE_READY) == 0) return 0;
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "DeflateEncode", count, &n)) return -1;
    if (n == 0) return 1;
    // Differences are taken on host values, then put into the file's order.
    if (!PrepareRowsToEncode(tif, "DeflateEncode", sp->differencing, sp->sample_stride, buf, n))
        return -1;
    if ((sp->flags & DEFLATE_GATHER) != 0) {
        if (sp->gathered + n <= sp->gather_size) {
            std::memcpy(sp->whole + sp->gathered, buf, n);
            sp->gathered += n;
            return 1;
        }
        // More than the strip was to hold: what came so far goes to zlib.
        if (!GatheredToZlib(tif, sp)) return -1;
    }
    sp->stream.next_in = buf;
    sp->stream.avail_in = n;
    return Deflate(tif, sp, Z_NO_FLUSH) ? 1 : -1;
}

extern "C" int16_t DeflatePostEncode(TIFF *tif) {
    DeflateState *sp = State(tif);
    // Nothing was opened (or the stream is already closed): nothing to end.
    if (sp == nullptr || (sp->flags & DEFLATE_ENCODE_READY) == 0) return 1;
    sp->flags &= static_cast<uint8_t>(~DEFLATE_ENCODE_READY);
    if ((sp->flags & DEFLATE_GATHER) != 0) {
        const int packed = PackWhole(tif, sp);
        if (packed != 0) {
            sp->flags &= static_cast<uint8_t>(~DEFLATE_GATHER);
            return packed > 0 ? 1 : 0;
        }
        if (!GatheredToZlib(tif, sp)) return 0;
    }
    sp->stream.next_in = Z_NULL;
    sp->stream.avail_in = 0;
    return Deflate(tif, sp, Z_FINISH) ? 1 : 0;
}

extern "C" void DeflateCleanup(TIFF *tif) {
    DeflateState *sp = State(tif);
    if (sp == nullptr) return;
    EndEngine(sp);
    libdeflate_free_decompressor(sp->decompressor);
    libdeflate_free_compressor(sp->compressor);
    FarFree(sp->packed);
    FarFree(sp->whole);
    FarFree(sp);
    tif->codec_state = nullptr;
}
