/* layout.c - pins the offsets, widths and sizes of the public records a host reads, for LP64. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "pavrot.h"

/* Exit status of a run on another data model. It differs from the 0 and 1 that main returns after
   real checks, so a run that checked nothing can be told from a pass. */
enum { kSkipped = 77 };

/* Counts the failed expectations of the whole run. Nothing resets it, and main turns it into the
   exit status at the end. */
static int failures = 0;

/* Reports a failure and returns instead of aborting, so one run lists all the mismatches. The text
   is printed before the return, which lets callers reuse their buffer for the next check. */
static void Expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "layout: %s\n", what);
        failures++;
    }
}

/* One public field: where the compiler put it and how wide it is, beside
 * where a host built for LP64 expects it. */
typedef struct {
    const char *name;
    size_t offset;
    size_t size;
    /* The expected pair is written by hand in the tables. CheckFields uses it twice: against the
       compiler's figures, and against the neighbouring rows to prove that the table has no holes. */
    size_t expected_offset;
    size_t expected_size;
} Field;

/* The first three values come from the compiler, the last two from the table. The null pointer is
   not dereferenced, because sizeof does not evaluate its operand here. */
#define FIELD(type, member, at, bytes)                                                             \
    { #member, offsetof(type, member), sizeof(((type *)0)->member), at, bytes }

/* Every field must sit at its offset with its width; and the expected
 * fields must tile the record from 0 to `end` without a gap, which is the
 * header's promise that no field depends on padding the compiler adds. */
static void CheckFields(const char *record, const Field *fields, size_t count, size_t end) {
    size_t i;
    /* End of the field before, by the table's own figures. It starts at 0, so the first row must
       stand at offset 0. */
    size_t next = 0;
    char what[200];
    for (i = 0; i < count; i++) {
        const Field *f = &fields[i];
        /* size_t has 8 bytes on LP64 while %u takes an unsigned int, hence the casts in these
           messages. */
        sprintf(what, "%s.%s is at offset %u with %u bytes, expected offset %u with %u bytes",
                record, f->name, (unsigned)f->offset, (unsigned)f->size,
                (unsigned)f->expected_offset, (unsigned)f->expected_size);
        Expect(f->offset == f->expected_offset && f->size == f->expected_size, what);
        sprintf(what, "%s.%s is expected at %u, but the field before it ends at %u", record,
                f->name, (unsigned)f->expected_offset, (unsigned)next);
        /* This tests the table, not the compiler. For the handle, name ends at 0 + 8 = 8 where fd
           starts, and fd ends at 8 + 2 = 10 where mode starts. */
        Expect(f->expected_offset == next, what);
        /* Advancing by the expected figures keeps one misplaced field from also setting off a gap
           message for the row after it. */
        next = f->expected_offset + f->expected_size;
    }
    sprintf(what, "%s's public fields end at %u, expected %u", record, (unsigned)next,
            (unsigned)end);
    /* Catches rows missing from the end of a table, which the loop cannot notice. */
    Expect(next == end, what);
}

/* Rows must follow the order of the offsets, as CheckFields walks them once. The reserved members
   are listed because they fill what would otherwise be padding: reserved2 runs from 402 to 408,
   where the 8-byte raw_buffer begins. */
static const Field handle_fields[] = {
    FIELD(TIFF, name, 0, 8),
    FIELD(TIFF, fd, 8, 2),
    FIELD(TIFF, mode, 10, 2),
    FIELD(TIFF, host_fill_order, 12, 1),
    FIELD(TIFF, codec_byte, 13, 1),
    FIELD(TIFF, flags, 14, 2),
    FIELD(TIFF, dir_offset, 16, 4),
    FIELD(TIFF, next_dir_offset, 20, 4),
    FIELD(TIFF, dir, 24, 248),
    FIELD(TIFF, header, 272, 8),
    FIELD(TIFF, type_shift, 280, 12),
    FIELD(TIFF, type_mask, 292, 24),
    FIELD(TIFF, row, 316, 4),
    FIELD(TIFF, current_strip, 320, 2),
    FIELD(TIFF, reserved1, 322, 2),
    FIELD(TIFF, current_offset, 324, 4),
    FIELD(TIFF, pre_decode, 328, 8),
    FIELD(TIFF, decode_row, 336, 8),
    FIELD(TIFF, pre_encode, 344, 8),
    FIELD(TIFF, encode_row, 352, 8),
    FIELD(TIFF, post_encode, 360, 8),
    FIELD(TIFF, codec_close, 368, 8),
    FIELD(TIFF, seek, 376, 8),
    FIELD(TIFF, cleanup, 384, 8),
    FIELD(TIFF, codec_state, 392, 8),
    FIELD(TIFF, scanline_size, 400, 2),
    FIELD(TIFF, reserved2, 402, 6),
    FIELD(TIFF, raw_buffer, 408, 8),
    FIELD(TIFF, raw_buffer_size, 416, 4),
    FIELD(TIFF, reserved3, 420, 4),
    FIELD(TIFF, raw_cursor, 424, 8),
    FIELD(TIFF, raw_count, 432, 4),
    FIELD(TIFF, reserved4, 436, 4),
};

/* Where the handle's private part begins: the library appends to it freely,
 * so sizeof(TIFF) is not pinned, only this boundary. */
#define HANDLE_PRIVATE_OFFSET 440

/* The rows end at 240 + 8 = 248, which is also the width given for dir in the handle table. A
   directory that grows therefore moves the handle fields behind it, and both tables have to change
   together. */
static const Field directory_fields[] = {
    FIELD(TIFFDirectory, subfile_type, 0, 2),
    FIELD(TIFFDirectory, image_width, 2, 2),
    FIELD(TIFFDirectory, image_length, 4, 2),
    FIELD(TIFFDirectory, bits_per_sample, 6, 2),
    FIELD(TIFFDirectory, compression, 8, 2),
    FIELD(TIFFDirectory, photometric, 10, 2),
    FIELD(TIFFDirectory, threshholding, 12, 2),
    FIELD(TIFFDirectory, fill_order, 14, 2),
    FIELD(TIFFDirectory, orientation, 16, 2),
    FIELD(TIFFDirectory, samples_per_pixel, 18, 2),
    FIELD(TIFFDirectory, predictor, 20, 2),
    FIELD(TIFFDirectory, reserved1, 22, 2),
    FIELD(TIFFDirectory, rows_per_strip, 24, 4),
    FIELD(TIFFDirectory, min_sample_value, 28, 4),
    FIELD(TIFFDirectory, max_sample_value, 32, 4),
    FIELD(TIFFDirectory, x_resolution, 36, 4),
    FIELD(TIFFDirectory, y_resolution, 40, 4),
    FIELD(TIFFDirectory, resolution_unit, 44, 2),
    FIELD(TIFFDirectory, planar_config, 46, 2),
    FIELD(TIFFDirectory, x_position, 48, 4),
    FIELD(TIFFDirectory, y_position, 52, 4),
    FIELD(TIFFDirectory, group3_options, 56, 4),
    FIELD(TIFFDirectory, group4_options, 60, 4),
    FIELD(TIFFDirectory, page_number, 64, 4),
    FIELD(TIFFDirectory, gray_response_unit, 68, 2),
    FIELD(TIFFDirectory, color_response_unit, 70, 2),
    FIELD(TIFFDirectory, matteing, 72, 2),
    FIELD(TIFFDirectory, clean_fax_data, 74, 2),
    FIELD(TIFFDirectory, consecutive_bad_fax_lines, 76, 2),
    FIELD(TIFFDirectory, reserved2, 78, 2),
    FIELD(TIFFDirectory, bad_fax_lines, 80, 4),
    FIELD(TIFFDirectory, reserved3, 84, 4),
    FIELD(TIFFDirectory, gray_response_curve, 88, 8),
    FIELD(TIFFDirectory, color_response_curve, 96, 24),
    FIELD(TIFFDirectory, color_map, 120, 24),
    FIELD(TIFFDirectory, document_name, 144, 8),
    FIELD(TIFFDirectory, artist, 152, 8),
    FIELD(TIFFDirectory, date_time, 160, 8),
    FIELD(TIFFDirectory, host_computer, 168, 8),
    FIELD(TIFFDirectory, image_description, 176, 8),
    FIELD(TIFFDirectory, make, 184, 8),
    FIELD(TIFFDirectory, model, 192, 8),
    FIELD(TIFFDirectory, software, 200, 8),
    FIELD(TIFFDirectory, page_name, 208, 8),
    FIELD(TIFFDirectory, fields_set, 216, 8),
    FIELD(TIFFDirectory, strips_per_image, 224, 4),
    FIELD(TIFFDirectory, strip_count, 228, 4),
    FIELD(TIFFDirectory, strip_offsets, 232, 8),
    FIELD(TIFFDirectory, strip_byte_counts, 240, 8),
};

/* The two on-disk records: their offsets are those of the file format. */
static const Field header_fields[] = {
    FIELD(TIFFHeader, magic, 0, 2),
    FIELD(TIFFHeader, version, 2, 2),
    FIELD(TIFFHeader, first_dir_offset, 4, 4),
};

/* The widths 2 + 2 + 4 + 4 give 12. CheckSize pins the same total, so entries in an array lie 12
   bytes apart. */
static const Field entry_fields[] = {
    FIELD(TIFFDirEntry, tag, 0, 2),
    FIELD(TIFFDirEntry, type, 2, 2),
    FIELD(TIFFDirEntry, count, 4, 4),
    FIELD(TIFFDirEntry, offset, 8, 4),
};

/* Needs a true array. On a Field pointer it would give 8 / 40 = 0 on LP64. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* Finds padding behind the last field, which CheckFields cannot see: the fields could end at 248
   while the compiler rounds the record up to 256. */
static void CheckSize(const char *record, size_t size, size_t expected) {
    char what[120];
    sprintf(what, "sizeof(%s) is %u, expected %u", record, (unsigned)size, (unsigned)expected);
    Expect(size == expected, what);
}

/* Signedness is part of a width: -1 stored in a signed field reads back
 * negative, in an unsigned one it does not. */
static void CheckSignedness(void) {
    /* Both records stay uninitialised apart from the fields assigned below, so a check added here
       must store to its field before reading it. */
    TIFF t;
    TIFFDirectory d;
    t.fd = -1;
    t.mode = -1;
    t.row = -1;
    t.raw_count = -1;
    t.scanline_size = -1;
    t.type_shift[0] = -1;
    Expect(t.fd < 0 && t.mode < 0 && t.row < 0 && t.raw_count < 0 && t.scanline_size < 0 &&
               t.type_shift[0] < 0,
           "a signed handle field is unsigned");
    /* The cast turns -1 into the type's largest value, 65535 for 16 bits. A signed field of the
       same width would usually read that back as -1 and fail the comparison with 0. */
    t.flags = (uint16_t)-1;
    t.current_strip = (uint16_t)-1;
    t.dir_offset = (uint32_t)-1;
    t.type_mask[0] = (uint32_t)-1;
    t.raw_buffer_size = (uint32_t)-1;
    t.host_fill_order = (uint8_t)-1;
    Expect(t.flags > 0 && t.current_strip > 0 && t.dir_offset > 0 && t.type_mask[0] > 0 &&
               t.raw_buffer_size > 0 && t.host_fill_order > 0,
           "an unsigned handle field is signed");
    d.image_width = (uint16_t)-1;
    d.rows_per_strip = (uint32_t)-1;
    /* One half is exact in binary floating point, so == is reliable here. An integer field would
       keep 0 instead. */
    d.x_resolution = 0.5f;
    Expect(d.image_width > 0 && d.rows_per_strip > 0 && d.x_resolution == 0.5f,
           "a directory field has the wrong kind");
}

/* The three numbers and the string a host may print must say the same. */
static void CheckVersion(void) {
    char expected[40];
    sprintf(expected, "%d.%d.%d", PAVROT_VERSION_MAJOR, PAVROT_VERSION_MINOR, PAVROT_VERSION_PATCH);
    Expect(strcmp(expected, PAVROT_VERSION_STRING) == 0,
           "PAVROT_VERSION_STRING differs from the major, minor and patch numbers");
    /* Two decimal digits are kept for minor and for patch: 1.2.3 would be 10203. Either one
       reaching 100 would run into the number above it. */
    Expect(PAVROT_VERSION_NUMBER ==
               PAVROT_VERSION_MAJOR * 10000 + PAVROT_VERSION_MINOR * 100 + PAVROT_VERSION_PATCH,
           "PAVROT_VERSION_NUMBER differs from the major, minor and patch numbers");
}

int main(void) {
    /* Must come before the checks, whose offsets assume 8-byte pointers. Testing long as well
       skips 64-bit Windows, where long has 4 bytes. */
    if (sizeof(void *) != 8 || sizeof(long) != 8) {
        printf("layout: the offsets are pinned for the LP64 data model only\n");
        return kSkipped;
    }
    CheckFields("TIFF", handle_fields, COUNT(handle_fields), HANDLE_PRIVATE_OFFSET);
    /* CheckFields proves that the listed fields end at 440. This adds that the next member really
       starts there, with no public field left out of the table between them. */
    Expect(offsetof(TIFF, dir_history) == HANDLE_PRIVATE_OFFSET,
           "the handle's private part does not begin at offset 440");
    CheckFields("TIFFDirectory", directory_fields, COUNT(directory_fields), 248);
    CheckSize("TIFFDirectory", sizeof(TIFFDirectory), 248);
    CheckFields("TIFFHeader", header_fields, COUNT(header_fields), 8);
    CheckSize("TIFFHeader", sizeof(TIFFHeader), 8);
    CheckFields("TIFFDirEntry", entry_fields, COUNT(entry_fields), 12);
    CheckSize("TIFFDirEntry", sizeof(TIFFDirEntry), 12);
    CheckSignedness();
    CheckVersion();
    if (failures == 0) printf("layout: every public field at its LP64 offset\n");
    /* Mismatches of any number give 1, so the count itself cannot wrap round to a passing status. */
    return failures == 0 ? 0 : 1;
}
