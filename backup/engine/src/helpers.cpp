/*
 * Fills buffers supplied by the caller with times, set IDs, narrowed UTF-16 text and formatted
 * messages, and puts questions to the job's callback. The text functions are bounded by the size
 * they are given and share no state. Only askQuestion depends on the running job: it looks at the
 * cancel state first and then sends its question through VLTStatus.
 */
#include "helpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine_state.h"

namespace vault {

void VLTgetTimeString(char* out, size_t size, time_t seconds) {
  struct tm local;
  localtime_r(&seconds, &local);
  std::snprintf(out, size, "%d-%d-%d'T%d:%d:%d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void VLTcalcTimeDelta(int64_t start, int64_t end, int* hours, int* minutes, int* seconds) {
  int64_t d = end - start;
  // A clock set back during a job would give a negative span, which counts as 0. A span of 3725
  // seconds gives 1, 2 and 5.
  if (d < 0) d = 0;
  *hours = static_cast<int>(d / 3600);
  *minutes = static_cast<int>(d % 3600 / 60);
  *seconds = static_cast<int>(d % 60);
}

void printUint64toString(char* out, size_t size, uint64_t value) {
  if (value >> 32)
    std::snprintf(out, size, "%X%X", static_cast<unsigned>(value >> 32),
                  static_cast<unsigned>(value & 0xffffffffu));
  else
    std::snprintf(out, size, "%X", static_cast<unsigned>(value));
}

int askQuestion(uint32_t kind, const char* text, uint32_t textLength, char* answer,
                uint32_t answerSize) {
  std::memset(answer, 0, answerSize);
  // A cancelled job asks nothing: the question would wait for a client that
  // has stopped it, and the empty answer is "No" (no file name).
  if (Canceling()) return 0;
  VLTQuestion q{textLength, text, answerSize, answer, kind};
  const int ended = VLTStatus(VLT_STATUS_QUESTION, &q);
  // Ends the text whatever the callback wrote, so answerSize must be at least 1.
  answer[answerSize - 1] = '\0';
  return ended;
}

void VLTunicodeToLocal(char* out, size_t size, const uint16_t* text) {
  size_t n = 0;
  for (; text && text[n] && n + 1 < size; ++n) out[n] = static_cast<char>(text[n] & 0xff);
  if (size) out[n] = '\0';
}

const char* getFileName(const char* path) {
  if (!path) return nullptr;
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

int64_t NowSeconds() {
  int64_t seconds = 0;
  Pmx_HiResTime(&seconds, nullptr);
  return seconds;
}

bool Format(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(out, size, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs, so a result equal to size already means the
  // last character was cut.
  return n >= 0 && static_cast<size_t>(n) < size;
}

}  // namespace vault
