#include "core/error_sessions.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/session_end_hook.h"
#include "tulvanemsg/messages.h"
#include "webspine/webspine.h"

namespace tvmgr {
namespace {

// More connections than this at once are not expected; past it the oldest
// kept sessions are closed, so a connection whose end went unseen costs
// nothing for good.
constexpr size_t kMaxKept = 1024;

class OpenSession final : public ErrorSession {
 public:
  explicit OpenSession(void* handle) : handle_(handle) {}
  ~OpenSession() override { closeSession(handle_); }
  void* handle() const override { return handle_; }

 private:
  void* handle_;
};

struct Kept {
  int32_t connection;
  std::string catalogue;
  std::shared_ptr<ErrorSession> session;
};

void SessionHook(void*, int event, int32_t connection, int, uint64_t, const char*) {
  if (event == WS_EVENT_SESSION_ENDED) ForgetConnectionSessions(connection);
}

struct Table {
  std::mutex lock;
  std::vector<Kept> kept;  // oldest first
  SessionEndHook watch{SessionHook};
};

// Freed only by the unload-time clean-up below.
Table* g_table = nullptr;

Table& TheTable() {
  static Table* table = (g_table = new Table);
  return *table;
}

// Whether the stack has an HTTP session for the connection (whose end it
// will then report).
bool HasHttpSession(int32_t connection) {
  if (connection == -1) return false;
  HTSession* session = HTG_AcquireConnSession(connection);
  if (session == nullptr) return false;
  HTS_Release(session);
  return true;
}

// Takes the sessions of the connection (all with an empty catalogue) out of
// the table; the caller lets them go outside the lock.
std::vector<std::shared_ptr<ErrorSession>> TakeOut(Table& t, int32_t connection,
                                                   const std::shared_ptr<ErrorSession>* only) {
  std::vector<std::shared_ptr<ErrorSession>> gone;
  for (auto it = t.kept.begin(); it != t.kept.end();) {
    if (it->connection == connection && (only == nullptr || it->session == *only)) {
      gone.push_back(std::move(it->session));
      it = t.kept.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

}  // namespace

std::shared_ptr<ErrorSession> SessionForReply(int32_t connection, const char* catalogue) {
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    for (const Kept& k : t.kept) {
      if (k.connection == connection && k.catalogue == catalogue) return k.session;
    }
  }
  void* handle = nullptr;
  if (openSession(connection, catalogue, &handle) != 0) return nullptr;
  std::shared_ptr<ErrorSession> made;
  try {
    made = std::make_shared<OpenSession>(handle);
  } catch (const std::bad_alloc&) {
    closeSession(handle);
    return nullptr;
  }
  if (!HasHttpSession(connection) || !t.watch.Watch()) return made;  // for this reply only

  std::shared_ptr<ErrorSession> surplus;  // closed outside the lock
  std::shared_ptr<ErrorSession> oldest;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    for (const Kept& k : t.kept) {
      // Another reply on the connection opened one meanwhile: keep that one.
      if (k.connection == connection && k.catalogue == catalogue) {
        surplus = std::move(made);
        return k.session;
      }
    }
    try {
      if (t.kept.size() >= kMaxKept) {
        oldest = std::move(t.kept.front().session);
        t.kept.erase(t.kept.begin());
      }
      t.kept.push_back(Kept{connection, catalogue, made});
    } catch (const std::bad_alloc&) {
      // Not kept: it serves this reply and closes after it.
    }
  }
  return made;
}

void DropSession(int32_t connection, const std::shared_ptr<ErrorSession>& session) {
  std::vector<std::shared_ptr<ErrorSession>> gone;
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    gone = TakeOut(t, connection, &session);
  }
}

void ForgetConnectionSessions(int32_t connection) {
  std::vector<std::shared_ptr<ErrorSession>> gone;
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    gone = TakeOut(t, connection, nullptr);
  }
}

size_t KeptSessionCount() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.kept.size();
}

}  // namespace tvmgr

void ErrorSessionsClean() {
  using namespace tvmgr;
  std::vector<Kept> gone;
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    gone.swap(t.kept);
  }
  t.watch.Stop();  // outside the table's lock
}

namespace {
// The module may be unloaded without its stop being called; the HTTP stack
// must then not call into unloaded code.
struct SessionsUnloadCleanup {
  ~SessionsUnloadCleanup() {
    if (tvmgr::g_table == nullptr) return;
    ErrorSessionsClean();
    delete tvmgr::g_table;
    tvmgr::g_table = nullptr;
  }
} sessionsUnloadCleanup;
}  // namespace
