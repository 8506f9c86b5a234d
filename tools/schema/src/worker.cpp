// The worker frame every schema operation runs in: the block, the message
// session, the client's login, the agent attach, the operation, the detach
// and the end of the client's stream. It also starts and joins the threads.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agentaccess/attach.h"
#include "tool.h"
#include "tree/tkc.h"
#include "tvregistration/workers.h"
#include "tulvanemsg/tulvanemsg.h"

namespace schemakit {

namespace {

constexpr int kMsgEnd = 4;
constexpr int kMsgNoLogin = 37;
constexpr int kMsgNoAccess = 38;
constexpr int kMsgNoRelease = 39;
constexpr int kMsgUser = 162;
constexpr int kMsgFatal = 163;
constexpr size_t kStackBytes = 0x80000;

void ReleaseClaim(const THLSData& block) {
  if (block.mutex == nullptr || block.inUse == nullptr) return;
  if (Pmx_MutexAcquire(block.mutex) != 0) return;
  *block.inUse = 0;
  Pmx_MutexRelease(block.mutex);
}

// Everything after the session is open; the result of the run.
int Operate(THLSData& block, const Method& method) {
  xmitTool(method.synopsis, "");
  int result = getLoginInfo(&block.context, block.userName);
  if (result != 0) {
    xmitTool(kMsgNoLogin, "d", result);
    DebugTool("getLoginInfo failed, error %d[1]", "d", result);
  } else {
    xmitTool(kMsgUser, "U", block.userName);
    result = orqAcquireLock();
    if (result != 0) {
      xmitTool(kMsgNoAccess, "d", result);
      DebugTool("orqAcquireLock failed, error %d[1]", "d", result);
    } else {
      result = method.operation != nullptr ? method.operation(block) : kErrNotOffered;
      if (method.operation == nullptr) xmitTool(36, "d", result);
    }
  }
  // The release runs on every path past the synopsis, even a failed attach.
  int released = orqReleaseLock();
  if (released != 0) {
    xmitTool(kMsgNoRelease, "d", released);
    DebugTool("orqReleaseLock failed, error %d[1]", "d", released);
    if (result == 0) result = released;
  }
  return result;
}

}  // namespace

int RunWorker(THLSData* handlerBlock, const Method& method) {
  orqIncreaseNumOfRunningChildThreads();
  THLSData block;
  std::memcpy(&block, handlerBlock, sizeof block);
  block.operationBit = method.bit;
  block.connection = handlerBlock->connection;
  block.progressMethod = kelGetReply(&block);
  block.context = -1;
  block.session = nullptr;
  int result = 0;
  bool released = false;
  Pmx_TLSKey_t* key = ThreadKey();
  if (key != nullptr && Pmx_TLSSetValue(key, &block) == 0) {
    const int connection = static_cast<int>(block.connection);
    int st = openSession(connection, kModuleName, &block.session);
    if (st != 0) {
      block.session = nullptr;
      char line[64];
      std::snprintf(line, sizeof line, "Could not load message files, Error: %d", st);
      publishMessageString(block.progressMethod, connection, line, kMessageTag, true);
      result = st;
    } else {
      result = Operate(block, method);
      if (result != 0) {
        publishXErrorWithID(block.progressMethod, connection, result, block.session, kMsgFatal,
                            false);
      }
      // A client that has read the end mark may start its next run at once:
      // the tool is free before the mark goes out.
      ReleaseClaim(block);
      released = true;
      publishMessageWithID(block.progressMethod, connection, block.session, kMsgEnd, kMessageTag,
                           true);
      closeSession(block.session);
      block.session = nullptr;
    }
    Pmx_TLSSetValue(key, nullptr);
  }
  if (!released) ReleaseClaim(block);
  if (method.bit == 4) KelDebugScreenTool("orthane Free Lock");
  if (block.context != -1) TKCFreeContext(block.context);
  std::free(handlerBlock);
  // An allocation failure ends only the operation in which it happened.
  QuitNow = 0;
  orqDecreaseNumOfRunningChildThreads();
  return result;
}

namespace {

ThreadStartFn g_start = nullptr;

int WorkerThreadBody(void* block) {
  THLSData* self = static_cast<THLSData*>(block);
  return RunWorker(self, *MethodByBit(self->operationBit));
}

}  // namespace

void SetThreadStart(ThreadStartFn start) { g_start = start; }

int StartWorker(THLSData* block) {
  if (g_start != nullptr) return g_start(block, kStackBytes);
  return tvreg::StartWorkerThread(WorkerThreadBody, block, kStackBytes);
}

void JoinWorkerThreads(bool all) { tvreg::JoinWorkerThreads(all); }

}  // namespace schemakit
