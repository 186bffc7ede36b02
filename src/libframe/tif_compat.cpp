// tif_compat.cpp - the platform stand-in: far heap, 16-bit file services, module entry and exit.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tif_libframe.h"
#include "tif_seams.h"

namespace {

// The test seams' faults; never one in the shipped build.
bool HeapFaultDue() {
    if constexpr (kTestSeams) return SeamHeapFaultDue();
    return false;
}

SeamFault TakeFileFault(SeamOp op) {
    if constexpr (kTestSeams) return SeamTakeFileFault(op);
    (void)op;
    return SeamFault::None;
}

void Trace(FileEvent event, int64_t offset, int32_t count) {
    if constexpr (kTestSeams) SeamTrace(event, offset, count);
    (void)event, (void)offset, (void)count;
}

bool Tracing() {
    if constexpr (kTestSeams) return SeamTracing();
    return false;
}
// Whether the last read or seek that failed on this thread did so because
// the file ended first; set on failures only, so reads that succeed pay
// nothing for it.
thread_local bool read_failed_at_end = false;

int32_t ReadFailed(bool at_end) {
    read_failed_at_end = at_end;
    return 0;
}

int64_t SeekPlain(int16_t fd, int64_t offset, int16_t origin);

// ---- Far heap ----

std::atomic<int32_t> blocks_in_use{0};
// Bytes the far heap's blocks take, and the most they took since the last
// reset: what a handle holds while it streams an image.
std::atomic<int64_t> bytes_in_use{0};
std::atomic<int64_t> bytes_peak{0};

void CountBytes(int64_t delta) {
    const int64_t now = bytes_in_use.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t peak = bytes_peak.load(std::memory_order_relaxed);
    while (now > peak && !bytes_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// ---- Kernel file services stand-in.  The transfer calls take a 16-bit
// count like the kernel's; errors come back as -1, which no complete
// transfer of up to 65535 bytes can be confused with. ----

// Handles are 16-bit and never negative; the top of the range belongs to
// the hosts' sources and, above them, the memory files.
constexpr int kLargestHandle = SOURCE_HANDLE_BASE - 1;
static_assert(SOURCE_HANDLE_BASE + PAVROT_MAX_SOURCE_HANDLES <= MEM_FILE_HANDLE_BASE,
              "the sources' handles stay below the memory files'");

// ---- Hosts' sources: a slot per open handle, with the handle's own
// position and the size as this handle sees it (what it wrote included).
// A slot is used by one thread at a time, like its handle; the lock guards
// taking and giving back slots only. ----

struct SourceFile {
    PavrotSource source{};
    int64_t position = 0;
    int64_t size = 0;
    bool writable = false;
    std::atomic<bool> used{false};
};

SourceFile source_files[PAVROT_MAX_SOURCE_HANDLES];
std::mutex source_lock;

SourceFile *SourceFileOf(int16_t fd) {
    if (fd < SOURCE_HANDLE_BASE ||
        fd >= static_cast<int32_t>(SOURCE_HANDLE_BASE + PAVROT_MAX_SOURCE_HANDLES))
        return nullptr;
    SourceFile *f = &source_files[fd - SOURCE_HANDLE_BASE];
    return f->used.load(std::memory_order_acquire) ? f : nullptr;
}

int32_t SourceRead(SourceFile *f, void *buf, uint16_t count) {
    // Bytes past the size this handle knows are not the file's, even when
    // the host has them ("w" starts afresh over old bytes).
    const int64_t left = f->size > f->position ? f->size - f->position : 0;
    const uint32_t want = left < count ? static_cast<uint32_t>(left) : count;
    if (want == 0) return 0;
    const int32_t got =
        f->source.read(f->source.context, static_cast<uint64_t>(f->position), buf, want);
    if (got < 0) return -1;
    const int32_t n = got < static_cast<int32_t>(want) ? got : static_cast<int32_t>(want);
    f->position += n;
    return n;
}

int32_t SourceWrite(SourceFile *f, const void *buf, uint16_t count) {
    if (!f->writable) return -1;
    if (count == 0) return 0;
    // Bytes between the end and a write past it read as zeros, as in a
    // file, whatever the host's bytes there held before a "w".
    static constexpr uint8_t kZeros[512] = {};
    while (f->size < f->position) {
        const int64_t gap = f->position - f->size;
        const auto n = static_cast<uint32_t>(gap < 512 ? gap : 512);
        if (f->source.write(f->source.context, static_cast<uint64_t>(f->size), kZeros, n) !=
            static_cast<int32_t>(n))
            return -1;
        f->size += n;
    }
    const int32_t put =
        f->source.write(f->source.context, static_cast<uint64_t>(f->position), buf, count);
    if (put != count) return -1;
    f->position += count;
    if (f->position > f->size) f->size = f->position;
    return count;
}

int64_t SourceSeek(SourceFile *f, int64_t offset, int whence) {
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->position : f->size;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    f->position = base + offset;
    return f->position;
}

// Where each open file stands, as far as the calls here know: moves to a
// known position cost no kernel call.  Every transfer and move goes through
// these functions, so a position is kept up to date or forgotten (a failed
// call leaves it unknown); an entry holds the position plus one, 0 when
// unknown.  A handle is used by one thread at a time, which hands it on to
// the next with the synchronisation that makes this entry visible too.
std::atomic<uint64_t> known_position[kLargestHandle + 1];

void KnowPosition(int16_t fd, int64_t at) {
    const bool fits = fd >= 0 && at >= 0 && at < INT64_MAX;
    if (fd >= 0 && fd <= kLargestHandle)
        known_position[fd].store(fits ? static_cast<uint64_t>(at) + 1 : 0,
                                 std::memory_order_relaxed);
}

int64_t KnownPosition(int16_t fd) {
    if (fd < 0 || fd > kLargestHandle) return -1;
    return static_cast<int64_t>(known_position[fd].load(std::memory_order_relaxed)) - 1;
}

void MoveKnownPosition(int16_t fd, int32_t by) {
    const int64_t at = KnownPosition(fd);
    KnowPosition(fd, at < 0 || by < 0 ? -1 : at + by);
}

int KernelOpen(const char *name, int flags) {
    int fd;
    do {
        fd = ::open(name, flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int32_t KernelRead(int16_t fd, void *buf, uint16_t count) {
    if (fd < 0) return -1;
    if (fd > kLargestHandle)
        if (SourceFile *f = SourceFileOf(fd)) return SourceRead(f, buf, count);
    if constexpr (kTestSeams) {
        int32_t result;
        if (SeamRead(fd, buf, count, &result)) return result;
    }
    auto *p = static_cast<uint8_t *>(buf);
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            KnowPosition(fd, -1);
            return -1;
        }
        if (n == 0) break; // end of file
        done = static_cast<uint16_t>(done + n);
    }
    MoveKnownPosition(fd, done);
    return done;
}

int32_t KernelWrite(int16_t fd, const void *buf, uint16_t count) {
    if (fd < 0) return -1;
    if (fd > kLargestHandle)
        if (SourceFile *f = SourceFileOf(fd)) return SourceWrite(f, buf, count);
    if constexpr (kTestSeams) {
        int32_t result;
        if (SeamWrite(fd, buf, count, &result)) return result;
    }
    const auto *p = static_cast<const uint8_t *>(buf);
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, p + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            KnowPosition(fd, -1);
            return -1;
        }
        if (n == 0) {
            KnowPosition(fd, -1);
            return -1;
        }
        done = static_cast<uint16_t>(done + n);
    }
    MoveKnownPosition(fd, done);
    return done;
}

int64_t KernelSeek(int16_t fd, int64_t offset, int whence) {
    if (fd < 0) return -1;
    if (fd > kLargestHandle)
        if (SourceFile *f = SourceFileOf(fd)) return SourceSeek(f, offset, whence);
    if constexpr (kTestSeams) {
        int64_t result;
        if (SeamSeek(fd, offset, whence, &result)) return result;
    }
    const int64_t known = KnownPosition(fd);
    if (known >= 0 &&
        ((whence == SEEK_SET && offset == known) || (whence == SEEK_CUR && offset == 0)))
        return known;
    // A move the kernel refuses (before the start, past what off_t holds)
    // leaves the position where it was.
    static_assert(sizeof(off_t) == 8, "file positions need 64 bits");
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (at < 0) {
        if (!(whence == SEEK_CUR && offset == 0)) KnowPosition(fd, -1);
        return -1;
    }
    KnowPosition(fd, at);
    return at;
}

// ---- Module frame ----

// The data segment's local heap: the module declares 8192 bytes and nothing
// in the library allocates from it.
constexpr uint16_t kLocalHeapSize = 8192;
alignas(16) uint8_t local_heap[kLocalHeapSize];
uint16_t local_heap_size = 0;
bool startup_complete = false;
std::mutex frame_lock; // load and unload may race with each other in a host

int16_t LocalInit(uint16_t size) {
    if (size == 0 || size > sizeof local_heap) return 0;
    FarFill(local_heap, 0, size);
    local_heap_size = size;
    return 1;
}

} // namespace

// ---- Far heap ----

extern "C" void *FarAlloc(uint16_t size) {
    if (HeapFaultDue() || size > FAR_HEAP_MAX) return nullptr;
    // A zero-byte request still yields a distinct block to free later.
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) {
        blocks_in_use.fetch_add(1, std::memory_order_relaxed);
        CountBytes(static_cast<int64_t>(malloc_usable_size(block)));
    }
    return block;
}

extern "C" void *FarRealloc(void *block, uint16_t size) {
    if (block == nullptr) return FarAlloc(size);
    if (HeapFaultDue() || size > FAR_HEAP_MAX) return nullptr;
    const auto before = static_cast<int64_t>(malloc_usable_size(block));
    void *grown = std::realloc(block, size == 0 ? 1 : size);
    if (grown != nullptr) CountBytes(static_cast<int64_t>(malloc_usable_size(grown)) - before);
    return grown;
}

extern "C" void FarFree(void *block) {
    if (block == nullptr) return;
    CountBytes(-static_cast<int64_t>(malloc_usable_size(block)));
    std::free(block);
    blocks_in_use.fetch_sub(1, std::memory_order_relaxed);
}

extern "C" int32_t FarBlocksInUse(void) {
    return blocks_in_use.load(std::memory_order_relaxed);
}

extern "C" int64_t FarPeakBytes(void) {
    return bytes_peak.load(std::memory_order_relaxed);
}

extern "C" void FarResetPeakBytes(void) {
    bytes_peak.store(bytes_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// ---- File services ----

extern "C" int16_t OpenFileByName(const char *name, int16_t mode) {
    return OpenFileCreating(name, mode, nullptr);
}

extern "C" int16_t OpenFileCreating(const char *name, int16_t mode, int16_t *created) {
    if (created != nullptr) *created = 0;
    if (name == nullptr) return -1;
    int flags;
    switch (mode & OPEN_ACCESS_MASK) {
    case 0:
        flags = O_RDONLY;
        break;
    case 2:
        flags = O_RDWR;
        break;
    default:
        return -1;
    }
    if constexpr (kTestSeams) {
        int16_t memory_fd;
        if (SeamOpen(name, mode, &memory_fd)) return memory_fd;
    }
    if (mode & OPEN_TRUNCATE) flags |= O_TRUNC;
    int fd = -1;
    if ((mode & OPEN_CREATE) && created != nullptr) {
        // Who made the file is known only if making it is a step of its own:
        // an exclusive create first, and the plain open of what someone
        // else made when that finds a file (again if it vanishes between).
        for (int attempt = 0; fd < 0 && attempt < 8; attempt++) {
            fd = KernelOpen(name, flags | O_CREAT | O_EXCL);
            if (fd >= 0) {
                *created = 1;
                break;
            }
            if (errno != EEXIST) return -1;
            fd = KernelOpen(name, flags);
            if (fd < 0 && errno != ENOENT) return -1;
        }
    } else {
        // O_CREAT without O_TRUNC is the non-truncating create that "a"
        // needs, done in one step so no other process can slip in between.
        if (mode & OPEN_CREATE) flags |= O_CREAT;
        fd = KernelOpen(name, flags);
    }
    if (fd < 0) return -1;
    if (fd > kLargestHandle) {
        ::close(fd);
        if (created != nullptr && *created) ::unlink(name);
        if (created != nullptr) *created = 0;
        return -1;
    }
    KnowPosition(static_cast<int16_t>(fd), 0);
    return static_cast<int16_t>(fd);
}

extern "C" int16_t OpenSourceHandle(const PavrotSource *source, int16_t mode) {
    const int64_t size = (mode & OPEN_TRUNCATE) ? 0 : source->size(source->context);
    if (size < 0) return -1;
    std::lock_guard<std::mutex> hold(source_lock);
    for (uint32_t i = 0; i < PAVROT_MAX_SOURCE_HANDLES; i++) {
        SourceFile &f = source_files[i];
        if (f.used.load(std::memory_order_relaxed)) continue;
        f.source = *source;
        f.position = 0;
        f.size = size;
        f.writable = (mode & OPEN_ACCESS_MASK) == 2 && source->write != nullptr;
        f.used.store(true, std::memory_order_release);
        return static_cast<int16_t>(SOURCE_HANDLE_BASE + i);
    }
    return -2;
}

extern "C" int16_t SourceOfHandle(int16_t fd, PavrotSource *source) {
    const SourceFile *f = SourceFileOf(fd);
    if (f == nullptr) return 0;
    *source = f->source;
    return 1;
}

extern "C" int32_t ReadFileBytes(int16_t fd, void *buf, int32_t count) {
    if (count < 0) return ReadFailed(false);
    SeamFault fault = TakeFileFault(SeamOp::Read);
    if (fault == SeamFault::Error) return ReadFailed(false);
    // Only the low 16 bits of the count reach the kernel; the caller's
    // buffer holds count bytes, so the truncated transfer stays inside it.
    auto kernel_count = static_cast<uint16_t>(count);
    if (fault == SeamFault::Short) {
        if (kernel_count == 0) return ReadFailed(true);
        kernel_count--;
    }
    int32_t got = KernelRead(fd, buf, kernel_count);
    if (fault == SeamFault::None && got == count) return count;
    // A short transfer fault stands for a file that ends too soon.
    return ReadFailed(got >= 0 && (got < kernel_count || fault == SeamFault::Short));
}

extern "C" int32_t WriteFileBytes(int16_t fd, const void *buf, int32_t count) {
    if (count < 0) return -1;
    if (Tracing()) Trace(FILE_EVENT_WRITE, KernelSeek(fd, 0, SEEK_CUR), count);
    SeamFault fault = TakeFileFault(SeamOp::Write);
    if (fault == SeamFault::Error) return -1;
    // A dead process's writes never arrive; the caller, dead too, is told
    // nothing.
    if (fault == SeamFault::Dropped) return count;
    auto kernel_count = static_cast<uint16_t>(count);
    if (fault == SeamFault::Torn) {
        if (kernel_count > 8) kernel_count = static_cast<uint16_t>(kernel_count / 2);
        return KernelWrite(fd, buf, kernel_count) < 0 ? -1 : count;
    }
    if (fault == SeamFault::Short) {
        if (kernel_count == 0) return -1;
        kernel_count--;
    }
    int32_t put = KernelWrite(fd, buf, kernel_count);
    return (fault == SeamFault::None && put == count) ? count : -1;
}

extern "C" int64_t SeekFile(int16_t fd, int64_t offset, int16_t origin) {
    const int64_t at = SeekPlain(fd, offset, origin);
    if (at < 0) read_failed_at_end = false;
    return at;
}

extern "C" PavrotError ReadFailureCode(void) {
    return read_failed_at_end ? PAVROT_ERROR_DATA : PAVROT_ERROR_IO;
}

namespace {

int64_t SeekPlain(int16_t fd, int64_t offset, int16_t origin) {
    if (TakeFileFault(SeamOp::Seek) != SeamFault::None) return -1;
    int whence;
    switch (origin) {
    case 0:
        whence = SEEK_SET;
        break;
    case 1:
        whence = SEEK_CUR;
        break;
    case 2:
        whence = SEEK_END;
        break;
    default:
        return -1;
    }
    return KernelSeek(fd, offset, whence);
}

} // namespace

extern "C" int16_t CloseFile(int16_t fd) {
    if (fd < 0) return -1;
    if (SourceFile *f = SourceFileOf(fd)) {
        std::lock_guard<std::mutex> hold(source_lock);
        f->used.store(false, std::memory_order_release);
        return 1;
    }
    if constexpr (kTestSeams) {
        int16_t result;
        if (SeamClose(fd, &result)) return result;
    }
    KnowPosition(fd, -1);
    // No retry on EINTR: the descriptor is gone either way on this system.
    return ::close(fd) == 0 ? 1 : -1;
}

extern "C" int16_t SyncFile(int16_t fd) {
    Trace(FILE_EVENT_SYNC, 0, 0);
    if (TakeFileFault(SeamOp::Sync) != SeamFault::None) return -1;
    if (fd < 0) return -1;
    if (const SourceFile *f = SourceFileOf(fd))
        return f->source.sync == nullptr || f->source.sync(f->source.context) >= 0 ? 1 : -1;
    // A memory file has no disk to reach.
    if constexpr (kTestSeams)
        if (fd > kLargestHandle) return 1;
    return ::fsync(fd) == 0 ? 1 : -1;
}

extern "C" int16_t SyncFolderOf(const char *name) {
    Trace(FILE_EVENT_SYNC_FOLDER, 0, 0);
    if (TakeFileFault(SeamOp::Sync) != SeamFault::None) return -1;
    if (name == nullptr) return -1;
    const char *slash = std::strrchr(name, '/');
    std::string folder = slash == nullptr ? "." : slash == name ? "/" : std::string(name, slash);
    int fd = KernelOpen(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    const int synced = ::fsync(fd);
    ::close(fd);
    return synced == 0 ? 1 : -1;
}

extern "C" int64_t GetFileSize(int16_t fd) {
    // Failed seeks go unnoticed: a failed seek to the end yields -1.
    int64_t position = SeekFile(fd, 0, 1);
    int64_t size = SeekFile(fd, 0, 2);
    SeekFile(fd, position, 0);
    return size;
}

// ---- Module frame ----

extern "C" int16_t LibMain(void) {
    std::lock_guard<std::mutex> hold(frame_lock);
    if (!LocalInit(kLocalHeapSize)) return 0;
    // The run time needs nothing more here; the library's own tables are
    // bound on first use.
    startup_complete = true;
    return 1;
}

extern "C" int16_t ModuleStartedUp(void) {
    std::lock_guard<std::mutex> hold(frame_lock);
    return startup_complete ? 1 : 0;
}

extern "C" PAVROT_EXPORT int16_t WEP(int16_t reason) {
    (void)reason; // the library treats system exit and module release alike
    std::lock_guard<std::mutex> hold(frame_lock);
    if (startup_complete) {
        // The run time's exit processing; open handles are left to the host.
        local_heap_size = 0;
        startup_complete = false;
    }
    return 1;
}

extern "C" PAVROT_EXPORT int16_t ___EXPORTEDSTUB(void) {
    return 0;
}
