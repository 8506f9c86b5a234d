/*
 * Checks a store for damage and hands each problem to a callback, in up to two passes chosen by a
 * bit mask. The physical pass takes SQLite's own integrity check. The record pass looks for the
 * expected indexes, runs the rule queries and ends with the schema definition values. Findings
 * pass through one lambda that counts them and lets the callback stop the run. kInconsistent means
 * that problems were found; other nonzero codes mean that the checks did not finish.
 */
#include "treestore/check.h"

#include "db.h"
#include "definitions.h"
#include "tables.h"
#include "treestore/schema.h"
#include "treestore/status.h"

namespace treestore {

using detail::Stmt;

namespace {

// CheckStore reads the columns by position, so a query must keep this order and put a literal 0
// where it has no value or partition to name.
struct Rule {
  ProblemKind kind;
  const char* sql;  // yields entry, value, partition
  const char* text;
};

// Each rule is one query over the record tables.
const Rule kRules[] = {
    {ProblemKind::kDanglingParent,
     "SELECT e.id,0,e.partition FROM entry e WHERE e.parent<>0 AND "
     "NOT EXISTS(SELECT 1 FROM entry p WHERE p.id=e.parent)",
     "parent does not exist"},
    {ProblemKind::kExtraTop,
     "SELECT e.id,0,e.partition FROM entry e WHERE e.parent=0 AND "
     "e.id<>(SELECT value FROM meta WHERE key='top')",
     "entry without parent besides the top entry"},
    {ProblemKind::kUnknownPartition,
     "SELECT e.id,0,e.partition FROM entry e WHERE "
     "NOT EXISTS(SELECT 1 FROM partition p WHERE p.id=e.partition)",
     "entry of a partition without a record"},
    {ProblemKind::kMissingPartitionRoot,
     "SELECT p.root,0,p.id FROM partition p WHERE p.root<>0 AND "
     "NOT EXISTS(SELECT 1 FROM entry e WHERE e.id=p.root)",
     "partition root entry does not exist"},
    {ProblemKind::kSubordinateCount,
     "SELECT e.id,0,e.partition FROM entry e WHERE e.partition NOT IN (0,1) AND "
     "e.subcount<>(SELECT count(*) FROM entry c WHERE c.parent=e.id AND (c.flags&1)<>0)",
     "subordinate count differs from the present children"},
    {ProblemKind::kOrphanValue,
     "SELECT v.entry,v.id,0 FROM value v WHERE "
     "NOT EXISTS(SELECT 1 FROM entry e WHERE e.id=v.entry)",
     "value without its entry"},
    {ProblemKind::kDanglingReference,
     "SELECT r.target,r.value,0 FROM reference r WHERE "
     "NOT EXISTS(SELECT 1 FROM entry e WHERE e.id=r.target) OR "
     "NOT EXISTS(SELECT 1 FROM value v WHERE v.id=r.value)",
     "reference to a missing entry or from a missing value"},
};

}  // namespace

int CheckStore(Store& store, const ProblemFn& report, int* found, CheckPasses passes) {
  *found = 0;
  if (!store.isOpen()) return kDatabaseClosed;
  // Counts before it calls out, so a problem on which the callback cancels is included in
  // `*found`. An empty `report` only counts.
  auto emit = [&](Problem p) {
    ++*found;
    return report && report(p) != 0 ? kCancelled : kOk;
  };
  if (int(passes) & int(CheckPasses::kPhysical)) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(store.db().raw(), "PRAGMA integrity_check", -1, &s, nullptr);
    if (rc != SQLITE_OK) return detail::FromSqlite(rc);
    int st = kOk;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      std::string line = t ? reinterpret_cast<const char*>(t) : "";
      if (line == "ok") continue;
      // Leaves by break rather than return, so that the statement is still finalized below.
      if ((st = emit(Problem{ProblemKind::kPhysical, 0, 0, 0, line}))) break;
    }
    sqlite3_finalize(s);
    if (st) return st;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return detail::FromSqlite(rc);
    // Record checks on a damaged file would only add noise.
    if (*found) return kInconsistent;
  }
  if (!(int(passes) & int(CheckPasses::kRecords))) return kOk;
  for (const char* index : detail::kIndexNames) {
    Stmt s(store.db(), "SELECT 1 FROM sqlite_master WHERE type='index' AND name=?1");
    // step() gives 1 for a row, 0 for none and a negative code for an error; only 0 means that the
    // index is missing.
    int rc = s.bindText(1, index).step();
    if (rc < 0) return rc;
    if (rc == 0) {
      if (int st = emit(Problem{ProblemKind::kMissingIndex, 0, 0, 0, index})) return st;
    }
  }
  // An entry of partition 5 with subcount 3 but two children that have flag bit 1 set, for
  // example, comes back from the subordinate count query as (id, 0, 5).
  for (const Rule& r : kRules) {
    Stmt s(store.db(), r.sql);
    int rc;
    while ((rc = s.step()) == 1) {
      Problem p{r.kind, s.u32(0), s.i64(1), s.u32(2), r.text};
      if (int st = emit(std::move(p))) return st;
    }
    if (rc < 0) return rc;
  }
  if (int st = detail::ForEachUndecodableDefinition(store, [&emit](uint32_t id) {
        return emit(Problem{ProblemKind::kDamagedDefinition, id, 0, kPartitionSchema,
                            "schema definition value is damaged"});
      }))
    return st;
  return *found ? kInconsistent : kOk;
}

// Resets `*found` before the open, so a set that cannot be opened reports a count of 0 along with
// the error.
int CheckSet(DataDir& dir, const std::string& set, const ProblemFn& report, int* found,
             CheckPasses passes) {
  *found = 0;
  StoreOptions o;
  o.readOnly = true;
  std::unique_ptr<Store> store;
  if (int st = Store::open(dir, set, o, &store)) return st;
  return CheckStore(*store, report, found, passes);
}

}  // namespace treestore
