// The busy mark and the directory client registration of an operation.
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "layer_state.h"

thread_local int32_t Busy = 0;
thread_local int32_t DSAClientCount = 0;
thread_local int32_t threadErr = 0;
thread_local uint64_t dsaClientData = 0;

namespace {
using access_detail::refCountMutex;
constexpr int kConnectionID = 0;
constexpr int kTaskID = 1;
}  // namespace

// CIA is read, and the registration calls made, under the login mutex: a last
// detach on another thread logs out under it and clears CIA, so the table
// cannot go away between the read and the call. Without the mutex the layer
// is stopped and the agent is not called.
void SetBusy() {
  Busy = 1;
  if (Pmx_MutexAcquire(refCountMutex) != 0) return;
  bool called = CIA != nullptr;
  if (called) {
    threadErr = CIA->beginClientRegistration(0, kConnectionID, kTaskID, -1, &dsaClientData);
    if (threadErr == 0) ++DSAClientCount;
  }
  Pmx_MutexRelease(refCountMutex);
  if (called && threadErr != 0) AccessXmit()(7, "");
}

void ClrBusy() {
  Busy = 0;
  if (DSAClientCount == 0) return;
  if (Pmx_MutexAcquire(refCountMutex) != 0) {
    // The layer is stopped: the agent went with it, and the registration too.
    DSAClientCount = 0;
    return;
  }
  --DSAClientCount;
  // After the tool has logged out the agent has dropped the registration;
  // the table must not be called any more.
  if (CIA) CIA->endClientRegistration(threadErr, -1, -1, dsaClientData);
  Pmx_MutexRelease(refCountMutex);
}

int ChkBusy() { return Busy; }
int ChkNotBusy() { return Busy; }
