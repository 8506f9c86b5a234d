#include "infra_modules.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host_log.h"
#include "pmx/pmx.h"
#include "tulvane/host.h"
#include "tvpaths.h"

extern "C" {
moduleEntry moduleList[] = {
    {"glossar", "GlossarInit", "GlossarDestroy", nullptr, 1},
    {"soapgate", "SOAPGATEInit", "SOAPGATEDestroy", nullptr, 1},
    {"TulvaneMgr", "TulvaneMgrInit", "TulvaneMgrDestroy", nullptr, 1},
    {"vortel", "vortelInit", "vortelDestroy", nullptr, 1},
    {"tulvaneguard", "secureInit", "secureDestroy", nullptr, 1},
    {nullptr, nullptr, nullptr, nullptr, 0},
};
}

namespace tulvane {
namespace {

constexpr char kGatewayRow[] = "soapgate";
constexpr size_t kPathBytes = 1024;
constexpr size_t kUnloadLineBytes = 99;

// The row whose destroy function StopServingSoap already called.
moduleEntry* g_stoppedEarly = nullptr;

// Module entry points differ in their result types (a pointer for init;
// nothing or an int for destroy) and are called without arguments; the host
// reads only an init's pointer. The indirect calls therefore go through one
// type, which clang's function-type check is told to accept.
#if defined(__clang__)
#define TULVANE_ANY_ENTRY_TYPE __attribute__((no_sanitize("function")))
#else
#define TULVANE_ANY_ENTRY_TYPE
#endif

TULVANE_ANY_ENTRY_TYPE void* CallInit(void* symbol) {
  return reinterpret_cast<void* (*)(void)>(symbol)();
}

// A module that lets an exception out of its destroy does not keep the
// modules after it loaded.
TULVANE_ANY_ENTRY_TYPE void CallDestroy(void* symbol) {
  try {
    reinterpret_cast<void (*)(void)>(symbol)();
  } catch (...) {
    HostLog("Destroying the module failed.");
  }
}

// The file of a row: infrastructure module directory + "/lib" + name + ".so".
// A failed path helper or a path that does not fit stops the load.
int ModulePath(const char* name, std::string* path) {
  char dir[kPathBytes];
  if (int rc = GetTulvaneLibPath(dir, sizeof dir)) return rc;
  *path = std::string(dir) + "/lib" + name + ".so";
  return path->size() < kPathBytes ? 0 : TVPATH_ERR_TOO_LONG;
}

// 0 when the row started or was skipped; the code otherwise (essential rows).
int LoadRow(moduleEntry& row) {
  if (std::strcmp(row.name, kGatewayRow) == 0) {
    int rc = LMLoadModule(modHandle, 0, "webspine", nullptr, &webspineHandle);
    if (rc != 0) {
      webspineHandle = nullptr;
      HostLog("ERROR: Loading webspine module failed.\n");
      return rc;
    }
  }
  HostLog("Loading Module: %s", row.name);

  std::string path;
  Pmx_ModHandle_t* handle = nullptr;
  int rc = ModulePath(row.name, &path);
  if (rc == 0) rc = Pmx_ModLoad(path.c_str(), &handle);
  if (rc != 0) {
    const char* why = Pmx_ModLoadError();
    HostLog("Loading failed%s%s.", *why != '\0' ? ": " : "", why);
    if (!row.essential) return 0;
    HostLog("Loading an essential tulvane module failed. Exiting...");
    return rc;
  }
  row.handle = handle;

  void* init = nullptr;
  rc = Pmx_ModResolveSym(handle, row.initSymbol, &init);
  if (rc != 0) {
    HostLog("Resolving init symbol failed.");
    if (!row.essential) return 0;
    HostLog("Resolving init symbol for an essential tulvane module failed. Exiting...");
    return rc;
  }
  if (CallInit(init) == nullptr) {
    HostLog("Initialization failed.");
    if (!row.essential) return 0;
    HostLog("Initialization failed for an essential tulvane module. Exiting...");
    return -1;
  }
  HostLog("The module was successfully loaded and initialized.");
  return 0;
}

void UnloadRow(moduleEntry& row) {
  // A fixed buffer: unloading must not need memory.
  char line[kUnloadLineBytes + 1];
  std::snprintf(line, sizeof line, "Unloading Module: %s", row.name);
  HostLog("%s", line);

  if (Pmx_ModUnResolveSym(row.handle, row.initSymbol) != PMX_OK) {
    HostLog("Unresolving init symbol failed.");
  }
  void* destroy = nullptr;
  if (Pmx_ModResolveSym(row.handle, row.destroySymbol, &destroy) != PMX_OK) {
    HostLog("Resolving destroy symbol failed.");
    return;
  }
  if (&row != g_stoppedEarly) CallDestroy(destroy);
  if (Pmx_ModUnResolveSym(row.handle, row.destroySymbol) != PMX_OK) return;
  Pmx_ModUnload(row.handle);
  row.handle = nullptr;
  HostLog("The module was successfully unloaded.");
}

}  // namespace

int LoadInfrastructureModules() {
  g_stoppedEarly = nullptr;
  for (moduleEntry* row = moduleList; row->name != nullptr; ++row) {
    if (int rc = LoadRow(*row)) return rc;
  }
  return 0;
}

void StopServingSoap() {
  if (g_stoppedEarly != nullptr) return;
  for (moduleEntry* row = moduleList; row->name != nullptr; ++row) {
    if (std::strcmp(row->name, kGatewayRow) != 0 || row->handle == nullptr) continue;
    void* destroy = nullptr;
    if (Pmx_ModResolveSym(row->handle, row->destroySymbol, &destroy) != PMX_OK) return;
    CallDestroy(destroy);
    Pmx_ModUnResolveSym(row->handle, row->destroySymbol);
    g_stoppedEarly = row;
    return;
  }
}

void UnloadInfrastructureModules() {
  for (moduleEntry* row = moduleList; row->name != nullptr; ++row) {
    if (row->handle != nullptr) UnloadRow(*row);
  }
  g_stoppedEarly = nullptr;
  if (StatusLogModHandle != nullptr) LMUnloadModule(modHandle, 0, StatusLogModHandle);
  StatusLogModHandle = nullptr;
  if (webspineHandle != nullptr) LMUnloadModule(modHandle, 0, webspineHandle);
  webspineHandle = nullptr;
}

}  // namespace tulvane
