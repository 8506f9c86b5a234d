// DHModuleInit and DHModuleExit: the toolbox's start and stop inside the
// directory server, and the module's globals.
#include <cstdlib>
#include <string>

#include "builtin_config.h"
#include "host_events.h"
#include "host_log.h"
#include "infra_modules.h"
#include "tvnothrow.h"
#include "online_config.h"
#include "referral.h"
#include "tulvane/host.h"
#include "tvpaths.h"

extern "C" {
Pmx_ModHandle_t* modHandle = nullptr;
Pmx_MemTag_t* resHandle = nullptr;
LMHandle webspineHandle = nullptr;
LMHandle StatusLogModHandle = nullptr;
}

namespace tulvane {
namespace {

constexpr size_t kErrorCodeChars = 31;

// Each flag is set only once its step has succeeded, so ReleaseStart can tell whether libpmx and
// Kel need taking down; g_running comes last, after the whole of Start has answered 0.
bool g_kelStarted = false;
bool g_pmxStarted = false;
bool g_running = false;

void RegisterResourcePath(KelEvent& event) {
  char path[TVPATH_BUFFER_SIZE];
  if (int rc = GetTulvaneResPath(path)) {
    // A partial path would register a directory that is not the toolbox's.
    HostLog("Registering the resource path failed, err = %d", rc);
    return;
  }
  KelDOMElement params = MakeParams(event);
  if (params == nullptr) return;
  params.set(KelString("GLSMGR:ResourcePath"), KelString(path));
  params.setAttribute(KelString("xmlns:GLSMGR"), KelString("glossar.dtd"));
  event.setParameters(params);
  PublishAndClear(event);
}

void StartLogger() {
  KelEvent start = MakeHostEvent("logger.start");
  KelDOMElement params(KelGetObject(kClassElement, 0));
  if (start == nullptr || params == nullptr) return;
  params.set(KelString("logId"), 0L);
  start.setParameters(params);
  PublishAndClear(start);
}

// Publishes the registration, then reads the logger's answer from the same event's parameters.
// Only a code that parses to 0 starts the logger. An answer without parameters, without an error
// element or without a code attribute counts as a failure, which is logged and does not stop the
// start-up.
void RegisterWithLogger() {
  KelEvent registration = MakeHostEvent("logger.register");
  KelDOMElement params(KelGetObject(kClassElement, 0));
  if (registration == nullptr || params == nullptr) {
    HostLog("logger.register start failed");
    return;
  }
  params.set(KelString("module"), KelString("tulvane"));
  registration.setParameters(params);
  PublishAndClear(registration);

  KelDOMElement answer = registration.getParameters();
  KelDOMElement error;
  if (answer != nullptr) error = answer.get(KelString("TVX:XError"));
  const KelString codeName("TVX:ErrorCode");
  if (error == nullptr || !error.hasAttribute(codeName)) {
    HostLog("logger.register start failed");
    return;
  }
  std::string code = ToUtf8(error.getAttribute(codeName)).substr(0, kErrorCodeChars);
  const int value = static_cast<int>(std::strtol(code.c_str(), nullptr, 10));
  if (value != 0) {
    HostLog("logger.register start failed, err = %d", value);
    return;
  }
  StartLogger();
}

// The handler is registered before the first run, so an agent that opens meanwhile is not missed.
// A failure here is only logged, and Start still answers 0.
void SyncOnlineConfiguration() {
  int rc = registerOpenAgentEvent();
  if (rc == 0) rc = tulvaneConfigure();
  if (rc != 0) HostLog("Adding value to tulvaneCfg attribute of ycp server failed, err = %d", rc);
}

// Undoes whatever part of the start has been done, in the order of the
// shut-down: nothing serves "/SOAP" once this began.
// Each step runs even when one before it ran out of memory.
void ReleaseStart() {
  // At shut-down DHModuleExit has already made this call; after a failed start this is the first
  // one.
  NoThrow([] { StopServingSoap(); });
  NoThrow([] { UnloadInfrastructureModules(); });
  // The tag goes back after the modules are unloaded but before Pmx_Cleanup, which takes down the
  // libpmx it was allocated from.
  if (resHandle != nullptr) Pmx_FreeMemTag(&resHandle);
  if (g_pmxStarted) Pmx_Cleanup(modHandle);
  g_pmxStarted = false;
  modHandle = nullptr;
  // Kel goes last. Start and ShutDownTools have been left by now, so the event and element objects
  // they held are gone before it.
  if (g_kelStarted) NoThrow([] { Kel::destroy(); });
  g_kelStarted = false;
}

// The tools that loaded, as the manager's answer names them.
void PrintLoadedTools(KelEvent& loadTools) {
  KelDOMElement answer = loadTools.getParameters();
  if (answer == nullptr) return;
  const KelString name("TVR:tvTool");
  // The index runs until the answer has no further element: with two tools, 0 and 1 are printed
  // and 2 ends the loop.
  for (int i = 0;; ++i) {
    KelDOMElement tool = answer.get(name, i);
    if (tool == nullptr) break;
    HostLog("\t%s", ToUtf8(tool.getString()).c_str());
  }
}

// On failure this leaves in place what it has done, and DHModuleInit then calls ReleaseStart. Kel
// comes first because the events are made from it. The memory tag comes before the referral and
// the online configuration, which allocate from it.
int Start(LMHandle moduleHandle) {
  Kel::init(0, 2, nullptr);
  g_kelStarted = true;
  KelEvent resourcePath = MakeHostEvent("kastrin.glossar.registerResourcePath");
  KelEvent loadTools = MakeHostEvent("kastrin.tulvane.tvtoolsmgr.loadalltvtools");
  if (CommitBuiltInConfiguration() != 0) return -1;
  if (resourcePath == nullptr || loadTools == nullptr) {
    ClearThreadErrors();
    return -1;
  }

  modHandle = moduleHandle;
  int rc = Pmx_Startup(modHandle, 0);
  if (rc != 0) {
    HostLog("ERROR: Pmx_Startup - err: %d, %s", rc, "Tulvane");
    return rc;
  }
  g_pmxStarted = true;
  rc = Pmx_AllocMemTag(modHandle, &resHandle);
  if (rc != 0) return rc;

  HostLog("Loading the Tulvane infrastructure modules:");
  rc = LoadInfrastructureModules();
  if (rc != 0) return rc;

  HostLog("\nRegistering the resource path ...");
  RegisterResourcePath(resourcePath);
  HostLog("\nLoading the tvTool modules:");
  PublishAndClear(loadTools);
  PrintLoadedTools(loadTools);
  RegisterWithLogger();

  HostLog("\nRunning Tulvane\n");
  // The SOAP address is advertised only after the infrastructure modules, the gateway among them,
  // have started.
  _HttpAddTulvaneReferral();
  SyncOnlineConfiguration();
  return 0;
}

// When MakeParams gives none, both events still go out, only without their parameters.
void ShutDownTools() {
  HostLog("\tSending Prepare to ShutDown");
  KelEvent prepare = MakeHostEvent("kastrin.tulvane.preparetoshutdown");
  if (prepare != nullptr) {
    KelDOMElement params = MakeParams(prepare);
    if (params != nullptr) {
      params.set(KelString("ModuleName"), KelString("DataManager"));
      prepare.setParameters(params);
    }
    PublishAndClear(prepare);
  }
  HostLog("\nUnloading the tvTool modules:");
  KelEvent unload = MakeHostEvent("kastrin.tulvane.tvtoolsmgr.unloadalltvtools");
  if (unload != nullptr) {
    KelDOMElement params = MakeParams(unload);
    if (params != nullptr) unload.setParameters(params);
    unload.publish();
  }
}

}  // namespace
}  // namespace tulvane

extern "C" int DHModuleInit(LMHandle moduleHandle, LMModuleRecord*) {
  using namespace tulvane;
  // g_kelStarted also turns away a call made while Start is still at work, before g_running is
  // set. A failed start clears it again, so another attempt can follow.
  if (g_running || g_kelStarted) return -1;  // started already
  int rc;
  try {
    rc = Start(moduleHandle);
  } catch (...) {  // out of memory, here or in a module's init
    HostLog("ERROR: Starting Tulvane ran out of memory. Exiting...");
    rc = TULVANE_ERR_NO_MEMORY;
  }
  if (rc != 0) {
    ReleaseStart();
  } else {
    g_running = true;
  }
  FlushLog();
  return rc;
}

extern "C" void DHModuleExit(void) {
  using namespace tulvane;
  // After a failed start there is nothing to do here, since DHModuleInit has already run
  // ReleaseStart.
  if (!g_running) return;
  HostLog("\nExiting Tulvane");
  // Requests in flight finish before any module goes away.
  NoThrow([] { StopServingSoap(); });
  // _DSLoadHandler uses modHandle and resHandle, so it is unregistered before ReleaseStart gives
  // them up.
  unRegisterOpenAgentEvent();
  _HttpRemoveTulvaneReferral();
  NoThrow([] { ShutDownTools(); });
  HostLog("\nUnloading the Tulvane infrastructure modules:");
  ReleaseStart();
  g_running = false;
  FlushLog();
}
