#include "worker.h"

#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "names.h"
#include "nicknames.h"
#include "realid.h"
#include "tulvanemsg/tulvanemsg.h"
#include "tvregistration/workers.h"
#include "tool.h"

namespace mendkit {

namespace {

constexpr int kMsgStart = 3;
constexpr int kMsgOperator = 821;
constexpr int kMsgLoginRefused = 37;
constexpr int kMsgClosed = 1;
constexpr int kMsgBadPartition = 1617;

// What the steps before the operation decided.
enum class Course { kRun, kSkip, kFailed };

struct Run {
  THLSData& block;
  const Operation& op;
  RunNames names{};
  bool busy = false;
  int status = 0;
};

void Publish1(const Step& step, Run& run, int message) {
  switch (step.args) {
    case 1:
      kelPublish(message, "U", run.names.partition);
      break;
    case 2:
      kelPublish(message, "UU", run.names.server, run.names.partition);
      break;
    default:
      kelPublish(message, "");
  }
}

int MessageOf(const Step& step, const THLSData& block) {
  return step.alternative != 0 && (block.advancedOptions & 0x40) != 0 ? step.alternative
                                                                        : step.message;
}

Course RunSteps(Run& run) {
  bool warned = false;
  for (const Step& step : run.op.steps) {
    switch (step.kind) {
      case Step::Kind::kClear:
        ClearAbortForRun();
        break;
      case Step::Kind::kOpen:
        if (!DatabaseOpen()) {
          kelPublish(kMsgClosed, "");
          run.status = ACCESS_ERR_DB_CLOSED;
          return Course::kFailed;
        }
        break;
      case Step::Kind::kIdAbove3:
        if (run.block.targetID <= 3) {
          kelPublish(kMsgBadPartition, "d", static_cast<int>(run.block.targetID));
          run.status = step.code;
          return Course::kFailed;
        }
        break;
      case Step::Kind::kMessage:
        Publish1(step, run, MessageOf(step, run.block));
        break;
      case Step::Kind::kWarn:
        warned = true;
        if (!xcheckQuit()) Publish1(step, run, MessageOf(step, run.block));
        break;
      case Step::Kind::kAsk: {
        if (kelSkipQuestion() == 1) break;
        // After a warning, a pending cancellation skips the question.
        if (warned && xcheckQuit()) break;
        bool yes = false;
        kelPublishYNQ(MessageOf(step, run.block), &yes);
        if (!yes) {
          // A cancellation reports itself at the run's cancellation check.
          if (!(run.op.cancelCheck && xcheckQuit())) kelPublishAlways(kMsgCancelled, "");
          return Course::kSkip;
        }
        break;
      }
      case Step::Kind::kStart:
        kelPublish(kMsgStart, "");
        kelPublish(kMsgOperator, "U", run.block.operatorName);
        break;
      case Step::Kind::kBusyBegin:
        SetBusy();
        run.busy = true;
        break;
      case Step::Kind::kErrorReset:
        ResetTotalErrors();
        break;
      case Step::Kind::kRealIDs:
        // A failed build has told why and raised the abort flag.
        if (CreateRealIDTable() == 0) MarkRealIDTableBuilt();
        break;
      case Step::Kind::kRefusal: {
        const int st = run.op.refusal != nullptr ? run.op.refusal(run.block) : 0;
        if (st != 0) {
          if (run.op.errorLine != 0) kelPublish(run.op.errorLine, "d", st);
          run.status = st;
          return Course::kFailed;
        }
        break;
      }
      case Step::Kind::kNames: {
        int st = ReadRunNames(run.block, run.names);
        if (st != 0 && step.code != 0) {
          run.status = st;
          return Course::kFailed;
        }
        break;
      }
    }
  }
  return Course::kRun;
}

void Operate(Run& run) {
  int st = ACCESS_ERR_NOT_OFFERED;
  if (run.op.engine != nullptr) {
    Pmx_Mutex_t* body = RepairOpMutex();
    bool held = body != nullptr && Pmx_MutexAcquire(body) == 0;
    st = run.op.engine(run.block, run.names);
    if (held) Pmx_MutexRelease(body);
  }
  if (st != 0) {
    if (run.op.errorLine != 0) kelPublish(run.op.errorLine, "d", st);
    run.status = st;
  }
}

}  // namespace

bool DatabaseOpen() {
  if (CIA == nullptr) return false;
  int state = CIA->agentState();
  return state == CIA_STATE_OPEN || state == CIA_STATE_OPEN_LOW;
}

int RunOperation(THLSData* heapBlock) {
  return RunOperationRow(heapBlock, OperationByBit(heapBlock->operationBit));
}

int RunOperationRow(THLSData* heapBlock, const Operation* op) {
  // 1. Gate: the loser leaves the running operation alone. Its client had
  // the handler's immediate answer, so the loser still ends its own stream
  // (-166 and the end mark on its connection); else that client would wait
  // for ever.
  const bool gate = op != nullptr && readExcludeOperation() == 0;
  THLSData block;
  std::memcpy(&block, heapBlock, sizeof block);
  block.progressMethod = kelGetReply(&block);
  block.requestMethod = kelSetEvent(&block);
  block.toolSession = nullptr;
  block.commonSession = nullptr;
  // 3. Sessions.
  block.sessionFailure = openSession(static_cast<int>(block.connection), kModuleName,
                                     &block.toolSession);
  if (block.sessionFailure == 0) {
    block.sessionFailure =
        openSession(static_cast<int>(block.connection), "common", &block.commonSession);
  }
  int status = 0;
  bool loggedIn = false;
  // 4. The thread's block.
  if (SetWorkerBlock(&block) != 0) {
    status = PMX_ERR_BAD_HANDLE;
  } else if (!gate) {
    status = kErrGateTaken;
  } else {
    SetRunningOperation(block.connection, block.progressMethod);
    // 5. Interface login.
    status = mnlAcquireCIALock();
    if (status != 0) {
      kelPublish(kMsgLoginRefused, "");
    } else {
      loggedIn = true;
    }
  }
  if (loggedIn) {
    Run run{block, *op};
    if (op->fullRun) {
      Course course = RunSteps(run);
      if (course == Course::kRun) Operate(run);
      if (run.busy) ClrBusy();
      // 10. Cancellation.
      if (op->cancelCheck && xcheckQuit()) {
        run.status = kErrCancelled;
        kelPublishAlways(kMsgCancelled, "");
      }
    } else if (op->ownRun != nullptr) {
      run.status = op->ownRun(block);
    } else {
      run.status = ACCESS_ERR_NOT_OFFERED;
    }
    status = run.status;
    // 11. Logout.
    int out = mnlReleaseCIALock();
    if (out != 0) {
      kelPublish(op->logoutLine != 0 ? op->logoutLine : kMsgFailed, "d", out);
      if (status == 0) status = out;
    }
  }
  // The gate opens before the end is published: a client that has seen the
  // end and starts its next run at once must not meet a taken gate.
  if (gate && op->indexReset) ResetIndexBlocks();
  if (DSAClientCount != 0) ClrBusy();
  if (gate) setExcludeOperation(0);
  ReleaseConnection(block.connection);
  // A run whose own messages said it was aborted or failed is not a success.
  if (status == 0) status = block.endingCode;
  // 12. Close.
  kelPublishTVXError(status, false);
  kelEndSession();
  // Whatever the end left open (a failed second open, a skipped end).
  if (block.toolSession != nullptr) closeSession(block.toolSession);
  if (block.commonSession != nullptr) closeSession(block.commonSession);
  SetWorkerBlock(nullptr);
  // 13. The handler's block.
  FreeBlock(heapBlock);
  return status;
}

namespace {

tvreg::ConnectionClaims g_connections;

}  // namespace

bool ClaimConnection(uint32_t connection) { return g_connections.Claim(connection); }

void ReleaseConnection(uint32_t connection) { g_connections.Release(connection); }

int WorkerThreadBody(void* block) {
  mnlIncreaseNumOfRunningChildThreads();
  int status = RunOperation(static_cast<THLSData*>(block));
  mnlDecreaseNumOfRunningChildThreads();
  return status;
}

int StartWorkerThread(THLSData* block, size_t stackBytes) {
  return tvreg::StartWorkerThread(WorkerThreadBody, block, stackBytes);
}

void JoinWorkerThreads(bool all) { tvreg::JoinWorkerThreads(all); }

}  // namespace mendkit
