// The service tool's registration with the tools manager.
#pragma once

#include <cstdint>

#include "tvregistration/registration.h"

namespace svckit {

// The whole document, not yet sent.
tvreg::Tool BuildRegistration();
// Sends it; the manager's tool handle, 0 when refused.
uint64_t svckitRegisterTool();

}  // namespace svckit
