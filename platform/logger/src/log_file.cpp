/*
 * Appends time-stamped lines to one log file by writing at an offset equal to the file's current
 * size.
 */
#include "log_file.h"

#include <ctime>
#include <mutex>

#include "pmx/pmx.h"
#include "tvpaths.h"

namespace tvlogger {

namespace {
std::mutex g_file_mu;
}

std::string LogFilePath() {
  char dir[TVPATH_BUFFER_SIZE] = {};
  if (GetTulvaneDIBPath(dir) != 0 || dir[0] == '\0') return std::string();
  return std::string(dir) + "/tulvane.log";
}

int AppendLine(const std::string& line) {
  std::string path = LogFilePath();
  if (path.empty()) return PMX_ERR_NOT_FOUND;
  std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(g_file_mu);
  Pmx_FileHandle_t* file = nullptr;
  int rc = Pmx_FileOpen(path.c_str(), PMX_FILE_WRITE | PMX_FILE_CREATE, 0, 0, &file);
  if (rc != 0) return rc;
  uint64_t size = 0;
  // The size is the write offset, so it must be read under the same lock as the write; otherwise
  // two threads could pick the same offset.
  rc = Pmx_FileSize(file, &size);
  uint32_t written = 0;
  if (rc == 0) {
    rc = Pmx_FileWrite(file, size, text.data(), static_cast<uint32_t>(text.size()), &written);
  }
  // Closes after a failed step too; the earlier error wins over the close result.
  int closed = Pmx_FileClose(&file);
  return rc != 0 ? rc : closed;
}

std::string TimeStamp() {
  int64_t seconds = 0;
  Pmx_HiResTime(&seconds, nullptr);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // UTC, which the trailing Z in the format promises.
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

}  // namespace tvlogger
