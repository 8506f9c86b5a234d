// Synchronisation between the simulated servers: rounds over every ring,
// one partition's syncs, and the log of syncs scheduled by the local agent.
//
// The plan of a server (its partitions and their partners' names) is read
// under its lock and let go before the syncs run, each sync taking the two
// servers it joins; so a round never holds more than two servers at once and
// a server's requests go on between its syncs.
#include <deque>
#include <mutex>
#include <optional>

#include "dirclient/servers.h"
#include "change_events.h"
#include "partition_ops.h"
#include "dirclient/treeops.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/sync.h"

namespace dirclient {

using treestore::Store;

namespace {

constexpr uint32_t kSubordinateReference = 3;  // holds no data of the partition
constexpr size_t kSyncLogLimit = 4096;

struct SyncLog {
  std::mutex mu;
  std::deque<TreeSyncLogItem> items;
};
SyncLog& syncLog() {
  static SyncLog* log = new SyncLog;
  return *log;
}

}  // namespace

Store* DirServer::heldStore(std::optional<treeagent::LocalStoreUse>* use, int* status) {
  *status = DS_OK;
  if (bound_) {
    use->emplace();
    *status = (*use)->status();
    return (*use)->store();
  }
  if (ownClosed_ || !own_) {
    *status = DS_ERR_DATABASE_CLOSED;
    return nullptr;
  }
  return own_.get();
}

int DirServer::syncPlan(uint32_t only, std::vector<SyncPlan>* plan) {
  plan->clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (!online_) return TREE_ERR_UNREACHABLE;
  std::optional<treeagent::LocalStoreUse> use;
  int st = DS_OK;
  Store* store = heldStore(&use, &st);
  if (!store) return st ? st : DS_ERR_DATABASE_CLOSED;
  treestore::Partitions partitions(*store);
  treestore::Entries entries(*store);
  std::vector<uint32_t> ids;
  if (only) {
    treestore::PartitionRecord p;
    if ((st = partitions.get(only, &p)))
      return st == treestore::kNoSuchPartition ? DS_ERR_NO_SUCH_ENTRY : st;
    ids.push_back(only);
  } else {
    treestore::PartitionRecord p;
    for (st = partitions.next(treestore::kFirstReplicaPartition - 1, &p); st == DS_OK;
         st = partitions.next(p.id, &p))
      ids.push_back(p.id);
    if (st != treestore::kNoSuchPartition) return st;
  }
  for (uint32_t id : ids) {
    if (id < treestore::kFirstReplicaPartition) {
      if (only) return DS_ERR_NO_SUCH_ENTRY;
      continue;
    }
    std::vector<treestore::ReplicaRecord> ring;
    st = partitions.replicas(id, &ring);
    if (st == treestore::kNoSuchAttribute) ring.clear();
    else if (st) return st;
    bool holds = false;
    for (const treestore::ReplicaRecord& r : ring)
      if (r.server == self_ && r.type != kSubordinateReference) holds = true;
    if (!holds) {
      if (only) return DS_ERR_NO_SUCH_ENTRY;
      continue;
    }
    SyncPlan item;
    item.partition = id;
    for (const treestore::ReplicaRecord& r : ring) {
      if (r.server == self_ || r.type == kSubordinateReference) continue;
      std::u16string name;
      if ((st = entries.distinguishedName(r.server, &name))) return st;
      item.partners.push_back(std::move(name));
    }
    plan->push_back(std::move(item));
  }
  return DS_OK;
}

int DirServer::syncTo(uint32_t partition, DirServer* partner, const std::u16string& partnerName,
                      int unreachable) {
  if (partner == this) return DS_ERR_BAD_ARGUMENT;
  bool local = bound_ || (partner && partner->bound_);
  treeagent::LocalWriteHold write(local);
  if (write.status()) return write.status();
  std::unique_lock<std::mutex> mine(mu_, std::defer_lock);
  std::unique_lock<std::mutex> theirs;
  if (partner) {
    theirs = std::unique_lock<std::mutex>(partner->mu_, std::defer_lock);
    std::lock(mine, theirs);
  } else {
    mine.lock();
  }
  if (!online_) return TREE_ERR_UNREACHABLE;
  std::optional<treeagent::LocalStoreUse> senderUse, receiverUse;
  int st = DS_OK;
  Store* sender = heldStore(&senderUse, &st);
  if (!sender) return st ? st : DS_ERR_DATABASE_CLOSED;
  Store* receiver = nullptr;
  if (partner && !partner->online_) {
    unreachable = TREE_ERR_UNREACHABLE;
  } else if (partner) {
    receiver = partner->heldStore(&receiverUse, &st);
    if (!receiver) unreachable = st ? st : DS_ERR_DATABASE_CLOSED;
    // A refused sync into the local directory is recorded as the partner's
    // failure; the vector stays, so the next round sends it again.
    else if ((st = VetoInboundSync(*partner, *sender, partition, *receiver))) {
      receiver = nullptr;
      unreachable = st;
    }
  }
  treestore::SyncReport report;
  return treestore::SyncAndRecord(*sender, partition, receiver, partnerName,
                                  unreachable ? unreachable : TREE_ERR_UNREACHABLE, &report);
}

namespace {

// The syncs of one server's plan; 0 or the first failure (the others still run).
int RunPlan(DirServer& sender, const std::vector<DirServer::SyncPlan>& plan) {
  int first = DS_OK;
  for (const DirServer::SyncPlan& item : plan) {
    for (const std::u16string& name : item.partners) {
      int32_t handle = FindServerByName(name);
      std::shared_ptr<DirServer> partner = handle >= 0 ? FindServer(handle) : nullptr;
      int st = sender.syncTo(item.partition, partner.get(), name, TREE_ERR_UNREACHABLE);
      if (st && !first) first = st;
    }
  }
  return first;
}

int SyncServer(int32_t handle, uint32_t only) {
  std::shared_ptr<DirServer> server = FindServer(handle);
  if (!server) return DS_ERR_NO_SUCH_ENTRY;
  std::vector<DirServer::SyncPlan> plan;
  if (int st = server->syncPlan(only, &plan)) return st;
  return RunPlan(*server, plan);
}

}  // namespace

}  // namespace dirclient

using namespace dirclient;

extern "C" int TreeNetworkSyncRound(void) {
  // Partition operations go one step first, so this round carries the step.
  int first = AdvanceOperations();
  // Joins and grafts whose halves are both done take their step too.
  int tree = TreeNetworkAdvanceTreeOperations();
  if (first == DS_OK) first = tree;
  for (int32_t handle : OnlineServers()) {
    int st = SyncServer(handle, 0);
    // A server that went off or closed since the list was taken runs nothing.
    if (st == TREE_ERR_UNREACHABLE || st == DS_ERR_DATABASE_CLOSED) {
      std::shared_ptr<DirServer> server = FindServer(handle);
      if (!server || !server->online()) continue;
    }
    if (st && !first) first = st;
  }
  return first;
}

extern "C" int TreeNetworkSyncPartition(int32_t server, uint32_t partition) {
  if (partition == 0) return DS_ERR_NO_SUCH_ENTRY;
  return SyncServer(server, partition);
}

extern "C" int TreeNetworkScheduleSync(uint32_t slot, uint32_t partition, int32_t code) {
  int32_t local = LocalServer();
  int result = local >= 0 ? TreeNetworkSyncPartition(local, partition) : DS_ERR_NO_SUCH_ENTRY;
  SyncLog& log = syncLog();
  std::lock_guard<std::mutex> lock(log.mu);
  log.items.push_back(TreeSyncLogItem{slot, partition, code, result});
  if (log.items.size() > kSyncLogLimit) log.items.pop_front();
  return DS_OK;
}

extern "C" int TreeNetworkGetSyncLog(uint32_t first, uint32_t max, TreeSyncLogItem* items,
                                     uint32_t* count) {
  if (!count || (max && !items)) return DS_ERR_BAD_ARGUMENT;
  *count = 0;
  SyncLog& log = syncLog();
  std::lock_guard<std::mutex> lock(log.mu);
  for (size_t i = first; i < log.items.size() && *count < max; ++i) items[(*count)++] = log.items[i];
  return DS_OK;
}

extern "C" int TreeNetworkClearSyncLog(void) {
  SyncLog& log = syncLog();
  std::lock_guard<std::mutex> lock(log.mu);
  log.items.clear();
  return DS_OK;
}
