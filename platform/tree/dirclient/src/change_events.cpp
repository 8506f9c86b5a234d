// Change events of the local server's writes (change_events.h).
#include "change_events.h"

#include "server.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/sync.h"

namespace dirclient {

int VetoLocalChange(const DirServer& server, treestore::Store& store, uint32_t kind,
                    uint32_t entry) {
  if (!server.bound()) return DS_OK;
  // The partition is told when the entry is known; a write that creates it
  // raises the event for the entry it names, known or not.
  treestore::EntryRecord e;
  uint32_t partition = treestore::Entries(store).get(entry, &e) == treestore::kOk ? e.partition : 0;
  return DDSRaiseChange(kind, entry, partition);
}

namespace {

// The sync's change event as DDSRaiseChange raises it, keeping the first
// refusing handler's own answer: DDSRaiseChange gives every refusal one code.
int RaiseSyncIn(uint32_t entry, uint32_t partition, bool* postponed) {
  DDSChangeEventData data{};
  data.size = sizeof data;
  data.kind = DDS_CHANGE_SYNC_IN;
  data.entry = entry;
  data.partition = partition;
  data.time = TMTime();
  const int answer = DDSRaiseEvent(DDSChangeEventType(DDS_CHANGE_SYNC_IN), &data, sizeof data);
  if (answer == 0) return DS_OK;
  // The repair's veto answers with the code itself ("repairing the
  // directory"): busy, not broken.
  if (postponed) *postponed = answer == DDS_ERR_CHANGE_REFUSED;
  return DDS_ERR_CHANGE_REFUSED;
}

}  // namespace

int VetoInboundSync(const DirServer& receiver, treestore::Store& sender, uint32_t partition,
                    treestore::Store& receiverStore, bool* postponed) {
  if (postponed) *postponed = false;
  if (!receiver.bound()) return DS_OK;
  uint32_t theirs = 0;
  if (treestore::MatchPartition(sender, partition, receiverStore, &theirs) != treestore::kOk)
    return DS_OK;
  treestore::PartitionRecord p;
  uint32_t root = treestore::Partitions(receiverStore).get(theirs, &p) == treestore::kOk ? p.root : 0;
  return RaiseSyncIn(root, theirs, postponed);
}

int VetoInboundSyncWhileClosed(const DirServer& receiver, bool* postponed) {
  if (postponed) *postponed = false;
  if (!receiver.bound()) return DS_OK;
  return RaiseSyncIn(0, 0, postponed);
}

}  // namespace dirclient
