/*
 * Keeps sessions in a table by connection number and serves both the test controls and the stack's
 * C calls from it, under one mutex. The acquire calls hand out raw pointers and raise a count on
 * the session or on its user; the release calls lower it. EndSession waits for both counts to
 * reach zero, takes the session out of the table, runs the hooks and then frees the user's context
 * and the objects. An acquire without its release therefore keeps EndSession waiting, unless Reset
 * clears the counts first.
 */
#include "webspine_double.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tree/tkc.h"
#include "webspine/webspine.h"

struct HTUser {
  std::wstring name;
  int context;
  long refs = 0;
};

struct HTSession {
  int32_t connection;
  std::map<std::string, std::string> values;
  HTUser* user = nullptr;
  bool logged_in = false;
  long refs = 0;  // a session does not end while it is referenced
};

namespace wsdouble {
namespace {

struct Hook {
  WsConnectionHook hook;
  void* arg;
};

// lock also guards the fields of the sessions and users the table points to. references is atomic
// so that OutstandingReferences can read it without the lock.
struct State {
  std::mutex lock;
  std::map<int32_t, HTSession*> sessions;
  std::vector<Hook> hooks;
  int32_t next = 7;
  std::atomic<long> references{0};
};

State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace

void Reset() {
  std::vector<int32_t> open;
  {
    std::lock_guard<std::mutex> hold(S().lock);
    // The numbers are collected first because EndSession takes the same lock and erases from this
    // map. With the counts at zero it ends without waiting, and pointers still held elsewhere are
    // then dangling.
    for (auto& [c, s] : S().sessions) {
      open.push_back(c);
      s->refs = 0;  // a leak was reported already; do not wait for it
      if (s->user != nullptr) s->user->refs = 0;
    }
  }
  for (int32_t c : open) EndSession(c);
  S().references = 0;
}

int32_t OpenSession() {
  std::lock_guard<std::mutex> hold(S().lock);
  int32_t c = S().next++;
  S().sessions[c] = new HTSession{c, {}, nullptr};
  return c;
}

void BindUser(int32_t connection, const std::wstring& name, int context) {
  std::lock_guard<std::mutex> hold(S().lock);
  // at() throws for an unknown connection. Binding again frees the earlier user and its context at
  // once, whatever its count, so nobody may hold that user.
  HTSession* s = S().sessions.at(connection);
  if (s->user != nullptr) {
    TKCFreeContext(s->user->context);
    delete s->user;
  }
  s->user = new HTUser{name, context};
}

void EndSession(int32_t connection) {
  HTSession* s = nullptr;
  std::vector<Hook> hooks;
  // As the stack does: the session ends once nobody holds it or its user.
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(S().lock);
      auto it = S().sessions.find(connection);
      if (it == S().sessions.end()) return;
      if (it->second->refs == 0 && (it->second->user == nullptr || it->second->user->refs == 0)) {
        s = it->second;
        // Checking the counts and erasing happen under one lock, so nobody can acquire the session
        // in between. The hooks are copied so that they can run without the lock.
        S().sessions.erase(it);
        hooks = S().hooks;
        break;
      }
    }
    // Yielding outside the lock lets the holder's release get in.
    std::this_thread::yield();
  }
  // A hook may call the stack or remove itself here. It no longer finds the session by its number,
  // but the user's context is still alive until the hooks return.
  for (const Hook& h : hooks) h.hook(h.arg, WS_EVENT_SESSION_ENDED, connection, -1, 0, nullptr);
  if (s->user != nullptr) {
    TKCFreeContext(s->user->context);
    delete s->user;
  }
  delete s;
}

long OutstandingReferences() { return S().references.load(); }

std::string AddressOf(int32_t connection) {
  return "127.0.0.1:" + std::to_string(40000 + connection);
}

std::string Stored(int32_t connection, const std::string& name) {
  std::lock_guard<std::mutex> hold(S().lock);
  auto it = S().sessions.find(connection);
  if (it == S().sessions.end()) return "<none>";
  auto v = it->second->values.find(name);
  return v == it->second->values.end() ? "<none>" : v->second;
}

}  // namespace wsdouble

namespace {
using wsdouble::S;
}  // namespace

extern "C" {

HTSession* HTG_AcquireConnSession(int32_t connection) {
  std::lock_guard<std::mutex> hold(S().lock);
  auto it = S().sessions.find(connection);
  if (it == S().sessions.end()) return nullptr;
  ++S().references;
  ++it->second->refs;
  return it->second;
}

int32_t HTS_GetConnId(HTSession* session) { return session ? session->connection : -1; }

int HTG_GetConnAddress(int32_t connection, char* buffer, size_t size) {
  if (buffer == nullptr) return HT_ERR_INVALID;
  std::lock_guard<std::mutex> hold(S().lock);
  if (S().sessions.count(connection) == 0) return HT_ERR_NOT_FOUND;
  const std::string address = wsdouble::AddressOf(connection);
  if (address.size() + 1 > size) return HT_ERR_TOO_SMALL;
  std::memcpy(buffer, address.c_str(), address.size() + 1);
  return HT_OK;
}

// No request of the stack runs here: no connection to name.
uint64_t WS_RequestOrigin(void) { return 0; }

void HTS_Release(HTSession* session) {
  if (session == nullptr) return;
  std::lock_guard<std::mutex> hold(S().lock);
  --S().references;
  --session->refs;
}

int HTS_CfgSetValue(HTSession* session, const char* name, const char* value, size_t maxLength) {
  if (session == nullptr || name == nullptr || value == nullptr) return HT_ERR_INVALID;
  if (std::strlen(value) > maxLength) return HT_ERR_TOO_LONG;
  std::lock_guard<std::mutex> hold(S().lock);
  session->values[name] = value;
  return HT_OK;
}

int HTS_CfgGetValue(HTSession* session, const char* name, char* buffer, size_t* size) {
  if (session == nullptr || name == nullptr || buffer == nullptr || size == nullptr) {
    return HT_ERR_INVALID;
  }
  std::lock_guard<std::mutex> hold(S().lock);
  auto it = session->values.find(name);
  if (it == session->values.end()) return HT_ERR_NOT_FOUND;
  // size goes in as room and comes out as a length. For "en", a size of 2 fails and becomes 3,
  // terminator included; the retry with 3 succeeds and sets it to 2.
  if (it->second.size() + 1 > *size) {
    *size = it->second.size() + 1;
    return HT_ERR_TOO_SMALL;
  }
  std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  *size = it->second.size();
  return HT_OK;
}

HTUser* HTS_AcquireUser(HTSession* session, HTRequest*) {
  std::lock_guard<std::mutex> hold(S().lock);
  if (session == nullptr || session->user == nullptr) return nullptr;
  ++S().references;
  ++session->user->refs;
  return session->user;
}

void HTU_Release(HTUser* user) {
  if (user == nullptr) return;
  std::lock_guard<std::mutex> hold(S().lock);
  --S().references;
  --user->refs;
}

void HTS_MarkLoggedIn(HTSession* session) {
  if (session == nullptr) return;
  std::lock_guard<std::mutex> hold(S().lock);
  session->logged_in = true;
}

int HTU_AuthContext(HTUser* user) { return user ? user->context : -1; }
const wchar_t* HTU_Name(HTUser* user) { return user ? user->name.c_str() : nullptr; }
uint64_t HTU_Identity(HTUser* user) { return user ? 1 : 0; }

int WS_AddConnectionHook(WsConnectionHook hook, void* arg) {
  std::lock_guard<std::mutex> hold(S().lock);
  S().hooks.push_back({hook, arg});
  return HT_OK;
}

int WS_RemoveConnectionHook(WsConnectionHook hook, void* arg) {
  std::lock_guard<std::mutex> hold(S().lock);
  for (auto it = S().hooks.begin(); it != S().hooks.end(); ++it) {
    // Both hook and arg must match, and one call removes one entry, so a pair added twice needs
    // two removals.
    if (it->hook == hook && it->arg == arg) {
      S().hooks.erase(it);
      return HT_OK;
    }
  }
  return HT_ERR_NOT_FOUND;
}

}  // extern "C"
