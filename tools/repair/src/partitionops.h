// The partition operations: requests that ask another server to act on a
// partition (send all, receive all, repair time stamps, abort an
// operation), destroying this server's replica, designating it the master,
// declaring a new epoch, marking Unknown leaves not present, and the global
// resolution of an entry that the external reference check uses.
//
// Thread-safety: each runs on the calling worker and takes the agent lock
// itself; no lock is held across a directory-client request.
#pragma once

#include <cstdint>

#include "access.h"
#include "operations.h"

namespace mendkit {

// Requests to other servers; every failure comes back with its own code.
int DCSendUpTo(uint32_t rootID, uint32_t serverID);
// A receive asked on the master's own server is sent by a ring partner that
// holds the partition: *sender (when given) gets its ID, else 0. *taken (when
// given) is set once a holder of the master has the request: a failure after
// that is the master's answer or the receive's own, not a request that could
// not be made.
int DCReceiveUpTo(uint32_t rootID, uint32_t serverID, bool* taken = nullptr,
                  uint32_t* sender = nullptr);
int DCRepairTimeStamps(uint32_t rootID);
int DCCancelPartitionOperation(uint32_t rootID);
// Under busy and the shared lock; its result is dropped.
void CancelPartitionOperation(uint32_t partitionID);

// The destroy sequence's two steps.
int ChangeReplicaRingToSubRef(uint32_t partitionID, bool* treeRoot);
// What the destroy sequence learns of the partition's parent: the flag
// value its record gets, and whether this server holds a subordinate
// reference of the parent.
struct ParentHolding {
  uint32_t flagValue = 0;
  bool holdsSubRef = false;
};
// The parent's ring read from another server: this server's value (the
// node marked its own) a subordinate reference publishes 255, another type
// 235; without a value other than a subordinate reference, 256 follows.
ParentHolding ParentRingHolding(REPLICANODE* ring);
int FConvertOffspringToXRef(uint32_t rootID);

// Publishes its own outcome (303 alone, or 254 with the code); the result
// is 0 or that code.
int DesignateNewMstrForPartition(uint32_t rootID);
int MNLDeclareNewEpoch(uint32_t rootID);

int DCGetEntryReplicaType(int32_t context, uint32_t* flags, uint32_t* type);
int GlobalResolveEntry(int32_t context, uint32_t mode, uint32_t entryID);

// The Unknown leaves this server holds in a writable replica; the list is
// freed with DMFree.
int LocalUnknownLeafSearch(int* count, uint32_t** list);

// The rows' operations.
int mnlDoSendAllObjectsToRing(THLSData& block, RunNames& names);
int mnlDoReceiveAllObjectsFromMaster(THLSData& block, RunNames& names);
int mnlDoDestroySelectedReplica(THLSData& block, RunNames& names);
// The destroy's refusals, before it warns (publishes why; 0 or -656).
int RefuseDestroy(THLSData& block);
int mnlDoDesignateNewMaster(THLSData& block, RunNames& names);
int mnlDoDeclareNewEpoch(THLSData& block, RunNames& names);
int mnlDoDeleteUnknownLeafObjects(THLSData& block, RunNames& names);

}  // namespace mendkit
