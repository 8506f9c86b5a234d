// Module-wide state of the manager, set once by TulvaneMgrInit and read by
// every method family: the module's own handle, its memory tag and the bridge
// dispatcher. All of it is written before the first subscription and cleared
// only by TulvaneMgrDestroy, so readers take no lock. Read-only for everyone
// but manager/src/core/.
#pragma once

#include <cstdint>

#include "pmx/pmx.h"

class KelObject;

// The manager's own module handle ("TulvaneMgr"); null before start.
Pmx_ModHandle_t* MgrModuleHandle();
// The memory tag every manager allocation is made from; null before start.
Pmx_MemTag_t* MgrMemTag();
// The bridge dispatcher ("TulvaneMgrDispatcher"); null before start. Use it to
// make objects (getObject) and as the owner of events the manager publishes.
KelObject* MgrBridge();
// The name tag of "TulvaneMgr": the service tag and the owner of the
// manager's own events.
int MgrOwnerTag();
