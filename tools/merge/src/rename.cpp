/*
 * Renames the tree and tells its servers the new name. The run checks the name, the login and this
 * server's role, asks for confirmation, finds the servers and their addresses, opens connections,
 * records the new name as owed to each address found, and then renames locally in one transaction.
 * OperationCompleted, set once that transaction commits, divides the run: before it a cancel or
 * failure takes the debts back and nothing is renamed, after it the run goes on to tell the
 * servers and publishes its own end. A return of -1 means that the outcome has already been
 * reported.
 */
#include "rename.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "console.h"
#include "dirclient/treeops.h"
#include "discovery.h"
#include "globals.h"
#include "names.h"
#include "output.h"
#include "rename_checks.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treeconnect.h"
#include "treehelpers.h"
#include "tulvanemsg/tulvanemsg.h"

namespace graftkit {

namespace {

constexpr unsigned kRenameRunFile = 25;
constexpr unsigned kMsgRepercussions = 256;
constexpr unsigned kMsgSelectYes = 257;
constexpr unsigned kMsgRenameQuestion = 258;
constexpr unsigned kMsgNoAddresses = 259;
constexpr unsigned kMsgUnavailable = 262;
constexpr unsigned kMsgAnywayQuestion = 263;
constexpr unsigned kMsgConflict = 255;
constexpr unsigned kMsgDNS = 363;
constexpr unsigned kMsgRootCheckFailed = 413;
constexpr unsigned kMsgNoServers = 414;
constexpr unsigned kMsgRenameFailed = 416;
constexpr unsigned kMsgRenamed = 417;
constexpr unsigned kMsgChanging = 460;
constexpr unsigned kMsgProcessingServer = 466;
constexpr unsigned kMsgRenameCompleted = 467;
constexpr unsigned kMsgChecking = 734;
constexpr unsigned kMsgNotRenamed = 746;
constexpr unsigned kMsgNotYetTold = 768;
// The forms of the name change are tried from 2 down to 0, moving on only when the server answers
// that it does not know the form.
constexpr uint32_t kVersionReferral = 2;
constexpr uint32_t kVersionLocalName = 1;
constexpr uint32_t kVersionOldest = 0;
constexpr unsigned kRenameNameUnits = TKC_NAME_BYTES / 2;
constexpr size_t kLocalNameBytes = TKC_TREE_NAME_BYTES;
constexpr uint32_t kRequestHeadBytes = 12;

int ClientOf(const publishMsg& channel) { return static_cast<int>(channel.connID); }

// "The tree is not renamed." and one end.
int NotRenamed(publishMsg& channel) {
  LocalAlert(channel, kMsgNotRenamed, true, nullptr);
  return -1;
}

bool IsDNS(const char* name) {
  const char* dns = "DNS";
  // The fourth character compared is the terminator, so "dns" matches and "dnsx" does not. The
  // first mismatch ends the loop, so a shorter name such as "dn" is not read past its end.
  for (size_t i = 0; i < 4; ++i) {
    const unsigned char a = static_cast<unsigned char>(name[i]);
    if ((a >= 'a' && a <= 'z' ? a - 32 : a) != static_cast<unsigned char>(dns[i])) return false;
  }
  return true;
}

// The check of the client's login failed: why, and one end.
int LoginRefused(publishMsg& channel, int st) {
  // A cancel is tested first because it can be what made the login check fail; it is then reported
  // as a cancel and not as a login error.
  if (AbortOperation() != 0) return NotRenamed(channel);
  if (st == TKC_ERR_NO_ACCESS) {
    xmitTool2(channel, kMsgNoRights, "m", errToMsgID(st));
  } else if (st == TKC_ERR_FAILED_AUTHENTICATION) {
    FNWSDisplayErrorText(kMsgLoginFailedAgain, channel, nullptr);
  } else {
    xmitTool2(channel, kMsgLoginFailed, "d", st);
  }
  PublishFinal(channel, st);
  return -1;
}

// A progress reply on the rename's announcement: `text` at `current` of `total`.
void Progress(publishMsg& channel, tVBBuffer* text, uint32_t current, uint32_t total) {
  publishProgressBuffer(channel.progressName, ClientOf(channel), text, 0,
                        static_cast<int>(total), static_cast<int>(current), "Graftor", false);
}

// A server's full name (UTF-16), read under the shared lock.
void ServerName(publishMsg* channel, uint32_t id, uint16_t (&name)[kRenameNameUnits]) {
  // Without the lock the name is left as it was, so callers pass a zeroed array and take an empty
  // name as unknown.
  if (LocalBeginSharableLock(channel, GRF_TAG(kRenameRunFile)) != 0) return;
  GetNamesFromID(channel, id, sizeof name, name, 0, nullptr, false);
  LocalEndSharableLock(GRF_TAG(kRenameRunFile));
}

// The names of the servers without an address (their IDs at the back of
// `addresses`), separated by ", ".
std::u16string MissingNames(publishMsg& channel, char* const* addresses, uint32_t count,
                            uint32_t missing) {
  std::u16string list;
  // With count 5 and missing 2, entries 3 and 4 are read. They hold server IDs cast to pointers,
  // so they must be neither dereferenced nor freed.
  for (uint32_t i = count - missing; i < count; ++i) {
    uint16_t name[kRenameNameUnits] = {0};
    ServerName(&channel, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addresses[i])), name);
    if (!list.empty()) list += u", ";
    list += reinterpret_cast<const char16_t*>(name);
  }
  return list;
}

// The local rename in one transaction under the exclusive lock, then the
// agent's identity read again. 0, or the first failure.
int RenameLocally(publishMsg& channel, const uint16_t* name) {
  int st = LocalBeginExclusiveLock(&channel, GRF_TAG(kRenameRunFile));
  if (st != 0) return st;
  if ((st = LocalBeginNameBaseTransaction(GRF_TAG(kRenameRunFile))) == 0) {
    st = CIA->renameTree(GetRootID(), name, 1);
    // The last point at which a cancel still counts: it makes the result -1, and the transaction
    // is aborted below instead of committed.
    if (AbortOperation() != 0) st = -1;
    if (st != 0) {
      LocalAbortNameBaseTransaction(GRF_TAG(kRenameRunFile));
    } else if ((st = LocalEndNameBaseTransaction(GRF_TAG(kRenameRunFile))) == 0) {
      OperationCompleted = 1;
    }
  }
  LocalEndExclusiveLock(GRF_TAG(kRenameRunFile));
  // Runs after the exclusive lock is released and only for a committed rename. Its code replaces
  // st, so a nonzero result does not by itself mean that the tree kept its old name; callers must
  // look at OperationCompleted.
  if (OperationCompleted != 0) st = InCommittingSection([] { return CIA->renewIdentity(); });
  return st;
}

// Frees what discovery handed out: the referrals, their array, the ID list.
void FreeServers(uint32_t* ids, char** addresses, uint32_t found) {
  if (addresses != nullptr) {
    // Stops at found because entries after the found addresses can be server IDs and not
    // allocations.
    for (uint32_t i = 0; i < found; ++i) LocalDSUtilFree(addresses[i], GRF_TAG(kRenameRunFile));
    LocalFree(addresses, GRF_TAG(kRenameRunFile));
  }
  LocalDSUtilFree(ids, GRF_TAG(kRenameRunFile));
}

// Sends one form of verb 70 on the context.
int SendNameChange(int32_t context, uint32_t version, const char* referral, const char* localName,
                   std::string& buffer) {
  char* cursor = buffer.data();
  const char* limit = buffer.data() + buffer.size();
  int st = WPutInt32(&cursor, limit, version);
  // The second word is 2 with a referral and 0 with a name. The name's length below counts its
  // terminator.
  if (st == 0) st = WPutInt32(&cursor, limit, version == kVersionReferral ? 2 : 0);
  if (st == 0) {
    st = version == kVersionReferral
             ? WPutReferral(&cursor, limit, referral)
             : WPutData(&cursor, limit, static_cast<uint32_t>(std::strlen(localName) + 1),
                        localName);
  }
  if (st != 0) return st;
  return TKCRequest(context, TREE_VERB_TREE_NAME, static_cast<uint32_t>(cursor - buffer.data()),
                    buffer.data(), 0, nullptr, nullptr);
}

}  // namespace

// Changes nothing in the tree. The tests of the name itself come before those that need a login or
// other servers, and each failure is reported here or by the check that found it, so the caller
// simply stops on -1.
int prepareForRenameTree(const char* newName, int32_t* context, publishMsg* channel) {
  SetupRootID(channel);
  FNWSDisplayErrorText(kMsgChecking, *channel, nullptr);
  if (CmnRenameValidateInputParameters(newName, channel) != 0) return -1;
  if (IsDNS(newName)) {
    LocalAlert(*channel, kMsgDNS, true, nullptr);
    return -1;
  }
  if (int st = ValidateSourceTreeContext(channel, GetAgentTree(), context)) {
    return LoginRefused(*channel, st);
  }
  if (int st = CheckWeAreRootServer(channel)) {
    // A -1 from the check is taken as already reported; other codes get their message and final
    // reply here.
    if (st != -1) {
      if (AbortOperation() != 0) return NotRenamed(*channel);
      xmitTool2(*channel, kMsgRootCheckFailed, "d", st);
      PublishFinal(*channel, st);
    }
    return -1;
  }
  if (VerifyUniqueTreeName(channel, newName) != 0) {
    // A failed test has reported itself and asks the operation to stop.
    if (AbortOperation() == 0) FNWSDisplayErrorText(kMsgConflict, *channel, nullptr);
    PublishFinal(*channel);
    return -1;
  }
  if (AbortOperation() != 0) return NotRenamed(*channel);
  return 0;
}

int CmnDoRename(const char* newName, int32_t* context, publishMsg* channel) {
  // The flag is global and would still be set from an earlier rename, which would make a failure
  // in this run look committed.
  OperationCompleted = 0;
  if (prepareForRenameTree(newName, context, channel) != 0) return -1;
  uint16_t name[kTreeNameUnicodeBytes / 2] = {0};
  int size = kTreeNameUnicodeBytes;
  if (utf8ToUnicodeNewTreeName(channel, newName, &size, name) != 0) return -1;
  LocalAlert(*channel, kMsgRepercussions, false, nullptr);
  // Declining here costs nothing to undo, since no server list or connection exists yet.
  if (LocalConfirm(kMsgSelectYes, kMsgRenameQuestion, *channel) == 0) return NotRenamed(*channel);

  uint32_t* ids = nullptr;
  uint32_t count = 0;
  if (int st = FindAllServersInTheTree(channel, &ids, &count)) {
    // The list is released on failure too, as the search may have set it before failing.
    LocalDSUtilFree(ids, GRF_TAG(kRenameRunFile));
    if (AbortOperation() != 0) return NotRenamed(*channel);
    FNWSDisplayErrorText(kMsgNoServers, *channel, nullptr);
    PublishFinal(*channel, st);
    return -1;
  }
  uint32_t found = 0;
  uint32_t missing = 0;
  char** addresses = nullptr;
  int st = FindAddressForServers(channel, ids, count, &found, &addresses, &missing);
  // Going on in spite of missing addresses means that those servers are neither owed the name nor
  // told it in this run: the steps below are given only the found addresses.
  if (st == 0 && missing > 0 && AbortOperation() == 0) {
    const std::u16string list = MissingNames(*channel, addresses, count, missing);
    xmitTool2(*channel, kMsgNoAddresses, "U", list.c_str());
    if (LocalConfirm(kMsgUnavailable, kMsgAnywayQuestion, *channel) == 0) {
      FreeServers(ids, addresses, found);
      return NotRenamed(*channel);
    }
  }
  // Turning a cancel into -1 makes every following step that asks for st == 0 skip itself, so the
  // cleanup below serves this case as well.
  if (st == 0 && AbortOperation() != 0) st = -1;
  // Each server is reached, and this server known to it, before the tree
  // changes its name: a server of the old tree takes no identity of the new.
  std::vector<int32_t> contexts;
  if (st == 0) contexts = OpenAnnouncements(addresses, found);
  // The debts are recorded before the rename commits. In the other order, a stop between the two
  // would leave a renamed tree with no record of which servers still have to hear of it.
  if (st == 0) st = OweNewTreeName(name, addresses, found);
  // Kept apart because RenameLocally overwrites st, and the debts may be taken back only if this
  // run recorded them.
  const bool owed = st == 0;
  if (st == 0) st = RenameLocally(*channel, name);
  // Not renamed: only what this rename owed goes, an earlier one's stays.
  if (owed && OperationCompleted == 0) TakeBackNewTreeName(name, addresses, found);
  // Also reached when the rename committed but the identity renewal failed; the telling below
  // still takes place, as it depends on OperationCompleted and not on st.
  if (st != 0) TellError(*channel, st, kMsgRenameFailed, false);
  if (OperationCompleted != 0) {
    WriteTreeName();
    CmnTellServersNewTreeName(channel, ids, found, addresses, name, contexts.data());
  }
  CloseAnnouncements(contexts);
  FreeServers(ids, addresses, found);
  if (OperationCompleted != 0) {
    // The tree has its new name: the final code is 0, or the failed
    // identity renewal's.
    TellCancelTooLate(*channel);
    FNWSDisplayErrorText(kMsgRenamed, *channel, nullptr);
    PublishFinal(*channel, st);
    // Returned for a successful rename too, because the final reply has just been published and
    // the caller must not send another.
    return -1;
  }
  // Cancelled before the change: nothing was renamed.
  if (st == -1) return NotRenamed(*channel);
  // st is not 0 here, since a result of 0 from the local rename implies OperationCompleted. This
  // function therefore has no path that returns 0.
  return st;
}

int CmnTellServersNewTreeName(publishMsg* channel, const uint32_t* serverIDs,
                              uint32_t addressCount, char* const* addresses,
                              const uint16_t* newName, const int32_t* contexts) {
  tVBBuffer title{0, nullptr};
  if (formatMessageBufferWithID(channel->toolSession, &title, false, "", kMsgChanging) == 0) {
    Progress(*channel, &title, 0, addressCount);
  }
  uint32_t used = 0;
  std::u16string untold;
  // Past the point of no return a cancel no longer stops the loop (only the
  // module's end does): a server not told stays owed, and the rounds tell it.
  for (size_t i = 0; used < addressCount; ++i) {
    // serverIDs may contain zeros, while addresses and contexts are dense and follow used. With
    // IDs 7, 0, 9 and two addresses, 7 goes with address 0 and 9 with address 1. The loop ends on
    // used alone, so the list must hold at least addressCount nonzero IDs.
    if (serverIDs[i] == 0) continue;
    uint16_t name[kRenameNameUnits] = {0};
    ServerName(channel, serverIDs[i], name);
    bool told = false;
    // Once the abort flag is set no further server is contacted, but the loop still runs on so
    // that the remaining names reach the untold list.
    if (AbortOperation() == 0) {
      tVBBuffer text{0, nullptr};
      if (formatMessageBuffer(channel->toolSession, &text, false, "mmU", "%s[1]: %s[2] %U[3]",
                              kMsgChanging, kMsgProcessingServer, name) == 0) {
        Progress(*channel, &text, used, addressCount);
      }
      // An entry without a context makes the callee open a connection of its own, which gives a
      // server that could not be reached earlier a second try.
      told = TellServerNewTreeName(addresses[used], newName,
                                   contexts != nullptr ? contexts[used] : TKC_NO_CONTEXT) == 0;
    }
    if (told) {
      // Clears the debt for this address. It must follow a successful answer, or the server would
      // be struck off without knowing the new name.
      TreeServerToldTreeName(addresses[used]);
    } else if (name[0] != 0) {
      if (!untold.empty()) untold += u", ";
      untold += reinterpret_cast<const char16_t*>(name);
    }
    // Advances for untold servers as well, to keep the addresses and contexts in step with the
    // IDs.
    ++used;
  }
  if (used > 0) {
    tVBBuffer done{0, nullptr};
    if (formatMessageBuffer(channel->toolSession, &done, false, "mm", "%s[1]: %s[2]",
                            kMsgChanging, kMsgRenameCompleted) == 0) {
      Progress(*channel, &done, addressCount, addressCount);
    }
  }
  // The run is still a success: the administrator learns which servers
  // the rounds have yet to tell.
  if (!untold.empty()) xmitTool2(*channel, kMsgNotYetTold, "U", untold.c_str());
  return 0;
}

int TellServerNewTreeName(const char* referral, const uint16_t* newName, int32_t connected) {
  int32_t context = connected;
  int st = 0;
  // A context passed in stays the caller's: it is used as it is and not freed at the end. Only one
  // created here is connected, authenticated and released here.
  if (connected == TKC_NO_CONTEXT) {
    if ((st = LocalCreateAgentContext(&context, GRF_TAG(kRenameRunFile))) != 0) return st;
    // The server refuses the verb on a connection that is not authenticated.
    st = TKCConnectToReferral(context, 0, referral);
    if (st == 0) st = TKCAuthenticateConnection(context);
  }
  char* own = nullptr;
  if (st == 0) st = GetDSLocalReferral(&own);
  if (st == 0) {
    const size_t nameBytes = (DSunilen(newName) + 1) * sizeof(uint16_t);
    // Sized for the larger of the referral and the UTF-16 name, plus 12 bytes for what precedes
    // the payload, since the same buffer is written again for each form tried.
    std::string buffer(std::max<size_t>(SizeOfReferral(own), nameBytes) + kRequestHeadBytes, '\0');
    st = SendNameChange(context, kVersionReferral, own, nullptr, buffer);
    char local[kLocalNameBytes] = {0};
    // Only the unknown-form answer leads to an older form; success or another error is final. The
    // conversion's code lands in st, so a name that cannot be converted ends the attempt with that
    // error.
    if (st == TREE_ERR_BAD_API && (st = CUnicodeToLocal(0, newName, sizeof local, local)) == 0) {
      st = SendNameChange(context, kVersionLocalName, nullptr, local, buffer);
      if (st == TREE_ERR_BAD_API) {
        st = SendNameChange(context, kVersionOldest, nullptr, local, buffer);
      }
    }
  }
  RawFree(own);
  if (connected == TKC_NO_CONTEXT) LocalDCFreeContext(context, GRF_TAG(kRenameRunFile));
  return st;
}

std::vector<int32_t> OpenAnnouncements(char* const* addresses, uint32_t count) {
  // One slot per address, at the same index. A server that cannot be reached, or is left over
  // after a cancel, keeps TKC_NO_CONTEXT and does not fail the rename.
  std::vector<int32_t> contexts(count, TKC_NO_CONTEXT);
  for (uint32_t i = 0; i < count && AbortOperation() == 0; ++i) {
    int32_t context = TKC_NO_CONTEXT;
    if (LocalCreateAgentContext(&context, GRF_TAG(kRenameRunFile)) != 0) continue;
    if (TKCConnectToReferral(context, 0, addresses[i]) != 0 ||
        TKCAuthenticateConnection(context) != 0) {
      // Freed at once because the slot stays empty, and CloseAnnouncements frees only what the
      // slots hold.
      LocalDCFreeContext(context, GRF_TAG(kRenameRunFile));
      continue;
    }
    contexts[i] = context;
  }
  return contexts;
}

int OweNewTreeName(const uint16_t* newName, char* const* addresses, uint32_t count) {
  return TreeServerOweTreeName(newName, reinterpret_cast<const void* const*>(addresses), count);
}

int TakeBackNewTreeName(const uint16_t* newName, char* const* addresses, uint32_t count) {
  return TreeServerTakeBackTreeName(newName, reinterpret_cast<const void* const*>(addresses),
                                    count);
}

// The vector is not cleared, so it must be closed once and its contexts not used afterwards.
void CloseAnnouncements(const std::vector<int32_t>& contexts) {
  for (int32_t context : contexts) {
    if (context != TKC_NO_CONTEXT) LocalDCFreeContext(context, GRF_TAG(kRenameRunFile));
  }
}

}  // namespace graftkit

namespace graftkit {

// Gives other sources access to the file-local helper; addresses must still hold the IDs at its
// back, so call it before freeing them.
std::u16string NamesOfServersWithoutAddress(publishMsg& channel, char* const* addresses,
                                            uint32_t count, uint32_t missing) {
  return MissingNames(channel, addresses, count, missing);
}

// found must be the number of real addresses, without the missing ones, for the reason given in
// FreeServers.
void FreeServerAddresses(uint32_t* ids, char** addresses, uint32_t found) {
  FreeServers(ids, addresses, found);
}

}  // namespace graftkit
