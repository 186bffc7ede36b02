// msan_zlib.cpp - linked into the MemorySanitizer build only, through the
// linker's --wrap: zlib is not instrumented, so what it writes (the stream
// record and the bytes it produces) would count as never written; each
// wrapper marks them written once zlib returns.
#include <sanitizer/msan_interface.h>
#include <stddef.h>
#include <zlib.h>

// The real calls are weak: a program without zlib (CMake's compiler check
// links these flags too) links without them and never calls a wrapper.
#define REAL __attribute__((weak))

extern "C" {

// With --wrap=inflate the linker sends the program's calls to __wrap_inflate and resolves
// __real_inflate to zlib's own function. The pairing goes by exact symbol name, so both prefixes
// and the C linkage have to stay.
REAL int __real_inflate(z_streamp strm, int flush);
REAL int __real_deflate(z_streamp strm, int flush);
REAL int __real_inflateInit_(z_streamp strm, const char *version, int stream_size);
REAL int __real_deflateInit2_(z_streamp strm, int level, int method, int window_bits, int mem_level,
                              int strategy, const char *version, int stream_size);
REAL int __real_inflateReset(z_streamp strm);
REAL int __real_deflateReset(z_streamp strm);
REAL int __real_deflateParams(z_streamp strm, int level, int strategy);
REAL int __real_inflateValidate(z_streamp strm, int check);
REAL int __real_inflateEnd(z_streamp strm);
REAL int __real_deflateEnd(z_streamp strm);

// Declared here so that the definitions below, which stand outside this block, keep C linkage;
// mangled names would not match the linker's.
int __wrap_inflate(z_streamp strm, int flush);
int __wrap_deflate(z_streamp strm, int flush);
int __wrap_inflateInit_(z_streamp strm, const char *version, int stream_size);
int __wrap_deflateInit2_(z_streamp strm, int level, int method, int window_bits, int mem_level,
                         int strategy, const char *version, int stream_size);
int __wrap_inflateReset(z_streamp strm);
int __wrap_deflateReset(z_streamp strm);
int __wrap_deflateParams(z_streamp strm, int level, int strategy);
int __wrap_inflateValidate(z_streamp strm, int check);
int __wrap_inflateEnd(z_streamp strm);
int __wrap_deflateEnd(z_streamp strm);

} // extern "C"

// The real call is evaluated as an argument, so it has finished before this body runs. out_before
// is next_out saved ahead of that call, which advances it, or NULL where no output is tracked.
static int Written(z_streamp strm, Bytef *out_before, int result) {
    // This comes first because the tests below read msg and next_out from the record, and
    // branching on bytes still marked unwritten would itself be reported.
    __msan_unpoison(strm, sizeof *strm);
    if (strm->msg != NULL) __msan_unpoison_string(strm->msg);
    // zlib moves next_out past what it produced, so the distance is the byte count: from 1000 to
    // 1300 marks 300 bytes, and an unmoved pointer marks none.
    if (out_before != NULL && strm->next_out > out_before)
        __msan_unpoison(out_before, static_cast<size_t>(strm->next_out - out_before));
    __msan_unpoison(&result, sizeof result);
    return result;
}

int __wrap_inflate(z_streamp strm, int flush) {
    Bytef *out = strm->next_out;
    return Written(strm, out, __real_inflate(strm, flush));
}
int __wrap_deflate(z_streamp strm, int flush) {
    Bytef *out = strm->next_out;
    return Written(strm, out, __real_deflate(strm, flush));
}
int __wrap_inflateInit_(z_streamp strm, const char *version, int stream_size) {
    return Written(strm, NULL, __real_inflateInit_(strm, version, stream_size));
}
int __wrap_deflateInit2_(z_streamp strm, int level, int method, int window_bits, int mem_level,
                         int strategy, const char *version, int stream_size) {
    return Written(strm, NULL,
                   __real_deflateInit2_(strm, level, method, window_bits, mem_level, strategy,
                                        version, stream_size));
}
int __wrap_inflateReset(z_streamp strm) {
    return Written(strm, NULL, __real_inflateReset(strm));
}
int __wrap_deflateReset(z_streamp strm) {
    return Written(strm, NULL, __real_deflateReset(strm));
}
int __wrap_deflateParams(z_streamp strm, int level, int strategy) {
    // Changing the level or strategy can first compress pending input with the old settings, so
    // this call may produce output too.
    Bytef *out = strm->next_out;
    return Written(strm, out, __real_deflateParams(strm, level, strategy));
}
int __wrap_inflateValidate(z_streamp strm, int check) {
    return Written(strm, NULL, __real_inflateValidate(strm, check));
}
int __wrap_inflateEnd(z_streamp strm) {
    // Only zlib's internal state is freed; the record belongs to the caller and can still be
    // marked.
    return Written(strm, NULL, __real_inflateEnd(strm));
}
int __wrap_deflateEnd(z_streamp strm) {
    return Written(strm, NULL, __real_deflateEnd(strm));
}
