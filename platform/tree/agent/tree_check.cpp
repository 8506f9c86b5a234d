// The store's tree walk for the local repair (store slot 42): orphans and
// parent cycles found in the entry records, each entry and each parent handed
// to the caller's checks, and the values checked for their entry, their
// attribute and the entries they name. What the caller answers (remove an
// entry, orphan its subordinates, purge an orphan or a value) is carried out
// here.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "agent_internal.h"
#include "tree/codes.h"
#include "treestore/check.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/values.h"

namespace treeagent {

namespace {

constexpr uint32_t kEndOfList = 0xFFFFFFFFu;
// Entries and values between two progress reports and throttle points.
constexpr uint32_t kProgressEvery = 1024;

std::set<uint32_t> ReadList(const unsigned* list) {
  std::set<uint32_t> out;
  // A list is bounded by the ID space; a missing terminator would be the
  // caller's fault, so the walk reads no further than that many words.
  for (size_t i = 0; list && i < (1u << 24) && list[i] != kEndOfList; ++i) out.insert(list[i]);
  return out;
}

void* Number(uint64_t n) { return reinterpret_cast<void*>(uintptr_t(n)); }

class TreeWalk {
 public:
  TreeWalk(CIAStatusCallback cb, void* ctx, std::set<uint32_t> roots,
           std::set<uint32_t> graftPartitions)
      : cb_(cb), ctx_(ctx), roots_(std::move(roots)), graft_(std::move(graftPartitions)) {}

  int run(unsigned mode) {
    int st = 0;
    if (mode & CIA_TREE_ENTRIES) {
      if ((st = scanEntries())) return st;
      if ((st = orphans())) return st;
      if ((st = checkEntries())) return st;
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
    uint32_t parent = 0, partition = 0;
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

  // ---- entries ------------------------------------------------------------

  int loadEntries() {
    nodes_.clear();
    return read([&](treestore::Store& s) {
      treestore::Entries en(s);
      treestore::EntryRecord r;
      int st = en.firstEntry(&r);
      while (st == 0) {
        nodes_[r.id] = Node{r.parent, r.partition};
        st = en.nextEntry(r.id, &r);
      }
      return st == treestore::kNoSuchEntry ? 0 : st;
    });
  }

  bool exists(uint32_t id) const { return nodes_.count(id) != 0; }

  std::vector<uint32_t> childrenOf(uint32_t id) const {
    std::vector<uint32_t> out;
    for (const auto& [child, n] : nodes_)
      if (n.parent == id && child != id) out.push_back(child);
    return out;
  }

  // Entries reachable from the top entries and the roots, parents first.
  std::vector<uint32_t> topDown() const {
    std::unordered_map<uint32_t, std::vector<uint32_t>> kids;
    std::deque<uint32_t> queue;
    for (const auto& [id, n] : nodes_) {
      if (n.parent == 0)
        queue.push_back(id);
      else
        kids[n.parent].push_back(id);
    }
    for (uint32_t r : roots_)
      if (exists(r) && nodes_.at(r).parent != 0) queue.push_back(r);
    std::vector<uint32_t> order;
    std::set<uint32_t> seen;
    while (!queue.empty()) {
      uint32_t id = queue.front();
      queue.pop_front();
      if (!seen.insert(id).second) continue;
      order.push_back(id);
      auto it = kids.find(id);
      if (it != kids.end())
        for (uint32_t k : it->second) queue.push_back(k);
    }
    return order;
  }

  int scanEntries() {
    if (int st = send(400, 0, nullptr)) return st;
    if (int st = loadEntries()) return st;
    // Progress as the scan would have reported it, in its steps.
    uint64_t n = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (++n % kProgressEvery) continue;
      if (int st = send(401, n, nullptr)) return st;
      if (int st = send(423, 0, nullptr)) return st;
    }
    if (int st = send(401, n, nullptr)) return st;
    if (int st = send(402, 0, Number(n))) return st;
    if (int st = send(403, 0, nullptr)) return st;
    return send(405, 0, nullptr);
  }

  // Entries no top entry or root reaches: their parent is missing, or they
  // hang in a cycle of parents. The first kind is handled first; a cycle is
  // broken at its lowest ID, after which the rest of it hangs below that
  // entry wherever it goes.
  int orphans() {
    for (;;) {
      std::vector<uint32_t> reached = topDown();
      std::set<uint32_t> ok(reached.begin(), reached.end());
      uint32_t missing = 0, cyclic = 0;
      for (const auto& [id, n] : nodes_) {
        if (ok.count(id)) continue;
        if (!exists(n.parent)) {
          if (!missing) missing = id;
        } else if (!cyclic) {
          cyclic = id;
        }
      }
      if (!missing && !cyclic) return 0;
      uint32_t id = missing ? missing : cyclic;
      ++problems_;
      if (int st = send(414, id, Number(missing ? CIA_TREE_PARENT_MISSING : CIA_TREE_PARENT_CYCLE)))
        return st;
      if (int st = orphan(id)) return st;
    }
  }

  // One orphan: asked about (unless its partition grafts without a
  // question); purged with its subordinates asked in turn, or grafted below
  // the top entry.
  int orphan(uint32_t id) {
    if (!exists(id)) return 0;
    unsigned answer = 0;
    if (!graft_.count(nodes_[id].partition)) {
      if (int st = send(411, id, &answer)) return st;
      if (int st = loadEntries()) return st;  // the callback may have written
      if (!exists(id)) return 0;
    }
    if (answer == 1) {
      for (uint32_t child : childrenOf(id)) {
        ++problems_;
        if (int st = orphan(child)) return st;
      }
      if (int st = purge(id, false)) return st;
      return 0;
    }
    if (int st = graftBelowTop(id)) return st;
    return send(1207, id, &answer);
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
    nodes_[id].parent = topIdOf();
    return 0;
  }

  uint32_t topIdOf() const {
    for (const auto& [id, n] : nodes_)
      if (n.parent == 0) return id;
    return 0;
  }

  // Removes a leaf entry with its values. keepParentCount: the caller has
  // set the parent's subordinate count already.
  int purge(uint32_t id, bool keepParentCount) {
    int st = write([&](treestore::Store& s) {
      treestore::Entries en(s);
      treestore::EntryRecord r, parent;
      if (int rc = en.get(id, &r)) return rc == treestore::kNoSuchEntry ? 0 : rc;
      bool withParent = keepParentCount && en.get(r.parent, &parent) == 0;
      if (int rc = en.purge(id)) return rc;
      if (withParent) {
        treestore::EntryRecord now;
        if (int rc = en.get(parent.id, &now)) return rc;
        now.subordinateCount = parent.subordinateCount;
        return en.update(now);
      }
      return 0;
    });
    if (st == 0) nodes_.erase(id);
    return st;
  }

  int checkEntries() {
    if (int st = send(406, 0, nullptr)) return st;
    if (int st = read([&](treestore::Store& s) {
          // Entries of partitions without a record: reported, left to the
          // caller's partition check.
          std::set<uint32_t> parts;
          treestore::PartitionRecord p;
          treestore::Partitions pt(s);
          int rc = pt.first(&p);
          while (rc == 0) {
            parts.insert(p.id);
            rc = pt.next(p.id, &p);
          }
          if (rc != treestore::kNoSuchPartition) return rc;
          for (const auto& [id, n] : nodes_)
            if (!parts.count(n.partition)) unpartitioned_.push_back(id);
          return 0;
        }))
      return st;
    for (uint32_t id : unpartitioned_) {
      ++problems_;
      if (int st = send(414, id, Number(CIA_TREE_NO_PARTITION))) return st;
    }
    order_ = topDown();
    uint32_t n = 0;
    for (uint32_t id : order_) {
      if (!exists(id)) continue;
      if (++n % CIA_TREE_TICK == 0)
        if (int st = send(404, 0, nullptr)) return st;
      if (n % kProgressEvery == 0)
        if (int st = send(423, 0, nullptr)) return st;
      unsigned action = 0;
      if (int st = send(407, id, &action)) return st;
      if (action != 1 && action != 2) continue;
      if (int st = loadEntries()) return st;
      for (uint32_t child : childrenOf(id))
        if (int st = orphan(child)) return st;
      if (action == 1)
        if (int st = purge(id, true)) return st;
    }
    return send(409, 0, nullptr);
  }

  int parents() {
    if (int st = send(410, 0, nullptr)) return st;
    if (int st = loadEntries()) return st;
    uint32_t n = 0;
    for (uint32_t id : topDown()) {
      if (++n % kProgressEvery == 0)
        if (int st = send(423, 0, nullptr)) return st;
      if (int st = send(408, id, nullptr)) return st;
    }
    return send(420, 0, nullptr);
  }

  // ---- values -------------------------------------------------------------

  static CIATreeValueItem Item(const treestore::ValueRecord& v) {
    CIATreeValueItem item{};
    item.attrID = v.attr;
    item.ts = ToTs(v.cts);
    item.entryID = v.entry;
    item.flags = v.flags;
    return item;
  }

  int values() {
    if (int st = send(416, 0, nullptr)) return st;
    // The store's record check finds the values without an entry and the
    // references to missing entries.
    std::vector<int64_t> ownerless, dangling;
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
      return rc == treestore::kInconsistent ? 0 : rc;
    });
    if (st) return st;
    // Values whose attribute is not defined (reserved attributes stand for
    // themselves).
    std::vector<treestore::ValueRecord> undefined;
    uint64_t scanned = 0;
    if (int rc = loadEntries()) return rc;
    std::vector<uint32_t> ids;
    for (const auto& [id, n] : nodes_) ids.push_back(id);
    for (uint32_t id : ids) {
      std::vector<treestore::ValueRecord> vals;
      st = read([&](treestore::Store& s) {
        treestore::Values vs(s);
        treestore::ValueKey at, next;
        bool more = true;
        while (more) {
          std::vector<treestore::ValueRecord> part;
          if (int rc = vs.list(id, 0, at, 256, 1 << 20, &part, &next, &more)) return rc;
          for (auto& v : part) vals.push_back(std::move(v));
          at = next;
        }
        treestore::Schema schema(s);
        for (auto& v : vals) {
          bool isClass;
          if (v.attr >= treestore::kReservedIdBase) continue;
          int rc = schema.kindOf(v.attr, &isClass);
          if (rc == treestore::kNoSuchEntry || (rc == 0 && isClass))
            undefined.push_back(std::move(v));
          else if (rc)
            return rc;
        }
        return 0;
      });
      if (st) return st;
      scanned += vals.size();
      if (scanned / kProgressEvery != (scanned - vals.size()) / kProgressEvery) {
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
    for (int64_t id : dangling) {
      treestore::ValueRecord v;
      if (read([&](treestore::Store& s) { return treestore::Values(s).get(id, &v); })) continue;
      ++problems_;
      CIATreeValueItem item = Item(v);
      if ((st = sendPtr(415, &item, Number(CIA_TREE_REFERENCE_MISSING)))) return st;
    }
    for (int64_t id : ownerless) {
      treestore::ValueRecord v;
      if (read([&](treestore::Store& s) { return treestore::Values(s).get(id, &v); })) continue;
      ++problems_;
      CIATreeValueItem item = Item(v);
      long long answer = 0;
      if ((st = sendPtr(422, &item, &answer))) return st;
      if (answer == 1)
        if ((st = write([&](treestore::Store& s) { return treestore::Values(s).purge(id); })))
          return st;
    }
    return send(418, 0, nullptr);
  }

  CIAStatusCallback cb_;
  void* ctx_;
  std::set<uint32_t> roots_, graft_;
  std::map<uint32_t, Node> nodes_;
  std::vector<uint32_t> order_, unpartitioned_;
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
  TreeWalk walk(cb, ctx, ReadList(roots), ReadList(partitions));
  int st = walk.run(mode);
  if (found) *found = walk.problems();
  if (opened) {
    std::lock_guard<std::recursive_mutex> g(agent().mu);
    CloseStore();
  }
  return st;
}

}  // namespace treeagent
