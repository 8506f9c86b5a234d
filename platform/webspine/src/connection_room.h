// How many connections a listener holds, from its setting and the process's
// descriptor limit.
#pragma once
#include <sys/resource.h>

namespace webspine {

// Connections a listener takes beyond its limit while the watch closes the
// ones they displace, per thread.
inline constexpr unsigned kNewcomerRoom = 16;
// The room a listener has when nothing sets it and the descriptors allow:
// at least what a small descriptor limit always gave, at most what memory
// bears (below).
inline constexpr unsigned kLeastDefaultRoom = 256;
inline constexpr unsigned kMostDefaultRoom = 4096;

// The connections a listener holds, and those it takes beyond them while
// the watch closes the ones they displace.
struct ConnectionRoom {
  unsigned most_open;
  unsigned newcomers;
};

// A listener's room for `wanted` connections (0: as many as the descriptors
// allow, within kLeastDefaultRoom..kMostDefaultRoom) with `threads` threads,
// under the process's descriptor limit `limit` (RLIM_INFINITY: none).
ConnectionRoom SizeConnectionRoom(unsigned wanted, unsigned threads, rlim_t limit);

}  // namespace webspine
