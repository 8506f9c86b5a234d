// The synchronization status reports: each replica's "Partition Status"
// values read from the server that holds it, reported per replica with the
// oldest time up to which the whole ring is synchronized; and the decoding
// of those values as the sync writes them, against the value's end.
//
// Thread-safety: runs on the worker of the one running operation; the local
// store is read under the shared lock, released before any request to a
// server.
#pragma once

#include <cstdint>

#include "operations.h"

namespace mendkit {

// One decoded "Partition Status" value. The names are allocated
// (FreePartitionStatus); `next` is the read position after the value.
struct PartitionStatus {
  uint32_t version;
  uint32_t kind;
  uint32_t time;
  uint32_t word;
  uint32_t error;
  uint16_t* serverName;
  uint16_t* objectName;
  uint32_t last;
  const char* next;
};

// Status kinds.
inline constexpr uint32_t kStatusLocalError = 0, kStatusRemoteError = 1,
                          kStatusSynchronized = 2, kStatusNothing = 3;

// Decodes one value of `size` bytes: 0, -666 for a version other than 0,
// -150 without memory, or the reader's code (nothing allocated then).
int GetPartitionStatus(unsigned int size, const char* data, PartitionStatus* status);
void FreePartitionStatus(PartitionStatus* status);

// The value's head alone: its version and the three words after it.
struct PartitionDebugStatus {
  uint32_t version;
  uint32_t kind;
  uint32_t time;
  uint32_t word;
};
int GetPartitionDebugStatus(unsigned int size, const char* data, PartitionDebugStatus* status);

// Reports one replica (index 0: the first of its ring, which names the
// partition) and lowers *oldestTime to its synchronized time; 0 when the
// ring has none. Returns 0, or -150 when the read buffer cannot be had.
int RetrieveReplicaStatus(uint32_t serverID, uint32_t partitionRootID, int replicaIndex,
                          uint32_t* oldestTime);
// The same, noting in *out (when given) each server found out of
// synchronization.
struct Unsynchronized;
int RetrieveReplicaStatus(uint32_t serverID, uint32_t partitionRootID, int replicaIndex,
                          uint32_t* oldestTime, Unsynchronized* out);
// One replica reported on its own, as the first of its ring.
int RetrieveStatusSingleServer(uint32_t serverID, uint32_t partitionRootID);

// reportSyncStatusAllServers: the selected partition's ring with its
// summary; reportSyncStatus: every ring of this server. A server found out
// of synchronization (an error a replica's partner left, a replica whose
// status could not be read) is named at the end (message 122), in place of
// the summary, and the first such error is the worker's status.
int mnlDoReportSyncStatusAllServers(THLSData& block, RunNames& names);
int mnlDoReportSyncStatusAllReplicas(THLSData& block, RunNames& names);

}  // namespace mendkit
