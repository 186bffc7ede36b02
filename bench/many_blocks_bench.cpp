// many_blocks_bench.cpp - a 100000 x 100000 BigTIFF directory of 152,881 tiles of 256 x 256 in a
// memory file: opening it on a wide handle (its arrays read into their pieces) beside memcpy of
// the arrays' bytes, with the far-heap memory the open handle holds, and a row of tiles read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"
#include "tif_libframe.h"

namespace {

constexpr uint32_t kSide = 100000, kTile = 256;
// Rounded up: 100000 / 256 gives 391 tiles, the last of which has only 160 columns inside the
// image.
constexpr uint32_t kAcross = (kSide + kTile - 1) / kTile;
constexpr uint32_t kTiles = kAcross * kAcross;
const char *const kName = "many-blocks-bench.tif";
// Where the one stored tile, that every tile points at, and the arrays lie.
constexpr uint64_t kTileAt = 4096, kOffsetsAt = kTileAt + kTile * kTile;
constexpr uint64_t kCountsAt = kOffsetsAt + uint64_t{kTiles} * 8;

void Put(uint64_t at, const std::vector<uint8_t> &bytes) {
    MemFileWrite(kName, at, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Appends the low width bytes of v, lowest first, to match the II header: 43 in two bytes becomes
// 43, 0.
void Number(std::vector<uint8_t> &out, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The file, laid out once: a little-endian BigTIFF header, one directory,
// one uncompressed tile and the two LONG8 arrays.
bool MakeFile() {
    static bool made = false;
    if (made) return true;
    if (MemFileCreate(kName, nullptr, 0) != 1) return false;
    std::vector<uint8_t> head = {'I', 'I'};
    Number(head, 43, 2);
    Number(head, 8, 2);
    Number(head, 0, 2);
    // The directory's offset, directly behind the 16-byte header.
    Number(head, 16, 8);
    struct Entry {
        uint16_t tag, type;
        uint64_t count, value;
    } entries[] = {
        {TIFFTAG_IMAGEWIDTH, 4, 1, kSide},
        {TIFFTAG_IMAGELENGTH, 4, 1, kSide},
        {TIFFTAG_BITSPERSAMPLE, 3, 1, 8},
        {TIFFTAG_COMPRESSION, 3, 1, 1},
        {TIFFTAG_PHOTOMETRICINTERPRETATION, 3, 1, 1},
        {TIFFTAG_TILEWIDTH, 3, 1, kTile},
        {TIFFTAG_TILELENGTH, 3, 1, kTile},
        {TIFFTAG_TILEOFFSETS, 16, kTiles, kOffsetsAt},
        {TIFFTAG_TILEBYTECOUNTS, 16, kTiles, kCountsAt},
    };
    Number(head, sizeof entries / sizeof entries[0], 8);
    for (const Entry &e : entries) {
        Number(head, e.tag, 2);
        Number(head, e.type, 2);
        Number(head, e.count, 8);
        // The value field is eight bytes wide. Lowest byte first, a SHORT or LONG lands at its
        // start with zeros behind, so one call serves inline values and array offsets alike.
        Number(head, e.value, 8);
    }
    Number(head, 0, 8);
    // 16 bytes of header, 8 of entry count, nine entries of 20 and 8 for the next directory make
    // 212, which must stay below kTileAt.
    Put(0, head);
    std::vector<uint8_t> tile(kTile * kTile);
    // A pixel is its row plus its column within the tile, modulo 256; BM_ReadTileRow checks
    // against this.
    for (uint32_t i = 0; i < tile.size(); ++i)
        tile[i] = static_cast<uint8_t>(i / kTile + i % kTile);
    Put(kTileAt, tile);
    std::vector<uint8_t> offsets, counts;
    for (uint32_t i = 0; i < kTiles; ++i) {
        Number(offsets, kTileAt, 8);
        Number(counts, tile.size(), 8);
    }
    Put(kOffsetsAt, offsets);
    Put(kCountsAt, counts);
    made = true;
    return true;
}

void BM_Open(benchmark::State &state) {
    if (!MakeFile()) {
        state.SkipWithError("could not lay out the file");
        return;
    }
    int64_t held = 0;
    for (auto _ : state) {
        FarResetPeakBytes();
        const int64_t before = FarPeakBytes();
        TIFF *tif = TIFFOpenWith(kName, "r", PAVROT_OPEN_WIDE);
        if (tif == nullptr || tif->dir.strip_count != kTiles) {
            state.SkipWithError("could not open the directory");
            TIFFClose(tif);
            return;
        }
        // How far the peak reading rose across the open, taken before the close. The last
        // iteration's figure is the one reported.
        held = FarPeakBytes() - before;
        TIFFClose(tif);
    }
    // Sixteen bytes a tile, an 8-byte offset and an 8-byte count, the same amount BM_MemcpyArrays
    // copies, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles * 16);
    state.counters["tiles"] = kTiles;
    state.counters["held_KB"] = static_cast<double>(held) / 1024;
}

void BM_MemcpyArrays(benchmark::State &state) {
    std::vector<uint8_t> src(size_t{kTiles} * 16, 3), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTiles * 16);
}

// One row of tiles (256 rows of 100000 pixels, 391 tiles) through
// TIFFReadRows, at the top and at the bottom of the image.
void BM_ReadTileRow(benchmark::State &state) {
    if (!MakeFile()) {
        state.SkipWithError("could not lay out the file");
        return;
    }
    TIFF *tif = TIFFOpenWith(kName, "r", PAVROT_OPEN_WIDE);
    if (tif == nullptr) {
        state.SkipWithError("could not open the directory");
        return;
    }
    const uint32_t row = static_cast<uint32_t>(state.range(0)) * kTile;
    // The bottom row of tiles is cut short: tile row 390 starts at row 99840 and leaves 160 rows,
    // not 256.
    const uint32_t rows = kSide - row < kTile ? kSide - row : kTile;
    std::vector<uint8_t> band(size_t{kSide} * rows);
    bool ok = true;
    for (auto _ : state) {
        ok &= TIFFReadRows(tif, band.data(), band.size(), row, rows, 0) == 1;
        benchmark::DoNotOptimize(band.data());
    }
    TIFFClose(tif);
    // Row 0, column 1 must hold 1 and row 5, column 7 must hold 12. This suits both arguments, as
    // the band starts on a tile boundary.
    if (!ok || band[1] != 1 || band[size_t{kSide} * 5 + 7] != 12)
        state.SkipWithError("rows did not decode to the tile");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * rows);
}

void BM_MemcpyTileRow(benchmark::State &state) {
    std::vector<uint8_t> src(size_t{kSide} * kTile, 5), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kTile);
}

} // namespace

BENCHMARK(BM_MemcpyArrays)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyTileRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTileRow)
    ->Arg(0)
    ->Arg(kAcross - 1)
    ->ArgName("tile_row")
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Removed only after all benchmarks have run, because MakeFile lays the file out once and
    // would not do so again.
    MemFileRemove(kName);
    return 0;
}
