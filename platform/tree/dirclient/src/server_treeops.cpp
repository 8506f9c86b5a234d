// Tree operations on a simulated server (tree/protocol.h verbs 70 and 89):
// the rename of its tree, a compatibility answer, the target's half of a
// join and of a graft, and the pending operations that the synchronisation
// rounds finish (dirclient/treeops.h).
//
// Each handler takes its whole request apart before it changes anything,
// and makes its changes in one savepoint: a refused request changes nothing.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/crypto.h>

#include "../../agent/tree_change.h"
#include "../../agent/value_codec.h"
#include "dirclient/treeops.h"
#include "registry.h"
#include "change_events.h"
#include "partition_ops.h"
#include "server.h"
#include "tree/agent.h"
#include "tree/clock.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace dirclient {

using treestore::AttributeDef;
using treestore::ClassDef;
using treestore::CompleteEntry;
using treestore::EncodeString;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::FoldName;
using treestore::JoinName;
using treestore::kEntryPartitionRoot;
using treestore::kEntryPresent;
using treestore::kFirstReplicaPartition;
using treestore::kIllegalName;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchClass;
using treestore::kNoSuchEntry;
using treestore::kNoSuchPartition;
using treestore::kOk;
using treestore::kRuleContainment;
using treestore::kRuleNaming;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::RdnValue;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::SplitName;
using treestore::TimeStamp;
using treestore::Utf16ToUtf8;
using treestore::Utf8ToUtf16;
using treestore::ValueRecord;
using treestore::Values;
using treeagent::DecodeWireReplica;
using treeagent::WireReplica;

namespace {

constexpr uint32_t kTreeOperationVersion = 1;

WTimeStamp Wire(const TimeStamp& t) { return WTimeStamp{t.seconds, t.replica, t.event}; }
TimeStamp FromWire(const WTimeStamp& t) {
  TimeStamp s;
  s.seconds = t.seconds;
  s.replica = t.replicaNumber;
  s.event = t.event;
  return s;
}

// A Replica value in its wire form (agent/value_codec.h), naming a server.
int ParseReplica(const std::string& data, WireReplica* r) {
  if (DecodeWireReplica(reinterpret_cast<const uint8_t*>(data.data()), data.size(), r) ||
      r->server.empty())
    return DS_ERR_INVALID;
  return DS_OK;
}

// The name with its last (tree) component replaced by `treeRdn`.
int IntoTree(const std::u16string& name, const std::u16string& treeRdn, std::u16string* out,
             std::u16string* fromTree) {
  std::vector<std::u16string> parts;
  if (SplitName(name, &parts) || parts.size() < 2) return DS_ERR_INVALID;
  if (fromTree) *fromTree = FoldName(parts.back());
  parts.back() = treeRdn;
  *out = JoinName(parts);
  return DS_OK;
}

// The class an entry of this relative name gets below `parentClass`: one
// named by the name's type that the parent may hold, else the class of
// nickname 144.
int ClassFor(treestore::Store& store, const std::u16string& rdn, uint32_t parentClass,
             uint32_t* out) {
  size_t eq = rdn.find(u'=');
  if (eq == std::u16string::npos || eq == 0 || eq + 1 == rdn.size()) return DS_ERR_INVALID;
  std::u16string type = rdn.substr(0, eq);
  Schema schema(store);
  std::vector<uint32_t> classes;
  if (int st = schema.list(true, &classes)) return st;
  for (uint32_t id : classes) {
    ClassDef c;
    if (schema.readClass(id, &c)) continue;
    const auto& contain = c.rules[kRuleContainment];
    if (std::find(contain.begin(), contain.end(), parentClass) == contain.end()) continue;
    for (uint32_t attr : c.rules[kRuleNaming]) {
      AttributeDef a;
      if (schema.readAttribute(attr, &a) == kOk && FoldName(a.name) == FoldName(type)) {
        *out = id;
        return DS_OK;
      }
    }
  }
  int st = schema.findByNickname(144, out);
  return st == kNoSuchEntry ? int(kNoSuchClass) : st;
}

// The key value (nickname 90) of an entry in wire form, empty when none.
int KeyOf(treestore::Store& store, uint32_t entry, std::vector<uint8_t>* wire, TimeStamp* cts) {
  wire->clear();
  *cts = TimeStamp{};
  uint32_t attr;
  if (Schema(store).findByNickname(treeagent::kNicknameKey, &attr)) return DS_OK;
  ValueRecord v;
  int st = Values(store).firstOf(entry, attr, &v);
  if (st == kNoSuchAttribute) return DS_OK;
  if (st) return st;
  *cts = v.cts;
  return treeagent::EncodeValue(store, attr, v.data.data(), v.data.size(), wire);
}

// Stores a key value in wire form on `entry` (replacing the one it has).
int StoreKey(treestore::Store& store, uint32_t entry, const std::string& wire,
             const TimeStamp& cts) {
  uint32_t attr;
  int st = Schema(store).findByNickname(treeagent::kNicknameKey, &attr);
  if (st == kNoSuchEntry) return wire.empty() ? DS_OK : int(kNoSuchAttribute);
  if (st) return st;
  if (wire.empty()) return DS_OK;
  ValueRecord v;
  v.entry = entry;
  v.attr = attr;
  v.cts = cts;
  if ((st = treeagent::DecodeValue(store, attr, reinterpret_cast<const uint8_t*>(wire.data()),
                                   wire.size(), 0, &v.data)))
    return st;
  Values values(store);
  if ((st = values.purgeAttribute(entry, attr)) && st != kNoSuchAttribute) return st;
  return values.insert(&v);
}

// ---- pending operations ----------------------------------------------------

struct PendingOp {
  uint32_t function = 0;
  int32_t target = -1;
  std::vector<uint32_t> partitions;  // the target's partitions it touches
  uint32_t turnOn = 0;               // the target's partition whose value turns on
  std::u16string onServer;           // the server whose ring value turns on
  std::u16string source;             // the joining or grafting server (its name after)
  bool sourceDone = false;
  // Taken up from the target's store at its open: the other half is done
  // once the grafting server is known by its name after the graft.
  bool resumed = false;
  // Begun (or taken up) at this time of the process's clock; ended by the
  // rounds when no half of the other server follows in time.
  int64_t startedMs = 0;
  // The other server is doing its half: neither an abort nor the time
  // limit ends the operation meanwhile.
  bool claimed = false;
};

bool SourceDone(const PendingOp& op) {
  return op.sourceDone || (op.resumed && FindServerByName(op.source) >= 0);
}

struct Pending {
  std::mutex mu;
  std::deque<PendingOp> ops;
};
Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

bool Busy(int32_t server, uint32_t partition) {
  Pending& p = pending();
  std::lock_guard<std::mutex> g(p.mu);
  for (const PendingOp& op : p.ops)
    if (op.target == server &&
        std::find(op.partitions.begin(), op.partitions.end(), partition) != op.partitions.end())
      return true;
  return false;
}

void Begin(PendingOp op) {
  op.startedMs = TreeClockNowMs();
  Pending& p = pending();
  std::lock_guard<std::mutex> g(p.mu);
  p.ops.push_back(std::move(op));
}

// Removes the entry and every entry below it.
int PurgeSubtree(Entries& entries, uint32_t id) {
  EntryRecord child;
  int st;
  while ((st = entries.firstChild(id, &child)) == kOk)
    if (int rc = PurgeSubtree(entries, child.id)) return rc;
  if (st != kNoSuchEntry) return st;
  return entries.purge(id);
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  return FoldName(a) == FoldName(b);
}

}  // namespace

int DirServer::readIdentity(uint32_t* root, std::u16string* tree, std::u16string* name) {
  EntryRecord r;
  if (int st = treeagent::FindTreeRoot(*store_, &r)) return st;
  *root = r.id;
  *tree = std::u16string(RdnValue(r.rdn));
  return fullName(self_, name);
}

int DirServer::reloadIdentity() {
  uint32_t root = 0;
  std::u16string tree, name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<treeagent::LocalStoreUse> use;
    int st = DS_OK;
    store_ = heldStore(&use, &st);
    if (!store_) return st ? st : DS_ERR_DATABASE_CLOSED;
    st = readIdentity(&root, &tree, &name);
    if (st == DS_OK) st = readKey(*store_, root);
    store_ = nullptr;
    if (st) return st;
  }
  return takeIdentity(root, tree, name);
}

int DirServer::takeIdentity(uint32_t root, const std::u16string& tree,
                            const std::u16string& name) {
  {
    std::lock_guard<std::mutex> g(idMu_);
    treeRoot_ = root;
    tree_ = tree;
    name_ = name;
  }
  if (bound_) {
    // The local agent must serve the same tree: its refusal is the caller's.
    std::string local;
    if (Utf16ToUtf8(tree, &local) != kOk) return DS_ERR_INVALID;
    if (int rc = TreeAgentSetTreeName(local.c_str())) return rc;
  }
  return DS_OK;
}

int DirServer::treeOperation(VerbCall& call, Reader& in, Writer& out) {
  uint32_t version, function;
  if (in.u32(&version) || in.u32(&function)) return DS_ERR_INVALID;
  if (version != kTreeOperationVersion) return TREE_ERR_BAD_API;
  switch (function) {
    case TREE_MERGE_CHECK: return mergeCheck(in, out);
    case TREE_MERGE_JOIN: return join(call, in, out);
    case TREE_MERGE_GRAFT: return graft(call, in, out);
    default: return DS_ERR_INVALID;
  }
}

int DirServer::mergeCheck(Reader& in, Writer& out) {
  std::u16string asker;
  std::string referral;
  uint32_t version, tool;
  if (in.text(&asker) || in.align() || in.u32(&version) || in.referral(&referral) ||
      in.align() || in.u32(&tool) || !in.atEnd())
    return DS_ERR_INVALID;
  PartitionRecord p;
  if (int st = Partitions(*store_).byRoot(treeRoot_, &p))
    return st == kNoSuchPartition ? int(DS_ERR_NO_SUCH_ENTRY) : st;
  if (Busy(handle_, p.id)) return DS_ERR_BUSY;
  uint32_t result =
      version < TREE_MERGE_MIN_VERSION || tool < TREE_MERGE_MIN_TOOL ? uint32_t(TREE_ERR_BAD_API) : 0u;
  out.u32(TREE_MERGE_CHECK).u32(result);
  return DS_OK;
}

int DirServer::join(VerbCall& call, Reader& in, Writer& out) {
  struct Subref {
    uint32_t parent = 0;
    std::u16string rdn;
    std::string value;
    WTimeStamp cts{};
  };
  std::vector<Subref> subrefs;
  std::u16string serverName;
  std::string key, rootValue;
  int servers = 0, roots = 0;
  // The function word was the first record's kind.
  for (uint32_t kind = TREE_JOIN_SUBREF; kind != TREE_JOIN_END;) {
    if (kind == TREE_JOIN_SUBREF) {
      Subref s;
      if (in.u32(&s.parent) || in.text(&s.rdn) || in.align() || in.data(&s.value) || in.align() ||
          in.stamp(&s.cts))
        return DS_ERR_INVALID;
      subrefs.push_back(std::move(s));
    } else if (kind == TREE_JOIN_SERVER) {
      if (in.text(&serverName) || in.align() || in.data(&key) || in.align())
        return DS_ERR_INVALID;
      ++servers;
    } else if (kind == TREE_JOIN_ROOT_REPLICA) {
      if (in.data(&rootValue) || in.align()) return DS_ERR_INVALID;
      ++roots;
    } else {
      return DS_ERR_INVALID;
    }
    if (in.u32(&kind)) return DS_ERR_INVALID;
  }
  if (!in.atEnd() || servers != 1 || roots != 1) return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, treeRoot_)) return rc;

  // The values, and the names they give, in this tree.
  EntryRecord root;
  if (int st = Entries(*store_).get(treeRoot_, &root)) return st;
  std::u16string fromTree;
  std::vector<WireReplica> values(subrefs.size());
  for (size_t i = 0; i < subrefs.size(); ++i) {
    if (subrefs[i].parent != treeRoot_) return DS_ERR_INVALID;
    if (ParseReplica(subrefs[i].value, &values[i])) return DS_ERR_INVALID;
  }
  WireReplica rootReplica;
  if (ParseReplica(rootValue, &rootReplica)) return DS_ERR_INVALID;
  std::u16string joiner, tree;
  if (IntoTree(rootReplica.server, root.rdn, &joiner, &fromTree)) return DS_ERR_INVALID;
  for (WireReplica& v : values) {
    if (IntoTree(v.server, root.rdn, &v.server, &tree) || tree != fromTree ||
        !SameName(v.server, joiner))
      return DS_ERR_INVALID;
  }
  if (fromTree == FoldName(root.rdn)) return DS_ERR_INVALID;
  Partitions partitions(*store_);
  PartitionRecord rootPartition;
  if (int st = partitions.byRoot(treeRoot_, &rootPartition)) return st;
  if (Busy(handle_, rootPartition.id)) return DS_ERR_BUSY;
  // The reply, its numbers filled in after the change: one that does not
  // fit is refused before anything changes.
  std::vector<uint8_t> ownKey;
  TimeStamp keyCts;
  if (int st = KeyOf(*store_, self_, &ownKey, &keyCts)) return st;
  out.u32(0).u32(0).u32(0).u32(0).stamp(Wire(root.cts)).align();
  const size_t t2At = out.size();
  out.stamp(WTimeStamp{}).align().data(ownKey.data(), ownKey.size());
  if (out.size() > call.maxReply) {
    call.needed = uint32_t(out.size());
    return DS_ERR_BUFFER_TOO_SMALL;
  }

  uint32_t joinerId = 0, number = 0, ownType = 0, ownNumber = 0;
  TimeStamp joinerCts;
  std::vector<uint32_t> made;
  if (int st = VetoLocalChange(*this, *store_, DDS_CHANGE_PARTITION, treeRoot_)) return st;
  int st = Atomically(*store_, [&]() -> int {
    Entries entries(*store_);
    for (size_t i = 0; i < subrefs.size(); ++i) {
      const Subref& s = subrefs[i];
      EntryRecord clash;
      int found = entries.findChild(treeRoot_, s.rdn, &clash);
      // A name kept only as an external reference (the names a value of an
      // ended join still holds) becomes the reference's root.
      const bool external = found == kOk && clash.partition == treestore::kPartitionExternal;
      if (found == kOk && !external) return TREE_ERR_ENTRY_EXISTS;
      if (found != kOk && found != kNoSuchEntry) return found;
      PartitionRecord p;
      p.type = treeagent::kReplicaSubordinate;
      if (int st = partitions.insert(&p)) return st;
      EntryRecord e = external ? clash : EntryRecord{};
      if (int st = ClassFor(*store_, s.rdn, root.classId, &e.classId)) return st;
      e.rdn = s.rdn;
      e.partition = p.id;
      e.flags = kEntryPresent | kEntryPartitionRoot;
      e.cts = e.mts = FromWire(s.cts);
      if (int st = external ? entries.update(e) : entries.insertChild(treeRoot_, &e)) return st;
      p.root = e.id;
      if (int st = partitions.update(p)) return st;
      if (int st = CompleteEntry(*store_, e.id)) return st;
      const WireReplica& v = values[i];
      uint32_t server;
      if (int st = treeagent::EntryOfWireName(*store_, v.server, treeagent::kCreateNames, &server))
        return st;
      // The joining server's value stays new until the join ends: with its
      // root value it is what a restart finds of the join.
      ReplicaRecord theirs{p.id, server, v.typeWord & 0xFFFF, treeagent::kReplicaStateNew,
                           v.number, v.remote,
                           std::vector<uint8_t>(v.referral.begin(), v.referral.end())};
      if (int st = partitions.setReplica(theirs)) return st;
      ReplicaRecord mine{p.id, self_, treeagent::kReplicaSubordinate, treeagent::kReplicaStateOn,
                         treeagent::FreeReplicaNumber({theirs}), e.id,
                         treeagent::EncodeReferral(ServerAddresses(handle_))};
      if (int st = partitions.setReplica(mine)) return st;
      made.push_back(p.id);
    }
    if (int st = entries.resolve(joiner, &joinerId)) return st;
    if (joinerId == self_) return DS_ERR_INVALID;
    // The joining server's key, stamped as old as the root of the partition
    // holding its object (the first reference): its own copy wins wherever
    // the two meet, its creation stamp with it.
    if (int st = StoreKey(*store_, joinerId, key, FromWire(subrefs.front().cts))) return st;
    std::vector<ReplicaRecord> ring;
    if (int st = partitions.replicas(rootPartition.id, &ring)) return st;
    for (const ReplicaRecord& r : ring) {
      if (r.server == joinerId) return TREE_ERR_ENTRY_EXISTS;
      if (r.server == self_) {
        ownType = r.type;
        ownNumber = r.number;
      }
    }
    if (!ownNumber) return DS_ERR_NO_SUCH_ENTRY;  // this server holds no replica of its root
    number = treeagent::FreeReplicaNumber(ring);
    // In the join's state until the round: with this server's stamp it tells
    // every store holding the ring that the join is this server's.
    ReplicaRecord joined{rootPartition.id, joinerId, rootReplica.typeWord & 0xFFFF,
                         treeagent::kReplicaStateJoin, number, rootReplica.remote,
                         std::vector<uint8_t>(rootReplica.referral.begin(),
                                              rootReplica.referral.end())};
    if (int st = partitions.setReplica(joined)) return st;
    ValueRecord v;
    if (int st = treeagent::RingValue(*store_, rootPartition.id, joinerId, &v)) return st;
    joinerCts = v.cts;
    return DS_OK;
  });
  if (st) return st;
  PendingOp op;
  op.function = TREE_MERGE_JOIN;
  op.target = handle_;
  op.partitions = made;
  op.partitions.push_back(rootPartition.id);
  op.turnOn = rootPartition.id;
  op.onServer = joiner;
  op.source = joiner;
  Begin(std::move(op));
  out.patch(4, number);
  out.patch(8, ownType);
  out.patch(12, ownNumber);
  out.patch(t2At, joinerCts.seconds);
  out.patch(t2At + 4, uint32_t(joinerCts.replica) | uint32_t(joinerCts.event) << 16);
  return DS_OK;
}

int DirServer::graft(VerbCall& call, Reader& in, Writer& out) {
  uint32_t container, end;
  std::u16string rootName, serverName;
  std::string replica, key;
  WTimeStamp replicaCts{}, keyCts{};
  if (in.u32(&container) || in.text(&rootName) || in.align() || in.data(&replica) || in.align() ||
      in.stamp(&replicaCts) || in.align() || in.text(&serverName) || in.align() ||
      in.data(&key) || in.align() || in.stamp(&keyCts) || in.u32(&end) || !in.atEnd() ||
      end != TREE_GRAFT_END)
    return DS_ERR_INVALID;
  if (int rc = mayChange(*call.conn, treeRoot_)) return rc;
  WireReplica value;
  if (ParseReplica(replica, &value)) return DS_ERR_INVALID;
  std::vector<std::u16string> parts;
  if (SplitName(rootName, &parts) || parts.size() < 2) return DS_ERR_INVALID;
  std::u16string rdn = parts.front();
  parts.erase(parts.begin());
  std::u16string parentName = JoinName(parts);

  Entries entries(*store_);
  EntryRecord parent;
  if (int st = entries.get(container, &parent))
    return st == kNoSuchEntry ? int(DS_ERR_NO_SUCH_ENTRY) : st;
  std::u16string containerName;
  if (int st = fullName(container, &containerName)) return st;
  if (!SameName(containerName, parentName) || !(parent.flags & kEntryPresent))
    return DS_ERR_INVALID;
  // The container's data is held here: its partition's ring has a value of
  // this server that is no subordinate reference.
  Partitions partitions(*store_);
  ReplicaRecord held;
  if (parent.partition < kFirstReplicaPartition ||
      partitions.localReplica(parent.partition, &held) != kOk ||
      held.type == treeagent::kReplicaSubordinate)
    return DS_ERR_INVALID;
  if (Busy(handle_, parent.partition)) return DS_ERR_BUSY;
  uint32_t domain, naming;
  std::u16string domainRdn;
  size_t eq = rdn.find(u'=');
  if (eq == std::u16string::npos) return DS_ERR_INVALID;
  if (int st = treeagent::DomainName(*store_, std::u16string_view(rdn).substr(eq + 1), &domain,
                                     &domainRdn, &naming))
    return st;
  if (FoldName(domainRdn) != FoldName(rdn)) return DS_ERR_INVALID;

  std::vector<uint8_t> ownKey;
  TimeStamp ownKeyCts;
  if (int st = KeyOf(*store_, self_, &ownKey, &ownKeyCts)) return st;
  out.u32(0).u32(0).u32(0).text(name_).align();
  out.data(ownKey.data(), ownKey.size()).align().stamp(Wire(ownKeyCts));
  out.text(containerName).align();
  if (out.size() > call.maxReply) {
    call.needed = uint32_t(out.size());
    return DS_ERR_BUFFER_TOO_SMALL;
  }

  uint32_t subNumber = 0, newRoot = 0, newPartition = 0;
  if (int st = VetoLocalChange(*this, *store_, DDS_CHANGE_PARTITION, container)) return st;
  int st = Atomically(*store_, [&]() -> int {
    EntryRecord clash;
    int found = entries.findChild(container, rdn, &clash);
    if (found == kOk) return TREE_ERR_ENTRY_EXISTS;
    if (found != kNoSuchEntry) return found;
    PartitionRecord p;
    p.type = treeagent::kReplicaSubordinate;
    p.state = treeagent::kReplicaStateNew;
    if (int st = partitions.insert(&p)) return st;
    EntryRecord e;
    e.classId = domain;
    e.rdn = rdn;
    e.partition = p.id;
    e.flags = kEntryPresent | kEntryPartitionRoot;
    if (int st = entries.insertChild(container, &e)) return st;
    p.root = newRoot = e.id;
    newPartition = p.id;
    if (int st = partitions.update(p)) return st;
    ValueRecord name;
    name.entry = e.id;
    name.attr = naming;
    name.data = EncodeString(std::u16string_view(rdn).substr(eq + 1));
    if (int st = Values(*store_).insert(&name)) return st;
    if (int st = CompleteEntry(*store_, e.id)) return st;
    uint32_t server;
    if (int st = treeagent::EntryOfWireName(*store_, value.server, treeagent::kCreateNames, &server))
      return st;
    if (server == self_) return DS_ERR_INVALID;
    uint32_t grafter;
    if (int st = treeagent::EntryOfWireName(*store_, serverName, treeagent::kCreateNames, &grafter))
      return st;
    if (grafter != server) return DS_ERR_INVALID;
    ReplicaRecord theirs{p.id, server, value.typeWord & 0xFFFF, value.typeWord >> 16, value.number,
                         value.remote,
                         std::vector<uint8_t>(value.referral.begin(), value.referral.end())};
    if (int st = partitions.setReplica(theirs)) return st;
    subNumber = treeagent::FreeReplicaNumber({theirs});
    ReplicaRecord mine{p.id, self_, treeagent::kReplicaSubordinate, treeagent::kReplicaStateNew,
                       subNumber, e.id, treeagent::EncodeReferral(ServerAddresses(handle_))};
    if (int st = partitions.setReplica(mine)) return st;
    return StoreKey(*store_, server, key, FromWire(keyCts));
  });
  if (st) return st;
  PendingOp op;
  op.function = TREE_MERGE_GRAFT;
  op.target = handle_;
  op.partitions = {parent.partition, newPartition};
  op.turnOn = newPartition;
  op.onServer = name_;
  op.source = serverName;
  Begin(std::move(op));
  out.patch(4, subNumber);
  out.patch(8, newRoot);
  return DS_OK;
}

int DirServer::treeName(VerbCall& call, Reader& in, Writer&) {
  uint32_t form, kind;
  if (in.u32(&form) || in.u32(&kind)) return DS_ERR_INVALID;
  std::u16string name;
  std::string referral;
  std::shared_ptr<DirServer> holder;
  if (form == 2) {
    if (kind != 2 || in.referral(&referral) || !in.atEnd()) return DS_ERR_INVALID;
  } else if (form <= 1) {
    std::string local;
    if (kind != 0 || in.data(&local) || !in.atEnd() || local.empty() || local.back() != '\0')
      return DS_ERR_INVALID;
    local.pop_back();
    if (local.find('\0') != std::string::npos || Utf8ToUtf16(local, &name)) return DS_ERR_INVALID;
  } else {
    return TREE_ERR_BAD_API;
  }
  if (int rc = mayChange(*call.conn, treeRoot_)) return rc;
  if ((form == 2 && version_ < TREE_RENAME_REFERRAL_VERSION) ||
      (form == 1 && version_ < TREE_RENAME_LOCAL_NAME_VERSION))
    return TREE_ERR_BAD_API;
  if (form == 2) {
    int32_t at = ServerForReferral(referral.data());
    holder = at >= 0 ? FindServer(at) : nullptr;
    if (!holder || !holder->online()) return TREE_ERR_UNREACHABLE;
    name = holder.get() == this ? tree_ : holder->treeName();
  }
  return renameTree(name, holder.get());
}

int DirServer::renameTree(const std::u16string& name, const DirServer* holder) {
  if (!treeagent::ValidTreeName(name)) return DS_ERR_INVALID;
  if (int st = otherTreeHolds(name, holder)) return st;
  if (int st = VetoLocalChange(*this, *store_, DDS_CHANGE_TREE_RENAME, treeRoot_)) return st;
  if (int st = treeagent::RenameTreeRoot(*store_, treeRoot_, name)) return st;
  std::u16string tree, full;
  uint32_t root;
  if (int st = readIdentity(&root, &tree, &full)) return st;
  // The tree it serves changed: its key is learned again.
  if (int st = readKey(*store_, root)) return st;
  return takeIdentity(root, tree, full);
}

bool DirServer::isServerOfThisTree(const DirServer& other, const std::u16string& rootRdn) {
  std::u16string here;
  uint32_t id = 0;
  if (IntoTree(other.name(), rootRdn, &here, nullptr) != DS_OK ||
      Entries(*store_).resolve(here, &id) != kOk)
    return false;
  Partitions partitions(*store_);
  PartitionRecord p;
  for (int st = partitions.next(0, &p); st == kOk; st = partitions.next(p.id, &p)) {
    std::vector<ReplicaRecord> ring;
    if (partitions.replicas(p.id, &ring) != kOk) continue;
    if (std::any_of(ring.begin(), ring.end(),
                    [id](const ReplicaRecord& r) { return r.server == id; }))
      return true;
  }
  return false;
}

int DirServer::otherTreeHolds(const std::u16string& name, const DirServer* holder) {
  if (SameName(name, tree_)) return DS_OK;
  EntryRecord root;
  PartitionRecord p;
  std::vector<ReplicaRecord> ring;
  if (int st = Entries(*store_).get(treeRoot_, &root)) return st;
  if (holder && holder != this && isServerOfThisTree(*holder, root.rdn)) return DS_OK;
  if (int st = Partitions(*store_).byRoot(treeRoot_, &p))
    return st == kNoSuchPartition ? int(DS_ERR_NO_SUCH_ENTRY) : st;
  if (int st = Partitions(*store_).replicas(p.id, &ring); st && st != kNoSuchAttribute) return st;
  for (int32_t handle : OnlineServers()) {
    std::shared_ptr<DirServer> other = handle == handle_ ? nullptr : FindServer(handle);
    if (!other || !SameName(other->treeName(), name)) continue;
    // A server of this tree that took the name first is one of its ring,
    // under the name it has here.
    std::u16string here;
    uint32_t id = 0;
    bool ours = IntoTree(other->name(), root.rdn, &here, nullptr) == DS_OK &&
                Entries(*store_).resolve(here, &id) == kOk &&
                std::any_of(ring.begin(), ring.end(),
                            [id](const ReplicaRecord& r) { return r.server == id; });
    if (!ours) return TREE_ERR_ENTRY_EXISTS;
  }
  return DS_OK;
}

int DirServer::turnOn(const std::u16string& server, const std::vector<uint32_t>& only) {
  treeagent::LocalWriteHold write(bound_);
  if (write.status()) return write.status();
  std::lock_guard<std::mutex> lock(mu_);
  if (!online_) return TREE_ERR_UNREACHABLE;
  std::optional<treeagent::LocalStoreUse> use;
  int st = DS_OK;
  treestore::Store* store = heldStore(&use, &st);
  if (!store) return st ? st : DS_ERR_DATABASE_CLOSED;
  uint32_t id;
  if ((st = Entries(*store).resolve(server, &id)))
    return st == kIllegalName ? int(DS_ERR_NO_SUCH_ENTRY) : st;
  return Atomically(*store, [&]() -> int {
    Partitions partitions(*store);
    PartitionRecord p;
    int walk;
    for (walk = partitions.next(kFirstReplicaPartition - 1, &p); walk == kOk;
         walk = partitions.next(p.id, &p)) {
      if (!only.empty() && std::find(only.begin(), only.end(), p.id) == only.end()) continue;
      std::vector<ReplicaRecord> ring;
      int rs = partitions.replicas(p.id, &ring);
      if (rs == kNoSuchAttribute || rs == kNoSuchEntry) continue;
      if (rs) return rs;
      for (const ReplicaRecord& r : ring) {
        if (r.server != id || (r.state != treeagent::kReplicaStateNew &&
                               r.state != treeagent::kReplicaStateJoin))
          continue;
        if (int st = treeagent::SetReplicaState(*store, p.id, id, treeagent::kReplicaStateOn))
          return st;
        if (id == self_ && p.state != treeagent::kReplicaStateOn) {
          p.state = treeagent::kReplicaStateOn;
          if (int st = partitions.update(p)) return st;
        }
      }
    }
    return walk == kNoSuchPartition ? int(DS_OK) : walk;
  });
}

namespace {

// The references below `root` that a pending join made for `joiner` (its
// values in them still new).
int JoinReferences(treestore::Store& s, uint32_t root, uint32_t joiner,
                   std::vector<uint32_t>* out) {
  out->clear();
  Partitions partitions(s);
  Entries entries(s);
  PartitionRecord p;
  int walk;
  for (walk = partitions.next(kFirstReplicaPartition - 1, &p); walk == kOk;
       walk = partitions.next(p.id, &p)) {
    if (p.type != treeagent::kReplicaSubordinate) continue;
    EntryRecord e;
    if (int st = entries.get(p.root, &e)) return st;
    if (e.parent != root) continue;
    std::vector<ReplicaRecord> ring;
    int rs = partitions.replicas(p.id, &ring);
    if (rs == kNoSuchAttribute) continue;
    if (rs) return rs;
    if (std::any_of(ring.begin(), ring.end(), [&](const ReplicaRecord& r) {
          return r.server == joiner && r.type != treeagent::kReplicaSubordinate &&
                 r.state == treeagent::kReplicaStateNew;
        }))
      out->push_back(p.id);
  }
  return walk == kNoSuchPartition ? int(DS_OK) : walk;
}

}  // namespace

int DirServer::resumeTreeOperations() {
  std::vector<PendingOp> found;
  const std::u16string self = name();
  int st = withStore(false, [&](treestore::Store& s) -> int {
    Partitions partitions(s);
    Entries entries(s);
    PartitionRecord p;
    // A join this server is the target of: a value of another server in its
    // root's ring in the join's state, made by this server (its creation
    // stamp carries this server's number in the ring), and the new values of
    // that server in references below the root, when it made any.
    std::vector<uint32_t> joined;
    PartitionRecord rootPartition;
    int rp = partitions.byRoot(treeRoot_, &rootPartition);
    if (rp && rp != kNoSuchPartition) return rp;
    std::vector<ReplicaRecord> rootRing;
    if (rp == kOk) {
      int rs = partitions.replicas(rootPartition.id, &rootRing);
      if (rs && rs != kNoSuchAttribute) return rs;
    }
    uint32_t ownNumber = 0;
    for (const ReplicaRecord& r : rootRing)
      if (r.server == self_) ownNumber = r.number;
    for (const ReplicaRecord& r : rootRing) {
      if (r.server == self_ || r.state != treeagent::kReplicaStateJoin) continue;
      ValueRecord made;
      if (int rs = treeagent::RingValue(s, rootPartition.id, r.server, &made)) return rs;
      if (made.cts.replica != ownNumber) continue;
      PendingOp op;
      if (int rs = JoinReferences(s, treeRoot_, r.server, &op.partitions)) return rs;
      joined.insert(joined.end(), op.partitions.begin(), op.partitions.end());
      op.function = TREE_MERGE_JOIN;
      op.target = handle_;
      op.partitions.push_back(rootPartition.id);
      op.turnOn = rootPartition.id;
      if (int rs = entries.distinguishedName(r.server, &op.onServer)) return rs;
      op.source = op.onServer;
      op.resumed = true;
      found.push_back(std::move(op));
    }
    int walk;
    for (walk = partitions.next(kFirstReplicaPartition - 1, &p); walk == kOk;
         walk = partitions.next(p.id, &p)) {
      if (p.type != treeagent::kReplicaSubordinate || p.state != treeagent::kReplicaStateNew ||
          std::find(joined.begin(), joined.end(), p.id) != joined.end())
        continue;
      std::vector<ReplicaRecord> ring;
      if (int rs = partitions.replicas(p.id, &ring)) return rs;
      bool mineNew = false;
      uint32_t grafter = 0;
      for (const ReplicaRecord& r : ring) {
        if (r.server == self_) mineNew = r.state == treeagent::kReplicaStateNew;
        else if (r.type != treeagent::kReplicaSubordinate) grafter = r.server;
      }
      if (!mineNew || !grafter) continue;
      EntryRecord root, container;
      if (int rs = entries.get(p.root, &root)) return rs;
      if (int rs = entries.get(root.parent, &container)) return rs;
      PendingOp op;
      op.function = TREE_MERGE_GRAFT;
      op.target = handle_;
      op.partitions = {container.partition, p.id};
      op.turnOn = p.id;
      op.onServer = self;
      if (int rs = entries.distinguishedName(grafter, &op.source)) return rs;
      op.resumed = true;
      found.push_back(std::move(op));
    }
    return walk == kNoSuchPartition ? int(DS_OK) : walk;
  });
  if (st == TREE_ERR_UNREACHABLE || st == DS_ERR_DATABASE_CLOSED) return DS_OK;
  if (st) return st;
  for (PendingOp& op : found) Begin(std::move(op));
  return DS_OK;
}

int DirServer::undoGraft(uint32_t partition) {
  return withStore(true, [&](treestore::Store& s) -> int {
    PartitionRecord p;
    if (int st = Partitions(s).get(partition, &p)) return st;
    if (int st = VetoLocalChange(*this, s, DDS_CHANGE_PARTITION, p.root)) return st;
    // The entry goes with its values (the ring among them) and the names
    // below it the graft made for the grafting server.
    return Atomically(s, [&]() -> int {
      Entries entries(s);
      if (int st = PurgeSubtree(entries, p.root)) return st;
      return Partitions(s).purge(partition);
    });
  });
}

int DirServer::undoJoin(uint32_t rootPartition, const std::vector<uint32_t>& partitions,
                        const std::u16string& joiner) {
  return withStore(true, [&](treestore::Store& s) -> int {
    if (int st = VetoLocalChange(*this, s, DDS_CHANGE_PARTITION, treeRoot_)) return st;
    // The references made for the joining server go with the names below
    // them (its own object among them), then its root value: removed, so
    // that syncs carry the removal to the root's other replicas, its server
    // kept by name as an external reference.
    return Atomically(s, [&]() -> int {
      Entries entries(s);
      Partitions parts(s);
      uint32_t joinerId = 0;
      int st = entries.resolve(joiner, &joinerId);
      if (st && st != kNoSuchEntry && st != kIllegalName) return st;
      for (uint32_t id : partitions) {
        if (id == rootPartition) continue;
        PartitionRecord p;
        if ((st = parts.get(id, &p))) return st;
        if ((st = PurgeSubtree(entries, p.root))) return st;
        if ((st = parts.purge(id))) return st;
      }
      if (!joinerId) return DS_OK;
      EntryRecord named;
      if ((st = entries.get(joinerId, &named)) == kNoSuchEntry) {
        ValueRecord v;
        treestore::ReplicaRecord r;
        uint32_t kept;
        if ((st = treeagent::RingValue(s, rootPartition, joinerId, &v)))
          return st == treestore::kNoSuchValue ? int(DS_OK) : st;
        if ((st = treestore::DecodeReplica(v.data.data(), v.data.size(), &r)) ||
            (st = treeagent::EntryOfWireName(s, joiner, treeagent::kCreateNames, &kept)))
          return st;
        r.server = joinerId = kept;
        std::vector<uint8_t> data = treestore::EncodeReplica(r);
        if ((st = Values(s).setData(v.id, data.data(), data.size()))) return st;
      } else if (st) {
        return st;
      }
      st = parts.removeReplica(rootPartition, joinerId);
      return st == kNoSuchEntry ? int(DS_OK) : st;
    });
  });
}

void ForgetTreeOperationsOf(int32_t server) {
  Pending& p = pending();
  std::lock_guard<std::mutex> g(p.mu);
  std::erase_if(p.ops, [server](const PendingOp& op) { return op.target == server; });
}

}  // namespace dirclient

namespace {
using dirclient::DirServer;
using dirclient::FindServer;
using dirclient::FindServerByName;
using dirclient::LocalServer;
using dirclient::Pending;
using dirclient::pending;
using dirclient::PendingOp;
using dirclient::SameName;
using dirclient::ServerAddresses;
using dirclient::TimeStamp;

// The server of a typed full name that a caller gives as 0-terminated
// UTF-16 units; -1 when none.
int32_t ServerNamed(const uint16_t* name) {
  std::u16string text;
  for (const uint16_t* p = name; *p; ++p) text.push_back(char16_t(*p));
  return FindServerByName(text);
}
}  // namespace

extern "C" int TreeServerReloadIdentity(int32_t server) {
  std::shared_ptr<DirServer> s = FindServer(server);
  if (!s) return DS_ERR_NO_SUCH_ENTRY;
  return s->reloadIdentity();
}

extern "C" int TreeNetworkServerReferral(const uint16_t* serverName, uint32_t size,
                                         uint32_t* needed, void* buffer) {
  if (!serverName || (size && !buffer)) return DS_ERR_BAD_ARGUMENT;
  int32_t handle = ServerNamed(serverName);
  if (handle < 0) return DS_ERR_NO_SUCH_ENTRY;
  std::vector<uint8_t> referral = treeagent::EncodeReferral(ServerAddresses(handle));
  if (needed) *needed = uint32_t(referral.size());
  if (referral.size() > size) return DS_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, referral.data(), referral.size());
  return DS_OK;
}

extern "C" int TreeNetworkTreeOperationDone(const uint16_t* targetServer) {
  if (!targetServer) return DS_ERR_BAD_ARGUMENT;
  int32_t handle = ServerNamed(targetServer);
  int32_t local = LocalServer();
  std::shared_ptr<DirServer> self = local >= 0 ? FindServer(local) : nullptr;
  if (handle < 0 || !self) return DS_ERR_NO_SUCH_ENTRY;
  std::u16string me = self->name();
  Pending& p = pending();
  std::lock_guard<std::mutex> g(p.mu);
  for (PendingOp& op : p.ops)
    if (op.target == handle && !op.sourceDone && SameName(op.source, me)) {
      op.sourceDone = true;
      return DS_OK;
    }
  return DS_ERR_NO_SUCH_ENTRY;
}

namespace {

// The target's half of an operation taken off the list undone.
int UndoOnTarget(const PendingOp& op) {
  std::shared_ptr<DirServer> target = FindServer(op.target);
  if (!target) return DS_ERR_NO_SUCH_ENTRY;
  if (op.function == TREE_MERGE_GRAFT) return target->undoGraft(op.turnOn);
  return target->undoJoin(op.turnOn, op.partitions, op.source);
}

}  // namespace

extern "C" int TreeNetworkTreeOperationClaim(const uint16_t* targetServer, uint32_t function,
                                             int claim) {
  if (!targetServer || (function != TREE_MERGE_JOIN && function != TREE_MERGE_GRAFT))
    return DS_ERR_BAD_ARGUMENT;
  int32_t handle = ServerNamed(targetServer);
  if (handle < 0) return DS_ERR_NO_SUCH_ENTRY;
  // The claim reaches the target as part of its verb 89 exchange: a hold
  // of that verb there holds it too.
  std::shared_ptr<DirServer> target = claim ? FindServer(handle) : nullptr;
  if (target) target->passHold(TREE_VERB_TREE_OPERATION);
  Pending& p = pending();
  std::lock_guard<std::mutex> g(p.mu);
  for (PendingOp& op : p.ops)
    if (op.target == handle && op.function == function && !SourceDone(op) &&
        op.claimed != (claim != 0)) {
      op.claimed = claim != 0;
      return DS_OK;
    }
  return DS_ERR_NO_SUCH_ENTRY;
}

extern "C" int TreeNetworkAdvanceTreeOperations(void) {
  std::vector<PendingOp> ready, expired;
  {
    Pending& p = pending();
    std::lock_guard<std::mutex> g(p.mu);
    const int64_t now = TreeClockNowMs();
    for (auto it = p.ops.begin(); it != p.ops.end();) {
      if (SourceDone(*it)) {
        ready.push_back(*it);
      } else if (!it->claimed &&
                 now - it->startedMs >= int64_t(TREE_PENDING_OPERATION_SECONDS) * 1000) {
        // No join or graft followed the target's half: it goes, and the
        // partitions are free again.
        expired.push_back(std::move(*it));
        it = p.ops.erase(it);
        continue;
      }
      ++it;
    }
  }
  int first = DS_OK;
  for (const PendingOp& op : expired) {
    int st = UndoOnTarget(op);
    if (st && !first) first = st;
  }
  for (const PendingOp& op : ready) {
    std::shared_ptr<DirServer> target = FindServer(op.target);
    int32_t sourceHandle = FindServerByName(op.source);
    std::shared_ptr<DirServer> source = sourceHandle >= 0 ? FindServer(sourceHandle) : nullptr;
    // A join's values turn on together: one left new would be taken for
    // the join at the next open.
    std::vector<uint32_t> on{op.turnOn};
    if (op.function == TREE_MERGE_JOIN) on = op.partitions;
    int st = target ? target->turnOn(op.onServer, on) : int(DS_ERR_NO_SUCH_ENTRY);
    if (st == DS_OK && source) st = source->turnOn(op.onServer, {});
    // The joined server's root is filled from its target first: until then
    // its ring names no other server of the tree, whose syncs it refuses.
    if (st == DS_OK && source && op.function == TREE_MERGE_JOIN)
      st = target->syncTo(op.turnOn, source.get(), op.onServer, 0, false);
    if (st) {
      if (!first) first = st;
      continue;
    }
    Pending& p = pending();
    std::lock_guard<std::mutex> g(p.mu);
    for (auto it = p.ops.begin(); it != p.ops.end(); ++it)
      if (it->target == op.target && it->turnOn == op.turnOn) {
        p.ops.erase(it);
        break;
      }
  }
  return first;
}

extern "C" int TreeNetworkAbortTreeOperation(int32_t server, uint32_t partition) {
  PendingOp op;
  {
    Pending& p = pending();
    std::lock_guard<std::mutex> g(p.mu);
    auto it = std::find_if(p.ops.begin(), p.ops.end(), [&](const PendingOp& o) {
      return o.target == server &&
             std::find(o.partitions.begin(), o.partitions.end(), partition) != o.partitions.end();
    });
    if (it == p.ops.end()) return DS_ERR_NO_SUCH_ENTRY;
    // An operation the other server has done its half of (or is doing) is
    // past undoing here: the grafted root stands under the container, the
    // joined server is of this tree; the next round ends it.
    if (SourceDone(*it) || it->claimed) return DS_ERR_NO_SUCH_ENTRY;
    op = std::move(*it);
    p.ops.erase(it);
  }
  return UndoOnTarget(op);
}
