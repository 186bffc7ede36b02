/* layout.c - pins the order and widths of the handle and directory fields that hosts read. */
#include <stddef.h>
#include <stdio.h>

#include "pavrot.h"

static int failures = 0;

static void Expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "layout: %s\n", what);
        failures++;
    }
}

/* Each field in declaration order: its offset must lie beyond the previous
 * one's, and its size (and, for integers, its signedness) must be as given. */
typedef struct {
    const char *name;
    size_t offset;
    size_t size;
    size_t expected_size;
} Field;

static void CheckOrder(const char *record, const Field *fields, size_t count) {
    size_t i;
    char what[160];
    for (i = 0; i < count; i++) {
        sprintf(what, "%s.%s is %u bytes, expected %u", record, fields[i].name,
                (unsigned)fields[i].size, (unsigned)fields[i].expected_size);
        Expect(fields[i].size == fields[i].expected_size, what);
        if (i > 0) {
            sprintf(what, "%s.%s does not follow %s", record, fields[i].name, fields[i - 1].name);
            Expect(fields[i].offset >= fields[i - 1].offset + fields[i - 1].size, what);
        }
    }
}

#define FIELD(type, member, bytes)                                                                 \
    { #member, offsetof(type, member), sizeof(((type *)0)->member), bytes }

#define PTR sizeof(void *)
#define FN sizeof(void (*)(void))

static const Field handle_fields[] = {
    FIELD(TIFF, name, PTR),
    FIELD(TIFF, fd, 2),
    FIELD(TIFF, mode, 2),
    FIELD(TIFF, host_fill_order, 1),
    FIELD(TIFF, codec_byte, 1),
    FIELD(TIFF, flags, 2),
    FIELD(TIFF, dir_offset, 4),
    FIELD(TIFF, next_dir_offset, 4),
    FIELD(TIFF, dir, sizeof(TIFFDirectory)),
    FIELD(TIFF, header, 8),
    FIELD(TIFF, type_shift, 12),
    FIELD(TIFF, type_mask, 24),
    FIELD(TIFF, row, 4),
    FIELD(TIFF, current_strip, 2),
    FIELD(TIFF, current_offset, 4),
    FIELD(TIFF, pre_decode, FN),
    FIELD(TIFF, decode_row, FN),
    FIELD(TIFF, pre_encode, FN),
    FIELD(TIFF, encode_row, FN),
    FIELD(TIFF, post_encode, FN),
    FIELD(TIFF, codec_close, FN),
    FIELD(TIFF, seek, FN),
    FIELD(TIFF, cleanup, FN),
    FIELD(TIFF, codec_state, PTR),
    FIELD(TIFF, scanline_size, 2),
    FIELD(TIFF, raw_buffer, PTR),
    FIELD(TIFF, raw_buffer_size, 4),
    FIELD(TIFF, raw_cursor, PTR),
    FIELD(TIFF, raw_count, 4),
};

static const Field directory_fields[] = {
    FIELD(TIFFDirectory, subfile_type, 2),
    FIELD(TIFFDirectory, image_width, 2),
    FIELD(TIFFDirectory, image_length, 2),
    FIELD(TIFFDirectory, bits_per_sample, 2),
    FIELD(TIFFDirectory, compression, 2),
    FIELD(TIFFDirectory, photometric, 2),
    FIELD(TIFFDirectory, threshholding, 2),
    FIELD(TIFFDirectory, fill_order, 2),
    FIELD(TIFFDirectory, orientation, 2),
    FIELD(TIFFDirectory, samples_per_pixel, 2),
    FIELD(TIFFDirectory, predictor, 2),
    FIELD(TIFFDirectory, rows_per_strip, 4),
    FIELD(TIFFDirectory, min_sample_value, 4),
    FIELD(TIFFDirectory, max_sample_value, 4),
    FIELD(TIFFDirectory, x_resolution, 4),
    FIELD(TIFFDirectory, y_resolution, 4),
    FIELD(TIFFDirectory, resolution_unit, 2),
    FIELD(TIFFDirectory, planar_config, 2),
    FIELD(TIFFDirectory, x_position, 4),
    FIELD(TIFFDirectory, y_position, 4),
    FIELD(TIFFDirectory, group3_options, 4),
    FIELD(TIFFDirectory, group4_options, 4),
    FIELD(TIFFDirectory, page_number, 4),
    FIELD(TIFFDirectory, gray_response_unit, 2),
    FIELD(TIFFDirectory, color_response_unit, 2),
    FIELD(TIFFDirectory, matteing, 2),
    FIELD(TIFFDirectory, clean_fax_data, 2),
    FIELD(TIFFDirectory, consecutive_bad_fax_lines, 2),
    FIELD(TIFFDirectory, bad_fax_lines, 4),
    FIELD(TIFFDirectory, gray_response_curve, PTR),
    FIELD(TIFFDirectory, color_response_curve, 3 * PTR),
    FIELD(TIFFDirectory, color_map, 3 * PTR),
    FIELD(TIFFDirectory, document_name, PTR),
    FIELD(TIFFDirectory, artist, PTR),
    FIELD(TIFFDirectory, date_time, PTR),
    FIELD(TIFFDirectory, host_computer, PTR),
    FIELD(TIFFDirectory, image_description, PTR),
    FIELD(TIFFDirectory, make, PTR),
    FIELD(TIFFDirectory, model, PTR),
    FIELD(TIFFDirectory, software, PTR),
    FIELD(TIFFDirectory, page_name, PTR),
    FIELD(TIFFDirectory, fields_set, 8),
    FIELD(TIFFDirectory, strips_per_image, 4),
    FIELD(TIFFDirectory, strip_count, 4),
    FIELD(TIFFDirectory, strip_offsets, PTR),
    FIELD(TIFFDirectory, strip_byte_counts, PTR),
};

static const Field header_fields[] = {
    FIELD(TIFFHeader, magic, 2),
    FIELD(TIFFHeader, version, 2),
    FIELD(TIFFHeader, first_dir_offset, 4),
};

static const Field entry_fields[] = {
    FIELD(TIFFDirEntry, tag, 2),
    FIELD(TIFFDirEntry, type, 2),
    FIELD(TIFFDirEntry, count, 4),
    FIELD(TIFFDirEntry, offset, 4),
};

/* Signedness is part of a width: -1 stored in a signed field reads back
 * negative, in an unsigned one it does not. */
static void CheckSignedness(void) {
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
    d.x_resolution = 0.5f;
    Expect(d.image_width > 0 && d.rows_per_strip > 0 && d.x_resolution == 0.5f,
           "a directory field has the wrong kind");
}

int main(void) {
    CheckOrder("TIFF", handle_fields, sizeof handle_fields / sizeof handle_fields[0]);
    CheckOrder("TIFFDirectory", directory_fields,
               sizeof directory_fields / sizeof directory_fields[0]);
    CheckOrder("TIFFHeader", header_fields, sizeof header_fields / sizeof header_fields[0]);
    CheckOrder("TIFFDirEntry", entry_fields, sizeof entry_fields / sizeof entry_fields[0]);
    Expect(sizeof(TIFFHeader) == 8, "the header is not 8 bytes");
    Expect(sizeof(TIFFDirEntry) == 12, "a directory entry is not 12 bytes");
    Expect(offsetof(TIFFHeader, magic) == 0 && offsetof(TIFFHeader, first_dir_offset) == 4,
           "the header fields are not at their file offsets");
    CheckSignedness();
    if (failures == 0) printf("layout: all fields in order\n");
    return failures == 0 ? 0 : 1;
}
