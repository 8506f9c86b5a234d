/*
 * Runs the handler of the method whose full dotted name equals the request's action; other actions
 * are ignored. The constructor and getStaticClassID share one class name, which schemakitDestroy
 * relies on to release the pair.
 */
#include "dispatcher.h"

#include <string>

#include "kelobj/utf8.h"
#include "registration.h"
#include "tool.h"

namespace {

constexpr char kClassName[] = "schemakitDispatcher";

void Route(KelEvent& request) {
  const std::string action = KelUtf8(request.getActionName());
  const schemakit::Method* method = schemakit::MethodByAction(action.c_str());
  if (method != nullptr) schemakit::HandleRequest(*method, request);
}

}  // namespace

schemakitRDispatcher::schemakitRDispatcher() : RealDispatcher(kClassName, Route, &schemakit::RegistrationTable()) {}

int schemakitRDispatcher::getStaticClassID() { return KelNameToTag(kClassName); }
