// The result code handed on through "vaultrun.pipe" and "vaultrun.err".
// Both lie in a directory anyone may share with us, so nothing is written
// through a link, and the pipe's name is written only when it is a FIFO.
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

}  // namespace

void HandOff(int code, const Output& out, const Settings& settings) {
  const std::string pipe = PathOf(settings, "vaultrun.pipe");
  if (::mkfifo(pipe.c_str(), 0600) != 0 && errno != EEXIST) {
    Print(out, "Unable to open vaultrun.pip err = %d\n", errno);
    return;
  }
  // Without a reader the open fails and only the file gets the code.
  int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) WriteAll(fd, &code, sizeof code);
    ::close(fd);
  }
  // Non-blocking, so that a FIFO put at this name cannot hold the command;
  // only a regular file is written.
  const std::string err = PathOf(settings, "vaultrun.err");
  fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0 &&
      ::fchmod(fd, 0600) == 0) {
    WriteAll(fd, &code, sizeof code);
  }
  ::close(fd);
}

}  // namespace vaultrun
