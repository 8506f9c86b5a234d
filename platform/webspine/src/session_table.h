// HTTP sessions and the users bound to them.
//
// A session is found by its cookie token (only on the listener kind, HTTP or
// HTTPS, that made it) or by its connection number. It ends after it was idle
// for the configured time with no reference held, or when the stack stops;
// its user is unbound then and the connection hooks are told. A full table
// makes room for a newcomer only by ending a session that nobody holds and
// that holds no login, so that a crowd of clients without credentials can
// never log a user out. Connection
// numbers count up from 1, skip numbers of live sessions, and are never -1.
// Thread-safe: one mutex guards the table and every session's state; hooks
// and user releases run after it is let go.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "webspine/webspine.h"

namespace webspine {
class Hooks;
class SessionTable;
}  // namespace webspine

struct HTUser {
  std::atomic<int> refs{1};
  // Keyed digest of the name and password the user was checked with, so that
  // a client repeating them on every request is not checked again each time.
  unsigned char credential_digest[32] = {0};
  std::wstring name;
  std::string name_utf8;
  uint64_t identity = 0;
  int context = -1;
  WsContextRelease release = nullptr;
  void* release_arg = nullptr;
};

struct HTSession {
  int32_t connection = -1;
  std::string token;
  bool secure = false;
  // Guarded by the table's mutex.
  int refs = 0;
  bool ended = false;
  std::chrono::steady_clock::time_point last_used;
  std::map<std::string, std::string> values;
  HTUser* user = nullptr;
  bool logged_in = false;  // a user was bound, or a module bound a login of its own
  sockaddr_storage client_address{};  // of the last request that used it
};

namespace webspine {

// Length of a session cookie token in hex digits.
constexpr size_t kTokenLength = 32;
// Limits of the named values of one session.
constexpr size_t kMaxValueNames = 64;
constexpr size_t kMaxValueName = 128;
constexpr size_t kMaxValue = 4096;

void ReleaseUser(HTUser* user);

class SessionTable {
 public:
  explicit SessionTable(Hooks* hooks) : hooks_(hooks) {}
  ~SessionTable();

  void Configure(std::chrono::milliseconds idle, size_t max_sessions);

  // The live session that `token` names for this listener kind, or a new one
  // (then *created is set), noting `address` (family 0: none) as the client
  // whose request uses it now, under the same lock. One reference for the
  // caller; null when the table is full of sessions in use or no random
  // token can be made.
  HTSession* AcquireByToken(std::string_view token, bool secure, bool* created,
                            const sockaddr_storage& address);
  HTSession* AcquireByConnection(int32_t connection);
  // The last client address noted for a connection number ("" when none).
  std::string AddressOf(int32_t connection);
  void AddRef(HTSession* session);
  void Release(HTSession* session);

  int SetValue(HTSession* session, const char* name, const char* value, size_t max_length);
  int GetValue(HTSession* session, const char* name, char* buffer, size_t* size);

  HTUser* AcquireUser(HTSession* session);
  // Binds `user` to the session, taking over the caller's reference.
  void BindUser(HTSession* session, HTUser* user);
  // The session holds a login from now on: it ends only when idle or at the
  // stop, never to make room.
  void MarkLoggedIn(HTSession* session);
  bool LoggedIn(HTSession* session);

  // Ends every session idle for longer than the configured time.
  void ExpireIdle();
  // Ends every session (the stack stops).
  void EndAll();

  // A thread that runs ExpireIdle regularly while the stack runs.
  void StartSweeper();
  void StopSweeper();

 private:
  struct EndedSession {
    int32_t connection;
    HTUser* user;
  };
  using Clock = std::chrono::steady_clock;

  bool IdleExpiredLocked(const HTSession* s, Clock::time_point now) const;
  void EndLocked(HTSession* s, std::vector<EndedSession>* ended);
  void Announce(std::vector<EndedSession>* ended);
  HTSession* CreateLocked(bool secure, std::vector<EndedSession>* ended);
  bool MakeRoomLocked(Clock::time_point now, std::vector<EndedSession>* ended);

  Hooks* hooks_;
  std::mutex mutex_;
  std::chrono::milliseconds idle_{15 * 60 * 1000};
  size_t max_sessions_ = 10000;
  int32_t next_connection_ = 1;
  // Looked up by the cookie's view, without a copy made under the lock.
  struct TokenHash {
    using is_transparent = void;
    size_t operator()(std::string_view token) const noexcept {
      return std::hash<std::string_view>()(token);
    }
  };
  std::unordered_map<std::string, HTSession*, TokenHash, std::equal_to<>> by_token_;
  std::unordered_map<int32_t, HTSession*> by_connection_;

  std::mutex sweeper_mutex_;
  std::condition_variable sweeper_wake_;
  bool sweeper_stop_ = false;
  std::thread sweeper_;
};

}  // namespace webspine
