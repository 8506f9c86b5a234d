// Internal: finding a server's value in a partition's ring, for the store's
// own sources (the partitions' ring and the sync).
#pragma once
#include <cstdint>

#include "treestore/types.h"

namespace treestore {

class Store;

namespace detail {

// The ring value of `server` on `root` (`attr`: the Replica attribute), a
// present one first, else a removed one; kNoSuchValue when none.
int FindRingValue(Store& store, uint32_t root, uint32_t attr, uint32_t server, ValueRecord* out);

}  // namespace detail
}  // namespace treestore
