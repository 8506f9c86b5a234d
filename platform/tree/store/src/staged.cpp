/*
 * Builds a set in a staging file and renames it over the real one only once it has been checked.
 * The calls run create, write as often as needed, verify, then install. verify closes the
 * descriptor, so no write can follow it, and install refuses unless the last verify succeeded.
 * After install or abandon done_ ends the object's use, and the destructor abandons a set that was
 * not installed.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "treestore/backup.h"
#include "treestore/status.h"

namespace treestore {

namespace {
std::atomic<unsigned> g_stageCounter{0};
}

int StagedSet::create(DataDir& dir, std::unique_ptr<StagedSet>* out) {
  out->reset();
  std::string path = dir.stageFile("restore" + std::to_string(g_stageCounter++));
  std::unique_ptr<StagedSet> s(new StagedSet(dir, path));
  s->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (s->fd_ < 0) return kDibIoFailure;
  *out = std::move(s);
  return kOk;
}

StagedSet::~StagedSet() {
  if (!done_) abandon();
}

int StagedSet::write(const void* data, size_t size) {
  if (fd_ < 0 || done_) return kInvalidRequest;
  verified_ = false;
  const char* p = static_cast<const char*>(data);
  while (size) {
    ssize_t w = ::write(fd_, p, size);
    if (w <= 0) return kDibIoFailure;
    p += w;
    size -= size_t(w);
  }
  return kOk;
}

int StagedSet::verify(const ProblemFn& report, int* found) {
  *found = 0;
  if (done_) return kInvalidRequest;
  if (fd_ >= 0) {
    int rc = ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
    if (rc != 0) return kDibIoFailure;
  }
  std::unique_ptr<Store> store;
  int st = Store::openFile(dir_, path_, &store);
  if (st == kOk) st = CheckStore(*store, report, found);
  verified_ = st == kOk;
  return st;
}

int StagedSet::install(const std::string& set) {
  if (done_ || !verified_) return kInvalidRequest;
  std::string target = dir_.setFile(set);
  if (target.empty()) return kInvalidParameter;
  if (dir_.isOpen(set)) return kInUse;
  std::error_code ec;
  // A journal beside the target belongs to the file being replaced; SQLite would take it for the
  // new file's own and roll its old pages in.
  std::filesystem::remove(target + "-journal", ec);
  if (::rename(path_.c_str(), target.c_str()) != 0) return kDibIoFailure;
  int dfd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Set before noteCreated, whose failure no longer matters to the staged path: the rename has
  // already moved that file away.
  done_ = true;
  return dir_.noteCreated(set);
}

int StagedSet::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(path_ + "-journal", ec);
  }
  done_ = true;
  return kOk;
}

}  // namespace treestore
