// The merge request's body: the check, the user's go-ahead, the
// preparation, the merge and its completion, each outcome reported once.
#include "agentaccess/attach.h"
#include "check_phase.h"
#include "globals.h"
#include "merge_phase.h"
#include "output.h"
#include "prepare.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/tkc.h"

namespace graftkit {

namespace {

constexpr unsigned kMergeProcFile = 43;

enum : unsigned {
  kMsgMergeUnsuccessful = 68,
  kMsgSelectYesToMerge = 95,
  kMsgMergeQuestion = 97,
  kMsgPrepFailed = 351,
  kMsgMergeFailed = 352,
  kMsgMergeComplete = 353,
  kMsgIdentityNotRenewed = 372,
};

void ReleaseMergeContext(int32_t* context) {
  if (*context == TKC_NO_CONTEXT) return;
  LocalDCLogout(*context, GRF_TAG(kMergeProcFile));
  LocalDCFreeContext(*context, GRF_TAG(kMergeProcFile));
  *context = TKC_NO_CONTEXT;
}

}  // namespace

int DoMergeProc(publishMsg* channel) {
  OperationCompleted = 0;
  int result = prepareForMergeTree(channel);
  // -1: the check has reported and ended.
  bool ended = result == -1;
  if (result == 0) {
    if (LocalConfirm(kMsgSelectYesToMerge, kMsgMergeQuestion, *channel) == 0) {
      result = -1;
    } else if ((result = MergePrep(channel)) != 0) {
      if (AbortOperation() == 0) FNWSDisplayErrorText(kMsgPrepFailed, *channel, nullptr);
    } else {
      int stop = 0;
      result = MergeTrees(&stop, channel);
      ended = stop != 0;
      if (result != 0 && !ended && AbortOperation() == 0) {
        FNWSDisplayErrorText(kMsgMergeFailed, *channel, nullptr);
      }
    }
  }
  // Before the join nothing of the merge holds: the merge did not happen.
  if (result != 0 && !ended && OperationCompleted == 0) {
    LocalAlert(*channel, kMsgMergeUnsuccessful, true, nullptr);
  }
  ReleaseMergeContext(&SourceTreeContext);
  ReleaseMergeContext(&TargetTreeContext);
  if (OperationCompleted != 0) {
    // Past the join the identity is read again whatever stop arrived.
    const int st = InCommittingSection([] { return CIA->renewIdentity(); });
    TellCancelTooLate(*channel);
    FNWSDisplayErrorText(st != 0 ? kMsgIdentityNotRenewed : kMsgMergeComplete, *channel, nullptr);
    // The trees are one: the final code is 0, or the failed renewal's.
    PublishFinal(*channel, st);
  }
  return -1;
}

}  // namespace graftkit
