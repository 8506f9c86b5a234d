// Directory listings. A listing is read whole at open and sorted, so the
// order is stable and a directory changed while it is read does not confuse
// the reader.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handles.h"
#include "pmx/pmx.h"

namespace pmx {
namespace {

struct Listing {
  std::mutex lock;
  std::vector<Pmx_DirEntry_t> entries;
  size_t next = 0;
};

// The figure a test has set in place of the measured free space.
struct FreeSpaceSetting {
  std::mutex lock;
  bool on = false;
  uint64_t bytes = 0;
};

FreeSpaceSetting& freeSpaceSetting() {
  // Never destroyed, like the listings.
  static auto* s = new FreeSpaceSetting();
  return *s;
}

HandleTable<Listing>& listings() {
  // Never destroyed: detached threads and late unloads may still call in
  // while the process exits.
  static auto* table = new HandleTable<Listing>();
  return *table;
}

}  // namespace
}  // namespace pmx

namespace {
using pmx::freeSpaceSetting;
using pmx::fromErrno;
using pmx::guarded;
using pmx::Listing;
using pmx::listings;
using pmx::toHandle;
}  // namespace

extern "C" {

int Pmx_DirCreate(const char* path) {
  if (path == nullptr || *path == '\0') return PMX_ERR_BAD_PARAM;
  return mkdir(path, 0700) == 0 ? PMX_OK : fromErrno(errno);
}

int Pmx_DirOpen(const char* path, const char* pattern, Pmx_DirHandle_t** out) {
  return guarded([&]() -> int {
    if (out == nullptr) return PMX_ERR_BAD_PARAM;
    *out = nullptr;
    if (path == nullptr || *path == '\0') return PMX_ERR_BAD_PARAM;
    if (pattern == nullptr || *pattern == '\0') pattern = "*";
    // Closed however the listing ends, a failed allocation included.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path), closedir);
    if (dir == nullptr) return fromErrno(errno);
    auto listing = std::make_shared<Listing>();
    std::string folder(path);
    if (folder.back() != '/') folder += '/';
    for (;;) {
      errno = 0;  // readdir reports an error only through errno
      struct dirent* item = readdir(dir.get());
      if (item == nullptr) break;
      if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
      if (fnmatch(pattern, item->d_name, 0) != 0) continue;
      if (strlen(item->d_name) >= sizeof(Pmx_DirEntry_t::name)) continue;
      Pmx_DirEntry_t entry{};
      strcpy(entry.name, item->d_name);
      struct stat st;
      if (stat((folder + item->d_name).c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) entry.attributes |= PMX_ATTR_DIRECTORY;
        else entry.size = static_cast<uint64_t>(st.st_size);
      }
      listing->entries.push_back(entry);
    }
    int error = errno;
    dir.reset();
    if (error != 0) return fromErrno(error);
    std::sort(listing->entries.begin(), listing->entries.end(),
              [](const Pmx_DirEntry_t& a, const Pmx_DirEntry_t& b) {
                return strcmp(a.name, b.name) < 0;
              });
    *out = toHandle<Pmx_DirHandle_t>(listings().add(listing));
    return PMX_OK;
  });
}

int Pmx_DirRead(Pmx_DirHandle_t* handle, Pmx_DirEntry_t* entry) {
  if (entry == nullptr) return PMX_ERR_BAD_PARAM;
  auto listing = listings().find(handle);
  if (listing == nullptr) return PMX_ERR_BAD_HANDLE;
  std::lock_guard lock(listing->lock);
  if (listing->next >= listing->entries.size()) return PMX_ERR_EOF;
  *entry = listing->entries[listing->next++];
  return PMX_OK;
}

int Pmx_DirClose(Pmx_DirHandle_t** handle) {
  if (handle == nullptr) return PMX_ERR_BAD_PARAM;
  if (listings().take(*handle) == nullptr) return PMX_ERR_BAD_HANDLE;
  *handle = nullptr;
  return PMX_OK;
}

int Pmx_DirFreeSpace(const char* path, uint64_t* bytes) {
  if (path == nullptr || bytes == nullptr) return PMX_ERR_BAD_PARAM;
  struct statvfs st;
  if (statvfs(path, &st) != 0) return fromErrno(errno);
  std::lock_guard lock(freeSpaceSetting().lock);
  if (freeSpaceSetting().on)
    *bytes = freeSpaceSetting().bytes;
  else
    *bytes = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return PMX_OK;
}

int Pmx_DirSetFreeSpace(int on, uint64_t bytes) {
  std::lock_guard lock(freeSpaceSetting().lock);
  freeSpaceSetting().on = on != 0;
  freeSpaceSetting().bytes = bytes;
  return PMX_OK;
}

}  // extern "C"
