// Shared libraries through dlopen/dlsym, remembered by path and by name so a
// module can find itself (or another) by name, and the per-module start-up
// count.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "handles.h"
#include "modules.h"

namespace pmx {
namespace {

// Keeps one entry per shared library, keyed by handle number, and serves loading, finding, symbol
// look-up and start-up counting from it. A request with a slash is matched by canonical path, a
// bare one by module name; only when no entry matches is the dynamic loader asked, and its result
// is stored as a new entry. Each entry owns a single loader reference, while repeated loads only
// raise a counter. Entry points hold the table lock for as long as they use an entry, because an
// unload on another thread could erase it.
struct Module {
  std::string name;  // file name without "lib" and ".so..."
  std::string path;  // canonical path
  // The entry's one dlopen reference, whatever loads says; the final Pmx_ModUnload gives it to
  // dlclose.
  void* dl = nullptr;
  unsigned loads = 0;     // Pmx_ModLoad calls not yet matched by Pmx_ModUnload
  unsigned startups = 0;  // Pmx_Startup calls not yet matched by Pmx_Cleanup
  // Successful look-ups per symbol name, not yet matched by Pmx_ModUnResolveSym.
  std::map<std::string, unsigned> resolved;
};

// One lock for the whole table: loads and look-ups are rare and short, and
// dlopen itself runs under it so two loads of one file cannot race. It is
// recursive because a library's constructors may call back into the table.
// Made on first use and never destroyed, so calls made while the process
// starts or exits still find them.
std::recursive_mutex& tableLock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}
std::map<uint64_t, Module>& table() {
  static auto* modules = new std::map<uint64_t, Module>();
  return *modules;
}
unsigned gNullStartups = 0;

// "/opt/libfoo.so.2" becomes "foo". Without a slash, npos + 1 wraps to 0 and the whole string is
// kept.
std::string moduleNameFromPath(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  if (base.rfind("lib", 0) == 0) base.erase(0, 3);
  auto dot = base.find(".so");
  if (dot != std::string::npos) base.erase(dot);
  return base;
}

// Paths are compared as strings, so links to one file must resolve to the same text. A path that
// realpath cannot resolve is returned unchanged.
std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Folder of libpmx itself: the server library directory of this install.
std::string ownFolder() {
  // dladdr maps the address of a function in this library back to the file it was loaded from.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&Pmx_ModLoad), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  std::string path = canonical(info.dli_fname);
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "foo" becomes "libfoo.so"; "foo.so.1" already names a file and stays as it is.
std::string fileNameFor(const std::string& name) {
  if (name.find(".so") != std::string::npos) return name;
  return "lib" + name + ".so";
}

// A bare module name is looked for where this install keeps modules.
std::string findByName(const std::string& name) {
  std::vector<std::string> folders;
  // Searched first, so a module in this folder wins over one of the same name in the install.
  if (const char* env = getenv("AXD_MODULES_DIR")) folders.emplace_back(env);
  std::string own = ownFolder();
  if (!own.empty()) {
    folders.push_back(own + "/axd-modules");
    folders.push_back(own);
  }
  std::string file = fileNameFor(name);
  for (const auto& folder : folders) {
    std::string candidate = folder + "/" + file;
    if (exists(candidate)) return canonical(candidate);
  }
  return {};
}

// Returns 0 for no match, which no entry can have since numbers start at 0x10000. The map runs in
// ascending order, so among equal names the oldest entry wins.
uint64_t findLoaded(const std::string& nameOrPath, bool isPath) {
  for (const auto& [id, module] : table()) {
    if (isPath ? module.path == nameOrPath : module.name == nameOrPath) return id;
  }
  return 0;
}

// The pointer stays good while other entries come and go, but only until this one is erased, so
// the caller must hold the table lock.
Module* findModule(const Pmx_ModHandle_t* handle) {
  auto it = table().find(reinterpret_cast<uintptr_t>(handle));
  return it == table().end() ? nullptr : &it->second;
}

// Takes over the caller's dl reference. Callers first check findLoaded by path, which keeps one
// entry per file.
uint64_t remember(const std::string& path, void* dl, unsigned loads) {
  uint64_t id = nextHandleNumber();
  Module& module = table()[id];
  module.name = moduleNameFromPath(path);
  module.path = path;
  module.dl = dl;
  module.loads = loads;
  return id;
}

}  // namespace

// Copies the name out under the lock, so the caller's string outlives an unload.
bool lookupModuleName(const Pmx_ModHandle_t* handle, std::string* name) {
  std::lock_guard lock(tableLock());
  Module* module = findModule(handle);
  if (module == nullptr) return false;
  *name = module->name;
  return true;
}

}  // namespace pmx

namespace {
using pmx::canonical;
using pmx::fileNameFor;
using pmx::findByName;
using pmx::findLoaded;
using pmx::findModule;
using pmx::fromErrno;
using pmx::gNullStartups;
using pmx::guarded;
using pmx::lookupModuleName;
using pmx::Module;
using pmx::remember;
using pmx::table;
using pmx::tableLock;
using pmx::toHandle;
}  // namespace

extern "C" {

int Pmx_Startup(Pmx_ModHandle_t* handle, unsigned flags) {
  if (flags != 0) return PMX_ERR_BAD_PARAM;
  std::lock_guard lock(tableLock());
  if (handle == nullptr) {
    // Start-ups without a module have a counter of their own, which Pmx_Cleanup with a null handle
    // takes down.
    ++gNullStartups;
    return PMX_OK;
  }
  Module* module = findModule(handle);
  if (module == nullptr) return PMX_ERR_BAD_HANDLE;
  ++module->startups;
  return PMX_OK;
}

int Pmx_Cleanup(Pmx_ModHandle_t* handle) {
  std::lock_guard lock(tableLock());
  unsigned* count = &gNullStartups;
  if (handle != nullptr) {
    Module* module = findModule(handle);
    if (module == nullptr) return PMX_ERR_BAD_HANDLE;
    count = &module->startups;
  }
  // The count is unsigned, so going below zero would wrap to a huge value.
  if (*count == 0) return PMX_ERR_NOT_STARTED;
  --*count;
  return PMX_OK;
}

int Pmx_StartupCount(Pmx_ModHandle_t* handle, unsigned* count) {
  if (count == nullptr) return PMX_ERR_BAD_PARAM;
  std::lock_guard lock(tableLock());
  if (handle == nullptr) {
    *count = gNullStartups;
    return PMX_OK;
  }
  Module* module = findModule(handle);
  if (module == nullptr) return PMX_ERR_BAD_HANDLE;
  *count = module->startups;
  return PMX_OK;
}

namespace {
// One per thread, so a failed load elsewhere cannot replace the text before it is read.
thread_local std::string t_loadError;
}  // namespace

// The pointer is good until this thread's next Pmx_ModLoad, which clears or rewrites the string.
const char* Pmx_ModLoadError(void) { return t_loadError.c_str(); }

int Pmx_ModLoad(const char* path, Pmx_ModHandle_t** out) {
  t_loadError.clear();
  return guarded([&]() -> int {
    if (path == nullptr || *path == '\0' || out == nullptr) return PMX_ERR_BAD_PARAM;
    *out = nullptr;
    std::string request(path);
    std::lock_guard lock(tableLock());
    std::string file;
    if (request.find('/') == std::string::npos) {
      if (uint64_t id = findLoaded(request, false); id != 0) {
        ++table()[id].loads;
        *out = toHandle<Pmx_ModHandle_t>(id);
        return PMX_OK;
      }
      file = findByName(request);
      if (file.empty()) return PMX_ERR_NOT_FOUND;
    } else {
      struct stat st;
      if (stat(path, &st) != 0) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        t_loadError = std::string(path) + ": " + std::strerror(error);
        return fromErrno(error);
      }
      if (!S_ISREG(st.st_mode)) {
        t_loadError = std::string(path) + ": not a regular file";
        return PMX_ERR_LOAD_FAILED;
      }
      file = canonical(request);
    }
    if (uint64_t id = findLoaded(file, true); id != 0) {
      // No second dlopen: the entry already holds its reference, so only the count rises.
      ++table()[id].loads;
      *out = toHandle<Pmx_ModHandle_t>(id);
      return PMX_OK;
    }
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the module's symbols from satisfying libraries loaded later.
    void* dl = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
      const char* why = dlerror();
      t_loadError = why != nullptr ? why : file + ": cannot be loaded";
      return PMX_ERR_LOAD_FAILED;
    }
    // Its constructors may have found it by name already.
    if (uint64_t id = findLoaded(file, true); id != 0) {
      // The existing entry has its own reference, so the one just taken is given back.
      dlclose(dl);
      ++table()[id].loads;
      *out = toHandle<Pmx_ModHandle_t>(id);
      return PMX_OK;
    }
    *out = toHandle<Pmx_ModHandle_t>(remember(file, dl, 1));
    return PMX_OK;
  });
}

int Pmx_ModUnload(Pmx_ModHandle_t* handle) {
  std::lock_guard lock(tableLock());
  Module* module = findModule(handle);
  if (module == nullptr) return PMX_ERR_BAD_HANDLE;
  // A module that was only found, never loaded here, is not ours to unload.
  if (module->loads == 0) return PMX_ERR_NOT_STARTED;
  if (--module->loads > 0) return PMX_OK;
  void* dl = module->dl;
  // Erased before dlclose, whose destructors may call back into the table and must not find this
  // entry. The handle is therefore gone even if dlclose fails.
  table().erase(reinterpret_cast<uintptr_t>(handle));
  if (dlclose(dl) != 0) return PMX_ERR_IO;
  return PMX_OK;
}

int Pmx_ModGetHandle(const char* nameOrPath, Pmx_ModHandle_t** out) {
  return guarded([&]() -> int {
    if (nameOrPath == nullptr || *nameOrPath == '\0' || out == nullptr)
      return PMX_ERR_BAD_PARAM;
    *out = nullptr;
    std::string request(nameOrPath);
    bool isPath = request.find('/') != std::string::npos;
    if (isPath) request = canonical(request);
    std::lock_guard lock(tableLock());
    uint64_t id = findLoaded(request, isPath);
    if (id == 0) {
      // Loaded by other means (linked, or opened by the server's own loader):
      // adopt it without counting a load.
      std::string probe = isPath ? request : fileNameFor(request);
      // RTLD_NOLOAD succeeds only for a library already in the process, yet still adds a reference
      // that must be stored or closed.
      void* dl = dlopen(probe.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (dl == nullptr) return PMX_ERR_NOT_FOUND;
      std::string file = probe;
      struct link_map* map = nullptr;
      // The probe may be a bare file name, so the loader's own record supplies the path that
      // entries are compared by.
      if (dlinfo(dl, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name &&
          *map->l_name)
        file = canonical(map->l_name);
      id = findLoaded(file, true);
      if (id != 0) {
        dlclose(dl);
      } else {
        // With loads at 0, Pmx_ModUnload refuses the handle. A later Pmx_ModLoad raises it to 1,
        // and the matching unload then closes this adopted reference.
        id = remember(file, dl, 0);
      }
    }
    *out = toHandle<Pmx_ModHandle_t>(id);
    return PMX_OK;
  });
}

int Pmx_ModGetName(Pmx_ModHandle_t* handle, char* buffer, size_t size) {
  return guarded([&]() -> int {
    if (buffer == nullptr || size == 0) return PMX_ERR_BAD_PARAM;
    std::string name;
    if (!lookupModuleName(handle, &name)) return PMX_ERR_BAD_HANDLE;
    // Leaves room for the terminator: a three-letter name needs a size of at least 4.
    if (name.size() >= size) return PMX_ERR_BAD_PARAM;
    memcpy(buffer, name.c_str(), name.size() + 1);
    return PMX_OK;
  });
}

int Pmx_ModResolveSym(Pmx_ModHandle_t* handle, const char* name, void** symbol) {
  return guarded([&]() -> int {
    if (name == nullptr || symbol == nullptr) return PMX_ERR_BAD_PARAM;
    *symbol = nullptr;
    std::lock_guard lock(tableLock());
    Module* module = findModule(handle);
    if (module == nullptr) return PMX_ERR_BAD_HANDLE;
    // Clears any earlier error. A symbol's value may itself be null, so only a fresh dlerror text
    // after dlsym means it was not found.
    dlerror();
    void* found = dlsym(module->dl, name);
    if (found == nullptr && dlerror() != nullptr) return PMX_ERR_NO_SYMBOL;
    ++module->resolved[name];
    *symbol = found;
    return PMX_OK;
  });
}

// Only takes the count down; the address handed out earlier is not affected.
int Pmx_ModUnResolveSym(Pmx_ModHandle_t* handle, const char* name) {
  return guarded([&]() -> int {
    if (name == nullptr) return PMX_ERR_BAD_PARAM;
    std::lock_guard lock(tableLock());
    Module* module = findModule(handle);
    if (module == nullptr) return PMX_ERR_BAD_HANDLE;
    auto it = module->resolved.find(name);
    if (it == module->resolved.end()) return PMX_ERR_NOT_FOUND;
    // Dropped at zero, so one release too many finds no entry and gets PMX_ERR_NOT_FOUND.
    if (--it->second == 0) module->resolved.erase(it);
    return PMX_OK;
  });
}

}  // extern "C"
