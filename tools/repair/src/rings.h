// Replica rings of other servers: the ring of the partition a directory
// client context is positioned on, read from the connected server.
//
// Thread-safety: runs on the calling worker without the agent lock held;
// it takes the lock itself (the exclusive lock while it decodes values, so
// a ring naming a server this store lacks gets its external reference).
#pragma once

#include <cstdint>

#include "access.h"

namespace mendkit {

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

}  // namespace mendkit
