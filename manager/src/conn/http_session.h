// Scoped references to the HTTP stack's sessions and users: every session or
// user taken is given back on every path. A value of these types belongs to
// one call on one thread.
#pragma once

#include <cstdint>

#include "webspine/webspine.h"

namespace tvconn {

class SessionRef {
 public:
  // The session of a connection number; empty for -1 or an unknown number.
  explicit SessionRef(int32_t connection)
      : session_(connection == -1 ? nullptr : HTG_AcquireConnSession(connection)) {}
  ~SessionRef() {
    if (session_ != nullptr) HTS_Release(session_);
  }
  SessionRef(const SessionRef&) = delete;
  SessionRef& operator=(const SessionRef&) = delete;
  HTSession* get() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  HTSession* session_;
};

class UserRef {
 public:
  // The session's authenticated user, or empty.
  explicit UserRef(HTSession* session)
      : user_(session == nullptr ? nullptr : HTS_AcquireUser(session, nullptr)) {}
  ~UserRef() {
    if (user_ != nullptr) HTU_Release(user_);
  }
  UserRef(const UserRef&) = delete;
  UserRef& operator=(const UserRef&) = delete;
  HTUser* get() const { return user_; }
  explicit operator bool() const { return user_ != nullptr; }

 private:
  HTUser* user_;
};

}  // namespace tvconn
