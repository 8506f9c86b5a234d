// The backup tool plug-in's exported entry points, found by name by the tools
// manager: vaultkitInit and vaultkitDestroy run on the manager's loading
// thread; vaultkitGetBuiltInMsgTable answers the tool's constant message
// table, which stays valid while the library is loaded.
#pragma once

#include <stdint.h>

#include "glossar/message_table.h"
#include "pmx/pmx.h"

#if defined(__GNUC__)
#define VAULTKIT_API __attribute__((visibility("default")))
#else
#define VAULTKIT_API
#endif

// Results of vaultkitInit.
#define VAULTKIT_INIT_OK 0
#define VAULTKIT_INIT_NO_VERSION 1     // no common manager version; nothing started
#define VAULTKIT_INIT_START_FAILED 2   // engine, dispatcher or a filter failed
#define VAULTKIT_INIT_NOT_REGISTERED 3 // the tools manager refused the tool

// The number of messages in the tool's table.
#define VAULTKIT_MESSAGE_COUNT 65

#ifdef __cplusplus
extern "C" {
#endif

VAULTKIT_API int vaultkitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                              const char* const* offered, uint64_t* toolHandle);
VAULTKIT_API int vaultkitDestroy(void);
VAULTKIT_API MessageTable* vaultkitGetBuiltInMsgTable(void);

#ifdef __cplusplus
}
#endif
