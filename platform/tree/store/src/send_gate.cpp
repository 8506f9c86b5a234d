#include "send_gate.h"

#include <vector>

#include "db.h"
#include "treestore/schema.h"
#include "treestore/status.h"

namespace treestore::detail {

namespace {
constexpr int32_t kUnknownClassNickname = 144;
}  // namespace

int SendGate::facts(uint32_t cls, const ClassFacts** out) {
  if (auto it = classes_.find(cls); it != classes_.end()) {
    *out = &it->second;
    return kOk;
  }
  ClassFacts f;
  Schema schema(s_);
  bool isClass = false;
  int st = schema.kindOf(cls, &isClass);
  if (st && st != kNoSuchEntry) return st;
  f.isClass = st == kOk && isClass;
  if (f.isClass) {
    ClassDef def;
    if ((st = schema.readClass(cls, &def)) && st != kInconsistent) return st;
    if (st == kInconsistent) {
      f.isClass = false;  // a definition no one can read names no class
    } else {
      f.effective = (def.flags & kSfEffective) != 0;
      f.unknown = def.nickname == kUnknownClassNickname;
      // Containment follows the superclasses, as the agent's check has it.
      std::vector<uint32_t> pending{cls};
      while (!pending.empty()) {
        const uint32_t id = pending.back();
        pending.pop_back();
        if (!f.lineage.insert(id).second) continue;  // a superclass loop ends here
        ClassDef d;
        if (id != cls && schema.readClass(id, &d)) continue;
        const ClassDef& c = id == cls ? def : d;
        f.containment.insert(c.rules[kRuleContainment].begin(), c.rules[kRuleContainment].end());
        pending.insert(pending.end(), c.rules[kRuleSuper].begin(), c.rules[kRuleSuper].end());
      }
    }
  }
  *out = &classes_.emplace(cls, std::move(f)).first->second;
  return kOk;
}

int SendGate::presentValues(uint32_t entry, bool* any) {
  // A value a local write removed (zero stamp) is present as the tree knows it.
  Stmt q(s_.db(),
         "SELECT 1 FROM value WHERE entry=?1 AND (flags & ?2)=0 AND ((flags & ?3)<>0 OR mts=0) "
         "LIMIT 1");
  int rc = q.bindU(1, entry).bindU(2, kValuePerReplica).bindU(3, kValuePresent).step();
  if (rc < 0) return rc;
  *any = rc == 1;
  return kOk;
}

int SendGate::judge(const EntryRecord& e, uint32_t parentClass, bool classSent, const char** why) {
  *why = nullptr;
  if (!(e.flags & kEntryPresent)) {
    // A deleted entry keeps no present value: one that does contradicts itself.
    bool any = false;
    if (int st = presentValues(e.id, &any)) return st;
    if (any) *why = "not present, with present values";
    return kOk;
  }
  // The fixed entries keep the reserved classes they were made with.
  if (!classSent || (e.classId >= kReservedIdBase && e.classId != kNoClass)) return kOk;
  const ClassFacts* c = nullptr;
  if (int st = facts(e.classId, &c)) return st;
  if (!c->isClass) {
    *why = "of no class";
  } else if (c->unknown) {
    *why = "of class Unknown";
  } else if (!c->effective) {
    *why = "of a class that is not effective";
  } else if (parentClass < kReservedIdBase && !c->containment.empty()) {
    // (A class no containment names, a tree root's, stands where the tree
    // put it: below the top, or grafted below a container.)
    // A parent of no class, or of class Unknown (a conversion of this
    // server's own perhaps), says nothing of its children.
    const ClassFacts* p = nullptr;
    if (int st = facts(parentClass, &p)) return st;
    if (!p->isClass || p->unknown) return kOk;
    bool allowed = false;
    for (uint32_t id : p->lineage) allowed = allowed || c->containment.count(id) != 0;
    if (!allowed) *why = "of a class not allowed under its parent";
  }
  return kOk;
}

}  // namespace treestore::detail
