/*
 * Queues each task under the mutex, then wakes an idle worker or starts a new one; workers take
 * tasks in order and run them unlocked.
 */
#include "handler_threads.h"

#include <system_error>
#include <utility>

namespace webspine {

bool HandlerThreads::Run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // A woken worker stays counted in idle_ until it has the lock again, so the count is held
  // against the whole queue: one idle and two queued starts a thread.
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return true;
  }
  try {
    threads_.emplace_back(&HandlerThreads::Work, this);
  } catch (const std::system_error&) {
    // The lock was held since the push, so the last task is still this one.
    tasks_.pop_back();
    return false;
  }
  return true;
}

void HandlerThreads::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Joined outside the lock, which workers need to finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
}

void HandlerThreads::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    // Tasks given before a stop still run.
    if (tasks_.empty()) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace webspine
