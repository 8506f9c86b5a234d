// The server's module loader.
//
// A module is a shared library "lib<name>.so" found by name in the server's
// module directories: $AXD_MODULES_DIR when it is set, else each directory
// of "q7r.server.libdir" (':'-separated) followed by "/axd-modules"; then
// each directory of "q7r.server.libdir" itself. Names are 1 to 31 letters,
// digits, '_', '-' or '.', not starting with '.', so a name never leads
// outside those directories.
//
// Modules are reference counted: loading a loaded module returns its handle
// and counts one more user; the module is unloaded when its last user
// unloads it. When a module exports DHModuleInit(handle, record) the loader
// calls it after loading (a non-zero result unloads the module again, with
// no DHModuleExit, releases what it loaded during its start, and is
// returned), and again for every later load that carries a command line, so
// that a command reaches a module that runs already (a non-zero result then
// only takes that use back). DHModuleExit() runs before unloading. A module
// that loads another with its own handle as caller holds it until it
// unloads it; whatever it still holds when it is unloaded is released for it.
//
// The catalogue "modules.cat" in the module directories describes the
// service modules (see core/module_catalogue.h for its form): a description,
// the modules each one needs and its default start-up flags. Loading a
// catalogued module loads what it needs first, with the module as their
// caller, so they are its dependencies. A module that a loaded module holds
// is not unloaded by anyone else (DS_ERR_BUSY). Start-up flags that are set
// are kept in the data directory ("q7r.server.vardir"/modules.flags, 0600)
// and outlive the process; a module without set flags has the catalogue's.
//
// A module's handle is its libpmx module handle, so the module can give it
// to Pmx_Startup and Pmx_AllocMemTag; the loader looks every handle up in its
// table, and an unknown one gets DS_ERR_NO_SUCH_ENTRY. All calls are
// thread-safe. The loader's lock is held while a module's DHModuleInit or
// DHModuleExit runs: they may call the loader on their own thread, while
// other threads' loader calls wait; LMUnloadModuleByHandle never waits for it.
#pragma once
#include <stdint.h>

#include "pmx/pmx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef Pmx_ModHandle_t* LMHandle; /* null means none */

/* The record given to DHModuleInit: word 1 is the command line of this load
   (module name first), or null. The record and its texts are valid for the
   call only; a module keeps a copy of what it needs. */
typedef struct LMModuleRecord {
  LMHandle handle;
  const char* commandLine;
  const char* name;
  const char* path;
} LMModuleRecord;

typedef int (*LMModuleInitFunc)(LMHandle handle, LMModuleRecord* record);
typedef void (*LMModuleExitFunc)(void);

/* The host's module record, a wire layout shared with tools (176 bytes). */
typedef struct ModuleInfoRecord {
  uint32_t flags;           /* the module's start-up flags */
  uint32_t reserved;
  uint64_t handle;          /* 0: the module is not loaded */
  char name[32];            /* NUL-terminated */
  char description[128];    /* NUL-terminated; the catalogue's description,
                               else the module file's path */
} ModuleInfoRecord;

/* Start-up flag: the server loads the module when it starts. */
enum { LM_FLAG_AUTOLOAD = 0x1 };

/* Called once per module; a non-zero answer ends the enumeration. */
typedef int (*LMEnumCallback)(ModuleInfoRecord* record, void* context);

/* Loads (or counts one more user of) the module `name`, and first what the
   catalogue says it needs. caller is the loading module's handle or null;
   flags are not used. commandLine may be null. *handle (when not null) gets
   the module's handle. Returns 0; DS_ERR_BAD_ARGUMENT for a bad name;
   DS_ERR_NO_SUCH_ENTRY when no module directory holds the file (of it or of
   a module it needs); DS_ERR_INVALID when the catalogue's dependencies run
   in a circle; DS_ERR_BUSY while the module is being unloaded; the libpmx
   code when it cannot be loaded; or DHModuleInit's non-zero result. */
int LMLoadModule(LMHandle caller, uint32_t flags, const char* name, const char* commandLine,
                 LMHandle* handle);

/* Releases one use of the module: the caller's when the caller is a module
   that holds it, otherwise a use that no module holds. Returns 0;
   DS_ERR_NO_SUCH_ENTRY; DS_ERR_BUSY, and nothing released, when a loaded
   module holds it and the caller is not one of them. */
int LMUnloadModule(LMHandle caller, uint32_t flags, LMHandle handle);

/* A module asks to release one use of itself (one that no module holds).
   It never waits for the loader's lock: the release is queued, on a worker
   of the thread pool to run after the current work item has returned
   (the library stays mapped until then, even when something else unloads
   the module meanwhile), otherwise as a work item of the pool. A request
   made while the module is being unloaded (from its DHModuleExit) changes
   nothing. After the request a work item must not wait for the loader.
   Returns 0; DS_ERR_NO_SUCH_ENTRY; DS_ERR_BUSY when the pool refuses the
   work. */
int LMUnloadModuleByHandle(LMHandle handle, uint32_t flags);

/* Calls callback for each loaded module (in load order), then for each
   module file in the module directories that is not loaded (handle 0).
   Returns 0 or the callback's non-zero answer. */
int LMEnumModules(LMEnumCallback callback, uint32_t flags, void* context);

/* Fills a record found by its name, or by its handle when the name is
   empty. Returns 0; DS_ERR_NO_SUCH_ENTRY; DS_ERR_BAD_ARGUMENT for a null
   record or a name field without a NUL. */
int LMQueryModuleInfo(ModuleInfoRecord* record);

/* The handles of the modules that `handle` has loaded and not released.
   *count is the capacity of handles on entry and the number of them on
   return. Returns 0; DS_ERR_NO_SUCH_ENTRY; DS_ERR_BUFFER_TOO_SMALL when
   there are more than the capacity (the array is filled, *count tells how
   many there are). */
int LMQueryModuleDependencies(LMHandle handle, uint64_t* count, LMHandle* handles);

/* Sets, then clears, start-up flag bits of a module known by name (loaded,
   or found in the module directories), starting from its present flags, and
   keeps the result. Returns 0, DS_ERR_BAD_ARGUMENT, DS_ERR_NO_SUCH_ENTRY, or
   DS_ERR_IO when the flags file cannot be written (nothing changes then). */
int LMSetModuleFlags(LMHandle caller, const char* name, uint32_t setFlags, uint32_t clearFlags);

/* Hears one module that LMAutoloadModules loaded, and its result. */
typedef void (*LMAutoloadReport)(const char* name, int result, void* context);

/* Server side, once the host module has started: loads, in catalogue order,
   each catalogued module whose start-up flags hold LM_FLAG_AUTOLOAD and that
   is not loaded yet, with no caller and no command line. report (may be
   null) hears each load. */
void LMAutoloadModules(LMAutoloadReport report, void* context);

/* Server side, at shut-down: unloads every module still loaded, last loaded
   first, whatever its count. */
void LMUnloadAll(void);

#ifdef __cplusplus
}
#endif
