// svcsample: a service that needs svcbase (the catalogue says so, so the
// loader has loaded it first, for this module). It attaches to the base
// service while it runs, through the base's exported functions.
#include <cstdio>
#include <cstring>
#include <string>

#include "pmx/pmx.h"
#include "tree/codes.h"
#include "tree/modules.h"

namespace {

constexpr char kName[] = "svcsample";
typedef int (*AttachFunc)(const char*);

LMHandle base = nullptr;
AttachFunc detach = nullptr;
bool running = false;

void Say(const std::string& line) {
  std::printf("%s: %s\n", kName, line.c_str());
  std::fflush(stdout);
}

// An entry point of the base service, held until Release.
AttachFunc Resolve(const char* name) {
  void* symbol = nullptr;
  return Pmx_ModResolveSym(base, name, &symbol) == PMX_OK ? reinterpret_cast<AttachFunc>(symbol)
                                                          : nullptr;
}

void Release() {
  if (detach) Pmx_ModUnResolveSym(base, "SvcBaseDetach");
  detach = nullptr;
  base = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int DHModuleInit(LMHandle, LMModuleRecord*) {
  if (running) {
    Say("running");
    return 0;
  }
  ModuleInfoRecord record{};
  std::strcpy(record.name, "svcbase");
  if (int rc = LMQueryModuleInfo(&record)) return rc;
  if (record.handle == 0) return DS_ERR_NO_SUCH_ENTRY;  // the base service is not running
  base = reinterpret_cast<LMHandle>(static_cast<uintptr_t>(record.handle));
  AttachFunc attach = Resolve("SvcBaseAttach");
  detach = Resolve("SvcBaseDetach");
  int rc = attach && detach ? attach(kName) : DS_ERR_NO_SUCH_ENTRY;
  if (attach) Pmx_ModUnResolveSym(base, "SvcBaseAttach");
  if (rc != 0) {
    Release();
    return rc;
  }
  running = true;
  Say("started");
  return 0;
}

extern "C" __attribute__((visibility("default"))) void DHModuleExit(void) {
  if (!running) return;
  detach(kName);
  Release();
  running = false;
  Say("stopped");
}
