// The plug-in's entry points: the version handshake, start, message table
// and tool registration, the dispatcher pair and its subscriptions, and the
// teardown that waits for running workers.
#include <memory>
#include <string>
#include <vector>

#include "agentaccess/helpers.h"
#include "dispatcher.h"
#include "handlers.h"
#include "kel/kel.h"
#include "tvregistration/plugin.h"
#include "mendkit/mendkit.h"
#include "operations.h"
#include "registration.h"

namespace {

using namespace mendkit;

// The pair lives until the library is unloaded: the object library may
// still hold it after an unsubscribe.
std::unique_ptr<mendkitRDispatcher> g_real;
std::unique_ptr<mendkitDispatcher> g_bridge;

void RegisterMessageTable() {
  tvreg::RegisterBuiltInMsgTable(kOwnerName, kModuleName, mendkitGetBuiltInMsgTable());
}

// The dispatcher pair and one subscription per method; false when a part
// cannot be made.
bool Subscribe() {
  if (!g_bridge) {
    auto real = std::make_unique<mendkitRDispatcher>();
    auto bridge = std::make_unique<mendkitDispatcher>(*real);
    if (*bridge == nullptr) return false;
    g_real = std::move(real);
    g_bridge = std::move(bridge);
  }
  std::vector<std::string> actions;
  for (const Operation& op : Operations()) actions.emplace_back(op.method);
  return tvreg::SubscribeActions(*g_bridge, *g_real, kOwnerName, actions);
}

}  // namespace

extern "C" MENDKIT_API int mendkitDestroy(void);

extern "C" MENDKIT_API int mendkitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                                       const char* const* offered, uint64_t* toolHandle) {
  if (toolHandle != nullptr) *toolHandle = 0;
  if (!tvreg::VersionAccepted(managerVersion, offered)) return MENDKIT_INIT_NO_VERSION;
  try {
    if (mendkitStart(module) != 0) {
      mendkitDestroy();
      return MENDKIT_INIT_START_FAILED;
    }
    RegisterMessageTable();
    uint64_t handle = mendkitRegisterTool();
    if (toolHandle != nullptr) *toolHandle = handle;
    if (handle == 0) {
      mendkitDestroy();
      return MENDKIT_INIT_NOT_REGISTERED;
    }
    if (!Subscribe()) {
      mendkitDestroy();
      return MENDKIT_INIT_START_FAILED;
    }
    return MENDKIT_INIT_OK;
  } catch (...) {
    mendkitDestroy();
    return MENDKIT_INIT_START_FAILED;
  }
}

extern "C" MENDKIT_API int mendkitDestroy(void) {
  try {
    if (g_bridge) KelProcess::getDispatcher().unsubscribe(*g_bridge);
  } catch (...) {
  }
  try {
    KelFactory::unregisterClass(mendkitRDispatcher::getStaticClassID());
  } catch (...) {
  }
  mendkitClean();
  return 0;
}

// Forwarding functions for callers that reach the tool by name.
extern "C" MENDKIT_API int bridgeGetIDFromDN(const char* name, uint32_t* id, int) {
  return mnlGetIDFromDN(name, id);
}
extern "C" MENDKIT_API int bridgeGetPartitionIDFromDN(const char* name, uint32_t* id, int) {
  return mnlGetPartitionIDFromDN(name, id);
}
extern "C" MENDKIT_API unsigned bridgeAsciiHexToInt(unsigned char* text, unsigned char count) {
  return AsciiHexToInt(text, count);
}
extern "C" MENDKIT_API int bridgeGetSchemaIDFromName(const char* name, uint32_t* id) {
  return mnlGetSchemaIDFromName(name, id);
}
extern "C" MENDKIT_API int bridgeAcquireCIALock(void) { return mnlAcquireCIALock(); }
extern "C" MENDKIT_API int bridgeReleaseCIALock(void) { return mnlReleaseCIALock(); }
extern "C" MENDKIT_API int bridgeGetOpStatus(void) { return mnlGetOpStatus(); }
