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

using svckit::kMethodPrefix;
using svckit::kModuleName;
using svckit::kOwnerName;
using svckit::Method;
using svckit::MethodByAction;
using svckit::eventList;
using svckit::svckitClean;
using svckit::svckitRegisterTool;
using svckit::svckitStart;

constexpr const char* kDispatcherClass = "svckitDispatcher";

// The handler of the first method whose full name equals the action.
void Route(KelEvent& request) {
  if (const Method* method = MethodByAction(KelUtf8(request.getActionName()))) {
    method->handler(request);
  }
}

tvreg::DispatcherPair<tvreg::RealDispatcher, tvreg::Dispatcher> g_pair;

// One subscription per method; false when a part cannot be made.
bool Subscribe() {
  std::vector<std::string> actions;
  for (const Method& method : eventList())
    actions.push_back(std::string(kMethodPrefix) + method.name);
  return g_pair.Subscribe(
      [] {
        return std::make_unique<tvreg::RealDispatcher>(kDispatcherClass, Route,
                                                       &svckit::RegistrationTable());
      },
      kOwnerName, actions);
}

}  // namespace

extern "C" SVCKIT_API int svckitDestroy(void);

extern "C" SVCKIT_API int svckitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                          const char* const* offered, uint64_t* toolHandle) {
  static const tvreg::PluginSteps kSteps{
      kOwnerName, kModuleName, svckitStart,
      []() -> const void* { return svckitGetBuiltInMsgTable(); }, svckitRegisterTool, Subscribe,
      svckitDestroy, false};
  return tvreg::InitPlugin(kSteps, module, managerVersion, offered, toolHandle);
}

extern "C" SVCKIT_API int svckitDestroy(void) {
  g_pair.Release(KelNameToTag(kDispatcherClass));
  svckitClean();
  return 0;
}
