// Conditions over the library's own mutexes. A sequence number taken before
// the mutex is released closes the gap in which a signal could be missed.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "handles.h"
#include "mutex.h"
#include "pmx/pmx.h"

namespace pmx {

HandleTable<Mutex>& mutexes();

namespace {

struct Cond {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t sequence = 0;
  bool retired = false;
};

HandleTable<Cond>& conds() {
  // Never destroyed: detached threads and late unloads may still call in
  // while the process exits.
  static auto* table = new HandleTable<Cond>();
  return *table;
}

}  // namespace
}  // namespace pmx

namespace {
using pmx::Cond;
using pmx::conds;
using pmx::guarded;
using pmx::mutexes;
using pmx::toHandle;
}  // namespace

extern "C" {

int Pmx_CondCreate(Pmx_Cond_t** out) {
  return guarded([&]() -> int {
    if (out == nullptr) return PMX_ERR_BAD_PARAM;
    *out = toHandle<Pmx_Cond_t>(conds().add(std::make_shared<Cond>()));
    return PMX_OK;
  });
}

int Pmx_CondWait(Pmx_Cond_t* handle, Pmx_Mutex_t* mutexHandle, uint32_t timeoutMs) {
  auto cond = conds().find(handle);
  if (cond == nullptr) return PMX_ERR_BAD_HANDLE;
  auto mutex = mutexes().find(mutexHandle);
  if (mutex == nullptr) return PMX_ERR_LOCK_FAILED;
  std::unique_lock lock(cond->lock);
  const uint64_t seen = cond->sequence;
  unsigned levels = 0;
  if (!mutex->releaseAll(&levels)) return PMX_ERR_LOCK_FAILED;  // caller does not own it
  auto woken = [&] { return cond->sequence != seen || cond->retired; };
  bool signalled = true;
  if (timeoutMs == PMX_WAIT_FOREVER) {
    cond->cv.wait(lock, woken);
  } else {
    signalled = cond->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), woken);
  }
  bool retired = cond->retired;
  lock.unlock();
  int rc = mutex->restore(levels);
  if (rc != PMX_OK) return rc;
  if (retired) return PMX_ERR_BAD_HANDLE;
  return signalled ? PMX_OK : PMX_ERR_TIMEOUT;
}

int Pmx_CondSignal(Pmx_Cond_t* handle) {
  auto cond = conds().find(handle);
  if (cond == nullptr) return PMX_ERR_BAD_HANDLE;
  std::lock_guard lock(cond->lock);
  ++cond->sequence;
  cond->cv.notify_one();
  return PMX_OK;
}

int Pmx_CondBroadcast(Pmx_Cond_t* handle) {
  auto cond = conds().find(handle);
  if (cond == nullptr) return PMX_ERR_BAD_HANDLE;
  std::lock_guard lock(cond->lock);
  ++cond->sequence;
  cond->cv.notify_all();
  return PMX_OK;
}

int Pmx_CondDestroy(Pmx_Cond_t** handle) {
  if (handle == nullptr) return PMX_ERR_BAD_PARAM;
  auto cond = conds().take(*handle);
  if (cond == nullptr) return PMX_ERR_BAD_HANDLE;
  *handle = nullptr;
  std::lock_guard lock(cond->lock);
  cond->retired = true;
  cond->cv.notify_all();
  return PMX_OK;
}

}  // extern "C"
