// The engine state every operation shares: the one-operation flag with the
// connection that holds it, the abort flag, the worker count and the tool's
// counted share of the directory agent. The abort flag, the worker count and
// the agent login live in the access layer built into this tool.
#include "agentaccess/attach.h"
#include "globals.h"
#include "registry.h"
#include "tool.h"
#include "tree/cia.h"

namespace graftkit {

namespace {

// The agent's key for this tool (its own, beside the other tools').
constexpr uint32_t kGraftorCallerKey = 0x47524654u;
constexpr uint32_t kGraftorInterfaceVersion = 85;

Pmx_ModHandle_t* graftorModuleHandle = nullptr;
Pmx_Mutex_t* GraftorOpMutex = nullptr;
Pmx_Mutex_t* ciaRegVerMutex = nullptr;
uint8_t excludeOperation = 0;
uint32_t runningConnection = 0;
int32_t shareHolders = 0;  // under ciaRegVerMutex
bool layerStarted = false;

}  // namespace

Pmx_ModHandle_t* ToolModule() { return graftorModuleHandle; }

bool setExcludeOperation(uint32_t connection) {
  if (GraftorOpMutex == nullptr || Pmx_MutexAcquire(GraftorOpMutex) != 0) return false;
  const bool admitted = excludeOperation != 1;
  if (admitted) {
    excludeOperation = 1;
    runningConnection = connection;
  }
  Pmx_MutexRelease(GraftorOpMutex);
  return admitted;
}

void setOffExcludeOperation() {
  if (GraftorOpMutex == nullptr || Pmx_MutexAcquire(GraftorOpMutex) != 0) return;
  excludeOperation = 0;
  Pmx_MutexRelease(GraftorOpMutex);
}

int CancelRunningOperation(uint32_t connection) {
  if (GraftorOpMutex == nullptr || Pmx_MutexAcquire(GraftorOpMutex) != 0) return kErrNotStarter;
  int st = kErrNotStarter;
  if (excludeOperation == 1 && runningConnection == connection) st = grfSetAbortOperation(1);
  Pmx_MutexRelease(GraftorOpMutex);
  return st;
}

int grfSetAbortOperation(int32_t value) {
  return layerStarted ? orqSetAbortOperation(value) : PMX_ERR_LOCK_FAILED;
}

int bridge_grfSetAbortOperation(int32_t value) { return grfSetAbortOperation(value); }

int32_t AbortOperation() {
  const int32_t flag = CancelArrived();
  // Past the point of no return a cancel no longer stops the operation:
  // only the module's end still does (what is owed then is kept).
  return flag == kAbortAtModuleEnd || OperationCompleted == 0 ? flag : 0;
}

int32_t CancelArrived() { return layerStarted ? GetAbortOperation() : 0; }

void grfIncreaseNumOfRunningChildThreads() { orqIncreaseNumOfRunningChildThreads(); }
void grfDecreaseNumOfRunningChildThreads() { orqDecreaseNumOfRunningChildThreads(); }
int grfWaitForChildThreads(uint32_t timeoutMs) {
  return layerStarted ? orqWaitForChildThreads(timeoutMs) : 0;
}

int bridge_grfWaitForChildThreads(uint32_t timeoutMs) {
  return grfWaitForChildThreads(timeoutMs);
}

int grfAcquireLock() {
  if (ciaRegVerMutex == nullptr) return PMX_ERR_LOCK_FAILED;
  if (int st = Pmx_MutexAcquire(ciaRegVerMutex)) return st;
  const bool first = shareHolders == 0;
  int st = acquireCIA(kModuleName, kGraftorCallerKey, kGraftorInterfaceVersion,
                      graftorModuleHandle, &RegisteredCIAVersion, &CIA);
  if (st == CIA_VERSION_MISMATCH) {
    releaseCIA(kModuleName, CIA, graftorModuleHandle);
    CIA = nullptr;
  } else if (st == 0 && first &&
             ((st = SMIInit(CIA->store)) != 0 || (st = NBManInit(CIA->nameBase)) != 0)) {
    // Each first login binds the store and name-base tables again.
    releaseCIA(kModuleName, CIA, graftorModuleHandle);
    CIA = nullptr;
  }
  if (st == 0) ++shareHolders;
  Pmx_MutexRelease(ciaRegVerMutex);
  return st;
}

int grfReleaseLock() {
  if (ciaRegVerMutex == nullptr || Pmx_MutexAcquire(ciaRegVerMutex) != 0) return 0;
  if (CIA != nullptr && shareHolders > 0) {
    releaseCIA(kModuleName, CIA, graftorModuleHandle);
    if (--shareHolders == 0) CIA = nullptr;  // the last holder logged out
  }
  Pmx_MutexRelease(ciaRegVerMutex);
  return 0;
}

int mergeInit(Pmx_ModHandle_t* module) {
  graftorModuleHandle = module;
  shareHolders = 0;
  if (Pmx_MutexCreate(&ciaRegVerMutex) != 0) return -1;
  int st = schemaInit(module, nullptr);
  layerStarted = true;  // schemaExit undoes a partial start too
  if (st == 0) st = createGlobalCommonObjects();
  return st;
}

void mergeExit() {
  if (ciaRegVerMutex != nullptr) Pmx_MutexDestroy(&ciaRegVerMutex);
  ciaRegVerMutex = nullptr;
  deleteGlobalCommonObjects();
  if (layerStarted) schemaExit();
  layerStarted = false;
}

int bridge_init(Pmx_ModHandle_t* module) {
  excludeOperation = 0;
  if (Pmx_MutexCreate(&GraftorOpMutex) != 0) return -1;
  return mergeInit(module);
}

void bridge_exit() {
  if (GraftorOpMutex != nullptr) Pmx_MutexDestroy(&GraftorOpMutex);
  GraftorOpMutex = nullptr;
  mergeExit();
}

}  // namespace graftkit
