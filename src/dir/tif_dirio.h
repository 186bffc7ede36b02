/* tif_dirio.h - reading and writing directories in a file: entry fetching, the
 * directories already read on a handle, the directory writer (internal). */
#ifndef TIF_DIRIO_H
#define TIF_DIRIO_H

#include "pavrot.h"
#include "tif_dir.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_fetch.cpp */
uint32_t ExtractEntryValue(TIFF *tif, const TIFFDirEntry *dir);
int32_t FetchData(TIFF *tif, const TIFFDirEntry *dir, void *buf); /* bytes read, or 0 */
int16_t FetchString(TIFF *tif, const TIFFDirEntry *dir, char *buf);
double FetchRational(TIFF *tif, const TIFFDirEntry *dir);
void FetchShortPair(TIFF *tif, uint16_t *pair, const TIFFDirEntry *dir);
int16_t FetchPerSampleShorts(TIFF *tif, const TIFFDirEntry *dir, uint32_t *value);
/* Reads the first nstrips values of a strip or tile array entry into the
 * directory's array of that kind, which it replaces only when every value
 * was read (1; 0 reported).  big_field is a BigTIFF entry's 8-byte value
 * field as the file holds it (values that fit there, or the 64-bit offset
 * of those that do not), null for a classic file's entry. */
int16_t FetchStripArray(TIFF *tif, const TIFFDirEntry *dir, const uint8_t *big_field,
                        uint32_t nstrips, BlockArrayKind kind);
/* Values first to first + n - 1 of a BYTE, SHORT or LONG entry, held in it
 * or in the file, widened to 32 bits; 0 (reported) when they cannot be read. */
int16_t FetchIntegers(TIFF *tif, const TIFFDirEntry *dir, uint32_t first, uint32_t n,
                      uint32_t *out);
/* FetchRational's value into *value; 0 when it cannot be read (reported),
 * 1 otherwise, with 1.0 for a zero denominator (reported). */
int16_t FetchRationalValue(TIFF *tif, const TIFFDirEntry *dir, double *value);
/* FetchPerSampleShorts for any integer type; *unreadable is 1 when the
 * failure was that the values could not be read. */
int16_t FetchPerSampleValues(TIFF *tif, const TIFFDirEntry *dir, uint32_t *value,
                             int16_t *unreadable);
/* 1 for a field the image is decoded without (descriptive strings,
 * resolution, position, page number, sample bounds, response curves): a
 * value of its that cannot be read is warned about and the field left out. */
int16_t FieldIsOptional(uint16_t tag);
/* Keeps an entry the reader does not interpret in the field store, its
 * value in host order, so that a rewrite of the directory puts it back;
 * warns about a tag known neither to the table nor by name, and leaves out
 * (warned about) a value that cannot be read or held. */
void KeepEntry(TIFF *tif, const TIFFDirEntry *dir);
/* The bytes swapped as one when a value of the type changes byte order:
 * 2, 4 or 8 (RATIONALs as two LONGs), 1 for bytes and text. */
uint16_t SwapUnitOf(uint16_t type);
void MissingRequired(TIFF *tif, const char *name);

/* Where an entry's value lies in the file when it does not fit the entry:
 * its offset field, or for an entry of the BigTIFF directory being read,
 * the place its 8-byte field gives (past 4 GB too). */
uint64_t EntryDataAt(const TIFF *tif, const TIFFDirEntry *dir);
/* FetchData with the value's place given: for a part of an entry's value,
 * or a copy of the entry. */
int32_t FetchDataAt(TIFF *tif, const TIFFDirEntry *dir, uint64_t at, void *buf);

/* tif_readdir.cpp: TIFFReadDirectory is declared in pavrot.h. */
/* The directory offsets in full (a BigTIFF file's may lie past 4 GB), kept
 * in the handle's first_dir_at, dir_at and next_dir_at beside the public
 * header.first_dir_offset, dir_offset and next_dir_offset.  The getters
 * give the full offset while the public field still holds what the setter
 * put there, and the public field's value once it was set to another
 * (by a writer linking a directory, or a host). */
uint64_t FirstDirectoryOffset(const TIFF *tif);
uint64_t DirectoryOffset(const TIFF *tif);
uint64_t NextDirectoryOffset(const TIFF *tif);
void SetFirstDirectoryOffset(TIFF *tif, uint64_t at);
void SetDirectoryOffset(TIFF *tif, uint64_t at);
void SetNextDirectoryOffset(TIFF *tif, uint64_t at);
/* Frees the record of directories read on the handle, so that reading may
 * start over from any directory (closing and repositioning call it). */
void ForgetDirectoryHistory(TIFF *tif);
/* 1, reported, when the handle has an image or changed fields still to
 * write, which moving to another directory would lose; 0 otherwise. */
int16_t PendingImageStays(TIFF *tif);

/* tif_writedir.cpp */
int16_t TIFFWriteDirectory(TIFF *tif);
/* With PAVROT_OPEN_DURABLE, puts the file's bytes on the disk (1, or 0
 * reported); without it, 1 at once.  SyncIfDurable also syncs, once, the
 * folder of a file the handle's open created. */
int16_t SyncFileIfDurable(TIFF *tif);
int16_t SyncIfDurable(TIFF *tif);
int16_t TIFFSetDirectory(TIFF *tif, int16_t n);
/* One directory write under way: the handle, and where the next data area
 * (a value too large for its entry) goes in the file; kept in 64 bits so
 * that a directory near the limit is refused, never wrapped. */
typedef struct {
    TIFF *tif;
    uint64_t data_offset;
} DirectoryWrite;
/* One entry as the directory writer makes it: tag, type and count in host
 * order, and the value field as the file gets it: the value itself, in the
 * file's byte order, where it fits, else the offset of its data area.  A
 * classic file's entries take the first 4 bytes of the field, a BigTIFF
 * file's all 8. */
typedef struct {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint8_t field[8];
} TIFFWriteEntry;
/* The values are held in the entry when they fit, else written as a data
 * area at w->data_offset. */
int16_t WriteEntryData(DirectoryWrite *w, TIFFWriteEntry *dir, const void *data);
int16_t WriteRational(DirectoryWrite *w, uint16_t tag, TIFFWriteEntry *dir, float value);
int16_t WritePerSampleShorts(DirectoryWrite *w, uint16_t tag, TIFFWriteEntry *dir, uint16_t value);
/* The strip (or tile) offsets or byte counts: LONG in a classic file,
 * LONG8 in a BigTIFF one. */
int16_t WriteLongArray(DirectoryWrite *w, uint16_t tag, TIFFWriteEntry *dir, BlockArrayKind kind);

#ifdef __cplusplus
}
#endif

#endif /* TIF_DIRIO_H */
