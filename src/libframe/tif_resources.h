/* tif_resources.h - the module's resources: string table and version block
 * (internal; no operation of the library reads them). */
#ifndef TIF_RESOURCES_H
#define TIF_RESOURCES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODULE_STRING_COUNT 4

typedef struct {
    uint16_t file_version[4]; /* major, minor, release, 0: the project version */
    uint16_t product_version[4];
    const char *file_version_text;
    const char *product_version_text;
    const char *module_name;
    uint16_t language;  /* U.S. English */
    uint16_t code_page; /* Windows Latin-1 */
} ModuleVersionBlock;

/* tif_resources.cpp */
extern const char *const ModuleStringTable[MODULE_STRING_COUNT];
extern const ModuleVersionBlock ModuleVersion;

#ifdef __cplusplus
}
#endif

#endif /* TIF_RESOURCES_H */
