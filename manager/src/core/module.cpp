// Start and stop of the manager module.
#include <cstdio>
#include <memory>

#include "conn/bound_contexts.h"
#include "core/dispatcher.h"
#include "core/error_sessions.h"
#include "core/method_table.h"
#include "core/module_state.h"
#include "kel/kel.h"
#include "registry/registry.h"
#include "tulvanemgr/tulvanemgr.h"
#include "tvnothrow.h"

namespace {

// The dispatcher pair lives until the module is unloaded; a second start
// after a stop reuses it.
std::unique_ptr<TulvaneMgrRDispatcher> g_real;
std::unique_ptr<TulvaneMgrDispatcher> g_bridge;
Pmx_ModHandle_t* g_module = nullptr;
Pmx_MemTag_t* g_tag = nullptr;
bool g_started_pmx = false;

void LogLine(const char* format, int code, const char* text = nullptr) {
  char line[160];
  if (text != nullptr) {
    std::snprintf(line, sizeof line, format, code, text);
  } else {
    std::snprintf(line, sizeof line, format, code);
  }
  KelProcess::logDebugString(line);
}

// Names the methods that never wait to the SOAP service (or takes them off
// its list), which publishes only those on the HTTP stack's listener thread.
// Without the service (or the memory) every method simply leaves that thread.
void NameListenerMethods(bool withdraw) {
  KelEvent event(KelGetObject(0x400e4, KelNameToTag("TulvaneMgr")));
  if (event == nullptr) return;
  KelDOMElement params(event.getObject(0x40010));
  if (params == nullptr) return;
  params.setNodeName(KelString("params"));
  for (const char* const* name = kListenerMethods; *name != nullptr; ++name) {
    KelDOMElement method(params.set(KelString("Method")));
    if (method != nullptr) method.setString(KelString(*name));
  }
  if (withdraw) params.set(KelString("Withdraw"), KelString("true"));
  event.setAction(KelString("envelix.listenerMethods"));
  event.setParameters(params);
  event.publish();
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

void* Start() {
  int rc = Pmx_ModGetHandle("TulvaneMgr", &g_module);
  if (rc != 0) {
    LogLine("ERROR: Pmx_ModGetHandle - err: %d, %s", rc, Pmx_ErrorText(rc));
    g_module = nullptr;
    return nullptr;
  }
  rc = Pmx_Startup(g_module, 0);
  if (rc != 0) {
    LogLine("ERROR: Pmx_Startup - err: %d", rc);
    return nullptr;
  }
  g_started_pmx = true;
  if (Pmx_AllocMemTag(g_module, &g_tag) != 0) {
    g_tag = nullptr;
    return nullptr;
  }
  TVT* registry = ToolsMgrInit();
  if (registry == nullptr) {
    KelProcess::logDebugString("ERROR: ToolsMgrInit");
    return nullptr;
  }
  rc = static_cast<int>(registry->registerTulvaneEvents(eventInfoList));
  if (rc != 0) {
    LogLine("ERROR: ToolsMgrInit - err: %d", rc);
    return nullptr;
  }

  if (!g_bridge) {
    // Made as a pair: a bridge is never left without its real dispatcher.
    auto real = std::make_unique<TulvaneMgrRDispatcher>();
    auto bridge = std::make_unique<TulvaneMgrDispatcher>(*real);
    g_real = std::move(real);
    g_bridge = std::move(bridge);
  }
  if (*g_bridge == nullptr) return nullptr;
  g_bridge->setService(KelNameToTag("TulvaneMgr"));
  KelFactory::registerClass(g_bridge.get(), g_real.get());
  MgrSetModuleState(g_module, g_tag, g_bridge.get());

  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const TulvaneEventInfo* row = eventInfoList; row->name != nullptr; ++row) {
    KelEvent filter(g_bridge->getObject(0x400e4));
    filter.set(KelString(row->name));
    dispatcher.subscribe(*g_bridge, filter);
  }
  NameListenerMethods(false);
  return g_bridge.get();
}

// A step of the stop that may run out of memory; the steps after it still run.
template <class Step>
void Stopping(Step step) noexcept {
  tulvane::NoThrow(step);
}

}  // namespace

// No exception leaves the module: a start that cannot have the memory it
// needs has failed, and the host stops the module after a failed start.
extern "C" void* TulvaneMgrInit(void) {
  try {
    return Start();
  } catch (...) {
    Stopping([] { KelProcess::logDebugString("ERROR: TulvaneMgrInit: out of memory"); });
    return nullptr;
  }
}

extern "C" void TulvaneMgrDestroy(void) {
  // No request may reach the registry once it is gone: unsubscribe first
  // (this waits for deliveries still running on other threads).
  Stopping([] {
    if (g_bridge) NameListenerMethods(true);
  });
  Stopping([] {
    if (g_bridge) KelProcess::getDispatcher().unsubscribe(*g_bridge);
  });
  Stopping([] { ConnMgrClean(); });
  Stopping([] { ErrorSessionsClean(); });
  ToolsMgrClean();
  MgrSetModuleState(nullptr, nullptr, nullptr);
  if (g_tag != nullptr) Pmx_FreeMemTag(&g_tag);
  if (g_module != nullptr && g_started_pmx) Pmx_Cleanup(g_module);
  g_started_pmx = false;
  g_module = nullptr;
  Stopping([] { KelFactory::unregisterClass(TulvaneMgrRDispatcher::getStaticClassID()); });
}
