// The partition and ring lists of the unattended repair, and its ring walk.
#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "nicknames.h"
#include "rings.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "worker.h"

namespace mendkit {

// Builds a two-level list in memory, partitions with a ring list under each, and then starts the
// ring repair. UnattendedRingWalk frees the old lists and has BuildReplicaList call
// Win32ReplicaSearchCB for each partition it counts. That callback appends a node and runs
// BuildRingList, whose own callback hangs the ring members under the node. The whole nested walk
// runs under one shared lock, and the globals below hold the result until
// MNL_DestroyReplicaRingLists runs again.
PartitionListNode* ppiPartitions = nullptr;
int replicaListCount = 0;
int ringListCount = 0;

namespace {

constexpr int kMsgListDatabaseClosed = 1;
constexpr int kMsgNoRing = 270;

// Runs `body` under the shared lock unless the caller holds a lock.
template <typename Body>
int UnderLock(Body body) {
  // BuildRingList gets here with the lock already taken when it is called from within
  // BuildReplicaList. The inner call then neither takes nor clears it, so the outer partition walk
  // stays covered.
  if (GetLock() != 0) return body();
  if (int st = SetLock()) return st;
  const int st = body();
  ClrLock();
  return st;
}

// Follows the address of each next pointer to the tail, so an empty list needs no case of its own.
// The node's next must already be null; both callers zero the node first.
template <typename Node>
void AppendNode(Node** head, Node* node) {
  while (*head != nullptr) head = &(*head)->next;
  *head = node;
}

}  // namespace

int BuildReplicaList(int* count, ReplicaSearchCB callback, void* data) {
  if (!DatabaseOpen()) {
    kelPublish(kMsgListDatabaseClosed, "");
    return ACCESS_ERR_DB_CLOSED;
  }
  int st = UnderLock([&] {
    NBPartitionH partition;
    int walk = TheDIB.firstPartition(partition);
    while (walk == 0 && !xcheckQuit()) {
      if (partition.id() > 3) {
        // The callback's result is not looked at: a partition counts even when its ring could not
        // be listed.
        callback(partition.id(), data);
        ++*count;
      }
      walk = TheDIB.nextPartition(partition);
    }
    return walk;
  });
  // A cancelled walk stops with status 0, so the quit flag has to be asked again before the status
  // is read.
  if (xcheckQuit()) return kErrCancelled;
  if (st != 0 && st != CIA_ERR_NO_MORE_PARTITIONS) return st;
  if (*count == 0) {
    kelPublish(kMsgNoReplicas, "");
    return 1;
  }
  return 0;
}

int Win32ReplicaSearchCB(uint32_t partitionID, void*) {
  auto* node = static_cast<PartitionListNode*>(DMAlloc(sizeof(PartitionListNode)));
  if (node == nullptr) return DS_ERR_NO_MEMORY;
  std::memset(node, 0, sizeof *node);
  NBPartitionH partition;
  // When the partition cannot be opened, the node is still listed, with its ID but an empty name
  // and zero type and state.
  if (partition.use(partitionID) == 0) {
    CIA->entryName(kDisplayNameForm, partition.rootID(), kAgentNameBytes, node->name, 0);
    node->type = partition.type();
    node->state = partition.state();
  }
  node->partitionID = partitionID;
  AppendNode(&ppiPartitions, node);
  // Starts over for each partition, so after the walk it holds the ring size of the last one.
  ringListCount = 0;
  return BuildRingList(&ringListCount, partitionID, Win32RingSearchCB, &node->ring);
}

int BuildRingList(int* count, uint32_t partitionID, RingSearchCB callback, void* data) {
  if (!DatabaseOpen()) {
    kelPublish(kMsgListDatabaseClosed, "");
    return ACCESS_ERR_DB_CLOSED;
  }
  // Counts this call alone; *count may come in with an earlier total and cannot tell an empty
  // ring.
  int listed = 0;
  const int st = UnderLock([&] {
    NBPartitionH partition;
    NBEntryH root;
    int walk = partition.use(partitionID);
    if (walk == 0) walk = root.use(partition.rootID());
    if (walk != 0) return walk;
    NBValueH value;
    walk = root.getAttribute(&value, NNID(kReplicaNickname));
    while (walk == 0 && !xcheckQuit()) {
      if ((value.flags() & kValuePresent) != 0) {
        const unsigned long size = value.size();
        const void* bytes = value.data(size);
        if (bytes != nullptr && size >= kReplicaHeadBytes) {
          if (callback(static_cast<const unsigned char*>(bytes), static_cast<uint32_t>(size),
                       data) != 0) {
            return -1;
          }
          ++listed;
          ++*count;
        }
      }
      walk = value.next();
    }
    return walk;
  });
  if (xcheckQuit()) return kErrCancelled;
  if (st == -1) return -1;
  if (listed == 0 && (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE)) {
    kelPublish(kMsgNoRing, "");
    return -1;
  }
  return st;
}

int Win32RingSearchCB(const unsigned char* value, uint32_t size, void* head) {
  REPLICA replica;
  if (!ReadReplica(value, size, &replica)) return -1;
  auto* node = static_cast<RingListNode*>(DMAlloc(sizeof(RingListNode)));
  if (node == nullptr) return -1;
  std::memset(node, 0, sizeof *node);
  CIA->entryName(kDisplayNameForm, replica.serverID, kAgentNameBytes, node->name, 0);
  node->type = ReplicaTypeOf(replica.typeWord);
  node->state = ReplicaStateOf(replica.typeWord);
  node->serverID = replica.serverID;
  AppendNode(static_cast<RingListNode**>(head), node);
  return 0;
}

void MNL_DestroyReplicaRingLists() {
  PartitionListNode* node = ppiPartitions;
  // The head is detached before anything is freed, so the global never points at a freed node.
  ppiPartitions = nullptr;
  while (node != nullptr) {
    PartitionListNode* next = node->next;
    for (RingListNode* ring = node->ring; ring != nullptr;) {
      RingListNode* after = ring->next;
      DMFree(ring);
      ring = after;
    }
    DMFree(node);
    node = next;
  }
  replicaListCount = 0;
  ringListCount = 0;
}

int UnattendedRingWalk() {
  MNL_DestroyReplicaRingLists();
  int st = BuildReplicaList(&replicaListCount, Win32ReplicaSearchCB, nullptr);
  if (st == 1) return 0;  // nothing to repair
  if (st == 0) st = PerformRepairRingEveryReplica(replicaListCount);
  // A cancelled repair is returned to the caller but not recorded as a failed step.
  if (st != 0 && st != kErrCancelled) FailStep(st);
  return st;
}

}  // namespace mendkit
