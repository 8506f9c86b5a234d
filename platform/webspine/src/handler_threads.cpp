#include "handler_threads.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

namespace webspine {
namespace {

constexpr auto kIdleLife = std::chrono::seconds(30);

}  // namespace

bool HandlerThreads::Run(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    wake_.notify_one();
    return true;
  }
  try {
    std::thread(&HandlerThreads::Work, this).detach();
  } catch (const std::system_error&) {
    tasks_.pop_back();
    return false;
  }
  ++threads_;
  return true;
}

void HandlerThreads::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
  stopping_ = false;
}

void HandlerThreads::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait_for(lock, kIdleLife, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    // Tasks given before a stop still run.
    if (tasks_.empty()) {
      // The last thing this thread touches: Stop may return once it is
      // unlocked.
      if (--threads_ == 0) gone_.notify_all();
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace webspine
