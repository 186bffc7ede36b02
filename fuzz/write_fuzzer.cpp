// write_fuzzer.cpp - a file written from scratch by a script: fields set to any value, absurd
// ones too, images written row by row and as strips, directories written, faults in between.
// After a close that reported success with no file fault, a file whose directories each hold
// a complete image must open and give back every one of them.
//
// Input: the script; one that begins with 0xFE (an op that clears faults, of which there are
// none yet) writes a BigTIFF file.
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
    const bool big = size > 0 && data[0] == 0xFE;
    s.tif =
        TIFFOpenWith(kFile, "w", (s.wide ? PAVROT_OPEN_WIDE : 0) | (big ? PAVROT_OPEN_BIGTIFF : 0));
    FUZZ_CHECK(s.tif != nullptr, "cannot open an empty memory file for writing");
    write_script::Run(&s, &script);
    const bool closed_cleanly = write_script::Close(&s);
    // A directory written without an image may lack what a reader needs;
    // the round trip is checked when every directory written held one.
    if (closed_cleanly && !s.file_faults && s.images > 0 && s.directories == s.images)
        write_script::CheckFile(&s, kFile, true);
    // The header, written at the open, says which kind of file it is.
    uint32_t length = 0;
    const uint8_t *bytes = MemFileContents(kFile, &length);
    if (closed_cleanly && !s.file_faults && length >= 4) {
        const unsigned version =
            bytes[0] == 'I' ? bytes[2] | bytes[3] << 8 : bytes[3] | bytes[2] << 8;
        FUZZ_CHECK(version == (big ? 43u : 42u), "a file asked to be %s has version %u",
                   big ? "BigTIFF" : "classic", version);
    }
    MemFileRemove(kFile);
    FUZZ_CHECK(FarBlocksInUse() == blocks, "%d far-heap blocks left after close",
               static_cast<int>(FarBlocksInUse() - blocks));
    return 0;
}
