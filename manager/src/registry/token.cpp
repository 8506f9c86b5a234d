/*
 * Keeps one holder record behind a mutex, where an empty name means that the token is free. The
 * mutex is held just while the record is checked or changed, not for as long as a tool owns the
 * token, so a request for a taken token is refused instead of waiting for its release.
 */
#include "registry/token.h"

#include <atomic>

#include "core/kelutil.h"
#include "pmx/pmx.h"
#include "tulvanemgr/codes.h"

namespace {

std::atomic<Pmx_Mutex_t*> DBWriteDataMutex{nullptr};
DBWriteDataType glbDBWriteData;  // guarded by DBWriteDataMutex

class TokenLock {
 public:
  TokenLock() : mutex_(DBWriteDataMutex.load()) {
    if (mutex_ != nullptr && Pmx_MutexAcquire(mutex_) != 0) mutex_ = nullptr;
  }
  ~TokenLock() {
    if (mutex_ != nullptr) Pmx_MutexRelease(mutex_);
  }
  bool ok() const { return mutex_ != nullptr; }

 private:
  Pmx_Mutex_t* mutex_;
};

}  // namespace

uint32_t acquireDBWriteMutex(DBWriteDataType& request) {
  // An empty name stored as holder would read as a free token, so it is refused and the request
  // stays unchanged.
  if (request.name.empty()) return tvmgr::kTokenHeld;
  TokenLock lock;
  if (!lock.ok()) return tvmgr::kNoMemory;
  if (!glbDBWriteData.name.empty()) {
    request = glbDBWriteData;
    return tvmgr::kTokenHeld;
  }
  glbDBWriteData = std::move(request);
  // A moved-from string has an unspecified value, so the request is blanked explicitly.
  request = DBWriteDataType{};
  return 0;
}

uint32_t releaseDBWriteMutex(const DBWriteDataType& request) {
  TokenLock lock;
  if (!lock.ok()) return tvmgr::kTokenNotHeld;
  if (!SameNameIgnoreCase(glbDBWriteData.name, request.name)) return tvmgr::kTokenNotHeld;
  glbDBWriteData = DBWriteDataType{};
  return 0;
}

bool TokenInit() {
  Pmx_Mutex_t* m = nullptr;
  if (Pmx_LMutexCreate(&m, 1000) != 0) return false;
  glbDBWriteData = DBWriteDataType{};
  DBWriteDataMutex.store(m);
  return true;
}

void TokenClean() {
  // After the exchange a second call finds null and destroys nothing.
  Pmx_Mutex_t* m = DBWriteDataMutex.exchange(nullptr);
  glbDBWriteData = DBWriteDataType{};
  if (m != nullptr) Pmx_MutexDestroy(&m);
}
