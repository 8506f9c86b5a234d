// The local server's full name and the tree name in the code page of a
// connection's client. Thread-safe: each call uses its own context and
// message session.
#pragma once

#include <cstdint>

namespace tvconn {

// Fills the buffers (either may be null, not both) with the names and their
// NUL. Each length is in: the buffer's size in bytes; out: the name's length
// without its NUL (0 for an empty name). Returns 0, 0xEB4ED014 (no buffer,
// or a name that does not fit whole), or the directory client's or the
// message library's code.
uint32_t getLocalAgentInfo(int32_t connection, char* serverName, uint32_t* serverNameLength,
                           char* treeName, uint32_t* treeNameLength);

}  // namespace tvconn
