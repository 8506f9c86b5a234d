// Synchronisation between the simulated servers: rounds over every ring,
// one partition's syncs, and the log of syncs scheduled by the local agent.
//
// The plan of a server (its partitions and their partners' names) is read
// under its lock and let go before the syncs run, each sync taking the two
// servers it joins; so a round never holds more than two servers at once and
// a server's requests go on between its syncs.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../agent/tree_change.h"
#include "client.h"
#include "contexts.h"

#include "dirclient/servers.h"
#include "change_events.h"
#include "partition_ops.h"
#include "dirclient/treeops.h"
#include "registry.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "tree/clock.h"
#include "tree/params.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "verbs.h"

namespace dirclient {

using treestore::Store;

namespace {

constexpr size_t kSyncLogLimit = 4096;

struct SyncLog {
  std::mutex mu;
  std::deque<TreeSyncLogItem> items;
};
SyncLog& syncLog() {
  static SyncLog* log = new SyncLog;
  return *log;
}

// Rounds run one at a time (timed, the console's, a test's), so that an
// operation steps once per round. A sync that a verb or the agent asks for
// runs between rounds: asked while a round runs on another thread, it is
// handed to that round, which runs it before it ends; the caller never waits
// on a round, which may itself be waiting on the agent lock the caller holds.
// The lock is recursive: a round's own steps may ask for syncs.
struct Serial {
  std::recursive_mutex round;
  std::mutex mu;
  std::vector<std::function<void()>> deferred;
};
Serial& serial() {
  static Serial* s = new Serial;
  return *s;
}

// Runs what waits while no round holds the lock on another thread. Whoever
// lets go of the lock calls it again, so nothing handed on is left behind.
void RunDeferred() {
  for (;;) {
    {
      std::unique_lock<std::recursive_mutex> held(serial().round, std::try_to_lock);
      if (!held.owns_lock()) return;
      std::vector<std::function<void()>> work;
      {
        std::lock_guard<std::mutex> lock(serial().mu);
        work.swap(serial().deferred);
      }
      for (std::function<void()>& w : work) w();
    }
    std::lock_guard<std::mutex> lock(serial().mu);
    if (serial().deferred.empty()) return;
  }
}

void BetweenRounds(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(serial().mu);
    serial().deferred.push_back(std::move(work));
  }
  RunDeferred();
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

int DirServer::ringPartners(Store& store, uint32_t partition,
                            std::vector<std::u16string>* names) {
  names->clear();
  std::vector<treestore::ReplicaRecord> ring;
  int st = treestore::Partitions(store).replicas(partition, &ring);
  if (st == treestore::kNoSuchAttribute) ring.clear();
  else if (st) return st;
  bool holds = false;
  for (const treestore::ReplicaRecord& r : ring)
    if (r.server == self_ && r.type != treestore::kReplicaSubordinate) holds = true;
  if (!holds) return DS_ERR_NO_SUCH_ENTRY;
  treestore::Entries entries(store);
  for (const treestore::ReplicaRecord& r : ring) {
    // A joining server is of the tree once its half is done, and is filled
    // by its target when the join ends (TreeNetworkAdvanceTreeOperations).
    // A subordinate reference's holder is a partner too: the sync keeps its
    // ring current and sends it nothing else.
    if (r.server == self_ || r.state == treeagent::kReplicaStateJoin) continue;
    std::u16string name;
    if ((st = entries.distinguishedName(r.server, &name))) return st;
    names->push_back(std::move(name));
  }
  return DS_OK;
}

int DirServer::schemaPartners(Store& store, std::vector<std::u16string>* names) {
  names->clear();
  // Every server of the tree keeps the schema, whatever replica of the root
  // it holds; the list of verb 48 adds servers outside the root's ring.
  std::vector<uint32_t> ids;
  treestore::EntryRecord root;
  int st = treestore::Entries(store).get(treeRoot_, &root);
  if (st == DS_OK && root.partition >= treestore::kFirstReplicaPartition) {
    std::vector<treestore::ReplicaRecord> ring;
    st = treestore::Partitions(store).replicas(root.partition, &ring);
    if (st && st != treestore::kNoSuchAttribute) return st;
    for (const treestore::ReplicaRecord& r : ring)
      if (r.state != treeagent::kReplicaStateJoin) ids.push_back(r.server);
  } else if (st && st != treestore::kNoSuchEntry) {
    return st;
  }
  for (const auto& [id, value] : schemaList_) ids.push_back(id);
  treestore::Entries entries(store);
  for (uint32_t id : ids) {
    if (id == self_) continue;
    std::u16string name;
    st = entries.distinguishedName(id, &name);
    if (st == treestore::kNoSuchEntry) continue;  // a listed server since removed
    if (st) return st;
    bool seen = false;
    for (const std::u16string& n : *names) seen = seen || treestore::FoldName(n) == treestore::FoldName(name);
    if (!seen) names->push_back(std::move(name));
  }
  return DS_OK;
}

int DirServer::syncPlan(uint32_t only, std::vector<SyncPlan>* plan) {
  plan->clear();
  std::lock_guard<std::mutex> lock(mu_);
  if (!online_) return TREE_ERR_UNREACHABLE;
  std::optional<treeagent::LocalStoreUse> use;
  int st = DS_OK;
  Store* store = heldStore(&use, &st);
  if (!store) return st ? st : DS_ERR_DATABASE_CLOSED;
  // Only reads, a few per partition: one snapshot for them all.
  treestore::ReadRun reading(*store);
  treestore::Partitions partitions(*store);
  std::vector<uint32_t> ids;
  if (only) {
    treestore::PartitionRecord p;
    if ((st = partitions.get(only, &p)))
      return st == treestore::kNoSuchPartition ? DS_ERR_NO_SUCH_ENTRY : st;
    if (only < treestore::kFirstReplicaPartition) return DS_ERR_NO_SUCH_ENTRY;
    ids.push_back(only);
  } else {
    // The schema first: the definitions the entries use arrive before them.
    SyncPlan schema;
    schema.partition = treestore::kPartitionSchema;
    if ((st = schemaPartners(*store, &schema.partners))) return st;
    if (!schema.partners.empty()) plan->push_back(std::move(schema));
    treestore::PartitionRecord p;
    for (st = partitions.next(treestore::kFirstReplicaPartition - 1, &p); st == DS_OK;
         st = partitions.next(p.id, &p))
      ids.push_back(p.id);
    if (st != treestore::kNoSuchPartition) return st;
  }
  for (uint32_t id : ids) {
    SyncPlan item;
    item.partition = id;
    st = ringPartners(*store, id, &item.partners);
    if (st == DS_ERR_NO_SUCH_ENTRY && !only) continue;
    if (st) return st;
    plan->push_back(std::move(item));
  }
  return DS_OK;
}

int DirServer::syncTo(uint32_t partition, DirServer* partner, const std::u16string& partnerName,
                      int unreachable, bool whole, bool senderWins) {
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
  bool postponed = false;
  if (partner && !partner->online_) {
    unreachable = TREE_ERR_UNREACHABLE;
  } else if (partner) {
    receiver = partner->heldStore(&receiverUse, &st);
    // A closed local directory still offers the sync to its change handlers:
    // a veto answers for it, else it is recorded as closed.
    if (!receiver) {
      unreachable = VetoInboundSyncWhileClosed(*partner, &postponed);
      if (!unreachable) unreachable = st ? st : DS_ERR_DATABASE_CLOSED;
    }
    // A sync the local directory's handlers refuse is recorded as the
    // partner's failure, but for a repair's veto (below); the vector stays,
    // so the next round sends it again.
    else if ((st = VetoInboundSync(*partner, *sender, partition, *receiver, &postponed))) {
      receiver = nullptr;
      unreachable = st;
    }
  }
  // Refused only while the partner's directory is being repaired: the sync
  // waits for a round after the repair. The partner's status stays as the
  // last sync left it, so that a report read meanwhile finds no failure.
  if (postponed) return DDS_ERR_CHANGE_REFUSED;
  if (receiver && partition != treestore::kPartitionSchema &&
      (st = refuseOutsider(*sender, partition, *receiver))) {
    receiver = nullptr;
    unreachable = st;
  }
  treestore::SyncReport report;
  int result = treestore::SyncAndRecord(*sender, partition, receiver, partnerName,
                                        unreachable ? unreachable : TREE_ERR_UNREACHABLE,
                                        &report, whole, senderWins);
  // A value of the sender's own damage held back: the operator learns which
  // one, so that the check that mends it is run on this server.
  if (!report.refused.empty()) {
    std::string value, from, to;
    treestore::Utf16ToUtf8(report.refused, &value);
    treestore::Utf16ToUtf8(name(), &from);
    treestore::Utf16ToUtf8(partnerName, &to);
    std::fprintf(stderr, "sync: %s to %s: a value naming no class was not sent: %s\n",
                 from.c_str(), to.c_str(), value.c_str());
  }
  // So is a record its own server's schema calls damaged.
  if (!report.held.empty()) {
    std::string record, from, to;
    treestore::Utf16ToUtf8(report.held, &record);
    treestore::Utf16ToUtf8(name(), &from);
    treestore::Utf16ToUtf8(partnerName, &to);
    std::fprintf(stderr, "sync: %s to %s: a damaged record was not sent: %s\n", from.c_str(),
                 to.c_str(), record.c_str());
  }
  // The receiver's record follows its own ring value, which the sync may
  // have changed (a new master, a replica turned on).
  bool changed = false;
  if (receiver && report.receiverPartition &&
      (st = treestore::Partitions(*receiver).followRing(report.receiverPartition, &changed)) &&
      !result)
    result = st;
  // A receiver holding a subordinate reference sends nothing of the
  // partition: its own ring value, changed there, comes back with this
  // sync (ReturnOwnRingValue). Into the local directory only when its
  // handlers let a sync in; else a later sync brings it.
  if (receiver && report.receiverPartition) {
    const uint32_t theirs = report.receiverPartition;
    auto admit = [&] { return VetoInboundSync(*this, *receiver, theirs, *sender); };
    if ((st = treestore::ReturnOwnRingValue(*receiver, theirs, *sender, admit)) && !result)
      result = st;
  }
  // A root replica filled the first time brings the tree's key.
  if (receiver && !result) result = partner->readKey(*receiver);
  return result;
}

int DirServer::refuseOutsider(Store& sender, uint32_t partition, Store& receiver) {
  uint32_t theirs = 0;
  int st = treestore::MatchPartition(sender, partition, receiver, &theirs);
  if (st) return DS_OK;  // the sync itself reports it
  std::vector<treestore::ReplicaRecord> ring;
  st = treestore::Partitions(receiver).replicas(theirs, &ring);
  if (st == treestore::kNoSuchAttribute) return DS_OK;
  if (st) return st;
  // An empty ring: a planted replica that this first sync fills.
  if (ring.empty()) return DS_OK;
  std::u16string name;
  if ((st = treestore::Entries(sender).distinguishedName(self_, &name))) return st;
  uint32_t id = 0;
  st = treestore::Entries(receiver).resolve(name, &id);
  if (st && st != treestore::kNoSuchEntry) return st;
  for (const treestore::ReplicaRecord& r : ring)
    if (st == DS_OK && r.server == id) return DS_OK;
  treestore::PartitionStatus status;
  status.kind = treestore::kStatusRemoteError;
  status.error = TKC_ERR_NO_ACCESS;
  status.server = name;
  status.time = uint32_t(receiver.now());
  if ((st = treestore::RecordPartitionStatus(receiver, theirs, status))) return st;
  return TKC_ERR_NO_ACCESS;
}

namespace {

void Log(const TreeSyncLogItem& item) {
  SyncLog& log = syncLog();
  std::lock_guard<std::mutex> lock(log.mu);
  log.items.push_back(item);
  if (log.items.size() > kSyncLogLimit) log.items.pop_front();
}

// One partition's syncs to these partners; 0 or the first failure (the
// others still run).
int SyncToPartners(DirServer& sender, uint32_t partition,
                   const std::vector<std::u16string>& partners, bool whole,
                   bool senderWins = false) {
  int first = DS_OK;
  for (const std::u16string& name : partners) {
    int32_t handle = FindServerByName(name);
    std::shared_ptr<DirServer> partner = handle >= 0 ? FindServer(handle) : nullptr;
    int st = sender.syncTo(partition, partner.get(), name, TREE_ERR_UNREACHABLE, whole, senderWins);
    if (st && !first) first = st;
  }
  return first;
}

// The syncs of one server's plan; 0 or the first failure (the others still run).
int RunPlan(DirServer& sender, const std::vector<DirServer::SyncPlan>& plan) {
  int first = DS_OK;
  for (const DirServer::SyncPlan& item : plan) {
    int st = SyncToPartners(sender, item.partition, item.partners, false);
    if (st && !first) first = st;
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

// Timed rounds: one timer at a time, armed while servers are open.
struct Timed {
  std::mutex mu;
  std::condition_variable ended;  // a timed round returned
  uint32_t timer = 0;  // 0: none armed
  int running = 0;     // timed rounds under way (their timer is no longer armed)
};
// Set on the thread that runs a timed round, which must not wait for itself.
thread_local bool inTimedRound = false;
Timed& timed() {
  static Timed* t = new Timed;
  return *t;
}

uint32_t IntervalSeconds() {
  char text[32];
  if (GetParam("q7r.sync.interval", text, sizeof text) != 0) return 0;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  // Anything but a plain count of seconds turns them off.
  if (end == text || *end || text[0] == '-' || v > 86400ul * 366) return 0;
  return uint32_t(v);
}

void OnTimer(void*) {
  {
    std::lock_guard<std::mutex> lock(timed().mu);
    timed().timer = 0;
    ++timed().running;
  }
  const bool outer = !inTimedRound;
  inTimedRound = true;
  if (!OnlineServers().empty()) {
    TreeNetworkSyncRound();
    ArmTimedRounds();
  }
  if (outer) inTimedRound = false;
  std::lock_guard<std::mutex> lock(timed().mu);
  --timed().running;
  timed().ended.notify_all();
}

}  // namespace

void ArmTimedRounds() {
  uint32_t seconds = IntervalSeconds();
  if (!seconds || OnlineServers().empty()) return;
  std::lock_guard<std::mutex> lock(timed().mu);
  if (timed().timer) return;
  uint32_t timer = 0;
  if (TreeClockSchedule(TreeClockNowMs() + int64_t(seconds) * 1000, OnTimer, nullptr, &timer) ==
      DS_OK)
    timed().timer = timer;
}

void StopTimedRoundsWhenIdle() {
  if (!OnlineServers().empty()) return;
  uint32_t timer = 0;
  {
    std::lock_guard<std::mutex> lock(timed().mu);
    std::swap(timer, timed().timer);
  }
  // Outside the lock: a callback running now takes it.
  if (timer) TreeClockCancel(timer);
  // A round under way ends before the last close returns: the process may
  // end next, and the round still reads the settings and the servers.
  if (inTimedRound) return;
  std::unique_lock<std::mutex> lock(timed().mu);
  timed().ended.wait(lock, [] { return timed().running == 0; });
}

int DirServer::runPending(std::vector<PendingSync>& work) {
  std::shared_ptr<DirServer> self = FindServer(handle_);
  if (!self) return DS_OK;
  // Set by the work when it runs now; work handed to a round running on
  // another thread sets it later, when no one reads it any more.
  auto received = std::make_shared<std::atomic<int>>(DS_OK);
  BetweenRounds([self, work, received] {
    for (const PendingSync& p : work) {
      int st = self->online_ ? SyncToPartners(*self, p.partition, p.partners, p.whole, p.senderWins)
                             : int(TREE_ERR_UNREACHABLE);
      Log(TreeSyncLogItem{p.slot, p.partition, p.code, st, p.verb, self->handle_});
      int none = DS_OK;
      if (p.answers && st) received->compare_exchange_strong(none, st);
    }
  });
  return received->load();
}

int CarryLocalChangesTo(int32_t masterHandle, uint32_t masterRoot) {
  const int32_t localHandle = LocalServer();
  if (localHandle < 0 || localHandle == masterHandle) return DS_OK;
  std::shared_ptr<DirServer> local = FindServer(localHandle);
  std::shared_ptr<DirServer> master = FindServer(masterHandle);
  // A master that cannot be asked, or an entry it cannot name: the request
  // itself answers so.
  if (!local || !master) return DS_OK;
  std::u16string root;
  if (master->withStore(false, [&](Store& s) {
        return treestore::Entries(s).distinguishedName(masterRoot, &root);
      }))
    return DS_OK;
  // The local server's copy of the partition; none held, nothing is owed.
  uint32_t partition = 0;
  int st = local->withStore(false, [&](Store& s) {
    uint32_t id = 0;
    treestore::EntryRecord e;
    treestore::PartitionRecord p;
    if (treestore::Entries(s).resolve(root, &id) || treestore::Entries(s).get(id, &e) ||
        treestore::Partitions(s).get(e.partition, &p) || p.root != id)
      return DS_OK;
    std::vector<treestore::ReplicaRecord> ring;
    if (treestore::Partitions(s).replicas(p.id, &ring)) return DS_OK;
    for (const treestore::ReplicaRecord& r : ring)
      if (r.server == local->entryId() && r.type != treestore::kReplicaSubordinate)
        partition = p.id;
    return DS_OK;
  });
  if (st || !partition) return st;
  {
    std::lock_guard<std::recursive_mutex> round(serial().round);
    st = local->syncTo(partition, master.get(), master->name(), TREE_ERR_UNREACHABLE, false,
                       false);
  }
  RunDeferred();
  if (st) {
    std::string from, to, what;
    treestore::Utf16ToUtf8(local->name(), &from);
    treestore::Utf16ToUtf8(master->name(), &to);
    treestore::Utf16ToUtf8(root, &what);
    std::fprintf(stderr,
                 "epoch: %s's changes of %s did not all reach the master %s (code %d); the "
                 "epoch was not asked\n",
                 from.c_str(), what.c_str(), to.c_str(), st);
  }
  return st;
}

int DirServer::syncWith(Reader& in, Writer&) {
  uint32_t id, entry, number;
  std::u16string partner;
  if (in.u32(&id) || in.u32(&entry) || in.u32(&number) || in.text(&partner) || !in.atEnd())
    return DS_ERR_INVALID;
  auto conn = connections_.find(id);
  if (conn == connections_.end()) return TREE_ERR_UNREACHABLE;
  if (!conn->second.authenticated || conn->second.isPublic) return TKC_ERR_FAILED_AUTHENTICATION;
  treestore::EntryRecord e;
  int st = treestore::Entries(*store_).get(entry, &e);
  if (st == treestore::kNoSuchEntry) return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  std::vector<treestore::ReplicaRecord> ring;
  st = treestore::Partitions(*store_).replicas(e.partition, &ring);
  if (st == treestore::kNoSuchAttribute || st == treestore::kNoSuchPartition)
    return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  uint32_t partnerId = 0;
  st = treestore::Entries(*store_).resolve(partner, &partnerId);
  if (st == treestore::kNoSuchEntry || st == treestore::kIllegalName) return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  bool mine = false, theirs = false;
  for (const treestore::ReplicaRecord& r : ring) {
    if (r.server == self_ && r.type != treestore::kReplicaSubordinate) mine = r.number == number;
    if (r.server == partnerId && partnerId != self_ && r.type != treestore::kReplicaSubordinate)
      theirs = true;
  }
  if (!mine) return DS_ERR_INVALID;
  if (!theirs) return DS_ERR_NO_SUCH_ENTRY;
  std::u16string name;
  if ((st = treestore::Entries(*store_).distinguishedName(partnerId, &name))) return st;
  // A partner that no server answers for cannot be asked at all, so the
  // asked server says so at once; one that is only off is tried, and its
  // failure logged, as a round would.
  if (FindServerByName(name) < 0) return TREE_ERR_UNREACHABLE;
  PendingSync p;
  p.slot = 5;
  p.partition = e.partition;
  p.partners.push_back(std::move(name));
  pending_.push_back(std::move(p));
  return DS_OK;
}

namespace {

int SyncRound() {
  // Partition operations go one step first, so this round carries the step.
  int first = AdvanceOperations();
  // Joins and grafts whose halves are both done take their step too.
  int tree = TreeNetworkAdvanceTreeOperations();
  if (first == DS_OK) first = tree;
  // A tree name still owed reaches its servers before they sync: until
  // then they can reach no other server of the tree. One that cannot be
  // told now is told by a later round; its own syncs show it.
  TreeServerTellOwedTreeNames();
  for (int32_t handle : OnlineServers()) {
    std::shared_ptr<DirServer> server = FindServer(handle);
    if (!server) continue;
    std::vector<DirServer::SyncPlan> plan;
    int st = server->syncPlan(0, &plan);
    // A server that went off or closed its store since the list was taken
    // runs nothing; its partners report it when they reach it.
    if (st == TREE_ERR_UNREACHABLE || st == DS_ERR_DATABASE_CLOSED) continue;
    if (st == DS_OK) st = RunPlan(*server, plan);
    if (st && !first) first = st;
  }
  return first;
}

}  // namespace
}  // namespace dirclient

namespace {
using dirclient::BetweenRounds;
using dirclient::Bytes;
using dirclient::Context;
using dirclient::FindContext;
using dirclient::kSyncWith;
using dirclient::LocalServer;
using dirclient::Log;
using dirclient::RunDeferred;
using dirclient::serial;
using dirclient::SyncLog;
using dirclient::syncLog;
using dirclient::SyncRound;
using dirclient::SyncServer;
using dirclient::TextOf;
using dirclient::Writer;
}  // namespace

extern "C" int TreeNetworkSyncRound(void) {
  int first;
  {
    std::lock_guard<std::recursive_mutex> round(serial().round);
    first = SyncRound();
  }
  RunDeferred();
  return first;
}

extern "C" int TreeNetworkSyncPartition(int32_t server, uint32_t partition) {
  if (partition == 0) return DS_ERR_NO_SUCH_ENTRY;
  int st;
  {
    std::lock_guard<std::recursive_mutex> round(serial().round);
    st = SyncServer(server, partition);
  }
  RunDeferred();
  return st;
}

extern "C" int TreeNetworkTakeSchema(int32_t from, int32_t to) {
  std::shared_ptr<dirclient::DirServer> source = dirclient::FindServer(from);
  std::shared_ptr<dirclient::DirServer> target = dirclient::FindServer(to);
  if (!source || !target) return DS_ERR_NO_SUCH_ENTRY;
  if (source == target) return DS_ERR_BAD_ARGUMENT;
  return source->syncTo(treestore::kPartitionSchema, target.get(), target->name(),
                        TREE_ERR_UNREACHABLE, true, true);
}

extern "C" int TreeNetworkScheduleSync(uint32_t slot, uint32_t partition, int32_t code) {
  BetweenRounds([slot, partition, code] {
    int32_t local = LocalServer();
    int result = local >= 0 ? TreeNetworkSyncPartition(local, partition) : DS_ERR_NO_SUCH_ENTRY;
    Log(TreeSyncLogItem{slot, partition, code, result, 0, local});
  });
  return DS_OK;
}

extern "C" int TreeNetworkSyncReplicaWith(int32_t context, uint32_t replicaNumber,
                                          const uint16_t* partner) {
  std::shared_ptr<Context> c = FindContext(context);
  if (!c || !partner) return DS_ERR_BAD_ARGUMENT;
  std::u16string name;
  if (int rc = TextOf(partner, TKC_NAME_BYTES / 2, &name)) return rc;
  if (c->server < 0 || !c->hasResolved || name.empty()) return DS_ERR_INVALID;
  Writer w;
  w.u32(c->connection).u32(c->resolved).u32(replicaNumber).text(name);
  Bytes reply;
  int rc = Send(c->server, kSyncWith, w.take(), &reply);
  if (rc == DS_OK && !reply.empty()) rc = DS_ERR_BAD_REPLY;
  return rc;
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
