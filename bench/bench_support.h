// bench_support.h - what the benchmarks share: the memcpy baseline, their scratch folders and a
// main that removes them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <unistd.h>
#include <vector>

namespace bench {

// memcpy of a side x side image a row of side bytes at a time, the way the
// readers deliver it: the scale their MB/s are read against.
inline void MemcpyRows(benchmark::State &state) {
    const auto side = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> src(side * side, 7), dst(side);
    for (auto _ : state) {
        for (size_t y = 0; y < side; ++y) {
            std::memcpy(dst.data(), src.data() + y * side, side);
            benchmark::DoNotOptimize(dst.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * side * side));
}

// A RAM disk where there is one, so that writing measures the library and
// the kernel's file layer rather than a disk; else the temporary folder.
inline std::filesystem::path RamDiskOrTemp() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

// A new folder below parent for a run's images, named for the benchmark
// with a random number behind.
inline std::string NewScratchDir(const std::filesystem::path &parent, const std::string &name) {
    auto p = parent / (name + "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(p);
    return p.string();
}

// Runs the benchmarks registered so far, then removes the scratch folder
// the images were written to.
inline int RunBenchmarks(int argc, char **argv, const std::string &scratch) {
    benchmark::Initialize(&argc, argv);
    // A mistyped flag ends the run, but not before the folder is removed.
    const bool unrecognized = benchmark::ReportUnrecognizedArguments(argc, argv);
    if (!unrecognized) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return unrecognized ? 1 : 0;
}

} // namespace bench
