// The merge's check phase in its order, and the check-only request's body.
// Every failure is reported once and ends the client's exchange once: a
// check that reported has ended it, a cancellation is ended here, and any
// other error gets message 383 here.
#include "check_phase.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "agentaccess/helpers.h"
#include "agentstate.h"
#include "dscodes.h"
#include "globals.h"
#include "merge_check_steps.h"
#include "merge_checks.h"
#include "mergestate.h"
#include "names.h"
#include "output.h"
#include "resources.h"
#include "schema_compare.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "treeconnect.h"
#include "treehelpers.h"

namespace graftkit {

namespace {

constexpr unsigned kPhaseFile = 43;

enum : unsigned {
  kMsgNoTargetTree = 47,
  kMsgDNSTarget = 4,
  kMsgNoTargetUser = 48,
  kMsgTargetPasswordTooLong = 52,
  kMsgMergePhases = 63,
  kMsgDatabaseClosed = 83,
  kMsgSameTreeName = 84,
  kMsgPhasesFirst = 349,
  kMsgPhasesLast = 350,
  kMsgCheckPossible = 378,
  kMsgSourceLogin = 379,
  kMsgTargetLogin = 380,
  kMsgLeafCheckError = 381,
  kMsgCheckComplete = 382,
  kMsgCheckError = 383,
  kMsgSchemaError = 474,
  kMsgEncrypted = 763,
};

// A refused login ends -1, as every refused check; a tree none of whose
// servers answers ends with that code, as every operation that could not
// reach a server does.
int ReportLogin(publishMsg* channel, int st, LoginTree tree) {
  LocalAlert(*channel, LoginFailureMessage(tree, st), false, "d", st);
  PublishFinal(*channel, st == kDSErrUnreachable ? st : -1);
  return -1;
}

void ReleaseTreeContext(int32_t* context) {
  if (*context == TKC_NO_CONTEXT) return;
  LocalDCLogout(*context, GRF_TAG(kPhaseFile));
  LocalDCFreeContext(*context, GRF_TAG(kPhaseFile));
  *context = TKC_NO_CONTEXT;
}

// The checks of steps 2 to 15: 0 when every one passed, -1 when one
// reported and ended the exchange (or the operation is being cancelled),
// else the error for message 383.
int RunChecks(publishMsg* channel, int* key) {
  if (GetDSAgentState() != 1) {
    if (AbortOperation() != 0) return -1;
    *key = LocalAlert(*channel, kMsgDatabaseClosed, true, nullptr);
    return -1;
  }
  int size = kTreeNameUnicodeBytes;
  if (utf8ToUnicodeTargetTreeName(channel, TargetTreeName, &size, UnicodeTargetTreeName) != 0) {
    return -1;
  }
  Dotted(GetAgentTree(), FullDotSourceTreeName);
  Dotted(UnicodeTargetTreeName, FullDotTargetTreeName);
  if (DSunicmp(UnicodeTargetTreeName, GetAgentTree()) == 0) {
    *key = LocalAlert(*channel, kMsgSameTreeName, true, nullptr);
    return -1;
  }

  UpdateThrottlePrompt(*channel, kMsgSourceLogin);
  int st = ValidateSourceTreeContext(channel, GetAgentTree(), &SourceTreeContext);
  if (AbortOperation() != 0) return -1;
  UpdateThrottleCount(*channel, ++MergeThrottleStep, kMergeSteps);
  if (st != 0) return ReportLogin(channel, st, LoginTree::kSource);

  UpdateThrottlePrompt(*channel, kMsgTargetLogin);
  st = ConnectToTargetTree(channel);
  if (st == -1 || AbortOperation() != 0) return -1;  // a name that could not be converted
  UpdateThrottleCount(*channel, ++MergeThrottleStep, kMergeSteps);
  if (st != 0) return ReportLogin(channel, st, LoginTree::kTarget);

  int remote = 0;
  if ((st = CheckVersions(channel, &remote)) != 0) return st;
  int outOfSync = 0;
  if ((st = ServersAreCloseInTime(channel, key, &outOfSync, 0, TargetTreeContext)) != 0) return st;
  if ((st = CheckForEncryptedReplication(channel)) != 0) {
    return AbortOperation() != 0 ? -1 : TellError(*channel, st, kMsgEncrypted, true);
  }
  if ((st = CheckForSecurity(channel)) != 0) return st == 1 ? -1 : st;
  int different = 0;
  if ((st = CompareSchemas(channel, &different, 0, TargetTreeContext)) != 0) {
    TellError(*channel, st, kMsgSchemaError, false);
    return st;
  }
  if (different != 0) return -1;
  int hasLeaves = 0;
  if ((st = CheckLeafObjectsInSourceRoot(channel, &hasLeaves)) != 0) {
    if (st != -1) TellError(*channel, st, kMsgLeafCheckError, false);
    return st;
  }
  if (hasLeaves != 0) return -1;
  if ((st = CheckForUniqueNamesOfRootSubordinates(channel)) != 0) return st;
  int allUp = 0;
  if ((st = SourceRingServersAreOperating(channel, &allUp)) != 0) return st;
  if (allUp == 0) return -1;
  if ((st = TargetRingServersAreOperating(channel, &allUp)) != 0) return st;
  return allUp != 0 ? 0 : -1;
}

// Characters of a text in the local code page, as mblen counts them.
size_t Characters(const char* text) {
  size_t n = 0;
  std::mblen(nullptr, 0);
  for (const char* p = text; *p != '\0'; ++n) {
    const int length = std::mblen(p, MB_LEN_MAX);
    p += length > 0 ? length : 1;
  }
  return n;
}

}  // namespace

int MergeCheck(publishMsg* channel, int* key, int* passed, int* stop) {
  *passed = 0;
  *stop = 0;
  TargetTreeContext = TKC_NO_CONTEXT;
  UpdateThrottlePrompt(*channel, kMsgCheckPossible);
  MergeThrottleStep = 0;
  int result = RunChecks(channel, key);
  if (result == 0) {
    UpdateThrottlePrompt(*channel, kMsgCheckComplete);
    *passed = 1;
    return 0;
  }
  *stop = 1;
  if (AbortOperation() != 0) {
    // Reports stop while the operation is being cancelled: the end goes here.
    PublishFinal(*channel);
  } else if (result != -1) {
    TellError(*channel, result, kMsgCheckError, true);
  }
  ReleaseTreeContext(&SourceTreeContext);
  ReleaseTreeContext(&TargetTreeContext);
  return -1;
}

int MergeProcValidateInputParameters(char* targetTreeName, char* targetUser,
                                     char* targetPassword, int* key, publishMsg* channel) {
  uint16_t user[kNameBytes / 2] = {0};
  uint16_t tree[kTreeNameUnicodeBytes / 2] = {0};
  int userSize = kNameBytes;
  int treeSize = kTreeNameUnicodeBytes;
  if (utf8ToUnicodeTargetUserName(channel, targetUser, &userSize, user) != 0 ||
      utf8ToUnicodeTargetTreeName(channel, targetTreeName, &treeSize, tree) != 0) {
    return -1;
  }
  if (targetUser[0] == '.') std::memmove(targetUser, targetUser + 1, std::strlen(targetUser));
  unsigned refusal = 0;
  if (targetTreeName[0] == '\0') {
    refusal = kMsgNoTargetTree;
  } else if (std::strcmp(targetTreeName, "DNS") == 0) {
    refusal = kMsgDNSTarget;
  } else if (targetUser[0] == '\0') {
    refusal = kMsgNoTargetUser;
  } else if (Characters(targetPassword) > static_cast<size_t>(kMaxPasswordChars)) {
    *key = LocalAlert(*channel, kMsgTargetPasswordTooLong, false, "d", kMaxPasswordChars);
    return 1;
  }
  if (refusal == 0) return 0;
  *key = LocalAlert(*channel, refusal, false, nullptr);
  return 1;
}

int prepareForMergeTree(publishMsg* channel) {
  SetupRootID(channel);
  int key = 0;
  if (int st = MergeProcValidateInputParameters(TargetTreeName, TargetTreeUserDN, TargetTreeUserPW,
                                                &key, channel)) {
    return st;
  }
  UpdateThrottlePrompt(*channel, kMsgMergePhases);
  UpdateThrottlePrompt(*channel, kMsgPhasesFirst);
  UpdateThrottlePrompt(*channel, kMsgPhasesLast);
  int passed = 0;
  int stop = 0;
  return MergeCheck(channel, &key, &passed, &stop);
}

}  // namespace graftkit
