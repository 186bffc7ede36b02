/* tif_differencing.h - horizontal differencing (Predictor 2) of 8-, 16-,
 * 32- and 64-bit samples and floating-point differencing (Predictor 3) of
 * 16-, 24-, 32- and 64-bit samples, shared by every codec that offers them
 * (internal). */
#ifndef TIF_DIFFERENCING_H
#define TIF_DIFFERENCING_H

#include "pavrot.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of differencing a codec keeps for its directory. */
#define DIFFERENCING_NONE 0
#define DIFFERENCING_8BIT 2
#define DIFFERENCING_16BIT 4
#define DIFFERENCING_32BIT 6
#define DIFFERENCING_64BIT 8
/* Floating-point differencing: this plus the bytes of one sample (2, 3, 4
 * or 8).  Its rows are bytes regrouped by significance, most significant
 * first, then differenced byte by byte: they come out in host order in a
 * file of either byte order. */
#define DIFFERENCING_FLOAT 16

/* From the directory's Predictor, BitsPerSample, PlanarConfiguration and
 * SamplesPerPixel: the kind of differencing and the stride in samples
 * between a sample and the one it is differenced against (none and 1
 * without a Predictor).  Returns 1, or 0 after reporting a Predictor value
 * or sample width that cannot be used (the kind is then none; the stride
 * may already be set). */
int16_t SelectDifferencing(TIFF *tif, uint8_t *differencing, uint16_t *stride);

/* Undo (after decoding) or apply (before encoding) differencing in place on
 * count samples of one row, each against the sample stride places before
 * it.  A row of no more samples than the stride is left as it is.  16-bit
 * samples are in host order and need not be aligned. */
void UndoDifferencing8(uint8_t *buf, int16_t count, uint16_t stride);
void UndoDifferencing16(uint16_t *buf, int16_t count, uint16_t stride);
void ApplyDifferencing8(uint8_t *buf, int16_t count, uint16_t stride);
void ApplyDifferencing16(uint16_t *buf, int16_t count, uint16_t stride);

/* The same over count bytes holding consecutive rows of row_bytes bytes
 * each (the last may be short; a row_bytes of 0 or less takes the bytes as
 * one row), for the given integer kind; DIFFERENCING_NONE and the
 * floating-point kinds (see FinishDecodedRows) leave them alone. */
void UndoRowDifferencing(uint8_t differencing, uint16_t stride, uint8_t *buf, int32_t count,
                         int32_t row_bytes);
void ApplyRowDifferencing(uint8_t differencing, uint16_t stride, uint8_t *buf, int32_t count,
                          int32_t row_bytes);

/* What a codec does with the n bytes of rows it has just decoded into buf:
 * samples of the other byte order put into host order, then differencing
 * undone (floating-point rows are not swapped: they are in host order once
 * undone).  And before encoding n bytes: differencing applied to host
 * values, then the file's order.  1, or 0 reported under the codec's name
 * operation (no memory to regroup a floating-point row). */
int16_t FinishDecodedRows(TIFF *tif, const char *operation, uint8_t differencing, uint16_t stride,
                          uint8_t *buf, uint32_t n);
int16_t PrepareRowsToEncode(TIFF *tif, const char *operation, uint8_t differencing, uint16_t stride,
                            uint8_t *buf, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* TIF_DIFFERENCING_H */
