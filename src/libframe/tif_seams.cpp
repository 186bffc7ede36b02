// tif_seams.cpp - the test seams: heap and file fault countdowns and memory files, linked only
// into the archive the tests, benchmarks and fuzz targets use.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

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
// bytes live in plain malloc'd blocks, outside the far heap whose blocks
// the tests count. ----

struct MemFile {
    char *name = nullptr; // null: the slot is free
    uint8_t *bytes = nullptr;
    uint32_t size = 0;
    uint32_t allocated = 0;
    uint32_t capacity = UINT32_MAX;
    int opens = 0;
    bool removed = false; // forgotten by name, kept until the last close
};

struct MemHandle {
    MemFile *file = nullptr; // null: the slot is free
    uint32_t position = 0;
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
    std::free(f->bytes);
    *f = MemFile{};
}

MemHandle *MemHandleOf(int16_t fd) {
    if (fd < MEM_FILE_HANDLE_BASE || fd >= MEM_FILE_HANDLE_BASE + MEM_FILE_OPEN_MAX) return nullptr;
    MemHandle *h = &mem_handles[fd - MEM_FILE_HANDLE_BASE];
    return h->file != nullptr ? h : nullptr;
}

// Makes room for size bytes, zero-filling what is new.
bool MemFileReserve(MemFile *f, uint32_t size) {
    if (size <= f->allocated) return true;
    uint64_t grown = f->allocated < 4096 ? 4096 : uint64_t{f->allocated} * 2;
    while (grown < size)
        grown *= 2;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    auto *bytes = static_cast<uint8_t *>(std::realloc(f->bytes, static_cast<size_t>(grown)));
    if (bytes == nullptr) return false;
    std::memset(bytes + f->allocated, 0, static_cast<size_t>(grown - f->allocated));
    f->bytes = bytes;
    f->allocated = static_cast<uint32_t>(grown);
    return true;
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
        if (mode & OPEN_TRUNCATE) f->size = 0;
        return static_cast<int16_t>(MEM_FILE_HANDLE_BASE + i);
    }
    return -1;
}

int32_t MemRead(MemHandle *h, void *buf, uint16_t count) {
    const MemFile *f = h->file;
    uint32_t left = h->position < f->size ? f->size - h->position : 0;
    uint32_t n = count < left ? count : left;
    if (n > 0) std::memcpy(buf, f->bytes + h->position, n);
    h->position += n;
    return static_cast<int32_t>(n);
}

int32_t MemWrite(MemHandle *h, const void *buf, uint16_t count) {
    MemFile *f = h->file;
    if (!h->writable) return -1;
    uint64_t end = uint64_t{h->position} + count;
    uint32_t room = f->capacity > h->position ? f->capacity - h->position : 0;
    uint32_t n = count < room ? count : room;
    if (end > INT32_MAX || !MemFileReserve(f, h->position + n)) return -1;
    if (n > 0) {
        // Bytes between the old end and a write past it read as zeros.
        if (h->position > f->size) std::memset(f->bytes + f->size, 0, h->position - f->size);
        std::memcpy(f->bytes + h->position, buf, n);
        h->position += n;
        if (h->position > f->size) f->size = h->position;
    }
    // A full disk takes what fits, then fails the call.
    return n == count ? static_cast<int32_t>(n) : -1;
}

int64_t MemSeek(MemHandle *h, int64_t offset, int whence) {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? h->position : h->file->size;
    int64_t after = base + offset;
    if (after < 0 || after > INT32_MAX) return -1;
    h->position = static_cast<uint32_t>(after);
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
    if (!MemFileReserve(f, size)) {
        if (f->opens == 0) ReleaseMemFile(f);
        return 0;
    }
    if (size > 0) std::memcpy(f->bytes, bytes, size);
    f->size = size;
    f->capacity = UINT32_MAX;
    return 1;
}

extern "C" const uint8_t *MemFileContents(const char *name, uint32_t *size) {
    std::lock_guard<std::mutex> hold(mem_lock);
    const MemFile *f = FindMemFile(name);
    if (f == nullptr) return nullptr;
    *size = f->size;
    // A file that never held a byte still has a valid (empty) address.
    static const uint8_t kNothing = 0;
    return f->bytes != nullptr ? f->bytes : &kNothing;
}

extern "C" void MemFileSetCapacity(const char *name, uint32_t capacity) {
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
