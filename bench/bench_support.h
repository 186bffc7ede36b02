// bench_support.h - what the row-reading benchmarks share: the memcpy baseline and a main that
// removes the run's scratch folder.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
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

// Runs the benchmarks registered so far, then removes the scratch folder
// the images were written to.
inline int RunBenchmarks(int argc, char **argv, const std::string &scratch) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    return 0;
}

} // namespace bench
