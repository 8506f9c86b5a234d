// The walk of one partition's entries, each handed to the attribute and
// class checks, and the check of one partition around it.
#include "access.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/ring.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "objchecks.h"
#include "realid.h"
#include "replicacheck.h"
#include "tool.h"
#include "tree/dsutil.h"

namespace mendkit {

namespace {

constexpr unsigned kWalkMsgTotals = 1174;
constexpr unsigned kWalkMsgChecking = 1176;
constexpr unsigned kWalkMsgForeign = 1179;
constexpr unsigned kWalkMsgForeignPartition = 1180;
constexpr unsigned kWalkMsgContainment = 1182;
constexpr unsigned kWalkMsgFoundIn = 1183;
constexpr unsigned kWalkMsgReplicaNumber = 1185;
constexpr unsigned kWalkMsgPartitionOf = 1283;
constexpr uint32_t kExternalTypeIndex = 7;
constexpr uint32_t kUnknownTypeIndex = 6;
constexpr uint32_t kWalkCacheInvalid = 0x2;
constexpr uint16_t kFirstBadReplica = 1025;
constexpr uint16_t kLastBadReplica = 65519;
constexpr uint32_t kValueKeptPerReplica = 0x40000;

// The name of the root of the partition an entry lies in.
const uint16_t* PartitionRootDN(uint32_t partitionID, uint16_t* dn) {
  NBPartitionH partition;
  return EntryIdDN(partition.use(partitionID) == 0 ? partition.rootID() : kNoID, dn);
}

// Moves the entry into another partition under the exclusive lock.
int MoveToPartition(uint32_t id, uint32_t partitionID) {
  return WriteExclusive([&] {
    NBEntryH entry;
    const int st = entry.use(id);
    return st != 0 ? st : entry.partitionID(partitionID);
  });
}

bool LegalReplica(const TIMESTAMP& ts) {
  return ts.replicaNum < kFirstBadReplica || ts.replicaNum > kLastBadReplica;
}

// The entry's stamp mended as a local write: the newest legal stamp its
// values (not kept per replica) carry, its creation stamp when none is
// newer. No new stamp is taken, so the mend stays on this server and the
// copy of another server wins over it.
int StampFromValues(uint32_t id) {
  return WriteExclusive([&] {
    NBEntryH e;
    int s = e.use(id);
    if (s != 0) return s;
    TIMESTAMP newest = e.cts();
    NBValueH value;
    for (s = e.getAttribute(&value); s == 0;) {
      const TIMESTAMP mts = value.mts();
      if (!(value.flags() & kValueKeptPerReplica) && LegalReplica(mts) &&
          CIA->compareTimeStamps(&mts, &newest) > 0) {
        newest = mts;
      }
      NBValueH next(value);
      s = next.next();
      if (s == 0) {
        value = next;
      } else {
        s = e.nextAttribute(&value);
      }
    }
    if (s != CIA_ERR_NO_MORE_VALUES && s != CIA_ERR_NO_SUCH_VALUE) return s;
    return e.mts(newest);
  });
}

// The next entry of the pre-order walk below `root`, descending only into
// entries of the walk's partition; 0 at the end; *status a failure.
uint32_t NextEntry(uint32_t current, uint32_t root, uint32_t partitionID, int* status) {
  NBEntryH entry;
  if ((*status = entry.use(current)) != 0) return 0;
  if (entry.partitionID() == partitionID && entry.child() == 0) return entry.id();
  while (current != root) {
    if ((*status = entry.use(current)) != 0) return 0;
    const uint32_t parent = entry.parentID();
    if (entry.sibling() == 0) return entry.id();
    current = parent;
  }
  return 0;
}

}  // namespace

int WalkEntry(uint32_t id, uint32_t walkPartition, uint32_t type, NBPartitionH& partition,
              uint32_t walkRoot, uint32_t treeRoot, int* values, unsigned* checked,
              unsigned* unknown, bool* end) {
  NBEntryH entry;
  if (int st = entry.use(id)) return st;
  const bool root = (entry.flags() & kEntryRootsPartition) != 0;
  const uint32_t in = entry.partitionID();
  uint16_t dn[kDNUnits] = {0};
  if ((walkPartition == kExtrefPartition || type == kReplicaSubordinateReference) &&
      in != kExtrefPartition && !root) {
    IncrementTotalErrors(1);
    kelPublish(kWalkMsgForeign, "");
    kelPublish(kWalkMsgForeignPartition, "dU", static_cast<int>(in), PartitionRootDN(in, dn));
    PublishObjectDN(id);
    if (int st = MoveToPartition(id, kExtrefPartition)) {
      *end = true;
      return st;
    }
    Repaired = 1;
  } else if (walkPartition != kExtrefPartition && type != kReplicaSubordinateReference &&
             in != walkPartition && !root) {
    IncrementTotalErrors(1);
    kelPublish(kWalkMsgContainment, "");
    kelPublish(kWalkMsgPartitionOf, "dU", static_cast<int>(in), PartitionRootDN(in, dn));
    kelPublish(kWalkMsgFoundIn, "U", PartitionRootDN(walkPartition, dn));
    PublishObjectDN(id);
    if (int st = MoveToPartition(id, walkPartition)) return st;
    Repaired = 1;
  }
  if (int st = entry.use(id)) return st;
  if (entry.partitionID() != walkPartition && entry.partitionID() != kExtrefPartition) return 0;
  if (int st = CheckAttributes(entry, partition, nullptr, 0, values, treeRoot)) {
    // Values that cannot be made to fit the entry's class (its naming
    // values) may fit once the class check has made a class that is no
    // class, not effective or not allowed here Unknown, as this server's own
    // write: that check runs, and the values are checked again.
    const uint8_t before = Repaired;
    Repaired = 0;
    CheckClass(entry, walkRoot);
    const bool converted = Repaired != 0;
    Repaired = Repaired || before;
    if (int s = entry.use(id)) return s;
    if (!converted || (st = CheckAttributes(entry, partition, nullptr, 0, values, treeRoot))) {
      *end = true;
      return st;
    }
  }
  if (int st = entry.use(id)) return st;
  const uint16_t replica = entry.mts().replicaNum;
  if (!LegalReplica(entry.mts())) {
    IncrementTotalErrors(1);
    kelPublish(kWalkMsgReplicaNumber, "d", static_cast<int>(replica));
    PublishObjectDN(id);
    if (int st = StampFromValues(id)) return st;
    Repaired = 1;
    if (int s = entry.use(id)) return s;
  }
  ++*checked;
  if (entry.classID() == NickToID(kUnknownClassNickname)) ++*unknown;
  CheckClass(entry, walkRoot);
  return 0;
}

int TreeWalkObj(unsigned partitionID, TIMESTAMP** /*createList*/, TIMESTAMP** /*modifyList*/) {
  const int level = GetLock();
  if (level == 0) SetLock();
  const uint32_t treeRoot = GetRootID();
  NBPartitionH partition;
  NBEntryH root;
  int st = 1;
  if (partition.use(partitionID) == 0 && root.use(partition.rootID()) == 0 &&
      (root.partitionID() != kExtrefPartition || root.child() == 0)) {
    st = 0;
  }
  if (st != 0) {
    if (level == 0) ClrLock();
    return st;
  }
  const uint32_t walkRoot = root.id();
  const uint32_t walkPartition = root.partitionID();
  const uint32_t type = partition.type();
  int values = 0;
  unsigned checked = 0, unknown = 0;
  UnmendedDamage = 0;
  for (uint32_t id = walkRoot; id != 0;) {
    if (xcheckQuit()) {
      st = kErrCancelled;
      break;
    }
    bool end = false;
    st = WalkEntry(id, walkPartition, type, partition, walkRoot, treeRoot, &values, &checked,
                   &unknown, &end);
    if (st != 0) break;
    id = NextEntry(id, walkRoot, walkPartition, &st);
    if (st != 0) break;
  }
  if (xcheckQuit()) st = kErrCancelled;
  if (st == 0) st = UnmendedDamage;
  kelPublish(kWalkMsgTotals, "ddd", static_cast<int>(checked), static_cast<int>(unknown), values);
  if (level == 0) ClrLock();
  return st;
}

int PartitionCheck(int ordinal, int total, unsigned partitionID) {
  const uint8_t before = Repaired;
  Repaired = 0;
  SetLock();
  NBPartitionH partition;
  uint16_t dn[kDNUnits] = {0};
  uint32_t type = kUnknownTypeIndex;
  uint32_t rootID = kNoID;
  if (partition.use(partitionID) == 0) {
    type = partitionID == kExtrefPartition ? kExternalTypeIndex : partition.type();
    rootID = partition.rootID();
  }
  if (type > kExternalTypeIndex) type = kUnknownTypeIndex;
  kelPublish(kWalkMsgChecking, "ddmU", ordinal, total, RTNames[type],
             EntryIdDN(rootID, dn));
  ClrLock();
  BeginEventRejection();
  const int st = TreeWalkObj(partitionID, nullptr, nullptr);
  if (CreateRealIDTable() == 0) MarkRealIDTableBuilt();
  EndEventRejection();
  if (Repaired) {
    WriteExclusive([&] {
      NBPartitionH p;
      const int s = p.use(partitionID);
      return s != 0 ? s : p.flags(p.flags() | kWalkCacheInvalid);
    });
  }
  Repaired = Repaired || before;
  return st;
}

}  // namespace mendkit
