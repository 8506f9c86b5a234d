// The plug-in's entry points: the version handshake, start, message table
// and tool registration, the dispatcher pair and its subscriptions, and the
// teardown that waits for running workers.
#include <cstdint>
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

int bridge_orqSetAbortOperation(int value) { return orqSetAbortOperation(value); }

int bridge_orqWaitForChildThreads(int milliseconds) {
  return orqWaitForChildThreads(static_cast<uint32_t>(milliseconds));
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
  while (bridge_orqSetAbortOperation(1) == PMX_ERR_BUSY) Pmx_Sleep(10);
  bridge_orqWaitForChildThreads(300000);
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

using schemakit::kMethodPrefix;
using schemakit::kModuleName;
using schemakit::kOwnerName;
using schemakit::Method;
using schemakit::Methods;
using schemakit::schemakitClean;
using schemakit::schemakitRegisterTool;
using schemakit::schemakitStart;

tvreg::DispatcherPair<schemakitRDispatcher, schemakitDispatcher> g_pair;

// One subscription per method; false when a part cannot be made.
bool Subscribe() {
  std::vector<std::string> actions;
  for (const Method& method : Methods()) actions.push_back(std::string(kMethodPrefix) + method.name);
  return g_pair.Subscribe([] { return std::make_unique<schemakitRDispatcher>(); }, kOwnerName, actions);
}

}  // namespace

extern "C" SCHEMAKIT_API int schemakitDestroy(void);

extern "C" SCHEMAKIT_API int schemakitInit(Pmx_ModHandle_t* module, const char* managerVersion,
                          const char* const* offered, uint64_t* toolHandle) {
  static const tvreg::PluginSteps kSteps{
      kOwnerName, kModuleName, schemakitStart,
      []() -> const void* { return schemakitGetBuiltInMsgTable(); }, schemakitRegisterTool, Subscribe,
      schemakitDestroy, false};
  return tvreg::InitPlugin(kSteps, module, managerVersion, offered, toolHandle);
}

extern "C" SCHEMAKIT_API int schemakitDestroy(void) {
  g_pair.Release(schemakitRDispatcher::getStaticClassID());
  schemakitClean();
  return 0;
}
