#include "treestore/split.h"

#include <set>
#include <string>
#include <vector>

#include "db.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/values.h"

namespace treestore {

namespace {

constexpr int32_t kNicknamePublicKey = 90;
constexpr int32_t kNicknameServerClass = 130;

// The entries of `partition` at and below `top` (which must be in it),
// parents before children; roots of other partitions end a branch and are
// listed in *roots.
int Collect(Entries& entries, uint32_t top, uint32_t partition, std::vector<uint32_t>* members,
            std::vector<uint32_t>* roots) {
  members->push_back(top);
  for (size_t i = 0; i < members->size(); ++i) {
    EntryRecord child;
    int st = entries.firstChild((*members)[i], &child);
    for (; st == kOk; st = entries.nextSibling(child, &child)) {
      if (child.partition == partition && !(child.flags & kEntryPartitionRoot))
        members->push_back(child.id);
      else if (roots && (child.flags & kEntryPartitionRoot))
        roots->push_back(child.id);
    }
    if (st != kNoSuchEntry) return st;
  }
  return kOk;
}

int PurgeNickname(Store& store, uint32_t entry, int32_t nickname) {
  uint32_t attr = 0;
  int st = Schema(store).findByNickname(nickname, &attr);
  if (st == kNoSuchEntry) return kOk;
  if (st) return st;
  st = Values(store).purgeAttribute(entry, attr);
  return st == kNoSuchAttribute ? int(kOk) : st;
}

// What an external reference keeps besides its naming values' attribute:
// "Reference", "Obituary", "Status", "DS Revision", "Public Key", "GUID",
// "Replica".
constexpr int32_t kExternalKeeps[] = {148, 147, 104, 176, kNicknamePublicKey, 194,
                                      kNicknameReplica};
constexpr uint32_t kNamingValue = 0x1;
constexpr uint32_t kEntryBackLinked = 0x20;
// The replica number of stamps made on the server itself, whose external
// references keep the back-linked flag whatever their class.
constexpr uint16_t kLocalReplicaOfExternal = 0xFFFC;

// Every value of the entry, present or not.
int AllValues(Store& store, uint32_t id, std::vector<ValueRecord>* out) {
  Values values(store);
  ValueRecord v;
  int st = values.first(id, &v);
  while (st == kOk) {
    out->push_back(v);
    ValueRecord n;
    st = values.next(v, &n);
    if (st == kNoSuchValue) st = values.nextAttribute(v, &n);
    v = std::move(n);
  }
  return st == kNoSuchAttribute || st == kNoSuchValue ? int(kOk) : st;
}

// Whether a class is one whose external references lose the back-linked
// flag when they hold no naming value: an effective one.
int UnlinksUnnamed(Store& store, uint32_t classId, bool* unlinks) {
  *unlinks = false;
  ClassDef c;
  int st = Schema(store).readClass(classId, &c);
  if (st == kNoSuchEntry || st == kNoSuchClass || st == kInconsistent) return kOk;
  if (st) return st;
  *unlinks = (c.flags & kSfEffective) != 0;
  return kOk;
}

// Whether an external reference may keep its class: a present entry, with a
// naming value or a class that is not effective (an effective class without
// one loses the back-linked flag), and a server's key.
int KeepsClass(Store& store, const EntryRecord& e, bool* keep) {
  *keep = false;
  if (!(e.flags & kEntryPresent) || e.classId == kNoClass) return kOk;
  uint32_t publicKey = 0;
  int st = Schema(store).findByNickname(kNicknamePublicKey, &publicKey);
  if (st && st != kNoSuchEntry) return st;
  std::vector<ValueRecord> all;
  if (e.id && (st = AllValues(store, e.id, &all))) return st;
  bool named = false, key = false;
  for (const ValueRecord& v : all) {
    named = named || (v.flags & kNamingValue);
    key = key || (publicKey && v.attr == publicKey);
  }
  uint32_t server = 0;
  st = Schema(store).findByNickname(kNicknameServerClass, &server);
  if (st && st != kNoSuchEntry) return st;
  if (st == kOk && e.classId == server && !key) return kOk;
  bool unlinks = false;
  if (!named && (st = UnlinksUnnamed(store, e.classId, &unlinks))) return st;
  if (unlinks) return kOk;
  *keep = true;
  return kOk;
}

// The entry keeps its name, the values an external reference may hold
// (with `nameOnly` none) and, when it can, its class with the back-linked
// flag (else no class).
int Externalize(Store& store, uint32_t id, bool nameOnly = false) {
  Entries entries(store);
  EntryRecord e;
  if (int st = entries.get(id, &e)) return st;
  if (e.partition == kPartitionExternal) return kOk;
  if (e.partition < kFirstReplicaPartition && e.partition != kPartitionBindery)
    return kInvalidRequest;
  std::set<uint32_t> keep;
  for (int32_t nickname : kExternalKeeps) {
    if (nameOnly) break;
    uint32_t attr;
    int st = Schema(store).findByNickname(nickname, &attr);
    if (st == kNoSuchEntry) continue;
    if (st) return st;
    keep.insert(attr);
  }
  std::vector<ValueRecord> all;
  if (int st = AllValues(store, id, &all)) return st;
  for (const ValueRecord& v : all)
    if (!nameOnly && (v.flags & kNamingValue)) keep.insert(v.attr);
  Values values(store);
  for (const ValueRecord& v : all)
    if (!keep.count(v.attr))
      if (int st = values.purge(v.id)) return st;
  if (int st = SettleExternalReference(store, &e)) return st;
  return entries.update(e);
}

// The record of a replica partition; kInvalidRequest for a fixed one.
int ReplicaPartition(Store& store, uint32_t partition, PartitionRecord* p) {
  if (partition < kFirstReplicaPartition) return kInvalidRequest;
  return Partitions(store).get(partition, p);
}

// A subordinate reference's root (`nameOnly`) keeps its name only.
int Release(Store& store, uint32_t partition, bool nameOnly) {
  Partitions partitions(store);
  PartitionRecord p;
  if (int st = ReplicaPartition(store, partition, &p)) return st;
  Entries entries(store);
  std::vector<uint32_t> members, roots;
  if (int st = Collect(entries, p.root, partition, &members, &roots)) return st;
  // Below a released replica a subordinate reference names nothing held here.
  for (uint32_t root : roots) {
    PartitionRecord child;
    int st = partitions.byRoot(root, &child);
    if (st == kNoSuchPartition) continue;
    if (st) return st;
    if (child.type == treestore::kReplicaSubordinate && (st = Release(store, child.id, true))) return st;
  }
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (int st = Externalize(store, *it, nameOnly)) return st;
  return partitions.purge(partition);
}

}  // namespace

int SplitPartition(Store& store, uint32_t entry, uint32_t* partition,
                   const std::map<uint32_t, uint32_t>& remoteIds) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  Entries entries(store);
  EntryRecord e;
  if (int st = entries.get(entry, &e)) return st;
  if ((e.flags & kEntryPartitionRoot) || e.partition < kFirstReplicaPartition)
    return kInvalidRequest;
  Partitions partitions(store);
  PartitionRecord parent;
  if (int st = partitions.get(e.partition, &parent)) return st;
  std::vector<uint32_t> members;
  if (int st = Collect(entries, entry, e.partition, &members, nullptr)) return st;
  std::vector<ReplicaRecord> ring;
  int st = partitions.replicas(parent.id, &ring);
  if (st && st != kNoSuchAttribute) return st;
  // The new ring's values keep the stamps of the parent's: every holder
  // splits on its own, and their copies must be the same values, not each
  // holder's new ones that syncs would then carry as different values.
  std::vector<ValueRecord> copies;
  uint32_t attr = 0;
  if (!ring.empty()) {
    if ((st = Schema(store).findByNickname(kNicknameReplica, &attr))) return st;
    Values values(store);
    ValueRecord v;
    for (st = values.firstOf(parent.root, attr, &v); st == kOk; st = values.next(v, &v)) {
      ReplicaRecord r;
      if (!(v.flags & kValuePresent) || DecodeReplica(v.data.data(), v.data.size(), &r)) continue;
      auto known = remoteIds.find(r.server);
      r.remoteId = known == remoteIds.end() ? 0 : known->second;
      ValueRecord copy;
      copy.entry = entry;
      copy.attr = attr;
      copy.cts = v.cts;
      copy.mts = v.mts;
      copy.data = EncodeReplica(r);
      copies.push_back(std::move(copy));
    }
    if (st != kNoSuchAttribute && st != kNoSuchValue) return st;
  }
  PartitionRecord child = parent;
  child.id = 0;
  child.root = entry;
  // The store's own replica of the parent is its replica of the child.
  for (const ReplicaRecord& r : ring)
    if (r.server == store.localServer()) {
      child.type = r.type;
      child.state = r.state;
    }
  if ((st = partitions.insert(&child))) return st;
  for (uint32_t id : members) {
    EntryRecord m;
    if (int st = entries.get(id, &m)) return st;
    m.partition = child.id;
    if (id == entry) m.flags |= kEntryPartitionRoot;
    if (int st = entries.update(m)) return st;
  }
  for (ValueRecord& copy : copies)
    if ((st = Values(store).insert(&copy))) return st;
  if ((st = w.commit())) return st;
  *partition = child.id;
  return kOk;
}

int JoinPartition(Store& store, uint32_t partition) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  Partitions partitions(store);
  PartitionRecord p;
  if (int st = ReplicaPartition(store, partition, &p)) return st;
  Entries entries(store);
  EntryRecord root, parent;
  if (int st = entries.get(p.root, &root)) return st;
  if (root.parent == 0) return kInvalidRequest;
  if (int st = entries.get(root.parent, &parent)) return st;
  if (parent.partition < kFirstReplicaPartition) return kInvalidRequest;
  std::vector<uint32_t> members;
  if (int st = Collect(entries, p.root, partition, &members, nullptr)) return st;
  for (int32_t nickname : {kNicknameReplica, kNicknameSyncVector})
    if (int st = PurgeNickname(store, p.root, nickname)) return st;
  for (uint32_t id : members) {
    EntryRecord m;
    if (int st = entries.get(id, &m)) return st;
    m.partition = parent.partition;
    if (id == p.root) m.flags &= ~kEntryPartitionRoot;
    if (int st = entries.update(m)) return st;
  }
  if (int st = partitions.purge(partition)) return st;
  return w.commit();
}

int SettleExternalReference(Store& store, EntryRecord* e) {
  bool keepClass;
  if (int st = KeepsClass(store, *e, &keepClass)) return st;
  if (keepClass) {
    e->flags |= kEntryBackLinked;
  } else {
    e->classId = kNoClass;
    e->flags &= ~kEntryBackLinked;
  }
  e->partition = kPartitionExternal;
  e->flags &= ~kEntryPartitionRoot;
  // No stamp of the external references' partition lies before the entry's.
  return store.noteTimeStamp(kPartitionExternal, e->mts);
}

int FindExternalReferenceBreaks(Store& store, std::vector<std::string>* out) {
  out->clear();
  PartitionRecord external;
  if (int st = Partitions(store).get(kPartitionExternal, &external)) return st;
  std::vector<EntryRecord> refs;
  Entries entries(store);
  int st = entries.forEachInPartition(kPartitionExternal, [&](const EntryRecord& e) {
    refs.push_back(e);
    return int(kOk);
  });
  if (st) return st;
  Schema schema(store);
  std::set<uint32_t> kept;
  for (int32_t nickname : kExternalKeeps) {
    uint32_t attr;
    if (schema.findByNickname(nickname, &attr) == kOk) kept.insert(attr);
  }
  uint32_t publicKey = 0, server = 0;
  if ((st = schema.findByNickname(kNicknamePublicKey, &publicKey)) && st != kNoSuchEntry) return st;
  if ((st = schema.findByNickname(kNicknameServerClass, &server)) && st != kNoSuchEntry) return st;
  for (const EntryRecord& e : refs) {
    // The fixed entries (the top) have reserved classes and no such rules.
    if (e.classId >= kReservedIdBase && e.classId != kNoClass) continue;
    std::vector<const char*> found;
    const bool hasClass = e.classId != kNoClass;
    if (hasClass && !(e.flags & kEntryPresent)) found.push_back("a class on a non-present entry");
    else if (hasClass && !(e.flags & kEntryBackLinked))
      found.push_back("a class without the back-linked flag");
    if (!hasClass && (e.flags & kEntryBackLinked))
      found.push_back("the back-linked flag without a class");
    const size_t eq = e.rdn.find(u'=');
    if (eq == 0 || eq == std::u16string::npos || eq + 1 == e.rdn.size())
      found.push_back("an illegal name");
    if (e.mts.seconds > external.lastIssued.seconds)
      found.push_back("a stamp after the partition's last");
    std::vector<ValueRecord> all;
    if ((st = AllValues(store, e.id, &all))) return st;
    std::set<uint32_t> allowed = kept;
    bool named = false, key = false;
    for (const ValueRecord& v : all)
      if (v.flags & kNamingValue) {
        named = true;
        allowed.insert(v.attr);
      }
    for (const ValueRecord& v : all) {
      key = key || (publicKey && v.attr == publicKey);
      if (!allowed.count(v.attr)) found.push_back("a value no external reference holds");
    }
    bool unlinks = false;
    if (hasClass && !named && (e.flags & kEntryPresent) && (e.flags & kEntryBackLinked) &&
        e.cts.replica != kLocalReplicaOfExternal && (st = UnlinksUnnamed(store, e.classId, &unlinks)))
      return st;
    if (unlinks) found.push_back("the back-linked flag on an unnamed entry of an effective class");
    if (hasClass && server && e.classId == server && !key) found.push_back("a server without its key");
    if (found.empty()) continue;
    std::u16string dn;
    if ((st = entries.distinguishedName(e.id, &dn))) return st;
    std::string name;
    if ((st = Utf16ToUtf8(dn, &name))) return st;
    for (const char* what : found) out->push_back(name + ": " + what);
  }
  return kOk;
}

int MakeExternalReference(Store& store, uint32_t entry) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  EntryRecord e;
  if (int st = Entries(store).get(entry, &e)) return st;
  // The root of a replica held here takes the replica with it: no record
  // is left whose root is a reference, which a round would fill again.
  PartitionRecord p;
  if ((e.flags & kEntryPartitionRoot) && e.partition >= kFirstReplicaPartition &&
      Partitions(store).get(e.partition, &p) == kOk && p.root == entry) {
    ReplicaRecord own;
    int st = Partitions(store).localReplica(p.id, &own);
    if (st && st != kNoSuchEntry && st != kNoSuchAttribute) return st;
    const uint32_t type = st == kOk ? own.type : p.type;
    if ((st = Release(store, p.id, type == treestore::kReplicaSubordinate))) return st;
    return w.commit();
  }
  if (int st = Externalize(store, entry)) return st;
  return w.commit();
}

int AdoptExternalRoot(Store& store, uint32_t entry, uint32_t* partition) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  Entries entries(store);
  EntryRecord e;
  if (int st = entries.get(entry, &e)) return st;
  if (e.partition != kPartitionExternal) return kInvalidRequest;
  PartitionRecord p;
  p.root = entry;
  if (int st = Partitions(store).insert(&p)) return st;
  e.partition = p.id;
  e.flags = (e.flags | kEntryPresent | kEntryPartitionRoot) & ~kEntryBackLinked;
  if (int st = entries.update(e)) return st;
  // Held again: its class and naming values, as the master made them.
  if (int st = CompleteEntry(store, entry)) return st;
  if (int st = w.commit()) return st;
  *partition = p.id;
  return kOk;
}

int ReleaseReplica(Store& store, uint32_t partition) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  if (int st = Release(store, partition, false)) return st;
  return w.commit();
}

int ReleaseReference(Store& store, uint32_t partition) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  if (int st = Release(store, partition, true)) return st;
  return w.commit();
}

int ReduceToReference(Store& store, uint32_t partition) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  PartitionRecord p;
  if (int st = ReplicaPartition(store, partition, &p)) return st;
  Entries entries(store);
  Partitions partitions(store);
  std::vector<uint32_t> members;
  if (int st = Collect(entries, p.root, partition, &members, nullptr)) return st;
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (*it != p.root)
      if (int st = Externalize(store, *it)) return st;
  ReplicaRecord own;
  int st = partitions.localReplica(partition, &own);
  if (st == kOk && (own.type != treestore::kReplicaSubordinate || own.state != 0)) {
    own.type = treestore::kReplicaSubordinate;
    own.state = 0;
    st = partitions.setReplica(own);
  }
  if (st && st != kNoSuchEntry && st != kNoSuchAttribute) return st;
  p.type = treestore::kReplicaSubordinate;
  p.state = 0;
  if ((st = partitions.update(p))) return st;
  return w.commit();
}

}  // namespace treestore
