// failing_disk_test.cpp - writes that fall short: every write call of each writing scenario
// made one byte short in turn, the writer killed at each of its writes (whole or torn), a device
// that is always full, a small tmpfs that fills up, and the syncs of a durable handle.
#include <gtest/gtest.h>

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

#include "file_trace.h"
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
    uint16_t orientation = 0; // 0: not set
    bool kept_fields = false; // GeoTIFF keys and an ICC profile beside the image
};

const uint16_t kGeoKeys[] = {1, 1, 0, 1, 1024, 0, 1, 2};

std::vector<uint8_t> IccProfile() {
    std::vector<uint8_t> icc(3000);
    for (size_t i = 0; i < icc.size(); ++i)
        icc[i] = static_cast<uint8_t>(i * 7);
    return icc;
}

// Fields kept beyond the record survive an update whole, or the update
// did not happen: never a part of them.
bool KeptFieldsWhole(TIFF *tif) {
    uint32_t count = 0;
    const void *keys = nullptr;
    if (TIFFGetField(tif, 34735, &count, &keys) != 1 || count != 8 ||
        std::memcmp(keys, kGeoKeys, sizeof kGeoKeys) != 0)
        return false;
    const std::vector<uint8_t> icc = IccProfile();
    std::vector<uint8_t> held(icc.size() + 1);
    return TIFFCopyKeptField(tif, 34675, 0, held.data(), static_cast<uint32_t>(held.size())) ==
               icc.size() &&
           std::equal(icc.begin(), icc.end(), held.begin());
}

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
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, im.rows_per_strip) == 1 &&
           (im.orientation == 0 || TIFFSetField(tif, TIFFTAG_ORIENTATION, im.orientation) == 1) &&
           (!im.kept_fields ||
            (TIFFSetField(tif, 34735, uint32_t{8}, kGeoKeys) == 1 &&
             TIFFSetField(tif, 34675, uint32_t{3000}, IccProfile().data()) == 1));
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
const Image kRgbPackBitsTurned{9, 7, 8, 3, 1, COMPRESSION_PACKBITS, 1, 3, 2, 1};
const Image kGeoGray{12, 5, 8, 1, 1, COMPRESSION_LZW, 1, 2, 5, 0, true};

constexpr const char *kArtist = "someone who signs the image";

uint16_t OrientationOf(TIFF *tif) {
    uint16_t v = 0;
    return TIFFGetField(tif, TIFFTAG_ORIENTATION, &v) == 1 ? v : 0;
}

std::string ArtistOf(TIFF *tif) {
    char *s = nullptr;
    return TIFFGetField(tif, TIFFTAG_ARTIST, &s) == 1 && s != nullptr ? s : "";
}
// A way of changing a file, the images it must hold when all went well, and
// those a reader may find in it.
struct Scenario {
    const char *name;
    const char *mode;
    std::vector<Image> before; // written to the file first, without faults
    std::function<bool(TIFF *)> change;
    std::vector<Image> images; // what the file may hold, old and new
    // For an update: true when the directory holds the field as it was or
    // as the update made it, and nothing in between.
    std::function<bool(TIFF *)> field_ok = nullptr;
    // PAVROT_OPEN_BIGTIFF: the file, and the one it starts from, are BigTIFF.
    uint32_t open_flags = 0;
};

// By name: the test's printer would otherwise show the struct's bytes,
// padding and all.
void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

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
    // A field new to the directory: the copy at the end is larger.
    {"UpdateAFieldGrowing",
     "r+",
     {kRgbPackBits},
     [](TIFF *t) { return TIFFSetField(t, TIFFTAG_ARTIST, kArtist) == 1; },
     {kRgbPackBits},
     [](TIFF *t) { return ArtistOf(t).empty() || ArtistOf(t) == kArtist; }},
    // A field the directory has, changed: the copy has the same size.
    {"UpdateAFieldSameSize",
     "r+",
     {kRgbPackBitsTurned},
     [](TIFF *t) { return TIFFSetField(t, TIFFTAG_ORIENTATION, 3) == 1; },
     {kRgbPackBitsTurned},
     [](TIFF *t) { return OrientationOf(t) == 1 || OrientationOf(t) == 3; }},
    // A directory with fields beyond the record: they are written again
    // with the update, and a crash at any write leaves them whole.
    {"UpdateAFieldKeepingTheOthers",
     "r+",
     {kGeoGray},
     [](TIFF *t) { return TIFFSetField(t, TIFFTAG_ARTIST, kArtist) == 1; },
     {kGeoGray},
     [](TIFF *t) { return (ArtistOf(t).empty() || ArtistOf(t) == kArtist) && KeptFieldsWhole(t); }},
    // The same ways in a BigTIFF file, whose links are 8 bytes.
    {"BigScanlinesLzw",
     "w",
     {},
     [](TIFF *t) { return WriteScanlines(t, kGrayLzw); },
     {kGrayLzw},
     nullptr,
     PAVROT_OPEN_BIGTIFF},
    {"BigTwoDirectories",
     "w",
     {},
     [](TIFF *t) {
         return WriteScanlines(t, kRgbPackBits) && TIFFWriteDirectory(t) == 1 &&
                WriteScanlines(t, kPlanarNone);
     },
     {kRgbPackBits, kPlanarNone},
     nullptr,
     PAVROT_OPEN_BIGTIFF},
    {"BigAppendAnImage",
     "a",
     {kGrayLzw},
     [](TIFF *t) { return WriteScanlines(t, kRgbPackBits); },
     {kGrayLzw, kRgbPackBits},
     nullptr,
     PAVROT_OPEN_BIGTIFF},
    {"BigUpdateAFieldKeepingTheOthers",
     "r+",
     {kGeoGray},
     [](TIFF *t) { return TIFFSetField(t, TIFFTAG_ARTIST, kArtist) == 1; },
     {kGeoGray},
     [](TIFF *t) { return (ArtistOf(t).empty() || ArtistOf(t) == kArtist) && KeptFieldsWhole(t); },
     PAVROT_OPEN_BIGTIFF},
};

// The flags a scenario's handle opens with: "r+" of a BigTIFF file takes
// none, the file being what it is.
uint32_t FlagsOf(const Scenario &sc) {
    return std::string(sc.mode) == "r+" ? 0 : sc.open_flags;
}

// The bytes of a file holding the images, one directory each.
Bytes FileWith(const std::vector<Image> &images, uint32_t flags = 0) {
    const char *name = "failing-disk-before";
    EXPECT_EQ(MemFileCreate(name, nullptr, 0), 1);
    TIFF *tif = TIFFOpenWith(name, "w", flags);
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
        TIFF *tif = TIFFOpenWith(kName, sc.mode, FlagsOf(sc));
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
    const Bytes start = FileWith(sc.before, sc.open_flags);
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

// The directories along the file's chain, which must be the first of the
// scenario's images in order, each read back whole and exactly: a linked
// directory that does not read, or reads as other pixels, is a failure.
// Returns how many there are, or -1 when the file does not open (with a
// message).
int ImagesOnTheChain(const char *name, const Scenario &sc, const std::string &context) {
    ReportCollector reports;
    TIFF *tif = TIFFOpen(name, "r");
    if (tif == nullptr) {
        EXPECT_FALSE(reports.errors().empty()) << context << ": the file does not open, silently";
        return -1;
    }
    EXPECT_EQ(tif->header.version, (sc.open_flags & PAVROT_OPEN_BIGTIFF) ? 43 : 42) << context;
    int n = 0;
    do {
        if (static_cast<size_t>(n) == sc.images.size()) {
            ADD_FAILURE() << context << ": directory " << n << " was never written";
            break;
        }
        const Image &im = sc.images[static_cast<size_t>(n)];
        const TIFFDirectory *td = &tif->dir;
        if (im.width != td->image_width || im.length != td->image_length ||
            im.samples != td->samples_per_pixel || im.planar != td->planar_config) {
            ADD_FAILURE() << context << ": directory " << n << " is not the image written there";
            break;
        }
        std::vector<Bytes> got;
        for (uint32_t i = 0; i < uint32_t{Planes(im)} * im.length; ++i) {
            Bytes row(static_cast<size_t>(tif->scanline_size));
            if (TIFFReadScanline(tif, row.data(), static_cast<uint16_t>(i % im.length),
                                 static_cast<uint16_t>(i / im.length)) != 1)
                break;
            got.push_back(row);
        }
        EXPECT_TRUE(got == Rows(im)) << context << ": directory " << n << " does not read back";
        if (sc.field_ok) {
            EXPECT_TRUE(sc.field_ok(tif)) << context << ": directory " << n;
        }
        n++;
    } while (TIFFReadDirectory(tif) == 1);
    // The end of a chain is silent: anything reported is a directory that
    // is linked and does not read.
    EXPECT_TRUE(reports.errors().empty()) << context << "\n" << reports.dump();
    TIFFClose(tif);
    return n;
}

// The writer killed at each of its writes in turn, the write itself lost
// whole or torn in half: the file keeps every image it held and gains the
// new ones one at a time, each only once it reads back whole.  A new file
// may hold none, and then it does not open, with a message.
TEST_P(FailingDisk, ACrashAtAnyWriteLosesNothingTheFileHeld) {
    const Scenario &sc = GetParam();
    const Bytes start = FileWith(sc.before, sc.open_flags);
    for (FileFaultKind kind : {FILE_FAULT_CRASH, FILE_FAULT_TORN}) {
        int held = static_cast<int>(sc.before.size());
        bool struck = true;
        int32_t k = 1;
        for (; struck; ++k) {
            EXPECT_EQ(MemFileCreate(kName, start.data(), static_cast<uint32_t>(start.size())), 1);
            {
                ReportCollector reports; // what the dying writer says is not looked at
                SetFileFault(k, kind);
                TIFF *tif = TIFFOpenWith(kName, sc.mode, FlagsOf(sc));
                if (tif != nullptr) sc.change(tif);
                TIFFClose(tif);
                struck = FileFaultPending() == 0;
                ClearFaults();
            }
            const std::string context = std::string(sc.name) +
                                        (kind == FILE_FAULT_TORN ? ", torn" : ", killed") +
                                        " at write " + std::to_string(k);
            const int found = ImagesOnTheChain(kName, sc, context);
            if (found < 0) {
                EXPECT_TRUE(std::string(sc.mode) == "w" && held == 0)
                    << context << ": the file no longer opens";
                continue;
            }
            EXPECT_GE(found, held) << context << ": an image linked before is gone";
            held = found;
            if (!struck) {
                EXPECT_EQ(found, static_cast<int>(sc.images.size())) << context;
            }
        }
        EXPECT_GT(k, 3) << "the scenario made almost no writes";
    }
}

// A durable handle syncs right before each write that links a directory
// (the header's first offset, 8 bytes at 0, or a directory's link, 4
// bytes; in a BigTIFF file the header's last 8 bytes, or a link of 8) and
// right after it; without the flag the same bytes go to the
// file in the same writes, and nothing is synced.
TEST_P(FailingDisk, ADurableWriterSyncsBeforeAndAfterEachLink) {
    const Scenario &sc = GetParam();
    const Bytes start = FileWith(sc.before, sc.open_flags);
    const size_t directories =
        std::string(sc.mode) == "r+" ? 1 : sc.images.size() - sc.before.size();
    std::vector<FileStep> steps[2];
    Bytes written[2];
    for (uint32_t flags : {0u, PAVROT_OPEN_DURABLE}) {
        std::vector<FileStep> &trace = steps[flags];
        ReportCollector reports;
        ASSERT_EQ(MemFileCreate(kName, start.data(), static_cast<uint32_t>(start.size())), 1);
        FileTraceRecording recording(trace);
        TIFF *tif = TIFFOpenWith(kName, sc.mode, flags | FlagsOf(sc));
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_TRUE(sc.change(tif));
        EXPECT_EQ(TIFFFlush(tif), 1);
        TIFFClose(tif);
        recording.Stop();
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
        uint32_t size = 0;
        const uint8_t *bytes = MemFileContents(kName, &size);
        written[flags].assign(bytes, bytes + size);
    }
    EXPECT_EQ(written[0], written[1]);
    size_t writes[2] = {0, 0};
    for (int flags : {0, 1})
        for (const FileStep &step : steps[flags])
            if (step.event == FILE_EVENT_WRITE) writes[flags]++;
    EXPECT_EQ(writes[0], writes[1]);
    for (const FileStep &step : steps[0])
        EXPECT_EQ(step.event, FILE_EVENT_WRITE) << "a sync without the flag";
    // The syncs go in pairs, one before and one after a single write, the
    // link; the flush adds one at the end.
    const std::vector<FileStep> &durable = steps[1];
    std::vector<size_t> syncs;
    for (size_t i = 0; i < durable.size(); ++i)
        if (durable[i].event != FILE_EVENT_WRITE) syncs.push_back(i);
    ASSERT_EQ(syncs.size(), 2 * directories + 1);
    EXPECT_EQ(syncs.back(), durable.size() - 1) << "the flush's sync is not the last step";
    for (size_t p = 0; p + 1 < syncs.size(); p += 2) {
        ASSERT_EQ(syncs[p + 1], syncs[p] + 2) << "not one write between the syncs of pair " << p;
        const FileStep &link = durable[syncs[p] + 1];
        if (sc.open_flags & PAVROT_OPEN_BIGTIFF)
            EXPECT_TRUE(link.count == 8 && (link.offset == 8 || link.offset > 16))
                << "a write of " << link.count << " bytes at " << link.offset << " between syncs";
        else
            EXPECT_TRUE((link.offset == 0 && link.count == 8) || link.count == 4)
                << "a write of " << link.count << " bytes at " << link.offset << " between syncs";
    }
}

// A sync that fails before the link leaves the file as it was, and the
// directory can be written again; one that fails after the link leaves the
// directory linked, and the handle on the next image.  Both say so.
TEST(DurableWriter, AFailedSyncIsReportedAndLeavesAWholeChain) {
    const char *name = "durable.tif";
    struct Case {
        int32_t sync;        // which sync fails
        size_t images_after; // directories on the chain after the failed call
        bool written_again;  // whether a second TIFFWriteDirectory adds the image
    };
    const Case cases[] = {{1, 1, true}, {2, 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE("sync " + std::to_string(c.sync) + " fails");
        ReportCollector reports;
        const Bytes start = FileWith({kGrayLzw});
        ASSERT_EQ(MemFileCreate(name, start.data(), static_cast<uint32_t>(start.size())), 1);
        TIFF *tif = TIFFOpenWith(name, "a", PAVROT_OPEN_DURABLE);
        ASSERT_NE(tif, nullptr);
        ASSERT_TRUE(WriteScanlines(tif, kRgbPackBits));
        SetFileFault(c.sync, FILE_FAULT_SYNC);
        EXPECT_EQ(TIFFWriteDirectory(tif), 0);
        ClearFaults();
        EXPECT_TRUE(reports.has(name, "Error syncing the file to the disk")) << reports.dump();
        Scenario chain{"", "r", {}, nullptr, {kGrayLzw, kRgbPackBits}};
        EXPECT_EQ(ImagesOnTheChain(name, chain, "after the failed sync"),
                  static_cast<int>(c.images_after));
        EXPECT_EQ((tif->flags & TIFF_DIRTY_DIR) != 0, c.written_again);
        if (c.written_again) {
            // The retry goes to the end of the file, behind the unlinked copy.
            EXPECT_EQ(TIFFWriteDirectory(tif), 1) << reports.dump();
            EXPECT_EQ(ImagesOnTheChain(name, chain, "written again"), 2);
        }
        TIFFClose(tif);
        EXPECT_EQ(ImagesOnTheChain(name, chain, "closed"), 2);
        MemFileRemove(name);
    }
}

// A file the open creates has its folder synced once, with the first
// directory; one that existed does not.
TEST(DurableWriter, ACreatedFileHasItsFolderSynced) {
    TempDir tmp;
    const std::string path = tmp.path("new.tif");
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "the file exists" : "a new file");
        std::vector<FileStep> trace;
        ReportCollector reports;
        FileTraceRecording recording(trace);
        TIFF *tif = TIFFOpenWith(path.c_str(), "w", PAVROT_OPEN_DURABLE);
        ASSERT_NE(tif, nullptr);
        EXPECT_TRUE(WriteScanlines(tif, kGrayLzw));
        EXPECT_EQ(TIFFWriteDirectory(tif), 1);
        EXPECT_EQ(TIFFFlush(tif), 1);
        TIFFClose(tif);
        ClearFaults();
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
        size_t folder_syncs = 0;
        for (size_t i = 0; i < trace.size(); ++i) {
            if (trace[i].event != FILE_EVENT_SYNC_FOLDER) continue;
            folder_syncs++;
            // Behind the header's link and the file's sync after it.
            ASSERT_GE(i, 2u);
            EXPECT_EQ(trace[i - 1].event, FILE_EVENT_SYNC);
            EXPECT_EQ(trace[i - 2].event, FILE_EVENT_WRITE);
            EXPECT_EQ(trace[i - 2].offset, 0);
            EXPECT_EQ(trace[i - 2].count, 8);
        }
        EXPECT_EQ(folder_syncs, exists ? 0u : 1u);
        const Bytes bytes = ReadWholeFile(path);
        ASSERT_EQ(MemFileCreate("durable-copy", bytes.data(), static_cast<uint32_t>(bytes.size())),
                  1);
        Scenario chain{"", "r", {}, nullptr, {kGrayLzw}};
        EXPECT_EQ(ImagesOnTheChain("durable-copy", chain, "on disk"), 1);
        MemFileRemove("durable-copy");
    }
}

TEST(DurableWriter, AnUnknownOpenFlagIsRefused) {
    ReportCollector reports;
    EXPECT_EQ(TIFFOpenWith("durable-unknown.tif", "w", 0x80000000u), nullptr);
    EXPECT_TRUE(reports.has("(null)", "durable-unknown.tif: Unknown open flags 0x80000000"))
        << reports.dump();
    EXPECT_FALSE(FileExists("durable-unknown.tif"));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FailingDisk, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &p) {
                             return std::string(p.param.name);
                         });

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
