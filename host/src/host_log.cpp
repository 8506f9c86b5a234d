/*
 * Formats each message straight to standard output through stdio, without a buffer of its own.
 */
#include "host_log.h"

#include <cstdarg>
#include <cstdio>

namespace tulvane {

void HostLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
}

void FlushLog() { std::fflush(nullptr); }

}  // namespace tulvane
