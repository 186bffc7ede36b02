// parallel_bench.cpp - MB/s of an 8192 x 8192 image of 128 strips decoded whole on 1, 2, 4, 8 and
// every core, beside the serial read of the same rows and memcpy, per codec.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pavrot.h"
#include "pavrot_ops.h"

namespace {

constexpr uint32_t kSide = 8192;
constexpr uint32_t kRowsPerStrip = 64; // 128 strips

struct Codec {
    const char *name;
    uint16_t compression;
};

const Codec kCodecs[] = {
    {"lzw", COMPRESSION_LZW},
    {"deflate", COMPRESSION_ADOBE_DEFLATE},
    {"jpeg", COMPRESSION_JPEG},
};

const std::string &ScratchDir() {
    static const std::string dir =
        bench::NewScratchDir(std::filesystem::temp_directory_path(), "pavrot-parallel-bench");
    return dir;
}

// A grey photograph's worth of detail: ramps, edges and a little noise.
std::vector<uint8_t> Row(uint32_t r) {
    std::vector<uint8_t> row(kSide);
    uint32_t x = r * 2654435761u + 1;
    for (uint32_t c = 0; c < kSide; c++) {
        x = x * 1103515245u + 12345u;
        row[c] = static_cast<uint8_t>((c / 32 + r / 16) % 2 ? c / 64 + r / 48 + (x >> 29)
                                                            : 200 - r / 64 + (x >> 30));
    }
    return row;
}

// The image of one codec, written once per run.
const std::string &ImageOf(const Codec &codec) {
    static std::string paths[std::size(kCodecs)];
    std::string &path = paths[&codec - kCodecs];
    if (!path.empty()) return path;
    const std::string p = ScratchDir() + "/" + codec.name + ".tif";
    TIFF *tif = TIFFOpen(p.c_str(), "w");
    if (tif == nullptr) return path;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, codec.compression);
    bool ok = true;
    for (uint32_t r = 0; r < kSide && ok; r++) {
        std::vector<uint8_t> row = Row(r);
        ok = TIFFWriteScanline(tif, row.data(), static_cast<uint16_t>(r), 0) == 1;
    }
    ok = ok && TIFFFlush(tif) == 1;
    TIFFClose(tif);
    if (ok) path = p;
    return path;
}

double Seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6;
}

// CPU seconds of every thread of the process so far, and its minor page
// faults.
struct Usage {
    double cpu = 0;
    double faults = 0;
};

Usage UsageNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {Seconds(u.ru_utime) + Seconds(u.ru_stime), static_cast<double>(u.ru_minflt)};
}

// The serial read's wall and CPU seconds per image, per codec, from its
// run just before the threaded ones, to set the threaded runs against.
struct Serial {
    double wall = 0;
    double cpu = 0;
};
Serial serial_of[std::size(kCodecs)][2];

// Arguments: threads, 0 for the serial read by TIFFReadRows; fresh, 1 for a
// new buffer each time.  Beside MB/s:
// x_serial, the speed over the serial read's; busy, the CPU seconds of all
// threads over the wall seconds (how many cores were at work on average);
// cpu_x, the CPU seconds per image over the serial read's (above 1, the
// threads cost each other time: contention, or a machine short of cores);
// faults, the minor page faults per image.  Without fresh, the output
// buffer is touched before timing, as a host that reads image after image
// into one buffer has it; with it, each image goes to a buffer just
// allocated, whose pages the kernel hands out on the first write to each,
// one fault a page.
void BM_Decode(benchmark::State &state, const Codec *codec) {
    const std::string &path = ImageOf(*codec);
    if (path.empty()) {
        state.SkipWithError("could not write the image");
        return;
    }
    const auto threads = static_cast<uint16_t>(state.range(0));
    const bool fresh = state.range(1) != 0;
    std::vector<uint8_t> image(size_t{kSide} * kSide);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        state.SkipWithError("could not open the image");
        return;
    }
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    const Usage before = UsageNow();
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> new_buffer(fresh ? new uint8_t[image.size()] : nullptr);
        uint8_t *out = fresh ? new_buffer.get() : image.data();
        ok &= threads == 0 ? TIFFReadRows(tif, out, image.size(), 0, kSide, 0) == 1
                           : TIFFReadImageThreads(tif, out, image.size(), threads) == 1;
        benchmark::DoNotOptimize(out);
        // The last row is checked below.
        if (fresh)
            std::memcpy(image.data() + image.size() - kSide, out + image.size() - kSide, kSide);
    }
    const Usage after = UsageNow();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    TIFFClose(tif);
    const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double cpu = after.cpu - before.cpu;
    Serial &serial = serial_of[codec - kCodecs][fresh ? 1 : 0];
    if (threads == 0) serial = {wall / n, cpu / n};
    if (serial.wall > 0 && wall > 0) {
        state.counters["x_serial"] = serial.wall / (wall / n);
        state.counters["cpu_x"] = serial.cpu > 0 ? cpu / n / serial.cpu : 0;
    }
    state.counters["busy"] = wall > 0 ? cpu / wall : 0;
    state.counters["faults"] = (after.faults - before.faults) / n;
    // Lossless codecs give the rows written; JPEG's are checked against
    // nothing but having decoded.
    if (!ok || (codec->compression != COMPRESSION_JPEG &&
                !std::equal(image.end() - kSide, image.end(), Row(kSide - 1).begin())))
        state.SkipWithError("rows did not decode to the image");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide);
    state.SetLabel((threads == 0 ? std::string("serial") : std::to_string(threads) + " threads") +
                   (fresh ? ", fresh buffer" : ""));
}

void BM_Memcpy(benchmark::State &state) {
    std::vector<uint8_t> src(size_t{kSide} * kSide, 7), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide);
}

void Register() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    benchmark::AddCustomContext("cores", std::to_string(cores));
    // Under taskset the process gets fewer cores than the machine has; "all
    // cores" is those it may run on.
    unsigned usable = cores;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        usable = static_cast<unsigned>(CPU_COUNT(&allowed));
    benchmark::AddCustomContext("cores_usable", std::to_string(usable));
    benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->Unit(benchmark::kMillisecond);
    for (const Codec &c : kCodecs) {
        auto *b =
            benchmark::RegisterBenchmark((std::string("decode/") + c.name).c_str(), BM_Decode, &c);
        b->ArgNames({"threads", "fresh"});
        for (unsigned t : {0u, 1u, 2u, 4u, 8u})
            b->Args({t, 0});
        if (usable != 1 && usable != 2 && usable != 4 && usable != 8) b->Args({usable, 0});
        b->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    // What the kernel's first touch of a new buffer's pages costs, serially
    // and on 8 threads, for the fastest lossless codec.
    auto *b = benchmark::RegisterBenchmark("decode/lzw", BM_Decode, &kCodecs[0]);
    b->ArgNames({"threads", "fresh"})->Args({0, 1})->Args({8, 1});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv) {
    Register();
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
