// corpus3_test.cpp - files from the wild (the shared corpus3), each directory read as its line in
// tests/data/corpus3/expect.tsv says: to its reference rows, or refused with a known message.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"
#include "reports.h"
#include "scanlines.h"
#include "temp_files.h"
#include "tif_libframe.h"

namespace {

namespace fs = std::filesystem;

// The corpus sits beside the repository, never inside it; CI always has it.
const std::string kCorpus = PAVROT_CORPUS3_DIR;

// Set to 1 to skip these tests on a machine that lacks the corpus.
const char *const kSkipVariable = "PAVROT_SKIP_CORPUS3";

struct DirLine {
    uint32_t index = 0;
    bool has_reference = false;
    size_t reference_bytes = 0;
    int tolerance = 0; // largest difference allowed per sample
    bool expect_ok = false;
    std::string message; // for "refused": text the refusal's message holds
    std::string line;    // as written, for failure output
};

struct CorpusFile {
    std::string file;
    std::vector<DirLine> dirs;
};

std::vector<CorpusFile> LoadExpectations() {
    std::vector<CorpusFile> files;
    std::ifstream in(TestDataPath("corpus3/expect.tsv"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::istringstream fields(line);
        std::string col;
        while (std::getline(fields, col, '\t'))
            cols.push_back(col);
        cols.resize(6);
        DirLine d;
        d.line = line;
        d.index = static_cast<uint32_t>(std::stoul(cols[1]));
        d.has_reference = cols[2] != "-";
        d.reference_bytes = d.has_reference ? std::stoul(cols[2]) : 0;
        d.tolerance = std::stoi(cols[3]);
        d.expect_ok = cols[4] == "ok";
        d.message = cols[5];
        EXPECT_TRUE(cols[4] == "ok" || (cols[4] == "refused" && !d.message.empty())) << line;
        if (files.empty() || files.back().file != cols[0]) files.push_back({cols[0], {}});
        EXPECT_EQ(d.index, files.back().dirs.size()) << "directories in order: " << line;
        files.back().dirs.push_back(d);
    }
    return files;
}

bool CorpusMissing() {
    if (fs::is_directory(kCorpus + "/files")) return false;
    const char *skip = std::getenv(kSkipVariable);
    if (skip != nullptr && std::string(skip) == "1") return true;
    ADD_FAILURE() << "the corpus is missing at " << kCorpus << " (set " << kSkipVariable
                  << "=1 to skip these tests where it cannot be had)";
    return true;
}

std::vector<uint8_t> ReadGzip(const std::string &path) {
    std::vector<uint8_t> out;
    gzFile in = gzopen(path.c_str(), "rb");
    if (in == nullptr) return out;
    uint8_t chunk[1 << 16];
    int got;
    while ((got = gzread(in, chunk, sizeof chunk)) > 0)
        out.insert(out.end(), chunk, chunk + got);
    EXPECT_EQ(got, 0) << path << " is not a whole gzip stream";
    gzclose(in);
    return out;
}

// Empty when rows are the reference's first rows.size() bytes within the
// tolerance; otherwise where and how they differ.
std::string Compare(const std::vector<uint8_t> &rows, const std::vector<uint8_t> &reference,
                    int tolerance) {
    if (rows.size() > reference.size()) {
        return std::to_string(rows.size()) + " bytes read, the reference has " +
               std::to_string(reference.size());
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (std::abs(int(rows[i]) - int(reference[i])) > tolerance) {
            return "byte " + std::to_string(i) + " is " + std::to_string(rows[i]) +
                   ", the reference has " + std::to_string(reference[i]) + " (tolerance " +
                   std::to_string(tolerance) + ")";
        }
    }
    return "";
}

std::string Name(const ::testing::TestParamInfo<CorpusFile> &info) {
    std::string name;
    for (char c : info.param.file)
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

void PrintTo(const CorpusFile &f, std::ostream *os) {
    *os << f.file;
}

// What became of one directory: read completely, or the first error that
// stopped it (its opening, its directory, or one of its rows).
struct Outcome {
    bool complete = false;
    std::string error;
};

// The table's line for this outcome, to paste when a change is meant.
std::string LineFor(const std::string &file, const DirLine &d, const Outcome &o) {
    std::string size = d.has_reference ? std::to_string(d.reference_bytes) : "-";
    return file + "\t" + std::to_string(d.index) + "\t" + size + "\t" +
           std::to_string(d.tolerance) + "\t" +
           (o.complete ? std::string("ok\t") : "refused\t" + o.error);
}

std::string FirstError(const ReportCollector &reports, size_t from) {
    for (size_t i = from; i < reports.all().size(); ++i) {
        if (!reports.all()[i].warning) return reports.all()[i].message;
    }
    return "";
}

class Corpus3 : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(Corpus3, EveryDirectoryAsItsLineSays) {
    if (CorpusMissing()) {
        GTEST_SKIP() << kSkipVariable << " is set and the corpus is missing";
    }
    const CorpusFile &f = GetParam();
    ReportCollector reports;
    TIFF *tif = TIFFOpen((kCorpus + "/files/" + f.file).c_str(), "r");
    // Once the chain stops, the directories after it cannot be reached and
    // are refused with the message that stopped it.
    std::string chain_stopped = tif == nullptr ? FirstError(reports, 0) : "";
    if (tif == nullptr) {
        EXPECT_NE(chain_stopped, "") << "a failed open must be reported";
    }
    for (const DirLine &d : f.dirs) {
        SCOPED_TRACE("directory " + std::to_string(d.index));
        size_t first_report = reports.all().size();
        Outcome outcome;
        std::vector<uint8_t> rows;
        bool reached = chain_stopped.empty();
        if (reached && d.index > 0) {
            const uint32_t link = tif->next_dir_offset;
            reached = TIFFReadDirectory(tif) == 1;
            if (!reached) {
                outcome.error = FirstError(reports, first_report);
                EXPECT_NE(outcome.error, "") << "a directory that does not read must be reported";
                // A directory whose own link was read leaves the chain
                // going on past it; otherwise nothing after it is reached.
                if (tif->next_dir_offset == link || tif->next_dir_offset == 0) {
                    chain_stopped = outcome.error;
                }
            }
        }
        if (reached) {
            outcome.complete = ReadEveryScanline(tif, rows);
            outcome.error = FirstError(reports, first_report);
            if (!outcome.complete) {
                EXPECT_NE(outcome.error, "") << "a row that fails must be reported";
            }
        } else if (outcome.error.empty()) {
            outcome.error = chain_stopped;
        }

        // Whatever was read matches the reference, whichever the outcome.
        if (d.has_reference && (outcome.complete || !rows.empty())) {
            std::vector<uint8_t> reference =
                ReadGzip(kCorpus + "/ref/" + f.file + "." + std::to_string(d.index) + ".raw.gz");
            ASSERT_EQ(reference.size(), d.reference_bytes) << "the reference rows";
            std::string diff = Compare(rows, reference, d.tolerance);
            EXPECT_EQ(diff, "") << "wrong pixels";
            if (outcome.complete && diff.empty()) {
                EXPECT_EQ(rows.size(), reference.size()) << "every row read, but too few bytes";
            }
        }
        if (d.expect_ok) {
            EXPECT_TRUE(outcome.complete && outcome.error.empty())
                << "expected to read; now:\n"
                << LineFor(f.file, d, outcome) << "\n"
                << reports.dump();
        } else {
            EXPECT_FALSE(outcome.complete) << "reads now: if meant, the line becomes\n"
                                           << LineFor(f.file, d, outcome);
            if (!outcome.complete) {
                EXPECT_NE(outcome.error.find(d.message), std::string::npos)
                    << "refused with another message; if meant, the line becomes\n"
                    << LineFor(f.file, d, outcome);
            }
        }
    }
    if (chain_stopped.empty()) {
        EXPECT_EQ(TIFFReadDirectory(tif), 0) << "no further directory";
    }
    TIFFClose(tif);
    EXPECT_EQ(FarBlocksInUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus3, ::testing::ValuesIn(LoadExpectations()), Name);

// The table follows the corpus: a file added there, or a reference, needs
// its line here before it is read at all.
TEST(Corpus3Table, NamesEveryFileAndReference) {
    if (CorpusMissing()) {
        GTEST_SKIP() << kSkipVariable << " is set and the corpus is missing";
    }
    std::set<std::string> files, with_reference, references;
    for (const CorpusFile &f : LoadExpectations()) {
        files.insert(f.file);
        for (const DirLine &d : f.dirs) {
            if (d.has_reference) with_reference.insert(f.file + "." + std::to_string(d.index));
        }
    }
    std::set<std::string> on_disk;
    for (const auto &entry : fs::directory_iterator(kCorpus + "/files"))
        on_disk.insert(entry.path().filename().string());
    EXPECT_EQ(files, on_disk);
    const std::string suffix = ".raw.gz";
    for (const auto &entry : fs::directory_iterator(kCorpus + "/ref")) {
        std::string name = entry.path().filename().string();
        references.insert(name.substr(0, name.size() - suffix.size()));
    }
    EXPECT_EQ(with_reference, references);
}

// Pixels of more samples than the module's limit (refused by TIFFOpen as
// the table says) read through a wide handle to their references.
TEST(Corpus3Wide, ManySamplesReadWideToTheirReferences) {
    if (CorpusMissing()) {
        GTEST_SKIP() << kSkipVariable << " is set and the corpus is missing";
    }
    for (const char *file : {"imagetiff__geo-5b.tif"}) {
        SCOPED_TRACE(file);
        ReportCollector reports;
        TIFF *tif = TIFFOpenWith((kCorpus + "/files/" + file).c_str(), "r", PAVROT_OPEN_WIDE);
        ASSERT_NE(tif, nullptr) << reports.dump();
        TIFFGeometry g{};
        ASSERT_EQ(TIFFGetGeometry(tif, &g), 1);
        EXPECT_GT(g.samples_per_pixel, PAVROT_MAX_SAMPLES);
        std::vector<uint8_t> rows;
        for (uint16_t p = 0; p < g.planes; p++) {
            std::vector<uint8_t> plane(g.row_bytes * g.length);
            ASSERT_EQ(TIFFReadRows(tif, plane.data(), plane.size(), 0, g.length, p), 1)
                << reports.dump();
            rows.insert(rows.end(), plane.begin(), plane.end());
        }
        TIFFClose(tif);
        EXPECT_TRUE(reports.all().empty()) << reports.dump();
        const std::vector<uint8_t> reference =
            ReadGzip(kCorpus + "/ref/" + std::string(file) + ".0.raw.gz");
        EXPECT_EQ(Compare(rows, reference, 0), "");
        EXPECT_EQ(rows.size(), reference.size());
    }
    EXPECT_EQ(FarBlocksInUse(), 0);
}

} // namespace
