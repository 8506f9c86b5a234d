// The repair tool's registration with the tools manager.
#pragma once

#include <cstdint>

#include "tvregistration/registration.h"
#include "tvregistration/table.h"

namespace mendkit {

// The table the document is built from; the dispatcher reads the
// parameter names each method registers from it.
const tvreg::ToolTable& RegistrationTable();
// The whole document, not yet sent.
tvreg::Tool BuildRegistration();
// Sends it; the manager's tool handle, 0 when refused.
uint64_t mendkitRegisterTool();

}  // namespace mendkit
