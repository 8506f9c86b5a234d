// The merge check phase's own checks, in the order MergeCheck runs them
// after the logins, the clocks, encrypted replication, security and the
// schemas. Each reports what it finds on the channel; a check that returns
// -1 has ended the client's exchange, except while the operation is being
// cancelled (then it reports nothing and the phase ends the exchange).
// Other codes are errors the phase reports (message 383).
//
// Thread-safety: the operation's worker only. Local reads take the agent's
// shared lock; no lock is held across a request, except while the version
// request is built.
#pragma once

#include "tool.h"

namespace graftkit {

// Both trees' directory versions and the target's compatibility answer
// (verb 89): 0 with *remoteResult 0 when the merge may go on.
int CheckVersions(publishMsg* channel, int* remoteResult);
// No alias or leaf object directly below the source root (message 73);
// sets SourceHasNonPartitionContainersInRoot. *hasLeaves 0 when none.
int CheckLeafObjectsInSourceRoot(publishMsg* channel, int* hasLeaves);
// No root child of the target tree shares its name (message 75) or its
// creation stamp (message 78) with one of the source root's.
int CheckForUniqueNamesOfRootSubordinates(publishMsg* channel);
// Every server with a replica of the source root's partition answers
// (messages 20, 21; warnings 22 and 69). *allUp 1 when so.
int SourceRingServersAreOperating(publishMsg* channel, int* allUp);
// The target root's partition has one replica, on a server that answers at
// version 400 or later (messages 755, 71, 72). *allUp 1 when so.
int TargetRingServersAreOperating(publishMsg* channel, int* allUp);
// Whether this server could start a merge: not on a tree named "DNS"
// (message 1, 1), and only on the master of the root (CheckWeAreRootServer;
// another failure: message 330, the end, -1).
int CmnIsTreeMergeAllowed(publishMsg* channel);

}  // namespace graftkit
