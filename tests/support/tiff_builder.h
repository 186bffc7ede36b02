// tiff_builder.h - builds small TIFF files in tests: header, directories, entries, strips.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Collects directories and their entries, then lays the file out as
//   header | for each directory: strip bytes, out-of-line values, directory block
// with every offset filled in.  Values are plain numbers in host order; the
// builder writes them in the chosen byte order.  Nothing is laid out until
// bytes() (or an offset query) is called, so entries may be added in any order.
class TiffBuilder {
  public:
    explicit TiffBuilder(bool big_endian = false);

    // Starts the next directory of the chain; entries go to it from now on.
    TiffBuilder &next_directory();

    // An entry whose count is the number of values (for RATIONAL: pairs of
    // numerator, denominator, so count = values / 2).  Values that take more
    // than 4 bytes go to a data area before the directory.
    TiffBuilder &entry(uint16_t tag, uint16_t type, const std::vector<uint32_t> &values);
    // The same, with a count that need not match the values given.
    TiffBuilder &entry_count(uint16_t tag, uint16_t type, uint32_t count,
                             const std::vector<uint32_t> &values);
    // The values are written at this absolute file offset instead of the data area.
    TiffBuilder &entry_at(uint16_t tag, uint16_t type, const std::vector<uint32_t> &values,
                          uint32_t offset);
    // Full control: the 12 bytes as given, no value data written anywhere.
    TiffBuilder &entry_raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t value_field);
    // An ASCII value: the text plus its NUL, unless with_nul is false.
    TiffBuilder &ascii(uint16_t tag, const std::string &text, bool with_nul = true);
    TiffBuilder &rational(uint16_t tag, uint32_t numerator, uint32_t denominator);

    // Raw strip bytes placed in the file; StripOffsets and StripByteCounts
    // (both of the given type, 3 SHORT or 4 LONG) are filled in.  With
    // byte_counts false only StripOffsets is written.
    TiffBuilder &strips(const std::vector<std::vector<uint8_t>> &data, uint16_t type = 4 /* LONG */,
                        bool byte_counts = true);

    // The same for tiles: the blocks are placed in the file and TileOffsets
    // and TileByteCounts filled in.
    TiffBuilder &tiles(const std::vector<std::vector<uint8_t>> &data, uint16_t type = 4 /* LONG */,
                       bool byte_counts = true);

    // Entries are sorted by tag when laid out, unless this directory keeps
    // the order in which they were added.
    TiffBuilder &keep_order();
    // Overrides the current directory's link to the next one (default: the
    // next directory built, or 0 for the last).
    TiffBuilder &link(uint32_t offset);
    // Overrides the header's first-directory offset.
    TiffBuilder &first_directory(uint32_t offset);

    // Changes one byte after layout (the file grows with zeros if needed).
    TiffBuilder &patch(uint32_t offset, uint8_t byte);
    // Cuts the finished file to this many bytes.
    TiffBuilder &truncate(uint32_t size);

    std::vector<uint8_t> bytes() const;
    void write(const std::string &path) const;

    // Where things land in the laid-out file.
    uint32_t directory_offset(size_t index) const;
    // Offset of the 12-byte entry with this tag in directory index (as laid out).
    uint32_t entry_offset(size_t index, uint16_t tag) const;
    // Offset of strip s of directory index.
    uint32_t strip_offset(size_t index, size_t strip) const;

  private:
    enum class Kind { Values, At, Raw, StripOffsets, StripCounts };
    struct Entry {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        std::vector<uint32_t> values;
        Kind kind;
        uint32_t where; // At: data offset; Raw: the value field
    };
    struct Directory {
        std::vector<Entry> entries;
        std::vector<std::vector<uint8_t>> strips;
        bool keep_order = false;
        bool has_link = false;
        uint32_t link = 0;
    };
    struct Layout {
        std::vector<uint8_t> bytes;
        std::vector<uint32_t> dir_offsets;
        std::vector<std::vector<uint16_t>> entry_tags; // per directory, as laid out
        std::vector<std::vector<uint32_t>> strip_offsets;
    };

    Directory &current() { return dirs_.back(); }
    Layout layout() const;

    bool big_endian_;
    std::vector<Directory> dirs_;
    bool has_first_ = false;
    uint32_t first_ = 0;
    std::vector<std::pair<uint32_t, uint8_t>> patches_;
    bool has_truncate_ = false;
    uint32_t truncate_ = 0;
};

// Width in bytes of one value of a TIFF type (1 for types the builder does not know).
unsigned TiffTypeWidth(uint16_t type);
