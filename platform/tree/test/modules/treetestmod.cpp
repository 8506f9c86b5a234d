// A module for the loader's tests. Its command line says what its start
// does: "dep" loads treetestdep, "fail" makes the start fail (after "dep"),
// "selfunload" schedules work that asks the loader to unload this module.
#include "tree/modules.h"
#include "tree/threadpool.h"

#include <string>

extern "C" void TreeTestRecord(const char* event);  // the test program's

namespace {
LMHandle self = nullptr;
LMHandle dep = nullptr;
TPWorkItem work;

void unloadSelf(void*) {
  TreeTestRecord("work");
  LMUnloadModuleByHandle(self, 0);
}
}  // namespace

extern "C" int DHModuleInit(LMHandle handle, LMModuleRecord* record) {
  self = handle;
  std::string command = record->commandLine ? record->commandLine : "";
  TreeTestRecord(("init " + command).c_str());
  if (command.find("dep") != std::string::npos) {
    if (int rc = LMLoadModule(handle, 0, "treetestdep", nullptr, &dep)) return rc;
  }
  if (command.find("fail") != std::string::npos) return -42;
  if (command.find("selfunload") != std::string::npos) {
    work = TPWorkItem{};
    work.routine = unloadSelf;
    return TPScheduleWork(&work);
  }
  return 0;
}

extern "C" void DHModuleExit(void) {
  TreeTestRecord("exit");
  if (dep) LMUnloadModule(self, 0, dep);
  dep = nullptr;
}
