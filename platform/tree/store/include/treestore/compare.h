// Whether two servers hold the same copy of one partition, for tests of
// synchronisation and of the tools that mend replicas; and whether a store
// still holds what a saved copy of it holds.
//
// The copies are the same when they hold the same entries, matched by full
// name (class by name, flags, creation and modification stamps), and each
// entry the same present values (attribute by name, bytes, stamps; an entry
// ID inside a value, of a name, typed name or ring value, counts as the
// full name it stands for, and a class ID of an "Object Class" value as
// the class's name). Non-present values are left out, and so are
// the synchronisation vector and "Partition Status", which are each
// server's own.
//
// Thread-safety: as Store; the caller holds both stores.
#pragma once
#include <cstdint>
#include <string>

#include "treestore/store.h"

namespace treestore {

// One line per difference in *differences (empty when the copies are the
// same). kInvalidParameter for a partition that is not a replica partition.
int ComparePartitionCopies(Store& a, uint32_t partitionA, Store& b, uint32_t partitionB,
                           std::string* differences);

// Whether a store holds what a saved copy of it held (its set's files
// copied while nothing wrote, opened as a store of their own), for tests
// that show a refused operation changed nothing. Every row of its entries,
// values (present or not, flags and stamps with them), partition records,
// back references, auxiliary classes and attribute stamps is matched by
// its key, IDs as they are (both are one store). Left out is what a
// server rewrites whatever a caller does: the synchronisation vector and
// "Partition Status" values (and their attribute stamps), a partition's
// last issued stamp, the change log and caches. One line per difference
// in *differences, naming the table and the key (empty when the same).
int CompareStoreWithCopy(Store& now, Store& saved, std::string* differences);

// Keeps a copy of an open store for a later CompareStoreWithKept: its
// committed state, read in one step of SQLite's online backup from the
// store's own connection, becomes the live set of the data directory
// `folder` (made 0700 when missing; a copy kept there before is replaced
// only once the new one is whole). The caller keeps every writer of the
// store out meanwhile; kTransactionActive while the store has a write
// transaction open, whose rows are not committed.
int KeepStoreCopy(Store& store, const std::string& folder);
// CompareStoreWithCopy of the store and the copy kept in `folder`;
// kDatabaseNotFound when none was kept there.
int CompareStoreWithKept(Store& now, const std::string& folder, std::string* differences);

}  // namespace treestore
