// Store seeding shared by the benchmarks: many entries below one container,
// written in one transaction, either into a new data directory or into a
// set that already holds a tree.
#pragma once

#include <cstdint>
#include <string>

#include "treestore/store.h"

namespace benchseed {

// Adds `count` children of class `classId` below `parent`, in `partition`
// (0: the parent's), named "CN=e<n>"; each gets one 32-byte value of `attr`
// unless `attr` is 0. One transaction; 0 or the store's code.
int AddChildren(treestore::Store& store, uint32_t parent, uint32_t partition, uint32_t classId,
                uint32_t attr, long count);

// A new data directory with one set: partition 4 rooted at "O=bench" below
// the top entry, holding `entries` - 1 children of the schema container
// class (with one value of attribute 7 each when `withValues`). *container
// gets the root's ID. Runs in the calling process; the benchmarks call it
// in a child so that their own peak memory stays the measured code's.
int BuildBenchStore(const std::string& dataDir, long entries, bool withValues,
                    uint32_t* container);

// The store size of a "--entries=N" argument, taken out of argv so that the
// benchmark library never sees it; `fallback` when none is given.
long TakeEntriesOption(int* argc, char** argv, long fallback);
// The same for any "<prefix>N" argument (prefix "--orphans=", say).
long TakeNumberOption(int* argc, char** argv, const char* prefix, long fallback);

}  // namespace benchseed
