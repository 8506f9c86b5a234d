// Internal view of the module table for the other parts of the library.
#pragma once

#include <string>

#include "pmx/pmx.h"

namespace pmx {

// True and the module's name when the handle names a known module.
bool lookupModuleName(const Pmx_ModHandle_t* module, std::string* name);

}  // namespace pmx
