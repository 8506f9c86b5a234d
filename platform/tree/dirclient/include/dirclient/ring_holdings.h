// What the other servers of a partition's replica ring hold of one
// server's changes, for a restore of that server's store: a restored
// server must never issue again a stamp that it issued before, and it tells
// the changes its ring still holds (back after a round) from the ones only
// its replaced store had (lost). And the syncs that bring what the ring
// holds to the restored server at once.
//
// Thread-safety: callable from any thread that holds no server's lock and
// not the agent lock (the partners' stores are read under their own locks).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "treestore/types.h"

namespace dirclient {

struct RingHolding {
  std::u16string server;        // the partner's typed full name
  int status = 0;               // 0, or why it could not be asked (off, closed, not a holder)
  treestore::TimeStamp latest;  // the latest stamp of the replica's number it holds (0: none)
};

// For the partition rooted at `root` (a typed full name), what each server of
// `partners` holds of the changes made by the replica numbered `number`: its
// synchronisation vector's entry for that number. A partner no server of the
// process answers for gets TREE_ERR_UNREACHABLE.
void RingHoldings(const std::u16string& root, uint16_t number,
                  const std::vector<std::u16string>& partners, std::vector<RingHolding>* out);

// The same for the schema, which every server of the tree keeps: what each
// of `partners` holds of the schema changes made by the replica numbered
// `number` (its schema synchronisation vector's entry for that number).
void SchemaHoldings(uint16_t number, const std::vector<std::u16string>& partners,
                    std::vector<RingHolding>* out);

// Each partner that is on sends its copy of the partition rooted at `root`
// to its ring (the local server among them), as a round would. 0 or the
// first failure; the others still run.
int PullFromRing(const std::u16string& root, const std::vector<std::u16string>& partners);

// Each partner that is on sends its schema to the local server, as a round
// would (the schema before the partitions whose values it allows). 0 or the
// first failure; the others still run.
int PullSchemaFromRing(const std::vector<std::u16string>& partners);

}  // namespace dirclient
