// wide_bench.cpp - MB/s of the rows of a 100000 x 256 image read through a wide handle in bands,
// per codec, beside memcpy of the same bytes, with the far-heap memory the reading handle holds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pavrot.h"
#include "pavrot_ops.h"
#include "tif_libframe.h"

namespace {

// Measures how fast rows of one synthetic gray image come back through a wide handle for several
// codecs, with a plain memcpy of the same bytes as the yardstick. Registration pairs each codec
// entry with band sizes of 1 and 16 rows. The first run for a codec writes its file into the
// scratch directory, and later runs find it there by name. The generated image is both the source
// of the files and the reference for checking what was read.
constexpr uint32_t kWidth = 100000;
constexpr uint32_t kLength = 256;

struct WideCodec {
    const char *name;
    uint16_t compression;
    uint16_t predictor;
};

const WideCodec kWideCodecs[] = {
    {"none", COMPRESSION_NONE, 1},
    {"packbits", COMPRESSION_PACKBITS, 1},
    {"lzw", COMPRESSION_LZW, 1},
    {"lzw-pred", COMPRESSION_LZW, 2},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, 1},
    {"zstd", COMPRESSION_ZSTD, 1},
};

const std::string &ScratchDir() {
    // Built on the first call and kept for the whole process, so every benchmark sees the same
    // directory and can reuse files written earlier.
    static const std::string dir =
        bench::NewScratchDir(std::filesystem::temp_directory_path(), "pavrot-wide-bench");
    return dir;
}

// A gray scan: soft ramps with a little noise, as maps and slides have.
std::vector<uint8_t> Image() {
    std::vector<uint8_t> out(size_t{kWidth} * kLength);
    uint32_t x = 1;
    for (uint32_t r = 0; r < kLength; r++)
        for (uint32_t c = 0; c < kWidth; c++) {
            x = x * 1103515245u + 12345u;
            // The noise is the top two bits of x, 0 to 3. The sum wraps modulo 256: at c = 99999,
            // r = 255 with noise 3 it is 249 + 127 + 3 = 379, stored as 123.
            out[size_t{r} * kWidth + c] = static_cast<uint8_t>(c / 400 + r / 2 + (x >> 30));
        }
    return out;
}

bool Write(const std::string &path, const WideCodec &codec, const std::vector<uint8_t> &image) {
    TIFF *tif = TIFFOpenWith(path.c_str(), "w", PAVROT_OPEN_WIDE);
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kLength);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t{16});
    TIFFSetField(tif, TIFFTAG_COMPRESSION, codec.compression);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, codec.predictor);
    // The write gets a copy because encoding may difference rows in place, and the caller still
    // compares decoded rows with the image.
    std::vector<uint8_t> spoilt = image;
    const bool ok =
        TIFFWriteRows(tif, spoilt.data(), spoilt.size(), 0, kLength, 0) == 1 && TIFFFlush(tif) == 1;
    TIFFClose(tif);
    return ok;
}

// Argument: rows per TIFFReadRows call.
void BM_ReadBands(benchmark::State &state, const WideCodec *codec) {
    static const std::vector<uint8_t> image = Image();
    const auto band_rows = static_cast<uint32_t>(state.range(0));
    const std::string path = ScratchDir() + "/" + codec->name + ".tif";
    if (!std::filesystem::exists(path) && !Write(path, *codec, image)) {
        state.SkipWithError("could not write the image");
        return;
    }
    std::vector<uint8_t> band(size_t{band_rows} * kWidth), last;
    int64_t held = 0;
    bool ok = true;
    for (auto _ : state) {
        FarResetPeakBytes();
        const int64_t before = FarPeakBytes();
        TIFF *tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
        if (tif == nullptr) {
            state.SkipWithError("could not open the image");
            return;
        }
        for (uint32_t r = 0; r < kLength; r += band_rows) {
            ok &= TIFFReadRows(tif, band.data(), band.size(), r, band_rows, 0) == 1;
            benchmark::DoNotOptimize(band.data());
        }
        // Overwritten on each pass, so the counter reports the last one.
        held = FarPeakBytes() - before;
        TIFFClose(tif);
    }
    // Call results are gathered over all bands, but bytes are compared only for the last band,
    // which is what the buffer still holds; this stays outside the timed loop.
    if (!ok || !std::equal(band.begin(), band.end(), image.end() - band.size()))
        state.SkipWithError("rows did not decode to the image");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kLength);
    state.counters["held_KB"] = static_cast<double>(held) / 1024;
    state.SetLabel(codec->name);
}

void BM_Memcpy(benchmark::State &state) {
    static const std::vector<uint8_t> image = Image();
    const auto band_rows = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> band(band_rows * kWidth);
    for (auto _ : state)
        for (size_t r = 0; r < kLength; r += band_rows) {
            std::memcpy(band.data(), image.data() + r * kWidth, band.size());
            benchmark::DoNotOptimize(band.data());
        }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWidth * kLength);
}

void Register() {
    benchmark::RegisterBenchmark("memcpy", BM_Memcpy)->Arg(1)->Arg(16);
    // The pointer to c outlives this loop because it refers to an element of the static
    // kWideCodecs table.
    for (const WideCodec &c : kWideCodecs)
        benchmark::RegisterBenchmark((std::string("read/") + c.name).c_str(), BM_ReadBands, &c)
            ->Arg(1)
            ->Arg(16)
            ->ArgName("rows")
            ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv) {
    Register();
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
