// The replica ring of a partition read from another server.
#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "nicknames.h"
#include "rings.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"

namespace mendkit {

namespace {

// Reads a partition's Replica values from another server into a linked list of REPLICANODE.
// ReadRemoteRing finds the attribute's local ID, then alternates between the reader it was given,
// which fetches one portion, and DecodePortion, which turns that portion into nodes under a lock.
// The iteration handle carries the position between portions, and TREE_NO_ITERATION marks the last
// one. The caller receives the whole ring or a null list with an error.
constexpr uint32_t kReplicaSyntax = 16;
// The read's request flags, and the decode mode that makes external
// references for server names this store lacks (bit 0x1, exclusive lock
// only).
constexpr uint32_t kRingReadFlags = 18;
constexpr int kDecodeMode = 273;
constexpr int kCreateNamesBit = 0x1;
constexpr uint32_t kAgentData = 0x800;
constexpr uint32_t kCloseIterationKind = 3;
constexpr char16_t kReplicaName[] = u"Replica";

int ReadPortion(void*, int32_t context, uint32_t* iteration, uint32_t size, char* buffer,
                uint32_t* syntax, uint32_t* count, char** start, char** end) {
  return DC2ReadValues(context, iteration, TIMESTAMP{0, 0, 0}, kRingReadFlags,
                       reinterpret_cast<const uint16_t*>(kReplicaName), size, buffer, syntax,
                       count, start, end);
}

// Decodes `count` values from [cursor, end) onto the head of the list.
int DecodeValues(uint32_t attribute, uint32_t count, const char* buffer, const char* cursor,
                 const char* end, REPLICANODE** list) {
  const uint32_t self = GetServerID();
  for (uint32_t i = 0; i < count; ++i) {
    // Returning midway leaves a partial list, which ReadRemoteRing frees.
    if (xcheckQuit()) return kErrCancelled;
    if (WGetAlign32(&cursor, end, buffer) != 0) return DS_ERR_BAD_REPLY;
    CIAValueRecord record;
    std::memset(&record, 0, sizeof record);
    record.attrID = attribute;
    // Bit 0x1 stays set at lock level 2; otherwise the mode is 273 - 1 = 272.
    const int mode = GetLock() == 2 ? kDecodeMode : kDecodeMode & ~kCreateNamesBit;
    if (int st = CIA->readPacketValue(mode, &cursor, end, -1, &record)) return st;
    auto* node = static_cast<REPLICANODE*>(DMAlloc(kReplicaValueOffset + record.size));
    int st = node == nullptr ? DS_ERR_NO_MEMORY : 0;
    if (node != nullptr) {
      if (record.size != 0) std::memcpy(ReplicaValue(node), record.data, record.size);
      // The size is tested first so that a value too short to hold a server ID is not read for
      // one; it counts as another server's replica.
      const bool own = record.size >= kReplicaHeadBytes && ReplicaServerID(node) == self;
      node->status = own ? kOwnReplica : kOtherReplica;
      // Nodes go on the head, so values arriving as A, B, C are listed as C, B, A.
      node->next = *list;
      *list = node;
    }
    // The record's memory is released even when the node could not be allocated, which is why that
    // error is returned one line later.
    if ((record.flags & kAgentData) != 0) CIA->freeAgentMemory(record.data);
    if (st != 0) return st;
  }
  return 0;
}

// Decodes one portion under the exclusive lock when the caller holds none.
int DecodePortion(uint32_t attribute, uint32_t count, const char* buffer, const char* cursor,
                  const char* end, REPLICANODE** list) {
  // A lock the caller already holds is used at its level and left in place.
  if (GetLock() != 0) return DecodeValues(attribute, count, buffer, cursor, end, list);
  if (int st = SetLockExclusive()) return st;
  int st = DecodeValues(attribute, count, buffer, cursor, end, list);
  // The abort must come before ClrLock, while the transaction is still open. The status of ClrLock
  // counts only when decoding succeeded.
  if (st != 0) AbortTransaction();
  const int done = ClrLock();
  return st != 0 ? st : done;
}

}  // namespace

// Overwrites `*list` without freeing it, so the caller must not pass a list it still owns.
int ReadRemoteRing(int32_t context, REPLICANODE** list, RingPortionReader read, void* data) {
  *list = nullptr;
  uint32_t attribute = 0;
  {
    const bool locked = GetLock() != 0;
    if (!locked) {
      if (int st = SetLock()) return st;
    }
    attribute = NNID(kReplicaNickname);
    if (!locked) ClrLock();
  }
  uint32_t size = kRingBufferStart;
  char* buffer = static_cast<char*>(DMAlloc(size));
  if (buffer == nullptr) return DS_ERR_NO_MEMORY;
  uint32_t iteration = TREE_NO_ITERATION;
  int st = 0;
  for (;;) {
    if (xcheckQuit()) {
      st = kErrCancelled;
      break;
    }
    uint32_t syntax = 0, count = 0;
    char *start = nullptr, *end = nullptr;
    st = read(data, context, &iteration, size, buffer, &syntax, &count, &start, &end);
    if (st == 0 && syntax != kReplicaSyntax) st = DS_ERR_BAD_REPLY;
    if (st == 0) st = DecodePortion(attribute, count, buffer, start, end, list);
    if (st == 0 && iteration == TREE_NO_ITERATION) break;
    if (st == 0) continue;
    if (st != DS_ERR_BUFFER_TOO_SMALL) break;
    // Start again with a larger buffer, up to the cap.
    iteration = TREE_NO_ITERATION;
    // The restart reads from the first value again, so nodes kept from earlier portions would
    // appear twice.
    FreeList(*list);
    *list = nullptr;
    DMFree(buffer);
    // Cleared because the loop may end before a new buffer exists, and the DMFree at the end would
    // otherwise free the same block again.
    buffer = nullptr;
    // At the cap the loop ends with DS_ERR_BUFFER_TOO_SMALL still in `st`.
    if (size > kRingBufferCap - kRingBufferStep) break;
    size += kRingBufferStep;
    buffer = static_cast<char*>(DMAlloc(size));
    if (buffer == nullptr) {
      st = DS_ERR_NO_MEMORY;
      break;
    }
  }
  if (st != 0) {
    FreeList(*list);
    *list = nullptr;
  }
  // A read that ended early leaves its iteration open on the server, and this request closes it.
  // Its own status is dropped so that the first error is the one returned.
  if (iteration != TREE_NO_ITERATION) {
    char request[12];
    char* cursor = request;
    WNPutInt32(&cursor, 0);
    WNPutInt32(&cursor, iteration);
    WNPutInt32(&cursor, kCloseIterationKind);
    char reply[16];
    uint32_t replyLength = 0;
    TKCRequest(context, TREE_VERB_CLOSE_ITERATION, sizeof request, request, sizeof reply,
               &replyLength, reply);
  }
  if (CIA != nullptr) CIA->endRingRead();
  DMFree(buffer);
  return st;
}

int FRemoteGetReplicaRing(int32_t context, REPLICANODE** list) {
  return ReadRemoteRing(context, list, ReadPortion, nullptr);
}

}  // namespace mendkit
