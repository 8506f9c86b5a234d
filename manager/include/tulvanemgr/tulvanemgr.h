// Entry points of the toolbox manager module (libTulvaneMgr).
//
// The host loads the module by path and starts it with TulvaneMgrInit, which
// answers the bridge dispatcher (an opaque pointer) or null when the start
// failed; TulvaneMgrDestroy stops it at shut-down, after the host has
// published "kastrin.tulvane.preparetoshutdown" and
// "kastrin.tulvane.tvtoolsmgr.unloadalltvtools". Everything else of the
// manager is reached through events. Init and Destroy run once each, on the
// host's start and stop thread.
#pragma once

#include "tulvanemsg/types.h"

#define TULVANEMGR_API __attribute__((visibility("default")))

extern "C" {
TULVANEMGR_API void* TulvaneMgrInit(void);
TULVANEMGR_API void TulvaneMgrDestroy(void);
// The manager's built-in message table (module "TulvaneMgr", 25 texts).
TULVANEMGR_API MessageTable* TulvaneMgrGetBuiltInMsgTable(void);
}
