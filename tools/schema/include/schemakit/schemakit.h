// The schema tool plug-in's exported entry points, found by name by the tools
// manager: schemakitInit and schemakitDestroy run on the manager's loading
// thread; schemakitGetBuiltInMsgTable answers the tool's constant message
// table, which stays valid while the library is loaded.
#pragma once

#include <stdint.h>

#include "glossar/message_table.h"
#include "pmx/pmx.h"

#if defined(__GNUC__)
#define SCHEMAKIT_API __attribute__((visibility("default")))
#else
#define SCHEMAKIT_API
#endif

// Results of schemakitInit.
#define SCHEMAKIT_INIT_OK 0
#define SCHEMAKIT_INIT_NO_VERSION 1     // no common manager version; nothing started
#define SCHEMAKIT_INIT_START_FAILED 2   // start, dispatcher or a filter failed
#define SCHEMAKIT_INIT_NOT_REGISTERED 3 // the tools manager refused the tool

// The number of messages in the tool's table.
#define SCHEMAKIT_MESSAGE_COUNT 164

#ifdef __cplusplus
extern "C" {
#endif

SCHEMAKIT_API int schemakitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                                const char* const* offeredVersions, uint64_t* toolHandle);
SCHEMAKIT_API int schemakitDestroy(void);
SCHEMAKIT_API MessageTable* schemakitGetBuiltInMsgTable(void);

#ifdef __cplusplus
}
#endif
