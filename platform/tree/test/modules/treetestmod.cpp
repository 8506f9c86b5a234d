// A module for the loader's tests. Its command line says what its start
// does: "dep" loads treetestdep, "fail" makes the start fail (after "dep"),
// "selfunload" schedules work that asks the loader to unload this module,
// "hold" schedules work that asks for the unload while the module's exit
// runs and keeps running module code until the exit has returned, and
// "exitasks" makes the exit ask for the module's unload once more.
#include "tree/modules.h"
#include "tree/threadpool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

extern "C" void TreeTestRecord(const char* event);  // the test program's

namespace {
LMHandle self = nullptr;
LMHandle dep = nullptr;
TPWorkItem work;
bool askOnExit = false;

// The "hold" handshake between the exit and the work item. Waits are
// bounded so that a loader that makes them wait forever fails the test
// instead of hanging it.
std::mutex lock;
std::condition_variable changed;
bool holding = false;
bool exitStarted = false;
bool requested = false;
bool exitLeaving = false;
constexpr auto kBound = std::chrono::seconds(10);

bool waitFor(bool& flag) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, kBound, [&] { return flag; });
}

void raise(bool& flag) {
  {
    std::lock_guard<std::mutex> guard(lock);
    flag = true;
  }
  changed.notify_all();
}

void unloadSelf(void*) {
  TreeTestRecord("work");
  LMUnloadModuleByHandle(self, 0);
}

void holdThenUnload(void*) {
  if (!waitFor(exitStarted)) TreeTestRecord("work: no exit");
  int rc = LMUnloadModuleByHandle(self, 0);
  TreeTestRecord(("work asked " + std::to_string(rc)).c_str());
  raise(requested);
  if (!waitFor(exitLeaving)) TreeTestRecord("work: exit did not return");
  TreeTestRecord("work done");
}
}  // namespace

extern "C" int DHModuleInit(LMHandle handle, LMModuleRecord* record) {
  self = handle;
  std::string command = record->commandLine ? record->commandLine : "";
  TreeTestRecord(("init " + command).c_str());
  if (command.find("exitasks") != std::string::npos) askOnExit = true;
  if (command.find("dep") != std::string::npos) {
    if (int rc = LMLoadModule(handle, 0, "treetestdep", nullptr, &dep)) return rc;
  }
  if (command.find("fail") != std::string::npos) return -42;
  if (command.find("selfunload") != std::string::npos || command.find("hold") != std::string::npos) {
    holding = command.find("hold") != std::string::npos;
    work = TPWorkItem{};
    work.routine = holding ? holdThenUnload : unloadSelf;
    return TPScheduleWork(&work);
  }
  return 0;
}

extern "C" void DHModuleExit(void) {
  TreeTestRecord("exit");
  if (holding) {
    // As a module whose exit waits for its running command.
    raise(exitStarted);
    if (!waitFor(requested)) TreeTestRecord("exit: no request");
    raise(exitLeaving);
  }
  if (askOnExit) TreeTestRecord(("exit asked " + std::to_string(LMUnloadModuleByHandle(self, 0))).c_str());
  if (dep) LMUnloadModule(self, 0, dep);
  dep = nullptr;
}
