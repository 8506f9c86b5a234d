#include "bound_contexts.h"

#include <mutex>
#include <new>
#include <vector>

#include "../core/session_end_hook.h"
#include "conn_codes.h"
#include "tree/tkc.h"
#include "webspine/webspine.h"

namespace tvconn {

namespace {

struct Binding {
  int32_t connection;
  int32_t context;
  ContextKind kind;
};

void SessionHook(void*, int event, int32_t connection, int, uint64_t, const char*) {
  if (event == WS_EVENT_SESSION_ENDED) ReleaseConnection(connection);
}

struct Table {
  std::mutex lock;
  std::vector<Binding> bindings;
  tvmgr::SessionEndHook watch{SessionHook};
};

// Made on first use and freed only by the unload-time clean-up below, which
// may run after other static objects are gone.
Table* g_table = nullptr;

Table& TheTable() {
  static Table* table = (g_table = new Table);
  return *table;
}

void FreeAll(const std::vector<int32_t>& contexts) {
  for (int32_t c : contexts) TKCFreeContext(c);
}

}  // namespace

uint32_t BindContext(int32_t connection, int32_t context, ContextKind kind) {
  if (connection == -1 || context == TKC_NO_CONTEXT) return kBadParameter;
  Table& t = TheTable();
  if (!t.watch.Watch()) return kNoMemory;
  {
    std::lock_guard<std::mutex> hold(t.lock);
    try {
      t.bindings.push_back(Binding{connection, context, kind});
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  }
  // The session now holds a login: the stack must never end it to make room
  // for a client without one.
  if (HTSession* session = HTG_AcquireConnSession(connection)) {
    HTS_MarkLoggedIn(session);
    HTS_Release(session);
  }
  return kOk;
}

bool ReleaseContext(int32_t connection, int32_t context, ContextKind kind) {
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.bindings.begin();
    for (; it != t.bindings.end(); ++it) {
      if (it->connection == connection && it->context == context && it->kind == kind) break;
    }
    if (it == t.bindings.end()) return false;
    t.bindings.erase(it);
  }
  TKCFreeContext(context);
  return true;
}

void ReleaseConnection(int32_t connection) {
  std::vector<int32_t> gone;
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    try {
      gone.reserve(t.bindings.size());
    } catch (const std::bad_alloc&) {
      return;  // they stay bound and are freed at module stop
    }
    auto keep = t.bindings.begin();
    for (auto it = t.bindings.begin(); it != t.bindings.end(); ++it) {
      if (it->connection == connection) {
        gone.push_back(it->context);
      } else {
        *keep++ = *it;
      }
    }
    t.bindings.erase(keep, t.bindings.end());
  }
  FreeAll(gone);
}

size_t BoundContextCount() {
  Table& t = TheTable();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.bindings.size();
}

}  // namespace tvconn

void ConnMgrClean() {
  using namespace tvconn;
  std::vector<int32_t> gone;
  Table& t = TheTable();
  {
    std::lock_guard<std::mutex> hold(t.lock);
    try {
      gone.reserve(t.bindings.size());
      for (const Binding& b : t.bindings) gone.push_back(b.context);
    } catch (const std::bad_alloc&) {
      // Without room to collect them the contexts stay allocated; the
      // table is still emptied so nothing is freed twice.
    }
    t.bindings.clear();
  }
  t.watch.Stop();  // outside the table's lock
  FreeAll(gone);
}

namespace {
// The module may be unloaded without its stop being called; the HTTP stack
// must then not call into unloaded code.
struct ContextsUnloadCleanup {
  ~ContextsUnloadCleanup() {
    if (tvconn::g_table == nullptr) return;  // never used: nothing to make now
    ConnMgrClean();
    delete tvconn::g_table;
    tvconn::g_table = nullptr;
  }
} contextsUnloadCleanup;
}  // namespace
