/*
 * Stores back references as values: each distinct (target, source) pair of the reference table
 * gives the target a value of the reference attribute holding the source's ID. The pairs are read
 * to the end before the first insert, and one write scope covers the whole run.
 */
#include "treestore/references.h"

#include <set>
#include <utility>
#include <vector>

#include "db.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/tree_key.h"
#include "treestore/values.h"

namespace treestore {

int AddReferenceValues(Store& store) {
  detail::WriteScope w(store.db());
  if (w.status()) return w.status();
  uint32_t attr;
  int st = Schema(store).findByNickname(kNicknameReference, &attr);
  if (st == kNoSuchEntry) return kNoSuchAttribute;
  if (st) return st;
  uint32_t root = 0;
  if ((st = HeldTreeRoot(store, &root)) && st != kNoSuchEntry) return st;
  // (target, source) of every back reference, each once.
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  {
    detail::Stmt s(store.db(), "SELECT DISTINCT target,source FROM reference");
    int rc;
    while ((rc = s.step()) == 1) pairs.emplace(s.u32(0), s.u32(1));
    if (rc < 0) return rc;
  }
  Values values(store);
  for (auto [target, source] : pairs) {
    if (target == source || target == root || target == kSupervisorId ||
        target >= kReservedIdBase)
      continue;
    ValueRecord v;
    v.entry = target;
    v.attr = attr;
    v.flags = kReferenceValueFlags;
    v.data = EncodeU32(source);
    // A value that already exists is passed over, so running this again over a store that has them
    // still succeeds.
    st = values.insert(&v);
    if (st && st != kDuplicateValue) return st;
  }
  return w.commit();
}

}  // namespace treestore
