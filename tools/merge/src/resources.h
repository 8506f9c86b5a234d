// What the merge engine takes from the agent and the directory client, and
// gives back through the same place: every lock, transaction, context,
// replica ring and block goes through a Local wrapper that records it in one
// list, each record tagged with the place that took it, so that what an
// operation still holds at its end can be seen and released.
//
// Thread-safety: used only by the worker of the one admitted operation.
#pragma once

#include <cstdint>
#include <functional>

#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "tool.h"

namespace graftkit {

// The place that took a resource: the source file's number in the high 8
// bits, the line in the low 24; it only names the record in diagnostics.
#define GRF_TAG(file) ((static_cast<uint32_t>(file) << 24) | static_cast<uint32_t>(__LINE__))

enum LocalResourceType : uint32_t {
  kSharedLockResource = 0,
  kExclusiveLockResource = 1,
  kTransactionResource = 2,
  kContextResource = 3,
  kLoginResource = 4,
  kMemoryResource = 5,
  kRingResource = 6,
  kJanitorResource = 7,
  kBacklinkResource = 8,
  kAgentMemoryResource = 10,  // freed with the directory utility library's free
};

// Records of the list; counts for diagnostics.
int ShowLocalResourceStatus();
// Releases every record by its type and empties the list; the records it
// released.
int FreeAllLocalResources();
extern uint32_t OutOfMemoryForLocalResource;
// Agent locks and transactions held; while not 0 the engine does not sleep.
extern int32_t DontCheckForAbort;

// Memory.
void* RawAlloc(size_t size);
void RawFree(void* pointer);
// Frees every node of a list whose nodes begin with the next node's address.
void RawFreeList(void* list);
int LocalAlloc(void** pointer, size_t size, uint32_t tag);
void LocalFree(void* pointer, uint32_t tag);
void LocalDSUtilFree(void* pointer, uint32_t tag);

// Agent locks (each in its own agent client section) and transactions.
// A lock that cannot be taken returns its code and holds nothing.
int LocalBeginSharableLock(publishMsg* channel, uint32_t tag);
void LocalEndSharableLock(uint32_t tag);
int LocalBeginExclusiveLock(publishMsg* channel, uint32_t tag);
void LocalEndExclusiveLock(uint32_t tag);
int LocalBeginNameBaseTransaction(uint32_t tag);
int LocalEndNameBaseTransaction(uint32_t tag);
void LocalAbortNameBaseTransaction(uint32_t tag);
int LocalOpenJanitor(uint32_t tag);
int LocalOpenBacklinkActions(uint32_t tag);
void LocalCloseJanitor(uint32_t tag);
void LocalCloseBacklinkActions(uint32_t tag);

// One agent call inside an agent client section of its own; -1 while the
// operation is being cancelled.
int InClientSection(const std::function<int()>& call);
// The same for the call that commits the operation (the join, the graft):
// what the agent did is its result, whatever cancel arrived meanwhile.
int InCommittingSection(const std::function<int()>& call);

// Directory-client contexts.
int LocalDCCreateContext(const void* module, int32_t* context, uint32_t tag);
int LocalDCDuplicateContext(int32_t context, int32_t* out, uint32_t tag);
int LocalGetConnectionToServer(uint32_t serverID, int32_t* context, uint32_t tag);
int LocalCreateAgentContext(int32_t* context, uint32_t tag);
void LocalDCFreeContext(int32_t context, uint32_t tag);
int LocalDCLogin(int32_t context, const char* password, uint32_t tag);
int LocalDCLogout(int32_t context, uint32_t tag);

// Replica values and addresses.
int LocalGetReplicaPointer(uint32_t rootID, uint32_t serverID, REPLICA** replica, uint32_t tag);
int LocalGetReplicaRing(uint32_t rootID, int* count, REPLICANODE** list, unsigned char** replica,
                        uint32_t serverID, uint32_t tag);
void LocalFreeReplicaRing(REPLICANODE* list, uint32_t tag);
int LocalGlobalGetServerAddress(uint32_t serverID, char** address, uint32_t tag);
int LocalAddIDToList(uint32_t id, uint32_t** list, uint32_t tag);

// The engine's sleep: nothing while a lock or transaction is held, else
// ticks of 55 ms.
void LocalDelayMyself(uint32_t ticks, uint32_t tag);

}  // namespace graftkit
