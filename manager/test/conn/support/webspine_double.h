// The HTTP stack's session and user calls (webspine/webspine.h) over an
// in-memory session table, with controls for tests: open a session, bind an
// authenticated user to it, end it (which runs the connection hooks as the
// stack does). It counts every Acquire against its Release. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wsdouble {

// Ends every session, references still held or not; hooks stay added.
void Reset();
// A new session; its connection number.
int32_t OpenSession();
// Binds an authenticated user; the stack owns `context` from now on and
// frees it (TKCFreeContext) when the session ends.
void BindUser(int32_t connection, const std::wstring& name, int context);
// Ends the session once nobody holds it or its user (waiting for that, as
// the stack does): the hooks hear WS_EVENT_SESSION_ENDED.
void EndSession(int32_t connection);
// Sessions and users acquired and not yet released.
long OutstandingReferences();
// The client address a session's requests come from ("127.0.0.1:" and
// 40000 + the connection number).
std::string AddressOf(int32_t connection);
// The value stored under `name`, or "<none>".
std::string Stored(int32_t connection, const std::string& name);

}  // namespace wsdouble
