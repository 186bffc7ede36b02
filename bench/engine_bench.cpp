// engine_bench.cpp - MB/s of the Zstandard and WebP codecs through TIFFReadScanline and
// TIFFWriteScanline, beside libzstd and libwebp alone doing the same strips in one call each.
#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zstd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "image_io.h"
#include "pavrot.h"
#include "pavrot_ops.h"

namespace {

// Builds four fixed pictures, registers timed runs over them, runs those and removes the scratch
// folder. Register hands each run pointers to the static pictures and codecs, which therefore have
// to outlive it. The decoding runs first store their picture with WriteImage and then read the
// file back or take its stored strips, while the encoding runs start from the raw pixels. This row
// count sets both the strips in the file and the strip buffers and loops of the library-alone
// runs, so the two sides handle equal pieces. Failures collect in a flag that is reported after
// the timed loop.
constexpr uint32_t kRowsPerStrip = 64;

// Samples are 8 bits wide and rows have no padding, so pixels must hold width * samples * length
// bytes, 1024 * 3 * 768 = 2359296 for rgb-photo. The strip loops run up to pixels.size().
struct Image {
    const char *name;
    uint16_t width, length, samples;
    std::vector<uint8_t> pixels; // rows one after another
};

size_t RowBytes(const Image &img) {
    // Widened first because two uint16_t values multiply as int, which 65535 * 65535 would
    // overflow.
    return size_t{img.width} * img.samples;
}

std::vector<Image> MakeImages() {
    // The fixed seed repeats the same noise in every run. The pictures draw from one generator in
    // turn, so adding or moving one that uses it changes those after it.
    std::mt19937 rng(42);
    std::vector<Image> images;
    images.push_back({"gray-ramp", 1024, 1024, 1, bench::GrayRamp(1024, 1024)});
    // A photograph-like picture: smooth shading, edges and sensor noise.
    for (const uint16_t samples : {uint16_t{3}, uint16_t{4}}) {
        Image photo{samples == 3 ? "rgb-photo" : "rgba-photo", 1024, 768, samples, {}};
        for (int y = 0; y < photo.length; y++)
            for (int x = 0; x < photo.width; x++) {
                const double v = 30 * std::sin(x / 37.0) * std::cos(y / 53.0);
                photo.pixels.push_back(static_cast<uint8_t>(x / 5 + v + rng() % 7));
                photo.pixels.push_back(static_cast<uint8_t>(y / 4 - v + rng() % 7));
                // Bit 6 of x ^ y gives a checkerboard of 64-pixel squares. At x = 70, y = 10 the
                // xor is 76, which has the bit, so the sample is 64 plus 0 to 4 of noise.
                photo.pixels.push_back(static_cast<uint8_t>(((x ^ y) & 0x40) + rng() % 5));
                // The left half is opaque; the right half takes the row number modulo 256, so row
                // 300 gets 44 and rows 0, 256 and 512 are fully transparent.
                if (samples == 4) photo.pixels.push_back(static_cast<uint8_t>(x < 512 ? 255 : y));
            }
        images.push_back(std::move(photo));
    }
    Image noise{"gray-noise", 1024, 512, 1, {}};
    for (int i = 0; i < noise.width * noise.length; i++)
        noise.pixels.push_back(static_cast<uint8_t>(rng()));
    images.push_back(std::move(noise));
    return images;
}

const std::vector<Image> &Images() {
    // Built on the first call and not changed afterwards, so the element addresses Register passes
    // on stay valid.
    static const std::vector<Image> images = MakeImages();
    return images;
}

const std::string &ScratchDir() {
    // The random name is drawn once, so the runs and the removal at the end share one folder.
    static const std::string dir =
        bench::NewScratchDir(bench::RamDiskOrTemp(), "pavrot-engine-bench");
    return dir;
}

struct Codec {
    const char *name;
    // In TIFF, predictor 1 means none and 2 means horizontal differencing.
    uint16_t compression, predictor;
};

constexpr Codec kZstd{"zstd", COMPRESSION_ZSTD, 1};
constexpr Codec kZstdPred{"zstd-pred2", COMPRESSION_ZSTD, 2};
constexpr Codec kWebP{"webp", COMPRESSION_WEBP, 1};

bool WriteImage(const std::string &path, const Image &img, const Codec &codec) {
    TIFF *tif =
        bench::CreateImage(path, img.width, img.length, 8, img.samples, img.samples >= 3 ? 2 : 1);
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_COMPRESSION, codec.compression);
    if (codec.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, codec.predictor);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
    // The result is held back so that the file is closed even after a refused row.
    const bool ok = bench::WriteScanlines(tif, img.pixels, RowBytes(img), img.length);
    TIFFClose(tif);
    return ok;
}

std::string FileFor(const Image &img, const Codec &codec) {
    return ScratchDir() + "/" + img.name + "-" + codec.name + ".tif";
}

void BM_Decode(benchmark::State &state, const Image *img, const Codec *codec) {
    const std::string path = FileFor(*img, *codec);
    // Written ahead of the timed loop in DecodeRows, so this cost is not measured.
    if (!WriteImage(path, *img, *codec)) return state.SkipWithError("could not write the image");
    bench::DecodeRows(state, path, img->pixels, RowBytes(*img), img->length, true);
}

void BM_Encode(benchmark::State &state, const Image *img, const Codec *codec) {
    const std::string path = FileFor(*img, *codec) + ".w";
    bool ok = true;
    // Each pass creates, fills and closes the file again, so all of that is timed.
    for (auto _ : state)
        ok &= WriteImage(path, *img, *codec);
    if (!ok) state.SkipWithError("a row was refused");
    bench::CountBytes(state, img->pixels.size());
}

// libzstd alone: the stored frames decompressed each in one call into a
// strip-sized buffer (differences not undone), and the image's strips
// compressed each in one call at the codec's level, with a checksum.
void BM_ZstdAlone(benchmark::State &state, const Image *img, const Codec *codec, bool decode) {
    const std::string path = FileFor(*img, *codec) + ".z";
    // An empty list also stands for a failed write, and ends the run in either direction.
    const auto strips = WriteImage(path, *img, *codec) ? bench::StoredStrips(path)
                                                       : std::vector<std::vector<uint8_t>>();
    if (strips.empty()) return state.SkipWithError("could not write the image");
    const size_t strip_bytes = RowBytes(*img) * kRowsPerStrip;
    // The bound is never below strip_bytes, so one buffer fits a decompressed strip as well as the
    // largest compressed one.
    std::vector<uint8_t> out(ZSTD_compressBound(strip_bytes));
    ZSTD_DCtx *d = ZSTD_createDCtx();
    ZSTD_CCtx *c = ZSTD_createCCtx();
    // Parameters persist across ZSTD_compress2 calls, each of which starts a new frame, so setting
    // them once is enough.
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 9);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    bool ok = true;
    for (auto _ : state) {
        if (decode) {
            for (const auto &strip : strips)
                ok &= !ZSTD_isError(
                    ZSTD_decompressDCtx(d, out.data(), out.size(), strip.data(), strip.size()));
        } else {
            // The minimum allows for a short last strip; the present pictures divide evenly, 768
            // rows into 12 strips.
            for (size_t at = 0; at < img->pixels.size(); at += strip_bytes)
                ok &=
                    !ZSTD_isError(ZSTD_compress2(c, out.data(), out.size(), img->pixels.data() + at,
                                                 std::min(strip_bytes, img->pixels.size() - at)));
        }
        benchmark::DoNotOptimize(out.data());
    }
    ZSTD_freeDCtx(d);
    ZSTD_freeCCtx(c);
    if (!ok) state.SkipWithError("libzstd refused a strip");
    // Raw image bytes are counted in both directions, not compressed ones, so the rates compare
    // with the codec's.
    bench::CountBytes(state, img->pixels.size());
}

// libwebp alone: the stored pictures decoded each in one call, and the
// image's strips encoded as lossless pictures with the codec's settings.
void BM_WebPAlone(benchmark::State &state, const Image *img, bool decode) {
    const std::string path = FileFor(*img, kWebP) + ".p";
    const auto strips = WriteImage(path, *img, kWebP) ? bench::StoredStrips(path)
                                                      : std::vector<std::vector<uint8_t>>();
    if (strips.empty()) return state.SkipWithError("could not write the image");
    const size_t row_bytes = RowBytes(*img), strip_bytes = row_bytes * kRowsPerStrip;
    std::vector<uint8_t> out(strip_bytes);
    bool ok = true;
    for (auto _ : state) {
        if (decode) {
            for (const auto &strip : strips) {
                const int stride = static_cast<int>(row_bytes);
                // Anything without four samples is taken as RGB, so gray pictures must not get
                // here; Register holds them back.
                ok &= (img->samples == 4 ? WebPDecodeRGBAInto(strip.data(), strip.size(),
                                                              out.data(), out.size(), stride)
                                         : WebPDecodeRGBInto(strip.data(), strip.size(), out.data(),
                                                             out.size(), stride)) != nullptr;
            }
        } else {
            for (size_t at = 0; at < img->pixels.size(); at += strip_bytes) {
                WebPConfig config;
                WebPPicture picture;
                WebPConfigInit(&config);
                WebPPictureInit(&picture);
                config.lossless = 1;
                // Keeps the colour values under fully transparent pixels, which rgba-photo has;
                // otherwise the encoder may alter them.
                config.exact = 1;
                // Must be set before the import, which would otherwise convert the pixels to YUV
                // and lose exactness.
                picture.use_argb = 1;
                picture.width = img->width;
                picture.height =
                    static_cast<int>(std::min(strip_bytes, img->pixels.size() - at) / row_bytes);
                WebPMemoryWriter writer;
                WebPMemoryWriterInit(&writer);
                picture.writer = WebPMemoryWrite;
                // WebPMemoryWrite finds its growing buffer through this pointer.
                picture.custom_ptr = &writer;
                const int stride = static_cast<int>(row_bytes);
                ok &= (img->samples == 4
                           ? WebPPictureImportRGBA(&picture, img->pixels.data() + at, stride)
                           : WebPPictureImportRGB(&picture, img->pixels.data() + at, stride)) &&
                      WebPEncode(&config, &picture);
                // Both are released after a failed import or encode too, and once per strip, so
                // their memory does not pile up over the iterations.
                WebPPictureFree(&picture);
                WebPMemoryWriterClear(&writer);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    if (!ok) state.SkipWithError("libwebp refused a strip");
    bench::CountBytes(state, img->pixels.size());
}

int Register() {
    for (const Image &img : Images()) {
        const std::string name = img.name;
        for (const Codec *codec : {&kZstd, &kZstdPred}) {
            benchmark::RegisterBenchmark(
                ("decode/" + std::string(codec->name) + "/" + name).c_str(), BM_Decode, &img,
                codec);
            benchmark::RegisterBenchmark(
                ("libzstd-decompress/" + std::string(codec->name) + "/" + name).c_str(),
                BM_ZstdAlone, &img, codec, true);
            benchmark::RegisterBenchmark(
                ("encode/" + std::string(codec->name) + "/" + name).c_str(), BM_Encode, &img, codec)
                ->UseRealTime();
            // The raw pixels are compressed without differencing, so this run matches only the
            // codec without a predictor.
            if (codec->predictor == 1)
                benchmark::RegisterBenchmark(("libzstd-compress/zstd/" + name).c_str(),
                                             BM_ZstdAlone, &img, codec, false);
        }
        // The WebP runs need three or four samples, so gray pictures stop here.
        if (img.samples < 3) continue;
        benchmark::RegisterBenchmark(("decode/webp/" + name).c_str(), BM_Decode, &img, &kWebP);
        benchmark::RegisterBenchmark(("libwebp-decode/webp/" + name).c_str(), BM_WebPAlone, &img,
                                     true);
        benchmark::RegisterBenchmark(("encode/webp/" + name).c_str(), BM_Encode, &img, &kWebP)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("libwebp-encode/webp/" + name).c_str(), BM_WebPAlone, &img,
                                     false);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // Registration comes first because only registered benchmarks are run.
    Register();
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
