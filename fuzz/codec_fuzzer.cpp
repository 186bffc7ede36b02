// codec_fuzzer.cpp - each codec of the registry through a well-formed file built around the
// input: the input chooses the layout and gives the encoded strips; the file is read row by
// row forwards, again backwards (every row restarting its strip), and strip by strip, and the
// same input must decode to the same bytes each time.
//
// Input: 8 layout bytes, then strips, each a 16-bit little-endian length and its bytes.
#include "fuzz_support.h"
#include "tif_codec.h"
#include "tif_strip.h"

namespace {

const char kFile[] = "codec-fuzz.tif";
const uint32_t kMaxStrips = 256;
const size_t kMaxDecodedBytes = 4u << 20;

struct Layout {
    uint16_t compression, predictor, bits, samples, planar, width, length, fill_order;
    uint32_t rows_per_strip;
    bool big_endian;
};

Layout Choose(FuzzInput *in) {
    static const uint16_t kBits[] = {1, 2, 4, 8, 8, 16, 16, 3};
    const size_t schemes = sizeof CompressionSchemeTable / sizeof CompressionSchemeTable[0];
    Layout l;
    const uint8_t b0 = TakeByte(in);
    l.compression = CompressionSchemeTable[b0 % schemes].scheme;
    l.predictor = b0 & 0x80 ? 2 : 1;
    const uint8_t b1 = TakeByte(in);
    l.bits = kBits[b1 % 8];
    l.fill_order = b1 & 0x80 ? 2 : 1;
    l.big_endian = (b1 & 0x40) != 0;
    const uint8_t b2 = TakeByte(in);
    l.samples = static_cast<uint16_t>(1 + b2 % 4);
    l.planar = b2 & 0x80 ? 2 : 1;
    l.width = static_cast<uint16_t>(1 + TakeShort(in) % 2048);
    l.length = static_cast<uint16_t>(1 + TakeByte(in) % 64);
    const uint8_t b6 = TakeByte(in);
    l.rows_per_strip = b6 == 0 ? 0xFFFFFFFFu : 1 + b6 % 64u;
    TakeByte(in); // spare, for layouts to come
    return l;
}

// A little file writer in either byte order.
struct Out {
    uint8_t *p;
    size_t n;
    bool big;
};

void Put16(Out *o, uint16_t v) {
    o->p[o->n++] = static_cast<uint8_t>(o->big ? v >> 8 : v);
    o->p[o->n++] = static_cast<uint8_t>(o->big ? v : v >> 8);
}

void Put32(Out *o, uint32_t v) {
    if (o->big) {
        Put16(o, static_cast<uint16_t>(v >> 16));
        Put16(o, static_cast<uint16_t>(v));
    } else {
        Put16(o, static_cast<uint16_t>(v));
        Put16(o, static_cast<uint16_t>(v >> 16));
    }
}

// A SHORT entry with its value in the entry, where it stands first.
void ShortEntry(Out *o, uint16_t tag, uint16_t value) {
    Put16(o, tag);
    Put16(o, 3);
    Put32(o, 1);
    Put16(o, value);
    Put16(o, 0);
}

void LongEntry(Out *o, uint16_t tag, uint32_t count, uint32_t value) {
    Put16(o, tag);
    Put16(o, 4);
    Put32(o, count);
    Put32(o, value);
}

// Lays out header, strips, strip arrays, per-sample values and the directory.
size_t BuildFile(const Layout &l, FuzzInput *in, uint8_t *file) {
    Out o = {file, 0, l.big_endian};
    o.p[0] = o.p[1] = l.big_endian ? 'M' : 'I';
    o.n = 2;
    Put16(&o, 42);
    Put32(&o, 0); // the directory offset, filled in below
    const uint32_t per_plane =
        l.rows_per_strip == 0xFFFFFFFFu ? 1 : (l.length + l.rows_per_strip - 1) / l.rows_per_strip;
    const uint32_t strips = per_plane * (l.planar == 2 ? l.samples : 1);
    static uint32_t offsets[kMaxStrips], counts[kMaxStrips];
    for (uint32_t s = 0; s < strips; s++) {
        uint16_t n = TakeShort(in);
        if (n > in->left) n = static_cast<uint16_t>(in->left);
        offsets[s] = static_cast<uint32_t>(o.n);
        counts[s] = n;
        memcpy(o.p + o.n, in->p, n);
        o.n += n;
        in->p += n;
        in->left -= n;
    }
    o.n += o.n & 1;
    const uint32_t offsets_at = static_cast<uint32_t>(o.n);
    for (uint32_t s = 0; s < strips; s++)
        Put32(&o, offsets[s]);
    const uint32_t counts_at = static_cast<uint32_t>(o.n);
    for (uint32_t s = 0; s < strips; s++)
        Put32(&o, counts[s]);
    const uint32_t bits_at = static_cast<uint32_t>(o.n);
    for (uint16_t i = 0; i < l.samples; i++)
        Put16(&o, l.bits);

    const uint32_t dir_at = static_cast<uint32_t>(o.n);
    Out header = {file + 4, 0, l.big_endian};
    Put32(&header, dir_at);
    const uint16_t entries = l.predictor != 1 ? 12 : 11;
    Put16(&o, entries);
    ShortEntry(&o, 256, l.width);
    ShortEntry(&o, 257, l.length);
    if (l.samples <= 2) {
        Put16(&o, 258);
        Put16(&o, 3);
        Put32(&o, l.samples);
        Put16(&o, l.bits);
        Put16(&o, l.samples == 2 ? l.bits : 0);
    } else {
        Put16(&o, 258);
        Put16(&o, 3);
        Put32(&o, l.samples);
        Put32(&o, bits_at);
    }
    ShortEntry(&o, 259, l.compression);
    ShortEntry(&o, 262, l.samples >= 3 ? 2 : 1);
    ShortEntry(&o, 266, l.fill_order);
    LongEntry(&o, 273, strips, strips == 1 ? offsets[0] : offsets_at);
    ShortEntry(&o, 277, l.samples);
    LongEntry(&o, 278, 1, l.rows_per_strip);
    LongEntry(&o, 279, strips, strips == 1 ? counts[0] : counts_at);
    ShortEntry(&o, 284, l.planar);
    if (l.predictor != 1) ShortEntry(&o, 317, l.predictor);
    Put32(&o, 0);
    return o.n;
}

uint8_t row[kMaxScanline + kGuardBytes];
uint8_t strip_buffer[65535 + kGuardBytes];
uint64_t forward[4 * 64];
bool forward_ok[4 * 64];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    FuzzInput in = {data, size};
    const Layout l = Choose(&in);
    // Room for the strips (at most the input), the arrays and the directory.
    uint8_t *file = static_cast<uint8_t *>(malloc(size + 8 * kMaxStrips + 512));
    const size_t file_size = BuildFile(l, &in, file);
    const int32_t blocks = FarBlocksInUse();
    PutMemoryFile(kFile, file, file_size);
    free(file);

    TIFF *tif = TIFFOpen(kFile, "r");
    if (tif != nullptr && tif->scanline_size > 0) {
        const size_t used = static_cast<size_t>(tif->scanline_size);
        const uint16_t planes = l.planar == 2 ? l.samples : 1;
        const bool small = used * l.length * planes <= kMaxDecodedBytes;
        // Forwards, then backwards: each row read again restarts its strip
        // and must come back as it did.
        for (int pass = 0; pass < 2 && small; pass++)
            for (uint16_t plane = 0; plane < planes; plane++)
                for (uint32_t i = 0; i < l.length; i++) {
                    const uint16_t r = static_cast<uint16_t>(pass == 0 ? i : l.length - 1 - i);
                    ArmGuard(row, used + kGuardBytes);
                    const int16_t result = TIFFReadScanline(tif, row, r, plane);
                    FUZZ_CHECK(result == 1 || result == -1, "TIFFReadScanline returned %d", result);
                    CheckGuard(row, used, used + kGuardBytes, "TIFFReadScanline");
                    const uint64_t h = HashBytes(row, used, kHashStart);
                    const uint32_t k = plane * 64u + r;
                    if (pass == 0) {
                        forward_ok[k] = result == 1;
                        forward[k] = h;
                    } else if (result == 1 && forward_ok[k]) {
                        FUZZ_CHECK(h == forward[k], "row %u plane %u read again differs", r, plane);
                    }
                }
        // Whole strips, each twice with a row read between.
        for (uint32_t s = 0; s < tif->dir.strip_count && s < kMaxStrips && small; s++) {
            uint64_t first = 0;
            for (int again = 0; again < 2; again++) {
                ArmGuard(strip_buffer, sizeof strip_buffer);
                const int16_t n =
                    TIFFReadEncodedStrip(tif, static_cast<uint16_t>(s), strip_buffer, 0xFFFF);
                FUZZ_CHECK(n >= -1, "TIFFReadEncodedStrip returned %d", n);
                if (n < 0) break;
                CheckGuard(strip_buffer, static_cast<size_t>(n), sizeof strip_buffer,
                           "TIFFReadEncodedStrip");
                const uint64_t h = HashBytes(strip_buffer, static_cast<size_t>(n), kHashStart);
                if (again == 0) {
                    first = h;
                    TIFFReadScanline(tif, row, 0, 0);
                } else {
                    FUZZ_CHECK(h == first, "strip %u decoded again differs", s);
                }
            }
        }
    }
    TIFFClose(tif);
    MemFileRemove(kFile);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after close",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
