// tif_tags.cpp - placeholder: not implemented yet.
#include <cstdarg>
#include "pavrot.h"
#include "tif_tags.h"
#include "tif_dir.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wmissing-declarations"

extern "C" void BindFieldNames(void) {}
extern "C" const TIFFFieldInfo *FindFieldInfo(uint16_t tag, uint16_t type) { return nullptr; }
extern "C" const TIFFFieldInfo *FieldWithTag(uint16_t tag) { return nullptr; }
TIFFFieldInfo FieldInfoTable[FIELD_INFO_COUNT];
const uint16_t DataWidthTable[6] = {1, 1, 1, 2, 4, 8};
