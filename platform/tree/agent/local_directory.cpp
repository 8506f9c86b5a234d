// The local directory's one store: bound by the local server, opened and
// closed with the agent, used by the local server's requests, closed for a
// swap of the live set.
#include "local_directory.h"

#include "../core/agent_store.h"
#include "agent_internal.h"
#include "test_settings.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/params.h"
#include "treestore/datadir.h"

namespace treeagent {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The agent opens the store of the directory it serves; without one (no
// server bound, no setting) it opens as a state only.
int OpenWithAgent() {
  LoadTestSettings();
  std::string path;
  if (LocalDirectoryPath(&path) != 0) return 0;
  Guard g(agent().mu);
  // The agent's own open ends a reopen that slot 31 began.
  agent().reopenPending = false;
  return OpenShared();
}

void CloseWithAgent() {
  Guard g(agent().mu);
  CloseStore();
}

void AfterAgentOpen();

const treecore::AgentStoreHooks kHooks{OpenWithAgent, CloseWithAgent, AfterAgentOpen};

struct InstallHooks {
  InstallHooks() { treecore::SetAgentStoreHooks(&kHooks); }
  ~InstallHooks() { treecore::SetAgentStoreHooks(nullptr); }
} installHooks;

}  // namespace

namespace {
std::mutex& ObserverMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
CommitObserverFn& Observer() {
  static auto* fn = new CommitObserverFn;
  return *fn;
}
}  // namespace

void SetLocalCommitObserver(CommitObserverFn fn) {
  std::lock_guard<std::mutex> g(ObserverMutex());
  Observer() = std::move(fn);
}

CommitObserverFn LocalCommitObserver() {
  std::lock_guard<std::mutex> g(ObserverMutex());
  return Observer();
}

namespace {
std::function<void()>& OpenDuties() {
  static auto* fn = new std::function<void()>;
  return *fn;
}

void AfterAgentOpen() {
  std::function<void()> duties;
  {
    std::lock_guard<std::mutex> g(ObserverMutex());
    duties = OpenDuties();
  }
  if (duties) duties();
}
}  // namespace

void SetLocalOpenDuties(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(ObserverMutex());
  OpenDuties() = std::move(fn);
}

int LocalDirectoryPath(std::string* path) {
  {
    Guard g(agent().mu);
    if (!agent().boundPath.empty()) {
      *path = agent().boundPath;
      return 0;
    }
  }
  char value[1024];
  if (GetParam("q7r.agent.datadir", value, sizeof value) != 0 || !value[0])
    return DS_ERR_DATABASE_CLOSED;
  *path = value;
  return 0;
}

int BindLocalDirectory(const std::string& path, OpenedFn opened) {
  Agent& a = agent();
  Guard g(a.mu);
  CloseStore();
  a.dir.reset();
  a.reopenPending = false;
  a.boundPath = path;
  a.opened = std::move(opened);
  // The server starts on a whole set: a temporary set that an interrupted
  // repair left current, or a current set that is gone, gives way to the
  // live one.
  treestore::DataDir* dir;
  if (Dir(&dir) == 0) {
    std::string current;
    if (int st = dir->settleCurrent(&current))
      Log("the current set of %s could not be settled (%d)", path.c_str(), st);
  }
  return OpenShared();
}

void UnbindLocalDirectory() {
  Agent& a = agent();
  Guard g(a.mu);
  CloseStore();
  a.dir.reset();
  a.reopenPending = false;
  a.boundPath.clear();
  a.opened = nullptr;
}

LocalStoreUse::LocalStoreUse() : lock_(agent().mu) {
  treestore::Store* store = nullptr;
  status_ = OpenStore(&store);
  if (status_ == 0) {
    store_ = store;
  } else {
    lock_.unlock();
  }
}

LocalWriteHold::LocalWriteHold(bool take) {
  if (!take) return;
  status_ = LockBegin(CIA_LOCK_EXCLUSIVE);
  held_ = status_ == 0;
}

LocalWriteHold::~LocalWriteHold() {
  if (held_) LockEnd();
}

int CloseForSwap(const std::string& path, ClosedForSwap* closed) {
  *closed = ClosedForSwap{};
  Agent& a = agent();
  {
    Guard g(a.mu);
    if (!StoreIsOpen() || !a.dir || a.dir->path() != path) return 0;
  }
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  if (state == DDS_AGENT_STATE_OPEN) {
    // The agent's own close: its handlers may refuse, and then nothing closes.
    if (int rc = DDSCloseLocalAgent()) return rc;
    closed->agent = true;
    return 0;
  }
  Guard g(a.mu);
  CloseStore();
  closed->store = true;
  return 0;
}

int OpenAfterSwap(const std::string& path, const ClosedForSwap& closed) {
  bool served = false;
  {
    Guard g(agent().mu);
    treestore::DataDir* dir = nullptr;
    served = !agent().boundPath.empty() && Dir(&dir) == 0 && dir->path() == path;
  }
  // The directory the local server serves, whatever closed it (this swap,
  // an earlier restore that left it closed, the operator): the agent's
  // open, which opens the store too.
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  if (served && state != DDS_AGENT_STATE_OPEN) {
    int rc = DDSOpenLocalAgent();
    return rc == DS_ERR_ALREADY_EXISTS ? 0 : rc;
  }
  return ReopenAfterSwap(closed);
}

int ReopenAfterSwap(const ClosedForSwap& closed) {
  if (closed.agent) {
    int rc = DDSOpenLocalAgent();
    return rc == DS_ERR_ALREADY_EXISTS ? 0 : rc;
  }
  if (closed.store) {
    Guard g(agent().mu);
    return OpenShared();
  }
  return 0;
}

}  // namespace treeagent
