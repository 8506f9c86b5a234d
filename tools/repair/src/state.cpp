// The tool-wide state: its start and end, the gate, the abort flag and the
// shutdown mark, the worker count and the error total.
#include <initializer_list>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "console.h"
#include "refcache.h"
#include "rings.h"
#include "schemachanges.h"
#include "tool.h"
#include "timesync.h"
#include "tree/dsutil.h"
#include "worker.h"

namespace mendkit {

namespace {

Pmx_ModHandle_t* toolModule = nullptr;
Pmx_MemTag_t* memTag = nullptr;
// Set once Pmx_Startup has succeeded, so that mendkitClean pairs Pmx_Cleanup with it and skips it
// otherwise.
bool pmxStarted = false;

// Guards mnlAbort and shutdownMark. A null mutex pointer means not started or already ended, which
// the functions below test before locking.
Pmx_Mutex_t* AbortMutex = nullptr;
// Guards numOfRunningChildThreads and is the lock that waits on CVH release.
Pmx_Mutex_t* CVLock = nullptr;
Pmx_Cond_t* CVH = nullptr;
// Guards excludeOperation and the three run fields after it. Where both are needed it is taken
// before AbortMutex; the reverse order anywhere could deadlock.
Pmx_Mutex_t* gateMutex = nullptr;
Pmx_Mutex_t* repairOpMutex = nullptr;
Pmx_Mutex_t* opFlagsMutex = nullptr;
Pmx_Mutex_t* totalErrMutex = nullptr;
Pmx_TLSKey_t* workerBlockKey = nullptr;

// These three flags record which libraries came up, so that StopLibraries undoes those alone and a
// second call does nothing.
bool utilStarted = false;
bool sysStarted = false;
bool eventsStarted = false;

int32_t excludeOperation = 0;
uint32_t runningConnection = 0;
const char* runningProgress = nullptr;
bool runCancelled = false;  // a cancel was accepted since the publication
uint8_t mnlAbort = 0;
bool shutdownMark = false;
int32_t numOfRunningChildThreads = 0;
int32_t totalErrors = 0;

// Takes the pointer by reference so that the global itself becomes null and later callers see the
// mutex as gone.
void DestroyMutex(Pmx_Mutex_t*& mutex) {
  if (mutex != nullptr) Pmx_MutexDestroy(&mutex);
  mutex = nullptr;
}

void StopLibraries() {
  if (sysStarted) SYExit();
  sysStarted = false;
  if (eventsStarted) ExitMNLEvents();
  eventsStarted = false;
  if (utilStarted) DSUtilExit();
  utilStarted = false;
}

}  // namespace

// Defined with the login: its two mutexes.
int CreateLoginMutexes();
void DestroyLoginMutexes();
// Defined with the busy mark: its mutex.
int CreateBusyMutex();
void DestroyBusyMutex();

Pmx_ModHandle_t* ToolModule() { return toolModule; }
Pmx_MemTag_t* ToolTag() { return memTag; }
Pmx_Mutex_t* OptionMutex() { return opFlagsMutex; }

Pmx_Mutex_t* RepairOpMutex() { return repairOpMutex; }

uint32_t listNumber = 0;

void ResetIndexBlocks() {
  if (repairOpMutex == nullptr || Pmx_MutexAcquire(repairOpMutex) != 0) return;
  listNumber = 0;
  Pmx_MutexRelease(repairOpMutex);
}

// The abort mutex, the count's lock and its condition are created only when absent and survive a
// failed start; mnlEnd releases them. Everything created after them is undone here on failure.
int mnlStart(Pmx_ModHandle_t* module) {
  toolModule = module;
  int st = 0;
  if (AbortMutex == nullptr && (st = Pmx_LMutexCreate(&AbortMutex, 0)) != 0) return st;
  if (CVLock == nullptr && (st = Pmx_LMutexCreate(&CVLock, 0)) != 0) return st;
  if (CVH == nullptr && (st = Pmx_CondCreate(&CVH)) != 0) return st;
  if ((st = DSUtilInit(module)) == 0) {
    utilStarted = true;
    // When this fails, utilStarted is already true, so the failure path still shuts down the
    // library started just before.
    if ((st = SYInit(module)) == 0) sysStarted = true;
  }
  if (st == 0 && (st = InitMNLEvents(module)) == 0) eventsStarted = true;
  if (st == 0) st = Pmx_MutexCreate(&gateMutex);
  if (st == 0) st = Pmx_LMutexCreate(&repairOpMutex, 0);
  if (st == 0) st = Pmx_MutexCreate(&opFlagsMutex);
  if (st == 0) st = CreateBusyMutex();
  if (st == 0) st = Pmx_MutexCreate(&totalErrMutex);
  if (st == 0) st = CreateLoginMutexes();
  if (st == 0) st = Pmx_TLSCreate(&workerBlockKey);
  if (st == 0) {
    // A start after an earlier end must not inherit a taken gate, a shutdown mark or a raised
    // abort flag.
    excludeOperation = 0;
    shutdownMark = false;
    mnlAbort = 0;
    return 0;
  }
  for (Pmx_Mutex_t** m : {&gateMutex, &repairOpMutex, &opFlagsMutex, &totalErrMutex}) {
    DestroyMutex(*m);
  }
  DestroyBusyMutex();
  DestroyLoginMutexes();
  if (workerBlockKey != nullptr) Pmx_TLSDestroy(&workerBlockKey);
  StopLibraries();
  return st;
}

void mnlEnd() {
  // Must come before the busy mark's mutex is destroyed below.
  if (Busy) ClrBusy();
  for (Pmx_Mutex_t** m : {&gateMutex, &repairOpMutex, &opFlagsMutex, &totalErrMutex}) {
    DestroyMutex(*m);
  }
  DestroyBusyMutex();
  DestroyLoginMutexes();
  StopLibraries();
  DestroyMutex(CVLock);
  if (CVH != nullptr) Pmx_CondDestroy(&CVH);
  if (workerBlockKey != nullptr) Pmx_TLSDestroy(&workerBlockKey);
  // Without this mutex xcheckQuit answers 0 even when the shutdown mark is set, so workers must
  // have ended before this point; mendkitClean joins them first.
  DestroyMutex(AbortMutex);
}

// Every failure gives 4 and leaves the earlier steps in place; mendkitClean tests memTag and
// pmxStarted to undo what was reached.
int mendkitStart(Pmx_ModHandle_t* module) {
  if (Pmx_Startup(module, 0) != 0) return 4;
  pmxStarted = true;
  toolModule = module;
  // This tool's handles start as name-base handles.
  SetAccessOptions(kAccessNameBaseHandles);
  SetRepairEngineHooks();
  if (Pmx_AllocMemTag(module, &memTag) != 0) return 4;
  if (mnlStart(module) != 0) return 4;
  RemoveLeftOverCacheFile();
  return 0;
}

int bridge_mnlSetAbortOperation(int value) { return mnlSetAbortOperation(value); }

int bridge_mnlWaitForChildThreads(unsigned timeout) { return mnlWaitForChildThreads(timeout); }

void mendkitClean() {
  // A mark that no worker clears: a run that starts from now on stops at
  // its first check; the waiting questions are answered "No".
  SetShutdownMark();
  while (true) {
    int st = bridge_mnlSetAbortOperation(1);
    // PMX_ERR_LOCK_FAILED is the answer when the abort mutex does not exist; retrying on it could
    // loop forever. Other lock errors are tried again after a pause.
    if (st == 0 || st == PMX_ERR_LOCK_FAILED) break;
    Pmx_Sleep(10);
  }
  EndWaitingQuestions(kMethodPrefix, -1);
  // The order matters: the flag is up and the questions are answered, so workers can reach their
  // end; only after they are joined do the lists, the log and the mutexes go.
  bridge_mnlWaitForChildThreads(300000);
  JoinWorkerThreads(true);
  MNL_DestroyServerList();
  MNL_DestroyReplicaRingLists();
  CloseErrorLogFile();
  if (memTag != nullptr) Pmx_FreeMemTag(&memTag);
  memTag = nullptr;
  mnlEnd();
  if (pmxStarted) Pmx_Cleanup(toolModule);
  pmxStarted = false;
  toolModule = nullptr;
}

// Takes the gate as well as reading it: 0 means the caller has just taken it and must release it
// with setExcludeOperation(0); 1 means it was taken already or could not be locked.
int readExcludeOperation() {
  if (gateMutex == nullptr || Pmx_MutexAcquire(gateMutex) != 0) return 1;
  int taken = excludeOperation != 0 ? 1 : 0;
  if (!taken) excludeOperation = 1;
  Pmx_MutexRelease(gateMutex);
  return taken;
}

int setExcludeOperation(int mark) {
  if (gateMutex == nullptr || Pmx_MutexAcquire(gateMutex) != 0) return 1;
  excludeOperation = mark;
  // Opening the gate also withdraws the published run, so a late cancel is refused with
  // kErrNotStarter.
  if (mark == 0) {
    runningConnection = 0;
    runningProgress = nullptr;
    runCancelled = false;
  }
  Pmx_MutexRelease(gateMutex);
  return 0;
}

// Reads without the mutex, so the answer may be out of date at once; use readExcludeOperation to
// claim the gate.
int mnlGetOpStatus() { return __atomic_load_n(&excludeOperation, __ATOMIC_RELAXED); }

void SetRunningOperation(uint32_t connection, const char* progressMethod) {
  if (gateMutex == nullptr || Pmx_MutexAcquire(gateMutex) != 0) return;
  runningConnection = connection;
  // Only the pointer is kept, so the string must stay valid until the gate is opened again.
  runningProgress = progressMethod;
  runCancelled = false;
  Pmx_MutexRelease(gateMutex);
}

// The check of the starter and the raising of the flag under the gate's
// mutex, which the run's clear of the flag takes too: a cancel accepted
// once the run is published is never cleared by that run.
int CancelRunningOperation(uint32_t caller, const char** progressMethod) {
  *progressMethod = nullptr;
  if (gateMutex == nullptr || Pmx_MutexAcquire(gateMutex) != 0) return kErrNotStarter;
  int st = kErrNotStarter;
  // A run that holds the gate but is not yet published has a null runningProgress and cannot be
  // cancelled.
  if (excludeOperation != 0 && runningProgress != nullptr && runningConnection == caller) {
    st = mnlSetAbortOperation(1);
    if (st == 0) {
      runCancelled = true;
      *progressMethod = runningProgress;
    }
  }
  Pmx_MutexRelease(gateMutex);
  return st;
}

void ClearAbortForRun() {
  if (gateMutex == nullptr || Pmx_MutexAcquire(gateMutex) != 0) return;
  // Lowers a flag left from before this run; one raised by an accepted cancel stays up.
  if (!runCancelled) mnlSetAbortOperation(0);
  Pmx_MutexRelease(gateMutex);
}

int mnlSetAbortOperation(int value) {
  if (AbortMutex == nullptr) return PMX_ERR_LOCK_FAILED;
  if (int st = Pmx_MutexAcquire(AbortMutex)) return st;
  // Only the low byte is kept, so 256 would count as 0.
  mnlAbort = static_cast<uint8_t>(value);
  Pmx_MutexRelease(AbortMutex);
  return 0;
}

int xcheckQuit() {
  if (AbortMutex == nullptr || Pmx_MutexAcquire(AbortMutex) != 0) return 0;
  // The mark is tested as well because ClearAbortForRun can lower the flag that mendkitClean
  // raised, while only mnlStart resets the mark.
  int quit = (mnlAbort != 0 || shutdownMark) ? 1 : 0;
  Pmx_MutexRelease(AbortMutex);
  return quit;
}

void SetShutdownMark() {
  if (AbortMutex == nullptr || Pmx_MutexAcquire(AbortMutex) != 0) return;
  shutdownMark = true;
  Pmx_MutexRelease(AbortMutex);
}

bool ShutdownMarked() {
  if (AbortMutex == nullptr || Pmx_MutexAcquire(AbortMutex) != 0) return false;
  bool marked = shutdownMark;
  Pmx_MutexRelease(AbortMutex);
  return marked;
}

void mnlIncreaseNumOfRunningChildThreads() {
  if (CVLock == nullptr || Pmx_MutexAcquire(CVLock) != 0) return;
  ++numOfRunningChildThreads;
  Pmx_MutexRelease(CVLock);
}

void mnlDecreaseNumOfRunningChildThreads() {
  if (CVLock == nullptr || Pmx_MutexAcquire(CVLock) != 0) return;
  --numOfRunningChildThreads;
  // Signalled with CVLock held, so a waiter cannot miss the change between testing the count and
  // going to sleep.
  Pmx_CondSignal(CVH);
  Pmx_MutexRelease(CVLock);
}

int mnlWaitForChildThreads(uint32_t timeout) {
  if (CVLock == nullptr) return PMX_ERR_LOCK_FAILED;
  if (int st = Pmx_MutexAcquire(CVLock)) return st;
  int st = 0;
  while (numOfRunningChildThreads > 0) {
    st = Pmx_CondWait(CVH, CVLock, timeout);
    // A timeout leads to another test of the count, so `timeout` bounds one sleep and not the
    // whole wait; only a different error ends the loop while workers remain.
    if (st == PMX_ERR_TIMEOUT) st = 0;
    if (st != 0) break;
  }
  Pmx_MutexRelease(CVLock);
  return st;
}

void IncrementTotalErrors(int n) {
  if (totalErrMutex == nullptr || Pmx_MutexAcquire(totalErrMutex) != 0) return;
  totalErrors += n;
  Pmx_MutexRelease(totalErrMutex);
}

void ResetTotalErrors() {
  if (totalErrMutex == nullptr || Pmx_MutexAcquire(totalErrMutex) != 0) return;
  totalErrors = 0;
  Pmx_MutexRelease(totalErrMutex);
}

int32_t TotalErrors() {
  // 0 stands both for no errors and for a total that could not be locked.
  if (totalErrMutex == nullptr || Pmx_MutexAcquire(totalErrMutex) != 0) return 0;
  int32_t total = totalErrors;
  Pmx_MutexRelease(totalErrMutex);
  return total;
}

// The block belongs to the calling thread; a thread that set none gets null, which callers must
// expect.
THLSData* WorkerBlock() {
  if (workerBlockKey == nullptr) return nullptr;
  void* value = nullptr;
  if (Pmx_TLSGetValue(workerBlockKey, &value) != 0) return nullptr;
  return static_cast<THLSData*>(value);
}

int SetWorkerBlock(THLSData* block) {
  if (workerBlockKey == nullptr) return PMX_ERR_BAD_HANDLE;
  // Stores the pointer alone, so the block must stay alive while the thread can still ask for it.
  return Pmx_TLSSetValue(workerBlockKey, block);
}

}  // namespace mendkit
