// The tree structure check of the local database repair: the store walks
// its own entry and value records (store slot 42) and asks this check about
// each phase, entry and problem. For every entry the check looks at the
// parent link, the name, the present flags of parent and child, the
// subordinate count and the partition membership, repairs what it can and
// tells the walk when an entry is to go or its subordinates are to be
// orphaned. A second pass over the parents corrects subordinate counts from
// the children counted in the first.
//
// The walk hands over its scan of the entries (402); every entry and parent
// is checked from that copy first, and only one with a finding is passed
// through the store under the lock. What the passes, purges and grafts
// change is written into the copy.
//
// Thread-safety: the repair worker only. The walk calls back on the same
// thread and holds no agent lock while it does; each pass takes the shared
// lock and repeats under the exclusive one with a transaction only when it
// must write.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "agentaccess/namebase.h"
#include "tree/cia.h"

namespace mendkit {

// An entry ID and a count; a list of them ends with the ID 0xFFFFFFFF and
// comes from DMAlloc in blocks of 32 pairs.
struct IDCount {
  uint32_t id;
  uint32_t count;
};
// Adds 1 to the ID's count, or appends (ID, 1). -150 when the list cannot
// grow: the list is then freed and null.
int AddIDCountToList(uint32_t id, IDCount** list);
void ReduceIDCountFromList(uint32_t id, IDCount* list);
// As AddIDCountToList, the list kept in ascending ID order.
int AddOrderedIDCountToList(uint32_t id, IDCount** list);
// Takes the ID's pair out, the later pairs moved down: 1, or 0 when the ID
// is not listed.
int RemoveIDCountFromList(uint32_t id, IDCount* list);
// 1 and the count when the ID is listed, else 0.
int IsIDCountInList(uint32_t id, uint32_t* count, const IDCount* list);

// What one walk carries from call to call.
struct TCHKCallbackData {
  TCHKCallbackData() = default;
  ~TCHKCallbackData();
  TCHKCallbackData(const TCHKCallbackData&) = delete;
  TCHKCallbackData& operator=(const TCHKCallbackData&) = delete;

  uint32_t valuesProgress = 0;
  uint32_t entriesProgress = 0;
  uint32_t entriesVisited = 0;
  uint32_t totalObjects = 0;
  uint32_t externalObjects = 0;
  uint32_t schemaObjects = 0;
  uint32_t replicaObjects = 0;
  uint32_t spare = 0;
  int32_t error = 0;  // the code a pass failed with
  bool partitionProblem = false;  // an orphaned partition root was purged
  NBEntryH entry;
  NBEntryH parent;
  bool parentHeld = false;
  NBEntryH child;
  NBValueH value;
  NBPartitionH partition;
  IDCount* counts = nullptr;  // present children seen, per parent

  // An entry as the walk's scan read it, kept current.
  struct Scanned {
    uint32_t parent, partition, classID, flags, count, children;
    uint32_t presentChildren;
    uint16_t replica;
    bool badName;
    bool countStale;  // the store changed the count: the parent pass reads it
  };
  struct PartitionRecord {
    uint32_t root, type;
  };
  bool scanned = false;  // the walk gave its scan and the partitions are loaded
  std::unordered_map<uint32_t, Scanned> scan;
  std::unordered_map<uint32_t, PartitionRecord> partitions;
  // Present children seen, per parent, of the entries checked from the copy.
  std::unordered_map<uint32_t, uint32_t> seen;
  // The entry of the last 414 as read for it, for the question about it (411)
  // that comes next, the walk writing nothing between: one read of the entry
  // and one lock round per orphan.
  struct Reported {
    uint32_t id = 0;  // 0: none kept
    bool found = false;
    uint32_t partition = 0, flags = 0;
    std::vector<unsigned short> rdn;  // ended by 0
  };
  Reported reported;
};

// Objects of the replicas held here, counted by the last walk.
extern uint32_t TotalAXDObjects;

// The step. 0, or the code the run was stopped with.
int DoTreeStructureCheck();
int RepairTreeCallBack(SMStatusCallBackTypeTag code, void* data, void* item, void* answer);
// Entry and parent passes: 0, -770 when a write needs the exclusive lock
// (nothing of the pass is kept), or -699 after a failure they reported.
int TChkEntryPass(uint32_t entryID, unsigned int* action, TCHKCallbackData& data);
int TChkParentPass(uint32_t entryID, TCHKCallbackData& data);
int TChkStructureAttributes(NBEntryH& entry, int removeAll);
int TChkEntriesPartitionContainment(NBEntryH& entry, NBEntryH& parent, NBPartitionH& partition);
int TChkDecrementSubordinateCount(NBEntryH& parent);

}  // namespace mendkit
