// A bounded pool of worker threads with a FIFO queue, drained at stop.
#include "tree/threadpool.h"
#include "tree/codes.h"
#include "threadpool_internal.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Pool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> workers;
  unsigned maxWorkers = 0;  // 0: not running
  unsigned idle = 0;
  bool stopping = false;
};

// Never destroyed: a worker still running when the process exits must not
// meet a destroyed pool.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

// Set on the pool's own threads; holds the work to run after the current item.
thread_local std::vector<std::function<void()>>* currentAfter = nullptr;

void workerLoop() {
  Pool& p = pool();
  std::vector<std::function<void()>> after;
  currentAfter = &after;
  std::unique_lock<std::mutex> guard(p.lock);
  for (;;) {
    ++p.idle;
    p.wake.wait(guard, [&] { return !p.queue.empty() || p.stopping; });
    --p.idle;
    if (p.queue.empty()) break;  // stopping and drained
    std::function<void()> work = std::move(p.queue.front());
    p.queue.pop_front();
    guard.unlock();
    work();
    // `after` may schedule more work; run it outside the routine's frame.
    // What runs may add to it, so each round runs a batch moved out of it.
    while (!after.empty()) {
      std::vector<std::function<void()>> batch;
      batch.swap(after);
      for (std::function<void()>& f : batch) f();
    }
    guard.lock();
  }
  currentAfter = nullptr;
}

// Caller holds the lock. Starts the pool if it is not running.
int enqueueLocked(Pool& p, std::function<void()> work) {
  bool fromWorker = currentAfter != nullptr;
  if (p.stopping && !fromWorker) return DS_ERR_BUSY;
  if (p.maxWorkers == 0) p.maxWorkers = TP_DEFAULT_WORKERS;
  p.queue.push_back(std::move(work));
  if (p.idle < p.queue.size() && p.workers.size() < p.maxWorkers && !p.stopping) {
    try {
      p.workers.emplace_back(workerLoop);
    } catch (...) {
      if (p.workers.empty()) {
        p.queue.pop_back();
        return DS_ERR_NO_MEMORY;
      }
    }
  }
  p.wake.notify_one();
  return DS_OK;
}

}  // namespace

namespace treecore {

bool RunAfterCurrentItem(std::function<void()> after) {
  if (!currentAfter) return false;
  currentAfter->push_back(std::move(after));
  return true;
}

bool ScheduleFunction(std::function<void()> work) {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return enqueueLocked(p, std::move(work)) == DS_OK;
}

}  // namespace treecore

extern "C" int TPScheduleWork(TPWorkItem* item) {
  if (!item || !item->routine) return DS_ERR_BAD_ARGUMENT;
  void (*routine)(void*) = item->routine;
  void* argument = item->argument;
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  return enqueueLocked(p, [routine, argument] { routine(argument); });
}

extern "C" int TPStart(unsigned maxWorkers) {
  Pool& p = pool();
  std::lock_guard<std::mutex> guard(p.lock);
  if (p.maxWorkers != 0) return DS_ERR_ALREADY_EXISTS;
  p.maxWorkers = maxWorkers ? maxWorkers : unsigned{TP_DEFAULT_WORKERS};
  return DS_OK;
}

extern "C" int TPStop(void) {
  if (currentAfter) return DS_ERR_BUSY;
  // One stop at a time: a second caller waits until the pool has drained.
  static std::mutex* stopping = new std::mutex;
  std::lock_guard<std::mutex> one(*stopping);
  Pool& p = pool();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(p.lock);
    p.stopping = true;
    // Queued work with no worker yet (none was ever started) still runs.
    if (p.workers.empty() && !p.queue.empty()) p.workers.emplace_back(workerLoop);
    p.wake.notify_all();
  }
  // Workers may be added while draining; join until none is left.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(p.lock);
      if (p.workers.empty()) break;
      workers.swap(p.workers);
    }
    for (std::thread& t : workers) t.join();
    workers.clear();
  }
  std::lock_guard<std::mutex> guard(p.lock);
  p.stopping = false;
  p.maxWorkers = 0;
  p.idle = 0;
  return DS_OK;
}
