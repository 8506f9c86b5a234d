// Start and stop of the data store, and its three methods.
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/methods.h"
#include "datastore/backup_info.h"
#include "datastore/datastore.h"
#include "datastore/interval.h"
#include "datastore/shared_store.h"
#include "datastore/store_requests.h"
#include "kel/kel.h"
#include "pmx/pmx.h"
#include "tulvanemgr/codes.h"
#include "tverror.h"
#include "tvpaths.h"

namespace {

using datastore::BackupInfoNode;

constexpr uint32_t kStopped = 0xEB4ED05C;
constexpr uint32_t kNoStoreHandle = 0xEB4ED05D;
constexpr uint32_t kUpdateFailed = 0xEB4ED057;
constexpr uint32_t kAddFailed = 0xEB4ED058;

// The descriptor while started. Methods take their own reference, so a stop
// that runs meanwhile only drops the global one.
std::mutex g_storeMu;
std::shared_ptr<BackupInfoNode> g_sharedStore;
// Orders starts and stops against each other.
std::mutex g_lifeMu;

std::shared_ptr<BackupInfoNode> SharedStore() { return DataMgrSharedStore(); }

uint32_t Answer(uint32_t code) {
  return static_cast<uint32_t>(TulvaneMakeError(static_cast<int>(code)));
}

// Loads the interval stored in the store's own record, when there is a
// usable one. Nothing found, or a value that is no interval, leaves the
// default in force; only a request that cannot be made fails the start.
uint32_t LoadStoredInterval(BackupInfoNode& store) {
  auto hold = store.holdState();
  KelDOMElement handle = store.getStoreH();
  KelDOMElement results;
  uint32_t rc = datastore::FindRecords(handle, &store.getStoreName(), &results);
  if (rc != tvmgr::kOk || results == nullptr) return rc;
  KelDOMElement record = results.get(KelString("KelbaseRecord"));
  KelDOMElement info = datastore::RecordData(record);
  if (info == nullptr || !info.getNodeName().equals(KelString("DATAMGR:backupInfo"))) {
    return tvmgr::kOk;
  }
  KelDOMElement interval = info.get(KelString("DATAMGR:backupInterval"));
  int64_t seconds = 0;
  if (interval != nullptr && datastore::toSeconds(interval, &seconds) == tvmgr::kOk) {
    store.setBackupInterval(seconds);
  }
  return tvmgr::kOk;
}

int Start() {
  char dataDir[TVPATH_BUFFER_SIZE] = {0};
  // Without a data directory the store would land in "/"; refuse instead.
  if (GetTulvaneDIBPath(dataDir) != 0 || dataDir[0] == '\0') return 0;
  auto store = std::make_shared<BackupInfoNode>(dataDir);
  if (store->open() != tvmgr::kOk || LoadStoredInterval(*store) != tvmgr::kOk) {
    store->close();
    return 0;
  }
  std::lock_guard<std::mutex> hold(g_storeMu);
  g_sharedStore = std::move(store);
  return 1;
}

uint32_t Begin(MgrRequest& req) {
  std::shared_ptr<BackupInfoNode> store = SharedStore();
  if (store == nullptr) return kStopped;
  uint32_t rc = store->acquireReaderLock();
  if (rc != tvmgr::kOk) return rc;
  KelDOMElement handle;
  {
    auto hold = store->holdState();
    handle = store->getStoreH();
    if (handle == nullptr) {  // closed by a backup whose copy failed
      rc = store->open();
      handle = store->getStoreH();
    }
  }
  if (rc == tvmgr::kOk && handle == nullptr) rc = kNoStoreHandle;
  if (rc != tvmgr::kOk) {
    // No end will come for a begin that failed; keeping its hold would block
    // every later backup.
    store->releaseReaderLock();
    return rc;
  }
  req.event.setEventObject(handle);
  return tvmgr::kOk;
}

uint32_t End(MgrRequest&) {
  std::shared_ptr<BackupInfoNode> store = SharedStore();
  if (store == nullptr) return kStopped;
  uint32_t rc = store->releaseReaderLock();
  if (rc != tvmgr::kOk) return rc;
  int64_t now = 0;
  Pmx_HiResTime(&now, nullptr);
  if (now >= store->getNextBackupTime()) return store->backup(true);
  return tvmgr::kOk;
}

uint32_t SetBackupInterval(MgrRequest& req) {
  std::shared_ptr<BackupInfoNode> store = SharedStore();
  if (store == nullptr) return kStopped;
  KelDOMElement interval = req.params.get(KelString("DATAMGR:backupInterval"));
  if (interval == nullptr) return tvmgr::kBadDocument;
  int64_t seconds = 0;
  uint32_t rc = datastore::toSeconds(interval, &seconds);
  if (rc != tvmgr::kOk) return rc;
  store->setBackupInterval(seconds);

  // The record is kept under the state mutex so a backup cannot close the
  // store between the "Find" and the change.
  auto hold = store->holdState();
  KelDOMElement handle = store->getStoreH();
  KelDOMElement results;
  rc = datastore::FindRecords(handle, &store->getStoreName(), &results);
  if (rc != tvmgr::kOk) return rc;
  KelDOMElement found =
      results == nullptr ? KelDOMElement() : results.get(KelString("KelbaseRecord"));
  bool stored = false;
  if (found == nullptr) {
    KelDOMElement record = datastore::NewBackupInfo(&store->getStoreName(), interval);
    if (record == nullptr) return tvmgr::kNoObject;
    rc = datastore::AddRecord(handle, record, &stored);
    if (rc != tvmgr::kOk) return rc;
    return stored ? tvmgr::kOk : kAddFailed;
  }
  KelDOMElement replacement = datastore::NewBackupInfo(nullptr, interval);
  if (replacement == nullptr) return tvmgr::kNoObject;
  rc = datastore::UpdateRecord(found, replacement, &stored);
  if (rc != tvmgr::kOk) return rc;
  return stored ? tvmgr::kOk : kUpdateFailed;
}

// No exception leaves a method: running out of memory answers as such.
template <typename Body>
uint32_t Guarded(Body body) {
  try {
    return Answer(body());
  } catch (const std::bad_alloc&) {
    return Answer(tvmgr::kNoMemory);
  } catch (...) {
    return Answer(tvmgr::kNoMemory);
  }
}

}  // namespace

std::shared_ptr<BackupInfoNode> DataMgrSharedStore() {
  std::lock_guard<std::mutex> hold(g_storeMu);
  return g_sharedStore;
}

extern "C" int DataMgrInit(void) {
  std::lock_guard<std::mutex> life(g_lifeMu);
  if (SharedStore() != nullptr) return 1;
  try {
    return Start();
  } catch (...) {
    return 0;
  }
}

extern "C" void DataMgrClean(void) {
  std::lock_guard<std::mutex> life(g_lifeMu);
  std::shared_ptr<BackupInfoNode> store;
  {
    std::lock_guard<std::mutex> hold(g_storeMu);
    store.swap(g_sharedStore);
  }
  if (store == nullptr) return;
  try {
    store->close();
  } catch (...) {
  }
}

uint32_t DM_begin(MgrRequest& req) {
  return Guarded([&] { return Begin(req); });
}

uint32_t DM_end(MgrRequest& req) {
  return Guarded([&] { return End(req); });
}

uint32_t DM_setBackupInterval(MgrRequest& req) {
  return Guarded([&] { return SetBackupInterval(req); });
}
