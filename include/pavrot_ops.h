/* pavrot_ops.h - the static library's operations a host may call beyond the module's four. */
#ifndef PAVROT_OPS_H
#define PAVROT_OPS_H

#include <stdint.h>

#include "pavrot.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Everything here is in the static library (libpavrot.a) only: the shared
 * module exports the entry points of pavrot.h and nothing else.  The
 * library's own code is compiled against these declarations, so they are
 * the operations themselves, not wrappers.
 *
 * Results follow the library's habit: 1 for success and 0 for failure
 * unless an operation says otherwise; every failure is passed to the report
 * observer (below) with its reason before the failure result comes back.
 *
 * Null pointers, for these operations and those of pavrot.h: a null handle,
 * and a null buffer or struct to fill or take bytes from, are refused with a
 * report (PAVROT_ERROR_CALL, below) and the failure result.  These are not
 * refused: TIFFClose(NULL) does nothing, TIFFLastError(NULL) asks for the
 * thread's category, a null observer uninstalls one, TIFFOpen reports a
 * null name or mode as a file it cannot open or a bad mode, and the values
 * passed to TIFFSetField and the pointers passed to TIFFGetField are taken
 * as they are (a null one there is the caller's fault).
 *
 * Threads: an operation on a handle may run on any thread, while no other
 * thread uses that handle.  Separate handles may be used on separate
 * threads at the same time.  The report observer, the tag names and the
 * codec registry are the only state shared by all handles, and all three
 * are safe to use from several threads.
 */

/* ---- Limits ----
 * The library's own limits, from the 16-bit sizes of its original platform.
 * A file or a request beyond one fails with a message that names it. */
#define PAVROT_MAX_DIMENSION 65535u      /* image width and length */
#define PAVROT_MAX_SCANLINE_BYTES 32767u /* one decoded or written row */
#define PAVROT_MAX_SAMPLES 4u            /* samples per pixel */
#define PAVROT_MAX_STRIPS 16383u         /* strips of one directory, written */
/* Strips or tiles of one directory on a handle opened wide (below): the
 * arrays are then held in pieces, 256 MB for both at this bound. */
#define PAVROT_MAX_WIDE_BLOCKS 16777216u
#define PAVROT_MAX_BLOCK_BYTES 65510u    /* one allocation: arrays, strings, buffers */
#define PAVROT_MAX_FAX_CHANGES 32748u    /* colour changes of one fax row */
#define PAVROT_MAX_FIELD_BYTES 16777216u /* one value of a field beyond the record */
/* Not a limit: the raw buffer holds at most this many stored bytes, and a
 * strip or tile larger than that is read through it a window at a time. */
#define PAVROT_MAX_STRIP_BYTES 64512u

/* ---- Memory ----
 * FarBlocksInUse(): the library's heap blocks allocated and not yet freed,
 * in the whole process.  Once every handle is closed it is back where it
 * was before the first open; leak checks of hosts compare the two.
 *
 * Beside its heap blocks, a handle reading Deflate strips holds, from its
 * first strip that is wholly in the raw buffer and decodes to at most
 * PAVROT_MAX_BLOCK_BYTES (such strips are inflated in one call), one strip
 * buffer of that strip's size (a heap block, grown for larger strips up to
 * that bound) and libdeflate's decompressor (about 12 KB, from malloc);
 * both go when the codec is released: a directory read or written, a
 * change of Compression, the close.  A handle writing Deflate strips of
 * rows_per_strip rows that hold at most PAVROT_MAX_BLOCK_BYTES gathers each
 * strip and compresses it in one call: it holds a strip buffer and a block
 * for the compressed strip (heap blocks of at most that bound) and
 * libdeflate's compressor (from malloc: about 200 KB at level 1, 660 KB at
 * levels 2 to 9), released the same way.  Its streams then differ from
 * zlib's, which still writes larger strips. */
int32_t FarBlocksInUse(void);

/* ---- Error categories ----
 * Every failure has one, beside its message, so that a host can tell a
 * damaged file from a full disk without reading the text.  A handle keeps
 * the category of its last failure until the next one; a failure without
 * a handle (an open that failed, a tag name looked up in vain) is kept for
 * the thread that met it.  TIFFLastError(tif) gives the handle's, and
 * TIFFLastError(NULL) the calling thread's: it is the one operation that
 * takes a null handle as a question rather than a mistake.
 * PavrotErrorName(code) is a short lower-case word for the category ("data",
 * "unsupported", "limit", "memory", "io", "call"; "none"). */
typedef enum {
    PAVROT_ERROR_NONE = 0,        /* no failure yet */
    PAVROT_ERROR_DATA = 1,        /* bad or damaged file data, a file cut short */
    PAVROT_ERROR_UNSUPPORTED = 2, /* a feature the library does not support */
    PAVROT_ERROR_LIMIT = 3,       /* beyond a limit of the library (PAVROT_MAX_* above) */
    PAVROT_ERROR_MEMORY = 4,      /* out of memory */
    PAVROT_ERROR_IO = 5,          /* a file open, read, write or seek failed */
    PAVROT_ERROR_CALL = 6         /* a call the handle's state or the arguments do not allow */
} PavrotError;
PavrotError TIFFLastError(const TIFF *tif);
const char *PavrotErrorName(PavrotError code);

/* ---- Reports ----
 * Every error and warning the library meets is formatted and handed to the
 * observer installed here (process-wide, one at a time), with the module
 * the library names (most often the file name; sometimes an operation name
 * such as "TIFFGetField", or null) and the message, whose text is only
 * valid during the call.  A null observer discards reports again, which is
 * the state at start-up.
 *
 * The observer is called on the thread that met the failure, possibly on
 * several threads one after the other; calls never overlap (the library
 * holds a lock while delivering, so the observer need not lock, and it must
 * not wait for another thread that reports).  Installing a new observer
 * waits for a delivery in progress; an observer may itself report or
 * install another observer. */
typedef void (*ReportObserver)(void *context, int is_warning, const char *module,
                               const char *message);
void SetReportObserver(ReportObserver observer, void *context);
/* The same reports with the failure's category (PAVROT_ERROR_NONE for a
 * warning).  This observer has a place of its own: either, both or neither
 * may be installed, and each report goes to every one installed, the
 * ReportObserver first. */
typedef void (*ReportCodeObserver)(void *context, int is_warning, PavrotError code,
                                   const char *module, const char *message);
void SetReportCodeObserver(ReportCodeObserver observer, void *context);

/* ---- Opening with flags ----
 * TIFFOpenWith(name, mode, flags): TIFFOpen with the same modes ("r",
 * "r+", "a", "w"), plus flags that change how the handle works; flags 0
 * is TIFFOpen itself.  Returns the handle, or null (reported), also when
 * flags holds a bit this library does not know: a host built for a later
 * version is told so instead of silently getting less.  New flags are new
 * bits of this word.  TIFFOpenSource (below) opens the host's own
 * callbacks in place of a file name, with the same modes and flags.
 *
 * PAVROT_OPEN_DURABLE: a successful TIFFWriteDirectory or TIFFFlush means
 * that what it wrote is on the disk.  The image data and the directory are
 * synced before the one write that links the directory into the file,
 * that write is synced after it, and a file that this open created has its
 * folder synced too, with the first of them.  TIFFClose syncs the same way
 * but returns nothing: a host that must know calls TIFFFlush first.  A
 * failed sync is reported and the call returns 0: before the link, the
 * file holds what it held (the directory can be written again); after the
 * link, the directory is in the file, perhaps not yet on the disk, and the
 * handle has gone on to the next image.  It costs two syncs per directory
 * (the README has figures).
 *
 * Without the flag, writing keeps the same order, so a crash of the
 * process (a kill, running out of memory) never loses what the file held.
 * A crash of the whole machine (a power cut) is another matter: the system
 * may then have put the link on the disk before what it points at, and
 * only the flag rules that out. */
#define PAVROT_OPEN_DURABLE 0x1u
/* PAVROT_OPEN_WIDE: the handle reads and writes images of up to 2^32 - 1
 * pixels a side, and rows of any size, through the wide operations below
 * (TIFFGetGeometry, TIFFReadRows, TIFFWriteRows).  See "The wide
 * interface". */
#define PAVROT_OPEN_WIDE 0x2u
/* PAVROT_OPEN_YCBCR_RGB: YCbCr stored without subsampling (YCbCrSubSampling
 * 1, 1) is read as 8-bit RGB rows too, converted as subsampled YCbCr is
 * (see "YCbCr"), contiguous or planar; scanline_size is then ImageWidth x 3
 * for such directories.  Without the flag their rows are the stored
 * samples, as they always were. */
#define PAVROT_OPEN_YCBCR_RGB 0x4u
/* PAVROT_OPEN_BIGTIFF: a file opened "w" (or "a" on a missing or empty
 * file) becomes a BigTIFF file: version 43, 8-byte offsets, directories of
 * 20-byte entries, strip offsets and byte counts as LONG8, no 4 GB limit
 * (a strip ending past 4 GB reads back through TIFFReadRows).  Its images
 * are written and read as a classic file's.  "a" with the flag on a classic
 * file is refused, as is the flag with "r" or "r+"; a BigTIFF file opened
 * "a" or "r+" gets BigTIFF directories without it. */
#define PAVROT_OPEN_BIGTIFF 0x8u
/* Samples per pixel a wide handle reads and writes (ExtraSamples naming
 * the ones past the photometric ones); any other handle keeps
 * PAVROT_MAX_SAMPLES. */
#define PAVROT_MAX_WIDE_SAMPLES 64u
TIFF *TIFFOpenWith(const char *name, const char *mode, uint32_t flags);

/* ---- Opening the host's own bytes ----
 * TIFFOpenSource(source, name, mode, flags): TIFFOpenWith on bytes the host
 * reaches through its own callbacks (memory, an archive member, a remote
 * object) instead of a file of the system.  The modes and flags are
 * TIFFOpenWith's; name is only what the reports call the file (null gives
 * "(null)").  The library copies *source, so the struct itself may go once
 * the call returns; the context must live until every handle on it is
 * closed (the library never frees it).
 *
 * Callbacks, each given the context; a negative result is a failure:
 *   size: the source's size in bytes, asked once per open.  A "w" open
 *     starts from 0 whatever it says: the handle writes a new file at the
 *     start and never reads what lay there.
 *   read: copies size bytes from offset on into buf; the count copied,
 *     which may be less only where the source ends.
 *   write: stores size bytes of buf at offset (at or past the end makes
 *     the source longer); size itself, or a failure.  Null for a source that
 *     is only read: "r+", "a" and "w" are then refused.
 *   sync: puts what was written where a crash cannot take it, for
 *     PAVROT_OPEN_DURABLE; null when the host has nothing to do for that.
 * Reads and writes are at most 65535 bytes each.  A failing callback is
 * reported as the same failure of a file would be, with the category
 * PAVROT_ERROR_IO; a read that comes up short reports a file cut short
 * (PAVROT_ERROR_DATA).
 *
 * Threads: TIFFReadImageThreads and TIFFReadRowsThreads open their other
 * threads' handles on the same source, so during those calls read runs on
 * several threads at once, and must allow it.  Otherwise a handle's
 * callbacks run on the thread that uses the handle.  At most
 * PAVROT_MAX_SOURCE_HANDLES handles on sources are open at once. */
typedef struct {
    void *context;
    int64_t (*size)(void *context);
    int32_t (*read)(void *context, uint64_t offset, void *buf, uint32_t size);
    int32_t (*write)(void *context, uint64_t offset, const void *buf, uint32_t size);
    int32_t (*sync)(void *context);
} PavrotSource;
#define PAVROT_MAX_SOURCE_HANDLES 1024u
TIFF *TIFFOpenSource(const PavrotSource *source, const char *name, const char *mode,
                     uint32_t flags);

/* ---- Fields of the current directory ----
 * TIFFSetField(tif, tag, value...): stores a field's value; 16-bit values
 * are passed as int, 32-bit values as uint32_t, rationals as double, strings
 * and arrays as pointers (the library copies them; ColorMap and the
 * response curves take 2^BitsPerSample values each, so set BitsPerSample
 * first).  Returns 1 (also for a known tag it does not store), or 0 when it
 * refuses the value or the tag may no longer change because image data has
 * been written.
 *
 * TIFFGetField(tif, tag, pointer...): 1 when the field is present, with its
 * value stored through the pointers (one per value: uint16_t * for 16-bit
 * fields, uint32_t * for SubfileType, RowsPerStrip, BadFaxLines,
 * ConsecutiveBadFaxLines, the group options, TileWidth and TileLength,
 * float * for resolutions and positions, char ** for strings, uint16_t **
 * for curves and ColorMap's three arrays, uint32_t ** for the strip and
 * tile arrays); 0 when it is absent or the tag unknown (reported).
 * Strings and arrays handed back belong to the directory: they stay valid
 * until the field is set again or the directory is replaced or closed.
 *
 * Fields beyond the directory record (a tag the table does not have, read
 * from a file, and the fields known by name: ICC profile 34675, XMP 700,
 * IPTC 33723, Photoshop 34377, the GeoTIFF tags 33550, 33922, 34264, 34735,
 * 34736 and 34737, GDAL's 42112 and 42113, Copyright 33432, ImageID 32781)
 * are kept as they are, of any type and count up to
 * PAVROT_MAX_FIELD_BYTES, and written back when the directory is.
 * TIFFSetField(tif, tag, uint32_t count, const void *values) sets one, the
 * values in host order of its type (the type it was read in, or the one it
 * is written in when known by name); TIFFGetField(tif, tag, uint32_t
 * *count, const void **values) hands it back the same way.
 *
 * FieldNameOf(tag): the tag's name in the library's tag table (such as
 * "ImageWidth"), a constant string that lives as long as the process; a tag
 * outside the table gives "unknown" and is reported.
 *
 * ScanlineSize(tif): bytes of one row of the current directory (one sample
 * plane's row when PlanarConfiguration is 2), computed from its fields. */
int16_t TIFFSetField(TIFF *tif, unsigned tag, ...);
int16_t TIFFGetField(TIFF *tif, unsigned tag, ...);
/* The fields kept beyond the record, in tag order.  TIFFKeptField: the
 * index-th one's tag, type and count, 1; 0 past the last (nothing
 * reported).  TIFFCopyKeptField: copies up to n bytes of a kept field's
 * value (host order) from byte offset on, for values of any size; the
 * count copied, 0 for a field not kept.  TIFFFieldName: the name of a tag
 * of the table or of one known by name, or null (nothing reported). */
int16_t TIFFKeptField(TIFF *tif, uint16_t index, uint16_t *tag, uint16_t *type, uint32_t *count);
uint32_t TIFFCopyKeptField(TIFF *tif, uint16_t tag, uint32_t offset, void *buf, uint32_t n);
const char *TIFFFieldName(uint16_t tag);
const char *FieldNameOf(uint16_t tag);
uint32_t ScanlineSize(TIFF *tif);

/* ---- Directories ----
 * TIFFSetDirectory(tif, n): makes directory n (0 = first) of the chain
 * current, whatever was read before.  Returns 1, or 0 when the chain is
 * shorter or a directory fails to read.  TIFFReadDirectory (pavrot.h) steps
 * to the next one.  On a writable handle whose current directory has
 * changes not yet written (rows of an image being written, or fields set
 * since it was read or begun), both refuse with a message and return 0,
 * leaving everything as it was: they never drop those changes, and do not
 * write them either.  Call TIFFWriteDirectory first.
 *
 * TIFFWriteDirectory(tif): writes the current directory of a writable
 * handle (its pending image data first) at the end of the file, links it
 * into the chain, and starts a new empty directory for the next image.  A
 * directory read from the file ("r+") is written as a copy at the end that
 * takes the old one's place in the chain.  Everything the directory names
 * is in the file before the one small write that links it, so a failure or
 * a crash before that write leaves the chain as it was.  Returns 1 (also
 * for a read-only handle, where it does nothing), or 0; after a failure the
 * directory can be written again, and goes to the end of the file again. */
int16_t TIFFSetDirectory(TIFF *tif, int16_t n);
int16_t TIFFWriteDirectory(TIFF *tif);

/* ---- Strips ----
 * Strip numbers run through every strip of plane 0, then plane 1, ...; the
 * count is tif->dir.strip_count (for a tiled image, tiles: see pavrot.h).
 * A size of 0xFFFF means "the whole strip".  The results are 16-bit counts:
 * a call that would move more than PAVROT_MAX_SCANLINE_BYTES bytes fails.
 * Each call starts at the strip's first byte, so of a larger strip these
 * give at most its first 32767 bytes; its rows are read by scanlines.
 *
 * TIFFReadEncodedStrip(tif, strip, buf, size): decodes the strip's first
 * rows (at most size bytes of them) into buf, which the caller owns.
 * Returns the byte count, or -1 (also while the handle is writing image
 * data).
 *
 * TIFFReadRawStrip(tif, strip, buf, size): copies the strip's stored bytes
 * (at most size) into buf as they are in the file.  Returns the count, or -1. */
int16_t TIFFReadEncodedStrip(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t size);
int16_t TIFFReadRawStrip(TIFF *tif, uint16_t strip, uint8_t *buf, uint16_t size);

/* ---- Writing ----
 * A handle opened "w" (new file) or "a" (new directory at the end of the
 * chain) holds an empty directory: set ImageWidth, PlanarConfiguration and
 * the other fields, then write the image one way only, by scanlines or by
 * whole strips.  Data go to the end of the file; the directory follows when
 * TIFFWriteDirectory, TIFFFlush or TIFFClose writes it.  A directory that
 * would not read back is refused by all three, with a message, and the
 * file keeps what it had: one without ImageLength, and one given a length
 * but no rows (no strips to name).  A directory of ImageWidth alone, with
 * ImageLength left at 0, is an empty image and is written.
 *
 * TIFFWriteScanline(tif, buf, row, sample): encodes one row of scanline_size
 * bytes.  The codec may change the bytes of buf (horizontal differencing
 * works in place), so pass a copy that may be spoilt.  Rows of a
 * compressed strip go in order; a contiguous image grows as rows arrive.
 * Returns 1, or -1 (or 0 from the codec).
 *
 * TIFFWriteEncodedStrip(tif, strip, data, cc): encodes cc bytes of rows as
 * the whole strip; data may be changed as above.  TIFFWriteRawStrip(tif,
 * strip, data, cc): stores cc bytes already encoded.  Both return cc, or -1
 * (also for cc over PAVROT_MAX_SCANLINE_BYTES, which a 16-bit result cannot
 * give back).
 *
 * TIFFFlush(tif): writes pending image data and, when it changed, the
 * directory.  Returns 1, or 0.  TIFFClose flushes too but cannot say
 * whether that worked: a host that must know calls TIFFFlush first. */
int16_t TIFFWriteScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample);
int16_t TIFFWriteEncodedStrip(TIFF *tif, uint16_t strip, uint8_t *data, uint16_t cc);
int16_t TIFFWriteRawStrip(TIFF *tif, uint16_t strip, const uint8_t *data, uint16_t cc);
int16_t TIFFFlush(TIFF *tif);

/* ---- The wide interface ----
 * The module's fields are 16 bits wide: a directory whose ImageWidth or
 * ImageLength is above 65535 fails to read through TIFFOpen ("70000: Bad
 * value for \"ImageWidth\""), and rows of more than 32767 bytes are refused
 * by TIFFReadScanline and TIFFWriteScanline.  A handle opened by
 * TIFFOpenWith with PAVROT_OPEN_WIDE has none of these limits: it reads
 * such directories, and its images are read and written with 32-bit row
 * numbers into host buffers of any size.  Everything else about the
 * handle is as TIFFOpen makes it, and a directory within the module's
 * widths reads the same through both.
 *
 * What the public record holds on a wide handle: for a directory beyond
 * the record (ImageWidth or ImageLength above 65535), dir.image_width,
 * dir.image_length and scanline_size are 0, so that a host loop written
 * for the module reads nothing rather than a wrong part of the image; the
 * other fields (samples, bits, compression, the strip arrays, ...) hold
 * what they always do, and TIFFGetField gives ImageWidth and ImageLength
 * as those 0s.  TIFFReadScanline and TIFFWriteScanline refuse such a
 * directory with the message TIFFOpen gives for it.  For a directory
 * within 65535 pixels a side the record is as the module fills it
 * (scanline_size the low 16 bits of a row of more than 32767 bytes, which
 * the scanline operations refuse as they always have).  Hosts of the wide
 * interface take the geometry from TIFFGetGeometry.
 *
 * Writing: on a wide handle TIFFSetField takes ImageWidth and ImageLength
 * as 32-bit values (uint32_t, up to 2^32 - 1); the directory is written
 * with SHORT entries for values that fit 16 bits and LONG ones otherwise,
 * as every reader expects.  Images are written in strips, by TIFFWriteRows
 * alone or by TIFFWriteScanline alone (not both in one image).
 *
 * Strips and tiles: a directory may have up to PAVROT_MAX_WIDE_BLOCKS of
 * them, read and written, where the module takes at most 16377 (what its
 * record's arrays hold) and writes at most PAVROT_MAX_STRIPS.  Past 16377
 * the record shows strip_count in full with null strip_offsets and
 * strip_byte_counts (pavrot.h), TIFFGetStripPlace gives each block's
 * place, and current_strip holds 0xFFFF while a block numbered 65535 or
 * above is loaded.  A directory past the bound is refused by name
 * ("N values of field \"StripOffsets\" are more than the 16777216 strips
 * or tiles a directory may have"), and so, before any memory is taken for
 * them, are arrays whose values would reach past the end of the file
 * ("N values of field \"StripOffsets\" at OFFSET reach past the end of
 * the file").  TIFFReadEncodedStrip and TIFFReadRawStrip name blocks in 16
 * bits and reach the first 65535.
 *
 * Limits that stay: rows are numbered up to PAVROT_MAX_WIDE_ROW (the
 * handle's row is a signed 32-bit field), one codec call moves at most
 * 2^31 - 1 bytes (one row, for these operations), and tiles must start on
 * a byte.  Each is refused with a message that names it.  Tiled rows
 * wider than the scanline reader's band are decoded straight from the
 * tiles through one tile row of memory: a band of TileLength rows that
 * starts on a tile row decodes each of its tiles once, while single rows
 * decode their whole tile row each time.
 *
 * TIFFGetGeometry(tif, g): fills *g with the current directory's geometry
 * (below), on any handle; returns 1, or 0 for a null handle or g.
 *
 * TIFFReadRows(tif, buf, size, row, rows, sample): decodes rows row to
 * row + rows - 1 of sample plane `sample` (0 unless planar_config is 2)
 * into buf, one after another, each g.row_bytes long; size is buf's size
 * in bytes and must hold them all.  The order rules of TIFFReadScanline
 * apply: the first row of any strip and the row after the one last read
 * can always be read; any other row is reached by skipping, which
 * uncompressed and fax strips do and LZW, PackBits and Deflate strips
 * refuse.  Memory stays what TIFFReadScanline uses (the raw buffer,
 * read a window at a time for large strips, and the codec's state),
 * whatever the size of the rows.  Returns 1, or 0 after a report; rows
 * before the failing one are in buf.
 *
 * TIFFReadBlock(tif, buf, size, block): decodes one strip or tile, by its
 * number as TIFFGetStripPlace numbers them (the blocks of plane 0, then
 * those of plane 1, ...), into buf, whatever its size.  A tile comes out as
 * stored: TileLength rows of TileWidth pixels, each row the bits of its
 * pixels (of one sample for PlanarConfiguration 2) rounded up to whole
 * bytes, the edge tiles with the padding right of and below the image
 * that the file holds.  A strip comes out as its rows of TIFFReadRows
 * (g.row_bytes each; the last strip of a plane has the rows left).  The
 * samples are those of TIFFReadRows: in the host's order, the predictor
 * undone, JPEG's YCbCr as RGB; subsampled YCbCr as the RGB rows of its
 * strip, so a directory storing it in planes reads only plane 0's strips
 * ("N: Strip holds chroma samples, read as RGB with strip M").  size must
 * hold the block ("Buffer of N bytes is too small for R rows of B bytes");
 * a block past the directory's count is refused as TIFFGetStripPlace
 * refuses it ("N: Tile out of range, max COUNT", "Strip" for strips), and
 * so, as by TIFFReadRows, are a directory being written and one whose
 * strips hold other rows than its fields now make.  A block is read alone:
 * its bytes only (an uncompressed strip straight into buf, any other block
 * through the raw buffer), whatever the order of earlier reads and the
 * codec; it fails with the message its rows give through TIFFReadRows.  Returns 1, or 0 after a report; rows before the failing
 * one are in buf.
 *
 * TIFFWriteRows(tif, buf, size, row, rows, sample): encodes rows row to
 * row + rows - 1 of a plane from buf (each g.row_bytes long, size at least
 * their sum) into the current directory of a writable handle, which must
 * have ImageWidth, PlanarConfiguration and (for several planes)
 * ImageLength set; an image of contiguous samples grows as rows arrive
 * past its length.  Rows of a compressed strip go in order.  The codec may
 * change the bytes of buf (horizontal differencing works in place).
 * Returns 1, or 0 after a report.
 *
 * Threads: as every operation on a handle. */
#define PAVROT_MAX_WIDE_ROW 0x7FFFFFFEu
typedef struct {
    uint32_t width;             /* ImageWidth */
    uint32_t length;            /* ImageLength */
    uint16_t samples_per_pixel; /* samples of one pixel */
    uint16_t bits_per_sample;   /* bits of one sample */
    uint16_t sample_format;     /* SampleFormat: 1 unsigned, 2 signed integers, 3 floats */
    uint16_t planar_config;     /* 1 samples together, 2 one plane per sample */
    uint16_t planes;            /* planes a row is read from: 1, or samples for 2 */
    uint16_t compression;       /* the Compression value */
    uint8_t tiled;              /* stored in tiles rather than strips */
    uint8_t beyond_record;      /* the public record cannot hold the sides (0 there) */
    uint16_t reserved;          /* 0 */
    uint64_t row_bytes;        /* bytes of one row of one plane: what a row of TIFFReadRows takes */
    uint64_t pixel_row_bytes;  /* bytes of one row of every sample, whatever the planes */
    uint32_t rows_per_strip;   /* rows of each strip (TileLength when tiled) */
    uint32_t strips_per_plane; /* strips (tiles) of one plane */
    uint32_t strip_count;      /* strips (tiles) of every plane */
    uint32_t tile_width;       /* 0 unless tiled */
    uint32_t tile_length;      /* 0 unless tiled */
    uint32_t reserved2;        /* 0 */
} TIFFGeometry;
int16_t TIFFGetGeometry(TIFF *tif, TIFFGeometry *g);
int16_t TIFFReadRows(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t row, uint32_t rows,
                     uint16_t sample);
int16_t TIFFReadBlock(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t block);
int16_t TIFFWriteRows(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t row, uint32_t rows,
                      uint16_t sample);
/* Where the current directory and its strips (tiles) lie, in 64 bits.  The
 * record's dir_offset, strip_offsets and strip_byte_counts hold 0xFFFFFFFF
 * for a value past 32 bits, as a BigTIFF file past 4 GB has; these give the
 * values themselves.  TIFFGetDirectoryOffset: the current directory's offset
 * (0 for a directory not yet written).  TIFFGetStripPlace: strip (tile)
 * `strip`'s offset and byte count, 0 for each when the strip has no data
 * yet.  Both return 1, or 0 with a report for a null handle or buffer and,
 * for TIFFGetStripPlace, a strip the directory does not have. */
int16_t TIFFGetDirectoryOffset(TIFF *tif, uint64_t *offset);
int16_t TIFFGetStripPlace(TIFF *tif, uint32_t strip, uint64_t *offset, uint64_t *byte_count);
/* ---- Reading on several threads ----
 * TIFFReadImageThreads(tif, buf, size, threads): decodes every row of the
 * current directory into buf, plane after plane for PlanarConfiguration 2
 * (each plane g.length rows of g.row_bytes), with `threads` threads (0: as
 * many as the cores the process may run on; never more than the directory
 * has strips, or tile rows).  TIFFReadRowsThreads(tif, buf, size, row, rows, sample,
 * threads): the same for rows row to row + rows - 1 of one plane, laid out
 * as TIFFReadRows lays them out.  size is buf's size and must hold them all.
 *
 * The calling thread decodes on tif itself; each other thread opens a
 * handle of its own on the same file (by tif's name, or on the same
 * source for a handle of TIFFOpenSource, with its PAVROT_OPEN_WIDE flag)
 * on the same directory, with its own file position,
 * codec state and raw buffer, and closes it before the call returns.  Each
 * strip (each row of tiles) is decoded by one thread, straight into its
 * place in buf, the way TIFFReadRows decodes it, so the bytes are those of
 * the serial read whatever the thread count.  A band that starts inside a
 * strip has that strip decoded from its first row, so any band can be
 * read, whatever the codec.  A handle opened for writing, whose directory
 * may hold what the file does not, is decoded by the calling thread alone;
 * so is a directory whose fields were set since it was read (the other
 * threads, seeing another layout in the file, stay out).
 *
 * Returns 1, or 0 after a report.  A strip that fails does not stop the
 * others: every other strip's rows are in buf, and the failing strip's rows
 * before its failure.  Each failure is reported once, by the thread that met
 * it (the observer is called one report at a time, as always); tif then
 * holds the category of the first failing strip in the image's order
 * (TIFFLastError), or, when every strip decoded but a thread could not open
 * its handle, the category of that failure.  The other threads' handles
 * give no warnings for the directories they read: tif gave those when it
 * read them.  tif's codec position after the
 * call is unspecified: a later TIFFReadScanline or TIFFReadRows starts
 * from a strip's first row or fails as it would after any other read. */
int16_t TIFFReadImageThreads(TIFF *tif, uint8_t *buf, uint64_t size, uint16_t threads);
int16_t TIFFReadRowsThreads(TIFF *tif, uint8_t *buf, uint64_t size, uint32_t row, uint32_t rows,
                            uint16_t sample, uint16_t threads);

/* ---- Settings of the Deflate, Zstandard and WebP encoders ----
 * Each is kept by the handle across directories and changes of Compression
 * and takes effect from the next strip written.  Each returns 1, or 0 after
 * reporting a value out of range (the setting is then unchanged).
 * TIFFSetDeflateLevel(tif, level): 1 fastest to 9 smallest, -1 back to the
 * default 6.  TIFFSetZstdLevel(tif, level): 1 fastest to 19 smallest, -1
 * back to the default 9.  TIFFSetWebPLossless(tif, lossless): nonzero (the
 * default) for lossless pictures, 0 for lossy ones.
 * TIFFSetWebPQuality(tif, quality): 1 to 100, -1 back to the default 75; a
 * lossy picture's fidelity, a lossless one's effort. */
int16_t TIFFSetDeflateLevel(TIFF *tif, int16_t level);
int16_t TIFFSetZstdLevel(TIFF *tif, int16_t level);
int16_t TIFFSetWebPLossless(TIFF *tif, int16_t lossless);
int16_t TIFFSetWebPQuality(TIFF *tif, int16_t quality);

/* ---- JPEG (Compression 7) ----
 * Reading: every strip or tile is a JPEG stream, decoded by libjpeg-turbo
 * with its default settings (islow DCT, fancy upsampling, no block
 * smoothing) after the directory's JPEGTables.  Rows come out as follows:
 * PhotometricInterpretation 6 (YCbCr) with three samples gives 8-bit RGB
 * rows (scanline_size is ImageWidth x 3) while the directory keeps
 * PhotometricInterpretation 6; grey, RGB, CMYK and RGB with an extra
 * sample give the stored components.  YCbCrSubSampling and
 * YCbCrCoefficients are ignored unless PhotometricInterpretation is 6; a
 * stream whose own markers (JFIF, Adobe) or sampling disagree with the
 * tags is decoded as the stream says, with a warning.  JPEGTables and the
 * YCbCr fields are fields beyond the record: TIFFGetField(tif,
 * TIFFTAG_JPEGTABLES, &count, &bytes) hands them back.  8-bit samples only:
 * 12-bit and lossless streams, and streams that do not match the
 * directory's width or samples, fail at their strip with a message.
 *
 * Writing: 8-bit grey (1 sample), RGB (3) or CMYK (4) rows, contiguous.
 * RGB rows go in as YCbCr, sampled as YCbCrSubSampling says (2 by 2 by
 * default), and the directory is written with PhotometricInterpretation 6;
 * after TIFFSetJPEGKeepRGB(tif, 1), with PhotometricInterpretation 2 set,
 * they stay RGB.  Each strip is an abbreviated stream; its tables go once
 * into JPEGTables.  ImageLength (or RowsPerStrip) must be set before the
 * rows are written: a JPEG frame states its height first.
 *
 * TIFFSetJPEGQuality(tif, quality): the quality, 1 to 100 (-1: back to
 * the default 75), of the JPEG streams the handle writes in its next
 * directory; kept by the handle across directories.  Returns 1, or 0 after
 * reporting a quality out of range (the quality is then unchanged).
 * TIFFSetJPEGKeepRGB(tif, keep): nonzero keeps RGB rows RGB in the handle's
 * next directory, 0 (the default) writes them as YCbCr.  Returns 1. */
int16_t TIFFSetJPEGQuality(TIFF *tif, int16_t quality);
int16_t TIFFSetJPEGKeepRGB(TIFF *tif, int16_t keep);

/* ---- YCbCr ----
 * YCbCr (PhotometricInterpretation 6) of the codecs other than JPEG, with
 * subsampled chroma (YCbCrSubSampling other than 1, 1; 2, 2 when the field
 * is absent), is read as 8-bit RGB rows, three bytes a pixel from sample
 * plane 0 (scanline_size is ImageWidth x 3), by TIFFReadScanline and
 * TIFFReadRows, whether the blocks lie together or in planes of their own:
 * each chroma sample covers its block, and the samples are scaled by
 * ReferenceBlackWhite (default 0 255 128 255 128 255) and converted with
 * YCbCrCoefficients (default 0.299 0.587 0.114).  TIFFReadEncodedStrip
 * still gives a strip's stored blocks.  The directory read refuses, by
 * name, what cannot be so read: samplings other than 1, 2 or 4 a side,
 * samples other than three of 8 bits, tiles, strips that end inside a row
 * of blocks, blocks stored together with a Predictor, and rows wider than a
 * scanline may hold.  PAVROT_OPEN_YCBCR_RGB asks for the same rows from
 * YCbCr without subsampling. */

#ifdef __cplusplus
}
#endif

#endif /* PAVROT_OPS_H */
