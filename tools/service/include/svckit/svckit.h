// The service manager tool plug-in's exported entry points, found by name by
// the tools manager: svckitInit and svckitDestroy run on the manager's loading
// thread; svckitGetBuiltInMsgTable answers the tool's constant message table,
// which stays valid while the library is loaded.
#pragma once

#include <stdint.h>

#include "glossar/message_table.h"
#include "pmx/pmx.h"

#if defined(__GNUC__)
#define SVCKIT_API __attribute__((visibility("default")))
#else
#define SVCKIT_API
#endif

// Results of svckitInit.
#define SVCKIT_INIT_OK 0
#define SVCKIT_INIT_NO_VERSION 1      // no common manager version; nothing started
#define SVCKIT_INIT_START_FAILED 2    // start, dispatcher or a filter failed
#define SVCKIT_INIT_NOT_REGISTERED 3  // the tools manager refused the tool

// The number of messages in the tool's table.
#define SVCKIT_MESSAGE_COUNT 21

#ifdef __cplusplus
extern "C" {
#endif

SVCKIT_API int svckitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                          const char* const* offeredVersions, uint64_t* toolHandle);
SVCKIT_API int svckitDestroy(void);
SVCKIT_API MessageTable* svckitGetBuiltInMsgTable(void);

#ifdef __cplusplus
}
#endif
