// The threads that run URL handlers. A handler may block for long (a long
// poll, a question to the client), so every request being answered gets a
// thread of its own: an idle one when there is one, else a new one. Threads
// idle for a while end. Thread-safe.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace webspine {

class HandlerThreads {
 public:
  ~HandlerThreads() { Stop(); }
  // Runs `task` on a thread of the set. False when no thread can be had or
  // the set is stopping; the task then never runs.
  bool Run(std::function<void()> task);
  // Waits for the tasks given to end, then for every thread to end. Run may
  // be called again afterwards.
  void Stop();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace webspine
