// The service manager tool's internals: names, the module manager it acts
// through, the configuration file, the method table and the handlers.
//
// The tool starts no thread and keeps no state between requests: each
// request is handled on the thread that publishes it, and its answer goes
// into the request's own parameters. The module manager binding is set
// before the tool is subscribed (tests replace it) and only read afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kel/kel.h"
#include "pmx/pmx.h"
#include "tree/modules.h"

namespace svckit {

inline constexpr const char* kMethodPrefix = "kastrin.tulvane.service.";
inline constexpr const char* kOwnerName = "service";
inline constexpr const char* kModuleName = "svckit";
inline constexpr const char* kMessageTag = "DSService:Message";
inline constexpr const char* kConfigFile = "dsservCfg.xml";
inline constexpr const char* kInvalidConfig = "DSService: Invalid tool config file.";

// Message numbers of the built-in table.
enum Msg : unsigned {
  kMsgNotStarted = 9,
  kMsgAlreadyRunning = 10,
  kMsgNotRunning = 11,
  kMsgStarted = 12,
  kMsgNotStopped = 13,
  kMsgStopped = 14,
  kMsgNotSupported = 15,
  kMsgLine = 16,
  kMsgCannotStop = 17,
};

// The host's module manager, as the tool calls it.
struct ModuleManager {
  int (*enumModules)(LMEnumCallback callback, uint32_t flags, void* context);
  int (*queryInfo)(ModuleInfoRecord* record);
  int (*queryDependencies)(LMHandle handle, uint64_t* count, LMHandle* handles);
  int (*load)(LMHandle caller, uint32_t flags, const char* name, const char* commandLine,
              LMHandle* handle);
  int (*unload)(LMHandle caller, uint32_t flags, LMHandle handle);
  int (*setFlags)(LMHandle caller, const char* name, uint32_t setFlags, uint32_t clearFlags);
};
const ModuleManager& Host();
// Replaces the binding (tests); null restores the server's own.
void SetModuleManager(const ModuleManager* manager);

// The capacity of the dependency array handed to the host.
inline constexpr uint64_t kMaxDependencies = 150;

// A module name a client may send: 1 to 31 bytes of letters, digits, '_',
// '-' and '.', without "..". Anything else never reaches the host.
bool AcceptableModuleName(const std::string& name);

// One "module" element of the configuration's "UNIX" platform.
struct ConfiguredModule {
  std::string name;
  std::string configurable;
};

// Reads "dsservCfg.xml" of the toolbox configuration directory: true and
// the "UNIX" modules (empty names skipped), or false when the file is
// missing, malformed, has a platform without "name" before the "UNIX" one,
// or has no "UNIX" platform.
bool loadModuleConfigList(std::vector<ConfiguredModule>* modules);
// The configured module named `name` ignoring case, or null.
const ConfiguredModule* FindConfigured(const std::vector<ConfiguredModule>& modules,
                                       const std::string& name);
bool isInConfigList(const std::string& name, const std::vector<ConfiguredModule>& modules);

// One method: its handler.
struct Method {
  const char* name;  // after the method prefix
  void (*handler)(KelEvent& request);
};
std::span<const Method> eventList();
const Method* MethodByAction(const std::string& action);  // exact, full name

void handleGetServiceList(KelEvent& request);
void handleGetModuleInfo(KelEvent& request);
void handleStartService(KelEvent& request);
void handleStopService(KelEvent& request);
void handleSetStartup(KelEvent& request);
void handleGetConfigData(KelEvent& request);
void handleSetConfigData(KelEvent& request);

// Plug-in state.
int svckitStart(Pmx_ModHandle_t* module);
void svckitClean();

}  // namespace svckit
