#include "treestore/password_gate.h"

#include <sched.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "treestore/status.h"

namespace treestore {

namespace {

// A check waiting for its slot; lives on its caller's stack.
struct Waiter {
  bool refused = false;
};

struct PasswordSlots {
  std::mutex mu;
  std::condition_variable cv;
  unsigned bound = 0;  // 0: the default, taken on first use
  unsigned running = 0;
  bool stopped = false;
  bool holdFailed = false;  // for tests
  std::deque<Waiter*> waiting;  // first come first
};

// Whether this thread runs in a slot now: a check it starts there is part
// of the work that took the slot, and runs at once.
thread_local bool inSlot = false;

PasswordSlots& Slots() {
  static PasswordSlots slots;
  return slots;
}

unsigned SlotBound(PasswordSlots& g) {
  if (g.bound == 0) g.bound = DefaultPasswordChecks();
  return g.bound;
}

// Refuses the check that has waited longest (under the lock).
void RefuseOldest(PasswordSlots& g) {
  g.waiting.front()->refused = true;
  g.waiting.pop_front();
}

}  // namespace

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return unsigned(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

unsigned DefaultPasswordChecks() {
  unsigned half = UsableCores() / 2;
  return half ? half : 1;
}

void SetPasswordChecks(unsigned bound) {
  PasswordSlots& g = Slots();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.bound = bound ? bound : DefaultPasswordChecks();
    // A smaller bound holds fewer waiters too.
    while (g.waiting.size() > size_t(g.bound) * kWaitingPerSlot) RefuseOldest(g);
  }
  g.cv.notify_all();
}

unsigned PasswordChecks() {
  PasswordSlots& g = Slots();
  std::lock_guard<std::mutex> lock(g.mu);
  return SlotBound(g);
}

void StopPasswordChecks(bool stopped) {
  PasswordSlots& g = Slots();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.stopped = stopped;
    if (stopped)
      while (!g.waiting.empty()) RefuseOldest(g);
  }
  g.cv.notify_all();
}

int RunPasswordCheck(const std::function<int()>& check) {
  if (inSlot) return check();
  PasswordSlots& g = Slots();
  {
    std::unique_lock<std::mutex> lock(g.mu);
    if (g.stopped) return kBusy;
    const unsigned bound = SlotBound(g);
    if (!(g.waiting.empty() && g.running < bound)) {
      if (g.waiting.size() >= size_t(bound) * kWaitingPerSlot) RefuseOldest(g);
      Waiter self;
      g.waiting.push_back(&self);
      // Whoever was pushed out learns it now.
      g.cv.notify_all();
      g.cv.wait(lock, [&] {
        return self.refused || (g.waiting.front() == &self && g.running < SlotBound(g));
      });
      if (self.refused) return kBusy;
      g.waiting.pop_front();
    }
    ++g.running;
  }
  // The next in line may fit too.
  g.cv.notify_all();
  struct Leave {
    PasswordSlots& g;
    ~Leave() {
      inSlot = false;
      {
        std::lock_guard<std::mutex> lock(g.mu);
        --g.running;
      }
      g.cv.notify_all();
    }
  } leave{g};
  inSlot = true;
  const int rc = check();
  if (rc != kOk) {
    std::unique_lock<std::mutex> lock(g.mu);
    g.cv.wait(lock, [&] { return !g.holdFailed || g.stopped; });
  }
  return rc;
}

void HoldFailedPasswordChecks(bool hold) {
  PasswordSlots& g = Slots();
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.holdFailed = hold;
  }
  g.cv.notify_all();
}

PasswordGateState PasswordGateNow() {
  PasswordSlots& g = Slots();
  std::lock_guard<std::mutex> lock(g.mu);
  PasswordGateState s;
  s.running = g.running;
  s.waiting = unsigned(g.waiting.size());
  return s;
}

}  // namespace treestore
