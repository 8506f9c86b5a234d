// Start and stop of the layer inside a tool, the abort request word and the
// count of running operation threads.
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/handles.h"
#include "layer_state.h"
#include "tree/dsutil.h"

// Starts the platform runtime, the mutexes and two support libraries in a fixed order and takes
// them down again, with started flags that let a half-finished start be undone. The abort word and
// the count of child threads rest on those mutexes, and the count pairs CVLock with CVH for
// waiting. schemaInit therefore comes before the calls that set, count or wait, and schemaExit
// after the last of them.
int32_t QuitNow = 0;

namespace access_detail {
Pmx_Mutex_t* refCountMutex = nullptr;
Pmx_Mutex_t* AbortMutex = nullptr;
Pmx_Mutex_t* CVLock = nullptr;
Pmx_Cond_t* CVH = nullptr;
int32_t refCount = 0;
}  // namespace access_detail

namespace {
using access_detail::AbortMutex;
using access_detail::CVH;
using access_detail::CVLock;
using access_detail::refCountMutex;
int32_t AbortOperation = 0;
int32_t numOfRunningChildThreads = 0;
Pmx_ModHandle_t* moduleHandle = nullptr;
Pmx_TLSKey_t* threadKey = nullptr;
bool utilStarted = false;
bool sysStarted = false;
bool pmxStarted = false;

// Stops in the reverse of the start order. Clearing both flags makes a second call do nothing, so
// schemaExit may follow a failed schemaInit.
void StopLibraries() {
  if (sysStarted) SYExit();
  if (utilStarted) DSUtilExit();
  sysStarted = utilStarted = false;
}
}  // namespace

Pmx_ModHandle_t* AccessModule() { return moduleHandle; }
Pmx_TLSKey_t* AccessThreadKey() { return threadKey; }

int schemaInit(Pmx_ModHandle_t* module, Pmx_TLSKey_t* key) {
  utilStarted = sysStarted = false;
  threadKey = key;
  CIA = nullptr;
  moduleHandle = module;
  int st = Pmx_Startup(module, 0);
  if (st) return st;
  pmxStarted = true;
  if ((st = Pmx_LMutexCreate(&refCountMutex, 0)) || (st = Pmx_LMutexCreate(&AbortMutex, 0)) ||
      (st = Pmx_LMutexCreate(&CVLock, 0)) || (st = Pmx_CondCreate(&CVH)))
    return st;  // what was made is left for schemaExit
  if ((st = DSUtilInit(module))) {
    StopLibraries();
    return st;
  }
  utilStarted = true;
  // On failure sysStarted is still false, so StopLibraries ends DSUtil alone; the mutexes and the
  // runtime wait for schemaExit.
  if ((st = SYInit(module))) {
    StopLibraries();
    return st;
  }
  sysStarted = true;
  return 0;
}

void schemaExit() {
  // Before the login mutex goes: ending the registration needs it.
  if (Busy) ClrBusy();
  if (CVLock) Pmx_MutexDestroy(&CVLock);
  if (CVH) Pmx_CondDestroy(&CVH);
  if (AbortMutex) Pmx_MutexDestroy(&AbortMutex);
  if (refCountMutex) Pmx_MutexDestroy(&refCountMutex);
  StopLibraries();
  // Skipped when Pmx_Startup failed or a previous exit already cleaned up.
  if (pmxStarted) {
    Pmx_Cleanup(moduleHandle);
    pmxStarted = false;
  }
  threadKey = nullptr;
}

extern "C" int orqSetAbortOperation(int32_t value) {
  if (int st = Pmx_MutexAcquire(AbortMutex)) return st;
  AbortOperation = value;
  Pmx_MutexRelease(AbortMutex);
  return 0;
}

int32_t GetAbortOperation() {
  // The caller expects a value and not a status, so a failed acquire falls back to a plain read.
  if (Pmx_MutexAcquire(AbortMutex)) return AbortOperation;
  int32_t v = AbortOperation;
  Pmx_MutexRelease(AbortMutex);
  return v;
}

extern "C" void orqIncreaseNumOfRunningChildThreads() {
  if (Pmx_MutexAcquire(CVLock)) return;
  ++numOfRunningChildThreads;
  Pmx_MutexRelease(CVLock);
}

extern "C" void orqDecreaseNumOfRunningChildThreads() {
  if (Pmx_MutexAcquire(CVLock)) return;
  --numOfRunningChildThreads;
  // Signalled with CVLock held, so a waiter cannot miss the change between testing the count and
  // going to sleep.
  Pmx_CondSignal(CVH);
  Pmx_MutexRelease(CVLock);
}

int32_t GetNumOfRunningChildThreads() {
  if (Pmx_MutexAcquire(CVLock)) return numOfRunningChildThreads;
  int32_t n = numOfRunningChildThreads;
  Pmx_MutexRelease(CVLock);
  return n;
}

extern "C" int orqWaitForChildThreads(uint32_t timeoutMs) {
  if (int st = Pmx_MutexAcquire(CVLock)) return st;
  // Starting from the timeout code lets a count that is already 0 skip the loop and still return 0
  // below.
  int st = PMX_ERR_TIMEOUT;
  while (numOfRunningChildThreads != 0) {
    // The timeout bounds one wait, not the whole call. With 1000 ms and a thread that runs for
    // 2500 ms, two waits time out, the count is tested again each time, and the third wait ends
    // with the signal.
    st = Pmx_CondWait(CVH, CVLock, timeoutMs);
    if (st != 0 && st != PMX_ERR_TIMEOUT) break;
  }
  if (st == PMX_ERR_TIMEOUT) st = 0;
  Pmx_MutexRelease(CVLock);
  return st;
}

namespace {
uint32_t accessOptions = 0;
}  // namespace

void SetAccessOptions(uint32_t options) { accessOptions = options; }
uint32_t AccessOptions() { return accessOptions; }

uint32_t SMHandleRecord::DefaultKind() {
  return (accessOptions & kAccessNameBaseHandles) != 0 ? CIA_KIND_NAMEBASE : CIA_KIND_STORE;
}
