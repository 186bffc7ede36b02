// tif_ccitt_encode.cpp - fax encoding: Modified Huffman, T.4 (1-D and 2-D) and T.6 code words
// from the host's rows.
//
// A row is held as the positions of its colour changes: the first is where
// the first black run starts, the next where it ends, and so on.  Encoding
// finds the changes of the host's row, 64 pixels at a time, and codes them
// against the row above.
#include <bit>
#include <cstring>

#include "tif_ccitt.h"
#include "tif_ccitt_codes.h"
#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"

namespace {

using namespace ccitt;

// ---- Encoding tables ----

struct Code {
    uint16_t bits;
    uint8_t length;
};

struct EncodeTables {
    Code terminating[2][64];
    Code makeup[2][kLongestMakeup / 64 + 1]; // by run / 64
};

constexpr EncodeTables BuildEncodeTables() {
    EncodeTables t{};
    const WordList lists[2] = {{kWhiteWords, kWhiteCount}, {kBlackWords, kBlackCount}};
    for (int black = 0; black < 2; black++) {
        for (size_t i = 0; i < lists[black].count; i++) {
            const Word &w = lists[black].words[i];
            Code c{WordValue(w.bits), static_cast<uint8_t>(WordLength(w.bits))};
            if (w.run < 64)
                t.terminating[black][w.run] = c;
            else
                t.makeup[black][w.run / 64] = c;
        }
        for (const Word &w : kExtendedWords)
            t.makeup[black][w.run / 64] = {WordValue(w.bits),
                                           static_cast<uint8_t>(WordLength(w.bits))};
    }
    return t;
}

constexpr EncodeTables kEncode = BuildEncodeTables();

constexpr Code kPassCode = {0x1, 4};       // 0001
constexpr Code kHorizontalCode = {0x1, 3}; // 001
constexpr Code kVerticalCodes[7] = {
    {0x02, 7}, {0x02, 6}, {0x2, 3}, {0x1, 1}, {0x3, 3}, {0x03, 6}, {0x03, 7},
}; // VL3 VL2 VL1 V0 VR1 VR2 VR3

// ---- Encoding ----

// Bits into the raw buffer, flushed to the strip when it is full.
struct Writer {
    TIFF *tif;
    uint8_t *buf;
    uint32_t size;
    uint32_t pos;
    uint64_t bits; // `count` bits not yet stored, from the top bit
    uint32_t count;
    bool failed;

    bool Room(uint32_t n) {
        if (pos + n <= size) return true;
        tif->raw_count = static_cast<int32_t>(pos);
        if (!FlushRawBuffer(tif)) failed = true;
        pos = 0;
        return !failed;
    }
    void Put(uint32_t code, uint32_t length) {
        bits |= static_cast<uint64_t>(code) << (64 - count - length);
        count += length;
        if (count >= 32) {
            if (Room(4)) {
                uint32_t v = static_cast<uint32_t>(bits >> 32);
                buf[pos] = static_cast<uint8_t>(v >> 24);
                buf[pos + 1] = static_cast<uint8_t>(v >> 16);
                buf[pos + 2] = static_cast<uint8_t>(v >> 8);
                buf[pos + 3] = static_cast<uint8_t>(v);
                pos += 4;
            }
            bits <<= 32;
            count -= 32;
        }
    }
    void Put(Code c) { Put(c.bits, c.length); }
    void PadToByte() {
        if (count % 8) Put(0, 8 - count % 8);
    }
    // Stores the whole bytes; a partial byte goes into the buffer too, but
    // stays in `bits` to be completed by what follows.
    void Sync() {
        while (count >= 8) {
            if (Room(1)) buf[pos++] = static_cast<uint8_t>(bits >> 56);
            bits <<= 8;
            count -= 8;
        }
        uint32_t pending = pos;
        if (count > 0 && Room(1)) {
            buf[pos] = static_cast<uint8_t>(bits >> 56);
            pending = pos + 1;
        }
        tif->raw_count = static_cast<int32_t>(pending);
        tif->raw_cursor = buf + pos;
    }
};

Writer OpenWriter(TIFF *tif, const FaxState *st) {
    return {tif,  tif->raw_buffer, tif->raw_buffer_size, st->out_pos, st->out_bits, st->out_count,
            false};
}

void CloseWriter(FaxState *st, Writer &w) {
    w.Sync();
    st->out_pos = w.pos;
    st->out_bits = w.bits;
    st->out_count = w.count;
}

void PutRun(Writer &w, uint32_t black, uint32_t run) {
    while (run > kLongestMakeup) {
        w.Put(kEncode.makeup[black][kLongestMakeup / 64]);
        run -= kLongestMakeup;
    }
    if (run >= 64) {
        w.Put(kEncode.makeup[black][run / 64]);
        run %= 64;
    }
    w.Put(kEncode.terminating[black][run]);
}

// c: the row's changes, then sentinels.
void Put1D(Writer &w, const uint16_t *c, uint32_t n) {
    uint32_t pos = 0;
    for (uint32_t k = 0; k <= n; k++) {
        PutRun(w, k & 1, c[k] - pos);
        pos = c[k];
    }
}

// The 2-D coding of the row `cur` against the row above, `ref`; b1 is found
// as in Decode2D, so that both sides see the same reference changes.
void Put2D(Writer &w, const uint16_t *ref, const uint16_t *cur, uint32_t width) {
    const int32_t wd = static_cast<int32_t>(width);
    int32_t a0 = -1;
    uint32_t color = 0;
    const uint16_t *pa = cur; // a1: the first change of this row right of a0
    const uint16_t *pb = ref;
    for (;;) {
        int32_t a1 = *pa, b1 = *pb, b2 = pb[1];
        if (b2 < a1) {
            w.Put(kPassCode);
            a0 = b2;
            pb += 2;
            continue;
        }
        int32_t d = a1 - b1;
        if (d >= -3 && d <= 3) {
            w.Put(kVerticalCodes[d + 3]);
            a0 = a1;
            pa++;
            if (a0 >= wd) return;
            color ^= 1;
            pb += d >= 0 ? 1 : -1;
            while (*pb <= a0)
                pb += 2;
        } else {
            int32_t a2 = pa[1];
            w.Put(kHorizontalCode);
            PutRun(w, color, static_cast<uint32_t>(a1 - (a0 < 0 ? 0 : a0)));
            PutRun(w, color ^ 1, static_cast<uint32_t>(a2 - a1));
            a0 = a2;
            pa += 2;
            if (a0 >= wd) return;
            while (*pb <= a0)
                pb += 2;
        }
    }
}

void PutEol(Writer &w, const FaxState *st) {
    // With fill bits the EOL ends on a byte boundary.
    if (st->fill_bits) {
        uint32_t fill = (8 - (w.count + kEolLength) % 8) % 8;
        if (fill) w.Put(0, fill);
    }
    w.Put(kEolCode, kEolLength);
}

// The changes of a packed row of stored bits, 64 pixels at a time; false
// when there are more than the row block holds.
bool FindChanges(FaxState *st, const uint8_t *row, uint32_t *n) {
    const uint32_t count = (st->width + 63) / 64;
    const uint32_t bytes = st->row_bytes;
    const uint64_t flip = st->invert ? ~uint64_t{0} : 0;
    uint16_t *cur = FaxCurRow(st);
    uint32_t found = 0;
    uint64_t before = 0; // the pixel before the word: white before the row
    for (uint32_t k = 0; k < count; k++) {
        uint64_t v = 0;
        if (8 * k + 8 <= bytes) {
            v = LoadBE64(row + 8 * k);
        } else {
            for (uint32_t i = 8 * k; i < bytes; i++)
                v |= static_cast<uint64_t>(row[i]) << (56 - 8 * (i - 8 * k));
        }
        v ^= flip;
        if (k == count - 1) v &= LastWordMask(st->width);
        uint64_t t = v ^ (v >> 1 | before << 63);
        before = v & 1;
        if (k == count - 1) t &= LastWordMask(st->width);
        while (t != 0) {
            unsigned z = static_cast<unsigned>(std::countl_zero(t));
            if (found == st->capacity) return false;
            cur[found++] = static_cast<uint16_t>(k * 64 + z);
            t ^= uint64_t{1} << (63 - z);
        }
    }
    FaxPutSentinels(cur, found, st->width);
    *n = found;
    return true;
}

// In a T.4 2-D strip every K-th row is 1-D, so that a damaged row spoils at
// most K rows.  T.4 sets K by the vertical resolution: 2 at standard
// resolution (3.85 lines/mm), 4 above it; pages without a resolution count
// as standard.
uint32_t RowsPer1DRow(const TIFFDirectory *td) {
    if (!TIFFFieldSet(td, FIELD_RESOLUTION)) return 2;
    float per_inch = td->y_resolution;
    if (td->resolution_unit == 3)
        per_inch *= 2.54f;
    else if (td->resolution_unit != 2)
        return 2;
    return per_inch > 150.0f ? 4 : 2;
}

bool EncodeRow(TIFF *tif, FaxState *st, Writer &w, const uint8_t *row) {
    uint32_t n = 0;
    if (!FindChanges(st, row, &n))
        FAIL_WITH(false, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "FaxEncode: Line %ld has more than %lu colour changes",
                  static_cast<long>(tif->row), static_cast<unsigned long>(st->capacity));
    const uint16_t *cur = FaxCurRow(st);
    switch (st->scheme) {
    case COMPRESSION_CCITTRLE:
        Put1D(w, cur, n);
        w.PadToByte();
        break;
    case COMPRESSION_CCITTFAX3:
        PutEol(w, st);
        if (!st->two_d) {
            Put1D(w, cur, n);
        } else if (st->rows_since_1d == 0) {
            w.Put(1, 1);
            Put1D(w, cur, n);
        } else {
            w.Put(0, 1);
            Put2D(w, FaxRefRow(st), cur, st->width);
        }
        st->rows_since_1d = (st->rows_since_1d + 1) % st->k;
        break;
    default:
        Put2D(w, FaxRefRow(st), cur, st->width);
        break;
    }
    FaxSwapRows(st, n);
    return !w.failed;
}

} // namespace

extern "C" int16_t FaxPreEncode(TIFF *tif) {
    FaxState *st = FaxObtainState(tif, "FaxPreEncode");
    if (st == nullptr) return 0;
    st->flags = 0;
    const TIFFDirectory *td = &tif->dir;
    if (td->photometric != 0 && td->photometric != 1)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "FaxPreEncode: PhotometricInterpretation %d cannot be written as fax, only 0 "
                  "(WhiteIsZero) and 1 (BlackIsZero)",
                  td->photometric);
    if (!FaxStartCoding(tif, st, "FaxPreEncode")) return 0;
    if (tif->raw_buffer == nullptr || tif->raw_buffer_size < 8)
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "FaxPreEncode: Raw buffer too small for fax codes");
    st->invert = td->photometric == 1 ? 1 : 0;
    uint32_t pending = tif->raw_count > 0 ? static_cast<uint32_t>(tif->raw_count) : 0;
    st->out_pos = pending < tif->raw_buffer_size ? pending : tif->raw_buffer_size;
    st->out_bits = 0;
    st->out_count = 0;
    st->rows_since_1d = 0;
    st->k = static_cast<uint8_t>(RowsPer1DRow(td));
    st->flags = FAX_ENCODE_READY;
    return 1;
}

extern "C" int16_t FaxEncode(TIFF *tif, uint8_t *buf, int64_t count) {
    FaxState *st = FaxStartedState(tif, FAX_ENCODE_READY, "FaxEncode");
    if (st == nullptr) return -1;
    uint32_t n = 0;
    if (!CodecCallBytes(tif, "FaxEncode", count, &n)) return -1;
    if (n % st->row_bytes != 0)
        FAIL_WITH(-1, tif, PAVROT_ERROR_CALL, tif->name,
                  "FaxEncode: %lu bytes are not whole lines of %lu bytes",
                  static_cast<unsigned long>(n), static_cast<unsigned long>(st->row_bytes));
    Writer w = OpenWriter(tif, st);
    bool ok = true;
    for (uint32_t done = 0; done < n && ok; done += st->row_bytes)
        ok = EncodeRow(tif, st, w, buf + done);
    CloseWriter(st, w);
    return ok && !w.failed ? 1 : -1;
}

extern "C" int16_t FaxPostEncode(TIFF *tif) {
    FaxState *st = FaxStateOf(tif);
    // Nothing was opened (or the strip is already ended): nothing to end.
    if (st == nullptr || (st->flags & FAX_ENCODE_READY) == 0) return 1;
    Writer w = OpenWriter(tif, st);
    if (st->scheme == COMPRESSION_CCITTFAX3) {
        // Return to control: six EOLs, each with its tag bit in 2-D strips.
        for (int i = 0; i < 6; i++) {
            PutEol(w, st);
            if (st->two_d) w.Put(1, 1);
        }
    } else if (st->scheme == COMPRESSION_CCITTFAX4) {
        w.Put(kEolCode, kEolLength); // end of facsimile block: two EOLs
        w.Put(kEolCode, kEolLength);
    }
    w.PadToByte();
    CloseWriter(st, w);
    st->flags &= static_cast<uint8_t>(~FAX_ENCODE_READY);
    return w.failed ? 0 : 1;
}
