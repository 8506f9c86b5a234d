/*
 * Finds the row of eventList that carries the request's method name and runs its handler; a name
 * with no row runs nothing.
 */
#include "dispatcher.h"

#include <string>

#include "kelobj/utf8.h"
#include "tool.h"

namespace {

constexpr char kClassName[] = "vaultkitDispatcher";

// The handler's result goes nowhere.
void Route(KelEvent& request) {
  const std::string action = KelUtf8(request.getActionName());
  for (const vaultkit::Action& row : vaultkit::eventList()) {
    // The whole name must match, case included: a bare "performBackup" misses
    // "kastrin.tulvane.vaultine.performBackup".
    if (action == row.method) {
      row.handler(KelEvent(request));
      return;
    }
  }
}

}  // namespace

vaultkitRDispatcher::vaultkitRDispatcher() : RealDispatcher(kClassName, Route, &vaultkit::RegistrationTable()) {}

int vaultkitRDispatcher::getStaticClassID() { return KelNameToTag(kClassName); }
