// write_script.h - the script interpreter behind the update and write-from-scratch targets:
// field changes with any value, scanline, encoded and raw strip writes, directory writes,
// flushes, reads and directory moves, heap and file faults, then a close and the checks of
// what the file holds afterwards.
#pragma once

#include <math.h>

#include "fuzz_support.h"
#include "tif_core.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_strip.h"
#include "tif_tags.h"

namespace write_script {

constexpr int kMaxSteps = 64;
constexpr int kMaxImages = 16;
// Work per input stays bounded: rows written by one whole-image step, and
// bytes decoded when the file is read back.  Codecs spend their time per
// sample, not per byte, so images of fewer than 8 bits per sample are held
// to as many samples as an 8-bit one: a 1-bit page of a whole megabyte
// took a fax encoder most of a second, and the fuzzer a hundredth of its
// speed.
constexpr uint32_t kMaxImageBytes = 1u << 20;
constexpr uint64_t kMaxImageSamples = 1u << 20;

// An image written row by row in order, every call succeeding, with
// nothing changed in its directory afterwards: once its directory is in
// the file it must read back as written.
struct Image {
    uint32_t width, length;
    uint16_t bits, samples, planar;
    uint64_t hash;
    bool lossy; // JPEG: its rows need only read back, not be the ones written
};

struct Session {
    TIFF *tif;
    bool wide; // opened with PAVROT_OPEN_WIDE: rows go through TIFFWriteRows and TIFFReadRows
    bool file_faults; // a file fault was armed: the file may be left in any state
    bool complete;    // the current directory holds a complete image, described by `image`
    Image image;
    Image written[kMaxImages];
    int images;
    int directories; // directories the handle reported written
};

inline uint8_t row_buffer[65536 + kGuardBytes];
// A wide handle's rows may be as large as a whole image.
inline uint8_t wide_row[kMaxImageBytes + kGuardBytes];
inline uint8_t wide_data[kMaxImageBytes];
inline uint8_t data_buffer[65536];
inline uint16_t curve[3][1u << 16];
inline char text[70000];

// A memory file takes no more than this; a write past it fails as on a
// full disk (and is reported, so the checks after the close still hold).
constexpr uint32_t kFileCapacity = 64u << 20;

// Values that sit on the limits the library knows of, or far past them.
inline uint16_t AnyShort(FuzzInput *in) {
    static const uint16_t kEdges[] = {0,    1,     2,     3,     4,     5,     7,     8,    13,
                                      14,   15,    16,    17,    24,    32,    255,   256,  8191,
                                      8192, 16383, 16384, 32767, 32768, 32773, 65534, 65535};
    const uint8_t b = TakeByte(in);
    if (b < 2 * (sizeof kEdges / sizeof kEdges[0])) return kEdges[b / 2];
    return TakeShort(in);
}

inline uint32_t AnyLong(FuzzInput *in) {
    static const uint32_t kEdges[] = {0,     1,     2,           3,           8,          255,
                                      65535, 65536, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu};
    const uint8_t b = TakeByte(in);
    if (b < 2 * (sizeof kEdges / sizeof kEdges[0])) return kEdges[b / 2];
    return TakeLong(in);
}

inline double AnyRational(FuzzInput *in) {
    switch (TakeByte(in) % 8) {
    case 0:
        return 0.0;
    case 1:
        return -1.0;
    case 2:
        return 1e30;
    case 3:
        return static_cast<double>(NAN);
    case 4:
        return static_cast<double>(INFINITY);
    case 5:
        return 429496.7296;
    default:
        return TakeShort(in) / 16.0;
    }
}

inline const char *AnyText(FuzzInput *in) {
    const uint8_t b = TakeByte(in);
    size_t n = b < 200 ? b % 40 : b < 250 ? 300u * (b - 199) : b == 250 ? 65534 : sizeof text - 1;
    memset(text, 'a' + b % 26, n);
    text[n] = '\0';
    return text;
}

inline uint16_t AnyTag(uint8_t b) {
    if (b < 248) return FieldInfoTable[b % FIELD_INFO_COUNT].field_tag;
    return static_cast<uint16_t>(b == 255 ? 0xFFFF : 330 + b);
}

inline bool IsText(uint16_t tag) {
    const TIFFFieldInfo *fi = FindFieldInfo(tag, TIFF_NOTYPE);
    return fi != nullptr && fi->field_type == TIFF_ASCII;
}

inline void SetAnyField(Session *s, FuzzInput *in) {
    TIFF *tif = s->tif;
    const uint16_t tag = AnyTag(TakeByte(in));
    int16_t result;
    switch (tag) {
    case TIFFTAG_ROWSPERSTRIP:
    case TIFFTAG_GROUP3OPTIONS:
    case TIFFTAG_GROUP4OPTIONS:
    case TIFFTAG_BADFAXLINES:
        result = TIFFSetField(tif, tag, AnyLong(in));
        break;
    case TIFFTAG_XRESOLUTION:
    case TIFFTAG_YRESOLUTION:
    case TIFFTAG_XPOSITION:
    case TIFFTAG_YPOSITION:
        result = TIFFSetField(tif, tag, AnyRational(in));
        break;
    case TIFFTAG_GRAYRESPONSECURVE:
    case TIFFTAG_COLORRESPONSECURVE:
    case TIFFTAG_COLORMAP:
        result = TIFFSetField(tif, tag, curve[0], curve[1], curve[2]);
        break;
    case TIFFTAG_PAGENUMBER: {
        const int first = AnyShort(in);
        result = TIFFSetField(tif, tag, first, static_cast<int>(AnyShort(in)));
        break;
    }
    default:
        if (IsText(tag))
            result = TIFFSetField(tif, tag, AnyText(in));
        else
            result = TIFFSetField(tif, tag, static_cast<int>(AnyShort(in)));
        break;
    }
    FUZZ_CHECK(result == 0 || result == 1, "TIFFSetField(%u) returned %d", tag, result);
    s->complete = false;
}

// Pixels of one kind or another: flat, ramps, noise.
FUZZ_UNINSTRUMENTED inline void FillPattern(uint8_t *p, size_t n, uint8_t seed, uint32_t index) {
    uint32_t x = seed * 2654435761u + index * 40503u + 1;
    for (size_t i = 0; i < n; i++) {
        switch (seed % 4) {
        case 0:
            p[i] = seed;
            break;
        case 1:
            p[i] = static_cast<uint8_t>(i + index);
            break;
        case 2:
            p[i] = static_cast<uint8_t>((i / 7 + index / 3) & 1 ? 0xFF : 0);
            break;
        default:
            x = x * 1103515245u + 12345u;
            p[i] = static_cast<uint8_t>(x >> 23);
            break;
        }
    }
}

// Bits behind the last sample of a row carry no pixel; they are written
// and compared as zeros.
inline uint8_t LastByteMask(uint16_t bits, uint32_t width, uint16_t samples_in_row) {
    const uint64_t used = uint64_t{bits} * width * samples_in_row;
    return used % 8 ? static_cast<uint8_t>(0xFF << (8 - used % 8)) : 0xFF;
}

// The rows of a directory's image, every plane in turn, hashed; false when
// a row does not read.
inline bool HashWideImage(TIFF *tif, uint64_t *hash, size_t *budget) {
    TIFFGeometry g{};
    TIFFGetGeometry(tif, &g);
    if (g.row_bytes == 0 || g.row_bytes > kMaxImageBytes) return false;
    const size_t used = static_cast<size_t>(g.row_bytes);
    const uint8_t mask =
        LastByteMask(g.bits_per_sample, g.width, g.planes == 1 ? g.samples_per_pixel : 1);
    uint64_t h = kHashStart;
    for (uint16_t plane = 0; plane < g.planes; plane++)
        for (uint32_t r = 0; r < g.length; r++) {
            if (*budget < used) return false;
            *budget -= used;
            ArmGuard(wide_row, used + kGuardBytes);
            const int16_t result = TIFFReadRows(tif, wide_row, used, r, 1, plane);
            CheckGuard(wide_row, used, used + kGuardBytes, "TIFFReadRows");
            if (result != 1) return false;
            wide_row[used - 1] &= mask;
            h = HashBytes(wide_row, used, h);
        }
    *hash = h;
    return true;
}

inline bool HashImage(TIFF *tif, uint64_t *hash, size_t *budget) {
    if (tif->open_flags & PAVROT_OPEN_WIDE) return HashWideImage(tif, hash, budget);
    const TIFFDirectory *td = &tif->dir;
    if (tif->scanline_size <= 0) return false;
    const size_t used = static_cast<size_t>(tif->scanline_size);
    const uint16_t planes = td->planar_config == 2 ? td->samples_per_pixel : 1;
    const uint8_t mask =
        LastByteMask(td->bits_per_sample, td->image_width, planes == 1 ? td->samples_per_pixel : 1);
    uint64_t h = kHashStart;
    for (uint16_t plane = 0; plane < planes; plane++)
        for (uint32_t r = 0; r < td->image_length; r++) {
            if (*budget < used) return false;
            *budget -= used;
            ArmGuard(row_buffer, used + kGuardBytes);
            const int16_t result =
                TIFFReadScanline(tif, row_buffer, static_cast<uint16_t>(r), plane);
            CheckGuard(row_buffer, used, used + kGuardBytes, "TIFFReadScanline");
            if (result != 1) return false;
            row_buffer[used - 1] &= mask;
            h = HashBytes(row_buffer, used, h);
        }
    *hash = h;
    return true;
}

// The same through the wide interface: one call per row, rows of any size.
inline void WriteWholeWideImage(Session *s, uint8_t seed) {
    TIFF *tif = s->tif;
    s->complete = false;
    const bool fresh = tif->row == -1 && tif->dir_offset == 0 && !(tif->flags & TIFF_BEEN_WRITING);
    TIFFGeometry g{};
    TIFFGetGeometry(tif, &g);
    const uint64_t samples = uint64_t{g.width} * g.samples_per_pixel * g.length;
    if (g.row_bytes == 0 || g.row_bytes * g.length * g.planes > kMaxImageBytes ||
        samples > kMaxImageSamples)
        return;
    const size_t row_bytes = static_cast<size_t>(g.row_bytes);
    const uint8_t mask =
        LastByteMask(g.bits_per_sample, g.width, g.planes == 1 ? g.samples_per_pixel : 1);
    uint64_t h = kHashStart;
    bool ok = true;
    for (uint16_t plane = 0; plane < g.planes && ok; plane++)
        for (uint32_t r = 0; r < g.length && ok; r++) {
            FillPattern(wide_data, row_bytes, seed, plane * 65536u + r);
            wide_data[row_bytes - 1] &= mask;
            h = HashBytes(wide_data, row_bytes, h);
            memcpy(wide_row, wide_data, row_bytes);
            memset(wide_row + row_bytes, kGuardByte, kGuardBytes);
            const int16_t result = TIFFWriteRows(tif, wide_row, row_bytes, r, 1, plane);
            FUZZ_CHECK(result == 1 || result == 0, "TIFFWriteRows returned %d", result);
            CheckGuard(wide_row, row_bytes, row_bytes + kGuardBytes, "TIFFWriteRows");
            ok = result == 1;
        }
    TIFFGeometry after{};
    TIFFGetGeometry(tif, &after);
    if (!ok || !fresh || g.length == 0 || after.length != g.length) return;
    s->complete = true;
    s->image = {g.width,
                g.length,
                g.bits_per_sample,
                g.samples_per_pixel,
                g.planar_config,
                h,
                g.compression == COMPRESSION_JPEG};
}

// Every row of every plane in order, from the first; the image counts as
// complete when every call succeeded.
inline void WriteWholeImage(Session *s, uint8_t seed) {
    if (s->wide) return WriteWholeWideImage(s, seed);
    TIFF *tif = s->tif;
    TIFFDirectory *td = &tif->dir;
    s->complete = false;
    const bool fresh = tif->row == -1 && tif->dir_offset == 0 && !(tif->flags & TIFF_BEEN_WRITING);
    const uint32_t row_bytes = ScanlineSize(tif);
    const uint16_t planes = td->planar_config == 2 ? td->samples_per_pixel : 1;
    const uint64_t samples = uint64_t{td->image_width} * td->samples_per_pixel * td->image_length;
    if (row_bytes == 0 || row_bytes > sizeof data_buffer ||
        static_cast<uint64_t>(row_bytes) * td->image_length * planes > kMaxImageBytes ||
        samples > kMaxImageSamples)
        return;
    const uint16_t length = td->image_length;
    const uint8_t mask =
        LastByteMask(td->bits_per_sample, td->image_width, planes == 1 ? td->samples_per_pixel : 1);
    uint64_t h = kHashStart;
    bool ok = true;
    for (uint16_t plane = 0; plane < planes && ok; plane++)
        for (uint32_t r = 0; r < length && ok; r++) {
            FillPattern(data_buffer, row_bytes, seed, plane * 65536u + r);
            data_buffer[row_bytes - 1] &= mask;
            h = HashBytes(data_buffer, row_bytes, h);
            // The encoder may change the row in place (differencing), but
            // nothing behind it.
            memcpy(row_buffer, data_buffer, row_bytes);
            memset(row_buffer + row_bytes, kGuardByte, kGuardBytes);
            const int16_t result =
                TIFFWriteScanline(tif, row_buffer, static_cast<uint16_t>(r), plane);
            FUZZ_CHECK(result == 1 || result == -1 || result == 0, "TIFFWriteScanline returned %d",
                       result);
            CheckGuard(row_buffer, row_bytes, row_bytes + kGuardBytes, "TIFFWriteScanline");
            ok = result == 1;
        }
    if (!ok || !fresh || length == 0 || td->image_length != length) return;
    s->complete = true;
    s->image = {td->image_width,
                length,
                td->bits_per_sample,
                td->samples_per_pixel,
                td->planar_config,
                h,
                td->compression == COMPRESSION_JPEG};
}

// A band of rows through the wide interface, anywhere in the image.
inline void WriteWideRows(Session *s, FuzzInput *in) {
    TIFF *tif = s->tif;
    TIFFGeometry g{};
    TIFFGetGeometry(tif, &g);
    const auto row = static_cast<uint32_t>(TakeShort(in) % (uint64_t{g.length} + 2));
    const uint16_t sample = TakeByte(in) % (g.samples_per_pixel + 1u);
    const uint8_t how = TakeByte(in);
    const uint32_t rows = how % 4;
    if (g.row_bytes == 0 || (uint64_t{row} + rows) * g.row_bytes > kMaxImageBytes) return;
    FillPattern(wide_row, sizeof wide_row, how, row);
    // A size one byte short now and then: the call must refuse it.
    const uint64_t size = g.row_bytes * rows - (how & 0x80 && rows > 0 ? 1 : 0);
    const int16_t result = TIFFWriteRows(tif, wide_row, size, row, rows, sample);
    FUZZ_CHECK(result == 0 || result == 1, "TIFFWriteRows returned %d", result);
    FUZZ_CHECK(!(how & 0x80 && rows > 0 && result == 1), "TIFFWriteRows took a short buffer");
    s->complete = false;
}

inline void WriteRow(Session *s, FuzzInput *in) {
    if (s->wide) return WriteWideRows(s, in);
    TIFF *tif = s->tif;
    const uint16_t row = TakeShort(in) % (tif->dir.image_length + 2u);
    const uint16_t sample = TakeByte(in) % (tif->dir.samples_per_pixel + 1u);
    const uint32_t row_bytes = ScanlineSize(tif);
    // Rows skipped on the way are written as zeros: a row far down a wide
    // image would make one call write hundreds of megabytes.
    if (static_cast<uint64_t>(row) * row_bytes > kMaxImageBytes) return;
    FillPattern(row_buffer, sizeof row_buffer, TakeByte(in), row);
    const int16_t result = TIFFWriteScanline(tif, row_buffer, row, sample);
    FUZZ_CHECK(result >= -1 && result <= 1, "TIFFWriteScanline returned %d (%u bytes)", result,
               row_bytes);
    s->complete = false;
}

inline void WriteStrip(Session *s, FuzzInput *in, bool raw) {
    TIFF *tif = s->tif;
    const uint16_t strip = TakeShort(in) % (tif->dir.strip_count + 2u);
    uint16_t cc = TakeShort(in);
    if (TakeByte(in) & 1) cc = static_cast<uint16_t>(cc % 512);
    FillPattern(data_buffer, sizeof data_buffer, TakeByte(in), strip);
    const int16_t result = raw ? TIFFWriteRawStrip(tif, strip, data_buffer, cc)
                               : TIFFWriteEncodedStrip(tif, strip, data_buffer, cc);
    FUZZ_CHECK(result >= -1 && (result <= 0 || result == static_cast<int16_t>(cc)),
               "strip write of %u bytes returned %d", cc, result);
    s->complete = false;
}

// A directory write that the handle says succeeded puts a complete image
// among those the file must give back.
inline void DirectoryWritten(Session *s) {
    s->directories++;
    if (s->complete && s->images < kMaxImages) s->written[s->images++] = s->image;
    if (getenv("FUZZ_TRACE") != nullptr)
        fprintf(stderr, "directory written%s, hash %016llx\n", s->complete ? " with an image" : "",
                static_cast<unsigned long long>(s->image.hash));
    s->complete = false;
}

// A band of rows through the wide interface; nothing past the band is written.
inline void ReadWideRows(Session *s, FuzzInput *in) {
    TIFF *tif = s->tif;
    TIFFGeometry g{};
    TIFFGetGeometry(tif, &g);
    const auto row = static_cast<uint32_t>(TakeShort(in) % (uint64_t{g.length} + 2));
    const uint16_t sample = TakeByte(in) % (g.samples_per_pixel + 1u);
    const uint32_t rows = TakeByte(in) % 4;
    if (g.row_bytes * rows > kMaxImageBytes) return;
    const size_t used = static_cast<size_t>(g.row_bytes * rows);
    ArmGuard(wide_row, used + kGuardBytes);
    const int16_t result = TIFFReadRows(tif, wide_row, used, row, rows, sample);
    FUZZ_CHECK(result == 1 || result == 0, "TIFFReadRows returned %d", result);
    CheckGuard(wide_row, used, used + kGuardBytes, "TIFFReadRows");
}

inline void ReadRow(Session *s, FuzzInput *in) {
    if (s->wide) return ReadWideRows(s, in);
    TIFF *tif = s->tif;
    const uint16_t row = TakeShort(in) % (tif->dir.image_length + 2u);
    const uint16_t sample = TakeByte(in) % (tif->dir.samples_per_pixel + 1u);
    const size_t used = tif->scanline_size > 0 ? static_cast<size_t>(tif->scanline_size) : 0;
    ArmGuard(row_buffer, used + kGuardBytes);
    const int16_t result = TIFFReadScanline(tif, row_buffer, row, sample);
    FUZZ_CHECK(result == 1 || result == -1, "TIFFReadScanline returned %d", result);
    CheckGuard(row_buffer, used, used + kGuardBytes, "TIFFReadScanline");
}

inline void ReadStrip(Session *s, FuzzInput *in) {
    TIFF *tif = s->tif;
    const uint16_t strip = TakeShort(in) % (tif->dir.strip_count + 2u);
    const uint8_t how = TakeByte(in);
    const uint16_t size = how & 2 ? 0xFFFF : TakeShort(in);
    ArmGuard(row_buffer, sizeof row_buffer);
    const int16_t result = how & 1 ? TIFFReadRawStrip(tif, strip, row_buffer, size)
                                   : TIFFReadEncodedStrip(tif, strip, row_buffer, size);
    FUZZ_CHECK(result >= -1 && (size == 0xFFFF || result <= size), "strip read returned %d",
               result);
    const size_t limit = result >= 0      ? static_cast<size_t>(result)
                         : size == 0xFFFF ? sizeof row_buffer
                                          : size;
    CheckGuard(row_buffer, limit, sizeof row_buffer, "strip read");
}

// With FUZZ_TRACE set, each step is printed as it runs, for reading a finding.
inline void Trace(const TIFF *tif, int step, uint8_t op) {
    static const bool on = getenv("FUZZ_TRACE") != nullptr;
    if (!on) return;
    const TIFFDirectory *td = &tif->dir;
    fprintf(stderr,
            "step %d op %u: %ux%u bits %u samples %u planar %u compression %u rows/strip %u "
            "strips %u dir_offset %u flags 0x%x\n",
            step, op % 16, td->image_width, td->image_length, td->bits_per_sample,
            td->samples_per_pixel, td->planar_config, td->compression, td->rows_per_strip,
            td->strip_count, tif->dir_offset, tif->flags);
}

// Runs the script on an open handle.
inline void Run(Session *s, FuzzInput *in) {
    static ReportCount traced = {0, 0};
    if (getenv("FUZZ_TRACE") != nullptr) SetReportObserver(CountReport, &traced);
    for (int step = 0; step < kMaxSteps && in->left > 0; step++) {
        TIFF *tif = s->tif;
        const uint8_t op = TakeByte(in);
        Trace(tif, step, op);
        int16_t result;
        switch (op % 16) {
        case 0:
        case 1:
            SetAnyField(s, in);
            break;
        case 2:
            WriteRow(s, in);
            break;
        case 3:
        case 4:
            WriteWholeImage(s, TakeByte(in));
            break;
        case 5:
            WriteStrip(s, in, false);
            break;
        case 6:
            WriteStrip(s, in, true);
            break;
        case 7:
            result = TIFFWriteDirectory(tif);
            FUZZ_CHECK(result == 0 || result == 1, "TIFFWriteDirectory returned %d", result);
            if (result == 1 && tif->mode != 0) DirectoryWritten(s);
            break;
        case 8: {
            const bool dirty = (tif->flags & TIFF_DIRTY_DIR) != 0;
            result = TIFFFlush(tif);
            FUZZ_CHECK(result == 0 || result == 1, "TIFFFlush returned %d", result);
            if (result == 1 && dirty) DirectoryWritten(s);
            break;
        }
        case 9:
            ReadRow(s, in);
            break;
        case 10:
            result = TIFFSetDirectory(tif, static_cast<int16_t>(TakeByte(in) % 6));
            FUZZ_CHECK(result == 0 || result == 1, "TIFFSetDirectory returned %d", result);
            s->complete = false;
            break;
        case 11:
            result = TIFFReadDirectory(tif);
            FUZZ_CHECK(result == 0 || result == 1, "TIFFReadDirectory returned %d", result);
            s->complete = false;
            break;
        case 12:
            SetHeapFault(1 + TakeByte(in) % 8);
            break;
        case 13: {
            const uint8_t b = TakeByte(in);
            SetFileFault(1 + b % 16, b & 0x80   ? FILE_FAULT_SHORT
                                     : b & 0x40 ? FILE_FAULT_SHORT_WRITE
                                                : FILE_FAULT_ERROR);
            s->file_faults = true;
            break;
        }
        case 14:
            ClearFaults();
            break;
        default:
            ReadStrip(s, in);
            break;
        }
    }
    ClearFaults();
}

// Flushes and closes the handle; true when the flush returned 1 and
// nothing reported an error.
inline bool Close(Session *s) {
    ReportCount count = {0, 0};
    SetReportObserver(CountReport, &count);
    const bool dirty = (s->tif->flags & TIFF_DIRTY_DIR) != 0;
    const int16_t flushed = TIFFFlush(s->tif);
    FUZZ_CHECK(flushed == 0 || flushed == 1, "TIFFFlush returned %d", flushed);
    if (flushed == 1 && dirty && s->tif->mode != 0) DirectoryWritten(s);
    TIFFClose(s->tif);
    s->tif = nullptr;
    SetReportObserver(nullptr, nullptr);
    return flushed == 1 && count.errors == 0;
}

// The file must open, and every complete image written must be one of its
// directories, row for row.  Only directories with the geometry of an image
// still unmatched are read.
inline void CheckFile(Session *s, const char *name, bool match_images) {
    if (const char *keep = getenv("FUZZ_KEEP_FILE")) {
        uint32_t size = 0;
        const uint8_t *bytes = MemFileContents(name, &size);
        if (FILE *f = fopen(keep, "wb")) {
            fwrite(bytes, 1, size, f);
            fclose(f);
        }
    }
    TIFF *tif = TIFFOpenWith(name, "r", s->wide ? PAVROT_OPEN_WIDE : 0);
    FUZZ_CHECK(tif != nullptr, "the file no longer opens after a close that reported success");
    if (!match_images) {
        TIFFClose(tif);
        return;
    }
    bool matched[kMaxImages] = {};
    int directories = 0;
    do {
        const TIFFDirectory *td = &tif->dir;
        TIFFGeometry g{};
        TIFFGetGeometry(tif, &g);
        int candidate = -1;
        for (int i = 0; i < s->images && candidate < 0; i++) {
            const Image &im = s->written[i];
            if (!matched[i] && im.width == g.width && im.length == g.length &&
                im.bits == td->bits_per_sample && im.samples == td->samples_per_pixel &&
                im.planar == td->planar_config)
                candidate = i;
        }
        if (candidate < 0) continue;
        uint64_t hash = 0;
        size_t budget = kMaxImageBytes;
        const bool read = HashImage(tif, &hash, &budget);
        if (getenv("FUZZ_TRACE") != nullptr)
            fprintf(stderr, "read back directory %d at %u: %ux%u, rows %s, hash %016llx\n",
                    directories, tif->dir_offset, td->image_width, td->image_length,
                    read ? "read" : "do not read", static_cast<unsigned long long>(hash));
        if (getenv("FUZZ_TRACE") != nullptr)
            for (uint32_t i = 0; i < td->strip_count && i < 8 && td->strip_byte_counts != nullptr;
                 i++)
                fprintf(stderr, "  strip %u: %u bytes at %u\n", i, td->strip_byte_counts[i],
                        td->strip_offsets[i]);
        for (int i = candidate; i < s->images; i++) {
            const Image &im = s->written[i];
            if (!matched[i] && im.width == g.width && im.length == g.length &&
                im.bits == td->bits_per_sample && im.samples == td->samples_per_pixel &&
                im.planar == td->planar_config && read && (im.lossy || hash == im.hash)) {
                matched[i] = true;
                break;
            }
        }
    } while (++directories < 64 && TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    for (int i = 0; i < s->images; i++)
        FUZZ_CHECK(matched[i] || directories >= 64,
                   "image %d (%ux%u, %u bits, %u samples, planar %u) does not read back as written",
                   i, s->written[i].width, s->written[i].length, s->written[i].bits,
                   s->written[i].samples, s->written[i].planar);
}

// True when every directory of the file reads, up to the end of the chain.
inline bool ChainReadsToEnd(const char *name, uint32_t flags = 0) {
    TIFF *tif = TIFFOpenWith(name, "r", flags);
    if (tif == nullptr) return false;
    int directories = 1;
    while (directories < 64 && TIFFReadDirectory(tif) == 1)
        directories++;
    // The end of the chain leaves no directory offset; a failed read leaves its own.
    const bool whole = directories < 64 && tif->dir_offset == 0;
    TIFFClose(tif);
    return whole;
}

} // namespace write_script
