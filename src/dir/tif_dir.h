/* tif_dir.h - setting and getting fields by tag, and the default directory
 * (internal).  Setting Compression installs a codec, so this sits above the
 * codecs; the record itself is tif_record.h. */
#ifndef TIF_DIR_H
#define TIF_DIR_H

#include "pavrot_ops.h"
#include "tif_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_dir.cpp; TIFFSetField and TIFFGetField are declared in pavrot_ops.h.
 * Values by tag: 16-bit values are passed as int, 32-bit ones as uint32_t,
 * rationals as double, strings and arrays as pointers.  The tag is taken
 * as unsigned, the type a 16-bit tag number arrives as through "..."; a
 * number beyond 16 bits names no field. */
int16_t DefaultDirectory(TIFF *tif);

#ifdef __cplusplus
}
#endif

#endif /* TIF_DIR_H */
