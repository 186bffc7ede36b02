// tif_parallel.cpp - decodes a directory or a band of rows on several threads, each with a handle
// of its own on the same file, the rows landing in the host's buffer in place.
#ifdef __linux__
#include <sched.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "tif_core.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

// More threads than this would only wait on each other for the file.
constexpr uint32_t kMaxThreads = 64;
constexpr uint16_t kAllPlanes = 0xFFFF;

// One job: rows of one plane going to the host's buffer, split into units
// of one strip (one tile row for tiles) each, so that no two workers ever
// decode the same strip and every row has exactly one writer.
struct Job {
    TIFF *origin = nullptr;
    uint8_t *buf = nullptr;
    uint64_t row_bytes = 0;
    uint32_t unit_rows = 0; // rows of one strip or tile row
    uint32_t length = 0;
    bool strips = false; // strips are decoded from their first row
    uint32_t first_plane = 0;
    uint32_t planes = 0;
    uint32_t row = 0; // rows row .. row + rows - 1 of each plane
    uint32_t rows = 0;
    uint64_t plane_bytes = 0; // bytes of one plane's rows in buf
    uint32_t first_unit = 0;  // of each plane
    uint32_t units_per_plane = 0;

    std::atomic<uint32_t> next{0};
    std::mutex lock; // guards what follows
    uint64_t failed_unit = UINT64_MAX;
    PavrotError failed_code = PAVROT_ERROR_NONE;
    PavrotError other_code = PAVROT_ERROR_NONE; // a worker that could not start
};

void NoteFailure(Job *job, uint64_t unit, PavrotError code) {
    std::lock_guard<std::mutex> hold(job->lock);
    if (unit < job->failed_unit) {
        job->failed_unit = unit;
        job->failed_code = code;
    }
}

// Rows first .. stop - 1 of a plane: a strip's rows before the band's
// first row are decoded into the first row's place, since codecs that
// cannot skip reach a row only from its strip's start.
bool DecodeUnit(TIFF *tif, Job *job, uint32_t unit) {
    const uint32_t plane = job->first_plane + unit / job->units_per_plane;
    const uint32_t k = job->first_unit + unit % job->units_per_plane;
    const uint64_t unit_start = uint64_t{k} * job->unit_rows;
    uint64_t unit_stop = unit_start + job->unit_rows;
    if (unit_stop > job->length) unit_stop = job->length;
    const uint32_t first = static_cast<uint32_t>(unit_start < job->row ? job->row : unit_start);
    const uint64_t band_stop = uint64_t{job->row} + job->rows;
    const auto stop = static_cast<uint32_t>(unit_stop < band_stop ? unit_stop : band_stop);
    const auto sample = static_cast<uint16_t>(plane);
    uint8_t *plane_buf = job->buf + (plane - job->first_plane) * job->plane_bytes;
    uint8_t *dst = plane_buf + (first - job->row) * job->row_bytes;
    if (job->strips)
        for (auto r = static_cast<uint32_t>(unit_start); r < first; ++r)
            if (!TIFFReadRows(tif, dst, job->row_bytes, r, 1, sample)) return false;
    return TIFFReadRows(tif, dst, uint64_t{stop - first} * job->row_bytes, first, stop - first,
                        sample) != 0;
}

void RunUnits(TIFF *tif, Job *job) {
    const uint32_t total = job->planes * job->units_per_plane;
    for (;;) {
        const uint32_t unit = job->next.fetch_add(1, std::memory_order_relaxed);
        if (unit >= total) return;
        if (!DecodeUnit(tif, job, unit)) NoteFailure(job, unit, TIFFLastError(tif));
    }
}

// A worker's handle: the same file opened again, on the same directory.  Its
// own descriptor gives it its own file position, and its own codec state
// and raw buffer.  A directory whose fields the host changed since it was
// read is not what the file holds: such a worker stays out (quietly; the
// others decode its share).
TIFF *OpenWorkerHandle(Job *job) {
    TIFF *origin = job->origin;
    // The flags that change what rows hold go along.
    const uint32_t flags = origin->open_flags & (PAVROT_OPEN_WIDE | PAVROT_OPEN_YCBCR_RGB);
    PavrotSource source;
    TIFF *w = SourceOfHandle(origin->fd, &source)
                  ? TIFFOpenSource(&source, origin->name, "r", flags)
                  : TIFFOpenWith(origin->name, "r", flags);
    if (w == nullptr) {
        std::lock_guard<std::mutex> hold(job->lock);
        if (job->other_code == PAVROT_ERROR_NONE) job->other_code = TIFFLastError(nullptr);
        return nullptr;
    }
    if (w->record_offset != origin->record_offset) {
        ForgetDirectoryHistory(w);
        SetNextDirectoryOffset(w, origin->record_offset);
        if (!TIFFReadDirectory(w)) {
            {
                std::lock_guard<std::mutex> hold(job->lock);
                if (job->other_code == PAVROT_ERROR_NONE) job->other_code = TIFFLastError(w);
            }
            TIFFClose(w);
            return nullptr;
        }
    }
    if (std::memcmp(ImageLayoutOf(w), ImageLayoutOf(origin), sizeof(TIFFImageLayout)) != 0) {
        TIFFClose(w);
        return nullptr;
    }
    return w;
}

// The directories' warnings were the host's to give when it read them; a
// worker reading them again gives none.
TIFF *OpenWorker(Job *job) {
    SetThreadWarningsOff(1);
    TIFF *w = OpenWorkerHandle(job);
    SetThreadWarningsOff(0);
    return w;
}

void Worker(Job *job) {
    TIFF *w = OpenWorker(job);
    if (w == nullptr) return;
    RunUnits(w, job);
    TIFFClose(w);
}

// The cores this process may run on: fewer than the machine's under
// taskset or a container's CPU set, where more threads would only take
// turns.
uint32_t UsableCores() {
#ifdef __linux__
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<uint32_t>(CPU_COUNT(&allowed));
#endif
    return std::thread::hardware_concurrency();
}

uint32_t ThreadsFor(uint16_t threads, uint32_t units) {
    uint32_t n = threads != 0 ? threads : UsableCores();
    if (n == 0) n = 1;
    if (n > kMaxThreads) n = kMaxThreads;
    if (n > units) n = units;
    return n == 0 ? 1 : n;
}

int16_t ReadInParallel(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t row, uint32_t rows,
                       uint16_t sample, uint16_t threads, const char *operation) {
    REFUSE_NULL_HANDLE(tif, 0, operation);
    REFUSE_NULL_BUFFER(tif, buf, 0, operation);
    const TIFFImageLayout *layout = ImageLayoutOf(tif);
    TIFFGeometry g;
    TIFFGetGeometry(tif, &g);
    const uint32_t planes = sample == kAllPlanes ? g.planes : 1;
    if (sample != kAllPlanes && g.planar_config == 2 && sample >= g.samples_per_pixel)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%d: Sample out of range, max %d", sample,
                  g.samples_per_pixel);
    if (rows == 0 || g.length == 0 || g.row_bytes == 0) return 1;
    if (row >= g.length || rows > g.length - row)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%u: Row out of range, max %u",
                  static_cast<unsigned>(uint64_t{row} + rows - 1), static_cast<unsigned>(g.length));
    // The sizes in 64 bits, checked against overflow before they are multiplied.
    const uint64_t plane_bytes = g.row_bytes * rows;
    if (plane_bytes / rows != g.row_bytes || size / planes < plane_bytes)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "Buffer of %llu bytes is too small for %lu rows of %llu bytes",
                  static_cast<unsigned long long>(size),
                  static_cast<unsigned long>(uint64_t{rows} * planes),
                  static_cast<unsigned long long>(g.row_bytes));
    if (g.rows_per_strip == 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Cannot read strips or tiles of no rows");

    Job job;
    job.origin = tif;
    job.buf = buf;
    job.row_bytes = g.row_bytes;
    job.unit_rows = g.rows_per_strip;
    job.length = g.length;
    job.strips = !layout->tiled;
    job.first_plane = sample == kAllPlanes || g.planar_config != 2 ? 0 : sample;
    job.planes = planes;
    job.row = row;
    job.rows = rows;
    job.plane_bytes = plane_bytes;
    job.first_unit = row / job.unit_rows;
    job.units_per_plane = (row + (rows - 1)) / job.unit_rows - job.first_unit + 1;

    // The calling thread decodes too, on the host's own handle; the others
    // open theirs.  A writable handle's directory may differ from what the
    // file holds, so it is decoded by the calling thread alone.
    uint32_t n = ThreadsFor(threads, planes * job.units_per_plane);
    if (tif->mode != 0) n = 1;
    std::vector<std::thread> workers;
    try {
        workers.reserve(n - 1);
        for (uint32_t i = 1; i < n; ++i)
            workers.emplace_back(Worker, &job);
    } catch (const std::system_error &) {
        // Fewer threads than asked: the ones there are share the work.
    } catch (const std::bad_alloc &) {
    }
    RunUnits(tif, &job);
    for (std::thread &t : workers)
        t.join();

    // The host's handle keeps the category of the first failing strip, in
    // the image's order, whichever thread met it first.
    if (job.failed_unit != UINT64_MAX) {
        tif->last_error = static_cast<uint8_t>(job.failed_code);
        return 0;
    }
    if (job.other_code != PAVROT_ERROR_NONE) {
        tif->last_error = static_cast<uint8_t>(job.other_code);
        return 0;
    }
    return 1;
}

} // namespace

extern "C" int16_t TIFFReadImageThreads(TIFF *tif, uint8_t *buf, uint64_t size, uint16_t threads) {
    REFUSE_NULL_HANDLE(tif, 0, "TIFFReadImageThreads");
    return ReadInParallel(tif, buf, size, 0, ImageLayoutOf(tif)->length, kAllPlanes, threads,
                          "TIFFReadImageThreads");
}

extern "C" int16_t TIFFReadRowsThreads(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t row,
                                       uint32_t rows, uint16_t sample, uint16_t threads) {
    if (sample == kAllPlanes) sample = 0xFFFE; // never the whole-directory marker
    return ReadInParallel(tif, buf, size, row, rows, sample, threads, "TIFFReadRowsThreads");
}
