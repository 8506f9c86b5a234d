/*
 * Routes each request by its action name: the constructor gives Route to the base class, and Route
 * runs the matching method's handler or passes on a cancel. Route does nothing with a name that
 * matches neither.
 */
#include "dispatcher.h"

#include <string>

#include "kelobj/utf8.h"
#include "registration.h"
#include "tool.h"

namespace {

constexpr char kClassName[] = "graftkitDispatcher";

// The action name is matched exactly: another letter case reaches nothing.
void Route(KelEvent& request) {
  const std::string action = KelUtf8(request.getActionName());
  if (const graftkit::Method* method = graftkit::MethodByAction(action.c_str())) {
    graftkit::HandleOperation(*method, request);
  } else if (graftkit::IsCancel(action.c_str())) {
    graftkit::kelCallCancel(request);
  }
}

}  // namespace

graftkitRDispatcher::graftkitRDispatcher() : RealDispatcher(kClassName, Route, &graftkit::RegistrationTable()) {}

int graftkitRDispatcher::getStaticClassID() { return KelNameToTag(kClassName); }
