// tif_compat.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_libframe.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" void *FarAlloc(uint16_t size) { return nullptr; }
extern "C" void *FarRealloc(void *block, uint16_t size) { return nullptr; }
extern "C" void FarFree(void *block) {}
extern "C" int32_t FarBlocksInUse(void) { return 0; }
extern "C" int16_t OpenFileByName(const char *name, int16_t mode) { return 0; }
extern "C" int32_t ReadFileBytes(int16_t fd, void *buf, int32_t count) { return 0; }
extern "C" int32_t WriteFileBytes(int16_t fd, const void *buf, int32_t count) { return 0; }
extern "C" int32_t SeekFile(int16_t fd, int32_t offset, int16_t origin) { return 0; }
extern "C" int16_t CloseFile(int16_t fd) { return 0; }
extern "C" int32_t GetFileSize(int16_t fd) { return 0; }
extern "C" int16_t LibMain(void) { return 0; }
extern "C" void TIFFError(const char *module, const char *fmt, ...) {}
extern "C" void TIFFWarning(const char *module, const char *fmt, ...) {}
extern "C" void SetReportObserver(ReportObserver observer, void *context) {}
extern "C" void SetHeapFault(int32_t n) {}
extern "C" void SetFileFault(int32_t n, FileFaultKind kind) {}
extern "C" void ClearFaults(void) {}
extern "C" void SwabShort(uint16_t *value) {}
extern "C" void SwabLong(uint32_t *value) {}
extern "C" void SwabShortArray(uint16_t *values, int16_t count) {}
extern "C" void SwabLongArray(uint32_t *values, int16_t count) {}
extern "C" void ReverseBits(uint8_t *bytes, uint16_t count) {}
extern "C" int16_t WEP(int16_t reason) { return 0; }
extern "C" int16_t ___EXPORTEDSTUB(void) { return 0; }
const uint8_t BitReverseTable[256] = {0};
