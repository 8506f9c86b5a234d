#include "treestore/password_gate.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "treestore/status.h"

namespace treestore {

namespace {

using Clock = std::chrono::steady_clock;

// How long a failed check marks its origin, and how many origins are marked
// at most (the oldest mark goes first): far more than a listener holds
// connections, so a crowd of keep-alive guessers stays marked.
constexpr auto kFailureMemory = std::chrono::seconds(60);
constexpr size_t kMarkedOrigins = 16384;

// A check waiting for its slot; lives on its caller's stack.
struct Waiter {
  bool refused = false;
};

// The checks that wait, in two lines: those from an origin with no recent
// failed or refused check (a fresh login), let in first and never pushed
// out by the others, and the rest (an origin whose check just failed or was
// refused, as a guesser's keep-alive connection, or one nobody named).
struct Queue {
  std::deque<Waiter*> fresh;
  std::deque<Waiter*> afterFailure;
  size_t size() const { return fresh.size() + afterFailure.size(); }
  std::deque<Waiter*>& of(bool isFresh) { return isFresh ? fresh : afterFailure; }
};

// Origins whose last check failed or was refused, and when.
class FailureMarks {
 public:
  bool marked(uint64_t origin, Clock::time_point now) {
    forgetOld(now);
    return marks_.count(origin) != 0;
  }
  void mark(uint64_t origin, Clock::time_point now) {
    forgetOld(now);
    while (marks_.size() >= kMarkedOrigins) drop();
    marks_[origin] = now;
    order_.emplace_back(origin, now);
  }
  void clear(uint64_t origin) { marks_.erase(origin); }

 private:
  // Drops the oldest entry of the order, and its mark unless a later
  // failure renewed it.
  void drop() {
    const auto [origin, at] = order_.front();
    order_.pop_front();
    auto it = marks_.find(origin);
    if (it != marks_.end() && it->second == at) marks_.erase(it);
  }
  void forgetOld(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().second >= kFailureMemory) drop();
    // Renewed marks leave stale entries in the order; it never grows past
    // twice the marks.
    while (order_.size() > 2 * kMarkedOrigins) drop();
  }
  std::unordered_map<uint64_t, Clock::time_point> marks_;
  std::deque<std::pair<uint64_t, Clock::time_point>> order_;
};

struct PasswordSlots {
  std::mutex mu;
  std::condition_variable cv;
  unsigned bound = 0;  // 0: the default, taken on first use
  unsigned running = 0;
  bool stopped = false;
  bool holdFailed = false;  // for tests
  Queue waiting;  // first come first in each line
  FailureMarks failed;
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

// Refuses the check that has waited longest in a line (under the lock).
void RefuseOldest(std::deque<Waiter*>& line) {
  line.front()->refused = true;
  line.pop_front();
}

// Makes room for one: the oldest check after a failure goes, or when none
// waits, the oldest fresh one (under the lock).
void RefuseOne(PasswordSlots& g) {
  RefuseOldest(g.waiting.afterFailure.empty() ? g.waiting.fresh : g.waiting.afterFailure);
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
    while (g.waiting.size() > size_t(g.bound) * kWaitingPerSlot) RefuseOne(g);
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
      while (g.waiting.size() != 0) RefuseOne(g);
  }
  g.cv.notify_all();
}

int RunPasswordCheck(const std::function<int()>& check) { return RunPasswordCheck(check, 0); }

int RunPasswordCheck(const std::function<int()>& check, uint64_t origin) {
  if (inSlot) return check();
  PasswordSlots& g = Slots();
  {
    std::unique_lock<std::mutex> lock(g.mu);
    if (g.stopped) return kBusy;
    const bool fresh = origin != 0 && !g.failed.marked(origin, Clock::now());
    std::deque<Waiter*>& line = g.waiting.of(fresh);
    // Its turn: a slot is free and nobody waits before it (a check after
    // a failure waits for every fresh one).
    const auto first = [&g, &line, fresh](const Waiter* self) {
      return g.running < SlotBound(g) && (fresh || g.waiting.fresh.empty()) &&
             (self == nullptr ? line.empty() : line.front() == self);
    };
    // A check refused here marks its origin as a failed one does: a
    // connection has one fresh try, so guessers that keep their connections
    // stop counting as fresh once refused, whether their checks ran or not.
    const auto refuse = [&g, origin] {
      if (origin != 0) g.failed.mark(origin, Clock::now());
      return kBusy;
    };
    if (!first(nullptr)) {
      if (g.waiting.size() >= size_t(SlotBound(g)) * kWaitingPerSlot) {
        // A check after a failure never pushes out a fresh one.
        if (!fresh && g.waiting.afterFailure.empty()) return refuse();
        RefuseOne(g);
      }
      Waiter self;
      line.push_back(&self);
      // Whoever was pushed out learns it now.
      g.cv.notify_all();
      g.cv.wait(lock, [&] { return self.refused || first(&self); });
      if (self.refused) return g.stopped ? kBusy : refuse();
      line.pop_front();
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
  std::unique_lock<std::mutex> lock(g.mu);
  if (origin != 0 && rc == kOk) g.failed.clear(origin);
  if (origin != 0 && rc != kOk && rc != kBusy) g.failed.mark(origin, Clock::now());
  if (rc != kOk) g.cv.wait(lock, [&] { return !g.holdFailed || g.stopped; });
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
  s.fresh = unsigned(g.waiting.fresh.size());
  return s;
}

}  // namespace treestore
