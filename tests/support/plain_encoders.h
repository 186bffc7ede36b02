// plain_encoders.h - the three encodings and horizontal differencing restated plainly, without
// any of the library's speed-ups, for tests that compare the library's output with them.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

namespace plain {

// Codes packed most significant bit first, one bit at a time.
class CodeBits {
  public:
    void put(unsigned code, unsigned width) {
        for (unsigned i = 0; i < width; i++, bits_++) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if ((code >> (width - 1 - i)) & 1)
                bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % 8));
        }
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

  private:
    size_t bits_ = 0;
    std::vector<uint8_t> bytes_;
};

// One LZW strip from its bytes (already differenced), with an ordered map
// for the string table: where a string lies cannot matter to it.  Rows make
// no difference to the codes, so the strip is taken whole.
inline std::vector<uint8_t> Lzw(const std::vector<uint8_t> &in) {
    CodeBits w;
    std::map<uint32_t, unsigned> table;
    unsigned width = 9, limit = 511, next = 258;
    int64_t bytes_in = 0, bits_out = 0, check_at = 10000, best = 0;
    auto put = [&](unsigned code, unsigned bits) {
        w.put(code, bits);
        bits_out += bits;
    };
    auto clear = [&] {
        // At the width the reader has reached after the last entry.
        unsigned bits = width + (next > limit && width < 12 ? 1 : 0);
        best = 0;
        table.clear();
        next = 258;
        put(256, bits);
        width = 9, limit = 511;
    };
    int ent = -1;
    for (uint8_t c : in) {
        bytes_in++;
        if (ent < 0) {
            put(256, width);
            ent = c;
            continue;
        }
        uint32_t key = static_cast<uint32_t>(c) << 12 | static_cast<uint32_t>(ent);
        auto found = table.find(key);
        if (found != table.end()) {
            ent = static_cast<int>(found->second);
            continue;
        }
        put(static_cast<unsigned>(ent), width);
        ent = c;
        table[key] = next++;
        if (next == 4094) {
            clear();
            continue;
        }
        if (bytes_in >= check_at) {
            check_at = bytes_in + 10000;
            int64_t ratio = bytes_in > 0x7FFFFF ? bytes_in / std::max<int64_t>(bits_out >> 8, 1)
                                                : bytes_in * 256 / std::max<int64_t>(bits_out, 1);
            if (ratio > best)
                best = ratio;
            else
                clear();
        }
        if (next > limit) limit = (1u << ++width) - 1;
    }
    unsigned eoi = width;
    if (ent >= 0) {
        put(static_cast<unsigned>(ent), width);
        if (next > (1u << width) - 2 && width < 12) eoi++;
    }
    put(257, eoi);
    return w.bytes();
}

// PackBits through a raw buffer of `size` bytes, row after row, as the
// strip's bytes reach the file.  Each row is packed on its own: runs of two
// or more equal bytes become replicate runs (at most 128 each), single bytes
// gather into literals of at most 128, and a run of exactly two between
// single bytes is folded into the literal before it while that literal stays
// within 128 bytes.  The buffer is emptied into the file whenever two or
// fewer bytes of room are left before something is written; an open literal
// then moves to the buffer's start if it leaves room there for two more
// bytes, and is closed otherwise.
class PackBitsStrip {
  public:
    explicit PackBitsStrip(size_t size = SIZE_MAX) : size_(size) {}

    // False when the buffer is too small to go on.
    bool row(const std::vector<uint8_t> &row) {
        enum { Idle, Literal, Run, RunAfterLiteral } state = Idle;
        size_t literal = 0; // where the open literal's header is in buf_
        for (size_t i = 0; i < row.size();) {
            const uint8_t b = row[i];
            size_t n = 1;
            while (i + n < row.size() && row[i + n] == b)
                n++;
            i += n;
            for (;;) {
                if (buf_.size() + 2 >= size_) {
                    bool carry = state == Literal || state == RunAfterLiteral;
                    if (carry && buf_.size() - literal + 2 >= size_) carry = false;
                    size_t keep = carry ? literal : buf_.size();
                    file_.insert(file_.end(), buf_.begin(), buf_.begin() + static_cast<long>(keep));
                    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(keep));
                    literal = 0;
                    if (!carry && (state == Literal || state == RunAfterLiteral)) state = Idle;
                    if (buf_.size() + 2 >= size_) return false;
                }
                if (state == RunAfterLiteral) {
                    if (n == 1 && buf_[buf_.size() - 2] == 0xFF && buf_[literal] < 126) {
                        buf_[literal] = static_cast<uint8_t>(buf_[literal] + 2);
                        buf_[buf_.size() - 2] = buf_.back();
                        state = buf_[literal] == 127 ? Idle : Literal;
                    } else {
                        state = Run;
                    }
                    continue; // the same bytes again, in the new state
                }
                if (n > 1) {
                    if (state == Literal) state = RunAfterLiteral;
                    if (state == Idle) state = Run;
                    size_t take = std::min<size_t>(n, 128);
                    buf_.push_back(static_cast<uint8_t>(1 - static_cast<int>(take)));
                    buf_.push_back(b);
                    n -= take;
                    if (n == 0) break;
                    continue;
                }
                if (state == Literal) {
                    buf_[literal]++;
                    buf_.push_back(b);
                    if (buf_[literal] == 127) state = Idle;
                } else {
                    literal = buf_.size();
                    buf_.push_back(0);
                    buf_.push_back(b);
                    state = Literal;
                }
                break;
            }
        }
        return true;
    }
    // The file's bytes, with what is left in the buffer.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out = file_;
        out.insert(out.end(), buf_.begin(), buf_.end());
        return out;
    }

  private:
    size_t size_;
    std::vector<uint8_t> buf_, file_;
};

// One row packed on its own, with room to spare.
inline std::vector<uint8_t> PackBits(const std::vector<uint8_t> &row) {
    PackBitsStrip strip;
    strip.row(row);
    return strip.bytes();
}

// Horizontal differencing of one row in place, from its end back, each
// sample against the one `stride` samples before it.
inline void Difference8(std::vector<uint8_t> &row, size_t stride) {
    for (size_t i = row.size(); i-- > stride;)
        row[i] = static_cast<uint8_t>(row[i] - row[i - stride]);
}

inline void Difference16(std::vector<uint8_t> &row, size_t stride) {
    std::vector<uint16_t> v(row.size() / 2);
    std::memcpy(v.data(), row.data(), v.size() * 2);
    for (size_t i = v.size(); i-- > stride;)
        v[i] = static_cast<uint16_t>(v[i] - v[i - stride]);
    std::memcpy(row.data(), v.data(), v.size() * 2);
}

} // namespace plain
