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
#include "treehelpers.h"

namespace graftkit {

namespace {

constexpr unsigned kGraftPhaseFile = 51;
constexpr int kGraftSteps = 9;
constexpr int kReplicaRounds = 21;
constexpr uint32_t kReplicaRoundTicks = 18;
constexpr int kRightsRounds = 60;
constexpr uint32_t kRightsRoundTicks = 18;
constexpr uint32_t kReopenPauseTicks = 2;
constexpr int kServerStateUp = 2;
constexpr int kServerStateRecord = 1;
constexpr int kSyncScheduled = 1;
constexpr uint32_t kReplicaStateOn = 0;
constexpr uint32_t kResolveRootServer = 0x2;

enum : unsigned {
  kMsgNotTurnedOn = 32,
  kMsgMergeUnsuccessful = 68,
  kMsgSelectYes = 95,
  kMsgMerging = 103,
  kMsgOperation = 107,
  kMsgNewIdentity = 111,
  kMsgIdentityFailed = 307,
  kMsgTargetRootServer = 325,
  kMsgCompleted = 347,
  kMsgMergeError = 352,
  kMsgOpenDatabase = 359,
  kMsgReopenIdentityFailed = 372,
  kMsgCheckReferences = 373,
  kMsgCreateOnSource = 399,
  kMsgGraftQuestion = 463,
  kMsgGraftComplete = 464,
  kMsgInheritedRights = 711,
  kMsgWaitReference = 712,
};

// One action of the phase, its step counted.
void GraftAction(publishMsg* channel, int* step, unsigned messageID) {
  UpdateThrottleAction(*channel, messageID, nullptr);
  UpdateThrottleCount(*channel, ++*step, kGraftSteps);
}

// The agent's identity read again inside an agent client section.
int ReopenIdentity() {
  const int st = InClientSection([] { return CIA->renewIdentity(); });
  return AbortOperation() != 0 ? -1 : st;
}

// The partition of the local tree root.
int RootPartition(publishMsg* channel, uint32_t rootID, uint32_t* partition) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftPhaseFile))) return st;
  NBEntryH root;
  const int st = root.use(rootID);
  if (st == 0) *partition = root.partitionID();
  LocalEndSharableLock(GRF_TAG(kGraftPhaseFile));
  return st;
}

// The tree root the agent reports now.
uint32_t ReportedRoot(publishMsg* channel) {
  if (LocalBeginSharableLock(channel, GRF_TAG(kGraftPhaseFile)) != 0) return 0;
  const uint32_t root = ::GetRootID();
  LocalEndSharableLock(GRF_TAG(kGraftPhaseFile));
  return root;
}

// The server's replica in the ring of the partition rooted at `rootID`:
// its state in *state, 0xFFFFFFFF when the ring holds none. The ring is
// freed before the result goes back.
int ReplicaState(publishMsg* channel, uint32_t rootID, uint32_t serverID, uint32_t* state) {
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
  FNWSDisplayErrorText(kMsgGraftComplete, *channel, nullptr);
  const int st = ReopenIdentity();
  if (st == 0) return 0;
  FNWSDisplayErrorText(kMsgReopenIdentityFailed, *channel, nullptr);
  PublishFinal(*channel, st);
  return -1;
}

void ReleaseTreeContexts() {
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
    if (LocalConfirm(kMsgSelectYes, kMsgGraftQuestion, *channel) == 0) {
      PublishFinal(*channel);
      st = -1;
    } else {
      st = GraftTrees(serverName, channel);
      if (st != 0) FNWSDisplayErrorText(kMsgMergeError, *channel, nullptr);
      if (st != 0 && OperationCompleted == 0) {
        // Nothing was grafted: one end.
        FNWSDisplayErrorText(kMsgMergeUnsuccessful, *channel, nullptr);
        if (st == -1) PublishFinal(*channel);
      }
    }
  }
  ReleaseTreeContexts();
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
  CreateThrottle(*channel, kMsgMerging);
  UpdateThrottlePrompt(*channel, kMsgOperation);
  int step = 0;
  UpdateThrottleCount(*channel, step, kGraftSteps);
  const uint32_t oldRootID = GetRootID();
  uint32_t partition = 0;
  if (int st = RootPartition(channel, oldRootID, &partition)) return st;
  unsigned parent = 0;
  unsigned target = 0;
  unsigned reference = 0;
  if (int st = GraftCreateSubReference(partition, &parent, &target, &reference, channel)) {
    return st;
  }
  GraftAction(channel, &step, kMsgCreateOnSource);
  // The last moment a cancel leaves both trees as they were.
  if (AbortOperation() != 0) return -1;
  int st = InClientSection(
      [&] { return CIA->graftTree(partition, reference, target, targetServerName, parent); });
  if (st != 0) return st;
  // The local tree is part of the target tree from here on.
  OperationCompleted = 1;
  GraftAction(channel, &step, kMsgOpenDatabase);
  LocalDelayMyself(kReopenPauseTicks, GRF_TAG(kGraftPhaseFile));
  st = InClientSection([] { return CIA->closeDatabase(); });
  if (st == 0) st = InClientSection([] { return CIA->reopenDatabase(); });
  if (st != 0) return st;
  GraftAction(channel, &step, kMsgNewIdentity);
  if ((st = ReopenIdentity()) != 0) {
    FNWSDisplayErrorText(kMsgIdentityFailed, *channel, nullptr);
    return st;
  }
  InClientSection([&] { return CIA->prepareConnect(target, kServerStateUp, kServerStateRecord); });
  InClientSection([&] { return CIA->scheduleSync(partition, kSyncScheduled); });
  GraftAction(channel, &step, kMsgCheckReferences);
  if ((st = FixLocalReferencesToRoot(channel, ReportedRoot(channel), oldRootID)) != 0) return st;
  UpdateThrottlePrompt(*channel, kMsgCompleted);
  UpdateThrottleCount(*channel, kGraftSteps, kGraftSteps);
  st = GraftWaitForRootReplica(oldRootID, target, channel);
  GRFSetForceFlatClean();
  GRFSetForceBacklinkProcessing();
  return st;
}

int GraftWaitForRootReplica(unsigned partitionRootID, unsigned serverID, publishMsg* channel) {
  int st = 0;
  for (int round = 1; round <= kReplicaRounds && AbortOperation() == 0; ++round) {
    LocalDelayMyself(kReplicaRoundTicks, GRF_TAG(kGraftPhaseFile));
    UpdateThrottleCount(*channel, round, kReplicaRounds);
    xmitTool2(*channel, kMsgWaitReference, "d", kReplicaRounds - round);
    uint32_t state = 0;
    if ((st = ReplicaState(channel, partitionRootID, serverID, &state)) != 0) break;
    if (state == kReplicaStateOn) return st;
  }
  if (AbortOperation() == 0) FNWSDisplayErrorText(kMsgNotTurnedOn, *channel, nullptr);
  return st;
}

int GGetTargetServerReferral(publishMsg* channel, uint16_t* serverName) {
  UpdateThrottleAction(*channel, kMsgTargetRootServer, nullptr);
  int32_t context = -1;
  int st = LocalDCDuplicateContext(TargetTreeContext, &context, GRF_TAG(kGraftPhaseFile));
  if (st != 0) return st;
  st = TKCResolveName(context, kResolveRootServer, FullDotTargetTreeName);
  if (st == 0) st = TKCGetServerName(context, serverName, TKC_NAME_BYTES, nullptr, nullptr);
  LocalDCFreeContext(context, GRF_TAG(kGraftPhaseFile));
  return st;
}

int GMergeSchema(publishMsg*) { return 0; }

int GraftWaitForInheritedRights(publishMsg* channel) {
  for (int round = 1; round <= kRightsRounds && AbortOperation() == 0; ++round) {
    LocalDelayMyself(kRightsRoundTicks, GRF_TAG(kGraftPhaseFile));
    UpdateThrottleCount(*channel, round, kRightsRounds);
    xmitTool2(*channel, kMsgInheritedRights, "d", kRightsRounds - round);
  }
  return AbortOperation() != 0 ? -1 : 0;
}

}  // namespace graftkit
