/* pavrot.h - the public C interface of PAVROT, a scanline TIFF reader. */
#ifndef PAVROT_H
#define PAVROT_H

#include <stdint.h>

#include "pavrot_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Widths follow the library's original 16-bit platform: "int" values are
 * int16_t/uint16_t and "long" values int32_t/uint32_t.  The handle and the
 * directory record below are part of the interface: a host reads the image
 * geometry (width, length, samples, scanline_size, ...) straight from them.
 * Their field order and widths are fixed; pointers are native.
 *
 * Layout rule: no member relies on padding the compiler inserts.  Where
 * natural alignment on LP64 (64-bit pointers, the data model the library is
 * built and tested for) would leave a gap, a named reserved field fills it,
 * so the offset of every public field follows from the declarations alone.
 * The library keeps reserved fields zero and never reads them; a host must
 * not use them.  On LP64 the directory record is 248 bytes and the handle's
 * public part ends at offset 440, where its private part begins.
 *
 * Threads: separate handles may be used from different threads at the same
 * time; one handle must not be used by two threads at once.
 */

/* The module's entry points are the only symbols the shared library shows. */
#if defined(__GNUC__)
#define PAVROT_API __attribute__((visibility("default")))
#else
#define PAVROT_API
#endif

/* Data types of directory entries. */
typedef enum {
    TIFF_NOTYPE = 0,
    TIFF_BYTE = 1,
    TIFF_ASCII = 2,
    TIFF_SHORT = 3,
    TIFF_LONG = 4,
    TIFF_RATIONAL = 5,
    /* Types of fields beyond the directory record, which the library keeps
     * as they are (TIFFGetField hands them out by tag). */
    TIFF_SBYTE = 6,
    TIFF_UNDEFINED = 7,
    TIFF_SSHORT = 8,
    TIFF_SLONG = 9,
    TIFF_SRATIONAL = 10,
    TIFF_FLOAT = 11,
    TIFF_DOUBLE = 12,
    TIFF_IFD = 13
} TIFFDataType;

/* The 8-byte file header, kept in host byte order in the handle.  A BigTIFF
 * file (version 43, offsets of 8 bytes) is read like a classic one; its
 * directories, their values, strips and tiles may lie anywhere in it, past
 * 4 GB too.  Its header here holds the magic, version 43 and the first
 * directory's offset when that lies below 4 GB, else 0.  The handle's
 * dir_offset and next_dir_offset hold 0xFFFFFFFF for a directory past
 * 4 GB (a next one is still nonzero); for its strips see TIFFDirectory.
 * "r+" and "a" write BigTIFF directories into such a file, and
 * TIFFOpenWith's PAVROT_OPEN_BIGTIFF (pavrot_ops.h) creates one. */
typedef struct {
    uint16_t magic;   /* TIFF_BIGENDIAN "MM" or TIFF_LITTLEENDIAN "II" */
    uint16_t version; /* TIFF_VERSION, or 43 for a BigTIFF file */
    uint32_t first_dir_offset;
} TIFFHeader;

#define TIFF_BIGENDIAN 0x4D4D
#define TIFF_LITTLEENDIAN 0x4949
#define TIFF_VERSION 42

/* One 12-byte directory entry. */
typedef struct {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t offset;
} TIFFDirEntry;

/* Tags the library knows. */
#define TIFFTAG_SUBFILETYPE 254
#define TIFFTAG_OLDSUBFILETYPE 255
#define TIFFTAG_IMAGEWIDTH 256
#define TIFFTAG_IMAGELENGTH 257
#define TIFFTAG_BITSPERSAMPLE 258
#define TIFFTAG_COMPRESSION 259
#define TIFFTAG_PHOTOMETRICINTERPRETATION 262
#define TIFFTAG_THRESHHOLDING 263
#define TIFFTAG_CELLWIDTH 264
#define TIFFTAG_CELLLENGTH 265
#define TIFFTAG_FILLORDER 266
#define TIFFTAG_DOCUMENTNAME 269
#define TIFFTAG_IMAGEDESCRIPTION 270
#define TIFFTAG_MAKE 271
#define TIFFTAG_MODEL 272
#define TIFFTAG_STRIPOFFSETS 273
#define TIFFTAG_ORIENTATION 274
#define TIFFTAG_SAMPLESPERPIXEL 277
#define TIFFTAG_ROWSPERSTRIP 278
#define TIFFTAG_STRIPBYTECOUNTS 279
#define TIFFTAG_MINSAMPLEVALUE 280
#define TIFFTAG_MAXSAMPLEVALUE 281
#define TIFFTAG_XRESOLUTION 282
#define TIFFTAG_YRESOLUTION 283
#define TIFFTAG_PLANARCONFIGURATION 284
#define TIFFTAG_PAGENAME 285
#define TIFFTAG_XPOSITION 286
#define TIFFTAG_YPOSITION 287
#define TIFFTAG_FREEOFFSETS 288
#define TIFFTAG_FREEBYTECOUNTS 289
#define TIFFTAG_GRAYRESPONSEUNIT 290
#define TIFFTAG_GRAYRESPONSECURVE 291
#define TIFFTAG_GROUP3OPTIONS 292
#define TIFFTAG_GROUP4OPTIONS 293
#define TIFFTAG_RESOLUTIONUNIT 296
#define TIFFTAG_PAGENUMBER 297
#define TIFFTAG_COLORRESPONSEUNIT 300
#define TIFFTAG_COLORRESPONSECURVE 301
#define TIFFTAG_SOFTWARE 305
#define TIFFTAG_DATETIME 306
#define TIFFTAG_ARTIST 315
#define TIFFTAG_HOSTCOMPUTER 316
#define TIFFTAG_PREDICTOR 317
#define TIFFTAG_WHITEPOINT 318
#define TIFFTAG_PRIMARYCHROMATICITIES 319
#define TIFFTAG_COLORMAP 320
#define TIFFTAG_TILEWIDTH 322
#define TIFFTAG_TILELENGTH 323
#define TIFFTAG_TILEOFFSETS 324
#define TIFFTAG_TILEBYTECOUNTS 325
#define TIFFTAG_BADFAXLINES 326
#define TIFFTAG_CLEANFAXDATA 327
#define TIFFTAG_CONSECUTIVEBADFAXLINES 328
#define TIFFTAG_JPEGTABLES 347
/* Old-style JPEG (Compression 6): the process, a whole interchange stream
 * and its length, the restart interval, and the offsets of each
 * component's tables. */
#define TIFFTAG_JPEGPROC 512
#define TIFFTAG_JPEGINTERCHANGEFORMAT 513
#define TIFFTAG_JPEGINTERCHANGEFORMATLENGTH 514
#define TIFFTAG_JPEGRESTARTINTERVAL 515
#define TIFFTAG_JPEGQTABLES 519
#define TIFFTAG_JPEGDCTABLES 520
#define TIFFTAG_JPEGACTABLES 521
#define TIFFTAG_YCBCRCOEFFICIENTS 529
#define TIFFTAG_YCBCRSUBSAMPLING 530
#define TIFFTAG_YCBCRPOSITIONING 531
#define TIFFTAG_REFERENCEBLACKWHITE 532
#define TIFFTAG_MATTEING 32995

/* Compression numbers the library has a codec for. */
#define COMPRESSION_NONE 1
#define COMPRESSION_CCITTRLE 2  /* Modified Huffman: 1-D rows, byte-aligned, no EOLs */
#define COMPRESSION_CCITTFAX3 3 /* T.4 (Group 3): 1-D or 2-D rows after EOLs */
#define COMPRESSION_CCITTFAX4 4 /* T.6 (Group 4): 2-D rows */
#define COMPRESSION_LZW 5
#define COMPRESSION_OLD_JPEG 6      /* JPEG as early writers left it, read only (libjpeg-turbo) */
#define COMPRESSION_JPEG 7          /* JPEG streams, tables in JPEGTables (libjpeg-turbo) */
#define COMPRESSION_ADOBE_DEFLATE 8 /* zlib stream, the number TIFF assigned later */
#define COMPRESSION_PACKBITS 32773
#define COMPRESSION_DEFLATE 32946 /* the same zlib stream, the number first used */
#define COMPRESSION_ZSTD 50000    /* one Zstandard frame per strip or tile */
#define COMPRESSION_WEBP 50001    /* one WebP picture per strip or tile */

/* Bits of Group3Options and Group4Options. */
#define GROUP3OPT_2DENCODING 0x1   /* rows may be 2-D coded */
#define GROUP3OPT_UNCOMPRESSED 0x2 /* uncompressed mode may be used (not supported) */
#define GROUP3OPT_FILLBITS 0x4     /* fill bits make each EOL end on a byte boundary */
#define GROUP4OPT_UNCOMPRESSED 0x2 /* uncompressed mode may be used (not supported) */

/* Bits of TIFFDirectory.fields_set: bit n is bit (n % 32) of word n / 32. */
#define FIELD_IMAGE_DIMENSIONS 0
#define FIELD_RESOLUTION 2
#define FIELD_POSITION 3
#define FIELD_SUBFILE_TYPE 4
#define FIELD_BITS_PER_SAMPLE 5
#define FIELD_COMPRESSION 6
#define FIELD_PHOTOMETRIC 7
#define FIELD_THRESHHOLDING 8
#define FIELD_FILL_ORDER 9
#define FIELD_DOCUMENT_NAME 10
#define FIELD_IMAGE_DESCRIPTION 11
#define FIELD_MAKE 12
#define FIELD_MODEL 13
#define FIELD_ORIENTATION 14
#define FIELD_SAMPLES_PER_PIXEL 15
#define FIELD_ROWS_PER_STRIP 16
#define FIELD_MIN_SAMPLE_VALUE 17
#define FIELD_MAX_SAMPLE_VALUE 18
#define FIELD_PLANAR_CONFIG 19
#define FIELD_PAGE_NAME 20
#define FIELD_GRAY_RESPONSE_UNIT 21
#define FIELD_GRAY_RESPONSE_CURVE 22
#define FIELD_GROUP3_OPTIONS 23
#define FIELD_GROUP4_OPTIONS 24
#define FIELD_RESOLUTION_UNIT 25
#define FIELD_PAGE_NUMBER 26
#define FIELD_COLOR_RESPONSE_UNIT 27
#define FIELD_COLOR_RESPONSE_CURVE 28
#define FIELD_STRIP_BYTE_COUNTS 29
#define FIELD_STRIP_OFFSETS 31
#define FIELD_COLOR_MAP 32
#define FIELD_PREDICTOR 33
#define FIELD_ARTIST 34
#define FIELD_DATE_TIME 35
#define FIELD_HOST_COMPUTER 36
#define FIELD_SOFTWARE 37
#define FIELD_MATTEING 38
#define FIELD_BAD_FAX_LINES 39
#define FIELD_CLEAN_FAX_DATA 40
#define FIELD_CONSECUTIVE_BAD_FAX_LINES 41
#define FIELD_TILE_WIDTH 42
#define FIELD_TILE_LENGTH 43
#define FIELD_TILE_OFFSETS 44
#define FIELD_TILE_BYTE_COUNTS 45
#define FIELD_IGNORE 0xFFFF

#define TIFFFieldSet(d, bit) (((d)->fields_set[(bit) / 32] >> ((bit) % 32)) & 1u)
#define TIFFSetFieldBit(d, bit) ((d)->fields_set[(bit) / 32] |= (uint32_t)1 << ((bit) % 32))
#define TIFFClrFieldBit(d, bit) ((d)->fields_set[(bit) / 32] &= ~((uint32_t)1 << ((bit) % 32)))

/* Flag bits of TIFF.flags. */
#define TIFF_DIRTY_DIR 0x02
#define TIFF_BUFFER_READY 0x04
#define TIFF_BEEN_WRITING 0x08
#define TIFF_SWAB 0x10
#define TIFF_KEEP_BIT_ORDER 0x20

/* The current directory's values; owned strings and arrays are released by
 * the library when the directory is replaced or the handle closed.
 *
 * Tiled images (TileWidth and TileLength set) are read through
 * TIFFReadScanline like any other: it delivers whole image rows.  For them
 * the strip fields describe the tiles, so that a host that counts or
 * fetches "strips" still sees every stored block of the image:
 * strip_offsets and strip_byte_counts hold TileOffsets and TileByteCounts
 * (tiles left to right, then top to bottom, then plane by plane),
 * strips_per_image is the number of tiles in one plane, strip_count the
 * number of tiles, and rows_per_strip is TileLength.  TIFFReadRawStrip(n)
 * gives tile n's stored bytes, and TIFFReadEncodedStrip(n) decodes tile n:
 * TileLength rows of a tile's width, edge tiles with their padding.
 *
 * strip_offsets and strip_byte_counts are 32-bit.  A BigTIFF file's strips
 * and tiles may lie past 4 GB: a value past 32 bits is given there as
 * 0xFFFFFFFF, and a strip or tile whose bytes end past 4 GB is not read
 * through the record's numbers.  TIFFReadScanline (for a row made from
 * such a block), TIFFReadEncodedStrip and TIFFReadRawStrip fail for it
 * with "<n>: Strip ends past 4 GB, beyond the 32-bit strip fields of the
 * record; TIFFReadRows reads it" ("Tile" for a tile), every other block of
 * the file reading as usual; the wide interface's TIFFReadRows
 * (pavrot_ops.h) reads it.
 *
 * The two arrays are one heap block each, which holds at most 16377
 * values.  A handle opened with PAVROT_OPEN_WIDE (pavrot_ops.h) reads and
 * writes directories of more strips or tiles than that (up to
 * PAVROT_MAX_WIDE_BLOCKS): for such a directory strip_count and
 * strips_per_image hold the numbers in full and strip_offsets and
 * strip_byte_counts are null, so that a host checking them, as it must for
 * a directory without strips, reads none; TIFFGetStripPlace gives each
 * block's place. */
typedef struct {
    uint16_t subfile_type;
    uint16_t image_width;
    uint16_t image_length;
    uint16_t bits_per_sample;
    uint16_t compression;
    uint16_t photometric;
    uint16_t threshholding;
    uint16_t fill_order;
    uint16_t orientation;
    uint16_t samples_per_pixel;
    uint16_t predictor;
    uint16_t reserved1;
    uint32_t rows_per_strip; /* 0xFFFFFFFF: the whole image in one strip */
    uint32_t min_sample_value;
    uint32_t max_sample_value;
    float x_resolution;
    float y_resolution;
    uint16_t resolution_unit;
    uint16_t planar_config; /* 1 contiguous, 2 one plane per sample */
    float x_position;
    float y_position;
    uint32_t group3_options;
    uint32_t group4_options;
    uint16_t page_number[2];
    uint16_t gray_response_unit;
    uint16_t color_response_unit;
    uint16_t matteing;
    uint16_t clean_fax_data;
    uint16_t consecutive_bad_fax_lines;
    uint16_t reserved2;
    uint32_t bad_fax_lines;
    uint32_t reserved3;
    uint16_t *gray_response_curve;
    uint16_t *color_response_curve[3];
    uint16_t *color_map[3];
    char *document_name;
    char *artist;
    char *date_time;
    char *host_computer;
    char *image_description;
    char *make;
    char *model;
    char *software;
    char *page_name;
    uint32_t fields_set[2];
    uint32_t strips_per_image;
    uint32_t strip_count;
    uint32_t *strip_offsets;
    uint32_t *strip_byte_counts;
} TIFFDirectory;

typedef struct TIFF TIFF;

/* Private to the library, and no part of the host interface: the geometry
 * of the current directory, derived in one place from the record, the
 * tile sides and scanline_size (the library reads it through its record
 * layer, which derives it again whenever one of those has changed).  Its
 * widths are those the library works in, wider than the record's: a host
 * reads the record, never this. */
typedef struct {
    /* What the layout was derived from. */
    uint64_t array_row_bytes;
    uint32_t image_width;
    uint32_t image_length;
    uint32_t rows_per_strip;
    uint32_t strips_per_image;
    uint32_t strip_count;
    uint32_t array_rows_per_strip;
    uint32_t tile_width;
    uint32_t tile_length;
    uint16_t bits_per_sample;
    uint16_t samples_per_pixel;
    uint16_t planar_config;
    uint16_t fill_order;
    int16_t scanline_size;
    uint8_t host_fill_order;
    uint8_t keep_bit_order;
    uint8_t wide;          /* opened with PAVROT_OPEN_WIDE: rows need not fit scanline_size */
    uint8_t stored_blocks; /* the stored form of subsampled YCbCr taken (TIFF's stored_blocks) */
} TIFFLayoutInputs;

typedef struct {
    TIFFLayoutInputs from;
    uint8_t valid;        /* 0 until derived, and again once a geometry field is set */
    uint8_t tiled;        /* TileWidth or TileLength set */
    uint8_t reverse_bits; /* strip bytes are bit-reversed between file and codec */
    /* 1 when the strips hold the rows the fields make, each of them one
     * scanline: no larger than a scanline may hold, scanline_bytes not
     * negative (strips_hold_rows and strips_hold_row_bytes both 1). */
    uint8_t scanline_rows;
    uint32_t width;  /* pixels in a row */
    uint32_t length; /* rows in the image */
    uint32_t planes; /* sample planes stored one after the other: 1 unless planar_config is 2 */
    uint64_t plane_row_bits;  /* bits in one row of one plane (of every sample if contiguous) */
    uint64_t plane_row_bytes; /* the same in whole bytes: what ScanlineSize gives */
    uint64_t pixel_row_bytes; /* bytes of every sample of one row, whatever the planes */
    /* Bytes of the rows a host's scanline buffer holds and a scanline read
     * or write moves: scanline_size, fixed when the directory was read or
     * the writing began; negative when it holds the low bits of a wider
     * row, which no scanline can be. */
    int32_t scanline_bytes;
    uint32_t rows_per_strip;   /* as stored; 0xFFFFFFFF: the whole image */
    uint32_t strip_rows;       /* the same, 1 in place of 0: what rows are divided by */
    uint64_t strips_per_plane; /* strips the length and rows per strip make in one plane */
    uint64_t strips_in_all;    /* and in every plane */
    /* The strip arrays as the directory holds them: strips (or tiles) of
     * one plane, and of all planes. */
    uint32_t array_strips_per_plane;
    uint32_t array_strip_count;
    /* 0 when the strips were laid out with other rows per strip than the
     * record now says: their rows cannot be found by its numbers. */
    uint8_t strips_hold_rows;
    /* 0 when the strips were read with rows of another size than the
     * fields now make: their rows cannot be decoded as the fields say. */
    uint8_t strips_hold_row_bytes;
    uint8_t reserved2[2];
    /* A strip or tile as a codec sees it: pixels and bytes of its rows,
     * and its rows (rows per strip, or TileLength). */
    uint32_t block_width;
    uint32_t block_rows;
    uint64_t block_row_bytes;
    uint64_t tile_bytes; /* TileLength rows of a tile's row bytes (0 for strips) */
    /* The tile grid from the image's sides, and the band of tiled rows that
     * serves scanlines: TileLength rows of scanline_bytes each. */
    uint32_t tile_width;
    uint32_t tile_length;
    uint32_t tiles_across;
    uint32_t tiles_down;
    uint64_t tiles_per_plane;
    uint64_t tiles_in_all;
    uint32_t band_rows;
    uint32_t band_row_bytes;
    uint64_t band_bytes;
} TIFFImageLayout;

/* Private to the library: one strip array (offsets or byte counts) of the
 * current directory in 64 bits, in far-heap blocks of
 * TIFF_BLOCK_ARRAY_PIECE values each (the last one holding the rest), as
 * many as its count needs: the first TIFF_BLOCK_ARRAY_PIECES in pieces,
 * any further ones (a wide handle's directory of more than 65536 blocks)
 * in more, a far-heap table of more_count pieces (null when there are
 * none).  The record's 32-bit arrays hold the same values, 0xFFFFFFFF for
 * one past 32 bits, while they fit their block. */
#define TIFF_BLOCK_ARRAY_PIECE 4096u
#define TIFF_BLOCK_ARRAY_PIECES 16u
typedef struct {
    uint64_t *pieces[TIFF_BLOCK_ARRAY_PIECES];
    uint64_t **more;
    uint32_t more_count;
    uint32_t count;
} TIFFBlockArray;

/* Codec slots; a null slot means the codec has no such step. */
typedef int16_t (*TIFFStripMethod)(TIFF *tif);
/* Byte counts and row counts are wide, so that one call can move a row of
 * any size; the module's own calls never pass more than 16 bits hold. */
typedef int16_t (*TIFFCodeMethod)(TIFF *tif, uint8_t *buf, int64_t count);
typedef int16_t (*TIFFSeekMethod)(TIFF *tif, uint32_t rows);
typedef void (*TIFFVoidMethod)(TIFF *tif);

/* The per-file handle.  Created by TIFFOpen, destroyed by TIFFClose. */
struct TIFF {
    char *name; /* copy of the file name, valid until TIFFClose */
    int16_t fd;
    int16_t mode; /* 0 read-only, 2 read-write */
    uint8_t host_fill_order;
    uint8_t codec_byte;
    uint16_t flags;
    uint32_t dir_offset;
    uint32_t next_dir_offset;
    TIFFDirectory dir;
    TIFFHeader header;
    int16_t type_shift[6];
    uint32_t type_mask[6];
    int32_t row;
    uint16_t current_strip; /* 0xFFFF: none */
    uint16_t reserved1;
    uint32_t current_offset;
    TIFFStripMethod pre_decode;
    TIFFCodeMethod decode_row;
    TIFFStripMethod pre_encode;
    TIFFCodeMethod encode_row;
    TIFFStripMethod post_encode;
    TIFFVoidMethod codec_close;
    TIFFSeekMethod seek;
    TIFFVoidMethod cleanup;
    void *codec_state;
    int16_t scanline_size; /* bytes in one row; a host buffer holds at least this */
    uint16_t reserved2[3];
    uint8_t *raw_buffer;
    uint32_t raw_buffer_size;
    uint32_t reserved3;
    uint8_t *raw_cursor;
    int32_t raw_count;
    uint32_t reserved4;
    /* Private to the library, not part of the host interface, and free to
     * grow: fields are added at its end.  It begins with dir_history. */
    /* The offsets of the directories read on this handle, so that a chain
     * leading back to one of them is refused instead of read forever. */
    uint32_t *dir_history;
    uint16_t dir_history_count;
    uint16_t dir_history_capacity;
    /* Private: TileWidth and TileLength of a tiled directory (0 for
     * strips), the band of decoded tile rows that serves its scanlines, and
     * which band it holds (-1: none). */
    uint32_t tile_width;
    uint32_t tile_length;
    struct TIFFBand *band;
    int32_t band_held;
    /* Private: the Deflate encoder's level, 1 to 9; 0 for its default. */
    uint8_t deflate_level;
    /* Private: the Zstandard encoder's level, 1 to 19; 0 for its default. */
    uint8_t zstd_level;
    /* Private: the WebP encoder's pictures: nonzero for lossy ones (the
     * default is lossless), and the quality, 1 to 100; 0 for its default. */
    uint8_t webp_lossy;
    uint8_t webp_quality;
    /* Private: nonzero when the last directory read failed part way,
     * leaving dir with defaults and some of that directory's values, and
     * where the directory in dir was read from (0: new to the file).
     * dir_offset cannot tell: it is 0 after the end of the chain and names
     * the failed directory after a failed read. */
    uint8_t record_incomplete;
    uint64_t record_offset;
    /* A run of raw bytes larger than the raw buffer (a strip or a tile) is read
     * through the buffer as a window: the run's position of raw_buffer[0],
     * the file offset of its first byte not yet read, and how many of its
     * bytes are still unread (0: the buffer holds the run's end). */
    uint64_t raw_window_start;
    uint64_t raw_run_next;
    uint64_t raw_run_left;
    /* Private: a PackBits run that the last row ended inside goes on in the
     * next row of the same strip or tile (writers that pack a strip as one
     * stream let runs cross rows): how many of its bytes are still to come
     * (0: none), whether they are a literal's, which follow in the strip,
     * and the byte a replicate run repeats.  Reset when a strip starts. */
    uint8_t packbits_left;
    uint8_t packbits_literal;
    uint8_t packbits_byte;
    /* Private: YCbCrSubSampling of the directory last read (2, 2 when it
     * has none).  Subsampled chroma is stored in blocks, not rows: the
     * layout and the row reader take their sides from here. */
    uint16_t ycbcr_subsampling[2];
    /* Private: the flags of TIFFOpenWith (PAVROT_OPEN_...), and, for a
     * durable handle whose open created the file, that the file's folder
     * has not been synced yet. */
    uint32_t open_flags;
    uint8_t folder_sync_owed;
    /* Private: the current directory's geometry (TIFFImageLayout above). */
    TIFFImageLayout layout;
    /* Private: the rows per strip the strip arrays were laid out with, by
     * the directory read or the write set-up (0: not known).  A
     * RowsPerStrip set since would number the rows of other strips. */
    uint32_t array_rows_per_strip;
    /* Private: the bytes of one row (of one plane) that the strips of a
     * directory read from the file hold (0: not known).  Fields set since
     * that make rows of another size would read those strips as other
     * rows. */
    uint64_t array_row_bytes;
    /* Private: the category of the handle's last failure (a PavrotError of
     * pavrot_ops.h), and nonzero while a directory is read from the file,
     * when a value refused is the file's fault, not the caller's. */
    uint8_t last_error;
    uint8_t reading_directory;
    /* Private: fields beyond the record, kept by the record layer's field
     * store: held in ascending tag order, stored_count of them. */
    struct TIFFStoredField *stored_fields;
    uint16_t stored_count;
    uint16_t stored_capacity;
    /* Private: ImageWidth and ImageLength in full on a handle opened with
     * PAVROT_OPEN_WIDE (0 elsewhere).  dir holds them as well while both fit
     * its 16-bit fields, and 0 in both otherwise (see pavrot_ops.h). */
    uint32_t wide_width;
    uint32_t wide_length;
    /* Private: the JPEG encoder's quality, 1 to 100 (0 for its default) and
     * whether it writes RGB as YCbCr (0) or as RGB (1). */
    uint8_t jpeg_quality;
    uint8_t jpeg_keep_rgb;
    /* Private: the band of tiles (as band_held counts them) whose decoding
     * failed, -1 for none: its rows fail at once, until a read of its
     * first row decodes it afresh. */
    int32_t band_failed;
    /* Private: while the current strip or tile is one a writer left out
     * (offset and byte count both 0), whose rows read as zeros, the codec's
     * row decoder that stands aside for it; null otherwise. */
    TIFFCodeMethod sparse_saved_decode;
    /* Private: nonzero once a strip's bytes failed to reach the file in
     * the image being written; cleared when its directory is written. */
    uint8_t strip_write_failed;
    /* Private: subsampled YCbCr of a codec that leaves it as stored is
     * decoded in the form it is stored in (blocks of pixels, chroma planes
     * of their own size): while stored_blocks names that form (1: rows of
     * blocks, 2: the full-size luma plane, 3: a chroma plane; 0: none), the
     * layout describes those rows, not the image's.  The blocks and chroma
     * last decoded, for the RGB rows made from them, and a mark the
     * directory read sets so that they are not taken for its own. */
    uint8_t stored_blocks;
    uint8_t chroma_blocks_stale;
    struct TIFFChromaBlocks *chroma_blocks;
    /* Private: the strip (or tile) arrays in full, the record's
     * strip_offsets and strip_byte_counts in 64 bits (see TIFFBlockArray),
     * and nonzero when a block of the directory read ends past 4 GB, which
     * the module's reads refuse. */
    TIFFBlockArray block_offsets;
    TIFFBlockArray block_byte_counts;
    uint8_t far_blocks;
    /* Private: the first, current and next directory's offsets in full (a
     * BigTIFF file's may lie past 4 GB).  header.first_dir_offset,
     * dir_offset and next_dir_offset hold the same below 4 GB; past it the
     * header holds 0 and the other two 0xFFFFFFFF.  A public field set to
     * another value since wins (see NextDirectoryOffset). */
    uint64_t first_dir_at;
    uint64_t dir_at;
    uint64_t next_dir_at;
    /* Private: the high 32 bits of the offsets in dir_history, kept from
     * the first directory read past 4 GB on (null until then). */
    uint32_t *dir_history_high;
    /* Private: while a BigTIFF directory is read, its narrowed entries and
     * where their values lie, so that a value's place in the file is
     * known in 64 bits (EntryDataAt); null otherwise. */
    const TIFFDirEntry *big_entries;
    const uint64_t *big_places;
    uint16_t big_entry_count;
    /* Private: while current_strip is 0xFFFF, the strip (tile) loaded when
     * its number does not fit 16 bits (a wide handle's directory of more
     * than 65534 blocks), as that number less 0xFFFE; 0 when none is. */
    uint32_t strip_beyond;
};

/*
 * The module's entry points.
 *
 * TIFFOpen: mode "r" reads, "r+" updates, "a" appends (creating a missing
 * file), "w" creates or empties.  Returns a new handle positioned on the
 * first directory (read modes) or holding a default directory (write
 * modes), or null on any failure (nothing is left open).
 *
 * TIFFReadScanline: decodes one row (and, for images stored one plane per
 * sample, one sample plane) into buf, which holds at least scanline_size
 * bytes.  The first row of any strip, and the row after the one last read,
 * can always be read.  Any other row is reached by skipping rows, from the
 * row last read or (for a row behind it or in another strip) from its
 * strip's first row: uncompressed, fax and WebP strips skip, LZW,
 * PackBits, Deflate and Zstandard strips refuse to, so their rows are read
 * in order from a strip's first row.  Any row of a tiled image can be read.
 * Returns 1, or -1 on failure.
 *
 * TIFFReadDirectory: makes the next directory of the file current.
 * Returns 1, or 0 at the end of the chain or on failure; a writable handle
 * whose directory has changes not yet written refuses and keeps them.
 *
 * TIFFClose: writes what a writable handle still owes the file, then
 * releases the handle and everything it owns; null is accepted.
 */
PAVROT_API TIFF *TIFFOpen(const char *name, const char *mode);
PAVROT_API int16_t TIFFReadScanline(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample);
PAVROT_API int16_t TIFFReadDirectory(TIFF *tif);
PAVROT_API void TIFFClose(TIFF *tif);

/* Module frame: the exit procedure (always 1) and a placeholder entry
 * (always 0). */
PAVROT_API int16_t WEP(int16_t reason);
PAVROT_API int16_t ___EXPORTEDSTUB(void);

#ifdef __cplusplus
}
#endif

#endif /* PAVROT_H */
