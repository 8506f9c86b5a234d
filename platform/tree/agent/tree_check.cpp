// The store's tree walk for the local repair (store slot 42): orphans and
// parent cycles found in the entry records, each entry and each parent handed
// to the caller's checks, and the values checked for their entry, their
// attribute and the entries they name. What the caller answers (remove an
// entry, orphan its subordinates, purge an orphan or a value) is carried out
// here.
//
// The entries and the partition records are read once, in one scan under one
// shared hold, and kept in memory: the walk's own checks run there, the
// caller gets the scan to check from (402), and what the walk writes it
// writes into the copy too rather than reading the set again.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent_internal.h"
#include "tree/codes.h"
#include "treestore/check.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace treeagent {

namespace {

constexpr uint32_t kEndOfList = 0xFFFFFFFFu;
// Entries and values between two progress reports and throttle points.
constexpr uint32_t kProgressEvery = 1024;

// An ID list ended by 0xFFFFFFFF, read no further than `most` IDs: a list
// cannot name more IDs than there are of its kind, so one without its end
// within that is refused rather than read past the caller's array.
int ReadList(const unsigned* list, size_t most, std::set<uint32_t>* out) {
  out->clear();
  if (!list) return 0;
  for (size_t i = 0; i <= most; ++i) {
    if (list[i] == kEndOfList) return 0;
    out->insert(list[i]);
  }
  return DS_ERR_BAD_ARGUMENT;
}

void* Number(uint64_t n) { return reinterpret_cast<void*>(uintptr_t(n)); }

class TreeWalk {
 public:
  TreeWalk(CIAStatusCallback cb, void* ctx, const unsigned* roots, const unsigned* graft)
      : cb_(cb), ctx_(ctx), rootList_(roots), graftList_(graft) {}

  int run(unsigned mode) {
    int st = 0;
    if (mode & CIA_TREE_ENTRIES) {
      if ((st = scanEntries())) return st;
      if ((st = orphans())) return st;
      if ((st = checkEntries())) return st;
    } else if ((st = load())) {
      return st;
    }
    if (mode & CIA_TREE_PARENTS) {
      if ((st = parents())) return st;
    }
    if (mode & CIA_TREE_VALUES) {
      if ((st = values())) return st;
    }
    return send(424, 0, Number(uint64_t(problems_)));
  }

  int problems() const { return problems_; }

 private:
  struct Node {
    uint32_t parent = 0, partition = 0, classId = 0, flags = 0, subordinateCount = 0;
    uint16_t replica = 0;
    std::u16string rdn;
  };

  int send(unsigned code, uint64_t item, void* answer) {
    return cb_ ? cb_(code, ctx_, Number(item), answer) : 0;
  }
  int sendPtr(unsigned code, void* item, void* answer) {
    return cb_ ? cb_(code, ctx_, item, answer) : 0;
  }

  // Store access between callbacks: reads under a shared hold, writes under
  // the exclusive one in a transaction of their own, so neither mixes with
  // what the callback did or does.
  template <typename F>
  int read(F&& f) {
    if (int st = LockBegin(CIA_LOCK_SHARED)) return st;
    int st = WithOpenStore(f);
    LockEnd();
    return st;
  }
  template <typename F>
  int write(F&& f) {
    if (int st = LockBegin(CIA_LOCK_EXCLUSIVE)) return st;
    int st = BeginTransaction();
    if (st == 0) {
      st = WithOpenStore(f);
      if (st == 0)
        st = EndTransaction();
      else
        AbortTransaction();
    }
    LockEnd();
    return st;
  }

  // ---- the scan -------------------------------------------------------------

  // Every entry and partition record in one shared hold; the children
  // index; the caller's ID lists, bounded by what the set holds.
  int load() {
    nodes_.clear();
    kids_.clear();
    partitions_.clear();
    int st = read([&](treestore::Store& s) {
      top_ = s.topId();
      treestore::Entries en(s);
      treestore::EntryRecord r;
      int rc = en.firstEntry(&r);
      while (rc == 0) {
        nodes_.emplace(r.id, Node{r.parent, r.partition, r.classId, r.flags, r.subordinateCount,
                                  r.cts.replica, std::move(r.rdn)});
        rc = en.nextEntry(r.id, &r);
      }
      if (rc != treestore::kNoSuchEntry) return rc;
      treestore::PartitionRecord p;
      treestore::Partitions pt(s);
      rc = pt.first(&p);
      while (rc == 0) {
        partitions_.insert(p.id);
        rc = pt.next(p.id, &p);
      }
      return rc == treestore::kNoSuchPartition ? 0 : rc;
    });
    if (st) return st;
    for (const auto& [id, n] : nodes_)
      if (n.parent != 0 && n.parent != id) kids_[n.parent].push_back(id);
    if ((st = ReadList(rootList_, nodes_.size(), &roots_))) return st;
    return ReadList(graftList_, partitions_.size(), &graft_);
  }

  bool exists(uint32_t id) const { return nodes_.count(id) != 0; }

  const std::vector<uint32_t>& childrenOf(uint32_t id) const {
    static const std::vector<uint32_t> kNone;
    auto it = kids_.find(id);
    return it == kids_.end() ? kNone : it->second;
  }

  // Entries reachable from the top entries and the roots, parents first.
  std::vector<uint32_t> topDown() const {
    std::deque<uint32_t> queue;
    for (const auto& [id, n] : nodes_)
      if (n.parent == 0) queue.push_back(id);
    for (uint32_t r : roots_)
      if (exists(r) && nodes_.at(r).parent != 0) queue.push_back(r);
    std::vector<uint32_t> order;
    std::unordered_set<uint32_t> seen;
    while (!queue.empty()) {
      uint32_t id = queue.front();
      queue.pop_front();
      if (!seen.insert(id).second) continue;
      order.push_back(id);
      for (uint32_t k : childrenOf(id)) queue.push_back(k);
    }
    return order;
  }

  // What the caller checks from: the scan as it stands.
  std::vector<CIATreeEntryItem> items() const {
    std::vector<CIATreeEntryItem> out;
    out.reserve(nodes_.size());
    for (const auto& [id, n] : nodes_) {
      const std::vector<uint32_t>& kids = childrenOf(id);
      uint32_t present = 0;
      for (uint32_t k : kids)
        if (nodes_.at(k).flags & treestore::kEntryPresent) ++present;
      out.push_back(CIATreeEntryItem{id, n.parent == 0 ? kNoParent : n.parent, n.partition,
                                     n.classId, n.flags, n.subordinateCount, uint32_t(kids.size()),
                                     present, n.replica,
                                     reinterpret_cast<const unsigned short*>(n.rdn.c_str())});
    }
    return out;
  }

  int scanEntries() {
    if (int st = send(400, 0, nullptr)) return st;
    if (int st = load()) return st;
    // Progress as the scan would have reported it, in its steps.
    uint64_t n = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (++n % kProgressEvery) continue;
      if (int st = send(401, n, nullptr)) return st;
      if (int st = send(423, 0, nullptr)) return st;
    }
    if (int st = send(401, n, nullptr)) return st;
    std::vector<CIATreeEntryItem> scan = items();
    if (int st = sendPtr(402, scan.data(), Number(n))) return st;
    if (int st = send(403, 0, nullptr)) return st;
    return send(405, 0, nullptr);
  }

  // ---- orphans --------------------------------------------------------------

  // Entries no top entry or root reaches, found as one set: their parent is
  // missing, or they hang in a cycle of parents or below one. Those of the
  // first kind go first, then the rest, each time the lowest ID not yet
  // dealt with, as the head of what hangs below it.
  int orphans() {
    std::unordered_set<uint32_t> reached;
    for (uint32_t id : topDown()) reached.insert(id);
    std::vector<uint32_t> lost;
    for (const auto& [id, n] : nodes_)
      if (!reached.count(id)) lost.push_back(id);
    std::unordered_set<uint32_t> done;
    for (bool missingParent : {true, false}) {
      for (uint32_t id : lost) {
        if (done.count(id) || !exists(id)) continue;
        bool missing = !exists(nodes_.at(id).parent);
        if (missing != missingParent) continue;
        ++problems_;
        if (int st = send(414, id, Number(missing ? CIA_TREE_PARENT_MISSING : CIA_TREE_PARENT_CYCLE)))
          return st;
        if (int st = orphan(id, &done)) return st;
      }
    }
    return purgePending();
  }

  // One orphan and what hangs below it, without recursion: each entry asked
  // about once, parents before children (unless its partition grafts without
  // a question); an entry answered "purge" has its subordinates asked in
  // turn, one grafted below the top entry takes them along. The ones to
  // purge join the pending purges, children first. `done` gets every entry
  // dealt with.
  int orphan(uint32_t head, std::unordered_set<uint32_t>* done) {
    struct Frame {
      uint32_t id;
      std::vector<uint32_t> kids;  // a copy: a graft changes the index
      size_t next = 0;
    };
    std::vector<Frame> stack;
    std::vector<uint32_t> purged;  // children before their parents
    // Asks about one entry: true when it is to be purged.
    auto ask = [&](uint32_t id, bool* purge) {
      done->insert(id);
      unsigned answer = 0;
      if (!graft_.count(nodes_.at(id).partition))
        if (int st = send(411, id, &answer)) return st;
      *purge = answer == 1;
      if (*purge) return 0;
      if (int st = graftBelowTop(id)) return st;
      markReached(id, done);
      return send(1207, id, &answer);
    };
    bool purge = false;
    if (int st = ask(head, &purge)) return st;
    if (purge) stack.push_back({head, childrenOf(head)});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.kids.size()) {
        purged.push_back(f.id);
        stack.pop_back();
        continue;
      }
      uint32_t child = f.kids[f.next++];
      if (done->count(child)) continue;  // the cycle closes here
      ++problems_;
      if (int st = ask(child, &purge)) return st;
      if (purge) stack.push_back({child, childrenOf(child)});
    }
    if (purged.empty()) return 0;
    // A head whose parent goes too hangs in a cycle: it is first moved below
    // the top entry, so that the cycle opens.
    const std::unordered_set<uint32_t> going(purged.begin(), purged.end());
    if (going.count(nodes_.at(head).parent)) pending_.push_back({head, Step::kOpen});
    for (uint32_t id : purged) pending_.push_back({id, Step::kPurge});
    return 0;
  }

  // What hangs below an entry grafted back is reached again.
  void markReached(uint32_t id, std::unordered_set<uint32_t>* done) const {
    std::vector<uint32_t> todo{id};
    while (!todo.empty()) {
      uint32_t at = todo.back();
      todo.pop_back();
      for (uint32_t k : childrenOf(at))
        if (done->insert(k).second) todo.push_back(k);
    }
  }

  void reparent(uint32_t id, uint32_t parent) {
    Node& n = nodes_.at(id);
    auto& old = kids_[n.parent];
    old.erase(std::remove(old.begin(), old.end(), id), old.end());
    n.parent = parent;
    auto& now = kids_[parent];
    now.insert(std::lower_bound(now.begin(), now.end(), id), id);
  }

  int graftBelowTop(uint32_t id) {
    int st = write([&](treestore::Store& s) {
      treestore::Entries en(s);
      treestore::EntryRecord r;
      if (int rc = en.get(id, &r)) return rc;
      r.parent = s.topId();
      return en.update(r);
    });
    if (st) {
      Log("tree walk: orphan %x cannot be grafted below the top entry (%d)", id, st);
      return st;
    }
    reparent(id, top_);
    return 0;
  }

  void forget(uint32_t id) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    auto& siblings = kids_[it->second.parent];
    siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    kids_.erase(id);
    nodes_.erase(it);
  }

  // The pending purges in one write: the cycles opened first, then every
  // purge as one set (each entry a leaf once the others are gone);
  // `keepingCount` (when not 0) last, an entry the caller answered with
  // "remove", the parent's subordinate count left as the caller set it.
  int purgePending(uint32_t keepingCount = 0) {
    if (pending_.empty() && !keepingCount) return 0;
    int st = write([&](treestore::Store& s) {
      treestore::Entries en(s);
      treestore::EntryRecord r;
      std::vector<uint32_t> purged;
      for (const Step& step : pending_) {
        if (step.kind == Step::kPurge) {
          purged.push_back(step.id);
          continue;
        }
        if (int rc = en.get(step.id, &r)) return rc;
        r.parent = s.topId();
        if (int rc = en.update(r)) return rc;
      }
      if (int rc = en.purgeList(purged)) return rc;
      if (!keepingCount) return 0;
      treestore::EntryRecord parent;
      if (int rc = en.get(keepingCount, &r)) return rc == treestore::kNoSuchEntry ? 0 : rc;
      bool withParent = en.get(r.parent, &parent) == 0;
      if (int rc = en.purge(keepingCount)) return rc;
      if (!withParent) return 0;
      treestore::EntryRecord now;
      if (int rc = en.get(parent.id, &now)) return rc;
      now.subordinateCount = parent.subordinateCount;
      return en.update(now);
    });
    if (st) {
      Log("tree walk: %zu orphans cannot be purged (%d)", pending_.size(), st);
      return st;
    }
    for (const Step& step : pending_)
      if (step.kind == Step::kPurge) forget(step.id);
    pending_.clear();
    if (keepingCount) forget(keepingCount);
    return 0;
  }

  // ---- entries and parents --------------------------------------------------

  int checkEntries() {
    if (int st = send(406, 0, nullptr)) return st;
    // Entries of partitions without a record: reported, left to the
    // caller's partition check.
    std::vector<uint32_t> unpartitioned;
    for (const auto& [id, n] : nodes_)
      if (!partitions_.count(n.partition)) unpartitioned.push_back(id);
    for (uint32_t id : unpartitioned) {
      ++problems_;
      if (int st = send(414, id, Number(CIA_TREE_NO_PARTITION))) return st;
    }
    uint32_t n = 0;
    for (uint32_t id : topDown()) {
      if (!exists(id)) continue;
      if (++n % CIA_TREE_TICK == 0)
        if (int st = send(404, 0, nullptr)) return st;
      if (n % kProgressEvery == 0)
        if (int st = send(423, 0, nullptr)) return st;
      unsigned action = 0;
      if (int st = send(407, id, &action)) return st;
      if (action != 1 && action != 2) continue;
      // A copy: orphaning changes the list.
      const std::vector<uint32_t> kids = childrenOf(id);
      std::unordered_set<uint32_t> done;
      for (uint32_t child : kids)
        if (exists(child))
          if (int st = orphan(child, &done)) return st;
      if (int st = purgePending(action == 1 ? id : 0)) return st;
    }
    return send(409, 0, nullptr);
  }

  int parents() {
    if (int st = send(410, 0, nullptr)) return st;
    uint32_t n = 0;
    for (uint32_t id : topDown()) {
      if (++n % kProgressEvery == 0)
        if (int st = send(423, 0, nullptr)) return st;
      if (int st = send(408, id, nullptr)) return st;
    }
    return send(420, 0, nullptr);
  }

  // ---- values ---------------------------------------------------------------

  static CIATreeValueItem Item(const treestore::ValueRecord& v) {
    CIATreeValueItem item{};
    item.attrID = v.attr;
    item.ts = ToTs(v.cts);
    item.entryID = v.entry;
    item.flags = v.flags;
    return item;
  }

  // An attribute ID that names no attribute definition (reserved attributes
  // stand for themselves).
  bool undefinedAttribute(uint32_t attr) const {
    if (attr >= treestore::kReservedIdBase) return false;
    auto it = nodes_.find(attr);
    return it == nodes_.end() || it->second.classId != treestore::kClassAttributeDef;
  }

  int values() {
    if (int st = send(416, 0, nullptr)) return st;
    // One read: the store's record check finds the values without an entry
    // and the references to missing entries; one pass over the value keys
    // counts each entry's values and finds those of undefined attributes.
    std::vector<int64_t> ownerless, dangling, undefinedIds;
    std::vector<std::pair<uint32_t, uint64_t>> counts;  // entry, its values
    std::vector<treestore::ValueRecord> undefined, dangled, lost;
    int st = read([&](treestore::Store& s) {
      int found = 0;
      int rc = treestore::CheckStore(
          s,
          [&](const treestore::Problem& p) {
            if (p.kind == treestore::ProblemKind::kOrphanValue) ownerless.push_back(p.value);
            if (p.kind == treestore::ProblemKind::kDanglingReference && p.value)
              dangling.push_back(p.value);
            return 0;
          },
          &found, treestore::CheckPasses::kRecords);
      if (rc && rc != treestore::kInconsistent) return rc;
      treestore::Values vs(s);
      rc = vs.forEachKey([&](uint32_t entry, uint32_t attr, int64_t id) {
        if (!exists(entry)) return 0;
        if (counts.empty() || counts.back().first != entry) counts.emplace_back(entry, 0);
        ++counts.back().second;
        if (undefinedAttribute(attr)) undefinedIds.push_back(id);
        return 0;
      });
      if (rc) return rc;
      // The records the callback is shown, read in the same hold; one gone
      // meanwhile is skipped.
      auto records = [&](const std::vector<int64_t>& ids, std::vector<treestore::ValueRecord>* out) {
        for (int64_t id : ids) {
          treestore::ValueRecord v;
          if (vs.get(id, &v) == 0) out->push_back(std::move(v));
        }
      };
      records(undefinedIds, &undefined);
      records(dangling, &dangled);
      records(ownerless, &lost);
      return 0;
    });
    if (st) return st;
    // Progress as an entry-by-entry read would have reported it.
    uint64_t scanned = 0;
    for (const auto& [entry, n] : counts) {
      scanned += n;
      if (scanned / kProgressEvery != (scanned - n) / kProgressEvery) {
        if ((st = send(417, scanned, nullptr))) return st;
        if ((st = send(423, 0, nullptr))) return st;
      }
    }
    if ((st = send(417, scanned, nullptr))) return st;
    if ((st = send(421, 0, nullptr))) return st;
    if ((st = send(419, 0, nullptr))) return st;
    for (const auto& v : undefined) {
      ++problems_;
      CIATreeValueItem item = Item(v);
      if ((st = sendPtr(415, &item, Number(CIA_TREE_ATTRIBUTE_UNDEFINED)))) return st;
    }
    for (const auto& v : dangled) {
      ++problems_;
      CIATreeValueItem item = Item(v);
      if ((st = sendPtr(415, &item, Number(CIA_TREE_REFERENCE_MISSING)))) return st;
    }
    std::vector<int64_t> purge;
    for (const auto& v : lost) {
      ++problems_;
      CIATreeValueItem item = Item(v);
      long long answer = 0;
      if ((st = sendPtr(422, &item, &answer))) return st;
      if (answer == 1) purge.push_back(v.id);
    }
    if (!purge.empty()) {
      st = write([&](treestore::Store& s) {
        treestore::Values vs(s);
        for (int64_t id : purge)
          if (int rc = vs.purge(id); rc && rc != treestore::kNoSuchValue) return rc;
        return 0;
      });
      if (st) return st;
    }
    return send(418, 0, nullptr);
  }

  CIAStatusCallback cb_;
  void* ctx_;
  const unsigned* rootList_;
  const unsigned* graftList_;
  std::set<uint32_t> roots_, graft_;
  std::map<uint32_t, Node> nodes_;
  std::unordered_map<uint32_t, std::vector<uint32_t>> kids_;  // by ID
  std::unordered_set<uint32_t> partitions_;
  struct Step {
    uint32_t id;
    enum { kPurge, kOpen } kind;
  };
  std::vector<Step> pending_;  // purges not yet written
  uint32_t top_ = 0;
  int problems_ = 0;
};

}  // namespace

int CheckRepairTrees(unsigned* roots, unsigned*, unsigned* partitions, unsigned mode,
                     CIAStatusCallback cb, void* ctx, long long* found, long long*) {
  if (found) *found = 0;
  if (mode == 0 || mode > (CIA_TREE_ENTRIES | CIA_TREE_PARENTS | CIA_TREE_VALUES))
    return DS_ERR_BAD_ARGUMENT;
  // With the agent closed the walk opens the current set at store level and
  // closes it again after.
  bool opened = false;
  {
    std::lock_guard<std::recursive_mutex> g(agent().mu);
    if (!StoreIsOpen()) {
      if (int st = OpenShared()) return st;
      opened = true;
    }
  }
  TreeWalk walk(cb, ctx, roots, partitions);
  int st = walk.run(mode);
  if (found) *found = walk.problems();
  if (opened) {
    std::lock_guard<std::recursive_mutex> g(agent().mu);
    CloseStore();
  }
  return st;
}

}  // namespace treeagent
