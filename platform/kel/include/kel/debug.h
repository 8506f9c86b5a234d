// Counters and the recent debug log of the object library, for tests and
// diagnostics.
//
// KelDebugLiveObjects answers the number of the library's implementation
// objects alive in the process right now; a test compares it before and after
// a piece of work to show that every share was ended. KelDebugRecentLog
// answers the last lines (at most 256) written with KelProcess::logDebugString,
// oldest first. Both are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "kelobj/fwd.h"

KEL_API long KelDebugLiveObjects();
KEL_API std::vector<std::string> KelDebugRecentLog();
