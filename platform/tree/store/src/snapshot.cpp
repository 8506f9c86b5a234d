#include <algorithm>

#include "db.h"
#include "treestore/backup.h"
#include "treestore/status.h"

namespace treestore {

struct Snapshot::Impl {
  detail::Db db;
  sqlite3_file* file = nullptr;
  bool reading = false;
};

int Snapshot::open(DataDir& dir, const std::string& set, std::unique_ptr<Snapshot>* out) {
  out->reset();
  std::string name = set;
  if (name.empty()) {
    if (int st = dir.current(&name)) return st;
  }
  if (!dir.exists(name)) return kDatabaseNotFound;
  std::unique_ptr<Snapshot> s(new Snapshot(dir));
  s->impl_ = std::make_unique<Impl>();
  Impl& m = *s->impl_;
  // Opened for writing (but never written) so that a hot journal left by a
  // crash can be rolled back before the bytes are read.
  if (int st = m.db.open(dir.setFile(name), false, false)) return st;
  s->set_ = name;
  dir.noteOpened(name);
  s->counted_ = true;
  sqlite3_busy_timeout(m.db.raw(), 10000);
  // The read transaction (taken by the first read below) holds the shared
  // lock until close(): no writer can change the file meanwhile.
  if (int st = m.db.execScript("PRAGMA query_only=1; BEGIN")) return st;
  m.reading = true;
  {
    detail::Stmt q(m.db, "SELECT coalesce((SELECT max(seq) FROM changelog),0),"
                         "(SELECT page_count*page_size FROM pragma_page_count(),pragma_page_size())");
    int rc = q.step();
    if (rc < 0) return rc;
    if (rc == 0) return kDibError;
    s->mark_ = q.i64(0);
    s->size_ = uint64_t(q.i64(1));
  }
  if (sqlite3_file_control(m.db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &m.file) != SQLITE_OK ||
      !m.file || !m.file->pMethods)
    return kDibError;
  *out = std::move(s);
  return kOk;
}

Snapshot::Snapshot(DataDir& dir) : dir_(dir) {}

Snapshot::~Snapshot() { close(); }

int Snapshot::read(uint64_t offset, void* buf, size_t n, size_t* got) {
  *got = 0;
  if (!impl_ || !impl_->file) return kDatabaseClosed;
  if (offset >= size_) return kOk;
  uint64_t want = std::min<uint64_t>({n, size_ - offset, uint64_t(1) << 30});
  // Read through SQLite's own file handle: opening a second descriptor on the
  // file and closing it would drop the process's POSIX locks on it.
  int rc = impl_->file->pMethods->xRead(impl_->file, buf, int(want), sqlite3_int64(offset));
  if (rc != SQLITE_OK) return kDibIoFailure;
  *got = size_t(want);
  return kOk;
}

int Snapshot::close() {
  if (impl_) {
    if (impl_->reading) impl_->db.execScript("COMMIT");
    impl_->file = nullptr;
    impl_->db.close();
    impl_.reset();
  }
  if (counted_) {
    counted_ = false;
    dir_.noteClosed(set_);
  }
  return kOk;
}

}  // namespace treestore
