// tif_resources.cpp - the module's string table and version block, kept as constant data.
#include "tif_resources.h"

// Kept even though nothing in the library refers to them: they describe the
// module to whoever inspects it.
extern "C" __attribute__((used)) const char *const ModuleStringTable[MODULE_STRING_COUNT] = {
    "",
    "TIFF",
    "Modified TIFF File Control",
    "PAVROT scanline TIFF reader, by the PAVROT developers",
};

extern "C" __attribute__((used)) const ModuleVersionBlock ModuleVersion = {
    {1, 1, 1, 0}, {1, 1, 0, 0}, "1.01.001", "1.01", "PAVROT", 0x0409, 1252,
};
