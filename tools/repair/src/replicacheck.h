// The object check of the local replicas: every replica this server holds,
// or one; each partition's entries walked through PartitionCheck, the fixed
// partitions' last-issued stamps mended once per load of the tool, the
// pseudo-server entry repaired on its own, and the run recorded in the
// repair status history. Also the repair of one object and its check.
//
// Thread-safety: the repair worker only (one repair operation at a time);
// the drivers are called with no agent lock held and give none back.
#pragma once

#include <cstdint>

#include "operations.h"

namespace mendkit {

// Display names of the fixed partitions 0 to 3 and of any other (message
// numbers).
extern const unsigned pNames[5];
// Replica type names by type (message numbers); a type above 7 uses 6, the
// external-reference partition always 7.
extern const unsigned RTNames[8];

// 1 while the every-replica worker runs the check: only then is the run
// recorded in the status history.
extern int32_t RepairAllReplicasFlag;
// The fixed partitions whose last-issued stamp was examined since the tool
// was loaded; the pass runs while it is at most 1, so a load mends them
// once. Only a load clears it.
extern int32_t FixedStampsExamined;

// The local entry ID of a schema nickname: the real-ID table below 7, the
// agent's nickname lookup above (which needs the agent lock held).
uint32_t FNNID(unsigned nickname);

// Every replica this server holds (partitions above 3, and the external
// references when this server holds no replica of the tree root and the
// request does not ask Killer2). The argument is not read; always 0:
// failures are reported and counted.
int PerformRepairEveryReplica(unsigned long ignored);
// One replica: 0, the error of a partition or root that cannot be used, or
// -750 when cancelled.
int PerformRepairSelectedReplica(unsigned partitionID);

// The repair of one object: 0, a store error, or one of these (not store
// errors; the first three are also the messages that say so); -702 for the
// Supervisor.
enum : int {
  kRepairedBindery = 1469,        // a bindery object, left alone
  kRepairedFixedPartition = 1470, // an object of a fixed partition, left alone
  kRepairedVirtualRoot = 1472,    // the virtual root, whose class alone was checked
  kVirtualRootMended = -628,      // the virtual root's class was wrong and is set right
};
int SingleObjectRepair(unsigned int entryID);
// The walk's checks of one entry of partition P, with the totals (1174)
// after a clean check; called under the shared lock, which it gives back.
// 0, 1 when the partition or the entry cannot be used, or an error.
int SingleObjectCheck(unsigned int partitionID, unsigned int entryID);

// The operations of the two rows.
int mnlDoRepairEveryReplica(THLSData& block, RunNames& names);
int mnlDoRepairSelectedReplica(THLSData& block, RunNames& names);

}  // namespace mendkit
