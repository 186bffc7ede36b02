// compat_test.cpp - the far heap, the 16-bit file services, the fault seams and the module frame.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "pavrot_version.h"
#include "temp_files.h"
#include "tif_libframe.h"
#include "tif_resources.h"

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

class FileServices : public ::testing::Test {
  protected:
    void TearDown() override { ClearFaults(); }
    TempDir tmp;
};

// ---- Far heap ----

TEST(FarHeap, SizeLimitAndBlockCounting) {
    int32_t before = FarBlocksInUse();
    void *largest = FarAlloc(FAR_HEAP_MAX);
    ASSERT_NE(largest, nullptr);
    static_cast<uint8_t *>(largest)[FAR_HEAP_MAX - 1] = 1; // the whole block is usable
    EXPECT_EQ(FarAlloc(FAR_HEAP_MAX + 1), nullptr);
    EXPECT_EQ(FarAlloc(0xFFFF), nullptr);
    void *empty = FarAlloc(0);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(FarBlocksInUse(), before + 2);

    // A refused reallocation keeps the block and its contents.
    void *small = FarAlloc(4);
    ASSERT_NE(small, nullptr);
    std::memcpy(small, "abc", 4);
    EXPECT_EQ(FarRealloc(small, FAR_HEAP_MAX + 1), nullptr);
    EXPECT_STREQ(static_cast<char *>(small), "abc");
    void *grown = FarRealloc(small, 5000);
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(static_cast<char *>(grown), "abc");
    EXPECT_EQ(FarBlocksInUse(), before + 3);

    void *from_null = FarRealloc(nullptr, 8); // behaves as an allocation
    ASSERT_NE(from_null, nullptr);
    EXPECT_EQ(FarBlocksInUse(), before + 4);

    FarFree(nullptr);
    for (void *p : {largest, empty, grown, from_null})
        FarFree(p);
    EXPECT_EQ(FarBlocksInUse(), before);
}

TEST(FarHeap, FaultSeamHitsTheNthRequestOfAnyThread) {
    SetHeapFault(4);
    void *a = FarAlloc(10);
    void *b = FarRealloc(a, 20); // reallocations count too
    ASSERT_NE(b, nullptr);

    // A worker thread's allocations count toward the same fault.
    void *other = nullptr;
    std::thread([&] { other = FarAlloc(10); }).join();
    EXPECT_NE(other, nullptr);

    EXPECT_EQ(FarRealloc(b, 30), nullptr); // fourth request fails, block kept
    void *c = FarAlloc(10);                // the seam fires once
    EXPECT_NE(c, nullptr);

    SetHeapFault(1);
    ClearFaults();
    void *d = FarAlloc(10);
    EXPECT_NE(d, nullptr);
    for (void *p : {b, other, c, d})
        FarFree(p);
}

// ---- File services ----

TEST_F(FileServices, OpenModesOnExistingAndMissingFiles) {
    struct Case {
        const char *what;
        int16_t mode;
        bool opens_missing;  // a missing file is created
        bool keeps_contents; // an existing file keeps its bytes
        bool writable;
    };
    const Case cases[] = {
        {"read", 0, false, true, false},
        {"update", 2, false, true, true},
        {"append", OPEN_CREATE | 2, true, true, true},
        {"write", OPEN_CREATE | OPEN_TRUNCATE | 2, true, false, true},
    };
    const std::vector<uint8_t> contents = {1, 2, 3, 4, 5};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string missing = tmp.path(std::string("missing-") + c.what);
        int16_t fd = OpenFileByName(missing.c_str(), c.mode);
        EXPECT_EQ(fd >= 0, c.opens_missing);
        EXPECT_EQ(FileExists(missing), c.opens_missing);
        if (fd >= 0) {
            EXPECT_EQ(CloseFile(fd), 1);
        }

        std::string existing = tmp.path(std::string("existing-") + c.what);
        WriteWholeFile(existing, contents);
        fd = OpenFileByName(existing.c_str(), c.mode);
        ASSERT_GE(fd, 0);
        uint8_t byte = 9;
        EXPECT_EQ(WriteFileBytes(fd, &byte, 1) == 1, c.writable);
        EXPECT_EQ(CloseFile(fd), 1);
        std::vector<uint8_t> after = ReadWholeFile(existing);
        if (!c.keeps_contents) {
            EXPECT_EQ(after, std::vector<uint8_t>{9});
        } else {
            std::vector<uint8_t> expected = contents;
            if (c.writable) expected[0] = 9;
            EXPECT_EQ(after, expected);
        }
    }
}

TEST_F(FileServices, OpenedFilesAreCloseOnExecAndCreatedWithMode0644) {
    std::string path = tmp.path("created");
    int16_t fd = OpenFileByName(path.c_str(), OPEN_CREATE | 2);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    CloseFile(fd);
    EXPECT_EQ(CloseFile(fd), -1);
    EXPECT_EQ(CloseFile(-1), -1);
    EXPECT_LT(OpenFileByName(nullptr, 0), 0);
    EXPECT_LT(OpenFileByName(path.c_str(), 1), 0); // not an access value
}

TEST_F(FileServices, TransfersAreLimitedTo16BitCounts) {
    struct Case {
        int32_t count;
        bool completes;
    };
    const Case cases[] = {{0, true}, {1, true}, {65535, true}, {65536, false}, {65537, false}};
    std::vector<uint8_t> data = Pattern(65537);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        std::string name = "t";
        name += std::to_string(c.count);
        std::string path = tmp.path(name);
        int16_t fd = OpenFileByName(path.c_str(), OPEN_CREATE | OPEN_TRUNCATE | 2);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(WriteFileBytes(fd, data.data(), c.count), c.completes ? c.count : -1);
        CloseFile(fd);
        if (c.completes) {
            EXPECT_EQ(ReadWholeFile(path),
                      std::vector<uint8_t>(data.begin(), data.begin() + c.count));
        }

        WriteWholeFile(path, data);
        fd = OpenFileByName(path.c_str(), 0);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> back(65537, 0);
        EXPECT_EQ(ReadFileBytes(fd, back.data(), c.count), c.completes ? c.count : 0);
        if (c.completes) {
            EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.count, data.begin()));
        }
        CloseFile(fd);
    }
}

TEST_F(FileServices, FailedTransfersReportNoCount) {
    std::string path = tmp.path("short");
    WriteWholeFile(path, {1, 2, 3});
    int16_t fd = OpenFileByName(path.c_str(), 2);
    ASSERT_GE(fd, 0);
    uint8_t buf[8] = {};
    EXPECT_EQ(ReadFileBytes(fd, buf, 8), 0); // end of file before the count
    EXPECT_EQ(ReadFileBytes(fd, buf, -1), 0);
    EXPECT_EQ(WriteFileBytes(fd, buf, -1), -1);
    EXPECT_EQ(GetFileSize(fd), 3); // negative counts moved nothing
    CloseFile(fd);
    EXPECT_EQ(ReadFileBytes(fd, buf, 1), 0);
    EXPECT_EQ(WriteFileBytes(fd, buf, 1), -1);
    EXPECT_EQ(ReadFileBytes(-1, buf, 1), 0);
}

TEST_F(FileServices, SeekOriginsAndSize) {
    std::string path = tmp.path("seek");
    WriteWholeFile(path, Pattern(100));
    int16_t fd = OpenFileByName(path.c_str(), 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SeekFile(fd, 10, 0), 10);
    EXPECT_EQ(SeekFile(fd, 5, 1), 15);
    EXPECT_EQ(SeekFile(fd, -20, 2), 80);
    for (int16_t origin : {3, -1, 0x100}) {
        SCOPED_TRACE(origin);
        EXPECT_EQ(SeekFile(fd, 1, origin), -1);
        EXPECT_EQ(SeekFile(fd, 0, 1), 80); // did not move
    }
    EXPECT_EQ(SeekFile(fd, -1, 0), -1);
    EXPECT_EQ(SeekFile(fd, 0, 1), 80);

    // The size comes from seeking, and reading carries on where it was.
    SeekFile(fd, 0, 0);
    uint8_t first[3], next[3];
    ASSERT_EQ(ReadFileBytes(fd, first, 3), 3);
    EXPECT_EQ(GetFileSize(fd), 100);
    ASSERT_EQ(ReadFileBytes(fd, next, 3), 3);
    std::vector<uint8_t> expected = Pattern(6);
    EXPECT_EQ(std::vector<uint8_t>(next, next + 3),
              std::vector<uint8_t>(expected.begin() + 3, expected.end()));
    CloseFile(fd);
    EXPECT_EQ(GetFileSize(fd), -1);
}

// A move to where the file already stands is answered without asking the
// kernel; whatever came before (writes past the end, a read cut short by the
// end, a failed write, a close and a new open of the same handle number), the
// answer is where the kernel has the file.
TEST_F(FileServices, KnownPositionsAgreeWithTheKernel) {
    std::string path = tmp.path("known");
    int16_t fd = OpenFileByName(path.c_str(), 2 | OPEN_CREATE | OPEN_TRUNCATE);
    ASSERT_GE(fd, 0);
    auto kernel = [&fd] { return static_cast<int32_t>(::lseek(fd, 0, SEEK_CUR)); };
    uint8_t buf[16];
    ASSERT_EQ(WriteFileBytes(fd, "0123456789", 10), 10);
    EXPECT_EQ(SeekFile(fd, 0, 1), 10);
    EXPECT_EQ(kernel(), 10);
    EXPECT_EQ(SeekFile(fd, 4, 0), 4);
    ASSERT_EQ(WriteFileBytes(fd, "abc", 3), 3);
    EXPECT_EQ(SeekFile(fd, 7, 0), 7);
    EXPECT_EQ(kernel(), 7);
    EXPECT_EQ(ReadFileBytes(fd, buf, 10), 0); // only 3 bytes are left
    EXPECT_EQ(SeekFile(fd, 0, 1), 10);
    EXPECT_EQ(kernel(), 10);
    SetFileFault(1, FILE_FAULT_SHORT);
    EXPECT_EQ(WriteFileBytes(fd, "WXYZ!", 5), -1); // four bytes land
    EXPECT_EQ(SeekFile(fd, 0, 1), kernel());
    EXPECT_EQ(SeekFile(fd, 14, 0), 14);
    EXPECT_EQ(kernel(), 14);
    EXPECT_EQ(SeekFile(fd, 3, 0), 3);
    EXPECT_EQ(kernel(), 3);
    EXPECT_EQ(SeekFile(fd, 0, 2), 14);
    EXPECT_EQ(CloseFile(fd), 1);
    fd = OpenFileByName(path.c_str(), 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SeekFile(fd, 0, 1), 0);
    EXPECT_EQ(SeekFile(fd, 14, 0), 14);
    EXPECT_EQ(kernel(), 14);
    EXPECT_EQ(SeekFile(fd, 2, 0), 2);
    ASSERT_EQ(WriteFileBytes(fd, "#", 1), 1);
    EXPECT_EQ(CloseFile(fd), 1);
    const std::string want = "01#3abc789WXYZ";
    EXPECT_EQ(ReadWholeFile(path), std::vector<uint8_t>(want.begin(), want.end()));
}

TEST_F(FileServices, FaultSeamFailsTheNthOperation) {
    std::string path = tmp.path("fault");
    WriteWholeFile(path, Pattern(16));
    int16_t fd = OpenFileByName(path.c_str(), 2);
    ASSERT_GE(fd, 0);
    uint8_t buf[16];

    // Errors: the second operation (a seek) fails and moves nothing.
    SetFileFault(2, FILE_FAULT_ERROR);
    EXPECT_EQ(ReadFileBytes(fd, buf, 4), 4);
    EXPECT_EQ(SeekFile(fd, 0, 0), -1);
    EXPECT_EQ(SeekFile(fd, 0, 1), 4);

    // A short read takes one byte less and reports failure.
    SetFileFault(1, FILE_FAULT_SHORT);
    EXPECT_EQ(ReadFileBytes(fd, buf, 4), 0);
    EXPECT_EQ(SeekFile(fd, 0, 1), 7);

    // A short write leaves one byte less in the file; a short seek is an error.
    SetFileFault(1, FILE_FAULT_SHORT);
    EXPECT_EQ(WriteFileBytes(fd, "ABCDEFGHIJ", 10), -1);
    EXPECT_EQ(GetFileSize(fd), 16);
    EXPECT_EQ(SeekFile(fd, 0, 1), 16);
    SetFileFault(1, FILE_FAULT_SHORT);
    EXPECT_EQ(SeekFile(fd, 0, 0), -1);

    // A short write counted among writes only: reads and seeks pass it by,
    // and what is still to come shows until it strikes.
    SetFileFault(2, FILE_FAULT_SHORT_WRITE);
    EXPECT_EQ(SeekFile(fd, 0, 0), 0);
    EXPECT_EQ(ReadFileBytes(fd, buf, 2), 2);
    EXPECT_EQ(FileFaultPending(), 2);
    EXPECT_EQ(WriteFileBytes(fd, "ab", 2), 2);
    EXPECT_EQ(FileFaultPending(), 1);
    EXPECT_EQ(WriteFileBytes(fd, "cd", 2), -1);
    EXPECT_EQ(FileFaultPending(), 0);
    EXPECT_EQ(SeekFile(fd, 0, 1), 5);
    EXPECT_EQ(SeekFile(fd, 16, 0), 16);

    // A worker thread meets the fault the test armed, and it strikes once.
    SetFileFault(1, FILE_FAULT_ERROR);
    int32_t other = 0;
    std::thread([&] { other = SeekFile(fd, 0, 0); }).join();
    EXPECT_EQ(other, -1);
    EXPECT_EQ(SeekFile(fd, 0, 0), 0);
    CloseFile(fd);
    std::vector<uint8_t> after = ReadWholeFile(path);
    EXPECT_EQ(std::string(after.begin() + 2, after.begin() + 5), "abc");
    EXPECT_EQ(std::string(after.begin() + 7, after.end()), "ABCDEFGHI");
}

// ---- Memory files ----

TEST_F(FileServices, MemoryFilesBehaveLikeDiskFiles) {
    const char *name = "memory-file";
    std::vector<uint8_t> pattern = Pattern(16);
    ASSERT_EQ(MemFileCreate(name, pattern.data(), 16), 1);
    EXPECT_LT(OpenFileByName("no-such-memory-file", 0), 0); // other names stay disk files

    int16_t fd = OpenFileByName(name, 2);
    ASSERT_GE(fd, MEM_FILE_HANDLE_BASE);
    uint8_t buf[32] = {};
    EXPECT_EQ(ReadFileBytes(fd, buf, 4), 4);
    EXPECT_EQ(std::memcmp(buf, pattern.data(), 4), 0);
    EXPECT_EQ(ReadFileBytes(fd, buf, 13), 0); // 12 bytes left: a short read fails
    EXPECT_EQ(SeekFile(fd, 0, 1), 16);
    // A write past the end leaves zeros in between.
    EXPECT_EQ(SeekFile(fd, 20, 0), 20);
    EXPECT_EQ(WriteFileBytes(fd, "AB", 2), 2);
    EXPECT_EQ(GetFileSize(fd), 22);
    EXPECT_EQ(SeekFile(fd, -1, 0), -1);
    EXPECT_EQ(SeekFile(fd, 0, 1), 22);

    // Faults hit memory files as they hit disk files.
    SetFileFault(1, FILE_FAULT_SHORT);
    EXPECT_EQ(WriteFileBytes(fd, "CDEF", 4), -1);
    EXPECT_EQ(GetFileSize(fd), 25);
    // A full disk: the bytes below the capacity arrive, the call fails.
    MemFileSetCapacity(name, 27);
    EXPECT_EQ(WriteFileBytes(fd, "GHIJ", 4), -1);
    EXPECT_EQ(WriteFileBytes(fd, "K", 1), -1);
    EXPECT_EQ(CloseFile(fd), 1);
    EXPECT_EQ(CloseFile(fd), -1);

    uint32_t size = 0;
    const uint8_t *bytes = MemFileContents(name, &size);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(size, 27u);
    EXPECT_EQ(std::memcmp(bytes, pattern.data(), 16), 0);
    EXPECT_EQ(std::string(bytes + 16, bytes + 27), std::string("\0\0\0\0ABCDEGH", 11));

    // Read-only handles cannot write; "w" empties; a removed file stays
    // readable through a handle still open on it, and its name is gone.
    fd = OpenFileByName(name, 0);
    EXPECT_EQ(WriteFileBytes(fd, "X", 1), -1);
    int16_t emptied = OpenFileByName(name, OPEN_CREATE | OPEN_TRUNCATE | 2);
    EXPECT_EQ(GetFileSize(emptied), 0);
    EXPECT_EQ(WriteFileBytes(emptied, "XY", 2), 2);
    MemFileRemove(name);
    EXPECT_EQ(MemFileContents(name, &size), nullptr);
    EXPECT_LT(OpenFileByName(name, 0), 0);
    EXPECT_EQ(ReadFileBytes(fd, buf, 2), 2);
    EXPECT_EQ(std::memcmp(buf, "XY", 2), 0);
    EXPECT_EQ(CloseFile(fd), 1);
    EXPECT_EQ(CloseFile(emptied), 1);

    // A worker thread opens and reads the files the test made.
    ASSERT_EQ(MemFileCreate(name, "shared", 6), 1);
    int32_t got = 0;
    std::thread([&] {
        int16_t worker_fd = OpenFileByName(name, 0);
        got = ReadFileBytes(worker_fd, buf, 6);
        CloseFile(worker_fd);
    }).join();
    EXPECT_EQ(got, 6);
    EXPECT_EQ(std::memcmp(buf, "shared", 6), 0);
    MemFileRemove(name);
}

// Only written ranges are kept: a file pre-extended past 8 GB holds no
// more memory than its bytes written, reads zeros everywhere else, and
// writes that reach or overlap each other join, the later bytes winning.
TEST_F(FileServices, MemoryFilesKeepOnlyWhatWasWritten) {
    const char *name = "sparse-memory-file";
    ASSERT_EQ(MemFileCreate(name, "head", 4), 1);
    const uint64_t far = (uint64_t{1} << 33) + 5;
    ASSERT_EQ(MemFileSetSize(name, far + 100), 1);
    int16_t fd = OpenFileByName(name, 2);
    ASSERT_GE(fd, MEM_FILE_HANDLE_BASE);
    EXPECT_EQ(GetFileSize(fd), static_cast<int64_t>(far + 100));
    const uint64_t past4 = (uint64_t{1} << 32) - 2; // a write across the 4 GB mark
    ASSERT_EQ(SeekFile(fd, static_cast<int64_t>(past4), 0), static_cast<int64_t>(past4));
    EXPECT_EQ(WriteFileBytes(fd, "ACROSS", 6), 6);
    ASSERT_EQ(SeekFile(fd, static_cast<int64_t>(far), 0), static_cast<int64_t>(far));
    EXPECT_EQ(WriteFileBytes(fd, "far", 3), 3);
    EXPECT_EQ(GetFileSize(fd), static_cast<int64_t>(far + 100)); // inside the size set
    EXPECT_EQ(MemFileHeldBytes(name), 4 + 6 + 3);

    // Writes that overlap and touch earlier ones join them.
    struct Put {
        uint64_t at;
        const char *bytes;
    } puts[] = {{100, "aaaa"}, {110, "bbbb"}, {104, "CCCCCC"}, {98, "dd"}, {114, "e"}};
    for (const Put &p : puts) {
        ASSERT_EQ(SeekFile(fd, static_cast<int64_t>(p.at), 0), static_cast<int64_t>(p.at));
        ASSERT_EQ(WriteFileBytes(fd, p.bytes, static_cast<int32_t>(std::strlen(p.bytes))),
                  static_cast<int32_t>(std::strlen(p.bytes)));
    }
    EXPECT_EQ(MemFileHeldBytes(name), 4 + 6 + 3 + 17);
    struct Want {
        uint64_t at;
        std::string bytes;
    } wants[] = {
        {0, std::string("head\0\0", 6)},           {97, std::string("\0ddaaaaCCCCCCbbbbe\0", 20)},
        {past4 - 1, std::string("\0ACROSS\0", 8)}, {far - 2, std::string("\0\0far\0", 6)},
        {far + 97, std::string("\0\0\0", 3)}, // the file's last bytes, a hole
    };
    for (const Want &w : wants) {
        std::string got(w.bytes.size(), 'x');
        EXPECT_EQ(MemFileRead(name, w.at, got.data(), static_cast<uint32_t>(got.size())),
                  static_cast<int32_t>(got.size()));
        EXPECT_EQ(got, w.bytes) << "at " << w.at;
        // The handle reads the same.
        ASSERT_EQ(SeekFile(fd, static_cast<int64_t>(w.at), 0), static_cast<int64_t>(w.at));
        std::string through(w.bytes.size(), 'x');
        EXPECT_EQ(ReadFileBytes(fd, through.data(), static_cast<int32_t>(through.size())),
                  static_cast<int32_t>(through.size()));
        EXPECT_EQ(through, w.bytes) << "at " << w.at;
    }
    char tail[8];
    EXPECT_EQ(MemFileRead(name, far + 98, tail, 8), 2); // short only where the file ends
    uint32_t size = 0;
    EXPECT_EQ(MemFileContents(name, &size), nullptr) << "too large to lay out in one block";

    // A cut loses what lay past it, whatever extent it falls in; what is
    // left lays out in one block, zeros in its holes.
    ASSERT_EQ(MemFileSetSize(name, 102), 1);
    EXPECT_EQ(GetFileSize(fd), 102);
    EXPECT_EQ(MemFileHeldBytes(name), 4 + 4);
    const uint8_t *bytes = MemFileContents(name, &size);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(size, 102u);
    EXPECT_EQ(std::string(bytes + 96, bytes + 102), std::string("\0\0ddaa", 6));
    EXPECT_EQ(std::count(bytes + 4, bytes + 98, 0), 94);
    // Positions end at 2^48.
    EXPECT_EQ(SeekFile(fd, int64_t{1} << 49, 0), -1);
    EXPECT_EQ(MemFileSetSize(name, uint64_t{1} << 49), 0);
    EXPECT_EQ(CloseFile(fd), 1);
    MemFileRemove(name);
    EXPECT_EQ(MemFileSize(name), -1);
}

TEST_F(FileServices, MemoryFileTablesAreBounded) {
    std::vector<std::string> names;
    for (int i = 0; i < MEM_FILE_MAX; i++) {
        names.push_back("bounded-" + std::to_string(i));
        ASSERT_EQ(MemFileCreate(names.back().c_str(), nullptr, 0), 1);
    }
    EXPECT_EQ(MemFileCreate("one-too-many", nullptr, 0), 0);
    std::vector<int16_t> open;
    for (int i = 0; i < MEM_FILE_OPEN_MAX; i++) {
        open.push_back(OpenFileByName(names[0].c_str(), 0));
        ASSERT_GE(open.back(), MEM_FILE_HANDLE_BASE);
    }
    EXPECT_LT(OpenFileByName(names[0].c_str(), 0), 0);
    for (int16_t fd : open)
        EXPECT_EQ(CloseFile(fd), 1);
    for (const std::string &name : names)
        MemFileRemove(name.c_str());
    EXPECT_EQ(MemFileCreate("one-too-many", nullptr, 0), 1);
    MemFileRemove("one-too-many");
}

// ---- Module frame ----

// The resource block carries the project version, as the header does.
TEST(ModuleFrame, VersionBlockFollowsTheProjectVersion) {
    EXPECT_EQ(ModuleVersion.file_version[0], PAVROT_VERSION_MAJOR);
    EXPECT_EQ(ModuleVersion.file_version[1], PAVROT_VERSION_MINOR);
    EXPECT_EQ(ModuleVersion.file_version[2], PAVROT_VERSION_PATCH);
    EXPECT_EQ(ModuleVersion.file_version[3], 0);
    EXPECT_EQ(ModuleVersion.product_version[0], PAVROT_VERSION_MAJOR);
    EXPECT_EQ(ModuleVersion.product_version[1], PAVROT_VERSION_MINOR);
    char file_text[32], product_text[32];
    std::snprintf(file_text, sizeof file_text, "%d.%02d.%03d", PAVROT_VERSION_MAJOR,
                  PAVROT_VERSION_MINOR, PAVROT_VERSION_PATCH);
    std::snprintf(product_text, sizeof product_text, "%d.%02d", PAVROT_VERSION_MAJOR,
                  PAVROT_VERSION_MINOR);
    EXPECT_STREQ(ModuleVersion.file_version_text, file_text);
    EXPECT_STREQ(ModuleVersion.product_version_text, product_text);
}

TEST(ModuleFrame, EntryAndExit) {
    EXPECT_EQ(___EXPORTEDSTUB(), 0);
    // The static library has no loader to run the entry routine for it.
    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(ModuleStartedUp(), 0);
    EXPECT_EQ(LibMain(), 1);
    EXPECT_EQ(ModuleStartedUp(), 1);
    EXPECT_EQ(WEP(1), 1);
    EXPECT_EQ(ModuleStartedUp(), 0);
    EXPECT_EQ(WEP(0), 1);
}

} // namespace
