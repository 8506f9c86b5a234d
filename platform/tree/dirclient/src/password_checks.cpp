// The process's bound on password checks (tree/passwordchecks.h), kept by
// the store's password code.
#include "tree/passwordchecks.h"

#include "tree/codes.h"
#include "treestore/password_gate.h"
#include "treestore/status.h"

// Passes calls from the C interface to the store's password gate, converting flags and the busy
// code; a bound above TREE_PASSWORD_CHECKS_MAX is refused before the gate sees it.
int TreeSetPasswordChecks(unsigned bound) {
  if (bound > TREE_PASSWORD_CHECKS_MAX) return DS_ERR_BAD_ARGUMENT;
  treestore::SetPasswordChecks(bound);
  return DS_OK;
}

unsigned TreePasswordChecks(void) { return treestore::PasswordChecks(); }

int TreeRunPasswordCheck(int (*check)(void* arg), void* arg) {
  const int rc = treestore::RunPasswordCheck([&] { return check(arg); });
  // Only the store's busy code is translated; any other result reaches the caller unchanged.
  return rc == treestore::kBusy ? int(DS_ERR_BUSY) : rc;
}

void TreeHoldFailedPasswordChecks(int hold) { treestore::HoldFailedPasswordChecks(hold != 0); }

// Any nonzero value, negative included, is passed as true.
void TreeStopPasswordChecks(int stopped) { treestore::StopPasswordChecks(stopped != 0); }
