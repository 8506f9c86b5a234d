#include "duties.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../agent/local_directory.h"
#include "context.h"
#include "dirclient/ring_holdings.h"
#include "state.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/types.h"

namespace treebkr {

namespace {

struct Ring {
  std::u16string root;
  std::vector<std::u16string> partners;
};

// Each partition of the open store with the other servers of its ring
// that hold more than a subordinate reference.
int ReadRings(treestore::Store& store, std::vector<Ring>* rings) {
  using treestore::kOk;
  treestore::Partitions partitions(store);
  treestore::Entries entries(store);
  treestore::PartitionRecord p;
  int st = partitions.next(treestore::kFirstReplicaPartition - 1, &p);
  for (; st == kOk; st = partitions.next(p.id, &p)) {
    Ring ring;
    if (entries.distinguishedName(p.root, &ring.root) != kOk) continue;
    std::vector<treestore::ReplicaRecord> replicas;
    int rc = partitions.replicas(p.id, &replicas);
    if (rc == treestore::kNoSuchAttribute) continue;
    if (rc != kOk) return rc;
    for (const treestore::ReplicaRecord& r : replicas) {
      if (r.server == store.localServer() || r.type == treestore::kReplicaSubordinate) continue;
      std::u16string name;
      if (entries.distinguishedName(r.server, &name) == kOk) ring.partners.push_back(std::move(name));
    }
    rings->push_back(std::move(ring));
  }
  return st == treestore::kNoSuchPartition ? int(kOk) : st;
}

// A chain identity other than 0 (the first chain's) and than `old`.
uint64_t NewChainId(uint64_t old) {
  std::random_device random;
  for (;;) {
    const uint64_t id = uint64_t(random()) << 32 | random();
    if (id != 0 && id != old) return id;
  }
}

[[maybe_unused]] const bool kInstalled = (treeagent::SetLocalOpenDuties(RunOpenDuties), true);

}  // namespace

int SettleChain(const std::string& dataDir, State* state) {
  std::unique_ptr<treestore::DataDir> dir;
  // The open finishes a rename of the sets that a killed process left half
  // done: the restored set is then either gone (swapped) or whole.
  if (int st = treestore::DataDir::open(dataDir, false, &dir)) return st;
  State next = *state;
  next.chainOwed = false;
  if (dir->exists(kRestoredSet)) {
    // Killed before the swap: the live set is the one the chain follows.
    next.pullOwed = false;
  } else {
    // The live set's change marks are its own now.
    next.restoredKept = false;
    next.hasBaseline = false;
    next.neededLog = 0;
    next.nextIncrementalId = std::max(next.nextIncrementalId, state->chainNextId) + 1;
    ++next.currentLog;
    if (int st = LiveMark(*dir, &next.logStart)) return st;
    // Its marks are not the old chain's: its logs and backups name a chain
    // of their own, so that no restore reads them as the old chain's.
    next.chainId = NewChainId(state->chainId);
    next.chainFirstLog = next.currentLog;
    if (!state->chainKeepsLogs) {
      next.rflOn = false;
      next.streamsOn = false;
      next.rflDirectory.clear();
    }
  }
  if (int st = SaveState(dataDir, next)) return st;
  *state = next;
  return treestore::kOk;
}

int OwePull(treestore::DataDir& dir, bool owed) {
  std::lock_guard<std::mutex> lock(StateLock());
  State state;
  if (int st = LoadState(dir.path(), &state)) return st;
  if (state.pullOwed == owed) return treestore::kOk;
  state.pullOwed = owed;
  return SaveState(dir.path(), state);
}

void RunOpenDuties() {
  std::unique_ptr<treestore::DataDir> dir;
  if (OpenDataDir(false, &dir) != 0) return;
  {
    std::lock_guard<std::mutex> lock(StateLock());
    State state;
    if (LoadState(dir->path(), &state) != treestore::kOk || !state.pullOwed) return;
  }
  std::vector<Ring> rings;
  {
    treeagent::LocalStoreUse use;
    // Closed again meanwhile: the next open does it.
    if (!use.store() || ReadRings(*use.store(), &rings) != treestore::kOk) return;
  }
  // Every server of the tree keeps the schema; it comes first, so that the
  // values it allows arrive with it. A partner that cannot be reached now
  // sends its part in a later round.
  std::vector<std::u16string> everyone;
  for (const Ring& r : rings)
    for (const std::u16string& name : r.partners)
      if (std::find(everyone.begin(), everyone.end(), name) == everyone.end())
        everyone.push_back(name);
  dirclient::PullSchemaFromRing(everyone);
  for (const Ring& r : rings) dirclient::PullFromRing(r.root, r.partners);
  OwePull(*dir, false);
}

}  // namespace treebkr
