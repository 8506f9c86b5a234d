// Where the files and directories that clients name may lie: inside
// "q7r.backup.dir" (directories also in the engine's roll-forward log
// directory), never in the server's data directory, as the file system
// reaches them (links followed, ".." taken after them).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "tool.h"
#include "tree/params.h"

namespace vaultkit {

namespace {

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The real path of the longest part that exists, followed by the rest as
// written. The rest must not step back with "..": nothing below a missing
// directory can be reached through it. False for a link that leads nowhere.
bool Resolve(const std::string& absolute, std::string* out) {
  if (absolute.empty() || absolute[0] != '/') return false;
  const std::vector<std::string> parts = Split(absolute);
  for (size_t k = parts.size() + 1; k-- > 0;) {
    std::string prefix;
    for (size_t i = 0; i < k; ++i) prefix += "/" + parts[i];
    if (prefix.empty()) prefix.push_back('/');
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) continue;
    char real[PATH_MAX];
    if (::realpath(prefix.c_str(), real) == nullptr) return false;
    std::string path = real;
    for (size_t i = k; i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      if (parts[i] == "..") return false;
      path += (path == "/" ? "" : "/") + parts[i];
    }
    *out = path;
    return true;
  }
  return false;
}

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// A directory setting as the file system reaches it; false when unset or
// not absolute.
bool SettingDirectory(const char* name, std::string* out) {
  char value[4096];
  if (GetParam(name, value, sizeof value) != 0 || value[0] != '/') return false;
  return Resolve(value, out);
}

bool EngineLogDirectory(std::string* out) {
  const Engine& engine = BoundEngine();
  if (engine.getConfig == nullptr) return false;
  int flags = 0;
  char directory[1024] = {0};
  uint32_t minimum = 0, maximum = 0, last = 0, current = 0;
  if (engine.getConfig(&flags, directory, sizeof directory, &minimum, &maximum, &last,
                       &current) != 0) {
    return false;
  }
  return directory[0] == '/' && Resolve(directory, out);
}

}  // namespace

bool ConfinePath(const char* text, PathUse use, std::string* out) {
  out->clear();
  if (text == nullptr || text[0] == '\0') return true;
  std::string backup;
  if (!SettingDirectory("q7r.backup.dir", &backup)) return false;
  std::string path;
  if (!Resolve(text[0] == '/' ? std::string(text) : backup + "/" + text, &path)) return false;
  // The engine's log directory may lie in the data directory: a directory
  // below it is allowed as the engine itself keeps it.
  std::string logs;
  if (use == PathUse::kDirectory && EngineLogDirectory(&logs) && Within(path, logs)) {
    *out = path;
    return true;
  }
  if (!Within(path, backup)) return false;
  // The directory's own data (the server's data directory may hold the
  // backup directory; the store's folder may not be named).
  std::string data;
  if (SettingDirectory("q7r.agent.datadir", &data) && Within(path, data)) return false;
  *out = path;
  return true;
}

bool IncludeListConfined(const std::string& listPath) {
  Pmx_FileHandle_t* list = nullptr;
  if (Pmx_FileOpen(listPath.c_str(), PMX_FILE_READ, 0, 0, &list) != 0) return false;
  // The names as the engine takes them off the list: windows of 256 bytes,
  // each name ended by ";" (and cut at a NUL), a window without ";" passed
  // over whole.
  bool confined = true;
  uint64_t at = 0;
  char window[257];
  while (confined) {
    uint32_t got = 0;
    int rc = Pmx_FileRead(list, at, window, 256, &got);
    if ((rc != 0 && rc != PMX_ERR_EOF) || got == 0) break;
    char* semicolon = static_cast<char*>(std::memchr(window, ';', got));
    if (semicolon == nullptr) {
      at += got;
      if (rc == PMX_ERR_EOF) break;
      continue;
    }
    *semicolon = '\0';
    at += static_cast<uint64_t>(semicolon - window) + 1;
    std::string resolved;
    // A relative name would be taken from the server's working directory.
    if (window[0] != '\0' && (window[0] != '/' || !ConfinePath(window, PathUse::kFile, &resolved))) {
      confined = false;
    }
  }
  Pmx_FileClose(&list);
  return confined;
}

}  // namespace vaultkit
