// The plug-in's entry points: the version handshake, start, message table
// and tool registration, the dispatcher pair and its subscriptions.
#include <memory>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "registration.h"
#include "svckit/svckit.h"
#include "tool.h"
#include "kelobj/utf8.h"
#include "tvregistration/dispatcher.h"
#include "tvregistration/plugin.h"

namespace svckit {

namespace {

Pmx_ModHandle_t* moduleHandle = nullptr;
bool pmxStarted = false;

}  // namespace

int svckitStart(Pmx_ModHandle_t* module) {
  moduleHandle = module;
  int st = Pmx_Startup(module, 0);
  pmxStarted = st == 0;
  return st;
}

void svckitClean() {
  if (pmxStarted) Pmx_Cleanup(moduleHandle);
  pmxStarted = false;
}

}  // namespace svckit

namespace {

using namespace svckit;

constexpr const char* kDispatcherClass = "svckitDispatcher";

// The handler of the first method whose full name equals the action.
void Route(KelEvent& request) {
  if (const Method* method = MethodByAction(KelUtf8(request.getActionName()))) {
    method->handler(request);
  }
}

// The pair lives until the library is unloaded: the object library may
// still hold it after an unsubscribe.
std::unique_ptr<tvreg::RealDispatcher> g_real;
std::unique_ptr<tvreg::Dispatcher> g_bridge;

bool Subscribe() {
  if (!g_bridge) {
    auto real = std::make_unique<tvreg::RealDispatcher>(kDispatcherClass, Route);
    auto bridge = std::make_unique<tvreg::Dispatcher>(*real);
    if (*bridge == nullptr) return false;
    g_real = std::move(real);
    g_bridge = std::move(bridge);
  }
  std::vector<std::string> actions;
  for (const Method& method : Methods()) actions.push_back(std::string(kMethodPrefix) + method.name);
  return tvreg::SubscribeActions(*g_bridge, *g_real, kOwnerName, actions);
}

}  // namespace

extern "C" SVCKIT_API int svckitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                                     const char* const* offered, uint64_t* toolHandle) {
  if (!tvreg::VersionAccepted(managerVersion, offered)) return SVCKIT_INIT_NO_VERSION;
  try {
    if (svckitStart(module) != 0) {
      svckitDestroy();
      return SVCKIT_INIT_START_FAILED;
    }
    tvreg::RegisterBuiltInMsgTable(kOwnerName, kModuleName, svckitGetBuiltInMsgTable());
    uint64_t handle = svckitRegisterTool();
    if (toolHandle != nullptr) *toolHandle = handle;
    if (handle == 0) {
      svckitDestroy();
      return SVCKIT_INIT_NOT_REGISTERED;
    }
    // A tool without its subscriptions is not ready: say so, after undoing it.
    if (!Subscribe()) {
      svckitDestroy();
      return SVCKIT_INIT_START_FAILED;
    }
    return SVCKIT_INIT_OK;
  } catch (...) {
    svckitDestroy();
    return SVCKIT_INIT_START_FAILED;
  }
}

extern "C" SVCKIT_API int svckitDestroy(void) {
  try {
    if (g_bridge) KelProcess::getDispatcher().unsubscribe(*g_bridge);
  } catch (...) {
  }
  try {
    KelFactory::unregisterClass(KelNameToTag(kDispatcherClass));
  } catch (...) {
  }
  svckitClean();
  return 0;
}
