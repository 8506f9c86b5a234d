/*
 * Checks whether the local tree can be grafted below the target's container. prepareForGraftTree
 * tidies and tests the request's inputs, then GraftCheck logs in to both trees through
 * GraftCheckLogins and tests them through GraftCheckTrees. The helpers share a result code: 0 goes
 * on, -1 means the failure needs no further report, and anything else is still to be reported by
 * GraftCheck. Both logins live in the global contexts, which stay open after a pass and are closed
 * after a failure.
 */
#include "graft_check.h"

#include <cstring>

#include "agentaccess/helpers.h"
#include "agentstate.h"
#include "globals.h"
#include "graft_steps.h"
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

constexpr unsigned kGraftCheckFile = 42;
constexpr unsigned kMsgGraftTargetIsDNS = 4;
constexpr unsigned kMsgGraftSourceLogin = 8;
constexpr unsigned kMsgGraftTargetLogin = 9;
constexpr unsigned kMsgGraftTreeRequired = 47;
constexpr unsigned kMsgGraftUserRequired = 48;
constexpr unsigned kMsgGraftPasswordTooLong = 52;
constexpr unsigned kMsgGraftDatabaseNotOpen = 83;
constexpr unsigned kMsgGraftSameTreeNames = 84;
constexpr unsigned kMsgGraftRepercussions = 94;
constexpr unsigned kMsgGraftContainerRequired = 100;
constexpr unsigned kMsgGraftPhases = 101;
constexpr unsigned kMsgGraftCheckComplete = 382;
constexpr unsigned kMsgGraftCheckFailed = 383;
constexpr unsigned kMsgCheckPhaseText = 461;
constexpr unsigned kMsgGraftPhaseText = 462;
constexpr unsigned kMsgGraftCheckTitle = 471;
constexpr unsigned kMsgGraftSchemaCompareFailed = 474;
constexpr unsigned kMsgGraftEncryptedReplication = 763;
constexpr int kGraftDatabaseOpen = 1;
constexpr int kGraftSecurityClash = 1;

// "." + name + ".".
// A failed login: its message by the code, the end with the code, -1.
int GraftLoginFailed(publishMsg& channel, int st, LoginTree tree) {
  LocalAlert(channel, LoginFailureMessage(tree, st), false, "d", st);
  PublishFinal(channel, st);
  return -1;
}

// A cancel during the logins ends the exchange once.
int GraftCancelled(publishMsg& channel) {
  PublishFinal(channel);
  return -1;
}

// The counter is raised before it is published, so the first finished step after GraftCheck's
// reset shows as 1.
void GraftStepDone(publishMsg& channel) {
  UpdateThrottleCount(channel, ++MergeThrottleStep, kMergeSteps);
}

// Steps 2 to 8: the local tree, the target's name and both logins; the
// result (-1: reported and ended).
int GraftCheckLogins(int* stop, publishMsg& channel) {
  if (AbortOperation() != 0) return GraftCancelled(channel);
  if (int st = CmnIsTreeGraftAllowed(&channel)) return st;
  if (GetDSAgentState() != kGraftDatabaseOpen) {
    LocalAlert(channel, kMsgGraftDatabaseNotOpen, true, nullptr);
    return -1;
  }
  // The size is passed by address and counts bytes, not units; it is set again before the user
  // name is converted.
  int size = kTreeNameUnicodeBytes;
  std::memset(UnicodeTargetTreeName, 0, sizeof UnicodeTargetTreeName);
  if (utf8ToUnicodeTargetTreeName(&channel, TargetTreeName, &size, UnicodeTargetTreeName) != 0) {
    return -1;
  }
  Dotted(GetAgentTree(), FullDotSourceTreeName);
  Dotted(UnicodeTargetTreeName, FullDotTargetTreeName);
  // A tree cannot be grafted into one of the same name, so this is settled before either login is
  // tried.
  if (DSunicmp(UnicodeTargetTreeName, GetAgentTree()) == 0) {
    *stop = 1;
    LocalAlert(channel, kMsgGraftSameTreeNames, true, nullptr);
    return -1;
  }

  xmitTool2(channel, kMsgGraftSourceLogin, "U", unicodeSourceTreeUserDN);
  int st = ValidateSourceTreeContext(&channel, GetAgentTree(), &SourceTreeContext);
  // The cancel is tested before the login's own result, so a login that failed during a cancel
  // ends as a cancel and shows no login error.
  if (AbortOperation() != 0) return GraftCancelled(channel);
  GraftStepDone(channel);
  if (st != 0) {
    *stop = 1;
    return GraftLoginFailed(channel, st, LoginTree::kSource);
  }
  uint16_t user[kNameBytes / 2] = {0};
  size = kNameBytes;
  if (utf8ToUnicodeTargetUserName(&channel, TargetTreeUserDN, &size, user) != 0) return -1;
  xmitTool2(channel, kMsgGraftTargetLogin, "U", user);
  st = ConnectToTargetTree(&channel);
  if (AbortOperation() != 0) return GraftCancelled(channel);
  if (st == -1) return -1;  // reported and ended already
  GraftStepDone(channel);
  if (st == 0) return 0;
  *stop = 1;
  return GraftLoginFailed(channel, st, LoginTree::kTarget);
}

// Steps 9 to 16: the tests of both trees; the result (-1: reported and
// ended). A cancel between two tests ends the check there.
int GraftCheckTrees(int* timeResult, int* stop, char** serverName, publishMsg& channel) {
  // From here each test runs only while st is 0 and no cancel has arrived. A failure or a cancel
  // therefore falls through the remaining tests to the end, where it is turned into one result.
  int st = FindAcceptableTargetServerVersion(&channel, 0, serverName);
  int compatibility = 0;
  if (st == 0 && AbortOperation() == 0) st = GraftCheckVersions(&channel, &compatibility);
  int key = 0;
  if (st == 0 && AbortOperation() == 0) {
    st = ServersAreCloseInTime(&channel, &key, timeResult, 1, TargetTreeContext);
    // Cancelled while it asked for the time, the test reports nothing.
    if (st == -1 && *timeResult == 0 && AbortOperation() != 0) return GraftCancelled(channel);
    // -1 here comes from the time test itself, not from a cancel, and also tells the caller to
    // stop.
    if (st == -1) *stop = 1;
  }
  if (st == 0 && AbortOperation() == 0 && (st = CheckForEncryptedReplication(&channel)) != 0) {
    LocalAlert(channel, kMsgGraftEncryptedReplication, false, nullptr);
    PublishFinal(channel, st);
    return -1;
  }
  // A clash of security containers has been reported and ended; any other
  // failure is reported at the end.
  if (st == 0 && AbortOperation() == 0 &&
      (st = CheckForSecurity(&channel)) == kGraftSecurityClash) {
    return -1;
  }
  if (st == 0 && AbortOperation() == 0) st = CheckRootSubordinateContainment(&channel);
  int differ = 0;
  // A non-zero st means the comparison could not be made; schemas that were compared and differ
  // are told by `differ`, tested next.
  if (st == 0 && AbortOperation() == 0 &&
      (st = CompareSchemas(&channel, &differ, 1, TargetTreeContext)) != 0) {
    FNWSDisplayErrorText(kMsgGraftSchemaCompareFailed, channel, nullptr);
    PublishFinal(channel, st);
    return -1;
  }
  if (differ != 0) {
    *stop = 1;
    return -1;
  }
  if (st == 0 && AbortOperation() == 0) {
    st = CheckForUniqueNamesOfTargetContainerSubordinates(&channel);
  }
  // Catches a cancel that made the tests above be skipped: without it, st would still be 0 and the
  // check would count as passed.
  if (st == 0 && AbortOperation() != 0) return GraftCancelled(channel);
  if (st != 0) return st;
  FNWSDisplayErrorText(kMsgGraftCheckComplete, channel, nullptr);
  FNWSDisplayErrorText(kMsgGraftRepercussions, channel, nullptr);
  return 0;
}

// A refused input: its message; the worker reports the failure.
int GraftInputRefused(publishMsg& channel, unsigned message) {
  FNWSDisplayErrorText(message, channel, nullptr);
  return 1;
}

void DropOneLeadingDot(char* name) {
  // Moving strlen(name) bytes from the second character takes the terminator along: ".admin" has
  // 6, and "admin" with its terminator is 6. Just one dot goes, so "..a" becomes ".a", and an
  // empty name is left alone.
  if (name[0] == '.') std::memmove(name, name + 1, std::strlen(name));
}

}  // namespace

// The result is 0 or -1, since every other code is reported here and turned into -1. A server name
// chosen before a later test failed stays in *serverName, so the caller must free it after a
// failure too.
int GraftCheck(int* timeResult, int* passed, int* stop, unsigned, char** serverName,
               publishMsg* channel) {
  *timeResult = 0;
  *passed = 0;
  *stop = 0;
  *serverName = nullptr;
  FNWSDisplayErrorText(kMsgGraftCheckTitle, *channel, nullptr);
  // Marks the target as not logged in, so that a failure before its login gives the cleanup below
  // nothing to close there.
  TargetTreeContext = TKC_NO_CONTEXT;
  MergeThrottleStep = 0;
  int result = GraftCheckLogins(stop, *channel);
  if (result == 0) result = GraftCheckTrees(timeResult, stop, serverName, *channel);
  // Both contexts are left logged in for whatever follows the check.
  if (result == 0) {
    *passed = 1;
    return 0;
  }
  if (result != -1) {
    FNWSDisplayErrorText(kMsgGraftCheckFailed, *channel, nullptr);
    PublishFinal(*channel);
    result = -1;
  }
  // Each open context is logged out before it is freed, and then marked as none so that it cannot
  // be closed twice.
  for (int32_t* context : {&SourceTreeContext, &TargetTreeContext}) {
    if (*context == TKC_NO_CONTEXT) continue;
    LocalDCLogout(*context, GRF_TAG(kGraftCheckFile));
    LocalDCFreeContext(*context, GRF_TAG(kGraftCheckFile));
    *context = TKC_NO_CONTEXT;
  }
  return result;
}

int prepareForGraftTree(publishMsg* channel, char** serverName) {
  *serverName = nullptr;
  SetupRootID(channel);
  // The dots are dropped in the globals themselves, because GraftCheckLogins converts the user
  // name from there again.
  DropOneLeadingDot(TargetTreeUserDN);
  DropOneLeadingDot(TargetTreeGraftContainerName);
  uint16_t user[kNameBytes / 2] = {0};
  uint16_t tree[kTreeNameUnicodeBytes / 2] = {0};
  uint16_t container[kNameBytes / 2] = {0};
  int userSize = kNameBytes;
  int treeSize = kTreeNameUnicodeBytes;
  int containerSize = kNameBytes;
  // A conversion that fails gives -1, not the 1 of a refused input.
  if (utf8ToUnicodeTargetUserName(channel, TargetTreeUserDN, &userSize, user) != 0 ||
      utf8ToUnicodeTargetTreeName(channel, TargetTreeName, &treeSize, tree) != 0 ||
      utf8ToUnicodeTargetContainerName(channel, TargetTreeGraftContainerName, &containerSize,
                                       container) != 0) {
    return -1;
  }
  // Inputs are tested in their converted form, and the first one refused ends the request before
  // any login.
  if (tree[0] == 0) return GraftInputRefused(*channel, kMsgGraftTreeRequired);
  if (DSunicmp(tree, reinterpret_cast<const uint16_t*>(u"DNS")) == 0) {
    return GraftInputRefused(*channel, kMsgGraftTargetIsDNS);
  }
  if (user[0] == 0) return GraftInputRefused(*channel, kMsgGraftUserRequired);
  // A password of exactly kMaxPasswordChars bytes is still accepted.
  if (std::strlen(TargetTreeUserPW) > static_cast<size_t>(kMaxPasswordChars)) {
    xmitTool2(*channel, kMsgGraftPasswordTooLong, "d", kMaxPasswordChars);
    return 1;
  }
  if (container[0] == 0) return GraftInputRefused(*channel, kMsgGraftContainerRequired);
  FNWSDisplayErrorText(kMsgGraftPhases, *channel, nullptr);
  FNWSDisplayErrorText(kMsgCheckPhaseText, *channel, nullptr);
  FNWSDisplayErrorText(kMsgGraftPhaseText, *channel, nullptr);
  // These three details are needed for the call only; the caller of this function sees just the
  // result and the server name.
  int timeResult = 0;
  int passed = 0;
  int stop = 0;
  return GraftCheck(&timeResult, &passed, &stop, 0, serverName, channel);
}

}  // namespace graftkit
