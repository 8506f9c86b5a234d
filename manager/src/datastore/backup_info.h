// BackupInfoNode: the one descriptor of the toolbox data store while it is
// started: the store and backup paths, the store's handle from the record
// store service, the backup interval and the next backup time, and the
// reader/writer lock that separates the store's users (shared, from begin to
// end) from the backup and the restore (exclusive, never waiting).
//
// Thread-safety: every member may be called from any thread. The fields are
// kept behind one internal mutex, which the store operations (create, open,
// close, backup, restore) hold while they talk to the service, so they never
// interleave. That mutex is never held while waiting for the reader/writer
// lock, and the writer side of that lock is only ever tried, so the two
// cannot deadlock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kel/kel.h"
#include "pmx/pmx.h"

namespace datastore {

class BackupInfoNode {
 public:
  // `dataDir` is the server data directory; the store is dataDir + "/TVX.db",
  // the backup dataDir + "/TVXBAK.db". The lock is created here; when that
  // fails every lock operation answers 0xEB4ED059.
  explicit BackupInfoNode(const std::string& dataDir);
  ~BackupInfoNode();
  BackupInfoNode(const BackupInfoNode&) = delete;
  BackupInfoNode& operator=(const BackupInfoNode&) = delete;

  const std::string& getStoreName() const { return storeName_; }
  const std::string& getBackupName() const { return backupName_; }
  // A new value sharing the store handle; empty while the store is closed.
  KelDOMElement getStoreH();
  // Keeps `handle` as the store handle; an empty value marks the store closed.
  void setStoreH(KelDOMElement handle);
  // The interval in force: the one set when greater than 0, else 7 days.
  int64_t getBackupInterval();
  // Sets the interval and moves the next backup time to now plus it.
  void setBackupInterval(int64_t seconds);
  int64_t getNextBackupTime();
  void setNextBackupTime(int64_t seconds);
  void renewNextBackupTime();

  // The store's life through the record store service. Each returns 0 or a
  // toolbox code: 0xEB4ED002 (no event), 0xEB4ED054 (close refused),
  // 0xEB4ED055 (create refused), 0xEB4ED05E (copy failed), or a lock code.
  // open restores the store from the backup when it cannot be opened and
  // creates it anew, empty, when that fails too.
  uint32_t create();
  uint32_t open();
  uint32_t close();
  // Copies the store's files to the backup, or back; `reopen` opens the
  // store again afterwards when it was open before. Both need the exclusive
  // hold, which they only try for (0xEB4ED05A when someone holds the store).
  uint32_t backup(bool reopen);
  uint32_t restore(bool reopen);

  uint32_t acquireReaderLock();  // waits
  uint32_t releaseReaderLock();
  uint32_t acquireWriterLock();  // never waits
  uint32_t releaseWriterLock();

  // Holds the state mutex for a caller that works with the store handle
  // across several requests, so a backup cannot close the store meanwhile.
  std::unique_lock<std::recursive_mutex> holdState() {
    return std::unique_lock<std::recursive_mutex>(mu_);
  }

 private:
  enum class Direction { kBackup, kRestore };
  uint32_t copyFamily(Direction direction, bool reopen);
  bool copiedStoreOpens(const std::string& mainFile);
  bool storeHasUserRecords();
  uint32_t releaseAfter(uint32_t result);

  const std::string dataDir_;
  const std::string storeName_;
  const std::string backupName_;
  Pmx_RWLock_t* lock_ = nullptr;

  std::recursive_mutex mu_;
  KelDOMElement storeH_;
  int64_t interval_ = 0;
  int64_t nextBackupTime_ = 0;
  // Set when create made a new, empty store; such a store is not copied
  // over the backup until it holds more than the data store's own record.
  bool fresh_ = false;
};

}  // namespace datastore
