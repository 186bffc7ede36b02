// open_test.cpp - open modes, the file header checks and what a new handle holds.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "reports.h"
#include "temp_files.h"
#include "tif_core.h"
#include "tif_libframe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte order mark, version 42 and a first directory offset of 0, so no directory follows. It is
// what the writing tests expect on disk after a handle is closed with no field set.
const Bytes kLittleEndianEmptyHeader = {'I', 'I', 42, 0, 0, 0, 0, 0};

// The casts come before the shifts because a uint8_t promotes to signed int, where a top byte of
// 0x80 or more shifted by 24 would not fit. The bytes 0, 0, 0, 8 give 8. The caller makes sure
// that at + 3 lies inside the vector, since operator[] does not check.
uint32_t BigEndian32(const Bytes &b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

uint32_t LittleEndian32(const Bytes &b, size_t at) {
    return uint32_t{b[at + 3]} << 24 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 1]} << 8 | b[at];
}

// Every failed open must leave no handle, no heap block and no descriptor.
class OpenTest : public ::testing::Test {
  protected:
    // tmp and reports are constructed before SetUp runs, so whatever they hold is already part of
    // both baselines and TearDown compares like with like.
    void SetUp() override {
        blocks_ = FarBlocksInUse();
        fds_ = OpenDescriptors();
    }
    void TearDown() override {
        // Disarmed first, so that a fault a test armed but never reached cannot strike in the
        // checks below or in the next test.
        ClearFaults();
        EXPECT_EQ(FarBlocksInUse(), blocks_) << "heap blocks leaked";
        EXPECT_EQ(OpenDescriptors(), fds_) << "file left open";
    }
    std::string File(const std::string &name, const Bytes &contents) {
        std::string p = tmp.path(name);
        WriteWholeFile(p, contents);
        return p;
    }
    TempDir tmp;
    ReportCollector reports;

  private:
    int32_t blocks_ = 0;
    int fds_ = 0;
};

TEST_F(OpenTest, ParseOpenModeLooksAtTheFirstCharactersOnly) {
    struct Case {
        const char *mode;
        int16_t expected;
    };
    // Only a '+' directly after 'r' changes the result: "r-+" stays 0 while "r+b" gives 2. For 'a'
    // and 'w' a '+' makes no difference, and capitals are refused. "w" differs from "a" by 0x0200,
    // and a later test shows "w" emptying an existing file.
    const Case cases[] = {
        {"r", 0},      {"rb", 0},      {"rw", 0},     {"r-+", 0},     {"r+", 2},      {"r+b", 2},
        {"a", 0x0102}, {"a+", 0x0102}, {"w", 0x0302}, {"w+", 0x0302}, {"wb", 0x0302}, {"R", -1},
        {"W", -1},     {"A", -1},      {"x", -1},     {"", -1},       {"+r", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
        reports.clear();
        EXPECT_EQ(ParseOpenMode(c.mode, "caller"), c.expected);
        if (c.expected == -1) {
            ASSERT_EQ(reports.all().size(), 1u) << reports.dump();
            EXPECT_TRUE(reports.has("caller", std::string("\"") + c.mode + "\": Bad mode"));
        } else {
            EXPECT_TRUE(reports.all().empty()) << reports.dump();
        }
    }
}

TEST_F(OpenTest, BadModeOrMissingFileOpensNothing) {
    std::string missing = tmp.path("missing.tif");
    // Neither "r" nor "r+" may create the file, which is why its absence is checked after every
    // mode. The modes that do create one, "a" and "w", are left out here.
    for (const char *mode : {"x", "R", "", "r", "r+"}) {
        SCOPED_TRACE(mode);
        reports.clear();
        EXPECT_EQ(TIFFOpen(missing.c_str(), mode), nullptr);
        EXPECT_FALSE(FileExists(missing));
        ASSERT_EQ(reports.errors().size(), 1u) << reports.dump();
        // The report is copied and the count checked before ParseOpenMode is called below, because
        // that call files a report of its own for a bad mode. The clear at the top of the loop
        // removes it again.
        const Report r = reports.errors()[0];
        EXPECT_EQ(r.module, "(null)");
        if (ParseOpenMode(mode, nullptr) == -1) {
            EXPECT_EQ(r.message, std::string("\"") + mode + "\": Bad mode");
        } else {
            EXPECT_EQ(r.message, missing + ": Cannot open");
        }
    }
    EXPECT_EQ(TIFFOpen(missing.c_str(), nullptr), nullptr);
    EXPECT_EQ(TIFFOpen(nullptr, "r"), nullptr);
}

TEST_F(OpenTest, HeaderChecksRefuseWithExactMessages) {
    struct Case {
        const char *what;
        Bytes bytes;
        const char *mode;
        std::string message;
    };
    // The magic is shown as a little-endian number: 'A' 'B' is 0x41 0x42, read as 0x4241 = 16961.
    // A BigTIFF header takes 16 bytes, so one of 8 counts as unreadable. The offset bytes 16, 0,
    // 0, 0, 1, 0, 0, 0 mean 4294967312, which passes the header checks and fails when the
    // directory is read.
    const Case cases[] = {
        {"empty file, read", {}, "r", "Cannot read TIFF header"},
        {"seven bytes, read", {'I', 'I', 42, 0, 8, 0, 0}, "r", "Cannot read TIFF header"},
        {"other magic",
         {'A', 'B', 42, 0, 8, 0, 0, 0},
         "r",
         "Not a TIFF file, bad magic number 16961 (0x4241)"},
        {"mixed magic",
         {'I', 'M', 42, 0, 8, 0, 0, 0},
         "a",
         "Not a TIFF file, bad magic number 19785 (0x4d49)"},
        {"top magic",
         {0xFF, 0xFF, 42, 0, 8, 0, 0, 0},
         "r+",
         "Not a TIFF file, bad magic number 65535 (0xffff)"},
        {"II version 44",
         {'I', 'I', 44, 0, 8, 0, 0, 0},
         "r",
         "Not a TIFF file, bad version number 44 (0x2c)"},
        {"BigTIFF header cut short", {'I', 'I', 43, 0, 8, 0, 0, 0}, "r", "Cannot read TIFF header"},
        {"BigTIFF offset size 4",
         {'M', 'M', 0, 43, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16},
         "r",
         "Not a BigTIFF file, bad offset size 4 or reserved word 0"},
        {"BigTIFF reserved word set",
         {'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0},
         "r",
         "Not a BigTIFF file, bad offset size 8 or reserved word 1"},
        // Read wherever it lies: here past 4 GB, far beyond the file's end.
        {"BigTIFF first directory past 4 GB",
         {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0},
         "r",
         "Can not read TIFF directory count"},
        // Swapped before the check: the file's bytes 0x2A 0x00 read as 0x2A00.
        {"MM version bytes in II order",
         {'M', 'M', 42, 0, 0, 0, 0, 8},
         "r",
         "Not a TIFF file, bad version number 10752 (0x2a00)"},
        {"II version bytes in MM order",
         {'I', 'I', 0, 42, 8, 0, 0, 0},
         "a",
         "Not a TIFF file, bad version number 10752 (0x2a00)"},
        // A file of the other byte order is appended to in its own order
        // (the directory writer's tests), no longer refused.
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        std::string path = File("h.tif", c.bytes);
        EXPECT_EQ(TIFFOpen(path.c_str(), c.mode), nullptr);
        EXPECT_EQ(reports.errors().size(), 1u) << reports.dump();
        // The module is now the path and no longer "(null)", unlike the failures that come before
        // a handle exists.
        EXPECT_TRUE(reports.has(path, c.message)) << reports.dump();
        EXPECT_EQ(ReadWholeFile(path), c.bytes) << "a refused file is left as it was";
    }
}

TEST_F(OpenTest, WriteModesOnNewEmptyAndShortFilesWriteAHostOrderHeader) {
    struct Case {
        const char *what;
        const char *mode;
        bool exists;
        Bytes before;
    };
    const Case cases[] = {
        {"w, missing", "w", false, {}},
        {"w, existing TIFF is emptied", "w", true, {'M', 'M', 0, 42, 0, 0, 0, 8, 1, 2, 3}},
        {"a, missing", "a", false, {}},
        {"a, empty", "a", true, {}},
        {"r+, empty", "r+", true, {}},
        // The header goes at the start even though the failed read moved on.
        {"r+, three stray bytes", "r+", true, {7, 7, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The name is built from mode and size, so "a, missing" and "a, empty" both use new-a0.
        // The missing case has to come first; after it, the empty case cuts the file back to no
        // bytes. In the opposite order the missing case would find a file.
        std::string path = tmp.path(std::string("new-") + c.mode + std::to_string(c.before.size()));
        if (c.exists) WriteWholeFile(path, c.before);
        TIFF *tif = TIFFOpen(path.c_str(), c.mode);
        ASSERT_NE(tif, nullptr) << reports.dump();
        EXPECT_STREQ(tif->name, path.c_str());
        // The name starts right behind the structure in the same allocation, so it lives exactly
        // as long as the handle and must not be freed separately.
        EXPECT_EQ(tif->name, reinterpret_cast<char *>(tif) + sizeof(TIFF))
            << "name shares the block";
        // "w" parses to 0x0302 and "a" to 0x0102, but the handle keeps just the access part, 2.
        EXPECT_EQ(tif->mode, 2);
        EXPECT_EQ(tif->header.magic, TIFF_LITTLEENDIAN);
        EXPECT_EQ(tif->header.version, 42);
        EXPECT_EQ(tif->header.first_dir_offset, 0u);
        EXPECT_EQ(tif->flags & (TIFF_SWAB | TIFF_BUFFER_READY | TIFF_DIRTY_DIR), 0);
        EXPECT_EQ(tif->dir_offset, 0u);
        EXPECT_EQ(tif->next_dir_offset, 0u);
        EXPECT_EQ(tif->row, -1);
        EXPECT_EQ(tif->current_strip, 0xFFFF);
        EXPECT_EQ(tif->current_offset, 0u);
        EXPECT_EQ(tif->raw_count, 0);
        EXPECT_EQ(tif->host_fill_order, 1);
        // Without any field set, closing writes no directory.
        TIFFClose(tif);
        // Comparing the whole file also proves the truncation: the old TIFF had 11 bytes, so a
        // header merely written over it would leave the last three behind.
        EXPECT_EQ(ReadWholeFile(path), kLittleEndianEmptyHeader);
    }
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

TEST_F(OpenTest, AppendAndUpdateKeepAnExistingFile) {
    // A host-order file whose directory is never read by "a".
    const Bytes file = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The directory at offset 8 holds an entry count of 0 and a next offset of 0, 14 bytes in all.
    // The header keeps the offset 8 while dir_offset stays 0, and closing must leave all 14 bytes
    // alone.
    std::string path = File("keep.tif", file);
    TIFF *tif = TIFFOpen(path.c_str(), "a");
    ASSERT_NE(tif, nullptr) << reports.dump();
    EXPECT_EQ(tif->header.first_dir_offset, 8u);
    EXPECT_EQ(tif->dir_offset, 0u);
    EXPECT_EQ(tif->next_dir_offset, 0u);
    EXPECT_EQ(tif->flags, 0);
    EXPECT_EQ(tif->raw_count, 0);
    TIFFClose(tif);
    EXPECT_EQ(ReadWholeFile(path), file);
}

TEST_F(OpenTest, FailuresBeforeTheHandleExistsCloseTheFile) {
    std::string path = File("any.tif", kLittleEndianEmptyHeader);

    // The first allocation of the open is the handle itself, so failing number 1 hits the
    // structure before there is a name to report under.
    SetHeapFault(1);
    EXPECT_EQ(TIFFOpen(path.c_str(), "a"), nullptr);
    EXPECT_TRUE(reports.has("(null)", path + ": Out of memory (TIFF structure)")) << reports.dump();

    // The name shares the handle's 16-bit block: one that does not fit fails
    // like an allocation instead of wrapping the block size.
    const size_t longest = FAR_HEAP_MAX - sizeof(TIFF) - 1;
    // With the terminating zero, the longest name fills the block to exactly FAR_HEAP_MAX, and one
    // more character is too many. 70000 does not fit in 16 bits: cut to them it would be 4464 and
    // pass for a small size.
    for (size_t length : {longest, longest + 1, size_t{70000}}) {
        SCOPED_TRACE(length);
        reports.clear();
        std::string long_name(length, 'n');
        // Opened anew each round because TIFFOpenFd takes over the descriptor: TIFFClose closes it
        // after a success, and the failed open closes it itself.
        int16_t fd = OpenFileByName(path.c_str(), 2);
        ASSERT_GE(fd, 0);
        TIFF *tif = TIFFOpenFd(fd, long_name.c_str(), "a");
        if (length == longest) {
            ASSERT_NE(tif, nullptr) << reports.dump();
            EXPECT_EQ(tif->name, long_name);
            TIFFClose(tif);
            continue;
        }
        EXPECT_EQ(tif, nullptr);
        // F_GETFD returns -1 for a number that is not open. This holds as long as nothing opens
        // another file in between, since the system hands out the lowest free number again.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";
        ASSERT_EQ(reports.errors().size(), 1u);
        const Report r = reports.errors()[0];
        EXPECT_EQ(r.module, "(null)");
        // The reporter cuts so long a text short; its start shows the name.
        EXPECT_EQ(r.message.compare(0, 4000, long_name, 0, 4000), 0);
    }

    reports.clear();
    int16_t fd = OpenFileByName(path.c_str(), 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TIFFOpenFd(fd, path.c_str(), "q"), nullptr);
    EXPECT_TRUE(reports.has("(null)", "\"q\": Bad mode"));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";
}

TEST_F(OpenTest, UnwritableHeaderFailsTheOpen) {
    std::string path = File("ro.tif", {});
    // A descriptor that cannot write, handed over for a writing open.
    int16_t fd = OpenFileByName(path.c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TIFFOpenFd(fd, path.c_str(), "w"), nullptr);
    EXPECT_TRUE(reports.has(path, "Error writing TIFF header")) << reports.dump();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    // A short header write fails the same way; the created file stays.
    reports.clear();
    std::string fresh = tmp.path("fresh.tif");
    fd = OpenFileByName(fresh.c_str(), OPEN_CREATE | OPEN_TRUNCATE | 2);
    ASSERT_GE(fd, 0);
    // Counts file operations from here: the header read is 1, the rewind 2, the header write 3.
    // Another operation ahead of the write would move the fault to the wrong place, and this
    // number would have to follow.
    SetFileFault(3, FILE_FAULT_SHORT); // after the header read and the rewind
    EXPECT_EQ(TIFFOpenFd(fd, fresh.c_str(), "w"), nullptr);
    EXPECT_TRUE(reports.has(fresh, "Error writing TIFF header")) << reports.dump();
    EXPECT_TRUE(FileExists(fresh));
}

TEST_F(OpenTest, InitByteOrderSetsShiftsMasksAndSwab) {
    struct Case {
        uint16_t magic;
        int16_t host_big_endian;
        int16_t byte_shift, short_shift;
        bool swab;
    };
    // The shifts follow the file's order alone, the swab flag whether file and host differ. In a
    // big-endian file a short 5 in a four-byte value field is 00 05 00 00, or 0x00050000 as a
    // number; shifted right by 16 and masked with 0xFFFF it gives 5.
    const Case cases[] = {
        {TIFF_BIGENDIAN, 0, 24, 16, true},
        {TIFF_LITTLEENDIAN, 0, 0, 0, false},
        {TIFF_BIGENDIAN, 1, 24, 16, false},
        {TIFF_LITTLEENDIAN, 1, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.magic << " host_big_endian " << c.host_big_endian);
        TIFF tif;
        std::memset(&tif, 0, sizeof tif);
        // Leftovers in every slot show which ones are set.
        for (int i = 0; i < 6; i++) {
            tif.type_shift[i] = 99;
            tif.type_mask[i] = 0x5A5A;
        }
        EXPECT_EQ(InitByteOrder(&tif, c.magic, c.host_big_endian), 1);
        EXPECT_EQ(tif.host_fill_order, 1);
        // Slot 2 is expected to keep its leftover 99 and 0x5A5A, which shows that InitByteOrder
        // leaves that type alone.
        const int16_t shifts[6] = {0, c.byte_shift, 99, c.short_shift, 0, 0};
        const uint32_t masks[6] = {0, 0xFF, 0x5A5A, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(tif.type_shift[i], shifts[i]) << "type " << i;
            EXPECT_EQ(tif.type_mask[i], masks[i]) << "type " << i;
        }
        EXPECT_EQ((tif.flags & TIFF_SWAB) != 0, c.swab);
        EXPECT_EQ(tif.flags & ~TIFF_SWAB, 0);
    }
}

// These open real directories, so they rest on the directory reader.
TEST_F(OpenTest, ReadOpensInEitherByteOrder) {
    struct Case {
        const char *file;
        bool big_endian;
    };
    for (Case c : {Case{"gray8_packbits_MM_w7.tif", true}, Case{"gray16_none_II_w13.tif", false}}) {
        SCOPED_TRACE(c.file);
        // A copy, since "r+" may write.
        Bytes bytes = ReadWholeFile(TestDataPath(std::string("corpus/") + c.file));
        std::string path = File(c.file, bytes);
        ASSERT_GE(bytes.size(), 8u);
        uint32_t first = c.big_endian ? BigEndian32(bytes, 4) : LittleEndian32(bytes, 4);
        for (const char *mode : {"r", "r+"}) {
            SCOPED_TRACE(mode);
            TIFF *tif = TIFFOpen(path.c_str(), mode);
            ASSERT_NE(tif, nullptr) << reports.dump();
            // For "r" the second character is the terminating zero, so indexing it is valid.
            EXPECT_EQ(tif->mode, mode[1] == '+' ? 2 : 0);
            EXPECT_EQ(tif->header.magic, c.big_endian ? TIFF_BIGENDIAN : TIFF_LITTLEENDIAN);
            EXPECT_EQ(tif->header.version, 42);
            EXPECT_EQ(tif->header.first_dir_offset, first);
            EXPECT_EQ(tif->dir_offset, first);
            // Apart from the swab flag, buffer-ready must be the sole flag. TIFF_DIRTY_DIR in
            // particular stays clear, in keeping with the check below that closing an "r+" handle
            // writes nothing.
            EXPECT_EQ(tif->flags & ~TIFF_SWAB, TIFF_BUFFER_READY);
            EXPECT_EQ((tif->flags & TIFF_SWAB) != 0, c.big_endian);
            // Reading opens start at -1, whereas the writing opens tested above start at 0.
            EXPECT_EQ(tif->raw_count, -1);
            EXPECT_EQ(tif->row, -1);
            EXPECT_EQ(tif->current_strip, 0xFFFF);
            EXPECT_GT(tif->dir.image_width, 0);
            TIFFClose(tif);
        }
        EXPECT_EQ(ReadWholeFile(path), bytes) << "closing a reading handle wrote to the file";
    }
}

TEST_F(OpenTest, HeaderWithoutDirectoryCannotBeRead) {
    std::string path = File("bare.tif", kLittleEndianEmptyHeader);
    EXPECT_EQ(TIFFOpen(path.c_str(), "r"), nullptr);
    // Unlike an empty file, which "r+" gives a new header, this one has a complete header. It is
    // accepted as it stands, and the open then fails for want of a directory.
    EXPECT_EQ(TIFFOpen(path.c_str(), "r+"), nullptr);
    EXPECT_EQ(ReadWholeFile(path), kLittleEndianEmptyHeader);
}

TEST_F(OpenTest, SeparateHandlesOpenAndCloseInParallel) {
    // Filled completely before any thread starts, because the threads hold references to the
    // strings and a growing vector would move them.
    std::vector<std::string> paths;
    for (int t = 0; t < 4; t++)
        paths.push_back(tmp.path("par" + std::to_string(t) + ".tif"));
    std::vector<std::thread> threads;
    for (const std::string &p : paths)
        threads.emplace_back([&p] {
            for (int i = 0; i < 50; i++) {
                // Even rounds create or empty the file, and odd ones append to the header the
                // round before left. Round 49 is an "a", so the final content also shows that
                // appending kept that header.
                TIFF *w = TIFFOpen(p.c_str(), i % 2 ? "a" : "w");
                if (w) TIFFClose(w);
            }
        });
    // All threads must be finished before the files are read and before TearDown counts blocks and
    // descriptors.
    for (auto &t : threads)
        t.join();
    for (const std::string &p : paths)
        EXPECT_EQ(ReadWholeFile(p), kLittleEndianEmptyHeader);
}

} // namespace
