// The partition table check: every partition record of the current set,
// fixed records 0 to 3 by their fixed state and type, replica records by
// their state, type and root entry.
#include "partitioncheck.h"

#include "access.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "localrepair.h"
#include "tool.h"

namespace mendkit {

namespace {

constexpr int kMsgStateChanged = 1291;
constexpr int kMsgStateFailed = 1292;
constexpr int kMsgTypeChanged = 1293;
constexpr int kMsgTypeFailed = 1294;
constexpr int kMsgDeleting = 1295;
constexpr int kMsgDeleteFailed = 1296;
constexpr int kMsgNoRootID = 1297;
constexpr int kMsgRootUnusable = 1298;
constexpr int kMsgRootElsewhere = 1299;
constexpr int kMsgRootDetail = 1300;
constexpr int kMsgRootFlags = 1301;
constexpr int kMsgWalkFailed = 1302;
constexpr int kMsgCacheFailed = 1310;

constexpr uint32_t kLastFixedRecord = 3;
// Fixed records carry this all-ones value as their state and, except for record 0, as their type.
constexpr uint32_t kFixedValue = 0xFFFFFFFFu;
// Types 0 to 5 are kept; 6 and above are reset to kDefaultReplicaType.
constexpr uint32_t kLastReplicaType = 5;
constexpr uint32_t kDefaultReplicaType = 1;
constexpr uint32_t kDefaultReplicaState = 0;
constexpr uint32_t kChangeCacheInvalid = 0x2;
constexpr uint32_t kEntryRoot = 0x4;
constexpr unsigned kPartitionNameUnits = 1024;

// A failed write ends the transaction first, then says why, then stops the
// run.
int WriteFailed(int message, int error) {
  // The table check holds one transaction for its whole walk, so a single failed write ends it for
  // the records before this one too.
  AbortTransaction();
  kelPublish(message, "d", error);
  FailStep(error);
  return error;
}

void RootDetail(uint32_t record, NBEntryH& root) {
  unsigned short rdn[kRDNUnits] = {0};
  root.rdn(rdn, kRDNUnits);
  kelPublish(kMsgRootDetail, "dddU", static_cast<int>(record), static_cast<int>(root.id()),
             static_cast<int>(root.flags()), rdn);
}

}  // namespace

// The accepted states have gaps: 8 and 11 pass, while 9 and 10 match no range, so a record in
// state 10 is reset to 0.
bool ValidReplicaState(unsigned state) {
  return state <= 8 || (state >= 11 && state <= 13) || state == 48 || state == 49 ||
         (state >= 64 && state <= 66) || state == 80 || state == 81;
}

int SetPartitionState(NBPartitionH& partition, unsigned state) {
  // The fault is counted and published before the write, while the record still holds the old
  // state for the message.
  IncrementTotalErrors(1);
  kelPublish(kMsgStateChanged, "ddd", static_cast<int>(partition.state()),
             static_cast<int>(state), static_cast<int>(partition.id()));
  int st = partition.state(state);
  if (st != 0) return WriteFailed(kMsgStateFailed, st);
  Repaired = 1;
  return 0;
}

int SetPartitionType(NBPartitionH& partition, unsigned type) {
  IncrementTotalErrors(1);
  kelPublish(kMsgTypeChanged, "ddd", static_cast<int>(partition.type()), static_cast<int>(type),
             static_cast<int>(partition.id()));
  int st = partition.type(type);
  if (st != 0) return WriteFailed(kMsgTypeFailed, st);
  Repaired = 1;
  return 0;
}

int InvalidatePartitionChangeCache(NBPartitionH& partition) {
  // The bit is added to the flags already there, so 0x1 becomes 0x3.
  int st = partition.flags(partition.flags() | kChangeCacheInvalid);
  if (st == 0) return 0;
  AbortTransaction();
  unsigned short name[kPartitionNameUnits] = {0};
  BuildDistName(partition.rootID(), kPartitionNameUnits, name);
  kelPublish(kMsgCacheFailed, "dUd", static_cast<int>(partition.id()), name, st);
  FailStep(st);
  return st;
}

int PurgePartition(NBPartitionH& partition, int announce) {
  // The ID is read up front because the failure message needs it after the purge attempt.
  uint32_t id = partition.id();
  if (announce != 0) kelPublish(kMsgDeleting, "d", static_cast<int>(id));
  int st = partition.purge();
  if (st != 0) {
    AbortTransaction();
    kelPublish(kMsgDeleteFailed, "dd", static_cast<int>(id), st);
    FailStep(st);
    return st;
  }
  Repaired = 1;
  return 0;
}

void RepairPartitionRecord(NBPartitionH& partition, int invalidate) {
  uint32_t id = partition.id();
  // Fixed records return inside this branch, so neither the purge option nor the root checks below
  // can delete them.
  if (id <= kLastFixedRecord) {
    // Record 0's type names the pseudo-server entry and is not checked.
    if (partition.state() != kFixedValue && SetPartitionState(partition, kFixedValue) != 0) return;
    if (id != 0 && partition.type() != kFixedValue) SetPartitionType(partition, kFixedValue);
    return;
  }
  // With this option each record above 3 is deleted unchecked, with no announcement and no error
  // counted.
  if ((AdvancedOptions() & kAdvKiller2) != 0) {
    PurgePartition(partition, 0);
    return;
  }
  if (partition.type() > kLastReplicaType &&
      SetPartitionType(partition, kDefaultReplicaType) != 0) {
    return;
  }
  // The result is not tested here because a failed write stops the run, which the quit check on
  // the next line sees.
  if (!ValidReplicaState(partition.state())) SetPartitionState(partition, kDefaultReplicaState);
  if (xcheckQuit()) return;
  if (invalidate != 0 && InvalidatePartitionChangeCache(partition) != 0) return;

  // The faults below only set this flag; the purge waits until the root handle has gone out of
  // scope.
  bool remove = false;
  uint32_t rootID = partition.rootID();
  if (rootID == kNoID) {
    IncrementTotalErrors(1);
    kelPublish(kMsgNoRootID, "d", static_cast<int>(id));
    remove = true;
  } else {
    NBEntryH root;
    int st = root.use(rootID);
    // The root must be usable before its partition ID and flags can be compared, so this test
    // comes first.
    if (st != 0) {
      // Counted like the other root faults, so the run's total shows it.
      IncrementTotalErrors(1);
      kelPublish(kMsgRootUnusable, "ddd", static_cast<int>(id), static_cast<int>(rootID), st);
      remove = true;
    } else if (root.partitionID() != id) {
      IncrementTotalErrors(1);
      kelPublish(kMsgRootElsewhere, "");
      RootDetail(id, root);
      remove = true;
    } else if ((root.flags() & kEntryPresent) == 0 || (root.flags() & kEntryRoot) == 0) {
      IncrementTotalErrors(1);
      kelPublish(kMsgRootFlags, "");
      RootDetail(id, root);
      remove = true;
    }
  }
  if (remove) PurgePartition(partition, 1);
}

int DoPartitionTableCheckInternal(int invalidate) {
  int st = SetLockExclusive();
  if (st != 0) {
    kelPublish(kMsgWalkFailed, "d", st);
    FailStep(st);
    return st;
  }
  {
    NBPartitionH current;
    st = TheDIB.firstPartition(current);
    while (st == 0 && !xcheckQuit()) {
      // The walk moves on before the record may go, so a deletion does not
      // end it.
      NBPartitionH record;
      record = current;
      st = TheDIB.nextPartition(current);
      // This returns nothing: a failed write reaches the loop through xcheckQuit, and its code
      // through StepFailure.
      RepairPartitionRecord(record, invalidate);
    }
  }
  // The lock is released after an abort as well; its result counts only when the walk itself ended
  // without an error.
  int end = ClrLock();
  // Running out of records is the normal end of the walk.
  if (st == CIA_ERR_NO_MORE_PARTITIONS) st = 0;
  if (st == 0) st = end;
  // A stopped run has already published its reason, so only a walk or lock failure is reported
  // here.
  if (st != 0 && !xcheckQuit()) {
    kelPublish(kMsgWalkFailed, "d", st);
    FailStep(st);
  }
  // A stopped run returns the failed step's code, or kErrCancelled when no step failed.
  return xcheckQuit() ? (StepFailure() != 0 ? StepFailure() : kErrCancelled) : st;
}

int DoPartitionTableCheck() {
  return DoPartitionTableCheckInternal(Repaired != 0 || TotalErrors() != 0 ? 1 : 0);
}

}  // namespace mendkit
