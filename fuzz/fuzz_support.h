// fuzz_support.h - what the fuzz targets share: the input cursor, memory files, checks that
// abort, guard bytes, row hashes and a report counter.  Plain C-style code, so that a
// MemorySanitizer build sees no uninstrumented C++ library underneath.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pavrot.h"
#include "tif_libframe.h"

// A broken invariant: say which, and stop so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "fuzz invariant broken at %s:%d: ", __FILE__, __LINE__);               \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fputc('\n', stderr);                                                                   \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// The bytes of one input, taken from the front; an exhausted input yields zeros.
struct FuzzInput {
    const uint8_t *p;
    size_t left;
};

static inline uint8_t TakeByte(FuzzInput *in) {
    if (in->left == 0) return 0;
    in->left--;
    return *in->p++;
}

static inline uint16_t TakeShort(FuzzInput *in) {
    uint16_t lo = TakeByte(in);
    return static_cast<uint16_t>(lo | TakeByte(in) << 8);
}

static inline uint32_t TakeLong(FuzzInput *in) {
    uint32_t lo = TakeShort(in);
    return lo | static_cast<uint32_t>(TakeShort(in)) << 16;
}

// Splits "length byte, script, rest" inputs: the script is the first part,
// the rest (the file) follows it.
static inline void SplitScript(const uint8_t *data, size_t size, FuzzInput *script,
                               FuzzInput *rest) {
    size_t n = size > 0 ? data[0] : 0;
    if (n > size - (size > 0 ? 1 : 0)) n = size > 0 ? size - 1 : 0;
    script->p = data + (size > 0 ? 1 : 0);
    script->left = n;
    rest->p = script->p + n;
    rest->left = size - (size > 0 ? 1 : 0) - n;
}

// Guard bytes: a buffer of `used` bytes the library may fill, followed by
// bytes nothing may touch.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardByte = 0xA5;

static inline void ArmGuard(uint8_t *buf, size_t total) {
    memset(buf, kGuardByte, total);
}

// The targets' own loops over pixels are left out of the coverage
// instrumentation (kept out of line, since an inlined copy would take its
// caller's): their comparisons guide no mutation, and they took a good part
// of each execution.
#if defined(__clang__)
#define FUZZ_UNINSTRUMENTED __attribute__((no_sanitize("coverage"), noinline))
#else
#define FUZZ_UNINSTRUMENTED
#endif

FUZZ_UNINSTRUMENTED static inline void CheckGuard(const uint8_t *buf, size_t from, size_t total,
                                                  const char *what) {
    for (size_t i = from; i < total; i++)
        FUZZ_CHECK(buf[i] == kGuardByte, "%s wrote byte %zu, past the %zu it may fill", what, i,
                   from);
}

// FNV-1a over a row, for comparing decodes of the same input.
FUZZ_UNINSTRUMENTED static inline uint64_t HashBytes(const uint8_t *p, size_t n, uint64_t h) {
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}
static const uint64_t kHashStart = 0xCBF29CE484222325ull;

// Remembers the hash of the first successful decode of a key (row and
// sample, or a strip request) until forgotten, and checks later decodes of
// the same key against it.  A fixed table: keys past its room go unchecked.
constexpr uint32_t kMemoSlots = 1024;
struct DecodeMemo {
    uint64_t keys[kMemoSlots];
    uint64_t hashes[kMemoSlots];
    uint8_t used[kMemoSlots];
};

static inline void MemoForget(DecodeMemo *m) {
    memset(m->used, 0, sizeof m->used);
}

static inline void MemoCheck(DecodeMemo *m, uint64_t key, uint64_t hash, const char *what) {
    uint32_t slot =
        static_cast<uint32_t>(((key ^ key >> 32) * 0x9E3779B97F4A7C15ull) >> 32) % kMemoSlots;
    for (int probe = 0; probe < 8; probe++, slot = (slot + 1) % kMemoSlots) {
        if (!m->used[slot]) {
            m->used[slot] = 1;
            m->keys[slot] = key;
            m->hashes[slot] = hash;
            return;
        }
        if (m->keys[slot] == key) {
            FUZZ_CHECK(m->hashes[slot] == hash,
                       "%s (key 0x%llx) decoded to other bytes than before", what,
                       static_cast<unsigned long long>(key));
            return;
        }
    }
}

// Counts errors and warnings while installed.
struct ReportCount {
    int errors;
    int warnings;
};

static inline void CountReport(void *context, int is_warning, const char *module,
                               const char *message) {
    static const bool trace = getenv("FUZZ_TRACE") != nullptr;
    if (trace) fprintf(stderr, "%s: %s: %s\n", is_warning ? "warning" : "error", module, message);
    ReportCount *c = static_cast<ReportCount *>(context);
    if (is_warning)
        c->warnings++;
    else
        c->errors++;
}

// Puts the input into the memory file `name` (created or replaced).
static inline void PutMemoryFile(const char *name, const uint8_t *data, size_t size) {
    FUZZ_CHECK(MemFileCreate(name, size ? data : nullptr, static_cast<uint32_t>(size)) == 1,
               "cannot make memory file %s", name);
}

// The reader's limit: a row wider than this cannot be decoded.
constexpr size_t kMaxScanline = 32767;
