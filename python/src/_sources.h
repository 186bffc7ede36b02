// _sources.h - Python objects as the library's sources: each read calls the object's read_at
// under the GIL, so bytes, file-like objects and remote files read like files on disk.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>

#include "pavrot_ops.h"

namespace py = pybind11;

// reader has .size (bytes) and .read_at(offset, count) giving a bytes-like
// object of at most count bytes (fewer only at the end).  The library calls
// back with the GIL released; a Python error in read_at is a failed read,
// which the library reports as such.
class PySource {
  public:
    explicit PySource(py::object reader)
        : reader_(std::move(reader)), size_(reader_.attr("size").cast<int64_t>()) {}

    PavrotSource source() {
        PavrotSource s{};
        s.context = this;
        s.size = &Size;
        s.read = &Read;
        return s;
    }

  private:
    static int64_t Size(void *context) { return static_cast<PySource *>(context)->size_; }

    static int32_t Read(void *context, uint64_t offset, void *buf, uint32_t count) {
        auto *self = static_cast<PySource *>(context);
        py::gil_scoped_acquire gil;
        try {
            py::object got = self->reader_.attr("read_at")(offset, count);
            py::buffer_info view = py::buffer(got).request();
            const auto n = static_cast<uint32_t>(
                static_cast<uint64_t>(view.size * view.itemsize) < count ? view.size * view.itemsize
                                                                         : count);
            std::memcpy(buf, view.ptr, n);
            return static_cast<int32_t>(n);
        } catch (py::error_already_set &) {
            return -1;
        }
    }

    py::object reader_;
    int64_t size_;
};
