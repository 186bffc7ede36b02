// write_fuzzer.cpp - a file written from scratch by a script: fields set to any value, absurd
// ones too, images written row by row and as strips, directories written, faults in between.
// After a close that reported success with no file fault, a file whose directories each hold
// a complete image must open and give back every one of them.
//
// Input: the script.
#include "write_script.h"

static const char kFile[] = "write-fuzz.tif";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput script = {data, size};
    const int32_t blocks = FarBlocksInUse();
    PutMemoryFile(kFile, nullptr, 0);
    write_script::Session s = {};
    MemFileSetCapacity(kFile, write_script::kFileCapacity);
    // An odd-sized script writes through the wide interface.
    s.wide = (size & 1) != 0;
    s.tif = TIFFOpenWith(kFile, "w", s.wide ? PAVROT_OPEN_WIDE : 0);
    FUZZ_CHECK(s.tif != nullptr, "cannot open an empty memory file for writing");
    write_script::Run(&s, &script);
    const bool closed_cleanly = write_script::Close(&s);
    // A directory written without an image may lack what a reader needs;
    // the round trip is checked when every directory written held one.
    if (closed_cleanly && !s.file_faults && s.images > 0 && s.directories == s.images)
        write_script::CheckFile(&s, kFile, true);
    MemFileRemove(kFile);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after close",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
