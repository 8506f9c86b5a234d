// The directory client calls of the server host that the backup header uses
// to name the server, its version and its partitions. Most are declared by
// the host's client header; the server login and the partition listing are
// declared here until that header offers them.
#pragma once
#include <stdint.h>

#include "tree/tkc.h"

extern "C" {

// One partition of the server, as the partition listing reports it.
typedef struct TKCPartitionInfo {
  uint32_t seconds;         // modification time stamp
  uint16_t replicaNumber;
  uint16_t eventNumber;
  const char* name;         // distinguished name, UTF-8
  uint32_t typeAndState;    // low 16 bits type, high 16 bits state
} TKCPartitionInfo;

typedef int (*TKCPartitionCallback)(int32_t context, uint32_t index,
                                    const TKCPartitionInfo* partition, void* user);

// Logs the context in as the server itself and authenticates it.
int DDSLoginAsServer(int32_t context);
// Calls back once per partition the server holds a replica of, in batches
// of `batch`; a non-zero callback result ends the listing with it.
int TKCListPartitionsToCB(int32_t context, uint32_t kind, uint32_t batch,
                          TKCPartitionCallback callback, void* user);

}  // extern "C"
