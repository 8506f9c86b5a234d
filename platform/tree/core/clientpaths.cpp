// Client paths against the backup and data directories.
#include "tree/clientpaths.h"
#include "tree/codes.h"
#include "tree/params.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kParamSize = 4096;

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The path as the file system reaches it, or "" when it cannot be told (a
// link that leads nowhere or in a circle, a component that is no directory).
// Each link met is replaced by where it leads, so `current` is always a path
// without links; what does not exist yet is taken as written.
std::string resolve(const std::string& path) {
  std::string current = "/";
  for (const std::string& part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // Taken after the links before it, as the kernel does.
      current = parentOf(current);
      continue;
    }
    std::string next = current == "/" ? "/" + part : current + "/" + part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return {};
    } else if (S_ISLNK(st.st_mode)) {
      char real[PATH_MAX];
      if (!::realpath(next.c_str(), real)) return {};
      next = real;
    }
    current = next;
  }
  return current;
}

bool within(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (dir == "/") return true;
  return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// The setting's directory as the file system reaches it, with `below`
// appended; "" when unset or not absolute.
std::string settingDir(const char* setting, const char* below = "") {
  char value[kParamSize];
  if (GetParam(setting, value, sizeof value) != 0 || value[0] != '/') return {};
  return resolve(std::string(value) + below);
}

}  // namespace

extern "C" int TreeClientPathArea(const char* path, uint32_t* area) {
  if (!path || !area || path[0] != '/') return DS_ERR_BAD_ARGUMENT;
  *area = TREE_PATH_OUTSIDE;
  std::string resolved = resolve(path);
  if (resolved.empty()) return DS_OK;
  if (within(resolved, settingDir("q7r.agent.datadir", "/rfl"))) {
    *area = TREE_PATH_RFL_DIR;
  } else if (within(resolved, settingDir("q7r.agent.datadir"))) {
    *area = TREE_PATH_DATA_DIR;
  } else if (within(resolved, settingDir("q7r.backup.dir"))) {
    *area = TREE_PATH_BACKUP_DIR;
  }
  return DS_OK;
}

extern "C" int TreeClientPathResolve(const char* path, char* out, size_t size) {
  if (!path || !out || path[0] != '/') return DS_ERR_BAD_ARGUMENT;
  std::string resolved = resolve(path);
  if (resolved.empty()) return DS_ERR_BAD_ARGUMENT;
  if (resolved.size() >= size) return DS_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, resolved.c_str(), resolved.size() + 1);
  return DS_OK;
}

extern "C" int TreeClientPathBelow(const char* path, const char* directory, uint32_t* below) {
  if (!path || !directory || !below || path[0] != '/' || directory[0] != '/')
    return DS_ERR_BAD_ARGUMENT;
  *below = 0;
  std::string resolved = resolve(path);
  if (!resolved.empty() && within(resolved, resolve(directory))) *below = 1;
  return DS_OK;
}
