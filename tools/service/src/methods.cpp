// The method table, in subscription order.
#include "tool.h"

namespace svckit {

namespace {

constexpr Method kMethods[] = {
    {"getServiceList", handleGetServiceList}, {"getModuleInfo", handleGetModuleInfo},
    {"startService", handleStartService},     {"stopService", handleStopService},
    {"setStartup", handleSetStartup},         {"getConfigData", handleGetConfigData},
    {"setConfigData", handleSetConfigData},
};

}  // namespace

std::span<const Method> eventList() { return kMethods; }

// An action counts only when the prefix and the whole remaining name match, case included:
// "kastrin.tulvane.service.stopService" finds stopService. On null, Route calls no handler.
const Method* MethodByAction(const std::string& action) {
  const std::string prefix = kMethodPrefix;
  // An action shorter than the prefix compares unequal here, so the substr below cannot start past
  // its end.
  if (action.compare(0, prefix.size(), prefix) != 0) return nullptr;
  const std::string name = action.substr(prefix.size());
  for (const Method& m : kMethods) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

}  // namespace svckit
