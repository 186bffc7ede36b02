// codec_bench.cpp - MB/s of each codec through TIFFReadScanline and TIFFWriteScanline, with memcpy
// for scale and zlib's own inflate and deflate of the same Deflate strips.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "image_io.h"
#include "pavrot.h"
#include "tif_dir.h"
#include "tif_strip.h"

namespace {

struct Image {
    const char *name;
    uint16_t width, length, samples;
    std::vector<uint8_t> pixels; // rows one after another
    uint16_t bits = 8;           // 1: a page of packed bits, WhiteIsZero
};

size_t RowBytes(const Image &img) {
    return (size_t{img.width} * img.samples * img.bits + 7) / 8;
}

struct Codec {
    const char *name;
    uint16_t compression, predictor;
    uint32_t group3_options = 0;
};

constexpr Codec kCodecs[] = {
    {"none", COMPRESSION_NONE, 1},
    {"packbits", COMPRESSION_PACKBITS, 1},
    {"lzw", COMPRESSION_LZW, 1},
    {"lzw-pred2", COMPRESSION_LZW, 2},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, 1},
    {"deflate-pred2", COMPRESSION_ADOBE_DEFLATE, 2},
    {"fax-mh", COMPRESSION_CCITTRLE, 1},
    {"fax-g3-1d", COMPRESSION_CCITTFAX3, 1, GROUP3OPT_FILLBITS},
    {"fax-g3-2d", COMPRESSION_CCITTFAX3, 1, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS},
    {"fax-g4", COMPRESSION_CCITTFAX4, 1},
};

bool IsFax(const Codec &codec) {
    return codec.compression >= COMPRESSION_CCITTRLE && codec.compression <= COMPRESSION_CCITTFAX4;
}

// Which codecs a page of this depth is run through: fax codecs take 1-bit
// pages only, and differencing needs bytes.
bool Runs(const Image &img, const Codec &codec) {
    if (img.bits == 1) return codec.predictor == 1;
    return !IsFax(codec);
}

// A fax page (A4 at 204 x 196 dpi) of text: lines of words in a 12-point
// face, each letter drawn from up to four of eight strokes (three upright,
// three across, two slanted) two or three pixels wide, in margins, with a
// gap between paragraphs.  Strokes run on for many rows, as real text's do.
Image TextPage() {
    Image page{"bilevel-text-page", 1728, 2200, 1, {}, 1};
    const size_t row_bytes = RowBytes(page);
    page.pixels.assign(row_bytes * page.length, 0);
    std::mt19937 rng(7);
    uint8_t letters[26];
    for (auto &l : letters) {
        l = static_cast<uint8_t>(rng());
        while (__builtin_popcount(l) > 4)
            l &= static_cast<uint8_t>(l - 1);
        if (l == 0) l = 1;
    }
    auto ink = [&](int x, int y) {
        if (x >= 0 && x < page.width && y >= 0 && y < page.length)
            page.pixels[y * row_bytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    };
    const int cell = 16, rows = 22, pitch = 34, left = 160, right = 1728 - 160;
    for (int top = 150, line = 0; top + rows < page.length - 150; top += pitch, line++) {
        if (line % 9 == 8) continue; // between paragraphs
        int x = left + (line % 9 == 0 ? 3 * cell : 0);
        while (x + cell <= right) {
            const int letters_in_word = 2 + static_cast<int>(rng() % 8);
            for (int i = 0; i < letters_in_word && x + cell <= right; i++, x += cell) {
                const uint8_t strokes = letters[rng() % 26];
                const int wide = 2 + static_cast<int>(rng() % 2);
                for (int dy = 0; dy < 18; dy++)
                    for (int dx = 0; dx < 12; dx++) {
                        const bool on =
                            ((strokes & 1) && dx < wide) || ((strokes & 2) && dx >= 12 - wide) ||
                            ((strokes & 4) && dx >= 5 && dx < 5 + wide) ||
                            ((strokes & 8) && dy < wide) ||
                            ((strokes & 16) && dy >= 8 && dy < 8 + wide) ||
                            ((strokes & 32) && dy >= 18 - wide) ||
                            ((strokes & 64) && std::abs(dx - dy * 12 / 18) < wide) ||
                            ((strokes & 128) && std::abs(dx - (17 - dy) * 12 / 18) < wide);
                        if (on) ink(x + dx, top + 4 + dy);
                    }
            }
            x += cell; // the space between words
        }
    }
    return page;
}

// grain, a scanned-page-like gray image with flat paper and dark strokes, and noise.
std::vector<Image> MakeImages() {
    std::mt19937 rng(42);
    std::vector<Image> images;
    images.push_back({"gray-ramp", 1024, 1024, 1, bench::GrayRamp(1024, 1024)});

    Image photo{"rgb-photo", 600, 600, 3, {}};
    for (int y = 0; y < photo.length; y++)
        for (int x = 0; x < photo.width; x++) {
            photo.pixels.push_back(static_cast<uint8_t>(x * 255 / 600 + rng() % 7));
            photo.pixels.push_back(static_cast<uint8_t>(y * 255 / 600 + rng() % 7));
            photo.pixels.push_back(static_cast<uint8_t>(((x ^ y) & 0x40) + rng() % 5));
        }
    images.push_back(std::move(photo));

    // A grey photograph: smooth shading with a little sensor noise, which
    // PackBits stores as short literals and pairs.
    Image gray_photo{"gray-photo", 1024, 1024, 1, {}};
    for (int y = 0; y < gray_photo.length; y++)
        for (int x = 0; x < gray_photo.width; x++) {
            const double v = x * 0.6 + y * 0.3 + 30 * std::sin(x / 37.0) * std::cos(y / 53.0);
            gray_photo.pixels.push_back(static_cast<uint8_t>(static_cast<int>(v) + rng() % 7));
        }
    images.push_back(std::move(gray_photo));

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

    // 16-bit samples in the host's order, as the library writes them: a
    // smooth field with a little noise in the low bits.
    Image deep{"gray16-photo", 1024, 512, 1, {}, 16};
    for (int y = 0; y < deep.length; y++)
        for (int x = 0; x < deep.width; x++) {
            const auto v = static_cast<uint16_t>(x * 40 + y * 24 + rng() % 64);
            uint8_t b[2];
            std::memcpy(b, &v, 2);
            deep.pixels.push_back(b[0]);
            deep.pixels.push_back(b[1]);
        }
    images.push_back(std::move(deep));
    images.push_back(TextPage());
    return images;
}

const std::vector<Image> &Images() {
    static const std::vector<Image> images = MakeImages();
    return images;
}

// Files go to a RAM disk where there is one; PAVROT_BENCH_DIR chooses
// another place.
const std::string &ScratchDir() {
    static const std::string dir = [] {
        const char *chosen = std::getenv("PAVROT_BENCH_DIR");
        return bench::NewScratchDir(chosen != nullptr ? std::filesystem::path(chosen)
                                                      : bench::RamDiskOrTemp(),
                                    "pavrot-bench");
    }();
    return dir;
}

// Writes the image with the library's own write side, 16 rows to a strip or
// as many as fill strip_bytes; true when every row was accepted.
bool WriteImage(const std::string &path, const Image &img, const Codec &codec,
                uint32_t strip_bytes = 0) {
    TIFF *tif = bench::CreateImage(path, img.width, img.length, img.bits, img.samples,
                                   img.samples == 3 ? 2
                                   : img.bits == 1  ? 0
                                                    : 1);
    if (tif == nullptr) return false;
    TIFFSetField(tif, TIFFTAG_COMPRESSION, codec.compression);
    if (codec.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, codec.predictor);
    if (codec.group3_options != 0) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, codec.group3_options);
    // Pages go in strips of a few hundred rows, as scanners write them; a
    // fine vertical resolution gives T.4 2-D strips a 1-D row every 4 rows.
    const size_t row_bytes = RowBytes(img);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 img.bits == 1      ? 256u
                 : strip_bytes != 0 ? static_cast<uint32_t>(strip_bytes / row_bytes)
                                    : 16u);
    if (img.bits == 1) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, 2);
    }
    // Uncompressed rows are only read, and go straight from the image, as
    // the plain write() baselines take them; the other encoders may change
    // a row in place and get a copy.
    bool ok = true;
    if (codec.compression == COMPRESSION_NONE) {
        for (uint16_t r = 0; r < img.length && ok; r++)
            ok = TIFFWriteScanline(tif, const_cast<uint8_t *>(img.pixels.data()) + r * row_bytes, r,
                                   0) == 1;
    } else {
        ok = bench::WriteScanlines(tif, img.pixels, row_bytes, img.length);
    }
    TIFFClose(tif);
    return ok;
}

std::string FileFor(const Image &img, const Codec &codec) {
    return ScratchDir() + "/" + img.name + "-" + codec.name + ".tif";
}

// Pixels per second beside bytes: a 1-bit page has eight in each byte.
void CountPixels(benchmark::State &state, const Image &img) {
    state.counters["Mpixels/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * img.width * img.length / 1e6,
                           benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State &state, const Image *img, const Codec *codec) {
    std::string path = FileFor(*img, *codec);
    if (!WriteImage(path, *img, *codec)) {
        state.SkipWithError("could not write the image");
        return;
    }
    bench::DecodeRows(state, path, img->pixels, RowBytes(*img), img->length, true);
    CountPixels(state, *img);
}

// The whole image in one TIFFReadRows call into an image-sized buffer, as
// the Python package and the threaded reads ask for rows: uncompressed
// strips then go from the file straight into the buffer.
void BM_ReadRows(benchmark::State &state, const Image *img, const Codec *codec) {
    std::string path = FileFor(*img, *codec) + ".rows";
    if (!WriteImage(path, *img, *codec)) {
        state.SkipWithError("could not write the image");
        return;
    }
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return state.SkipWithError("could not open the image");
    std::vector<uint8_t> image(img->pixels.size());
    bool ok = true;
    for (auto _ : state) {
        ok &= TIFFReadRows(tif, image.data(), image.size(), 0, img->length, 0) == 1;
        benchmark::DoNotOptimize(image.data());
    }
    TIFFClose(tif);
    if (!ok || image != img->pixels) state.SkipWithError("rows did not decode to the image");
    bench::CountBytes(state, img->pixels.size());
}

void BM_Encode(benchmark::State &state, const Image *img, const Codec *codec,
               uint32_t strip_bytes) {
    std::string path = FileFor(*img, *codec) + ".w";
    bool ok = true;
    for (auto _ : state)
        ok &= WriteImage(path, *img, *codec, strip_bytes);
    if (!ok) state.SkipWithError("a row was refused");
    bench::CountBytes(state, img->pixels.size());
    CountPixels(state, *img);
}

// zlib alone inflating the strips the codec writes, each in one call into
// a strip-sized buffer: what the Deflate codec's decoding costs beyond the
// engine reads off beside decode/deflate*.
void BM_EngineInflate(benchmark::State &state, const Image *img, const Codec *codec) {
    std::string path = FileFor(*img, *codec) + ".z";
    auto strips = WriteImage(path, *img, *codec) ? bench::StoredStrips(path)
                                                 : decltype(bench::StoredStrips(""))();
    if (strips.empty()) {
        state.SkipWithError("could not write the image");
        return;
    }
    std::vector<uint8_t> out(size_t{img->width} * img->samples * 16);
    z_stream z{};
    inflateInit(&z);
    bool ok = true;
    for (auto _ : state) {
        for (auto &strip : strips) {
            inflateReset(&z);
            z.next_in = strip.data();
            z.avail_in = static_cast<uInt>(strip.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            ok &= inflate(&z, Z_FINISH) == Z_STREAM_END;
        }
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    if (!ok) state.SkipWithError("a strip did not inflate");
    bench::CountBytes(state, img->pixels.size());
}

// libdeflate alone inflating the same strips, each in one call into a
// strip-sized buffer: the engine that whole strips are decoded with.
void BM_EngineLibdeflate(benchmark::State &state, const Image *img, const Codec *codec) {
    std::string path = FileFor(*img, *codec) + ".ld";
    auto strips = WriteImage(path, *img, *codec) ? bench::StoredStrips(path)
                                                 : decltype(bench::StoredStrips(""))();
    if (strips.empty()) {
        state.SkipWithError("could not write the image");
        return;
    }
    std::vector<uint8_t> out(RowBytes(*img) * 16);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    bool ok = d != nullptr;
    for (auto _ : state) {
        for (auto &strip : strips) {
            size_t got = 0;
            ok &= ok && libdeflate_zlib_decompress(d, strip.data(), strip.size(), out.data(),
                                                   out.size(), &got) == LIBDEFLATE_SUCCESS;
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    if (!ok) state.SkipWithError("a strip did not inflate");
    bench::CountBytes(state, img->pixels.size());
}

// zlib alone deflating the image's strips with the codec's settings (level
// 6, window 14 bits, memory level 7), differenced first for Predictor 2 as
// the codec does.
void BM_EngineDeflate(benchmark::State &state, const Image *img, const Codec *codec) {
    const size_t row_bytes = size_t{img->width} * img->samples;
    const size_t strip_bytes = row_bytes * 16;
    std::vector<uint8_t> input = img->pixels;
    if (codec->predictor == 2)
        for (size_t at = 0; at < input.size(); at += row_bytes)
            for (size_t i = row_bytes - 1; i >= img->samples; i--)
                input[at + i] = static_cast<uint8_t>(input[at + i] - input[at + i - img->samples]);
    std::vector<uint8_t> out(compressBound(static_cast<uLong>(strip_bytes)));
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 14, 7, Z_DEFAULT_STRATEGY);
    bool ok = true;
    for (auto _ : state) {
        for (size_t at = 0; at < input.size(); at += strip_bytes) {
            deflateReset(&z);
            z.next_in = input.data() + at;
            z.avail_in = static_cast<uInt>(std::min(strip_bytes, input.size() - at));
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            ok &= deflate(&z, Z_FINISH) == Z_STREAM_END;
        }
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&z);
    if (!ok) state.SkipWithError("a strip did not deflate");
    bench::CountBytes(state, img->pixels.size());
}

// The kernel's limit for writing: the image's bytes written to a new file
// in the same place with plain write() calls of at most 65535 bytes (the
// platform's largest transfer), then closed; beside encode/* in real time.
void BM_PlainWrite(benchmark::State &state, const Image *img) {
    const std::string path = ScratchDir() + "/" + img->name + ".raw";
    bool ok = true;
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok &= fd >= 0;
        if (fd < 0) break;
        for (size_t at = 0; at < img->pixels.size();) {
            const size_t n = std::min<size_t>(65535, img->pixels.size() - at);
            const ssize_t put = ::write(fd, img->pixels.data() + at, n);
            ok &= put == static_cast<ssize_t>(n);
            if (put <= 0) break;
            at += static_cast<size_t>(put);
        }
        ::close(fd);
    }
    if (!ok) state.SkipWithError("write failed");
    bench::CountBytes(state, img->pixels.size());
}

// The baseline of encode-8k-strips/none: the image in strips of as many
// rows as fit 8 KB, one write() each, to a new file in the same place, then
// closed.
void BM_PlainStripWrites(benchmark::State &state, const Image *img) {
    const std::string path = ScratchDir() + "/" + img->name + ".strips";
    const size_t strip = 8192 / RowBytes(*img) * RowBytes(*img);
    bool ok = true;
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok &= fd >= 0;
        if (fd < 0) break;
        for (size_t at = 0; at < img->pixels.size(); at += strip) {
            const size_t n = std::min(strip, img->pixels.size() - at);
            ok &= ::write(fd, img->pixels.data() + at, n) == static_cast<ssize_t>(n);
        }
        ::close(fd);
    }
    if (!ok) state.SkipWithError("write failed");
    bench::CountBytes(state, img->pixels.size());
}

// The file encode-8k-strips/none makes, written with plain calls in the
// library's order: the header with no directory yet, one write() per strip
// at the offset the library gave it, everything after the strips (the
// directory) in one write(), then the header's link with one pwrite().
// Same open flags, same bytes, same close: what is left between the two is
// the library's own work.  Unlike write-8k-strips, whose strips start on
// page boundaries, each strip here starts 8 bytes into a page, so the
// kernel fills most pages in two writes.
void BM_PlainSameFile(benchmark::State &state, const Image *img) {
    const std::string model = FileFor(*img, kCodecs[0]) + ".8k";
    const std::string path = ScratchDir() + "/" + img->name + ".same";
    if (!WriteImage(model, *img, kCodecs[0], 8192)) {
        state.SkipWithError("could not write the image");
        return;
    }
    std::vector<uint64_t> offsets, counts;
    if (TIFF *tif = TIFFOpen(model.c_str(), "r")) {
        for (uint32_t s = 0; s < tif->dir.strip_count; s++) {
            uint64_t offset = 0, count = 0;
            TIFFGetStripPlace(tif, s, &offset, &count);
            offsets.push_back(offset);
            counts.push_back(count);
        }
        TIFFClose(tif);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(std::filesystem::file_size(model)));
    const int in = ::open(model.c_str(), O_RDONLY);
    const bool read_whole =
        in >= 0 && ::read(in, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (in >= 0) ::close(in);
    // The layout this replays: strips one after another from byte 8, the
    // directory behind them.
    bool laid_out = read_whole && !offsets.empty() && offsets[0] == 8;
    for (size_t s = 1; laid_out && s < offsets.size(); s++)
        laid_out = offsets[s] == offsets[s - 1] + counts[s - 1];
    const uint64_t tail = laid_out ? offsets.back() + counts.back() : 0;
    if (!laid_out || tail > bytes.size()) {
        state.SkipWithError("the library's file is not laid out as expected");
        return;
    }
    uint8_t header[8];
    std::memcpy(header, bytes.data(), 4);
    std::memset(header + 4, 0, 4);
    bool ok = true;
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok &= fd >= 0;
        if (fd < 0) break;
        ok &= ::write(fd, header, 8) == 8;
        for (size_t s = 0; s < offsets.size(); s++)
            ok &= ::write(fd, bytes.data() + offsets[s], counts[s]) ==
                  static_cast<ssize_t>(counts[s]);
        ok &= ::write(fd, bytes.data() + tail, bytes.size() - tail) ==
              static_cast<ssize_t>(bytes.size() - tail);
        ok &= ::pwrite(fd, bytes.data(), 8, 0) == 8;
        ::close(fd);
    }
    std::filesystem::remove(model);
    if (!ok) state.SkipWithError("write failed");
    bench::CountBytes(state, img->pixels.size());
}

// The same bytes copied row by row, for scale.
void BM_Memcpy(benchmark::State &state, const Image *img) {
    size_t row_bytes = RowBytes(*img);
    std::vector<uint8_t> row(row_bytes);
    for (auto _ : state) {
        for (uint16_t r = 0; r < img->length; r++)
            std::memcpy(row.data(), img->pixels.data() + r * row_bytes, row_bytes);
        benchmark::DoNotOptimize(row.data());
        benchmark::ClobberMemory();
    }
    bench::CountBytes(state, img->pixels.size());
}

int Register() {
    for (const Image &img : Images()) {
        benchmark::RegisterBenchmark((std::string("memcpy/") + img.name).c_str(), BM_Memcpy, &img);
        for (const Codec &codec : kCodecs)
            if (Runs(img, codec))
                benchmark::RegisterBenchmark(
                    (std::string("decode/") + codec.name + "/" + img.name).c_str(), BM_Decode, &img,
                    &codec);
        if (img.bits >= 8)
            benchmark::RegisterBenchmark((std::string("read-rows/none/") + img.name).c_str(),
                                         BM_ReadRows, &img, &kCodecs[0]);
        // Writing a file is measured in real time: the kernel's part counts.
        benchmark::RegisterBenchmark((std::string("write/") + img.name).c_str(), BM_PlainWrite,
                                     &img)
            ->UseRealTime();
        for (const Codec &codec : kCodecs)
            if (Runs(img, codec))
                benchmark::RegisterBenchmark(
                    (std::string("encode/") + codec.name + "/" + img.name).c_str(), BM_Encode, &img,
                    &codec, 0)
                    ->UseRealTime();
        // Uncompressed strips as large as one raw buffer: a write per 64 KB,
        // as the plain write() calls make.
        if (img.bits == 8)
            benchmark::RegisterBenchmark(
                (std::string("encode-64k-strips/none/") + img.name).c_str(), BM_Encode, &img,
                &kCodecs[0], 65504)
                ->UseRealTime();
        // Uncompressed strips of 8 KB, beside one write() per strip.
        if (img.bits >= 8) {
            benchmark::RegisterBenchmark((std::string("write-8k-strips/") + img.name).c_str(),
                                         BM_PlainStripWrites, &img)
                ->UseRealTime();
            benchmark::RegisterBenchmark((std::string("write-8k-same-file/") + img.name).c_str(),
                                         BM_PlainSameFile, &img)
                ->UseRealTime();
            benchmark::RegisterBenchmark((std::string("encode-8k-strips/none/") + img.name).c_str(),
                                         BM_Encode, &img, &kCodecs[0], 8192)
                ->UseRealTime();
        }
        for (const Codec &codec : kCodecs) {
            if (codec.compression != COMPRESSION_ADOBE_DEFLATE || img.bits != 8) continue;
            benchmark::RegisterBenchmark(
                (std::string("zlib-inflate/") + codec.name + "/" + img.name).c_str(),
                BM_EngineInflate, &img, &codec);
            benchmark::RegisterBenchmark(
                (std::string("libdeflate-inflate/") + codec.name + "/" + img.name).c_str(),
                BM_EngineLibdeflate, &img, &codec);
            benchmark::RegisterBenchmark(
                (std::string("zlib-deflate/") + codec.name + "/" + img.name).c_str(),
                BM_EngineDeflate, &img, &codec);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Register();
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
