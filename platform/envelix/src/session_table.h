// What the service needs from the HTTP stack's sessions: whether a
// connection number still has a live session, and a hold on that session
// while a question waits (a held session does not expire).
//
// Thread-safety: implementations are called from any thread at once.
#pragma once

#include <cstdint>

namespace envelix {

class SessionTable {
 public:
  virtual ~SessionTable() = default;
  // True when a live session has this connection number.
  virtual bool Alive(int32_t connection) = 0;
  // Holds the session of the connection; null when there is none. Every
  // non-null hold is given back with Release.
  virtual void* Hold(int32_t connection) = 0;
  virtual void Release(void* hold) = 0;

  // Whether the request being answered on this thread may wait for letters
  // (the stack's threads that read requests must not): wait; answer at once;
  // or return at once with nothing taken, to run again where it may wait.
  enum class WaitChoice { kWait, kAnswerNow, kAgain };
  virtual WaitChoice MayWait() { return WaitChoice::kWait; }

  // Calls `settled(arg, written)` once, after the request being answered on
  // this thread is done with: written 1 when its answer went out whole, 0
  // when it never will. False (and never called) when no request is being
  // answered here: what the answer holds then counts as delivered.
  using Settled = void (*)(void* arg, int written);
  virtual bool WhenAnswered(Settled /*settled*/, void* /*arg*/) { return false; }
  // Whether the request being answered on this thread is to leave it before
  // anything that may wait (a password check, a directory call) is
  // published: true on the stack's threads that read requests (return at
  // once with nothing done; the request runs again on a thread of its own).
  virtual bool LeaveListener() { return false; }
};

}  // namespace envelix
