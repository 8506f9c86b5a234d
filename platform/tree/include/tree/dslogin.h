// The local server's own login and its partition listing, for modules that
// work on the server's behalf (the host module, the backup engine).
//
// DDSLoginAsServer gives a directory client context (tree/tkc.h) the
// identity of the local server's object, which only code inside the server
// process can take, and authenticates its connection. TKCListPartitionsToCB
// reports the partitions that the connected server holds a replica of. Both
// are thread-safe; one context must not be used by two threads at once.
#pragma once
#include <stdint.h>

#include "tree/tkc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One partition of the server, as the partition listing reports it. */
typedef struct TKCPartitionInfo {
  uint32_t seconds;       /* modification time stamp */
  uint16_t replicaNumber;
  uint16_t eventNumber;
  const char* name;       /* the partition root's typed full name, UTF-8 */
  uint32_t typeAndState;  /* low 16 bits replica type, high 16 bits replica state */
} TKCPartitionInfo;

/* Called once per partition; `index` counts from 0. The record and its name
   are valid during the call only. A non-zero result ends the listing and is
   returned by TKCListPartitionsToCB. */
typedef int (*TKCPartitionCallback)(int32_t context, uint32_t index,
                                    const TKCPartitionInfo* partition, void* user);

/* Logs the context in as the local server and authenticates its connection.
   The context must be connected to a server of the local server's tree
   (DS_ERR_INVALID otherwise): the local server itself, or another one,
   which takes the tree's credential of the local server's full name when
   it holds the local server's object (else TKC_ERR_FAILED_AUTHENTICATION). */
int DDSLoginAsServer(int32_t context);

/* Lists the partitions that the connected server holds a replica of, asking
   the server for `batch` of them at a time (0 counts as 1). `kind` must be
   1 (DS_ERR_INVALID). The connection must be authenticated with an identity
   other than the public one (TKC_ERR_FAILED_AUTHENTICATION / TKC_ERR_NO_ACCESS). */
int TKCListPartitionsToCB(int32_t context, uint32_t kind, uint32_t batch,
                          TKCPartitionCallback callback, void* user);

#ifdef __cplusplus
}
#endif
