/* host.c - a C host of the installed library: reads every directory of a file and checks its rows.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pavrot.h>

/* usage: host FILE REF0 [REF1 ...]: REFn holds directory n's rows, one
 * plane after another. */
int main(int argc, char **argv) {
    TIFF *tif;
    int dir = 0, failures = 0;
    if (argc < 3) {
        fprintf(stderr, "usage: host FILE REF0 [REF1 ...]\n");
        return 2;
    }
    tif = TIFFOpen(argv[1], "r");
    if (tif == NULL) {
        fprintf(stderr, "host: %s does not open\n", argv[1]);
        return 1;
    }
    /* TIFFOpen has already loaded the first directory, so the body runs once before
       TIFFReadDirectory is asked to advance. */
    do {
        FILE *ref;
        uint8_t *row, *want;
        long rows = 0;
        /* Planar configuration 2 keeps each sample in its own plane, so 3 samples per pixel mean 3
           passes over the rows; otherwise a single pass with p at 0 covers them. */
        uint16_t planes = tif->dir.planar_config == 2 ? tif->dir.samples_per_pixel : 1, p, r;
        /* Directory n is matched with argv[n + 2]: with argc 4, directories 0 and 1 have
           references and directory 2 stops here. */
        if (dir + 2 >= argc) {
            fprintf(stderr, "host: directory %d has no reference\n", dir);
            failures++;
            break;
        }
        ref = fopen(argv[dir + 2], "rb");
        /* Allocated anew per directory, since the scanline size may differ between them. */
        row = malloc((size_t)tif->scanline_size);
        want = malloc((size_t)tif->scanline_size);
        if (ref == NULL || row == NULL || want == NULL) return 1;
        for (p = 0; p < planes; p++)
            for (r = 0; r < tif->dir.image_length; r++, rows++)
                if (TIFFReadScanline(tif, row, r, p) != 1 ||
                    fread(want, 1, (size_t)tif->scanline_size, ref) != (size_t)tif->scanline_size ||
                    memcmp(row, want, (size_t)tif->scanline_size) != 0) {
                    fprintf(stderr, "host: directory %d, row %u of plane %u differs\n", dir, r, p);
                    failures++;
                }
        fclose(ref);
        free(row);
        free(want);
        printf("host: directory %d: %ld rows as the reference\n", dir, rows);
        dir++;
    } while (TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    /* Catches surplus references: 2 directories with argc 5 compare 2 against 3. */
    if (dir != argc - 2) {
        fprintf(stderr, "host: %d directories, %d references\n", dir, argc - 2);
        failures++;
    }
    return failures == 0 ? 0 : 1;
}
