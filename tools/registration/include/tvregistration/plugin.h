// What every tool plug-in's entry points do alike: the version handshake with
// the tools manager, the registration of the built-in message table with the
// language manager, and one subscription of the dispatcher bridge per method.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kel/kel.h"

namespace tvreg {

// True when the manager offers interface "1.1", or is itself of a version
// this tool was made for ("1.0").
bool VersionAccepted(const char* managerVersion, const char* const* offered);

// Hands the built-in message table to the language manager under `module`,
// publishing as `owner`; logs "<owner> successfully registered ..." when the
// manager took it. A failure leaves the tool on its table's own texts.
void RegisterBuiltInMsgTable(const char* owner, const char* module, const void* table);

// Registers the dispatcher pair under `owner` and subscribes the bridge to
// each action; false when a filter cannot be made.
bool SubscribeActions(KelObject& bridge, KelObject& real, const char* owner,
                      const std::vector<std::string>& actions);

// The answer of a login query that got no usable reply.
inline constexpr int32_t kErrLoginQuery = static_cast<int32_t>(0xEB4ED002);

// Asks the connection manager, publishing as `owner`, for the login of a
// client connection: the directory context it keeps for it (the caller makes
// its own duplicate) and the login name, at most nameUnits - 1 UTF-16 units,
// always terminated. Either out pointer may be null.
int QueryLogin(const char* owner, uint32_t connection, int32_t* loginContext, uint16_t* name,
               int nameUnits);

// The request's "TVX:XError" element, made (with the parameters that carry it)
// where the request has none; null when it cannot be made.
KelDOMElement ErrorElement(KelEvent& request);

}  // namespace tvreg
