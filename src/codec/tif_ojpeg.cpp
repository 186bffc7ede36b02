// tif_ojpeg.cpp - old-style JPEG (Compression 6) on libjpeg-turbo, read only.  Early writers left
// three forms, each made here into a stream the engine decodes: one interchange stream for the
// whole image (JPEGInterchangeFormat), whose rows are cut into the strips; strips or tiles that
// are streams of their own; and strips or tiles of bare scan data, whose tables and frame the
// directory gives (JPEGQTables, JPEGDCTables, JPEGACTables, JPEGRestartInterval, the geometry).
// Rows come out as the JPEG codec's do: YCbCr as RGB, grey, RGB and CMYK as stored.
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_jpeg_engine.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

constexpr uint16_t kPhotometricYCbCr = 6;
constexpr uint16_t kBaselineProcess = 1;
constexpr uint16_t kLosslessProcess = 14;
constexpr uint8_t kStartOfImage = 0xD8; // the marker after 0xFF
constexpr int kMaxComponents = 4;
// A tables-only stream of a table of each kind for every component: at most
// 4 quantisation tables of 69 bytes and 8 Huffman tables of 277.
constexpr uint32_t kMaxTablesBytes = 2560;
// SOI, a frame header of 4 components, DRI and a scan header of 4.
constexpr uint32_t kMaxHeadBytes = 64;
// The window the interchange stream is read through.
constexpr uint32_t kWindowBytes = 16384;
// Marker segments looked at before a stream's frame is found.
constexpr int kMaxSegments = 64;

enum : uint8_t {
    OJPEG_DECODE_READY = 0x01,  // the current strip's rows can be asked for
    OJPEG_AT_END = 0x02,        // its rows are used up, or failed
    OJPEG_WARNED_STREAM = 0x04, // the directory's one warning about a stream against its tags
    OJPEG_PLANNED = 0x08,       // the directory's forms are known
    OJPEG_WHOLE_RUNNING = 0x10, // the interchange stream is started and stands at next_row
    OJPEG_TABLES_MADE = 0x20,   // `tables` holds the directory's tables-only stream
    OJPEG_WARNED_LENGTH = 0x40, // the directory's one warning about the stream's length
    OJPEG_TABLES_FAILED = 0x80, // the tables cannot be made: tables_failure says why
};

// What the directory's JPEGInterchangeFormat holds.
enum : uint8_t {
    INTERCHANGE_NONE = 0,
    INTERCHANGE_WHOLE = 1,  // a stream of the whole image: every strip's rows come from it
    INTERCHANGE_TABLES = 2, // tables only, for strips that lack them
    INTERCHANGE_OTHER = 3,  // a stream of one strip, or of something else: the strips are read
};

struct OldJPEGState {
    jpeg_decompress_struct d; // the engine keeps pointers into the block: it never moves
    JPEGErrorTrap trap;
    jpeg_progress_mgr progress;
    JPEGFeed feed;
    uint8_t have_decoder;
    uint8_t flags;
    uint8_t interchange;
    uint32_t stream_offset; // the interchange stream, as cut to the file
    uint32_t stream_bytes;
    uint32_t next_row; // the image row the running interchange stream gives next
    uint32_t row_bytes;
    uint32_t rows; // rows the current strip gives
    uint32_t done; // of them, handed out so far
    uint32_t partial;
    uint8_t *scratch;
    uint32_t scratch_bytes;
    uint8_t *window; // kWindowBytes, while the interchange stream is read
    // The tables' numbers each component's scan header names.
    uint8_t quant_index[kMaxComponents];
    uint8_t dc_index[kMaxComponents];
    uint8_t ac_index[kMaxComponents];
    uint32_t tables_bytes;
    uint8_t tables[kMaxTablesBytes];
    char tables_failure[sizeof(JPEGErrorTrap::message)];
    uint8_t tables_failure_code;
    uint8_t head[kMaxHeadBytes];
};

static_assert(sizeof(OldJPEGState) <= FAR_HEAP_MAX, "the state block is one far-heap block");

OldJPEGState *State(TIFF *tif) {
    return static_cast<OldJPEGState *>(tif->codec_state);
}

void Abort(OldJPEGState *sp) {
    if (sp->have_decoder) jpeg_abort_decompress(&sp->d);
    sp->flags &= static_cast<uint8_t>(~OJPEG_WHOLE_RUNNING);
}

// The failure kept by the trap, reported with the strip.
int16_t StartFailed(TIFF *tif, OldJPEGState *sp, const char *what) {
    TIFFError(tif, static_cast<PavrotError>(sp->trap.code), tif->name,
              "OldJPEGPreDecode: %s%s in strip %d", what, sp->trap.message, StripNamed(tif));
    Abort(sp);
    return 0;
}

// A failure of the codec's own, put in the trap as the engine's would be.
void Refuse(OldJPEGState *sp, PavrotError code, const char *fmt, ...) TIF_PRINTF(3, 4);
void Refuse(OldJPEGState *sp, PavrotError code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(sp->trap.message, sizeof sp->trap.message, fmt, ap);
    va_end(ap);
    sp->trap.code = static_cast<uint8_t>(code);
}

uint64_t FileSize(TIFF *tif) {
    const int64_t size = GetFileSize(tif->fd);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// n bytes of the file at offset; false when they are not all there.
bool ReadAt(TIFF *tif, uint64_t offset, uint8_t *buf, uint32_t n) {
    if (offset > INT64_MAX ||
        SeekFile(tif->fd, static_cast<int64_t>(offset), 0) != static_cast<int64_t>(offset))
        return false;
    return ReadFileBytes(tif->fd, buf, static_cast<int32_t>(n)) == static_cast<int32_t>(n);
}

// Value `index` of a field of small integers, whatever integer type the
// file gave it; false when the field is absent or shorter.
bool StoredNumber(const TIFF *tif, uint16_t tag, uint32_t index, uint32_t *out) {
    const TIFFStoredField *field = FindStoredField(tif, tag);
    if (field == nullptr || index >= field->count) return false;
    const uint16_t width = StoredTypeWidth(field->type);
    if (field->type != TIFF_BYTE && field->type != TIFF_SHORT && field->type != TIFF_LONG)
        return false;
    uint8_t bytes[4] = {0, 0, 0, 0};
    if (CopyStoredBytes(field, index * width, bytes, width) != width) return false;
    if (width == 1) {
        *out = bytes[0];
    } else if (width == 2) {
        uint16_t v = 0;
        std::memcpy(&v, bytes, 2);
        *out = v;
    } else {
        std::memcpy(out, bytes, 4);
    }
    return true;
}

uint32_t StoredCount(const TIFF *tif, uint16_t tag) {
    const TIFFStoredField *field = FindStoredField(tif, tag);
    return field != nullptr ? field->count : 0;
}

// ---- what the directory holds ----

struct StreamHead {
    bool frame = false;       // a frame header was found
    bool tables_only = false; // the stream ends before any frame or scan
    bool quant = false;       // quantisation and Huffman tables before the scan
    bool huffman = false;
    bool scan = false; // the walk reached the scan: it saw every table before it
    uint32_t width = 0;
    uint32_t height = 0;
};

// Walks a stream's marker segments from its start of image to its frame
// header (or scan, or end), reading them through `at` (offset, buf, n).
template <typename ReadFn> StreamHead WalkHead(ReadFn at, uint32_t size) {
    StreamHead h;
    uint8_t b[9];
    uint32_t pos = 2;
    for (int i = 0; i < kMaxSegments && pos + 4 <= size; i++) {
        if (!at(pos, b, 4) || b[0] != 0xFF) break;
        const uint8_t marker = b[1];
        if (marker == 0xFF) { // fill byte
            pos++;
            continue;
        }
        if (marker == JPEG_EOI) {
            h.tables_only = !h.frame;
            break;
        }
        if (marker == 0xDA) { // SOS
            h.scan = true;
            break;
        }
        const uint32_t length = uint32_t{b[2]} << 8 | b[3];
        if (marker == 0xDB) h.quant = true;
        if (marker == 0xC4) h.huffman = true;
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && pos + 9 <= size && at(pos, b, 9)) {
            h.frame = true;
            h.height = uint32_t{b[5]} << 8 | b[6];
            h.width = uint32_t{b[7]} << 8 | b[8];
        }
        pos += 2 + length;
    }
    return h;
}

// Decides once per directory what its JPEGInterchangeFormat is for.
bool Plan(TIFF *tif, OldJPEGState *sp) {
    if (sp->flags & OJPEG_PLANNED) return true;
    sp->interchange = INTERCHANGE_NONE;
    uint32_t offset = 0;
    if (StoredNumber(tif, TIFFTAG_JPEGINTERCHANGEFORMAT, 0, &offset) && offset != 0) {
        const uint64_t file = FileSize(tif);
        if (offset >= file) {
            Refuse(sp, PAVROT_ERROR_DATA,
                   "JPEGInterchangeFormat %u lies past the end of the file (%llu bytes)",
                   static_cast<unsigned>(offset), static_cast<unsigned long long>(file));
            return false;
        }
        // Without its length the stream is taken to the end of the image's
        // strips when they lie beyond its start (writers put the stream's
        // scan data there), else to the file's end: the engine stops at
        // the stream's end of image either way.
        uint64_t end = file;
        uint32_t length = 0;
        if (StoredNumber(tif, TIFFTAG_JPEGINTERCHANGEFORMATLENGTH, 0, &length) && length != 0) {
            end = uint64_t{offset} + length;
            if (end > file) {
                if (!(sp->flags & OJPEG_WARNED_LENGTH))
                    TIFFWarning(tif->name,
                                "OldJPEGPreDecode: JPEGInterchangeFormatLength %u runs past the "
                                "end of the file; the stream is read to the file's end",
                                static_cast<unsigned>(length));
                sp->flags |= OJPEG_WARNED_LENGTH;
                end = file;
            }
        } else if (HasStripArrays(tif)) {
            uint64_t last = 0;
            const uint32_t strips = tif->dir.strip_count < StripArrayLength(tif)
                                        ? tif->dir.strip_count
                                        : StripArrayLength(tif);
            for (uint32_t s = 0; s < strips; s++) {
                const uint64_t at = StripOffsetOf(tif, s);
                const uint64_t n = StripByteCountOf(tif, s);
                const uint64_t stop = n > UINT64_MAX - at ? UINT64_MAX : at + n;
                if (at >= offset && stop > last) last = stop;
            }
            if (last > offset && last < end) end = last;
        }
        sp->stream_offset = offset;
        sp->stream_bytes = static_cast<uint32_t>(end - offset);
        uint8_t soi[2] = {0, 0};
        if (sp->stream_bytes < 2 || !ReadAt(tif, offset, soi, 2) || soi[0] != 0xFF ||
            soi[1] != kStartOfImage) {
            sp->interchange = INTERCHANGE_OTHER;
        } else {
            const StreamHead h = WalkHead(
                [&](uint32_t pos, uint8_t *buf, uint32_t n) {
                    return pos + n <= sp->stream_bytes &&
                           ReadAt(tif, uint64_t{offset} + pos, buf, n);
                },
                sp->stream_bytes);
            const TIFFImageLayout *layout = ImageLayoutOf(tif);
            if (h.tables_only)
                sp->interchange = INTERCHANGE_TABLES;
            else if (h.frame && !layout->tiled && tif->dir.planar_config != 2 &&
                     h.width == layout->width && h.height >= layout->length)
                sp->interchange = INTERCHANGE_WHOLE;
            else
                sp->interchange = INTERCHANGE_OTHER;
        }
    }
    sp->flags |= OJPEG_PLANNED;
    return true;
}

// ---- tables and frames made from the directory ----

struct Writer {
    uint8_t *p;
    uint32_t n;
    uint32_t cap;
    bool put(uint8_t v) {
        if (n >= cap) return false;
        p[n++] = v;
        return true;
    }
    bool put16(uint32_t v) {
        return put(static_cast<uint8_t>(v >> 8)) && put(static_cast<uint8_t>(v));
    }
};

// The components the frame of a strip or tile holds.
int Components(const TIFF *tif) {
    return tif->dir.planar_config == 2 ? 1 : tif->dir.samples_per_pixel;
}

// Reads the tables a field points at, one for each component, as a
// segment of kind `marker` (DQT or DHT) written to w; tables at the same
// offset are written once and share a number.
bool TablesOf(TIFF *tif, OldJPEGState *sp, uint16_t tag, const char *name, bool ac, Writer *w,
              uint8_t *index) {
    const int components = Components(tif);
    const uint32_t count = StoredCount(tif, tag);
    if (count < static_cast<uint32_t>(components)) {
        Refuse(sp, PAVROT_ERROR_DATA, "%s has %u of the %d tables the components need", name,
               static_cast<unsigned>(count), components);
        return false;
    }
    const uint64_t file = FileSize(tif);
    uint32_t offsets[kMaxComponents] = {};
    int made = 0;
    for (int c = 0; c < components; c++) {
        uint32_t offset = 0;
        StoredNumber(tif, tag, static_cast<uint32_t>(c), &offset);
        int same = -1;
        for (int k = 0; k < c; k++)
            if (offsets[k] == offset) same = index[k];
        offsets[c] = offset;
        if (same >= 0) {
            index[c] = static_cast<uint8_t>(same);
            continue;
        }
        index[c] = static_cast<uint8_t>(made++);
        uint8_t table[16 + 256];
        uint32_t size = 64;
        if (tag != TIFFTAG_JPEGQTABLES) {
            if (uint64_t{offset} + 16 > file || !ReadAt(tif, offset, table, 16)) {
                Refuse(sp, PAVROT_ERROR_DATA,
                       "%s: table %d at offset %u runs past the end of the file (%llu bytes)", name,
                       c, static_cast<unsigned>(offset), static_cast<unsigned long long>(file));
                return false;
            }
            uint32_t codes = 0;
            for (int i = 0; i < 16; i++)
                codes += table[i];
            if (codes > 256) {
                Refuse(sp, PAVROT_ERROR_DATA,
                       "%s: table %d at offset %u holds %u codes, more than 256", name, c,
                       static_cast<unsigned>(offset), static_cast<unsigned>(codes));
                return false;
            }
            size = 16 + codes;
        }
        if (uint64_t{offset} + size > file || !ReadAt(tif, offset, table, size)) {
            Refuse(sp, PAVROT_ERROR_DATA,
                   "%s: table %d at offset %u runs past the end of the file (%llu bytes)", name, c,
                   static_cast<unsigned>(offset), static_cast<unsigned long long>(file));
            return false;
        }
        const uint8_t marker = tag == TIFFTAG_JPEGQTABLES ? 0xDB : 0xC4;
        const uint8_t id = static_cast<uint8_t>((ac ? 0x10 : 0) | index[c]);
        bool ok = w->put(0xFF) && w->put(marker) && w->put16(2 + 1 + size) && w->put(id);
        for (uint32_t i = 0; ok && i < size; i++)
            ok = w->put(table[i]);
        if (!ok) {
            Refuse(sp, PAVROT_ERROR_LIMIT, "%s: the tables take more than %u bytes", name,
                   static_cast<unsigned>(kMaxTablesBytes));
            return false;
        }
    }
    return true;
}

// The directory's tables as one tables-only stream, made once: from
// JPEGQTables, JPEGDCTables and JPEGACTables, or read from a
// JPEGInterchangeFormat that holds tables only.
bool MakeTablesOnce(TIFF *tif, OldJPEGState *sp);

bool MakeTables(TIFF *tif, OldJPEGState *sp) {
    if (sp->flags & OJPEG_TABLES_MADE) return true;
    // Tables that cannot be made are not read again for every row asked for.
    if (!(sp->flags & OJPEG_TABLES_FAILED)) {
        if (MakeTablesOnce(tif, sp)) return true;
        std::memcpy(sp->tables_failure, sp->trap.message, sizeof sp->tables_failure);
        sp->tables_failure_code = sp->trap.code;
        sp->flags |= OJPEG_TABLES_FAILED;
        return false;
    }
    std::memcpy(sp->trap.message, sp->tables_failure, sizeof sp->tables_failure);
    sp->trap.code = sp->tables_failure_code;
    return false;
}

bool MakeTablesOnce(TIFF *tif, OldJPEGState *sp) {
    const bool fields = FindStoredField(tif, TIFFTAG_JPEGQTABLES) != nullptr &&
                        FindStoredField(tif, TIFFTAG_JPEGDCTABLES) != nullptr &&
                        FindStoredField(tif, TIFFTAG_JPEGACTABLES) != nullptr;
    if (fields) {
        if (Components(tif) > kMaxComponents) {
            Refuse(sp, PAVROT_ERROR_UNSUPPORTED, "Scan data of %d components is not supported",
                   Components(tif));
            return false;
        }
        Writer w{sp->tables, 0, kMaxTablesBytes};
        w.put(0xFF);
        w.put(kStartOfImage);
        if (!TablesOf(tif, sp, TIFFTAG_JPEGQTABLES, "JPEGQTables", false, &w, sp->quant_index) ||
            !TablesOf(tif, sp, TIFFTAG_JPEGDCTABLES, "JPEGDCTables", false, &w, sp->dc_index) ||
            !TablesOf(tif, sp, TIFFTAG_JPEGACTABLES, "JPEGACTables", true, &w, sp->ac_index))
            return false;
        if (!w.put(0xFF) || !w.put(JPEG_EOI)) {
            Refuse(sp, PAVROT_ERROR_LIMIT, "The tables take more than %u bytes",
                   static_cast<unsigned>(kMaxTablesBytes));
            return false;
        }
        sp->tables_bytes = w.n;
    } else if (sp->interchange == INTERCHANGE_TABLES) {
        if (sp->stream_bytes > kMaxTablesBytes) {
            Refuse(sp, PAVROT_ERROR_LIMIT,
                   "The tables at JPEGInterchangeFormat take %u bytes, more than %u",
                   static_cast<unsigned>(sp->stream_bytes), static_cast<unsigned>(kMaxTablesBytes));
            return false;
        }
        if (!ReadAt(tif, sp->stream_offset, sp->tables, sp->stream_bytes)) {
            Refuse(sp, PAVROT_ERROR_IO, "Read error in the tables at JPEGInterchangeFormat");
            return false;
        }
        sp->tables_bytes = sp->stream_bytes;
        // Scan data names the tables by the numbers a writer gives them:
        // 0 for the first component, 1 for the others.
        for (int c = 0; c < kMaxComponents; c++)
            sp->quant_index[c] = sp->dc_index[c] = sp->ac_index[c] = c == 0 ? 0 : 1;
    } else {
        Refuse(sp, PAVROT_ERROR_DATA,
               "The strip's data lack tables, and the directory has no JPEGQTables, "
               "JPEGDCTables and JPEGACTables");
        return false;
    }
    sp->flags |= OJPEG_TABLES_MADE;
    return true;
}

// The head of scan data that has none: start of image, a baseline frame of
// the block's size and the directory's samples and sampling, the restart
// interval, and a scan of every component.
bool MakeHead(TIFF *tif, OldJPEGState *sp, uint32_t *bytes) {
    const TIFFDirectory *td = &tif->dir;
    uint32_t process = kBaselineProcess;
    if (StoredNumber(tif, TIFFTAG_JPEGPROC, 0, &process) && process != kBaselineProcess) {
        if (process == kLosslessProcess)
            Refuse(sp, PAVROT_ERROR_UNSUPPORTED,
                   "Lossless JPEG (JPEGProc 14) is not supported by the JPEG engine");
        else
            Refuse(sp, PAVROT_ERROR_DATA, "JPEGProc %u is not a JPEG process (1 is baseline)",
                   static_cast<unsigned>(process));
        return false;
    }
    if (td->planar_config == 2 && td->samples_per_pixel > 1) {
        Refuse(sp, PAVROT_ERROR_UNSUPPORTED, "Scan data in separate planes is not supported");
        return false;
    }
    const int components = Components(tif);
    uint32_t h = 1;
    uint32_t v = 1;
    if (td->photometric == kPhotometricYCbCr && components == 3) {
        h = tif->ycbcr_subsampling[0];
        v = tif->ycbcr_subsampling[1];
        if ((h != 1 && h != 2 && h != 4) || (v != 1 && v != 2 && v != 4)) {
            Refuse(sp, PAVROT_ERROR_UNSUPPORTED, "YCbCr subsampling %u, %u not supported",
                   static_cast<unsigned>(h), static_cast<unsigned>(v));
            return false;
        }
    }
    uint32_t full = 0;
    uint32_t inside = 0;
    JPEGBlockRows(tif, &full, &inside);
    const uint32_t width = CodecRowWidth(tif);
    if (width == 0 || width > 65535 || full == 0 || full > 65535) {
        Refuse(sp, PAVROT_ERROR_DATA, "A frame of %u by %u pixels cannot be made",
               static_cast<unsigned>(width), static_cast<unsigned>(full));
        return false;
    }
    uint32_t restart = 0;
    StoredNumber(tif, TIFFTAG_JPEGRESTARTINTERVAL, 0, &restart);
    Writer w{sp->head, 0, kMaxHeadBytes};
    w.put(0xFF);
    w.put(kStartOfImage);
    w.put(0xFF);
    w.put(0xC0);
    w.put16(8 + 3 * static_cast<uint32_t>(components));
    w.put(8);
    w.put16(full);
    w.put16(width);
    w.put(static_cast<uint8_t>(components));
    for (int c = 0; c < components; c++) {
        w.put(static_cast<uint8_t>(c + 1));
        w.put(static_cast<uint8_t>(c == 0 ? h << 4 | v : 0x11));
        w.put(sp->quant_index[c]);
    }
    if (restart != 0) {
        w.put(0xFF);
        w.put(0xDD);
        w.put16(4);
        w.put16(restart & 0xFFFF);
    }
    w.put(0xFF);
    w.put(0xDA);
    w.put16(6 + 2 * static_cast<uint32_t>(components));
    w.put(static_cast<uint8_t>(components));
    for (int c = 0; c < components; c++) {
        w.put(static_cast<uint8_t>(c + 1));
        w.put(static_cast<uint8_t>(sp->dc_index[c] << 4 | sp->ac_index[c]));
    }
    w.put(0);
    w.put(63);
    w.put(0);
    *bytes = w.n;
    return true;
}

// ---- decoding ----

// A fresh decoder: the engine keeps tables from stream to stream, and a
// strip must not read with the tables of the strip read before it.
void FreshDecoder(TIFF *tif, OldJPEGState *sp) {
    jpeg_decompress_struct *d = &sp->d;
    if (sp->have_decoder) jpeg_destroy_decompress(d);
    sp->have_decoder = 0;
    ArmJPEGErrorTrap(reinterpret_cast<j_common_ptr>(d), &sp->trap, &sp->progress, tif);
    jpeg_create_decompress(d);
    d->mem->max_memory_to_use = kJPEGEngineMemory;
    sp->have_decoder = 1;
}

// What every stream must be to give the directory's rows, checked once its
// header is read; then the engine is started.  `height` is the least the
// frame must hold.  Calls the engine: the caller has armed the trap.
bool CheckAndStart(TIFF *tif, OldJPEGState *sp, uint32_t width, uint32_t height,
                   uint32_t expected) {
    jpeg_decompress_struct *d = &sp->d;
    const TIFFDirectory *td = &tif->dir;
    if (d->data_precision != 8) {
        Refuse(sp, PAVROT_ERROR_DATA, "%d-bit JPEG data is not supported (8-bit only)",
               d->data_precision);
        return false;
    }
    if (td->bits_per_sample != 8) {
        Refuse(sp, PAVROT_ERROR_DATA, "JPEG data of %u bits per sample is not supported (8 only)",
               static_cast<unsigned>(td->bits_per_sample));
        return false;
    }
    if (d->num_components != Components(tif)) {
        Refuse(sp, PAVROT_ERROR_DATA,
               "The stream has %d components where the directory has %d samples", d->num_components,
               Components(tif));
        return false;
    }
    if (d->image_width != width || d->image_height < height) {
        Refuse(sp, PAVROT_ERROR_DATA, "The stream is %u by %u pixels where %u by %u are expected",
               static_cast<unsigned>(d->image_width), static_cast<unsigned>(d->image_height),
               static_cast<unsigned>(width), static_cast<unsigned>(expected));
        return false;
    }
    if (ChooseJPEGColours(tif, d, (sp->flags & OJPEG_WARNED_STREAM) != 0, "OldJPEGPreDecode"))
        sp->flags |= OJPEG_WARNED_STREAM;
    SetJPEGDecodingDefaults(d);
    jpeg_start_decompress(d);
    const uint64_t produced =
        uint64_t{d->output_width} * static_cast<uint32_t>(d->output_components);
    if (produced != sp->row_bytes) {
        Refuse(sp, PAVROT_ERROR_DATA,
               "The stream's rows of %llu bytes do not match the directory's %u",
               static_cast<unsigned long long>(produced), static_cast<unsigned>(sp->row_bytes));
        return false;
    }
    return true;
}

// Where the strip stands in the image: its first row and its rows.
struct StripPlace {
    uint32_t width;
    uint32_t length;
    uint32_t first;
    uint32_t rows;
};

// The interchange stream brought to the strip's first row: continued when
// it stands at or before it, else started again from its beginning.  No
// object with a destructor lives here: the engine leaves by longjmp.
int16_t RunWholeTo(TIFF *tif, OldJPEGState *sp, const StripPlace *at) {
    jpeg_decompress_struct *d = &sp->d;
    if (setjmp(sp->trap.jump) != 0) return StartFailed(tif, sp, "JPEGInterchangeFormat: ");
    if (!(sp->flags & OJPEG_WHOLE_RUNNING) || sp->next_row > at->first) {
        if (sp->window == nullptr) {
            sp->window = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(kWindowBytes)));
            if (sp->window == nullptr) {
                Refuse(sp, PAVROT_ERROR_MEMORY, "No space for a window of %u bytes",
                       static_cast<unsigned>(kWindowBytes));
                return StartFailed(tif, sp, "");
            }
        }
        FreshDecoder(tif, sp);
        FeedJPEGFile(d, &sp->feed, tif, sp->stream_offset, sp->stream_bytes, sp->window,
                     kWindowBytes);
        jpeg_read_header(d, TRUE);
        if (!CheckAndStart(tif, sp, at->width, at->length, at->length))
            return StartFailed(tif, sp, "JPEGInterchangeFormat: ");
        sp->next_row = 0;
        sp->flags |= OJPEG_WHOLE_RUNNING;
    }
    ResetJPEGErrorTrap(&sp->trap);
    while (sp->next_row < at->first) {
        JSAMPROW rows[1] = {sp->scratch};
        if (jpeg_read_scanlines(d, rows, 1) != 1 || sp->trap.data_lost) {
            if (sp->trap.message[0] == '\0')
                Refuse(sp, PAVROT_ERROR_DATA, "The engine gave no row %u",
                       static_cast<unsigned>(sp->next_row));
            return StartFailed(tif, sp, "JPEGInterchangeFormat: ");
        }
        sp->next_row++;
    }
    sp->rows = at->rows;
    return 1;
}

int16_t StartWhole(TIFF *tif, OldJPEGState *sp) {
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    const StripPlace at{layout->width, layout->length, LayoutFirstRow(layout, CurrentStrip(tif)),
                        LayoutRowsInStrip(layout, CurrentStrip(tif))};
    return RunWholeTo(tif, sp, &at);
}

// Whether the first bytes of the strip, in the raw buffer, begin a stream
// that lacks tables of its own.
StreamHead StripHead(TIFF *tif) {
    const uint8_t *bytes = tif->raw_cursor;
    const uint32_t n = tif->raw_count > 0 ? static_cast<uint32_t>(tif->raw_count) : 0;
    return WalkHead(
        [&](uint32_t pos, uint8_t *buf, uint32_t k) {
            if (pos + k > n) return false;
            std::memcpy(buf, bytes + pos, k);
            return true;
        },
        n);
}

// How a strip or tile is made into a stream: as it is, after the
// directory's tables, and behind a head made for its scan data.
struct BlockPlan {
    bool stream;       // it begins with a start of image
    bool needs_tables; // the directory's tables go first
    uint32_t head;     // bytes of the head made for scan data, 0 for a stream
};

// Works out the plan and makes what it needs, before the engine is called:
// a block refused here costs no decoder.  False after a report.
bool PlanBlock(TIFF *tif, OldJPEGState *sp, BlockPlan *plan) {
    plan->stream =
        tif->raw_count >= 2 && tif->raw_cursor[0] == 0xFF && tif->raw_cursor[1] == kStartOfImage;
    const StreamHead own = plan->stream ? StripHead(tif) : StreamHead{};
    // Writers that give a stream its tables elsewhere: in the directory, or
    // in a tables-only stream at JPEGInterchangeFormat.  A stream with
    // tables of its own does not read the directory's at all, since some
    // writers left tables there that point anywhere.
    plan->needs_tables = !plan->stream || (own.scan && (!own.quant || !own.huffman));
    plan->head = 0;
    if ((plan->needs_tables && !MakeTables(tif, sp)) ||
        (!plan->stream && !MakeHead(tif, sp, &plan->head))) {
        StartFailed(tif, sp, "");
        return false;
    }
    return true;
}

// A strip or tile of its own: a whole stream, a stream that needs the
// directory's tables, or bare scan data behind a head made for it.  No
// object with a destructor lives here: the engine leaves by longjmp.
int16_t StartBlock(TIFF *tif, OldJPEGState *sp, const BlockPlan *plan) {
    jpeg_decompress_struct *d = &sp->d;
    const char *volatile phase = "";
    if (setjmp(sp->trap.jump) != 0) return StartFailed(tif, sp, phase);
    FreshDecoder(tif, sp);
    if (plan->needs_tables) {
        phase = "JPEG tables: ";
        FeedJPEGBytes(d, &sp->feed, sp->tables, sp->tables_bytes);
        if (jpeg_read_header(d, FALSE) != JPEG_HEADER_TABLES_ONLY) {
            Refuse(sp, PAVROT_ERROR_DATA, "%s", "the tables hold an image, not tables only");
            return StartFailed(tif, sp, phase);
        }
        phase = "";
    }
    if (plan->stream)
        FeedJPEGStrip(d, &sp->feed, tif);
    else
        FeedJPEGHeadThenStrip(d, &sp->feed, sp->head, plan->head, tif);
    jpeg_read_header(d, TRUE);
    uint32_t full = 0;
    uint32_t inside = 0;
    JPEGBlockRows(tif, &full, &inside);
    if (!CheckAndStart(tif, sp, CodecRowWidth(tif), inside, full))
        return StartFailed(tif, sp, phase);
    sp->rows = full < d->output_height ? full : d->output_height;
    return 1;
}

// One row from the engine into dst.  Returns false after a report.
bool ReadRow(TIFF *tif, OldJPEGState *sp, uint8_t *dst) {
    jpeg_decompress_struct *d = &sp->d;
    if (setjmp(sp->trap.jump) != 0) {
        TIFFError(tif, static_cast<PavrotError>(sp->trap.code), tif->name,
                  "OldJPEGDecode: %s at scanline %d", sp->trap.message, static_cast<int>(tif->row));
        Abort(sp);
        return false;
    }
    JSAMPROW rows[1] = {dst};
    if (jpeg_read_scanlines(d, rows, 1) != 1) {
        Refuse(sp, PAVROT_ERROR_DATA, "%s", "The engine gave no row");
        std::longjmp(sp->trap.jump, 1);
    }
    if (sp->trap.data_lost) {
        TIFFError(tif, static_cast<PavrotError>(sp->trap.code), tif->name,
                  "OldJPEGDecode: %s at scanline %d", sp->trap.message, static_cast<int>(tif->row));
        Abort(sp);
        return false;
    }
    sp->next_row++;
    return true;
}

int16_t RefuseWriting(TIFF *tif) {
    FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
              "Old-style JPEG (Compression 6) is read only: JPEG is written as Compression 7");
}

int16_t OldJPEGPreEncode(TIFF *tif) {
    return RefuseWriting(tif);
}

int16_t OldJPEGEncode(TIFF *tif, uint8_t *, int64_t) {
    RefuseWriting(tif);
    return -1;
}

} // namespace

extern "C" int16_t InitOldJPEG(TIFF *tif) {
    // Files are read with it; a handle that writes is told so at once.
    if (tif->mode != 0 && !tif->reading_directory) return RefuseWriting(tif);
    tif->pre_decode = OldJPEGPreDecode;
    tif->decode_row = OldJPEGDecode;
    tif->seek = OldJPEGSeek;
    tif->pre_encode = OldJPEGPreEncode;
    tif->encode_row = OldJPEGEncode;
    tif->cleanup = OldJPEGCleanup;
    return 1;
}

extern "C" int16_t OldJPEGPreDecode(TIFF *tif) {
    OldJPEGState *sp = State(tif);
    if (sp == nullptr) {
        sp = static_cast<OldJPEGState *>(FarAlloc(static_cast<uint16_t>(sizeof(OldJPEGState))));
        if (sp == nullptr)
            FAIL_WITH(0, tif, PAVROT_ERROR_MEMORY, tif->name,
                      "OldJPEGPreDecode: No space for JPEG state block");
        std::memset(sp, 0, sizeof *sp);
        tif->codec_state = sp;
    }
    sp->flags &= static_cast<uint8_t>(~(OJPEG_DECODE_READY | OJPEG_AT_END));
    sp->row_bytes = CodecRowBytes(tif);
    sp->done = 0;
    sp->partial = 0;
    sp->rows = 0;
    if (sp->row_bytes == 0 || !EnsureJPEGScratch(tif, &sp->scratch, &sp->scratch_bytes,
                                                 sp->row_bytes, "OldJPEGPreDecode"))
        return 0;
    ResetJPEGErrorTrap(&sp->trap);
    if (!Plan(tif, sp)) return StartFailed(tif, sp, "");
    if (sp->interchange == INTERCHANGE_WHOLE) {
        if (!StartWhole(tif, sp)) return 0;
    } else {
        BlockPlan plan{};
        if (!PlanBlock(tif, sp, &plan) || !StartBlock(tif, sp, &plan)) return 0;
    }
    sp->flags |= OJPEG_DECODE_READY;
    return 1;
}

extern "C" int16_t OldJPEGDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    OldJPEGState *sp = State(tif);
    if (sp == nullptr || (sp->flags & OJPEG_DECODE_READY) == 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "OldJPEGDecode: Strip %d was not started",
                  StripNamed(tif));
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "OldJPEGDecode", count, &n)) return 0;
    const bool whole = sp->interchange == INTERCHANGE_WHOLE;
    // A block's engine memory goes once its rows are used up or its last
    // row is decoded; the interchange stream goes on into the next strip
    // and goes only after the image's last row.
    return ServeJPEGRows(
        tif, sp, OJPEG_AT_END, buf, n, "OldJPEGDecode",
        [&](uint8_t *dst) { return ReadRow(tif, sp, dst); },
        [&](bool last_row) {
            if (!whole || (last_row && sp->next_row >= ImageLayoutOf(tif)->length)) Abort(sp);
        });
}

extern "C" int16_t OldJPEGSeek(TIFF *tif, uint32_t rows) {
    OldJPEGState *sp = State(tif);
    if (sp == nullptr || (sp->flags & OJPEG_DECODE_READY) == 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "OldJPEGSeek: Strip %d was not started",
                  StripNamed(tif));
    // Rows ahead are decoded and dropped, each under its own number should
    // it fail.
    const int32_t first = tif->row;
    sp->partial = 0;
    for (uint32_t i = 0; i < rows; i++) {
        tif->row = first + static_cast<int32_t>(i);
        if (!OldJPEGDecode(tif, sp->scratch, sp->row_bytes)) return 0;
    }
    tif->row = first;
    return 1;
}

extern "C" void OldJPEGCleanup(TIFF *tif) {
    OldJPEGState *sp = State(tif);
    if (sp == nullptr) return;
    if (sp->have_decoder) jpeg_destroy_decompress(&sp->d);
    FreeJPEGScratch(&sp->scratch, &sp->scratch_bytes);
    FarFree(sp->window);
    FarFree(sp);
    tif->codec_state = nullptr;
}
