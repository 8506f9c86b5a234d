// The plug-in's entry points: the version handshake, start, message table
// and tool registration, the dispatcher pair and its subscriptions, and the
// clean-up that stops and waits for running workers.
#include <memory>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "graftkit/graftkit.h"
#include "kel/kel.h"
#include "registration.h"
#include "tool.h"
#include "tvregistration/plugin.h"

namespace graftkit {

namespace {

Pmx_ModHandle_t* mergeToolHandle = nullptr;
bool pmxStarted = false;

}  // namespace

int graftkitStart(Pmx_ModHandle_t* module) {
  mergeToolHandle = module;
  int st = Pmx_Startup(module, 0);
  if (st != 0) return st;
  pmxStarted = true;
  return bridge_init(module);
}

void graftkitClean() {
  // Retried only while the flag's lock is busy; a layer that never started
  // answers at once.
  int flagged = 0;
  while (true) {
    flagged = bridge_grfSetAbortOperation(kAbortAtModuleEnd);
    if (flagged == 0 || flagged != PMX_ERR_BUSY) break;
    Pmx_Sleep(10);
  }
  // As a cancel is logged: from here a running operation stops where it can.
  if (flagged == 0) KelProcess::logDebugString("Merge tvTool end: stopping the running operation");
  bridge_grfWaitForChildThreads(300000);
  // The count falls before a worker has left the tool's code: join them too.
  JoinWorkers(true);
  bridge_exit();
  if (pmxStarted) Pmx_Cleanup(mergeToolHandle);
  pmxStarted = false;
}

}  // namespace graftkit

namespace {

using graftkit::graftkitClean;
using graftkit::graftkitRegisterTool;
using graftkit::graftkitStart;
using graftkit::kMethodPrefix;
using graftkit::kModuleName;
using graftkit::kOwnerName;
using graftkit::Method;
using graftkit::Methods;

tvreg::DispatcherPair<graftkitRDispatcher, graftkitDispatcher> g_pair;

// One subscription per method, the cancel last; false when a part cannot be made.
bool Subscribe() {
  std::vector<std::string> actions;
  for (const Method& method : Methods()) actions.push_back(std::string(kMethodPrefix) + method.name);
  actions.push_back(std::string(kMethodPrefix) + "cancelOperation");
  return g_pair.Subscribe([] { return std::make_unique<graftkitRDispatcher>(); }, kOwnerName,
                          actions);
}

}  // namespace

extern "C" GRAFTKIT_API int graftkitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                                         const char* const* offered, uint64_t* toolHandle) {
  static const tvreg::PluginSteps kSteps{
      kOwnerName,    kModuleName,
      graftkitStart, []() -> const void* { return graftkitGetBuiltInMsgTable(); },
      graftkitRegisterTool, Subscribe,
      graftkitDestroy, false};
  return tvreg::InitPlugin(kSteps, module, managerVersion, offered, toolHandle);
}

extern "C" GRAFTKIT_API int graftkitDestroy(void) {
  g_pair.Release(graftkitRDispatcher::getStaticClassID());
  graftkitClean();
  return 0;
}
