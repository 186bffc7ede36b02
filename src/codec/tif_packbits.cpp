// tif_packbits.cpp - the PackBits codec: byte-oriented run-length decoding and encoding.
#include <cstring>

#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"

namespace {

enum PackState { PACK_IDLE = 0, PACK_IN_LITERAL = 1, PACK_IN_RUN = 2, PACK_RUN_AFTER_LITERAL = 3 };

int16_t BufferTooSmall(const TIFF *tif) {
    FAIL_WITH(-1, tif->name, "PackBitsEncode: Raw buffer too small (%lu bytes)",
              static_cast<unsigned long>(tif->raw_buffer_size));
}

} // namespace

extern "C" int16_t InitPackBits(TIFF *tif) {
    tif->decode_row = PackBitsDecode;
    tif->encode_row = PackBitsEncode;
    return 1;
}

// Runs that reach past the bytes wanted are cut at the row's end and the
// rest of the run is dropped; a literal cut by the strip's end gives what
// the strip holds.  Either way nothing is written past the row or read past
// the strip.  In a strip larger than the raw buffer, a run whose bytes reach
// past the window waits, header and all, for the next window.
extern "C" int16_t PackBitsDecode(TIFF *tif, uint8_t *buf, int16_t count) {
    const uint8_t *bp = tif->raw_cursor;
    int32_t cc = tif->raw_count > 0 ? tif->raw_count : 0;
    int32_t want = count > 0 ? count : 0;
    uint8_t *op = buf;
    bool read_failed = false;
    // Brings in the strip's next window; false when there is none.
    auto next_window = [&]() {
        tif->raw_cursor = const_cast<uint8_t *>(bp);
        tif->raw_count = cc;
        int32_t got = NextRawWindow(tif, 0);
        if (got < 0) read_failed = true;
        bp = tif->raw_cursor;
        cc = tif->raw_count > 0 ? tif->raw_count : 0;
        return got > 0;
    };
    while (want > 0) {
        if (cc == 0 && !next_window()) break;
        int32_t n = static_cast<int8_t>(*bp);
        int32_t need = n >= 0 ? n + 2 : n != -128 ? 2 : 1;
        if (need > cc) {
            // The run goes on past the window: its header and bytes move on
            // with the next one, if there is one.
            next_window();
            if (read_failed) break;
        }
        bp++;
        cc--;
        if (n >= 0) {
            int32_t len = n + 1;
            int32_t take = len < cc ? len : cc;
            int32_t put = take < want ? take : want;
            // Most runs are short: with room on both sides a fixed 16-byte
            // copy is one load and one store, and the bytes past the run are
            // overwritten by what follows it.
            if (put <= 16 && cc >= 16 && want >= 16)
                std::memcpy(op, bp, 16);
            else
                std::memcpy(op, bp, static_cast<size_t>(put));
            op += put;
            want -= put;
            bp += take;
            cc -= take;
        } else if (n != -128) {
            if (cc == 0) break;
            int32_t len = 1 - n;
            int32_t put = len < want ? len : want;
            if (put <= 16 && want >= 16)
                std::memset(op, *bp, 16);
            else
                std::memset(op, *bp, static_cast<size_t>(put));
            bp++;
            cc--;
            op += put;
            want -= put;
        }
    }
    tif->raw_cursor = const_cast<uint8_t *>(bp);
    tif->raw_count = cc;
    SwabSamples(tif, buf, static_cast<uint32_t>(op - buf));
    if (read_failed) return 0;
    if (want > 0) {
        FAIL_WITH(0, tif->name, "PackBitsDecode: Not enough data for scanline %d",
                  static_cast<int>(tif->row));
    }
    return 1;
}

extern "C" int16_t PackBitsEncode(TIFF *tif, uint8_t *buf, int16_t count) {
    uint8_t *const base = tif->raw_buffer;
    if (base == nullptr || tif->raw_buffer_size < 3 || tif->raw_cursor < base ||
        tif->raw_cursor > base + tif->raw_buffer_size)
        return BufferTooSmall(tif);
    uint8_t *const ep = base + tif->raw_buffer_size;
    uint8_t *op = tif->raw_cursor;
    uint8_t *lastliteral = nullptr;
    int state = PACK_IDLE;
    const uint8_t *bp = buf;
    const uint8_t *const end = buf + (count > 0 ? count : 0);

    while (bp < end) {
        uint8_t b = *bp++;
        int32_t n = 1;
        while (bp < end && *bp == b) {
            bp++;
            n++;
        }
    again:
        if (op + 2 >= ep) {
            bool carry = (state == PACK_IN_LITERAL || state == PACK_RUN_AFTER_LITERAL);
            // An open literal moves to the start of the buffer only if it
            // leaves room there for the next two bytes.
            if (carry && (op - lastliteral) + 2 >= ep - base) carry = false;
            if (carry) {
                tif->raw_count += static_cast<int32_t>(lastliteral - tif->raw_cursor);
                if (!TIFFFlushData(tif)) return -1;
                size_t keep = static_cast<size_t>(op - lastliteral);
                std::memmove(base, lastliteral, keep);
                lastliteral = base;
                op = base + keep;
            } else {
                tif->raw_count += static_cast<int32_t>(op - tif->raw_cursor);
                if (!TIFFFlushData(tif)) return -1;
                op = base;
                // The literal went out with the buffer; it cannot grow any more.
                if (state == PACK_IN_LITERAL || state == PACK_RUN_AFTER_LITERAL) state = PACK_IDLE;
            }
            tif->raw_cursor = base;
            if (op + 2 >= ep) return BufferTooSmall(tif);
        }
        switch (state) {
        case PACK_IDLE:
            if (n > 1) {
                state = PACK_IN_RUN;
                goto run;
            }
            lastliteral = op;
            *op++ = 0;
            *op++ = b;
            state = PACK_IN_LITERAL;
            break;
        case PACK_IN_LITERAL:
            if (n > 1) {
                state = PACK_RUN_AFTER_LITERAL;
                goto run;
            }
            *lastliteral = static_cast<uint8_t>(*lastliteral + 1);
            *op++ = b;
            if (*lastliteral == 127) state = PACK_IDLE;
            break;
        case PACK_IN_RUN:
            if (n > 1) goto run;
            lastliteral = op;
            *op++ = 0;
            *op++ = b;
            state = PACK_IN_LITERAL;
            break;
        default: // PACK_RUN_AFTER_LITERAL
            if (n == 1 && op[-2] == static_cast<uint8_t>(-1) && *lastliteral < 126) {
                // Fold the two-byte run into the literal before it.
                *lastliteral = static_cast<uint8_t>(*lastliteral + 2);
                op[-2] = op[-1];
                state = *lastliteral == 127 ? PACK_IDLE : PACK_IN_LITERAL;
            } else {
                state = PACK_IN_RUN;
            }
            goto again;
        }
        continue;
    run:
        if (n > 128) {
            *op++ = static_cast<uint8_t>(-127);
            *op++ = b;
            n -= 128;
            goto again;
        }
        *op++ = static_cast<uint8_t>(1 - n);
        *op++ = b;
    }
    tif->raw_count += static_cast<int32_t>(op - tif->raw_cursor);
    tif->raw_cursor = op;
    return 1;
}
