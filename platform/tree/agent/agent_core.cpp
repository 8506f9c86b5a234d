// The agent's shared state: data directory and store, lock, handles, logging.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "agent_internal.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/params.h"
#include "treestore/status.h"

namespace treeagent {

Agent& agent() {
  // Never destroyed: tables may be called from threads that outlive statics.
  static Agent* a = new Agent;
  return *a;
}

void Log(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "agent: %s\n", line);
}

int NotSupported(const char* table, int slot) {
  Log("%s slot %d is not supported by this agent", table, slot);
  return CIA_ERR_NOT_SUPPORTED;
}

uint32_t CiaVersion() {
  char value[32];
  if (GetParam("q7r.agent.ciaversion", value, sizeof value) == 0 && value[0]) {
    char* end = nullptr;
    unsigned long v = std::strtoul(value, &end, 10);
    if (end && *end == 0 && v > 0 && v < 0x10000) return uint32_t(v);
    Log("setting q7r.agent.ciaversion \"%s\" is not a version; using %u", value,
        kDefaultCiaVersion);
  }
  return kDefaultCiaVersion;
}

int Dir(treestore::DataDir** out) {
  Agent& a = agent();
  if (!a.dir) {
    std::string path;
    if (LocalDirectoryPath(&path) != 0) {
      Log("no data directory: setting q7r.agent.datadir is not set");
      return DS_ERR_DATABASE_CLOSED;
    }
    if (int st = treestore::DataDir::open(path, false, &a.dir)) {
      Log("data directory %s cannot be opened (%d)", path.c_str(), st);
      return st;
    }
  }
  *out = a.dir.get();
  return 0;
}

bool StoreIsOpen() {
  Agent& a = agent();
  return a.store && a.store->isOpen();
}

// Compiled queries and walks hold statements of a connection: they go before
// it does.
void DropQueries() {
  for (auto& [h, st] : agent().handles) {
    st->query.reset();
    st->queryStore = nullptr;
    st->walk.reset();
    st->walkStore = nullptr;
  }
}

void SyncReads() {
  Agent& a = agent();
  if (!StoreIsOpen()) return;
  treestore::Store& s = *a.store;
  bool want = a.lock.sharedOnly();
  if (s.inReadTransaction()) {
    if (!want && s.endRead() != 0) Log("read transaction did not end cleanly");
  } else if (want && !s.inTransaction() && s.savepointDepth() == 0) {
    // Without it every statement locks the file and re-reads its header.
    s.beginRead();
  }
}

namespace {

// Positions the handle on its entry (h.entry) as of the store's state now.
int PlaceHandle(HState& h, bool withRdn, bool keyOnly) {
  h.id = h.entry.id;
  h.positioned = true;
  h.entryRdn = withRdn;
  h.entryKeyOnly = keyOnly;
  bool open = StoreIsOpen();
  h.entrySnapshot = open ? agent().store->snapshot() : 0;
  h.entryChanges = open ? agent().store->changeCount() : 0;
  return 0;
}

}  // namespace

int SetEntry(HState& h, const treestore::EntryRecord& r, bool withRdn) {
  // Not current until whole: a copy that runs out of memory half way must
  // not be answered from.
  h.entrySnapshot = 0;
  h.entry = r;
  return PlaceHandle(h, withRdn, false);
}

int SetWalked(HState& h) {
  h.walkAt = h.walk ? h.walk->position() : 0;
  return PlaceHandle(h, false, true);
}

bool EntryFields(HState& h) {
  if (!h.entryKeyOnly) return true;
  if (!h.walk || h.walk->fields(h.walkAt, &h.entry) != 0) return false;
  h.entryKeyOnly = false;
  return true;
}

bool EntryCurrent(const HState& h) {
  Agent& a = agent();
  if (h.entrySnapshot == 0 || !StoreIsOpen()) return false;
  // Transaction numbers are never reused and the count only grows: equal
  // numbers mean nothing was written or undone since the record was read.
  return a.store->snapshot() == h.entrySnapshot && a.store->changeCount() == h.entryChanges;
}

treestore::EntryWalk& Walk(HState& h, treestore::Store& s) {
  if (!h.walk || h.walkStore != &s) {
    h.walk = std::make_shared<treestore::EntryWalk>(s);
    h.walkStore = &s;
  }
  return *h.walk;
}

int OpenStore(treestore::Store** out) {
  Agent& a = agent();
  if (!StoreIsOpen()) {
    if (a.reopenPending) return DS_ERR_DATABASE_CLOSED;
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state != DDS_AGENT_STATE_OPEN) return DS_ERR_DATABASE_CLOSED;
    if (int st = OpenShared()) return st;
  }
  SyncReads();
  *out = a.store.get();
  return 0;
}

int OpenShared() {
  Agent& a = agent();
  if (StoreIsOpen()) return 0;
  DropQueries();
  treestore::DataDir* dir;
  if (int st = Dir(&dir)) return st;
  if (int st = treestore::Store::open(*dir, "", treestore::StoreOptions(), &a.store)) {
    a.store.reset();
    return st;
  }
  CommitObserverFn observer = LocalCommitObserver();
  a.store->setCommitObserver(observer);
  if (a.opened) a.opened(*a.store);
  // What a crash left between a commit and its observer is caught up now,
  // before the first request.
  if (observer) observer(*a.store);
  return 0;
}

int CloseStore() {
  Agent& a = agent();
  if (!a.store) return 0;
  DropQueries();
  a.store->close();
  a.store.reset();
  return 0;
}

// ---- lock -------------------------------------------------------------------

// The calling thread's own holds (the process has one agent lock): only the
// thread itself changes them, so its questions about them need no mutex,
// and every handle call asks.
namespace {
struct OwnHolds {
  int shared = 0, exclusive = 0;
};
thread_local OwnHolds ownHolds;
}  // namespace

int AgentLock::begin(int mode) {
  if (mode != CIA_LOCK_SHARED && mode != CIA_LOCK_EXCLUSIVE) return DS_ERR_BAD_ARGUMENT;
  std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> g(m_);
  bool ownExclusive = exclusiveDepth_ > 0 && owner_ == me;
  auto mine = shared_.find(me);
  int ownShared = mine == shared_.end() ? 0 : mine->second;
  if (mode == CIA_LOCK_SHARED) {
    if (!ownExclusive && ownShared == 0)
      cv_.wait(g, [&] { return exclusiveDepth_ == 0 && !upgrading_; });
    ++shared_[me];
    ++ownHolds.shared;
    return 0;
  }
  if (ownExclusive) {
    ++exclusiveDepth_;
    ++ownHolds.exclusive;
    return 0;
  }
  auto othersShare = [&] {
    for (auto& [t, n] : shared_)
      if (t != me && n > 0) return true;
    return false;
  };
  ++exclusiveWaiters_;
  if (ownShared > 0) {
    // Two threads both upgrading from a shared hold would wait for each other.
    if (upgrading_) {
      --exclusiveWaiters_;
      return DS_ERR_BUSY;
    }
    upgrading_ = true;
    cv_.wait(g, [&] { return exclusiveDepth_ == 0 && !othersShare(); });
    upgrading_ = false;
  } else {
    cv_.wait(g, [&] { return exclusiveDepth_ == 0 && !othersShare() && !upgrading_; });
  }
  --exclusiveWaiters_;
  owner_ = me;
  exclusiveDepth_ = 1;
  ownHolds.exclusive = 1;
  return 0;
}

// Holds are released in the reverse order of their taking; the thread keeps
// its own stack of modes.
static thread_local std::vector<int> heldModes;

int AgentLock::end() {
  std::thread::id me = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(m_);
  if (heldModes.empty()) return CIA_ERR_LOCK_NOT_HELD;
  int mode = heldModes.back();
  heldModes.pop_back();
  if (mode == CIA_LOCK_EXCLUSIVE) {
    --ownHolds.exclusive;
    if (--exclusiveDepth_ == 0) owner_ = std::thread::id();
  } else {
    --ownHolds.shared;
    auto it = shared_.find(me);
    if (it != shared_.end() && --it->second == 0) shared_.erase(it);
  }
  cv_.notify_all();
  return 0;
}

bool AgentLock::holds(int mode) const {
  if (mode == CIA_LOCK_EXCLUSIVE) return ownHolds.exclusive > 0;
  return ownHolds.exclusive > 0 || ownHolds.shared > 0;
}

bool AgentLock::writerElsewhere() const {
  std::lock_guard<std::mutex> g(m_);
  return exclusiveDepth_ > 0 && owner_ != std::this_thread::get_id();
}

int AgentLock::exclusiveWaiters() const {
  std::lock_guard<std::mutex> g(m_);
  return exclusiveWaiters_;
}

bool AgentLock::sharedOnly() const {
  // While this thread holds the lock the answer is its own: a shared hold
  // keeps every other thread's exclusive one away.
  if (ownHolds.exclusive > 0) return false;
  if (ownHolds.shared > 0) return true;
  std::lock_guard<std::mutex> g(m_);
  return exclusiveDepth_ == 0 && !shared_.empty();
}

void AgentLock::depths(unsigned* shared, unsigned* exclusive) const {
  if (shared) *shared = unsigned(ownHolds.shared);
  if (exclusive) *exclusive = unsigned(ownHolds.exclusive);
}

}  // namespace treeagent

namespace treeagent {

// Records the mode on the thread's stack after a successful begin.
int LockBegin(int mode) {
  Agent& a = agent();
  // Room for the record before the hold: a hold taken and not recorded would
  // never end, nor would the read transaction that goes with it.
  heldModes.reserve(heldModes.size() + 1);
  int st = a.lock.begin(mode);
  if (st == 0) heldModes.push_back(mode);
  if (st == 0 && mode == CIA_LOCK_EXCLUSIVE) {
    // Writes must not land in the shared holds' read transaction.
    std::lock_guard<std::recursive_mutex> g(a.mu);
    SyncReads();
  }
  return st;
}

namespace {

// Takes what waits for the end of the transaction once none is open (caller
// holds mu); the caller runs it after letting go of mu.
std::vector<std::function<void()>> TransactionEnded() {
  Agent& a = agent();
  std::vector<std::function<void()>> out;
  if (StoreIsOpen() && (a.store->inTransaction() || a.store->savepointDepth() > 0)) return out;
  out.swap(a.afterTransaction);
  return out;
}

void Run(const std::vector<std::function<void()>>& fs) {
  for (const auto& f : fs) f();
}

}  // namespace

void AfterTransaction(std::function<void()> f) {
  Agent& a = agent();
  {
    std::lock_guard<std::recursive_mutex> g(a.mu);
    if (StoreIsOpen() && (a.store->inTransaction() || a.store->savepointDepth() > 0)) {
      a.afterTransaction.push_back(std::move(f));
      return;
    }
  }
  f();
}

int LockEnd() {
  Agent& a = agent();
  std::vector<std::function<void()>> ended;
  // The last exclusive hold going away with a transaction still open: the
  // writes were never committed, so they are undone rather than kept.
  if (!heldModes.empty() && heldModes.back() == CIA_LOCK_EXCLUSIVE) {
    unsigned ex = 0;
    a.lock.depths(nullptr, &ex);
    std::lock_guard<std::recursive_mutex> g(a.mu);
    if (ex == 1 && StoreIsOpen() && (a.store->inTransaction() || a.store->savepointDepth() > 0)) {
      Log("exclusive lock ended with an open transaction: rolled back");
      if (a.store->inTransaction())
        a.store->rollback();
      else
        while (a.store->savepointDepth() > 0) a.store->rollbackSavepoint();
      ended = TransactionEnded();
    }
  }
  int st = a.lock.end();
  {
    std::lock_guard<std::recursive_mutex> g(a.mu);
    SyncReads();
  }
  Run(ended);
  return st;
}

int NeedRead(const char* what) {
  if (agent().lock.holds(0)) return 0;
  Log("%s refused: the calling thread holds no agent lock", what);
  return CIA_ERR_LOCK_NOT_HELD;
}

int NeedWrite(const char* what) {
  if (agent().lock.holds(CIA_LOCK_EXCLUSIVE)) return 0;
  Log("%s refused: a write needs the exclusive agent lock", what);
  return CIA_ERR_LOCK_NOT_HELD;
}

// ---- transactions -------------------------------------------------------------

int BeginTransaction() {
  if (int st = NeedWrite("begin transaction")) return st;
  Agent& a = agent();
  std::lock_guard<std::recursive_mutex> g(a.mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  return s->begin();
}

int EndTransaction() {
  if (int st = NeedWrite("end transaction")) return st;
  Agent& a = agent();
  std::vector<std::function<void()>> ended;
  int st;
  {
    std::lock_guard<std::recursive_mutex> g(a.mu);
    if (!StoreIsOpen()) return DS_ERR_DATABASE_CLOSED;
    st = a.store->commit();
    ended = TransactionEnded();
  }
  Run(ended);
  return st;
}

int AbortTransaction() {
  if (int st = NeedWrite("abort transaction")) return st;
  Agent& a = agent();
  std::vector<std::function<void()>> ended;
  int st = treestore::kNoTransaction;
  {
    std::lock_guard<std::recursive_mutex> g(a.mu);
    if (!StoreIsOpen()) return DS_ERR_DATABASE_CLOSED;
    if (a.store->inTransaction()) {
      st = a.store->rollback();
    } else if (a.store->savepointDepth() > 0) {
      st = 0;
      while (a.store->savepointDepth() > 0)
        if ((st = a.store->rollbackSavepoint())) break;
    }
    ended = TransactionEnded();
  }
  Run(ended);
  return st;
}

// ---- handles ------------------------------------------------------------------

uint64_t NewHandle(HKind kind) {
  Agent& a = agent();
  uint64_t h = a.nextHandle++;
  auto st = std::make_unique<HState>();
  st->kind = kind;
  a.handles[h] = std::move(st);
  return h;
}

static void EraseHandle(uint64_t h) {
  Agent& a = agent();
  if (a.lastHandle == h) ForgetHandles();
  a.handles.erase(h);
}

void ForgetHandles() {
  Agent& a = agent();
  a.lastHandle = 0;
  a.lastState = nullptr;
}

static HState* Lookup(uint64_t h, HKind kind) {
  auto it = agent().handles.find(h);
  if (it == agent().handles.end() || it->second->kind != kind) return nullptr;
  return it->second.get();
}

// A record without a handle, or with one the table no longer knows (freed
// meanwhile, or from an earlier login; numbers are never reused), gets a new
// handle when `create`; a handle of another kind is refused.
static HState* GetOrMake(uint64_t* handle, HKind kind, bool create) {
  Agent& a = agent();
  if (*handle != 0) {
    HState* found = nullptr;
    if (*handle == a.lastHandle) {
      found = a.lastState;
    } else if (auto it = a.handles.find(*handle); it != a.handles.end()) {
      found = it->second.get();
      a.lastHandle = *handle;
      a.lastState = found;
    }
    if (found) return found->kind == kind ? found : nullptr;
  }
  if (!create) return nullptr;
  *handle = NewHandle(kind);
  return Lookup(*handle, kind);
}

HState* Get(const CIAHandle* rec, HKind kind, bool create) {
  if (!rec) return nullptr;
  return GetOrMake(&const_cast<CIAHandle*>(rec)->handle, kind, create);
}

HState* GetStream(const CIAStreamHandle* rec, bool create) {
  if (!rec) return nullptr;
  return GetOrMake(&const_cast<CIAStreamHandle*>(rec)->handle, HKind::kStream, create);
}

int FreeHandle(uint64_t* handle) {
  if (!handle) return DS_ERR_BAD_ARGUMENT;
  if (*handle == 0) return 0;
  EraseHandle(*handle);
  *handle = 0;
  return 0;
}

int DuplicateHandle(uint64_t* handle, uint64_t src, HKind kind) {
  if (!handle) return DS_ERR_BAD_ARGUMENT;
  HState* from = src ? Lookup(src, kind) : nullptr;
  if (!from) {
    // Nothing to copy: the copy refers to nothing (and gives back what it had).
    if (*handle && Lookup(*handle, kind)) EraseHandle(*handle);
    *handle = 0;
    return src ? DS_ERR_INVALID : 0;
  }
  HState* to = *handle ? Lookup(*handle, kind) : nullptr;
  if (!to) {
    *handle = NewHandle(kind);
    to = Lookup(*handle, kind);
  }
  if (to != from) {
    *to = *from;
    to->query.reset();
    to->queryStore = nullptr;
    to->walk.reset();
    to->walkStore = nullptr;
  }
  return 0;
}

// ---- text ---------------------------------------------------------------------

std::u16string Text16(const unsigned short* s) {
  std::u16string out;
  if (!s) return out;
  for (size_t i = 0; s[i] && i < 0x10000; ++i) out.push_back(char16_t(s[i]));
  return out;
}

int CopyOut16(const std::u16string& s, unsigned short* buffer, unsigned int units) {
  if (!buffer || units == 0) return DS_ERR_BAD_ARGUMENT;
  if (s.size() + 1 > units) {
    buffer[0] = 0;
    return DS_ERR_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < s.size(); ++i) buffer[i] = s[i];
  buffer[s.size()] = 0;
  return 0;
}

}  // namespace treeagent
