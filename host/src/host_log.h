// The host's log: one line per call on the server console (standard output),
// flushed when the host leaves an entry point. Thread-safe (stdio locks).
#pragma once

namespace tulvane {

// printf-style; a line break is added.
void HostLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Flushes every output stream of the process.
void FlushLog();

}  // namespace tulvane
