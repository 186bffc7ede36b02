/* writer.c - a C host that writes a file through pavrot_ops.h, then reads it back. */
#include <stdio.h>
#include <string.h>

#include <pavrot.h>
#include <pavrot_ops.h>

enum { kWidth = 40, kLength = 30 };

/* Filled by the two observers below and read at the end of main, where the refused read is checked
   against both the text and the category. */
static char last_error[256];
static PavrotError last_code = PAVROT_ERROR_NONE;

static void Observe(void *context, int is_warning, const char *module, const char *message) {
    (void)context;
    (void)module;
    /* Copying keeps the text after the callback returns, cut to 255 characters and always
       terminated. Warnings are skipped so they can't overwrite the last error. */
    if (!is_warning) snprintf(last_error, sizeof last_error, "%s", message);
}

static void ObserveCode(void *context, int is_warning, PavrotError code, const char *module,
                        const char *message) {
    (void)context;
    (void)module;
    (void)message;
    if (!is_warning) last_code = code;
}

/* The sum wraps modulo 256 through the cast: row 29, x 39 gives 203 + 117 + 1 = 321, stored as 65.
   The read loop calls this again instead of keeping a copy of the image. */
static uint8_t Sample(int row, int x) {
    return (uint8_t)(row * 7 + x * 3 + (x * row) % 5);
}

int main(int argc, char **argv) {
    TIFF *tif;
    uint8_t row[kWidth];
    int r, x, failures = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: writer OUT.tif\n");
        return 2;
    }
    /* Taken before the first open, so the count after both closes can be compared with it. */
    int32_t blocks_before = FarBlocksInUse();
    SetReportObserver(Observe, NULL);
    SetReportCodeObserver(ObserveCode, NULL);
    tif = TIFFOpen(argv[1], "w");
    if (tif == NULL) return 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    /* 30 rows at 8 per strip make three full strips and a last one of 6 rows. */
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, (uint32_t)8);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, 2);
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "written by the installed library");
    for (r = 0; r < kLength; r++) {
        for (x = 0; x < kWidth; x++)
            row[x] = Sample(r, x);
        if (TIFFWriteScanline(tif, row, (uint16_t)r, 0) != 1) failures++;
    }
    /* The flush result is checked here because the close below reports nothing to this code. */
    if (TIFFFlush(tif) != 1) failures++;
    TIFFClose(tif);

    tif = TIFFOpen(argv[1], "r");
    if (tif == NULL) return 1;
    {
        /* The string is compared while the handle is still open. */
        char *description = NULL;
        uint16_t compression = 0;
        if (!TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) || description == NULL ||
            strcmp(description, "written by the installed library") != 0)
            failures++;
        if (!TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression) || compression != COMPRESSION_LZW)
            failures++;
        if (strcmp(FieldNameOf(TIFFTAG_PREDICTOR), "Predictor") != 0) failures++;
    }
    for (r = 0; r < kLength; r++) {
        if (TIFFReadScanline(tif, row, (uint16_t)r, 0) != 1) failures++;
        for (x = 0; x < kWidth; x++)
            if (row[x] != Sample(r, x)) failures++;
    }
    /* A failure comes back with the library's reason through the observer,
     * and its category through the second observer and the handle. */
    if (TIFFReadScanline(tif, row, kLength, 0) != -1 ||
        strstr(last_error, "Row out of range") == NULL || last_code != PAVROT_ERROR_CALL ||
        TIFFLastError(tif) != PAVROT_ERROR_CALL)
        failures++;
    TIFFClose(tif);
    /* Every block the handles took is back. */
    if (FarBlocksInUse() != blocks_before) failures++;
    printf("writer: %dx%d LZW image written and read back, %d failures\n", kWidth, kLength,
           failures);
    /* Failures are folded into 0 or 1 because an exit status may keep only the low 8 bits, and 256
       mismatched samples would then look like success. */
    return failures == 0 ? 0 : 1;
}
