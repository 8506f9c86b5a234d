// Checks of the merge (and graft) check phase that both trees must pass
// before anything changes: the two trees' clocks.
//
// Thread-safety: the operation's worker only.
#pragma once

#include <cstdint>

#include "tool.h"

namespace graftkit {

// Compares the target tree's time (its server on `targetContext`) with the
// local time: the source may lead by 1 second and the target by 300 for a
// merge, either by 900 when `wide` (the graft). Out of step: message 10 or
// 34, *outOfSync 1, the end and -1; the time not to be had: message 6, the
// end and -1. *key gets the last alert's result. 0 when in step.
int ServersAreCloseInTime(publishMsg* channel, int* key, int* outOfSync, int wide,
                          int32_t targetContext);

}  // namespace graftkit

namespace graftkit {

// Searches the source tree, then (when it reports nothing) the target tree,
// for partition roots whose "dsEncryptedReplicationConfig" is set: 0 when
// neither is, else the flags found or the search's error code. An empty
// search is not an error.
int CheckForEncryptedReplication(publishMsg* channel);

// Looks below both trees' roots for a "VKT:Security" container. Both
// holding one: messages 134, 402 and 745, the end, and 1. Else 0, or the
// first error code (not reported: the caller reports it).
int CheckForSecurity(publishMsg* channel);

}  // namespace graftkit
