// The layer's mutexes and login count, shared by its start, login and busy
// sources.
#pragma once
#include <cstdint>

#include "pmx/pmx.h"

namespace access_detail {
extern Pmx_Mutex_t* refCountMutex;  // login count, login, logout and CIA
extern Pmx_Mutex_t* AbortMutex;
extern Pmx_Mutex_t* CVLock;
extern Pmx_Cond_t* CVH;
extern int32_t refCount;
}  // namespace access_detail
