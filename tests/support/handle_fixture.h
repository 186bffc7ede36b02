// handle_fixture.h - a handle with no file behind it, for tests of the directory record and codecs.
#pragma once

#include <cstdint>
#include <vector>

#include "pavrot.h"

// A zeroed handle named "mem.tif" that holds a default directory.  On
// destruction the codec's cleanup and FreeDirectory run, so a test sees any
// block the library forgot; a raw buffer lent with one of the Use* calls
// remains the test's own.
class MemoryHandle {
  public:
    MemoryHandle();
    ~MemoryHandle();
    MemoryHandle(const MemoryHandle &) = delete;
    MemoryHandle &operator=(const MemoryHandle &) = delete;

    TIFF *get() { return &tif_; }
    TIFF *operator->() { return &tif_; }

    // A strip loaded for reading: the raw buffer is bytes, with all of them
    // still to be consumed.
    void UseStrip(std::vector<uint8_t> &bytes);
    // A raw buffer for writing, with nothing pending in it.
    void UseOutputBuffer(std::vector<uint8_t> &buffer);
    // Makes the handle a writer of one strip into the file at path, created
    // with 8 zero bytes where a header would be, so that the codecs' flushes
    // land in that file behind them.  False when the file cannot be made.
    bool WriteStripTo(const char *path);

  private:
    char name_[8] = "mem.tif";
    TIFF tif_{};
};
