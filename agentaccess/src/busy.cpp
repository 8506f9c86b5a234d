// The busy mark and the directory client registration of an operation.
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"

int32_t Busy = 0;
int32_t DSAClientCount = 0;
int32_t threadErr = 0;
uint64_t dsaClientData = 0;

namespace {
constexpr int kConnectionID = 0;
constexpr int kTaskID = 1;
}  // namespace

void SetBusy() {
  Busy = 1;
  if (!CIA) return;
  threadErr = CIA->beginClientRegistration(0, kConnectionID, kTaskID, -1, &dsaClientData);
  if (threadErr != 0) {
    AccessXmit()(7, "");
    return;
  }
  ++DSAClientCount;
}

void ClrBusy() {
  Busy = 0;
  if (DSAClientCount == 0) return;
  --DSAClientCount;
  // After the tool has logged out the agent has dropped the registration;
  // the table must not be called any more.
  if (CIA) CIA->endClientRegistration(threadErr, -1, -1, dsaClientData);
}

int ChkBusy() { return Busy; }
int ChkNotBusy() { return Busy; }
