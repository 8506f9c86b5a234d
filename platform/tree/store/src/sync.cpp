#include "treestore/sync.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db.h"
#include "ring_values.h"
#include "send_gate.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/entry_rules.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/split.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/values.h"
#include "words.h"

namespace treestore {

using detail::Stmt;

namespace {

constexpr const char16_t* kPartitionStatusName = u"Partition Status";

// Order of stamps of one replica number: seconds, then event.
int64_t Moment(const TimeStamp& t) { return int64_t(t.seconds) << 16 | t.event; }

// The last moment of `t`'s replica number before `t` (the zero stamp before
// the first).
TimeStamp JustBefore(const TimeStamp& t) {
  TimeStamp b = t;
  if (b.event) {
    --b.event;
  } else if (b.seconds) {
    --b.seconds;
    b.event = 0xFFFF;
  }
  return b;
}

// A value whose modification stamp is the zero stamp is a repair's local
// write, made on the strength of this server's own damage: it stays on
// this server (no sync sends it) and any real copy wins over it.
bool LocalWrite(const TimeStamp& mts) { return mts.packed() == 0; }

int AttrByNickname(Store& s, int32_t nickname, uint32_t* id) {
  int st = Schema(s).findByNickname(nickname, id);
  return st == kNoSuchEntry ? kNoSuchAttribute : st;
}

int AttrByName(Store& s, std::u16string_view name, uint32_t* id) {
  int st = Schema(s).findByName(false, name, id);
  return st == kNoSuchEntry ? kNoSuchAttribute : st;
}

// Names of the entries from below the top entry down to `id`.
int NamePath(Store& s, uint32_t id, std::vector<std::u16string>* path) {
  path->clear();
  Entries entries(s);
  for (uint32_t at = id; at != s.topId();) {
    EntryRecord e;
    if (int st = entries.get(at, &e)) return st;
    path->push_back(e.rdn);
    if (e.parent == 0) return kInconsistent;
    at = e.parent;
  }
  std::reverse(path->begin(), path->end());
  return kOk;
}

int FollowPath(Store& s, const std::vector<std::u16string>& path, uint32_t* id) {
  Entries entries(s);
  uint32_t at = s.topId();
  for (const std::u16string& rdn : path) {
    EntryRecord e;
    if (int st = entries.findChild(at, rdn, &e)) return st;
    at = e.id;
  }
  *id = at;
  return kOk;
}

// The name an entry takes when an older entry holds its own: its relative
// name, "_" and its creation stamp in hexadecimal (seconds, replica number,
// event), the same on every server.
std::u16string ConflictName(std::u16string_view rdn, const TimeStamp& cts) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "_%08X%04X%04X", unsigned(cts.seconds), unsigned(cts.replica),
                unsigned(cts.event));
  std::u16string out(rdn);
  for (const char* c = hex; *c; ++c) out += char16_t(*c);
  return out;
}

// A folded name below `parent`, as one hash: two names that share one only
// cost the read that tells them apart.
uint64_t PlacedKey(uint32_t parent, std::u16string_view folded) {
  return std::hash<std::u16string_view>{}(folded) ^ (uint64_t(parent) * 0x9E3779B97F4A7C15ull);
}

int RootOf(Store& s, uint32_t partition, uint32_t* root) {
  PartitionRecord p;
  if (int st = Partitions(s).get(partition, &p)) return st;
  if (p.root == 0) return kNoSuchEntry;
  *root = p.root;
  return kOk;
}

// Sync::entry's answer for an entry it would have to make from a record
// held back (Sync::heldBack): positive, so no store status is taken for it.
constexpr int kHeldBack = 1;

// One run of a sync: the maps from the sender's IDs to the receiver's.
class Sync {
 public:
  Sync(Store& s, uint32_t sp, Store& r, uint32_t rp, SyncReport* rep, bool whole)
      : s_(s), r_(r), sp_(sp), rp_(rp), rep_(rep), whole_(whole), se_(s), re_(r), sv_(s),
        rv_(r), append_(r), values_(r), gate_(s) {}

  int run();
  // The sender's copy of each entry and value wins whatever the stamps (a
  // server taking the schema of the tree root's master as it stands).
  void senderWins() { senderWins_ = true; }
  // To a subordinate reference: the root's ring values alone, but for the
  // receiver's own, which its own partition operations keep.
  int runRing();
  // Back from a receiver: the sender's own ring value alone, when it is a
  // subordinate reference newer than the receiver's present copy.
  // `admit` is asked before anything is written; a refusal leaves it.
  int runOwn(const std::function<int()>& admit);

 private:
  int mapRoots();  // the two roots, the first pair of the map
  int fixedCounterpart(uint32_t id, uint32_t* out);
  int mapDefinition(uint32_t id, bool isClass, uint32_t* out);
  int entry(uint32_t id, uint32_t* out);          // maps, creating it when missing
  int existing(uint32_t id, uint32_t* out);       // maps an entry of any partition by name
  // Maps an entry of another partition, making external references for
  // the names the receiver lacks.
  int reference(uint32_t id, uint32_t* out);
  // The name under `parent` for the entry (`self`, 0 when new) of creation
  // stamp `cts` and relative name `rdn`: where another entry of the
  // partition holds it, the older of the two keeps it and the other is
  // renamed (ConflictName; the receiver's entry with a new stamp, so the
  // rename travels). kEntryExists when an entry of another partition holds it.
  int claim(uint32_t parent, const std::u16string& rdn, const TimeStamp& cts, uint32_t self,
            std::u16string* name);
  // The receiver's child of `parent` of this name (Entries::findChild):
  // below an entry this run made, a name no child was placed under is free
  // without a read.
  int child(uint32_t parent, std::u16string_view rdn, EntryRecord* out);
  // The receiver's entry named `rdn` is now a child of `parent`: every
  // write below an entry this run made tells it here.
  void placed(uint32_t parent, std::u16string_view rdn);
  // The receiver's entry is now one of its partition's (byCts_).
  void holds(const EntryRecord& e) {
    auto [it, added] = byCts_.emplace(e.cts.packed(), e.id);
    if (!added && e.id < it->second) it->second = e.id;
  }
  // Something newer than the receiver's vector was not applied: the vector
  // stays and the run ends with `code`.
  void skipped(int code) {
    leftOut_ = true;
    if (!failure_) failure_ = code;
  }
  // The run's end: the first thing skipped, else kNoSuchClass when a value
  // was refused (which does not keep the vector), else kOk.
  int outcome() const { return failure_ ? failure_ : refused_ ? int(kNoSuchClass) : int(kOk); }
  int applyEntry(const EntryRecord& e);
  // Whether the sender's record `e` (as it would be sent) is one its own
  // schema calls damaged (detail::SendGate): then it is held back, with
  // its values, named in the report, and the run ends with kInconsistent,
  // its vector kept, until the sender's check mends it or a write does.
  // `why`, when given, holds it back for that reason without the gate.
  int heldBack(const EntryRecord& e, bool classSent, bool* held, const char* why = nullptr);
  // The receiver's entry `id` now bears `now` where its values named it
  // `before` (a name conflict): noted, and made good once every value of
  // the run is in (followNames).
  void renamed(uint32_t id, const std::u16string& before, const std::u16string& now) {
    if (before != now) renames_.push_back({id, before, now});
  }
  // Each renamed entry's naming values take the part of the name that
  // changed, with a new stamp the entry's own follows, so the change
  // travels like the rename.
  int followNames();
  // The sender's IDs in a value made the receiver's (ValueIdPositions);
  // *ok false when it names an entry the sender does not hold. An "Object
  // Class" value naming no entry of the sender is its own damage: *ok false
  // and noted (refused), so it stops nothing else.
  int translate(uint32_t attr, uint32_t syntax, int32_t nickname, std::vector<uint8_t>* data,
                bool* ok);
  int applyValue(const ValueRecord& v);
  // The receiver's deletion stamps of the partition's attributes (dts_).
  int readDeletionStamps();
  // An overwrite's deletion stamp of the sender's entry and attribute: when
  // newer than the receiver's, it becomes the receiver's and every present
  // value of the attribute older than it goes, whether the writer had seen
  // it or not (the same on every server, so concurrent overwrites settle on
  // the later one).
  int applyDeletionStamp(uint32_t entry, uint32_t attr, const TimeStamp& ts);
  // Whether a value of the receiver's entry and attribute stamped `mts` is
  // older than an overwrite of the attribute.
  bool replaced(uint32_t entry, uint32_t attr, const TimeStamp& mts) const {
    auto it = dts_.find(uint64_t(entry) << 32 | attr);
    return it != dts_.end() && mts.order() < it->second.order();
  }
  int advanceVector(const std::map<uint16_t, TimeStamp>& known);
  // Received whole: the receiver's local writes that no copy of the sender
  // met go (the sender's copy of the partition is the good one).
  int dropUnmetLocalWrites(uint32_t skipVector, uint32_t skipStatus);
  // The latest stamp applied: the receiver's next stamps of the partition
  // come after it (Store::noteTimeStamp, once at the end).
  void seen(const TimeStamp& t) {
    if (t.order() > latest_.order()) latest_ = t;
  }

  Store &s_, &r_;
  uint32_t sp_, rp_;
  SyncReport* rep_;
  bool whole_;
  Entries se_, re_;
  Values sv_, rv_;
  EntryAppender append_;  // the entries this run makes
  ValueAppender values_;  // and their values
  detail::SendGate gate_;
  // The sender's entries held back (heldBack), and the classes of the
  // parents it looked at.
  std::unordered_set<uint32_t> held_;
  std::unordered_map<uint32_t, uint32_t> parentClass_;
  uint32_t sRoot_ = 0, rRoot_ = 0;
  std::unordered_map<uint32_t, uint32_t> ids_, classes_, attrs_;
  std::unordered_map<uint32_t, uint32_t> syntax_;
  std::unordered_map<uint32_t, bool> single_;
  std::unordered_map<uint32_t, int32_t> nickname_;
  // Receiver entries made by this run: they hold only the values this run
  // gives them, so nothing of theirs needs looking up.
  std::unordered_set<uint32_t> fresh_;
  std::vector<uint32_t> gainedSuper_;  // receiver's classes a definition here may give a superclass
  // The names (folded, whole and value alone) of the children placed below
  // those entries (PlacedKey): a name not here names none of their children.
  std::unordered_set<uint64_t> placed_;
  // The receiver's entries of the partition by creation stamp (the lowest
  // ID where two share one), read once and kept as this run adds to them.
  std::unordered_map<int64_t, uint32_t> byCts_;
  // The receiver's deletion stamps by entry << 32 | attribute, read once.
  std::unordered_map<uint64_t, TimeStamp> dts_;
  // The sender's record of the entry being applied, so entry() need not read it again.
  const EntryRecord* current_ = nullptr;
  struct Rename {
    uint32_t id;
    std::u16string before, now;
  };
  std::vector<Rename> renames_;
  // Received whole: the receiver's values that a copy of the sender's met.
  std::unordered_set<int64_t> met_;
  TimeStamp latest_;
  int failure_ = kOk;
  // The item being applied was left out (held back or skipped), and per
  // replica number the earliest stamp newer than the receiver's vector
  // that was left out: the vector holds each number back before it.
  bool leftOut_ = false;
  std::map<uint16_t, TimeStamp> leftOutFrom_;
  bool damaged_ = false;  // translate's note: the value names no class of the sender's
  // A present value naming no class of the sender's was refused. It is the
  // sender's own damage, which no receiver ever takes in that form, and its
  // mend sends nothing (a purge) or a value of a new stamp: the vector
  // moves past it, so that it fails the run that carries it, named, and
  // not every round after.
  bool refused_ = false;
  bool senderWins_ = false;
  // Entries a local write changed (Entries::update): the sender's send the
  // record as the tree knows it; the receiver's lose to any copy sent.
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> sLocal_, rLocal_;
  // The sender's record as the tree knows it.
  void replicated(EntryRecord* e) const {
    if (sLocal_.empty()) return;
    auto it = sLocal_.find(e->id);
    if (it == sLocal_.end()) return;
    e->classId = it->second.first;
    e->flags = (e->flags & kEntryPartitionRoot) | (it->second.second & ~kEntryPartitionRoot);
  }
};

int Sync::fixedCounterpart(uint32_t id, uint32_t* out) {
  const std::pair<uint32_t, uint32_t> fixed[] = {
      {s_.topId(), r_.topId()},
      {s_.schemaRootId(), r_.schemaRootId()},
      {s_.attributeContainerId(), r_.attributeContainerId()},
      {s_.classContainerId(), r_.classContainerId()},
      {s_.pseudoServerId(), r_.pseudoServerId()}};
  for (auto [a, b] : fixed)
    if (a == id) {
      *out = b;
      return kOk;
    }
  return kNoSuchEntry;
}

int Sync::mapDefinition(uint32_t id, bool isClass, uint32_t* out) {
  if (id >= kReservedIdBase) {
    *out = id;
    return kOk;
  }
  auto& memo = isClass ? classes_ : attrs_;
  if (auto it = memo.find(id); it != memo.end()) {
    *out = it->second;
    return kOk;
  }
  EntryRecord def;
  if (int st = se_.get(id, &def)) return st;
  int st = Schema(r_).findByName(isClass, def.rdn, out);
  if (st == kNoSuchEntry) {
    // Defined on the sender only: a schema sync carries it first.
    return isClass ? kNoSuchClass : kNoSuchAttribute;
  }
  if (st == kOk) memo[id] = *out;
  return st;
}

int Sync::existing(uint32_t id, uint32_t* out) {
  if (auto it = ids_.find(id); it != ids_.end()) {
    *out = it->second;
    return kOk;
  }
  if (fixedCounterpart(id, out) == kOk) return kOk;
  std::vector<std::u16string> path;
  if (int st = NamePath(s_, id, &path)) return st;
  int st = FollowPath(r_, path, out);
  if (st == kOk) ids_[id] = *out;
  return st;
}

int Sync::reference(uint32_t id, uint32_t* out) {
  int st = existing(id, out);
  if (st != kNoSuchEntry) return st;
  std::vector<uint32_t> chain;  // the sender's entries, from `id` up
  for (uint32_t at = id; at != s_.topId();) {
    uint32_t mine;
    if (existing(at, &mine) == kOk) break;
    chain.push_back(at);
    EntryRecord e;
    if ((st = se_.get(at, &e))) return st;
    if (e.parent == 0) return kInconsistent;
    at = e.parent;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    EntryRecord e;
    if ((st = se_.get(*it, &e))) return st;
    replicated(&e);
    uint32_t parent;
    if ((st = existing(e.parent, &parent))) return st;
    EntryRecord n;
    if ((st = mapDefinition(e.classId, true, &n.classId))) return st;
    n.flags = kEntryPresent;
    n.cts = n.mts = e.cts;
    n.rdn = e.rdn;
    if ((st = SettleExternalReference(r_, &n)) || (st = append_.add(parent, &n))) return st;
    placed(parent, n.rdn);
    ids_[*it] = n.id;
    fresh_.insert(n.id);
  }
  *out = ids_[id];
  return kOk;
}

int Sync::child(uint32_t parent, std::u16string_view rdn, EntryRecord* out) {
  if (!rdn.empty() && fresh_.count(parent) && !placed_.count(PlacedKey(parent, FoldName(rdn))))
    return kNoSuchEntry;
  return re_.findChild(parent, rdn, out);
}

void Sync::placed(uint32_t parent, std::u16string_view rdn) {
  if (!fresh_.count(parent)) return;
  placed_.insert(PlacedKey(parent, FoldName(rdn)));
  placed_.insert(PlacedKey(parent, FoldName(RdnValue(rdn))));
}

int Sync::claim(uint32_t parent, const std::u16string& rdn, const TimeStamp& cts, uint32_t self,
                std::u16string* name) {
  *name = rdn;
  EntryRecord other;
  int st = child(parent, rdn, &other);
  if (st == kNoSuchEntry || (st == kOk && other.id == self)) return kOk;
  if (st) return st;
  ++rep_->conflicts;
  if (other.partition != rp_) return kEntryExists;
  if (other.cts.order() < cts.order()) {
    *name = ConflictName(rdn, cts);
    return kOk;
  }
  const std::u16string before = other.rdn;
  other.rdn = ConflictName(other.rdn, other.cts);
  if ((st = r_.newTimeStamp(rp_, &other.mts)) || (st = re_.update(other))) return st;
  placed(parent, other.rdn);
  renamed(other.id, before, other.rdn);
  return kOk;
}

int Sync::entry(uint32_t id, uint32_t* out) {
  if (auto it = ids_.find(id); it != ids_.end()) {
    *out = it->second;
    return kOk;
  }
  if (id == sRoot_) {
    *out = rRoot_;
    return kOk;
  }
  if (fixedCounterpart(id, out) == kOk) return kOk;
  EntryRecord e;
  if (current_ && current_->id == id) {
    e = *current_;
  } else if (int st = se_.get(id, &e)) {
    return st;
  } else {
    replicated(&e);
  }
  if (e.partition != sp_) return existing(id, out);
  uint32_t parent;
  if (int st = entry(e.parent, &parent)) return st;
  EntryRecord found;
  int st = child(parent, e.rdn, &found);
  if (st == kOk) {
    if (found.partition == kPartitionExternal && sp_ >= kFirstReplicaPartition) {
      // An external reference stood in for the entry until its partition
      // arrived: the entry takes its place (and keeps its ID, so values
      // naming it stay right), whatever stamp the reference was made with.
      bool held = false;
      if ((st = heldBack(e, true, &held))) return st;
      if (held) return kHeldBack;
      if ((st = mapDefinition(e.classId, true, &found.classId))) return st;
      found.partition = rp_;
      found.flags = e.flags & ~kEntryPartitionRoot;
      found.internalFlags = e.internalFlags;
      found.cts = e.cts;
      found.mts = e.mts;
      found.rdn = e.rdn;
      if ((st = re_.update(found))) return st;
      placed(parent, found.rdn);
      holds(found);
      ++rep_->entriesApplied;
      seen(e.mts);
      ids_[id] = *out = found.id;
      return kOk;
    }
    if (sp_ == kPartitionSchema || found.cts == e.cts) {
      ids_[id] = *out = found.id;
      return kOk;
    }
  } else if (st != kNoSuchEntry) {
    return st;
  }
  // Under another name (renamed or moved, or renamed by a name conflict):
  // the creation stamp tells.
  if (auto it = byCts_.find(e.cts.packed()); it != byCts_.end()) {
    ids_[id] = *out = it->second;
    return kOk;
  }
  bool held = false;
  if (int h = heldBack(e, true, &held)) return h;
  if (held) return kHeldBack;
  std::u16string name = e.rdn;
  if (st == kOk && (st = claim(parent, e.rdn, e.cts, 0, &name))) return st;
  EntryRecord n;
  if ((st = mapDefinition(e.classId, true, &n.classId))) return st;
  n.partition = rp_;
  n.flags = e.flags & ~kEntryPartitionRoot;
  n.internalFlags = e.internalFlags;
  n.cts = e.cts;
  n.mts = e.mts;
  n.rdn = std::move(name);
  if (sp_ < kFirstReplicaPartition) n.subordinateCount = e.subordinateCount;
  if ((st = append_.add(parent, &n))) return st;
  placed(parent, n.rdn);
  holds(n);
  renamed(n.id, e.rdn, n.rdn);
  ++rep_->entriesApplied;
  seen(e.mts);
  ids_[id] = *out = n.id;
  fresh_.insert(n.id);
  return kOk;
}

int Sync::applyEntry(const EntryRecord& e) {
  ++rep_->entriesSent;
  uint32_t mine;
  bool known = ids_.count(e.id) != 0;
  // A record a local write changed on the sender: an entry made from it
  // takes the record as it was before that write.
  const auto sent = sLocal_.find(e.id);
  const bool theirsLocal = sent != sLocal_.end();
  EntryRecord made = e;
  if (theirsLocal) replicated(&made);
  // A local write's class and flags are not sent to a receiver holding the
  // entry: its presence alone is judged here (entry() judges a record it
  // makes an entry from whole).
  // A presence the sender alone lacks, where a repair of its own damage
  // purged the values that contradicted it: what the entry's stamps carry
  // is no longer whole there, and a copy of another server's gives it back.
  bool presenceOwn = theirsLocal && (made.flags & kEntryPresent) && !(e.flags & kEntryPresent);
  if (presenceOwn) {
    bool any = false;
    if (int st = gate_.presentValues(e.id, &any)) return st;
    presenceOwn = !any;
  }
  bool held = false;
  if (int h = heldBack(made, !theirsLocal, &held,
                       presenceOwn ? "not present on this server alone" : nullptr))
    return h;
  if (held) return kOk;
  current_ = &made;
  int st = entry(e.id, &mine);
  current_ = nullptr;
  if (st == kEntryExists) {  // counted as a conflict
    skipped(st);
    return kOk;
  }
  if (st == kHeldBack) return kOk;
  if (st) return st;
  // Made just now from this very record: nothing to bring up to date.
  if (!known && fresh_.count(mine)) return kOk;
  EntryRecord r;
  if ((st = re_.get(mine, &r))) return st;
  // The receiver's record changed by a local write: a real copy wins over it.
  const auto local = rLocal_.find(r.id);
  const bool mend = local != rLocal_.end() && !theirsLocal;
  uint32_t keptFlags = r.flags;
  if (local != rLocal_.end()) {
    keptFlags = local->second.second;
    rLocal_.erase(local);
  }
  const bool newer = e.mts.order() > r.mts.order();
  if (theirsLocal) {
    // The sender's class and flags are its server's own: only what its
    // stamped writes changed travels (name, place, presence).
    if (!newer && !senderWins_) return kOk;
  } else if (e.mts.order() < r.mts.order() && !senderWins_) {
    // The receiver's is newer, but a local change of its class and flags
    // loses to the sender's copy; presence stays the receiver's.
    if (!mend) return kOk;
    if (r.id != rRoot_ && (st = mapDefinition(e.classId, true, &r.classId))) return st;
    r.flags = (r.flags & kEntryPartitionRoot) | (e.flags & ~(kEntryPartitionRoot | kEntryPresent)) |
              (keptFlags & kEntryPresent);
    if ((st = re_.update(r)) || (st = re_.dropReplicatedForm(r.id))) return st;
    ++rep_->entriesApplied;
    return kOk;
  } else if (!newer && !mend) {
    // As new: the same, unless the replica is received whole and the
    // copies differ, which at one stamp only the receiver's own damage
    // makes; the sender's copy mends it.
    if (!whole_) return kOk;
    uint32_t cls = r.classId;
    if (e.id != sRoot_ && (st = mapDefinition(e.classId, true, &cls))) return st;
    if (((r.flags ^ e.flags) & ~kEntryPartitionRoot) == 0 && cls == r.classId) return kOk;
  }
  if (e.id != sRoot_) {
    uint32_t parent;
    if ((st = entry(e.parent, &parent))) return st == kHeldBack ? kOk : st;
    std::u16string name;
    if ((st = claim(parent, e.rdn, e.cts, r.id, &name))) {
      if (st != kEntryExists) return st;
      skipped(st);
      return kOk;
    }
    r.parent = parent;
    renamed(r.id, e.rdn, name);
    r.rdn = std::move(name);
    if (!theirsLocal && (st = mapDefinition(e.classId, true, &r.classId))) return st;
  }
  const uint32_t keep = theirsLocal ? ~kEntryPresent : kEntryPartitionRoot;
  r.flags = (r.flags & keep) | (made.flags & ~keep);
  if (newer || senderWins_) r.mts = e.mts;
  if ((st = re_.update(r))) return st;
  // The sender's copy is no local write of the receiver's, whatever stamp it has.
  if ((mend || (!newer && !theirsLocal)) && (st = re_.dropReplicatedForm(r.id))) return st;
  placed(r.parent, r.rdn);
  ++rep_->entriesApplied;
  seen(e.mts);
  return kOk;
}

int Sync::heldBack(const EntryRecord& e, bool classSent, bool* held, const char* why) {
  *held = held_.count(e.id) != 0;
  leftOut_ = leftOut_ || *held;
  if (*held || sp_ < kFirstReplicaPartition) return kOk;
  uint32_t parentClass = kNoClass;
  if (!why && classSent && e.parent) {
    if (auto it = parentClass_.find(e.parent); it != parentClass_.end()) {
      parentClass = it->second;
    } else {
      EntryRecord p;
      if (se_.get(e.parent, &p) == kOk) {
        replicated(&p);
        parentClass = p.classId;
      }
      parentClass_[e.parent] = parentClass;
    }
  }
  if (!why) {
    if (int st = gate_.judge(e, parentClass, classSent, &why)) return st;
  }
  if (!why) return kOk;
  *held = true;
  leftOut_ = true;
  held_.insert(e.id);
  skipped(kInconsistent);
  if (rep_->held.empty()) {
    if (int st = se_.distinguishedName(e.id, &rep_->held)) return st;
    rep_->held += u": ";
    for (const char* c = why; *c; ++c) rep_->held += char16_t(*c);
  }
  return kOk;
}

int Sync::translate(uint32_t attr, uint32_t syntax, int32_t nickname,
                    std::vector<uint8_t>* data, bool* ok) {
  *ok = true;
  if (syntax == kSynClassName && data->size() == 4) {
    // An "Object Class" value: the receiver's ID of the class.
    uint32_t id;
    std::memcpy(&id, data->data(), 4);
    int st = mapDefinition(id, true, &id);
    if (st == kNoSuchEntry) {
      *ok = false;
      damaged_ = true;
      return kOk;
    }
    if (st) return st;
    std::memcpy(data->data(), &id, 4);
    return kOk;
  }
  if (attr == kAttrDefinition && sp_ == kPartitionSchema) return kOk;  // see applyValue
  IdPositions at;
  // A value too short for its IDs travels as it is, as the sender holds it.
  if (ValueIdPositions(syntax, nickname, data->data(), data->size(), &at)) return kOk;
  uint8_t* bytes = data->data();
  if (at.attribute != kNoAttributeId && data->size() >= at.attribute + 4) {
    uint32_t id;
    std::memcpy(&id, bytes + at.attribute, 4);
    int st = mapDefinition(id, false, &id);
    if (st == kNoSuchEntry) {
      *ok = false;
      return kOk;
    }
    if (st) return st;
    std::memcpy(bytes + at.attribute, &id, 4);
  }
  for (size_t i = at.first; i < at.end; i += 4) {
    uint32_t id;
    std::memcpy(&id, bytes + i, 4);
    if (id >= kReservedIdBase) continue;  // names no entry
    uint32_t mine;
    int st = reference(id, &mine);
    if (st == kNoSuchEntry) {
      *ok = false;
      return kOk;
    }
    if (st) return st;
    std::memcpy(bytes + i, &mine, 4);
  }
  return kOk;
}

int Sync::applyValue(const ValueRecord& v) {
  ++rep_->valuesSent;
  if (held_.count(v.entry)) {  // its entry's record is held back
    leftOut_ = true;
    return kOk;
  }
  uint32_t entryId;
  int st = entry(v.entry, &entryId);
  if (st == kEntryExists) {
    skipped(st);
    return kOk;
  }
  if (st == kHeldBack) return kOk;
  if (st) return st;
  uint32_t attr, syntax = kSynUnknown;
  int32_t nickname = kNoNickname;
  bool single = false;
  if ((st = mapDefinition(v.attr, false, &attr))) return st;
  if (v.attr < kReservedIdBase) {
    if (auto it = syntax_.find(v.attr); it != syntax_.end()) {
      syntax = it->second;
      single = single_[v.attr];
      nickname = nickname_[v.attr];
    } else {
      AttributeDef def;
      if ((st = Schema(s_).readAttribute(v.attr, &def))) return st;
      syntax = syntax_[v.attr] = def.syntax;
      single = single_[v.attr] = (def.flags & kSfSingleValued) != 0;
      nickname = nickname_[v.attr] = def.nickname;
    }
  }
  std::vector<uint8_t> data = v.data;
  bool ok;
  damaged_ = false;
  if ((st = translate(v.attr, syntax, nickname, &data, &ok))) return st;
  if (!ok && damaged_) {
    // A value no server can take. Removed, it means nothing to a receiver,
    // which never held a copy of it; present, it is the sender's check's
    // to mend, and the run says which value it was, while everything else
    // it carries is applied (refused_).
    if (!(v.flags & kValuePresent)) return kOk;
    if (rep_->refused.empty()) {
      std::u16string name, attrName;
      EntryRecord def;
      if ((st = se_.distinguishedName(v.entry, &name))) return st;
      if (se_.get(v.attr, &def) == kOk) attrName = def.rdn;
      rep_->refused = name + u" " + attrName;
    }
    refused_ = true;
    return kOk;
  }
  if (!ok) {
    ++rep_->unresolved;
    skipped(kNoSuchEntry);
    return kOk;
  }
  if (v.attr == kAttrDefinition) {
    EntryRecord def;
    if ((st = se_.get(v.entry, &def))) return st;
    if (def.classId == kClassClassDef) {
      ClassDef c;
      if ((st = DecodeClassDef(data.data(), data.size(), &c))) return st;
      for (int rule = 0; rule < kRuleCount; ++rule)
        for (uint32_t& id : c.rules[rule]) {
          bool isClass = rule == kRuleSuper || rule == kRuleContainment;
          if ((st = mapDefinition(id, isClass, &id))) return st;
        }
      for (AclTemplate& t : c.templates) {
        if ((st = mapDefinition(t.attr, false, &t.attr))) return st;
        if (t.trustee < kReservedIdBase && reference(t.trustee, &t.trustee) != kOk) {
          ++rep_->unresolved;
          skipped(kNoSuchEntry);
          return kOk;
        }
      }
      data = EncodeClassDef(c);
      // A superclass the receiver's class lacks: once applied, the entries
      // of the class it holds list it too (run()).
      ClassDef old;
      if (!fresh_.count(entryId) && Schema(r_).readClass(entryId, &old) == kOk)
        for (uint32_t super : c.rules[kRuleSuper])
          if (std::find(old.rules[kRuleSuper].begin(), old.rules[kRuleSuper].end(), super) ==
              old.rules[kRuleSuper].end()) {
            gainedSuper_.push_back(entryId);
            break;
          }
    }
  }
  // The receiver's copy: the ring value of the same server, the definition
  // (one value per definition entry), else the value of the same creation
  // stamp, else one with the same bytes.
  ValueRecord mine;
  bool have = false;
  const bool fresh = fresh_.count(entryId) != 0;
  if (fresh) {
    // An entry made by this run holds no copy of this value yet.
  } else if (v.attr == kAttrDefinition) {
    st = rv_.firstOf(entryId, attr, &mine);
    if (st == kOk) have = true;
    else if (st != kNoSuchAttribute) return st;
  } else if (syntax == kSynReplicaPointer) {
    Stmt q(r_.db(), "SELECT id,data FROM value WHERE entry=?1 AND attr=?2");
    q.bindU(1, entryId).bindU(2, attr);
    int rc;
    int64_t match = 0;
    while ((rc = q.step()) == 1) {
      std::vector<uint8_t> d = q.blob(1);
      if (d.size() >= 4 && std::equal(d.begin(), d.begin() + 4, data.begin())) {
        match = q.i64(0);
        break;
      }
    }
    if (rc < 0) return rc;
    if (match && (st = rv_.get(match, &mine))) return st;
    have = match != 0;
  }
  if (!have && !fresh) {
    st = rv_.findByCts(entryId, attr, v.cts, &mine);
    if (st == kOk) {
      have = true;
    } else if (st == kNoSuchValue || st == kNoSuchAttribute) {
      st = rv_.findByData(entryId, attr, data.data(), data.size(), &mine);
      if (st == kOk) have = true;
      else if (st != kNoSuchValue && st != kNoSuchAttribute) return st;
    } else {
      return st;
    }
  }
  uint32_t flags = v.flags;
  // Older than an overwrite of its attribute: it arrives removed (unless
  // the sender's copy wins as it stands).
  if ((flags & kValuePresent) && !senderWins_ && replaced(entryId, attr, v.mts))
    flags &= ~kValuePresent;
  if (single && (flags & kValuePresent)) {
    if (fresh && (st = values_.flush())) return st;  // the values it has so far
    // One present value: the newest of the attribute stays present.
    Stmt q(r_.db(), "SELECT id,mts FROM value WHERE entry=?1 AND attr=?2 AND (flags & 8)<>0");
    q.bindU(1, entryId).bindU(2, attr);
    int rc;
    std::vector<int64_t> older;
    while ((rc = q.step()) == 1) {
      if (have && q.i64(0) == mine.id) continue;
      if (uint64_t(q.i64(1)) > v.mts.order())
        flags &= ~kValuePresent;
      else
        older.push_back(q.i64(0));
    }
    if (rc < 0) return rc;
    if (flags & kValuePresent)
      for (int64_t id : older) {
        ValueRecord o;
        if ((st = rv_.get(id, &o))) return st;
        if ((st = rv_.setFlags(id, o.flags & ~kValuePresent))) return st;
        if ((st = rv_.setMts(id, v.mts))) return st;
      }
  }
  if (have && whole_) met_.insert(mine.id);
  if (have) {
    // Copies of one value made apart (a server's ring value, one value's
    // bytes) end with one creation stamp: the newer copy's, else, of two as
    // new, the older stamp, on both sides alike.
    const bool newer = v.mts.order() > mine.mts.order();
    const bool older = v.mts == mine.mts && v.cts.order() < mine.cts.order();
    const bool wins = senderWins_ && !(v.mts == mine.mts && v.cts == mine.cts &&
                                       mine.data == data && mine.flags == flags);
    if (!(v.cts == mine.cts) && (newer || older || wins)) {
      if ((st = rv_.setCts(mine.id, v.cts))) return st;
      if (!newer && !wins) {
        ++rep_->valuesApplied;
        return kOk;
      }
    }
    // Received whole, a copy as new as the receiver's that differs from it
    // mends the receiver's (as its entry, above).
    const bool mend = whole_ && v.mts == mine.mts && (mine.data != data || mine.flags != flags);
    if (!newer && !mend && !wins) return kOk;  // the receiver's is as new or newer
    if (mine.data != data && (st = rv_.setData(mine.id, data.data(), data.size()))) return st;
    if ((st = rv_.setFlags(mine.id, flags))) return st;
    if ((st = rv_.setMts(mine.id, v.mts))) return st;
  } else {
    ValueRecord n;
    n.entry = entryId;
    n.attr = attr;
    n.flags = flags;
    n.cts = v.cts;
    n.mts = v.mts;
    n.data = std::move(data);
    // A definition made by this run must be readable by the next values:
    // the schema partition's go one by one.
    st = fresh && sp_ >= kFirstReplicaPartition ? values_.add(n, syntax, nickname, true) : rv_.insert(&n);
    if (st) return st;
  }
  ++rep_->valuesApplied;
  seen(v.mts);
  return kOk;
}

int Sync::readDeletionStamps() {
  Stmt q(r_.db(),
         "SELECT d.entry,d.attr,d.ts FROM attr_dts d JOIN entry e ON e.id=d.entry "
         "WHERE e.partition=?1");
  q.bindU(1, rp_);
  int rc;
  while ((rc = q.step()) == 1)
    dts_[uint64_t(q.u32(0)) << 32 | q.u32(1)] = TimeStamp::unpack(q.i64(2));
  return rc < 0 ? rc : kOk;
}

int Sync::applyDeletionStamp(uint32_t sEntry, uint32_t sAttr, const TimeStamp& ts) {
  uint32_t entryId, attr;
  if (held_.count(sEntry)) {  // its entry's record is held back
    leftOut_ = true;
    return kOk;
  }
  int st = entry(sEntry, &entryId);
  if (st == kEntryExists) {
    skipped(st);
    return kOk;
  }
  if (st == kHeldBack) return kOk;
  if (st || (st = mapDefinition(sAttr, false, &attr))) return st;
  const uint64_t key = uint64_t(entryId) << 32 | attr;
  if (auto it = dts_.find(key); it != dts_.end() && it->second.order() >= ts.order()) return kOk;
  dts_[key] = ts;
  {
    Stmt up(r_.db(), "UPDATE attr_dts SET ts=?3 WHERE entry=?1 AND attr=?2");
    if ((st = up.bindU(1, entryId).bindU(2, attr).bind(3, ts.packed()).exec())) return st;
  }
  if (r_.db().changes() == 0) {
    Stmt in(r_.db(), "INSERT INTO attr_dts(entry,attr,ts) VALUES(?1,?2,?3)");
    if ((st = in.bindU(1, entryId).bindU(2, attr).bind(3, ts.packed()).exec())) return st;
  }
  seen(ts);
  // An entry this run made holds no values yet: they arrive after this.
  if (fresh_.count(entryId)) return kOk;
  std::vector<int64_t> older;
  {
    // Compared here as order() has it: the packed stamps of seconds past
    // 2^31 are negative to SQL.
    Stmt q(r_.db(), "SELECT id,mts FROM value WHERE entry=?1 AND attr=?2 AND (flags & 8)<>0");
    q.bindU(1, entryId).bindU(2, attr);
    int rc;
    while ((rc = q.step()) == 1)
      if (TimeStamp::unpack(q.i64(1)).order() < ts.order()) older.push_back(q.i64(0));
    if (rc < 0) return rc;
  }
  // Each keeps its own stamp: a copy of it that arrives later, present or
  // not, is older than the deletion stamp as well, and a copy of the
  // overwrite's own value (stamped as the deletion) still wins over it.
  for (int64_t id : older) {
    ValueRecord o;
    if ((st = rv_.get(id, &o)) || (st = rv_.setFlags(id, o.flags & ~kValuePresent))) return st;
    ++rep_->valuesApplied;
  }
  return kOk;
}

int Sync::followNames() {
  for (const Rename& r : renames_) {
    std::vector<RdnPart> before, now;
    if (SplitRelativeName(r.before, &before) || SplitRelativeName(r.now, &now) ||
        before.size() != now.size())
      continue;  // no part to follow
    EntryRecord e;
    if (int st = re_.get(r.id, &e)) return st;
    TimeStamp ts;
    bool stamped = false;
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i].value == now[i].value) continue;
      const std::u16string folded = FoldName(before[i].value);
      const std::vector<uint8_t> data = EncodeString(now[i].value);
      Stmt q(r_.db(), "SELECT id,data FROM value WHERE entry=?1 AND (flags & ?2)=?2");
      q.bindU(1, r.id).bindU(2, kValuePresent | kValueNaming);
      std::vector<int64_t> naming;
      int rc;
      while ((rc = q.step()) == 1) {
        std::vector<uint8_t> d = q.blob(1);
        std::u16string text;
        if (DecodeString(d.data(), d.size(), &text) == kOk && FoldName(text) == folded)
          naming.push_back(q.i64(0));
      }
      if (rc < 0) return rc;
      for (int64_t id : naming) {
        if (!stamped && (rc = r_.newTimeStamp(rp_, &ts))) return rc;
        stamped = true;
        if ((rc = rv_.setData(id, data.data(), data.size())) || (rc = rv_.setMts(id, ts)))
          return rc;
      }
    }
    if (stamped && ts.order() > e.mts.order()) {
      e.mts = ts;
      if (int st = re_.update(e)) return st;
    }
  }
  return kOk;
}

int Sync::advanceVector(const std::map<uint16_t, TimeStamp>& known) {
  uint32_t attr;
  if (int st = AttrByNickname(r_, kNicknameSyncVector, &attr)) return st;
  for (const auto& [number, ts] : known) {
    Stmt q(r_.db(), "SELECT id,data FROM value WHERE entry=?1 AND attr=?2");
    q.bindU(1, rRoot_).bindU(2, attr);
    int rc;
    int64_t match = 0;
    TimeStamp have;
    while ((rc = q.step()) == 1) {
      std::vector<uint8_t> d = q.blob(1);
      TimeStamp t;
      if (DecodeStamp(d.data(), d.size(), &t) == kOk && t.replica == number) {
        match = q.i64(0);
        have = t;
        break;
      }
    }
    if (rc < 0) return rc;
    std::vector<uint8_t> data = EncodeStamp(ts);
    if (match) {
      if (Moment(ts) <= Moment(have)) continue;
      if (int st = rv_.setData(match, data.data(), data.size())) return st;
    } else {
      // The vector is this replica's own record: no new stamp for it.
      ValueRecord n;
      n.entry = rRoot_;
      n.attr = attr;
      n.flags = kValuePresent | kValuePerReplica;
      n.data = std::move(data);
      if (int st = r_.lastTimeStamp(rp_, &n.cts)) return st;
      if (int st = rv_.insert(&n)) return st;
    }
  }
  return kOk;
}

int Sync::mapRoots() {
  if (int st = RootOf(s_, sp_, &sRoot_)) return st;
  if (int st = RootOf(r_, rp_, &rRoot_)) return st;
  ids_[sRoot_] = rRoot_;
  return kOk;
}

int Sync::run() {
  if (int st = mapRoots()) return st;
  SyncVector vector;
  if (int st = ReadSyncVector(r_, rp_, &vector)) return st;
  std::map<uint16_t, TimeStamp> upTo, known, holding;
  if (!whole_)
    for (const TimeStamp& t : vector) upTo[t.replica] = t;
  // What the sender vouches for: its own vector, and every change of its
  // own it holds. Another server's change it holds past its vector may have
  // come with a run that held an earlier record back (below), which would
  // then never travel. The schema holds nothing back, and every server's
  // built-in definitions carry one number: there every stamp held vouches.
  // `holding` is every stamp it holds, vouched for or not.
  SyncVector senderVector;
  if (int st = ReadSyncVector(s_, sp_, &senderVector)) return st;
  uint16_t senderNumber = 0;
  if (int st = s_.stampNumber(sp_, &senderNumber)) return st;
  const bool heldVouches = sp_ < kFirstReplicaPartition;
  auto raise = [](std::map<uint16_t, TimeStamp>& m, const TimeStamp& t) {
    auto [it, fresh] = m.try_emplace(t.replica, t);  // no node made for a number held
    if (!fresh && Moment(t) > Moment(it->second)) it->second = t;
  };
  auto note = [&](const TimeStamp& t) {
    raise(holding, t);
    if (heldVouches || t.replica == senderNumber) raise(known, t);
  };
  for (const TimeStamp& t : senderVector) {
    raise(known, t);
    raise(holding, t);
  }
  auto newer = [&upTo](const TimeStamp& t) {
    auto it = upTo.find(t.replica);
    return it == upTo.end() || Moment(t) > Moment(it->second);
  };
  // One item newer than the vector: left out, each of its newer stamps
  // keeps the vector of its replica number before it.
  auto send = [&](const TimeStamp& a, const TimeStamp& b, auto&& apply) -> int {
    leftOut_ = false;
    const int rc = apply();
    if (leftOut_)
      for (const TimeStamp& t : {a, b}) {
        if (!newer(t)) continue;
        auto [it, fresh] = leftOutFrom_.emplace(t.replica, t);
        if (!fresh && Moment(t) < Moment(it->second)) it->second = t;
      }
    return rc;
  };
  uint32_t skipVector = 0, skipStatus = 0;
  AttrByNickname(s_, kNicknameSyncVector, &skipVector);
  AttrByName(s_, kPartitionStatusName, &skipStatus);

  // One unit for the whole run: the receiver's store calls open no
  // savepoints of their own, and any failure below ends the run.
  detail::WholeScope w(r_.db());
  if (w.status()) return w.status();
  int st;
  {
    Stmt q(r_.db(), "SELECT id,cts FROM entry WHERE partition=?1");
    q.bindU(1, rp_);
    EntryRecord e;
    while ((st = q.step()) == 1) {
      e.id = q.u32(0);
      e.cts = TimeStamp::unpack(q.i64(1));
      holds(e);
    }
    if (st) return st;
  }
  if ((st = readDeletionStamps())) return st;
  // The sender's rows are read whole as they are applied, one read per
  // table. A child may come before its parent (moves): entry() maps parents
  // first.
  if ((st = se_.replicatedForms(&sLocal_)) || (st = re_.replicatedForms(&rLocal_))) return st;
  st = se_.forEachInPartition(sp_, [&](const EntryRecord& e) -> int {
    note(e.cts);
    note(e.mts);
    if (!newer(e.cts) && !newer(e.mts)) return kOk;
    return send(e.cts, e.mts, [&] { return applyEntry(e); });
  });
  if (st) return st;
  // Overwrites' deletion stamps before the values, so that a value older
  // than one arrives removed. A zero stamp is a repair's own, never sent.
  {
    std::vector<std::pair<uint64_t, TimeStamp>> stamps;
    Stmt q(s_.db(),
           "SELECT d.entry,d.attr,d.ts FROM attr_dts d JOIN entry e ON e.id=d.entry "
           "WHERE e.partition=?1");
    q.bindU(1, sp_);
    while ((st = q.step()) == 1) {
      const TimeStamp ts = TimeStamp::unpack(q.i64(2));
      if (LocalWrite(ts)) continue;
      note(ts);
      if (newer(ts)) stamps.emplace_back(uint64_t(q.u32(0)) << 32 | q.u32(1), ts);
    }
    if (st < 0) return st;
    for (const auto& item : stamps) {
      st = send(item.second, item.second, [&] {
        return applyDeletionStamp(uint32_t(item.first >> 32), uint32_t(item.first), item.second);
      });
      if (st) return st;
    }
  }
  st = sv_.forEachInPartition(sp_, [&](const ValueRecord& v) -> int {
    if ((skipVector && v.attr == skipVector) || (skipStatus && v.attr == skipStatus)) return kOk;
    note(v.cts);
    note(v.mts);
    if (LocalWrite(v.mts)) return kOk;
    if (!newer(v.cts) && !newer(v.mts)) return kOk;
    if (v.hasStream) return kOk;  // stream contents stay with their server
    return send(v.cts, v.mts, [&] { return applyValue(v); });
  });
  if (st || (st = values_.finish()) || (st = append_.finish()) || (st = followNames())) return st;
  // A class that gained a superclass from the sender: each holder gives it
  // to the entries of the class it holds, as the server where the class
  // changed first did, so an entry made before the change (one in flight)
  // gets it where it is. Stamped as any change, so that copies made apart
  // end as one value.
  for (uint32_t id : gainedSuper_)
    if ((st = CompleteEntriesOfClass(r_, id))) return st;
  if (whole_ && (st = dropUnmetLocalWrites(skipVector, skipStatus))) return st;
  // What was left out holds back only the vector of the numbers that
  // stamped it, each just before the earliest: every other change arrived.
  for (const auto& [number, from] : leftOutFrom_)
    if (auto it = known.find(number); it != known.end() && Moment(from) <= Moment(it->second))
      it->second = JustBefore(from);
  if ((st = advanceVector(known))) return st;
  // The sender may hold changes of the receiver's own replica that the
  // receiver no longer has (its store was restored from a backup): its next
  // stamps come after them, so that none is issued twice.
  uint16_t own = 0;
  if ((st = r_.stampNumber(rp_, &own))) return st;
  if (auto it = holding.find(own); it != holding.end()) seen(it->second);
  if (latest_.seconds && (st = r_.noteTimeStamp(rp_, latest_))) return st;
  if ((st = w.commit())) return st;
  return outcome();
}

int Sync::dropUnmetLocalWrites(uint32_t skipVector, uint32_t skipStatus) {
  std::vector<int64_t> unmet;
  {
    Stmt q(r_.db(),
           "SELECT v.id FROM value v JOIN entry e ON e.id=v.entry WHERE e.partition=?1 AND "
           "v.mts=0 AND v.attr<>?2 AND v.attr<>?3 AND (v.flags & ?4)=0");
    q.bindU(1, rp_).bindU(2, skipVector).bindU(3, skipStatus).bindU(4, kValuePerReplica);
    int rc;
    while ((rc = q.step()) == 1)
      if (!met_.count(q.i64(0))) unmet.push_back(q.i64(0));
    if (rc < 0) return rc;
  }
  for (int64_t id : unmet)
    if (int st = rv_.purge(id)) return st;
  return kOk;
}

int Sync::runRing() {
  if (int st = mapRoots()) return st;
  uint32_t attr;
  if (int st = AttrByNickname(s_, kNicknameReplica, &attr)) return st;
  detail::WholeScope w(r_.db());
  if (w.status()) return w.status();
  ValueRecord v;
  int st;
  for (st = sv_.firstOf(sRoot_, attr, &v); st == kOk; st = sv_.next(v, &v)) {
    if (LocalWrite(v.mts)) continue;
    ReplicaRecord ring;
    if (DecodeReplica(v.data.data(), v.data.size(), &ring) == kOk) {
      uint32_t server = 0;
      int rc = existing(ring.server, &server);
      if (rc && rc != kNoSuchEntry) return rc;
      if (rc == kOk && server == r_.localServer()) continue;
    }
    if ((st = applyValue(v))) return st;
  }
  if (st != kNoSuchAttribute && st != kNoSuchValue) return st;
  if ((st = values_.finish()) || (st = append_.finish())) return st;
  // The root's stamp follows its ring (entry_rules.h), as where the ring is written.
  if (latest_.seconds && (st = re_.raiseStamp(rRoot_, latest_))) return st;
  if (latest_.seconds && (st = r_.noteTimeStamp(rp_, latest_))) return st;
  if ((st = w.commit())) return st;
  return outcome();
}

int Sync::runOwn(const std::function<int()>& admit) {
  if (int st = mapRoots()) return st;
  uint32_t attr, mineAttr;
  if (int st = AttrByNickname(s_, kNicknameReplica, &attr)) return st;
  if (int st = AttrByNickname(r_, kNicknameReplica, &mineAttr)) return st;
  ValueRecord own;
  ReplicaRecord ring;
  int st = detail::FindRingValue(s_, sRoot_, attr, s_.localServer(), &own);
  if (st && st != kNoSuchValue) return st;
  if (st || !(own.flags & kValuePresent) ||
      DecodeReplica(own.data.data(), own.data.size(), &ring) != kOk ||
      ring.type != kReplicaSubordinate)
    return kOk;
  // Only a present copy is brought up to date: a server taken out of the
  // ring does not put itself back.
  uint32_t server = 0;
  st = existing(ring.server, &server);
  if (st) return st == kNoSuchEntry ? int(kOk) : st;
  ValueRecord copy;
  st = detail::FindRingValue(r_, rRoot_, mineAttr, server, &copy);
  if (st && st != kNoSuchValue) return st;
  const bool older =
      st == kOk && (copy.flags & kValuePresent) && own.mts.order() > copy.mts.order();
  if (!older || (admit && admit())) return kOk;
  detail::WholeScope w(r_.db());
  if (w.status()) return w.status();
  if ((st = applyValue(own)) || (st = values_.finish()) || (st = append_.finish())) return st;
  if (latest_.seconds && (st = re_.raiseStamp(rRoot_, latest_))) return st;
  if (latest_.seconds && (st = r_.noteTimeStamp(rp_, latest_))) return st;
  if ((st = w.commit())) return st;
  return outcome();
}

// Whether the sender's ring of `partition` names the receiver's server as
// holding a subordinate reference.
int NamesSubordinateReference(Store& sender, uint32_t partition, Store& receiver, bool* out) {
  *out = false;
  if (partition < kFirstReplicaPartition || !receiver.localServer()) return kOk;
  std::u16string name;
  uint32_t id = 0;
  int st = Entries(receiver).distinguishedName(receiver.localServer(), &name);
  if (st == kOk) st = Entries(sender).resolve(name, &id);
  if (st) return st == kNoSuchEntry ? int(kOk) : st;
  std::vector<ReplicaRecord> ring;
  st = Partitions(sender).replicas(partition, &ring);
  if (st) return st == kNoSuchAttribute ? int(kOk) : st;
  for (const ReplicaRecord& r : ring)
    if (r.server == id) *out = r.type == treestore::kReplicaSubordinate;
  return kOk;
}

}  // namespace

int MatchPartition(Store& sender, uint32_t partition, Store& receiver, uint32_t* out) {
  if (partition < kFirstReplicaPartition) {
    if (partition != kPartitionSchema) return kNoSuchPartition;
    *out = kPartitionSchema;
    return kOk;
  }
  uint32_t root;
  if (int st = RootOf(sender, partition, &root)) return st;
  EntryRecord e, mine;
  if (int st = Entries(sender).get(root, &e)) return st;
  std::vector<std::u16string> path;
  if (int st = NamePath(sender, root, &path)) return st;
  uint32_t id;
  int st = FollowPath(receiver, path, &id);
  if (st == kNoSuchEntry) return kNoSuchPartition;
  if (st) return st;
  if ((st = Entries(receiver).get(id, &mine))) return st;
  if (!(mine.cts == e.cts)) return kNoSuchPartition;
  PartitionRecord p;
  if ((st = Partitions(receiver).byRoot(id, &p))) return st;
  *out = p.id;
  return kOk;
}

int ReadSyncVector(Store& store, uint32_t partition, SyncVector* out) {
  out->clear();
  uint32_t root, attr;
  if (int st = RootOf(store, partition, &root)) return st;
  int st = AttrByNickname(store, kNicknameSyncVector, &attr);
  if (st == kNoSuchAttribute) return kOk;  // no vector: everything is new
  if (st) return st;
  Stmt q(store.db(), "SELECT data FROM value WHERE entry=?1 AND attr=?2 AND (flags & 8)<>0");
  q.bindU(1, root).bindU(2, attr);
  int rc;
  while ((rc = q.step()) == 1) {
    std::vector<uint8_t> d = q.blob(0);
    TimeStamp t;
    if (DecodeStamp(d.data(), d.size(), &t) == kOk) out->push_back(t);
  }
  return rc < 0 ? rc : kOk;
}

int SyncPartition(Store& sender, uint32_t partition, Store& receiver, SyncReport* report,
                  bool whole, bool senderWins) {
  SyncReport local;
  SyncReport* rep = report ? report : &local;
  *rep = SyncReport{};
  if (!sender.isOpen() || !receiver.isOpen()) return kDatabaseClosed;
  if (receiver.readOnly()) return kDibIoFailure;
  bool reference = false;
  if (int st = NamesSubordinateReference(sender, partition, receiver, &reference)) return st;
  uint32_t mine;
  if (int st = MatchPartition(sender, partition, receiver, &mine)) {
    // A reference not planted yet, or released already: no ring to keep.
    return reference && st == kNoSuchPartition ? int(kOk) : st;
  }
  rep->receiverPartition = mine;
  // The sender is only read: one snapshot for the whole run.
  ReadRun reading(sender);
  Sync sync(sender, partition, receiver, mine, rep, whole || senderWins);
  if (senderWins) sync.senderWins();
  return reference ? sync.runRing() : sync.run();
}

int ReturnOwnRingValue(Store& receiver, uint32_t partition, Store& sender,
                       const std::function<int()>& admit, SyncReport* report) {
  SyncReport local;
  SyncReport* rep = report ? report : &local;
  *rep = SyncReport{};
  if (!sender.isOpen() || !receiver.isOpen()) return kDatabaseClosed;
  if (partition < kFirstReplicaPartition || !receiver.localServer()) return kOk;
  uint32_t theirs;
  if (int st = MatchPartition(receiver, partition, sender, &theirs))
    return st == kNoSuchPartition ? int(kOk) : st;
  if (sender.readOnly()) return kDibIoFailure;
  rep->receiverPartition = theirs;
  Sync back(receiver, partition, sender, theirs, rep, false);
  return back.runOwn(admit);
}

// ---- Partition Status --------------------------------------------------------

namespace {

using detail::PutU32;

void PutString(std::vector<uint8_t>* b, const std::u16string& s) {
  PutU32(b, uint32_t((s.size() + 1) * 2));
  for (char16_t c : s) {
    b->push_back(uint8_t(c));
    b->push_back(uint8_t(c >> 8));
  }
  b->push_back(0);
  b->push_back(0);
  while (b->size() % 4) b->push_back(0);
}

struct Cursor {
  const uint8_t* p;
  size_t left;
  int u32(uint32_t* v) {
    if (left < 4) return kValueData;
    *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    p += 4;
    left -= 4;
    return kOk;
  }
  int string(const uint8_t* base, std::u16string* s) {
    uint32_t n;
    if (int st = u32(&n)) return st;
    if (n > left || n % 2 || n < 2) return kValueData;
    s->clear();
    for (uint32_t i = 0; i + 2 < n; i += 2) s->push_back(char16_t(p[i] | p[i + 1] << 8));
    if (p[n - 2] || p[n - 1]) return kValueData;
    p += n;
    left -= n;
    while ((p - base) % 4) {
      if (!left) return kValueData;
      ++p;
      --left;
    }
    return kOk;
  }
};

}  // namespace

std::vector<uint8_t> EncodePartitionStatus(const PartitionStatus& s) {
  std::vector<uint8_t> b;
  PutU32(&b, s.version);
  PutU32(&b, s.kind);
  PutU32(&b, s.time);
  PutU32(&b, s.word);
  PutU32(&b, uint32_t(s.error));
  PutString(&b, s.server);
  PutString(&b, s.object);
  PutU32(&b, s.last);
  return b;
}

int DecodePartitionStatus(const uint8_t* data, size_t size, PartitionStatus* s) {
  if (!data) return kValueData;
  Cursor c{data, size};
  uint32_t error;
  int st;
  if ((st = c.u32(&s->version)) || (st = c.u32(&s->kind)) || (st = c.u32(&s->time)) ||
      (st = c.u32(&s->word)) || (st = c.u32(&error)) || (st = c.string(data, &s->server)) ||
      (st = c.string(data, &s->object)) || (st = c.u32(&s->last)))
    return st;
  if (c.left) return kValueData;
  s->error = int32_t(error);
  return kOk;
}

int RecordPartitionStatus(Store& store, uint32_t partition, PartitionStatus s) {
  uint32_t root, attr;
  if (int st = RootOf(store, partition, &root)) return st;
  if (int st = AttrByName(store, kPartitionStatusName, &attr)) return st;
  if (int st = Entries(store).distinguishedName(root, &s.object)) return st;
  std::vector<uint8_t> data = EncodePartitionStatus(s);
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  Values values(store);
  int64_t match = 0;
  {
    Stmt q(store.db(), "SELECT id,data FROM value WHERE entry=?1 AND attr=?2");
    q.bindU(1, root).bindU(2, attr);
    int rc;
    while ((rc = q.step()) == 1) {
      std::vector<uint8_t> d = q.blob(1);
      PartitionStatus old;
      if (DecodePartitionStatus(d.data(), d.size(), &old) == kOk && old.server == s.server) {
        match = q.i64(0);
        break;
      }
    }
    if (rc < 0) return rc;
  }
  // The report is this server's own record of a sync, never replicated: it
  // takes no new stamp, so that a round that carries no change leaves every
  // partition's last issued stamp where it was.
  TimeStamp last;
  if (int st = store.lastTimeStamp(partition, &last)) return st;
  if (match) {
    if (int st = values.setData(match, data.data(), data.size())) return st;
    if (int st = values.setFlags(match, kValuePresent | kValuePerReplica)) return st;
  } else {
    ValueRecord n;
    n.entry = root;
    n.attr = attr;
    n.cts = last;
    n.flags = kValuePresent | kValuePerReplica;
    n.data = std::move(data);
    int st = values.insert(&n);
    if (st == kDuplicateValue) st = kOk;  // the same report again
    if (st) return st;
  }
  return w.commit();
}

int ReadPartitionStatus(Store& store, uint32_t partition, std::vector<PartitionStatus>* out) {
  out->clear();
  uint32_t root, attr;
  if (int st = RootOf(store, partition, &root)) return st;
  if (int st = AttrByName(store, kPartitionStatusName, &attr)) return st;
  Stmt q(store.db(), "SELECT data FROM value WHERE entry=?1 AND attr=?2 AND (flags & 8)<>0 ORDER BY ord");
  q.bindU(1, root).bindU(2, attr);
  int rc;
  while ((rc = q.step()) == 1) {
    std::vector<uint8_t> d = q.blob(0);
    PartitionStatus s;
    if (int st = DecodePartitionStatus(d.data(), d.size(), &s)) return st;
    out->push_back(std::move(s));
  }
  return rc < 0 ? rc : kOk;
}

int SyncAndRecord(Store& sender, uint32_t partition, Store* receiver,
                  std::u16string_view partnerName, int unreachable, SyncReport* report,
                  bool whole, bool senderWins) {
  int result = receiver ? SyncPartition(sender, partition, *receiver, report, whole, senderWins)
                        : (unreachable ? unreachable : kInvalidParameter);
  PartitionStatus s;
  s.server = std::u16string(partnerName);
  s.time = uint32_t(sender.now());
  if (result == kOk) {
    s.kind = kStatusSynchronized;
  } else {
    s.kind = kStatusRemoteError;
    s.error = result;
  }
  int st = RecordPartitionStatus(sender, partition, s);
  return result ? result : st;
}

int PlantTreeRootReplica(Store& receiver, const EntryRecord& root, uint32_t* partition) {
  detail::WriteScope w(receiver.db());
  if (w.status()) return w.status();
  EntryRecord e;
  if (int st = Schema(receiver).findByName(true, u"Tree Root", &e.classId)) return st;
  e.rdn = root.rdn;
  e.cts = root.cts;
  e.mts = root.cts;
  e.partition = kPartitionExternal;
  e.flags = kEntryPresent | kEntryPartitionRoot;
  Entries entries(receiver);
  if (int st = entries.insertChild(receiver.topId(), &e)) return st;
  PartitionRecord p;
  p.root = e.id;
  if (int st = Partitions(receiver).insert(&p)) return st;
  e.partition = p.id;
  if (int st = entries.update(e)) return st;
  // Whole as its master made it: values from its creation stamp on, the
  // same ones, so the first sync matches them.
  if (int st = CompleteEntry(receiver, e.id)) return st;
  if (int st = w.commit()) return st;
  *partition = p.id;
  return kOk;
}

namespace {

// The values the entry rules give a planted root, as the sender's root
// holds them (same stamps, so the first sync matches them): its present
// "Object Class" and naming values. The root's modification stamp follows
// the newest.
int CopyRuleValues(Store& sender, uint32_t from, Store& receiver, EntryRecord* to) {
  uint32_t ocFrom = 0, ocTo = 0;
  int st = Schema(sender).findByNickname(kNicknameObjectClass, &ocFrom);
  if (st == kNoSuchEntry) return kOk;
  if (st || (st = Schema(receiver).findByNickname(kNicknameObjectClass, &ocTo))) return st;
  Values theirs(sender), mine(receiver);
  ValueRecord v;
  for (st = theirs.first(from, &v); st == kOk;) {
    const bool oc = v.attr == ocFrom;
    if ((v.flags & kValuePresent) && (oc || (v.flags & kValueNaming)) &&
        v.attr < kReservedIdBase) {
      ValueRecord n = v;
      n.entry = to->id;
      EntryRecord def;
      if ((st = Entries(sender).get(v.attr, &def)) ||
          (st = Schema(receiver).findByName(false, def.rdn, &n.attr)))
        return st == kNoSuchEntry ? int(kNoSuchAttribute) : st;
      if (oc) {
        uint32_t cls;
        if ((st = DecodeU32(v.data.data(), v.data.size(), &cls)) ||
            (st = Entries(sender).get(cls, &def)) ||
            (st = Schema(receiver).findByName(true, def.rdn, &cls)))
          return st == kNoSuchEntry ? int(kNoSuchClass) : st;
        n.data = EncodeU32(cls);
      }
      if ((st = mine.insert(&n))) return st;
      if (n.mts.order() > to->mts.order()) to->mts = n.mts;
    }
    st = theirs.next(v, &v);
    if (st == kNoSuchValue) st = theirs.nextAttribute(v, &v);
  }
  return st == kNoSuchAttribute ? int(kOk) : st;
}

}  // namespace

int PlantReplica(Store& sender, uint32_t partition, Store& receiver, uint32_t type,
                 uint32_t* out) {
  uint32_t rootId;
  if (int st = RootOf(sender, partition, &rootId)) return st;
  EntryRecord root, def;
  Entries theirs(sender);
  if (int st = theirs.get(rootId, &root)) return st;
  if (int st = theirs.get(root.classId, &def)) return st;
  std::vector<std::u16string> path;
  if (int st = NamePath(sender, root.parent, &path)) return st;
  detail::WriteScope w(receiver.db());
  if (w.status()) return w.status();
  uint32_t parent;
  int st = FollowPath(receiver, path, &parent);
  if (st) return st == kNoSuchEntry ? kNoSuchParent : st;
  EntryRecord e;
  if ((st = Schema(receiver).findByName(true, def.rdn, &e.classId)))
    return st == kNoSuchEntry ? kNoSuchClass : st;
  e.rdn = root.rdn;
  e.cts = root.cts;
  e.mts = root.cts;
  e.partition = kPartitionExternal;
  e.flags = kEntryPresent | kEntryPartitionRoot;
  Entries entries(receiver);
  if ((st = entries.insertChild(parent, &e))) return st;
  PartitionRecord p;
  p.root = e.id;
  p.type = type;
  if ((st = Partitions(receiver).insert(&p))) return st;
  e.partition = p.id;
  if ((st = CopyRuleValues(sender, rootId, receiver, &e))) return st;
  if ((st = entries.update(e))) return st;
  if ((st = w.commit())) return st;
  *out = p.id;
  return kOk;
}

}  // namespace treestore
