// The one gate of the process's password checks (every login's: an HTTP
// login, a treelink login, a tool's own login parameters).
//
// A password check is slow on purpose; while more than the bound arrive, the
// others wait their turn without taking a core, so that a flood of logins
// leaves the remaining cores to the sessions already logged in. The default
// is half the cores the process may run on, at least one. At most four
// checks per slot wait: one that comes to a full queue takes the place of
// the one that waited longest, whose login then fails at once with
// DS_ERR_BUSY (try again shortly); so does every login whose check would
// wait while the gate is stopped. Thread-safe.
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

/* Runs `check(arg)` in a slot of the gate and returns what it returns, or
   DS_ERR_BUSY without running it when it got no slot (see above). A login
   runs whole in it (its context, the name's resolve, the stored hash's
   read and the check), so a refused one costs the directory nothing; the
   password check inside runs in the slot already held. */
int TreeRunPasswordCheck(int (*check)(void* arg), void* arg);

/* For tests: while `hold` is non-zero, a check that returns non-zero keeps
   its slot until the hold ends or the gate stops. */
void TreeHoldFailedPasswordChecks(int hold);

/* Stops the gate (non-zero), as the process stops: the waiting checks and
   every new one are refused (DS_ERR_BUSY), the running ones end as they
   would. 0 opens it again. */
void TreeStopPasswordChecks(int stopped);

#ifdef __cplusplus
}
#endif
