// The bound on logins' password checks running at once in the process.
//
// A password check is slow on purpose; while more than the bound arrive, the
// others wait their turn without taking a core, so that a flood of logins
// leaves the remaining cores to the sessions already logged in. The default
// is half the cores the process may run on, at least one. Thread-safe.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { TREE_PASSWORD_CHECKS_MAX = 1024 };

/* Sets the bound (0: the default). Returns 0, or DS_ERR_BAD_ARGUMENT above
   TREE_PASSWORD_CHECKS_MAX (the bound stays as it was). */
int TreeSetPasswordChecks(unsigned bound);

/* The bound in force. */
unsigned TreePasswordChecks(void);

#ifdef __cplusplus
}
#endif
