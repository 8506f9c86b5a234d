// The agent's housekeeping on request (slots 43 and 44), which the tree
// operations ask for when they are done. Each runs at once under the
// exclusive lock (taken here when the caller holds none) and returns 0 or
// the store's code.
//
// 44, the flat cleaner: removed values and removed leaf entries of the
//   partitions this server holds data of go from the store for good once
//   every other data-holding server of the ring has had a sync from this
//   one ("Partition Status" kind 2) in a later second than the removal; a
//   partner without such a sync keeps everything of the partition.
// 43, back-link processing: external references that no value of the store
//   refers to and that have no children go (repeatedly, so a chain of them
//   goes); the server's own entry and the top stay.
#include <algorithm>
#include <vector>

#include "agent_internal.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/sync.h"
#include "treestore/values.h"

namespace treeagent {

namespace {

template <typename F>
int UnderExclusiveLock(const char* what, F&& f) {
  bool own = !agent().lock.holds(0);
  if (own) {
    if (int st = LockBegin(CIA_LOCK_EXCLUSIVE)) return st;
  }
  int st = WithStore(what, true, std::forward<F>(f));
  if (own) LockEnd();
  return st;
}

// The second before which every partner has had a sync from this server; 0
// when one has not.
int CleanBefore(treestore::Store& s, uint32_t partition, const std::vector<treestore::ReplicaRecord>& ring,
                uint32_t* before) {
  *before = 0;
  std::vector<treestore::PartitionStatus> statuses;
  int st = treestore::ReadPartitionStatus(s, partition, &statuses);
  if (st && st != treestore::kNoSuchAttribute) return st;
  uint32_t cut = UINT32_MAX;
  for (const treestore::ReplicaRecord& r : ring) {
    if (r.server == s.localServer() || r.type == treestore::kReplicaSubordinate) continue;
    std::u16string name;
    if ((st = treestore::Entries(s).distinguishedName(r.server, &name))) return st;
    uint32_t synced = 0;
    for (const treestore::PartitionStatus& p : statuses)
      if (p.kind == treestore::kStatusSynchronized &&
          treestore::FoldName(p.server) == treestore::FoldName(name))
        synced = std::max(synced, p.time);
    cut = std::min(cut, synced);
  }
  *before = cut;
  return treestore::kOk;
}

int CleanPartition(treestore::Store& s, uint32_t partition, uint32_t before) {
  treestore::Entries entries(s);
  treestore::Values values(s);
  std::vector<int64_t> goneValues;
  std::vector<uint32_t> goneEntries;
  treestore::EntryRecord e;
  int st;
  for (st = entries.firstEntry(&e); st == treestore::kOk; st = entries.nextEntry(e.id, &e)) {
    if (e.partition != partition) continue;
    if (!(e.flags & treestore::kEntryPresent) && e.mts.seconds < before) {
      uint32_t children = 0;
      if ((st = entries.countChildren(e.id, &children))) return st;
      if (children == 0) {
        goneEntries.push_back(e.id);
        continue;
      }
    }
    treestore::ValueRecord v;
    int vs = values.first(e.id, &v);
    while (vs == treestore::kOk) {
      if (!(v.flags & treestore::kValuePresent) && v.mts.seconds < before)
        goneValues.push_back(v.id);
      treestore::ValueRecord n;
      vs = values.next(v, &n);
      if (vs == treestore::kNoSuchValue) vs = values.nextAttribute(v, &n);
      v = n;
    }
    if (vs != treestore::kNoSuchAttribute && vs != treestore::kNoSuchValue) return vs;
  }
  if (st != treestore::kNoSuchEntry) return st;
  for (int64_t id : goneValues)
    if ((st = values.purge(id)) && st != treestore::kNoSuchValue) return st;
  for (uint32_t id : goneEntries)
    if ((st = entries.purge(id)) && st != treestore::kNoSuchEntry) return st;
  return treestore::kOk;
}

}  // namespace

int ForceFlatCleaner() {
  return UnderExclusiveLock("flat cleaner", [](treestore::Store& s) {
    treestore::Partitions partitions(s);
    std::vector<uint32_t> ids;
    treestore::PartitionRecord p;
    int st;
    for (st = partitions.next(treestore::kFirstReplicaPartition - 1, &p); st == treestore::kOk;
         st = partitions.next(p.id, &p))
      ids.push_back(p.id);
    if (st != treestore::kNoSuchPartition) return st;
    for (uint32_t id : ids) {
      std::vector<treestore::ReplicaRecord> ring;
      st = partitions.replicas(id, &ring);
      if (st == treestore::kNoSuchAttribute) continue;
      if (st) return st;
      bool holds = std::any_of(ring.begin(), ring.end(), [&](const treestore::ReplicaRecord& r) {
        return r.server == s.localServer() && r.type != treestore::kReplicaSubordinate;
      });
      if (!holds) continue;
      uint32_t before = 0;
      if ((st = CleanBefore(s, id, ring, &before))) return st;
      if (before && (st = CleanPartition(s, id, before))) return st;
    }
    return int(treestore::kOk);
  });
}

int ForceBackLinks() {
  return UnderExclusiveLock("back-link processing", [](treestore::Store& s) {
    treestore::Entries entries(s);
    for (;;) {
      std::vector<uint32_t> gone;
      treestore::EntryRecord e;
      int st;
      for (st = entries.firstEntry(&e); st == treestore::kOk; st = entries.nextEntry(e.id, &e)) {
        if (e.partition != treestore::kPartitionExternal || e.id == s.topId() ||
            e.id == s.localServer())
          continue;
        uint32_t children = 0;
        std::vector<treestore::ReferenceRecord> refs;
        if ((st = entries.countChildren(e.id, &children)) ||
            (st = entries.referencesTo(e.id, &refs)))
          return st;
        if (children == 0 && refs.empty()) gone.push_back(e.id);
      }
      if (st != treestore::kNoSuchEntry) return st;
      if (gone.empty()) return int(treestore::kOk);
      for (uint32_t id : gone)
        if ((st = entries.purge(id))) return st;
    }
  });
}

// Both run only when asked (slots 43 and 44), so there is nothing to open.
int OpenBackLinks() { return DS_OK; }
int OpenJanitor() { return DS_OK; }

}  // namespace treeagent
