// The manager's module state as the data store sees it, without starting the
// whole module: only the owner tag of its events is used.
#include "core/module.h"
#include "kel/kel.h"

Pmx_ModHandle_t* MgrModuleHandle() { return nullptr; }
Pmx_MemTag_t* MgrMemTag() { return nullptr; }
KelObject* MgrBridge() { return nullptr; }
int MgrOwnerTag() { return KelNameToTag("TulvaneMgr"); }
