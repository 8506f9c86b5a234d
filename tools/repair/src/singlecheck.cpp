// The repair of one object: the walk's checks on it alone, and its
// partition's replica ring when it roots one.
#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "replicacheck.h"
#include "rings.h"
#include "tool.h"

namespace mendkit {

namespace {

constexpr unsigned kSoMsgTotals = 1174;
constexpr unsigned kSoMsgObject = 176;
constexpr unsigned kSoMsgRepairing = 1463;
constexpr uint32_t kSoSupervisor = 0x01000000u;
constexpr unsigned kSoNickBinderyObject = 122;
constexpr uint32_t kSoSchemaPartition = 1;
constexpr uint32_t kSoBinderyPartition = 3;
constexpr uint32_t kSoSystemPartition = 0;
constexpr uint32_t kSoPseudoServerVersion = 100;
constexpr uint32_t kSoCacheInvalid = 0x2;
constexpr uint32_t kSoFirstReplica = 4;

// Runs `change` on the entry under the exclusive lock, as WriteExclusive does.
int WriteEntry(uint32_t id, const std::function<int(NBEntryH&)>& change) {
  return WriteExclusive([&] {
    NBEntryH entry;
    const int st = entry.use(id);
    return st != 0 ? st : change(entry);
  });
}

// The object's own checks and, for a partition root, its ring; under the
// shared lock, with the server-event veto around them.
int CheckAndRing(uint32_t partitionID, uint32_t id, bool partitionRoot) {
  uint16_t dn[kDNUnits] = {0};
  kelPublish(kSoMsgRepairing, "");
  kelPublish(kSoMsgObject, "dU", static_cast<int>(id), EntryIdDN(id, dn));
  BeginEventRejection();
  int st = SingleObjectCheck(partitionID, id);
  // Only a replica's root has a ring: the roots of the fixed partitions
  // (the pseudo-server entry among them) have none.
  if (st == 0 && partitionRoot && partitionID >= kSoFirstReplica) {
    ClrLock();
    st = RepairReplicaRing(partitionID, 0);
    SetLock();
  }
  EndEventRejection();
  // Damage the check reported and left ends the repair non-zero.
  return st != 0 ? st : UnmendedDamage;
}

}  // namespace

int SingleObjectCheck(unsigned int partitionID, unsigned int entryID) {
  NBPartitionH partition;
  NBEntryH entry;
  if (partition.use(partitionID) != 0 || entry.use(entryID) != 0) return 1;
  int values = 0;
  unsigned checked = 0, unknown = 0;
  bool end = false;
  UnmendedDamage = 0;
  const int st = WalkEntry(entryID, partitionID, partition.type(), partition, partitionID,
                           GetRootID(), &values, &checked, &unknown, &end);
  if (st == 0) {
    kelPublish(kSoMsgTotals, "ddd", static_cast<int>(checked), static_cast<int>(unknown), values);
  }
  return st;
}

int SingleObjectRepair(unsigned int entryID) {
  if (entryID == kSoSupervisor) return DS_ERR_BAD_ARGUMENT;
  if (int st = SetLock()) return st;
  NBEntryH entry;
  NBPartitionH partition;
  int st = entry.use(entryID);
  if (st == 0) st = partition.use(entry.partitionID());
  const uint32_t partitionID = st == 0 ? entry.partitionID() : kNoID;
  if (st != 0) {
    // The result is the failure.
  } else if (entry.classID() == NickToID(kSoNickBinderyObject)) {
    st = kRepairedBindery;
  } else if (entryID == NickToID(kNickVirtualRoot)) {
    st = kRepairedVirtualRoot;
    if (entry.classID() != kReservedClassB) {
      const int written = WriteEntry(entryID, [](NBEntryH& e) { return e.classID(kReservedClassB); });
      st = written != 0 ? written : kVirtualRootMended;
    }
  } else if ((partitionID == kSoSystemPartition || partitionID == kSoSchemaPartition ||
              partitionID == kSoBinderyPartition) &&
             entryID != NickToID(kNickPseudoServer) &&
             RegisteredCIAVersion >= kSoPseudoServerVersion) {
    st = kRepairedFixedPartition;
  } else {
    st = CheckAndRing(partitionID, entryID, (entry.flags() & kEntryRootsPartition) != 0);
  }
  ClrLock();
  if (Repaired && st == 0) {
    WriteExclusive([&] {
      NBPartitionH p;
      const int s = p.use(partitionID);
      return s != 0 ? s : p.flags(p.flags() | kSoCacheInvalid);
    });
  }
  return st;
}

}  // namespace mendkit
