// Tree operations between the simulated servers: what the local agent's
// join, graft and rename slots (tree/cia.h 40, 98, 67, 72) need of the
// network, and the steps of joins and grafts that advance with the
// synchronisation rounds.
//
// A join (verb 89 function 1) or graft (function 16) starts on the target
// server, which records it as pending: until it finishes, verb 89 to the
// partitions it touches answers DS_ERR_BUSY. The joining or grafting server's
// agent reports its half done (TreeNetworkTreeOperationDone); the next round
// (TreeNetworkSyncRound calls TreeNetworkAdvanceTreeOperations first) turns
// the new replica or subordinate reference on, on the target and on the
// joining or grafting server, and ends the operation. A graft pending on a
// server is taken up again when the server opens (its target's subordinate
// reference is new in its store until then). An operation whose other half
// has not begun within TREE_PENDING_OPERATION_SECONDS of the target's half
// (or of its taking up at the target's open) is ended by the next round as
// an abort ends it: the target undoes its half, so that a source that
// crashed or gave up leaves nothing pending. The joining or grafting
// server's agent claims the operation before its half
// (TreeNetworkTreeOperationClaim), and does nothing when it is gone. All
// calls are thread-safe; none may be called with the agent's mutex held.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds of the process's clock (tree/clock.h: the virtual clock too)
   after which a pending join or graft that its other server has not
   claimed is ended by the next round. */
#define TREE_PENDING_OPERATION_SECONDS 60u

/* Reads the server's identity again from its store: its tree root, the
   tree's name and its own full name (after its tree was renamed, joined or
   grafted), with the secret of that tree's servers; for the local server
   the agent's tree name too (DDSGetLocalAgentInfo). DS_ERR_NO_SUCH_ENTRY for
   an unknown server; the store's code (the old identity stays). */
int TreeServerReloadIdentity(int32_t server);

/* The referral of the server whose object has this typed full name (UTF-16,
   terminated) into buffer (size bytes); *needed gets its size, also with
   DS_ERR_BUFFER_TOO_SMALL. DS_ERR_NO_SUCH_ENTRY when no server has it. */
int TreeNetworkServerReferral(const uint16_t* serverName, uint32_t size, uint32_t* needed,
                              void* buffer);

/* The joining or grafting server (the local one) has done its half of the
   pending operation that `targetServer` (typed full name) started for it.
   DS_ERR_NO_SUCH_ENTRY when no such operation is pending. */
int TreeNetworkTreeOperationDone(const uint16_t* targetServer);

/* The joining or grafting server (the local one) begins its half of the
   pending join (function TREE_MERGE_JOIN) or graft (TREE_MERGE_GRAFT) that
   `targetServer` (typed full name) holds: claim 1 marks it so that neither
   an abort nor the time limit ends it; claim 0 takes the mark back after
   the half failed. DS_ERR_NO_SUCH_ENTRY when no such operation is pending
   (or, claim 0, none is claimed); DS_ERR_BAD_ARGUMENT. */
int TreeNetworkTreeOperationClaim(const uint16_t* targetServer, uint32_t function, int claim);

/* One step of every pending operation whose both halves are done: the new
   replica or subordinate reference turns on and the operation ends. An
   operation unclaimed past TREE_PENDING_OPERATION_SECONDS is undone on its
   target and ends. Returns 0 or the first failure (an operation whose step
   failed stays pending). */
int TreeNetworkAdvanceTreeOperations(void);

/* Ends a pending operation without its step. The target undoes its half:
   a graft's subordinate reference goes; a join's references go with the
   names below them, and the joining server's value leaves the root's ring.
   DS_ERR_NO_SUCH_ENTRY when the server has none pending on the partition
   (a record number of its store), or one whose other server has done or
   claimed its half (the next round ends it). */
int TreeNetworkAbortTreeOperation(int32_t server, uint32_t partition);

/* What a rename or join of the local server's tree still owes the servers
   of that tree: its new name (verb 70). One debt per server names the
   tree's name before the change and the new one; it is kept in the local
   server's store from before the change, so that a crash or a stop after
   the change leaves it for TreeServerTellOwedTreeNames, and is dropped only
   once that server has the new name (or a later one), or no longer counts
   the local server among its tree's. Every call reads and writes the record
   in one store call under the server's lock.
   TreeServerOweTreeName owes `count` servers the change from the tree's
   name now to `newName` (UTF-16); TreeServerTakeBackTreeName takes back what
   that call added when the change did not happen, and nothing else;
   TreeServerToldTreeName drops what one server was owed once it was told.
   0, DS_ERR_BAD_ARGUMENT, DS_ERR_NO_SUCH_ENTRY without a local server, or
   the store's code. */
int TreeServerOweTreeName(const uint16_t* newName, const void* const* referrals, uint32_t count);
int TreeServerTakeBackTreeName(const uint16_t* newName, const void* const* referrals,
                               uint32_t count);
int TreeServerToldTreeName(const void* referral);

/* Tells each server still owed the local tree's name (every synchronisation
   round does first): the server takes the local server's tree name, as verb
   70 naming the local server gives it. A debt whose change the local tree
   has not made (the operation runs) waits; a server that answers with that
   name already is done; one that no longer counts the local server among
   its tree's is owed nothing; one unreachable, refusing, or with no server
   at its address stays owed for the next round. 0 or the first failure. */
int TreeServerTellOwedTreeNames(void);

#ifdef __cplusplus
}
#endif
