// handle_fixture.cpp - the file-less handle that directory and codec tests work on.
#include "handle_fixture.h"

#include "tif_dir.h"
#include "tif_libframe.h"

// Fills in a handle by hand instead of going through TIFFOpen, so that codec code can work on a
// lent vector. The buffer calls keep raw pointers into that vector, so it must not grow or go away
// while the handle uses it. WriteStripTo adds a real descriptor, and the destructor runs the
// codec's cleanup while the directory still exists, then closes any descriptor.
MemoryHandle::MemoryHandle() {
    tif_.name = name_;
    tif_.fd = -1;
    tif_.row = -1;
    tif_.current_strip = 0xFFFF;
    DefaultDirectory(&tif_);
}

MemoryHandle::~MemoryHandle() {
    if (tif_.cleanup != nullptr) tif_.cleanup(&tif_);
    FreeDirectory(&tif_);
    if (tif_.fd >= 0) CloseFile(tif_.fd);
}

void MemoryHandle::UseStrip(std::vector<uint8_t> &bytes) {
    tif_.raw_buffer = bytes.data();
    tif_.raw_buffer_size = static_cast<uint32_t>(bytes.size());
    tif_.raw_cursor = bytes.data();
    tif_.raw_count = static_cast<int32_t>(bytes.size());
}

void MemoryHandle::UseOutputBuffer(std::vector<uint8_t> &buffer) {
    tif_.raw_buffer = buffer.data();
    tif_.raw_buffer_size = static_cast<uint32_t>(buffer.size());
    tif_.raw_cursor = buffer.data();
    tif_.raw_count = 0;
}

bool MemoryHandle::WriteStripTo(const char *path) {
    tif_.fd = OpenFileByName(path, 2 | OPEN_CREATE | OPEN_TRUNCATE);
    if (tif_.fd < 0) return false;
    // Strips follow a header in a real file; offset 0 would read as "no strip yet".
    const uint8_t header[8] = {};
    // The descriptor is already in the handle, so the destructor closes it even when this write
    // fails.
    if (WriteFileBytes(tif_.fd, header, sizeof header) != sizeof header) return false;
    tif_.mode = 2;
    tif_.flags |= TIFF_BEEN_WRITING | TIFF_BUFFER_READY;
    tif_.host_fill_order = static_cast<uint8_t>(tif_.dir.fill_order);
    tif_.current_strip = 0;
    tif_.current_offset = 0;
    tif_.row = 0;
    tif_.dir.strips_per_image = 1;
    tif_.dir.strip_count = 1;
    return MakeStripArrays(&tif_, 1) != 0;
}
