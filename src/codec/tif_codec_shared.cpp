// tif_codec_shared.cpp - what several codecs share: a setting the handle keeps, a full raw buffer
// flushed with a byte carried.
#include <cstdint>

#include "tif_codec.h"
#include "tif_flushdata.h"
#include "tif_libframe.h"

// Settings are checked before they are stored, and an encoder calls the buffer helper before each
// write so that it finds room at raw_count.
extern "C" int16_t SetCodecSetting(TIFF *tif, const char *operation, const char *what,
                                   int16_t value, int16_t high, uint8_t *setting) {
    if (value == -1) {
        *setting = 0;
        return 1;
    }
    // Refuses 0 too, since a stored 0 would read as the default; high must stay within 255 to
    // survive the cast.
    if (value < 1 || value > high)
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name,
                  "%s: %s %d is not 1 to %d (or -1, the default)", operation, what,
                  static_cast<int>(value), static_cast<int>(high));
    *setting = static_cast<uint8_t>(value);
    return 1;
}

extern "C" int16_t MakeRawBufferRoom(TIFF *tif) {
    const uint32_t size = tif->raw_buffer_size;
    if (static_cast<uint32_t>(tif->raw_count) < size) return 1;
    const uint8_t last = tif->raw_buffer[size - 1];
    // With size 4096, 4095 bytes go out and the last moves to index 0; a size of 1 would leave no
    // room.
    tif->raw_count = static_cast<int32_t>(size - 1);
    const int16_t flushed = FlushRawBuffer(tif) != 0 ? 1 : 0;
    // Done after a failed flush too, so only the result tells the caller.
    tif->raw_buffer[0] = last;
    tif->raw_count = 1;
    tif->raw_cursor = tif->raw_buffer + 1;
    return flushed;
}
