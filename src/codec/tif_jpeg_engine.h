/* tif_jpeg_engine.h - libjpeg-turbo for the codecs that carry JPEG streams:
 * its errors and warnings turned into the library's reports, and its input
 * fed from a table stream and then the handle's raw buffer, a window at a
 * time (internal, C++ only).
 *
 * The engine leaves a failed call by longjmp: every engine call runs in a
 * function that has armed the trap with setjmp(trap.jump) first, and no
 * object with a destructor lives in such a function.  The engine's own
 * memory comes from malloc, not the far heap: it is bounded by
 * kJPEGEngineMemory and by the frame sizes the codecs accept. */
#ifndef TIF_JPEG_ENGINE_H
#define TIF_JPEG_ENGINE_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "pavrot_ops.h"
#include "tif_libframe.h"

/* What the engine may hold for one image (whole-image buffers of
 * progressive and multi-scan streams); a stream that needs more is refused
 * with the engine's message. */
constexpr long kJPEGEngineMemory = 64L << 20;
/* A progressive stream may hold many scans, each a pass over the image; a
 * hostile one could hold millions. */
constexpr int kJPEGMaxScans = 1000;

struct JPEGErrorTrap {
    jpeg_error_mgr pub; /* first: the engine's pointer is this block's */
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 64];
    /* A warning that said data were missing or damaged where rows need
     * them (the stream cut short, a marker inside the entropy data): the
     * rows from there on are not the image. */
    uint8_t data_lost;
    /* Other warnings are reported once per stream. */
    uint8_t warned;
    /* The category of the failure the message describes (a PavrotError):
     * what the engine does not support, memory, or damaged data. */
    uint8_t code;
    TIFF *tif;
};

/* Installs the trap as the engine's error manager of `cinfo` (before
 * jpeg_create_*), with a progress monitor that stops streams of more than
 * kJPEGMaxScans scans. */
void ArmJPEGErrorTrap(j_common_ptr cinfo, JPEGErrorTrap *trap, jpeg_progress_mgr *progress,
                      TIFF *tif);
/* Clears the trap's per-stream state. */
void ResetJPEGErrorTrap(JPEGErrorTrap *trap);

/* The engine's input: JPEGTables, then the strip's bytes; or a head made
 * in memory, then the strip's bytes; or a run of the file's bytes read
 * through a window of the codec's. */
struct JPEGFeed {
    jpeg_source_mgr pub; /* first: the engine's pointer is this block's */
    TIFF *tif;           /* null while bytes in memory alone are fed */
    uint8_t ran_out;     /* the bytes ended before the engine was done */
    uint8_t stage;       /* what the bytes in hand are (tif_jpeg_engine.cpp) */
    /* The strip holds scan data alone: its end is the stream's, an end of
     * image the engine is given without a warning. */
    uint8_t strip_ends_stream;
    /* The file run: where its next bytes are, how many are left, and the
     * window they are read into. */
    uint64_t file_next;
    uint32_t file_left;
    uint8_t *window;
    uint32_t window_size;
};

/* Points the engine at a stream in memory (JPEGTables): no windows. */
void FeedJPEGBytes(j_decompress_ptr cinfo, JPEGFeed *feed, const uint8_t *bytes, uint32_t n);
/* Points the engine at the strip loaded in the handle's raw buffer, from
 * raw_cursor on; further windows of a strip larger than the buffer come
 * through NextRawWindow. */
void FeedJPEGStrip(j_decompress_ptr cinfo, JPEGFeed *feed, TIFF *tif);
/* Points the engine at a head in memory (a frame and scan header made for
 * scan data that has none), then at the strip as FeedJPEGStrip does; the
 * strip's end ends the stream. */
void FeedJPEGHeadThenStrip(j_decompress_ptr cinfo, JPEGFeed *feed, const uint8_t *head, uint32_t n,
                           TIFF *tif);
/* Points the engine at bytes offset .. offset + n of the handle's file,
 * read a window at a time into window (size bytes), which the caller
 * keeps until the stream is done with. */
void FeedJPEGFile(j_decompress_ptr cinfo, JPEGFeed *feed, TIFF *tif, uint64_t offset, uint32_t n,
                  uint8_t *window, uint32_t size);

/* ---- shared by the two JPEG codecs (tif_jpeg.cpp) ---- */

/* The directory's YCbCrSubSampling as two numbers, whatever integer type
 * the file gave it; false when it has none that reads so. */
bool StoredJPEGSubsampling(const TIFF *tif, uint16_t out[2]);
/* Rows the current strip or tile holds, all of them (a tile always has
 * TileLength rows), and those of them that lie inside the image. */
void JPEGBlockRows(const TIFF *tif, uint32_t *full, uint32_t *inside);
/* Sets the colour spaces of a stream whose header is read: the stream's
 * own markers when it has them, otherwise PhotometricInterpretation; RGB
 * out for three components, the components as stored otherwise.  Unless
 * warned is set, a stream whose markers or sampling disagree with the tags
 * is reported once as a warning under module; returns whether it was. */
bool ChooseJPEGColours(TIFF *tif, jpeg_decompress_struct *d, bool warned, const char *module);
/* The engine's decoding settings the library's rows are made with. */
void SetJPEGDecodingDefaults(jpeg_decompress_struct *d);

/* Makes *scratch hold at least bytes (one row); a failure is reported
 * under module.  A row of a wide handle may be larger than a far-heap
 * block: such a scratch row comes from the C++ heap, so it is released by
 * FreeJPEGScratch alone. */
bool EnsureJPEGScratch(TIFF *tif, uint8_t **scratch, uint32_t *scratch_bytes, uint32_t bytes,
                       const char *module);
void FreeJPEGScratch(uint8_t **scratch, uint32_t *scratch_bytes);

/* Hands out n bytes of the strip's rows into buf, as both codecs' decode
 * calls do: whole rows straight from the engine, and a count that ends
 * within a row served from the scratch row, whose rest the next call gets
 * first.  The state gives row_bytes, rows, done, partial, scratch and
 * flags; at_end is its flag for rows used up or failed.  read_row(dst)
 * decodes the next row (false after a report); release(last_row) is called
 * once the rows are used up (false) and just after the strip's last row
 * was decoded (true), for the engine's memory to go.  Messages name
 * module. */
template <typename State, typename ReadRow, typename Release>
int16_t ServeJPEGRows(TIFF *tif, State *sp, uint8_t at_end, uint8_t *buf, uint32_t n,
                      const char *module, ReadRow read_row, Release release) {
    while (n > 0) {
        // The rest of a row that a count ending within it left behind.
        if (sp->partial > 0) {
            uint32_t take = sp->row_bytes - sp->partial;
            if (take > n) take = n;
            std::memcpy(buf, sp->scratch + sp->partial, take);
            sp->partial = (sp->partial + take) % sp->row_bytes;
            buf += take;
            n -= take;
            continue;
        }
        if (sp->flags & at_end)
            FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name, "%s: Not enough data for scanline %d",
                      module, static_cast<int>(tif->row));
        if (sp->done >= sp->rows) {
            sp->flags |= at_end;
            release(false);
            continue;
        }
        uint8_t *into = n >= sp->row_bytes ? buf : sp->scratch;
        if (!read_row(into)) {
            sp->flags |= at_end;
            return 0;
        }
        if (++sp->done == sp->rows) release(true);
        if (into == buf) {
            buf += sp->row_bytes;
            n -= sp->row_bytes;
        } else {
            std::memcpy(buf, sp->scratch, n);
            sp->partial = n;
            n = 0;
        }
    }
    return 1;
}

#endif /* TIF_JPEG_ENGINE_H */
