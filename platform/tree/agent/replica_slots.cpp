// The interface slots on this server's replicas: 80 (does a replica type
// serve a resolve mode), 81 and 82 (the root-most entry this server holds),
// 83 (schedule a partition's sync), 5 (ask a server to sync a replica with
// another).
#include "agent_internal.h"
#include "dirclient/servers.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"

namespace treeagent {

namespace {

// The root-most partition root of the replicas held here (not subordinate
// references): its depth below the tree root (0: the tree root itself) and
// ID. kNoSuchPartition when this server holds none.
int RootMost(treestore::Store& s, int* depth, uint32_t* id) {
  treestore::Partitions parts(s);
  treestore::Entries entries(s);
  treestore::PartitionRecord p;
  int best = -1;
  int st = parts.first(&p);
  while (st == 0) {
    if (p.id >= treestore::kFirstReplicaPartition && p.root != 0 &&
        (p.type & 0xFF) != treestore::kReplicaSubordinate) {
      std::vector<uint32_t> up;
      if ((st = entries.ancestors(p.root, &up))) return st;
      // The chain ends with the top entry, whose one child is the tree root.
      int d = up.empty() ? 0 : int(up.size()) - 1;
      if (best < 0 || d < best || (d == best && p.root < *id)) {
        best = d;
        *id = p.root;
      }
    }
    uint32_t from = p.id;
    st = parts.next(from, &p);
  }
  if (st != treestore::kNoSuchPartition) return st;
  if (best < 0) return treestore::kNoSuchPartition;
  *depth = best;
  return 0;
}

}  // namespace

int ReplicaServesMode(int mode, unsigned replicaType) {
  uint32_t type = replicaType & 0xFF;
  if (type > treestore::kReplicaSparseRead) return 0;
  uint32_t m = uint32_t(mode);
  if ((m & CIA_SERVE_MASTER) && type != treestore::kReplicaMaster) return 0;
  if ((m & CIA_SERVE_WRITE) && type != treestore::kReplicaMaster && type != treestore::kReplicaReadWrite && type != treestore::kReplicaSparseWrite)
    return 0;
  if ((m & CIA_SERVE_READ) && type != treestore::kReplicaMaster && type != treestore::kReplicaReadWrite && type != treestore::kReplicaReadOnly)
    return 0;
  if ((m & CIA_SERVE_HOLDS) && type == treestore::kReplicaSubordinate) return 0;
  return 1;
}

int RootMostEntryDepth() {
  return WithStore("root-most entry depth", false, [](treestore::Store& s) {
    int depth = 0;
    uint32_t id = 0;
    if (int st = RootMost(s, &depth, &id)) return st;
    return depth;
  });
}

unsigned RootMostEntryID() {
  uint32_t id = 0;
  int st = WithStore("root-most entry ID", false, [&](treestore::Store& s) {
    int depth = 0;
    return RootMost(s, &depth, &id);
  });
  return st ? 0 : id;
}

// Entry IDs start above the partition record numbers, so an argument that is
// a record number of this store names the record, anything else a partition
// root's entry ID. The sync itself runs outside the store's use: it takes the
// agent lock and the servers' locks in their order.
int ScheduleSync(unsigned partition, int code) {
  uint32_t record = 0;
  int st = WithOpenStore([&](treestore::Store& s) {
    treestore::Partitions parts(s);
    treestore::PartitionRecord p;
    int rc = parts.get(partition, &p);
    if (rc == treestore::kNoSuchPartition) rc = parts.byRoot(partition, &p);
    if (rc == treestore::kOk) record = p.id;
    return rc;
  });
  if (st == treestore::kNoSuchPartition) return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  return TreeNetworkScheduleSync(83, record, code);
}

// Slot 5 (context, 1, 1, replica number, 0, server): the server the context
// is connected to, standing on a partition's entry, sends that partition to
// `server` (an entry ID of this store), naming it by its full name there.
int SyncReplicaWith(int32_t context, int a, int b, unsigned replicaNumber, int c,
                    unsigned server) {
  if (a != 1 || b != 1 || c != 0 || server == 0) return DS_ERR_BAD_ARGUMENT;
  std::u16string name;
  int st = WithOpenStore(
      [&](treestore::Store& s) { return treestore::Entries(s).distinguishedName(server, &name); });
  if (st == treestore::kNoSuchEntry) return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  return TreeNetworkSyncReplicaWith(context, replicaNumber,
                                    reinterpret_cast<const uint16_t*>(name.c_str()));
}

}  // namespace treeagent
