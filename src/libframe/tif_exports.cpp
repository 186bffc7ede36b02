// tif_exports.cpp - placeholder: the module's upper-case export aliases.
#include "pavrot.h"
