// The operating-system layer's trace: lines appended to the "TraceFile"
// while the key store's configuration sets "Trace" to a non-zero number.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "osa.h"

namespace {

constexpr const char* kDefaultFile = "/tmp/vesk.log";
constexpr const char* kDefaultIdent = "OSA/VESK:";

std::mutex g_traceLock;
int g_openCount = 0;
bool g_enabled = false;
std::string g_file = kDefaultFile;
std::string g_ident = kDefaultIdent;

// Opened for each line and never through a link; a file that is not a plain
// file of this user (another user's file in a shared directory, a device)
// gets nothing.
void Append(const std::string& line) {
  int fd = open(g_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                0600);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;  // a trace line that cannot be written is dropped
  }
  close(fd);
}

}  // namespace

extern "C" {

void OSA_openlog(const char* ident) {
  std::lock_guard<std::mutex> hold(g_traceLock);
  if (ident) g_ident.assign(ident, strnlen(ident, 64));
  if (g_openCount++ > 0) return;
  uint32_t trace = 0;
  g_enabled = OSA_GetResource(OSA_RES_TRACE, &trace, sizeof trace) == sizeof trace && trace != 0;
  char file[OSA_PATH_SIZE];
  int size = vault::OsaTextResource(OSA_RES_TRACE_FILE, file, sizeof file);
  g_file = size >= 2 ? file : kDefaultFile;
}

void OSA_closelog(void) {
  std::lock_guard<std::mutex> hold(g_traceLock);
  if (g_openCount > 0 && --g_openCount == 0) g_enabled = false;
}

void OSA_syslog(const char* format, ...) {
  std::lock_guard<std::mutex> hold(g_traceLock);
  if (!g_enabled || !format) return;
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  time_t now = std::time(nullptr);
  struct tm utc;
  char when[32] = "";
  if (gmtime_r(&now, &utc)) asctime_r(&utc, when);
  char head[128];
  std::snprintf(head, sizeof head, "%24.24s %s", when, g_ident.c_str());
  std::string line = std::string(head) + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Append(line);
}

}  // extern "C"
