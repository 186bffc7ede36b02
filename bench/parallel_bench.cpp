// parallel_bench.cpp - MB/s of an 8192 x 8192 image of 128 strips decoded whole on 1, 2, 4, 8 and
// every core, beside the serial read of the same rows and memcpy, per codec.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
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
    static const std::string dir = [] {
        auto p = std::filesystem::temp_directory_path() /
                 ("pavrot-parallel-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(p);
        return p.string();
    }();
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

// Argument: threads, 0 for the serial read by TIFFReadRows.
void BM_Decode(benchmark::State &state, const Codec *codec) {
    const std::string &path = ImageOf(*codec);
    if (path.empty()) {
        state.SkipWithError("could not write the image");
        return;
    }
    const auto threads = static_cast<uint16_t>(state.range(0));
    std::vector<uint8_t> image(size_t{kSide} * kSide);
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        state.SkipWithError("could not open the image");
        return;
    }
    bool ok = true;
    for (auto _ : state) {
        ok &= threads == 0 ? TIFFReadRows(tif, image.data(), image.size(), 0, kSide, 0) == 1
                           : TIFFReadImageThreads(tif, image.data(), image.size(), threads) == 1;
        benchmark::DoNotOptimize(image.data());
    }
    TIFFClose(tif);
    // Lossless codecs give the rows written; JPEG's are checked against
    // nothing but having decoded.
    if (!ok || (codec->compression != COMPRESSION_JPEG &&
                !std::equal(image.end() - kSide, image.end(), Row(kSide - 1).begin())))
        state.SkipWithError("rows did not decode to the image");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide);
    state.SetLabel(threads == 0 ? "serial" : std::to_string(threads) + " threads");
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
    benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->Unit(benchmark::kMillisecond);
    for (const Codec &c : kCodecs) {
        auto *b =
            benchmark::RegisterBenchmark((std::string("decode/") + c.name).c_str(), BM_Decode, &c);
        b->ArgName("threads")->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8);
        if (cores != 1 && cores != 2 && cores != 4 && cores != 8) b->Arg(cores);
        b->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char **argv) {
    Register();
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
