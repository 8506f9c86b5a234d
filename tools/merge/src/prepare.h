// The merge's preparation phase: the source tree's root partition is made
// to hold the root object alone, with one replica, on this server, and the
// partition that holds this server's object is mastered here. Each step
// sets *changed when it changed the tree; the phase repeats them until a
// pass changes nothing.
//
// Every wait polls the abort flag (then -1) and tests that the ring's
// servers are still up (else their message and -1); a retry loop whose
// waits pass 30 simulated minutes gives up with the partition busy code
// (-654), which the phase reports as message 133.
//
// Thread-safety: the operation's worker only. Each read of the local
// database is one shared lock section; no lock is held across a request to
// a server or a wait, and no entry handle is kept across a lock change.
#pragma once

#include <cstdint>

#include "tool.h"

namespace graftkit {

inline constexpr int kPrepSteps = 25;

// The whole phase on SourceTreeContext (FullDotSourceTreeName set): 0, a
// directory code (also reported as message 133), or -1 once reported.
int MergePrep(publishMsg* channel);

int RemoveNon410RootReplicas(publishMsg* channel, int* changed);
int SplitOffRootPartionContainers(publishMsg* channel, int* changed);
int RemoveNonMasterRootReplicas(publishMsg* channel, int* changed);
int FindLocalServerIDRootMostPartition(publishMsg* channel);
int InsureMasterReplicaIsLocal(publishMsg* channel, int* changed);

// Verb 25 (add a replica of the partition rooted at `partitionRootID` on
// the context's server for the server `serverID`, of `type`) and verb 31
// (change that server's replica to `type`): the agent's code for the
// server's name, or the request's status.
int AddReplica(int32_t context, uint32_t partitionRootID, uint32_t serverID, uint32_t type);
int ChangeReplicaType(int32_t context, uint32_t partitionRootID, uint32_t serverID,
                      uint32_t type);

// 0 while every server of the ring of the partition rooted at
// `partitionRoot` is up; else message `messageID` naming the first that is
// not (unless cancelled) and -1.
int RingServersAreStillUp(publishMsg* channel, uint32_t partitionRoot, unsigned messageID);

// The advertised trees (this one left out): the longest name's length + 2
// in *width and their number in *count.
int MergeBuildTreeList(publishMsg* channel, unsigned long* width, unsigned long* count);

}  // namespace graftkit
