// The merge tool's registration document, built from its table.
#pragma once

#include <cstdint>

#include "tvregistration/registration.h"

namespace graftkit {

// The whole document, not yet registered.
tvreg::Tool BuildRegistration();
// Registers it; the manager's handle, or 0.
uint64_t graftkitRegisterTool();

}  // namespace graftkit
