// failing_disk_test.cpp - writes that fall short: every write call of each writing scenario
// made one byte short in turn, a device that is always full, and a small tmpfs that fills up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "reports.h"
#include "temp_files.h"
#include "tif_core.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_strip.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Image {
    uint16_t width, length, bits, samples, planar, compression, predictor;
    uint32_t rows_per_strip;
    uint8_t seed;
};

uint32_t RowBytes(const Image &im) {
    return (uint32_t{im.width} * im.bits * (im.planar == 1 ? im.samples : 1) + 7) / 8;
}

uint16_t Planes(const Image &im) {
    return im.planar == 2 ? im.samples : 1;
}

// Every row of every plane, plane after plane; pixels that each image and
// row make different.
std::vector<Bytes> Rows(const Image &im) {
    std::vector<Bytes> rows;
    for (uint32_t p = 0; p < Planes(im); ++p)
        for (uint32_t y = 0; y < im.length; ++y) {
            Bytes row(RowBytes(im));
            for (uint32_t x = 0; x < row.size(); ++x)
                row[x] = static_cast<uint8_t>(x / 3 * 5 + y * 11 + p * 70 + im.seed);
            rows.push_back(row);
        }
    return rows;
}

bool SetFields(TIFF *tif, const Image &im) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, im.width) == 1 &&
           TIFFSetField(tif, TIFFTAG_IMAGELENGTH, im.length) == 1 &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, im.bits) == 1 &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, im.samples) == 1 &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, im.planar) == 1 &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, im.compression) == 1 &&
           TIFFSetField(tif, TIFFTAG_PREDICTOR, im.predictor) == 1 &&
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, im.rows_per_strip) == 1;
}

// All rows through the scanline writer; false at the first failure.
bool WriteScanlines(TIFF *tif, const Image &im) {
    if (!SetFields(tif, im)) return false;
    std::vector<Bytes> rows = Rows(im);
    for (size_t i = 0; i < rows.size(); ++i) {
        Bytes copy = rows[i]; // the encoder may difference the row in place
        if (TIFFWriteScanline(tif, copy.data(), static_cast<uint16_t>(i % im.length),
                              static_cast<uint16_t>(i / im.length)) != 1)
            return false;
    }
    return true;
}

// All strips through the whole-strip writers: encoded, or (uncompressed
// images only) raw.
bool WriteStrips(TIFF *tif, const Image &im, bool raw) {
    if (!SetFields(tif, im)) return false;
    std::vector<Bytes> rows = Rows(im);
    const uint32_t per_plane = (im.length + im.rows_per_strip - 1) / im.rows_per_strip;
    for (uint32_t s = 0; s < per_plane * Planes(im); ++s) {
        Bytes strip;
        const uint32_t plane = s / per_plane, first = (s % per_plane) * im.rows_per_strip;
        for (uint32_t y = first; y < im.length && y < first + im.rows_per_strip; ++y)
            strip.insert(strip.end(), rows[plane * im.length + y].begin(),
                         rows[plane * im.length + y].end());
        const auto cc = static_cast<uint16_t>(strip.size());
        const int16_t n =
            raw ? TIFFWriteRawStrip(tif, static_cast<uint16_t>(s), strip.data(), cc)
                : TIFFWriteEncodedStrip(tif, static_cast<uint16_t>(s), strip.data(), cc);
        if (n != cc) return false;
    }
    return true;
}

const Image kGrayLzw{24, 20, 8, 1, 1, COMPRESSION_LZW, 2, 8, 1};
const Image kRgbPackBits{9, 7, 8, 3, 1, COMPRESSION_PACKBITS, 1, 3, 2};
const Image kPlanarNone{10, 6, 16, 2, 2, COMPRESSION_NONE, 1, 4, 3};
const Image kRgbDeflate{30, 12, 16, 3, 1, COMPRESSION_ADOBE_DEFLATE, 2, 5, 4};

// A way of changing a file, the images it must hold when all went well, and
// those a reader may find in it.
struct Scenario {
    const char *name;
    const char *mode;
    std::vector<Image> before; // written to the file first, without faults
    std::function<bool(TIFF *)> change;
    std::vector<Image> images; // what the file may hold, old and new
};

const Scenario kScenarios[] = {
    {"ScanlinesLzw", "w", {}, [](TIFF *t) { return WriteScanlines(t, kGrayLzw); }, {kGrayLzw}},
    {"TwoDirectories",
     "w",
     {},
     [](TIFF *t) {
         return WriteScanlines(t, kRgbPackBits) && TIFFWriteDirectory(t) == 1 &&
                WriteScanlines(t, kPlanarNone);
     },
     {kRgbPackBits, kPlanarNone}},
    {"ScanlinesDeflate",
     "w",
     {},
     [](TIFF *t) { return WriteScanlines(t, kRgbDeflate); },
     {kRgbDeflate}},
    {"EncodedStripsDeflate",
     "w",
     {},
     [](TIFF *t) { return WriteStrips(t, kRgbDeflate, false); },
     {kRgbDeflate}},
    {"EncodedStrips",
     "w",
     {},
     [](TIFF *t) { return WriteStrips(t, kRgbPackBits, false); },
     {kRgbPackBits}},
    {"RawStrips",
     "w",
     {},
     [](TIFF *t) { return WriteStrips(t, kPlanarNone, true); },
     {kPlanarNone}},
    {"AppendAnImage",
     "a",
     {kGrayLzw},
     [](TIFF *t) { return WriteScanlines(t, kRgbPackBits); },
     {kGrayLzw, kRgbPackBits}},
    {"UpdateAField",
     "r+",
     {kRgbPackBits},
     [](TIFF *t) { return TIFFSetField(t, TIFFTAG_ARTIST, "someone who signs the image") == 1; },
     {kRgbPackBits}},
};

// The bytes of a file holding the images, one directory each.
Bytes FileWith(const std::vector<Image> &images) {
    const char *name = "failing-disk-before";
    EXPECT_EQ(MemFileCreate(name, nullptr, 0), 1);
    TIFF *tif = TIFFOpen(name, "w");
    for (size_t i = 0; i < images.size(); ++i) {
        EXPECT_TRUE(WriteScanlines(tif, images[i]));
        if (i + 1 < images.size()) {
            EXPECT_EQ(TIFFWriteDirectory(tif), 1);
        }
    }
    TIFFClose(tif);
    uint32_t size = 0;
    const uint8_t *bytes = MemFileContents(name, &size);
    Bytes out(bytes, bytes + size);
    MemFileRemove(name);
    return out;
}

// Every directory of the file whose rows all read must be one of the
// images, row for row: a failed write may leave less, never other pixels.
// Returns the number of such directories.
int CheckNoOtherPixels(const char *name, const std::vector<Image> &images,
                       const std::string &context) {
    TIFF *tif = TIFFOpen(name, "r");
    if (tif == nullptr) return 0;
    int whole = 0, directories = 0;
    do {
        const TIFFDirectory *td = &tif->dir;
        const Image *like = nullptr;
        for (const Image &im : images)
            if (im.width == td->image_width && im.length == td->image_length &&
                im.bits == td->bits_per_sample && im.samples == td->samples_per_pixel &&
                im.planar == td->planar_config)
                like = &im;
        std::vector<Bytes> got;
        bool read = tif->scanline_size > 0;
        const uint16_t planes = td->planar_config == 2 ? td->samples_per_pixel : 1;
        for (uint32_t i = 0; read && i < uint32_t{planes} * td->image_length; ++i) {
            Bytes row(static_cast<size_t>(tif->scanline_size));
            read = TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(i % td->image_length),
                                    static_cast<uint16_t>(i / td->image_length)) == 1;
            got.push_back(row);
        }
        if (!read) continue;
        whole++;
        if (like == nullptr) {
            ADD_FAILURE() << context << ": directory " << directories << " reads as a "
                          << td->image_width << "x" << td->image_length
                          << " image that was never written";
        } else {
            bool any = false;
            for (const Image &im : images)
                if (im.width == like->width && im.length == like->length && im.bits == like->bits &&
                    im.samples == like->samples && im.planar == like->planar && Rows(im) == got)
                    any = true;
            EXPECT_TRUE(any) << context << ": directory " << directories
                             << " reads back with other pixels";
        }
    } while (++directories < 8 && TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    return whole;
}

class FailingDisk : public ::testing::TestWithParam<Scenario> {
  protected:
    void SetUp() override { blocks_ = FarBlocksInUse(); }
    void TearDown() override {
        ClearFaults();
        MemFileRemove(kName);
        EXPECT_EQ(FarBlocksInUse(), blocks_) << "far-heap blocks left";
    }
    // Runs the scenario on a fresh copy of its starting file; true when
    // every call reported success and nothing reported an error.
    bool Run(const Scenario &sc, const Bytes &start, int32_t short_write,
             ReportCollector &reports) {
        EXPECT_EQ(MemFileCreate(kName, start.data(), static_cast<uint32_t>(start.size())), 1);
        if (short_write > 0) SetFileFault(short_write, FILE_FAULT_SHORT_WRITE);
        TIFF *tif = TIFFOpen(kName, sc.mode);
        bool ok = tif != nullptr && sc.change(tif);
        TIFFClose(tif);
        return ok && reports.errors().empty();
    }
    static constexpr const char *kName = "failing-disk.tif";

  private:
    int32_t blocks_ = 0;
};

TEST_P(FailingDisk, EachShortWriteIsReportedAndLeavesNoOtherPixels) {
    const Scenario &sc = GetParam();
    const Bytes start = FileWith(sc.before);
    {
        ReportCollector reports;
        ASSERT_TRUE(Run(sc, start, 0, reports)) << reports.dump();
        // Without faults the file holds every image of the scenario.
        EXPECT_EQ(CheckNoOtherPixels(kName, sc.images, "no fault"),
                  static_cast<int>(sc.images.size()));
    }
    int32_t n = 1;
    for (;; ++n) {
        ReportCollector reports;
        const bool ok = Run(sc, start, n, reports);
        const bool struck = FileFaultPending() == 0;
        ClearFaults();
        if (!struck) break; // the scenario makes fewer than n writes
        const std::string context = std::string(sc.name) + ", write " + std::to_string(n);
        EXPECT_FALSE(ok) << context << " fell short, and nothing said so";
        CheckNoOtherPixels(kName, sc.images, context);
    }
    EXPECT_GT(n, 2) << "the scenario made almost no writes";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FailingDisk, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &p) {
                             return std::string(p.param.name);
                         });

int OpenDescriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
    }
    return n;
}

// /dev/full reads as zeros and takes no byte: a writable open finds no TIFF
// header there and fails with a message, closing what it opened.
TEST(FullDevice, OpenFailsCleanly) {
    if (access("/dev/full", R_OK | W_OK) != 0) GTEST_SKIP() << "no writable /dev/full here";
    const int32_t blocks = FarBlocksInUse();
    const int descriptors = OpenDescriptors();
    for (const char *mode : {"w", "a", "r+"}) {
        ReportCollector reports;
        EXPECT_EQ(TIFFOpen("/dev/full", mode), nullptr) << mode;
        EXPECT_TRUE(reports.has("/dev/full", "Not a TIFF file, bad magic number 0 (0x0)"))
            << mode << "\n"
            << reports.dump();
    }
    // The raw services say why: every write fails, nothing counts as written.
    const int16_t fd = OpenFileByName("/dev/full", 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteFileBytes(fd, "II*\0", 4), -1);
    EXPECT_EQ(CloseFile(fd), 1);
    EXPECT_EQ(FarBlocksInUse(), blocks);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// A tmpfs of 16 KB fills while an image of about 40 KB is written: a write
// fails, the close reports it, and the file left never reads back as an
// image with other pixels.  Mounting needs privileges; the work happens in
// a child with a mount namespace of its own, so nothing outlives the test.
TEST(SmallTmpfs, FillingUpIsReportedAndLeavesNoOtherPixels) {
    TempDir tmp;
    const std::string mountpoint = tmp.path("mnt");
    ASSERT_EQ(mkdir(mountpoint.c_str(), 0700), 0);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 0 done, 1 failed, 2 cannot mount (the reason is in the pipe).
        close(pipefd[0]);
        auto say = [&](const std::string &text) {
            (void)!write(pipefd[1], text.data(), text.size());
        };
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountpoint.c_str(), "tmpfs", 0, "size=16k") != 0) {
            say(std::string("cannot mount a tmpfs here: ") + std::strerror(errno));
            _exit(2);
        }
        const std::string path = mountpoint + "/full.tif";
        const Image big{200, 200, 8, 1, 1, COMPRESSION_NONE, 1, 16, 9};
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "w");
        const bool wrote = tif != nullptr && WriteScanlines(tif, big);
        TIFFClose(tif);
        if (wrote && reports.errors().empty()) {
            say("an image larger than the file system was written without a report");
            _exit(1);
        }
        const std::vector<uint8_t> bytes = ReadWholeFile(path);
        EXPECT_EQ(MemFileCreate("tmpfs-copy", bytes.data(), static_cast<uint32_t>(bytes.size())),
                  1);
        CheckNoOtherPixels("tmpfs-copy", {big}, "tmpfs");
        MemFileRemove("tmpfs-copy");
        if (::testing::Test::HasFailure()) {
            say("the file left behind reads back with other pixels");
            _exit(1);
        }
        _exit(0);
    }
    close(pipefd[1]);
    char why[256] = {};
    const ssize_t got = read(pipefd[0], why, sizeof why - 1);
    close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    const std::string reason = got > 0 ? std::string(why, static_cast<size_t>(got)) : "";
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << reason;
    EXPECT_EQ(WEXITSTATUS(status), 0) << reason;
}

} // namespace
