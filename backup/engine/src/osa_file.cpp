// The operating-system layer's file helpers and the "MkUserDir" command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "osa.h"

namespace {

constexpr size_t kCopyStep = 4096;

bool WriteAll(int fd, const void* data, size_t length, off_t offset, bool positioned) {
  auto* p = static_cast<const unsigned char*>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = positioned ? pwrite(fd, p + done, length - done, offset + static_cast<off_t>(done))
                           : write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The temporary name beside path, within the layer's path bound: the
// directory, as much of the name as leaves room, and a unique ending. Empty
// when the directory alone leaves no room.
std::vector<char> TempName(const std::string& path) {
  static constexpr char kEnding[] = ".tmpXXXXXX";
  constexpr size_t kEndingLength = sizeof kEnding - 1;
  size_t slash = path.rfind('/');
  size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  size_t keep = std::min(path.size(), OSA_PATH_SIZE - 1 - kEndingLength);
  if (keep < nameAt) return {};
  std::vector<char> temp(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(keep));
  temp.insert(temp.end(), kEnding, kEnding + sizeof kEnding);  // with the terminator
  return temp;
}

// A new file beside path that replaces it when Commit succeeds, so a cut-short
// write leaves the old file as it was.
class Replacement {
 public:
  explicit Replacement(const char* path) : path_(path), temp_(TempName(path_)) {
    if (temp_.empty()) return;
    fd_ = mkostemp(temp_.data(), O_CLOEXEC);
    // 0600 whatever the process's mask.
    if (fd_ >= 0 && fchmod(fd_, 0600) != 0) {
      close(fd_);
      unlink(temp_.data());
      fd_ = -1;
    }
  }
  ~Replacement() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(temp_.data());
    }
  }
  int fd() const { return fd_; }
  bool Commit() {
    bool ok = fsync(fd_) == 0;
    ok = close(fd_) == 0 && ok;
    fd_ = -1;
    if (ok && rename(temp_.data(), path_.c_str()) == 0) return true;
    unlink(temp_.data());
    return false;
  }

 private:
  std::string path_;
  std::vector<char> temp_;
  int fd_ = -1;
};

}  // namespace

namespace vault {

bool OsaPathFits(const char* path) { return path && strnlen(path, OSA_PATH_SIZE) < OSA_PATH_SIZE; }

int OsaOpenRegular(const char* path, int openFlags, unsigned mode) {
  if (!OsaPathFits(path)) return -1;
  // Opened without waiting (a FIFO's open waits for a writer), then kept
  // only when it is a plain file; the descriptor then waits as usual.
  int fd = open(path, openFlags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return -1;
  struct stat st;
  int status = -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (status = fcntl(fd, F_GETFL)) < 0 ||
      fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int OsaOpenLocked(const char* path, int openFlags, unsigned mode, OSA_FileHandle* handle) {
  if (!handle || !OsaPathFits(path)) return -1;
  handle->fd = -1;
  int fd = OsaOpenRegular(path, openFlags, mode);
  if (fd < 0) return -1;
  int how = (openFlags & O_ACCMODE) == O_RDONLY ? LOCK_SH : LOCK_EX;
  int rc;
  while ((rc = flock(fd, how)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  std::memcpy(handle->path, path, std::strlen(path) + 1);
  handle->fd = fd;
  return 0;
}

bool OsaOneName(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink == 1;
}

OsaReplaceResult OsaReplaceFile(const char* path, const void* data, size_t length) {
  if (!OsaPathFits(path) || (!data && length)) return OsaReplaceResult::kCreateFailed;
  Replacement target(path);
  if (target.fd() < 0) return OsaReplaceResult::kCreateFailed;
  if (!WriteAll(target.fd(), data, length, 0, false)) return OsaReplaceResult::kWriteFailed;
  return target.Commit() ? OsaReplaceResult::kDone : OsaReplaceResult::kCommitFailed;
}

}  // namespace vault

extern "C" {

int OSA_OpenFile(const char* path, uint32_t flags, OSA_FileHandle* handle) {
  // Emptying a file opened for reading only is a contradiction: refused.
  if ((flags & OSA_FILE_READONLY) && (flags & OSA_FILE_CREATE)) return -1;
  if (!(flags & OSA_FILE_CREATE))
    return vault::OsaOpenLocked(path, (flags & OSA_FILE_READONLY) ? O_RDONLY : O_RDWR, 0, handle);
  // Never made or emptied through a link (a hard one included), and
  // emptied only once the lock is held, so a reader holding the shared lock
  // never sees the file emptied.
  if (vault::OsaOpenLocked(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644, handle) != 0) return -1;
  if (!vault::OsaOneName(handle->fd) || ftruncate(handle->fd, 0) != 0) {
    OSA_CloseFile(handle);
    return -1;
  }
  // 0644 whatever the process's mask: set on the descriptor, as changing
  // the mask would affect every thread.
  fchmod(handle->fd, 0644);
  return 0;
}

int OSA_CloseFile(OSA_FileHandle* handle) {
  if (!handle || handle->fd < 0) return -1;
  flock(handle->fd, LOCK_UN);
  int rc = close(handle->fd);
  handle->fd = -1;
  return rc == 0 ? 0 : -1;
}

int OSA_FileExist(const char* path) {
  int fd = vault::OsaOpenRegular(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int OSA_GetFileSize(const char* path, uint32_t* size) {
  if (!size) return -1;
  int fd = vault::OsaOpenRegular(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  struct stat st;
  int rc = fstat(fd, &st);
  close(fd);
  // A size that does not fit 32 bits is refused rather than cut.
  if (rc != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) return -1;
  *size = static_cast<uint32_t>(st.st_size);
  return 0;
}

int OSA_ReadBytes(OSA_FileHandle* handle, uint32_t offset, void* buffer, uint32_t size,
                  uint32_t* length) {
  if (!handle || handle->fd < 0 || (!buffer && size)) return -1;
  auto* p = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = pread(handle->fd, p + done, size - done, static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (length) *length = done;
  return 0;
}

int OSA_WriteBytes(OSA_FileHandle* handle, uint32_t offset, const void* data, uint32_t length,
                   uint32_t* written) {
  if (written) *written = 0;
  if (!handle || handle->fd < 0 || (!data && length)) return -1;
  if (!WriteAll(handle->fd, data, length, static_cast<off_t>(offset), true)) return -1;
  if (written) *written = length;
  return 0;
}

int OSA_ReadFile(const char* path, void** data, uint32_t* length) {
  if (!data || !length || !vault::OsaPathFits(path)) return -1;
  *data = nullptr;
  *length = 0;
  uint32_t size = 0;
  if (OSA_GetFileSize(path, &size) != 0) return -1;
  OSA_FileHandle file;
  if (OSA_OpenFile(path, OSA_FILE_READONLY, &file) != 0) return -1;
  void* buffer = std::malloc(size ? size : 1);
  uint32_t got = 0;
  int rc = buffer ? OSA_ReadBytes(&file, 0, buffer, size, &got) : -1;
  OSA_CloseFile(&file);
  if (rc != 0 || got != size) {
    std::free(buffer);
    return -1;
  }
  *data = buffer;
  *length = size;
  return 0;
}

int OSA_WriteFile(const char* path, const void* data, uint32_t length) {
  return vault::OsaReplaceFile(path, data, length) == vault::OsaReplaceResult::kDone ? 0 : -1;
}

int OSA_CopyFile(const char* from, const char* to) {
  if (!vault::OsaPathFits(from) || !vault::OsaPathFits(to)) return -1;
  int in = vault::OsaOpenRegular(from, O_RDONLY, 0);
  if (in < 0) return -1;
  Replacement target(to);
  bool ok = target.fd() >= 0;
  unsigned char step[kCopyStep];
  while (ok) {
    ssize_t n = read(in, step, sizeof step);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = WriteAll(target.fd(), step, static_cast<size_t>(n), 0, false);
  }
  close(in);
  return ok && target.Commit() ? 0 : -1;
}

int OSA_CreateFile(const char* path) {
  if (!vault::OsaPathFits(path)) return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

int OSA_Mkdir(const char* path) {
  if (!vault::OsaPathFits(path)) return -1;
  if (mkdir(path, 0700) == 0) return 0;
  struct stat st;
  return errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int OSA_DeleteFile(const char* path) {
  if (!vault::OsaPathFits(path)) return -1;
  return unlink(path) == 0 ? 0 : -1;
}

int OSA_ExpandPath(const char* path, char* out) {
  if (!out || !vault::OsaPathFits(path)) return -1;
  std::memcpy(out, path, std::strlen(path) + 1);
  return 0;
}

int OSA_MkUserdir(const char* directory) {
  if (!vault::OsaPathFits(directory) || !*directory) return -1;
  char command[1024];
  if (vault::OsaTextResource(OSA_RES_MKUSERDIR, command, sizeof command) < 2) return -1;
  // The configured words, split at blanks, then the directory as one
  // argument: nothing in the name is read by a shell.
  std::vector<std::string> words;
  std::string word;
  for (const char* c = command; *c; ++c) {
    if (*c == ' ' || *c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(*c);
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.empty() || words[0][0] != '/') return -1;  // no search of PATH
  words.push_back(directory[0] == '/' ? std::string(directory) : "./" + std::string(directory));
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Nothing of the server's environment (its settings and secrets) and none
  // of its open files reach the command: a search path and the standard
  // descriptors only.
  char searchPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {searchPath, nullptr};
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  pid_t child = 0;
  int spawned = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spawned == 0) spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // extern "C"
