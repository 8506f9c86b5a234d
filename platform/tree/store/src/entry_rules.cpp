/*
 * Brings the values of an entry into line with its class and its name, and reports entries where
 * they are not. A completion run reads an entry, works out which object class values and naming
 * values it must have, adds or reflags values to match, then raises the entry's modification stamp
 * to its newest value. Single-entry, whole-store and per-class runs share the same worker, each
 * inside one write scope that is committed after the last entry succeeds. The checking pass
 * changes nothing: it collects findings as text and keeps its status code for failed reads.
 */
#include "treestore/entry_rules.h"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ascii.h"
#include "db.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treestore {

using detail::Stmt;

namespace {

// The stamp `k` events after `from`, as a server issuing stamps in one run
// would give them.
TimeStamp After(TimeStamp from, uint32_t k) {
  // Summed in 64 bits so that the 16-bit event can carry into the seconds: event 0xFFFF with k = 2
  // gives 0x10001, which is one second more and event 1.
  uint64_t event = uint64_t(from.event) + k;
  from.seconds += uint32_t(event / 0x10000);
  from.event = uint16_t(event % 0x10000);
  return from;
}

// Compares without regard to case folding differences, so the caller must pass `folded` already
// put through FoldName. Data that does not decode as a string equals nothing.
bool SameText(const std::vector<uint8_t>& data, const std::u16string& folded) {
  std::u16string text;
  return DecodeString(data.data(), data.size(), &text) == kOk && FoldName(text) == folded;
}

// One run over entries, with what it learnt of the schema kept.
class Completer {
 public:
  // The caches below are never dropped or refreshed, so an instance must not outlive a change to
  // the schema or to the partition records.
  explicit Completer(Store& s) : s_(s), entries_(s), values_(s), schema_(s) {}

  int complete(uint32_t id);

 private:
  struct Naming {
    uint32_t attr = 0;
    std::u16string value;
  };
  int objectClassAttr(uint32_t* attr);
  int classValues(uint32_t classId, const std::vector<ObjectClassValue>** out);
  int namingAttr(uint32_t classId, const RdnPart& part, uint32_t* attr);
  int namingValues(const EntryRecord& e, std::vector<Naming>* out);
  int subordinate(uint32_t partition, bool* out);

  Store& s_;
  Entries entries_;
  Values values_;
  Schema schema_;
  // 0 until the first successful lookup.
  uint32_t ocAttr_ = 0;
  std::unordered_map<uint32_t, std::vector<ObjectClassValue>> classes_;
  // Classes already found to be undefined, kept apart from `classes_` so that many entries of such
  // a class cost one lookup.
  std::unordered_map<uint32_t, bool> undefined_;
  // Keyed by folded name; an ID of 0 records that the schema has no such attribute.
  std::map<std::u16string, uint32_t> attrs_;
  std::unordered_map<uint32_t, bool> subordinate_;  // by partition
};

// Whether this server holds the partition as a subordinate reference.
int Completer::subordinate(uint32_t partition, bool* out) {
  auto it = subordinate_.find(partition);
  if (it == subordinate_.end()) {
    PartitionRecord p;
    int st = Partitions(s_).get(partition, &p);
    // A partition without a record is not an error here: it is cached as "not a subordinate
    // reference". Other failures are returned and leave nothing in the cache.
    if (st && st != kNoSuchPartition) return st;
    it = subordinate_.emplace(partition, st == kOk && p.type == kReplicaSubordinate).first;
  }
  *out = it->second;
  return kOk;
}

// A schema without the object class attribute is reported as kNoSuchAttribute, so a caller does
// not mistake it for a missing entry.
int Completer::objectClassAttr(uint32_t* attr) {
  if (!ocAttr_) {
    int st = schema_.findByNickname(kNicknameObjectClass, &ocAttr_);
    if (st) return st == kNoSuchEntry ? int(kNoSuchAttribute) : st;
  }
  *attr = ocAttr_;
  return kOk;
}

// Success with a null `*out` means the class, or one above it, is not defined. Otherwise the
// pointer leads into `classes_`, whose elements stay in place when the map grows, so it remains
// good for the life of the Completer.
int Completer::classValues(uint32_t classId, const std::vector<ObjectClassValue>** out) {
  *out = nullptr;
  if (undefined_.count(classId)) return kOk;
  auto it = classes_.find(classId);
  if (it == classes_.end()) {
    std::vector<ObjectClassValue> list;
    int st = ObjectClassValues(s_, classId, &list);
    if (st == kNoSuchClass) {
      undefined_[classId] = true;
      return kOk;
    }
    if (st) return st;
    it = classes_.emplace(classId, std::move(list)).first;
  }
  *out = &it->second;
  return kOk;
}

// Success with `*attr` 0 means that no attribute could be found for this part; namingValues then
// leaves the part out.
int Completer::namingAttr(uint32_t classId, const RdnPart& part, uint32_t* attr) {
  *attr = 0;
  if (part.typed) {
    auto it = attrs_.find(FoldName(part.type));
    if (it == attrs_.end()) {
      uint32_t id = 0;
      int st = schema_.findByName(false, part.type, &id);
      if (st && st != kNoSuchEntry) return st;
      it = attrs_.emplace(FoldName(part.type), id).first;
    }
    *attr = it->second;
    return kOk;
  }
  // A bare part: the first naming attribute of the class or its superclasses.
  std::vector<uint32_t> pending{classId};
  // Breadth first, so nearer classes win over farther ones. Repeats are not filtered out of
  // `pending`; the limit of 64 is what ends the walk if superclasses form a loop.
  for (size_t i = 0; i < pending.size() && i < 64; ++i) {
    ClassDef def;
    if (int st = schema_.readClass(pending[i], &def)) return st;
    if (!def.rules[kRuleNaming].empty()) {
      *attr = def.rules[kRuleNaming].front();
      return kOk;
    }
    for (uint32_t super : def.rules[kRuleSuper]) pending.push_back(super);
  }
  return kOk;
}

int Completer::namingValues(const EntryRecord& e, std::vector<Naming>* out) {
  out->clear();
  std::vector<RdnPart> parts;
  if (SplitRelativeName(e.rdn, &parts) != kOk) return kOk;  // a name no value can match
  for (const RdnPart& p : parts) {
    Naming n;
    if (int st = namingAttr(e.classId, p, &n.attr)) return st;
    if (!n.attr) continue;
    n.value = p.value;
    out->push_back(std::move(n));
  }
  return kOk;
}

// Does its writes through several tables, so the caller must hold the write scope. Entries outside
// the rules, and entries of an undefined class, are left as they are and count as success.
int Completer::complete(uint32_t id) {
  EntryRecord e;
  if (int st = entries_.get(id, &e)) return st;
  if (!UnderEntryRules(e)) return kOk;
  const std::vector<ObjectClassValue>* wanted;
  if (int st = classValues(e.classId, &wanted)) return st;
  if (!wanted) return kOk;
  uint32_t ocAttr;
  if (int st = objectClassAttr(&ocAttr)) return st;
  std::vector<Naming> naming;
  if (int st = namingValues(e, &naming)) return st;

  std::vector<ValueRecord> held;
  {
    // The IDs are all read before any value is fetched, and this block ends before the first
    // write, so the query is not open while values change. `held` stays a snapshot: values added
    // below do not appear in it.
    Stmt q(s_.db(), "SELECT id FROM value WHERE entry=?1 ORDER BY attr,ord");
    q.bindU(1, id);
    std::vector<int64_t> ids;
    int rc;
    while ((rc = q.step()) == 1) ids.push_back(q.i64(0));
    if (rc < 0) return rc;
    for (int64_t v : ids) {
      ValueRecord r;
      if (int st = values_.get(v, &r)) return st;
      held.push_back(std::move(r));
    }
  }
  // Data that does not decode counts as class 0.
  auto classOf = [](const ValueRecord& v) {
    uint32_t c = 0;
    return DecodeU32(v.data.data(), v.data.size(), &c) == kOk ? c : 0u;
  };
  // True when no object class value is present, which marks an entry not yet made whole. Values
  // that are held but not present do not count.
  const bool first = std::none_of(held.begin(), held.end(), [&](const ValueRecord& v) {
    return v.attr == ocAttr && (v.flags & kValuePresent);
  });
  // A subordinate reference sends nothing of its entry: a stamp of now
  // would claim a change of this server's that no server ever gets.
  bool reference = false;
  if (int st = subordinate(e.partition, &reference)) return st;
  // The k-th value the rules give the entry: from its creation stamp on
  // while it is first made whole (or a subordinate reference), else a
  // stamp of now.
  TimeStamp latest;
  auto stamp = [&](uint32_t k, TimeStamp* ts) -> int {
    if (!first && !reference) return s_.newTimeStamp(e.partition, ts);
    *ts = After(e.cts, k);
    // These stamps are computed, not issued by the store, so the highest is remembered and handed
    // to noteTimeStamp at the end.
    if (ts->order() > latest.order()) latest = *ts;
    return kOk;
  };
  auto add = [&](uint32_t attr, uint32_t flags, std::vector<uint8_t> data, uint32_t k) -> int {
    ValueRecord v;
    v.entry = id;
    v.attr = attr;
    v.flags = flags;
    v.data = std::move(data);
    if (int st = stamp(k, &v.cts)) return st;
    v.mts = v.cts;
    return values_.insert(&v);
  };
  // Writes nothing when the flags already agree, which lets a second run over a complete entry
  // leave its values and stamps alone.
  auto revise = [&](const ValueRecord& v, uint32_t flags, uint32_t k) -> int {
    if (flags == v.flags) return kOk;
    if (int st = values_.setFlags(v.id, flags)) return st;
    // A change of presence travels with a newer stamp; a flag alone does
    // not need to (the value is being written, or every copy sets it alike).
    if ((flags ^ v.flags) & kValuePresent) {
      TimeStamp ts;
      if (int st = stamp(k, &ts)) return st;
      // A stamp counted from the creation time can be older than the one the value has; the
      // modification stamp moves forward or stays.
      if (ts.order() > v.mts.order()) return values_.setMts(v.id, ts);
    }
    return kOk;
  };

  // Counts through the classes and then the naming values, and advances for values already held
  // too. With three classes and one naming value, the classes take offsets 0, 1 and 2 from the
  // creation stamp and the naming value takes 3, so no two share a stamp.
  uint32_t k = 0;
  for (const ObjectClassValue& w : *wanted) {
    auto it = std::find_if(held.begin(), held.end(), [&](const ValueRecord& v) {
      return v.attr == ocAttr && classOf(v) == w.classId;
    });
    if (it == held.end()) {
      if (int st = add(ocAttr, w.flags, EncodeU32(w.classId), k)) return st;
    } else {
      // Keeps the value's other flags, makes it present, and sets the base class flag again just
      // when this is the entry's own class. After a class change this moves the flag from the old
      // class to the new one.
      uint32_t flags = (it->flags & ~kValueBaseClass) | w.flags;
      if (int st = revise(*it, flags, k)) return st;
    }
    ++k;
  }
  // Object class values left from an earlier class lose their presence but are not deleted.
  // Classes the entry holds as auxiliary ones stay. On a first completion there is no present
  // class value to withdraw.
  if (!first) {
    std::vector<uint32_t> aux;
    if (int st = entries_.auxClasses(id, &aux)) return st;
    for (const ValueRecord& v : held) {
      if (v.attr != ocAttr || !(v.flags & kValuePresent)) continue;
      uint32_t c = classOf(v);
      bool keep = std::any_of(wanted->begin(), wanted->end(),
                              [&](const ObjectClassValue& w) { return w.classId == c; }) ||
                  std::find(aux.begin(), aux.end(), c) != aux.end();
      if (!keep) {
        if (int st = revise(v, v.flags & ~(kValuePresent | kValueBaseClass), 0)) return st;
      }
    }
  }
  std::vector<int64_t> naming_ids;
  for (const Naming& n : naming) {
    std::u16string folded = FoldName(n.value);
    const ValueRecord* match = nullptr;
    // Several held values can have the same text. A present one is preferred, so that a withdrawn
    // copy is not brought back beside it.
    for (const ValueRecord& v : held)
      if (v.attr == n.attr && SameText(v.data, folded) &&
          (!match || ((v.flags & kValuePresent) && !(match->flags & kValuePresent))))
        match = &v;
    if (!match) {
      if (int st = add(n.attr, kValuePresent | kValueNaming, EncodeString(n.value), k)) return st;
    } else {
      naming_ids.push_back(match->id);
      if (int st = revise(*match, match->flags | kValuePresent | kValueNaming, k)) return st;
    }
    ++k;
  }
  // A value that named the entry under an earlier name names it no more.
  for (const ValueRecord& v : held)
    if ((v.flags & kValueNaming) && v.attr != ocAttr &&
        std::find(naming_ids.begin(), naming_ids.end(), v.id) == naming_ids.end()) {
      // A second copy with the same text as a current naming value keeps its flag, though it was
      // not the one picked above. The flags in `held` are still current for the values that reach
      // this point, as none of them was revised in the loops before.
      bool named = std::any_of(naming.begin(), naming.end(), [&](const Naming& n) {
        return n.attr == v.attr && SameText(v.data, FoldName(n.value));
      });
      if (!named) {
        if (int st = values_.setFlags(v.id, v.flags & ~kValueNaming)) return st;
      }
    }
  // Stays zero when the stamps came from newTimeStamp or none was needed.
  if (latest.seconds) {
    if (int st = s_.noteTimeStamp(e.partition, latest)) return st;
  }
  // The newest as TimeStamp::order() has it (past second 2^31 negative to SQL).
  Stmt q(s_.db(),
         "SELECT coalesce(max(CASE WHEN mts<0 THEN mts END),max(mts)) FROM value "
         "WHERE entry=?1 AND (flags & ?2)=?3");
  int rc = q.bindU(1, id).bindU(2, kValuePresent | kValuePerReplica).bindU(3, kValuePresent).step();
  if (rc < 0) return rc;
  // The aggregate gives a row even when no value qualifies; its column is then null and the entry
  // keeps its stamp.
  if (rc == 0 || q.isNull(0)) return kOk;
  TimeStamp newest = TimeStamp::unpack(q.i64(0));
  if (newest.order() <= e.mts.order()) return kOk;
  e.mts = newest;
  return entries_.update(e);
}

using detail::Narrow;

// The findings of one entry under the rules.
int EntryBreaks(Store& s, const EntryRecord& e, uint32_t ocAttr, std::vector<std::string>* out) {
  std::u16string dn;
  if (int st = Entries(s).distinguishedName(e.id, &dn)) return st;
  auto say = [&](const std::string& what) { out->push_back(Narrow(dn) + ": " + what); };
  // The classes it must list, read from the schema.
  std::vector<uint32_t> lineage{e.classId};
  // The list grows while it is walked, and a class already in it is not added again, so shared
  // ancestors appear once and a loop of superclasses ends. An unreadable class is a finding, and
  // it ends the checks of this entry without failing the whole pass.
  for (size_t i = 0; i < lineage.size(); ++i) {
    ClassDef def;
    int st = Schema(s).readClass(lineage[i], &def);
    if (st) {
      say("class " + std::to_string(lineage[i]) + " unreadable");
      return kOk;
    }
    for (uint32_t c : def.rules[kRuleSuper])
      if (std::find(lineage.begin(), lineage.end(), c) == lineage.end()) lineage.push_back(c);
  }
  std::vector<ValueRecord> present;
  {
    Stmt q(s.db(), "SELECT id FROM value WHERE entry=?1 AND (flags & 8)<>0 ORDER BY attr,ord");
    q.bindU(1, e.id);
    std::vector<int64_t> ids;
    int rc;
    while ((rc = q.step()) == 1) ids.push_back(q.i64(0));
    if (rc < 0) return rc;
    for (int64_t id : ids) {
      ValueRecord v;
      if (int st = Values(s).get(id, &v)) return st;
      present.push_back(std::move(v));
    }
  }
  std::vector<uint32_t> listed;
  for (const ValueRecord& v : present) {
    // Uses the same exemption for per-replica values as the stamp query in Completer::complete.
    if (!(v.flags & kValuePerReplica) && v.mts.order() > e.mts.order())
      say("a value newer than the entry");
    if (v.attr != ocAttr) continue;
    uint32_t c = 0;
    DecodeU32(v.data.data(), v.data.size(), &c);
    listed.push_back(c);
    // The flag must be set on the entry's own class and clear on the others; either mismatch is a
    // finding.
    if (((v.flags & kValueBaseClass) != 0) != (c == e.classId))
      say("base class flag wrong on class " + std::to_string(c));
  }
  // Both lists are sorted so that order does not matter, but repeats do: a class listed twice
  // makes them differ.
  std::sort(listed.begin(), listed.end());
  std::sort(lineage.begin(), lineage.end());
  if (listed != lineage) say("\"Object Class\" values are not its class and superclasses");
  std::vector<RdnPart> parts;
  if (SplitRelativeName(e.rdn, &parts) != kOk) {
    say("name unreadable");
    return kOk;
  }
  for (const RdnPart& p : parts) {
    uint32_t attr = 0;
    bool found = false;
    if (p.typed && Schema(s).findByName(false, p.type, &attr) == kOk)
      for (const ValueRecord& v : present)
        found = found || (v.attr == attr && (v.flags & kValueNaming) &&
                          SameText(v.data, FoldName(p.value)));
    if (!found) say("no flagged naming value for " + Narrow(p.type) + "=" + Narrow(p.value));
  }
  return kOk;
}

}  // namespace

// Gives the superclasses breadth first and the class itself last. If 30 is under 20 and 20 under
// 10, the result is 20, 10, 30, with the base class flag on 30. The order matters to
// Completer::complete, which takes stamp offsets from it. If any class on the way is undefined the
// answer is kNoSuchClass and `out` is empty.
int ObjectClassValues(Store& store, uint32_t classId, std::vector<ObjectClassValue>* out) {
  out->clear();
  Schema schema(store);
  std::vector<uint32_t> order{classId};
  for (size_t i = 0; i < order.size(); ++i) {
    bool isClass = false;
    int st = schema.kindOf(order[i], &isClass);
    if (st == kNoSuchEntry || (st == kOk && !isClass)) return kNoSuchClass;
    if (st) return st;
    ClassDef def;
    if ((st = schema.readClass(order[i], &def))) return st;
    for (uint32_t super : def.rules[kRuleSuper])
      if (std::find(order.begin(), order.end(), super) == order.end()) order.push_back(super);
  }
  for (size_t i = 1; i < order.size(); ++i) out->push_back({order[i], kValuePresent});
  out->push_back({classId, kValuePresent | kValueBaseClass});
  return kOk;
}

// The partition and class limits are repeated in the query of ReplicaEntryIds; the two must be
// changed together. That query does not test presence, so its callers have to.
bool UnderEntryRules(const EntryRecord& e) {
  return (e.flags & kEntryPresent) && e.partition >= kFirstReplicaPartition &&
         e.classId < kReservedIdBase;
}

int CompleteEntry(Store& store, uint32_t id) {
  if (store.readOnly()) return kDibIoFailure;
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  // An error returns before the commit is reached.
  if (int st = Completer(store).complete(id)) return st;
  return w.commit();
}

namespace {

// The entries of the replica partitions whose class is no reserved one: the
// ones the rules may hold, by ID; with `classes` (sorted), those of these
// classes only.
int ReplicaEntryIds(Store& store, std::vector<uint32_t>* ids,
                    const std::vector<uint32_t>* classes = nullptr) {
  Stmt q(store.db(), "SELECT id,class FROM entry WHERE partition>=?1 AND class<?2 ORDER BY id");
  q.bindU(1, kFirstReplicaPartition).bindU(2, kReservedIdBase);
  int rc;
  // A null `classes` lets every row through, while an empty list lets none through.
  while ((rc = q.step()) == 1)
    if (!classes || std::binary_search(classes->begin(), classes->end(), q.u32(1)))
      ids->push_back(q.u32(0));
  return rc < 0 ? rc : int(kOk);
}

// CompleteEntry on each of the entries, in one write.
int CompleteAll(Store& store, const std::vector<uint32_t>& ids) {
  // One Completer serves the whole list, so each class and partition is looked up once however
  // many entries use it. The first failure ends the run with no commit, even if earlier entries
  // succeeded.
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  Completer c(store);
  for (uint32_t id : ids)
    if (int st = c.complete(id)) return st;
  return w.commit();
}

}  // namespace

int CompleteEntries(Store& store) {
  if (store.readOnly()) return kDibIoFailure;
  std::vector<uint32_t> ids;
  // The IDs are gathered before the write begins, so the run does not walk a table it is updating.
  if (int rc = ReplicaEntryIds(store, &ids)) return rc;
  return CompleteAll(store, ids);
}

// Meant for use after a class definition has changed. With 20 under 10 and 30 under 20, asking for
// 20 completes entries of classes 20 and 30, not those of 10.
int CompleteEntriesOfClass(Store& store, uint32_t classId) {
  if (store.readOnly()) return kDibIoFailure;
  // The classes that list it: itself and every class below it.
  std::vector<uint32_t> classes;
  if (int st = Schema(store).list(true, &classes)) return st;
  std::vector<uint32_t> affected;
  for (uint32_t c : classes) {
    std::vector<ObjectClassValue> values;
    int st = ObjectClassValues(store, c, &values);
    // A class with an undefined ancestor has no list to complete from, so it is passed over and
    // does not stop the others.
    if (st == kNoSuchClass) continue;
    if (st) return st;
    for (const ObjectClassValue& v : values)
      if (v.classId == classId) affected.push_back(c);
  }
  // ReplicaEntryIds searches this list by halves and needs it sorted.
  std::sort(affected.begin(), affected.end());
  std::vector<uint32_t> ids;
  if (int rc = ReplicaEntryIds(store, &ids, &affected)) return rc;
  return CompleteAll(store, ids);
}

// A return of kOk means the pass ran to its end, not that the store keeps the rules; that is told
// by `out` being empty. On an error `out` may hold the findings made so far.
int FindRuleBreaks(Store& store, std::vector<std::string>* out) {
  out->clear();
  EntryRecord top, first;
  Entries entries(store);
  if (int st = entries.get(store.topId(), &top)) return st;
  if (top.classId != kClassVirtualRoot) out->push_back("the top entry's class");
  if (int st = entries.firstChild(top.id, &first)) return st;
  // When the first child is one of the two fixed entries, any later sibling that is neither of
  // them shows the order is wrong. A top entry with fixed children alone gives no finding.
  if (first.id == store.schemaRootId() || first.id == store.pseudoServerId()) {
    EntryRecord next = first;
    int st;
    while ((st = entries.nextSibling(next, &next)) == kOk)
      if (next.id != store.schemaRootId() && next.id != store.pseudoServerId()) {
        out->push_back("a fixed entry before the tree root");
        break;
      }
    // kNoSuchEntry is the normal end of the siblings, and kOk is left by the break above.
    if (st != kOk && st != kNoSuchEntry) return st;
  }
  uint32_t ocAttr = 0;
  int st = Schema(store).findByNickname(kNicknameObjectClass, &ocAttr);
  if (st) return st;
  std::vector<uint32_t> ids;
  if (int rc = ReplicaEntryIds(store, &ids)) return rc;
  for (uint32_t id : ids) {
    EntryRecord e;
    if ((st = entries.get(id, &e))) return st;
    if (!(e.flags & kEntryPresent)) continue;
    if ((st = EntryBreaks(store, e, ocAttr, out))) return st;
  }
  return kOk;
}

}  // namespace treestore
