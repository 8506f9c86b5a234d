// The clock over libpmx's, the virtual-clock setting, and timers.
#include "tree/clock.h"
#include "tree/codes.h"
#include "tree/params.h"

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "clock_setting.h"
#include "pmx/pmx.h"

namespace {

struct Timer {
  uint32_t id;
  TreeClockCallback callback;
  void* user;
};

struct Timers {
  std::mutex lock;
  std::condition_variable changed;  // the timer thread's wake-up
  std::condition_variable finished; // a callback returned
  std::multimap<int64_t, Timer> pending;  // by due time
  std::map<uint32_t, std::multimap<int64_t, Timer>::iterator> byId;
  std::multiset<uint32_t> running;
  uint32_t nextId = 1;
  bool threadStarted = false;
};

Timers& timers() {
  // Never destroyed: the timer thread waits on it until the process ends.
  static auto* t = new Timers();
  return *t;
}

// Set on a thread while it runs callbacks, so that a callback's own sleep
// leaves the remaining due timers to the loop that is already running.
thread_local bool runningCallbacks = false;

// Runs every timer due by the clock as it reads now, earliest first.
void runDue() {
  if (runningCallbacks) return;
  runningCallbacks = true;
  Timers& t = timers();
  std::unique_lock<std::mutex> guard(t.lock);
  for (;;) {
    if (t.pending.empty() || t.pending.begin()->first > TreeClockNowMs()) break;
    Timer timer = t.pending.begin()->second;
    t.byId.erase(timer.id);
    t.pending.erase(t.pending.begin());
    t.running.insert(timer.id);
    guard.unlock();
    timer.callback(timer.user);
    guard.lock();
    t.running.erase(t.running.find(timer.id));
    t.finished.notify_all();
  }
  runningCallbacks = false;
}

// Under the real clock, runs timers as they fall due; under the virtual
// clock it waits for a switch back.
void timerThread() {
  Timers& t = timers();
  std::unique_lock<std::mutex> guard(t.lock);
  for (;;) {
    if (Pmx_ClockIsVirtual() || t.pending.empty()) {
      t.changed.wait(guard);
      continue;
    }
    int64_t wait = t.pending.begin()->first - TreeClockNowMs();
    if (wait > 0) {
      t.changed.wait_for(guard, std::chrono::milliseconds(wait));
      continue;
    }
    guard.unlock();
    runDue();
    guard.lock();
  }
}

void onClockChange(int advanced, void*) {
  if (advanced) {
    runDue();
    return;
  }
  Timers& t = timers();
  std::lock_guard<std::mutex> guard(t.lock);
  t.changed.notify_all();
}

// Caller holds the lock.
bool startThread(Timers& t) {
  if (t.threadStarted) return true;
  try {
    std::thread(timerThread).detach();
  } catch (...) {
    return false;
  }
  Pmx_ClockSetHook(onClockChange, nullptr);
  t.threadStarted = true;
  return true;
}

bool settingOn(const char* value) {
  for (const char* on : {"1", "on", "true", "yes"})
    if (strcasecmp(value, on) == 0) return true;
  return false;
}

}  // namespace

namespace treeclock {

void ApplyVirtualClockSetting() {
  char value[16];
  bool on = GetParam("q7r.clock.virtual", value, sizeof value) == 0 && settingOn(value);
  if (on != (Pmx_ClockIsVirtual() != 0)) Pmx_ClockSetVirtual(on ? 1 : 0);
}

}  // namespace treeclock

extern "C" int64_t TreeClockNowMs(void) {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  if (Pmx_HiResTime(&seconds, &nanos) != PMX_OK) return 0;
  return seconds * 1000 + nanos / 1000000;
}

extern "C" uint32_t TreeClockSeconds(int32_t offsetSeconds) {
  int64_t s = TreeClockNowMs() / 1000 + offsetSeconds;
  if (s < 0) return 0;
  return s > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(s);
}

extern "C" int TreeClockIsVirtual(void) { return Pmx_ClockIsVirtual() ? 1 : 0; }

extern "C" int TreeClockAdvance(uint32_t milliseconds) {
  return Pmx_ClockAdvance(milliseconds) == PMX_OK ? DS_OK : DS_ERR_INVALID;
}

extern "C" int TreeClockSchedule(int64_t dueMs, TreeClockCallback callback, void* user,
                                 uint32_t* timer) {
  if (!callback) return DS_ERR_BAD_ARGUMENT;
  Timers& t = timers();
  std::lock_guard<std::mutex> guard(t.lock);
  try {
    if (!startThread(t)) return DS_ERR_NO_MEMORY;
    uint32_t id = t.nextId++;
    if (t.nextId == 0) t.nextId = 1;
    auto it = t.pending.emplace(dueMs, Timer{id, callback, user});
    t.byId.emplace(id, it);
    if (timer) *timer = id;
  } catch (...) {
    return DS_ERR_NO_MEMORY;
  }
  t.changed.notify_all();
  return DS_OK;
}

extern "C" int TreeClockCancel(uint32_t timer) {
  Timers& t = timers();
  std::unique_lock<std::mutex> guard(t.lock);
  auto it = t.byId.find(timer);
  if (it != t.byId.end()) {
    t.pending.erase(it->second);
    t.byId.erase(it);
    t.changed.notify_all();
    return DS_OK;
  }
  // A callback that cancels itself must not wait for itself.
  if (!runningCallbacks)
    t.finished.wait(guard, [&] { return t.running.count(timer) == 0; });
  return DS_ERR_NO_SUCH_ENTRY;
}
