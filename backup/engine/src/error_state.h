// vlterr: a job's error state. Records errors (the last one kept), counted
// errors and warnings, each with its log lines, for the job's summary and
// result. Belongs to one job and its thread.
#pragma once
#include <cstdint>

namespace vault {

class LogFile;
class LangHandle;

enum Severity { kError = 1, kCountedError = 2, kWarning = 3 };

class ErrorState {
 public:
  explicit ErrorState(LangHandle* language) : language_(language) {}
  void setLogFile(LogFile* log) { log_ = log; }

  // Logs and counts code (nothing for 0); returns the last error.
  int setErr(int code, int severity, const char* place);
  int getErr() const { return lastError_; }
  // The running job's poll after each piece it writes or reads: records -20
  // when the engine unloads, then -21 when the job is canceled, and returns
  // the last of them (0 while neither flag is set).
  int recordStop(const char* place);
  uint32_t getErrorCount() const { return errorCount_; }
  uint32_t getWarningCount() const { return warningCount_; }
  // First code of a counted error (0 when none): the job's result when it
  // would otherwise report success.
  int firstCountedError() const { return firstCounted_; }

 private:
  LogFile* log_ = nullptr;
  int lastError_ = 0;
  uint32_t warningCount_ = 0;
  uint32_t errorCount_ = 0;
  int firstCounted_ = 0;
  LangHandle* language_;
};

}  // namespace vault
