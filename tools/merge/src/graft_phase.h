// The graft request's driver and its GRAFT and COMPLETION phases: the
// target server makes the subordinate reference below the container, the
// local agent grafts the tree root below it, the local database and the
// agent's identity are opened again, the references to the old root are
// recorded on it, and the local replica of the new partition is waited for.
//
// Thread-safety: the operation's worker only. Local reads take the agent's
// shared lock, changes the exclusive lock and a name-base transaction; no
// lock is held while a request goes to a server or while waiting.
#pragma once

#include <cstdint>
#include <vector>

#include "agentaccess/namebase.h"
#include "tool.h"

namespace graftkit {

// The "GraftTree" request's phase: the check, question 463, the graft and
// its completion. 0 when the tree is grafted; -1 once reported, or a code.
int DoGraftProc(publishMsg* channel);

// The GRAFT and COMPLETION phases to the chosen target server (UTF-8 full
// name): 0 or the first failure (-1 when it was reported).
int GraftTrees(char* targetServerName, publishMsg* channel);

// The target server's subordinate reference for the partition whose root
// is the local tree root: the new parent's and the target server's local
// entry IDs and the reference value the agent's graft needs.
int GraftCreateSubReference(unsigned oldRootPartition, unsigned* newParentID,
                            unsigned* targetServerID, unsigned* reference, publishMsg* channel);

// Up to 21 rounds until the server's replica of the partition rooted at
// `partitionRootID` is on: 0, else the last ring read's result.
int GraftWaitForRootReplica(unsigned partitionRootID, unsigned serverID, publishMsg* channel);

// Every present entry from `startID` down whose values name the old root
// is recorded in the old root's nickname-148 values. The referrers are
// collected under the shared lock first and written afterwards, so that no
// handle is kept across a lock change.
int FixLocalReferencesToRoot(publishMsg* channel, unsigned startID, unsigned oldRootID);
// Adds the entry's ID to `referrers` when a value of it (but of nickname
// 148) names the old root. The caller holds the shared lock.
int CheckAttributes(publishMsg* channel, NBEntryH& entry, unsigned oldRootID,
                    std::vector<unsigned>* referrers);
// Records the referrer on the referred entry unless its nickname-148 values
// name it already. Entered and left with the shared lock held; the entry is
// found again by its ID under the exclusive lock.
int CheckForReference(publishMsg* channel, unsigned referrerID, unsigned referredID);

// A local change of the graft: the exclusive lock and a name-base
// transaction taken (0 or the failure, nothing held then); ended with the
// change's result: committed on 0, else aborted, and the lock released.
// The commit's failure, or `result`.
int BeginGraftChange(publishMsg* channel);
int EndGraftChange(int result);

// Offered and not called by the graft: the full name (UTF-16, 514 bytes)
// of a server of the target tree root; the schema merge that has nothing
// to do; the wait for the inherited rights.
int GGetTargetServerReferral(publishMsg* channel, uint16_t* serverName);
int GMergeSchema(publishMsg* channel);
int GraftWaitForInheritedRights(publishMsg* channel);

}  // namespace graftkit
