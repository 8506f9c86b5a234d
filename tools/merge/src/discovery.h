// Finding the servers to tell of a new tree name: every server the local
// database knows (this server, the servers of the local replica rings, the
// server objects a search of the local tree finds), and an address for each.
//
// Thread-safety: the operation's worker only; local reads take the agent's
// shared lock for each read, the search and the address lookups run without.
#pragma once

#include <cstdint>

#include "agentaccess/ring.h"
#include "tool.h"

namespace graftkit {

// The IDs, each once, in `list` (agent memory, the caller's); 0, or -1 when
// the list's length is negative. The sources' own errors leave out what
// they could not find.
int FindAllServersInTheTree(publishMsg* channel, uint32_t** list, uint32_t* count);

// For `count` servers of `ids`: the referrals of those that have one, from
// the front of *addresses, and the IDs of those without, from its back
// (their entries in `ids` set to 0). The array is the caller's (LocalFree).
// 0, or the tool's error line's result when the array cannot be made.
int FindAddressForServers(publishMsg* channel, uint32_t* ids, uint32_t count, uint32_t* found,
                          char*** addresses, uint32_t* missing);

// This server, read under the agent's shared lock, handed to `callback`
// (its ID only: the name is not read); the lock's or the callback's result.
int SearchThisServer(int (*callback)(ServerInfo* server, void* data), void* data);
// The servers of the local replica rings (partitions above 3), added to the
// list when not in it yet.
int SearchPartitionsForServers(uint32_t** list);
// Every server object the local tree holds, each handed to `callback` once
// (a non-zero answer ends the search with it).
int SearchTreeForServers(int (*callback)(ServerInfo* server, void* data), void* data);

}  // namespace graftkit
