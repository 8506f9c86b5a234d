// The repair tool's shared internals: the request block, the tool-wide
// state (gate, abort flag, shutdown mark, worker count, error total), the
// agent interface login and the progress channel.
//
// Thread-safety: the gate mark has a mutex of its own, so a request that
// loses the gate never waits for a running operation; repairOpMutex brackets
// the bodies of runs. The abort flag and the shutdown mark share AbortMutex;
// the worker count is guarded by CVLock with CVH signalled on each decrease;
// the login by ciaRegVerMutex, then ciaUseCntMutex. A worker's block is its
// own; the channel finds it through the thread-local key.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "agentaccess/attach.h"
#include "pmx/pmx.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tvregistration/dscodes.h"
#include "tvregistration/plugin.h"

namespace mendkit {

inline constexpr const char* kMethodPrefix = "kastrin.tulvane.mendrel.";
inline constexpr const char* kOwnerName = "mendrel";
inline constexpr const char* kModuleName = "mendkit";

// Statuses the tool produces itself; the directory's codes go by the
// platform's names (and tvregistration/dscodes.h for those it leaves unnamed).
enum : int32_t {
  kErrGateTaken = -166,
  kErrCancelled = -750,
  kErrNoBlock = -322,
};
using tvreg::kErrNotStarter;

using tvreg::kDSErrFatal;
using tvreg::kDSErrIncompatibleVersion;

// A directory status the tool's steps read and pass on that no header names:
// the set opens only restricted.
inline constexpr int32_t kErrRestricted = -6061;

// Messages that several steps publish.
inline constexpr int kMsgFailed = 1421;     // an operation or update failed, with its code
inline constexpr int kMsgCancelled = 1647;  // the run was cancelled
inline constexpr int kMsgNoName = 711;
inline constexpr int kMsgNoReplicas = 180;
inline constexpr int kMsgNoAddress = 88;

inline constexpr uint32_t kNoID = 0xFFFFFFFFu;
// The lowest ID of a partition a server holds (those below are fixed records).
inline constexpr uint32_t kFirstHeldPartition = 4;
inline constexpr int kOperatorUnits = 260;
inline constexpr int kOperatorCopyUnits = 257;  // the manager's longest name, NUL included

// Request flags.
inline constexpr uint32_t kFlagNoQuestions = 0x1;
inline constexpr uint32_t kFlagDefaults = 0x2;
// Advanced option bits tested by the channel itself.
inline constexpr uint32_t kAdvKiller2 = 0x100;
// The cancel method's operation bit.
inline constexpr uint32_t kBitCancel = 0x80000000u;

// One request: filled by its handler, copied by its worker.
struct THLSData {
  int32_t clientContext;  // duplicate of the client's login, -1 when none
  uint32_t connection;
  void* toolSession;
  void* commonSession;
  int32_t sessionFailure;  // non-zero: the channel publishes nothing
  uint32_t targetID;
  uint32_t localOptions;
  uint32_t operationBit;
  uint32_t advancedOptions;
  uint32_t requestFlags;
  const char* progressMethod;
  const char* requestMethod;
  uint32_t secondID;
  uint32_t classID;
  uint16_t operatorName[kOperatorUnits];
  // The code of the first message that said the run was aborted or failed,
  // or of the first server it left undone (0: none); the run's status is
  // never 0 after one.
  int32_t endingCode;
  // How the run's last question ended when it was not "Yes" (declined, no
  // answer; 0: none was asked, or it was answered "Yes").
  int32_t questionEnd;
};

// Module handle and memory tag (kept by the start).
Pmx_ModHandle_t* ToolModule();
Pmx_MemTag_t* ToolTag();

// Start and end of the tool-wide state, in the order of the tool's start.
int mnlStart(Pmx_ModHandle_t* module);
void mnlEnd();
int mendkitStart(Pmx_ModHandle_t* module);
void mendkitClean();

// Gate.
int readExcludeOperation();
int setExcludeOperation(int mark);
int mnlGetOpStatus();
// The running operation's connection and progress method (for cancel).
void SetRunningOperation(uint32_t connection, const char* progressMethod);
// Raises the abort flag when `caller` started the running operation: 0 with
// its progress method, or kErrNotStarter (nothing changed).
int CancelRunningOperation(uint32_t caller, const char** progressMethod);
// A run's clear of the abort flag at its start: a cancel already accepted
// for the run stays.
void ClearAbortForRun();
Pmx_Mutex_t* RepairOpMutex();
// The block counter of the reference index; the runs that may build the
// index set it back to 0 under repairOpMutex at their end.
extern uint32_t listNumber;
void ResetIndexBlocks();

// Abort flag and shutdown mark.
int mnlSetAbortOperation(int value);
// The forms the tool's clean-up calls: forward to the two functions above
// and below.
int bridge_mnlSetAbortOperation(int value);
int bridge_mnlWaitForChildThreads(unsigned timeout);
int xcheckQuit();
void SetShutdownMark();
bool ShutdownMarked();

// Worker count.
void mnlIncreaseNumOfRunningChildThreads();
void mnlDecreaseNumOfRunningChildThreads();
int mnlWaitForChildThreads(uint32_t timeout);

// Error total.
void IncrementTotalErrors(int n);
void ResetTotalErrors();
int32_t TotalErrors();

// The block of the calling worker, or null.
THLSData* WorkerBlock();
int SetWorkerBlock(THLSData* block);

// Agent interface login (counted), 102 first, 99 after a version mismatch.
int mnlAcquireCIALock();
int mnlReleaseCIALock();
int32_t CIAUseCount();

// Progress channel.
int kelPublish(unsigned messageID, const char* types, ...);
int vKelPublish(unsigned messageID, const char* types, va_list args);
// Published even while the abort flag is set (1647, 488: the client must
// learn why its run ended).
int kelPublishAlways(unsigned messageID, const char* types, ...);
void kelPublishYNQ(unsigned messageID, bool* answer);
int kelGetString(unsigned messageID, char* buffer);
int kelSkipQuestion();
int kelCheckThreadFlag(unsigned bits);
int kelPublishTVXError(int code, bool endMark);
// A server the run had to reach (a ring member, a server whose addresses or
// time it checks) was left undone with `code`: the run goes on with the
// others and, unless it fails otherwise, ends with the first such code.
void NoteServerUndone(int code);
int kelEndSession();
const char* kelSetEvent(const THLSData* block);
const char* kelGetReply(const THLSData* block);
// Answers the waiting yes/no questions of a progress method prefix "No"
// (connection -1: every connection).
using tvreg::EndWaitingQuestions;

// Referral display and the address text of a UDP or TCP address.
int displayReferral(const unsigned char* referral, uint32_t size);
void IPAddressToString(const unsigned char* address, char* text);

// Veto of the server's change events during a repair.
int InitMNLEvents(Pmx_ModHandle_t* module);
void ExitMNLEvents();
int StartEventRejection();
int StopEventRejection();
uint32_t NumEventsRejected();
// One refused event of `type` counted; the count back to 0.
void EventRejected(uint32_t type);
void ResetEventsRejected();
bool VetoPinned();
// The handler registered for each vetoed type.
using VetoHandlerFn = int32_t (*)(uint32_t type, uint64_t value, void* data, uint32_t size);
VetoHandlerFn VetoHandler();

// Frees a request block and the login context it holds.
void FreeBlock(THLSData* block);

}  // namespace mendkit
