#include "tree_change.h"

#include <algorithm>
#include <set>
#include <string>

#include "tree/agent.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/values.h"
#include "value_codec.h"

namespace treeagent {

using treestore::AttributeDef;
using treestore::ClassDef;
using treestore::CompleteEntry;
using treestore::EncodeString;
using treestore::Entries;
using treestore::EntryCursor;
using treestore::EntryRecord;
using treestore::EncodeU32;
using treestore::FoldName;
using treestore::kAttrRootReference;
using treestore::kEntryExists;
using treestore::kEntryPartitionRoot;
using treestore::kNicknameReplica;
using treestore::kNoSuchAttribute;
using treestore::kNoSuchEntry;
using treestore::kNoSuchValue;
using treestore::kOk;
using treestore::kPartitionExternal;
using treestore::kRuleNaming;
using treestore::kValuePresent;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::RdnValue;
using treestore::ReplicaRecord;
using treestore::Schema;
using treestore::SplitName;
using treestore::Store;
using treestore::TimeStamp;
using treestore::ValueRecord;
using treestore::Values;

namespace {

int TreeNamingAttr(Store& store, uint32_t* attr) {
  int st = Schema(store).findByName(false, u"T", attr);
  return st == kNoSuchEntry ? int(kNoSuchAttribute) : st;
}

// Writes the single value of `attr` on `entry`: the one it has keeps its
// creation stamp and gets the data with a new modification stamp.
int ReplaceValue(Store& store, uint32_t entry, uint32_t partition, uint32_t attr,
                 const std::vector<uint8_t>& data) {
  Values values(store);
  ValueRecord v;
  int st = values.firstOf(entry, attr, &v);
  if (st == kNoSuchAttribute) {
    v = ValueRecord{};
    v.entry = entry;
    v.attr = attr;
    v.data = data;
    return values.insert(&v);
  }
  if (st) return st;
  TimeStamp ts;
  if ((st = store.newTimeStamp(partition, &ts))) return st;
  if ((st = values.setData(v.id, data.data(), data.size()))) return st;
  return values.setMts(v.id, ts);
}

int PurgeValues(Store& store, uint32_t entry) {
  Values values(store);
  for (;;) {
    ValueRecord v;
    int st = values.first(entry, &v);
    if (st == kNoSuchAttribute) return kOk;
    if (st) return st;
    if ((st = values.purgeAttribute(entry, v.attr))) return st;
  }
}

// The agent reports its tree root by the pseudo server's root reference:
// after a move of the root it names the root found now.
int TakeRootReference(Store& store) {
  EntryRecord root, pseudo;
  if (int st = FindTreeRoot(store, &root)) return st;
  if (int st = Entries(store).get(store.pseudoServerId(), &pseudo)) return st;
  return ReplaceValue(store, pseudo.id, pseudo.partition, kAttrRootReference, EncodeU32(root.id));
}

}  // namespace

int FindTreeRoot(Store& store, EntryRecord* root) {
  uint32_t rootClass = 0;
  int st = Schema(store).findByName(true, u"Tree Root", &rootClass);
  if (st && st != kNoSuchEntry) return st;
  EntryCursor children(store, EntryCursor::Order::kChildren, store.topId());
  EntryRecord first;
  bool any = false;
  for (st = children.first(root); st == kOk; st = children.next(root)) {
    if (rootClass && root->classId == rootClass) return kOk;
    if (root->partition != kPartitionExternal) continue;
    if (!any) first = *root;
    any = true;
  }
  if (st != kNoSuchEntry) return st;
  if (!any) return DS_ERR_NO_SUCH_ENTRY;
  *root = first;
  return kOk;
}

bool ValidTreeName(std::u16string_view name) {
  // The agent holds the name in its local form, of at most
  // DDS_TREE_NAME_MAX bytes: a longer name could not be served.
  std::string local;
  if (name.empty() || treestore::Utf16ToUtf8(name, &local) != kOk ||
      local.size() > DDS_TREE_NAME_MAX)
    return false;
  for (char16_t c : name)
    if (c == u'.' || c == u'=' || c == u'\\' || c < 0x20) return false;
  return true;
}

int RenameTreeRoot(Store& store, uint32_t root, std::u16string_view name) {
  if (!ValidTreeName(name)) return DS_ERR_INVALID;
  EntryRecord top;
  if (int st = FindTreeRoot(store, &top)) return st;
  if (top.id != root) return DS_ERR_INVALID;
  uint32_t attr;
  if (int st = TreeNamingAttr(store, &attr)) return st;
  return Atomically(store, [&]() -> int {
    EntryRecord e = top;
    e.rdn = u"T=" + std::u16string(name);
    if (int st = store.newTimeStamp(e.partition, &e.mts)) return st;
    if (int st = Entries(store).update(e)) return st;
    if (int st = ReplaceValue(store, root, e.partition, attr, EncodeString(name))) return st;
    return CompleteEntry(store, root);
  });
}

uint32_t FreeReplicaNumber(const std::vector<ReplicaRecord>& ring) {
  std::set<uint32_t> used;
  for (const ReplicaRecord& r : ring) used.insert(r.number);
  uint32_t n = 1;
  while (used.count(n)) ++n;
  return n;
}

int RingValue(Store& store, uint32_t partition, uint32_t server, ValueRecord* value) {
  PartitionRecord p;
  if (int st = Partitions(store).get(partition, &p)) return st;
  uint32_t attr;
  int st = Schema(store).findByNickname(kNicknameReplica, &attr);
  if (st) return st == kNoSuchEntry ? int(kNoSuchAttribute) : st;
  Values values(store);
  ValueRecord v;
  bool found = false;
  for (st = values.firstOf(p.root, attr, &v); st == kOk; st = values.next(v, &v)) {
    ReplicaRecord r;
    if (DecodeReplica(v.data.data(), v.data.size(), &r) == kOk && r.server == server) {
      // A present value before a removed one.
      if (!found || (v.flags & kValuePresent)) *value = v;
      found = true;
      if (v.flags & kValuePresent) return kOk;
    }
  }
  if (st != kNoSuchValue && st != kNoSuchAttribute) return st;
  return found ? int(kOk) : int(kNoSuchValue);
}

int SetReplicaState(Store& store, uint32_t partition, uint32_t server, uint32_t state) {
  std::vector<ReplicaRecord> ring;
  if (int st = Partitions(store).replicas(partition, &ring)) return st;
  for (ReplicaRecord r : ring) {
    if (r.server != server) continue;
    if (r.state == state) return kOk;
    r.state = state;
    return Partitions(store).setReplica(r);
  }
  return kNoSuchEntry;
}

std::vector<uint8_t> EncodeReferral(
    const std::vector<std::pair<uint32_t, std::string>>& addresses) {
  std::vector<uint8_t> out;
  auto word = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  word(uint32_t(addresses.size()));
  for (const auto& [type, data] : addresses) {
    while (out.size() % 4) out.push_back(0);
    word(type);
    word(uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

int DomainName(Store& store, std::u16string_view value, uint32_t* classId, std::u16string* rdn,
               uint32_t* namingAttr) {
  Schema schema(store);
  int st = schema.findByNickname(kNicknameDomain, classId);
  if (st) return st == kNoSuchEntry ? int(DS_ERR_NO_SUCH_ENTRY) : st;
  ClassDef cls;
  if ((st = schema.readClass(*classId, &cls))) return st;
  if (cls.rules[kRuleNaming].empty()) return DS_ERR_NO_SUCH_ENTRY;
  AttributeDef naming;
  if ((st = schema.readAttribute(cls.rules[kRuleNaming].front(), &naming))) return st;
  *namingAttr = naming.id;
  *rdn = naming.name + u"=" + std::u16string(value);
  return kOk;
}

int JoinLocalTree(Store& store, const JoinArgs& a) {
  if (!ValidTreeName(a.tree) || a.targetServer.empty() || a.number == 0 ||
      a.targetNumber == 0 || a.number == a.targetNumber)
    return DS_ERR_INVALID;
  EntryRecord root;
  if (int st = FindTreeRoot(store, &root)) return st;
  Entries entries(store);
  EntryRecord rootMost;
  if (int st = entries.get(a.rootMost, &rootMost)) return st;
  if (rootMost.parent != root.id || !(rootMost.flags & kEntryPartitionRoot))
    return DS_ERR_INVALID;
  PartitionRecord p;
  if (int st = Partitions(store).byRoot(root.id, &p)) return st;
  uint32_t replicaAttr, keyAttr = 0;
  Schema schema(store);
  if (int st = schema.findByNickname(kNicknameReplica, &replicaAttr)) return st;
  int st = schema.findByNickname(kNicknameKey, &keyAttr);
  if (st == kNoSuchEntry && a.key.empty()) keyAttr = 0;
  else if (st) return st == kNoSuchEntry ? int(kNoSuchAttribute) : st;
  uint32_t self = store.localServer();
  if (!self) return DS_ERR_NO_SUCH_ENTRY;
  // The joined tree's name is the target server's tree component.
  std::vector<std::u16string> parts;
  if ((st = SplitName(a.targetServer, &parts))) return st;
  if (parts.size() < 2 || FoldName(parts.back()) != FoldName(u"T=" + a.tree))
    return DS_ERR_INVALID;

  return Atomically(store, [&]() -> int {
    // The root: renamed, stamped as the joined tree's root, emptied.
    EntryRecord r = root;
    r.rdn = u"T=" + a.tree;
    r.cts = a.rootCts;
    r.mts = a.rootCts;
    if (int st = entries.update(r)) return st;
    if (int st = PurgeValues(store, root.id)) return st;
    // The target server, reached through the renamed root.
    uint32_t target = 0;
    if (int st = EntryOfWireName(store, a.targetServer, kCreateNames, &target)) return st;
    if (target == self) return DS_ERR_INVALID;
    if (keyAttr) {
      Values values(store);
      if (int st = values.purgeAttribute(target, keyAttr); st && st != kNoSuchAttribute)
        return st;
      ValueRecord key;
      key.entry = target;
      key.attr = keyAttr;
      key.flags = a.keyFlags & ~0x800u;
      key.flags |= kValuePresent;
      key.data = a.key;
      // Stamped as old as the root, as the target's ring value below: the
      // target's own copy wins at the first sync, its creation stamp with it.
      key.cts = key.mts = a.rootCts;
      if (int st = values.insert(&key)) return st;
    }
    // The ring: the target server's value stamped as old as the root, so the
    // target's own copy (its creation stamp too) wins at the first sync;
    // this server's value as the target stamped it.
    Values values(store);
    ReplicaRecord theirs{p.id, target, a.targetType, kReplicaStateOn, a.targetNumber,
                         a.targetRoot, a.targetReferral};
    ValueRecord tv;
    tv.entry = root.id;
    tv.attr = replicaAttr;
    tv.cts = tv.mts = a.rootCts;
    tv.data = EncodeReplica(theirs);
    if (int st = values.insert(&tv)) return st;
    ReplicaRecord mine{p.id, self, 1, kReplicaStateJoin, a.number, root.id, a.ownReferral};
    ValueRecord mv;
    mv.entry = root.id;
    mv.attr = replicaAttr;
    mv.cts = mv.mts = a.ownCts;
    mv.data = EncodeReplica(mine);
    // The synchronisation vector went with the root's values: the first
    // sync sends everything.
    if (int st = values.insert(&mv)) return st;
    // Its class and naming values come again from its new creation stamp,
    // as the target's root has them.
    return CompleteEntry(store, root.id);
  });
}

int GraftLocalTree(Store& store, const GraftArgs& a) {
  Partitions partitions(store);
  PartitionRecord p;
  if (int st = partitions.get(a.partition, &p)) return st;
  EntryRecord root;
  if (int st = FindTreeRoot(store, &root)) return st;
  if (p.root != root.id) return DS_ERR_INVALID;
  Entries entries(store);
  EntryRecord parent, target;
  if (int st = entries.get(a.newParent, &parent)) return st;
  if (int st = entries.get(a.targetServer, &target)) return st;
  // The new parent lies outside the grafted tree.
  std::vector<uint32_t> up;
  if (int st = entries.ancestors(a.newParent, &up)) return st;
  if (a.newParent == root.id || std::find(up.begin(), up.end(), root.id) != up.end())
    return DS_ERR_INVALID;
  uint32_t domain, naming, treeAttr;
  std::u16string rdn;
  if (int st = DomainName(store, RdnValue(root.rdn), &domain, &rdn, &naming)) return st;
  if (int st = TreeNamingAttr(store, &treeAttr)) return st;
  std::vector<ReplicaRecord> ring;
  if (int st = partitions.replicas(a.partition, &ring)) return st;
  for (const ReplicaRecord& r : ring)
    if (r.server == a.targetServer) return kEntryExists;
  return Atomically(store, [&]() -> int {
    // The new parent is a container this server does not replicate: it is
    // held as such an entry is, an external reference of the reserved
    // class, not a bare name whose class a check would take for lost.
    if (parent.partition == kPartitionExternal && parent.classId == treestore::kNoClass) {
      parent.classId = treestore::kClassVirtualRoot;
      if (int st = entries.update(parent)) return st;
    }
    EntryRecord e = root;
    e.parent = a.newParent;
    e.rdn = rdn;
    e.classId = domain;
    if (int st = store.newTimeStamp(p.id, &e.mts)) return st;
    if (int st = entries.update(e)) return st;
    Values values(store);
    if (int st = values.purgeAttribute(root.id, treeAttr); st && st != kNoSuchAttribute)
      return st;
    // The tree's key goes with the tree root's class: the target tree's
    // root holds the key this server now signs with.
    for (const char16_t* keyName : {treestore::kTreeIdAttribute, treestore::kTreeSecretAttribute}) {
      uint32_t keyAttr = 0;
      int st = Schema(store).findByName(false, keyName, &keyAttr);
      if (st == kNoSuchEntry) continue;
      if (st) return st;
      if ((st = values.purgeAttribute(root.id, keyAttr)) && st != kNoSuchAttribute) return st;
    }
    ValueRecord name;
    name.entry = root.id;
    name.attr = naming;
    name.data = EncodeString(RdnValue(rdn));
    if (int st = values.insert(&name)) return st;
    ReplicaRecord sub{p.id, a.targetServer, kReplicaSubordinate, kReplicaStateNew,
                      FreeReplicaNumber(ring), a.reference, a.targetReferral};
    if (int st = partitions.setReplica(sub)) return st;
    if (int st = CompleteEntry(store, root.id)) return st;
    return TakeRootReference(store);
  });
}

}  // namespace treeagent
