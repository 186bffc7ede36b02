// tif_ccitt.cpp - the fax codecs' shared part: the code word list, the state block and its rows,
// the checks made when a strip is started, and the codec's slots.
//
// A row is held as the positions of its colour changes: the first is where
// the first black run starts, the next where it ends, and so on.  The
// decoder is in tif_ccitt_decode.cpp, the encoder in tif_ccitt_encode.cpp.
#include "tif_ccitt.h"

#include <cstring>

#include "tif_ccitt_codes.h"
#include "tif_codec.h"
#include "tif_libframe.h"
#include "tif_record.h"

// Sets up the state that fax decoding and encoding share. The three Init functions install the
// same slots, and the schemes part only in FaxStartCoding, which reads the compression and its
// options from the directory. FaxObtainState must have made the state block before FaxStartCoding
// can fill it and size its rows. From then on the coded row is written into the current block,
// closed with sentinels and turned into the reference by FaxSwapRows. The blocks outlive a strip
// and go in FaxCleanup.
static_assert(sizeof(FaxState) <= FAR_HEAP_MAX, "the state is one far-heap block");
// At the widest row, 65535 pixels, this is 1024 words or 8192 bytes.
static_assert((FAX_MAX_WIDTH + 63u) / 64u * 8u <= FAR_HEAP_MAX, "a row of pixels is one block");
// Together with the next assertion this pins FAX_MAX_CHANGES to the exact limit: one more change
// would no longer fit in a block.
static_assert((FAX_GUARDS + FAX_MAX_CHANGES + FAX_SLACK + FAX_SENTINELS + 1) * 2u > FAR_HEAP_MAX,
              "a row block holds as many changes as one far-heap block can");
static_assert((FAX_GUARDS + FAX_MAX_CHANGES + FAX_SLACK + FAX_SENTINELS) * 2u <= FAR_HEAP_MAX,
              "a row of changes is one far-heap block");

namespace {

using namespace ccitt;

// Sized from the white count for both colours, so the black list may not be longer; a longer one
// would index past the array and fail to compile.
struct CodeWordList {
    FaxCodeWord w[2 * (kWhiteCount + kExtendedCount)];
};

// Puts the white words first, then the black ones, each followed by its own copy of the extended
// words marked with that colour.
constexpr CodeWordList BuildCodeWordList() {
    CodeWordList l{};
    size_t n = 0;
    const WordList lists[2] = {{kWhiteWords, kWhiteCount}, {kBlackWords, kBlackCount}};
    for (uint8_t black = 0; black < 2; black++) {
        for (size_t i = 0; i < lists[black].count; i++)
            l.w[n++] = {lists[black].words[i].run, WordValue(lists[black].words[i].bits),
                        static_cast<uint8_t>(WordLength(lists[black].words[i].bits)), black};
        for (const Word &w : kExtendedWords)
            l.w[n++] = {w.run, WordValue(w.bits), static_cast<uint8_t>(WordLength(w.bits)), black};
    }
    return l;
}

constexpr CodeWordList kCodeWordList = BuildCodeWordList();

// The guard in front of the reference row reads as a change left of every
// a0; the one in front of the row being coded matches no position.
void SetGuards(FaxState *st) {
    st->ref_block[0] = 0;
    st->cur_block[0] = 0xFFFF;
}

// The width of the rows this codec is handed: the image's, or a tile's.
uint32_t RowWidth(const TIFF *tif) {
    return CodecRowWidth(tif);
}

// Zeroing the sizes along with the pointers makes the next SizeRows allocate again instead of
// trusting blocks that are gone.
void FreeRowBlocks(FaxState *st) {
    FarFree(st->ref_block);
    FarFree(st->cur_block);
    FarFree(st->words);
    st->ref_block = st->cur_block = nullptr;
    st->words = nullptr;
    st->capacity = st->word_count = 0;
}

// Sizes the row blocks for rows of `width` pixels; the blocks are kept for
// later strips and directories as long as they are large enough.
bool SizeRows(TIFF *tif, FaxState *st, uint32_t width, const char *operation) {
    // A row cannot change colour more often than it has pixels. For 1728 pixels this gives 1728
    // changes and 27 words, and row blocks of (1 + 1728 + 2 + 4) * 2 = 3470 bytes.
    uint32_t changes = width < FAX_MAX_CHANGES ? width : FAX_MAX_CHANGES;
    uint32_t words = (width + 63) / 64;
    if (st->capacity < changes || st->word_count < words) {
        FreeRowBlocks(st);
        const uint32_t row_size = (FAX_GUARDS + changes + FAX_SLACK + FAX_SENTINELS) * 2u;
        st->ref_block = static_cast<uint16_t *>(FarAlloc(static_cast<uint16_t>(row_size)));
        st->cur_block = static_cast<uint16_t *>(FarAlloc(static_cast<uint16_t>(row_size)));
        st->words = static_cast<uint64_t *>(FarAlloc(static_cast<uint16_t>(words * 8u)));
        // One failed allocation gives up all three blocks, so the state never keeps a partial set.
        if (st->ref_block == nullptr || st->cur_block == nullptr || st->words == nullptr) {
            FreeRowBlocks(st);
            FAIL_WITH(false, tif, PAVROT_ERROR_MEMORY, tif->name,
                      "%s: No space for fax row buffers", operation);
        }
        // Recorded only once all the blocks exist, since these sizes decide whether a later strip
        // may reuse them.
        st->capacity = changes;
        st->word_count = words;
    }
    SetGuards(st);
    st->width = width;
    st->row_bytes = (width + 7) / 8;
    st->ref_count = 0; // the row above the first is white
    // With no changes the sentinels start at index 0, so the first look at the reference row
    // already finds the end of the row.
    FaxPutSentinels(FaxRefRow(st), 0, width);
    return true;
}

int16_t InitFax(TIFF *tif) {
    tif->pre_decode = FaxPreDecode;
    tif->decode_row = FaxDecode;
    tif->pre_encode = FaxPreEncode;
    tif->encode_row = FaxEncode;
    tif->post_encode = FaxPostEncode;
    tif->seek = FaxSeek;
    tif->cleanup = FaxCleanup;
    return 1;
}

} // namespace

// The table is static, so the caller must not free it.
extern "C" const FaxCodeWord *FaxCodeWords(uint16_t *count) {
    *count = static_cast<uint16_t>(sizeof kCodeWordList.w / sizeof kCodeWordList.w[0]);
    return kCodeWordList.w;
}

extern "C" int16_t InitCCITTRLE(TIFF *tif) {
    return InitFax(tif);
}

extern "C" int16_t InitCCITTFax3(TIFF *tif) {
    return InitFax(tif);
}

extern "C" int16_t InitCCITTFax4(TIFF *tif) {
    return InitFax(tif);
}

extern "C" FaxState *FaxStateOf(TIFF *tif) {
    return static_cast<FaxState *>(tif->codec_state);
}

// A missing state block and a block without the ready flag are the same mistake in call order, and
// get the same report.
extern "C" FaxState *FaxStartedState(TIFF *tif, uint8_t ready, const char *operation) {
    FaxState *st = FaxStateOf(tif);
    if (st == nullptr || (st->flags & ready) == 0)
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_CALL, tif->name,
                  "%s: The strip was not started for %s", operation,
                  ready == FAX_DECODE_READY ? "decoding" : "encoding");
    return st;
}

// The result points past the guard, which stays reachable at index -1. Fetch it again after
// FaxSwapRows, because the blocks have traded places.
extern "C" uint16_t *FaxRefRow(const FaxState *st) {
    return st->ref_block + FAX_GUARDS;
}

extern "C" uint16_t *FaxCurRow(const FaxState *st) {
    return st->cur_block + FAX_GUARDS;
}

// Writes entries n to n + 3, so n may exceed the capacity by at most FAX_SLACK.
extern "C" void FaxPutSentinels(uint16_t *row, uint32_t n, uint32_t width) {
    for (uint32_t i = 0; i < FAX_SENTINELS; i++)
        row[n + i] = static_cast<uint16_t>(width);
}

// Only pointers move. The guards differ by role and are set again, but no sentinels are written:
// they must already stand behind the n changes.
extern "C" void FaxSwapRows(FaxState *st, uint32_t n) {
    uint16_t *t = st->ref_block;
    st->ref_block = st->cur_block;
    st->cur_block = t;
    st->ref_count = n;
    SetGuards(st);
}

extern "C" FaxState *FaxObtainState(TIFF *tif, const char *operation) {
    FaxState *st = FaxStateOf(tif);
    if (st != nullptr) return st;
    st = static_cast<FaxState *>(FarAlloc(static_cast<uint16_t>(sizeof(FaxState))));
    if (st == nullptr) {
        FAIL_WITH(nullptr, tif, PAVROT_ERROR_MEMORY, tif->name, "%s: No space for fax state block",
                  operation);
    }
    // Zeroed sizes make SizeRows allocate on first use, and zeroed flags mean that no strip counts
    // as started.
    std::memset(st, 0, sizeof *st);
    tif->codec_state = st;
    return st;
}

// Sets neither ready flag; that is left to the caller. A failure can leave the scheme and options
// already changed.
extern "C" int16_t FaxStartCoding(TIFF *tif, FaxState *st, const char *operation) {
    const TIFFDirectory *td = &tif->dir;
    if (td->bits_per_sample != 1 || td->samples_per_pixel != 1)
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "%s: Fax images have 1 bit per sample and 1 sample per pixel, not %d and %d",
                  operation, td->bits_per_sample, td->samples_per_pixel);
    st->scheme = td->compression;
    switch (td->compression) {
    case COMPRESSION_CCITTRLE:
        st->two_d = 0;
        st->fill_bits = 0;
        break;
    case COMPRESSION_CCITTFAX3:
        if (td->group3_options & GROUP3OPT_UNCOMPRESSED)
            FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                      "%s: Uncompressed mode (Group3Options bit 1) is not supported", operation);
        // Options of 5, for example, have bits 0 and 2 set and turn on both 2-D rows and fill
        // bits.
        st->two_d = (td->group3_options & GROUP3OPT_2DENCODING) ? 1 : 0;
        st->fill_bits = (td->group3_options & GROUP3OPT_FILLBITS) ? 1 : 0;
        break;
    case COMPRESSION_CCITTFAX4:
        if (td->group4_options & GROUP4OPT_UNCOMPRESSED)
            FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                      "%s: Uncompressed mode (Group4Options bit 1) is not supported", operation);
        st->two_d = 1;
        st->fill_bits = 0;
        break;
    default:
        FAIL_WITH(0, tif, PAVROT_ERROR_CALL, tif->name, "%s: Compression %d is not a fax scheme",
                  operation, td->compression);
    }
    uint32_t width = RowWidth(tif);
    // Must come before SizeRows: positions and sentinels are 16-bit, so a width of 65536 would be
    // stored as 0.
    if (width == 0 || width > FAX_MAX_WIDTH)
        FAIL_WITH(0, tif, PAVROT_ERROR_LIMIT, tif->name,
                  "%s: Lines of %lu pixels cannot be coded, 1 to %lu can", operation,
                  static_cast<unsigned long>(width), static_cast<unsigned long>(FAX_MAX_WIDTH));
    return SizeRows(tif, st, width, operation) ? 1 : 0;
}

// The row blocks go first because their pointers live in the state block. Clearing codec_state
// makes a second call do nothing.
extern "C" void FaxCleanup(TIFF *tif) {
    FaxState *st = FaxStateOf(tif);
    if (st == nullptr) return;
    FreeRowBlocks(st);
    FarFree(st);
    tif->codec_state = nullptr;
}
