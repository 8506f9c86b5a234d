// Partition operations of the simulated network: adding a replica, changing
// a replica's type, removing a replica, splitting a partition, and holding a
// partition busy. Each is started by a request to the master of its
// partition, which checks it and registers it; TreeNetworkSyncRound then
// advances every registered operation one step before its syncs, so the
// round carries what the step changed. While one is under way, requests
// that need the partition quiet get DS_ERR_BUSY. Aborting one undoes what
// its steps changed and ends it.
//
// An operation is known by its partition's root: the tree's name and the
// root's full name (both folded), the same on every server of the ring, so
// any server holding the partition can tell that it is busy or abort it.
//
// Thread-safety: all functions may be called from any thread. Start,
// UnderWay and State take only the registry's leaf lock (the callers are
// request handlers holding their server, or agent slots); Advance and Abort
// take the servers they change one at a time (the agent lock first for the
// local one) and must be called holding no server and no agent lock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "treestore/store.h"

namespace dirclient {

enum OperationKind : uint32_t {
  kOpAddReplica = 1,
  kOpChangeType = 2,
  kOpRemoveReplica = 3,
  kOpSplit = 4,
  kOpHold = 5,  // busy until aborted (the agent's busy list)
};

struct OperationRequest {
  uint32_t kind = 0;
  int32_t master = -1;        // the server the request came to
  uint32_t root = 0;          // the partition's root entry on it
  std::u16string server;      // add, type change, removal: the server named
  uint32_t type = 0;          // add, type change: the replica type
  uint32_t entry = 0;         // split: the new partition's root
};

// Checks the request against the master's store (held by the caller; `self`
// is the master's server entry) and registers it. DS_ERR_BUSY while an
// operation of the partition is under way.
int StartOperation(const OperationRequest& request, treestore::Store& store, uint32_t self,
                   const std::u16string& tree);
// The key of the partition rooted at `root` in `store` (empty when the entry
// cannot be named).
std::u16string OperationKey(treestore::Store& store, const std::u16string& tree, uint32_t root);
std::u16string OperationKeyOfName(const std::u16string& tree, const std::u16string& rootName);
bool OperationUnderWay(const std::u16string& key);
// Kind and step of the operation under way; DS_ERR_NO_SUCH_ENTRY when none.
int OperationState(const std::u16string& key, uint32_t* kind, uint32_t* step);
// One step of every operation; the first failure of a step that ended its
// operation, else 0.
int AdvanceOperations();
// TREE_ERR_NOTHING_TO_ABORT when no operation is under way.
int AbortOperation(const std::u16string& key);
// Ends the operations the server is the master of, undoing nothing (the
// server is going away; what its steps did stays in the stores).
void ForgetOperationsOf(int32_t server);
// The same for the joins and grafts pending on the server as their target
// (server_treeops.cpp); a graft is taken up again from the store at open.
void ForgetTreeOperationsOf(int32_t server);
// Registers again the operations a server just opened is the master of, as
// its store's rings say they stand (the replica states the steps write in
// the same transaction as their changes): an added replica new, a removed
// one dying, the master's own value of a partition being split marked. The
// next round takes each up where it stood; an abort undoes it.
int ResumeOperations(int32_t server);

}  // namespace dirclient
