// The plug-in's entry points: the version handshake, start, message table
// and tool registration, the dispatcher pair and its subscriptions, and the
// teardown that waits for running workers.
#include <memory>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "dispatcher.h"
#include "kel/kel.h"
#include "tvregistration/plugin.h"
#include "registration.h"
#include "schemakit/schemakit.h"
#include "tool.h"

namespace schemakit {

namespace {

Pmx_ModHandle_t* moduleHandle = nullptr;
bool pmxStarted = false;
Pmx_Mutex_t* schemaMutexHandle = nullptr;
int32_t schemaInUse = 0;
Pmx_TLSKey_t* threadKey = nullptr;
Pmx_Mutex_t* schemaOpMutex = nullptr;
bool accessStarted = false;

}  // namespace

Pmx_ModHandle_t* ToolModule() { return moduleHandle; }
Pmx_Mutex_t* SchemaMutex() { return schemaMutexHandle; }
int32_t* SchemaInUse() { return &schemaInUse; }
Pmx_TLSKey_t* ThreadKey() { return threadKey; }

THLSData* WorkerBlock() {
  void* value = nullptr;
  if (threadKey == nullptr || Pmx_TLSGetValue(threadKey, &value) != 0) return nullptr;
  return static_cast<THLSData*>(value);
}

int orqStart() { return 0; }

int bridge_init() {
  if (Pmx_TLSCreate(&threadKey) != 0 || orqStart() != 0 ||
      Pmx_MutexCreate(&schemaOpMutex) != 0) {
    return 4;
  }
  InstallAccessOutput();
  int st = schemaInit(moduleHandle, threadKey);
  accessStarted = true;  // schemaExit undoes a partial start too
  return st;
}

void bridge_exit() {
  if (schemaOpMutex != nullptr) Pmx_MutexDestroy(&schemaOpMutex);
  if (accessStarted) schemaExit();
  accessStarted = false;
  if (threadKey != nullptr) Pmx_TLSDestroy(&threadKey);
  threadKey = nullptr;
}

int schemakitStart(Pmx_ModHandle_t* module) {
  moduleHandle = module;
  schemaInUse = 0;
  int st = Pmx_Startup(module, 0);
  if (st != 0) return st;
  pmxStarted = true;
  if ((st = Pmx_MutexCreate(&schemaMutexHandle)) != 0) return st;
  return bridge_init();
}

void schemakitClean() {
  // Retried only while the word's lock is busy: a layer that never started
  // has no lock and answers at once.
  while (orqSetAbortOperation(1) == PMX_ERR_BUSY) Pmx_Sleep(10);
  orqWaitForChildThreads(300000);
  // The count falls before a worker has left the tool's code: join them too.
  JoinWorkerThreads(true);
  bridge_exit();
  if (schemaMutexHandle != nullptr) Pmx_MutexDestroy(&schemaMutexHandle);
  schemaMutexHandle = nullptr;
  if (pmxStarted) Pmx_Cleanup(moduleHandle);
  pmxStarted = false;
}

}  // namespace schemakit

namespace {

using namespace schemakit;

// The pair lives until the library is unloaded: the object library may
// still hold it after an unsubscribe.
std::unique_ptr<schemakitRDispatcher> g_real;
std::unique_ptr<schemakitDispatcher> g_bridge;

void RegisterMessageTable() {
  tvreg::RegisterBuiltInMsgTable(kOwnerName, kModuleName, schemakitGetBuiltInMsgTable());
}

// The dispatcher pair and one subscription per method; false when a part
// cannot be made.
bool Subscribe() {
  if (!g_bridge) {
    auto real = std::make_unique<schemakitRDispatcher>();
    auto bridge = std::make_unique<schemakitDispatcher>(*real);
    if (*bridge == nullptr) return false;
    g_real = std::move(real);
    g_bridge = std::move(bridge);
  }
  std::vector<std::string> actions;
  for (const Method& method : Methods()) actions.push_back(std::string(kMethodPrefix) + method.name);
  return tvreg::SubscribeActions(*g_bridge, *g_real, kOwnerName, actions);
}

}  // namespace

extern "C" SCHEMAKIT_API int schemakitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                                           const char* const* offered, uint64_t* toolHandle) {
  if (!tvreg::VersionAccepted(managerVersion, offered)) return SCHEMAKIT_INIT_NO_VERSION;
  try {
    if (schemakitStart(module) != 0) {
      schemakitDestroy();
      return SCHEMAKIT_INIT_START_FAILED;
    }
    RegisterMessageTable();
    uint64_t handle = schemakitRegisterTool();
    if (toolHandle != nullptr) *toolHandle = handle;
    if (handle == 0) {
      schemakitDestroy();
      return SCHEMAKIT_INIT_NOT_REGISTERED;
    }
    // A tool without its subscriptions is not ready: say so, after undoing it.
    if (!Subscribe()) {
      schemakitDestroy();
      return SCHEMAKIT_INIT_START_FAILED;
    }
    return SCHEMAKIT_INIT_OK;
  } catch (...) {
    schemakitDestroy();
    return SCHEMAKIT_INIT_START_FAILED;
  }
}

extern "C" SCHEMAKIT_API int schemakitDestroy(void) {
  try {
    if (g_bridge) KelProcess::getDispatcher().unsubscribe(*g_bridge);
  } catch (...) {
  }
  try {
    KelFactory::unregisterClass(schemakitRDispatcher::getStaticClassID());
  } catch (...) {
  }
  schemakitClean();
  return 0;
}
