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
// reference is new in its store until then). All calls are
// thread-safe; none may be called with the agent's mutex held.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* One step of every pending operation whose both halves are done: the new
   replica or subordinate reference turns on and the operation ends.
   Returns 0 or the first failure (the operation then stays pending). */
int TreeNetworkAdvanceTreeOperations(void);

/* Ends a pending operation without its step. A graft's target undoes its
   half (the subordinate reference it made goes); a join's keeps what it
   made. DS_ERR_NO_SUCH_ENTRY when the server has none pending on the
   partition (a record number of its store), or a graft whose grafting
   server has done its half (the next round ends it). */
int TreeNetworkAbortTreeOperation(int32_t server, uint32_t partition);

#ifdef __cplusplus
}
#endif
