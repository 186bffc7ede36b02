// tif_exports.cpp - the shared module's load and unload hooks.
#include "tif_libframe.h"

namespace {

// The system runs the entry routine when it loads the module and the exit
// procedure before it unloads it; the dynamic loader plays that part here.
__attribute__((constructor)) void ModuleLoaded() {
    LibMain();
}

__attribute__((destructor)) void ModuleUnloading() {
    WEP(0);
}

} // namespace
