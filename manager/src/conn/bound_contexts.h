// Directory-client contexts that the connection manager handed out on a
// connection ("getlogininfo" copies and "treelinklogin" logins). Each is
// bound to the connection that asked and freed when that connection's HTTP
// session ends, so a client that never logs out leaks nothing; a logout
// frees only a context that this connection got from a treelink login.
//
// Thread-safe: one lock guards the table; contexts are freed outside it.
// The session-end hook of the HTTP stack is added with the first binding and
// removed by ConnMgrClean.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvconn {

enum class ContextKind { kLoginInfo, kTreelink };

// Records that `context` was handed out on `connection` (not -1). 0, or
// 0xEB4ED001 when it cannot be recorded (the caller then frees it).
uint32_t BindContext(int32_t connection, int32_t context, ContextKind kind);

// Frees `context` when it is bound to `connection` with `kind`, and unbinds
// it; false (nothing freed) otherwise.
bool ReleaseContext(int32_t connection, int32_t context, ContextKind kind);

// Frees every context bound to the connection: its session has ended.
void ReleaseConnection(int32_t connection);

// Contexts bound now (all connections).
size_t BoundContextCount();

}  // namespace tvconn

// Module stop: stops watching the HTTP sessions and frees every context still
// bound. Safe to call more than once; also runs when the module is unloaded.
void ConnMgrClean();
