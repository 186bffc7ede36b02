// corpus_test.cpp - files from an independent TIFF writer, read through the exported operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "byte_source.h"
#include "pavrot.h"
#include "reports.h"
#include "scanlines.h"
#include "temp_files.h"
#include "tif_libframe.h"

namespace {

// Reads each file listed in the tables of two test sets and compares what comes out with stored
// rows. LoadExpectations turns a table's lines into test parameters, so both tests run once for
// each listed file. The first test checks every listed directory against its raw reference, and
// the second checks that a file opened by name and the same bytes behind a ByteSource give equal
// rows, results and reports. Files expected to read are also read by several threads at once.
struct CorpusFile {
    std::string set; // folder under tests/data: corpus, corpus2
    std::string file;
    // "ok" means every row reads without an error; any other word means at least one directory
    // must fail and be reported.
    std::string expect;
    std::vector<size_t> dir_bytes; // bytes of each directory's reference rows
};

// A line holds four fields split by white space: file, expectation, number of directories and
// their sizes joined by commas. "a.tif ok 2 1200,600" gives dir_bytes {1200, 600}, and the 2 only
// cross-checks the length of that list. A table that cannot be opened gives an empty list.
std::vector<CorpusFile> LoadExpectations(const std::string &set) {
    std::vector<CorpusFile> files;
    std::ifstream in(TestDataPath(set + "/expect.tsv"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        CorpusFile f;
        f.set = set;
        size_t dirs = 0;
        std::string sizes;
        fields >> f.file >> f.expect >> dirs >> sizes;
        std::istringstream list(sizes);
        std::string one;
        while (std::getline(list, one, ','))
            f.dir_bytes.push_back(std::stoul(one));
        EXPECT_EQ(f.dir_bytes.size(), dirs) << line;
        files.push_back(f);
    }
    return files;
}

// GoogleTest accepts only letters, digits and underscores here and wants each name once, so
// "a-b.tif" of corpus2 becomes "corpus2_a_b". Files of one set that differ only in extension or
// punctuation would clash.
std::string Name(const ::testing::TestParamInfo<CorpusFile> &info) {
    std::string name = info.param.set == "corpus" ? "" : info.param.set + "_";
    const std::string &file = info.param.file;
    for (char c : file.substr(0, file.rfind('.'))) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// GoogleTest finds this through the namespace of CorpusFile and prints the file name instead of
// the raw bytes of the struct.
void PrintTo(const CorpusFile &f, std::ostream *os) {
    *os << f.file;
}

class Corpus : public ::testing::TestWithParam<CorpusFile> {};

TEST_P(Corpus, DecodesAsTheReferenceSays) {
    const CorpusFile &f = GetParam();
    ReportCollector reports;
    TIFF *tif = TIFFOpen(TestDataPath(f.set + "/" + f.file).c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports.dump();
    bool failed = false;
    for (size_t d = 0; d < f.dir_bytes.size(); ++d) {
        // The open has already read directory 0; only later ones need a step along the chain.
        if (d > 0) {
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << "directory " << d << "\n" << reports.dump();
        }
        std::vector<uint8_t> reference = ReadWholeFile(
            TestDataPath(f.set + "/ref/" + f.file + "." + std::to_string(d) + ".raw"));
        ASSERT_EQ(reference.size(), f.dir_bytes[d]);
        std::vector<uint8_t> rows;
        bool complete = ReadEveryScanline(tif, rows);
        // Keeps std::equal from running past the end of the reference when too many rows come out.
        ASSERT_LE(rows.size(), reference.size());
        // Whatever was decoded matches the reference, in both outcomes.
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), reference.begin()))
            << "directory " << d << " differs within its first " << rows.size() << " bytes";
        if (f.expect == "ok") {
            EXPECT_TRUE(complete) << "directory " << d << "\n" << reports.dump();
            EXPECT_EQ(rows.size(), reference.size());
        } else if (!complete) {
            // A failing directory does not end the loop: those after it must still open and match
            // as far as they read.
            failed = true;
        }
    }
    if (f.expect == "ok") {
        EXPECT_EQ(TIFFReadDirectory(tif), 0) << "no further directory";
        EXPECT_TRUE(reports.errors().empty()) << reports.dump();
    } else {
        EXPECT_TRUE(failed) << "some row should fail to read";
        EXPECT_FALSE(reports.errors().empty()) << "the failure must be reported";
    }
    TIFFClose(tif);
    EXPECT_EQ(FarBlocksInUse(), 0);
}

// What a handle reads of every directory: the rows, whether each directory
// read whole, and every report, so that two ways of opening can be compared.
struct Reading {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<bool> complete;
    std::vector<std::string> reports;
};

// A null handle gives no rows but still collects the reports, so files that do not open can be
// compared as well. The loop ends alike at the end of the chain and at a directory that fails to
// read; only the reports tell these apart.
Reading ReadEverything(TIFF *tif, const ReportCollector &reports) {
    Reading r;
    if (tif != nullptr) {
        do {
            r.rows.emplace_back();
            r.complete.push_back(ReadEveryScanline(tif, r.rows.back()));
        } while (TIFFReadDirectory(tif) == 1);
    }
    // Warnings are kept along with errors, and their order counts in the comparison.
    for (const Report &report : reports.all())
        r.reports.push_back(report.module + ": " + report.message + " #" +
                            std::to_string(static_cast<int>(report.code)));
    return r;
}

TEST_P(Corpus, ReadsTheSameThroughASource) {
    const CorpusFile &f = GetParam();
    const std::string path = TestDataPath(f.set + "/" + f.file);
    Reading by_name, by_source;
    {
        // Each way of opening has its own collector in its own block, so neither list holds the
        // other's reports.
        ReportCollector reports;
        TIFF *tif = TIFFOpen(path.c_str(), "r");
        by_name = ReadEverything(tif, reports);
        TIFFClose(tif);
    }
    ByteSource bytes;
    bytes.bytes = ReadWholeFile(path);
    bytes.writable = false;
    const PavrotSource source = bytes.source();
    {
        ReportCollector reports;
        // The source goes by the file's path, so reports that carry the name can come out equal.
        TIFF *tif = TIFFOpenSource(&source, path.c_str(), "r", 0);
        by_source = ReadEverything(tif, reports);
        TIFFClose(tif);
    }
    EXPECT_EQ(by_source.rows, by_name.rows);
    EXPECT_EQ(by_source.complete, by_name.complete);
    EXPECT_EQ(by_source.reports, by_name.reports);

    // The parallel reader's other threads open the same source again, and
    // read it at once: the first directory gives the serial rows.  The name
    // is no file's, so a thread that opened by name would fail.
    if (f.expect == "ok") {
        ReportCollector reports;
        TIFF *tif = TIFFOpenSource(&source, "no such file", "r", PAVROT_OPEN_WIDE);
        ASSERT_NE(tif, nullptr) << reports.dump();
        TIFFGeometry g;
        ASSERT_EQ(TIFFGetGeometry(tif, &g), 1);
        // Room for all planes one after another: rows of 100 bytes, 50 rows and 3 planes take
        // 15000 bytes.
        std::vector<uint8_t> image(g.row_bytes * g.length * g.planes);
        EXPECT_EQ(TIFFReadImageThreads(tif, image.data(), image.size(), 4), 1) << reports.dump();
        EXPECT_EQ(image, by_name.rows.at(0));
        TIFFClose(tif);
    }
    EXPECT_EQ(FarBlocksInUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, ::testing::ValuesIn(LoadExpectations("corpus")), Name);
INSTANTIATE_TEST_SUITE_P(SecondSet, Corpus, ::testing::ValuesIn(LoadExpectations("corpus2")), Name);

} // namespace
