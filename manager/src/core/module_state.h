// Setters of the module state behind core/module.h; used only by the
// module's start and stop (core/module.cpp) and by tests of the core.
#pragma once

#include "core/module.h"

void MgrSetModuleState(Pmx_ModHandle_t* module, Pmx_MemTag_t* tag, KelObject* bridge);
