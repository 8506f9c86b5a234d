// The partition table check of the local database repair: a pass over every
// partition record of the current set that resets invalid replica states and
// types, marks change caches invalid and deletes records whose root entry is
// missing or wrong. The tree structure check runs it again when it changed
// something.
//
// Thread-safety: the repair worker only; the pass holds the exclusive agent
// lock with a transaction for the whole walk.
#pragma once

#include "agentaccess/namebase.h"

namespace mendkit {

// The step: change caches are marked invalid when an earlier step repaired
// something or counted an error. 0, or the code the run was stopped with.
int DoPartitionTableCheck();
int DoPartitionTableCheckInternal(int invalidateChangeCaches);

// One record; its change cache is marked invalid when asked.
void RepairPartitionRecord(NBPartitionH& partition, int invalidateChangeCache);
int SetPartitionState(NBPartitionH& partition, unsigned state);
int SetPartitionType(NBPartitionH& partition, unsigned type);
int InvalidatePartitionChangeCache(NBPartitionH& partition);
// Deletes the record, announced with its ID when `announce` is nonzero.
int PurgePartition(NBPartitionH& partition, int announce);

// Replica states a replica record may hold.
bool ValidReplicaState(unsigned state);

}  // namespace mendkit
