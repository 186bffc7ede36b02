// tiled_bench.cpp - MB/s of whole rows read from a tiled image beside the same image in strips,
// the memory a reading handle holds while it streams the rows, and each tile read on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pavrot.h"
#include "pavrot_ops.h"
#include "tif_libframe.h"

namespace {

// Both sides that main registers are multiples of this, so the tiles cover the image exactly: 4 x
// 4 of them at 1024, 16 x 16 at 4096.
constexpr uint32_t kTile = 256;

// Overwrites bytes in place, low byte first; f must already reach past at + 1, so callers size the
// vector beforehand.
void Put16(std::vector<uint8_t> &f, uint32_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t> &f, uint32_t at, uint32_t v) {
    Put16(f, at, v & 0xFFFF);
    Put16(f, at + 2, v >> 16);
}

// Depends on the position alone, so tiles and strips hold the same image. The sum is cut to 8
// bits: at (100, 0), 300 ^ 6 is 298, stored as 42.
uint8_t Pixel(uint32_t x, uint32_t y) {
    return static_cast<uint8_t>((x * 3 + y * 5) ^ (x >> 4));
}

// A little-endian 8-bit gray file: the image in blocks (tiles of kTile x
// kTile, or strips of 8 KB), their arrays, then one directory.
std::vector<uint8_t> MakeFile(uint32_t side, bool tiled) {
    struct Block {
        uint32_t x, y, w, h; // in pixels; w is the stored row width
    };
    std::vector<Block> blocks;
    // 8 rows at side 1024, 2 at 4096. The side must not exceed 8192: beyond that this is 0 and the
    // strip loop below would not advance.
    const uint32_t strip_rows = 8192 / side;
    if (tiled) {
        for (uint32_t y = 0; y < side; y += kTile)
            for (uint32_t x = 0; x < side; x += kTile)
                blocks.push_back({x, y, kTile, kTile});
    } else {
        for (uint32_t y = 0; y < side; y += strip_rows)
            blocks.push_back({0, y, side, strip_rows});
    }
    // Room for the header. Its last four bytes, the directory's offset, are filled in once
    // everything before the directory has been laid down.
    std::vector<uint8_t> f(8);
    f[0] = f[1] = 'I';
    Put16(f, 2, 42);
    std::vector<uint32_t> offsets, counts;
    for (const Block &b : blocks) {
        // Taken before the block's pixels are appended, so it is where the block starts; the first
        // is 8, just after the header.
        offsets.push_back(static_cast<uint32_t>(f.size()));
        for (uint32_t y = b.y; y < b.y + b.h; ++y)
            for (uint32_t x = b.x; x < b.x + b.w; ++x)
                f.push_back(Pixel(x, y));
        counts.push_back(b.w * b.h);
    }
    // The n offsets come first, then the n counts, which therefore start at arrays + 4 * n. The
    // entries point here, which needs n above 1: TIFF keeps a single 32-bit value in the entry
    // itself.
    const auto arrays = static_cast<uint32_t>(f.size());
    for (uint32_t v : offsets)
        for (int i = 0; i < 4; ++i)
            f.push_back(static_cast<uint8_t>(v >> (8 * i)));
    for (uint32_t v : counts)
        for (int i = 0; i < 4; ++i)
            f.push_back(static_cast<uint8_t>(v >> (8 * i)));
    const auto n = static_cast<uint32_t>(blocks.size());
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    std::vector<Entry> entries = {
        {256, 3, 1, side}, {257, 3, 1, side}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1}};
    if (tiled) {
        entries.push_back({322, 3, 1, kTile});
        entries.push_back({323, 3, 1, kTile});
        entries.push_back({324, 4, n, arrays});
        entries.push_back({325, 4, n, arrays + 4 * n});
    } else {
        // TIFF wants entries in ascending tag order, so 273 goes in after the five common ones,
        // and the rest follow at the end.
        entries.insert(entries.begin() + 5, {273, 4, n, arrays});
        entries.push_back({278, 3, 1, strip_rows});
        entries.push_back({279, 4, n, arrays + 4 * n});
    }
    const auto dir = static_cast<uint32_t>(f.size());
    Put32(f, 4, dir);
    // A 2-byte entry count, 12 bytes per entry and a 4-byte link to the next directory; resize
    // zeroes the link, which marks this directory as the last. Nine entries for tiles take 114
    // bytes.
    f.resize(f.size() + 2 + 12 * entries.size() + 4);
    Put16(f, dir, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const uint32_t at = dir + 2 + 12 * static_cast<uint32_t>(i);
        Put16(f, at, entries[i].tag);
        Put16(f, at + 2, entries[i].type);
        Put32(f, at + 4, entries[i].count);
        // Low byte first also suits the 16-bit entries: their value lands in the first two bytes
        // of the field, where TIFF expects it.
        Put32(f, at + 8, entries[i].value);
    }
    return f;
}

const std::string &ScratchDir() {
    static const std::string dir =
        bench::NewScratchDir(std::filesystem::temp_directory_path(), "pavrot-tiled-bench");
    return dir;
}

std::string FileFor(uint32_t side, bool tiled) {
    const std::string path =
        ScratchDir() + "/" + std::to_string(side) + (tiled ? "-tiles.tif" : "-strips.tif");
    // The library may call a benchmark several times while it settles the iteration count, so the
    // file is built once per side and layout, outside the timed loop.
    if (!std::filesystem::exists(path)) {
        const std::vector<uint8_t> bytes = MakeFile(side, tiled);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    return path;
}

// Every row of the image; held_KB is the most far-heap memory the handle
// held at once (raw buffer, codec state and, for tiles, the band buffer).
void BM_ReadRows(benchmark::State &state) {
    const auto side = static_cast<uint32_t>(state.range(0));
    const bool tiled = state.range(1) != 0;
    const std::string path = FileFor(side, tiled);
    std::vector<uint8_t> row(side);
    int64_t held = 0;
    // Opening and closing are inside the timed loop, so the cost of reading the directory is part
    // of the MB/s.
    for (auto _ : state) {
        FarResetPeakBytes();
        const int64_t before = FarPeakBytes();
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        if (tif == nullptr) {
            state.SkipWithError("open failed");
            return;
        }
        for (uint32_t y = 0; y < side; ++y) {
            if (TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(y), 0) != 1) {
                state.SkipWithError("row failed");
                // Leaves the row loop only, so the handle is still closed below.
                break;
            }
            benchmark::DoNotOptimize(row.data());
        }
        // Read before the close, so nothing the close does can count; the last iteration's figure
        // is the one reported.
        held = FarPeakBytes() - before;
        TIFFClose(tif);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * side * side);
    state.counters["held_KB"] = static_cast<double>(held) / 1024;
    state.SetLabel(tiled ? "256x256 tiles" : "8 KB strips");
}

// Every tile of the tiled image on its own, as dask chunks ask for them,
// each on a handle of its own: decoded alone by TIFFReadBlock, or (the way
// before it) with the rows of its row of tiles, from which the tile's
// columns would be cut.
void BM_EachTile(benchmark::State &state) {
    const auto side = static_cast<uint32_t>(state.range(0));
    const bool alone = state.range(1) != 0;
    const std::string path = FileFor(side, true);
    const uint32_t across = side / kTile;
    std::vector<uint8_t> tile(size_t{kTile} * kTile);
    std::vector<uint8_t> band(size_t{kTile} * side);
    for (auto _ : state) {
        for (uint32_t t = 0; t < across * across; ++t) {
            TIFF *tif = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
            if (tif == nullptr) {
                state.SkipWithError("open failed");
                return;
            }
            const int16_t ok =
                alone ? TIFFReadBlock(tif, tile.data(), tile.size(), t)
                      : TIFFReadRows(tif, band.data(), band.size(), t / across * kTile, kTile, 0);
            TIFFClose(tif);
            if (ok != 1) {
                state.SkipWithError("tile failed");
                return;
            }
            benchmark::DoNotOptimize(alone ? tile.data() : band.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * side * side);
    state.SetLabel(alone ? "each tile alone" : "each tile by its row of tiles");
}

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("BM_Memcpy", bench::MemcpyRows)->Arg(1024)->Arg(4096);
    benchmark::RegisterBenchmark("BM_ReadRows", BM_ReadRows)
        ->ArgsProduct({{1024, 4096}, {0, 1}})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_EachTile", BM_EachTile)
        ->ArgsProduct({{1024, 4096}, {1, 0}})
        ->Unit(benchmark::kMillisecond);
    return bench::RunBenchmarks(argc, argv, ScratchDir());
}
