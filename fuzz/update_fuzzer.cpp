// update_fuzzer.cpp - a file opened "r+" or "a" and changed by a script (fields, scanlines,
// encoded and raw strips, directory writes, flushes, reads, directory moves, faults), then
// closed and opened again: a file that opened before and was changed without file faults
// must open after a close that reported success, and give back the images written.
//
// Input: a mode byte, a length byte, a script of that many bytes, then the file.
#include "write_script.h"

static const char kFile[] = "update-fuzz.tif";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const char *mode = data[0] & 1 ? "a" : "r+";
    // The second bit opens every handle of the run wide.
    const bool wide = (data[0] & 2) != 0;
    const uint32_t flags = wide ? PAVROT_OPEN_WIDE : 0;
    FuzzInput script, file;
    SplitScript(data + 1, size - 1, &script, &file);
    const int32_t blocks = FarBlocksInUse();
    PutMemoryFile(kFile, file.p, file.left);

    TIFF *before = TIFFOpenWith(kFile, "r", flags);
    const bool opened_before = before != nullptr;
    TIFFClose(before);
    // Images appended behind a directory that does not read cannot be
    // reached; they are looked for only in a file read to its end before.
    const bool whole_before = opened_before && write_script::ChainReadsToEnd(kFile, flags);

    write_script::Session s = {};
    s.wide = wide;
    MemFileSetCapacity(kFile, write_script::kFileCapacity);
    s.tif = TIFFOpenWith(kFile, mode, flags);
    if (s.tif != nullptr) {
        write_script::Run(&s, &script);
        const bool closed_cleanly = write_script::Close(&s);
        // A file too short for a header got a new one: it opens once a
        // directory is in it, if every directory written held an image (the
        // library writes a directory without strips, which no reader takes).
        const bool fresh = file.left < 8 && s.images > 0 && s.directories == s.images;
        const bool should_open = opened_before || fresh;
        // Directories written without a complete image (fields changed in
        // place, empty ones) may hold anything the library accepts; the
        // images are looked for only when every directory written was one.
        const bool match = (whole_before || fresh) && s.directories == s.images;
        if (closed_cleanly && !s.file_faults && should_open)
            write_script::CheckFile(&s, kFile, match);
    }
    MemFileRemove(kFile);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after close",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
