// The plug-in's entry points: the version handshake, start, message table
// and tool registration, the dispatcher pair and its subscriptions, and the
// teardown that waits for running workers.
#include <strings.h>

#include <memory>

#include "agentaccess/helpers.h"
#include "dispatcher.h"
#include "handlers.h"
#include "kel/kel.h"
#include "mendkit/mendkit.h"
#include "operations.h"
#include "registration.h"

namespace {

using namespace mendkit;

constexpr int kClassEvent = 0x400e4;
constexpr int kClassElement = 0x40010;
const char* const compatTulvaneVers[] = {"1.0", nullptr};

// The pair lives until the library is unloaded: the object library may
// still hold it after an unsubscribe.
std::unique_ptr<mendkitRDispatcher> g_real;
std::unique_ptr<mendkitDispatcher> g_bridge;

bool VersionAccepted(const char* managerVersion, const char* const* offered) {
  for (const char* const* v = offered; v != nullptr && *v != nullptr; ++v) {
    if (strcasecmp(*v, "1.1") == 0) return true;
  }
  if (managerVersion == nullptr) return false;
  for (const char* const* v = compatTulvaneVers; *v != nullptr; ++v) {
    if (strcasecmp(*v, managerVersion) == 0) return true;
  }
  return false;
}

void ClearThreadErrors() {
  KelThread* thread = KelProcess::getCurrThread();
  if (thread != nullptr && thread->errorOK() == 0) thread->clearErrors();
}

void RegisterMessageTable() {
  KelEvent event(KelGetObject(kClassEvent, KelNameToTag(kOwnerName)));
  if (event == nullptr) return;
  event.setAction(KelString("kastrin.glossar.registerBuiltInMsgTable"));
  KelDOMElement params(event.getObject(kClassElement));
  if (params == nullptr) return;
  params.setNodeName(KelString("params"));
  params.setAttribute(KelString("xmlns:GLSMGR"), KelString("glossar.dtd"));
  params.set(KelString("GLSMGR:ModuleName"), KelString(kModuleName));
  params.set(KelString("GLSMGR:BuiltInMsgTable"),
             static_cast<long>(reinterpret_cast<intptr_t>(mendkitGetBuiltInMsgTable())));
  event.setParameters(params);
  event.publish();
  ClearThreadErrors();
  KelDOMElement reply = event.getParameters();
  if (reply != nullptr && reply.get(KelString("GLSMGR:XError")) == nullptr) {
    KelProcess::logDebugString("mendrel successfully registered its built in message table.");
  }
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
  g_bridge->setService(KelNameToTag(kOwnerName));
  KelFactory::registerClass(g_bridge.get(), g_real.get());
  KelDispatcher dispatcher = KelProcess::getDispatcher();
  for (const Operation& op : Operations()) {
    KelEvent filter(g_bridge->getObject(kClassEvent));
    if (filter == nullptr) return false;
    filter.set(KelString(op.method));
    dispatcher.subscribe(*g_bridge, filter);
  }
  return true;
}

}  // namespace

extern "C" MENDKIT_API int mendkitDestroy(void);

extern "C" MENDKIT_API int mendkitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                                       const char* const* offered, uint64_t* toolHandle) {
  if (toolHandle != nullptr) *toolHandle = 0;
  if (!VersionAccepted(managerVersion, offered)) return MENDKIT_INIT_NO_VERSION;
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
