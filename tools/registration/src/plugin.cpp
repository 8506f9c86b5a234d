#include "tvregistration/plugin.h"

#include <strings.h>

#include <cstdint>

namespace tvreg {

namespace {

constexpr int kClassEvent = 0x400e4;
constexpr int kClassElement = 0x40010;
const char* const kCompatibleManagers[] = {"1.0", nullptr};

void ClearThreadErrors() {
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

}  // namespace

bool VersionAccepted(const char* managerVersion, const char* const* offered) {
  for (const char* const* v = offered; v != nullptr && *v != nullptr; ++v) {
    if (strcasecmp(*v, "1.1") == 0) return true;
  }
  if (managerVersion == nullptr) return false;
  for (const char* const* v = kCompatibleManagers; *v != nullptr; ++v) {
    if (strcasecmp(*v, managerVersion) == 0) return true;
  }
  return false;
}

void RegisterBuiltInMsgTable(const char* owner, const char* module, const void* table) {
  KelEvent event(KelGetObject(kClassEvent, KelNameToTag(owner)));
  if (event == nullptr) return;
  event.setAction(KelString("kastrin.glossar.registerBuiltInMsgTable"));
  KelDOMElement params(event.getObject(kClassElement));
  if (params == nullptr) return;
  params.setNodeName(KelString("params"));
  params.setAttribute(KelString("xmlns:GLSMGR"), KelString("glossar.dtd"));
  params.set(KelString("GLSMGR:ModuleName"), KelString(module));
  params.set(KelString("GLSMGR:BuiltInMsgTable"),
             static_cast<long>(reinterpret_cast<intptr_t>(table)));
  event.setParameters(params);
  event.publish();
  ClearThreadErrors();
  KelDOMElement reply = event.getParameters();
  if (reply != nullptr && reply.get(KelString("GLSMGR:XError")) == nullptr) {
    std::string line = std::string(owner) + " successfully registered its built in message table.";
    KelProcess::logDebugString(line.c_str());
  }
}

bool SubscribeActions(KelObject& bridge, KelObject& real, const char* owner,
                      const std::vector<std::string>& actions) {
  bridge.setService(KelNameToTag(owner));
  KelFactory::registerClass(&bridge, &real);
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const std::string& action : actions) {
    KelEvent filter(bridge.getObject(kClassEvent));
    if (filter == nullptr) return false;
    filter.set(KelString(action.c_str()));
    dispatcher.subscribe(bridge, filter);
  }
  return true;
}

}  // namespace tvreg
