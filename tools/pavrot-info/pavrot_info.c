/* pavrot_info.c - example host: prints every directory's geometry and a
 * checksum of its decoded rows, with the library's messages on stderr. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "pavrot.h"
#include "tif_libframe.h"

static void print_report(void *context, int is_warning, const char *module, const char *message) {
    (void)context;
    /* Keep the messages in step with the listing when both go to a terminal
     * or the same file. */
    fflush(stdout);
    fprintf(stderr, "%s: %s%s%s\n", is_warning ? "warning" : "error", module ? module : "",
            module ? ": " : "", message);
}

/* FNV-1a over the rows, so two runs (or two readers) can be compared. */
static uint32_t fnv1a(uint32_t hash, const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; i++)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

static int dump_directory(TIFF *tif, int index) {
    const TIFFDirectory *d = &tif->dir;
    printf("directory %d at offset %lu\n", index, (unsigned long)tif->dir_offset);
    printf("  width %u, length %u, bits per sample %u, samples per pixel %u\n", d->image_width,
           d->image_length, d->bits_per_sample, d->samples_per_pixel);
    printf(
        "  compression %u, photometric %u, planar configuration %u, predictor %u, fill order %u\n",
        d->compression, d->photometric, d->planar_config, d->predictor, d->fill_order);
    printf("  rows per strip %lu, strips %lu, scanline size %d\n", (unsigned long)d->rows_per_strip,
           (unsigned long)d->strip_count, tif->scanline_size);

    int planes = d->planar_config == 2 ? d->samples_per_pixel : 1;
    size_t row_bytes = tif->scanline_size > 0 ? (size_t)tif->scanline_size : 1;
    uint8_t *row = malloc(row_bytes);
    if (!row) return 0;
    uint32_t hash = 2166136261u;
    long rows_read = 0;
    int ok = 1;
    for (int plane = 0; plane < planes && ok; plane++) {
        for (unsigned r = 0; r < d->image_length; r++) {
            if (TIFFReadScanline(tif, row, (uint16_t)r, (uint16_t)plane) != 1) {
                printf("  row %u of plane %d could not be read\n", r, plane);
                ok = 0;
                break;
            }
            hash = fnv1a(hash, row, (size_t)tif->scanline_size);
            rows_read++;
        }
    }
    free(row);
    printf("  rows read %ld, checksum %08lx\n", rows_read, (unsigned long)hash);
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s file.tif\n", argv[0]);
        return 2;
    }
    SetReportObserver(print_report, NULL);
    TIFF *tif = TIFFOpen(argv[1], "r");
    if (!tif) return 1;
    int ok = 1, index = 0;
    do {
        ok &= dump_directory(tif, index++);
    } while (TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    return ok ? 0 : 1;
}
