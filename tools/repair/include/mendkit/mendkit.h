// The repair tool plug-in's exported entry points, found by name by the tools
// manager: mendkitInit and mendkitDestroy run on the manager's loading
// thread; mendkitGetBuiltInMsgTable answers the tool's constant message
// table, which stays valid while the library is loaded.
#pragma once

#include <stdint.h>

#include "glossar/message_table.h"

#if defined(__GNUC__)
#define MENDKIT_API __attribute__((visibility("default")))
#else
#define MENDKIT_API
#endif

// Results of mendkitInit.
#define MENDKIT_INIT_OK 0
#define MENDKIT_INIT_NO_VERSION 1     // no common manager version; nothing started
#define MENDKIT_INIT_START_FAILED 2   // start, dispatcher or a filter failed
#define MENDKIT_INIT_NOT_REGISTERED 3 // the tools manager refused the tool

// The number of messages in the tool's table.
#define MENDKIT_MESSAGE_COUNT 1674

#ifdef __cplusplus
extern "C" {
#endif

MENDKIT_API MessageTable* mendkitGetBuiltInMsgTable(void);

#ifdef __cplusplus
}
#endif
