// write_bench.cpp - MB/s of writing a new uncompressed file on disk, with and without the
// durable open flag, beside memcpy: what the syncs before and after the link cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pavrot.h"
#include "pavrot_ops.h"

namespace {

// On the disk the temporary folder lives on, so that a sync does real work.
const std::string &ScratchDir() {
    static const std::string dir =
        bench::NewScratchDir(std::filesystem::temp_directory_path(), "pavrot-write-bench");
    return dir;
}

// Arguments: image side (8-bit grey), 1 for PAVROT_OPEN_DURABLE.  Each
// iteration makes a new file and closes it, as `pavrot create` does.
void BM_WriteNewFile(benchmark::State &state) {
    const auto side = static_cast<uint16_t>(state.range(0));
    const uint32_t flags = state.range(1) != 0 ? PAVROT_OPEN_DURABLE : 0;
    const std::string path = ScratchDir() + "/out.tif";
    std::vector<uint8_t> row(side, 0x5A);
    for (auto _ : state) {
        std::filesystem::remove(path);
        TIFF *tif = TIFFOpenWith(path.c_str(), "w", flags);
        if (tif == nullptr) {
            state.SkipWithError("cannot open the file");
            return;
        }
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(8192 / side));
        for (uint16_t y = 0; y < side; ++y)
            TIFFWriteScanline(tif, row.data(), y, 0);
        if (TIFFFlush(tif) != 1) state.SkipWithError("the flush failed");
        TIFFClose(tif);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * side * side);
}

BENCHMARK(bench::MemcpyRows)->Arg(256)->Arg(2048);
BENCHMARK(BM_WriteNewFile)->ArgsProduct({{256, 2048}, {0, 1}})->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
