// tif_resources.cpp - the module's string table and version block, kept as constant data.
#include "tif_resources.h"

#include "pavrot_version.h"

namespace {

// The block's texts spell a version as "1.01.001" (major, two-digit minor,
// three-digit release) and "1.01" (major and minor).  They are made from
// the project version at compile time, so the block cannot fall behind it.
struct VersionText {
    char text[16];
};

constexpr VersionText Spell(unsigned major, unsigned minor, int release) {
    VersionText v{};
    int at = 0;
    char digits[10] = {};
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + major % 10);
        major /= 10;
    } while (major > 0);
    while (n > 0)
        v.text[at++] = digits[--n];
    v.text[at++] = '.';
    v.text[at++] = static_cast<char>('0' + minor / 10 % 10);
    v.text[at++] = static_cast<char>('0' + minor % 10);
    if (release >= 0) {
        v.text[at++] = '.';
        v.text[at++] = static_cast<char>('0' + release / 100 % 10);
        v.text[at++] = static_cast<char>('0' + release / 10 % 10);
        v.text[at++] = static_cast<char>('0' + release % 10);
    }
    return v;
}

static_assert(PAVROT_VERSION_MINOR < 100 && PAVROT_VERSION_PATCH < 1000,
              "the version block spells the minor number in two digits, the release in three");

constexpr VersionText kFileVersion =
    Spell(PAVROT_VERSION_MAJOR, PAVROT_VERSION_MINOR, PAVROT_VERSION_PATCH);
constexpr VersionText kProductVersion = Spell(PAVROT_VERSION_MAJOR, PAVROT_VERSION_MINOR, -1);

} // namespace

// Kept even though nothing in the library refers to them: they describe the
// module to whoever inspects it.
extern "C" __attribute__((used)) const char *const ModuleStringTable[MODULE_STRING_COUNT] = {
    "",
    "TIFF",
    "Modified TIFF File Control",
    "PAVROT scanline TIFF reader, by the PAVROT developers",
};

extern "C" __attribute__((used)) const ModuleVersionBlock ModuleVersion = {
    {PAVROT_VERSION_MAJOR, PAVROT_VERSION_MINOR, PAVROT_VERSION_PATCH, 0},
    {PAVROT_VERSION_MAJOR, PAVROT_VERSION_MINOR, 0, 0},
    kFileVersion.text,
    kProductVersion.text,
    "PAVROT",
    0x0409,
    1252,
};
