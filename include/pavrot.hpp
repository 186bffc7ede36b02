// pavrot.hpp - header-only C++20 layer over pavrot.h and pavrot_ops.h: owned handles (on files,
// on the host's sources, on bytes in memory), directories, rows into spans, a writer, and failures
// as exceptions carrying the library's message.
#ifndef PAVROT_HPP
#define PAVROT_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pavrot.h"
#include "pavrot_ops.h"

namespace pavrot {

// One report of the library: the module it named ("" for none) and the message.
struct Report {
    bool warning = false;
    std::string module;
    std::string message;
};

// A failed operation.  what() is the message the library reported for it on
// this thread (the last error), or a description of the operation when the
// library reported nothing; code() is the failure's category.
class Error : public std::runtime_error {
  public:
    Error(const std::string &message, std::string module, bool reported = false,
          PavrotError code = PAVROT_ERROR_NONE)
        : std::runtime_error(message), module_(std::move(module)), reported_(reported),
          code_(code) {}
    // The module the library named with the message ("" for none).
    const std::string &module() const noexcept { return module_; }
    // True when the message is the library's report (which a report
    // handler has seen already), false when this layer made it up.
    bool reported() const noexcept { return reported_; }
    // The category the library gave the failure (TIFFLastError), or
    // PAVROT_ERROR_CALL for a mistake this layer caught itself, such as a
    // buffer too short for a row.
    PavrotError code() const noexcept { return code_; }

  private:
    std::string module_;
    bool reported_;
    PavrotError code_;
};

namespace detail {

inline thread_local Report last_error;
inline thread_local bool have_error = false;

inline std::function<void(const Report &)> &report_handler() {
    static std::function<void(const Report &)> handler;
    return handler;
}

// The library delivers one report at a time, under its own lock, on the
// thread that met the failure: the per-thread record needs no lock.
inline void observe(void *, int is_warning, const char *module, const char *message) {
    Report report{is_warning != 0, module != nullptr ? module : "",
                  message != nullptr ? message : ""};
    if (!report.warning) {
        last_error = report;
        have_error = true;
    }
    if (const auto &handler = report_handler()) handler(report);
}

// Installed once, by the first object of this layer; a host that installs
// an observer of its own later takes over (exceptions then carry no message).
inline void install_observer() {
    static std::once_flag once;
    std::call_once(once, [] { SetReportObserver(observe, nullptr); });
}

inline void forget_error() noexcept {
    have_error = false;
}

// Throws for a failed operation on tif (null: an open, whose category the
// thread keeps).  The category comes from the library, not the observer, so
// it is there even when a host has installed an observer of its own.
[[noreturn]] inline void fail(const char *what, const TIFF *tif) {
    const PavrotError code = TIFFLastError(tif);
    if (have_error) throw Error(last_error.message, last_error.module, true, code);
    throw Error(what, "", false, code);
}

// Bytes in memory as a read-only source.  Reads only copy, so the parallel
// reader's threads may share it.
class MemorySource {
  public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    PavrotSource source() {
        PavrotSource s{};
        s.context = this;
        s.size = [](void *context) -> int64_t {
            return static_cast<int64_t>(static_cast<MemorySource *>(context)->bytes_.size());
        };
        s.read = [](void *context, uint64_t offset, void *buf, uint32_t size) -> int32_t {
            const std::span<const uint8_t> bytes = static_cast<MemorySource *>(context)->bytes_;
            if (offset >= bytes.size()) return 0;
            const uint64_t n = std::min<uint64_t>(size, bytes.size() - offset);
            std::memcpy(buf, bytes.data() + offset, static_cast<std::size_t>(n));
            return static_cast<int32_t>(n);
        };
        return s;
    }

  private:
    std::span<const uint8_t> bytes_;
};

template <class T>
constexpr bool is_field_value = std::is_pointer_v<T> || std::is_floating_point_v<T> ||
                                (std::is_integral_v<T> && sizeof(T) <= 4);

} // namespace detail

// Sees every report (errors and warnings) before exceptions are made of
// them; an empty function stops.  Set it before other threads use handles:
// reports that arrive while it is being replaced are not seen.
inline void set_report_handler(std::function<void(const Report &)> handler) {
    detail::install_observer();
    SetReportObserver(nullptr, nullptr); // waits for a delivery in progress
    detail::report_handler() = std::move(handler);
    SetReportObserver(detail::observe, nullptr);
}

// An open TIFF file: owns its handle and closes it when destroyed.  One
// File is used by one thread at a time; separate Files may be used on
// separate threads.
class File {
  public:
    File() = default;
    // Opens with the mode of TIFFOpen ("r", "r+", "a", "w") and the flags
    // of TIFFOpenWith (PAVROT_OPEN_DURABLE: a successful flush, directory
    // write or close() means the bytes are on the disk); throws Error.
    explicit File(const std::string &path, const char *mode = "r", uint32_t flags = 0)
        : flags_(flags) {
        detail::install_observer();
        detail::forget_error();
        tif_ = TIFFOpenWith(path.c_str(), mode, flags);
        if (tif_ == nullptr) detail::fail("cannot open the file", nullptr);
    }
    // Opens with PAVROT_OPEN_WIDE as well: images of up to 2^32 - 1 pixels a
    // side, read and written by rows of any size (geometry(), read_rows,
    // write_rows; see "The wide interface" in pavrot_ops.h).  The 16-bit
    // accessors below then read 0 for a directory beyond the record.
    static File wide(const std::string &path, const char *mode = "r", uint32_t flags = 0) {
        return File(path, mode, flags | PAVROT_OPEN_WIDE);
    }
    // Opens the host's own bytes through its callbacks (see TIFFOpenSource),
    // with the modes and flags above; name is what reports call the file.
    // The source's context must outlive this File (and every handle on it).
    File(const PavrotSource &source, const std::string &name, const char *mode = "r",
         uint32_t flags = 0)
        : flags_(flags) {
        detail::install_observer();
        detail::forget_error();
        tif_ = TIFFOpenSource(&source, name.c_str(), mode, flags);
        if (tif_ == nullptr) detail::fail("cannot open the file", nullptr);
    }
    static File wide(const PavrotSource &source, const std::string &name, const char *mode = "r",
                     uint32_t flags = 0) {
        return File(source, name, mode, flags | PAVROT_OPEN_WIDE);
    }
    // Reads a file held in memory, which must stay there, unchanged, until
    // this File is closed; the File keeps the source's context itself.
    static File memory(std::span<const uint8_t> bytes, const std::string &name = "memory",
                       uint32_t flags = 0) {
        auto held = std::make_unique<detail::MemorySource>(bytes);
        File f(held->source(), name, "r", flags);
        f.memory_ = std::move(held);
        return f;
    }
    ~File() {
        if (tif_ != nullptr) TIFFClose(tif_);
    }
    File(File &&other) noexcept
        : tif_(std::exchange(other.tif_, nullptr)), index_(other.index_), flags_(other.flags_),
          scratch_(std::move(other.scratch_)), memory_(std::move(other.memory_)) {}
    File &operator=(File &&other) noexcept {
        if (this != &other) {
            if (tif_ != nullptr) TIFFClose(tif_);
            tif_ = std::exchange(other.tif_, nullptr);
            index_ = other.index_;
            flags_ = other.flags_;
            scratch_ = std::move(other.scratch_);
            memory_ = std::move(other.memory_); // after the close of the handle on the old one
        }
        return *this;
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    TIFF *get() const noexcept { return tif_; }
    explicit operator bool() const noexcept { return tif_ != nullptr; }
    // Gives the handle up: the caller closes it.
    TIFF *release() noexcept { return std::exchange(tif_, nullptr); }

    // The current directory as the library holds it (valid until the next
    // directory operation) and its geometry.
    const TIFFDirectory &dir() const noexcept { return tif_->dir; }
    uint16_t width() const noexcept { return tif_->dir.image_width; }
    uint16_t length() const noexcept { return tif_->dir.image_length; }
    uint16_t samples() const noexcept { return tif_->dir.samples_per_pixel; }
    uint16_t bits() const noexcept { return tif_->dir.bits_per_sample; }
    // Sample planes a row is read from: samples_per_pixel for
    // PlanarConfiguration 2, otherwise 1.
    uint16_t planes() const noexcept {
        return tif_->dir.planar_config == 2 ? tif_->dir.samples_per_pixel : uint16_t{1};
    }
    // Bytes of one row (of one plane); what read_row fills.
    std::size_t scanline_size() const { return ScanlineSize(tif_); }
    // Opened with PAVROT_OPEN_WIDE (File::wide).
    bool is_wide() const noexcept { return (flags_ & PAVROT_OPEN_WIDE) != 0; }
    // The current directory's geometry in full, on any File: 32-bit sides,
    // 64-bit row sizes, strips or tiles.
    TIFFGeometry geometry() const {
        TIFFGeometry g{};
        TIFFGetGeometry(tif_, &g);
        return g;
    }
    // Bytes of one row of one plane, in full: what each row of read_rows
    // and write_rows takes.
    uint64_t row_bytes() const { return geometry().row_bytes; }
    // Index in the chain of the current directory (0 = first), as stepped
    // through this object.
    uint16_t directory_index() const noexcept { return index_; }
    // Where the current directory lies, in 64 bits (the record's dir_offset
    // holds 0xFFFFFFFF past 4 GB).
    uint64_t directory_offset() const noexcept {
        uint64_t at = 0;
        TIFFGetDirectoryOffset(tif_, &at);
        return at;
    }

    // Steps to the next directory: false at the end of the chain; throws
    // when the next directory cannot be read.
    bool next_directory() {
        if (tif_->next_dir_offset == 0) return false;
        detail::forget_error();
        if (TIFFReadDirectory(tif_) != 1) detail::fail("cannot read the next directory", tif_);
        index_++;
        return true;
    }
    // Makes directory n of the chain current; throws when there is none.
    void set_directory(uint16_t n) {
        detail::forget_error();
        if (n > INT16_MAX || TIFFSetDirectory(tif_, static_cast<int16_t>(n)) != 1) {
            if (!detail::have_error)
                throw Error("the file has no directory " + std::to_string(n), tif_->name, false,
                            PAVROT_ERROR_CALL);
            detail::fail("cannot read the directory", tif_);
        }
        index_ = n;
    }

    // Decodes one row (of one sample plane) into out, which holds at least
    // scanline_size() bytes; throws when the row cannot be read.
    void read_row(std::span<uint8_t> out, uint16_t row, uint16_t sample = 0) {
        if (out.size() < scanline_size())
            throw Error("row buffer of " + std::to_string(out.size()) +
                            " bytes is shorter than a " + std::to_string(scanline_size()) +
                            "-byte row",
                        tif_->name, false, PAVROT_ERROR_CALL);
        detail::forget_error();
        if (TIFFReadScanline(tif_, out.data(), row, sample) != 1)
            detail::fail("cannot read a row", tif_);
    }

    // Decodes rows row to row + rows - 1 (of one sample plane) into out, one
    // after another, each row_bytes() long: one row, a band, or a plane's
    // band, in the order rules of read_row; memory stays that of read_row
    // whatever the rows' size.  Any File, wide or not; throws Error.
    void read_rows(std::span<uint8_t> out, uint32_t row, uint32_t rows = 1, uint16_t sample = 0) {
        detail::forget_error();
        if (TIFFReadRows(tif_, out.data(), out.size(), row, rows, sample) != 1)
            detail::fail("cannot read the rows", tif_);
    }

    // Bytes of strip or tile `block` as read_block gives it: a tile's
    // TileLength rows of its own width, a strip's rows of row_bytes(); 0
    // for a block the directory does not have.
    uint64_t block_bytes(uint32_t block) const {
        const TIFFGeometry g = geometry();
        if (block >= g.strip_count || g.strips_per_plane == 0) return 0;
        if (g.tiled) {
            const uint64_t samples = g.planar_config == 1 ? g.samples_per_pixel : 1;
            return (uint64_t{g.bits_per_sample} * g.tile_width * samples + 7) / 8 * g.tile_length;
        }
        const uint64_t first = uint64_t{block % g.strips_per_plane} * g.rows_per_strip;
        if (first >= g.length) return 0;
        const uint64_t left = g.length - first;
        return g.row_bytes * (left < g.rows_per_strip ? left : g.rows_per_strip);
    }
    // Decodes one strip or tile, numbered as TIFFGetStripPlace numbers them, into
    // out (at least block_bytes(block) long); see TIFFReadBlock.  Throws
    // Error.
    void read_block(std::span<uint8_t> out, uint32_t block) {
        detail::forget_error();
        if (TIFFReadBlock(tif_, out.data(), out.size(), block) != 1)
            detail::fail("cannot read the block", tif_);
    }

    // The whole directory (every plane, one after another) or a band of
    // rows of one plane, decoded on `threads` threads (0: every core); see
    // TIFFReadImageThreads.  Throws on a failure, after the other strips'
    // rows are in out.
    void read_image(std::span<uint8_t> out, uint16_t threads = 0) {
        detail::forget_error();
        if (TIFFReadImageThreads(tif_, out.data(), out.size(), threads) != 1)
            detail::fail("cannot read the image", tif_);
    }
    void read_rows_threads(std::span<uint8_t> out, uint32_t row, uint32_t rows, uint16_t sample = 0,
                           uint16_t threads = 0) {
        detail::forget_error();
        if (TIFFReadRowsThreads(tif_, out.data(), out.size(), row, rows, sample, threads) != 1)
            detail::fail("cannot read the rows", tif_);
    }
    // Bytes of the whole directory as read_image lays it out.
    uint64_t image_bytes() const {
        const TIFFGeometry g = geometry();
        return g.row_bytes * g.length * g.planes;
    }

    // The field's value through the pointers (see TIFFGetField): false when
    // the field is absent.
    template <class... Out> bool get_field(uint16_t tag, Out *...out) const {
        return TIFFGetField(tif_, tag, out...) == 1;
    }
    // Sets a field (see TIFFSetField for the value types); throws when the
    // library refuses it.
    template <class... Values> void set_field(uint16_t tag, Values... values) {
        static_assert((detail::is_field_value<Values> && ...),
                      "fields take integers of up to 32 bits, floating point values or pointers");
        detail::forget_error();
        if (TIFFSetField(tif_, tag, values...) != 1) detail::fail("cannot set the field", tif_);
    }

    // Encodes one row (of one plane) of a writable file; the bytes are
    // copied first, since a codec may change the row it is given.
    void write_row(std::span<const uint8_t> bytes, uint16_t row, uint16_t sample = 0) {
        std::size_t need = scanline_size();
        if (bytes.size() < need)
            throw Error("row of " + std::to_string(bytes.size()) + " bytes is shorter than a " +
                            std::to_string(need) + "-byte row",
                        tif_->name, false, PAVROT_ERROR_CALL);
        scratch_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(need));
        detail::forget_error();
        if (TIFFWriteScanline(tif_, scratch_.data(), row, sample) != 1)
            detail::fail("cannot write a row", tif_);
    }
    // Encodes rows row to row + rows - 1 (of one plane) of a writable file
    // from bytes, each row_bytes() long; the bytes are copied first, a band
    // of at most 1 MB at a time, since a codec may change what it is given.
    void write_rows(std::span<const uint8_t> bytes, uint32_t row, uint32_t rows = 1,
                    uint16_t sample = 0) {
        const uint64_t each = row_bytes();
        if (rows != 0 && bytes.size() / rows < each)
            throw Error("rows of " + std::to_string(bytes.size()) + " bytes are shorter than " +
                            std::to_string(rows) + " rows of " + std::to_string(each) + " bytes",
                        tif_->name, false, PAVROT_ERROR_CALL);
        const uint64_t band = each == 0 ? rows : std::max<uint64_t>(1, (1u << 20) / each);
        for (uint32_t done = 0; done < rows;) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(band, rows - done));
            const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(done * each);
            scratch_.assign(from, from + static_cast<std::ptrdiff_t>(n * each));
            detail::forget_error();
            if (TIFFWriteRows(tif_, scratch_.data(), scratch_.size(), row + done, n, sample) != 1)
                detail::fail("cannot write the rows", tif_);
            done += n;
        }
    }
    // Writes the directory and starts a new one for the next image.
    void write_directory() {
        detail::forget_error();
        if (TIFFWriteDirectory(tif_) != 1) detail::fail("cannot write the directory", tif_);
        index_++;
    }
    // Writes what the file still owes: pending data and a changed directory.
    void flush() {
        detail::forget_error();
        if (TIFFFlush(tif_) != 1) detail::fail("cannot write to the file", tif_);
    }
    // Flushes, then closes; the handle is released even when the flush
    // fails, and then Error is thrown.
    void close() {
        if (tif_ == nullptr) return;
        detail::forget_error();
        bool flushed = TIFFFlush(tif_) == 1;
        Report failure = detail::last_error;
        bool reported = detail::have_error;
        const PavrotError code = TIFFLastError(tif_);
        TIFFClose(std::exchange(tif_, nullptr));
        if (!flushed) {
            if (reported) throw Error(failure.message, failure.module, true, code);
            throw Error("cannot write to the file", "", false, code);
        }
    }

    class Directories;
    // The chain from the current directory on: for (File &f : file.directories()).
    Directories directories();

  private:
    TIFF *tif_ = nullptr;
    uint16_t index_ = 0;
    uint32_t flags_ = 0;
    std::vector<uint8_t> scratch_;
    // The context of a File::memory, where the handle's callbacks find the
    // bytes; on the heap, so that moving the File leaves it in place.
    std::unique_ptr<detail::MemorySource> memory_;
};

// An input range over the directories: each step makes the next one
// current in the same File.
class File::Directories {
  public:
    struct Sentinel {};
    class Iterator {
      public:
        using value_type = File;
        using difference_type = std::ptrdiff_t;
        explicit Iterator(File *file) : file_(file) {}
        File &operator*() const { return *file_; }
        Iterator &operator++() {
            if (!file_->next_directory()) file_ = nullptr;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(Sentinel) const { return file_ == nullptr; }

      private:
        File *file_;
    };
    explicit Directories(File &file) : file_(&file) {}
    Iterator begin() { return Iterator(file_->get() != nullptr ? file_ : nullptr); }
    Sentinel end() { return {}; }

  private:
    File *file_;
};

inline File::Directories File::directories() {
    return Directories(*this);
}

// Writes images one after another: fields, then rows in order, then the
// next image.  Opens "w" (a new file) or, with append, "a" (new directories
// at the end of an existing file's chain), with the flags of TIFFOpenWith.
class Writer {
  public:
    explicit Writer(const std::string &path, bool append = false, uint32_t flags = 0)
        : file_(path, append ? "a" : "w", flags) {}
    // A writer of the wide interface: ImageWidth and ImageLength are taken
    // as 32-bit values (field(TIFFTAG_IMAGEWIDTH, uint32_t{70000})), rows
    // of any size, and rows numbered in 32 bits.
    static Writer wide(const std::string &path, bool append = false, uint32_t flags = 0) {
        return Writer(path, append, flags | PAVROT_OPEN_WIDE);
    }
    // A writer of a BigTIFF file (8-byte offsets; PAVROT_OPEN_BIGTIFF): a new
    // one, or one appended to (a missing or BigTIFF file; a classic one is
    // refused).
    static Writer bigtiff(const std::string &path, bool append = false, uint32_t flags = 0) {
        return Writer(path, append, flags | PAVROT_OPEN_BIGTIFF);
    }
    // Writes through the host's own callbacks (a source with a write
    // callback; see TIFFOpenSource); name is what reports call the file.
    Writer(const PavrotSource &source, const std::string &name, bool append = false,
           uint32_t flags = 0)
        : file_(source, name, append ? "a" : "w", flags) {}
    static Writer wide(const PavrotSource &source, const std::string &name, bool append = false,
                       uint32_t flags = 0) {
        return Writer(source, name, append, flags | PAVROT_OPEN_WIDE);
    }

    template <class... Values> Writer &field(uint16_t tag, Values... values) {
        file_.set_field(tag, values...);
        return *this;
    }
    // The next row of the given sample plane (0 unless the image is stored
    // one plane per sample).
    Writer &row(std::span<const uint8_t> bytes, uint16_t sample = 0) {
        if (sample >= PAVROT_MAX_SAMPLES)
            throw Error("sample plane " + std::to_string(sample) + " does not exist", "", false,
                        PAVROT_ERROR_CALL);
        if (file_.is_wide())
            file_.write_rows(bytes, next_row_[sample], 1, sample);
        else
            file_.write_row(bytes, static_cast<uint16_t>(next_row_[sample]), sample);
        next_row_[sample]++;
        return *this;
    }
    // The next `count` rows of a plane, one after another in bytes (each
    // File::row_bytes() long).
    Writer &rows(std::span<const uint8_t> bytes, uint32_t count, uint16_t sample = 0) {
        if (sample >= PAVROT_MAX_SAMPLES)
            throw Error("sample plane " + std::to_string(sample) + " does not exist", "", false,
                        PAVROT_ERROR_CALL);
        file_.write_rows(bytes, next_row_[sample], count, sample);
        next_row_[sample] += count;
        return *this;
    }
    // Ends the image: its directory is written and the next image starts.
    Writer &next_image() {
        file_.write_directory();
        for (auto &r : next_row_)
            r = 0;
        return *this;
    }
    // Writes what is pending and closes; throws Error if that failed.
    void close() { file_.close(); }
    File &file() noexcept { return file_; }

  private:
    File file_;
    uint32_t next_row_[PAVROT_MAX_SAMPLES] = {};
};

} // namespace pavrot

#endif // PAVROT_HPP
