// The drivers of the replica check: every replica this server holds, or
// one, and the operations of their two rows.
#include "replicacheck.h"

#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "nicknames.h"
#include "objchecks.h"
#include "realid.h"
#include "refcache.h"
#include "rings.h"
#include "status.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "treecheck.h"

namespace mendkit {

const unsigned pNames[5] = {1545, 1546, 1547, 1548, 784};
const unsigned RTNames[8] = {1166, 1167, 1168, 1169, 1356, 1357, 1170, 1171};
int32_t RepairAllReplicasFlag = 0;
int32_t FixedStampsExamined = 0;

namespace {

constexpr unsigned kRcMsgRepairing = 1311;
constexpr unsigned kRcMsgStatusWrite = 1526;
constexpr unsigned kRcMsgMoreStamps = 1549;
constexpr unsigned kRcMsgStampUpdated = 1550;
constexpr unsigned kRcMsgCount = 1597;
constexpr unsigned kRcMsgCacheFile = 1557;
constexpr unsigned kRcMsgReferenceTable = 1560;
constexpr unsigned kRcMsgReferencesAborted = 1561;
constexpr unsigned kRcMsgEmptyLine = 5;
constexpr uint32_t kRcSystemPartition = 0;
constexpr uint32_t kRcBinderyPartition = 3;
constexpr uint32_t kRcFirstReplica = 4;
constexpr unsigned kRcFixedRecords = 4;
constexpr unsigned kRcNicksFromTable = 7;
constexpr int32_t kRcBadStampReports = 10;
constexpr uint32_t kRcStatusEveryReplica = 0x8000000;
constexpr uint32_t kRcStatusSelectedReplica = 0x4000000;
constexpr uint32_t kRcStatusVersion = 84;
constexpr int kRcStateNotRecorded = 2;

// The reference check's cache file for the run. Without it the objects are
// still checked, without the reference check.
void OpenReferenceCache() {
  ClearCollisionList();
  if (int st = mnlCreateRefCacheFile(mnlcache, &pos, &fhp)) {
    CheckReferences = 0;
    kelPublish(kRcMsgCacheFile, "d", st);
    IncrementTotalErrors(1);
  }
}

// The index of the run's records, sized by the object count.
void CreateReferenceIndex(bool countFailure) {
  if (!CheckReferences) return;
  if (int st = mnlCreateHashTable(TotalAXDObjects, &hashTable)) {
    CheckReferences = 0;
    kelPublish(kRcMsgReferenceTable, "d", st);
    if (countFailure) IncrementTotalErrors(1);
  }
}

// The check over every record the walk wrote; a failure is reported and
// turns the check off for the rest of the run.
void RunReferenceCheck() {
  if (!CheckReferences) return;
  if (int st = mnlDoReferenceChecking(false, kNoID)) {
    kelPublish(kRcMsgReferencesAborted, "d", st);
    IncrementTotalErrors(1);
    CheckReferences = 0;
  }
}

// Every run ends with the index freed and the cache file gone, cancelled
// or not. The status of closing the file.
int CloseReferenceCache() {
  FreeReferenceIndex();
  TotalAXDObjects = 0;
  return fhp != nullptr ? mnlCloseRefCacheFile(&fhp, mnlcache) : 0;
}

// The object count that sizes the index: the whole database. A failed count
// leaves the run without the reference check.
void CountForReferences() {
  if (!CheckReferences) return;
  int st = SetLock();
  if (st == 0) {
    if (TotalAXDObjects == 0) TotalAXDObjects = mnlCountDIBObjects(true, 0, &st);
    ClrLock();
  }
  if (st == 0) return;
  kelPublish(kRcMsgReferencesAborted, "d", st);
  IncrementTotalErrors(1);
  CheckReferences = 0;
}

// The real-ID table for the rest of the run.
void BuildRealIDTable() {
  if (CreateRealIDTable() == 0) MarkRealIDTableBuilt();
}

// The count of bad stamps past the ten reported one by one.
void ReportMoreBadStamps() {
  BadTimeStamps = BadTimeStamps > kRcBadStampReports ? BadTimeStamps - kRcBadStampReports : 0;
  if (BadTimeStamps > 0) kelPublish(kRcMsgMoreStamps, "d", static_cast<int>(BadTimeStamps));
}

// The status history records the run unless the agent says not to.
void RecordRun(uint32_t modeBits) {
  if (RegisteredCIAVersion <= kRcStatusVersion || GetDSAgentState() == kRcStateNotRecorded) return;
  const int st = WriteMNLStatus(2, 0, 0, 0, modeBits);
  if (st != 0) kelPublish(kRcMsgStatusWrite, "d", st);
}

// The partitions the every-replica check walks, in store order: those above
// 3, and the external references when the top's first subordinate is one
// of them (no replica of the tree root here) and Killer2 is not asked. A
// store error ends the list where it stands.
void CheckedPartitions(std::vector<uint32_t>* out) {
  if (SetLock() != 0) return;
  SMPartitionHandle partition;
  for (int st = TheDIB.firstPartition(partition); st == 0 && !xcheckQuit();
       st = TheDIB.nextPartition(partition)) {
    const uint32_t id = partition.id();
    if (id == kExtrefPartition && !kelCheckThreadFlag(kAdvKiller2)) {
      NBEntryH entry;
      if (entry.use(partition.rootID()) == 0) {
        entry.child();
        if (entry.partitionID() == kExtrefPartition) out->push_back(id);
      }
    } else if (id >= kRcFirstReplica) {
      out->push_back(id);
    }
  }
  ClrLock();
}

// Zeroes the root's attribute stamps that lie past the partition's last
// issued stamp, until none is left or the same attribute comes first twice.
int ClearFutureAttributeStamps(SMPartitionHandle& partition) {
  NBEntryH root;
  if (int st = root.use(partition.rootID())) return st;
  const TIMESTAMP last = partition.lastTimeStampIssued();
  uint32_t previous = kNoID;
  uint32_t attribute = 0;
  TIMESTAMP stamp{};
  while (root.firstAttributeDTS(&attribute, &stamp) == 0 && attribute != previous &&
         stamp.seconds > last.seconds) {
    previous = attribute;
    TIMESTAMP zero{};
    if (int st = root.setAttributeDTS(attribute, &zero)) return st;
  }
  return 0;
}

// The last-issued stamps of the fixed partitions 0 and 3, once per load of
// the tool: one in the future is set to now; the bindery root's attribute
// stamps past it are zeroed. A failed write is given back (its transaction
// aborted) and ends the pass.
void MendFixedPartitionStamps() {
  std::vector<uint32_t> fixed;
  if (SetLock() != 0) return;
  SMPartitionHandle partition;
  for (int st = TheDIB.firstPartition(partition); st == 0 && fixed.size() < kRcFixedRecords;
       st = TheDIB.nextPartition(partition)) {
    fixed.push_back(partition.id());
  }
  ClrLock();
  for (size_t ordinal = 0; ordinal < fixed.size() && FixedStampsExamined <= 1; ++ordinal) {
    if (xcheckQuit()) return;
    const uint32_t id = fixed[ordinal];
    if (id != kRcSystemPartition && id != kRcBinderyPartition) continue;
    ++FixedStampsExamined;
    bool updated = false;
    int st = WriteExclusive([&] {
      NBPartitionH p;
      if (int s = p.use(id)) return s;
      TIMESTAMP last = p.lastTimeStampIssued();
      const uint32_t now = TMTime();
      if (last.seconds <= now) return 0;
      last.seconds = now;
      updated = true;
      return p.lastTimeStampIssued(last);
    });
    if (st != 0) return;
    if (updated) kelPublish(kRcMsgStampUpdated, "m", pNames[ordinal]);
    if (id != kRcBinderyPartition) continue;
    st = WriteExclusive([&] {
      NBPartitionH p;
      const int s = p.use(id);
      return s != 0 ? s : ClearFutureAttributeStamps(p);
    });
    if (st != 0) return;
  }
}

// The walk of one partition with the report of its bad stamps; what ended
// the walk before its last entry (damage it reported but could not mend),
// else 0. A cancel is the run's to report.
int CheckOnePartition(int ordinal, int total, uint32_t partitionID) {
  BadTimeStamps = 0;
  const int st = PartitionCheck(ordinal, total, partitionID);
  ReportMoreBadStamps();
  return st == kErrCancelled ? 0 : st;
}

}  // namespace

uint32_t FNNID(unsigned nickname) {
  return nickname < kRcNicksFromTable ? NickToID(nickname)
                                      : NNID(static_cast<int>(nickname));
}

int PerformRepairEveryReplica(unsigned long) {
  if (CheckReferences) OpenReferenceCache();
  CountForReferences();
  CreateReferenceIndex(false);
  kelPublish(kRcMsgRepairing, "");
  std::vector<uint32_t> partitions;
  CheckedPartitions(&partitions);
  if (!xcheckQuit()) BuildRealIDTable();
  if (!xcheckQuit()) MendFixedPartitionStamps();
  int ordinal = 0;
  int unmended = 0;  // the first walk that ended at damage it could not mend
  for (size_t i = 0; i < partitions.size() && !xcheckQuit(); ++i) {
    int error = 0;
    SetLock();
    mnlCountDIBObjects(false, partitions[i], &error);
    ClrLock();
    if (error != 0) kelPublish(kRcMsgCount, "d", error);
    const int st = CheckOnePartition(++ordinal, static_cast<int>(partitions.size()), partitions[i]);
    if (unmended == 0) unmended = st;
  }
  // A cancelled run skips the reference check, the pseudo-server entry and
  // the status record.
  if (!xcheckQuit()) {
    RunReferenceCheck();
    SingleObjectRepair(NickToID(kNickPseudoServer));
    if (RepairAllReplicasFlag && !xcheckQuit()) RecordRun(kRcStatusEveryReplica);
  }
  CloseReferenceCache();
  return unmended;
}

int PerformRepairSelectedReplica(unsigned partitionID) {
  // A partition that cannot be walked is the run's error, not a walk that
  // fails at its first step.
  if (int st = SetLock()) return st;
  NBPartitionH partition;
  NBEntryH root;
  int st = partition.use(partitionID);
  if (st == 0) st = root.use(partition.rootID());
  if (st == 0 && CheckReferences) {
    // The index is sized by the partition's entries.
    int error = 0;
    TotalAXDObjects = mnlCountDIBObjects(false, partitionID, &error);
    if (error != 0) kelPublish(kRcMsgCount, "d", error);
    unsigned int entries = 0;
    if (TotalAXDObjects == 0 && partition.entryCount(&entries) == 0) TotalAXDObjects = entries;
    if (TotalAXDObjects == 0) CheckReferences = 0;
  }
  ClrLock();
  if (st != 0) return st;
  BuildRealIDTable();
  if (xcheckQuit()) {
    TotalAXDObjects = 0;
    return kErrCancelled;
  }
  OpenReferenceCache();
  CreateReferenceIndex(true);
  const int unmended = CheckOnePartition(1, 1, partitionID);
  if (CheckReferences) {
    RunReferenceCheck();
    kelPublish(kRcMsgEmptyLine, "");
  }
  st = xcheckQuit() ? kErrCancelled : unmended;
  RecordRun(kRcStatusSelectedReplica);
  const int closed = CloseReferenceCache();
  return st != 0 ? st : closed;
}

int mnlDoRepairEveryReplica(THLSData&, RunNames&) {
  SetBusy();
  RepairAllReplicasFlag = 1;
  const int st = PerformRepairEveryReplica(static_cast<unsigned long>(replicaListCount));
  RepairAllReplicasFlag = 0;
  ClrBusy();
  return st;
}

int mnlDoRepairSelectedReplica(THLSData& block, RunNames&) {
  SetBusy();
  const int st = PerformRepairSelectedReplica(block.targetID);
  ClrBusy();
  return st;
}

}  // namespace mendkit
