/* tif_seams.h - where the platform layer lets the tests' memory files and faults in (internal to
 * the platform layer). */
#ifndef TIF_SEAMS_H
#define TIF_SEAMS_H

#include <stdint.h>

#include "tif_libframe.h"

/* The platform layer is built twice: once for the libraries that ship,
 * where these points are constants and the compiler drops them, and once
 * for the archive the tests, benchmarks and fuzz targets link, where they
 * call into tif_seams.cpp.  So a shipped library neither counts faults on
 * each transfer nor searches a table of memory files on each open. */

/* Dropped: the write puts nothing and reports success (the writer died
 * before it); Torn: it puts the first half and reports success. */
enum class SeamFault { None, Error, Short, Torn, Dropped };
enum class SeamOp { Read, Write, Seek, Sync };

#ifdef PAVROT_TEST_SEAMS
inline constexpr bool kTestSeams = true;
#else
inline constexpr bool kTestSeams = false;
#endif

/* tif_seams.cpp.  Called only under `if constexpr (kTestSeams)`, so that
 * the shipped build neither calls nor needs them. */
bool SeamHeapFaultDue();
SeamFault SeamTakeFileFault(SeamOp op);
/* The trace of SetFileTrace: whether one is installed, and one event. */
bool SeamTracing();
void SeamTrace(FileEvent event, int64_t offset, int32_t count);
/* True when the name is a memory file's, with its new handle (or -1) in fd. */
bool SeamOpen(const char *name, int16_t mode, int16_t *fd);
/* True when fd is an open memory handle, with the call's result in result. */
bool SeamRead(int16_t fd, void *buf, uint16_t count, int32_t *result);
bool SeamWrite(int16_t fd, const void *buf, uint16_t count, int32_t *result);
bool SeamSeek(int16_t fd, int64_t offset, int whence, int64_t *result);
bool SeamClose(int16_t fd, int16_t *result);

#endif /* TIF_SEAMS_H */
