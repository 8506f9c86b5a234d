// The tool's own busy mark and allocation: the busy mark registers the
// repair thread as a client of the agent under the tool's identifiers, and
// a failed allocation raises the abort flag. These replace the access
// layer's variants of the same names.
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "tool.h"
#include "tree/dsutil.h"

thread_local int32_t Busy = 0;
thread_local int32_t DSAClientCount = 0;
thread_local int32_t threadErr = 0;
thread_local uint64_t dsaClientData = 0;

namespace {
constexpr int kMendrelConnID = 0;
constexpr int kMendrelTaskID = 55;
Pmx_Mutex_t* dsaClientMutex = nullptr;
}  // namespace

namespace mendkit {
int CreateBusyMutex() { return Pmx_MutexCreate(&dsaClientMutex); }
void DestroyBusyMutex() {
  if (dsaClientMutex != nullptr) Pmx_MutexDestroy(&dsaClientMutex);
  dsaClientMutex = nullptr;
}
}  // namespace mendkit

void SetBusy() {
  if (dsaClientMutex == nullptr || Pmx_MutexAcquire(dsaClientMutex) != 0) return;
  Busy = 1;
  // A nested mark keeps the thread's one registration: ClrBusy ends one.
  if (DSAClientCount == 0 && CIA != nullptr && mendkit::CIAUseCount() > 0) {
    threadErr =
        CIA->beginClientRegistration(0, kMendrelConnID, kMendrelTaskID, -1, &dsaClientData);
    if (threadErr == 0) ++DSAClientCount;
  }
  Pmx_MutexRelease(dsaClientMutex);
}

void ClrBusy() {
  if (dsaClientMutex == nullptr || Pmx_MutexAcquire(dsaClientMutex) != 0) return;
  Busy = 0;
  if (DSAClientCount != 0) {
    DSAClientCount = 0;
    if (CIA != nullptr && mendkit::CIAUseCount() > 0) {
      CIA->endClientRegistration(threadErr, -1, -1, dsaClientData);
    }
  }
  Pmx_MutexRelease(dsaClientMutex);
}

int ChkBusy() { return Busy; }
int ChkNotBusy() { return Busy; }

void* FAlloc(unsigned int size) {
  void* p = DMAlloc(size);
  if (p == nullptr) mendkit::mnlSetAbortOperation(1);
  return p;
}
