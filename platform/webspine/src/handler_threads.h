// The threads that run URL handlers. A handler may block for long (a long
// poll, a question to the client), so every request being answered gets a
// thread of its own: an idle one when there is one, else a new one. The
// threads stay until Stop, which joins them all, so that none is still
// ending when the process exits. Thread-safe.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace webspine {

class HandlerThreads {
 public:
  ~HandlerThreads() { Stop(); }
  // Runs `task` on a thread of the set. False when no thread can be had or
  // the set is stopping; the task then never runs.
  bool Run(std::function<void()> task);
  // Waits for the tasks given to end, then ends and joins every thread. Run
  // may be called again afterwards.
  void Stop();

 private:
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace webspine
