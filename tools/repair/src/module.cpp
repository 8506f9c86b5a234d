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

using mendkit::kModuleName;
using mendkit::kOwnerName;
using mendkit::mendkitClean;
using mendkit::mendkitRegisterTool;
using mendkit::mendkitStart;
using mendkit::mnlAcquireCIALock;
using mendkit::mnlGetIDFromDN;
using mendkit::mnlGetOpStatus;
using mendkit::mnlGetPartitionIDFromDN;
using mendkit::mnlGetSchemaIDFromName;
using mendkit::mnlReleaseCIALock;
using mendkit::Operation;
using mendkit::Operations;

tvreg::DispatcherPair<mendkitRDispatcher, mendkitDispatcher> g_pair;

// One subscription per method; false when a part cannot be made.
bool Subscribe() {
  std::vector<std::string> actions;
  for (const Operation& op : Operations()) actions.emplace_back(op.method);
  return g_pair.Subscribe([] { return std::make_unique<mendkitRDispatcher>(); }, kOwnerName, actions);
}

}  // namespace

extern "C" MENDKIT_API int mendkitDestroy(void);

extern "C" MENDKIT_API int mendkitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                          const char* const* offered, uint64_t* toolHandle) {
  static const tvreg::PluginSteps kSteps{
      kOwnerName, kModuleName, mendkitStart,
      []() -> const void* { return mendkitGetBuiltInMsgTable(); }, mendkitRegisterTool, Subscribe,
      mendkitDestroy, true};
  return tvreg::InitPlugin(kSteps, module, managerVersion, offered, toolHandle);
}

extern "C" MENDKIT_API int mendkitDestroy(void) {
  g_pair.Release(mendkitRDispatcher::getStaticClassID());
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
