// written_file.h - reads back the header and directory chain of a file the library wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Files are written in the host's byte order, so the numbers are read as
// they lie.  Every read is bounds-checked: a bad offset yields 0.
inline uint32_t LongAt(const std::vector<uint8_t> &bytes, uint32_t offset) {
    uint32_t v = 0;
    if ((uint64_t)offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

inline uint16_t ShortAt(const std::vector<uint8_t> &bytes, uint32_t offset) {
    uint16_t v = 0;
    if ((uint64_t)offset + 2 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 2);
    return v;
}

struct WrittenEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value = 0; // the raw 4-byte offset field
    // The n-th SHORT held in the entry's value field.
    uint16_t short_in_entry(int n) const {
        uint16_t v[2];
        std::memcpy(v, &value, 4);
        return v[n];
    }
};

struct WrittenDirectory {
    uint32_t offset = 0;
    std::vector<WrittenEntry> entries;
    uint32_t link = 0;

    const WrittenEntry *find(uint16_t tag) const {
        for (const auto &e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
    // The value field and count of an entry; a missing entry gives
    // 0xFFFFFFFF, which no test expects.
    uint32_t value(uint16_t tag) const {
        const WrittenEntry *e = find(tag);
        return e != nullptr ? e->value : 0xFFFFFFFFu;
    }
    uint32_t count(uint16_t tag) const {
        const WrittenEntry *e = find(tag);
        return e != nullptr ? e->count : 0xFFFFFFFFu;
    }
    std::vector<uint16_t> tags() const {
        std::vector<uint16_t> out;
        for (const auto &e : entries)
            out.push_back(e.tag);
        return out;
    }
};

inline WrittenDirectory DirectoryAt(const std::vector<uint8_t> &bytes, uint32_t offset) {
    WrittenDirectory d;
    d.offset = offset;
    uint16_t n = ShortAt(bytes, offset);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t at = offset + 2 + 12 * i;
        d.entries.push_back({ShortAt(bytes, at), ShortAt(bytes, at + 2), LongAt(bytes, at + 4),
                             LongAt(bytes, at + 8)});
    }
    d.link = LongAt(bytes, offset + 2 + 12 * n);
    return d;
}

// The chain from the header, at most `limit` directories.
inline std::vector<WrittenDirectory> ReadChain(const std::vector<uint8_t> &bytes,
                                               size_t limit = 64) {
    std::vector<WrittenDirectory> out;
    for (uint32_t at = LongAt(bytes, 4); at != 0 && out.size() < limit;) {
        out.push_back(DirectoryAt(bytes, at));
        at = out.back().link;
    }
    return out;
}

inline std::vector<uint8_t> BytesAt(const std::vector<uint8_t> &bytes, uint32_t offset,
                                    uint32_t count) {
    if ((uint64_t)offset + count > bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + count);
}
