// _pavrot.cpp - the compiled half of the Python package: handles, rows into numpy arrays, fields,
// and the library's reports gathered per call and turned into warnings and exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "_sources.h"
#include "pavrot.h"
#include "pavrot_ops.h"
#include "pavrot_version.h"

namespace py = pybind11;

namespace {

struct Report {
    bool warning;
    int code;
    std::string module;
    std::string message;
};

// The reports of the call running on this thread.  The library delivers
// them on the thread that met them, while the GIL is released, so they are
// only gathered here and handed to Python once the call is back.
thread_local std::vector<Report> *t_sink = nullptr;

// Reports met on threads that gather none: those of the parallel reader's
// own threads (which give no warnings for the directories they read again,
// only for the rows they decode).  A threaded read that sees this count
// move while it runs knows it missed some, and reads again on one thread to
// hear them.  A report of some other threaded read running at the same time
// moves it too, which only costs that second read.
std::atomic<uint64_t> g_unheard{0};
// Threaded reads done again on one thread, for the tests to see that a
// clean one is not.
std::atomic<uint64_t> g_read_again{0};

void Observe(void *, int is_warning, PavrotError code, const char *module, const char *message) {
    if (t_sink == nullptr) {
        g_unheard.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    t_sink->push_back({is_warning != 0, static_cast<int>(code), module != nullptr ? module : "",
                       message != nullptr ? message : ""});
}

py::object ErrorsModule() {
    return py::module_::import("pavrot._errors");
}

// Warns every warning of the call, then raises for a failed one: the
// message is the library's last error, the category the one it gave.
void Deliver(const std::vector<Report> &reports, bool ok, const TIFF *tif, const char *what) {
    py::object errors = ErrorsModule();
    py::object warn = py::module_::import("warnings").attr("warn");
    for (const Report &r : reports) {
        if (!r.warning) continue;
        py::object w = errors.attr("TiffWarning")(r.message, r.module);
        warn(w, py::arg("stacklevel") = 3);
    }
    if (ok) return;
    const Report *last = nullptr;
    for (const Report &r : reports)
        if (!r.warning) last = &r;
    // A failure the library did not report is the caller's request.
    int code = last == nullptr                   ? static_cast<int>(PAVROT_ERROR_CALL)
               : last->code != PAVROT_ERROR_NONE ? last->code
                                                 : static_cast<int>(TIFFLastError(tif));
    std::string message = last != nullptr ? last->message : what;
    std::string module = last != nullptr ? last->module : "";
    py::object error =
        errors.attr("TiffError")(message, PavrotErrorName(static_cast<PavrotError>(code)), module);
    PyErr_SetObject(errors.attr("TiffError").ptr(), error.ptr());
    throw py::error_already_set();
}

// Runs f without the GIL, gathering the reports it makes; f returns
// whether it succeeded.  tif_of gives the handle for the category after
// the call (an open makes it).
template <class F> void Call(const char *what, F &&f, TIFF *const *tif_of = nullptr) {
    std::vector<Report> reports;
    bool ok;
    {
        py::gil_scoped_release nogil;
        std::vector<Report> *outer = std::exchange(t_sink, &reports);
        ok = f();
        t_sink = outer;
    }
    Deliver(reports, ok, tif_of != nullptr ? *tif_of : nullptr, what);
}

[[noreturn]] void Refuse(const std::string &message, const char *category = "call") {
    py::object errors = ErrorsModule();
    py::object error = errors.attr("TiffError")(message, category, "");
    PyErr_SetObject(errors.attr("TiffError").ptr(), error.ptr());
    throw py::error_already_set();
}

// How a field of the record travels through TIFFGetField.
enum class Kind { U16, U32, Real, String, Pair, ColorMap, Strips };
struct RecordField {
    uint16_t tag;
    Kind kind;
};
constexpr RecordField kRecordFields[] = {
    {TIFFTAG_SUBFILETYPE, Kind::U32},
    {TIFFTAG_BITSPERSAMPLE, Kind::U16},
    {TIFFTAG_COMPRESSION, Kind::U16},
    {TIFFTAG_PHOTOMETRICINTERPRETATION, Kind::U16},
    {TIFFTAG_THRESHHOLDING, Kind::U16},
    {TIFFTAG_FILLORDER, Kind::U16},
    {TIFFTAG_DOCUMENTNAME, Kind::String},
    {TIFFTAG_IMAGEDESCRIPTION, Kind::String},
    {TIFFTAG_MAKE, Kind::String},
    {TIFFTAG_MODEL, Kind::String},
    {TIFFTAG_STRIPOFFSETS, Kind::Strips},
    {TIFFTAG_ORIENTATION, Kind::U16},
    {TIFFTAG_SAMPLESPERPIXEL, Kind::U16},
    {TIFFTAG_ROWSPERSTRIP, Kind::U32},
    {TIFFTAG_STRIPBYTECOUNTS, Kind::Strips},
    {TIFFTAG_MINSAMPLEVALUE, Kind::U16},
    {TIFFTAG_MAXSAMPLEVALUE, Kind::U16},
    {TIFFTAG_XRESOLUTION, Kind::Real},
    {TIFFTAG_YRESOLUTION, Kind::Real},
    {TIFFTAG_PLANARCONFIGURATION, Kind::U16},
    {TIFFTAG_PAGENAME, Kind::String},
    {TIFFTAG_XPOSITION, Kind::Real},
    {TIFFTAG_YPOSITION, Kind::Real},
    {TIFFTAG_GRAYRESPONSEUNIT, Kind::U16},
    {TIFFTAG_GROUP3OPTIONS, Kind::U32},
    {TIFFTAG_GROUP4OPTIONS, Kind::U32},
    {TIFFTAG_RESOLUTIONUNIT, Kind::U16},
    {TIFFTAG_PAGENUMBER, Kind::Pair},
    {TIFFTAG_COLORRESPONSEUNIT, Kind::U16},
    {TIFFTAG_SOFTWARE, Kind::String},
    {TIFFTAG_DATETIME, Kind::String},
    {TIFFTAG_ARTIST, Kind::String},
    {TIFFTAG_HOSTCOMPUTER, Kind::String},
    {TIFFTAG_PREDICTOR, Kind::U16},
    {TIFFTAG_COLORMAP, Kind::ColorMap},
    {TIFFTAG_TILEWIDTH, Kind::U32},
    {TIFFTAG_TILELENGTH, Kind::U32},
    {TIFFTAG_BADFAXLINES, Kind::U32},
    {TIFFTAG_CLEANFAXDATA, Kind::U16},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, Kind::U32},
    {TIFFTAG_MATTEING, Kind::U16},
};

// A kept field's value as Python values: one value alone, several as a
// tuple, bytes and text as bytes and str.
py::object KeptValue(uint16_t type, uint32_t count, const std::vector<uint8_t> &bytes) {
    auto many = [&](auto sample, std::size_t size) -> py::object {
        using T = decltype(sample);
        py::tuple out(count);
        for (uint32_t i = 0; i < count && (i + 1) * size <= bytes.size(); i++) {
            T v;
            std::memcpy(&v, bytes.data() + i * size, size);
            out[i] = py::cast(v);
        }
        if (count == 1) return out[0];
        return out;
    };
    auto rationals = [&](auto part) -> py::object {
        using T = decltype(part);
        py::tuple out(count);
        for (uint32_t i = 0; i < count && (i + 1) * 2 * sizeof(T) <= bytes.size(); i++) {
            T pair[2];
            std::memcpy(pair, bytes.data() + i * 2 * sizeof(T), sizeof pair);
            out[i] = py::float_(pair[1] == 0 ? 0.0 : double(pair[0]) / double(pair[1]));
        }
        if (count == 1) return out[0];
        return out;
    };
    switch (type) {
    case TIFF_ASCII: {
        std::string text(bytes.begin(), bytes.end());
        while (!text.empty() && text.back() == '\0')
            text.pop_back();
        return py::str(py::bytes(text).attr("decode")("latin-1"));
    }
    case TIFF_SHORT:
        return many(uint16_t{}, 2);
    case TIFF_LONG:
    case TIFF_IFD:
        return many(uint32_t{}, 4);
    case TIFF_SBYTE:
        return many(int8_t{}, 1);
    case TIFF_SSHORT:
        return many(int16_t{}, 2);
    case TIFF_SLONG:
        return many(int32_t{}, 4);
    case TIFF_FLOAT:
        return many(float{}, 4);
    case TIFF_DOUBLE:
        return many(double{}, 8);
    case TIFF_RATIONAL:
        return rationals(uint32_t{});
    case TIFF_SRATIONAL:
        return rationals(int32_t{});
    default: // BYTE, UNDEFINED and types the library keeps without knowing
        return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
}

// An open file of the wide interface.  Python calls may come from several
// threads; the lock keeps one call at a time on the handle while the GIL is
// released.
class File {
  public:
    explicit File(const std::string &path) : path_(path) {
        Call(
            "cannot open the file",
            [&] {
                tif_ = TIFFOpenWith(path.c_str(), "r", PAVROT_OPEN_WIDE);
                if (tif_ == nullptr) return false;
                Heard(0, 0);
                return true;
            },
            &tif_);
    }
    // Bytes the host reaches through a reader object (see _sources.h); name
    // is what messages call it.
    File(py::object reader, const std::string &name)
        : path_(name), source_(std::make_unique<PySource>(std::move(reader))) {
        const PavrotSource source = source_->source();
        Call(
            "cannot open the file",
            [&] {
                tif_ = TIFFOpenSource(&source, name.c_str(), "r", PAVROT_OPEN_WIDE);
                if (tif_ == nullptr) return false;
                Heard(0, 0);
                return true;
            },
            &tif_);
    }
    ~File() { close(); }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    void close() {
        std::lock_guard<std::mutex> hold(lock_);
        if (tif_ != nullptr) TIFFClose(std::exchange(tif_, nullptr));
    }
    bool closed() const { return tif_ == nullptr; }
    bool bigtiff() const {
        Handle();
        return tif_->header.version == 43;
    }

    // Directories in the chain; each is read once to find the next.  A
    // directory that fails to read ends the chain: the pages before it
    // still read, and its failure is warned, not raised.
    int count() {
        Handle();
        int pages = 0;
        Call(
            "cannot read the directory chain",
            [&] {
                std::lock_guard<std::mutex> hold(lock_);
                if (TIFFSetDirectory(tif_, 0) != 1) return false;
                Heard(0, 0);
                pages = 1;
                index_ = 0;
                while (tif_->next_dir_offset != 0 && pages < INT16_MAX) {
                    const std::size_t before = t_sink->size();
                    if (TIFFReadDirectory(tif_) != 1) {
                        for (std::size_t i = before; i < t_sink->size(); i++)
                            (*t_sink)[i].warning = true;
                        Heard(pages, before);
                        index_ = -1; // the handle's directory is no page now
                        break;
                    }
                    Heard(pages, before);
                    index_ = pages++;
                }
                return true;
            },
            &tif_);
        return pages;
    }

    void select(int page) {
        Handle();
        if (page < 0 || page > INT16_MAX) throw py::index_error("page out of range");
        if (page == index_) return;
        const std::string what = "the file has no page " + std::to_string(page);
        Call(
            what.c_str(),
            [&] {
                std::lock_guard<std::mutex> hold(lock_);
                return Reach(page);
            },
            &tif_);
    }

    py::dict geometry(int page) {
        select(page);
        TIFFGeometry g{};
        TIFFGetGeometry(tif_, &g);
        py::dict d;
        d["width"] = g.width;
        d["length"] = g.length;
        d["samples"] = g.samples_per_pixel;
        d["bits"] = g.bits_per_sample;
        d["sample_format"] = g.sample_format;
        d["planar"] = g.planar_config;
        d["planes"] = g.planes;
        d["compression"] = g.compression;
        d["photometric"] = tif_->dir.photometric;
        d["tiled"] = g.tiled != 0;
        d["row_bytes"] = g.row_bytes;
        d["rows_per_strip"] = g.rows_per_strip;
        d["strips_per_plane"] = g.strips_per_plane;
        d["strip_count"] = g.strip_count;
        d["tile_width"] = g.tile_width;
        d["tile_length"] = g.tile_length;
        return d;
    }

    // Rows start to stop - 1 of plane `sample`, or of every plane one after
    // another for sample -1, into out: a writable C-contiguous array of
    // exactly their bytes (row_bytes each), which the library fills in
    // place.  threads 1 reads on the calling thread; others (0: every core)
    // through the library's parallel reader.  A threaded read that fails,
    // or whose other threads met reports, is read again on one thread, so
    // that what is raised and warned is the serial read's whatever the
    // thread count.
    void read(int page, const py::array &out, uint32_t start, uint32_t stop, int sample,
              int threads) {
        select(page);
        TIFFGeometry g{};
        TIFFGetGeometry(tif_, &g);
        if (stop > g.length) stop = g.length;
        if (start > stop) start = stop;
        if (sample < -1 || sample >= g.planes) throw py::index_error("sample plane out of range");
        if (threads < 0 || threads > UINT16_MAX)
            Refuse("threads must be 0 (every core) to " + std::to_string(UINT16_MAX) + ", not " +
                   std::to_string(threads));
        const uint32_t planes = sample < 0 ? g.planes : 1;
        const uint64_t plane_bytes = uint64_t{stop - start} * g.row_bytes;
        if ((out.flags() & py::array::c_style) == 0 || !out.writeable() ||
            static_cast<uint64_t>(out.nbytes()) != plane_bytes * planes)
            Refuse("the array for the rows is not a writable contiguous array of " +
                   std::to_string(plane_bytes * planes) + " bytes");
        auto *data = static_cast<uint8_t *>(const_cast<void *>(out.data()));
        if (plane_bytes == 0) return;
        const bool whole = sample < 0 && start == 0 && stop == g.length;
        const uint16_t first_plane = sample < 0 ? 0 : static_cast<uint16_t>(sample);
        Call(
            "cannot read the rows",
            [&] {
                std::lock_guard<std::mutex> hold(lock_);
                // Another Python thread may have taken the handle to
                // another page since select; the page's geometry is the
                // one checked above all the same.
                if (!Reach(page)) return false;
                const std::size_t reached = t_sink->size();
                if (threads != 1) {
                    const uint64_t unheard = g_unheard.load();
                    bool ok = true;
                    const auto n = static_cast<uint16_t>(threads);
                    if (whole) ok = TIFFReadImageThreads(tif_, data, plane_bytes * planes, n) == 1;
                    for (uint32_t p = 0; p < planes && ok && !whole; p++)
                        ok = TIFFReadRowsThreads(tif_, data + p * plane_bytes, plane_bytes, start,
                                                 stop - start,
                                                 static_cast<uint16_t>(first_plane + p), n) == 1;
                    if (ok && g_unheard.load() == unheard) return true;
                    t_sink->resize(reached);
                    g_read_again.fetch_add(1, std::memory_order_relaxed);
                }
                for (uint32_t p = 0; p < planes; p++)
                    if (!ReadPlane(g, data + p * plane_bytes, start, stop,
                                   static_cast<uint16_t>(first_plane + p)))
                        return false;
                return true;
            },
            &tif_);
    }

    // Tile `tile` of the page (tiles run through plane 0, then plane 1, ...)
    // decoded by itself into out, a writable contiguous array of exactly
    // its bytes: TileLength rows of the tile's width, padding included.
    // For a tile whose read fails this returns false and says nothing, and
    // the caller reads the tile's rows instead, which reports as any read
    // of those rows does.
    bool read_tile(int page, const py::array &out, uint32_t tile) {
        select(page);
        TIFFGeometry g{};
        TIFFGetGeometry(tif_, &g);
        if (!g.tiled || tile >= g.strip_count) throw py::index_error("tile out of range");
        const uint64_t samples = g.planes == 1 ? g.samples_per_pixel : 1;
        const uint64_t bytes =
            (uint64_t{g.tile_width} * samples * g.bits_per_sample + 7) / 8 * g.tile_length;
        if ((out.flags() & py::array::c_style) == 0 || !out.writeable() ||
            static_cast<uint64_t>(out.nbytes()) != bytes)
            Refuse("the array for the tile is not a writable contiguous array of " +
                   std::to_string(bytes) + " bytes");
        if (bytes == 0) return false;
        auto *data = static_cast<uint8_t *>(const_cast<void *>(out.data()));
        std::vector<Report> reports;
        bool ok;
        {
            py::gil_scoped_release nogil;
            std::vector<Report> *outer = std::exchange(t_sink, &reports);
            {
                std::lock_guard<std::mutex> hold(lock_);
                ok = Reach(page) && TIFFReadBlock(tif_, data, bytes, tile) == 1;
            }
            t_sink = outer;
        }
        if (ok) Deliver(reports, true, tif_, "");
        return ok;
    }

    // Every field of the page: (tag, value) in tag order of the record,
    // then those kept beyond it.
    py::list tags(int page) {
        select(page);
        TIFFGeometry g{};
        TIFFGetGeometry(tif_, &g);
        py::list out;
        out.append(py::make_tuple(TIFFTAG_IMAGEWIDTH, g.width));
        out.append(py::make_tuple(TIFFTAG_IMAGELENGTH, g.length));
        std::vector<Report> quiet; // absent fields are not news
        std::vector<Report> *outer = std::exchange(t_sink, &quiet);
        for (const RecordField &f : kRecordFields) {
            uint16_t tag = f.tag;
            if (g.tiled && (tag == TIFFTAG_STRIPOFFSETS || tag == TIFFTAG_STRIPBYTECOUNTS))
                tag = tag == TIFFTAG_STRIPOFFSETS ? TIFFTAG_TILEOFFSETS : TIFFTAG_TILEBYTECOUNTS;
            if (g.tiled && tag == TIFFTAG_ROWSPERSTRIP) continue;
            // Wide enough for any width the record hands out through one
            // pointer, so that a narrower value never overruns it.
            uint64_t a = 0, b = 0, c = 0;
            float real = 0;
            char *text = nullptr;
            uint16_t *curves[3] = {};
            uint32_t *array = nullptr;
            switch (f.kind) {
            case Kind::U16:
                if (TIFFGetField(tif_, f.tag, &a) == 1)
                    out.append(py::make_tuple(tag, static_cast<uint16_t>(a)));
                break;
            case Kind::U32:
                if (TIFFGetField(tif_, f.tag, &a) == 1)
                    out.append(py::make_tuple(tag, static_cast<uint32_t>(a)));
                break;
            case Kind::Real:
                if (TIFFGetField(tif_, f.tag, &real) == 1) out.append(py::make_tuple(tag, real));
                break;
            case Kind::String:
                if (TIFFGetField(tif_, f.tag, &text) == 1 && text != nullptr)
                    out.append(
                        py::make_tuple(tag, py::bytes(text).attr("decode")("latin-1", "replace")));
                break;
            case Kind::Pair:
                if (TIFFGetField(tif_, f.tag, &b, &c) == 1)
                    out.append(py::make_tuple(
                        tag, py::make_tuple(static_cast<uint16_t>(b), static_cast<uint16_t>(c))));
                break;
            case Kind::ColorMap:
                if (TIFFGetField(tif_, f.tag, &curves[0], &curves[1], &curves[2]) == 1 &&
                    curves[0] != nullptr && g.bits_per_sample <= 16) {
                    const py::ssize_t n = py::ssize_t{1} << g.bits_per_sample;
                    py::array_t<uint16_t> map({py::ssize_t{3}, n});
                    for (int i = 0; i < 3; i++)
                        std::memcpy(map.mutable_data(i), curves[i], n * sizeof(uint16_t));
                    out.append(py::make_tuple(tag, map));
                }
                break;
            case Kind::Strips:
                if (TIFFGetField(tif_, tag, &array) == 1 && array != nullptr) {
                    py::tuple values(g.strip_count);
                    for (uint32_t i = 0; i < g.strip_count; i++)
                        values[i] = array[i];
                    out.append(py::make_tuple(tag, values));
                }
                break;
            }
        }
        t_sink = outer;
        uint16_t tag = 0, type = 0;
        uint32_t count = 0;
        for (uint16_t i = 0; TIFFKeptField(tif_, i, &tag, &type, &count) == 1; i++) {
            std::vector<uint8_t> bytes(uint64_t{count} * TypeSize(type));
            if (!bytes.empty()) {
                uint32_t got = TIFFCopyKeptField(tif_, tag, 0, bytes.data(),
                                                 static_cast<uint32_t>(bytes.size()));
                bytes.resize(got);
            }
            out.append(py::make_tuple(tag, KeptValue(type, count, bytes)));
            if (i == UINT16_MAX) break;
        }
        return out;
    }

    const std::string &path() const { return path_; }

  private:
    // Makes page the handle's directory, under the lock.
    bool Reach(int page) {
        if (page == index_) return true;
        const std::size_t before = t_sink->size();
        if (TIFFSetDirectory(tif_, static_cast<int16_t>(page)) != 1) return false;
        Heard(page, before);
        index_ = page;
        return true;
    }
    // The reports from `from` on are those of reading directory `page`:
    // its warnings are given the first time it is read, and dropped when
    // it is read again (going back to a page, or counting the pages).
    void Heard(int page, std::size_t from) {
        const auto at = static_cast<std::size_t>(page);
        if (at >= warned_.size()) warned_.resize(at + 1, false);
        if (!warned_[at]) {
            warned_[at] = true;
            return;
        }
        const auto first = t_sink->begin() + static_cast<std::ptrdiff_t>(from);
        t_sink->erase(
            std::remove_if(first, t_sink->end(), [](const Report &r) { return r.warning; }),
            t_sink->end());
    }
    // One plane's rows start to stop - 1 on this thread, into dst.  A strip
    // is decoded from its first row, which can always be reached: the rows
    // before start land in the first row's place, to be overwritten.  Tiles
    // reach any row.
    bool ReadPlane(const TIFFGeometry &g, uint8_t *dst, uint32_t start, uint32_t stop,
                   uint16_t sample) {
        const uint32_t band = g.rows_per_strip == 0 ? 1 : g.rows_per_strip;
        if (!g.tiled)
            for (uint32_t r = start - start % band; r < start; r++)
                if (TIFFReadRows(tif_, dst, g.row_bytes, r, 1, sample) != 1) return false;
        return TIFFReadRows(tif_, dst, uint64_t{stop - start} * g.row_bytes, start, stop - start,
                            sample) == 1;
    }
    static uint32_t TypeSize(uint16_t type) {
        switch (type) {
        case TIFF_SHORT:
        case TIFF_SSHORT:
            return 2;
        case TIFF_LONG:
        case TIFF_SLONG:
        case TIFF_FLOAT:
        case TIFF_IFD:
            return 4;
        case TIFF_RATIONAL:
        case TIFF_SRATIONAL:
        case TIFF_DOUBLE:
            return 8;
        default:
            return 1;
        }
    }
    void Handle() const {
        if (tif_ == nullptr) Refuse("the file is closed: " + path_);
    }

    std::string path_;
    std::unique_ptr<PySource> source_; // kept until the handle on it is gone
    TIFF *tif_ = nullptr;
    int index_ = 0;
    std::mutex lock_;
    std::vector<bool> warned_; // pages whose directory's warnings were given
};

// A file being written: fields, then rows, then the next image or the close.
// bigtiff asks for a BigTIFF file (a new one, or one appended to, which the
// library refuses for a classic file); without it a new file is classic and
// an appended image takes the file's own form.
class Writer {
  public:
    Writer(const std::string &path, bool append, bool bigtiff) {
        const uint32_t flags = PAVROT_OPEN_WIDE | (bigtiff ? PAVROT_OPEN_BIGTIFF : 0u);
        Call(
            "cannot open the file for writing",
            [&] {
                tif_ = TIFFOpenWith(path.c_str(), append ? "a" : "w", flags);
                return tif_ != nullptr;
            },
            &tif_);
    }
    ~Writer() {
        if (tif_ != nullptr) TIFFClose(tif_);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    void set_short(uint16_t tag, int value) {
        Set([&] { return TIFFSetField(tif_, tag, value) == 1; });
    }
    void set_long(uint16_t tag, uint32_t value) {
        Set([&] { return TIFFSetField(tif_, tag, value) == 1; });
    }
    void set_real(uint16_t tag, double value) {
        Set([&] { return TIFFSetField(tif_, tag, value) == 1; });
    }
    void set_string(uint16_t tag, const std::string &value) {
        Set([&] { return TIFFSetField(tif_, tag, value.c_str()) == 1; });
    }
    // A field beyond the record: count values of its type, in host order.
    void set_kept(uint16_t tag, uint32_t count, const py::bytes &values) {
        std::string bytes = values;
        Set([&] {
            return TIFFSetField(tif_, tag, count, static_cast<const void *>(bytes.data())) == 1;
        });
    }
    void set_jpeg_quality(int quality) {
        Set([&] { return TIFFSetJPEGQuality(tif_, static_cast<int16_t>(quality)) == 1; });
    }
    void set_jpeg_keep_rgb(bool keep) {
        Set([&] { return TIFFSetJPEGKeepRGB(tif_, keep ? 1 : 0) == 1; });
    }
    uint64_t row_bytes() {
        TIFFGeometry g{};
        TIFFGetGeometry(tif_, &g);
        return g.row_bytes;
    }
    // Rows of one plane, each row_bytes long.  The codec may change the
    // bytes it is given, so it gets a copy a band at a time.
    void write_rows(const py::array_t<uint8_t, py::array::c_style> &rows, uint16_t sample) {
        const uint64_t each = row_bytes();
        const auto count = static_cast<uint32_t>(rows.ndim() > 0 ? rows.shape(0) : 0);
        if (each == 0 || static_cast<uint64_t>(rows.size()) != each * count)
            Refuse("rows of " + std::to_string(rows.size()) + " bytes are not " +
                   std::to_string(count) + " rows of " + std::to_string(each) + " bytes");
        const uint8_t *data = rows.data();
        Call(
            "cannot write the rows",
            [&] {
                const uint64_t band = std::max<uint64_t>(1, (uint64_t{1} << 20) / each);
                std::vector<uint8_t> copy;
                for (uint32_t done = 0; done < count;) {
                    const auto n = static_cast<uint32_t>(std::min<uint64_t>(band, count - done));
                    copy.assign(data + done * each, data + (done + n) * each);
                    if (TIFFWriteRows(tif_, copy.data(), copy.size(), done, n, sample) != 1)
                        return false;
                    done += n;
                }
                return true;
            },
            &tif_);
    }
    void next_image() {
        Call(
            "cannot write the directory", [&] { return TIFFWriteDirectory(tif_) == 1; }, &tif_);
    }
    // Writes what is pending and closes; raises when the write failed (the
    // handle is closed either way).
    void close() {
        if (tif_ == nullptr) return;
        Call(
            "cannot write the file",
            [&] {
                const bool flushed = TIFFFlush(tif_) == 1;
                if (!flushed) return false;
                TIFFClose(std::exchange(tif_, nullptr));
                return true;
            },
            &tif_);
    }
    // Gives up without writing the directory (after a failure).
    void abandon() {
        if (tif_ == nullptr) return;
        std::vector<Report> quiet;
        std::vector<Report> *outer = std::exchange(t_sink, &quiet);
        TIFFClose(std::exchange(tif_, nullptr));
        t_sink = outer;
    }

  private:
    template <class F> void Set(F &&f) {
        if (tif_ == nullptr) Refuse("the writer is closed");
        Call("cannot set the field", f, &tif_);
    }
    TIFF *tif_ = nullptr;
};

py::object TagName(uint16_t tag) {
    const char *name = TIFFFieldName(tag);
    if (name == nullptr) return py::none();
    return py::str(name);
}

} // namespace

PYBIND11_MODULE(_pavrot, m) {
    m.doc() = "The compiled half of pavrot: handles of the library and its reports.";
    SetReportCodeObserver(Observe, nullptr);
    m.attr("library_version") = PAVROT_VERSION_STRING;
    m.def(
        "far_blocks_in_use", [] { return FarBlocksInUse(); },
        "The library's heap blocks allocated and not yet freed, in the whole process.");
    m.def("tag_name", &TagName, "The library's name of a tag, or None.");
    m.def(
        "threaded_reads_read_again", [] { return g_read_again.load(); },
        "Threaded reads done again on one thread to hear their reports, in the whole process.");

    py::class_<File>(m, "File")
        .def(py::init<const std::string &>())
        .def(py::init<py::object, const std::string &>())
        .def("close", &File::close)
        .def_property_readonly("closed", &File::closed)
        .def_property_readonly("bigtiff", &File::bigtiff)
        .def_property_readonly("path", &File::path)
        .def("count", &File::count)
        .def("geometry", &File::geometry)
        .def("read", &File::read)
        .def("read_tile", &File::read_tile)
        .def("tags", &File::tags);

    py::class_<Writer>(m, "Writer")
        .def(py::init<const std::string &, bool, bool>(), py::arg("path"), py::arg("append"),
             py::arg("bigtiff") = false)
        .def("set_short", &Writer::set_short)
        .def("set_long", &Writer::set_long)
        .def("set_real", &Writer::set_real)
        .def("set_string", &Writer::set_string)
        .def("set_kept", &Writer::set_kept)
        .def("set_jpeg_quality", &Writer::set_jpeg_quality)
        .def("set_jpeg_keep_rgb", &Writer::set_jpeg_keep_rgb)
        .def("row_bytes", &Writer::row_bytes)
        .def("write_rows", &Writer::write_rows)
        .def("next_image", &Writer::next_image)
        .def("close", &Writer::close)
        .def("abandon", &Writer::abandon);
}
