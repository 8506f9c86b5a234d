#include "data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace arbolithd {

namespace {

constexpr char kLockFile[] = "/dib/arbolithd.lock";

// A new directory is the owner's only; one that exists keeps its mode.
bool MakePrivateDir(const std::string& path, std::string* error) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    if (::chmod(path.c_str(), 0700) == 0) return true;
  } else {
    struct stat st;
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  *error = "directory " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool DataDirLock::take(const std::string& varDir, std::string* error) {
  release();
  // The parents are made as any directory is; var/ and dib/ hold the sets.
  for (size_t at = varDir.find('/', 1); at != std::string::npos; at = varDir.find('/', at + 1)) {
    std::string parent = varDir.substr(0, at);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = "directory " + parent + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!MakePrivateDir(varDir, error) || !MakePrivateDir(varDir + "/dib", error)) return false;
  const std::string path = varDir + kLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int why = errno;
    char holder[32] = {0};
    ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
    long pid = n > 0 ? std::strtol(holder, nullptr, 10) : 0;
    ::close(fd);
    if (why == EWOULDBLOCK) {
      *error = "the data directory " + varDir + " is in use by another arbolithd" +
               (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string());
    } else {
      *error = "lock file " + path + ": " + std::strerror(why);
    }
    return false;
  }
  // Who holds it, for the message of the next one that tries (the lock
  // holds without this note too).
  std::string self = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, self.data(), self.size(), 0);
  fd_ = fd;
  return true;
}

void DataDirLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace arbolithd
