#include "connection_room.h"

#include <algorithm>

namespace webspine {

// Each listener gets half of three quarters of the descriptor limit (the
// rest is the directory's files, the modules' and the stack's own): a room
// the descriptors cannot hold would run out of them before the watch
// displaces anyone, and then nobody gets in. By default the room takes its
// whole share, so that a crowd of clients that come back as soon as they
// are displaced does not keep displacing the others; but no more than
// kMostDefaultRoom, since every open connection costs the library's buffers
// (32 KiB) and, while its request is answered, a handler thread, and every
// poll round walks them all.
ConnectionRoom SizeConnectionRoom(unsigned wanted, unsigned threads, rlim_t limit) {
  ConnectionRoom room{wanted, kNewcomerRoom * threads};
  const bool bounded = limit != RLIM_INFINITY;
  const rlim_t fits = bounded ? limit / 4 * 3 / 2 : 0;  // per listener
  if (wanted == 0) {
    const rlim_t share = bounded && fits > room.newcomers ? fits - room.newcomers : 0;
    room.most_open = !bounded ? kMostDefaultRoom
                              : unsigned(std::clamp<rlim_t>(share, kLeastDefaultRoom,
                                                            kMostDefaultRoom));
  }
  if (!bounded || fits >= rlim_t(room.most_open) + room.newcomers) return room;
  room.newcomers = std::min<unsigned>(room.newcomers, unsigned(fits / 4));
  room.most_open = std::min(room.most_open, std::max(unsigned(fits) - room.newcomers, 8u));
  return room;
}

}  // namespace webspine
