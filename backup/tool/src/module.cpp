// The plug-in's entry points: the version handshake, the engine bound by
// path, the message table and tool registration, the dispatcher pair and its
// subscriptions, and the teardown that lets running jobs finish.
#include <memory>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "kel/kel.h"
#include "tool.h"
#include "tvpaths.h"
#include "tvregistration/plugin.h"
#include "vaultkit/vaultkit.h"

namespace vaultkit {

namespace {

Pmx_ModHandle_t* g_module = nullptr;
bool g_pmxStarted = false;
Pmx_ModHandle_t* g_engineModule = nullptr;
Pmx_MemTag_t* g_tag = nullptr;
Engine g_engine;

struct Symbol {
  const char* name;
  void** slot;
};

// In the order of binding; clean unbinds in the same order.
std::vector<Symbol> Symbols() {
  return {{"VLTInit", reinterpret_cast<void**>(&g_engine.init)},
          {"VLTExit", reinterpret_cast<void**>(&g_engine.exit)},
          {"VLTCancelJob", reinterpret_cast<void**>(&g_engine.cancelJob)},
          {"VLTperformBackup", reinterpret_cast<void**>(&g_engine.performBackup)},
          {"VLTperformRestore", reinterpret_cast<void**>(&g_engine.performRestore)},
          {"VLTgetConfig", reinterpret_cast<void**>(&g_engine.getConfig)},
          {"VLTsetConfig", reinterpret_cast<void**>(&g_engine.setConfig)},
          {"VLTgetErrorMessage", reinterpret_cast<void**>(&g_engine.getErrorMessage)}};
}

}  // namespace

const Engine& BoundEngine() { return g_engine; }
Pmx_MemTag_t* ToolTag() { return g_tag; }

int vaultkitStart(Pmx_ModHandle_t* module) {
  g_engine = Engine{};
  g_module = module;
  char directory[TVPATH_BUFFER_SIZE] = {0};
  GetAXDLibPath(directory);  // a failure shows as an engine that does not load
  const std::string path = std::string(directory) + "/libvaultcore.so";
  int rc = Pmx_Startup(module, 0);
  if (rc != 0) return rc;
  g_pmxStarted = true;
  if ((rc = Pmx_ModLoad(path.c_str(), &g_engineModule)) != 0) {
    g_engineModule = nullptr;
    return rc;
  }
  const std::vector<Symbol> symbols = Symbols();
  for (const Symbol& symbol : symbols) {
    void* address = nullptr;
    if ((rc = Pmx_ModResolveSym(g_engineModule, symbol.name, &address)) != 0) return rc;
    *symbol.slot = address;
    // The engine starts as soon as it can be: a failed start is the
    // start's failure, and VLTExit is then never called.
    if (symbol.slot == reinterpret_cast<void**>(&g_engine.init)) {
      if ((rc = g_engine.init(g_engineModule)) != 0) return rc;
    }
  }
  return Pmx_AllocMemTag(module, &g_tag);
}

void vaultkitClean() {
  // An engine whose start failed has no VLTExit bound (it is bound only
  // after a successful VLTInit), so it is never stopped.
  for (const Symbol& symbol : Symbols()) {
    if (*symbol.slot == nullptr) continue;
    if (symbol.slot == reinterpret_cast<void**>(&g_engine.exit)) g_engine.exit();
    Pmx_ModUnResolveSym(g_engineModule, symbol.name);
  }
  // VLTExit waited for the engine call; the worker still publishes its last
  // replies and frees its block from the tag.
  WaitForWorkers(600000);
  if (g_tag != nullptr) Pmx_FreeMemTag(&g_tag);
  g_tag = nullptr;
  if (g_engineModule != nullptr) Pmx_ModUnload(g_engineModule);
  g_engineModule = nullptr;
  if (g_pmxStarted) Pmx_Cleanup(g_module);
  g_pmxStarted = false;
  g_engine = Engine{};
}

}  // namespace vaultkit

namespace {

using vaultkit::Action;
using vaultkit::eventList;
using vaultkit::kModuleName;
using vaultkit::kOwnerName;
using vaultkit::vaultkitClean;
using vaultkit::vaultkitRegisterTool;
using vaultkit::vaultkitStart;

tvreg::DispatcherPair<vaultkitRDispatcher, vaultkitDispatcher> g_pair;

// One subscription per method; false when a part cannot be made.
bool Subscribe() {
  std::vector<std::string> actions;
  for (const Action& action : eventList()) actions.emplace_back(action.method);
  return g_pair.Subscribe([] { return std::make_unique<vaultkitRDispatcher>(); }, kOwnerName, actions);
}

}  // namespace

extern "C" VAULTKIT_API int vaultkitDestroy(void);

extern "C" VAULTKIT_API int vaultkitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                          const char* const* offered, uint64_t* toolHandle) {
  static const tvreg::PluginSteps kSteps{
      kOwnerName, kModuleName, vaultkitStart,
      []() -> const void* { return vaultkitGetBuiltInMsgTable(); }, vaultkitRegisterTool, Subscribe,
      vaultkitDestroy, true};
  return tvreg::InitPlugin(kSteps, module, managerVersion, offered, toolHandle);
}

extern "C" VAULTKIT_API int vaultkitDestroy(void) {
  g_pair.Release(vaultkitRDispatcher::getStaticClassID());
  vaultkitClean();
  return 0;
}
