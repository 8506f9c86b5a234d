// The merge's last two phases and the merge request's body. MERGE: the
// target tree's root master receives a subordinate reference and a replica
// of its root for this server (verb 89, function 1), then the local agent
// joins the target tree (slot 40). COMPLETION: every server of the old tree
// learns the new tree name and this server waits for its replica of the
// new root to turn on.
//
// Thread-safety: the operation's worker only. Local reads take the agent's
// shared lock in short sections; the agent calls that change the local
// database (slots 40, 72, 83) run in an agent client section outside any
// lock.
#pragma once

#include <cstdint>

#include "agentaccess/namebase.h"
#include "tool.h"
#include "tree/cia.h"

namespace graftkit {

// The attribute value the agent fills from the target's reply (slot 95).
using AVA = CIAValueRecord;
// AVA flag: the data belongs to the record and is freed with it.
inline constexpr uint32_t kAvaOwnsData = 0x800;

inline constexpr int kMergeTreeSteps = 9;
inline constexpr int kRootReplicaPasses = 121;

// The merge request's body: check, question 97, preparation, merge and
// completion. It reports every outcome itself, ends the exchange once and
// returns -1.
int DoMergeProc(publishMsg* channel);

// MERGE and COMPLETION. 0, or a code (not reported: the caller reports it),
// or -1 once reported; *stop is set when the user declined the question
// about servers without an address, which has ended the exchange.
int MergeTrees(int* stop, publishMsg* channel);

// The name (UTF-16, TKC_NAME_BYTES at least) and referral (`size` bytes) of
// the server that holds the master of the target tree's root. -649 with
// *needed the bytes the referral needs.
int GetTargetServerReferral(publishMsg* channel, int size, unsigned long* needed, char* referral,
                            unsigned short* serverName);

// Verb 89, function 1, on TargetTreeContext: the subordinate references of
// this server's partitions below the local root, its server entry with the
// key value of `key`, and its replica of the target root. On 0 the reply's
// A, B, C, T1, T2 and the target server's key value (owned by `ava`,
// flag kAvaOwnsData). The target's busy states are reported (message 23)
// and give -1.
int CreateSubReference(NBValueH& key, AVA* ava, unsigned* A, unsigned* B, unsigned* C,
                       TIMESTAMP* T2, TIMESTAMP* T1, publishMsg* channel);

// Up to 121 passes of 18 ticks until this server's replica of the root is
// on (0), or reading the ring fails (its code). Never on: message 32, 0.
int WaitForRootReplica(publishMsg* channel);
// Verb 99, function 3: the context's server marks every server it knows up.
int SetServersUp(int32_t context);
// A synchronisation (slot 83, code 1) of every partition rooted directly
// below the tree root; the IDs are collected under the lock first.
int SkulkSubordinatesOfRoot(publishMsg* channel);
// Nothing runs in the background here: 0.
int CloseBackgroundTasks();
// Sets the entry's creation and modification stamps and the modification
// stamp of each of its values to zero, in one transaction.
int ClearAllTimeStampsOfID(uint32_t entryID);

}  // namespace graftkit
