// tif_jpeg_engine.cpp - libjpeg-turbo's error manager and input for the JPEG codecs.
#include "tif_jpeg_engine.h"

#include <cstring>
#include <new>

#include <jerror.h>

#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

JPEGErrorTrap *TrapOf(j_common_ptr cinfo) {
    return reinterpret_cast<JPEGErrorTrap *>(cinfo->err);
}

// The engine names an unsupported process only by its marker; lossless
// streams are common enough in TIFF files to deserve their name.
void FormatEngineMessage(j_common_ptr cinfo, char *out, size_t size) {
    const jpeg_error_mgr *err = cinfo->err;
    if (err->msg_code == JERR_SOF_UNSUPPORTED) {
        const int marker = err->msg_parm.i[0];
        const int n = marker - 0xC0;
        if (n == 3 || n == 7 || n == 11 || n == 15) {
            std::snprintf(out, size, "Lossless JPEG (SOF%d) is not supported by the JPEG engine",
                          n);
            return;
        }
        std::snprintf(out, size, "JPEG process SOF%d is not supported by the JPEG engine", n);
        return;
    }
    char text[JMSG_LENGTH_MAX];
    err->format_message(cinfo, text);
    std::snprintf(out, size, "%s", text);
}

// What kind of failure the engine's error is.
PavrotError CategoryOf(int code) {
    switch (code) {
    case JERR_SOF_UNSUPPORTED:
    case JERR_BAD_PRECISION:
    case JERR_NOT_COMPILED:
    case JERR_NO_ARITH_TABLE:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_ARITH_NOTIMPL:
        return PAVROT_ERROR_UNSUPPORTED;
    case JERR_OUT_OF_MEMORY:
    case JERR_NO_BACKING_STORE:
        return PAVROT_ERROR_MEMORY;
    default:
        return PAVROT_ERROR_DATA;
    }
}

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
    JPEGErrorTrap *trap = TrapOf(cinfo);
    FormatEngineMessage(cinfo, trap->message, sizeof trap->message);
    trap->code = static_cast<uint8_t>(CategoryOf(cinfo->err->msg_code));
    std::longjmp(trap->jump, 1);
}

void EmitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return; // trace output
    JPEGErrorTrap *trap = TrapOf(cinfo);
    cinfo->err->num_warnings++;
    const int code = cinfo->err->msg_code;
    if (code == JWRN_HIT_MARKER || code == JWRN_JPEG_EOF || code == JWRN_MUST_RESYNC) {
        // Kept for the codec to report with the row it spoils; the first
        // such message says where the stream went wrong.
        if (!trap->data_lost) {
            FormatEngineMessage(cinfo, trap->message, sizeof trap->message);
            trap->code = PAVROT_ERROR_DATA;
        }
        trap->data_lost = 1;
        return;
    }
    if (trap->warned) return;
    trap->warned = 1;
    char text[JMSG_LENGTH_MAX + 64];
    FormatEngineMessage(cinfo, text, sizeof text);
    TIFFWarning(trap->tif != nullptr ? trap->tif->name : nullptr, "JPEG: %s", text);
}

void OutputMessage(j_common_ptr) {}

void Progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto *d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number <= kJPEGMaxScans) return;
    JPEGErrorTrap *trap = TrapOf(cinfo);
    std::snprintf(trap->message, sizeof trap->message, "JPEG stream of more than %d scans",
                  kJPEGMaxScans);
    trap->code = PAVROT_ERROR_LIMIT;
    std::longjmp(trap->jump, 1);
}

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// What the bytes in the engine's hands are.
enum : uint8_t {
    STAGE_BYTES = 0, // bytes in memory, the whole input
    STAGE_HEAD = 1,  // a head in memory; the strip follows
    STAGE_STRIP = 2, // the strip in the raw buffer
    STAGE_FILE = 3,  // a window of the file run
    STAGE_ENDED = 4, // the end of image given after scan data
};

JPEGFeed *FeedOf(j_decompress_ptr cinfo) {
    return reinterpret_cast<JPEGFeed *>(cinfo->src);
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

// What the engine sees once the bytes end: an end of image, so that it
// stops; the warning marks the rows that needed more as lost.  Scan data
// that ends with its strip ends the stream as it should: the end of image
// comes without a warning, once.
boolean EndOfBytes(j_decompress_ptr cinfo) {
    JPEGFeed *feed = FeedOf(cinfo);
    feed->pub.next_input_byte = kEndOfImage;
    feed->pub.bytes_in_buffer = sizeof kEndOfImage;
    if (feed->strip_ends_stream && feed->stage == STAGE_STRIP) {
        feed->stage = STAGE_ENDED;
        return TRUE;
    }
    feed->ran_out = 1;
    WARNMS(cinfo, JWRN_JPEG_EOF);
    return TRUE;
}

// The strip's bytes from the raw cursor on, after a head in memory.
void EnterStrip(JPEGFeed *feed) {
    TIFF *tif = feed->tif;
    feed->stage = STAGE_STRIP;
    feed->pub.next_input_byte = tif->raw_cursor;
    feed->pub.bytes_in_buffer = tif->raw_count > 0 ? static_cast<size_t>(tif->raw_count) : 0;
}

// The file run's next window; false when nothing is left or the read
// failed (reported).
bool NextFileWindow(JPEGFeed *feed) {
    TIFF *tif = feed->tif;
    if (feed->file_left == 0) return false;
    const uint32_t n = feed->file_left < feed->window_size ? feed->file_left : feed->window_size;
    if (feed->file_next > INT64_MAX ||
        SeekFile(tif->fd, static_cast<int64_t>(feed->file_next), 0) !=
            static_cast<int64_t>(feed->file_next) ||
        ReadFileBytes(tif->fd, feed->window, static_cast<int32_t>(n)) != static_cast<int32_t>(n)) {
        TIFFError(tif, ReadFailureCode(), tif->name, "Read error at offset %llu of a JPEG stream",
                  static_cast<unsigned long long>(feed->file_next));
        feed->file_left = 0;
        return false;
    }
    if (ImageLayoutOf(tif)->reverse_bits) ReverseBits(feed->window, static_cast<uint16_t>(n));
    feed->file_next += n;
    feed->file_left -= n;
    feed->pub.next_input_byte = feed->window;
    feed->pub.bytes_in_buffer = n;
    return true;
}

// The next window of the strip; the engine has taken everything before.
boolean FillInput(j_decompress_ptr cinfo) {
    JPEGFeed *feed = FeedOf(cinfo);
    TIFF *tif = feed->tif;
    if (feed->ran_out || feed->stage == STAGE_BYTES || feed->stage == STAGE_ENDED)
        return EndOfBytes(cinfo);
    if (feed->stage == STAGE_FILE) return NextFileWindow(feed) ? TRUE : EndOfBytes(cinfo);
    if (feed->stage == STAGE_HEAD) {
        EnterStrip(feed);
        if (feed->pub.bytes_in_buffer > 0) return TRUE;
    }
    tif->raw_cursor = const_cast<uint8_t *>(feed->pub.next_input_byte);
    tif->raw_count = 0;
    if (NextRawWindow(tif, 0) <= 0) return EndOfBytes(cinfo);
    feed->pub.next_input_byte = tif->raw_cursor;
    feed->pub.bytes_in_buffer = static_cast<size_t>(tif->raw_count);
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long n) {
    JPEGFeed *feed = FeedOf(cinfo);
    if (n <= 0) return;
    auto skip = static_cast<unsigned long>(n);
    if (skip <= feed->pub.bytes_in_buffer) {
        feed->pub.next_input_byte += skip;
        feed->pub.bytes_in_buffer -= skip;
        return;
    }
    if (feed->stage == STAGE_HEAD) {
        skip -= feed->pub.bytes_in_buffer;
        EnterStrip(feed);
        if (skip <= feed->pub.bytes_in_buffer) {
            feed->pub.next_input_byte += skip;
            feed->pub.bytes_in_buffer -= skip;
            return;
        }
    }
    TIFF *tif = feed->tif;
    const unsigned long beyond = skip - feed->pub.bytes_in_buffer;
    feed->pub.next_input_byte += feed->pub.bytes_in_buffer;
    feed->pub.bytes_in_buffer = 0;
    if (feed->stage == STAGE_FILE) {
        // The next fill reads from past the bytes passed over.
        const uint32_t pass =
            beyond < feed->file_left ? static_cast<uint32_t>(beyond) : feed->file_left;
        feed->file_next += pass;
        feed->file_left -= pass;
        return;
    }
    if (feed->stage != STAGE_STRIP) return;
    tif->raw_cursor = const_cast<uint8_t *>(feed->pub.next_input_byte);
    tif->raw_count = 0;
    // A skip past the strip's end leaves nothing: the next fill ends it.
    const uint32_t pass = beyond > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(beyond);
    if (NextRawWindow(tif, pass) <= 0) {
        feed->ran_out = 1;
        return;
    }
    feed->pub.next_input_byte = tif->raw_cursor;
    feed->pub.bytes_in_buffer = static_cast<size_t>(tif->raw_count);
}

void InstallFeed(j_decompress_ptr cinfo, JPEGFeed *feed) {
    feed->pub.init_source = InitSource;
    feed->pub.fill_input_buffer = FillInput;
    feed->pub.skip_input_data = SkipInput;
    feed->pub.resync_to_restart = jpeg_resync_to_restart;
    feed->pub.term_source = TermSource;
    cinfo->src = &feed->pub;
}

} // namespace

void ArmJPEGErrorTrap(j_common_ptr cinfo, JPEGErrorTrap *trap, jpeg_progress_mgr *progress,
                      TIFF *tif) {
    cinfo->err = jpeg_std_error(&trap->pub);
    trap->pub.error_exit = ErrorExit;
    trap->pub.emit_message = EmitMessage;
    trap->pub.output_message = OutputMessage;
    trap->tif = tif;
    ResetJPEGErrorTrap(trap);
    progress->progress_monitor = Progress;
    cinfo->progress = progress;
}

void ResetJPEGErrorTrap(JPEGErrorTrap *trap) {
    trap->data_lost = 0;
    trap->warned = 0;
    trap->message[0] = '\0';
    trap->code = PAVROT_ERROR_DATA;
    trap->pub.num_warnings = 0;
}

void FeedJPEGBytes(j_decompress_ptr cinfo, JPEGFeed *feed, const uint8_t *bytes, uint32_t n) {
    InstallFeed(cinfo, feed);
    feed->tif = nullptr;
    feed->ran_out = 0;
    feed->stage = STAGE_BYTES;
    feed->strip_ends_stream = 0;
    feed->pub.next_input_byte = bytes;
    feed->pub.bytes_in_buffer = n;
}

void FeedJPEGStrip(j_decompress_ptr cinfo, JPEGFeed *feed, TIFF *tif) {
    InstallFeed(cinfo, feed);
    feed->tif = tif;
    feed->ran_out = 0;
    feed->strip_ends_stream = 0;
    EnterStrip(feed);
}

void FeedJPEGHeadThenStrip(j_decompress_ptr cinfo, JPEGFeed *feed, const uint8_t *head, uint32_t n,
                           TIFF *tif) {
    InstallFeed(cinfo, feed);
    feed->tif = tif;
    feed->ran_out = 0;
    feed->stage = STAGE_HEAD;
    feed->strip_ends_stream = 1;
    feed->pub.next_input_byte = head;
    feed->pub.bytes_in_buffer = n;
}

void FeedJPEGFile(j_decompress_ptr cinfo, JPEGFeed *feed, TIFF *tif, uint64_t offset, uint32_t n,
                  uint8_t *window, uint32_t size) {
    InstallFeed(cinfo, feed);
    feed->tif = tif;
    feed->ran_out = 0;
    feed->stage = STAGE_FILE;
    feed->strip_ends_stream = 0;
    feed->file_next = offset;
    feed->file_left = n;
    feed->window = window;
    feed->window_size = size;
    feed->pub.next_input_byte = window;
    feed->pub.bytes_in_buffer = 0;
}

bool EnsureJPEGScratch(TIFF *tif, uint8_t **scratch, uint32_t *scratch_bytes, uint32_t bytes,
                       const char *module) {
    if (*scratch != nullptr && *scratch_bytes >= bytes) return true;
    FreeJPEGScratch(scratch, scratch_bytes);
    // A far-heap size keeps 16 bits: a larger row cut to them was a block
    // the engine wrote past.
    *scratch = bytes <= FAR_HEAP_MAX
                   ? static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(bytes)))
                   : new (std::nothrow) uint8_t[bytes];
    if (*scratch == nullptr)
        FAIL_WITH(false, tif, PAVROT_ERROR_MEMORY, tif->name, "%s: No space for a row of %u bytes",
                  module, static_cast<unsigned>(bytes));
    *scratch_bytes = bytes;
    return true;
}

void FreeJPEGScratch(uint8_t **scratch, uint32_t *scratch_bytes) {
    if (*scratch_bytes > FAR_HEAP_MAX)
        delete[] * scratch;
    else
        FarFree(*scratch);
    *scratch = nullptr;
    *scratch_bytes = 0;
}
