// Change events of the local server's writes (change_events.h).
#include "change_events.h"

#include "server.h"
#include "tree/agent.h"
#include "tree/codes.h"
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

int VetoInboundSync(const DirServer& receiver, treestore::Store& sender, uint32_t partition,
                    treestore::Store& receiverStore) {
  if (!receiver.bound()) return DS_OK;
  uint32_t theirs = 0;
  if (treestore::MatchPartition(sender, partition, receiverStore, &theirs) != treestore::kOk)
    return DS_OK;
  treestore::PartitionRecord p;
  uint32_t root = treestore::Partitions(receiverStore).get(theirs, &p) == treestore::kOk ? p.root : 0;
  return DDSRaiseChange(DDS_CHANGE_SYNC_IN, root, theirs);
}

int VetoInboundSyncWhileClosed(const DirServer& receiver) {
  if (!receiver.bound()) return DS_OK;
  return DDSRaiseChange(DDS_CHANGE_SYNC_IN, 0, 0);
}

}  // namespace dirclient
