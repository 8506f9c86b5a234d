// The merge tool plug-in's exported entry points, found by name by the tools
// manager: graftkitInit and graftkitDestroy run on the manager's loading
// thread; graftkitGetBuiltInMsgTable answers the tool's constant message
// table, which stays valid while the library is loaded.
#pragma once

#include <stdint.h>

#include "glossar/message_table.h"
#include "pmx/pmx.h"

#if defined(__GNUC__)
#define GRAFTKIT_API __attribute__((visibility("default")))
#else
#define GRAFTKIT_API
#endif

// The number of messages in the tool's table (slots 0 and 767 stay empty).
#define GRAFTKIT_MESSAGE_COUNT 770

#ifdef __cplusplus
extern "C" {
#endif

// 0 ready, 1 no common manager version, 2 start failed, 3 the tools manager
// gave no handle.
GRAFTKIT_API int graftkitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                              const char* const* offeredVersions, uint64_t* toolHandle);
GRAFTKIT_API int graftkitDestroy(void);
GRAFTKIT_API MessageTable* graftkitGetBuiltInMsgTable(void);

#ifdef __cplusplus
}
#endif
