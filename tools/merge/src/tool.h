// The merge tool's shared internals: the request block, the method table,
// the engine state every operation shares, the reply channel and the error
// table.
//
// Thread-safety: handlers touch only their own block. Only one worker at a
// time is admitted past setExcludeOperation (under GraftorOpMutex), so the
// operation's channel has one user. The abort flag is written under its
// mutex and read without it; the worker count is guarded by its condition.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kel/kel.h"
#include "pmx/pmx.h"
#include "tvregistration/plugin.h"
#include "tvregistration/refusal.h"

namespace graftkit {

inline constexpr const char* kMethodPrefix = "kastrin.tulvane.graftor.";
inline constexpr const char* kOwnerName = "graftor";
inline constexpr const char* kModuleName = "graftkit";
inline constexpr const char* kMessageTag = "GRAFTOR:Message";

using tvreg::kErrNotStarter;

// Messages the frame publishes.
enum : unsigned {
  kMsgNoRights = 36,  // with the error's name
  kMsgAdminPasswordTooLong = 250,
  kMsgLoginFailedAgain = 253,
  kMsgLoginFailed = 254,
  kMsgOperationFailed = 736,
  kMsgEnd = 747,
  kMsgBusy = 743,
  kMsgNoDatabase = 744,
  kMsgUser = 757,
  kMsgNoLoginInfo = 758,
};

inline constexpr int kUserNameBytes = 771;
inline constexpr int kPasswordBytes = 259;
inline constexpr int kTreeNameBytes = 99;
inline constexpr int kUserUnits = 257;
inline constexpr int kMaxPasswordChars = 128;

// One request: filled by its handler, owned and freed by its worker.
struct THLSData {
  uint32_t connID;
  void* toolSession;
  void* commonSession;
  uint32_t failed;
  int32_t sourceContext;  // -1: none
  uint16_t sourceUserDNUnicode[kUserUnits];
  char sourceUserDN[kUserNameBytes];
  char sourceUserPW[kPasswordBytes];
  char targetTreeName[kTreeNameBytes];
  char targetUserDN[kUserNameBytes];
  char targetUserPW[kPasswordBytes];
  char targetContainerName[kUserNameBytes];
  char newTreeName[kTreeNameBytes];
  uint32_t xcludeFlag;
  const char* progressName;
};

// The reply channel of the one running operation.
struct publishMsg {
  const char* progressName;
  uint32_t connID;
  void* toolSession;
  void* commonSession;
  // How the operation's question ended when it stopped the operation
  // (declined, no answer; 0: none did): the code its failure ends with in
  // place of -1.
  int questionEnd = 0;
};

// A request element and the block field it fills (null: the Xclude flag).
struct Parameter {
  const char* element;  // with the "GRAFTOR:" prefix, or "Connection"
  size_t offset;        // of the text field in THLSData
  size_t size;
  bool mandatory;
  const char* missing;  // the log line's text when a mandatory one is missing
  bool secret = false;  // a password: removed from the request once read
};

// One method: the parameters its handler reads, in order, its worker's
// name, its progress method and its phase (null: not offered by this build).
struct Method {
  const char* name;  // after the method prefix
  std::span<const Parameter> parameters;
  const char* worker;
  const char* progress;  // full dotted name
  int (*phase)(THLSData& block, publishMsg& channel);
  std::span<const unsigned> successMessages;  // 747 last, with the end mark
  // A success that changed the tree ends with the final status 0 after 747
  // (which then carries no end mark), so that a client reading the final
  // code tells it from a refusal.
  bool finalStatus = false;
};

std::span<const Method> Methods();
const Method* MethodByAction(const char* action);  // exact, full dotted name
bool IsCancel(const char* action);                 // the cancel method's full name

// Handlers.
int HandleOperation(const Method& method, KelEvent& request);
int kelCallCancel(KelEvent& request);
void kelSetTVXError(int code, KelEvent& request, const tvreg::ItemRefusal& why = {},
                    int connection = -1);

// Workers: the frame and its thread start (tests replace the start).
int RunWorker(THLSData* block, const Method& method);
int StartWorker(THLSData* block, const Method& method);
using ThreadStartFn = int (*)(THLSData* block, const Method& method);
void SetThreadStart(ThreadStartFn start);
// An operation per connection: false when `connection` has a worker alive
// (its request is refused with kErrConnectionBusy); the worker lets it go
// before its end.
bool ClaimConnection(uint32_t connection);
void ReleaseConnection(uint32_t connection);
// On a worker's thread: lets its connection start another operation, before
// the worker publishes its end (once; nothing on another thread).
void LetConnectionGo(uint32_t connection);
inline constexpr int kErrConnectionBusy = -166;
void JoinWorkers(bool all);

// Engine state.
// Admits the caller's operation; false while another one is admitted.
bool setExcludeOperation(uint32_t connection);
void setOffExcludeOperation();
// Raises the abort flag for the running operation when `connection` started
// it; else kErrNotStarter and nothing changes.
int CancelRunningOperation(uint32_t connection);
int grfSetAbortOperation(int32_t value);
// The abort request and the worker wait as the module's clean-up reaches them.
int bridge_grfSetAbortOperation(int32_t value);
// The abort flag's value of the module's end, which stops an operation at
// any point; a cancel's (1) stops it only before its point of no return.
inline constexpr int32_t kAbortAtModuleEnd = 2;
// The abort flag as it stops the running operation: 0 once the operation
// is past its point of no return (OperationCompleted), unless the module ends.
int32_t AbortOperation();
// The abort flag as raised, whether or not it still stops the operation.
int32_t CancelArrived();
void grfIncreaseNumOfRunningChildThreads();
void grfDecreaseNumOfRunningChildThreads();
int grfWaitForChildThreads(uint32_t timeoutMs);
int bridge_grfWaitForChildThreads(uint32_t timeoutMs);
int grfAcquireLock();
int grfReleaseLock();
int getLoginInfo(int32_t* context, uint16_t* userName, uint32_t connID);
int getSourceTreeContext(publishMsg& channel, int32_t* context, const char* userName,
                         const char* password, uint16_t* userNameUnicode, uint32_t connID);
Pmx_ModHandle_t* ToolModule();
// The engine's start and exit: the one-operation mutex around mergeInit and
// mergeExit (the agent share's mutex, the access layer, the registry object).
int bridge_init(Pmx_ModHandle_t* module);
void bridge_exit();
int mergeInit(Pmx_ModHandle_t* module);
void mergeExit();
int graftkitStart(Pmx_ModHandle_t* module);
void graftkitClean();

// Replies on the operation's progress method.
int xmitTool2(publishMsg& channel, unsigned messageID, const char* types, ...);
// Message 747, then the error reply `code` (no description) with the end mark.
int PublishFinal(publishMsg& channel, int code = -1);

// The error table: the message of an error's name by code.
struct DSErrorEntry {
  uint32_t message;
  int32_t code;
};
std::span<const DSErrorEntry> DSErrorTable();
unsigned errToMsgID(int32_t code);

}  // namespace graftkit
