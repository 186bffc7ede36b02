// tif_lzw.cpp - the LZW codec's registration, state block and predictor choice, shared by
// the decoder (tif_lzw_decode.cpp) and the encoder (tif_lzw_encode.cpp).
#include "tif_lzw.h"

#include "tif_codec.h"
#include "tif_differencing.h"
#include "tif_libframe.h"

// Gives the codec its entry points and owns the life of the state block both directions share.
// InitLZW only installs the hooks; the block is made when a pre-decode or pre-encode step first
// calls LZWObtainBlock, stays in codec_state from strip to strip, and goes in LZWCleanup. The
// decoder's window is attached here, while the pair rows are left null for LZWPreEncode to fill.
static_assert(sizeof(LZWStateBlock) <= FAR_HEAP_MAX, "the state block is one far-heap block");
static_assert(LZW_WINDOW_SIZE <= FAR_HEAP_MAX, "the window is one far-heap block");
static_assert(LZW_WINDOW_KEEP >= LZW_LONGEST_STRING, "a slide keeps the previous string");

extern "C" const uint8_t LowBitsMask[9] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
extern "C" const uint8_t HighBitsMask[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

namespace {

bool AttachWindow(LZWStateBlock *sp) {
    sp->window = static_cast<uint8_t *>(FarAlloc(static_cast<uint16_t>(LZW_WINDOW_SIZE)));
    if (sp->window == nullptr) return false;
    // Chunked copies read a little beyond the bytes they need; keep those
    // bytes defined.
    FarFill(sp->window, 0, static_cast<uint16_t>(LZW_WINDOW_SIZE));
    return true;
}

} // namespace

extern "C" LZWStateBlock *LZWObtainBlock(TIFF *tif, const char *module, int16_t decoding) {
    LZWStateBlock *sp = LZWState(tif);
    if (sp != nullptr)
        sp->state_flags &= static_cast<uint8_t>(
            ~(LZW_PENDING_OUTPUT | LZW_DECODE_READY | LZW_AT_END | LZW_ENCODE_READY));
    if (sp == nullptr) {
        sp = static_cast<LZWStateBlock *>(FarAlloc(static_cast<uint16_t>(sizeof(LZWStateBlock))));
        if (sp != nullptr) {
            // LZWPreEncode and LZWResetHash test the rows for null, and LZWReleasePairs passes
            // them to FarFree, so they must be set before the block is used.
            sp->window = nullptr;
            for (uint16_t *&row : sp->pair_rows)
                row = nullptr;
            if (decoding && !AttachWindow(sp)) {
                // The handle does not own the block yet, so it has to be freed here.
                FarFree(sp);
                sp = nullptr;
            }
        }
        if (sp == nullptr) {
            FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, module, "No space for LZW state block");
        }
        // Attached before the predictor is chosen: a refused block stays with the handle, flagged,
        // and the next call tries the predictor again.
        tif->codec_state = sp;
        sp->state_flags = 0;
        sp->differencing = DIFFERENCING_NONE;
        sp->sample_stride = 1;
        if (!LZWSelectPredictor(tif, sp)) {
            sp->state_flags = LZW_BAD_PREDICTOR;
            return nullptr;
        }
        return sp;
    }
    // A block whose predictor was refused stays refused.
    if ((sp->state_flags & LZW_BAD_PREDICTOR) != 0 && !LZWSelectPredictor(tif, sp)) return nullptr;
    sp->state_flags &= static_cast<uint8_t>(~LZW_BAD_PREDICTOR);
    if (decoding && sp->window == nullptr && !AttachWindow(sp)) {
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, module, "No space for LZW state block");
    }
    return sp;
}

extern "C" int32_t LZWBitLimit(uint32_t bytes) {
    // Worked in 64 bits since 8 * bytes can pass INT32_MAX: 10 bytes give 69, 300000000 would give
    // 2399999989 and are capped, and 0 gives -11.
    int64_t limit = 8 * static_cast<int64_t>(bytes) - 11;
    return limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit);
}

extern "C" int16_t InitLZW(TIFF *tif) {
    tif->pre_decode = LZWPreDecode;
    tif->decode_row = LZWDecode;
    tif->pre_encode = LZWPreEncode;
    tif->encode_row = LZWEncode;
    tif->post_encode = LZWPostEncode;
    tif->cleanup = LZWCleanup;
    return 1;
}

extern "C" int16_t LZWSelectPredictor(TIFF *tif, LZWStateBlock *sp) {
    return SelectDifferencing(tif, &sp->differencing, &sp->sample_stride);
}

extern "C" void LZWCleanup(TIFF *tif) {
    if (tif->codec_state != nullptr) {
        // The window and pair blocks go first, as their only pointers lie in the block. Clearing
        // codec_state makes a second call do nothing.
        FarFree(LZWState(tif)->window);
        LZWReleasePairs(LZWState(tif));
        FarFree(tif->codec_state);
        tif->codec_state = nullptr;
    }
}
