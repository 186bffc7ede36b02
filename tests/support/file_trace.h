// file_trace.h - records the writes and syncs a handle makes, in order, through the file trace.
#pragma once

#include <cstdint>
#include <vector>

#include "tif_libframe.h"

struct FileStep {
    FileEvent event;
    int64_t offset;
    int32_t count;
};

// Records into steps until Stop() or the recording goes out of scope, so a
// failed assertion cannot leave the trace pointing at a vector that is gone.
class FileTraceRecording {
  public:
    explicit FileTraceRecording(std::vector<FileStep> &steps) { SetFileTrace(Record, &steps); }
    ~FileTraceRecording() { Stop(); }
    FileTraceRecording(const FileTraceRecording &) = delete;
    FileTraceRecording &operator=(const FileTraceRecording &) = delete;
    void Stop() { SetFileTrace(nullptr, nullptr); }

  private:
    static void Record(void *context, FileEvent event, int64_t offset, int32_t count) {
        static_cast<std::vector<FileStep> *>(context)->push_back({event, offset, count});
    }
};
