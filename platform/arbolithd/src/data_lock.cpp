/*
 * Keeps a second server out of a data directory by holding an flock on a file inside it. take()
 * makes the directories private, opens the file and locks it without waiting; fd_ is set only once
 * the lock is held, and release() closes it. The pid in the file serves error messages only.
 */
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

}  // namespace

bool MakePrivateDirectory(const std::string& path, std::string* error) {
  auto fail = [error](const std::string& which) {
    *error = "directory " + which + ": " + std::strerror(errno);
    return false;
  };
  // Starts at 1 to skip the root slash: "/srv/a/b" makes "/srv", then "/srv/a".
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string parent = path.substr(0, at);
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) return fail(parent);
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(path);
  // mkdir reports EEXIST for a plain file too, so the type is checked here.
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return fail(path);
  }
  // Set on a new one too: the umask may have taken from its mode.
  if (::chmod(path.c_str(), 0700) != 0) return fail(path);
  return true;
}

bool DataDirLock::take(const std::string& varDir, std::string* error) {
  release();
  // var/ and dib/ hold the sets.
  if (!MakePrivateDirectory(varDir, error) || !MakePrivateDirectory(varDir + "/dib", error))
    return false;
  const std::string path = varDir + kLockFile;
  // No O_TRUNC, as the holder's pid may still be read below. O_CLOEXEC keeps the descriptor, and
  // with it the lock, from programs the server starts.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before pread and close can change errno.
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
