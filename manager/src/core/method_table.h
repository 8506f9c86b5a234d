// The manager's method table: every method it answers, with the priority and
// task that the event security checker asks for, and the code that runs it.
// Constant data; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/methods.h"

// One row of the method table. priority: 0 ONLINE, 1 OFFLINE.
struct TulvaneEventInfo {
  const char* name;
  int32_t priority;
  const char* task;
};

inline constexpr int32_t kPriorityOnline = 0;
inline constexpr int32_t kPriorityOffline = 1;
inline constexpr size_t kMgrMethodCount = 33;

// 33 rows and a closing row whose name is null.
extern const TulvaneEventInfo eventInfoList[kMgrMethodCount + 1];

// The manager's methods that never wait: they touch neither the directory
// nor a password (nor a lock held for long), so the SOAP service may publish
// them on the HTTP stack's listener thread. Every other method leaves that
// thread first. Closed by a null.
extern const char* const kListenerMethods[];

// The method of an action name (exact, whole comparison), or null.
MgrMethod FindMgrMethod(const char* action);
