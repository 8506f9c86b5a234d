// How far a connection's socket has got with what was written to it, for
// telling a client that reads nothing from one that is being served late.
// Linux TCP sockets; thread-safe (reads the socket's state only).
#pragma once
#include <cstdint>

namespace webspine {

struct SendProgress {
  bool known = false;      // false: the socket tells nothing (not TCP, an error)
  uint64_t unsent = 0;     // bytes written but not yet taken by the client
  uint64_t acked = 0;      // bytes the client has taken since the connection opened
};

SendProgress ReadSendProgress(int fd);

}  // namespace webspine
