// The worker frame every operation runs in: the sessions, the agent share,
// the admission as the one running operation, the source tree login, the
// phase, the outcome and the clean-up. It also starts and joins the threads.
#include <cstdlib>
#include <cstring>
#include <string>

#include "agentaccess/attach.h"
#include "globals.h"
#include "resources.h"
#include "tool.h"
#include "tree/tkc.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tvregistration/workers.h"

namespace graftkit {

namespace {

constexpr size_t kStackBytes = 0x80000;
constexpr unsigned kWorkerFile = 26;

void Log(const Method& method, const char* text) {
  std::string line = std::string(method.worker) + text;
  KelProcess::logDebugString(line.c_str());
}

// Passwords leave no copy behind once the operation has used them.
void Wipe(THLSData& block) {
  std::memset(block.sourceUserPW, 0, sizeof block.sourceUserPW);
  std::memset(block.targetUserPW, 0, sizeof block.targetUserPW);
}

// A login under the request's user is the operation's own: logged out and
// freed before the operation ends (the client's login is a plain duplicate).
void ReleaseSourceLogin(THLSData& block) {
  if (block.sourceUserDN[0] == '\0' || block.sourceContext == -1) return;
  LocalDCLogout(block.sourceContext, GRF_TAG(kWorkerFile));
  LocalDCFreeContext(block.sourceContext, GRF_TAG(kWorkerFile));
  block.sourceContext = -1;
}

tvreg::ConnectionClaims g_connections;
// Whether this worker thread still holds its connection's claim.
thread_local bool t_claimed = false;

// The end of a run that failed in the frame: "*** END ***", then the status
// as the end, as every failure ends; its text is the failure's line (736).
void EndFailed(publishMsg& channel, int code) {
  const int connection = static_cast<int>(channel.connID);
  publishMessageWithID(channel.progressName, connection, channel.toolSession, kMsgEnd,
                       kMessageTag, false);
  tVBBuffer text{0, nullptr};
  if (formatMessageBufferWithID(channel.toolSession, &text, false, "d", kMsgOperationFailed,
                                code) != 0) {
    text = tVBBuffer{0, nullptr};
  }
  publishXErrorBuffer(channel.progressName, connection, code,
                      text.data != nullptr ? &text : nullptr, true);
}

// Steps after the admission: the source login, the phase and what the
// client is told of a success. Returns the operation's result.
int Operate(THLSData& block, const Method& method, publishMsg& channel) {
  int result = getSourceTreeContext(channel, &block.sourceContext, block.sourceUserDN,
                                    block.sourceUserPW, block.sourceUserDNUnicode, block.connID);
  // The rename check reads its block; the others run on the globals.
  if (result == 0 && std::strcmp(method.name, "PrepareForRenameTree") != 0) copyGlobal(block);
  Wipe(block);
  if (result != 0) return result;
  result = method.phase != nullptr ? method.phase(block, channel) : ACCESS_ERR_NOT_OFFERED;
  if (result != 0) return result;
  LetConnectionGo(block.connID);
  const int connection = static_cast<int>(block.connID);
  for (size_t i = 0; i < method.successMessages.size(); ++i) {
    const bool last = i + 1 == method.successMessages.size() && !method.finalStatus;
    publishMessageWithID(block.progressName, connection, block.toolSession,
                         method.successMessages[i], kMessageTag, last);
  }
  if (method.finalStatus) publishXErrorBuffer(block.progressName, connection, 0, nullptr, true);
  return 0;
}

}  // namespace

int RunWorker(THLSData* block, const Method& method) {
  grfIncreaseNumOfRunningChildThreads();
  const int connection = static_cast<int>(block->connID);
  const char* progress = block->progressName;
  int result = -1;
  bool admitted = false;
  bool shared = false;
  t_claimed = true;  // by the handler
  block->failed = 1;
  if (openSession(connection, kModuleName, &block->toolSession) != 0 ||
      openSession(connection, "common", &block->commonSession) != 0) {
    Log(method, ": failed open lang session");
    LetConnectionGo(block->connID);
    publishMessageString(progress, connection, "Can not open language files", kMessageTag, true);
  } else if (int st = grfAcquireLock(); st != 0) {
    publishMessageWithID(progress, connection, block->toolSession, kMsgNoDatabase, kMessageTag,
                         false);
    LetConnectionGo(block->connID);
    publishMsg channel{progress, block->connID, block->toolSession, block->commonSession};
    EndFailed(channel, st);
    Log(method, ": failed acquire the lock");
  } else if (shared = true, !setExcludeOperation(block->connID)) {
    Log(method, ": failed to acquire the mutex.");
    publishMessageWithID(progress, connection, block->toolSession, kMsgBusy, kMessageTag, false);
    // Ends as every failure does: "*** END ***", then the status as the end.
    grfReleaseLock();
    shared = false;
    LetConnectionGo(block->connID);
    publishMsg channel{progress, block->connID, block->toolSession, block->commonSession};
    EndFailed(channel, -1);
  } else {
    admitted = true;
    block->failed = 0;
    grfSetAbortOperation(0);
    publishMsg channel{progress, block->connID, block->toolSession, block->commonSession};
    result = Operate(*block, method, channel);
    ReleaseSourceLogin(*block);
    // What a phase left is released here, and the operation's names and
    // passwords go with it.
    FreeAllLocalResources();
    ClearGlobals();
    // A client that has read the end may start its next operation at once:
    // the tool is free before the end goes out.
    setOffExcludeOperation();
    admitted = false;
    grfReleaseLock();
    shared = false;
    LetConnectionGo(block->connID);
    if (result != 0 && result != -1) {
      tVBBuffer text{0, nullptr};
      if (formatMessageBufferWithID(block->toolSession, &text, false, "d", kMsgOperationFailed,
                                    result) == 0) {
        publishMessageBuffer(progress, connection, &text, kMessageTag, false);
        EndFailed(channel, result);
      } else {
        Log(method, ": failed publish message 1403");
      }
    }
  }
  if (admitted) setOffExcludeOperation();
  if (shared) grfReleaseLock();
  LetConnectionGo(block->connID);
  if (block->toolSession != nullptr) closeSession(block->toolSession);
  if (block->commonSession != nullptr) closeSession(block->commonSession);
  if (block->sourceContext != -1) TKCFreeContext(block->sourceContext);
  std::memset(block, 0, sizeof *block);
  std::free(block);
  grfDecreaseNumOfRunningChildThreads();
  return result;
}

namespace {

ThreadStartFn g_start = nullptr;

int WorkerThreadBody(void* arg) {
  THLSData* block = static_cast<THLSData*>(arg);
  for (const Method& method : Methods()) {
    if (method.progress == block->progressName) return RunWorker(block, method);
  }
  std::free(block);
  return -1;
}

}  // namespace

void SetThreadStart(ThreadStartFn start) { g_start = start; }

// The connection may start its next operation once this one's end is
// certain: before the end goes out, as a client that has read it may send
// its next request at once. Once only: a later release would drop that
// next request's claim.
void LetConnectionGo(uint32_t connection) {
  if (!t_claimed) return;
  t_claimed = false;
  g_connections.Release(connection);
}

bool ClaimConnection(uint32_t connection) { return g_connections.Claim(connection); }

void ReleaseConnection(uint32_t connection) { g_connections.Release(connection); }

int StartWorker(THLSData* block, const Method& method) {
  if (g_start != nullptr) return g_start(block, method);
  return tvreg::StartWorkerThread(WorkerThreadBody, block, kStackBytes);
}

void JoinWorkers(bool all) { tvreg::JoinWorkerThreads(all); }

}  // namespace graftkit
