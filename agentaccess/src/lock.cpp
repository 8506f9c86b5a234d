// The agent lock and the transaction of a group of reads or writes.
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"

thread_local int32_t lock = 0;
thread_local int32_t WeAreTransacting = 0;

int SetLock() {
  Busy = 1;
  if (!CIA) return ACCESS_ERR_DB_CLOSED;
  if (int st = CIA->beginLock(CIA_LOCK_SHARED, 0, 0)) return st;
  lock = 1;
  return 0;
}

int SetLockExclusive() {
  Busy = 1;
  if (!CIA) return ACCESS_ERR_DB_CLOSED;
  if (int st = CIA->beginLock(CIA_LOCK_EXCLUSIVE, 0, 0)) return st;
  if (int st = CIA->beginTransaction()) {
    // Writing without the transaction would not be undone by an abort.
    CIA->endLock();
    return st;
  }
  WeAreTransacting = 1;
  lock = 2;
  return 0;
}

int ClrLock() {
  int st = 0;
  if (WeAreTransacting) {
    st = CIA ? CIA->endTransaction() : ACCESS_ERR_DB_CLOSED;
    WeAreTransacting = 0;
  }
  if (lock != 0 && CIA) {
    int end = CIA->endLock();
    if (st == 0) st = end;
  }
  lock = 0;
  return st;
}

int ChkLock() { return lock; }
int GetLock() { return lock; }

void AbortTransaction() {
  if (!WeAreTransacting) return;
  if (CIA) CIA->abortTransaction(0);
  WeAreTransacting = 0;
}
