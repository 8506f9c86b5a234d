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
// Thread-safety: the words belong to the thread that set them, as the agent's
// holds do: a request thread looking a name up while a worker runs takes and
// gives back its own lock and registration and never the worker's. The agent
// serialises locks between threads and modules. SetBusy and ClrBusy read CIA
// and call the agent under the login mutex, so a detach on another thread
// cannot log out in between.
#pragma once
#include <cstdint>

extern thread_local int32_t Busy;
extern thread_local int32_t lock;  // 0 none, 1 shared, 2 exclusive with a transaction
extern thread_local int32_t WeAreTransacting;
extern thread_local int32_t DSAClientCount;
extern thread_local int32_t threadErr;
extern thread_local uint64_t dsaClientData;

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
