// The "GraftTree" request's driver and its GRAFT and COMPLETION phases, the
// wait for the grafted partition's reference, and what the graft offers
// without calling it.
#include "graft_phase.h"

#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentstate.h"
#include "console.h"
#include "globals.h"
#include "graft_check.h"
#include "graft_registry.h"
#include "output.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/tkc.h"
#include "treeconnect.h"
#include "treehelpers.h"

namespace graftkit {

namespace {

constexpr unsigned kGraftPhaseFile = 51;
constexpr int kGraftSteps = 9;
constexpr int kGraftReplicaRounds = 21;
constexpr uint32_t kGraftReplicaRoundTicks = 18;
constexpr int kGraftRightsRounds = 60;
constexpr uint32_t kGraftRightsRoundTicks = 18;
constexpr uint32_t kGraftReopenPauseTicks = 2;
constexpr int kGraftServerStateUp = 2;
constexpr int kGraftServerStateRecord = 1;
constexpr int kGraftSyncScheduled = 1;
constexpr uint32_t kGraftReplicaStateOn = 0;
constexpr uint32_t kGraftResolveRootServer = 0x2;

enum : unsigned {
  kGraftMsgNotTurnedOn = 32,
  kGraftMsgMergeUnsuccessful = 68,
  kGraftMsgSelectYes = 95,
  kGraftMsgMerging = 103,
  kGraftMsgOperation = 107,
  kGraftMsgNewIdentity = 111,
  kGraftMsgIdentityFailed = 307,
  kGraftMsgTargetRootServer = 325,
  kGraftMsgCompleted = 347,
  kGraftMsgMergeError = 352,
  kGraftMsgOpenDatabase = 359,
  kGraftMsgReopenIdentityFailed = 372,
  kGraftMsgCheckReferences = 373,
  kGraftMsgCreateOnSource = 399,
  kGraftMsgGraftQuestion = 463,
  kGraftMsgGraftComplete = 464,
  kGraftMsgInheritedRights = 711,
  kGraftMsgWaitReference = 712,
};

// One action of the phase, its step counted.
void GraftAction(publishMsg* channel, int* step, unsigned messageID) {
  UpdateThrottleAction(*channel, messageID, nullptr);
  UpdateThrottleCount(*channel, ++*step, kGraftSteps);
}

// The agent's identity read again, whatever stop arrived: past the graft
// the server serves the grafted tree only with it.
int GraftReopenIdentity() {
  return InCommittingSection([] { return CIA->renewIdentity(); });
}

// The partition of the local tree root.
int GraftRootPartition(publishMsg* channel, uint32_t rootID, uint32_t* partition) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftPhaseFile))) return st;
  NBEntryH root;
  const int st = root.use(rootID);
  if (st == 0) *partition = root.partitionID();
  LocalEndSharableLock(GRF_TAG(kGraftPhaseFile));
  return st;
}

// The tree root the agent reports now.
uint32_t GraftReportedRoot(publishMsg* channel) {
  if (LocalBeginSharableLock(channel, GRF_TAG(kGraftPhaseFile)) != 0) return 0;
  const uint32_t root = ::GetRootID();
  LocalEndSharableLock(GRF_TAG(kGraftPhaseFile));
  return root;
}

// The server's replica in the ring of the partition rooted at `rootID`:
// its state in *state, 0xFFFFFFFF when the ring holds none. The ring is
// freed before the result goes back.
int GraftReplicaState(publishMsg* channel, uint32_t rootID, uint32_t serverID, uint32_t* state) {
  *state = 0xFFFFFFFFu;
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftPhaseFile))) return st;
  int count = 0;
  REPLICANODE* ring = nullptr;
  unsigned char* replica = nullptr;
  const int st =
      LocalGetReplicaRing(rootID, &count, &ring, &replica, serverID, GRF_TAG(kGraftPhaseFile));
  if (st == 0 && replica != nullptr) *state = ReplicaStateOf(ReplicaWord(replica + 4));
  if (ring != nullptr) LocalFreeReplicaRing(ring, GRF_TAG(kGraftPhaseFile));
  LocalEndSharableLock(GRF_TAG(kGraftPhaseFile));
  return st;
}

// The tree is grafted: its name written, 464, and the agent's identity
// read again; when it cannot be, 372 and the end (-1).
int CompleteGraft(publishMsg* channel) {
  WriteTreeName();
  TellCancelTooLate(*channel);
  FNWSDisplayErrorText(kGraftMsgGraftComplete, *channel, nullptr);
  const int st = GraftReopenIdentity();
  if (st == 0) return 0;
  FNWSDisplayErrorText(kGraftMsgReopenIdentityFailed, *channel, nullptr);
  PublishFinal(*channel, st);
  return -1;
}

void GraftReleaseContexts() {
  for (int32_t* context : {&SourceTreeContext, &TargetTreeContext}) {
    if (*context == -1) continue;
    LocalDCLogout(*context, GRF_TAG(kGraftPhaseFile));
    LocalDCFreeContext(*context, GRF_TAG(kGraftPhaseFile));
    *context = -1;
  }
}

}  // namespace

int DoGraftProc(publishMsg* channel) {
  OperationCompleted = 0;
  char* serverName = nullptr;
  int st = prepareForGraftTree(channel, &serverName);
  if (st == 0) {
    if (LocalConfirm(kGraftMsgSelectYes, kGraftMsgGraftQuestion, *channel) == 0) {
      PublishFinal(*channel);
      st = -1;
    } else {
      st = GraftTrees(serverName, channel);
      // A stop (a cancel, the module's end) is no error of the graft, and
      // a graft made completes as a success does: their own lines tell
      // what became of it. Only a graft that failed says so.
      if (st != 0 && AbortOperation() == 0 && OperationCompleted == 0) {
        FNWSDisplayErrorText(kGraftMsgMergeError, *channel, nullptr);
      }
      if (st != 0 && OperationCompleted == 0) {
        // Nothing was grafted: one end.
        FNWSDisplayErrorText(kGraftMsgMergeUnsuccessful, *channel, nullptr);
        if (st == -1) PublishFinal(*channel);
      }
    }
  }
  GraftReleaseContexts();
  // A grafted tree completes as a success does, whatever failed after it.
  if (OperationCompleted != 0) st = CompleteGraft(channel);
  LocalFree(serverName, GRF_TAG(kGraftPhaseFile));
  return st;
}

int GraftTrees(char* targetServerName, publishMsg* channel) {
  RegisterStartGraft();
  TIRegSetName(TargetTreeName);
  TIRegSetContext(TargetTreeGraftContainerName);
  TIRegSetAddress("");
  CreateThrottle(*channel, kGraftMsgMerging);
  UpdateThrottlePrompt(*channel, kGraftMsgOperation);
  int step = 0;
  UpdateThrottleCount(*channel, step, kGraftSteps);
  const uint32_t oldRootID = GetRootID();
  uint32_t partition = 0;
  if (int st = GraftRootPartition(channel, oldRootID, &partition)) return st;
  unsigned parent = 0;
  unsigned target = 0;
  unsigned reference = 0;
  if (int st = GraftCreateSubReference(partition, &parent, &target, &reference, channel)) {
    return st;
  }
  GraftAction(channel, &step, kGraftMsgCreateOnSource);
  // The last moment a cancel leaves both trees as they were: not grafted,
  // the target's reference goes again.
  int st = AbortOperation() != 0 ? -1 : InCommittingSection([&] {
    return CIA->graftTree(partition, reference, target, targetServerName, parent);
  });
  if (st != 0) {
    TakeBackTargetReference(*channel, reference);
    return st;
  }
  // The local tree is part of the target tree from here on.
  OperationCompleted = 1;
  GraftAction(channel, &step, kGraftMsgOpenDatabase);
  LocalDelayMyself(kGraftReopenPauseTicks, GRF_TAG(kGraftPhaseFile));
  // What puts the server back in service runs whatever stop arrives: a
  // directory closed and not reopened would refuse every login until a
  // restart.
  st = InCommittingSection([] { return CIA->closeDatabase(); });
  if (st == 0) st = InCommittingSection([] { return CIA->reopenDatabase(); });
  if (st != 0) return st;
  GraftAction(channel, &step, kGraftMsgNewIdentity);
  if ((st = GraftReopenIdentity()) != 0) {
    FNWSDisplayErrorText(kGraftMsgIdentityFailed, *channel, nullptr);
    return st;
  }
  InCommittingSection(
      [&] { return CIA->prepareConnect(target, kGraftServerStateUp, kGraftServerStateRecord); });
  InCommittingSection([&] { return CIA->scheduleSync(partition, kGraftSyncScheduled); });
  if (AbortOperation() != 0) return -1;
  GraftAction(channel, &step, kGraftMsgCheckReferences);
  st = FixLocalReferencesToRoot(channel, GraftReportedRoot(channel), oldRootID);
  if (st != 0) return st;
  UpdateThrottlePrompt(*channel, kGraftMsgCompleted);
  UpdateThrottleCount(*channel, kGraftSteps, kGraftSteps);
  st = GraftWaitForRootReplica(oldRootID, target, channel);
  GRFSetForceFlatClean();
  GRFSetForceBacklinkProcessing();
  return st;
}

int GraftWaitForRootReplica(unsigned partitionRootID, unsigned serverID, publishMsg* channel) {
  int st = 0;
  for (int round = 1; round <= kGraftReplicaRounds && AbortOperation() == 0; ++round) {
    LocalDelayMyself(kGraftReplicaRoundTicks, GRF_TAG(kGraftPhaseFile));
    UpdateThrottleCount(*channel, round, kGraftReplicaRounds);
    xmitTool2(*channel, kGraftMsgWaitReference, "d", kGraftReplicaRounds - round);
    uint32_t state = 0;
    if ((st = GraftReplicaState(channel, partitionRootID, serverID, &state)) != 0) break;
    if (state == kGraftReplicaStateOn) return st;
  }
  if (AbortOperation() == 0) FNWSDisplayErrorText(kGraftMsgNotTurnedOn, *channel, nullptr);
  return st;
}

int GGetTargetServerReferral(publishMsg* channel, uint16_t* serverName) {
  UpdateThrottleAction(*channel, kGraftMsgTargetRootServer, nullptr);
  int32_t context = -1;
  int st = LocalDCDuplicateContext(TargetTreeContext, &context, GRF_TAG(kGraftPhaseFile));
  if (st != 0) return st;
  st = TKCResolveName(context, kGraftResolveRootServer, FullDotTargetTreeName);
  if (st == 0) st = TKCGetServerName(context, serverName, TKC_NAME_BYTES, nullptr, nullptr);
  LocalDCFreeContext(context, GRF_TAG(kGraftPhaseFile));
  return st;
}

int GMergeSchema(publishMsg*) { return 0; }

int GraftWaitForInheritedRights(publishMsg* channel) {
  for (int round = 1; round <= kGraftRightsRounds && AbortOperation() == 0; ++round) {
    LocalDelayMyself(kGraftRightsRoundTicks, GRF_TAG(kGraftPhaseFile));
    UpdateThrottleCount(*channel, round, kGraftRightsRounds);
    xmitTool2(*channel, kGraftMsgInheritedRights, "d", kGraftRightsRounds - round);
  }
  return AbortOperation() != 0 ? -1 : 0;
}

}  // namespace graftkit
