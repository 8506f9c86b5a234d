/*
 * Holds the tool records in a list that is searched from the front, so the first match wins. The
 * searches take no lock themselves: the caller makes a RegistryLock first and asks
 * ToolsMgrRegistry for the pointer only then. That order matters because ToolsMgrClean takes the
 * mutex and the registry out of their globals and then waits for the lock, so whoever gets the
 * lock later finds null instead of a registry about to be deleted.
 */
#include "registry/registry.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "core/kelutil.h"
#include "registry/token.h"
#include "tulvanemgr/codes.h"

namespace {

std::atomic<Pmx_Mutex_t*> TVTMutex{nullptr};
std::atomic<TVT*> g_registry{nullptr};

// With Prefix the query is the short side: "tulv" finds a stored "TulvaneMgr", while "TulvaneMgr2"
// does not.
bool Matches(std::string_view stored, std::string_view query, Match match) {
  return match == Match::Whole ? SameNameIgnoreCase(stored, query)
                               : BeginsWithIgnoreCase(stored, query);
}

}  // namespace

void ResponseInfo::addDisplayElement(std::string name) {
  if (displayElements.size() >= kMaxDisplayElements) return;
  displayElements.push_back(std::move(name));
}

Tool::Tool(std::string name, std::string version, int32_t descriptionID)
    : name_(std::move(name)), version_(std::move(version)), descriptionID_(descriptionID) {}

void Tool::setModuleInfo(const std::string& moduleName, Pmx_ModHandle_t* module) {
  if (!moduleName_) moduleName_ = moduleName;
  if (moduleHandle_ == nullptr) moduleHandle_ = module;
}

ToolEvent* Tool::searchEventByName(std::string_view query, Match match) const {
  for (const auto& e : events_) {
    if (Matches(e->name, query, match)) return e.get();
  }
  return nullptr;
}

void Tool::addEvent(std::unique_ptr<ToolEvent> event) { events_.push_back(std::move(event)); }

void Tool::removeEvent(ToolEvent* event) {
  auto it = std::find_if(events_.begin(), events_.end(),
                         [event](const auto& e) { return e.get() == event; });
  if (it != events_.end()) events_.erase(it);
}

TVT::TVT() : builtIn_("TulvaneMgr", "1.0", 0) {}

Tool* TVT::searchToolByName(std::string_view query, Match match) const {
  for (const auto& t : tools_) {
    if (Matches(t->name(), query, match)) return t.get();
  }
  return nullptr;
}

Tool* TVT::searchToolByModuleName(std::string_view moduleName) const {
  for (const auto& t : tools_) {
    if (t->moduleName() && SameNameIgnoreCase(*t->moduleName(), moduleName)) return t.get();
  }
  return nullptr;
}

Tool* TVT::searchToolByHandle(uint64_t handle) const {
  // 0 is what a record carries before addTool numbers it, so it names no registered tool.
  if (handle == 0) return nullptr;
  for (const auto& t : tools_) {
    if (t->handle() == handle) return t.get();
  }
  return nullptr;
}

ToolEvent* TVT::searchEventByName(std::string_view query, Match match) const {
  for (const auto& t : tools_) {
    if (ToolEvent* e = t->searchEventByName(query, match)) return e;
  }
  return nullptr;
}

ToolEvent* TVT::searchTulvaneEventByName(std::string_view query, Match match) const {
  return builtIn_.searchEventByName(query, match);
}

Tool* TVT::addTool(std::unique_ptr<Tool> tool) {
  // The handle is set before the move empties the pointer. Numbers start at 1 and removal does not
  // lower the counter, so a removed tool's handle finds nothing later. The returned pointer
  // survives growth of the list, which moves the owning pointers and not the records.
  tool->handle_ = nextHandle_++;
  tools_.push_back(std::move(tool));
  return tools_.back().get();
}

void TVT::removeTool(Tool* tool) {
  auto it = std::find_if(tools_.begin(), tools_.end(),
                         [tool](const auto& t) { return t.get() == tool; });
  if (it != tools_.end()) tools_.erase(it);
}

void TVT::removeAllTools() { tools_.clear(); }

uint32_t TVT::registerTulvaneEvents(const TulvaneEventInfo* table) {
  if (table == nullptr) return 0;
  try {
    // The row with a null name ends the table; without it the loop would run past the array.
    for (const TulvaneEventInfo* row = table; row->name != nullptr; ++row) {
      auto e = std::make_unique<ToolEvent>();
      e->name = row->name;
      e->priority = row->priority;
      if (row->task != nullptr) e->task = row->task;
      builtIn_.addEvent(std::move(e));
    }
  } catch (const std::bad_alloc&) {
    return tvmgr::kNoMemory;  // the rows after it are not added
  }
  return 0;
}

TVT* ToolsMgrInit() {
  try {
    if (!TokenInit()) {
      ToolsMgrClean();
      return nullptr;
    }
    Pmx_Mutex_t* m = nullptr;
    if (Pmx_LMutexCreate(&m, 1000) != 0) {
      ToolsMgrClean();
      return nullptr;
    }
    TVTMutex.store(m);
    // The mutex is already stored, so if this allocation throws, ToolsMgrClean finds and destroys
    // it.
    auto* registry = new TVT();
    g_registry.store(registry);
    return registry;
  } catch (const std::bad_alloc&) {
    ToolsMgrClean();
    return nullptr;
  }
}

void ToolsMgrClean() {
  TokenClean();
  Pmx_Mutex_t* m = TVTMutex.exchange(nullptr);
  TVT* registry = g_registry.exchange(nullptr);
  if (m != nullptr) {
    // Wait for an operation that still holds the lock before the records go.
    Pmx_MutexAcquire(m);
    Pmx_MutexRelease(m);
  }
  delete registry;
  if (m != nullptr) Pmx_MutexDestroy(&m);
}

TVT* ToolsMgrRegistry() { return g_registry.load(); }

RegistryLock::RegistryLock() {
  Pmx_Mutex_t* m = TVTMutex.load();
  // held_ keeps the mutex itself, so the destructor releases the one it took even after
  // ToolsMgrClean has cleared TVTMutex.
  if (m != nullptr && Pmx_MutexAcquire(m) == 0) held_ = m;
}

RegistryLock::~RegistryLock() {
  if (held_ != nullptr) Pmx_MutexRelease(held_);
}
