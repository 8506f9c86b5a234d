// The rows of one object: the repair of a single object (its checks, its
// ring when it roots a partition, then the reference check of it alone
// over a cache of it and the entries related to it), and the key-pair copy
// of a sample object to the objects of a class ("cloneGS", not registered).
//
// Thread-safety: the repair worker only (one repair operation at a time);
// called with no agent lock held, and give none back.
#pragma once

#include <cstdint>
#include <vector>

#include "operations.h"

namespace mendkit {

// The repair of the block's target entry: 0, a store error (-601 for a
// target that does not exist, which is not repaired), -702 for the
// Supervisor, -628 when the virtual root's class was set right, or the
// cache's close failure. A bindery object, an object of a fixed partition
// and the virtual root with its right class are reported and give 0.
int mnlDoSingleObjectRepair(THLSData& block, RunNames& names);

// The key-pair copy: the real-ID table, then the sample's keys to every
// object of the class in the target partition (TreeWalkToCopyPPK).
int mnlDoCopyPPKValues(THLSData& block, RunNames& names);

// One entry's references, under a lock: with `gatherOnly` the IDs it refers
// to and the IDs that refer to it are added to `*related` (each once);
// otherwise its record is written to the cache and indexed. 0, -750 when
// cancelled, or the store's or the cache's error.
int mnlSingleObjectRefList(unsigned int entryID, std::vector<uint32_t>* related, bool gatherOnly);

// True for "0".."9", "a".."f" and "A".."F".
bool isDigitHex(int ch);

}  // namespace mendkit
