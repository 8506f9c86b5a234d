/*
 * Connects contexts to the source and target trees, tests that the user may write there, and
 * checks that this server is the one the tree's root resolves to. Most functions are a chain on
 * st: each step runs only while it is 0, so the first error skips the rest and is what the caller
 * gets. ConnectToTargetTree keeps its context in the shared TargetTreeContext, which
 * UndoTargetReference later duplicates, so the connection has to come first. The source context
 * belongs to the caller instead. Local schema and entry names are read under the sharable lock,
 * which is released before any context is used.
 */
#include "treeconnect.h"

#include <cstdio>
#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"
#include "globals.h"
#include "names.h"
#include "output.h"
#include "resources.h"
#include "tree/codes.h"
#include "tree/conntbl.h"
#include "tree/names.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "treehelpers.h"

namespace graftkit {

namespace {

constexpr unsigned kConnectFile = 24;
constexpr int kRightsNickname = 8;  // the attribute whose write right the changes need
constexpr uint32_t kRightNeeded = TKC_RIGHT_WRITE;
constexpr uint32_t kValidateFlags = 133;
constexpr uint32_t kLocalLoginFlags = 5;
constexpr uint32_t kTargetFlags = 4;
constexpr uint32_t kRootServerFlags = 4;
constexpr uint32_t kResolveMaster = TKC_RESOLVE_MASTER;
constexpr uint32_t kResolveMasterWalk = 72;
constexpr int kFormTypedRelative = 3;
constexpr int kFormTypedFull = 2;
constexpr unsigned kConnectNameUnits = TKC_NAME_BYTES / 2;
constexpr unsigned kMsgNotRootServer = 70;
constexpr unsigned kMsgTargetKeepsReference = 766;
constexpr char16_t kUnknownName[] = u"Unknown Name";
// By tree: no such user, password refused, another failure.
constexpr unsigned kLoginFailureMessages[2][3] = {{85, 86, 87}, {88, 89, 90}};

// The name of the attribute the rights test asks for, from the local schema.
int RightsAttributeName(publishMsg* channel, uint16_t (&name)[kSchemaNameUnits]) {
  // The name is copied into the caller's array while the lock is held, so it can be used after the
  // release. The lock is given back whether or not the lookup worked; only a failure to get it
  // returns early.
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kConnectFile))) return st;
  SchemaH definition;
  int st = definition.useNN(kRightsNickname);
  if (st == 0) st = definition.getName(name, kSchemaNameUnits);
  LocalEndSharableLock(GRF_TAG(kConnectFile));
  return st;
}

int TestRights(int32_t context, const uint16_t* attribute) {
  uint32_t rights = 0;
  if (int st = TKCGetEffectivePrivileges(context, attribute, &rights)) return st;
  // Success of the query is not enough: without the write bit in the mask the result is
  // TKC_ERR_NO_ACCESS, which ends the caller's chain like any other error.
  return (rights & kRightNeeded) != 0 ? 0 : TKC_ERR_NO_ACCESS;
}

// A refused login of a name and password the request gave, on the
// server's error output as the HTTP stack logs a refused Basic login: the
// name as sent and the client's address, never the password; one refused
// unchecked (too many password checks wait, or the server stops) says so.
// Other failures (a server not reached) are no refusal.
void LogRefusedLogin(uint32_t connection, const char* user, int st) {
  if (st != TKC_ERR_FAILED_AUTHENTICATION && st != DS_ERR_NO_SUCH_ENTRY && st != DS_ERR_BUSY)
    return;
  char who[512];
  ConnTblDescribeLogin(static_cast<int32_t>(connection), user, who, sizeof who);
  std::fprintf(stderr, "graftkit: login refused%s for %s\n", st == DS_ERR_BUSY ? " (busy)" : "",
               who);
}

// Connects the context to this server through its own referral.
int ConnectHere(int32_t context) {
  char* referral = nullptr;
  int st = GetDSLocalReferral(&referral);
  if (st == 0) st = TKCConnectToReferral(context, 0, referral);
  // Reached on failure too, so the referral text is released whatever the connection gave.
  RawFree(referral);
  return st;
}

}  // namespace

void Dotted(const uint16_t* treeName, uint16_t (&out)[kDottedTreeUnits]) {
  size_t n = 0;
  out[n++] = u'.';
  // The bound keeps two units back for the closing dot and the terminator. Were the array 10
  // units, the loop would stop at n 8, the dot would go to index 8 and the zero to 9. A longer
  // name is cut; "ACME" becomes ".ACME.".
  for (size_t i = 0; treeName[i] != 0 && n + 2 < kDottedTreeUnits; ++i) out[n++] = treeName[i];
  out[n++] = u'.';
  out[n] = 0;
}

// No login happens here: the context comes from the caller, is only authenticated, and stays the
// caller's to free, also on failure. By then its flags, base and connection may already have been
// changed.
int ValidateSourceTreeContext(publishMsg* channel, const uint16_t* treeName, int32_t* context) {
  uint16_t attribute[kSchemaNameUnits] = {0};
  int st = RightsAttributeName(channel, attribute);
  uint16_t base[kDottedTreeUnits];
  Dotted(treeName, base);
  if (st == 0) st = TKCSetContextFlags(*context, 0, 0);
  if (st == 0) st = TKCSetContextFlags(*context, kValidateFlags, 0);
  if (st == 0) st = ConnectHere(*context);
  if (st == 0) st = TKCSetContextBaseDN(*context, base, DotDelims);
  if (st == 0) st = TKCResolveName(*context, kResolveMaster, base);
  if (st == 0) st = TKCAuthenticateConnection(*context);
  if (st == 0) st = TestRights(*context, attribute);
  return st;
}

// Works on a context of its own and hands it out only when every step has succeeded; until then
// the caller sees TKC_NO_CONTEXT and has nothing to free. A name that cannot be converted gives -1
// before any context exists.
int ConnectToLocalTree(publishMsg* channel, const uint16_t* treeName, int32_t* context,
                       const char* user, const char* password) {
  *context = TKC_NO_CONTEXT;
  uint16_t name[kConnectNameUnits] = {0};
  int size = kNameBytes;
  if (utf8ToUnicodeSourceUserName(channel, user, &size, name) != 0) return -1;
  int32_t login = TKC_NO_CONTEXT;
  int st = LocalDCCreateContext(ToolModule(), &login, GRF_TAG(kConnectFile));
  if (st != 0) return st;
  uint16_t attribute[kSchemaNameUnits] = {0};
  uint16_t base[kDottedTreeUnits];
  Dotted(treeName, base);
  // Kept apart from st because a step after the login can still fail, and the clean-up must then
  // log out as well as free.
  bool loggedIn = false;
  st = RightsAttributeName(channel, attribute);
  if (st == 0) st = TKCSetContextFlags(login, kLocalLoginFlags, 0);
  if (st == 0) st = ConnectHere(login);
  if (st == 0) st = TKCSetContextBaseDN(login, base, DotDelims);
  if (st == 0) {
    // The name and password the request gave are a login like any other:
    // refused, it is logged (the password checked in the process's one gate).
    st = TKCResolveName(login, TKC_RESOLVE_LOGIN, name);
    // The inner assignment keeps the login's code in st while loggedIn becomes true only for 0. A
    // failed resolve reaches the log call below too, since an unknown user can already show there.
    if (st == 0) loggedIn = (st = LocalDCLogin(login, password, GRF_TAG(kConnectFile))) == 0;
    if (st != 0) LogRefusedLogin(channel->connID, user, st);
  }
  // Second resolve, from the user's name to the tree's own, so that the steps after it work on the
  // tree name and not on the user.
  if (st == 0) st = TKCResolveName(login, kResolveMaster, base);
  if (st == 0) st = TKCAuthenticateConnection(login);
  if (st == 0) st = TestRights(login, attribute);
  if (st == 0) {
    *context = login;
    // The context goes to the caller still logged in, so the logout and the free become the
    // caller's task.
    return 0;
  }
  if (loggedIn) LocalDCLogout(login, GRF_TAG(kConnectFile));
  LocalDCFreeContext(login, GRF_TAG(kConnectFile));
  return st;
}

// Logs in to the target tree on the shared context, creating it only when there is none, so a
// repeated call uses the same one. A later failure does not free it here: it stays in
// TargetTreeContext.
int ConnectToTargetTree(publishMsg* channel) {
  uint16_t user[kConnectNameUnits] = {0};
  int size = kNameBytes;
  if (utf8ToUnicodeTargetUserName(channel, TargetTreeUserDN, &size, user) != 0) return -1;
  int st = 0;
  if (TargetTreeContext == TKC_NO_CONTEXT) {
    st = LocalDCCreateContext(ToolModule(), &TargetTreeContext, GRF_TAG(kConnectFile));
    // Puts the marker back after a failed creation, so that the next call tries to create the
    // context again.
    if (st != 0) TargetTreeContext = TKC_NO_CONTEXT;
  }
  // The target tree is found through the local server's view of the network.
  if (st == 0) st = TKCSetContextFlags(TargetTreeContext, kTargetFlags, 0);
  if (st == 0) st = TKCSetContextBaseDN(TargetTreeContext, FullDotTargetTreeName, DotDelims);
  if (st == 0) st = ConnectHere(TargetTreeContext);
  if (st == 0) {
    st = TKCResolveName(TargetTreeContext, kResolveMaster, user);
    if (st == 0) st = LocalDCLogin(TargetTreeContext, TargetTreeUserPW, GRF_TAG(kConnectFile));
    if (st != 0) LogRefusedLogin(channel->connID, TargetTreeUserDN, st);
  }
  if (st == 0) st = TKCResolveName(TargetTreeContext, kResolveMaster, FullDotTargetTreeName);
  // Taken right after the resolve to the tree name, while the context stands on that entry. It is
  // stored before the rights test, so it can be set even when the function then fails.
  if (st == 0) st = TKCContextEntryID(TargetTreeContext, &TargetServerRootID);
  uint16_t attribute[kSchemaNameUnits] = {0};
  if (st == 0) st = RightsAttributeName(channel, attribute);
  if (st == 0) st = TKCAuthenticateConnection(TargetTreeContext);
  if (st == 0) st = TestRights(TargetTreeContext, attribute);
  return st;
}

// Aborts the partition operation at partitionRoot through a duplicate, so that setting the entry
// ID does not move TargetTreeContext itself. The duplicate is freed whatever the abort returned.
int UndoTargetReference(uint32_t partitionRoot) {
  int32_t context = TKC_NO_CONTEXT;
  int st = LocalDCDuplicateContext(TargetTreeContext, &context, GRF_TAG(kConnectFile));
  if (st != 0) return st;
  st = TKCSetContextEntryID(context, partitionRoot);
  if (st == 0) st = TKCAbortPartitionOperation(context, TKC_ABORT_TREE_OPERATION);
  LocalDCFreeContext(context, GRF_TAG(kConnectFile));
  return st;
}

// Same result as UndoTargetReference, with a message carrying the code when the undo failed.
int TakeBackTargetReference(publishMsg& channel, uint32_t partitionRoot) {
  const int st = UndoTargetReference(partitionRoot);
  if (st != 0) xmitTool2(channel, kMsgTargetKeepsReference, "d", st);
  return st;
}

// Returns 0 when the server found by resolving the root's name is this one, and -1 after an alert
// when it is another. A cancel also gives -1, without the alert.
int CheckWeAreRootServer(publishMsg* channel) {
  uint16_t self[kConnectNameUnits] = {0};
  uint16_t root[kConnectNameUnits] = {0};
  int st = LocalBeginSharableLock(channel, GRF_TAG(kConnectFile));
  if (st != 0) return st;
  st = CIA->entryName(kFormTypedRelative, GetServerID(), sizeof self, self, 0);
  if (st == 0) st = CIA->entryName(kFormTypedFull, GetRootID(), sizeof root, root, 0);
  LocalEndSharableLock(GRF_TAG(kConnectFile));
  // Tested only after the lock is released, so a cancel cannot leave it held; it also takes
  // precedence over an error from the name reads.
  if (AbortOperation() != 0) return -1;
  if (st != 0) return st;
  int32_t context = TKC_NO_CONTEXT;
  if ((st = LocalDCCreateContext(ToolModule(), &context, GRF_TAG(kConnectFile))) != 0) return st;
  uint16_t master[kConnectNameUnits] = {0};
  st = TKCSetContextFlags(context, kRootServerFlags, 0);
  if (st == 0) st = TKCSetContextBaseDN(context, nullptr, DotDelims);
  if (st == 0) st = TKCConnectToReferral(context, 0, nullptr);
  if (st == 0) st = TKCResolveName(context, kResolveMasterWalk, root);
  if (st == 0) st = TKCGetServerName(context, master, sizeof master, nullptr, nullptr);
  // SameDN gives 0 for names that differ, so this branch is the case of another server.
  if (st == 0 && SameDN(DotDelims, master, self) == 0) {
    // Named from the root as base; a name that cannot be had is shown as unknown.
    if (TKCSetContextBaseDN(context, root, DotDelims) != 0 ||
        TKCGetServerName(context, master, sizeof master, nullptr, nullptr) != 0) {
      // The size includes the terminator, so whatever the failed call left in master is ended
      // properly for the alert.
      std::memcpy(master, kUnknownName, sizeof kUnknownName);
    }
    LocalAlert(*channel, kMsgNotRootServer, true, "U", master);
    st = -1;
  }
  LocalDCFreeContext(context, GRF_TAG(kConnectFile));
  return st;
}

// The tree picks the row and the code the column: a refused password on the target tree is row 1,
// column 1, message 89. Codes other than the two named, DS_ERR_BUSY among them, fall to the last
// column, 87 or 90.
unsigned LoginFailureMessage(LoginTree tree, int st) {
  const unsigned(&messages)[3] = kLoginFailureMessages[tree == LoginTree::kSource ? 0 : 1];
  return st == DS_ERR_NO_SUCH_ENTRY            ? messages[0]
         : st == TKC_ERR_FAILED_AUTHENTICATION ? messages[1]
                                               : messages[2];
}

}  // namespace graftkit
