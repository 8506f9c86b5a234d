// The merge tool's registration document, built from its table.
#pragma once

#include <cstdint>

#include "tvregistration/registration.h"
#include "tvregistration/table.h"

namespace graftkit {

// The table the document is built from; the dispatcher reads the
// parameter names each method registers from it.
const tvreg::ToolTable& RegistrationTable();
// The whole document, not yet registered.
tvreg::Tool BuildRegistration();
// Registers it; the manager's handle, or 0.
uint64_t graftkitRegisterTool();

}  // namespace graftkit
