/*
 * Keeps one record store open through the service and copies its files to a backup and back.
 * Opening falls back in steps: the store itself, then the store restored from the backup, then a
 * new empty one. Backup and restore share copyFamily, which gets the exclusive lock, takes the
 * state mutex, closes the store, copies, and reopens it if asked. The mutex is recursive because
 * these methods call one another while holding it.
 */
#include "datastore/backup_info.h"

#include "datastore/interval.h"
#include "datastore/store_files.h"
#include "datastore/store_requests.h"
#include "tulvanemgr/codes.h"

namespace datastore {
namespace {

constexpr uint32_t kCreateFailed = 0xEB4ED055;
constexpr uint32_t kNoLock = 0xEB4ED059;
constexpr uint32_t kAcquireFailed = 0xEB4ED05A;
constexpr uint32_t kReleaseFailed = 0xEB4ED05B;

int64_t Now() {
  int64_t seconds = 0;
  Pmx_HiResTime(&seconds, nullptr);
  return seconds;
}

}  // namespace

BackupInfoNode::BackupInfoNode(const std::string& dataDir)
    : dataDir_(dataDir), storeName_(dataDir + "/TVX.db"), backupName_(dataDir + "/TVXBAK.db") {
  // A null lock marks the failed creation; backup and restore then stop at kNoLock before touching
  // a file.
  if (Pmx_RWLockCreate(&lock_) != PMX_OK) lock_ = nullptr;
}

BackupInfoNode::~BackupInfoNode() {
  // Only drops the handle; no close request goes to the service, so an owner calls close() first.
  setStoreH(KelDOMElement());
  if (lock_ != nullptr) Pmx_RWLockDestroy(&lock_);
}

KelDOMElement BackupInfoNode::getStoreH() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return storeH_;
}

void BackupInfoNode::setStoreH(KelDOMElement handle) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  storeH_ = handle;
}

int64_t BackupInfoNode::getBackupInterval() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return interval_ > 0 ? interval_ : kDefaultIntervalSeconds;
}

void BackupInfoNode::setBackupInterval(int64_t seconds) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  interval_ = seconds;
  renewNextBackupTime();
}

int64_t BackupInfoNode::getNextBackupTime() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  return nextBackupTime_;
}

void BackupInfoNode::setNextBackupTime(int64_t seconds) {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  nextBackupTime_ = seconds;
}

void BackupInfoNode::renewNextBackupTime() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  // The interval is at most kMaxIntervalSeconds, so this cannot overflow.
  nextBackupTime_ = Now() + getBackupInterval();
}

uint32_t BackupInfoNode::create() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  if (storeH_ != nullptr) return tvmgr::kOk;
  KelDOMElement handle;
  uint32_t rc = OpenStore("Create", storeName_, &handle);
  if (rc != tvmgr::kOk) return rc;
  // The request itself can succeed and still bring no handle, so both are checked.
  if (handle == nullptr) return kCreateFailed;
  setStoreH(handle);
  fresh_ = true;
  renewNextBackupTime();
  return tvmgr::kOk;
}

uint32_t BackupInfoNode::open() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  if (storeH_ == nullptr) {
    KelDOMElement handle;
    KelProcess::logDebugString("Doing the DataMgr Open");
    uint32_t rc = OpenStore("Open", storeName_, &handle);
    if (rc != tvmgr::kOk) return rc;
    // Reached only while closed, so there is nothing to reopen: restore gets false and the second
    // OpenStore fetches the handle.
    if (handle == nullptr && restore(false) == tvmgr::kOk) {
      rc = OpenStore("Open", storeName_, &handle);
      if (rc != tvmgr::kOk) return rc;
    }
    if (handle == nullptr) return create();
    setStoreH(handle);
  }
  // Runs for an already open store too. With the 604800 second default, an open at 1000 sets the
  // next backup to 605800; the reopen after a backup schedules the following one this way.
  renewNextBackupTime();
  return tvmgr::kOk;
}

uint32_t BackupInfoNode::close() {
  std::lock_guard<std::recursive_mutex> hold(mu_);
  if (storeH_ == nullptr) return tvmgr::kOk;
  // A refused close keeps the handle, so the store still counts as open and copyFamily copies
  // nothing.
  uint32_t rc = CloseStore(storeH_);
  if (rc == tvmgr::kOk) setStoreH(KelDOMElement());
  return rc;
}

uint32_t BackupInfoNode::backup(bool reopen) { return copyFamily(Direction::kBackup, reopen); }

uint32_t BackupInfoNode::restore(bool reopen) { return copyFamily(Direction::kRestore, reopen); }

uint32_t BackupInfoNode::copyFamily(Direction direction, bool reopen) {
  uint32_t rc = acquireWriterLock();
  if (rc != tvmgr::kOk) return rc;
  std::lock_guard<std::recursive_mutex> hold(mu_);
  bool wasOpen = storeH_ != nullptr;
  // A closed fresh store cannot be searched, so it counts as empty. The skip answers kOk and moves
  // the backup time on, or the next DM_end would try again at once.
  if (direction == Direction::kBackup && fresh_ && (!wasOpen || !storeHasUserRecords())) {
    // A store made anew because the old one could not be opened or restored
    // holds nothing yet; the backup may be all that is left of the old one.
    renewNextBackupTime();
    return releaseAfter(tvmgr::kOk);
  }
  uint32_t result = wasOpen ? close() : tvmgr::kOk;
  if (result == tvmgr::kOk) {
    // copyDataStore runs this on the temporary copy before any rename, so a copy that does not
    // open leaves the destination as it was.
    auto check = [this](const std::string& mainFile) { return copiedStoreOpens(mainFile); };
    result = direction == Direction::kBackup
                 ? copyDataStore(storeName_, backupName_, dataDir_, check)
                 : copyDataStore(backupName_, storeName_, dataDir_, check);
    if (result == tvmgr::kOk) {
      // After a copy in either direction, store and backup hold the same data, so the backup no
      // longer needs protection from an empty store.
      fresh_ = false;
      if (reopen && wasOpen) result = open();
    }
  }
  return releaseAfter(result);
}

bool BackupInfoNode::copiedStoreOpens(const std::string& mainFile) {
  KelDOMElement handle;
  if (OpenStore("Open", mainFile, &handle) != tvmgr::kOk || handle == nullptr) return false;
  CloseStore(handle);
  return true;
}

bool BackupInfoNode::storeHasUserRecords() {
  KelDOMElement results;
  // A failed search answers false, which makes copyFamily keep the existing backup.
  if (FindRecords(storeH_, nullptr, &results) != tvmgr::kOk || results == nullptr) return false;
  for (KelDOMElement r = results.get(KelString("KelbaseRecord")); r != nullptr; r = r.getNext()) {
    KelDOMElement data = RecordData(r);
    if (data != nullptr && !data.getNodeName().equals(KelString("DATAMGR:backupInfo"))) return true;
  }
  return false;
}

// Gives the lock back whatever the outcome; the operation's own error wins, and a release error
// shows only when the copy went well.
uint32_t BackupInfoNode::releaseAfter(uint32_t result) {
  uint32_t rc = releaseWriterLock();
  return result != tvmgr::kOk ? result : rc;
}

// Call this without the state mutex: copyFamily waits for that mutex while holding the lock
// exclusively.
uint32_t BackupInfoNode::acquireReaderLock() {
  if (lock_ == nullptr) return kNoLock;
  return Pmx_RWLockAcquire(lock_, PMX_RWLOCK_SHARED) == PMX_OK ? tvmgr::kOk : kAcquireFailed;
}

uint32_t BackupInfoNode::releaseReaderLock() {
  if (lock_ == nullptr) return kNoLock;
  return Pmx_RWLockRelease(lock_) == PMX_OK ? tvmgr::kOk : kReleaseFailed;
}

uint32_t BackupInfoNode::acquireWriterLock() {
  if (lock_ == nullptr) return kNoLock;
  // Tries instead of waiting because open() gets here through restore with the state mutex held.
  return Pmx_RWLockTryAcquire(lock_, PMX_RWLOCK_EXCLUSIVE) == PMX_OK ? tvmgr::kOk
                                                                      : kAcquireFailed;
}

uint32_t BackupInfoNode::releaseWriterLock() {
  if (lock_ == nullptr) return kNoLock;
  return Pmx_RWLockRelease(lock_) == PMX_OK ? tvmgr::kOk : kReleaseFailed;
}

}  // namespace datastore
