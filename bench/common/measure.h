// Measuring helpers shared by the benchmarks that set a store's own passes
// beside SQLite's integrity check: a scratch folder, work run in a child
// process (so that this process's peak memory stays the measured code's),
// peak resident memory, and the mean time of runs that must succeed.
// Header only; the including program links SQLite and Google Benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace benchrun {

// A new empty folder in the system's temporary folder, named from `prefix`;
// empty when none could be made.
inline std::string MakeScratchFolder(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Runs `work` (returning 0 on success) in a child process and waits for it;
// true when it ended with 0.
template <typename Work>
bool RunInChild(Work&& work) {
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 1 : 0);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Peak resident memory in MB of `work` (returning 0 on success) run alone
// in a child process; -1 when it failed.
template <typename Work>
double ChildPeakMB(Work&& work) {
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 1 : 0);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) return -1;
  return double(usage.ru_maxrss) / 1024.0;
}

// Peak resident memory in MB of this process so far.
inline double OwnPeakMB() {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  return double(self.ru_maxrss) / 1024.0;
}

// This process's resident memory in MB as /proc/self/status gives it:
// `field` "VmRSS:" (now) or "VmHWM:" (the peak since the start or the last
// ResetOwnPeak); -1 when it cannot be read.
inline double OwnStatusMB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  double kb = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) {
      kb = std::strtod(line + length, nullptr);
      break;
    }
  }
  std::fclose(status);
  return kb < 0 ? -1 : kb / 1024.0;
}

// Sets this process's peak resident memory ("VmHWM:") back to what it holds
// now, so that the next peak read is one part's; false when Linux refuses.
inline bool ResetOwnPeak() {
  FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return false;
  const bool done = std::fputs("5", refs) >= 0;
  return std::fclose(refs) == 0 && done;
}

// SQLite's integrity check of the database file `file`, read only: 0 when
// it answers "ok", else 1.
inline int SqliteIntegrityCheck(const std::string& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  bool ok = rc == SQLITE_OK &&
            sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW &&
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok") == 0;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return ok ? 0 : 1;
}

// The summed time of the successful runs of one kind of work.
struct RunTimes {
  double seconds = 0;
  long runs = 0;
  double mean() const { return runs ? seconds / double(runs) : 0.0; }
};

// Times `run` once per iteration of `state` into *times. `run` returns why
// it failed, empty when it succeeded; the first failure stops the benchmark
// with that text.
template <typename Run>
void TimeRuns(benchmark::State& state, RunTimes* times, Run&& run) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string why = run();
    auto t1 = std::chrono::steady_clock::now();
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    times->seconds += std::chrono::duration<double>(t1 - t0).count();
    ++times->runs;
  }
}

}  // namespace benchrun
