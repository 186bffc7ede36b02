// msan_zstd.cpp - linked into the MemorySanitizer build only, through the
// linker's --wrap, like msan_zlib.cpp: libzstd is not instrumented, so what
// it writes (the buffer records, the bytes it produces, its results) would
// count as never written; each wrapper marks them written once it returns.
#include <sanitizer/msan_interface.h>
#include <stddef.h>
#include <zstd.h>
#include <zstd_errors.h>

// The real calls are weak: a program without libzstd links without them.
#define REAL __attribute__((weak))

extern "C" {

// With --wrap, the linker sends each use of a wrapped name to its __wrap_ twin and resolves the
// __real_ name to the library's own function. A new wrapper therefore needs both declarations here
// and its own linker flag.
REAL ZSTD_DCtx *__real_ZSTD_createDCtx(void);
REAL ZSTD_CCtx *__real_ZSTD_createCCtx(void);
REAL size_t __real_ZSTD_freeDCtx(ZSTD_DCtx *dctx);
REAL size_t __real_ZSTD_freeCCtx(ZSTD_CCtx *cctx);
REAL size_t __real_ZSTD_DCtx_setParameter(ZSTD_DCtx *dctx, ZSTD_dParameter param, int value);
REAL size_t __real_ZSTD_CCtx_setParameter(ZSTD_CCtx *cctx, ZSTD_cParameter param, int value);
REAL size_t __real_ZSTD_DCtx_reset(ZSTD_DCtx *dctx, ZSTD_ResetDirective reset);
REAL size_t __real_ZSTD_CCtx_reset(ZSTD_CCtx *cctx, ZSTD_ResetDirective reset);
REAL size_t __real_ZSTD_decompressStream(ZSTD_DCtx *dctx, ZSTD_outBuffer *output,
                                         ZSTD_inBuffer *input);
REAL size_t __real_ZSTD_compressStream2(ZSTD_CCtx *cctx, ZSTD_outBuffer *output,
                                        ZSTD_inBuffer *input, ZSTD_EndDirective end);
REAL unsigned __real_ZSTD_isError(size_t code);
REAL ZSTD_ErrorCode __real_ZSTD_getErrorCode(size_t code);
REAL const char *__real_ZSTD_getErrorName(size_t code);

// The definitions further down stand outside the extern "C" block and take C linkage from these
// declarations. Without them the names would be mangled and the linker would not find them.
ZSTD_DCtx *__wrap_ZSTD_createDCtx(void);
ZSTD_CCtx *__wrap_ZSTD_createCCtx(void);
size_t __wrap_ZSTD_freeDCtx(ZSTD_DCtx *dctx);
size_t __wrap_ZSTD_freeCCtx(ZSTD_CCtx *cctx);
size_t __wrap_ZSTD_DCtx_setParameter(ZSTD_DCtx *dctx, ZSTD_dParameter param, int value);
size_t __wrap_ZSTD_CCtx_setParameter(ZSTD_CCtx *cctx, ZSTD_cParameter param, int value);
size_t __wrap_ZSTD_DCtx_reset(ZSTD_DCtx *dctx, ZSTD_ResetDirective reset);
size_t __wrap_ZSTD_CCtx_reset(ZSTD_CCtx *cctx, ZSTD_ResetDirective reset);
size_t __wrap_ZSTD_decompressStream(ZSTD_DCtx *dctx, ZSTD_outBuffer *output, ZSTD_inBuffer *input);
size_t __wrap_ZSTD_compressStream2(ZSTD_CCtx *cctx, ZSTD_outBuffer *output, ZSTD_inBuffer *input,
                                   ZSTD_EndDirective end);
unsigned __wrap_ZSTD_isError(size_t code);
ZSTD_ErrorCode __wrap_ZSTD_getErrorCode(size_t code);
const char *__wrap_ZSTD_getErrorName(size_t code);

} // extern "C"

// Works on a local copy and changes only its shadow, not the value. For a pointer this covers the
// pointer itself, not the memory it points to.
template <typename T> static T Clean(T result) {
    __msan_unpoison(&result, sizeof result);
    return result;
}

// The records and the output the engine filled between out_before and its
// new position.
static size_t Streamed(ZSTD_outBuffer *output, ZSTD_inBuffer *input, size_t out_before,
                       size_t result) {
    // Both records must be marked before the test below, since branching on a pos that still
    // counts as unwritten would itself be reported.
    __msan_unpoison(output, sizeof *output);
    __msan_unpoison(input, sizeof *input);
    // With out_before 100 and a new pos of 160, the 60 bytes from dst + 100 are marked. If pos has
    // not moved, nothing is. The result is not consulted, so output counted in pos is marked even
    // when the call returns an error code.
    if (output->pos > out_before)
        __msan_unpoison(static_cast<char *>(output->dst) + out_before, output->pos - out_before);
    return Clean(result);
}

ZSTD_DCtx *__wrap_ZSTD_createDCtx(void) {
    return Clean(__real_ZSTD_createDCtx());
}
ZSTD_CCtx *__wrap_ZSTD_createCCtx(void) {
    return Clean(__real_ZSTD_createCCtx());
}
size_t __wrap_ZSTD_freeDCtx(ZSTD_DCtx *dctx) {
    return Clean(__real_ZSTD_freeDCtx(dctx));
}
size_t __wrap_ZSTD_freeCCtx(ZSTD_CCtx *cctx) {
    return Clean(__real_ZSTD_freeCCtx(cctx));
}
// The size_t returned may be an error code, so it has to be marked before a caller tests it.
size_t __wrap_ZSTD_DCtx_setParameter(ZSTD_DCtx *dctx, ZSTD_dParameter param, int value) {
    return Clean(__real_ZSTD_DCtx_setParameter(dctx, param, value));
}
size_t __wrap_ZSTD_CCtx_setParameter(ZSTD_CCtx *cctx, ZSTD_cParameter param, int value) {
    return Clean(__real_ZSTD_CCtx_setParameter(cctx, param, value));
}
size_t __wrap_ZSTD_DCtx_reset(ZSTD_DCtx *dctx, ZSTD_ResetDirective reset) {
    return Clean(__real_ZSTD_DCtx_reset(dctx, reset));
}
size_t __wrap_ZSTD_CCtx_reset(ZSTD_CCtx *cctx, ZSTD_ResetDirective reset) {
    return Clean(__real_ZSTD_CCtx_reset(cctx, reset));
}
size_t __wrap_ZSTD_decompressStream(ZSTD_DCtx *dctx, ZSTD_outBuffer *output, ZSTD_inBuffer *input) {
    // The engine advances pos in place, so the start must be saved in a statement of its own:
    // arguments are evaluated in no fixed order, and reading pos beside the real call could give
    // the new value.
    const size_t before = output->pos;
    return Streamed(output, input, before, __real_ZSTD_decompressStream(dctx, output, input));
}
size_t __wrap_ZSTD_compressStream2(ZSTD_CCtx *cctx, ZSTD_outBuffer *output, ZSTD_inBuffer *input,
                                   ZSTD_EndDirective end) {
    // A frame may take several calls to finish; each marks just the stretch it added.
    const size_t before = output->pos;
    return Streamed(output, input, before, __real_ZSTD_compressStream2(cctx, output, input, end));
}
unsigned __wrap_ZSTD_isError(size_t code) {
    return Clean(__real_ZSTD_isError(code));
}
ZSTD_ErrorCode __wrap_ZSTD_getErrorCode(size_t code) {
    return Clean(__real_ZSTD_getErrorCode(code));
}
const char *__wrap_ZSTD_getErrorName(size_t code) {
    const char *name = Clean(__real_ZSTD_getErrorName(code));
    // Clean covered only the pointer; the characters, up to and including the terminating zero,
    // need marking too. Finding that zero means reading the string, hence the null test.
    if (name != NULL) __msan_unpoison_string(name);
    return name;
}
