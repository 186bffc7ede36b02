// tif_chroma.cpp - rows of subsampled YCbCr made into 8-bit RGB from the blocks they are stored in.
#include <cstdint>
#include <cstring>

#include "pavrot.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_strip.h"

// What was last decoded, and for which geometry: the blocks of one row of
// blocks (rows stored together), or the chroma planes of one strip and a
// luma row (planes stored apart).
struct TIFFChromaBlocks {
    uint32_t width;
    uint32_t length;
    uint32_t rows_per_strip;
    uint16_t h;
    uint16_t v;
    uint16_t planar;
    int64_t held; // the row of blocks, or the strip, the buffers hold; -1: none
    uint8_t *blocks;
    uint32_t block_bytes;
    uint8_t *cb;
    uint8_t *cr;
    uint32_t chroma_bytes;
    uint8_t *luma;
};

namespace {

// The layout describes the stored rows of one form while this lives, the
// image's again once it goes, whatever path the read leaves by.
struct StoredForm {
    TIFF *tif;
    StoredForm(TIFF *t, uint8_t form) : tif(t) {
        tif->stored_blocks = form;
        MarkLayoutStale(tif);
    }
    ~StoredForm() {
        tif->stored_blocks = 0;
        MarkLayoutStale(tif);
    }
    StoredForm(const StoredForm &) = delete;
    StoredForm &operator=(const StoredForm &) = delete;
};

uint32_t CeilDiv(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

void Release(TIFFChromaBlocks *c) {
    FarFree(c->blocks);
    FarFree(c->cb);
    FarFree(c->cr);
    FarFree(c->luma);
    c->blocks = c->cb = c->cr = c->luma = nullptr;
    c->block_bytes = c->chroma_bytes = 0;
    c->held = -1;
}

uint8_t *Buffer(TIFF *tif, uint8_t **slot, uint32_t bytes) {
    if (*slot != nullptr) return *slot;
    if (bytes > FAR_HEAP_MAX)
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "YCbCr blocks of %u bytes are more than one buffer may hold",
                  static_cast<unsigned>(bytes));
    *slot = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(bytes)));
    if (*slot == nullptr)
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, tif->name,
                  "No space for YCbCr blocks of %u bytes", static_cast<unsigned>(bytes));
    return *slot;
}

// The handle's blocks for the directory as it stands: what a directory
// read or a changed geometry left is dropped.
TIFFChromaBlocks *Blocks(TIFF *tif) {
    TIFFChromaBlocks *c = tif->chroma_blocks;
    if (c == nullptr) {
        c = static_cast<TIFFChromaBlocks *>(FarAlloc(sizeof(TIFFChromaBlocks)));
        if (c == nullptr)
            FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, tif->name, "No space for YCbCr blocks");
        std::memset(c, 0, sizeof *c);
        c->held = -1;
        tif->chroma_blocks = c;
        tif->chroma_blocks_stale = 1;
    }
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    if (tif->chroma_blocks_stale || c->width != layout->width || c->length != layout->length ||
        c->rows_per_strip != tif->dir.rows_per_strip || c->h != tif->ycbcr_subsampling[0] ||
        c->v != tif->ycbcr_subsampling[1] || c->planar != tif->dir.planar_config) {
        Release(c);
        c->width = layout->width;
        c->length = layout->length;
        c->rows_per_strip = tif->dir.rows_per_strip;
        c->h = tif->ycbcr_subsampling[0];
        c->v = tif->ycbcr_subsampling[1];
        c->planar = tif->dir.planar_config;
        tif->chroma_blocks_stale = 0;
    }
    return c;
}

bool DecodeNextRow(TIFF *tif, uint32_t row, uint16_t sample, uint8_t *buf, uint32_t bytes);

// Decodes one stored row of the current form into buf.  A codec that
// cannot pass over rows decodes those before it, from the strip's start or
// from where it stands in the strip, into the same buffer.
bool DecodeStoredRow(TIFF *tif, uint32_t row, uint16_t sample, uint8_t *buf, uint32_t bytes) {
    if (tif->seek == nullptr && row < ImageLayoutOf(tif)->length) {
        const TIFFImageLayout *layout = ImageLayoutOf(tif);
        const uint64_t strip = LayoutStripOfRow(layout, row, sample);
        uint32_t from = LayoutFirstRow(layout, static_cast<uint32_t>(strip));
        if (strip == CurrentStrip(tif) && tif->row >= static_cast<int32_t>(from) &&
            tif->row <= static_cast<int32_t>(row))
            from = static_cast<uint32_t>(tif->row);
        for (uint32_t r = from; r < row; r++)
            if (!DecodeNextRow(tif, r, sample, buf, bytes)) return false;
    }
    return DecodeNextRow(tif, row, sample, buf, bytes);
}

bool DecodeNextRow(TIFF *tif, uint32_t row, uint16_t sample, uint8_t *buf, uint32_t bytes) {
    if (!SeekToRow(tif, ImageLayoutOf(tif), row, sample)) return false;
    const int16_t ok =
        tif->decode_row != nullptr ? tif->decode_row(tif, buf, static_cast<int64_t>(bytes)) : 0;
    tif->row++;
    if (!ok) SetCurrentStrip(tif, NO_STRIP);
    return ok != 0;
}

// The colour conversion, as the fields give it: luma and chroma scaled by
// ReferenceBlackWhite to 0..255 and -127..127, then the coefficients.
struct Conversion {
    float luma_black, luma_scale;
    float cb_black, cb_scale;
    float cr_black, cr_scale;
    float red, green, blue;
};

float Scale(float black, float white, float range) {
    const float span = white - black;
    return span != 0.0f ? range / span : 0.0f;
}

// Rationals of a stored field into out, as many as it has up to n; the
// values a field lacks, or that have no denominator, stay as they were.
void StoredRationals(const TIFF *tif, uint16_t tag, float *out, uint32_t n) {
    const TIFFStoredField *field = FindStoredField(tif, tag);
    if (field == nullptr || (field->type != TIFF_RATIONAL && field->type != TIFF_SRATIONAL)) return;
    for (uint32_t i = 0; i < n && i < field->count; i++) {
        uint32_t pair[2] = {0, 0};
        if (CopyStoredBytes(field, 8 * i, pair, 8) != 8 || pair[1] == 0) continue;
        out[i] = field->type == TIFF_RATIONAL
                     ? static_cast<float>(double(pair[0]) / double(pair[1]))
                     : static_cast<float>(double(static_cast<int32_t>(pair[0])) /
                                          double(static_cast<int32_t>(pair[1])));
    }
}

Conversion ConversionOf(const TIFF *tif) {
    float coefficients[3] = {0.299f, 0.587f, 0.114f};
    float rbw[6] = {0.0f, 255.0f, 128.0f, 255.0f, 128.0f, 255.0f};
    StoredRationals(tif, TIFFTAG_YCBCRCOEFFICIENTS, coefficients, 3);
    StoredRationals(tif, TIFFTAG_REFERENCEBLACKWHITE, rbw, 6);
    Conversion k{};
    k.luma_black = rbw[0];
    k.luma_scale = Scale(rbw[0], rbw[1], 255.0f);
    k.cb_black = rbw[2];
    k.cb_scale = Scale(rbw[2], rbw[3], 127.0f);
    k.cr_black = rbw[4];
    k.cr_scale = Scale(rbw[4], rbw[5], 127.0f);
    k.red = coefficients[0];
    k.green = coefficients[1];
    k.blue = coefficients[2];
    return k;
}

uint8_t Clamp(float v) {
    if (!(v > 0.0f)) return 0; // NaN too
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v + 0.5f);
}

void ToRGB(const Conversion &k, uint8_t y, uint8_t cb, uint8_t cr, uint8_t *out) {
    const float l = (float(y) - k.luma_black) * k.luma_scale;
    const float b = (float(cb) - k.cb_black) * k.cb_scale;
    const float r = (float(cr) - k.cr_black) * k.cr_scale;
    const float red = r * (2.0f - 2.0f * k.red) + l;
    const float blue = b * (2.0f - 2.0f * k.blue) + l;
    const float green = k.green != 0.0f ? (l - k.blue * blue - k.red * red) / k.green : 0.0f;
    out[0] = Clamp(red);
    out[1] = Clamp(green);
    out[2] = Clamp(blue);
}

// Rows stored together: each row of blocks covers V image rows.
bool ContiguousRow(TIFF *tif, TIFFChromaBlocks *c, uint8_t *buf, uint32_t row) {
    const uint32_t h = c->h;
    const uint32_t v = c->v;
    const uint32_t unit = h * v + 2;
    const uint32_t bytes = CeilDiv(c->width, h) * unit;
    if (Buffer(tif, &c->blocks, bytes) == nullptr) return false;
    const uint32_t block_row = row / v;
    if (c->held != block_row) {
        c->held = -1;
        const StoredForm form(tif, 1);
        if (!DecodeStoredRow(tif, block_row, 0, c->blocks, bytes)) return false;
        c->held = block_row;
    }
    const Conversion k = ConversionOf(tif);
    const uint32_t line = row % v * h;
    for (uint32_t x = 0; x < c->width; x++) {
        const uint8_t *block = c->blocks + x / h * unit;
        ToRGB(k, block[line + x % h], block[h * v], block[h * v + 1], buf + 3 * x);
    }
    return true;
}

// Planes stored apart: the chroma planes of the row's strip are decoded
// whole once, the luma plane row by row.
bool PlanarRow(TIFF *tif, TIFFChromaBlocks *c, uint8_t *buf, uint32_t row) {
    const uint32_t v = c->v;
    const uint32_t across = CeilDiv(c->width, c->h);
    const uint32_t rps = c->rows_per_strip < c->length ? c->rows_per_strip : c->length;
    const uint32_t strip = rps != 0 ? row / rps : 0;
    const uint32_t first = strip * rps / v; // the strip's first chroma row
    const uint32_t down = CeilDiv(c->length, v);
    const uint32_t per_strip = CeilDiv(rps, v);
    const uint32_t rows = down - first < per_strip ? down - first : per_strip;
    if (Buffer(tif, &c->luma, c->width) == nullptr) return false;
    if (c->held != strip) {
        c->held = -1;
        const uint32_t bytes = per_strip * across;
        if (Buffer(tif, &c->cb, bytes) == nullptr || Buffer(tif, &c->cr, bytes) == nullptr)
            return false;
        const StoredForm form(tif, 3);
        for (uint16_t plane = 1; plane <= 2; plane++) {
            uint8_t *into = plane == 1 ? c->cb : c->cr;
            for (uint32_t i = 0; i < rows; i++)
                if (!DecodeStoredRow(tif, first + i, plane, into + i * across, across))
                    return false;
        }
        c->held = strip;
    }
    {
        const StoredForm form(tif, 2);
        if (!DecodeStoredRow(tif, row, 0, c->luma, c->width)) return false;
    }
    const Conversion k = ConversionOf(tif);
    const uint32_t at = (row / v - first) * across;
    for (uint32_t x = 0; x < c->width; x++) {
        const uint32_t i = at + x / c->h;
        ToRGB(k, c->luma[x], c->cb[i], c->cr[i], buf + 3 * x);
    }
    return true;
}

} // namespace

// Subsampled YCbCr is read when its blocks can be made into RGB rows: three
// 8-bit samples, in strips of whole blocks, rows that fit a scanline, and
// blocks no differencing runs across.  Anything else is refused, by what it
// is, rather than read as full-size samples: when the directory is read, and
// again at each row, since fields set since (PhotometricInterpretation 6 on
// a directory read as another, a depth or sample count) may make it so.
extern "C" int16_t ChromaBlocksReadable(TIFF *tif) {
    if (!HoldsChromaBlocks(tif)) return 1;
    const TIFFDirectory *td = &tif->dir;
    const unsigned h = tif->ycbcr_subsampling[0];
    const unsigned v = tif->ycbcr_subsampling[1];
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    if (h != 1 && h != 2 && h != 4)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "YCbCr subsampling %u, %u not supported", h, v);
    if (v != 1 && v != 2 && v != 4)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "YCbCr subsampling %u, %u not supported", h, v);
    if (td->samples_per_pixel != 3 || td->bits_per_sample != 8)
        FAIL_WITH(
            0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
            "YCbCr subsampling %u, %u not supported with SamplesPerPixel %u and BitsPerSample %u",
            h, v, unsigned{td->samples_per_pixel}, unsigned{td->bits_per_sample});
    if (layout->tiled)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "YCbCr subsampling %u, %u not supported in tiles", h, v);
    if (td->rows_per_strip % v != 0 && td->rows_per_strip < layout->length)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "YCbCr subsampling %u, %u not supported in strips of %u rows", h, v,
                  static_cast<unsigned>(td->rows_per_strip));
    if (td->planar_config != 2 && td->predictor != 1 && (h != 1 || v != 1))
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "YCbCr subsampling %u, %u not supported with \"Predictor\" %u", h, v,
                  unsigned{td->predictor});
    const uint64_t block_row = (uint64_t{layout->width} + h - 1) / h * (h * v + 2);
    if (block_row > PAVROT_MAX_SCANLINE_BYTES ||
        uint64_t{layout->width} * 3 > PAVROT_MAX_SCANLINE_BYTES)
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "YCbCr rows of %u pixels are wider than a scanline may hold",
                  static_cast<unsigned>(layout->width));
    return 1;
}

extern "C" int16_t ReadChromaRow(TIFF *tif, uint8_t *buf, uint32_t row) {
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    if (row >= layout->length) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name, "%d: Row out of range, max %d",
                  static_cast<int>(row), static_cast<int>(layout->length));
    }
    if (!ChromaBlocksReadable(tif)) return -1;
    TIFFChromaBlocks *c = Blocks(tif);
    if (c == nullptr) return -1;
    // The strips must hold the rows the fields say before another form of
    // the same rows is asked of them.
    if (!layout->strips_hold_rows || !layout->strips_hold_row_bytes) {
        FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name,
                  "Strips of this directory hold other rows than its fields now make");
    }
    const bool ok = c->planar == 2 ? PlanarRow(tif, c, buf, row) : ContiguousRow(tif, c, buf, row);
    return ok ? 1 : -1;
}

extern "C" void FreeChromaBlocks(TIFF *tif) {
    if (tif->chroma_blocks == nullptr) return;
    Release(tif->chroma_blocks);
    FarFree(tif->chroma_blocks);
    tif->chroma_blocks = nullptr;
}
