// The store's check and repair passes over one set:
//
// - the record check: SQLite's integrity check of the file, then every
//   entry, value, partition, reference and time-stamp row against its CRC-32
//   (kept by the triggers of every write), the types of its columns, and
//   values whose entry is gone;
// - the structure check: the record check (taken as read when a record
//   check of the same connection found the set whole and nothing changed
//   since), then every index of the store rebuilt in memory from its table
//   and compared with the index (needless when SQLite's integrity check
//   answered "ok": it looks every row up in every index), and the derived
//   columns (folded names, sibling order, subordinate counts of present
//   children, back references) recomputed and compared;
// - the rebuild: a new set written record by record, by row ID, into a
//   staged file (a damaged page loses only the records on it; rows that fail
//   the record check are left out), derived columns and indexes made anew,
//   the stream folder copied along;
// - the operational indexes made again.
//
// Each problem goes to the caller's function as one RepairProblem; its answer
// steers the pass (see RepairFn).
//
// Thread-safety: as Store; the rebuild holds the data directory's staging.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "treestore/datadir.h"
#include "treestore/store.h"

namespace treestore {

// What a problem is (RepairProblem::code, the error code of the agent's
// problem record).
enum RepairCode : int32_t {
  kRcPage = 1,                     // SQLite's integrity check: a damaged page or b-tree
  kRcChecksum = 2,                 // a row's CRC-32 differs from its columns
  kRcUndecodable = 3,              // a column holds a value of the wrong type
  kRcValueWithoutEntry = 4,        // a value row whose entry does not exist
  kRcIndexMissing = 5,             // an index the store's lookups need is gone
  kRcIndexDiffers = 6,             // an index's entries differ from its table's rows
  kRcFoldedName = 7,               // rdn_key or name_key differs from the folded name
  kRcSiblingOrder = 8,             // two children of one parent share a sibling number
  kRcSubordinateCount = 9,         // stored count differs from the present children
  kRcBackReference = 10,           // a reference row missing, extra or unlike its value
  kRcOperationalIndexMissing = 11, // entry_class, entry_cts or value_attr is gone
  kRcUnreadable = 12,              // rebuild: rows that could not be read at all
  kRcDependentRow = 13,            // rebuild: a row of an entry that was left out
};

// Where a problem lies. `table` is the store's table number (1 meta, 2
// partition, 3 entry, 4 aux_class, 5 attr_dts, 6 value, 7 reference, 9
// change_cache), 0 when the file as a whole; `fileType` 1 for a table, 2 for
// an index; `page` the database page when SQLite names one; `row` the row
// ID; `field` the column (1 first) when one is at fault.
struct RepairProblem {
  int32_t code = 0;
  uint16_t table = 0;
  uint8_t fileType = 1;
  uint32_t page = 0;
  int64_t row = 0;
  uint16_t field = 0;
  std::string text;
};

// Statuses a pass reports.
enum RepairStatus : int {
  kRsProblem = 7,        // problem: the RepairProblem
  kRsPhase = 201,        // a rebuild phase begins: number 1 records, 2 derived data, 3 indexes
  kRsIndexStart = 1200,  // operational indexes: number = how many
  kRsIndex = 1201,       // one operational index made again: name
  kRsIndexDone = 1202,   // all made: number = how many were missing
};

struct RepairEvent {
  int status = 0;
  const RepairProblem* problem = nullptr;
  int64_t number = 0;
  std::string name;
};

// The answer: 0 goes on; 1 stops the pass, which then returns kInconsistent
// when a problem was reported and kCancelled otherwise; a negative answer
// stops it and is returned.
using RepairFn = std::function<int(const RepairEvent&)>;

struct RepairCounts {
  int64_t problems = 0;  // every problem reported
  int64_t counted = 0;   // those that make the set inconsistent
};

// The record check (kind 1) or the structure check (kind 2) of an open set.
// A missing operational index is reported (kRcOperationalIndexMissing) only
// when `agentOpen`, and never makes the result nonzero: the store works
// without it. 0 when nothing counted was found, else kInconsistent; the
// answers as RepairFn says.
int CheckSetPass(Store& store, int kind, bool agentOpen, const RepairFn& fn, RepairCounts* counts);

// Rebuilds `from` into `to` (which may be `from`) through a staged file: the
// target appears whole or not at all. Rows left out are reported one by one
// (kRsProblem); they do not make the result nonzero. kInUse while either set
// is open in this process.
int RebuildSetRecords(DataDir& dir, const std::string& from, const std::string& to,
                      const RepairFn& fn, RepairCounts* counts);

// Makes the operational indexes that are missing and rebuilds all three
// (kRsIndexStart, kRsIndex per index, kRsIndexDone).
int RecreateOperationalIndexes(Store& store, const RepairFn& fn);

}  // namespace treestore
