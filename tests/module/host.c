/* host.c - a C host that knows only pavrot.h and binds the module's entry points by both names. */
#include <stdio.h>
#include <string.h>

#include "pavrot.h"

/* The table's export names are not in the header; a host written for the
 * original module declares them itself. */
TIFF *_TIFFOPEN(const char *name, const char *mode);
int16_t _TIFFREADSCANLINE(TIFF *tif, uint8_t *buf, uint16_t row, uint16_t sample);
int16_t _TIFFREADDIRECTORY(TIFF *tif);
void _TIFFCLOSE(TIFF *tif);

/* One set of entry points under one naming. Calling through the table lets ReadImage run the same
   checks on both sets, and spelling tells in a failure message which set was in use. */
typedef struct {
    TIFF *(*open)(const char *, const char *);
    int16_t (*read_scanline)(TIFF *, uint8_t *, uint16_t, uint16_t);
    int16_t (*read_directory)(TIFF *);
    void (*close)(TIFF *);
    const char *spelling;
} EntryPoints;

enum { kWidth = 4, kLength = 3, kEntries = 9 };

static int failures = 0;

/* A failed check is printed and counted but does not stop the run, so one run can show several
   failures. Callers must still return by themselves where going on makes no sense, as ReadImage
   does after a failed open. */
static void Expect(int ok, const char *spelling, const char *what) {
    if (!ok) {
        fprintf(stderr, "host (%s names): %s\n", spelling, what);
        failures++;
    }
}

static uint8_t Pixel(int row, int column) {
    /* Values run from 1 to 90 (row 2, column 3 gives 80 + 9 + 1), so they fit a byte and are never
       0. A row buffer left cleared can therefore not pass for pixels. */
    return (uint8_t)(row * 40 + column * 3 + 1);
}

/* Stores the low byte first by shifting, so the file is little-endian whatever the host: 42
   becomes 0x2A, 0x00. */
static void Put16(uint8_t *p, unsigned v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void Put32(uint8_t *p, unsigned long v) {
    Put16(p, (unsigned)(v & 0xFFFF));
    Put16(p + 2, (unsigned)(v >> 16));
}

/* A little-endian file: header, one directory, one uncompressed 8-bit strip. */
static int WriteImage(const char *path) {
    /* Entries are in ascending tag order, as TIFF requires. The 0 for tag 273 is a placeholder
       that the loop below replaces with data_offset. */
    static const unsigned entries[kEntries][3] = {
        /* tag, type, value */
        {256, 3, kWidth}, {257, 3, kLength}, {258, 3, 8},
        {259, 3, 1},      {262, 3, 1},       {273, 4, 0},
        {277, 3, 1},      {278, 3, kLength}, {279, 4, kWidth * kLength},
    };
    uint8_t file[8 + 2 + kEntries * 12 + 4 + kWidth * kLength];
    /* 8 + 2 + 108 + 4 = 122, the offset of the first pixel; 12 pixel bytes follow, for 134 in all.
       This sum must stay in step with the size of file and with the order in which p moves through
       it. */
    const unsigned long data_offset = 8 + 2 + kEntries * 12 + 4;
    uint8_t *p = file;
    int i, r, c;
    FILE *out;
    memset(file, 0, sizeof file);
    p[0] = 'I';
    p[1] = 'I';
    Put16(p + 2, 42);
    Put32(p + 4, 8);
    p += 8;
    Put16(p, kEntries);
    p += 2;
    for (i = 0; i < kEntries; i++, p += 12) {
        /* Type 3 values fill only the first two of the four value bytes; the other two stay zero
           from the memset. */
        unsigned long value = entries[i][0] == 273 ? data_offset : entries[i][2];
        Put16(p, entries[i][0]);
        Put16(p + 2, entries[i][1]);
        Put32(p + 4, 1);
        if (entries[i][1] == 3)
            Put16(p + 8, (unsigned)value);
        else
            Put32(p + 8, value);
    }
    Put32(p, 0); /* no further directory */
    p += 4;
    for (r = 0; r < kLength; r++)
        for (c = 0; c < kWidth; c++)
            *p++ = Pixel(r, c);
    out = fopen(path, "wb");
    if (out == NULL) return 0;
    /* i now holds whether the whole file was written. fclose comes first in the return so that the
       stream is closed even after a short write, and an error while flushing also counts as
       failure. */
    i = fwrite(file, 1, sizeof file, out) == sizeof file;
    return fclose(out) == 0 && i;
}

static void ReadImage(const EntryPoints *e, const char *path) {
    uint8_t row[64];
    int r, c, same = 1;
    TIFF *tif = e->open(path, "r");
    Expect(tif != NULL, e->spelling, "open failed");
    if (tif == NULL) return;
    Expect(tif->dir.image_width == kWidth && tif->dir.image_length == kLength, e->spelling,
           "geometry read from the handle is wrong");
    Expect(tif->dir.bits_per_sample == 8 && tif->dir.samples_per_pixel == 1, e->spelling,
           "sample layout read from the handle is wrong");
    Expect(tif->scanline_size == kWidth, e->spelling, "scanline_size is wrong");
    for (r = 0; r < kLength; r++) {
        /* Clearing the buffer keeps a row left over from the previous pass from being taken for a
           fresh read. */
        memset(row, 0, sizeof row);
        Expect(e->read_scanline(tif, row, (uint16_t)r, 0) == 1, e->spelling, "row not read");
        for (c = 0; c < kWidth; c++)
            same = same && row[c] == Pixel(r, c);
    }
    Expect(same, e->spelling, "rows differ from what was written");
    /* Rows are numbered 0 to 2, so kLength is the first one out of range. */
    Expect(e->read_scanline(tif, row, kLength, 0) == -1, e->spelling, "row past the end was read");
    /* The directory written by WriteImage ends with a next offset of 0, so the answer must be 0,
       meaning no more directories. */
    Expect(e->read_directory(tif) == 0, e->spelling, "a second directory was found");
    e->close(tif);
}

int main(int argc, char **argv) {
    const EntryPoints plain = {TIFFOpen, TIFFReadScanline, TIFFReadDirectory, TIFFClose, "plain"};
    const EntryPoints table = {_TIFFOPEN, _TIFFREADSCANLINE, _TIFFREADDIRECTORY, _TIFFCLOSE,
                               "upper-case"};
    /* A wrong argument count and a scratch file that cannot be written end the same way, with the
       usage text and status 2. WriteImage runs only when the count is right, since it needs
       argv[1]. */
    if (argc != 2 || !WriteImage(argv[1])) {
        fprintf(stderr, "usage: host <scratch file path>\n");
        return 2;
    }
    ReadImage(&plain, argv[1]);
    ReadImage(&table, argv[1]);
    Expect(TIFFOpen("/nonexistent/pavrot/none.tif", "r") == NULL, "plain", "missing file opened");
    /* The scratch file exists and was read just before, so it is the mode "z" that has to cause
       the refusal. */
    Expect(_TIFFOPEN(argv[1], "z") == NULL, "upper-case", "bad mode accepted");
    /* There is no result to check; the host only has to get past closing a null handle. */
    TIFFClose(NULL);
    Expect(___EXPORTEDSTUB() == 0, "plain", "___EXPORTEDSTUB is not 0");
    Expect(WEP(0) == 1, "plain", "WEP is not 1");
    Expect(WEP(0) == 1, "plain", "WEP after exit processing is not 1");
    if (failures == 0) printf("host: read %dx%d image by both names\n", kWidth, kLength);
    return failures == 0 ? 0 : 1;
}
