// calls_fuzzer.cpp - hostile sequences of calls on a reading handle: rows at any index and
// sample, backwards and repeated, whole strips encoded and raw of any size, directory moves,
// every field, heap and file faults switched on in between.
//
// Input: one length byte, a script of that many bytes, then the file.  An
// input of odd size opens the handle wide and reads its rows by TIFFReadRows.
#include "fuzz_support.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_strip.h"
#include "tif_tags.h"

namespace {

const char kFile[] = "calls-fuzz.tif";
const int kMaxSteps = 96;

// Buffers large enough for any request; the guard lies behind what a call may fill.
uint8_t buffer[65535 + kGuardBytes];
// Rows of a wide handle, up to this size; larger ones are not read.
constexpr size_t kMaxWideRow = 1u << 20;
uint8_t wide_buffer[kMaxWideRow + kGuardBytes];
DecodeMemo memo;
bool wide = false;

int16_t PickDirectory(uint8_t b) {
    return static_cast<int16_t>(static_cast<int>(b % 10) - 1); // -1 to 8
}

// A row number that mostly lands inside the image, sometimes just past it.
uint32_t PickRow(TIFF *tif, uint16_t v) {
    if (wide) {
        TIFFGeometry g{};
        TIFFGetGeometry(tif, &g);
        return static_cast<uint32_t>(v % (uint64_t{g.length} + 2));
    }
    return static_cast<uint16_t>(v % (static_cast<uint32_t>(tif->dir.image_length) + 2));
}

uint16_t PickSample(const TIFF *tif, uint8_t b) {
    return static_cast<uint16_t>(b % (tif->dir.samples_per_pixel + 1u));
}

uint16_t PickStrip(const TIFF *tif, uint16_t v) {
    return static_cast<uint16_t>(v % (tif->dir.strip_count + 2u));
}

uint16_t PickSize(uint16_t v) {
    switch (v & 3) {
    case 0:
        return 0xFFFF; // the whole strip
    case 1:
        return static_cast<uint16_t>(v >> 2); // up to 16383
    case 2:
        return static_cast<uint16_t>(v >> 10); // small
    default:
        return v;
    }
}

// A row's memo key: the sample gets 16 bits of its own, since a picked
// sample may be any number up to SamplesPerPixel (with three bits, sample 8
// of row 10 had the key of sample 8 of row 11, and one read of each looked
// like a row that decoded twice to other bytes).
uint64_t RowKey(uint32_t row, uint16_t sample) {
    return uint64_t{row} << 16 | sample;
}

// The same row through TIFFReadRows must give the same bytes each time.
void ReadWideRow(TIFF *tif, uint32_t row, uint16_t sample) {
    TIFFGeometry g{};
    TIFFGetGeometry(tif, &g);
    if (g.row_bytes > kMaxWideRow) return;
    const size_t used = static_cast<size_t>(g.row_bytes);
    ArmGuard(wide_buffer, used + kGuardBytes);
    const int16_t result = TIFFReadRows(tif, wide_buffer, used, row, 1, sample);
    FUZZ_CHECK(result == 1 || result == 0, "TIFFReadRows returned %d", result);
    CheckGuard(wide_buffer, used, used + kGuardBytes, "TIFFReadRows");
    if (result == 1)
        MemoCheck(&memo, RowKey(row, sample), HashBytes(wide_buffer, used, kHashStart), "row");
}

void ReadRow(TIFF *tif, uint32_t wide_row, uint16_t sample) {
    if (wide) return ReadWideRow(tif, wide_row, sample);
    const auto row = static_cast<uint16_t>(wide_row);
    // scanline_size is what the host's buffer holds; rows refused for
    // width still must not touch it.
    const size_t used = tif->scanline_size > 0 ? static_cast<size_t>(tif->scanline_size) : 0;
    ArmGuard(buffer, used + kGuardBytes);
    const int16_t result = TIFFReadScanline(tif, buffer, row, sample);
    FUZZ_CHECK(result == 1 || result == -1, "TIFFReadScanline returned %d", result);
    CheckGuard(buffer, used, used + kGuardBytes, "TIFFReadScanline");
    if (result == 1)
        MemoCheck(&memo, RowKey(row, sample), HashBytes(buffer, used, kHashStart), "row");
}

// A block through TIFFReadBlock on a wide handle: it fills no byte past
// the block, and gives the same bytes each time.
void ReadBlock(TIFF *tif, uint16_t block) {
    TIFFGeometry g{};
    TIFFGetGeometry(tif, &g);
    const uint64_t samples = g.planar_config == 1 ? g.samples_per_pixel : 1;
    const uint64_t bytes =
        g.tiled ? (uint64_t{g.bits_per_sample} * g.tile_width * samples + 7) / 8 * g.tile_length
                : g.row_bytes * g.rows_per_strip;
    if (bytes > kMaxWideRow) return;
    const size_t used = static_cast<size_t>(bytes);
    ArmGuard(wide_buffer, used + kGuardBytes);
    const int16_t result = TIFFReadBlock(tif, wide_buffer, used, block);
    FUZZ_CHECK(result == 1 || result == 0, "TIFFReadBlock returned %d", result);
    CheckGuard(wide_buffer, used, used + kGuardBytes, "TIFFReadBlock");
    if (result == 1)
        MemoCheck(&memo, uint64_t{1} << 61 | block, HashBytes(wide_buffer, used, kHashStart),
                  "TIFFReadBlock");
}

// What one strip read may fill: the request, or the whole strip's result.
void ReadStrip(TIFF *tif, bool raw, uint16_t strip, uint16_t size) {
    if (wide && !raw) ReadBlock(tif, strip);
    ArmGuard(buffer, sizeof buffer);
    const int16_t result = raw ? TIFFReadRawStrip(tif, strip, buffer, size)
                               : TIFFReadEncodedStrip(tif, strip, buffer, size);
    const char *what = raw ? "TIFFReadRawStrip" : "TIFFReadEncodedStrip";
    FUZZ_CHECK(result >= -1, "%s returned %d", what, result);
    if (size != 0xFFFF)
        FUZZ_CHECK(result <= size, "%s returned %d for %u bytes", what, result, size);
    if (result >= 0) {
        CheckGuard(buffer, static_cast<size_t>(result), sizeof buffer, what);
        MemoCheck(&memo, uint64_t{1} << 63 | uint64_t{raw} << 62 | uint64_t{strip} << 16 | size,
                  HashBytes(buffer, static_cast<size_t>(result), kHashStart), what);
    } else if (size != 0xFFFF) {
        CheckGuard(buffer, size, sizeof buffer, what);
    }
}

// Every value TIFFGetField hands out must be readable: strings to their
// end, arrays to their length.
void GetField(TIFF *tif, uint16_t tag) {
    union Slot {
        uint32_t u32;
        float f;
        void *ptr;
        uint8_t bytes[16];
    } slots[3];
    memset(slots, 0, sizeof slots);
    const int16_t result = TIFFGetField(tif, tag, &slots[0], &slots[1], &slots[2]);
    FUZZ_CHECK(result == 0 || result == 1, "TIFFGetField returned %d", result);
    if (result == 0) return;
    const TIFFDirectory *td = &tif->dir;
    volatile uint32_t sink = 0;
    switch (tag) {
    case TIFFTAG_DOCUMENTNAME:
    case TIFFTAG_IMAGEDESCRIPTION:
    case TIFFTAG_MAKE:
    case TIFFTAG_MODEL:
    case TIFFTAG_PAGENAME:
    case TIFFTAG_SOFTWARE:
    case TIFFTAG_DATETIME:
    case TIFFTAG_ARTIST:
    case TIFFTAG_HOSTCOMPUTER:
        if (slots[0].ptr != nullptr)
            sink = sink + static_cast<uint32_t>(strlen(static_cast<char *>(slots[0].ptr)));
        break;
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_STRIPBYTECOUNTS: {
        const uint32_t *a = static_cast<uint32_t *>(slots[0].ptr);
        if (a != nullptr)
            for (uint32_t i = 0; i < td->strip_count; i++)
                sink = sink + a[i];
        break;
    }
    case TIFFTAG_GRAYRESPONSECURVE:
    case TIFFTAG_COLORRESPONSECURVE:
    case TIFFTAG_COLORMAP: {
        const int arrays = tag == TIFFTAG_GRAYRESPONSECURVE ? 1 : 3;
        FUZZ_CHECK(td->bits_per_sample < 16, "a curve at %u bits per sample", td->bits_per_sample);
        for (int k = 0; k < arrays; k++) {
            const uint16_t *a = static_cast<uint16_t *>(slots[k].ptr);
            if (a != nullptr)
                for (uint32_t i = 0; i < (1u << td->bits_per_sample); i++)
                    sink = sink + a[i];
        }
        break;
    }
    default:
        break;
    }
    (void)sink;
}

uint16_t AnyTag(uint8_t b) {
    // Mostly tags the table knows; now and then one it does not.
    if (b < 240) return FieldInfoTable[b % FIELD_INFO_COUNT].field_tag;
    return static_cast<uint16_t>(b == 255 ? 0xFFFF : 300 + b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput script, file;
    SplitScript(data, size, &script, &file);
    const int32_t blocks = FarBlocksInUse();
    PutMemoryFile(kFile, file.p, file.left);
    // With FUZZ_TRACE set, reports and steps are printed, for reading a finding.
    static const bool trace = getenv("FUZZ_TRACE") != nullptr;
    ReportCount reports = {0, 0};
    if (trace) SetReportObserver(CountReport, &reports);
    wide = (size & 1) != 0;
    TIFF *tif = TIFFOpenWith(kFile, "r", wide ? PAVROT_OPEN_WIDE : 0);
    MemoForget(&memo);
    for (int step = 0; tif != nullptr && step < kMaxSteps && script.left > 0; step++) {
        const uint8_t op = TakeByte(&script);
        if (trace)
            fprintf(stderr, "step %d op %u: %ux%u tiles %ux%u strips %u dir_offset %u\n", step,
                    op % 12, tif->dir.image_width, tif->dir.image_length, tif->tile_width,
                    tif->tile_length, tif->dir.strip_count, tif->dir_offset);
        switch (op % 12) {
        case 0:
            ReadRow(tif, PickRow(tif, TakeShort(&script)), PickSample(tif, TakeByte(&script)));
            break;
        case 1: { // a run of rows forward
            uint32_t row = PickRow(tif, TakeShort(&script));
            uint16_t sample = PickSample(tif, TakeByte(&script));
            for (int n = 1 + TakeByte(&script) % 64; n > 0; n--, row++)
                ReadRow(tif, row, sample);
            break;
        }
        case 2: { // a run of rows backwards
            uint32_t row = PickRow(tif, TakeShort(&script));
            uint16_t sample = PickSample(tif, TakeByte(&script));
            for (int n = 1 + TakeByte(&script) % 16; n > 0; n--, row--)
                ReadRow(tif, row, sample);
            break;
        }
        case 3:
        case 4: {
            uint16_t strip = PickStrip(tif, TakeShort(&script));
            ReadStrip(tif, op % 12 == 4, strip, PickSize(TakeShort(&script)));
            break;
        }
        case 5: {
            int16_t result = TIFFSetDirectory(tif, PickDirectory(TakeByte(&script)));
            FUZZ_CHECK(result == 0 || result == 1, "TIFFSetDirectory returned %d", result);
            MemoForget(&memo);
            break;
        }
        case 6: {
            int16_t result = TIFFReadDirectory(tif);
            FUZZ_CHECK(result == 0 || result == 1, "TIFFReadDirectory returned %d", result);
            MemoForget(&memo);
            break;
        }
        case 7:
            GetField(tif, AnyTag(TakeByte(&script)));
            break;
        case 8:
            SetHeapFault(1 + TakeByte(&script) % 8);
            break;
        case 9: {
            uint8_t b = TakeByte(&script);
            SetFileFault(1 + b % 8, b & 0x80 ? FILE_FAULT_SHORT : FILE_FAULT_ERROR);
            break;
        }
        case 10:
            ClearFaults();
            break;
        default:
            for (int i = 0; i < FIELD_INFO_COUNT; i++)
                GetField(tif, FieldInfoTable[i].field_tag);
            break;
        }
    }
    ClearFaults();
    TIFFClose(tif);
    SetReportObserver(nullptr, nullptr);
    MemFileRemove(kFile);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after close",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
