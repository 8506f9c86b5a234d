// The process's bound on password checks (tree/passwordchecks.h), kept by
// the store's password code.
#include "tree/passwordchecks.h"

#include "tree/codes.h"
#include "treestore/password_gate.h"

int TreeSetPasswordChecks(unsigned bound) {
  if (bound > TREE_PASSWORD_CHECKS_MAX) return DS_ERR_BAD_ARGUMENT;
  treestore::SetPasswordChecks(bound);
  return DS_OK;
}

unsigned TreePasswordChecks(void) { return treestore::PasswordChecks(); }

void TreeStopPasswordChecks(int stopped) { treestore::StopPasswordChecks(stopped != 0); }
