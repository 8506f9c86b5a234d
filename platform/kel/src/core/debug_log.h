// The library's debug log. Each line goes to the destination named by the
// environment variable KEL_DEBUG_LOG when the first line is written: "stderr",
// or a file path (appended to). Unset, the log is quiet. The last lines are
// also kept in memory for tests (KelDebugRecentLog).
#pragma once

void KelDebugLog(const char* line);
