// The directory access functions that the repair engines share beyond the
// access layer's: the in-place value update, the present-value lookup, the
// entry count, the replica ring of a partition root, three directory
// protocol reads on a client context, the post-order walk of the local
// tree, class name comparisons, the agent's name and time stamp slots, the
// replica type names, the time text and the internal-error report.
//
// Thread-safety: everything runs on the calling worker; the store and walk
// functions expect the caller to hold the agent lock. GetSyncTime returns
// one static buffer that the next call overwrites.
#pragma once

#include <cstdint>

#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "tree/cia.h"

namespace mendkit {

// A ring node (agentaccess/ring.h) and its status.
using ::kReplicaValueOffset;
using ::REPLICANODE;
using ::ReplicaServerID;
using ::ReplicaValue;
inline constexpr uint32_t kOwnReplica = 0;
inline constexpr uint32_t kOtherReplica = 10;

// Frees a list whose nodes begin with the next pointer (agent memory).
void FreeList(void* list);

int SMUpdateValueRecord(SMValueHandle& value, uint32_t flags, uint64_t size, const void* data);
int FFindPresentAttribute(uint32_t entryID, uint32_t attributeID, NBValueH& value);
uint32_t mnlCountDIBObjects(bool whole, uint32_t partitionID, int* error);

// The "Replica" values of a partition root as a list (reverse value order);
// `own` (when not null) points at this server's value in it.
int GetReplicaRing(uint32_t rootID, int* count, REPLICANODE** list, unsigned char** own);

// Protocol requests on a directory-client context.
void WNPutEntryInfoProtocolFlags(char** cursor, int32_t context);
// Verb 2 on the context's entry asking `info`; request and reply share the
// buffer of kEntryInfoRequestBytes.
inline constexpr uint32_t kEntryInfoRequestBytes = 530;
int DCEntryInfoRequest(int32_t context, uint32_t info, char* buffer, uint32_t* replyLength);
int DCGetEntryPartitionInfo(int32_t context, uint32_t* rootID, uint32_t* replicaType,
                            uint16_t* rootName);
int DCReadValues(int32_t context, uint32_t* iteration, const uint16_t* attribute, uint32_t size,
                 char* buffer, uint32_t* syntax, uint32_t* count, uint32_t* length,
                 char** data);
int DC2ReadValues(int32_t context, uint32_t* iteration, const TIMESTAMP& stamp, uint32_t flags,
                  const uint16_t* attribute, uint32_t size, char* buffer, uint32_t* syntax,
                  uint32_t* count, char** start, char** end);

// Post-order walk of the local entries below a start entry, not entering
// other partitions (with walk flag 0x1 it stops on subordinate references).
int GetFirstEntry(uint32_t flags, uint32_t startID, NBEntryH& entry);
int GetNextEntry(uint32_t flags, NBEntryH& entry);

int CSameRDN(const uint16_t* a, const uint16_t* b);
int CompareClassNamesWithTruth(const uint16_t* a, const uint16_t* b);
int CompareCharClassNamesWithTruth(const char* a, const char* b);

int BuildDistName(uint32_t id, uint32_t size, uint16_t* buffer);
int mnlGetTimeStamps(int count, uint32_t partitionID, uint32_t entryID, TIMESTAMP* out);

// The message that names a replica type in the sync report.
unsigned repType(uint32_t type);
const char* GetSyncTime(uint32_t seconds);
void InternalError(int number);
// A console's pause between screens and the end of its error report: this
// tool shows no screens, so neither has anything to do.
void Sleeping(uint32_t delay);
void EndErrorReport();
int WSAGetLastError();

}  // namespace mendkit
