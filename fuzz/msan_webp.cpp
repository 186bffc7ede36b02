// msan_webp.cpp - linked into the MemorySanitizer build only, through the
// linker's --wrap, like msan_zlib.cpp: libwebp is not instrumented, so what
// it writes (the records it fills, the rows it decodes into its own memory,
// the pictures it encodes, its results) would count as never written; each
// wrapper marks them written once it returns.
#include <sanitizer/msan_interface.h>
#include <stddef.h>
#include <webp/decode.h>
#include <webp/encode.h>

// The real calls are weak: a program without libwebp links without them.
#define REAL __attribute__((weak))

extern "C" {

// Named only to recognise the memory writer, never called; weak like the
// real calls, so that a program without libwebp still links.
REAL int WebPMemoryWrite(const uint8_t *data, size_t data_size, const WebPPicture *picture);

REAL WebPIDecoder *__real_WebPINewRGB(WEBP_CSP_MODE mode, uint8_t *buffer, size_t size, int stride);
REAL VP8StatusCode __real_WebPIAppend(WebPIDecoder *idec, const uint8_t *data, size_t size);
REAL uint8_t *__real_WebPIDecGetRGB(const WebPIDecoder *idec, int *last_y, int *width, int *height,
                                    int *stride);
REAL VP8StatusCode __real_WebPGetFeaturesInternal(const uint8_t *data, size_t size,
                                                  WebPBitstreamFeatures *features, int version);
REAL int __real_WebPConfigInitInternal(WebPConfig *config, WebPPreset preset, float quality,
                                       int version);
REAL int __real_WebPPictureInitInternal(WebPPicture *picture, int version);
REAL int __real_WebPPictureImportRGB(WebPPicture *picture, const uint8_t *rgb, int stride);
REAL int __real_WebPPictureImportRGBA(WebPPicture *picture, const uint8_t *rgba, int stride);
REAL int __real_WebPEncode(const WebPConfig *config, WebPPicture *picture);
REAL void __real_WebPMemoryWriterInit(WebPMemoryWriter *writer);

WebPIDecoder *__wrap_WebPINewRGB(WEBP_CSP_MODE mode, uint8_t *buffer, size_t size, int stride);
VP8StatusCode __wrap_WebPIAppend(WebPIDecoder *idec, const uint8_t *data, size_t size);
uint8_t *__wrap_WebPIDecGetRGB(const WebPIDecoder *idec, int *last_y, int *width, int *height,
                               int *stride);
VP8StatusCode __wrap_WebPGetFeaturesInternal(const uint8_t *data, size_t size,
                                             WebPBitstreamFeatures *features, int version);
int __wrap_WebPConfigInitInternal(WebPConfig *config, WebPPreset preset, float quality,
                                  int version);
int __wrap_WebPPictureInitInternal(WebPPicture *picture, int version);
int __wrap_WebPPictureImportRGB(WebPPicture *picture, const uint8_t *rgb, int stride);
int __wrap_WebPPictureImportRGBA(WebPPicture *picture, const uint8_t *rgba, int stride);
int __wrap_WebPEncode(const WebPConfig *config, WebPPicture *picture);
void __wrap_WebPMemoryWriterInit(WebPMemoryWriter *writer);

} // extern "C"

template <typename T> static T Clean(T result) {
    __msan_unpoison(&result, sizeof result);
    return result;
}

WebPIDecoder *__wrap_WebPINewRGB(WEBP_CSP_MODE mode, uint8_t *buffer, size_t size, int stride) {
    return Clean(__real_WebPINewRGB(mode, buffer, size, stride));
}
VP8StatusCode __wrap_WebPIAppend(WebPIDecoder *idec, const uint8_t *data, size_t size) {
    return Clean(__real_WebPIAppend(idec, data, size));
}
// The rows decoded so far lie in the decoder's own memory.
uint8_t *__wrap_WebPIDecGetRGB(const WebPIDecoder *idec, int *last_y, int *width, int *height,
                               int *stride) {
    uint8_t *rows = Clean(__real_WebPIDecGetRGB(idec, last_y, width, height, stride));
    __msan_unpoison(last_y, sizeof *last_y);
    __msan_unpoison(width, sizeof *width);
    __msan_unpoison(height, sizeof *height);
    __msan_unpoison(stride, sizeof *stride);
    if (rows != NULL && *last_y > 0 && *stride > 0)
        __msan_unpoison(rows, static_cast<size_t>(*last_y) * static_cast<size_t>(*stride));
    return rows;
}
VP8StatusCode __wrap_WebPGetFeaturesInternal(const uint8_t *data, size_t size,
                                             WebPBitstreamFeatures *features, int version) {
    VP8StatusCode status = Clean(__real_WebPGetFeaturesInternal(data, size, features, version));
    __msan_unpoison(features, sizeof *features);
    return status;
}
int __wrap_WebPConfigInitInternal(WebPConfig *config, WebPPreset preset, float quality,
                                  int version) {
    int ok = Clean(__real_WebPConfigInitInternal(config, preset, quality, version));
    __msan_unpoison(config, sizeof *config);
    return ok;
}
int __wrap_WebPPictureInitInternal(WebPPicture *picture, int version) {
    int ok = Clean(__real_WebPPictureInitInternal(picture, version));
    __msan_unpoison(picture, sizeof *picture);
    return ok;
}
int __wrap_WebPPictureImportRGB(WebPPicture *picture, const uint8_t *rgb, int stride) {
    int ok = Clean(__real_WebPPictureImportRGB(picture, rgb, stride));
    __msan_unpoison(picture, sizeof *picture);
    return ok;
}
int __wrap_WebPPictureImportRGBA(WebPPicture *picture, const uint8_t *rgba, int stride) {
    int ok = Clean(__real_WebPPictureImportRGBA(picture, rgba, stride));
    __msan_unpoison(picture, sizeof *picture);
    return ok;
}
// The library encodes into a memory writer: its record and the picture's
// bytes in it are written once the call returns.
int __wrap_WebPEncode(const WebPConfig *config, WebPPicture *picture) {
    int ok = Clean(__real_WebPEncode(config, picture));
    __msan_unpoison(picture, sizeof *picture);
    if (picture->writer == WebPMemoryWrite && picture->custom_ptr != NULL) {
        WebPMemoryWriter *writer = static_cast<WebPMemoryWriter *>(picture->custom_ptr);
        __msan_unpoison(writer, sizeof *writer);
        if (writer->mem != NULL) __msan_unpoison(writer->mem, writer->size);
    }
    return ok;
}
void __wrap_WebPMemoryWriterInit(WebPMemoryWriter *writer) {
    __real_WebPMemoryWriterInit(writer);
    __msan_unpoison(writer, sizeof *writer);
}
