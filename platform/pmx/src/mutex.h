// The mutex behind Pmx_Mutex_t, shared with the condition code, which must
// release every level of a recursive mutex while it waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pmx {

class Mutex {
 public:
  Mutex(bool recursive, unsigned spinCount)
      : recursive_(recursive), spinCount_(spinCount) {}

  int acquire();
  int tryAcquire();
  int release();
  // Wakes every waiter with a failure; later acquires fail too.
  void retire();
  // For condition waits: gives up every level the caller holds and returns
  // how many; restore takes them back.
  bool releaseAll(unsigned* levels);
  int restore(unsigned levels);

 private:
  int takeLocked(std::unique_lock<std::mutex>& lock, bool wait);
  void setDepth(unsigned depth) {
    depth_ = depth;
    busy_.store(depth != 0, std::memory_order_relaxed);
  }

  std::mutex state_;
  std::condition_variable freed_;
  std::thread::id owner_;
  unsigned depth_ = 0;
  // depth_ != 0, readable without state_: spinners poll it so that they do
  // not fight the holder for state_ while they wait.
  std::atomic<bool> busy_{false};
  bool retired_ = false;
  const bool recursive_;
  const unsigned spinCount_;
};

}  // namespace pmx
