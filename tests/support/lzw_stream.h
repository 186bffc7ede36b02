// lzw_stream.h - LZW code streams made in tests: a bit writer for either bit order, and random
// valid streams together with the bytes they decode to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tif_lzw.h"

// Packs codes into bytes, most significant bit first (new style) or least
// significant bit first (old style).
class BitWriter {
  public:
    explicit BitWriter(bool lsb_first = false) : lsb_(lsb_first) {}
    BitWriter &put(unsigned code, unsigned width) {
        for (unsigned i = 0; i < width; i++) {
            unsigned bit = lsb_ ? (code >> i) & 1 : (code >> (width - 1 - i)) & 1;
            size_t byte = bits_ / 8;
            if (byte == bytes_.size()) bytes_.push_back(0);
            unsigned pos = static_cast<unsigned>(bits_ % 8);
            if (bit) bytes_[byte] |= static_cast<uint8_t>(lsb_ ? 1u << pos : 0x80u >> pos);
            bits_++;
        }
        return *this;
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }
    size_t bits() const { return bits_; }

  private:
    bool lsb_;
    size_t bits_ = 0;
    std::vector<uint8_t> bytes_;
};

// The decoder's string table, kept plainly: codes 0-255 are bytes, and
// each data code after the first adds the previous code's string plus the
// first byte of this one; the code width steps one code early in new-style
// streams, at the last code in old-style ones.
class LzwStringTable {
  public:
    explicit LzwStringTable(bool old_style) : old_style_(old_style), dict_(4096) {
        for (unsigned i = 0; i < 256; i++)
            dict_[i] = {static_cast<uint8_t>(i)};
    }
    void clear() { width_ = 9, next_ = 258, prev_ = -1; }
    unsigned width() const { return width_; }
    unsigned next() const { return next_; }
    bool started() const { return prev_ >= 0; }
    // The string of a data code, the table and width moved on past it;
    // false for a code that no table holds yet.
    bool take(unsigned code, std::vector<uint8_t> *str) {
        if (code < next_ && (code < 256 || prev_ >= 0)) {
            *str = dict_[code];
        } else if (code == next_ && prev_ >= 0 && static_cast<unsigned>(prev_) < next_) {
            *str = dict_[static_cast<size_t>(prev_)];
            str->push_back((*str)[0]);
        } else {
            return false;
        }
        if (prev_ >= 0 && next_ <= 4094) {
            dict_[next_] = dict_[static_cast<size_t>(prev_)];
            dict_[next_].push_back((*str)[0]);
            next_++;
            if (next_ > (1u << width_) - (old_style_ ? 1 : 2) && width_ < 12) width_++;
        }
        prev_ = static_cast<int>(code);
        return true;
    }

  private:
    bool old_style_;
    std::vector<std::vector<uint8_t>> dict_;
    unsigned width_ = 9, next_ = 258;
    int prev_ = -1;
};

// A valid stream of at least min_bytes, in either bit order, with the
// bytes it decodes to and the bit position where each code starts.  It
// opens with `clears` clear codes (each moves every later code by 9 bits),
// then takes codes at random: bytes, table codes and the code not yet
// defined, with a clear code now and then, so that the width steps, the
// table fills and strings grow long; it ends with the end code.
struct LzwStream {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> decoded;
    std::vector<size_t> code_starts;
    // True when some code begins before bit `bit` and ends after it.
    bool splits_at(size_t bit) const {
        for (size_t i = 0; i + 1 < code_starts.size(); i++)
            if (code_starts[i] < bit && code_starts[i + 1] > bit) return true;
        return false;
    }
};

inline LzwStream RandomLzwStream(uint32_t seed, bool old_style, size_t min_bytes,
                                 unsigned clears = 1) {
    std::mt19937 rng(seed);
    BitWriter w(old_style);
    LzwStream s;
    LzwStringTable table(old_style);
    auto put = [&](unsigned code) {
        s.code_starts.push_back(w.bits());
        w.put(code, table.width());
    };
    for (unsigned i = 0; i < clears; i++)
        put(256);
    while (w.bits() < 8 * min_bytes) {
        if (table.started() && rng() % 3000 == 0) {
            put(256);
            table.clear();
            continue;
        }
        const unsigned next = table.next();
        unsigned code =
            !table.started() || rng() % 4 == 0 ? rng() % 256 : 258 + rng() % (next - 257);
        if (code > next || (code == next && next > 4094)) code = rng() % 256;
        put(code);
        std::vector<uint8_t> str;
        table.take(code, &str);
        s.decoded.insert(s.decoded.end(), str.begin(), str.end());
    }
    put(257);
    s.code_starts.push_back(w.bits());
    s.bytes = w.bytes();
    return s;
}

// The strip a handle has started decoding, read one code at a time with
// LZWReadCode and decoded with a plain string table kept here, up to the end
// code (or the first code no table could hold).
inline std::vector<uint8_t> DecodeCodeByCode(TIFF *tif) {
    auto *sp = static_cast<LZWStateBlock *>(tif->codec_state);
    LzwStringTable table((sp->state_flags & LZW_OLD_STYLE) != 0);
    std::vector<uint8_t> out;
    for (;;) {
        const unsigned code = LZWReadCode(tif);
        if (code == CODE_EOI) break;
        std::vector<uint8_t> str;
        if (code == CODE_CLEAR) {
            table.clear();
        } else if (!table.take(code, &str)) {
            break;
        }
        sp->code_width = static_cast<uint16_t>(table.width());
        out.insert(out.end(), str.begin(), str.end());
    }
    return out;
}
