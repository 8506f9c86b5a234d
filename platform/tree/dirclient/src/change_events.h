// The veto of outside changes to the local directory (tree/agent.h): each
// write of the local server raises its change event before it touches the
// store, and a refusal ends the write with DDS_ERR_CHANGE_REFUSED. Other
// servers raise nothing: their stores are not the local directory.
//
// Called by a server's handlers under its lock, with the store in hand.
#pragma once
#include <cstdint>

#include "treestore/store.h"

namespace dirclient {

class DirServer;

// For a write of `server` (the local one, else nothing is raised) of kind
// DDSChangeKind on `entry` of `store`. 0 or DDS_ERR_CHANGE_REFUSED.
int VetoLocalChange(const DirServer& server, treestore::Store& store, uint32_t kind,
                    uint32_t entry);

// For a sync of the sender's `partition` into `receiver`, whose store is
// `receiverStore`: raised when the receiver is the local server, for the
// receiver's partition of it (none yet: nothing to veto, the sync finds
// nothing to write). 0 or DDS_ERR_CHANGE_REFUSED. *postponed, when given, is
// set when the refusing handler answered DDS_ERR_CHANGE_REFUSED itself: the
// local directory is being repaired, and the sync waits for a later round
// rather than failing; any other answer leaves it false.
int VetoInboundSync(const DirServer& receiver, treestore::Store& sender, uint32_t partition,
                    treestore::Store& receiverStore, bool* postponed = nullptr);

// For a sync into `receiver` while its store is closed: the partition is
// not known there, so the handlers see partition and entry 0. 0 or
// DDS_ERR_CHANGE_REFUSED; *postponed as above.
int VetoInboundSyncWhileClosed(const DirServer& receiver, bool* postponed = nullptr);

}  // namespace dirclient
