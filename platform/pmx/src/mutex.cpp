// Plain and recursive mutexes with try-acquire.
#include "mutex.h"

#include "handles.h"
#include "pmx/pmx.h"

namespace pmx {
namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

HandleTable<Mutex>& mutexes() {
  // Never destroyed: detached threads and late unloads may still call in
  // while the process exits.
  static auto* table = new HandleTable<Mutex>();
  return *table;
}

int Mutex::takeLocked(std::unique_lock<std::mutex>& lock, bool wait) {
  const auto self = std::this_thread::get_id();
  if (retired_) return PMX_ERR_LOCK_FAILED;
  if (depth_ > 0 && owner_ == self) {
    if (!recursive_) return wait ? PMX_ERR_LOCK_FAILED : PMX_ERR_BUSY;
    setDepth(depth_ + 1);
    return PMX_OK;
  }
  if (depth_ > 0) {
    if (!wait) return PMX_ERR_BUSY;
    freed_.wait(lock, [&] { return depth_ == 0 || retired_; });
    if (retired_) return PMX_ERR_LOCK_FAILED;
  }
  owner_ = self;
  setDepth(1);
  return PMX_OK;
}

// A mutex made with a spin count polls a held lock that many times, on its
// core, before it sleeps: the holders of these locks let go within
// microseconds, and a yield or a sleep would send the waiter to the back of
// a busy machine's run queue.
int Mutex::acquire() {
  const auto self = std::this_thread::get_id();
  for (unsigned i = 0;; ++i) {
    {
      std::unique_lock lock(state_);
      if (depth_ == 0 || owner_ == self || retired_ || i >= spinCount_) {
        return takeLocked(lock, true);
      }
    }
    while (i < spinCount_ && busy_.load(std::memory_order_relaxed)) {
      CpuRelax();
      ++i;
    }
  }
}

int Mutex::tryAcquire() {
  std::unique_lock lock(state_);
  return takeLocked(lock, false);
}

int Mutex::release() {
  std::lock_guard lock(state_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return PMX_ERR_LOCK_FAILED;
  setDepth(depth_ - 1);
  if (depth_ == 0) {
    owner_ = std::thread::id();
    freed_.notify_one();
  }
  return PMX_OK;
}

void Mutex::retire() {
  std::lock_guard lock(state_);
  retired_ = true;
  freed_.notify_all();
}

bool Mutex::releaseAll(unsigned* levels) {
  std::lock_guard lock(state_);
  if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
  *levels = depth_;
  setDepth(0);
  owner_ = std::thread::id();
  freed_.notify_one();
  return true;
}

int Mutex::restore(unsigned levels) {
  std::unique_lock lock(state_);
  int rc = takeLocked(lock, true);
  if (rc == PMX_OK) setDepth(levels);
  return rc;
}

}  // namespace pmx

namespace {
using pmx::guarded;
using pmx::Mutex;
using pmx::mutexes;
using pmx::toHandle;

int create(Pmx_Mutex_t** out, bool recursive, unsigned spinCount) {
  if (out == nullptr) return PMX_ERR_BAD_PARAM;
  return guarded([&]() -> int {
    auto mutex = std::make_shared<Mutex>(recursive, spinCount);
    *out = toHandle<Pmx_Mutex_t>(mutexes().add(mutex));
    return PMX_OK;
  });
}

}  // namespace

extern "C" {

int Pmx_MutexCreate(Pmx_Mutex_t** out) { return create(out, false, 0); }

int Pmx_LMutexCreate(Pmx_Mutex_t** out, unsigned spinCount) {
  return create(out, true, spinCount);
}

int Pmx_MutexAcquire(Pmx_Mutex_t* handle) {
  auto mutex = mutexes().find(handle);
  return mutex ? mutex->acquire() : PMX_ERR_LOCK_FAILED;
}

int Pmx_MutexTryAcquire(Pmx_Mutex_t* handle) {
  auto mutex = mutexes().find(handle);
  return mutex ? mutex->tryAcquire() : PMX_ERR_LOCK_FAILED;
}

int Pmx_MutexRelease(Pmx_Mutex_t* handle) {
  auto mutex = mutexes().find(handle);
  return mutex ? mutex->release() : PMX_ERR_LOCK_FAILED;
}

int Pmx_MutexDestroy(Pmx_Mutex_t** handle) {
  if (handle == nullptr) return PMX_ERR_BAD_PARAM;
  auto mutex = mutexes().take(*handle);
  if (mutex == nullptr) return PMX_ERR_BAD_HANDLE;
  *handle = nullptr;
  mutex->retire();
  return PMX_OK;
}

}  // extern "C"
