// The busy mark, the agent lock and the transaction of one database
// operation of a tool.
//
// An operation checks that the database is open, marks the tool busy
// (registering it as a directory client of the agent), brackets every group
// of reads with SetLock/ClrLock and every group of writes with
// SetLockExclusive/ClrLock, calls AbortTransaction before ClrLock when a
// write fails, and ends with ClrBusy on every path.
//
// SetLock, SetLockExclusive and ClrLock return the agent's status so that a
// write can depend on them: a lock or transaction that was not granted, or a
// commit that failed, is a failure of the write.
//
// Thread-safety: the words are process-wide and unguarded; a tool runs one
// database operation at a time. The agent serialises locks between modules.
// SetBusy and ClrBusy read CIA and call the agent under the login mutex, so a
// detach on another thread cannot log out in between.
#pragma once
#include <cstdint>

extern int32_t Busy;
extern int32_t lock;               // 0 none, 1 shared, 2 exclusive with a transaction
extern int32_t WeAreTransacting;
extern int32_t DSAClientCount;
extern int32_t threadErr;
extern uint64_t dsaClientData;

void SetBusy();
void ClrBusy();
int ChkBusy();
int ChkNotBusy();
// 0, or the agent's refusal of the lock (the level stays 0).
int SetLock();
// 0, or the refusal of the lock or of the transaction; a lock granted before
// a refused transaction is given back, so the level stays 0.
int SetLockExclusive();
// Commits an open transaction, then ends the lock; level 0 in every case.
// Returns the commit's status (a failed commit is a failed write), else the
// end of the lock's.
int ClrLock();
int ChkLock();
int GetLock();
void AbortTransaction();
