// tif_seams.cpp - the test seams: heap and file fault countdowns and memory files, linked only
// into the archive the tests, benchmarks and fuzz targets use.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "tif_seams.h"

namespace {

// ---- Fault countdowns: one for the whole process, so that a test's worker
// threads meet the faults the test arms. ----

std::atomic<int32_t> heap_fault_countdown{0};
std::atomic<int32_t> file_fault_countdown{0};
std::atomic<FileFaultKind> file_fault_kind{FILE_FAULT_ERROR};
// Set once a crash fault has struck: the writer counts as dead, and no
// later write reaches a file until the fault is cleared or armed again.
std::atomic<bool> crashed{false};
std::atomic<FileTrace> file_trace{nullptr};
std::atomic<void *> file_trace_context{nullptr};

// Which operations the armed kind counts: syncs are counted by their own
// kind only, and the kinds that model a disk or a dying writer count
// writes only.
bool FaultCounts(FileFaultKind kind, SeamOp op) {
    switch (kind) {
    case FILE_FAULT_SYNC:
        return op == SeamOp::Sync;
    case FILE_FAULT_SHORT_WRITE:
    case FILE_FAULT_CRASH:
    case FILE_FAULT_TORN:
        return op == SeamOp::Write;
    default:
        return op != SeamOp::Sync;
    }
}

// Counts one operation down; true for the one that reaches zero.  Threads
// racing on the countdown each take a step of their own, so exactly one
// of them meets the fault.
bool CountDown(std::atomic<int32_t> &countdown) {
    int32_t n = countdown.load(std::memory_order_relaxed);
    while (n > 0 && !countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
    }
    return n == 1;
}

// ---- Memory files: one table for the process, like the countdowns.  The
// bytes live in plain heap blocks, outside the far heap whose blocks the
// tests count.  Only the ranges written are kept, as extents; what lies
// between them (and up to a size set beyond them) reads as zeros, as a
// sparse file's holes do, so a test may place data past 4 or 8 GB and hold
// only the bytes it wrote. ----

// Positions stop here, far past any file a test makes, so that no sum of a
// position and a count can wrap.
constexpr uint64_t kMaxPosition = uint64_t{1} << 48;
// MemFileContents lays the file out in one block up to this size.
constexpr uint64_t kMaxContiguous = uint64_t{1} << 30;

struct Extent {
    uint64_t start;
    std::vector<uint8_t> bytes;
};

// The first extent that starts past pos.
template <typename Extents> auto ExtentAfter(Extents &extents, uint64_t pos) {
    return std::upper_bound(extents.begin(), extents.end(), pos,
                            [](uint64_t p, const Extent &e) { return p < e.start; });
}

struct MemFile {
    char *name = nullptr; // null: the slot is free
    // Written ranges in order of their first byte: none overlap or touch.
    // A sorted vector rather than a map: a map's balancing lives in the
    // compiled standard library, which the MemorySanitizer build cannot
    // see, so every lookup would read as uninitialised.
    std::vector<Extent> extents;
    uint64_t size = 0;
    uint64_t capacity = kMaxPosition;
    // MemFileContents' copy of a file of several extents, until it changes.
    std::vector<uint8_t> flat;
    bool flat_valid = false;
    int opens = 0;
    bool removed = false; // forgotten by name, kept until the last close
};

struct MemHandle {
    MemFile *file = nullptr; // null: the slot is free
    uint64_t position = 0;
    bool writable = false;
};

// Guards both tables and every file's bytes.
std::mutex mem_lock;
MemFile mem_files[MEM_FILE_MAX];
MemHandle mem_handles[MEM_FILE_OPEN_MAX];

MemFile *FindMemFile(const char *name) {
    if (name == nullptr) return nullptr;
    for (MemFile &f : mem_files)
        if (f.name != nullptr && !f.removed && std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

void ReleaseMemFile(MemFile *f) {
    std::free(f->name);
    *f = MemFile{};
}

MemHandle *MemHandleOf(int16_t fd) {
    if (fd < MEM_FILE_HANDLE_BASE || fd >= MEM_FILE_HANDLE_BASE + MEM_FILE_OPEN_MAX) return nullptr;
    MemHandle *h = &mem_handles[fd - MEM_FILE_HANDLE_BASE];
    return h->file != nullptr ? h : nullptr;
}

// Puts n bytes at pos.  The extent the bytes start in or right after takes
// them, growing in place (so a file written from front to back is one
// extent, grown as a vector grows); extents they reach or touch join it.
// False when memory is short (what was there stays).
bool PutBytes(MemFile *f, uint64_t pos, const uint8_t *data, size_t n) {
    if (n == 0) return true;
    f->flat_valid = false;
    try {
        auto after = ExtentAfter(f->extents, pos);
        auto host = after;
        if (after != f->extents.begin() &&
            std::prev(after)->start + std::prev(after)->bytes.size() >= pos)
            host = std::prev(after);
        else
            host = f->extents.insert(after, Extent{pos, {}});
        const uint64_t start = host->start;
        std::vector<uint8_t> &bytes = host->bytes;
        if (bytes.size() < pos + n - start) bytes.resize(static_cast<size_t>(pos + n - start));
        std::memcpy(bytes.data() + (pos - start), data, n);
        auto next = std::next(host);
        auto joined = next;
        for (; joined != f->extents.end() && joined->start <= start + bytes.size(); ++joined) {
            const uint64_t joined_end = joined->start + joined->bytes.size();
            const uint64_t held_end = start + bytes.size();
            if (joined_end > held_end) {
                bytes.resize(static_cast<size_t>(joined_end - start));
                std::memcpy(bytes.data() + (held_end - start),
                            joined->bytes.data() + (held_end - joined->start),
                            static_cast<size_t>(joined_end - held_end));
            }
        }
        f->extents.erase(next, joined);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Copies n bytes from pos, zeros where nothing was written.
void GetBytes(const MemFile *f, uint64_t pos, uint8_t *out, size_t n) {
    std::memset(out, 0, n);
    const uint64_t end = pos + n;
    const std::vector<Extent> &extents = f->extents;
    auto it = ExtentAfter(extents, pos);
    if (it != extents.begin()) --it;
    for (; it != extents.end() && it->start < end; ++it) {
        const uint64_t from = it->start > pos ? it->start : pos;
        const uint64_t extent_end = it->start + it->bytes.size();
        const uint64_t to = extent_end < end ? extent_end : end;
        if (from < to)
            std::memcpy(out + (from - pos), it->bytes.data() + (from - it->start),
                        static_cast<size_t>(to - from));
    }
}

// Makes the file size bytes long: a longer file reads as zeros to its new
// end, a shorter one loses what lay past it.
void SetMemFileSize(MemFile *f, uint64_t size) {
    f->flat_valid = false;
    f->size = size;
    auto it = std::lower_bound(f->extents.begin(), f->extents.end(), size,
                               [](const Extent &e, uint64_t s) { return e.start < s; });
    f->extents.erase(it, f->extents.end());
    if (!f->extents.empty()) {
        Extent &last = f->extents.back();
        if (last.start + last.bytes.size() > size)
            last.bytes.resize(static_cast<size_t>(size - last.start));
    }
}

uint64_t HeldBytes(const MemFile *f) {
    uint64_t held = 0;
    for (const Extent &extent : f->extents)
        held += extent.bytes.size();
    return held;
}

int16_t MemOpen(MemFile *f, int16_t mode) {
    int access = mode & OPEN_ACCESS_MASK;
    if (access != 0 && access != 2) return -1;
    for (int i = 0; i < MEM_FILE_OPEN_MAX; i++) {
        MemHandle &h = mem_handles[i];
        if (h.file != nullptr) continue;
        h.file = f;
        h.position = 0;
        h.writable = access == 2;
        f->opens++;
        if (mode & OPEN_TRUNCATE) SetMemFileSize(f, 0);
        return static_cast<int16_t>(MEM_FILE_HANDLE_BASE + i);
    }
    return -1;
}

int32_t MemRead(MemHandle *h, void *buf, uint16_t count) {
    const MemFile *f = h->file;
    const uint64_t left = h->position < f->size ? f->size - h->position : 0;
    const auto n = static_cast<uint32_t>(count < left ? count : left);
    if (n > 0) GetBytes(f, h->position, static_cast<uint8_t *>(buf), n);
    h->position += n;
    return static_cast<int32_t>(n);
}

int32_t MemWrite(MemHandle *h, const void *buf, uint16_t count) {
    MemFile *f = h->file;
    if (!h->writable) return -1;
    const uint64_t end = h->position + count;
    const uint64_t room = f->capacity > h->position ? f->capacity - h->position : 0;
    const auto n = static_cast<uint32_t>(count < room ? count : room);
    if (end > kMaxPosition) return -1;
    if (n > 0) {
        // Bytes between the old end and a write past it read as zeros.
        if (!PutBytes(f, h->position, static_cast<const uint8_t *>(buf), n)) return -1;
        h->position += n;
        if (h->position > f->size) f->size = h->position;
    }
    // A full disk takes what fits, then fails the call.
    return n == count ? static_cast<int32_t>(n) : -1;
}

int64_t MemSeek(MemHandle *h, int64_t offset, int whence) {
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(h->position)
                                              : static_cast<int64_t>(h->file->size);
    if (offset > static_cast<int64_t>(kMaxPosition) || offset < -static_cast<int64_t>(kMaxPosition))
        return -1;
    const int64_t after = base + offset;
    if (after < 0 || after > static_cast<int64_t>(kMaxPosition)) return -1;
    h->position = static_cast<uint64_t>(after);
    return after;
}

int16_t MemClose(MemHandle *h) {
    MemFile *f = h->file;
    *h = MemHandle{};
    if (--f->opens == 0 && f->removed) ReleaseMemFile(f);
    return 1;
}

} // namespace

// ---- The platform layer's seam points ----

bool SeamHeapFaultDue() {
    return CountDown(heap_fault_countdown);
}

SeamFault SeamTakeFileFault(SeamOp op) {
    if (crashed.load(std::memory_order_relaxed))
        return op == SeamOp::Write ? SeamFault::Dropped : SeamFault::None;
    if (file_fault_countdown.load(std::memory_order_relaxed) == 0) return SeamFault::None;
    const FileFaultKind kind = file_fault_kind.load(std::memory_order_relaxed);
    if (!FaultCounts(kind, op) || !CountDown(file_fault_countdown)) return SeamFault::None;
    switch (kind) {
    case FILE_FAULT_SHORT:
    case FILE_FAULT_SHORT_WRITE:
        return SeamFault::Short;
    case FILE_FAULT_CRASH:
        crashed.store(true, std::memory_order_relaxed);
        return SeamFault::Dropped;
    case FILE_FAULT_TORN:
        crashed.store(true, std::memory_order_relaxed);
        return SeamFault::Torn;
    default:
        return SeamFault::Error;
    }
}

bool SeamTracing() {
    return file_trace.load(std::memory_order_relaxed) != nullptr;
}

void SeamTrace(FileEvent event, int64_t offset, int32_t count) {
    if (FileTrace trace = file_trace.load(std::memory_order_relaxed))
        trace(file_trace_context.load(std::memory_order_relaxed), event, offset, count);
}

bool SeamOpen(const char *name, int16_t mode, int16_t *fd) {
    std::lock_guard<std::mutex> hold(mem_lock);
    MemFile *f = FindMemFile(name);
    if (f == nullptr) return false;
    *fd = MemOpen(f, mode);
    return true;
}

bool SeamRead(int16_t fd, void *buf, uint16_t count, int32_t *result) {
    if (fd < MEM_FILE_HANDLE_BASE) return false;
    std::lock_guard<std::mutex> hold(mem_lock);
    MemHandle *h = MemHandleOf(fd);
    if (h == nullptr) return false;
    *result = MemRead(h, buf, count);
    return true;
}

bool SeamWrite(int16_t fd, const void *buf, uint16_t count, int32_t *result) {
    if (fd < MEM_FILE_HANDLE_BASE) return false;
    std::lock_guard<std::mutex> hold(mem_lock);
    MemHandle *h = MemHandleOf(fd);
    if (h == nullptr) return false;
    *result = MemWrite(h, buf, count);
    return true;
}

bool SeamSeek(int16_t fd, int64_t offset, int whence, int64_t *result) {
    if (fd < MEM_FILE_HANDLE_BASE) return false;
    std::lock_guard<std::mutex> hold(mem_lock);
    MemHandle *h = MemHandleOf(fd);
    if (h == nullptr) return false;
    *result = MemSeek(h, offset, whence);
    return true;
}

bool SeamClose(int16_t fd, int16_t *result) {
    if (fd < MEM_FILE_HANDLE_BASE) return false;
    std::lock_guard<std::mutex> hold(mem_lock);
    MemHandle *h = MemHandleOf(fd);
    if (h == nullptr) return false;
    *result = MemClose(h);
    return true;
}

// ---- Fault seams ----

extern "C" void SetHeapFault(int32_t n) {
    heap_fault_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

extern "C" int32_t HeapFaultPending(void) {
    return heap_fault_countdown.load(std::memory_order_relaxed);
}

extern "C" void SetFileFault(int32_t n, FileFaultKind kind) {
    crashed.store(false, std::memory_order_relaxed);
    file_fault_kind.store(kind, std::memory_order_relaxed);
    file_fault_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

extern "C" int32_t FileFaultPending(void) {
    return file_fault_countdown.load(std::memory_order_relaxed);
}

extern "C" void SetFileTrace(FileTrace trace, void *context) {
    file_trace.store(nullptr, std::memory_order_relaxed);
    file_trace_context.store(context, std::memory_order_relaxed);
    file_trace.store(trace, std::memory_order_relaxed);
}

extern "C" void ClearFaults(void) {
    heap_fault_countdown.store(0, std::memory_order_relaxed);
    file_fault_countdown.store(0, std::memory_order_relaxed);
    file_fault_kind.store(FILE_FAULT_ERROR, std::memory_order_relaxed);
    crashed.store(false, std::memory_order_relaxed);
    file_trace.store(nullptr, std::memory_order_relaxed);
}

// ---- Memory files ----

extern "C" int16_t MemFileCreate(const char *name, const void *bytes, uint32_t size) {
    if (name == nullptr || (bytes == nullptr && size != 0) || size > INT32_MAX) return 0;
    std::lock_guard<std::mutex> hold(mem_lock);
    MemFile *f = FindMemFile(name);
    if (f == nullptr) {
        for (MemFile &slot : mem_files)
            if (slot.name == nullptr) {
                f = &slot;
                break;
            }
        if (f == nullptr) return 0;
        size_t length = std::strlen(name) + 1;
        f->name = static_cast<char *>(std::malloc(length));
        if (f->name == nullptr) return 0;
        std::memcpy(f->name, name, length);
    }
    SetMemFileSize(f, 0);
    if (!PutBytes(f, 0, static_cast<const uint8_t *>(bytes), size)) {
        if (f->opens == 0) ReleaseMemFile(f);
        return 0;
    }
    f->size = size;
    f->capacity = kMaxPosition;
    return 1;
}

extern "C" const uint8_t *MemFileContents(const char *name, uint32_t *size) {
    std::lock_guard<std::mutex> hold(mem_lock);
    MemFile *f = FindMemFile(name);
    if (f == nullptr || f->size > kMaxContiguous) return nullptr;
    *size = static_cast<uint32_t>(f->size);
    // A file written from its start to its end is one extent already.
    if (f->extents.size() == 1 && f->extents[0].start == 0 && f->extents[0].bytes.size() == f->size)
        return f->extents[0].bytes.data();
    if (!f->flat_valid) {
        try {
            f->flat.assign(static_cast<size_t>(f->size), 0);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        if (f->size > 0) GetBytes(f, 0, f->flat.data(), static_cast<size_t>(f->size));
        f->flat_valid = true;
    }
    // A file that never held a byte still has a valid (empty) address.
    static const uint8_t kNothing = 0;
    return f->size > 0 ? f->flat.data() : &kNothing;
}

extern "C" int64_t MemFileSize(const char *name) {
    std::lock_guard<std::mutex> hold(mem_lock);
    const MemFile *f = FindMemFile(name);
    return f != nullptr ? static_cast<int64_t>(f->size) : -1;
}

extern "C" int16_t MemFileSetSize(const char *name, uint64_t size) {
    std::lock_guard<std::mutex> hold(mem_lock);
    MemFile *f = FindMemFile(name);
    if (f == nullptr || size > kMaxPosition) return 0;
    SetMemFileSize(f, size);
    return 1;
}

extern "C" int32_t MemFileRead(const char *name, uint64_t offset, void *buf, uint32_t n) {
    std::lock_guard<std::mutex> hold(mem_lock);
    const MemFile *f = FindMemFile(name);
    if (f == nullptr || buf == nullptr || n > INT32_MAX) return -1;
    const uint64_t left = offset < f->size ? f->size - offset : 0;
    const auto got = static_cast<uint32_t>(n < left ? n : left);
    if (got > 0) GetBytes(f, offset, static_cast<uint8_t *>(buf), got);
    return static_cast<int32_t>(got);
}

extern "C" int16_t MemFileWrite(const char *name, uint64_t offset, const void *bytes, uint32_t n) {
    std::lock_guard<std::mutex> hold(mem_lock);
    MemFile *f = FindMemFile(name);
    if (f == nullptr || (bytes == nullptr && n != 0) || offset > kMaxPosition - n) return 0;
    if (!PutBytes(f, offset, static_cast<const uint8_t *>(bytes), n)) return 0;
    if (offset + n > f->size) f->size = offset + n;
    return 1;
}

extern "C" int64_t MemFileHeldBytes(const char *name) {
    std::lock_guard<std::mutex> hold(mem_lock);
    const MemFile *f = FindMemFile(name);
    return f != nullptr ? static_cast<int64_t>(HeldBytes(f)) : -1;
}

extern "C" void MemFileSetCapacity(const char *name, uint64_t capacity) {
    std::lock_guard<std::mutex> hold(mem_lock);
    if (MemFile *f = FindMemFile(name)) f->capacity = capacity;
}

extern "C" void MemFileRemove(const char *name) {
    std::lock_guard<std::mutex> hold(mem_lock);
    MemFile *f = FindMemFile(name);
    if (f == nullptr) return;
    if (f->opens > 0)
        f->removed = true;
    else
        ReleaseMemFile(f);
}
