// Replica rings: the ring of the partition a directory-client context is
// positioned on, read from the connected server; the ring repair of the
// local partitions; the partition and ring lists of the unattended repair.
//
// Thread-safety: runs on the repair worker. The remote read and the repairs
// are called without the agent lock unless said otherwise and take it
// themselves (the remote read the exclusive lock while it decodes values,
// so a ring naming a server this store lacks gets its external reference);
// no lock is held across a directory-client request. The lists are the
// tool's globals, built and freed by one worker at a time.
#pragma once

#include <cstdint>

#include "access.h"
#include "valhandle.h"

namespace mendkit {

// The agent's display name form (slot 11) and the bytes of a full name.
inline constexpr int kDisplayNameForm = 4;
inline constexpr uint32_t kAgentNameBytes = 514;

// The ring read's buffer: its first size, its growth and its cap.
inline constexpr uint32_t kRingBufferStart = 1000;
inline constexpr uint32_t kRingBufferStep = 1000;
inline constexpr uint32_t kRingBufferCap = 1u << 20;

// One portion of the ring's values (the protocol read of the "Replica"
// values, as DC2ReadValues).
using RingPortionReader = int (*)(void* data, int32_t context, uint32_t* iteration,
                                  uint32_t size, char* buffer, uint32_t* syntax,
                                  uint32_t* count, char** start, char** end);

// 0 and the ring (reverse reading order, status 0 for this server's value),
// or an error: -649 when the ring does not fit the cap, -750 when
// cancelled, -635 for a reply of another syntax.
int FRemoteGetReplicaRing(int32_t context, REPLICANODE** list);
// The same through another portion reader.
int ReadRemoteRing(int32_t context, REPLICANODE** list, RingPortionReader read, void* data);

// The ring repair of every partition record above 3 (the count is not
// used), of one, and of one partition (the flag is not used).
int PerformRepairRingEveryReplica(int count);
int PerformRepairRingSelectedReplica(uint32_t partitionID);
int RepairReplicaRing(uint32_t partitionID, int flag);
// One ring value checked against its server: 0, -3 (the partition root is
// not present here), -4 (the remote ID was replaced), -5 (the value is to
// be deleted) or an error.
int CheckRemoteReplicaID(const VALHANDLE& saved);
// Under the shared lock: adds this server's value; 0 and *added = 1, or
// the error (published with 240).
int AddServerToRing(uint32_t partitionID, uint32_t serverID, int* added);
// Under the shared lock: whether the partition record's flag 0x1 may stay.
int CheckSubrefFlags(uint32_t partitionID);

// What the parent's ring says of this server's subordinate reference: the
// message (234, 235 or 236) and whether the flag is to be cleared.
struct SubrefVerdict {
  int message;
  bool clear;
};
SubrefVerdict ParentRingVerdict(REPLICANODE* ring, uint32_t serverID);

// Lists of the unattended repair.
struct RingListNode {
  uint16_t name[257];  // the server's display name
  uint32_t type;       // bits 0-7 of the type word
  uint32_t state;      // bits 16-31
  uint32_t serverID;
  RingListNode* next;
};
struct PartitionListNode {
  uint16_t name[257];  // the partition root's display name
  uint32_t type;
  uint32_t state;
  uint32_t partitionID;
  PartitionListNode* next;
  RingListNode* ring;
};
extern PartitionListNode* ppiPartitions;
extern int replicaListCount;
extern int ringListCount;

using ReplicaSearchCB = int (*)(uint32_t partitionID, void* data);
using RingSearchCB = int (*)(const unsigned char* value, uint32_t size, void* data);
// 0, 1 (no partition listed: message 180), -732 (closed), -750 (cancelled).
int BuildReplicaList(int* count, ReplicaSearchCB callback, void* data);
int Win32ReplicaSearchCB(uint32_t partitionID, void* data);
// -602 at the normal end; -1 for a root without values (270) or a
// callback's refusal; -732, -750.
int BuildRingList(int* count, uint32_t partitionID, RingSearchCB callback, void* data);
int Win32RingSearchCB(const unsigned char* value, uint32_t size, void* data);
void MNL_DestroyReplicaRingLists();

// The unattended repair's ring walk: the lists, then every ring.
int UnattendedRingWalk();

}  // namespace mendkit
