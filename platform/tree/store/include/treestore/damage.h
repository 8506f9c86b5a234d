// Writes deliberately damaged records, for tests of the checks and repairs
// that must find them (the store check here, the repair tools later). Never
// used by the server itself.
//
// Each call writes one fault through the store's own connection, bypassing
// the checks that normally prevent it. corruptIndexPage damages the file
// itself and needs the set closed.
//
// Thread-safety: as Store.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "treestore/datadir.h"
#include "treestore/store.h"

namespace treestore {

class DamageBuilder {
 public:
  explicit DamageBuilder(Store& store) : store_(store) {}

  // Points the entry's parent at an ID that does not exist.
  int danglingParent(uint32_t entry, uint32_t missingParent = 0x00FFFFFE);
  // Writes a value for an entry ID that does not exist; *valueId receives it.
  int orphanValue(uint32_t missingEntry, uint32_t attr, const std::vector<uint8_t>& data,
                  int64_t* valueId);
  // Replaces a schema definition's packed value with these bytes (too short,
  // or counts beyond its size).
  int brokenDefinition(uint32_t definition, const std::vector<uint8_t>& bytes);
  // Stores a subordinate count that differs from the children.
  int wrongSubordinateCount(uint32_t entry, uint32_t count);
  // Adds a partition record whose root entry does not exist.
  int missingPartitionRoot(uint32_t partition, uint32_t missingRoot = 0x00FFFFFE);
  // Moves an entry into a partition that has no record.
  int unknownPartition(uint32_t entry, uint32_t partition);
  // Records a back reference from `source` to an entry that does not exist.
  int danglingReference(uint32_t source, uint32_t attr, uint32_t missingTarget = 0x00FFFFFE);

  // Overwrites the first bytes of the b-tree page of one of the store's
  // indexes (for example "entry_class") in a closed set's file, so that the
  // set opens but fails SQLite's integrity check.
  static int corruptIndexPage(DataDir& dir, const std::string& set, const std::string& index);

 private:
  Store& store_;
};

}  // namespace treestore
