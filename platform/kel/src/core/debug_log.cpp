/*
 * Writes each debug line to an optional destination and keeps the newest 256 in memory. The first
 * line logged settles the destination for the rest of the process. One mutex covers writing,
 * keeping and the copy that KelDebugRecentLog returns.
 */
#include "core/debug_log.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include "kel/debug.h"

namespace {

constexpr size_t kKeptLines = 256;

struct Log {
  std::mutex mu;
  std::FILE* out = nullptr;
  bool opened = false;
  std::deque<std::string> recent;
};

Log& TheLog() {
  static Log* log = new Log;
  return *log;
}

}  // namespace

void KelDebugLog(const char* line) {
  if (line == nullptr) return;
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mu);
  if (!log.opened) {
    // Set before the attempt, so a file that cannot be opened is not tried again; lines are then
    // only kept in memory.
    log.opened = true;
    const char* where = std::getenv("KEL_DEBUG_LOG");
    if (where != nullptr && std::string(where) == "stderr") {
      log.out = stderr;
    } else if (where != nullptr && *where != '\0') {
      log.out = std::fopen(where, "a");
    }
  }
  if (log.out != nullptr) {
    std::fputs(line, log.out);
    std::fputc('\n', log.out);
    std::fflush(log.out);
  }
  log.recent.emplace_back(line);
  if (log.recent.size() > kKeptLines) log.recent.pop_front();
}

std::vector<std::string> KelDebugRecentLog() {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mu);
  return std::vector<std::string>(log.recent.begin(), log.recent.end());
}
