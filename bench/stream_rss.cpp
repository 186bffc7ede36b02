// stream_rss.cpp - the peak resident memory of a process that reads every row of an image
// stored as one strip, per codec, beside that of a process that does nothing: streaming a
// strip through the raw buffer's window must take no memory that grows with the strip; and
// that of the process that wrote the image row by row, which must stay within 1 MB of it.
//
//   pavrot_stream_rss [SIDE [LIMIT_KB]]   one image of SIDE x SIDE per codec (default 1024);
//                                         fails when a reader's peak exceeds the empty
//                                         process's by more than LIMIT_KB (default 2048), or
//                                         a writer's by more than 1024 KB
// Each image is written, and each is read, by a process of its own (this program, run again
// with "write" or "read"), so that no other work weighs on the figure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "pavrot.h"
#include "single_strip.h"

namespace {

// The process's peak resident set (VmHWM) in KB, or -1.
long PeakKb() {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return kb;
}

// Runs this program with the arguments and returns the number it prints, or -1; a second
// number it prints goes to *second.
long RunSelf(const std::string &args, long *second = nullptr) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    FILE *p = popen(("'" + self + "' " + args).c_str(), "r");
    if (p == nullptr) return -1;
    long value = -1, other = -1;
    if (std::fscanf(p, "%ld", &value) != 1) value = -1;
    if (second != nullptr && std::fscanf(p, "%ld", &other) != 1) other = -1;
    if (second != nullptr) *second = other;
    return pclose(p) == 0 ? value : -1;
}

int Write(const char *path, const char *codec_name, uint32_t side) {
    for (const bench::Codec &c : bench::kCodecs)
        if (std::strcmp(c.name, codec_name) == 0) {
            if (!bench::WriteImage(path, c, side, bench::SingleStripRows(c, side))) return 1;
            // The largest strip, to show it does not fit the raw buffer.
            TIFF *tif = TIFFOpen(path, "r");
            if (tif == nullptr) return 1;
            uint32_t largest = 0;
            for (uint32_t s = 0; s < tif->dir.strip_count; s++)
                if (tif->dir.strip_byte_counts[s] > largest)
                    largest = tif->dir.strip_byte_counts[s];
            TIFFClose(tif);
            // The peak so far is the writing's: reading the directory back adds little.
            std::printf("%u %ld\n", largest, PeakKb());
            return 0;
        }
    return 1;
}

// Reads every row and checks each against the image; prints the peak.
int Read(const char *path, const char *codec_name, uint32_t side) {
    const bench::Codec *codec = nullptr;
    for (const bench::Codec &c : bench::kCodecs)
        if (std::strcmp(c.name, codec_name) == 0) codec = &c;
    if (codec == nullptr) return 1;
    TIFF *tif = TIFFOpen(path, "r");
    if (tif == nullptr) return 1;
    std::vector<uint8_t> row(bench::RowBytes(*codec, side)), want;
    bool ok = true;
    for (uint32_t y = 0; y < side && ok; y++) {
        ok = TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(y), 0) == 1;
        bench::MakeRow(*codec, side, y, want);
        ok = ok && row == want;
    }
    TIFFClose(tif);
    if (!ok) return 1;
    std::printf("%ld\n", PeakKb());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "empty") == 0) {
        std::printf("%ld\n", PeakKb());
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "write") == 0)
        return Write(argv[2], argv[3], static_cast<uint32_t>(std::atol(argv[4])));
    if (argc == 5 && std::strcmp(argv[1], "read") == 0)
        return Read(argv[2], argv[3], static_cast<uint32_t>(std::atol(argv[4])));

    const uint32_t side = argc > 1 ? static_cast<uint32_t>(std::atol(argv[1])) : 1024;
    const long limit_kb = argc > 2 ? std::atol(argv[2]) : 2048;
    if (side == 0 || side > 65535) {
        std::fprintf(stderr, "usage: %s [SIDE [LIMIT_KB]]\n", argv[0]);
        return 2;
    }
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pavrot-stream-rss-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const long empty = RunSelf("empty");
    std::printf("peak resident memory reading a %ux%u image stored as one strip\n", side, side);
    std::printf("%-14s %12s %12s %12s %16s\n", "codec", "strip KB", "peak KB", "over empty",
                "writer over empty");
    std::printf("%-14s %12s %12ld %12s\n", "(empty)", "", empty, "");
    int failures = empty < 0 ? 1 : 0;
    for (const bench::Codec &c : bench::kCodecs) {
        const std::string path = (dir / (std::string(c.name) + ".tif")).string();
        const std::string args = "'" + path + "' " + c.name + " " + std::to_string(side);
        long writer = -1;
        const long strip = RunSelf("write " + args, &writer);
        const long peak = strip < 0 ? -1 : RunSelf("read " + args);
        const bool within = peak >= 0 && empty >= 0 && peak - empty <= limit_kb && writer >= 0 &&
                            writer - empty <= 1024;
        if (!within) failures++;
        std::printf("%-14s %12.0f %12ld %12ld %16ld%s\n", c.name, static_cast<double>(strip) / 1024,
                    peak, peak - empty, writer - empty,
                    within ? "" : "  beyond the limit, or failed");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::printf("limit: %ld KB over the empty process reading, 1024 KB writing\n", limit_kb);
    return failures == 0 ? 0 : 1;
}
