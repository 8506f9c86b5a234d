// One server per data directory: an exclusive lock (flock) on a file in the
// directory's dib/, taken before anything of the directory is read or made
// and held for the life of the process. The kernel drops it when the
// process ends, however it ends, so a server killed with -9 leaves nothing
// that keeps the next one out. Main thread only.
#pragma once
#include <string>

namespace arbolithd {

// Makes the directory (its parents as any directory is) and leaves it the
// server's user's alone, 0700 whatever the umask, also when it was there
// already with another mode. False with the reason in *error.
bool MakePrivateDirectory(const std::string& path, std::string* error);

class DataDirLock {
 public:
  DataDirLock() = default;
  ~DataDirLock() { release(); }
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Makes `varDir` and its dib/ private (MakePrivateDirectory) and takes
  // the lock. False with the reason in *error, naming the process
  // that holds the directory when it is another server.
  bool take(const std::string& varDir, std::string* error);
  void release();

 private:
  int fd_ = -1;
};

}  // namespace arbolithd
