// The result code handed on through "vaultrun.pipe" and "vaultrun.err".
// Both lie in a directory anyone may share with us: nothing is written
// through a link of either kind or into what another user owns. The pipe's
// name is written only when it is our own FIFO, the file's only when it is
// our own regular file with no other name (or one we make).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "command.h"

namespace vaultrun {

namespace {

std::string PathOf(const Settings& s, const char* name) {
  if (!s.handOffDirectory || !*s.handOffDirectory) return name;
  std::string path = s.handOffDirectory;
  if (path.back() != '/') path += '/';
  return path + name;
}

void WriteAll(int fd, const void* data, size_t length) {
  const char* at = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    length -= static_cast<size_t>(n);
  }
}

// What lies at a hand-off name is ours to write: of the kind asked for,
// owned by us, and (a regular file) reached by no other name.
bool OursToWrite(int fd, mode_t kind) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IFMT) != kind || st.st_uid != ::geteuid())
    return false;
  return kind != S_IFREG || st.st_nlink == 1;
}

// The err file as it is when it is ours, else a new one made exclusively;
// -1 when neither. Non-blocking, so that a FIFO put at this name cannot hold
// the command.
int OpenErrFile(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0 && !OursToWrite(fd, S_IFREG)) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

void WriteErrToFile(int code, const Output& out, const Settings& settings) {
  const std::string pipe = PathOf(settings, "vaultrun.pipe");
  if (::mkfifo(pipe.c_str(), 0600) != 0 && errno != EEXIST) {
    Print(out, "Unable to open vaultrun.pip err = %d\n", errno);
    return;
  }
  // Without a reader the open fails and only the file gets the code.
  int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    if (OursToWrite(fd, S_IFIFO)) WriteAll(fd, &code, sizeof code);
    ::close(fd);
  }
  fd = OpenErrFile(PathOf(settings, "vaultrun.err"));
  if (fd < 0) return;
  if (::ftruncate(fd, 0) == 0 && ::fchmod(fd, 0600) == 0) WriteAll(fd, &code, sizeof code);
  ::close(fd);
}

}  // namespace vaultrun
