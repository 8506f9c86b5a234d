#include "treestore/password_gate.h"

#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace treestore {

namespace {

struct PasswordSlots {
  std::mutex mu;
  std::condition_variable cv;
  unsigned bound = 0;  // 0: the default, taken on first use
  unsigned running = 0;
  uint64_t nextTicket = 0;  // handed to the next caller
  uint64_t nextAdmitted = 0;  // the ticket let in next (first come, first served)
};

PasswordSlots& Slots() {
  static PasswordSlots slots;
  return slots;
}

unsigned SlotBound(PasswordSlots& g) {
  if (g.bound == 0) g.bound = DefaultPasswordChecks();
  return g.bound;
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
  }
  g.cv.notify_all();
}

unsigned PasswordChecks() {
  PasswordSlots& g = Slots();
  std::lock_guard<std::mutex> lock(g.mu);
  return SlotBound(g);
}

int RunPasswordCheck(const std::function<int()>& check) {
  PasswordSlots& g = Slots();
  {
    std::unique_lock<std::mutex> lock(g.mu);
    const uint64_t ticket = g.nextTicket++;
    g.cv.wait(lock, [&] { return ticket == g.nextAdmitted && g.running < SlotBound(g); });
    ++g.nextAdmitted;
    ++g.running;
  }
  // The next in line may fit too.
  g.cv.notify_all();
  struct Leave {
    PasswordSlots& g;
    ~Leave() {
      {
        std::lock_guard<std::mutex> lock(g.mu);
        --g.running;
      }
      g.cv.notify_all();
    }
  } leave{g};
  return check();
}

PasswordGateState PasswordGateNow() {
  PasswordSlots& g = Slots();
  std::lock_guard<std::mutex> lock(g.mu);
  PasswordGateState s;
  s.running = g.running;
  s.waiting = unsigned(g.nextTicket - g.nextAdmitted);
  return s;
}

}  // namespace treestore
