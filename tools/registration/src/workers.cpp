/*
 * Runs workers on joinable threads and keeps a record of each until it is taken off to be joined.
 * A thread marks its record finished at its end, and a later start or join call collects the
 * marked ones. The connection claims are a separate list under a mutex of their own.
 */
#include "tvregistration/workers.h"

#include <atomic>
#include <iterator>
#include <list>
#include <mutex>

#include "pmx/pmx.h"

namespace tvreg {

namespace {

struct WorkerThread {
  Pmx_Thread_t* thread = nullptr;
  WorkerBody body = nullptr;
  void* arg = nullptr;
  std::atomic<bool> finished{false};
};

std::mutex g_threadsMutex;
// A list, because each running thread holds the address of its record, which must not move when
// others come or go.
std::list<WorkerThread> g_threads;

int ThreadEntry(void* record) {
  WorkerThread* self = static_cast<WorkerThread*>(record);
  int status = self->body(self->arg);
  // Last touch of the record: a reaper may join and drop it from now on.
  self->finished.store(true);
  return status;
}

}  // namespace

int StartWorkerThread(WorkerBody body, void* arg, size_t stackBytes) {
  JoinWorkerThreads(false);
  // Held across the creation, so no join can take the record before its thread handle is set.
  std::lock_guard<std::mutex> lock(g_threadsMutex);
  g_threads.emplace_back();
  WorkerThread& record = g_threads.back();
  record.body = body;
  record.arg = arg;
  int st = Pmx_ThreadCreate(ThreadEntry, &record, stackBytes, &record.thread);
  if (st != 0) g_threads.pop_back();
  return st;
}

void JoinWorkerThreads(bool all) {
  std::list<WorkerThread> done;
  {
    std::lock_guard<std::mutex> lock(g_threadsMutex);
    for (auto it = g_threads.begin(); it != g_threads.end();) {
      auto next = std::next(it);
      // Splicing moves the node without copying it, and the joins wait outside the lock.
      if (all || it->finished.load()) done.splice(done.end(), g_threads, it);
      it = next;
    }
  }
  for (WorkerThread& record : done) Pmx_ThreadJoin(&record.thread, nullptr);
}

}  // namespace tvreg

namespace tvreg {

bool ConnectionClaims::Claim(uint32_t connection) {
  std::lock_guard<std::mutex> lock(mu_);
  for (uint32_t held : held_) {
    if (held == connection) return false;
  }
  held_.push_back(connection);
  return true;
}

void ConnectionClaims::Release(uint32_t connection) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (*it == connection) {
      held_.erase(it);
      return;
    }
  }
}

}  // namespace tvreg
