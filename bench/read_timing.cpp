// read_timing.cpp - the library's own read of whole images, timed the way the Python package's
// imread reads them (open, a fresh buffer, every row, close), for python/bench/speed.py.
//
//   pavrot_read_timing RUNS THREADS FILE...
//
// Prints one line per file: its name, the image's bytes, the best time of RUNS reads in seconds
// (after untimed ones), and the best time of a memcpy of as many bytes into a new buffer.  THREADS
// 1 reads with TIFFReadRows on the calling thread; other counts (0: every core) with
// TIFFReadImageThreads.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/mman.h>

#include "pavrot.h"
#include "pavrot_ops.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Free {
    void operator()(uint8_t *p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], Free>;

// A new buffer as numpy allocates an array's data: from malloc, with huge
// pages asked for from 4 MB on, which makes touching it first far cheaper.
Buffer NewBuffer(uint64_t size) {
    auto *p = static_cast<uint8_t *>(std::malloc(size));
    if (p == nullptr) std::abort();
    if (size >= (uint64_t{1} << 22)) {
        const uint64_t skip = 4096 - reinterpret_cast<uintptr_t>(p) % 4096;
        madvise(p + skip, size - skip, MADV_HUGEPAGE);
    }
    return Buffer(p);
}

// One read as imread does it: open, a new buffer, every row, close.
// Returns the image's bytes, or 0 after a failure.
uint64_t ReadOnce(const char *path, uint16_t threads) {
    TIFF *tif = TIFFOpenWith(path, "r", PAVROT_OPEN_WIDE);
    if (tif == nullptr) return 0;
    TIFFGeometry g{};
    TIFFGetGeometry(tif, &g);
    const uint64_t plane = g.row_bytes * g.length;
    const uint64_t size = plane * g.planes;
    Buffer buf = NewBuffer(size);
    bool ok = true;
    if (threads != 1)
        ok = TIFFReadImageThreads(tif, buf.get(), size, threads) == 1;
    else
        for (uint16_t p = 0; p < g.planes && ok; p++)
            ok = TIFFReadRows(tif, buf.get() + p * plane, plane, 0, g.length, p) == 1;
    TIFFClose(tif);
    return ok ? size : 0;
}

double MemcpyOnce(const uint8_t *src, uint64_t size) {
    const Clock::time_point start = Clock::now();
    Buffer dst = NewBuffer(size);
    std::memcpy(dst.get(), src, size);
    const double t = Seconds(start);
    // Keeps the copy from being optimised away.
    if (dst[size / 2] != src[size / 2]) std::abort();
    return t;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s RUNS THREADS FILE...\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    if (runs < 1 || threads < 0 || threads > UINT16_MAX) {
        std::fprintf(stderr, "%s: RUNS is at least 1 and THREADS 0 to 65535\n", argv[0]);
        return 2;
    }
    for (int i = 3; i < argc; i++) {
        double best = 1e300;
        // Reads, untimed, for a tenth of a second and at least two, bring
        // the file in and the process to where a long-running one (Python)
        // has it: the first buffer is mapped afresh, the second taken from a
        // heap grown for it, the later ones from memory already touched, and
        // the core at its working clock.
        uint64_t size = 0;
        const Clock::time_point warm = Clock::now();
        for (int r = 0; r < 2 || Seconds(warm) < 0.1; r++)
            size = ReadOnce(argv[i], static_cast<uint16_t>(threads));
        for (int r = 0; r < runs; r++) {
            const Clock::time_point start = Clock::now();
            size = ReadOnce(argv[i], static_cast<uint16_t>(threads));
            const double t = Seconds(start);
            if (size == 0) {
                std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
                return 1;
            }
            if (t < best) best = t;
        }
        std::unique_ptr<uint8_t[]> src(new uint8_t[size]);
        std::memset(src.get(), 7, size);
        double copy = 1e300;
        for (int r = 0; r < runs; r++) {
            const double t = MemcpyOnce(src.get(), size);
            if (t < copy) copy = t;
        }
        std::printf("%s %llu %.9f %.9f\n", argv[i], static_cast<unsigned long long>(size), best,
                    copy);
    }
    return 0;
}
