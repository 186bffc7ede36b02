// fax_fuzzer.cpp - arbitrary bits as one strip of a fax image, decoded straight through the
// codec's slots at an arbitrary width: row by row, again as a whole strip in one call, and again
// with a skip to a row; each way must give the same rows, never touch a byte past a row, keep the
// bits past a row's last pixel 0, and leave no block behind.
//
// Input: 5 layout bytes, then the strip.
//   byte 0: bits 0-1 the scheme (Modified Huffman, T.4, T.6, T.6), bit 2 Group3Options 2-D,
//           bit 3 fill bits, bit 4 PhotometricInterpretation 1, bit 5 the uncompressed-mode
//           option (refused)
//   bytes 1-2: the width, little-endian (0 is refused)
//   byte 3: rows to decode, 1 to 128
//   byte 4: the row skipped to
#include "fuzz_support.h"
#include "tif_codec.h"

namespace {

constexpr uint32_t kMaxRows = 128;
constexpr size_t kMaxRowBytes = (65535 + 7) / 8;

// A handle with no file: the strip is lent as its raw buffer, of exactly the
// strip's size, so that a read past it is caught by the address sanitizer.
struct Strip {
    TIFF tif;
    char name[8];
};

bool Start(Strip *s, uint8_t *raw, uint32_t size) {
    TIFF *tif = &s->tif;
    tif->raw_buffer = raw;
    tif->raw_buffer_size = size;
    tif->raw_cursor = raw;
    tif->raw_count = static_cast<int32_t>(size);
    tif->row = 0;
    return tif->pre_decode(tif) != 0;
}

uint8_t row[kMaxRowBytes + kGuardBytes];
uint8_t whole[32767 + kGuardBytes];
uint64_t hashes[kMaxRows];
bool decoded[kMaxRows];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    FuzzInput in = {data, size};
    static const uint16_t kSchemes[] = {COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3,
                                        COMPRESSION_CCITTFAX4, COMPRESSION_CCITTFAX4};
    const uint8_t flags = TakeByte(&in);
    const uint16_t width = TakeShort(&in);
    const uint32_t rows = 1 + TakeByte(&in) % kMaxRows;
    const uint32_t target = TakeByte(&in) % rows;
    const uint32_t strip_size = static_cast<uint32_t>(in.left < 65535 ? in.left : 65535);
    uint8_t *raw = static_cast<uint8_t *>(malloc(strip_size ? strip_size : 1));
    if (strip_size) memcpy(raw, in.p, strip_size);

    const int32_t blocks = FarBlocksInUse();
    ReportCount reports = {0, 0};
    SetReportObserver(CountReport, &reports);
    Strip s;
    memset(&s, 0, sizeof s);
    memcpy(s.name, "fax.tif", 8);
    TIFF *tif = &s.tif;
    tif->name = s.name;
    tif->fd = -1;
    tif->current_strip = 0;
    TIFFDirectory *td = &tif->dir;
    td->bits_per_sample = 1;
    td->samples_per_pixel = 1;
    td->planar_config = 1;
    td->fill_order = 1;
    td->image_width = width;
    td->image_length = static_cast<uint16_t>(rows);
    td->rows_per_strip = rows;
    td->photometric = flags & 0x10 ? 1 : 0;
    td->group3_options = (flags & 0x04 ? GROUP3OPT_2DENCODING : 0) |
                         (flags & 0x08 ? GROUP3OPT_FILLBITS : 0) |
                         (flags & 0x20 ? GROUP3OPT_UNCOMPRESSED : 0);
    td->group4_options = flags & 0x20 ? GROUP4OPT_UNCOMPRESSED : 0;
    td->compression = kSchemes[flags & 3];
    FUZZ_CHECK(SetCompressionScheme(tif, td->compression) == 1, "no fax codec");

    const size_t row_bytes = (width + 7u) / 8u;
    const uint8_t last_mask = width % 8 ? static_cast<uint8_t>(0xFF << (8 - width % 8)) : 0xFF;
    if (Start(&s, raw, strip_size)) {
        FUZZ_CHECK(width > 0, "a width of 0 was accepted");
        // Row by row; a failed row still holds defined pixels (the row above).
        uint32_t good = 0; // rows decoded before the first failure
        for (uint32_t r = 0; r < rows; r++) {
            ArmGuard(row, row_bytes + kGuardBytes);
            const int16_t result = tif->decode_row(tif, row, static_cast<int16_t>(row_bytes));
            tif->row++;
            FUZZ_CHECK(result == 0 || result == 1, "decode_row returned %d", result);
            CheckGuard(row, row_bytes, row_bytes + kGuardBytes, "decode_row");
            FUZZ_CHECK((row[row_bytes - 1] & ~last_mask) == 0, "row %u has bits past its end", r);
            decoded[r] = result == 1;
            hashes[r] = HashBytes(row, row_bytes, kHashStart);
            if (decoded[r] && good == r) good = r + 1;
        }
        // The whole strip in one call gives the same rows, up to the first
        // that fails.
        if (rows * row_bytes <= 32767 && Start(&s, raw, strip_size)) {
            const size_t n = rows * row_bytes;
            ArmGuard(whole, n + kGuardBytes);
            const int16_t result = tif->decode_row(tif, whole, static_cast<int16_t>(n));
            CheckGuard(whole, n, n + kGuardBytes, "decode_row of a whole strip");
            FUZZ_CHECK((result == 1) == (good == rows), "the whole strip %s, rows one by one %s",
                       result == 1 ? "decodes" : "fails", good == rows ? "decode" : "fail");
            for (uint32_t r = 0; r < good; r++)
                FUZZ_CHECK(HashBytes(whole + r * row_bytes, row_bytes, kHashStart) == hashes[r],
                           "row %u of the whole strip differs", r);
        }
        // A skip to a row, then the row: what reading every row gave.
        if (Start(&s, raw, strip_size)) {
            const int16_t skipped = tif->seek(tif, static_cast<uint16_t>(target));
            FUZZ_CHECK((skipped != 0) == (good >= target), "the skip to row %u %s", target,
                       skipped ? "passed a failed row" : "failed over decoded rows");
            if (skipped) {
                tif->row = static_cast<int32_t>(target);
                const int16_t result = tif->decode_row(tif, row, static_cast<int16_t>(row_bytes));
                FUZZ_CHECK((result == 1) == decoded[target], "row %u after the skip", target);
                if (result == 1)
                    FUZZ_CHECK(HashBytes(row, row_bytes, kHashStart) == hashes[target],
                               "row %u after the skip differs", target);
            }
        }
    } else {
        FUZZ_CHECK(reports.errors > 0, "a strip refused without a message");
    }
    tif->cleanup(tif);
    tif->cleanup(tif);
    SetReportObserver(nullptr, nullptr);
    free(raw);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after cleanup",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
