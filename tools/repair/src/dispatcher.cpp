/*
 * Turns an incoming event into a handler call: Route looks up the action name among the operations
 * and passes a cancel to HandleCancel and other matches to HandleRequest, while an unknown name
 * returns without reaching a handler.
 */
#include "dispatcher.h"

#include <string>

#include "handlers.h"
#include "kelobj/utf8.h"
#include "registration.h"
#include "operations.h"

namespace {

constexpr char kClassName[] = "mendkitDispatcher";

void Route(KelEvent& request) {
  const std::string action = KelUtf8(request.getActionName());
  const mendkit::Operation* op = mendkit::OperationByMethod(action.c_str());
  if (op == nullptr) return;
  if (op->bit == mendkit::kBitCancel) {
    mendkit::HandleCancel(request);
  } else {
    mendkit::HandleRequest(*op, request);
  }
}

}  // namespace

mendkitRDispatcher::mendkitRDispatcher() : RealDispatcher(kClassName, Route, &mendkit::RegistrationTable()) {}

int mendkitRDispatcher::getStaticClassID() { return KelNameToTag(kClassName); }
