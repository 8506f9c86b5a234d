// Files with positioned reads and writes over POSIX descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "handles.h"
#include "pmx/pmx.h"

namespace pmx {
namespace {

struct File {
  int fd = -1;
  std::mutex lock;  // guards position
  uint64_t position = 0;
  bool writeThrough = false;  // opened O_SYNC: every write is on disk when it returns
  ~File() {
    if (fd >= 0) close(fd);
  }
};

HandleTable<File>& files() {
  // Never destroyed: detached threads and late unloads may still call in
  // while the process exits.
  static auto* table = new HandleTable<File>();
  return *table;
}

constexpr unsigned kKnownFlags = PMX_FILE_READ | PMX_FILE_WRITE |
                                 PMX_FILE_WRITE_THROUGH | PMX_FILE_CREATE |
                                 PMX_FILE_TRUNCATE | PMX_FILE_CREATE_NEW;

}  // namespace
}  // namespace pmx

namespace {
using pmx::File;
using pmx::files;
using pmx::fromErrno;
using pmx::guarded;
using pmx::kKnownFlags;
using pmx::toHandle;
}  // namespace

extern "C" {

int Pmx_FileOpen(const char* path, unsigned flags, unsigned hints,
                 unsigned permissions, Pmx_FileHandle_t** out) {
  return guarded([&]() -> int {
    if (out == nullptr) return PMX_ERR_BAD_PARAM;
    *out = nullptr;
    if (path == nullptr || *path == '\0' || (flags & ~kKnownFlags) != 0 ||
        (flags & (PMX_FILE_READ | PMX_FILE_WRITE)) == 0 ||
        (hints & ~PMX_FILE_HINT_SEQUENTIAL) != 0 || (permissions & ~07777u) != 0)
      return PMX_ERR_BAD_PARAM;
    bool read = flags & PMX_FILE_READ, write = flags & PMX_FILE_WRITE;
    // Creating or emptying a file only makes sense for a writer.
    if (!write && (flags & (PMX_FILE_CREATE | PMX_FILE_TRUNCATE | PMX_FILE_WRITE_THROUGH |
                            PMX_FILE_CREATE_NEW)))
      return PMX_ERR_BAD_PARAM;
    int oflags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    if (flags & PMX_FILE_CREATE) oflags |= O_CREAT;
    if (flags & PMX_FILE_TRUNCATE) oflags |= O_TRUNC;
    // O_EXCL already counts a link at the path as existing; O_NOFOLLOW
    // makes the refusal of links explicit rather than a side effect.
    if (flags & PMX_FILE_CREATE_NEW) oflags |= O_CREAT | O_EXCL | O_NOFOLLOW;
    // O_SYNC, not O_DSYNC: a write then also carries the metadata that a
    // commit would, so a commit on such a file has nothing left to do.
    if (flags & PMX_FILE_WRITE_THROUGH) oflags |= O_SYNC;
    mode_t mode = permissions != 0 ? permissions : 0600;
    auto file = std::make_shared<File>();  // before the descriptor, so none leaks
    int fd = open(path, oflags, mode);
    if (fd < 0) return fromErrno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      return PMX_ERR_BAD_PARAM;
    }
    if (hints & PMX_FILE_HINT_SEQUENTIAL) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    file->fd = fd;
    file->writeThrough = (flags & PMX_FILE_WRITE_THROUGH) != 0;
    *out = toHandle<Pmx_FileHandle_t>(files().add(file));
    return PMX_OK;
  });
}

int Pmx_FileClose(Pmx_FileHandle_t** handle) {
  if (handle == nullptr) return PMX_ERR_BAD_PARAM;
  auto file = files().take(*handle);
  if (file == nullptr) return PMX_ERR_BAD_HANDLE;
  *handle = nullptr;
  // A call still running on another thread keeps the descriptor open until
  // it is done (the last holder closes it), so it never reads a reused one.
  if (file.use_count() > 1) return PMX_OK;
  int fd = file->fd;
  file->fd = -1;
  return close(fd) == 0 ? PMX_OK : fromErrno(errno);
}

int Pmx_FileRead(Pmx_FileHandle_t* handle, uint64_t offset, void* buffer,
                 uint32_t length, uint32_t* bytesRead) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (bytesRead == nullptr || (buffer == nullptr && length != 0) ||
      offset > static_cast<uint64_t>(INT64_MAX))
    return PMX_ERR_BAD_PARAM;
  auto file = files().find(handle);
  if (file == nullptr) return PMX_ERR_BAD_HANDLE;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = pread(file->fd, static_cast<char*>(buffer) + done, length - done,
                      static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *bytesRead = done;
      return fromErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *bytesRead = done;
  return done < length ? PMX_ERR_EOF : PMX_OK;
}

int Pmx_FileWrite(Pmx_FileHandle_t* handle, uint64_t offset, const void* data,
                  uint32_t length, uint32_t* bytesWritten) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  if (bytesWritten == nullptr || (data == nullptr && length != 0) ||
      offset > static_cast<uint64_t>(INT64_MAX))
    return PMX_ERR_BAD_PARAM;
  auto file = files().find(handle);
  if (file == nullptr) return PMX_ERR_BAD_HANDLE;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(file->fd, static_cast<const char*>(data) + done, length - done,
                       static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *bytesWritten = done;
      return fromErrno(errno);
    }
    done += static_cast<uint32_t>(n);
  }
  *bytesWritten = done;
  return PMX_OK;
}

int Pmx_FileSeek(Pmx_FileHandle_t* handle, int64_t offset, int whence,
                 uint64_t* newPosition) {
  if (newPosition == nullptr || whence < 0 || whence > 2) return PMX_ERR_BAD_PARAM;
  auto file = files().find(handle);
  if (file == nullptr) return PMX_ERR_BAD_HANDLE;
  std::lock_guard lock(file->lock);
  int64_t base = 0;
  if (whence == 1) {
    base = static_cast<int64_t>(file->position);
  } else if (whence == 2) {
    struct stat st;
    if (fstat(file->fd, &st) != 0) return fromErrno(errno);
    base = st.st_size;
  }
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset))
    return PMX_ERR_BAD_PARAM;
  file->position = static_cast<uint64_t>(base + offset);
  *newPosition = file->position;
  return PMX_OK;
}

int Pmx_FileSize(Pmx_FileHandle_t* handle, uint64_t* size) {
  if (size == nullptr) return PMX_ERR_BAD_PARAM;
  auto file = files().find(handle);
  if (file == nullptr) return PMX_ERR_BAD_HANDLE;
  struct stat st;
  if (fstat(file->fd, &st) != 0) return fromErrno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return PMX_OK;
}

int Pmx_FileCommit(Pmx_FileHandle_t* handle) {
  auto file = files().find(handle);
  if (file == nullptr) return PMX_ERR_BAD_HANDLE;
  // Each write-through write was synced before it returned; another fsync
  // would only wait on the disk again.
  if (file->writeThrough) return PMX_OK;
  return fsync(file->fd) == 0 ? PMX_OK : fromErrno(errno);
}

int Pmx_FileDelete(const char* path) {
  if (path == nullptr || *path == '\0') return PMX_ERR_BAD_PARAM;
  return unlink(path) == 0 ? PMX_OK : fromErrno(errno);
}

int Pmx_FileRename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0')
    return PMX_ERR_BAD_PARAM;
  return rename(from, to) == 0 ? PMX_OK : fromErrno(errno);
}

}  // extern "C"
