/*
 * Loads and unloads plug-in modules and keeps the registry's records in step with them. A load
 * turns the name into a module name and a path, unloads a copy already registered, then resolves
 * the module's Init and calls it; the record that Init registers is found by its handle and given
 * the module details. An unload copies what it needs out of that record, runs Destroy, drops the
 * message table, unloads the module and removes the record last. LoaderMutex is taken before the
 * registry lock, and the registry lock is released before plug-in code runs.
 */
#include "loader/loader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/kelutil.h"
#include "core/module.h"
#include "kel/kel.h"
#include "pmx/pmx.h"
#include "registry/registry.h"
#include "tulvanemgr/codes.h"
#include "tulvanemgr/plugin.h"
#include "tvpaths.h"

namespace {

constexpr size_t kMaxPath = 1023;
// Counts the terminating 0 as well: LogCode uses it as its buffer size, so at most 99 characters
// reach the log.
constexpr size_t kMaxLogLine = 100;

// Versions offered to a plug-in, by the beginning of its module name.
struct toolCompatVerInfo {
  const char* name;
  // Ends with a null pointer, as the table itself ends with a null name.
  const char* const* versions;
};
const char* const kVersions10[] = {"1.0", nullptr};
const toolCompatVerInfo toolCompatVerInfoList[] = {
    {"mendkit", kVersions10}, {"graftkit", kVersions10}, {"vaultkit", kVersions10},
    {"schemakit", kVersions10}, {"svckit", kVersions10}, {"logger", kVersions10},
    {nullptr, nullptr},
};

// Matches on the prefix, so "vaultkit2" gets the row of "vaultkit". An unlisted module gives null,
// which loadtvTool passes on to Init as it is.
const char* const* OfferedVersions(const std::string& module) {
  for (const toolCompatVerInfo* row = toolCompatVerInfoList; row->name != nullptr; ++row) {
    if (BeginsWithIgnoreCase(module, row->name)) return row->versions;
  }
  return nullptr;
}

// Serialises loads and unloads, so one plug-in is never initialised twice
// and never destroyed twice. Recursive: a load first unloads the same module.
std::recursive_mutex& LoaderMutex() {
  static std::recursive_mutex m;
  return m;
}

void Log(const std::string& line) {
  if (line.size() < kMaxLogLine) KelProcess::logDebugString(line.c_str());
}

// A line with a name; the name is left out when the line would not fit.
void LogWithName(const char* prefix, const std::string& name) {
  // "Loading tvTool: " has 16 characters, so a name of up to 83 is logged (16 + 83 = 99); with 84
  // only the prefix appears.
  std::string line = std::string(prefix) + name;
  Log(line.size() < kMaxLogLine ? line : std::string(prefix));
}

void LogCode(const char* format, uint32_t code) {
  char line[kMaxLogLine];
  std::snprintf(line, sizeof line, format, code);
  Log(line);
}

// A tool name as a client may give it: a plain file name of the tools
// directory, never a path.
bool PlainName(const std::string& name) {
  // The 0 character is refused because the path is later passed as a C string, which would end
  // there and lose the ".so".
  return name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Tells the language manager to forget the plug-in's built-in message table
// before the table's memory goes away with the module.
void DropMessageTable(const std::string& module) {
  // Best effort: when the event or its parameters cannot be made the unload simply goes on, and an
  // error left by the service is cleared from the thread.
  KelEvent ev(KelGetObject(0x400E4, MgrOwnerTag()));
  if (ev == nullptr) return;
  ev.setAction(KelString("kastrin.glossar.deregisterBuiltInMsgTable"));
  KelDOMElement p(ev.getObject(0x40010));
  if (p == nullptr) return;
  p.setNodeName(KelString("params"));
  p.setAttribute(KelString("xmlns:GLSMGR"), KelString("glossar.dtd"));
  p.set(KelString("GLSMGR:ModuleName"), Str(module));
  ev.setParameters(p);
  ev.publish();
  if (KelThread* t = KelProcess::getCurrThread(); t != nullptr && t->errorOK() == 0)
    t->clearErrors();
}

// What the loader needs of a record, copied out under the registry lock.
struct Loaded {
  uint64_t handle;
  std::string module;
  Pmx_ModHandle_t* moduleHandle;
  bool destroyCalled;
};

// Returns copies and not the Tool pointer, because the lock ends with this function and the record
// may be removed afterwards.
std::optional<Loaded> FindLoaded(const std::string& module) {
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return std::nullopt;
  Tool* t = registry->searchToolByModuleName(module);
  if (t == nullptr) return std::nullopt;
  return Loaded{t->handle(), *t->moduleName(), t->moduleHandle(), t->destroyCalled()};
}

// Searches again by handle, since no Tool pointer is kept across the time without the registry
// lock. A record that has gone meanwhile is ignored.
void MarkDestroyCalled(uint64_t handle) {
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return;
  if (Tool* t = registry->searchToolByHandle(handle)) t->markDestroyCalled();
}

void RemoveRecord(uint64_t handle) {
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return;
  if (Tool* t = registry->searchToolByHandle(handle)) registry->removeTool(t);
}

// Destroy (once), message table, module. The record is kept on failure.
uint32_t UnloadPlugin(const Loaded& p) {
  // Gives back the Init symbol, which a successful load leaves resolved.
  Pmx_ModUnResolveSym(p.moduleHandle, (p.module + "Init").c_str());
  if (!p.destroyCalled) {
    std::string destroyName = p.module + "Destroy";
    void* symbol = nullptr;
    int rc = Pmx_ModResolveSym(p.moduleHandle, destroyName.c_str(), &symbol);
    if (rc != 0) return static_cast<uint32_t>(rc);
    if (symbol == nullptr) return static_cast<uint32_t>(PMX_ERR_NO_SYMBOL);
    reinterpret_cast<TvToolDestroyFunc>(symbol)();
    // Marked straight after the call, before the steps that can still fail: if Pmx_ModUnload then
    // fails, the next attempt skips Destroy and goes on with the rest.
    MarkDestroyCalled(p.handle);
    Pmx_ModUnResolveSym(p.moduleHandle, destroyName.c_str());
  }
  DropMessageTable(p.module);
  int rc = Pmx_ModUnload(p.moduleHandle);
  if (rc != 0) return static_cast<uint32_t>(rc);
  return 0;
}

}  // namespace

uint32_t ToolsDirectory(std::string* dir) {
  char buffer[TVPATH_BUFFER_SIZE] = {};
  int rc = GettvToolsLibPath(buffer, sizeof buffer);
  if (rc != 0) {
    dir->clear();
    return static_cast<uint32_t>(rc);
  }
  *dir = buffer;
  return 0;
}

// Gives a complete list or none: running out of memory closes the directory and clears the names
// already read. A non-zero answer from Pmx_DirRead ends the list.
uint32_t listFilesInDir(const std::string& dir, const char* pattern,
                        std::vector<std::string>* names) {
  names->clear();
  Pmx_DirHandle_t* handle = nullptr;
  int rc = Pmx_DirOpen(dir.c_str(), pattern, &handle);
  if (rc != 0) return static_cast<uint32_t>(rc);
  Pmx_DirEntry_t entry;
  try {
    while (Pmx_DirRead(handle, &entry) == 0) names->push_back(entry.name);
  } catch (const std::bad_alloc&) {
    Pmx_DirClose(&handle);
    names->clear();
    return tvmgr::kNoMemory;
  }
  Pmx_DirClose(&handle);
  return 0;
}

// "libvaultkit.so" gives "libvaultkit"; a name without a dot comes back whole, because substr
// accepts npos as the length.
std::string FileStem(const std::string& file) { return file.substr(0, file.find('.')); }

// Lower-cases first, so "LibVaultKit" also loses its prefix and gives "vaultkit". Only ASCII
// letters change, and one "lib" is removed: "liblibx" gives "libx".
std::string ModuleNameOf(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower.rfind("lib", 0) == 0) lower.erase(0, 3);
  return lower;
}

uint32_t loadtvTool(const std::string& name) {
  if (name.empty()) return tvmgr::kNoToolName;
  if (!PlainName(name)) return tvmgr::kLoadFailed;
  std::string module = ModuleNameOf(name);
  std::string dir;
  ToolsDirectory(&dir);
  std::string path = dir + "/lib" + module + ".so";
  // The module name is empty when the given name was just "lib".
  if (module.empty() || path.size() > kMaxPath) return tvmgr::kLoadFailed;

  // Held from the check for a loaded copy until the new module is recorded, so two loads of one
  // plug-in cannot both pass the check.
  std::lock_guard<std::recursive_mutex> serial(LoaderMutex());
  if (FindLoaded(module)) {
    // Takes the name as given, not `module`: unloadtvTool strips "lib" itself, and a second
    // stripping could name another plug-in.
    unloadtvTool(name);  // its result does not count, but a plug-in that
    // could not be unloaded is still running and must not be started again
    if (FindLoaded(module)) return tvmgr::kLoadFailed;
  }

  Pmx_ModHandle_t* handle = nullptr;
  if (Pmx_ModLoad(path.c_str(), &handle) != 0) return tvmgr::kLoadFailed;
  std::string initName = module + "Init";
  void* symbol = nullptr;
  if (Pmx_ModResolveSym(handle, initName.c_str(), &symbol) != 0 || symbol == nullptr) {
    Pmx_ModUnload(handle);
    return tvmgr::kNoInit;
  }

  // No registry lock here: the plug-in registers itself from its Init.
  uint64_t toolHandle = 0;
  // Init reports its registry record through toolHandle, the only link between this module and
  // that record.
  int32_t rc = reinterpret_cast<TvToolInitFunc>(symbol)(handle, TVTOOL_MANAGER_VERSION,
                                                        OfferedVersions(module), &toolHandle);
  if (rc == TVTOOL_INIT_OK) {
    RegistryLock lock;
    TVT* registry = ToolsMgrRegistry();
    if (lock.ok() && registry != nullptr) {
      // Stores the module handle in the record; unloadAlltvTools passes over records without one.
      if (Tool* t = registry->searchToolByHandle(toolHandle)) t->setModuleInfo(module, handle);
    }
    return 0;
  }
  Pmx_ModUnResolveSym(handle, initName.c_str());
  // Init may have registered a table before it failed, so it is dropped while the module is still
  // in memory. Destroy is not called for a failed Init.
  DropMessageTable(module);
  Pmx_ModUnload(handle);
  return rc == TVTOOL_INIT_VERSION_REFUSED ? tvmgr::kVersionRefused : tvmgr::kInitFailed;
}

uint32_t unloadtvTool(const std::string& name) {
  if (name.empty()) return tvmgr::kNoToolName;
  std::string module = ModuleNameOf(name);
  std::lock_guard<std::recursive_mutex> serial(LoaderMutex());
  std::optional<Loaded> p = FindLoaded(module);
  if (!p) return tvmgr::kNoToolName;
  if (uint32_t rc = UnloadPlugin(*p); rc != 0) return rc;
  // Reached only after a complete unload; after a failure the record stays, so the unload can be
  // tried again.
  RemoveRecord(p->handle);
  return 0;
}

// One plug-in's failure does not stop the others. The result is the code of the last failure, or 0
// when none failed, so `loaded` can hold names even when the result is not 0.
uint32_t loadAlltvTools(std::vector<std::string>* loaded) {
  std::string dir;
  ToolsDirectory(&dir);
  std::vector<std::string> files;
  if (uint32_t rc = listFilesInDir(dir, "*.so", &files); rc != 0) return rc;
  // Brings the first file with "logger" in its name to the front so that it loads before the rest.
  // The swap changes the order of the others: a, b, logger becomes logger, b, a.
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].find("logger") != std::string::npos) {
      if (i != 0) std::swap(files[0], files[i]);
      break;
    }
  }
  uint32_t result = 0;
  for (const std::string& file : files) {
    std::string stem = FileStem(file);
    LogWithName("Loading tvTool: ", stem);
    uint32_t rc = loadtvTool(stem);
    if (rc != 0) {
      LogCode("Failed in loading the tool with error: %X", rc);
      result = rc;
    } else {
      Log("The tool was successfully loaded and initialized.");
      if (loaded != nullptr) loaded->push_back(ModuleNameOf(stem));
    }
  }
  return result;
}

uint32_t unloadAlltvTools() {
  std::lock_guard<std::recursive_mutex> serial(LoaderMutex());
  std::vector<Loaded> loaded;
  {
    // This block ends the registry lock before the unloading starts, because Destroy must not run
    // under it; the loop below works on copies.
    RegistryLock lock;
    TVT* registry = ToolsMgrRegistry();
    if (!lock.ok() || registry == nullptr) return tvmgr::kNoMemory;
    // Goes from the back of the registry to the front, so plug-ins registered later are unloaded
    // first.
    for (auto it = registry->tools().rbegin(); it != registry->tools().rend(); ++it) {
      const Tool& t = **it;
      if (t.moduleHandle() == nullptr) continue;
      loaded.push_back(Loaded{t.handle(), *t.moduleName(), t.moduleHandle(), t.destroyCalled()});
    }
  }
  uint32_t result = 0;
  std::vector<uint64_t> kept;  // plug-ins still loaded keep their records
  for (const Loaded& p : loaded) {
    LogWithName("Unloading tvTool: ", p.module);
    result = UnloadPlugin(p);
    if (result != 0) {
      LogCode("Failed in unloading the tool with error: %X", result);
      kept.push_back(p.handle);
    } else {
      Log("The tool was successfully unloaded.");
    }
  }
  RegistryLock lock;
  TVT* registry = ToolsMgrRegistry();
  if (!lock.ok() || registry == nullptr) return result;
  // Collected first and removed afterwards, since removing inside the loop would change the list
  // being walked. Records passed over above for lack of a module handle are not in `kept`, so they
  // are removed too.
  std::vector<Tool*> drop;
  for (const auto& t : registry->tools()) {
    bool keep = false;
    for (uint64_t h : kept) keep = keep || t->handle() == h;
    if (!keep) drop.push_back(t.get());
  }
  for (Tool* t : drop) registry->removeTool(t);
  return result;
}
