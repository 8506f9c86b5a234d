// The store check: SQLite's own integrity check of the file, then the store's
// checks of its records (missing indexes, dangling parents, values without an
// owner, entries of unknown partitions, partition records without their root
// entry, wrong subordinate counts, references to missing entries or values,
// damaged schema definitions).
//
// Thread-safety: as Store (one thread at a time per Store).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "treestore/datadir.h"
#include "treestore/store.h"

namespace treestore {

enum class ProblemKind {
  kPhysical = 1,          // SQLite integrity check line
  kDanglingParent,        // entry whose parent does not exist
  kExtraTop,              // more than one entry without parent
  kUnknownPartition,      // entry in a partition without a record
  kMissingPartitionRoot,  // partition record whose root entry does not exist
  kSubordinateCount,      // stored count differs from the children counted
  kOrphanValue,           // value whose entry does not exist
  kDanglingReference,     // reference to a missing entry or from a missing value
  kDamagedDefinition,     // schema definition whose value cannot be decoded
  kMissingIndex,          // an index the store's queries rely on is gone
};

// Which passes to run: SQLite's check of the file, the store's record checks,
// or both (the record checks are skipped when the file itself is damaged).
enum class CheckPasses { kPhysical = 1, kRecords = 2, kAll = 3 };

struct Problem {
  ProblemKind kind;
  uint32_t entry = 0;
  int64_t value = 0;
  uint32_t partition = 0;
  std::string text;
};

// Called for each problem; a nonzero answer ends the check with kCancelled.
using ProblemFn = std::function<int(const Problem&)>;

// 0 when nothing was found, kInconsistent when problems were (their number in
// *found), kCancelled, or the failure that stopped the check.
int CheckStore(Store& store, const ProblemFn& report, int* found,
               CheckPasses passes = CheckPasses::kAll);
// The same on a set of a data directory, opened read-only for the check. A
// file SQLite cannot read as a database gives kInconsistent.
int CheckSet(DataDir& dir, const std::string& set, const ProblemFn& report, int* found,
             CheckPasses passes = CheckPasses::kAll);

}  // namespace treestore
