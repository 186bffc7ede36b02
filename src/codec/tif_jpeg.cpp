// tif_jpeg.cpp - the JPEG codec (Compression 7) on libjpeg-turbo: each strip or tile a JPEG
// stream, decoded row by row after the directory's JPEGTables, and encoded as abbreviated
// streams whose tables go once into JPEGTables.
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_jpeg_engine.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

constexpr int kDefaultQuality = 75;
// The tables of one directory: two quantisation and four Huffman tables
// take well under this.
constexpr uint32_t kMaxTablesBytes = 2048;
constexpr uint16_t kPhotometricRGB = 2;
constexpr uint16_t kPhotometricYCbCr = 6;

// flags
enum : uint8_t {
    JPEG_DECODE_READY = 0x01,  // the current strip's stream was started for decoding
    JPEG_AT_END = 0x02,        // its rows are used up, or failed: nothing more comes
    JPEG_ENCODE_READY = 0x04,  // a stream was started for the current strip and not ended
    JPEG_ENCODER_SET = 0x08,   // the encoder's settings and tables are made for the directory
    JPEG_WARNED_STREAM = 0x10, // the directory's one warning about a stream against its tags
    JPEG_FLUSH_FAILED = 0x20,  // the strip layer refused a full buffer (and reported it)
};

// The decoder's tables as JPEGTables left them, before a strip's own
// stream could add or replace one.
struct JPEGTableSet {
    uint8_t has_quant[NUM_QUANT_TBLS];
    uint8_t has_dc[NUM_HUFF_TBLS];
    uint8_t has_ac[NUM_HUFF_TBLS];
    JQUANT_TBL quant[NUM_QUANT_TBLS];
    JHUFF_TBL dc[NUM_HUFF_TBLS];
    JHUFF_TBL ac[NUM_HUFF_TBLS];
};

struct JPEGState {
    jpeg_decompress_struct d; // the engine keeps pointers into the block: it never moves
    jpeg_compress_struct c;
    JPEGErrorTrap trap;
    jpeg_progress_mgr progress;
    JPEGFeed feed;
    jpeg_destination_mgr dest;
    TIFF *tif;
    uint8_t have_decoder;
    uint8_t have_encoder;
    uint8_t flags;
    uint8_t to_tables; // the destination is `tables`, not the raw buffer
    uint32_t row_bytes;
    uint32_t rows; // rows the strip's stream gives (decoding) or takes (encoding)
    uint32_t done; // rows decoded or encoded so far
    uint8_t *scratch;
    uint32_t scratch_bytes;
    uint32_t partial;            // bytes of the scratch row already handed out
    JPEGTableSet decoder_tables; // what the decoder held once JPEGTables was read
    uint8_t tables[kMaxTablesBytes];
};

static_assert(sizeof(JPEGState) <= FAR_HEAP_MAX, "the state block is one far-heap block");

JPEGState *State(TIFF *tif) {
    return static_cast<JPEGState *>(tif->codec_state);
}

JPEGState *ObtainBlock(TIFF *tif, const char *module) {
    JPEGState *sp = State(tif);
    if (sp != nullptr) return sp;
    sp = static_cast<JPEGState *>(FarAlloc(static_cast<uint16_t>(sizeof(JPEGState))));
    if (sp == nullptr)
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, module, "No space for JPEG state block");
    std::memset(sp, 0, sizeof *sp);
    sp->tif = tif;
    tif->codec_state = sp;
    return sp;
}

bool EnsureScratch(TIFF *tif, JPEGState *sp, uint32_t bytes, const char *module) {
    return EnsureJPEGScratch(tif, &sp->scratch, &sp->scratch_bytes, bytes, module);
}

// ---- decoding ----

bool SameQuant(const JQUANT_TBL *a, const JQUANT_TBL *b) {
    return std::memcmp(a->quantval, b->quantval, sizeof a->quantval) == 0;
}

bool SameHuff(const JHUFF_TBL *a, const JHUFF_TBL *b) {
    return std::memcmp(a->bits, b->bits, sizeof a->bits) == 0 &&
           std::memcmp(a->huffval, b->huffval, sizeof a->huffval) == 0;
}

void KeepTables(const jpeg_decompress_struct *d, JPEGTableSet *set) {
    std::memset(set, 0, sizeof *set);
    for (int i = 0; i < NUM_QUANT_TBLS; i++)
        if ((set->has_quant[i] = d->quant_tbl_ptrs[i] != nullptr))
            set->quant[i] = *d->quant_tbl_ptrs[i];
    for (int i = 0; i < NUM_HUFF_TBLS; i++) {
        if ((set->has_dc[i] = d->dc_huff_tbl_ptrs[i] != nullptr))
            set->dc[i] = *d->dc_huff_tbl_ptrs[i];
        if ((set->has_ac[i] = d->ac_huff_tbl_ptrs[i] != nullptr))
            set->ac[i] = *d->ac_huff_tbl_ptrs[i];
    }
}

// Whether the decoder still holds exactly the tables JPEGTables gave it: a
// strip's stream that added or replaced one (before its scan or between
// scans) would otherwise lend it to the next strip, or to its own start
// read again, and the same rows would decode differently.
bool TablesAsKept(const jpeg_decompress_struct *d, const JPEGTableSet *set) {
    for (int i = 0; i < NUM_QUANT_TBLS; i++) {
        const JQUANT_TBL *t = d->quant_tbl_ptrs[i];
        if ((t != nullptr) != (set->has_quant[i] != 0)) return false;
        if (t != nullptr && !SameQuant(t, &set->quant[i])) return false;
    }
    for (int i = 0; i < NUM_HUFF_TBLS; i++) {
        const JHUFF_TBL *dc = d->dc_huff_tbl_ptrs[i];
        const JHUFF_TBL *ac = d->ac_huff_tbl_ptrs[i];
        if ((dc != nullptr) != (set->has_dc[i] != 0)) return false;
        if ((ac != nullptr) != (set->has_ac[i] != 0)) return false;
        if (dc != nullptr && !SameHuff(dc, &set->dc[i])) return false;
        if (ac != nullptr && !SameHuff(ac, &set->ac[i])) return false;
    }
    return true;
}

void AbortDecoder(JPEGState *sp) {
    if (sp->have_decoder) jpeg_abort_decompress(&sp->d);
}

// A failure while a strip starts: the engine's message (kept by the trap)
// with the strip, and the engine ready for another stream.
int16_t StartFailed(TIFF *tif, JPEGState *sp, const char *what) {
    TIFFError(tif, static_cast<PavrotError>(sp->trap.code), tif->name,
              "JPEGPreDecode: %s%s in strip %d", what, sp->trap.message, StripNamed(tif));
    AbortDecoder(sp);
    return 0;
}

// Reads the tables and the strip's header and starts the engine on it.
// Returns 0 after a report.  No object with a destructor lives here: the
// engine leaves by longjmp.
int16_t StartStream(TIFF *tif, JPEGState *sp) {
    jpeg_decompress_struct *d = &sp->d;
    const TIFFDirectory *td = &tif->dir;
    const char *volatile phase = "";
    if (setjmp(sp->trap.jump) != 0) return StartFailed(tif, sp, phase);
    // The engine keeps tables from stream to stream and cannot forget one,
    // so a decoder that was lent a table by a stream starts again afresh.
    if (sp->have_decoder && !TablesAsKept(d, &sp->decoder_tables)) {
        jpeg_destroy_decompress(d);
        sp->have_decoder = 0;
    }
    if (!sp->have_decoder) {
        ArmJPEGErrorTrap(reinterpret_cast<j_common_ptr>(d), &sp->trap, &sp->progress, tif);
        jpeg_create_decompress(d);
        d->mem->max_memory_to_use = kJPEGEngineMemory;
        sp->have_decoder = 1;
    }
    ResetJPEGErrorTrap(&sp->trap);
    // The tables go in first, every strip: a strip may replace a table,
    // and the next strip must not inherit it.
    const TIFFStoredField *tables = FindStoredField(tif, TIFFTAG_JPEGTABLES);
    if (tables != nullptr) {
        phase = "JPEGTables: ";
        const void *bytes = StoredFieldBytes(tables);
        if (bytes == nullptr && tables->bytes > 0) {
            sp->trap.code = PAVROT_ERROR_LIMIT;
            std::snprintf(sp->trap.message, sizeof sp->trap.message,
                          "%lu bytes are more than the one block tables may take",
                          static_cast<unsigned long>(tables->bytes));
            return StartFailed(tif, sp, phase);
        }
        FeedJPEGBytes(d, &sp->feed, static_cast<const uint8_t *>(bytes), tables->bytes);
        if (jpeg_read_header(d, FALSE) != JPEG_HEADER_TABLES_ONLY) {
            sp->trap.code = PAVROT_ERROR_DATA;
            std::snprintf(sp->trap.message, sizeof sp->trap.message, "%s",
                          "the field holds an image, not tables only");
            return StartFailed(tif, sp, phase);
        }
    }
    KeepTables(d, &sp->decoder_tables);
    phase = "";
    FeedJPEGStrip(d, &sp->feed, tif);
    jpeg_read_header(d, TRUE);
    if (d->data_precision != 8) {
        sp->trap.code = PAVROT_ERROR_DATA;
        std::snprintf(sp->trap.message, sizeof sp->trap.message,
                      "%d-bit JPEG data is not supported (8-bit only)", d->data_precision);
        return StartFailed(tif, sp, phase);
    }
    if (td->bits_per_sample != 8) {
        sp->trap.code = PAVROT_ERROR_DATA;
        std::snprintf(sp->trap.message, sizeof sp->trap.message,
                      "JPEG data of %u bits per sample is not supported (8 only)",
                      static_cast<unsigned>(td->bits_per_sample));
        return StartFailed(tif, sp, phase);
    }
    const int components = td->planar_config == 2 ? 1 : td->samples_per_pixel;
    if (d->num_components != components) {
        sp->trap.code = PAVROT_ERROR_DATA;
        std::snprintf(sp->trap.message, sizeof sp->trap.message,
                      "The stream has %d components where the directory has %d samples",
                      d->num_components, components);
        return StartFailed(tif, sp, phase);
    }
    uint32_t full = 0;
    uint32_t inside = 0;
    JPEGBlockRows(tif, &full, &inside);
    const uint32_t width = CodecRowWidth(tif);
    if (d->image_width != width || d->image_height < inside) {
        sp->trap.code = PAVROT_ERROR_DATA;
        std::snprintf(sp->trap.message, sizeof sp->trap.message,
                      "The stream is %u by %u pixels where %u by %u are expected",
                      static_cast<unsigned>(d->image_width), static_cast<unsigned>(d->image_height),
                      static_cast<unsigned>(width), static_cast<unsigned>(full));
        return StartFailed(tif, sp, phase);
    }
    if (ChooseJPEGColours(tif, d, (sp->flags & JPEG_WARNED_STREAM) != 0, "JPEGPreDecode"))
        sp->flags |= JPEG_WARNED_STREAM;
    SetJPEGDecodingDefaults(d);
    jpeg_start_decompress(d);
    const uint64_t produced =
        uint64_t{d->output_width} * static_cast<uint32_t>(d->output_components);
    if (produced != sp->row_bytes) {
        sp->trap.code = PAVROT_ERROR_DATA;
        std::snprintf(sp->trap.message, sizeof sp->trap.message,
                      "The stream's rows of %llu bytes do not match the directory's %u",
                      static_cast<unsigned long long>(produced),
                      static_cast<unsigned>(sp->row_bytes));
        return StartFailed(tif, sp, phase);
    }
    sp->rows = full < d->output_height ? full : d->output_height;
    return 1;
}

// One row from the engine into dst.  Returns false after a report.
bool ReadRow(TIFF *tif, JPEGState *sp, uint8_t *dst) {
    jpeg_decompress_struct *d = &sp->d;
    if (setjmp(sp->trap.jump) != 0) {
        TIFFError(tif, static_cast<PavrotError>(sp->trap.code), tif->name,
                  "JPEGDecode: %s at scanline %d", sp->trap.message, static_cast<int>(tif->row));
        AbortDecoder(sp);
        return false;
    }
    JSAMPROW rows[1] = {dst};
    if (jpeg_read_scanlines(d, rows, 1) != 1) {
        sp->trap.code = PAVROT_ERROR_DATA;
        std::snprintf(sp->trap.message, sizeof sp->trap.message, "%s", "The engine gave no row");
        std::longjmp(sp->trap.jump, 1);
    }
    if (sp->trap.data_lost) {
        TIFFError(tif, static_cast<PavrotError>(sp->trap.code), tif->name,
                  "JPEGDecode: %s at scanline %d", sp->trap.message, static_cast<int>(tif->row));
        AbortDecoder(sp);
        return false;
    }
    return true;
}

// ---- encoding ----

void AbortEncoder(JPEGState *sp) {
    if (sp->have_encoder) jpeg_abort_compress(&sp->c);
}

// The raw buffer as the engine's output; position kept in raw_count.
void SyncOutput(TIFF *tif, JPEGState *sp) {
    if (sp->to_tables) return;
    tif->raw_count = static_cast<int32_t>(sp->dest.next_output_byte - tif->raw_buffer);
    tif->raw_cursor = tif->raw_buffer + tif->raw_count;
}

void InitDestination(j_compress_ptr) {}

JPEGState *StateOfEncoder(j_compress_ptr c) {
    return reinterpret_cast<JPEGState *>(reinterpret_cast<char *>(c) - offsetof(JPEGState, c));
}

// A full raw buffer goes to the strip, all but its last byte, which stays
// to begin the buffer again: raw_count never drops to 0 within a stream, so
// the strip layer always ends it through post_encode.
boolean EmptyOutput(j_compress_ptr c) {
    JPEGState *sp = StateOfEncoder(c);
    TIFF *tif = sp->tif;
    if (sp->to_tables) {
        sp->trap.code = PAVROT_ERROR_LIMIT;
        std::snprintf(sp->trap.message, sizeof sp->trap.message, "JPEG tables larger than %u bytes",
                      static_cast<unsigned>(kMaxTablesBytes));
        std::longjmp(sp->trap.jump, 1);
    }
    const uint32_t size = tif->raw_buffer_size;
    const uint8_t last = tif->raw_buffer[size - 1];
    tif->raw_count = static_cast<int32_t>(size - 1);
    if (!FlushRawBuffer(tif)) {
        sp->flags |= JPEG_FLUSH_FAILED;
        sp->trap.message[0] = '\0';
        std::longjmp(sp->trap.jump, 1);
    }
    tif->raw_buffer[0] = last;
    sp->dest.next_output_byte = tif->raw_buffer + 1;
    sp->dest.free_in_buffer = size - 1;
    SyncOutput(tif, sp);
    return TRUE;
}

void TermDestination(j_compress_ptr c) {
    JPEGState *sp = StateOfEncoder(c);
    SyncOutput(sp->tif, sp);
}

int16_t EncodeFailed(TIFF *tif, JPEGState *sp, const char *module) {
    // A refused flush has been reported by the strip layer.
    if (!(sp->flags & JPEG_FLUSH_FAILED))
        TIFFError(tif, static_cast<PavrotError>(sp->trap.code), tif->name, "%s: %s at scanline %d",
                  module, sp->trap.message, static_cast<int>(tif->row));
    sp->flags &= static_cast<uint8_t>(~(JPEG_FLUSH_FAILED | JPEG_ENCODE_READY));
    AbortEncoder(sp);
    return 0;
}

// The settings of the directory's streams and its JPEGTables, made once
// per directory.  RGB goes in as YCbCr unless the handle keeps RGB; the
// directory says so.
int16_t SetUpEncoder(TIFF *tif, JPEGState *sp) {
    jpeg_compress_struct *c = &sp->c;
    TIFFDirectory *td = &tif->dir;
    if (setjmp(sp->trap.jump) != 0) {
        sp->to_tables = 0;
        return EncodeFailed(tif, sp, "JPEGPreEncode");
    }
    if (!sp->have_encoder) {
        ArmJPEGErrorTrap(reinterpret_cast<j_common_ptr>(c), &sp->trap, &sp->progress, tif);
        jpeg_create_compress(c);
        sp->have_encoder = 1;
    }
    ResetJPEGErrorTrap(&sp->trap);
    const int samples = td->samples_per_pixel;
    c->image_width = ImageLayoutOf(tif)->width;
    c->image_height = 1;
    c->input_components = samples;
    c->in_color_space = samples == 1 ? JCS_GRAYSCALE : samples == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(c);
    if (samples == 3) {
        const bool ycbcr = td->photometric != kPhotometricRGB || !tif->jpeg_keep_rgb;
        if (ycbcr) {
            // 2 by 2 unless the directory asks for another sampling the
            // engine takes.
            uint16_t hv[2] = {2, 2};
            uint16_t asked[2] = {0, 0};
            if (StoredJPEGSubsampling(tif, asked) && asked[0] >= 1 && asked[0] <= 4 &&
                asked[1] >= 1 && asked[1] <= 4) {
                hv[0] = asked[0];
                hv[1] = asked[1];
            }
            jpeg_set_colorspace(c, JCS_YCbCr);
            c->comp_info[0].h_samp_factor = hv[0];
            c->comp_info[0].v_samp_factor = hv[1];
            if (!TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, kPhotometricYCbCr) ||
                !SetStoredField(tif, TIFFTAG_YCBCRSUBSAMPLING, TIFF_SHORT, 2, hv))
                return 0;
        } else {
            jpeg_set_colorspace(c, JCS_RGB);
        }
    } else if (samples == 4) {
        jpeg_set_colorspace(c, JCS_CMYK);
    }
    // The directory's tags say what the streams hold; markers would only
    // repeat it, and readers that follow them would disagree with the tags.
    c->write_JFIF_header = FALSE;
    c->write_Adobe_marker = FALSE;
    c->dct_method = JDCT_ISLOW;
    c->optimize_coding = FALSE;
    jpeg_set_quality(c, tif->jpeg_quality != 0 ? tif->jpeg_quality : kDefaultQuality, TRUE);
    // The tables once, into JPEGTables; the strips' streams leave them out.
    sp->to_tables = 1;
    sp->dest.init_destination = InitDestination;
    sp->dest.empty_output_buffer = EmptyOutput;
    sp->dest.term_destination = TermDestination;
    sp->dest.next_output_byte = sp->tables;
    sp->dest.free_in_buffer = kMaxTablesBytes;
    c->dest = &sp->dest;
    jpeg_write_tables(c);
    sp->to_tables = 0;
    const auto size = static_cast<uint32_t>(sp->dest.next_output_byte - sp->tables);
    // The store reports what it cannot keep.
    if (!SetStoredField(tif, TIFFTAG_JPEGTABLES, TIFF_UNDEFINED, size, sp->tables)) return 0;
    tif->flags |= TIFF_DIRTY_DIR;
    sp->flags |= JPEG_ENCODER_SET;
    return 1;
}

int16_t StartEncoding(TIFF *tif, JPEGState *sp, uint32_t rows) {
    jpeg_compress_struct *c = &sp->c;
    if (setjmp(sp->trap.jump) != 0) return EncodeFailed(tif, sp, "JPEGPreEncode");
    ResetJPEGErrorTrap(&sp->trap);
    c->image_height = rows;
    sp->dest.next_output_byte = tif->raw_buffer + tif->raw_count;
    sp->dest.free_in_buffer = tif->raw_buffer_size - static_cast<uint32_t>(tif->raw_count);
    jpeg_start_compress(c, FALSE);
    SyncOutput(tif, sp);
    return 1;
}

int16_t WriteRows(TIFF *tif, JPEGState *sp, uint8_t *buf, uint32_t rows) {
    jpeg_compress_struct *c = &sp->c;
    if (setjmp(sp->trap.jump) != 0) return EncodeFailed(tif, sp, "JPEGEncode");
    for (uint32_t r = 0; r < rows; ++r) {
        JSAMPROW row[1] = {buf + r * sp->row_bytes};
        jpeg_write_scanlines(c, row, 1);
        sp->done++;
    }
    SyncOutput(tif, sp);
    return 1;
}

int16_t FinishEncoding(TIFF *tif, JPEGState *sp) {
    jpeg_compress_struct *c = &sp->c;
    if (setjmp(sp->trap.jump) != 0) return EncodeFailed(tif, sp, "JPEGPostEncode");
    jpeg_finish_compress(c);
    SyncOutput(tif, sp);
    return 1;
}

} // namespace

// ---- shared with the old-style codec ----

namespace {

const char *SpaceName(J_COLOR_SPACE space) {
    switch (space) {
    case JCS_GRAYSCALE:
        return "grey";
    case JCS_RGB:
        return "RGB";
    case JCS_YCbCr:
        return "YCbCr";
    case JCS_CMYK:
        return "CMYK";
    case JCS_YCCK:
        return "YCCK";
    default:
        return "unknown";
    }
}

} // namespace

void JPEGBlockRows(const TIFF *tif, uint32_t *full, uint32_t *inside) {
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    if (!layout->tiled) {
        *full = LayoutRowsInStrip(layout, CurrentStrip(tif));
        *inside = *full;
        return;
    }
    const uint64_t per_plane = layout->tiles_per_plane > 0 ? layout->tiles_per_plane : 1;
    const uint64_t across = layout->tiles_across > 0 ? layout->tiles_across : 1;
    const uint64_t first = CurrentStrip(tif) % per_plane / across * layout->tile_length;
    const uint64_t left = first < layout->length ? layout->length - first : 0;
    *full = layout->tile_length;
    *inside = static_cast<uint32_t>(left < layout->tile_length ? left : layout->tile_length);
}

bool StoredJPEGSubsampling(const TIFF *tif, uint16_t out[2]) {
    const TIFFStoredField *field = FindStoredField(tif, TIFFTAG_YCBCRSUBSAMPLING);
    if (field == nullptr || field->count < 2) return false;
    const auto *bytes = static_cast<const uint8_t *>(StoredFieldBytes(field));
    if (bytes == nullptr) return false;
    for (int i = 0; i < 2; i++) {
        switch (field->type) {
        case TIFF_BYTE:
            out[i] = bytes[i];
            break;
        case TIFF_SHORT:
            std::memcpy(&out[i], bytes + 2 * i, 2);
            break;
        case TIFF_LONG: {
            uint32_t v = 0;
            std::memcpy(&v, bytes + 4 * i, 4);
            out[i] = v > 0xFFFF ? 0 : static_cast<uint16_t>(v);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

bool ChooseJPEGColours(TIFF *tif, jpeg_decompress_struct *d, bool warned, const char *module) {
    const TIFFDirectory *td = &tif->dir;
    const bool marked = d->saw_JFIF_marker || d->saw_Adobe_marker;
    switch (d->num_components) {
    case 1:
        d->jpeg_color_space = JCS_GRAYSCALE;
        d->out_color_space = JCS_GRAYSCALE;
        return false;
    case 3: {
        J_COLOR_SPACE tagged = d->jpeg_color_space;
        if (td->photometric == kPhotometricYCbCr) tagged = JCS_YCbCr;
        if (td->photometric == kPhotometricRGB) tagged = JCS_RGB;
        if (!marked) {
            d->jpeg_color_space = tagged;
        } else if (tagged != d->jpeg_color_space && !warned) {
            TIFFWarning(tif->name,
                        "%s: The stream of strip %d is %s by its markers, %s by "
                        "PhotometricInterpretation; the stream is followed",
                        module, StripNamed(tif), SpaceName(d->jpeg_color_space), SpaceName(tagged));
            d->out_color_space = JCS_RGB;
            return true;
        }
        d->out_color_space = JCS_RGB;
        break;
    }
    case 4:
        // CMYK as stored (an Adobe YCCK stream converted back to CMYK).
        if (!marked) d->jpeg_color_space = JCS_CMYK;
        d->out_color_space = JCS_CMYK;
        return false;
    default:
        d->jpeg_color_space = JCS_UNKNOWN;
        d->out_color_space = JCS_UNKNOWN;
        return false;
    }
    // YCbCrSubSampling only means something for YCbCr; the stream's own
    // sampling is what the engine follows.
    uint16_t tagged[2] = {0, 0};
    if (td->photometric == kPhotometricYCbCr && d->jpeg_color_space == JCS_YCbCr && !warned &&
        StoredJPEGSubsampling(tif, tagged)) {
        const jpeg_component_info *luma = &d->comp_info[0];
        const jpeg_component_info *chroma = &d->comp_info[1];
        const int h = chroma->h_samp_factor > 0 ? luma->h_samp_factor / chroma->h_samp_factor : 0;
        const int v = chroma->v_samp_factor > 0 ? luma->v_samp_factor / chroma->v_samp_factor : 0;
        if (h != tagged[0] || v != tagged[1]) {
            TIFFWarning(tif->name,
                        "%s: The stream of strip %d is sampled %d by %d, "
                        "YCbCrSubSampling says %u by %u; the stream is followed",
                        module, StripNamed(tif), h, v, static_cast<unsigned>(tagged[0]),
                        static_cast<unsigned>(tagged[1]));
            return true;
        }
    }
    return false;
}

void SetJPEGDecodingDefaults(jpeg_decompress_struct *d) {
    // The engine's defaults, named so that no build's other defaults apply.
    d->dct_method = JDCT_ISLOW;
    d->do_fancy_upsampling = TRUE;
    d->do_block_smoothing = FALSE;
    d->buffered_image = FALSE;
    d->raw_data_out = FALSE;
    d->quantize_colors = FALSE;
    d->scale_num = 1;
    d->scale_denom = 1;
}

extern "C" int16_t InitJPEG(TIFF *tif) {
    tif->pre_decode = JPEGPreDecode;
    tif->decode_row = JPEGDecode;
    tif->pre_encode = JPEGPreEncode;
    tif->encode_row = JPEGEncode;
    tif->post_encode = JPEGPostEncode;
    tif->cleanup = JPEGCleanup;
    return 1;
}

extern "C" int16_t TIFFSetJPEGQuality(TIFF *tif, int16_t quality) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFSetJPEGQuality");
    if (quality == -1) {
        tif->jpeg_quality = 0;
        return 1;
    }
    if (quality < 1 || quality > 100)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "TIFFSetJPEGQuality: Quality %d is not 1 to 100 (or -1, the default 75)",
                  static_cast<int>(quality));
    tif->jpeg_quality = static_cast<uint8_t>(quality);
    return 1;
}

extern "C" int16_t TIFFSetJPEGKeepRGB(TIFF *tif, int16_t keep) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFSetJPEGKeepRGB");
    tif->jpeg_keep_rgb = keep != 0 ? 1 : 0;
    return 1;
}

extern "C" int16_t JPEGPreDecode(TIFF *tif) {
    JPEGState *sp = ObtainBlock(tif, "JPEGPreDecode");
    if (sp == nullptr) return 0;
    AbortDecoder(sp);
    AbortEncoder(sp);
    sp->flags &= static_cast<uint8_t>(JPEG_WARNED_STREAM);
    sp->row_bytes = CodecRowBytes(tif);
    sp->done = 0;
    sp->partial = 0;
    sp->rows = 0;
    if (sp->row_bytes == 0 || !EnsureScratch(tif, sp, sp->row_bytes, "JPEGPreDecode")) return 0;
    if (!StartStream(tif, sp)) return 0;
    sp->flags |= JPEG_DECODE_READY;
    return 1;
}

extern "C" int16_t JPEGDecode(TIFF *tif, uint8_t *buf, int64_t count) {
    JPEGState *sp = State(tif);
    if (sp == nullptr || (sp->flags & JPEG_DECODE_READY) == 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "JPEGDecode: Strip %d was not started",
                  StripNamed(tif));
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "JPEGDecode", count, &n)) return 0;
    // The strip's last row, or rows used up: the engine's memory goes now.
    return ServeJPEGRows(
        tif, sp, JPEG_AT_END, buf, n, "JPEGDecode",
        [&](uint8_t *dst) { return ReadRow(tif, sp, dst); }, [&](bool) { AbortDecoder(sp); });
}

extern "C" int16_t JPEGPreEncode(TIFF *tif) {
    JPEGState *sp = ObtainBlock(tif, "JPEGPreEncode");
    if (sp == nullptr) return 0;
    const TIFFDirectory *td = &tif->dir;
    AbortDecoder(sp);
    sp->flags &= static_cast<uint8_t>(~JPEG_ENCODE_READY);
    const int samples = td->samples_per_pixel;
    if (td->bits_per_sample != 8)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "JPEGPreEncode: JPEG data must have 8 bits per sample, not %u",
                  static_cast<unsigned>(td->bits_per_sample));
    if (samples == 2 || (samples > 1 && td->planar_config != 1))
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "JPEGPreEncode: JPEG data must be grey, RGB or CMYK samples stored contiguously");
    if (tif->raw_buffer == nullptr || tif->raw_buffer_size < 2)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "JPEGPreEncode: Raw buffer too small for a JPEG stream");
    // A JPEG frame states its height before its data: the strip's rows must
    // be known when it starts.
    uint32_t full = 0;
    uint32_t inside = 0;
    JPEGBlockRows(tif, &full, &inside);
    if (full == 0) {
        if (td->rows_per_strip == 0xFFFFFFFFu || td->rows_per_strip > PAVROT_MAX_DIMENSION)
            FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                      "JPEGPreEncode: ImageLength or RowsPerStrip must be set before JPEG rows "
                      "are written (strip %d)",
                      StripNamed(tif));
        full = td->rows_per_strip;
    }
    sp->row_bytes = CodecRowBytes(tif);
    if (sp->row_bytes == 0 || !EnsureScratch(tif, sp, sp->row_bytes, "JPEGPreEncode")) return 0;
    if (!(sp->flags & JPEG_ENCODER_SET) && !SetUpEncoder(tif, sp)) return 0;
    sp->rows = full;
    sp->done = 0;
    if (!StartEncoding(tif, sp, full)) return 0;
    sp->flags |= JPEG_ENCODE_READY;
    return 1;
}

extern "C" int16_t JPEGEncode(TIFF *tif, uint8_t *buf, int64_t count) {
    JPEGState *sp = State(tif);
    if (sp == nullptr || (sp->flags & JPEG_ENCODE_READY) == 0) return 0;
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "JPEGEncode", count, &n)) return -1;
    if (n == 0) return 1;
    if (n % sp->row_bytes != 0)
        FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name,
                  "JPEGEncode: %u bytes are not whole rows of %u bytes", static_cast<unsigned>(n),
                  static_cast<unsigned>(sp->row_bytes));
    const uint32_t rows = n / sp->row_bytes;
    if (sp->done + rows > sp->rows)
        FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name,
                  "JPEGEncode: Scanline %d is past the %u rows strip %d was started with",
                  static_cast<int>(tif->row), static_cast<unsigned>(sp->rows), StripNamed(tif));
    return WriteRows(tif, sp, buf, rows) ? 1 : -1;
}

extern "C" int16_t JPEGPostEncode(TIFF *tif) {
    JPEGState *sp = State(tif);
    if (sp == nullptr || (sp->flags & JPEG_ENCODE_READY) == 0) return 1;
    // Rows never written read back as zeros, as with the other codecs; the
    // frame was announced with them.
    std::memset(sp->scratch, 0, sp->row_bytes);
    while (sp->done < sp->rows)
        if (!WriteRows(tif, sp, sp->scratch, 1)) return 0;
    sp->flags &= static_cast<uint8_t>(~JPEG_ENCODE_READY);
    return FinishEncoding(tif, sp);
}

extern "C" void JPEGCleanup(TIFF *tif) {
    JPEGState *sp = State(tif);
    if (sp == nullptr) return;
    if (sp->have_decoder) jpeg_destroy_decompress(&sp->d);
    if (sp->have_encoder) jpeg_destroy_compress(&sp->c);
    FreeJPEGScratch(&sp->scratch, &sp->scratch_bytes);
    FarFree(sp);
    tif->codec_state = nullptr;
}
