// The skulk reports: a server of a partition's ring is asked for its ring
// and then to synchronize its replica with each other server of it, and
// each outcome is reported (one server, or every server of the ring).
//
// Thread-safety: runs on the worker of the one running operation; the local
// store is read under the shared lock, released before any request to a
// server.
#pragma once

#include <cstdint>

#include "operations.h"

namespace mendkit {

// The report of server `serverID` for the partition rooted at
// `partitionRootID`: 0, or the error that ended it (-683 for a server of
// version 462 or older).
int SkulkSingleRing(uint32_t serverID, uint32_t partitionRootID);

// skulkStatusSingleServer and skulkStatusEveryServer.
int mnlDoSkulkStatusSingleServer(THLSData& block, RunNames& names);
int mnlDoSkulkStatusEveryServer(THLSData& block, RunNames& names);

}  // namespace mendkit
