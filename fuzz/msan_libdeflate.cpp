// msan_libdeflate.cpp - linked into the MemorySanitizer build only, through
// the linker's --wrap: libdeflate is not instrumented, so the bytes it
// writes into our buffers and the sizes it hands back would count as never
// written; each wrapper marks them written once libdeflate returns.
#include <libdeflate.h>
#include <sanitizer/msan_interface.h>
#include <stddef.h>
#include <stdint.h>

// The real calls are weak: a program without libdeflate (CMake's compiler
// check links these flags too) links without them and never calls a wrapper.
#define REAL __attribute__((weak))

extern "C" {

REAL libdeflate_decompressor *__real_libdeflate_alloc_decompressor(void);
REAL libdeflate_compressor *__real_libdeflate_alloc_compressor(int level);
REAL libdeflate_result __real_libdeflate_zlib_decompress_ex(libdeflate_decompressor *d,
                                                            const void *in, size_t in_nbytes,
                                                            void *out, size_t out_nbytes_avail,
                                                            size_t *actual_in_nbytes_ret,
                                                            size_t *actual_out_nbytes_ret);
REAL size_t __real_libdeflate_zlib_compress(libdeflate_compressor *c, const void *in,
                                            size_t in_nbytes, void *out, size_t out_nbytes_avail);
REAL size_t __real_libdeflate_zlib_compress_bound(libdeflate_compressor *c, size_t in_nbytes);
REAL uint32_t __real_libdeflate_adler32(uint32_t adler, const void *buffer, size_t len);

libdeflate_decompressor *__wrap_libdeflate_alloc_decompressor(void);
libdeflate_compressor *__wrap_libdeflate_alloc_compressor(int level);
libdeflate_result __wrap_libdeflate_zlib_decompress_ex(libdeflate_decompressor *d, const void *in,
                                                       size_t in_nbytes, void *out,
                                                       size_t out_nbytes_avail,
                                                       size_t *actual_in_nbytes_ret,
                                                       size_t *actual_out_nbytes_ret);
size_t __wrap_libdeflate_zlib_compress(libdeflate_compressor *c, const void *in, size_t in_nbytes,
                                       void *out, size_t out_nbytes_avail);
size_t __wrap_libdeflate_zlib_compress_bound(libdeflate_compressor *c, size_t in_nbytes);
uint32_t __wrap_libdeflate_adler32(uint32_t adler, const void *buffer, size_t len);

} // extern "C"

template <typename T> static T Clean(T value) {
    __msan_unpoison(&value, sizeof value);
    return value;
}

libdeflate_decompressor *__wrap_libdeflate_alloc_decompressor(void) {
    return Clean(__real_libdeflate_alloc_decompressor());
}
libdeflate_compressor *__wrap_libdeflate_alloc_compressor(int level) {
    return Clean(__real_libdeflate_alloc_compressor(level));
}
libdeflate_result __wrap_libdeflate_zlib_decompress_ex(libdeflate_decompressor *d, const void *in,
                                                       size_t in_nbytes, void *out,
                                                       size_t out_nbytes_avail,
                                                       size_t *actual_in_nbytes_ret,
                                                       size_t *actual_out_nbytes_ret) {
    const libdeflate_result rc = Clean(__real_libdeflate_zlib_decompress_ex(
        d, in, in_nbytes, out, out_nbytes_avail, actual_in_nbytes_ret, actual_out_nbytes_ret));
    if (actual_in_nbytes_ret != NULL) __msan_unpoison(actual_in_nbytes_ret, sizeof(size_t));
    if (actual_out_nbytes_ret != NULL) __msan_unpoison(actual_out_nbytes_ret, sizeof(size_t));
    // On failure the decompressor may have written any part of the output;
    // the codec decodes such a strip again by zlib and never reads it.
    if (rc == LIBDEFLATE_SUCCESS) {
        const size_t made =
            actual_out_nbytes_ret != NULL ? *actual_out_nbytes_ret : out_nbytes_avail;
        __msan_unpoison(out, made);
    }
    return rc;
}
size_t __wrap_libdeflate_zlib_compress(libdeflate_compressor *c, const void *in, size_t in_nbytes,
                                       void *out, size_t out_nbytes_avail) {
    const size_t made =
        Clean(__real_libdeflate_zlib_compress(c, in, in_nbytes, out, out_nbytes_avail));
    __msan_unpoison(out, made);
    return made;
}
size_t __wrap_libdeflate_zlib_compress_bound(libdeflate_compressor *c, size_t in_nbytes) {
    return Clean(__real_libdeflate_zlib_compress_bound(c, in_nbytes));
}
uint32_t __wrap_libdeflate_adler32(uint32_t adler, const void *buffer, size_t len) {
    return Clean(__real_libdeflate_adler32(adler, buffer, len));
}
