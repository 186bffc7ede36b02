// codec_bench.cpp - MB/s of each codec through TIFFReadScanline and TIFFWriteScanline, with memcpy
// for scale.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pavrot.h"
#include "tif_dir.h"
#include "tif_strip.h"

namespace {

struct Image {
    const char *name;
    uint16_t width, length, samples;
    std::vector<uint8_t> pixels; // rows one after another
};

struct Codec {
    const char *name;
    uint16_t compression, predictor;
};

constexpr Codec kCodecs[] = {
    {"none", COMPRESSION_NONE, 1},
    {"packbits", COMPRESSION_PACKBITS, 1},
    {"lzw", COMPRESSION_LZW, 1},
    {"lzw-pred2", COMPRESSION_LZW, 2},
};

// A few kinds of content: a smooth gray ramp, a photo-like RGB picture with
// grain, a scanned-page-like gray image with flat paper and dark strokes, and noise.
std::vector<Image> MakeImages() {
    std::mt19937 rng(42);
    std::vector<Image> images;
    Image ramp{"gray-ramp", 1024, 1024, 1, {}};
    for (int y = 0; y < ramp.length; y++)
        for (int x = 0; x < ramp.width; x++)
            ramp.pixels.push_back(static_cast<uint8_t>((x + y) / 8));
    images.push_back(std::move(ramp));

    Image photo{"rgb-photo", 600, 600, 3, {}};
    for (int y = 0; y < photo.length; y++)
        for (int x = 0; x < photo.width; x++) {
            photo.pixels.push_back(static_cast<uint8_t>(x * 255 / 600 + rng() % 7));
            photo.pixels.push_back(static_cast<uint8_t>(y * 255 / 600 + rng() % 7));
            photo.pixels.push_back(static_cast<uint8_t>(((x ^ y) & 0x40) + rng() % 5));
        }
    images.push_back(std::move(photo));

    Image page{"gray-page", 1200, 900, 1, {}};
    for (int y = 0; y < page.length; y++)
        for (int x = 0; x < page.width; x++) {
            bool ink = (y % 24 < 14) && ((x / 9 + y / 24) % 5 < 3) && ((x * 7 + y * 3) % 11 < 4);
            page.pixels.push_back(ink ? 20 : 245);
        }
    images.push_back(std::move(page));

    Image noise{"gray-noise", 1024, 512, 1, {}};
    for (int i = 0; i < noise.width * noise.length; i++)
        noise.pixels.push_back(static_cast<uint8_t>(rng()));
    images.push_back(std::move(noise));
    return images;
}

const std::vector<Image> &Images() {
    static const std::vector<Image> images = MakeImages();
    return images;
}

std::string ScratchDir() {
    static const std::string dir = [] {
        auto p = std::filesystem::temp_directory_path() /
                 ("pavrot-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(p);
        return p.string();
    }();
    return dir;
}

// Writes the image with the library's own write side; true when every row was accepted.
bool WriteImage(const std::string &path, const Image &img, const Codec &codec) {
    TIFF *tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.length);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, img.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, img.samples == 3 ? 2 : 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, codec.compression);
    if (codec.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, codec.predictor);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t{16});
    size_t row_bytes = size_t{img.width} * img.samples;
    std::vector<uint8_t> row(row_bytes);
    bool ok = true;
    for (uint16_t r = 0; r < img.length && ok; r++) {
        // The LZW encoder may difference the row in place: hand it a copy.
        std::memcpy(row.data(), img.pixels.data() + r * row_bytes, row_bytes);
        ok = TIFFWriteScanline(tif, row.data(), r, 0) == 1;
    }
    TIFFClose(tif);
    return ok;
}

std::string FileFor(const Image &img, const Codec &codec) {
    return ScratchDir() + "/" + img.name + "-" + codec.name + ".tif";
}

void BM_Decode(benchmark::State &state, const Image *img, const Codec *codec) {
    std::string path = FileFor(*img, *codec);
    if (!WriteImage(path, *img, *codec)) {
        state.SkipWithError("could not write the image");
        return;
    }
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) {
        state.SkipWithError("could not open the image");
        return;
    }
    size_t row_bytes = size_t{img->width} * img->samples;
    std::vector<uint8_t> row(row_bytes);
    bool ok = true;
    for (auto _ : state) {
        for (uint16_t r = 0; r < img->length; r++)
            ok &= TIFFReadScanline(tif, row.data(), r, 0) == 1;
        benchmark::DoNotOptimize(row.data());
    }
    ok &=
        std::memcmp(row.data(), img->pixels.data() + (img->length - 1) * row_bytes, row_bytes) == 0;
    if (!ok) state.SkipWithError("rows did not decode to the image");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(img->pixels.size()));
    state.counters["ratio"] = static_cast<double>(img->pixels.size()) /
                              static_cast<double>(std::filesystem::file_size(path));
    TIFFClose(tif);
}

void BM_Encode(benchmark::State &state, const Image *img, const Codec *codec) {
    std::string path = FileFor(*img, *codec) + ".w";
    bool ok = true;
    for (auto _ : state)
        ok &= WriteImage(path, *img, *codec);
    if (!ok) state.SkipWithError("a row was refused");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(img->pixels.size()));
}

// The same bytes copied row by row, for scale.
void BM_Memcpy(benchmark::State &state, const Image *img) {
    size_t row_bytes = size_t{img->width} * img->samples;
    std::vector<uint8_t> row(row_bytes);
    for (auto _ : state) {
        for (uint16_t r = 0; r < img->length; r++)
            std::memcpy(row.data(), img->pixels.data() + r * row_bytes, row_bytes);
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(img->pixels.size()));
}

int Register() {
    for (const Image &img : Images()) {
        benchmark::RegisterBenchmark((std::string("memcpy/") + img.name).c_str(), BM_Memcpy, &img);
        for (const Codec &codec : kCodecs)
            benchmark::RegisterBenchmark(
                (std::string("decode/") + codec.name + "/" + img.name).c_str(), BM_Decode, &img,
                &codec);
        for (const Codec &codec : kCodecs)
            benchmark::RegisterBenchmark(
                (std::string("encode/") + codec.name + "/" + img.name).c_str(), BM_Encode, &img,
                &codec);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(ScratchDir(), ec);
    return 0;
}
