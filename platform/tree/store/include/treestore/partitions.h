// Partition records, their change caches and replica rings.
//
// Records 0 to 3 are fixed (see types.h); insert() hands out IDs from 4 on.
// Walks are in ID order and re-seek from the ID they start from.
//
// Thread-safety: as Store (one thread at a time per Store).
#pragma once
#include <cstdint>
#include <vector>

#include "treestore/store.h"
#include "treestore/types.h"

namespace treestore {

struct ChangeCacheItem {
  uint32_t entry = 0;
  TimeStamp ts;
  std::vector<uint8_t> data;
};

class Partitions {
 public:
  explicit Partitions(Store& store) : store_(store) {}

  int get(uint32_t id, PartitionRecord* out);     // kNoSuchPartition when missing
  // rec->id 0 takes the next free ID from 4 on; an ID in use gives kEntryExists.
  int insert(PartitionRecord* rec);
  int update(const PartitionRecord& rec);
  // Removes the record with its change cache (its entries, and the ring on
  // its root, stay; the store check reports them).
  int purge(uint32_t id);
  int first(PartitionRecord* out);
  int next(uint32_t fromId, PartitionRecord* out);  // kNoSuchPartition after the last
  int count(uint32_t* n);
  // The partition whose root is `entry` (kNoSuchPartition when it roots none).
  int byRoot(uint32_t entry, PartitionRecord* out);

  int addToChangeCache(uint32_t partition, const ChangeCacheItem& item);  // replaces
  int removeFromChangeCache(uint32_t partition, uint32_t entry);         // kNoSuchEntry
  int isInChangeCache(uint32_t partition, uint32_t entry, bool* in);
  // Items after `afterEntry` (0: from the start), in entry order.
  int nextInChangeCache(uint32_t partition, uint32_t afterEntry, ChangeCacheItem* out);
  int clearChangeCache(uint32_t partition);

  // The ring is the Replica values of the partition's root entry (ring.h);
  // these keep it as records. setReplica adds or rewrites the server's value
  // (new modification stamp); removeReplica marks it non-present
  // (kNoSuchEntry when the server holds no replica); replicas lists the
  // present values by replica number, then server. kNoSuchAttribute when the
  // schema lacks the Replica attribute.
  int setReplica(const ReplicaRecord& r);
  int removeReplica(uint32_t partition, uint32_t server);
  int replicas(uint32_t partition, std::vector<ReplicaRecord>* out);
  // This server's record in the ring (Store::localServer()); kNoSuchEntry when
  // it holds none.
  int localReplica(uint32_t partition, ReplicaRecord* out);
  // Gives the partition record the type and state of this server's own ring
  // value, as every sync leaves them; *changed tells whether they differed.
  // Nothing changes while the ring holds no value of this server.
  int followRing(uint32_t partition, bool* changed);

 private:
  Store& store_;
};

}  // namespace treestore
