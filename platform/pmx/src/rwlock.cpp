// Reader/writer locks. Readers are counted per thread so that a reader may
// read again while a writer waits, and so that a release by a thread that
// holds nothing is refused.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "handles.h"
#include "pmx/pmx.h"

namespace pmx {
namespace {

// state guards every other field, and the one condition variable serves waiting readers and
// waiting writers alike. While writing is true, readers is empty, because take grants either side
// only when the other is absent.
struct RWLock {
  std::mutex state;
  std::condition_variable changed;
  // Holds per reading thread. An entry goes when its count reaches zero, so empty() means that
  // nobody reads.
  std::map<std::thread::id, unsigned> readers;
  std::thread::id writer;
  bool writing = false;
  unsigned writersWaiting = 0;
  bool retired = false;

  bool holds(std::thread::id self) const {
    return (writing && writer == self) || readers.count(self) != 0;
  }

  // Refusals that waiting cannot cure give PMX_ERR_LOCK_FAILED whatever wait says; PMX_ERR_BUSY
  // comes only from a call that may not wait.
  int take(int mode, bool wait) {
    std::unique_lock lock(state);
    const auto self = std::this_thread::get_id();
    if (retired) return PMX_ERR_LOCK_FAILED;
    if (mode == PMX_RWLOCK_SHARED) {
      if (writing && writer == self) return PMX_ERR_LOCK_FAILED;
      auto mine = readers.find(self);
      if (mine != readers.end()) {  // already reading: never held back
        ++mine->second;
        return PMX_OK;
      }
      // A waiting writer holds back first-time readers too, or a steady flow of them could keep
      // readers from ever becoming empty.
      auto free = [&] { return retired || (!writing && writersWaiting == 0); };
      if (!free()) {
        if (!wait) return PMX_ERR_BUSY;
        changed.wait(lock, free);
        if (retired) return PMX_ERR_LOCK_FAILED;
      }
      readers[self] = 1;
      return PMX_OK;
    }
    if (holds(self)) return PMX_ERR_LOCK_FAILED;  // would wait for itself
    auto free = [&] { return retired || (!writing && readers.empty()); };
    if (!free()) {
      if (!wait) return PMX_ERR_BUSY;
      // Counted only around a blocking wait, so a try that returns busy holds nobody back. The
      // count drops before retired is tested, which keeps it right on the failing path as well.
      ++writersWaiting;
      changed.wait(lock, free);
      --writersWaiting;
      if (retired) return PMX_ERR_LOCK_FAILED;
    }
    writing = true;
    writer = self;
    return PMX_OK;
  }

  int release() {
    std::lock_guard lock(state);
    const auto self = std::this_thread::get_id();
    if (writing && writer == self) {
      writing = false;
      writer = std::thread::id();
    } else if (auto mine = readers.find(self); mine != readers.end()) {
      // A thread that read twice goes from 2 to 1 here and still blocks writers; its second
      // release erases the entry.
      if (--mine->second == 0) readers.erase(mine);
    } else {
      return PMX_ERR_LOCK_FAILED;
    }
    // Waiters have different conditions, so waking just one could pick a thread that must go on
    // waiting while another could proceed.
    changed.notify_all();
    return PMX_OK;
  }
};

HandleTable<RWLock>& rwlocks() {
  // Never destroyed: detached threads and late unloads may still call in
  // while the process exits.
  static auto* table = new HandleTable<RWLock>();
  return *table;
}

}  // namespace
}  // namespace pmx

namespace {
using pmx::guarded;
using pmx::RWLock;
using pmx::rwlocks;
using pmx::toHandle;
}  // namespace

extern "C" {

int Pmx_RWLockCreate(Pmx_RWLock_t** out) {
  return guarded([&]() -> int {
    if (out == nullptr) return PMX_ERR_BAD_PARAM;
    *out = toHandle<Pmx_RWLock_t>(rwlocks().add(std::make_shared<RWLock>()));
    return PMX_OK;
  });
}

int Pmx_RWLockAcquire(Pmx_RWLock_t* handle, int mode) {
  return guarded([&]() -> int {
    // The mode is tested before the handle, so a bad mode gives PMX_ERR_BAD_PARAM even with an
    // unknown handle.
    if (mode != PMX_RWLOCK_SHARED && mode != PMX_RWLOCK_EXCLUSIVE) return PMX_ERR_BAD_PARAM;
    auto lock = rwlocks().find(handle);
    return lock ? lock->take(mode, true) : PMX_ERR_LOCK_FAILED;
  });
}

int Pmx_RWLockTryAcquire(Pmx_RWLock_t* handle, int mode) {
  return guarded([&]() -> int {
    if (mode != PMX_RWLOCK_SHARED && mode != PMX_RWLOCK_EXCLUSIVE) return PMX_ERR_BAD_PARAM;
    auto lock = rwlocks().find(handle);
    return lock ? lock->take(mode, false) : PMX_ERR_LOCK_FAILED;
  });
}

int Pmx_RWLockRelease(Pmx_RWLock_t* handle) {
  auto lock = rwlocks().find(handle);
  return lock ? lock->release() : PMX_ERR_LOCK_FAILED;
}

int Pmx_RWLockDestroy(Pmx_RWLock_t** handle) {
  if (handle == nullptr) return PMX_ERR_BAD_PARAM;
  auto lock = rwlocks().take(*handle);
  if (lock == nullptr) return PMX_ERR_BAD_HANDLE;
  *handle = nullptr;
  // retired is set under state so that a waiter cannot test it, miss the wake and sleep on. The
  // guard is declared after lock, so it unlocks before lock lets go of the object.
  std::lock_guard guard(lock->state);
  lock->retired = true;
  lock->changed.notify_all();
  return PMX_OK;
}

}  // extern "C"
