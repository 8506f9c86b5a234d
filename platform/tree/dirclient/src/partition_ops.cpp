// The partition operations' registry and steps (partition_ops.h).
#include "partition_ops.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "../../agent/tree_change.h"
#include "change_events.h"
#include "dirclient/servers.h"
#include "registry.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/split.h"
#include "treestore/status.h"
#include "treestore/sync.h"

namespace dirclient {

using treestore::Entries;
using treestore::EntryRecord;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Store;

namespace {

// The types a new replica may have: every type that holds data but the
// master's.
bool AddableType(uint32_t type) {
  return type == treestore::kReplicaReadWrite || type == treestore::kReplicaReadOnly || type == treestore::kReplicaSparseWrite || type == treestore::kReplicaSparseRead;
}

// Replica states an operation leaves in the master's ring while it is under
// way, so that a server opened again finds it there: an added replica is
// new, a removed one dying, the master's own value of a partition being
// split says so, and a value whose type a change rewrote is in a type change
// state telling the type it had (read-only, else read/write; the master's
// own value, which a new master demoted, was the master's). A joining
// server's value has a state of its own (tree_change.h): no add.
constexpr uint32_t kStateOn = 0, kStateNew = 1, kStateDying = 2, kStateTypeChange = 4,
                   kStateTypeChangeFromReadOnly = 5, kStateSplit = 48;

bool InTypeChange(const ReplicaRecord& r) {
  return r.state == kStateTypeChange || r.state == kStateTypeChangeFromReadOnly;
}

struct Operation {
  std::mutex run;       // held by a step or the abort
  bool ended = false;   // under run
  uint32_t kind = 0;
  // Read without `run`: a caller holding the agent lock must not wait for a
  // step that waits for that lock.
  std::atomic<uint32_t> steps{0};
  std::u16string key;
  int32_t master = -1;
  uint32_t partition = 0;    // on the master
  std::u16string rootName;   // typed full name
  std::u16string target;     // typed full name of the server named
  uint32_t type = 0;
  std::u16string entryName;  // split: the new partition's root
  // Servers that hold data of the partition, the master first (split).
  std::vector<std::u16string> holders;
  std::vector<std::u16string> done;  // split: servers split so far
  // split: each holder's entry ID of the new root, read at the first step
  // from the holders reachable then, so every holder writes the same ring.
  std::map<std::u16string, uint32_t> rootIds;
  bool rootIdsRead = false;
  // The master's ring before the first change, and whether it was changed.
  std::vector<ReplicaRecord> before;
  bool ringChanged = false;
  bool planted = false;  // add: the target got a new empty replica
  bool copyReady = false;  // add: the target holds a copy for the syncs to fill
  // Taken up again from the master's store at its open: what the steps
  // before did is read from the stores, not remembered.
  bool resumed = false;
};

struct Registry {
  std::mutex mu;  // leaf
  std::map<std::u16string, std::shared_ptr<Operation>> ops;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<Operation> Find(const std::u16string& key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.ops.find(key);
  return it == r.ops.end() ? nullptr : it->second;
}

void Forget(const std::shared_ptr<Operation>& op) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.ops.find(op->key);
  if (it != r.ops.end() && it->second == op) r.ops.erase(it);
}

int Code(int st) { return st == treestore::kIllegalName ? int(DS_ERR_NO_SUCH_ENTRY) : st; }

std::shared_ptr<DirServer> ServerNamed(const std::u16string& name) {
  int32_t handle = FindServerByName(name);
  return handle >= 0 ? FindServer(handle) : nullptr;
}

const ReplicaRecord* ValueOf(const std::vector<ReplicaRecord>& ring, uint32_t server) {
  for (const ReplicaRecord& r : ring)
    if (r.server == server) return &r;
  return nullptr;
}

// The partition a server holds under the root of this full name: its record
// (kNoSuchPartition when the entry roots none there).
int HeldPartition(Store& s, const std::u16string& rootName, PartitionRecord* p) {
  uint32_t id = 0;
  if (int st = Entries(s).resolve(rootName, &id)) return Code(st);
  return Partitions(s).byRoot(id, p);
}

// The master's copy of the partition: record, ring and the named server's ID.
struct MasterView {
  PartitionRecord p;
  EntryRecord root;
  std::vector<ReplicaRecord> ring;
  uint32_t target = 0;
  bool treeRoot = false;
};
int ReadMaster(Store& s, const Operation& op, MasterView* v) {
  Partitions partitions(s);
  if (int st = partitions.get(op.partition, &v->p)) return st;
  if (int st = Entries(s).get(v->p.root, &v->root)) return st;
  v->treeRoot = v->root.parent == s.topId();
  int st = partitions.replicas(op.partition, &v->ring);
  if (st && st != treestore::kNoSuchAttribute) return st;
  if (!op.target.empty()) return Code(Entries(s).resolve(op.target, &v->target));
  return DS_OK;
}

// A step's write to a server's store raises the partition change event
// first when the server is the local one; a refusal leaves the step to be
// run again in the next round.
int Raise(DirServer& server, Store& s, uint32_t entry) {
  return VetoLocalChange(server, s, DDS_CHANGE_PARTITION, entry);
}

// Sets the record type of the server's copy to its type in its own ring.
// `expected` (when not null) is the type the master gave it: a copy that
// does not say so yet is not synchronised, *aligned stays false.
int AlignRecord(DirServer& server, const std::u16string& rootName, const uint32_t* expected,
                bool* aligned) {
  *aligned = false;
  return server.withStore(true, [&](Store& s) -> int {
    PartitionRecord p;
    int st = HeldPartition(s, rootName, &p);
    if (st == treestore::kNoSuchPartition || st == DS_ERR_NO_SUCH_ENTRY) return DS_OK;
    if (st) return st;
    ReplicaRecord own;
    st = Partitions(s).localReplica(p.id, &own);
    if (st == treestore::kNoSuchEntry) return DS_OK;
    if (st) return st;
    if (expected && own.type != *expected) return DS_OK;
    *aligned = true;
    if (p.type == own.type) return DS_OK;
    if (int rc = Raise(server, s, p.root)) {
      *aligned = false;
      return rc;
    }
    p.type = own.type;
    return Partitions(s).update(p);
  });
}

// Puts the master's ring back as it was before the operation changed it.
int RestoreRing(DirServer& master, Operation& op) {
  if (!op.ringChanged) return DS_OK;
  return master.withStore(true, [&](Store& s) -> int {
    Partitions partitions(s);
    std::vector<ReplicaRecord> now;
    int st = partitions.replicas(op.partition, &now);
    if (st && st != treestore::kNoSuchAttribute) return st;
    for (const ReplicaRecord& r : now)
      if (!ValueOf(op.before, r.server))
        if ((st = partitions.removeReplica(op.partition, r.server))) return st;
    for (const ReplicaRecord& r : op.before) {
      const ReplicaRecord* n = ValueOf(now, r.server);
      if (n && n->type == r.type && n->state == r.state && n->number == r.number) continue;
      if ((st = partitions.setReplica(r))) return st;
    }
    const ReplicaRecord* own = ValueOf(op.before, master.entryId());
    PartitionRecord p;
    if ((st = partitions.get(op.partition, &p))) return st;
    if (own && p.type != own->type) {
      p.type = own->type;
      return partitions.update(p);
    }
    return DS_OK;
  });
}

// Step results: kStay runs the step again next round, kDone ends the
// operation; anything else is a failure that ends it too.
constexpr int kStay = 1, kDone = 2;

int StepAdd(Operation& op, DirServer& master) {
  std::shared_ptr<DirServer> target = ServerNamed(op.target);
  if (!target || !target->online()) return kStay;
  MasterView v;
  if (!op.copyReady) {
    int st = op.ringChanged ? int(DS_OK) : master.withStore(true, [&](Store& s) -> int {
      if (int rc = ReadMaster(s, op, &v)) return rc;
      if (int rc = Raise(master, s, v.root.id)) return rc;
      op.before = v.ring;
      ReplicaRecord r;
      if (const ReplicaRecord* had = ValueOf(v.ring, v.target)) r = *had;
      // The lowest replica number no member uses.
      uint32_t number = 1;
      while (std::any_of(v.ring.begin(), v.ring.end(), [&](const ReplicaRecord& m) {
        return m.number == number && m.server != v.target;
      }))
        ++number;
      if (!r.number) r.number = number;
      r.partition = op.partition;
      r.server = v.target;
      r.type = op.type;
      r.state = kStateNew;
      op.ringChanged = true;
      return Partitions(s).setReplica(r);
    });
    if (st) return st;
    if (op.ringChanged && !v.root.id) {
      st = master.withStore(false, [&](Store& s) -> int { return ReadMaster(s, op, &v); });
      if (st) return st;
    }
    // The target's empty copy for the first sync to fill: the root it holds
    // already (a subordinate reference), or a new tree root.
    st = target->withStore(true, [&](Store& s) -> int {
      PartitionRecord p;
      int rc = HeldPartition(s, op.rootName, &p);
      if (rc == DS_OK) return DS_OK;
      uint32_t partition = 0;
      if (rc == treestore::kNoSuchPartition) {
        uint32_t id = 0;
        if ((rc = Entries(s).resolve(op.rootName, &id)) || (rc = Raise(*target, s, id)) ||
            (rc = treestore::AdoptExternalRoot(s, id, &partition)))
          return rc == treestore::kInvalidRequest ? int(DS_ERR_INVALID) : rc;
        op.planted = true;
        return DS_OK;
      }
      if (rc != DS_ERR_NO_SUCH_ENTRY || !v.treeRoot) return rc;
      // Taken up after a restart, a new value of a server that holds
      // nothing of the tree yet may be a join's, whose joining server
      // brings its own root: it waits for that, and never gets a second.
      if (op.resumed) return kStay;
      if ((rc = Raise(*target, s, 0))) return rc;
      if ((rc = treestore::PlantTreeRootReplica(s, v.root, &partition))) return rc;
      op.planted = true;
      return DS_OK;
    });
    if (st) return st;
    op.copyReady = true;
    return kStay;
  }
  // Filled once the target's copy names the target as the master gave it.
  bool aligned = false;
  uint32_t type = op.type;
  if (int st = AlignRecord(*target, op.rootName, &type, &aligned)) return st;
  if (!aligned) return kStay;
  // The target's ID of the root goes into its value with the state.
  uint32_t remoteId = 0;
  int st = target->withStore(false, [&](Store& s) -> int {
    PartitionRecord p;
    int rc = HeldPartition(s, op.rootName, &p);
    remoteId = p.root;
    return rc;
  });
  if (st) return st;
  st = master.withStore(true, [&](Store& s) -> int {
    if (int rc = ReadMaster(s, op, &v)) return rc;
    const ReplicaRecord* mine = ValueOf(v.ring, v.target);
    if (!mine) return int(DS_ERR_NO_SUCH_ENTRY);
    if (int rc = Raise(master, s, v.root.id)) return rc;
    ReplicaRecord r = *mine;
    r.state = kStateOn;
    r.remoteId = remoteId;
    return Partitions(s).setReplica(r);
  });
  return st ? st : kDone;
}

int StepChangeType(Operation& op, DirServer& master) {
  MasterView v;
  if (!op.ringChanged) {
    int st = master.withStore(true, [&](Store& s) -> int {
      if (int rc = ReadMaster(s, op, &v)) return rc;
      if (int rc = Raise(master, s, v.root.id)) return rc;
      op.before = v.ring;
      op.ringChanged = true;
      Partitions partitions(s);
      for (ReplicaRecord r : v.ring) {
        uint32_t type = r.type;
        if (r.server == v.target) type = op.type;
        else if (op.type == treestore::kReplicaMaster && r.type == treestore::kReplicaMaster) type = treestore::kReplicaReadWrite;
        if (type == r.type) continue;
        r.state = r.type == treestore::kReplicaReadOnly ? kStateTypeChangeFromReadOnly : kStateTypeChange;
        r.type = type;
        if (int rc = partitions.setReplica(r)) return rc;
      }
      return DS_OK;
    });
    if (st) return st;
  }
  // Every holder's record follows its own ring value once the change reached it.
  std::vector<ReplicaRecord> ring;
  std::vector<std::u16string> names;
  int st = master.withStore(false, [&](Store& s) -> int {
    if (int rc = ReadMaster(s, op, &v)) return rc;
    for (const ReplicaRecord& r : v.ring) {
      std::u16string name;
      if (int rc = Entries(s).distinguishedName(r.server, &name)) return rc;
      names.push_back(name);
    }
    ring = v.ring;
    return DS_OK;
  });
  if (st) return st;
  bool all = true;
  for (size_t i = 0; i < ring.size(); ++i) {
    std::shared_ptr<DirServer> server = ServerNamed(names[i]);
    if (!server || !server->online()) {
      all = false;
      continue;
    }
    bool aligned = false;
    st = AlignRecord(*server, op.rootName, &ring[i].type, &aligned);
    if (st == DS_ERR_DATABASE_CLOSED) aligned = false;
    else if (st) return st;
    all = all && aligned;
  }
  if (!all) return kStay;
  st = master.withStore(true, [&](Store& s) -> int {
    for (const ReplicaRecord& r : ring)
      if (InTypeChange(r))
        if (int rc = treeagent::SetReplicaState(s, op.partition, r.server, kStateOn)) return rc;
    return DS_OK;
  });
  return st ? st : kDone;
}

// A server that let a partition go dropped the subordinate references it
// held below it; their values leave the rings of the partitions they
// referred to, on every holder that is on, as the child's master would
// take them out.
int DropLostReferences(const std::u16string& targetName) {
  std::shared_ptr<DirServer> target = ServerNamed(targetName);
  if (!target) return DS_OK;
  struct Lost {
    std::shared_ptr<DirServer> holder;
    uint32_t partition, server, root;
    std::u16string rootName;
  };
  std::vector<Lost> candidates;
  for (int32_t handle : OnlineServers()) {
    std::shared_ptr<DirServer> holder = FindServer(handle);
    if (!holder || holder == target) continue;
    int st = holder->withStore(false, [&](Store& s) -> int {
      uint32_t server = 0;
      if (Entries(s).resolve(targetName, &server) != treestore::kOk) return DS_OK;
      Partitions partitions(s);
      PartitionRecord p;
      for (int rc = partitions.first(&p); rc == treestore::kOk; rc = partitions.next(p.id, &p)) {
        std::vector<ReplicaRecord> ring;
        if (p.type == treestore::kReplicaSubordinate || partitions.replicas(p.id, &ring) != treestore::kOk) continue;
        const ReplicaRecord* r = ValueOf(ring, server);
        std::u16string rootName;
        if (!r || r->type != treestore::kReplicaSubordinate ||
            Entries(s).distinguishedName(p.root, &rootName) != treestore::kOk)
          continue;
        candidates.push_back({holder, p.id, server, p.root, rootName});
      }
      return DS_OK;
    });
    if (st) return st;
  }
  for (const Lost& lost : candidates) {
    int held = target->withStore(false, [&](Store& s) -> int {
      PartitionRecord p;
      return HeldPartition(s, lost.rootName, &p);
    });
    if (held == DS_OK || held == DS_ERR_DATABASE_CLOSED) continue;
    int st = lost.holder->withStore(true, [&](Store& s) -> int {
      if (int rc = Raise(*lost.holder, s, lost.root)) return rc;
      return Partitions(s).removeReplica(lost.partition, lost.server);
    });
    if (st && st != treestore::kNoSuchEntry) return st;
  }
  return DS_OK;
}

// The server named stays in the master's ring as dying until its store has
// let the partition go; then its value leaves the ring.
int StepRemove(Operation& op, DirServer& master) {
  MasterView v;
  if (!op.ringChanged) {
    int st = master.withStore(true, [&](Store& s) -> int {
      if (int rc = ReadMaster(s, op, &v)) return rc;
      if (int rc = Raise(master, s, v.root.id)) return rc;
      op.before = v.ring;
      op.ringChanged = true;
      return treeagent::SetReplicaState(s, op.partition, v.target, kStateDying);
    });
    if (st) return st;
  }
  std::shared_ptr<DirServer> target = ServerNamed(op.target);
  if (!target || !target->online()) return kStay;
  int st = target->withStore(true, [&](Store& s) -> int {
    PartitionRecord p;
    int rc = HeldPartition(s, op.rootName, &p);
    if (rc == treestore::kNoSuchPartition || rc == DS_ERR_NO_SUCH_ENTRY) return DS_OK;
    if (rc) return rc;
    if ((rc = Raise(*target, s, p.root))) return rc;
    return treestore::ReleaseReplica(s, p.id);
  });
  if (st == DS_ERR_DATABASE_CLOSED) return kStay;
  if (st) return st;
  if ((st = DropLostReferences(op.target))) return st;
  st = master.withStore(true, [&](Store& s) -> int {
    if (int rc = ReadMaster(s, op, &v)) return rc;
    if (!ValueOf(v.ring, v.target)) return DS_OK;
    if (int rc = Raise(master, s, v.root.id)) return rc;
    return Partitions(s).removeReplica(op.partition, v.target);
  });
  return st ? st : kDone;
}

// Sets the state of the master's own value in the ring of the partition
// being split (the parent) and, once the master split, of the new one.
int MarkSplit(Store& s, const Operation& op, uint32_t state) {
  if (int st = treeagent::SetReplicaState(s, op.partition, s.localServer(), state)) return st;
  PartitionRecord child;
  int st = HeldPartition(s, op.entryName, &child);
  if (st == treestore::kNoSuchPartition) return DS_OK;
  return st ? st : treeagent::SetReplicaState(s, child.id, s.localServer(), state);
}

// The entry ID of the new partition's root on each holder reachable now.
std::map<std::u16string, uint32_t> HoldersRootIds(const Operation& op) {
  std::map<std::u16string, uint32_t> ids;
  for (const std::u16string& name : op.holders) {
    std::shared_ptr<DirServer> server = ServerNamed(name);
    uint32_t id = 0;
    if (server && server->online() &&
        server->withStore(false, [&](Store& s) -> int {
          return Entries(s).resolve(op.entryName, &id);
        }) == DS_OK)
      ids[name] = id;
  }
  return ids;
}

// The master's values of the new ring that the split left without the
// holder's root ID (a holder out of reach at the first step) get it, with
// new stamps that the syncs carry.
int FillRootIds(Store& s, const Operation& op, const std::map<std::u16string, uint32_t>& ids) {
  PartitionRecord child;
  if (int st = HeldPartition(s, op.entryName, &child)) return st;
  std::vector<ReplicaRecord> ring;
  Partitions partitions(s);
  if (int st = partitions.replicas(child.id, &ring)) return st;
  for (ReplicaRecord r : ring) {
    if (r.remoteId) continue;
    std::u16string name;
    if (int st = Entries(s).distinguishedName(r.server, &name)) return st;
    for (const auto& [holder, id] : ids) {
      if (treestore::FoldName(holder) != treestore::FoldName(name)) continue;
      r.remoteId = id;
      if (int st = partitions.setReplica(r)) return st;
    }
  }
  return DS_OK;
}

// The master splits first, marking its own value of the parent in the same
// transaction (the new ring, a copy of the parent's, takes the mark); the
// other holders follow as each is reachable, and the marks go once all have.
int StepSplit(Operation& op, DirServer& master) {
  if (!op.rootIdsRead) {
    op.rootIds = HoldersRootIds(op);
    op.rootIdsRead = true;
  }
  for (const std::u16string& name : op.holders) {
    if (std::find(op.done.begin(), op.done.end(), name) != op.done.end()) continue;
    const bool first = &name == &op.holders.front();
    std::shared_ptr<DirServer> server = ServerNamed(name);
    if (!server || !server->online()) {
      if (first) return kStay;
      continue;
    }
    int st = server->withStore(true, [&](Store& s) -> int {
      uint32_t entry = 0;
      if (int rc = Entries(s).resolve(op.entryName, &entry)) return Code(rc);
      PartitionRecord p;
      int rc = Partitions(s).byRoot(entry, &p);
      if (rc == DS_OK) return DS_OK;
      if (rc != treestore::kNoSuchPartition) return rc;
      if ((rc = Raise(*server, s, entry))) return rc;
      return treestore::Atomically(s, [&]() -> int {
        if (first)
          if (int rc = MarkSplit(s, op, kStateSplit)) return rc;
        // The holders' IDs of the root, keyed by this store's server entries.
        std::map<uint32_t, uint32_t> remote;
        for (const auto& [holder, id] : op.rootIds) {
          uint32_t serverId = 0;
          if (Entries(s).resolve(holder, &serverId) == DS_OK) remote[serverId] = id;
        }
        uint32_t partition = 0;
        return treestore::SplitPartition(s, entry, &partition, remote);
      });
    });
    if (st == DS_ERR_DATABASE_CLOSED) {
      if (first) return kStay;
      continue;
    }
    if (st) return st;
    op.done.push_back(name);
  }
  if (op.done.size() != op.holders.size()) return kStay;
  const std::map<std::u16string, uint32_t> ids = HoldersRootIds(op);
  int st = master.withStore(true, [&](Store& s) -> int {
    if (int rc = MarkSplit(s, op, kStateOn)) return rc;
    return FillRootIds(s, op, ids);
  });
  return st ? st : kDone;
}

// Joins the new partition back on every holder that split; the master's
// mark goes with its join.
int AbortSplit(Operation& op) {
  int first = DS_OK;
  // Which holders split before a restart is in their stores alone.
  for (const std::u16string& name : op.resumed ? op.holders : op.done) {
    std::shared_ptr<DirServer> server = ServerNamed(name);
    const bool master = name == op.holders.front();
    int st = !server ? int(DS_ERR_NO_SUCH_ENTRY) : server->withStore(true, [&](Store& s) -> int {
      PartitionRecord p;
      int rc = HeldPartition(s, op.entryName, &p);
      if (rc == treestore::kNoSuchPartition || rc == DS_ERR_NO_SUCH_ENTRY) return DS_OK;
      if (rc) return rc;
      return treestore::Atomically(s, [&]() -> int {
        if (int r = treestore::JoinPartition(s, p.id)) return r;
        return master ? MarkSplit(s, op, kStateOn) : int(DS_OK);
      });
    });
    if (st && !first) first = st;
  }
  return first;
}

// Whether the server's store holds the parent of the partition's root in a
// replica: then the partition was a subordinate reference there before a
// replica was added.
int HeldBelowReplica(Store& s, const std::u16string& rootName, bool* below) {
  *below = false;
  uint32_t id = 0;
  EntryRecord root, parent;
  if (int st = Entries(s).resolve(rootName, &id)) return Code(st);
  if (int st = Entries(s).get(id, &root)) return st;
  if (root.parent == s.topId()) return DS_OK;
  if (int st = Entries(s).get(root.parent, &parent)) return st;
  if (parent.partition < treestore::kFirstReplicaPartition) return DS_OK;
  PartitionRecord p;
  if (int st = Partitions(s).get(parent.partition, &p)) return st;
  *below = p.type != treestore::kReplicaSubordinate;
  return DS_OK;
}

int AbortAdd(Operation& op, DirServer& master) {
  std::shared_ptr<DirServer> target = ServerNamed(op.target);
  if (op.resumed) {
    // What the target held before is read from its store: a subordinate
    // reference below a replica it holds, else nothing or a copy planted.
    bool below = false;
    int st = !target ? int(DS_ERR_NO_SUCH_ENTRY) : target->withStore(false, [&](Store& s) {
      return HeldBelowReplica(s, op.rootName, &below);
    });
    if (st && st != DS_ERR_NO_SUCH_ENTRY) return st;
    op.planted = !below;
    if (below) {
      st = master.withStore(false, [&](Store& s) -> int {
        MasterView v;
        if (int rc = ReadMaster(s, op, &v)) return rc;
        if (const ReplicaRecord* now = ValueOf(v.ring, v.target)) {
          ReplicaRecord r = *now;
          r.type = treestore::kReplicaSubordinate;
          r.state = kStateOn;
          op.before.push_back(r);
        }
        return DS_OK;
      });
      if (st) return st;
    }
  }
  int st = RestoreRing(master, op);
  // The target's copy goes, or is the subordinate reference again that a
  // sync may have filled.
  int copy = !target ? int(DS_ERR_NO_SUCH_ENTRY) : target->withStore(true, [&](Store& s) -> int {
    PartitionRecord p;
    int rc = HeldPartition(s, op.rootName, &p);
    if (rc == treestore::kNoSuchPartition || rc == DS_ERR_NO_SUCH_ENTRY) return DS_OK;
    if (rc) return rc;
    if (op.planted) return treestore::ReleaseReplica(s, p.id);
    return p.type == treestore::kReplicaSubordinate ? int(DS_OK) : treestore::ReduceToReference(s, p.id);
  });
  return st ? st : copy;
}

}  // namespace

std::u16string OperationKeyOfName(const std::u16string& tree, const std::u16string& rootName) {
  return treestore::FoldName(tree) + u'\n' + treestore::FoldName(rootName);
}

std::u16string OperationKey(Store& store, const std::u16string& tree, uint32_t root) {
  std::u16string name;
  if (Entries(store).distinguishedName(root, &name)) return std::u16string();
  return OperationKeyOfName(tree, name);
}

bool OperationUnderWay(const std::u16string& key) { return Find(key) != nullptr; }

int OperationState(const std::u16string& key, uint32_t* kind, uint32_t* steps) {
  std::shared_ptr<Operation> op = Find(key);
  if (!op) return DS_ERR_NO_SUCH_ENTRY;
  *kind = op->kind;
  *steps = op->steps;
  return DS_OK;
}

int StartOperation(const OperationRequest& request, Store& store, uint32_t self,
                   const std::u16string& tree) {
  auto op = std::make_shared<Operation>();
  op->kind = request.kind;
  op->master = request.master;
  op->type = request.type;
  Entries entries(store);
  Partitions partitions(store);
  PartitionRecord p;
  uint32_t root = request.root;
  if (request.kind == kOpSplit) {
    EntryRecord e;
    if (int st = entries.get(request.entry, &e)) return st;
    if (e.flags & treestore::kEntryPartitionRoot) return TREE_ERR_PARTITION_EXISTS;
    if (e.partition < treestore::kFirstReplicaPartition) return DS_ERR_INVALID;
    if (int st = partitions.get(e.partition, &p)) return st;
    if (int st = entries.distinguishedName(e.id, &op->entryName)) return st;
    root = p.root;
  } else {
    int st = partitions.byRoot(root, &p);
    if (st == treestore::kNoSuchPartition) {
      EntryRecord e;
      st = entries.get(root, &e);
      return st ? st : int(TREE_ERR_NOT_PARTITION_ROOT);
    }
    if (st) return st;
    if (p.id < treestore::kFirstReplicaPartition) return TREE_ERR_NOT_PARTITION_ROOT;
  }
  op->partition = p.id;
  if (int st = entries.distinguishedName(p.root, &op->rootName)) return st;
  op->key = OperationKeyOfName(tree, op->rootName);

  std::vector<ReplicaRecord> ring;
  int st = partitions.replicas(p.id, &ring);
  if (st && st != treestore::kNoSuchAttribute) return st;
  const ReplicaRecord* own = ValueOf(ring, self);
  if (request.kind != kOpHold && (!own || own->type != treestore::kReplicaMaster))
    return TREE_ERR_ILLEGAL_REPLICA_TYPE;

  if (!request.server.empty()) {
    uint32_t server = 0;
    if ((st = entries.resolve(request.server, &server))) return Code(st);
    if ((st = entries.distinguishedName(server, &op->target))) return st;
    const ReplicaRecord* held = ValueOf(ring, server);
    switch (request.kind) {
      case kOpAddReplica:
        if (!AddableType(request.type)) return TREE_ERR_ILLEGAL_REPLICA_TYPE;
        if (held && held->type != treestore::kReplicaSubordinate) return TREE_ERR_REPLICA_EXISTS;
        break;
      case kOpChangeType:
        if (!held) return DS_ERR_NO_SUCH_ENTRY;
        if (request.type > treestore::kReplicaReadOnly || held->type == treestore::kReplicaSubordinate)
          return TREE_ERR_ILLEGAL_REPLICA_TYPE;
        if (held->type == treestore::kReplicaMaster && request.type != treestore::kReplicaMaster) return TREE_ERR_CRUCIAL_REPLICA;
        break;
      case kOpRemoveReplica:
        if (!held) return DS_ERR_NO_SUCH_ENTRY;
        if (held->type == treestore::kReplicaMaster) return TREE_ERR_CRUCIAL_REPLICA;
        break;
      default:
        return DS_ERR_INVALID;
    }
  } else if (request.kind != kOpSplit && request.kind != kOpHold) {
    return DS_ERR_INVALID;
  }
  if (request.kind == kOpSplit) {
    op->holders.push_back(std::u16string());
    if ((st = entries.distinguishedName(self, &op->holders[0]))) return st;
    for (const ReplicaRecord& r : ring) {
      if (r.server == self || r.type == treestore::kReplicaSubordinate) continue;
      std::u16string name;
      if ((st = entries.distinguishedName(r.server, &name))) return st;
      op->holders.push_back(name);
    }
  }
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  if (!reg.ops.emplace(op->key, op).second) return DS_ERR_BUSY;
  return DS_OK;
}

namespace {

int Undo(Operation& op);

// The operation a partition of the store is in the middle of, from the
// states of its ring (the store's own value that of the master); null when
// none.
int ResumeOf(Store& s, const PartitionRecord& p, const std::u16string& tree,
             std::shared_ptr<Operation>* out) {
  Partitions partitions(s);
  Entries entries(s);
  std::vector<ReplicaRecord> ring;
  int st = partitions.replicas(p.id, &ring);
  if (st == treestore::kNoSuchAttribute) return DS_OK;
  if (st) return st;
  const ReplicaRecord* own = ValueOf(ring, s.localServer());
  if (!own) return DS_OK;
  auto op = std::make_shared<Operation>();
  op->partition = p.id;
  op->resumed = true;
  op->ringChanged = true;
  op->before = ring;
  if ((st = entries.distinguishedName(p.root, &op->rootName))) return st;
  op->key = OperationKeyOfName(tree, op->rootName);
  if (own->type == treestore::kReplicaMaster && own->state == kStateSplit) {
    // The new partition: marked as well, its root's parent in this one.
    PartitionRecord child, found;
    for (st = partitions.next(treestore::kFirstReplicaPartition - 1, &child); st == DS_OK;
         st = partitions.next(child.id, &child)) {
      EntryRecord root, parent;
      ReplicaRecord mine;
      if (child.id == p.id || entries.get(child.root, &root) || !root.parent ||
          entries.get(root.parent, &parent) || parent.partition != p.id ||
          partitions.localReplica(child.id, &mine) || mine.state != kStateSplit)
        continue;
      found = child;
    }
    if (st != treestore::kNoSuchPartition) return st;
    if (!found.id) return DS_OK;
    op->kind = kOpSplit;
    if ((st = entries.distinguishedName(found.root, &op->entryName))) return st;
    for (const ReplicaRecord& r : ring) {
      if (r.type == treestore::kReplicaSubordinate) continue;
      std::u16string name;
      if ((st = entries.distinguishedName(r.server, &name))) return st;
      if (r.server == own->server) op->holders.insert(op->holders.begin(), name);
      else op->holders.push_back(name);
    }
    *out = op;
    return DS_OK;
  }
  // A type change: the types the rewritten values had go back into `before`.
  auto changing = std::find_if(ring.begin(), ring.end(), [&](const ReplicaRecord& r) {
    return InTypeChange(r) && (own->type == treestore::kReplicaMaster ? r.server != own->server : r.type == treestore::kReplicaMaster);
  });
  const bool runsIt = own->type == treestore::kReplicaMaster ? own->state == kStateOn : InTypeChange(*own);
  if (changing != ring.end() && runsIt) {
    op->kind = kOpChangeType;
    op->type = changing->type;
    if ((st = entries.distinguishedName(changing->server, &op->target))) return st;
    for (ReplicaRecord& r : op->before) {
      if (!InTypeChange(r)) continue;
      r.type = r.server == own->server ? treestore::kReplicaMaster
               : r.state == kStateTypeChangeFromReadOnly ? treestore::kReplicaReadOnly : treestore::kReplicaReadWrite;
      r.state = kStateOn;
    }
    *out = op;
    return DS_OK;
  }
  if (own->type != treestore::kReplicaMaster) return DS_OK;
  for (ReplicaRecord& r : op->before) {
    if (r.server == own->server) continue;
    if (r.state == kStateNew && AddableType(r.type)) {
      op->kind = kOpAddReplica;
      op->type = r.type;
    } else if (r.state == kStateDying) {
      op->kind = kOpRemoveReplica;
    } else {
      continue;
    }
    if ((st = entries.distinguishedName(r.server, &op->target))) return st;
    if (op->kind == kOpRemoveReplica) r.state = kStateOn;
    else op->before.erase(op->before.begin() + (&r - op->before.data()));
    *out = op;
    return DS_OK;
  }
  return DS_OK;
}

}  // namespace

int ResumeOperations(int32_t server) {
  std::shared_ptr<DirServer> master = FindServer(server);
  if (!master) return DS_ERR_NO_SUCH_ENTRY;
  std::vector<std::shared_ptr<Operation>> found;
  int st = master->withStore(true, [&](Store& s) -> int {
    PartitionRecord p;
    int rc;
    for (rc = Partitions(s).next(treestore::kFirstReplicaPartition - 1, &p); rc == DS_OK;
         rc = Partitions(s).next(p.id, &p)) {
      std::shared_ptr<Operation> op;
      if (int r = ResumeOf(s, p, master->treeName(), &op)) return r;
      if (op) found.push_back(std::move(op));
    }
    return rc == treestore::kNoSuchPartition ? int(DS_OK) : rc;
  });
  if (st == TREE_ERR_UNREACHABLE || st == DS_ERR_DATABASE_CLOSED) return DS_OK;
  if (st) return st;
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  for (std::shared_ptr<Operation>& op : found) {
    op->master = server;
    reg.ops.emplace(op->key, std::move(op));
  }
  return DS_OK;
}

int AdvanceOperations() {
  std::vector<std::shared_ptr<Operation>> ops;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& [key, op] : r.ops) ops.push_back(op);
  }
  int first = DS_OK;
  for (const std::shared_ptr<Operation>& op : ops) {
    std::lock_guard<std::mutex> lock(op->run);
    if (op->ended || op->kind == kOpHold) continue;
    std::shared_ptr<DirServer> master = FindServer(op->master);
    int st;
    if (!master) st = DS_ERR_NO_SUCH_ENTRY;
    else if (!master->online()) st = kStay;
    else if (op->kind == kOpSplit) st = StepSplit(*op, *master);
    else if (op->kind == kOpAddReplica) st = StepAdd(*op, *master);
    else if (op->kind == kOpChangeType) st = StepChangeType(*op, *master);
    else st = StepRemove(*op, *master);
    // A closed or unreachable server, or a change the local directory
    // refused, waits for the next round.
    if (st == DS_ERR_DATABASE_CLOSED || st == TREE_ERR_UNREACHABLE ||
        st == DDS_ERR_CHANGE_REFUSED)
      st = kStay;
    if (st == kStay || st == kDone) ++op->steps;
    if (st == kStay) continue;
    op->ended = true;
    Forget(op);
    // A failed step leaves the partition as it was before the operation.
    if (st != kDone) {
      Undo(*op);
      if (!first) first = st;
    }
  }
  return first;
}

void ForgetOperationsOf(int32_t server) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto it = r.ops.begin(); it != r.ops.end();)
    it = it->second->master == server ? r.ops.erase(it) : std::next(it);
}

int AbortOperation(const std::u16string& key) {
  std::shared_ptr<Operation> op = Find(key);
  if (!op) return TREE_ERR_NOTHING_TO_ABORT;
  std::lock_guard<std::mutex> lock(op->run);
  if (op->ended) return TREE_ERR_NOTHING_TO_ABORT;
  op->ended = true;
  Forget(op);
  return Undo(*op);
}

namespace {

int Undo(Operation& o) {
  Operation* op = &o;
  std::shared_ptr<DirServer> master = FindServer(op->master);
  switch (op->kind) {
    case kOpSplit: return AbortSplit(*op);
    case kOpHold: return DS_OK;
    case kOpAddReplica: return master ? AbortAdd(*op, *master) : int(DS_ERR_NO_SUCH_ENTRY);
    default: return master ? RestoreRing(*master, *op) : int(DS_ERR_NO_SUCH_ENTRY);
  }
}

}  // namespace

// A store of this server under its lock (and the agent lock for a write of
// the local one).
int DirServer::withStore(bool write, const std::function<int(Store&)>& fn) {
  treeagent::LocalWriteHold hold(write && bound_);
  if (hold.status()) return hold.status();
  std::lock_guard<std::mutex> lock(mu_);
  if (!online_) return TREE_ERR_UNREACHABLE;
  std::optional<treeagent::LocalStoreUse> use;
  int st = DS_OK;
  Store* s = heldStore(&use, &st);
  if (!s) return st ? st : DS_ERR_DATABASE_CLOSED;
  return fn(*s);
}

}  // namespace dirclient

namespace {
using dirclient::AbortOperation;
using dirclient::Code;
using dirclient::DirServer;
using dirclient::Entries;
using dirclient::EntryRecord;
using dirclient::FindServer;
using dirclient::kOpHold;
using dirclient::OperationKey;
using dirclient::OperationRequest;
using dirclient::OperationState;
using dirclient::Store;

// The key of the partition rooted at `root` (a name) on the server.
int KeyOn(int32_t handle, const uint16_t* root, std::u16string* key) {
  std::shared_ptr<DirServer> server = FindServer(handle);
  if (!server || !root) return server ? int(DS_ERR_BAD_ARGUMENT) : int(DS_ERR_NO_SUCH_ENTRY);
  std::u16string name(reinterpret_cast<const char16_t*>(root));
  return server->withStore(false, [&](Store& s) -> int {
    uint32_t id = 0;
    if (int st = Entries(s).resolve(name, &id)) return Code(st);
    EntryRecord e;
    if (int st = Entries(s).get(id, &e)) return st;
    if (!(e.flags & treestore::kEntryPartitionRoot)) return int(TREE_ERR_NOT_PARTITION_ROOT);
    *key = OperationKey(s, server->treeName(), id);
    return key->empty() ? int(DS_ERR_NO_SUCH_ENTRY) : int(DS_OK);
  });
}

}  // namespace

extern "C" int TreeNetworkOperationState(int32_t server, const uint16_t* root, uint32_t* kind,
                                         uint32_t* steps) {
  if (!kind || !steps) return DS_ERR_BAD_ARGUMENT;
  std::u16string key;
  if (int st = KeyOn(server, root, &key)) return st;
  return OperationState(key, kind, steps);
}

extern "C" int TreeNetworkHoldPartition(int32_t server, const uint16_t* root) {
  std::u16string key;
  if (int st = KeyOn(server, root, &key)) return st;
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  return s->withStore(false, [&](Store& store) -> int {
    uint32_t id = 0;
    if (int st = Entries(store).resolve(std::u16string(reinterpret_cast<const char16_t*>(root)),
                                        &id))
      return Code(st);
    OperationRequest r;
    r.kind = kOpHold;
    r.master = server;
    r.root = id;
    return StartOperation(r, store, s->entryId(), s->treeName());
  });
}

extern "C" int TreeNetworkAbortOperation(int32_t server, const uint16_t* root) {
  std::u16string key;
  if (int st = KeyOn(server, root, &key)) return st;
  return AbortOperation(key);
}
