// tif_compress.cpp - the codec registry and the installing of a codec into a handle.
#include <mutex>

#include "tif_codec.h"
#include "tif_libframe.h"

// The init operations are filled in on first use by BindCompressionSchemes,
// the only writing the entries ever see.
namespace {
TIFFCodecScheme scheme_entries[COMPRESSION_SCHEME_COUNT] = {
    {COMPRESSION_NONE, nullptr},      {COMPRESSION_LZW, nullptr},
    {COMPRESSION_PACKBITS, nullptr},  {COMPRESSION_ADOBE_DEFLATE, nullptr},
    {COMPRESSION_DEFLATE, nullptr},   {COMPRESSION_CCITTRLE, nullptr},
    {COMPRESSION_CCITTFAX3, nullptr}, {COMPRESSION_CCITTFAX4, nullptr},
    {COMPRESSION_ZSTD, nullptr},      {COMPRESSION_WEBP, nullptr},
    {COMPRESSION_JPEG, nullptr},      {COMPRESSION_OLD_JPEG, nullptr},
};
} // namespace

const TIFFCodecScheme (&CompressionSchemeTable)[COMPRESSION_SCHEME_COUNT] = scheme_entries;

namespace {

TIFFInitMethod InitOfScheme(uint16_t scheme) {
    switch (scheme) {
    case COMPRESSION_NONE:
        return InitDumpMode;
    case COMPRESSION_LZW:
        return InitLZW;
    case COMPRESSION_PACKBITS:
        return InitPackBits;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
        return InitDeflate;
    case COMPRESSION_CCITTRLE:
        return InitCCITTRLE;
    case COMPRESSION_CCITTFAX3:
        return InitCCITTFax3;
    case COMPRESSION_CCITTFAX4:
        return InitCCITTFax4;
    case COMPRESSION_ZSTD:
        return InitZSTD;
    case COMPRESSION_WEBP:
        return InitWEBP;
#ifndef PAVROT_NO_JPEG
    // Builds whose engine cannot be checked with them (MemorySanitizer's)
    // leave JPEG out: the number is then unknown.
    case COMPRESSION_JPEG:
        return InitJPEG;
    case COMPRESSION_OLD_JPEG:
        return InitOldJPEG;
#endif
    default:
        return nullptr;
    }
}

// Handles on several threads may select their first codec at the same time.
std::once_flag schemes_bound;

} // namespace

extern "C" void BindCompressionSchemes(void) {
    std::call_once(schemes_bound, [] {
        for (TIFFCodecScheme &entry : scheme_entries)
            entry.init = InitOfScheme(entry.scheme);
    });
}

extern "C" const TIFFCodecScheme *FindCompressionScheme(uint16_t scheme) {
    // Bound first, so that whatever a caller finds carries its init.
    BindCompressionSchemes();
    for (const TIFFCodecScheme &entry : CompressionSchemeTable)
        if (entry.scheme == scheme) return &entry;
    return nullptr;
}

extern "C" int16_t SetCompressionScheme(TIFF *tif, uint16_t scheme) {
    const TIFFCodecScheme *entry = FindCompressionScheme(scheme);
    if (entry == nullptr || entry->init == nullptr) {
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Unknown data compression algorithm %u (0x%x)", unsigned{scheme},
                  unsigned{scheme});
    }
    // The old codec's state is its own: the caller runs its cleanup before
    // getting here.  decode_row and encode_row are always overwritten.
    tif->pre_decode = nullptr;
    tif->pre_encode = nullptr;
    tif->post_encode = nullptr;
    tif->codec_close = nullptr;
    tif->seek = nullptr;
    tif->cleanup = nullptr;
    // A codec that wants the raw bytes in file bit order sets this again.
    tif->flags = static_cast<uint16_t>(tif->flags & ~TIFF_KEEP_BIT_ORDER);
    tif->codec_byte = 0;
    return entry->init(tif);
}
