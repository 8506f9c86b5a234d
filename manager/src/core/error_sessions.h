// The language sessions behind the descriptions of the closing error element:
// one per connection and catalogue, opened with the first reply that needs it
// and kept, so that a reply does not open, ask and close a session of its own.
// A kept session is closed when the connection's HTTP session ends, when the
// connection's language settings change, and at module stop; a connection
// without an HTTP session gets a session for the one reply only.
//
// Thread-safe: one lock guards the table. Sessions are opened and closed
// outside it (both publish to the language manager); a session in use by a
// reply is closed only after that reply is done with it.
#pragma once

#include <cstdint>
#include <memory>

namespace tvmgr {

// A language session held for one lookup.
class ErrorSession {
 public:
  virtual ~ErrorSession() = default;
  virtual void* handle() const = 0;
};

// The session of `connection` for `catalogue` ("common" or "TulvaneMgr"),
// kept or newly opened; null when none can be opened.
std::shared_ptr<ErrorSession> SessionForReply(int32_t connection, const char* catalogue);
// Stops keeping `session` (a lookup through it failed: the next reply opens
// a new one).
void DropSession(int32_t connection, const std::shared_ptr<ErrorSession>& session);
// Closes the connection's kept sessions: its language settings changed.
void ForgetConnectionSessions(int32_t connection);
// Sessions kept now, for tests.
size_t KeptSessionCount();

}  // namespace tvmgr

// Module stop: stops watching the HTTP sessions and closes every kept
// session. Safe to call more than once.
void ErrorSessionsClean();
