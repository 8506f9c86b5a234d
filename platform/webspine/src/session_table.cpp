#include "session_table.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <string.h>

#include <algorithm>

#include "hooks.h"
#include "request.h"

namespace webspine {
namespace {

bool IsToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool RandomToken(std::string* token) {
  unsigned char bytes[kTokenLength / 2];
  if (gnutls_rnd(GNUTLS_RND_KEY, bytes, sizeof bytes) != 0) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char b : bytes) {
    token->push_back(kHex[b >> 4]);
    token->push_back(kHex[b & 15]);
  }
  return true;
}

}  // namespace

void ReleaseUser(HTUser* user) {
  if (user == nullptr) return;
  if (user->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (user->release != nullptr) user->release(user->release_arg, user->context);
  delete user;
}

// Sessions still alive at process exit are left alone: the hooks and
// release functions they would call may belong to modules already unloaded.
SessionTable::~SessionTable() { StopSweeper(); }

void SessionTable::Configure(std::chrono::milliseconds idle, size_t max_sessions) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_ = idle;
  max_sessions_ = max_sessions;
}

bool SessionTable::IdleExpiredLocked(const HTSession* s, Clock::time_point now) const {
  return s->refs == 0 && now - s->last_used >= idle_;
}

void SessionTable::EndLocked(HTSession* s, std::vector<EndedSession>* ended) {
  by_token_.erase(s->token);
  by_connection_.erase(s->connection);
  s->ended = true;
  ended->push_back({s->connection, s->user});
  s->user = nullptr;
  if (s->refs == 0) delete s;  // otherwise the last Release frees it
}

void SessionTable::Announce(std::vector<EndedSession>* ended) {
  for (const EndedSession& e : *ended) {
    if (e.user != nullptr) {
      hooks_->Notify(WS_EVENT_USER_UNBOUND, e.connection, e.user->context, e.user->identity,
                     e.user->name_utf8.c_str());
    }
    hooks_->Notify(WS_EVENT_SESSION_ENDED, e.connection, -1, 0, nullptr);
    ReleaseUser(e.user);
  }
  ended->clear();
}

bool SessionTable::MakeRoomLocked(Clock::time_point now, std::vector<EndedSession>* ended) {
  if (by_token_.size() < max_sessions_) return true;
  std::vector<HTSession*> expired;
  HTSession* oldest_idle = nullptr;
  for (const auto& [token, s] : by_token_) {
    if (IdleExpiredLocked(s, now)) {
      expired.push_back(s);
    } else if (s->refs == 0 && !s->logged_in &&
               (oldest_idle == nullptr || s->last_used < oldest_idle->last_used)) {
      oldest_idle = s;
    }
  }
  for (HTSession* s : expired) EndLocked(s, ended);
  if (by_token_.size() < max_sessions_) return true;
  // Full of live sessions: the one without a login unused for longest makes
  // way, so that a flood of cookie-less requests locks no newcomer out until
  // expiry. A login is never ended for a newcomer: that would let anyone
  // without credentials log every user out.
  if (oldest_idle == nullptr) return false;
  EndLocked(oldest_idle, ended);
  return true;
}

HTSession* SessionTable::CreateLocked(bool secure, std::vector<EndedSession>* ended) {
  const Clock::time_point now = Clock::now();
  if (!MakeRoomLocked(now, ended)) return nullptr;
  auto* s = new (std::nothrow) HTSession;
  if (s == nullptr) return nullptr;
  do {
    if (!RandomToken(&s->token)) {
      delete s;
      return nullptr;
    }
  } while (by_token_.count(s->token) != 0);
  while (by_connection_.count(next_connection_) != 0) {
    next_connection_ = next_connection_ == INT32_MAX ? 1 : next_connection_ + 1;
  }
  s->connection = next_connection_;
  next_connection_ = next_connection_ == INT32_MAX ? 1 : next_connection_ + 1;
  s->secure = secure;
  s->refs = 1;
  s->last_used = now;
  by_token_.emplace(s->token, s);
  by_connection_.emplace(s->connection, s);
  return s;
}

HTSession* SessionTable::AcquireByToken(std::string_view token, bool secure, bool* created,
                                        const sockaddr_storage& address) {
  *created = false;
  std::vector<EndedSession> ended;
  HTSession* result = nullptr;
  // Every request of every client passes here: nothing that can wait is done
  // with the table locked.
  const bool well_formed = IsToken(token);
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (well_formed) {
      const auto it = by_token_.find(token);
      if (it != by_token_.end()) {
        HTSession* s = it->second;
        if (IdleExpiredLocked(s, now)) {
          EndLocked(s, &ended);
        } else if (s->secure == secure) {
          ++s->refs;
          s->last_used = now;
          result = s;
        }
      }
    }
    if (result == nullptr) {
      result = CreateLocked(secure, &ended);
      *created = result != nullptr;
    }
    if (result != nullptr && address.ss_family != 0) result->client_address = address;
  }
  Announce(&ended);
  return result;
}

std::string SessionTable::AddressOf(int32_t connection) {
  sockaddr_storage address{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = by_connection_.find(connection);
    if (it == by_connection_.end() || it->second->ended) return {};
    address = it->second->client_address;
  }
  return AddressText(address);
}

HTSession* SessionTable::AcquireByConnection(int32_t connection) {
  std::vector<EndedSession> ended;
  HTSession* result = nullptr;
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = by_connection_.find(connection);
    if (it != by_connection_.end()) {
      HTSession* s = it->second;
      if (IdleExpiredLocked(s, now)) {
        EndLocked(s, &ended);
      } else {
        ++s->refs;
        s->last_used = now;
        result = s;
      }
    }
  }
  Announce(&ended);
  return result;
}

void SessionTable::AddRef(HTSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++session->refs;
}

void SessionTable::Release(HTSession* session) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  session->last_used = now;
  if (--session->refs == 0 && session->ended) delete session;
}

int SessionTable::SetValue(HTSession* session, const char* name, const char* value,
                           size_t max_length) {
  if (name == nullptr || value == nullptr || name[0] == '\0') return HT_ERR_INVALID;
  const size_t name_length = strnlen(name, kMaxValueName + 1);
  const size_t limit = std::min(max_length, kMaxValue);
  const size_t value_length = strnlen(value, limit + 1);
  if (name_length > kMaxValueName || value_length > limit) return HT_ERR_TOO_LONG;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = session->values.find(name);
  if (it == session->values.end()) {
    if (session->values.size() >= kMaxValueNames) return HT_ERR_TOO_LONG;
    session->values.emplace(name, std::string(value, value_length));
  } else {
    it->second.assign(value, value_length);
  }
  return HT_OK;
}

int SessionTable::GetValue(HTSession* session, const char* name, char* buffer, size_t* size) {
  if (name == nullptr || size == nullptr || (buffer == nullptr && *size != 0)) return HT_ERR_INVALID;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = session->values.find(name);
  if (it == session->values.end()) return HT_ERR_NOT_FOUND;
  const std::string& value = it->second;
  if (*size < value.size() + 1) {
    *size = value.size() + 1;
    return HT_ERR_TOO_SMALL;
  }
  memcpy(buffer, value.c_str(), value.size() + 1);
  *size = value.size();
  return HT_OK;
}

HTUser* SessionTable::AcquireUser(HTSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session->user == nullptr) return nullptr;
  session->user->refs.fetch_add(1, std::memory_order_relaxed);
  return session->user;
}

void SessionTable::BindUser(HTSession* session, HTUser* user) {
  HTUser* old = nullptr;
  int32_t connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (session->ended) {  // nobody would unbind it again
      old = user;
      user = nullptr;
    } else {
      old = session->user;
      session->user = user;
      session->logged_in = true;
    }
    connection = session->connection;
  }
  if (user == nullptr) {
    ReleaseUser(old);
    return;
  }
  if (old != nullptr) {
    hooks_->Notify(WS_EVENT_USER_UNBOUND, connection, old->context, old->identity,
                   old->name_utf8.c_str());
  }
  hooks_->Notify(WS_EVENT_USER_BOUND, connection, user->context, user->identity,
                 user->name_utf8.c_str());
  ReleaseUser(old);
}

void SessionTable::MarkLoggedIn(HTSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  session->logged_in = true;
}

bool SessionTable::LoggedIn(HTSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  return session->logged_in;
}

void SessionTable::ExpireIdle() {
  std::vector<EndedSession> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = Clock::now();
    std::vector<HTSession*> expired;
    for (const auto& [token, s] : by_token_) {
      if (IdleExpiredLocked(s, now)) expired.push_back(s);
    }
    for (HTSession* s : expired) EndLocked(s, &ended);
  }
  Announce(&ended);
}

void SessionTable::EndAll() {
  std::vector<EndedSession> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HTSession*> all;
    for (const auto& [token, s] : by_token_) all.push_back(s);
    for (HTSession* s : all) EndLocked(s, &ended);
  }
  Announce(&ended);
}

void SessionTable::StartSweeper() {
  std::lock_guard<std::mutex> lock(sweeper_mutex_);
  if (sweeper_.joinable()) return;
  sweeper_stop_ = false;
  sweeper_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(sweeper_mutex_);
    while (!sweeper_stop_) {
      std::chrono::milliseconds period;
      {
        std::lock_guard<std::mutex> table_lock(mutex_);
        period = std::clamp(idle_ / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      }
      sweeper_wake_.wait_for(lock, period, [this] { return sweeper_stop_; });
      if (sweeper_stop_) break;
      lock.unlock();
      ExpireIdle();
      lock.lock();
    }
  });
}

void SessionTable::StopSweeper() {
  std::thread sweeper;
  {
    std::lock_guard<std::mutex> lock(sweeper_mutex_);
    sweeper_stop_ = true;
    sweeper = std::move(sweeper_);
  }
  sweeper_wake_.notify_all();
  if (sweeper.joinable()) sweeper.join();
}

}  // namespace webspine
