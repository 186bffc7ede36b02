// tif_webp.cpp - the WebP codec (Compression 50001): each strip or tile one WebP picture of
// 8-bit RGB or RGBA, decoded incrementally as its rows are asked for, encoded whole when the
// strip ends (lossless unless a quality for lossy pictures was set).
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

constexpr int kDefaultQuality = 75;
// A WebP picture's sides are held in 14 bits.
constexpr uint32_t kMaxSide = WEBP_MAX_DIMENSION;
// Every WebP picture begins with these four bytes (a RIFF container).
constexpr uint8_t kRiff[4] = {'R', 'I', 'F', 'F'};

// flags
enum : uint8_t {
    WEBP_DECODE_READY = 0x01, // the current strip was started for decoding
    WEBP_AT_END = 0x02,       // its picture is decoded whole, or failed
    WEBP_ENCODE_READY = 0x04, // rows are being collected for the current strip
    WEBP_CHECKED = 0x08,      // the picture's header was read and matches the strip
};

struct WebPState {
    WebPIDecoder *idec; // the current strip's decoder, null between strips
    uint8_t flags;
    uint8_t channels;   // 3 (RGB) or 4 (RGBA)
    uint32_t width;     // the picture's width: the image's, or a tile's
    uint32_t rows;      // the rows the strip's picture holds
    uint32_t row_bytes; // width * channels
    uint64_t produced;  // bytes handed out of the current strip
    uint8_t *collected; // encoding: the strip's rows so far (libwebp's heap, as it grows)
    uint64_t collected_bytes;
    uint64_t capacity;
};

static_assert(sizeof(WebPState) <= FAR_HEAP_MAX, "the state block is one far-heap block");

WebPState *State(TIFF *tif) {
    return static_cast<WebPState *>(tif->codec_state);
}

WebPState *ObtainBlock(TIFF *tif, const char *module) {
    WebPState *sp = State(tif);
    if (sp != nullptr) return sp;
    sp = static_cast<WebPState *>(FarAlloc(static_cast<uint16_t>(sizeof(WebPState))));
    if (sp == nullptr)
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, module, "No space for WebP state block");
    std::memset(sp, 0, sizeof *sp);
    tif->codec_state = sp;
    return sp;
}

void EndDecoder(WebPState *sp) {
    if (sp->idec != nullptr) WebPIDelete(sp->idec);
    sp->idec = nullptr;
}

void DropRows(WebPState *sp) {
    std::free(sp->collected);
    sp->collected = nullptr;
    sp->collected_bytes = 0;
    sp->capacity = 0;
}

// WebP pictures hold 8-bit RGB or RGBA pixels, samples together; the
// directory must say so.  Reported under the operation's name when not.
bool SelectLayout(TIFF *tif, WebPState *sp, const char *operation) {
    const TIFFDirectory *td = &tif->dir;
    const bool together = td->planar_config == 1 || td->samples_per_pixel == 1;
    if (td->bits_per_sample != 8 || !together ||
        (td->samples_per_pixel != 3 && td->samples_per_pixel != 4)) {
        FAIL_WITH(false, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "%s: WebP pictures hold 8-bit RGB or RGBA samples together, not %d samples of %d "
                  "bits%s",
                  operation, static_cast<int>(td->samples_per_pixel),
                  static_cast<int>(td->bits_per_sample), together ? "" : " in separate planes");
    }
    if (td->predictor != 1) {
        FAIL_WITH(false, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "%s: \"Predictor\" value %d does not go with WebP", operation,
                  static_cast<int>(td->predictor));
    }
    sp->channels = static_cast<uint8_t>(td->samples_per_pixel);
    sp->width = CodecRowWidth(tif);
    sp->row_bytes = sp->width * sp->channels;
    if (sp->width > kMaxSide) {
        FAIL_WITH(false, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "%s: WebP pictures are at most %u pixels wide, not %u", operation,
                  static_cast<unsigned>(kMaxSide), static_cast<unsigned>(sp->width));
    }
    // Rows are counted by dividing by their size.
    if (sp->width == 0) {
        FAIL_WITH(false, tif, PAVROT_ERROR_CALL, tif->name,
                  "%s: WebP pictures are at least 1 pixel wide, not 0", operation);
    }
    return true;
}

// A strip's start either way: the block, with no decoder or rows left from
// the last strip, and the directory's layout checked (reported under the
// operation's name).  Null on a failure.
WebPState *StartStrip(TIFF *tif, const char *operation) {
    WebPState *sp = ObtainBlock(tif, operation);
    if (sp == nullptr) return nullptr;
    EndDecoder(sp);
    DropRows(sp);
    sp->flags = 0;
    if (!SelectLayout(tif, sp, operation)) return nullptr;
    return sp;
}

// Rows the current strip's picture holds: rows_per_strip, fewer in the last
// strip; a tile always holds TileLength rows.
uint32_t StripRows(const TIFF *tif) {
    const TIFFDirectory *td = &tif->dir;
    if (IsTiled(tif)) return tif->tile_length;
    const uint64_t per_plane = td->strips_per_image > 0 ? td->strips_per_image : 1;
    const uint64_t first = (CurrentStrip(tif) % per_plane) * uint64_t{td->rows_per_strip};
    if (first >= ImageLayoutOf(tif)->length) return 0;
    const uint64_t rows = ImageLayoutOf(tif)->length - first;
    return static_cast<uint32_t>(rows > td->rows_per_strip ? td->rows_per_strip : rows);
}

const char *StatusName(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported feature";
    case VP8_STATUS_USER_ABORT:
        return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "not enough data";
    default:
        return "unknown error";
    }
}

bool ReportCorrupt(TIFF *tif, WebPState *sp, const char *why) {
    TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
              "WEBPDecode: Corrupt WebP picture in strip %d at scanline %d (%s)", StripNamed(tif),
              static_cast<int>(tif->row), why);
    sp->flags |= WEBP_AT_END;
    return false;
}

bool ReportCutOff(TIFF *tif, WebPState *sp) {
    TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
              "WEBPDecode: Strip %d ends before its WebP picture does, at scanline %d",
              StripNamed(tif), static_cast<int>(tif->row));
    sp->flags |= WEBP_AT_END;
    return false;
}

// The picture's header, from the strip's first bytes: its size must be the
// strip's, and it must fit what WebP can hold.
bool CheckHeader(TIFF *tif, WebPState *sp) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status =
        WebPGetFeatures(tif->raw_cursor, tif->raw_count > 0 ? tif->raw_count : 0, &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) return ReportCutOff(tif, sp);
    if (status != VP8_STATUS_OK) return ReportCorrupt(tif, sp, StatusName(status));
    if (static_cast<uint32_t>(features.width) != sp->width ||
        static_cast<uint32_t>(features.height) != sp->rows) {
        TIFFError(tif, PAVROT_ERROR_DATA, tif->name,
                  "WEBPDecode: The picture of strip %d is %d by %d pixels, not %u by %u",
                  StripNamed(tif), features.width, features.height,
                  static_cast<unsigned>(sp->width), static_cast<unsigned>(sp->rows));
        sp->flags |= WEBP_AT_END;
        return false;
    }
    sp->flags |= WEBP_CHECKED;
    return true;
}

// Feeds the decoder until at least `rows` rows of the picture are decoded
// (or all of it).  Returns the rows there are, and the decoder's rows in
// *pixels / *stride; -1 after a reported failure.
int64_t DecodeRows(TIFF *tif, WebPState *sp, uint32_t rows, uint8_t **pixels, int *stride) {
    for (;;) {
        int last_y = 0, width = 0, height = 0;
        *pixels = WebPIDecGetRGB(sp->idec, &last_y, &width, &height, stride);
        if (*pixels != nullptr && static_cast<uint32_t>(last_y) >= rows) return last_y;
        if ((sp->flags & WEBP_AT_END) != 0) return *pixels != nullptr ? last_y : 0;
        if (tif->raw_count <= 0) {
            const int32_t got = NextRawWindow(tif, 0);
            if (got < 0) {
                sp->flags |= WEBP_AT_END;
                return -1;
            }
            if (got == 0) return ReportCutOff(tif, sp) ? 0 : -1;
        }
        // The decoder keeps what it still needs of the bytes it is given:
        // all of them are taken.
        const VP8StatusCode status =
            WebPIAppend(sp->idec, tif->raw_cursor, static_cast<size_t>(tif->raw_count));
        tif->raw_cursor += tif->raw_count;
        tif->raw_count = 0;
        if (status == VP8_STATUS_OK) {
            sp->flags |= WEBP_AT_END;
        } else if (status != VP8_STATUS_SUSPENDED) {
            if (status == VP8_STATUS_OUT_OF_MEMORY)
                FAIL_WITH(-1, tif, PAVROT_ERROR_MEMORY, tif->name,
                          "WEBPDecode: No space for the picture of strip %d", StripNamed(tif));
            return ReportCorrupt(tif, sp, StatusName(status)) ? 0 : -1;
        }
    }
}

// The picture goes out through the raw buffer, flushed as it fills; the
// strip's first byte is already there (WEBPPreEncode).
bool PutBytes(TIFF *tif, const uint8_t *bytes, size_t n) {
    while (n > 0) {
        if (static_cast<uint32_t>(tif->raw_count) >= tif->raw_buffer_size && !FlushRawBuffer(tif))
            return false;
        const size_t room = tif->raw_buffer_size - static_cast<uint32_t>(tif->raw_count);
        const size_t take = n < room ? n : room;
        std::memcpy(tif->raw_buffer + tif->raw_count, bytes, take);
        tif->raw_count += static_cast<int32_t>(take);
        tif->raw_cursor = tif->raw_buffer + tif->raw_count;
        bytes += take;
        n -= take;
    }
    return true;
}

} // namespace

extern "C" int16_t InitWEBP(TIFF *tif) {
    tif->pre_decode = WEBPPreDecode;
    tif->decode_row = WEBPDecode;
    tif->pre_encode = WEBPPreEncode;
    tif->encode_row = WEBPEncode;
    tif->post_encode = WEBPPostEncode;
    tif->seek = WEBPSeek;
    tif->cleanup = WEBPCleanup;
    return 1;
}

extern "C" int16_t TIFFSetWebPLossless(TIFF *tif, int16_t lossless) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFSetWebPLossless");
    tif->webp_lossy = lossless ? 0 : 1;
    return 1;
}

extern "C" int16_t TIFFSetWebPQuality(TIFF *tif, int16_t quality) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFSetWebPQuality");
    return SetCodecSetting(tif, "TIFFSetWebPQuality", "Quality", quality, 100, &tif->webp_quality);
}

extern "C" int16_t WEBPPreDecode(TIFF *tif) {
    WebPState *sp = StartStrip(tif, "WEBPPreDecode");
    if (sp == nullptr) return 0;
    sp->rows = StripRows(tif);
    if (sp->rows > kMaxSide) {
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "WEBPPreDecode: WebP pictures are at most %u pixels tall, not %u",
                  static_cast<unsigned>(kMaxSide), static_cast<unsigned>(sp->rows));
    }
    // libwebp keeps the picture's rows in memory of its own, as large as
    // the strip's (or tile's) decoded rows.
    sp->idec = WebPINewRGB(sp->channels == 4 ? MODE_RGBA : MODE_RGB, nullptr, 0, 0);
    if (sp->idec == nullptr)
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, "WEBPPreDecode", "No space for WebP state block");
    sp->produced = 0;
    sp->flags = WEBP_DECODE_READY;
    return 1;
}

extern "C" int16_t WEBPDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    WebPState *sp = State(tif);
    if (sp == nullptr || (sp->flags & WEBP_DECODE_READY) == 0 || sp->idec == nullptr)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "WEBPDecode: Strip %d was not started",
                  StripNamed(tif));
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "WEBPDecode", count, &n)) return 0;
    if (n == 0) return 1;
    if ((sp->flags & WEBP_CHECKED) == 0 && !CheckHeader(tif, sp)) return 0;
    const uint64_t strip_bytes = uint64_t{sp->rows} * sp->row_bytes;
    const uint64_t end = sp->produced + n;
    if (end > strip_bytes) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                  "WEBPDecode: Not enough data for scanline %d (decode %lu bytes)",
                  static_cast<int>(tif->row), static_cast<unsigned long>(n));
    }
    const auto rows_needed = static_cast<uint32_t>((end + sp->row_bytes - 1) / sp->row_bytes);
    uint8_t *pixels = nullptr;
    int stride = 0;
    const int64_t have = DecodeRows(tif, sp, rows_needed, &pixels, &stride);
    if (have < 0) return 0;
    if (static_cast<uint64_t>(have) < rows_needed || pixels == nullptr) {
        // The decoder stopped with a message; a picture that ends early
        // without one is cut off.
        if ((sp->flags & WEBP_AT_END) == 0) ReportCutOff(tif, sp);
        return 0;
    }
    // Copied out of the decoder's rows, a row's piece at a time: a call may
    // start or end within a row.
    uint64_t at = sp->produced;
    uint8_t *out = buf;
    while (at < end) {
        const uint64_t row = at / sp->row_bytes, offset = at % sp->row_bytes;
        uint64_t take = sp->row_bytes - offset;
        if (take > end - at) take = end - at;
        std::memcpy(out, pixels + row * static_cast<uint64_t>(stride) + offset, take);
        out += take;
        at += take;
    }
    sp->produced = end;
    // The strip's picture is not needed past its last row.
    if (sp->produced == strip_bytes) EndDecoder(sp);
    return 1;
}

extern "C" int16_t WEBPSeek(TIFF *tif, uint32_t rows) {
    WebPState *sp = State(tif);
    // A picture is made of every row of its strip: none can be left out.
    if (sp != nullptr && (sp->flags & WEBP_ENCODE_READY) != 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "WEBPSeek: Rows of a WebP strip are written in order, none skipped");
    if (sp == nullptr || (sp->flags & WEBP_DECODE_READY) == 0 || sp->idec == nullptr)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "WEBPDecode: Strip %d was not started",
                  StripNamed(tif));
    if (rows == 0) return 1;
    if ((sp->flags & WEBP_CHECKED) == 0 && !CheckHeader(tif, sp)) return 0;
    // Rows are skipped by decoding up to the target and handing out nothing.
    const uint64_t strip_bytes = uint64_t{sp->rows} * sp->row_bytes;
    const uint64_t end = sp->produced + uint64_t{rows} * sp->row_bytes;
    if (end > strip_bytes) {
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                  "WEBPDecode: Not enough data for scanline %d (skip %lu rows)",
                  static_cast<int>(tif->row), static_cast<unsigned long>(rows));
    }
    uint8_t *pixels = nullptr;
    int stride = 0;
    const auto target = static_cast<uint32_t>(end / sp->row_bytes);
    const int64_t have = DecodeRows(tif, sp, target, &pixels, &stride);
    if (have < 0) return 0;
    if (static_cast<uint64_t>(have) < target || pixels == nullptr) {
        if ((sp->flags & WEBP_AT_END) == 0) ReportCutOff(tif, sp);
        return 0;
    }
    sp->produced = end;
    return 1;
}

extern "C" int16_t WEBPPreEncode(TIFF *tif) {
    WebPState *sp = StartStrip(tif, "WEBPPreEncode");
    if (sp == nullptr) return 0;
    if (tif->raw_buffer == nullptr || tif->raw_buffer_size < 2)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "WEBPPreEncode: Raw buffer too small for a WebP picture");
    // The picture is made when the strip ends, from all its rows; the
    // strip layer ends a strip only when the raw buffer holds bytes of it,
    // so the picture's first byte, the same in every WebP file, goes there
    // now.
    tif->raw_buffer[tif->raw_count] = kRiff[0];
    tif->raw_count += 1;
    tif->raw_cursor = tif->raw_buffer + tif->raw_count;
    sp->flags = WEBP_ENCODE_READY;
    return 1;
}

extern "C" int16_t WEBPEncode(TIFF *tif, uint8_t *buf, int64_t count) {
    WebPState *sp = State(tif);
    if (sp == nullptr || (sp->flags & WEBP_ENCODE_READY) == 0) return 0;
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "WEBPEncode", count, &n)) return -1;
    if (n == 0) return 1;
    const uint64_t total = sp->collected_bytes + n;
    if (total > uint64_t{kMaxSide} * sp->row_bytes) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "WEBPEncode: WebP pictures are at most %u pixels tall: strip %d is longer",
                  static_cast<unsigned>(kMaxSide), StripNamed(tif));
    }
    if (total > sp->capacity) {
        uint64_t grown = sp->capacity < 65536 ? 65536 : sp->capacity * 2;
        if (grown < total) grown = total;
        auto *more = static_cast<uint8_t *>(std::realloc(sp->collected, grown));
        if (more == nullptr)
            FAIL_WITH(-1, tif, PAVROT_ERROR_MEMORY, tif->name,
                      "WEBPEncode: No space for the rows of strip %d", StripNamed(tif));
        sp->collected = more;
        sp->capacity = grown;
    }
    std::memcpy(sp->collected + sp->collected_bytes, buf, n);
    sp->collected_bytes = total;
    return 1;
}

extern "C" int16_t WEBPPostEncode(TIFF *tif) {
    WebPState *sp = State(tif);
    if (sp == nullptr || (sp->flags & WEBP_ENCODE_READY) == 0) return 1;
    sp->flags &= static_cast<uint8_t>(~WEBP_ENCODE_READY);
    const auto rows = static_cast<int>(sp->collected_bytes / sp->row_bytes);
    if (rows == 0 || sp->collected_bytes % sp->row_bytes != 0) {
        DropRows(sp);
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "WEBPPostEncode: Strip %d holds no whole row to make a picture of",
                  StripNamed(tif));
    }
    WebPConfig config;
    WebPPicture picture;
    if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
        DropRows(sp);
        FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name,
                  "WEBPPostEncode: libwebp refused to start");
    }
    config.lossless = tif->webp_lossy ? 0 : 1;
    config.quality =
        static_cast<float>(tif->webp_quality != 0 ? tif->webp_quality : kDefaultQuality);
    // Lossless keeps the colour under transparent pixels too: what is read
    // back is what was written.
    config.exact = 1;
    picture.use_argb = config.lossless;
    picture.width = static_cast<int>(sp->width);
    picture.height = rows;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const int stride = static_cast<int>(sp->row_bytes);
    int ok = sp->channels == 4 ? WebPPictureImportRGBA(&picture, sp->collected, stride)
                               : WebPPictureImportRGB(&picture, sp->collected, stride);
    ok = ok && WebPEncode(&config, &picture);
    const int error = picture.error_code;
    WebPPictureFree(&picture);
    DropRows(sp);
    bool put = false;
    if (ok && writer.size > sizeof kRiff && std::memcmp(writer.mem, kRiff, sizeof kRiff) == 0) {
        put = PutBytes(tif, writer.mem + 1, writer.size - 1);
    } else {
        TIFFError(tif, PAVROT_ERROR_MEMORY, tif->name,
                  "WEBPPostEncode: libwebp could not encode strip %d (error %d)", StripNamed(tif),
                  error);
    }
    WebPMemoryWriterClear(&writer);
    return put ? 1 : 0;
}

extern "C" void WEBPCleanup(TIFF *tif) {
    WebPState *sp = State(tif);
    if (sp == nullptr) return;
    EndDecoder(sp);
    DropRows(sp);
    FarFree(sp);
    tif->codec_state = nullptr;
}
