// The local agent's state, its open/close transitions and the event registry.
#include "tree/agent.h"

#include "agent_store.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/params.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Registration {
  const void* module;
  uint32_t priority;
  uint32_t type;
  uint32_t flags;
  DDSEventHandler handler;
  uint64_t order;
  int inFlight = 0;
};
using RegPtr = std::shared_ptr<Registration>;

struct EventRegistry {
  std::mutex lock;
  std::condition_variable idle;
  std::vector<RegPtr> regs;
  uint64_t nextOrder = 0;
  uint64_t nextSequence = 0;
  // The test setting that fails the N-th registration: its value as last
  // seen, and the registrations counted since it took that value.
  std::string failAtSeen;
  uint64_t callsSinceFailAt = 0;
};

EventRegistry& registry() {
  static EventRegistry* r = new EventRegistry;
  return *r;
}

// Under r.lock: whether this registration is the one the test setting
// "q7r.test.register.failat" (null when unset) makes fail. A new value
// starts the count again; a value that is no number >= 1 fails nothing.
bool RegistrationFails(EventRegistry& r, const char* failAt) {
  if (!failAt) {
    r.failAtSeen.clear();
    return false;
  }
  if (r.failAtSeen != failAt) {
    r.failAtSeen = failAt;
    r.callsSinceFailAt = 0;
  }
  char* end = nullptr;
  unsigned long long n = std::strtoull(failAt, &end, 10);
  if (!end || *end || n == 0) return false;
  return ++r.callsSinceFailAt == n;
}

// Registrations whose handler runs on this thread right now: unregistering
// one of them from inside its own call must not wait for itself.
thread_local std::vector<const Registration*> delivering;

struct AgentState {
  std::mutex lock;
  std::recursive_mutex transition;  // one open or close at a time
  uint32_t state = DDS_AGENT_STATE_CLOSED;
  std::string treeName;
};

AgentState& agent() {
  static AgentState* a = new AgentState;
  return *a;
}

std::mutex g_hooksMu;
treecore::AgentStoreHooks g_hooks{nullptr, nullptr, nullptr};

treecore::AgentStoreHooks Hooks() {
  std::lock_guard<std::mutex> guard(g_hooksMu);
  return g_hooks;
}

// Calls the handlers of `type` in their order. With `vetoes` the first
// non-zero answer stops the round and is returned; without, every handler is
// called and the answers are ignored.
int Raise(uint32_t type, void* data, uint32_t size, bool vetoes);

int raiseAgentEvent(uint32_t oldState, uint32_t newState, uint32_t phase) {
  DDSAgentEventData data;
  std::memset(&data, 0, sizeof data);
  data.size = sizeof data;
  data.oldState = oldState;
  data.newState = newState;
  data.time = static_cast<uint64_t>(TMTime());
  data.phase = phase;
  return Raise(DDS_EVENT_AGENT_OPEN, &data, sizeof data, phase == DDS_AGENT_PHASE_CLOSING);
}

}  // namespace

void treecore::SetAgentStoreHooks(const AgentStoreHooks* hooks) {
  std::lock_guard<std::mutex> guard(g_hooksMu);
  g_hooks = hooks ? *hooks : AgentStoreHooks{nullptr, nullptr, nullptr};
}

extern "C" int DDSGetLocalAgentInfo(uint32_t* agentState, char* treeName) {
  AgentState& a = agent();
  std::lock_guard<std::mutex> guard(a.lock);
  if (agentState) *agentState = a.state;
  if (treeName) std::memcpy(treeName, a.treeName.c_str(), a.treeName.size() + 1);
  return DS_OK;
}

extern "C" int TreeAgentSetTreeName(const char* treeName) {
  if (!treeName || !*treeName || std::strlen(treeName) > DDS_TREE_NAME_MAX)
    return DS_ERR_BAD_ARGUMENT;
  AgentState& a = agent();
  std::lock_guard<std::mutex> guard(a.lock);
  a.treeName = treeName;
  return DS_OK;
}

extern "C" int DDSOpenLocalAgent(void) {
  AgentState& a = agent();
  std::lock_guard<std::recursive_mutex> one(a.transition);
  {
    std::lock_guard<std::mutex> guard(a.lock);
    if (a.state == DDS_AGENT_STATE_OPEN) return DS_ERR_ALREADY_EXISTS;
  }
  // "q7r.test.agent.staysdown" = 1: the agent does not come up (as when its
  // database cannot be served), so that a tool's handling of that is tested.
  char down[8] = {};
  if (GetParam("q7r.test.agent.staysdown", down, sizeof down) == 0 && down[0] == '1')
    return DS_ERR_DATABASE_CLOSED;
  // The store first: the handlers of the event read it.
  treecore::AgentStoreHooks hooks = Hooks();
  if (hooks.open) {
    if (int rc = hooks.open()) return rc;
  }
  {
    std::lock_guard<std::mutex> guard(a.lock);
    a.state = DDS_AGENT_STATE_OPEN;
  }
  if (hooks.opened) hooks.opened();
  // The agent is open whatever the handlers answer.
  raiseAgentEvent(DDS_AGENT_STATE_CLOSED, DDS_AGENT_STATE_OPEN, DDS_AGENT_PHASE_OPENED);
  return DS_OK;
}

extern "C" int DDSCloseLocalAgent(void) {
  AgentState& a = agent();
  std::lock_guard<std::recursive_mutex> one(a.transition);
  {
    std::lock_guard<std::mutex> guard(a.lock);
    if (a.state != DDS_AGENT_STATE_OPEN) return DS_ERR_DATABASE_CLOSED;
  }
  int answer = raiseAgentEvent(DDS_AGENT_STATE_OPEN, DDS_AGENT_STATE_CLOSED, DDS_AGENT_PHASE_CLOSING);
  if (answer != 0) return answer;
  {
    std::lock_guard<std::mutex> guard(a.lock);
    a.state = DDS_AGENT_STATE_CLOSED;
  }
  // A closed directory is a closed store: nothing reads or writes it now.
  treecore::AgentStoreHooks hooks = Hooks();
  if (hooks.close) hooks.close();
  return DS_OK;
}

extern "C" int DDSRegisterForEvent(const void* module, uint32_t priority, uint32_t type,
                                   uint32_t flags, DDSEventHandler handler) {
  if (!handler || type == 0) return DS_ERR_BAD_ARGUMENT;
  EventRegistry& r = registry();
  char failAt[32];
  bool armed = GetParam("q7r.test.register.failat", failAt, sizeof failAt) == 0 && failAt[0];
  std::lock_guard<std::mutex> guard(r.lock);
  if (RegistrationFails(r, armed ? failAt : nullptr)) return DS_ERR_NO_MEMORY;
  for (const RegPtr& reg : r.regs)
    if (reg->type == type && reg->priority == priority && reg->handler == handler)
      return DS_ERR_ALREADY_EXISTS;
  try {
    auto reg = std::make_shared<Registration>();
    *reg = Registration{module, priority, type, flags, handler, r.nextOrder++};
    r.regs.push_back(std::move(reg));
  } catch (...) {
    return DS_ERR_NO_MEMORY;
  }
  return DS_OK;
}

extern "C" int DDSUnRegisterForEvent(uint32_t priority, uint32_t type, DDSEventHandler handler) {
  EventRegistry& r = registry();
  std::unique_lock<std::mutex> guard(r.lock);
  auto it = std::find_if(r.regs.begin(), r.regs.end(), [&](const RegPtr& reg) {
    return reg->type == type && reg->priority == priority && reg->handler == handler;
  });
  if (it == r.regs.end()) return DS_ERR_NO_SUCH_ENTRY;
  RegPtr reg = *it;
  r.regs.erase(it);
  int own = static_cast<int>(std::count(delivering.begin(), delivering.end(), reg.get()));
  r.idle.wait(guard, [&] { return reg->inFlight <= own; });
  return DS_OK;
}

extern "C" int DDSRaiseEvent(uint32_t type, void* data, uint32_t size) {
  return Raise(type, data, size, true);
}

extern "C" uint32_t DDSChangeEventType(uint32_t kind) {
  for (const DDSChangeEventRow& row : DDS_CHANGE_EVENTS)
    if (row.kind == kind) return row.type;
  return 0;
}

extern "C" int DDSRaiseChange(uint32_t kind, uint32_t entry, uint32_t partition) {
  uint32_t type = DDSChangeEventType(kind);
  if (type == 0) return DS_ERR_BAD_ARGUMENT;
  DDSChangeEventData data;
  std::memset(&data, 0, sizeof data);
  data.size = sizeof data;
  data.kind = kind;
  data.entry = entry;
  data.partition = partition;
  data.time = static_cast<uint64_t>(TMTime());
  // Whatever a handler answers, the change is refused with one code.
  return Raise(type, &data, sizeof data, true) ? int(DDS_ERR_CHANGE_REFUSED) : int(DS_OK);
}

namespace {

int Raise(uint32_t type, void* data, uint32_t size, bool vetoes) {
  EventRegistry& r = registry();
  std::vector<RegPtr> targets;
  uint64_t sequence;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    sequence = ++r.nextSequence;
    for (const RegPtr& reg : r.regs)
      if (reg->type == type) targets.push_back(reg);
    std::stable_sort(targets.begin(), targets.end(), [](const RegPtr& a, const RegPtr& b) {
      return a->priority != b->priority ? a->priority < b->priority : a->order < b->order;
    });
    for (const RegPtr& reg : targets) ++reg->inFlight;
  }
  int answer = 0;
  size_t next = 0;
  for (; next < targets.size() && answer == 0; ++next) {
    Registration* reg = targets[next].get();
    bool stillRegistered;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      stillRegistered = std::find(r.regs.begin(), r.regs.end(), targets[next]) != r.regs.end();
    }
    if (stillRegistered) {
      delivering.push_back(reg);
      int said = reg->handler(type, sequence, data, size);
      delivering.pop_back();
      if (vetoes) answer = said;
    }
    std::lock_guard<std::mutex> guard(r.lock);
    --reg->inFlight;
    r.idle.notify_all();
  }
  // Handlers not asked after a refusal release their hold too.
  std::lock_guard<std::mutex> guard(r.lock);
  for (; next < targets.size(); ++next) --targets[next]->inFlight;
  r.idle.notify_all();
  return answer;
}

}  // namespace
