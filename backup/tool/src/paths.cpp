// Where the files and directories that clients name may lie: inside
// "q7r.backup.dir" (roll-forward and temporary directories also in the data
// directory's "rfl"), never elsewhere in the server's data directory, as the
// file system reaches them (tree/clientpaths.h). No name holds "<", ">" or
// "&".
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tool.h"
#include "tree/clientpaths.h"
#include "tree/params.h"

namespace vaultkit {

bool ConfinePath(const char* text, PathUse use, std::string* out) {
  out->clear();
  if (text == nullptr || text[0] == '\0') return true;
  // Markup in a name would reach the job log and the set's header as such.
  if (std::strpbrk(text, "<>&") != nullptr) return false;
  // A file's name ends in a file: "sub/" or "sub/." would resolve to the
  // directory "sub" and write a set of that name beside it.
  if (use == PathUse::kFile) {
    const char* last = std::strrchr(text, '/');
    const char* base = last != nullptr ? last + 1 : text;
    if (base[0] == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
      return false;
    }
  }
  char backup[4096];
  if (GetParam("q7r.backup.dir", backup, sizeof backup) != 0 || backup[0] != '/') return false;
  const std::string named = text[0] == '/' ? std::string(text) : std::string(backup) + "/" + text;
  char resolved[4096];
  uint32_t area = TREE_PATH_OUTSIDE;
  if (TreeClientPathResolve(named.c_str(), resolved, sizeof resolved) != 0 ||
      TreeClientPathArea(resolved, &area) != 0) {
    return false;
  }
  if (area != TREE_PATH_BACKUP_DIR && !(use == PathUse::kDirectory && area == TREE_PATH_RFL_DIR)) {
    return false;
  }
  *out = resolved;
  return true;
}

int CopyIncludeList(const std::string& listPath, int* copy) {
  *copy = -1;
  Pmx_FileHandle_t* list = nullptr;
  if (Pmx_FileOpen(listPath.c_str(), PMX_FILE_READ, 0, 0, &list) != 0) return kErrBadRequest;
  // The names as the engine takes them off a list: windows of 256 bytes,
  // each name ended by ";" (and cut at a NUL), a window without ";" passed
  // over whole. Each one is confined; the copy holds them as resolved.
  std::string names;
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
    if (window[0] == '\0') continue;
    std::string resolved;
    // A relative name would be taken from the server's working directory.
    if (window[0] != '/' || !ConfinePath(window, PathUse::kFile, &resolved) ||
        resolved.size() >= 256) {
      confined = false;
    } else {
      names += resolved + ";";
    }
  }
  Pmx_FileClose(&list);
  if (!confined) return kErrBadRequest;
  // A file of the tool's own, without a name anyone could give: what the
  // engine reads is what was checked here, whatever happens to the list.
  int fd = ::memfd_create("vaultkit-include", MFD_CLOEXEC);
  if (fd < 0) return kErrNoMemory;
  for (size_t done = 0; done < names.size();) {
    ssize_t w = ::write(fd, names.data() + done, names.size() - done);
    if (w <= 0) {
      ::close(fd);
      return kErrNoMemory;
    }
    done += static_cast<size_t>(w);
  }
  *copy = fd;
  return 0;
}

std::string IncludeCopyPath(int copy) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", copy);
  return path;
}

}  // namespace vaultkit
