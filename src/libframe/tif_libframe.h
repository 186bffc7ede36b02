/* tif_libframe.h - platform layer: far heap, file services, reporters,
 * byte and bit order, and the test seams (internal). */
#ifndef TIF_LIBFRAME_H
#define TIF_LIBFRAME_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "pavrot_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TIF_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define TIF_PRINTF(f, a)
#endif

/* ---- Far heap: 16-bit sizes; requests above FAR_HEAP_MAX fail. ---- */
#define FAR_HEAP_MAX PAVROT_MAX_BLOCK_BYTES

/* tif_compat.cpp */
void *FarAlloc(uint16_t size);                /* null on failure; size 0 gives a valid block */
void *FarRealloc(void *block, uint16_t size); /* null on failure, block kept */
void FarFree(void *block);                    /* null is ignored */
/* FarBlocksInUse, the count of blocks not yet freed, is in pavrot_ops.h. */
/* The most bytes the far heap's blocks took at once since the last reset
 * (whole process; tests and benchmarks measure a handle's memory with it). */
int64_t FarPeakBytes(void);
void FarResetPeakBytes(void);

static inline void FarFill(void *dst, int value, uint16_t count) {
    memset(dst, value, count);
}
static inline void FarCopy(void *dst, const void *src, uint16_t count) {
    memmove(dst, src, count);
}
static inline uint16_t FarStrLen(const char *s) {
    return (uint16_t)strlen(s);
}
static inline void FarStrCopy(char *dst, const char *src) {
    strcpy(dst, src);
}

/* ---- File services (16-bit handles; a negative handle is no file). ---- */
#define OPEN_ACCESS_MASK 0x00FF
#define OPEN_CREATE 0x0100
#define OPEN_TRUNCATE 0x0200

/* tif_compat.cpp */
int16_t OpenFileByName(const char *name, int16_t mode); /* handle, or negative */
/* Only the low 16 bits of count reach the kernel: 65536 bytes or more fail. */
int32_t ReadFileBytes(int16_t fd, void *buf, int32_t count);        /* count, or 0 */
int32_t WriteFileBytes(int16_t fd, const void *buf, int32_t count); /* count, or -1 */
/* Positions are 64-bit: files past 2 and 4 GB are reached like any other. */
int64_t SeekFile(int16_t fd, int64_t offset, int16_t origin); /* new position, or -1 */
int16_t CloseFile(int16_t fd);                                /* 1, or -1 */
int64_t GetFileSize(int16_t fd);                              /* size; the position is kept */
/* As OpenFileByName; *created (when not null) tells whether this call made
 * the file, which then has a name in its folder that may not be on the disk
 * yet. */
int16_t OpenFileCreating(const char *name, int16_t mode, int16_t *created);
/* Puts the file's bytes, and what the file system needs to find them, on
 * the disk: 1, or -1. */
int16_t SyncFile(int16_t fd);
/* The same for the folder that holds the file called name, so that a name
 * just created survives a crash: 1, or -1. */
int16_t SyncFolderOf(const char *name);
/* Handles on a host's source (TIFFOpenSource): the same transfers, seeks
 * and syncs, through the source's callbacks.  Their handles lie at
 * SOURCE_HANDLE_BASE and above, below the memory files'. */
#define SOURCE_HANDLE_BASE 0x7B00
/* A handle on the source for mode (its OPEN_TRUNCATE starts it empty), or
 * -1 when the size callback fails, and -2 when every handle is taken. */
int16_t OpenSourceHandle(const PavrotSource *source, int16_t mode);
/* 1 with the handle's source in *source when fd is a source's handle, else 0. */
int16_t SourceOfHandle(int16_t fd, PavrotSource *source);
/* The category of the last read or seek that failed on this thread:
 * PAVROT_ERROR_DATA when a read came up short because the file ended
 * (a file cut short is damaged data), PAVROT_ERROR_IO when the system
 * failed it. */
PavrotError ReadFailureCode(void);

/* ---- Module frame (tif_compat.cpp) ---- */
/* The objects are built with hidden visibility; the definitions of the
 * module's exported entry points carry this mark. */
#if defined(__GNUC__)
#define PAVROT_EXPORT __attribute__((visibility("default")))
#else
#define PAVROT_EXPORT
#endif
int16_t LibMain(void);         /* load routine: sets up the local heap stand-in; 1 or 0 */
int16_t ModuleStartedUp(void); /* 1 from a successful LibMain until WEP */

/* ---- Reporters (tif_error.cpp, tif_warning.cpp) ---- */
/* Reports a failure: the handle it happened on (null for none) keeps its
 * category, which the observers receive with the message.  A report that
 * only says where a failure already reported on the handle led gives
 * SAME_AS_CAUSE, which keeps the category the cause set. */
void TIFFError(TIFF *tif, PavrotError code, const char *module, const char *fmt, ...)
    TIF_PRINTF(4, 5);
void TIFFWarning(const char *module, const char *fmt, ...) TIF_PRINTF(2, 3);
/* While set (nonzero), the calling thread's warnings are not delivered: a
 * handle a parallel read opens on a directory the host already read would
 * repeat that directory's warnings. */
void SetThreadWarningsOff(int off);
#define SAME_AS_CAUSE PAVROT_ERROR_NONE
/* The null contract of the operations (pavrot_ops.h): a null handle, or a
 * null buffer of a handle's call, is refused with a report and result. */
#define REFUSE_NULL_HANDLE(tif, result, operation)                                                 \
    do {                                                                                           \
        if ((tif) == NULL) FAIL_WITH(result, NULL, PAVROT_ERROR_CALL, operation, "Null handle");   \
    } while (0)
#define REFUSE_NULL_BUFFER(tif, buf, result, operation)                                            \
    do {                                                                                           \
        if ((buf) == NULL) FAIL_WITH(result, tif, PAVROT_ERROR_CALL, operation, "Null buffer");    \
    } while (0)
/* Makes code the calling thread's last failure without a handle: a handle
 * given up by a failed open passes its category on this way. */
void SetThreadLastError(PavrotError code);

/* Reports an error (handle, category, module, format, arguments) and
 * returns result from the calling function: every failure site reports
 * once, the same way. */
#define FAIL_WITH(result, ...)                                                                     \
    do {                                                                                           \
        TIFFError(__VA_ARGS__);                                                                    \
        return (result);                                                                           \
    } while (0)

/* The report observer (ReportObserver, SetReportObserver) is declared in
 * pavrot_ops.h: hosts, tools and tests install it the same way. */

/* ---- Fault seams (tif_seams.cpp) ----
 * Only the archive the tests, benchmarks and fuzz targets link has these and
 * the memory files below; the shipped libraries have neither.  They are
 * shared by every thread of the process, so the worker threads of a test
 * meet the faults it arms and open the memory files it makes. */
/* The n-th allocation or reallocation from now fails (1 = the next one);
 * 0 switches the seam off. */
void SetHeapFault(int32_t n);
/* Allocations still to come before the armed heap fault strikes; 0 once it
 * has struck, or when none is armed. */
int32_t HeapFaultPending(void);
typedef enum {
    FILE_FAULT_ERROR = 0,
    FILE_FAULT_SHORT = 1,
    FILE_FAULT_SHORT_WRITE = 2,
    FILE_FAULT_CRASH = 3,
    FILE_FAULT_TORN = 4,
    FILE_FAULT_SYNC = 5
} FileFaultKind;
/* The n-th read, write or seek from now fails (1 = the next one): an error,
 * or a transfer one byte short (a seek then fails as an error); 0 = off.
 * FILE_FAULT_SHORT_WRITE counts writes only and makes the n-th one short,
 * as a full disk would.
 * FILE_FAULT_CRASH counts writes only: from the n-th on, every write puts
 * nothing into the file and reports success, as if the process had died
 * there; reads and seeks go on, so the file can be looked at afterwards.
 * FILE_FAULT_TORN is the same, except that the n-th write puts down the
 * first half of its bytes, as a process killed inside the write can leave;
 * a write of 8 bytes or fewer goes down whole, as a sector's does.
 * FILE_FAULT_SYNC counts syncs only and makes the n-th one fail. */
void SetFileFault(int32_t n, FileFaultKind kind);
/* Operations still to come before the armed file fault strikes; 0 once it
 * has struck, or when none is armed. */
int32_t FileFaultPending(void);
/* What the file services did, in order, for tests that check the order of
 * writes and syncs: each write (the offset it starts at and its byte
 * count), each sync of a file and each sync of a folder (offset and count
 * 0).  A null trace stops tracing. */
typedef enum { FILE_EVENT_WRITE = 0, FILE_EVENT_SYNC = 1, FILE_EVENT_SYNC_FOLDER = 2 } FileEvent;
typedef void (*FileTrace)(void *context, FileEvent event, int64_t offset, int32_t count);
void SetFileTrace(FileTrace trace, void *context);
/* Switches every seam off: heap and file faults, a crash that has struck,
 * the trace. */
void ClearFaults(void);

/* ---- In-memory files (tif_seams.cpp) ---- */
/* A name made with MemFileCreate opens, through OpenFileByName, a file
 * held in memory instead of one on disk, so that fuzz
 * targets and tests run without the kernel; any other name is a disk file.
 * The fault seams apply to memory files as to disk files.  At most
 * MEM_FILE_MAX files and MEM_FILE_OPEN_MAX open handles exist at once; the
 * handles lie at MEM_FILE_HANDLE_BASE and above. */
#define MEM_FILE_MAX 8
#define MEM_FILE_OPEN_MAX 16
#define MEM_FILE_HANDLE_BASE 0x7F00
/* Makes (or replaces) the file with a copy of size bytes (bytes may be
 * null when size is 0).  1, or 0 when the table is full or memory short.
 * A file keeps only the ranges written to it: what lies between them, and
 * past them up to a size set by MemFileSetSize, reads as zeros, as a
 * sparse file's holes do, so positions past 4 GB take no memory until
 * written. */
int16_t MemFileCreate(const char *name, const void *bytes, uint32_t size);
/* The file's current bytes (zeros in its holes) and size, valid until the
 * file next changes; null when there is no such file or it is larger than
 * 2^30 bytes (read those with MemFileRead). */
const uint8_t *MemFileContents(const char *name, uint32_t *size);
/* The file's size, or -1 when there is no such file. */
int64_t MemFileSize(const char *name);
/* Makes the file size bytes long, as a truncation does: a longer file
 * reads as zeros to its new end (and holds no more memory), a shorter one
 * loses what lay past it.  1, or 0 for no such file or a size past 2^48. */
int16_t MemFileSetSize(const char *name, uint64_t size);
/* Copies up to n bytes from offset on (zeros in holes); the count copied
 * (less only where the file ends), or -1 for no such file. */
int32_t MemFileRead(const char *name, uint64_t offset, void *buf, uint32_t n);
/* Puts n bytes at offset, the file growing to hold them: 1, or 0 for no
 * such file, a position past 2^48 or memory short.  The fault seams do not
 * reach it: it is how a test lays a file out, not a write of the library. */
int16_t MemFileWrite(const char *name, uint64_t offset, const void *bytes, uint32_t n);
/* Bytes the file holds in memory: those of the ranges written, or -1 for
 * no such file. */
int64_t MemFileHeldBytes(const char *name);
/* A write that would take the file past capacity bytes puts only the bytes
 * below it and fails, as on a full disk; a new file has no limit but its
 * positions, which end at 2^48. */
void MemFileSetCapacity(const char *name, uint64_t capacity);
/* Forgets the file; handles still open on it keep working on its bytes
 * until they are closed. */
void MemFileRemove(const char *name);

/* ---- Byte and bit order (tif_swab.cpp) ---- */
void SwabShort(uint16_t *value);
void SwabLong(uint32_t *value);
void SwabShortArray(uint16_t *values, int16_t count);
void SwabLongArray(uint32_t *values, int16_t count);
void ReverseBits(uint8_t *bytes, uint16_t count);
extern const uint8_t BitReverseTable[256];

#ifdef __cplusplus
}
#endif

#endif /* TIF_LIBFRAME_H */
