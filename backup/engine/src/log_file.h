// LogFile: the job log. Every job appends to it; message lines also go to
// the job's status callback as VLTLogLine reports (even while the file is
// closed). In the file, "<", ">" and "&" are written escaped ("&lt;",
// "&gt;", "&amp;"). Belongs to one job and its thread.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pmx/pmx.h"

namespace vault {

class LangHandle;

class LogFile {
 public:
  // The size of a formatted line's buffer.
  static constexpr size_t kLineSize = 1024;

  explicit LogFile(LangHandle* language) : language_(language) {}
  ~LogFile() { closeLog(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Creates the log (0600) when missing and appends to it. -2 on failure.
  int openLog(const char* name);
  int closeLog();

  // Raw text, line ends its own; -1 when closed.
  int writeToLog(const char* text);
  // length bytes and "\n" in one write (two past kLineSize); -1 when closed.
  int writeToLog(const char* text, size_t length);
  // Formats message `number` in the job's language, reports it, logs it.
  int writeToLogAndCB(int number, ...);
  int writeToLogAndCB(const char* text, size_t length);
  // printf-style raw line into the file only.
  int writeRaw(const char* format, ...) __attribute__((format(printf, 2, 3)));

  LangHandle* language() const { return language_; }

 private:
  int append(const char* data, size_t length);

  Pmx_FileHandle_t* file_ = nullptr;
  uint64_t offset_ = 0;
  char name_[256] = {0};
  LangHandle* language_;
};

// One positioned write; a short write prints "Received err: %d" and gives -28.
int fileWrite(Pmx_FileHandle_t* file, uint64_t* offset, const void* data, size_t length);

}  // namespace vault
