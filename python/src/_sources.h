// _sources.h - Python objects as the library's sources: bytes-like objects read straight from
// their memory, other readers through their read_at under the GIL, so bytes, file-like objects
// and remote files read like files on disk.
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
//
// An object of the buffer protocol (bytes, bytearray, memoryview, a numpy
// array) is read from its memory instead, without the GIL: the view held
// here keeps the object alive and its memory where it is (a bytearray with
// a view on it cannot be resized), so the parallel reader's threads copy
// from it at once rather than each waiting for the GIL.
class PySource {
  public:
    explicit PySource(py::object reader) : reader_(std::move(reader)) {
        if (py::isinstance<py::buffer>(reader_)) {
            view_ = py::buffer(reader_).request();
            if (view_.ndim != 1 || view_.itemsize != 1 || view_.strides[0] != 1)
                throw py::value_error("a bytes-like source must be one contiguous run of bytes");
            size_ = view_.size;
            memory_ = static_cast<const uint8_t *>(view_.ptr);
        } else {
            size_ = reader_.attr("size").cast<int64_t>();
        }
    }

    PavrotSource source() {
        PavrotSource s{};
        s.context = this;
        s.size = &Size;
        s.read = memory_ != nullptr ? &ReadMemory : &Read;
        return s;
    }

  private:
    static int64_t Size(void *context) { return static_cast<PySource *>(context)->size_; }

    static int32_t ReadMemory(void *context, uint64_t offset, void *buf, uint32_t count) {
        auto *self = static_cast<PySource *>(context);
        const auto size = static_cast<uint64_t>(self->size_);
        if (offset >= size) return 0;
        const uint64_t n = size - offset < count ? size - offset : count;
        std::memcpy(buf, self->memory_ + offset, n);
        return static_cast<int32_t>(n);
    }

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
    py::buffer_info view_;
    const uint8_t *memory_ = nullptr;
    int64_t size_ = 0;
};
