/* tif_differencing.h - horizontal differencing (Predictor 2) of 8- and
 * 16-bit samples, shared by every codec that offers it (internal). */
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

/* From the directory's Predictor, BitsPerSample, PlanarConfiguration and
 * SamplesPerPixel: the kind of differencing and the stride in samples
 * between a sample and the one it is differenced against.  Returns 1, or 0
 * after reporting a Predictor value or sample width that cannot be used
 * (the stride may then already be set; the kind is left alone). */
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
 * one row), for the given kind; DIFFERENCING_NONE leaves them alone. */
void UndoRowDifferencing(uint8_t differencing, uint16_t stride, uint8_t *buf, int32_t count,
                         int32_t row_bytes);
void ApplyRowDifferencing(uint8_t differencing, uint16_t stride, uint8_t *buf, int32_t count,
                          int32_t row_bytes);

#ifdef __cplusplus
}
#endif

#endif /* TIF_DIFFERENCING_H */
