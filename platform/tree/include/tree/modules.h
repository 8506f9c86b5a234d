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
// returned) and DHModuleExit() before unloading. A module that loads another
// with its own handle as caller depends on it until it unloads it.
//
// A module's handle is its libpmx module handle, so the module can give it
// to Pmx_Startup and Pmx_AllocMemTag; the loader looks every handle up in its
// table, and an unknown one gets DS_ERR_NO_SUCH_ENTRY. All calls are
// thread-safe. The loader's lock is held while a module's DHModuleInit or
// DHModuleExit runs: they may call the loader on their own thread, while
// other threads' loader calls wait.
#pragma once
#include <stdint.h>

#include "pmx/pmx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef Pmx_ModHandle_t* LMHandle; /* null means none */

/* The record given to DHModuleInit: word 1 is the command line the module
   was loaded with (module name first), or null. */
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
  char description[128];    /* NUL-terminated; the module file's path */
} ModuleInfoRecord;

/* Start-up flag: the server loads the module when it starts. */
enum { LM_FLAG_AUTOLOAD = 0x1 };

/* Called once per module; a non-zero answer ends the enumeration. */
typedef int (*LMEnumCallback)(ModuleInfoRecord* record, void* context);

/* Loads (or counts one more user of) the module `name`. caller is the
   loading module's handle or null; flags are not used. commandLine may be
   null. *handle (when not null) gets the module's handle. Returns 0;
   DS_ERR_BAD_ARGUMENT for a bad name; DS_ERR_NO_SUCH_ENTRY when no module
   directory holds the file; the libpmx code when it cannot be loaded; or
   DHModuleInit's non-zero result. */
int LMLoadModule(LMHandle caller, uint32_t flags, const char* name, const char* commandLine,
                 LMHandle* handle);

/* Releases one user of the module. Returns 0 or DS_ERR_NO_SUCH_ENTRY. */
int LMUnloadModule(LMHandle caller, uint32_t flags, LMHandle handle);

/* A module asks to release one use of itself. The unload happens after the
   caller has left the module's code: on a worker of the thread pool after
   the current work item, otherwise as a work item of the pool. Returns 0;
   DS_ERR_NO_SUCH_ENTRY; DS_ERR_BUSY when the pool refuses the work. */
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
   or found in the module directories). Returns 0, DS_ERR_BAD_ARGUMENT or
   DS_ERR_NO_SUCH_ENTRY. */
int LMSetModuleFlags(LMHandle caller, const char* name, uint32_t setFlags, uint32_t clearFlags);

/* Server side, at shut-down: unloads every module still loaded, last loaded
   first, whatever its count. */
void LMUnloadAll(void);

#ifdef __cplusplus
}
#endif
