// byte_source.h - a host's source held in a vector, with callbacks that can be made to fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pavrot_ops.h"

// The bytes of a file in memory behind TIFFOpenSource's callbacks.  Reads
// may come from several threads at once (the parallel reader shares the
// source), so the counts are atomic and reads never change the bytes.
struct ByteSource {
    std::vector<uint8_t> bytes;
    bool writable = true;
    // A callback of each kind fails from its n-th call on (0: never).
    int32_t fail_read_at = 0, fail_write_at = 0, fail_size_at = 0, fail_sync_at = 0;
    std::atomic<int32_t> reads{0}, writes{0}, sizes{0}, syncs{0};

    PavrotSource source() {
        PavrotSource s{};
        s.context = this;
        s.size = &Size;
        s.read = &Read;
        s.write = writable ? &Write : nullptr;
        s.sync = &Sync;
        return s;
    }

  private:
    static bool Due(std::atomic<int32_t> &calls, int32_t fail_at) {
        const int32_t n = ++calls;
        return fail_at > 0 && n >= fail_at;
    }
    static int64_t Size(void *context) {
        auto *self = static_cast<ByteSource *>(context);
        if (Due(self->sizes, self->fail_size_at)) return -1;
        return static_cast<int64_t>(self->bytes.size());
    }
    static int32_t Read(void *context, uint64_t offset, void *buf, uint32_t size) {
        auto *self = static_cast<ByteSource *>(context);
        if (Due(self->reads, self->fail_read_at)) return -1;
        if (offset >= self->bytes.size()) return 0;
        const uint64_t left = self->bytes.size() - offset;
        const auto n = static_cast<uint32_t>(left < size ? left : size);
        std::memcpy(buf, self->bytes.data() + offset, n);
        return static_cast<int32_t>(n);
    }
    static int32_t Write(void *context, uint64_t offset, const void *buf, uint32_t size) {
        auto *self = static_cast<ByteSource *>(context);
        if (Due(self->writes, self->fail_write_at)) return -1;
        if (offset + size > self->bytes.size()) self->bytes.resize(offset + size);
        std::memcpy(self->bytes.data() + offset, buf, size);
        return static_cast<int32_t>(size);
    }
    static int32_t Sync(void *context) {
        auto *self = static_cast<ByteSource *>(context);
        return Due(self->syncs, self->fail_sync_at) ? -1 : 0;
    }
};
