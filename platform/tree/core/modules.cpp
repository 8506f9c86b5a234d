// The module loader: a table of loaded modules over libpmx, with reference
// counts, dependencies and start-up flags.
#include "tree/modules.h"
#include "tree/codes.h"
#include "module_paths.h"
#include "threadpool_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Module {
  uint64_t id;
  std::string name;
  std::string path;
  std::string commandLine;
  bool hasCommandLine = false;
  LMHandle library = nullptr;  // libpmx handle; its number is the module's id
  int users = 0;
  std::vector<uint64_t> loaded;  // modules this one loaded (one entry per use)
};

struct Loader {
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<Module>> modules;  // in load order
  std::map<std::string, uint32_t> flags;         // start-up flags by name
};

Loader& loader() {
  static Loader* l = new Loader;
  return *l;
}

LMHandle toHandle(uint64_t id) { return reinterpret_cast<LMHandle>(static_cast<uintptr_t>(id)); }
uint64_t toId(LMHandle h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }

// Caller holds the lock.
Module* findById(Loader& l, uint64_t id) {
  if (id == 0) return nullptr;
  for (auto& m : l.modules)
    if (m->id == id) return m.get();
  return nullptr;
}

Module* findByName(Loader& l, const std::string& name) {
  for (auto& m : l.modules)
    if (m->name == name) return m.get();
  return nullptr;
}

void removeModule(Loader& l, Module* m) {
  l.modules.erase(std::find_if(l.modules.begin(), l.modules.end(),
                               [m](const std::unique_ptr<Module>& p) { return p.get() == m; }));
}

// An entry point the module may export, or null. The resolution is given
// back at once: the loader's lock keeps the module loaded while it is used.
void* entryPoint(LMHandle library, const char* name) {
  void* symbol = nullptr;
  if (Pmx_ModResolveSym(library, name, &symbol) != PMX_OK) return nullptr;
  Pmx_ModUnResolveSym(library, name);
  return symbol;
}

// Caller holds the lock. Runs the module's exit, unloads it and forgets it.
void finishUnload(Loader& l, Module* m) {
  if (auto exitFn = reinterpret_cast<LMModuleExitFunc>(entryPoint(m->library, "DHModuleExit"))) exitFn();
  Pmx_ModUnload(m->library);
  uint64_t id = m->id;
  removeModule(l, m);
  for (auto& other : l.modules)
    other->loaded.erase(std::remove(other->loaded.begin(), other->loaded.end(), id), other->loaded.end());
}

int releaseUse(Loader& l, uint64_t callerId, uint64_t id) {
  Module* m = findById(l, id);
  if (!m) return DS_ERR_NO_SUCH_ENTRY;
  if (Module* caller = findById(l, callerId)) {
    auto edge = std::find(caller->loaded.begin(), caller->loaded.end(), id);
    if (edge != caller->loaded.end()) caller->loaded.erase(edge);
  }
  if (--m->users == 0) finishUnload(l, m);
  return DS_OK;
}

void copyField(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.c_str(), std::min(text.size(), size - 1));
}

void fillRecord(ModuleInfoRecord* r, uint64_t id, const std::string& name, const std::string& path,
                uint32_t flags) {
  std::memset(r, 0, sizeof *r);
  r->flags = flags;
  r->handle = id;
  copyField(r->name, sizeof r->name, name);
  copyField(r->description, sizeof r->description, path);
}

uint32_t flagsOf(Loader& l, const std::string& name) {
  auto it = l.flags.find(name);
  return it == l.flags.end() ? 0 : it->second;
}

}  // namespace

static_assert(sizeof(ModuleInfoRecord) == 176, "ModuleInfoRecord is a shared wire layout");

extern "C" int LMLoadModule(LMHandle caller, uint32_t, const char* name, const char* commandLine,
                            LMHandle* handle) {
  if (!treecore::ValidModuleName(name)) return DS_ERR_BAD_ARGUMENT;
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  Module* callerModule = findById(l, toId(caller));
  if (Module* m = findByName(l, name)) {
    ++m->users;
    if (callerModule) callerModule->loaded.push_back(m->id);
    if (handle) *handle = toHandle(m->id);
    return DS_OK;
  }
  std::string path = treecore::FindModuleFile(name);
  if (path.empty()) return DS_ERR_NO_SUCH_ENTRY;
  LMHandle library = nullptr;
  if (int rc = Pmx_ModLoad(path.c_str(), &library)) return rc;

  auto owned = std::make_unique<Module>();
  Module* m = owned.get();
  m->id = toId(library);
  m->name = name;
  m->path = path;
  m->library = library;
  m->users = 1;
  if (commandLine) {
    m->commandLine = commandLine;
    m->hasCommandLine = true;
  }
  // In the table before its start, so that what it loads counts as its own.
  l.modules.push_back(std::move(owned));
  if (auto init = reinterpret_cast<LMModuleInitFunc>(entryPoint(library, "DHModuleInit"))) {
    LMModuleRecord record{toHandle(m->id), m->hasCommandLine ? m->commandLine.c_str() : nullptr,
                          m->name.c_str(), m->path.c_str()};
    int rc = init(toHandle(m->id), &record);
    if (rc != 0) {
      // A module that failed to start gets no DHModuleExit; it undid its
      // own start. What it loaded and still holds is released for it.
      std::vector<uint64_t> left = m->loaded;
      for (uint64_t dep : left) releaseUse(l, m->id, dep);
      Pmx_ModUnload(library);
      removeModule(l, m);
      return rc;
    }
  }
  if (callerModule) callerModule->loaded.push_back(m->id);
  if (handle) *handle = toHandle(m->id);
  return DS_OK;
}

extern "C" int LMUnloadModule(LMHandle caller, uint32_t, LMHandle handle) {
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  return releaseUse(l, toId(caller), toId(handle));
}

extern "C" int LMUnloadModuleByHandle(LMHandle handle, uint32_t) {
  uint64_t id = toId(handle);
  {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    if (!findById(l, id)) return DS_ERR_NO_SUCH_ENTRY;
  }
  auto unload = [id] {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    releaseUse(l, 0, id);
  };
  if (treecore::RunAfterCurrentItem(unload)) return DS_OK;
  return treecore::ScheduleFunction(unload) ? DS_OK : DS_ERR_BUSY;
}

extern "C" int LMEnumModules(LMEnumCallback callback, uint32_t, void* context) {
  if (!callback) return DS_ERR_BAD_ARGUMENT;
  std::vector<ModuleInfoRecord> records;
  {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    for (auto& m : l.modules) {
      records.emplace_back();
      fillRecord(&records.back(), m->id, m->name, m->path, flagsOf(l, m->name));
    }
    for (auto& [name, path] : treecore::ListModuleFiles()) {
      if (findByName(l, name)) continue;
      records.emplace_back();
      fillRecord(&records.back(), 0, name, path, flagsOf(l, name));
    }
  }
  // No lock while the callbacks run: they may query the loader.
  for (ModuleInfoRecord& r : records)
    if (int rc = callback(&r, context)) return rc;
  return DS_OK;
}

extern "C" int LMQueryModuleInfo(ModuleInfoRecord* record) {
  if (!record || !std::memchr(record->name, 0, sizeof record->name)) return DS_ERR_BAD_ARGUMENT;
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (record->name[0] == '\0') {
    Module* m = findById(l, record->handle);
    if (!m) return DS_ERR_NO_SUCH_ENTRY;
    fillRecord(record, m->id, m->name, m->path, flagsOf(l, m->name));
    return DS_OK;
  }
  std::string name = record->name;
  if (Module* m = findByName(l, name)) {
    fillRecord(record, m->id, m->name, m->path, flagsOf(l, name));
    return DS_OK;
  }
  if (!treecore::ValidModuleName(name.c_str())) return DS_ERR_NO_SUCH_ENTRY;
  std::string path = treecore::FindModuleFile(name);
  if (path.empty()) return DS_ERR_NO_SUCH_ENTRY;
  fillRecord(record, 0, name, path, flagsOf(l, name));
  return DS_OK;
}

extern "C" int LMQueryModuleDependencies(LMHandle handle, uint64_t* count, LMHandle* handles) {
  if (!count) return DS_ERR_BAD_ARGUMENT;
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  Module* m = findById(l, toId(handle));
  if (!m) return DS_ERR_NO_SUCH_ENTRY;
  std::vector<uint64_t> distinct;
  for (uint64_t id : m->loaded)
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  uint64_t capacity = handles ? *count : 0;
  for (uint64_t i = 0; i < distinct.size() && i < capacity; ++i) handles[i] = toHandle(distinct[i]);
  *count = distinct.size();
  return distinct.size() > capacity ? DS_ERR_BUFFER_TOO_SMALL : DS_OK;
}

extern "C" int LMSetModuleFlags(LMHandle, const char* name, uint32_t setFlags, uint32_t clearFlags) {
  if (!treecore::ValidModuleName(name)) return DS_ERR_BAD_ARGUMENT;
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  if (!findByName(l, name) && treecore::FindModuleFile(name).empty()) return DS_ERR_NO_SUCH_ENTRY;
  uint32_t& f = l.flags[name];
  f = (f | setFlags) & ~clearFlags;
  return DS_OK;
}

extern "C" void LMUnloadAll(void) {
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  // Modules that no other module holds go first, last loaded first; their
  // exits release what they loaded.
  while (!l.modules.empty()) {
    Module* pick = l.modules.back().get();
    for (auto it = l.modules.rbegin(); it != l.modules.rend(); ++it) {
      uint64_t id = (*it)->id;
      bool held = std::any_of(l.modules.begin(), l.modules.end(), [id](const std::unique_ptr<Module>& o) {
        return std::find(o->loaded.begin(), o->loaded.end(), id) != o->loaded.end();
      });
      if (!held) {
        pick = it->get();
        break;
      }
    }
    finishUnload(l, pick);
  }
}
