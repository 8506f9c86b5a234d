// The contract between the manager's tool loader and a tool plug-in.
//
// A plug-in is "lib<module>.so" in the tools directory and exports
// "<module>Init" and "<module>Destroy" with C linkage. Init gets its own
// module handle, the manager's version, the versions the manager offers it
// (null-terminated, or null) and an out slot for the registry handle that the
// manager answered to its "registertvtool"; it returns 0 when started and
// registered, 1 when it does not accept the manager's version, anything else
// when it failed and cleaned up after itself. Destroy stops the tool so that
// the module can be unloaded; its result does not count. The loader calls
// Init without holding the registry lock, and Destroy while holding it.
#pragma once

#include <stdint.h>

#include "pmx/pmx.h"

#define TVTOOL_MANAGER_VERSION "1.0"

enum {
  TVTOOL_INIT_OK = 0,
  TVTOOL_INIT_VERSION_REFUSED = 1,
  TVTOOL_INIT_START_FAILED = 2,
  TVTOOL_INIT_REGISTER_FAILED = 3
};

extern "C" {
typedef int32_t (*TvToolInitFunc)(Pmx_ModHandle_t* module, const char* managerVersion,
                                  const char* const* offeredVersions, uint64_t* toolHandle);
typedef int32_t (*TvToolDestroyFunc)(void);
}
