// The protocol verbs of synchronisation, schema and time on a simulated
// server (tree/protocol.h): 39, 48, 63, 78, 92, 99 and 114.
//
// As every handler, each takes its request apart completely before it looks
// at the store, so a refused request changes nothing. The syncs a verb asks
// for are queued (pending_) and run by handle() once the server is let go.
#include <cstdint>
#include <map>

#include "change_events.h"
#include "tree/agent.h"
#include "server.h"
#include "tree/clock.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/query.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/sync.h"
#include "treestore/values.h"
#include "verbs.h"

namespace dirclient {

using treestore::Entries;
using treestore::EntryRecord;
using treestore::Filter;
using treestore::kEndOfIteration;
using treestore::kEntryPresent;
using treestore::kNicknameSyncVector;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchEntry;
using treestore::kNoSuchPartition;
using treestore::kOk;
using treestore::kPartitionSchema;
using treestore::kValuePresent;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::Query;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::Scope;
using treestore::Store;
using treestore::TimeStamp;
using treestore::ValueKey;
using treestore::ValueRecord;
using treestore::Values;

namespace {

constexpr int32_t kNicknameStatus = 104;
constexpr uint32_t kStateDown = 1, kStateUp = 2;

int Missing(int st) {
  return st == kNoSuchEntry || st == kNoSuchPartition ? int(DS_ERR_NO_SUCH_ENTRY) : st;
}

// The partition rooted at `root`, of which this server holds data.
int HeldPartition(Store& store, uint32_t self, uint32_t root, PartitionRecord* p) {
  if (int st = Partitions(store).byRoot(root, p)) return Missing(st);
  std::vector<ReplicaRecord> ring;
  int st = Partitions(store).replicas(p->id, &ring);
  if (st == kNoSuchAttribute) return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  for (const ReplicaRecord& r : ring)
    if (r.server == self && r.type != treestore::kReplicaSubordinate) return DS_OK;
  return DS_ERR_NO_SUCH_ENTRY;
}

}  // namespace

int DirServer::holdsRootMaster(bool* master) {
  *master = false;
  EntryRecord root;
  if (int st = Entries(*store_).get(treeRoot_, &root)) return Missing(st);
  std::vector<ReplicaRecord> ring;
  int st = Partitions(*store_).replicas(root.partition, &ring);
  if (st == kNoSuchAttribute || st == kNoSuchPartition) return DS_OK;
  if (st) return st;
  for (const ReplicaRecord& r : ring)
    if (r.server == self_ && r.type == 0) *master = true;
  return DS_OK;
}

int DirServer::restamp(uint32_t partition, bool values) {
  Store& store = *store_;
  // The vector and the status reports are this server's own: they keep their stamps.
  uint32_t vectorAttr = 0, statusAttr = 0;
  Schema(store).findByNickname(kNicknameSyncVector, &vectorAttr);
  Schema(store).findByName(false, u"Partition Status", &statusAttr);
  std::vector<EntryRecord> entries;
  {
    Scope scope;
    scope.kind = Scope::Kind::kPartition;
    scope.base = partition;
    Query q(store, scope, Filter::flagsAll(kEntryPresent));
    if (int st = q.status()) return st;
    EntryRecord e;
    int st;
    for (st = q.first(&e); st == kOk; st = q.next(&e)) entries.push_back(e);
    if (st != kEndOfIteration) return st;
  }
  if (int st = store.savepoint(); st < 0) return st;
  auto fail = [&store](int st) {
    store.rollbackSavepoint();
    return st;
  };
  Entries table(store);
  Values valueTable(store);
  // Each entry is stamped after its values: an entry is never older than
  // the newest of them.
  for (EntryRecord& e : entries) {
    TimeStamp ts;
    std::vector<int64_t> ids;
    // The attributes whose copy on this server becomes every server's: an
    // attribute holding a local write (a zero stamp) stays out, so that no
    // server loses its good copy to this one's mend.
    std::map<uint32_t, bool> replaced;
    ValueKey after;
    for (bool more = values; more;) {
      std::vector<ValueRecord> batch;
      ValueKey next;
      int st = valueTable.list(e.id, 0, after, 256, SIZE_MAX, &batch, &next, &more);
      if (st == kNoSuchAttribute) break;
      if (st) return fail(st);
      // A local write (the zero stamp) stays local: a new stamp would send it.
      for (const ValueRecord& v : batch) {
        if (v.attr == vectorAttr || v.attr == statusAttr) continue;
        auto at = replaced.emplace(v.attr, true).first;
        if (v.mts.packed() == 0) {
          at->second = false;
          continue;
        }
        if (v.flags & kValuePresent) ids.push_back(v.id);
      }
      after = next;
    }
    // The master's values of each attribute replace every other copy: they
    // take one new stamp, which is also the attribute's deletion stamp, so
    // that every server removes a value the master never had (written on a
    // replica before the epoch), unless it is later than the epoch.
    if (!replaced.empty()) {
      if (int st = store.newTimeStamp(partition, &ts)) return fail(st);
      for (const auto& [attr, whole] : replaced)
        if (whole) {
          if (int st = table.setAttributeDTS(e.id, attr, ts)) return fail(st);
        }
    }
    for (int64_t id : ids)
      if (int st = valueTable.setMts(id, ts)) return fail(st);
    if (int st = store.newTimeStamp(partition, &ts)) return fail(st);
    // The entry's record travels as the tree knows it (Entries::update),
    // so a local change of its class or flags stays here.
    e.mts = ts;
    if (int st = table.update(e)) return fail(st);
  }
  return store.releaseSavepoint();
}

int DirServer::requestSchema(VerbCall& call, Reader& in, Writer&) {
  uint32_t zero, zero2, flags;
  if (in.u32(&zero) || in.u32(&zero2) || in.u32(&flags) || !in.atEnd()) return DS_ERR_INVALID;
  if (zero || zero2 || flags) return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, 0)) return rc;
  PendingSync p;
  p.verb = kRequestSchema;
  p.partition = kPartitionSchema;
  // The servers that ask take this server's schema as it stands.
  p.senderWins = true;
  Entries entries(*store_);
  for (const auto& [id, value] : schemaList_) {
    std::u16string name;
    int st = entries.distinguishedName(id, &name);
    if (st == kNoSuchEntry) continue;
    if (st) return st;
    p.partners.push_back(std::move(name));
  }
  pending_.push_back(std::move(p));
  return DS_OK;
}

int DirServer::control(VerbCall& call, Reader& in, Writer&) {
  uint32_t zero, flags, function, server, value = 0;
  if (in.u32(&zero) || in.u32(&flags) || in.u32(&function) || in.u32(&server))
    return DS_ERR_INVALID;
  if (function == TREE_CONTROL_SCHEMA_LIST && in.u32(&value)) return DS_ERR_INVALID;
  if (!in.atEnd() || zero || flags) return DS_ERR_INVALID;
  if (function != TREE_CONTROL_SCHEMA_LIST && function != TREE_CONTROL_AUTH_LIST)
    return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, 0)) return rc;
  // A server object: an entry of the class of this server's own.
  EntryRecord entry, self;
  if (int st = Entries(*store_).get(server, &entry)) return Missing(st);
  if (int st = Entries(*store_).get(self_, &self)) return Missing(st);
  if (entry.classId != self.classId || !(entry.flags & kEntryPresent)) return DS_ERR_NO_SUCH_ENTRY;
  if (function == TREE_CONTROL_SCHEMA_LIST)
    schemaList_[server] = value;
  else
    authList_[server] = true;
  return DS_OK;
}

int DirServer::repairTimeStamps(VerbCall& call, Reader& in, Writer&) {
  uint32_t zero, flags, root;
  if (in.u32(&zero) || in.u32(&flags) || in.u32(&root) || !in.atEnd()) return DS_ERR_INVALID;
  if (zero || (flags & ~TREE_REPAIR_ALL_VALUES)) return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, root)) return rc;
  PartitionRecord p;
  if (int st = HeldPartition(*store_, self_, root, &p)) return st;
  std::vector<ReplicaRecord> ring;
  if (int st = Partitions(*store_).replicas(p.id, &ring)) return st;
  bool master = false;
  for (const ReplicaRecord& r : ring) master = master || (r.server == self_ && r.type == 0);
  if (!master) return TREE_ERR_NOT_MASTER;
  PendingSync sync;
  if (int st = ringPartners(*store_, p.id, &sync.partners)) return st;
  if (int st = VetoLocalChange(*this, *store_, DDS_CHANGE_VALUES, root)) return st;
  if (int st = restamp(p.id, flags & TREE_REPAIR_ALL_VALUES)) return st;
  sync.verb = kRepairTimeStamps;
  sync.code = int32_t(flags);
  sync.partition = p.id;
  pending_.push_back(std::move(sync));
  return DS_OK;
}

int DirServer::syncUpTo(VerbCall& call, Reader& in, Writer&) {
  uint32_t zero, operation, root, server = 0;
  if (in.u32(&zero) || in.u32(&operation) || in.u32(&root)) return DS_ERR_INVALID;
  if (operation == TREE_SYNC_RECEIVE && in.u32(&server)) return DS_ERR_INVALID;
  if (!in.atEnd() || zero) return DS_ERR_INVALID;
  if (operation != TREE_SYNC_RECEIVE && operation != TREE_SYNC_SEND) return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, root)) return rc;
  PartitionRecord p;
  if (int st = HeldPartition(*store_, self_, root, &p)) return st;
  PendingSync sync;
  sync.verb = kSyncUpTo;
  sync.code = int32_t(operation);
  sync.partition = p.id;
  // Either way the receiver takes the partition whole, as if from nothing:
  // a copy as new as its own that differs from it is its own damage, which
  // a send of only what its vector lacks would leave.
  sync.whole = true;
  if (operation == TREE_SYNC_SEND) {
    if (int st = ringPartners(*store_, p.id, &sync.partners)) return st;
  } else {
    if (server == self_) return TREE_ERR_IS_MASTER;
    std::vector<ReplicaRecord> ring;
    if (int st = Partitions(*store_).replicas(p.id, &ring)) return st;
    bool inRing = false;
    for (const ReplicaRecord& r : ring) inRing = inRing || (r.server == server && r.type != treestore::kReplicaSubordinate);
    if (!inRing) return DS_ERR_NO_SUCH_ENTRY;
    std::u16string name;
    if (int st = Entries(*store_).distinguishedName(server, &name)) return Missing(st);
    sync.partners.push_back(std::move(name));
    sync.answers = true;
  }
  pending_.push_back(std::move(sync));
  return DS_OK;
}

int DirServer::schemaEpoch(VerbCall& call, Reader& in, Writer&) {
  uint32_t zero, zero2;
  if (in.u32(&zero) || in.u32(&zero2) || !in.atEnd() || zero || zero2) return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, treeRoot_)) return rc;
  bool master = false;
  if (int st = holdsRootMaster(&master)) return st;
  if (!master) return TREE_ERR_NOT_MASTER;
  PendingSync sync;
  if (int st = schemaPartners(*store_, &sync.partners)) return st;
  if (int st = VetoLocalChange(*this, *store_, DDS_CHANGE_SCHEMA, 0)) return st;
  if (int st = restamp(kPartitionSchema, true)) return st;
  sync.verb = kSchemaEpoch;
  sync.partition = kPartitionSchema;
  pending_.push_back(std::move(sync));
  return DS_OK;
}

int DirServer::console(VerbCall& call, Reader& in, Writer&) {
  uint32_t zero, function, flags, bytes, a, b;
  if (in.u32(&zero) || in.u32(&function) || in.u32(&flags) || in.u32(&bytes) || in.u32(&a) ||
      in.u32(&b) || !in.atEnd())
    return DS_ERR_INVALID;
  if (zero || bytes != 8 || function != TREE_CONSOLE_SERVER_STATES) return DS_ERR_INVALID;
  if ((a != kStateDown && a != kStateUp) || b != 0) return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, treeRoot_)) return rc;
  Store& store = *store_;
  uint32_t status = 0;
  if (int st = Schema(store).findByNickname(kNicknameStatus, &status)) return Missing(st);
  EntryRecord self;
  if (int st = Entries(store).get(self_, &self)) return Missing(st);
  std::vector<uint32_t> servers;
  {
    Query q(store, Scope{}, Filter::both(Filter::ofClass(self.classId),
                                         Filter::flagsAll(kEntryPresent)));
    if (int st = q.status()) return st;
    EntryRecord e;
    int st;
    for (st = q.first(&e); st == kOk; st = q.next(&e)) servers.push_back(e.id);
    if (st != kEndOfIteration) return st;
  }
  if (int st = VetoLocalChange(*this, store, DDS_CHANGE_VALUES, self_)) return st;
  if (int st = store.savepoint(); st < 0) return st;
  Values values(store);
  const uint8_t state[4] = {uint8_t(a), 0, 0, 0};
  for (uint32_t id : servers) {
    if (int st = values.overwrite(id, status, state, sizeof state)) {
      store.rollbackSavepoint();
      return st;
    }
  }
  return store.releaseSavepoint();
}

int DirServer::time(VerbCall&, Reader& in, Writer& out) {
  // Three single bytes: version 0, one item, the clock.
  uint8_t version, items, item;
  if (in.u8(&version) || in.u8(&items) || in.u8(&item) || !in.atEnd()) return DS_ERR_INVALID;
  if (version != 0 || items != 1 || item != 1) return DS_ERR_INVALID;
  int64_t ms = TreeClockNowMs();
  out.u32(now()).u32(uint32_t(((ms % 1000) + 1000) % 1000)).u32(timeWord_);
  return DS_OK;
}

}  // namespace dirclient
