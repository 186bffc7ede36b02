// tiff_builder.cpp - lays out the TIFF files that tests describe with TiffBuilder.
#include "tiff_builder.h"

#include <algorithm>
#include <stdexcept>

#include "temp_files.h"

namespace {

// Collects a description of a TIFF file, directory by directory, and turns it into bytes on
// demand. The describing calls only record entries, strips and overrides, and return the builder
// so that they chain. layout() does the placing, and both the writing and the offset queries run
// it afresh. An offset asked for therefore holds only until something that takes up room is added
// before it. Counts, links and offsets given by the caller are not checked, so malformed files can
// be described too.
constexpr uint16_t kStripOffsets = 273;
constexpr uint16_t kStripByteCounts = 279;

// Puts integers at any offset in the chosen byte order, filling gaps with zeros. It keeps no
// position of its own, so the vector can also be appended to directly between calls.
class Writer {
  public:
    Writer(std::vector<uint8_t> &out, bool big) : out_(out), big_(big) {}
    void grow(size_t size) {
        if (out_.size() < size) out_.resize(size, 0);
    }
    void put(size_t at, uint32_t value, unsigned width) {
        grow(at + width);
        for (unsigned i = 0; i < width; ++i) {
            // In two bytes, 42 becomes 00 2A big-endian and 2A 00 little-endian. The widening is
            // needed because shifts reach 56 for 8-byte values, which is undefined on a 32-bit
            // operand.
            unsigned shift = big_ ? 8 * (width - 1 - i) : 8 * i;
            // 8-byte values (DOUBLE) hold the 32-bit number in their low half.
            out_[at + i] = static_cast<uint8_t>(uint64_t{value} >> shift);
        }
    }
    void align() {
        // TIFF wants offsets to fall on even bytes.
        if (out_.size() % 2) out_.push_back(0);
    }

  private:
    std::vector<uint8_t> &out_;
    bool big_;
};

} // namespace

unsigned TiffTypeWidth(uint16_t type) {
    switch (type) {
    case 3: // SHORT
    case 8: // SSHORT
        return 2;
    case 4:  // LONG
    case 9:  // SLONG
    case 11: // FLOAT
        return 4;
    case 5:  // RATIONAL
    case 10: // SRATIONAL
    case 12: // DOUBLE
        return 8;
    default:
        // BYTE, ASCII and the other one-byte types, and also any type number not listed above.
        return 1;
    }
}

TiffBuilder::TiffBuilder(bool big_endian) : big_endian_(big_endian) {
    // One directory exists from the start, so layout() has a first one for the header to point at.
    dirs_.emplace_back();
}

TiffBuilder &TiffBuilder::next_directory() {
    dirs_.emplace_back();
    return *this;
}

TiffBuilder &TiffBuilder::entry(uint16_t tag, uint16_t type, const std::vector<uint32_t> &values) {
    // A RATIONAL is two numbers but counts as one value: {72, 1} gives a count of 1.
    uint32_t count = static_cast<uint32_t>(type == 5 ? values.size() / 2 : values.size());
    return entry_count(tag, type, count, values);
}

TiffBuilder &TiffBuilder::entry_count(uint16_t tag, uint16_t type, uint32_t count,
                                      const std::vector<uint32_t> &values) {
    // The count goes into the entry as given, while the room taken depends on values alone, so the
    // two may disagree.
    current().entries.push_back({tag, type, count, values, Kind::Values, 0});
    return *this;
}

TiffBuilder &TiffBuilder::entry_at(uint16_t tag, uint16_t type, const std::vector<uint32_t> &values,
                                   uint32_t offset) {
    uint32_t count = static_cast<uint32_t>(type == 5 ? values.size() / 2 : values.size());
    current().entries.push_back({tag, type, count, values, Kind::At, offset});
    return *this;
}

TiffBuilder &TiffBuilder::entry_raw(uint16_t tag, uint16_t type, uint32_t count,
                                    uint32_t value_field) {
    current().entries.push_back({tag, type, count, {}, Kind::Raw, value_field});
    return *this;
}

TiffBuilder &TiffBuilder::ascii(uint16_t tag, const std::string &text, bool with_nul) {
    std::vector<uint32_t> chars(text.begin(), text.end());
    if (with_nul) chars.push_back(0);
    return entry(tag, 2, chars);
}

TiffBuilder &TiffBuilder::rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    return entry(tag, 5, {numerator, denominator});
}

TiffBuilder &TiffBuilder::strips(const std::vector<std::vector<uint8_t>> &data, uint16_t type,
                                 bool byte_counts) {
    Directory &d = current();
    d.strips = data;
    uint32_t n = static_cast<uint32_t>(data.size());
    // The values stay empty here because the offsets are known only once layout() has placed the
    // data.
    d.entries.push_back({kStripOffsets, type, n, {}, Kind::StripOffsets, 0});
    if (byte_counts) d.entries.push_back({kStripByteCounts, type, n, {}, Kind::StripCounts, 0});
    return *this;
}

TiffBuilder &TiffBuilder::tiles(const std::vector<std::vector<uint8_t>> &data, uint16_t type,
                                bool byte_counts) {
    strips(data, type, byte_counts);
    // The same blocks, under the tile tags.
    for (Entry &e : current().entries) {
        // layout() fills these entries in by kind, not by tag, so changing the tag is enough.
        if (e.kind == Kind::StripOffsets) e.tag = 324;
        if (e.kind == Kind::StripCounts) e.tag = 325;
    }
    return *this;
}

TiffBuilder &TiffBuilder::keep_order() {
    current().keep_order = true;
    return *this;
}

TiffBuilder &TiffBuilder::link(uint32_t offset) {
    current().has_link = true;
    current().link = offset;
    return *this;
}

TiffBuilder &TiffBuilder::first_directory(uint32_t offset) {
    has_first_ = true;
    first_ = offset;
    return *this;
}

TiffBuilder &TiffBuilder::patch(uint32_t offset, uint8_t byte) {
    patches_.emplace_back(offset, byte);
    return *this;
}

TiffBuilder &TiffBuilder::truncate(uint32_t size) {
    has_truncate_ = true;
    truncate_ = size;
    return *this;
}

// Writes the header with an empty link, then for each directory its strips, its long values and
// its entry block. Links follow once all directory offsets are known. Explicitly placed values,
// patches and truncation come last, in that order, so each can override what was laid down before
// it.
TiffBuilder::Layout TiffBuilder::layout() const {
    Layout lay;
    std::vector<uint8_t> &out = lay.bytes;
    Writer w(out, big_endian_);
    out.push_back(big_endian_ ? 'M' : 'I');
    out.push_back(big_endian_ ? 'M' : 'I');
    w.put(2, 42, 2);
    w.put(4, 0, 4);

    std::vector<size_t> link_positions;
    // Values bound for explicit offsets are written last, over whatever is there.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> placed;

    for (const Directory &d : dirs_) {
        std::vector<uint32_t> offsets;
        std::vector<uint32_t> counts;
        for (const auto &s : d.strips) {
            w.align();
            offsets.push_back(static_cast<uint32_t>(out.size()));
            counts.push_back(static_cast<uint32_t>(s.size()));
            out.insert(out.end(), s.begin(), s.end());
        }
        // Pushed even when there are no strips, to keep the index in step with dirs_.
        lay.strip_offsets.push_back(offsets);

        std::vector<Entry> entries = d.entries;
        if (!d.keep_order) {
            // Stable, so entries that repeat a tag keep the order in which they were added.
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Entry &a, const Entry &b) { return a.tag < b.tag; });
        }

        // Each entry's 4-byte value field, decided before the block is written.
        std::vector<uint32_t> fields;
        std::vector<bool> field_is_inline;
        std::vector<std::vector<uint8_t>> inline_bytes;
        for (Entry &e : entries) {
            if (e.kind == Kind::StripOffsets) e.values = offsets;
            if (e.kind == Kind::StripCounts) e.values = counts;
            if (e.kind == Kind::Raw) {
                fields.push_back(e.where);
                field_is_inline.push_back(false);
                inline_bytes.emplace_back();
                continue;
            }
            unsigned width = TiffTypeWidth(e.type);
            std::vector<uint8_t> data;
            Writer dw(data, big_endian_);
            // A RATIONAL's values are its 4-byte halves, so {72, 1} makes 8 bytes and not 16.
            unsigned per_value = e.type == 5 ? 4 : width;
            for (size_t i = 0; i < e.values.size(); ++i)
                dw.put(i * per_value, e.values[i], per_value);
            if (e.kind == Kind::At) {
                // Goes to its own offset even when it would fit in the entry, and takes up no room
                // at this point.
                placed.emplace_back(e.where, data);
                fields.push_back(e.where);
                field_is_inline.push_back(false);
                inline_bytes.emplace_back();
            } else if (data.size() > 4) {
                // Three SHORTs take 6 bytes and land here, with their offset in the entry; two
                // take 4 and stay inline.
                w.align();
                fields.push_back(static_cast<uint32_t>(out.size()));
                out.insert(out.end(), data.begin(), data.end());
                field_is_inline.push_back(false);
                inline_bytes.emplace_back();
            } else {
                // Padding goes after the data, as TIFF left-justifies short values: a big-endian
                // SHORT of 1 is 00 01 00 00, which writing it as a 4-byte number would get wrong.
                data.resize(4, 0);
                fields.push_back(0);
                field_is_inline.push_back(true);
                inline_bytes.push_back(data);
            }
        }

        w.align();
        size_t at = out.size();
        lay.dir_offsets.push_back(static_cast<uint32_t>(at));
        // A 2-byte count, 12 bytes an entry and a 4-byte link: 42 bytes for three entries. The
        // room must exist beforehand because the std::copy of inline bytes below does not grow the
        // vector.
        w.grow(at + 2 + 12 * entries.size() + 4);
        w.put(at, static_cast<uint32_t>(entries.size()), 2);
        std::vector<uint16_t> tags;
        for (size_t i = 0; i < entries.size(); ++i) {
            size_t e = at + 2 + 12 * i;
            w.put(e, entries[i].tag, 2);
            w.put(e + 2, entries[i].type, 2);
            w.put(e + 4, entries[i].count, 4);
            if (field_is_inline[i]) {
                std::copy(inline_bytes[i].begin(), inline_bytes[i].end(), out.begin() + e + 8);
            } else {
                w.put(e + 8, fields[i], 4);
            }
            tags.push_back(entries[i].tag);
        }
        lay.entry_tags.push_back(tags);
        link_positions.push_back(at + 2 + 12 * entries.size());
        w.put(link_positions.back(), 0, 4);
    }

    for (size_t i = 0; i < dirs_.size(); ++i) {
        // The last directory gets 0, which ends the chain, unless link() set something else.
        uint32_t next = i + 1 < dirs_.size() ? lay.dir_offsets[i + 1] : 0;
        if (dirs_[i].has_link) next = dirs_[i].link;
        w.put(link_positions[i], next, 4);
    }
    w.put(4, has_first_ ? first_ : lay.dir_offsets[0], 4);

    for (const auto &p : placed) {
        // An offset past the end lengthens the file, with zeros in between.
        w.grow(p.first + p.second.size());
        std::copy(p.second.begin(), p.second.end(), out.begin() + p.first);
    }
    for (const auto &p : patches_) {
        w.grow(static_cast<size_t>(p.first) + 1);
        out[p.first] = p.second;
    }
    // Only ever shortens; a size beyond the end changes nothing.
    if (has_truncate_ && truncate_ < out.size()) out.resize(truncate_);
    return lay;
}

std::vector<uint8_t> TiffBuilder::bytes() const {
    return layout().bytes;
}

void TiffBuilder::write(const std::string &path) const {
    WriteWholeFile(path, bytes());
}

uint32_t TiffBuilder::directory_offset(size_t index) const {
    // The place where the directory was laid out, whatever first_directory() or link() say. An
    // index out of range throws.
    return layout().dir_offsets.at(index);
}

uint32_t TiffBuilder::entry_offset(size_t index, uint16_t tag) const {
    Layout lay = layout();
    const auto &tags = lay.entry_tags.at(index);
    auto it = std::find(tags.begin(), tags.end(), tag);
    if (it == tags.end()) throw std::out_of_range("no entry with that tag");
    // The tags were recorded in written order, so the position found is the entry's place in the
    // file; for a repeated tag it is the first. With the directory at 8, the third entry starts at
    // 8 + 2 + 24 = 34, and its value field 8 bytes later.
    return lay.dir_offsets[index] + 2 + 12 * static_cast<uint32_t>(it - tags.begin());
}

uint32_t TiffBuilder::strip_offset(size_t index, size_t strip) const {
    // Serves tiles as well, since they are stored as strips.
    return layout().strip_offsets.at(index).at(strip);
}
