// Sleep and the clock, real or virtual.
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "pmx/pmx.h"

namespace {

constexpr int64_t kNanosPerMs = 1000000;
constexpr int64_t kNanosPerSecond = 1000000000;

struct Clock {
  // The time and the flag are atomics, so reading the clock takes no lock.
  std::mutex lock;  // switches and the hook
  std::atomic<bool> isVirtual{false};
  std::atomic<int64_t> virtualNanos{0};  // since 1970
  Pmx_ClockHook_t hook = nullptr;
  void* hookArg = nullptr;
};

Clock& theClock() {
  // Never destroyed: detached threads may read the time while the process
  // exits.
  static auto* c = new Clock();
  return *c;
}

// Gives -1 on failure, which callers detect as a negative time.
int64_t realNanos() {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  return int64_t(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// The pair is copied under the lock and called outside it, so a hook may itself set the hook or
// move the clock without deadlocking. A call already past the copy still uses the old pair.
void callHook(int advanced) {
  Clock& c = theClock();
  Pmx_ClockHook_t hook;
  void* arg;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    hook = c.hook;
    arg = c.hookArg;
  }
  if (hook != nullptr) hook(advanced, arg);
}

// Moves the virtual clock; false when the real clock runs.
bool advance(uint32_t milliseconds) {
  Clock& c = theClock();
  if (!c.isVirtual.load()) return false;
  // Widened before multiplying, since 5000 ms is already 5000000000 ns and exceeds 32 bits. The
  // atomic add keeps the steps of concurrent sleepers.
  c.virtualNanos.fetch_add(int64_t(milliseconds) * kNanosPerMs);
  callHook(1);
  return true;
}

}  // namespace

extern "C" {

void Pmx_Sleep(uint32_t milliseconds) {
  if (advance(milliseconds)) {
    sched_yield();
    return;
  }
  // For example, 1500 ms becomes 1 s and 500000000 ns.
  struct timespec wait = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep stores the time left in the same struct, so a signal only resumes the remainder.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

int Pmx_HiResTime(int64_t* seconds, uint32_t* nanoseconds) {
  Clock& c = theClock();
  int64_t now = c.isVirtual.load() ? c.virtualNanos.load() : realNanos();
  if (now < 0) return PMX_ERR_IO;
  if (seconds != nullptr) *seconds = now / kNanosPerSecond;
  if (nanoseconds != nullptr) *nanoseconds = static_cast<uint32_t>(now % kNanosPerSecond);
  return PMX_OK;
}

int Pmx_ClockSetVirtual(int on) {
  Clock& c = theClock();
  bool changed;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    changed = c.isVirtual.load() != (on != 0);
    if (changed && on) {
      int64_t now = realNanos();
      // Leaves before the flag changes, so a failed switch keeps the real clock and calls no hook.
      if (now < 0) return PMX_ERR_IO;
      // Stored before the flag is raised, so a reader that sees the virtual clock on finds its
      // start time set.
      c.virtualNanos.store(now);
    }
    c.isVirtual.store(on != 0);
  }
  // Outside the block because callHook takes the same non-recursive lock.
  if (changed) callHook(0);
  return PMX_OK;
}

int Pmx_ClockIsVirtual(void) { return theClock().isVirtual.load() ? 1 : 0; }

int Pmx_ClockAdvance(uint32_t milliseconds) {
  return advance(milliseconds) ? PMX_OK : PMX_ERR_BAD_PARAM;
}

int Pmx_ClockSetHook(Pmx_ClockHook_t hook, void* arg) {
  Clock& c = theClock();
  std::lock_guard<std::mutex> guard(c.lock);
  c.hook = hook;
  c.hookArg = arg;
  return PMX_OK;
}

}  // extern "C"
