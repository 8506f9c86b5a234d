// The module loader: a table of loaded modules over libpmx, with reference
// counts, dependencies (what a module loads, and what the catalogue says it
// needs) and start-up flags.
#include "tree/modules.h"
#include "tree/codes.h"
#include "module_catalogue.h"
#include "module_flags.h"
#include "module_paths.h"
#include "threadpool_internal.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using treecore::CatalogueEntry;
using Catalogue = std::vector<CatalogueEntry>;

struct Module {
  uint64_t id;
  uint64_t serial;  // this load of the module; requests queued for an earlier one miss it
  std::string name;
  std::string path;
  LMHandle library = nullptr;  // libpmx handle; its number is the module's id
  int users = 0;
  bool exiting = false;          // its unload has begun
  std::vector<uint64_t> loaded;  // modules this one holds (one entry per use)
};

struct Loader {
  std::recursive_mutex lock;
  std::vector<std::unique_ptr<Module>> modules;  // in load order
  treecore::ModuleFlags flags;
  std::vector<std::string> starting;  // modules whose dependencies are being loaded
};

Loader& loader() {
  static Loader* l = new Loader;
  return *l;
}

// Modules asking to be unloaded. Apart from the loader's lock, which is held
// while a module's entry points run: a request never waits for it. `inItem`
// counts requests made from pool items that have not returned yet; the
// library is not unmapped while one of them may still run its code.
struct SelfUnloads {
  struct Entry {
    uint64_t serial = 0;
    bool exiting = false;
    std::thread::id exitThread;  // the thread that runs its unload
    int inItem = 0;
  };
  std::mutex lock;
  std::condition_variable itemReturned;
  std::map<uint64_t, Entry> live;  // by module id
  uint64_t nextSerial = 1;
};

SelfUnloads& selfUnloads() {
  static SelfUnloads* s = new SelfUnloads;
  return *s;
}

// Requests made by the item now running on this pool worker.
thread_local std::vector<std::pair<uint64_t, uint64_t>> requestsOfItem;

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

// Uses of `id` that loaded modules hold.
int holders(Loader& l, uint64_t id) {
  int n = 0;
  for (auto& m : l.modules) n += static_cast<int>(std::count(m->loaded.begin(), m->loaded.end(), id));
  return n;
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

uint64_t track(uint64_t id) {
  SelfUnloads& s = selfUnloads();
  std::lock_guard<std::mutex> guard(s.lock);
  uint64_t serial = s.nextSerial++;
  SelfUnloads::Entry entry;
  entry.serial = serial;
  s.live[id] = entry;
  return serial;
}

int releaseUse(Loader& l, uint64_t callerId, uint64_t id);

// Caller holds the lock. Ends one load of a module: its exit (when it
// started), the release of what it still holds, and the unmapping once no
// pool item that asked for its unload is still inside it.
void retire(Loader& l, Module* m, bool started) {
  SelfUnloads& s = selfUnloads();
  m->exiting = true;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    SelfUnloads::Entry& entry = s.live[m->id];
    entry.exiting = true;
    entry.exitThread = std::this_thread::get_id();
  }
  if (started) {
    if (auto exitFn = reinterpret_cast<LMModuleExitFunc>(entryPoint(m->library, "DHModuleExit")))
      exitFn();
  }
  // Whatever it did not give back itself, dependencies of the catalogue
  // included, is released for it, last taken first.
  while (!m->loaded.empty()) {
    uint64_t dep = m->loaded.back();
    if (releaseUse(l, m->id, dep) != DS_OK) m->loaded.pop_back();
  }
  {
    std::unique_lock<std::mutex> guard(s.lock);
    s.itemReturned.wait(guard, [&] {
      auto it = s.live.find(m->id);
      return it == s.live.end() || it->second.inItem == 0;
    });
    s.live.erase(m->id);
  }
  Pmx_ModUnload(m->library);
  uint64_t id = m->id;
  removeModule(l, m);
  for (auto& other : l.modules)
    other->loaded.erase(std::remove(other->loaded.begin(), other->loaded.end(), id), other->loaded.end());
}

// Caller holds the lock. A module that holds `id` gives one use back; anyone
// else gives back a use of their own, which is refused while a loaded module
// needs it.
int releaseUse(Loader& l, uint64_t callerId, uint64_t id) {
  Module* m = findById(l, id);
  if (!m) return DS_ERR_NO_SUCH_ENTRY;
  Module* caller = findById(l, callerId);
  auto edge = caller ? std::find(caller->loaded.begin(), caller->loaded.end(), id)
                     : std::vector<uint64_t>::iterator{};
  bool holder = caller && edge != caller->loaded.end();
  if (m->exiting) {
    // Its unload is under way; a holder's use goes with it.
    if (holder) caller->loaded.erase(edge);
    return DS_OK;
  }
  if (holder) {
    caller->loaded.erase(edge);
  } else if (holders(l, id) > 0) {
    return DS_ERR_BUSY;
  }
  if (--m->users == 0) retire(l, m, true);
  return DS_OK;
}

// A module's own unload request, run after the requester left its code.
void releaseSelf(uint64_t id, uint64_t serial) {
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  Module* m = findById(l, id);
  if (!m || m->serial != serial || m->exiting) return;
  // Only a use that no module holds is the module's to give back.
  if (m->users > holders(l, id) && --m->users == 0) retire(l, m, true);
}

// The current pool item has returned: its requests no longer keep their
// modules mapped.
void itemReturned() {
  std::vector<std::pair<uint64_t, uint64_t>> done;
  done.swap(requestsOfItem);
  if (done.empty()) return;
  SelfUnloads& s = selfUnloads();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    for (const auto& [id, serial] : done) {
      auto it = s.live.find(id);
      if (it != s.live.end() && it->second.serial == serial) --it->second.inItem;
    }
  }
  s.itemReturned.notify_all();
}

int callInit(Module* m, const char* commandLine) {
  auto init = reinterpret_cast<LMModuleInitFunc>(entryPoint(m->library, "DHModuleInit"));
  if (!init) return 0;
  LMModuleRecord record{toHandle(m->id), commandLine, m->name.c_str(), m->path.c_str()};
  return init(toHandle(m->id), &record);
}

// Caller holds the lock.
int loadLocked(Loader& l, Module* caller, const std::string& name, const char* commandLine,
               const Catalogue& catalogue, uint64_t* id) {
  if (Module* m = findByName(l, name)) {
    if (m->exiting) return DS_ERR_BUSY;
    // Reached again through its own dependencies: the catalogue has a cycle.
    if (std::find(l.starting.begin(), l.starting.end(), name) != l.starting.end()) return DS_ERR_INVALID;
    ++m->users;
    // Each load with a command line reaches the module, so a command for a
    // running module is heard.
    if (commandLine) {
      if (int rc = callInit(m, commandLine)) {
        --m->users;
        return rc;
      }
    }
    if (caller) caller->loaded.push_back(m->id);
    *id = m->id;
    return DS_OK;
  }
  std::string path = treecore::FindModuleFile(name);
  if (path.empty()) return DS_ERR_NO_SUCH_ENTRY;
  LMHandle library = nullptr;
  if (int rc = Pmx_ModLoad(path.c_str(), &library)) return rc;
  if (findById(l, toId(library))) {
    // The same file under another name: one table entry per library.
    Pmx_ModUnload(library);
    return DS_ERR_ALREADY_EXISTS;
  }

  auto owned = std::make_unique<Module>();
  Module* m = owned.get();
  m->id = toId(library);
  m->serial = track(m->id);
  m->name = name;
  m->path = path;
  m->library = library;
  m->users = 1;
  // In the table before its start, so that what it loads counts as its own.
  l.modules.push_back(std::move(owned));
  int rc = DS_OK;
  if (const CatalogueEntry* entry = treecore::FindEntry(catalogue, name)) {
    // Dependencies first, with the module as their caller.
    l.starting.push_back(name);
    for (const std::string& dep : entry->dependencies) {
      uint64_t depId = 0;
      rc = loadLocked(l, m, dep, nullptr, catalogue, &depId);
      if (rc) break;
    }
    l.starting.pop_back();
  }
  if (rc == DS_OK) rc = callInit(m, commandLine);
  if (rc != DS_OK) {
    // A module that failed to start gets no DHModuleExit; it undid its
    // own start. What it loaded and still holds is released for it.
    retire(l, m, false);
    return rc;
  }
  if (caller) caller->loaded.push_back(m->id);
  *id = m->id;
  return DS_OK;
}

void copyField(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.c_str(), std::min(text.size(), size - 1));
}

// Caller holds the lock.
uint32_t flagsOf(Loader& l, const Catalogue& catalogue, const std::string& name) {
  uint32_t flags = 0;
  if (l.flags.get(name, &flags)) return flags;
  const CatalogueEntry* entry = treecore::FindEntry(catalogue, name);
  return entry ? entry->flags : 0;
}

void fillRecord(Loader& l, const Catalogue& catalogue, ModuleInfoRecord* r, uint64_t id,
                const std::string& name, const std::string& path) {
  std::memset(r, 0, sizeof *r);
  r->flags = flagsOf(l, catalogue, name);
  r->handle = id;
  copyField(r->name, sizeof r->name, name);
  const CatalogueEntry* entry = treecore::FindEntry(catalogue, name);
  copyField(r->description, sizeof r->description,
            entry && !entry->description.empty() ? entry->description : path);
}

// The queries are called from C: a failed allocation is answered as a code
// and never leaves as an exception. Nothing has changed by then, since each
// builds its answer before it hands anything out.
template <class Query>
int answerWithoutThrowing(Query query) {
  try {
    return query();
  } catch (const std::bad_alloc&) {
    return DS_ERR_NO_MEMORY;
  }
}

}  // namespace

static_assert(sizeof(ModuleInfoRecord) == 176, "ModuleInfoRecord is a shared wire layout");

extern "C" int LMLoadModule(LMHandle caller, uint32_t, const char* name, const char* commandLine,
                            LMHandle* handle) {
  if (!treecore::ValidModuleName(name)) return DS_ERR_BAD_ARGUMENT;
  Catalogue catalogue = treecore::ReadCatalogue();
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  uint64_t id = 0;
  int rc = loadLocked(l, findById(l, toId(caller)), name, commandLine, catalogue, &id);
  if (rc == DS_OK && handle) *handle = toHandle(id);
  return rc;
}

extern "C" int LMUnloadModule(LMHandle caller, uint32_t, LMHandle handle) {
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  return releaseUse(l, toId(caller), toId(handle));
}

extern "C" int LMUnloadModuleByHandle(LMHandle handle, uint32_t) {
  uint64_t id = toId(handle);
  uint64_t serial = 0;
  SelfUnloads& s = selfUnloads();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.live.find(id);
    if (it == s.live.end()) return DS_ERR_NO_SUCH_ENTRY;
    serial = it->second.serial;
    // Asked from its own exit: its unload is under way already.
    if (it->second.exiting && it->second.exitThread == std::this_thread::get_id()) return DS_OK;
    // On a pool worker the release runs once the current item has returned,
    // and the module stays mapped until then, whoever unloads it.
    if (treecore::RunAfterCurrentItem([id, serial] {
          itemReturned();
          releaseSelf(id, serial);
        })) {
      ++it->second.inItem;
      requestsOfItem.emplace_back(id, serial);
      return DS_OK;
    }
    if (it->second.exiting) return DS_OK;  // its unload is under way already
  }
  return treecore::ScheduleFunction([id, serial] { releaseSelf(id, serial); }) ? DS_OK : DS_ERR_BUSY;
}

extern "C" int LMEnumModules(LMEnumCallback callback, uint32_t, void* context) {
  if (!callback) return DS_ERR_BAD_ARGUMENT;
  std::vector<ModuleInfoRecord> records;
  int rc = answerWithoutThrowing([&records] {
    Catalogue catalogue = treecore::ReadCatalogue();
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    for (auto& m : l.modules) {
      records.emplace_back();
      fillRecord(l, catalogue, &records.back(), m->id, m->name, m->path);
    }
    for (auto& [name, path] : treecore::ListModuleFiles()) {
      if (findByName(l, name)) continue;
      records.emplace_back();
      fillRecord(l, catalogue, &records.back(), 0, name, path);
    }
    return DS_OK;
  });
  if (rc) return rc;
  // No lock while the callbacks run: they may query the loader.
  for (ModuleInfoRecord& r : records)
    if (int stop = callback(&r, context)) return stop;
  return DS_OK;
}

extern "C" int LMQueryModuleInfo(ModuleInfoRecord* record) {
  return answerWithoutThrowing([&]() -> int {
    if (!record || !std::memchr(record->name, 0, sizeof record->name)) return DS_ERR_BAD_ARGUMENT;
    Catalogue catalogue = treecore::ReadCatalogue();
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    if (record->name[0] == '\0') {
      Module* m = findById(l, record->handle);
      if (!m) return DS_ERR_NO_SUCH_ENTRY;
      fillRecord(l, catalogue, record, m->id, m->name, m->path);
      return DS_OK;
    }
    std::string name = record->name;
    if (Module* m = findByName(l, name)) {
      fillRecord(l, catalogue, record, m->id, m->name, m->path);
      return DS_OK;
    }
    if (!treecore::ValidModuleName(name.c_str())) return DS_ERR_NO_SUCH_ENTRY;
    std::string path = treecore::FindModuleFile(name);
    if (path.empty()) return DS_ERR_NO_SUCH_ENTRY;
    fillRecord(l, catalogue, record, 0, name, path);
    return DS_OK;
  });
}

extern "C" int LMQueryModuleDependencies(LMHandle handle, uint64_t* count, LMHandle* handles) {
  return answerWithoutThrowing([&]() -> int {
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
  });
}

extern "C" int LMSetModuleFlags(LMHandle, const char* name, uint32_t setFlags, uint32_t clearFlags) {
  return answerWithoutThrowing([&]() -> int {
    if (!treecore::ValidModuleName(name)) return DS_ERR_BAD_ARGUMENT;
    Catalogue catalogue = treecore::ReadCatalogue();
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    if (!findByName(l, name) && treecore::FindModuleFile(name).empty()) return DS_ERR_NO_SUCH_ENTRY;
    uint32_t flags = (flagsOf(l, catalogue, name) | setFlags) & ~clearFlags;
    return l.flags.set(name, flags);
  });
}

extern "C" void LMAutoloadModules(LMAutoloadReport report, void* context) {
  Catalogue catalogue = treecore::ReadCatalogue();
  std::vector<std::string> wanted;
  {
    Loader& l = loader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    for (const CatalogueEntry& e : catalogue)
      if (flagsOf(l, catalogue, e.name) & LM_FLAG_AUTOLOAD) wanted.push_back(e.name);
  }
  for (const std::string& name : wanted) {
    ModuleInfoRecord r{};
    copyField(r.name, sizeof r.name, name);
    // A module loaded already (an earlier one's dependency) is left as it is.
    if (LMQueryModuleInfo(&r) == DS_OK && r.handle != 0) continue;
    int rc = LMLoadModule(nullptr, 0, name.c_str(), nullptr, nullptr);
    if (report) report(name.c_str(), rc, context);
  }
}

extern "C" void LMUnloadAll(void) {
  Loader& l = loader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  // Modules that no other module holds go first, last loaded first; what
  // they hold is released with them.
  while (!l.modules.empty()) {
    Module* pick = l.modules.back().get();
    for (auto it = l.modules.rbegin(); it != l.modules.rend(); ++it) {
      if (holders(l, (*it)->id) == 0) {
        pick = it->get();
        break;
      }
    }
    retire(l, pick, true);
  }
}
