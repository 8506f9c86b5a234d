// The interface slots of partition operations: 4 (hold a partition busy),
// 21 (an entry becomes an external reference), 36 (a partition root below a
// released replica), 51 (is a partition ready for a tree operation) and 66
// code 48 (replace a partition's ring).
//
// Slots that reach the network (4, 51) read what they need under the store's
// use and let it go before asking the servers, which take their own locks.
#include <map>

#include "agent_internal.h"
#include "dirclient/servers.h"
#include "test_settings.h"
#include "tree/codes.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/split.h"
#include "treestore/status.h"

namespace treeagent {

namespace {

constexpr uint32_t kPresent = 0x8;
constexpr int kReadyCheck = 6;            // slot 51's code: ready for a tree operation
constexpr int32_t kReplicaNotOn = -673;
constexpr int32_t kIncompatibleVersion = -666;

int Code(int st) {
  if (st == treestore::kInvalidRequest) return DS_ERR_INVALID;
  return st;
}

// The typed full name of a partition root of the local store.
int RootName(unsigned root, std::u16string* name) {
  return WithOpenStore([&](treestore::Store& s) {
    treestore::EntryRecord e;
    if (int st = treestore::Entries(s).get(root, &e)) return st;
    if (!(e.flags & treestore::kEntryPartitionRoot)) return int(TREE_ERR_NOT_PARTITION_ROOT);
    return treestore::Entries(s).distinguishedName(root, name);
  });
}

}  // namespace

// Slot 4: the partition rooted at `root` is busy until its operation is
// aborted; DS_ERR_BUSY when an operation of it is under way already.
int AddPartitionToBusyList(unsigned root) {
  std::u16string name;
  if (int st = RootName(root, &name)) return st;
  int32_t local = TreeServerGetLocal();
  if (local < 0) return DS_ERR_NO_SUCH_ENTRY;
  return TreeNetworkHoldPartition(local, reinterpret_cast<const uint16_t*>(name.c_str()));
}

// Slot 21 (entry, 0): the entry becomes an external reference (what it
// keeps: treestore/split.h). Exclusive lock.
// The crash point "external reference" ends the process once the entry is
// changed, inside the caller's transaction, as a kill -9 there would.
int MakeExternalReferenceSlot(unsigned entry, int zero) {
  if (zero != 0) return DS_ERR_BAD_ARGUMENT;
  return WithStore("external reference", true, [&](treestore::Store& s) {
    if (int st = TakeExternalReferenceFailure()) return st;
    ArmCrashPoint();
    int st = Code(treestore::MakeExternalReference(s, entry));
    if (st == 0) treestore::ReachCrashPoint("external reference");
    return st;
  });
}

// Slot 36: a partition whose root lies below a replica being released. A
// subordinate reference goes with it (its root becomes an external
// reference that keeps its name only); a replica holding data stays.
// Exclusive lock.
int ReleasePartitionRoot(unsigned partition) {
  return WithStore("release partition root", true, [&](treestore::Store& s) {
    treestore::PartitionRecord p;
    if (int st = treestore::Partitions(s).get(partition, &p)) return st;
    if (partition < treestore::kFirstReplicaPartition) return int(DS_ERR_INVALID);
    treestore::ReplicaRecord own;
    int st = treestore::Partitions(s).localReplica(partition, &own);
    uint32_t type = st == treestore::kOk ? own.type : p.type;
    if (st && st != treestore::kNoSuchEntry && st != treestore::kNoSuchAttribute) return st;
    if (type != 3) return 0;
    return Code(treestore::ReleaseReference(s, partition));
  });
}

// Slot 51 (code 6, partition, -1, lowest version): 0 when the partition (a
// record of the local store) may take a tree operation now: no operation of
// it under way (else DS_ERR_BUSY), every replica of its ring on (else -673)
// and every server of the ring that is on running at least `version` (else
// -666). Another code is not supported.
int PartitionOperation(int code, unsigned partition, int, int version) {
  if (code != kReadyCheck) return NotSupported("interface slot 51 code", code);
  std::u16string root;
  std::vector<std::u16string> servers;
  bool allOn = true;
  int st = WithOpenStore([&](treestore::Store& s) {
    treestore::PartitionRecord p;
    treestore::Partitions partitions(s);
    if (int rc = partitions.get(partition, &p)) return rc;
    if (partition < treestore::kFirstReplicaPartition) return int(DS_ERR_INVALID);
    if (int rc = treestore::Entries(s).distinguishedName(p.root, &root)) return rc;
    std::vector<treestore::ReplicaRecord> ring;
    int rc = partitions.replicas(partition, &ring);
    if (rc && rc != treestore::kNoSuchAttribute) return rc;
    for (const treestore::ReplicaRecord& r : ring) {
      if (r.state != 0) allOn = false;
      std::u16string name;
      if ((rc = treestore::Entries(s).distinguishedName(r.server, &name))) return rc;
      servers.push_back(std::move(name));
    }
    return 0;
  });
  if (st) return st;
  int32_t local = TreeServerGetLocal();
  uint32_t kind = 0, steps = 0;
  if (local >= 0 && TreeNetworkOperationState(local, reinterpret_cast<const uint16_t*>(root.c_str()),
                                              &kind, &steps) == DS_OK)
    return DS_ERR_BUSY;
  if (!allOn) return kReplicaNotOn;
  for (const std::u16string& name : servers) {
    std::string utf8;
    int32_t server = -1;
    uint32_t have = 0, letter = 0;
    // A server this process does not simulate is not checked.
    if (!name.empty() && treestore::Utf16ToUtf8(name, &utf8) == 0 &&
        TreeServerFind(utf8.c_str(), &server) == DS_OK &&
        TreeServerGetVersion(server, &have, &letter) == DS_OK && version > 0 &&
        have < uint32_t(version))
      return kIncompatibleVersion;
  }
  return 0;
}

// Slot 66 code 48: the partition's ring becomes the present records given
// (each a Replica value, its server the first word); a server of the ring
// that no present record names leaves it. All or none. Exclusive lock.
int ReplaceRing(unsigned partition, unsigned count, const CIAValueRecord* recs) {
  if (!recs || count == 0) return DS_ERR_BAD_ARGUMENT;
  for (unsigned i = 0; i < count; ++i)
    if (recs[i].size && !recs[i].data) return DS_ERR_BAD_ARGUMENT;
  return WithStore("replace ring", true, [&](treestore::Store& s) {
    treestore::Partitions partitions(s);
    treestore::PartitionRecord p;
    if (int st = partitions.get(partition, &p)) return st;
    uint32_t attr = 0;
    if (int st = treestore::Schema(s).findByNickname(treestore::kNicknameReplica, &attr))
      return st == treestore::kNoSuchEntry ? int(treestore::kNoSuchAttribute) : st;
    std::map<uint32_t, treestore::ReplicaRecord> wanted;
    for (unsigned i = 0; i < count; ++i) {
      if (recs[i].attrID != attr) return int(DS_ERR_INVALID);
      treestore::ReplicaRecord r;
      if (int st = treestore::DecodeReplica(static_cast<const uint8_t*>(recs[i].data),
                                            recs[i].size, &r))
        return st;
      r.partition = partition;
      if (recs[i].flags & kPresent) wanted[r.server] = r;
    }
    std::vector<treestore::ReplicaRecord> ring;
    int st = partitions.replicas(partition, &ring);
    if (st && st != treestore::kNoSuchAttribute) return st;
    int depth = s.savepoint();
    if (depth < 0) return depth;
    for (const treestore::ReplicaRecord& r : ring)
      if (!wanted.count(r.server) && (st = partitions.removeReplica(partition, r.server))) break;
    for (auto it = wanted.begin(); st == 0 && it != wanted.end(); ++it) {
      const treestore::ReplicaRecord& r = it->second;
      bool same = false;
      for (const treestore::ReplicaRecord& had : ring)
        same = same || (had.server == r.server && had.type == r.type && had.state == r.state &&
                        had.number == r.number && had.remoteId == r.remoteId &&
                        had.referral == r.referral);
      if (!same) st = partitions.setReplica(r);
    }
    if (st) {
      s.rollbackSavepoint();
      return st;
    }
    return s.releaseSavepoint();
  });
}

}  // namespace treeagent
