// The schema tool's shared internals: the request block, the method table,
// the one-operation claim and the output functions that the workers, the
// operations and the access layer print through.
//
// Thread-safety: schemaInUse is guarded by schemaMutexHandle (the claim is
// one test-and-set). A worker's block is its own copy; the output functions
// find it through the thread-data key, so only a worker thread publishes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>

#include "kel/kel.h"
#include "pmx/pmx.h"

namespace schemakit {

inline constexpr const char* kMethodPrefix = "kastrin.tulvane.orthane.";
inline constexpr const char* kOwnerName = "orthane";
inline constexpr const char* kModuleName = "schemakit";
inline constexpr const char* kMessageTag = "ORTHANE:Message";

enum : int32_t {
  kErrNoMemoryTool = static_cast<int32_t>(0xEB4ED001),
  kErrBadRequest = static_cast<int32_t>(0xEB4ED006),
  kErrBusy = static_cast<int32_t>(0xEB4ED020),
  kErrNotOffered = -714,
};

inline constexpr int kTargetTreeBytes = 387;
inline constexpr int kUserUnits = 257;

// One request: filled by its handler, copied whole by its worker.
struct THLSData {
  int32_t context;  // duplicate of the client's login, -1 when none
  uint32_t connection;
  int32_t* inUse;
  Pmx_Mutex_t* mutex;
  void* session;
  uint32_t operationBit;
  const char* progressMethod;
  char targetTreeName[kTargetTreeBytes + 1];
  uint16_t userName[kUserUnits];
};

// One method: its handler, worker and operation stay together.
struct Method {
  const char* name;         // after the method prefix
  const char* debugPrefix;  // of the handler's log lines
  uint32_t bit;
  int synopsis;             // the worker's first line
  bool readsTarget;         // importRemoteSchema reads the tree name
  int (*operation)(const THLSData& block);  // null: not offered by this build
};

std::span<const Method> Methods();
const Method* MethodByAction(const char* action);  // exact, full dotted name
const Method* MethodByBit(uint32_t bit);
// The progress method of an operation bit, or null.
const char* kelGetReply(const THLSData* block);

// Tool-wide state.
Pmx_ModHandle_t* ToolModule();
Pmx_Mutex_t* SchemaMutex();
int32_t* SchemaInUse();
int schemakitStart(Pmx_ModHandle_t* module);
void schemakitClean();
int bridge_init();
void bridge_exit();
// The access layer's abort request and worker wait, for the clean-up.
int bridge_orqSetAbortOperation(int value);
int bridge_orqWaitForChildThreads(int milliseconds);
int orqStart();
Pmx_TLSKey_t* ThreadKey();
THLSData* WorkerBlock();  // the calling worker's block, or null

// Handlers (one per method, all alike) and the worker thread.
int HandleRequest(const Method& method, KelEvent& request);
int StartWorker(THLSData* block);
int RunWorker(THLSData* handlerBlock, const Method& method);
void JoinWorkerThreads(bool all);
// Replaces the worker's thread start (tests: a start that fails or holds the
// block); null restores the real one.
using ThreadStartFn = int (*)(THLSData* block, size_t stackBytes);
void SetThreadStart(ThreadStartFn start);

// The client's login duplicated and its user name.
int getLoginInfo(int32_t* context, uint16_t* userName);

// Output.
extern int32_t EnableDebug;
extern int32_t EnableDebugTool;
int xmit(unsigned messageID, const char* types, ...);
int vxmit(unsigned messageID, const char* types, va_list args);
int xmitTool(unsigned messageID, const char* types, ...);
void Debug(const char* format, const char* types, ...);
void DebugTool(const char* format, const char* types, ...);
const uint16_t* MsgIDToStr(unsigned messageID);
void KelDebugScreenTool(const char* format, ...);
// Installs xmit and Debug as the access layer's output.
void InstallAccessOutput();

// The operations of the built-in methods.
int PerformRequestSchemaFromTree(const THLSData& block);
int mnlResetSchema(const THLSData& block);
int orqDeclareSchemaEpoch(const THLSData& block);

}  // namespace schemakit

namespace schemakit {
// The directory requests behind them.
int orqRequestSchemaFromTree(int32_t context, uint32_t flags);
int TKCAddToSchemaServiceList(int32_t context, uint32_t serverID);
int TKCCntlAddSchemaSyncList(int32_t context, uint32_t serverID, uint32_t flags, uint32_t value);
int TKCCntlAddAuthList(int32_t context, uint32_t serverID);
}  // namespace schemakit
