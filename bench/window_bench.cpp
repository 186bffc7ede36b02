// window_bench.cpp - MB/s of the rows of an image stored as one strip, read through the raw
// buffer as a window, beside the same image in strips of about 8 KB, per codec, with memcpy
// for scale and the far-heap memory the reading handle holds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pavrot.h"
#include "single_strip.h"
#include "tif_libframe.h"

namespace {

const std::string &ScratchDir() {
    static const std::string dir =
        bench::NewScratchDir(std::filesystem::temp_directory_path(), "pavrot-window-bench");
    return dir;
}

// Arguments: image side, codec index, 1 for one strip or 0 for 8 KB strips.
void BM_ReadRows(benchmark::State &state) {
    const auto side = static_cast<uint32_t>(state.range(0));
    const bench::Codec &codec = bench::kCodecs[state.range(1)];
    const bool single = state.range(2) != 0;
    const std::string path = ScratchDir() + "/" + codec.name + "-" + std::to_string(side) +
                             (single ? "-one.tif" : "-8k.tif");
    const uint32_t rows_per_strip =
        single ? bench::SingleStripRows(codec, side) : bench::SmallStripRows(codec, side);
    if (!std::filesystem::exists(path) && !bench::WriteImage(path, codec, side, rows_per_strip)) {
        state.SkipWithError("could not write the image");
        return;
    }
    const uint32_t row_bytes = bench::RowBytes(codec, side);
    std::vector<uint8_t> row(row_bytes), want;
    uint32_t largest = 0;
    int64_t held = 0;
    bool ok = true;
    for (auto _ : state) {
        FarResetPeakBytes();
        const int64_t before = FarPeakBytes();
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        if (tif == nullptr) {
            state.SkipWithError("could not open the image");
            return;
        }
        for (uint32_t y = 0; y < side; y++) {
            ok &= TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(y), 0) == 1;
            benchmark::DoNotOptimize(row.data());
        }
        held = FarPeakBytes() - before;
        largest = 0;
        for (uint32_t s = 0; s < tif->dir.strip_count; s++)
            if (tif->dir.strip_byte_counts[s] > largest) largest = tif->dir.strip_byte_counts[s];
        TIFFClose(tif);
    }
    bench::MakeRow(codec, side, side - 1, want);
    if (!ok || row != want) state.SkipWithError("rows did not decode to the image");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * row_bytes * side);
    state.counters["strip_KB"] = static_cast<double>(largest) / 1024;
    state.counters["held_KB"] = static_cast<double>(held) / 1024;
    state.SetLabel(std::string(codec.name) + (single ? ", one strip" : ", 8 KB strips"));
}

// Side 1024 for a short run (--benchmark_filter=/1024/), 4096 for a full one.
void Register() {
    std::vector<int64_t> codecs;
    for (size_t i = 0; i < sizeof bench::kCodecs / sizeof bench::kCodecs[0]; i++)
        codecs.push_back(static_cast<int64_t>(i));
    benchmark::RegisterBenchmark("memcpy", bench::MemcpyRows)->Arg(1024)->Arg(4096);
    benchmark::RegisterBenchmark("read", BM_ReadRows)
        ->ArgsProduct({{1024, 4096}, codecs, {1, 0}})
        ->ArgNames({"side", "codec", "one_strip"})
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv) {
    Register();
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
