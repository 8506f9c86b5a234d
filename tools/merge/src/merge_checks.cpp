/*
 * Compares the local clock with the target server's, and searches both trees for encrypted
 * replication settings and for security containers that cannot be joined. The two searches go
 * through the source context first and leave the target unread once the source gave a non-zero
 * result; their callbacks write into a variable of the caller. The clock check reports its own
 * failures and ends the exchange, unless the operation is being cancelled. The encryption check
 * only returns what it found, and the security check reports only when both trees hold a
 * container.
 */
#include "merge_checks.h"

#include <cstring>

#include "dscodes.h"
#include "globals.h"
#include "mergestate.h"
#include "output.h"
#include "resources.h"
#include "schema_compare.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"

namespace graftkit {

namespace {

constexpr int kTimeAttempts = 3;
constexpr uint32_t kWideLimit = 900;
constexpr uint32_t kSourceLeadLimit = 1;
constexpr uint32_t kTargetLeadLimit = 300;
constexpr uint32_t kTimeReplyBytes = 48;
constexpr unsigned kMsgNoTargetTime = 6;
constexpr unsigned kMsgSourceAhead = 10;
constexpr unsigned kMsgTargetAhead = 34;
constexpr unsigned kMsgCheckingTime = 338;
constexpr unsigned kMsgGettingTime = 339;
constexpr unsigned kMsgComparingTimes = 340;

// The server's time by the ping, else by the core time request; 0 when
// neither gave one.
int TargetTime(int32_t context, uint32_t* seconds) {
  *seconds = 0;
  // A ping that succeeds but leaves the time at 0 counts as no answer, so the older request is
  // tried then too. Any other error that comes with a non-zero time is returned as it is, and the
  // caller decides whether to repeat.
  int st = TKCPingEx(context, TKC_PING_TIME, sizeof *seconds, seconds);
  if (st == DS_ERR_INVALID || *seconds == 0) {
    const unsigned char request[3] = {0x00, 0x01, 0x01};
    unsigned char reply[kTimeReplyBytes] = {0};
    uint32_t length = 0;
    st = TKCYCPRequest(context, TREE_VERB_TIME, sizeof request, request, sizeof reply, &length,
                       reply);
    *seconds = 0;
    // A reply shorter than four bytes leaves the time at 0, which the caller takes as no time even
    // when the status is 0.
    if (st == 0 && length >= sizeof *seconds) std::memcpy(seconds, reply, sizeof *seconds);
  }
  return st;
}

}  // namespace

int ServersAreCloseInTime(publishMsg* channel, int* key, int* outOfSync, int wide,
                          int32_t targetContext) {
  *outOfSync = 0;
  UpdateThrottlePrompt(*channel, kMsgCheckingTime);
  UpdateThrottleAction(*channel, kMsgGettingTime, nullptr);
  uint32_t target = 0;
  int st = 0;
  // Up to three attempts. A time that arrives together with the transport-modified error is asked
  // for again; any other status with a time ends the loop at once, as does a cancel.
  for (int attempt = 1;; ++attempt) {
    st = TargetTime(targetContext, &target);
    if ((target != 0 && st != kDSErrTransportModified) || attempt >= kTimeAttempts ||
        AbortOperation() != 0) {
      break;
    }
  }
  if (st != 0 || target == 0) {
    // A cancel is not reported here; the phase ends the exchange for it.
    if (AbortOperation() == 0) {
      *key = LocalAlert(*channel, kMsgNoTargetTime, true, "m", errToMsgID(st));
    }
    return -1;
  }
  UpdateThrottleAction(*channel, kMsgComparingTimes, nullptr);
  const uint32_t local = TMTime();
  // The subtraction is unsigned, so each branch first makes sure which clock leads. With local
  // 1000 and target 998 the lead is 2, over the merge's limit of 1 but within the graft's 900.
  // With target 1300 the lead is exactly 300, which still passes.
  if (local >= target && local - target > (wide != 0 ? kWideLimit : kSourceLeadLimit)) {
    *outOfSync = 1;
    *key = LocalAlert(*channel, kMsgSourceAhead, false, "d", static_cast<int>(local - target));
  } else if (target > local && target - local > (wide != 0 ? kWideLimit : kTargetLeadLimit)) {
    *outOfSync = 1;
    *key = LocalAlert(*channel, kMsgTargetAhead, false, "d", static_cast<int>(target - local));
  }
  if (*outOfSync != 0) {
    // The alerts above do not carry the end of the exchange, so it is sent here, once for either
    // direction.
    PublishFinal(*channel);
    return -1;
  }
  UpdateThrottleCount(*channel, ++MergeThrottleStep, kMergeSteps);
  return 0;
}

namespace {

constexpr unsigned kChecksFile = 29;
constexpr unsigned kMsgCheckingEncryption = 764;
constexpr unsigned kMsgSecurityInformation = 134;
constexpr unsigned kMsgBothHoldSecurity = 402;
constexpr unsigned kMsgCannotMerge = 745;
constexpr uint32_t kEncSearchVersion = 2;
constexpr uint32_t kEncSearchScope = 6;  // the root and below
constexpr uint32_t kEncSearchInfo = 8192;
constexpr uint32_t kEncSearchValues = 1;
constexpr uint32_t kEncSearchBytes = 0xFFFF;
constexpr uint32_t kSecurityContextFlags = 132;
constexpr uint32_t kResolveRootMaster = 72;
constexpr uint32_t kSecurityListBytes = 8192;
constexpr char16_t kEncryptionAttribute[] = u"dsEncryptedReplicationConfig";
constexpr char16_t kPartitionClass[] = u"Partition";
constexpr char16_t kSecurityClass[] = u"VKT:Security";

const uint16_t* CheckText(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

// Every value's first word ORed into the status.
int enc_sync_status_callback(int32_t, const TKCSearchResult*, const TKCValueRecord* value,
                             void* user) {
  uint32_t word = 0;
  // A missing value or one shorter than the word adds nothing. Values 1 and 4 together give 5.
  if (value->value != nullptr && value->length >= sizeof word) {
    std::memcpy(&word, value->value, sizeof word);
  }
  *static_cast<unsigned*>(user) |= word;
  return 0;
}

// The encrypted replication flags of the tree's partition roots on the
// context; a search that finds nothing leaves them 0.
int AXDEncSyncStatus(int32_t context, unsigned* status) {
  *status = 0;
  const uint16_t* names[] = {CheckText(kEncryptionAttribute), nullptr};
  const TKCSearchAttributes attributes{0, 0, names, 0};
  const TKCSearchFilterItem partition{TKC_FILTER_CLASS, TKC_SYNTAX_STRING,
                                      CheckText(kPartitionClass)};
  const TKCSearchFilter filter{0, &partition};
  const TKCSearchRequest request{kEncSearchVersion, 0, kEncSearchScope, 0xFFFFFFFFu,
                                 kEncSearchInfo, kEncSearchValues, &attributes, &filter};
  int st = TKCSearchToCB(context, 0, &request, kEncSearchBytes, nullptr, enc_sync_status_callback,
                         nullptr, status);
  if (st == DS_ERR_NO_SUCH_ENTRY) st = 0;
  // Error codes and flags share the one return value, so a caller can tell only zero from non-zero
  // by it.
  return st != 0 ? st : static_cast<int>(*status);
}

// What the listing of one tree root found.
struct SecurityObject {
  int found = 0;
  uint16_t name[TKC_NAME_BYTES / 2] = {0};
};

int SecurityToCB(int32_t, const TKCListItem* item, void* user) {
  auto* object = static_cast<SecurityObject*>(user);
  object->found = 1;
  // The length must stay below the buffer's count of units to leave room for the terminator. A
  // name that is missing or too long stays empty, but the object still counts as found.
  if (item->name != nullptr && DSunilen(item->name) < TKC_NAME_BYTES / 2) {
    DSunicpy(object->name, item->name);
  }
  return 0;
}

// A "VKT:Security" container directly below the tree root, read on the
// root's master through a context of its own. Not found is not an error.
int FindTargetSecurityObject(int32_t context, const uint16_t* dottedTree, SecurityObject* object) {
  int32_t own = TKC_NO_CONTEXT;
  int st = LocalDCDuplicateContext(context, &own, GRF_TAG(kChecksFile));
  if (st != 0) return st;
  // Flags, resolution and authentication all change the context, which is why they are applied to
  // the duplicate and not to the tree's shared context. From here on each path reaches the free
  // below.
  st = TKCSetContextFlags(own, kSecurityContextFlags, 0);
  if (st == 0) st = TKCResolveName(own, kResolveRootMaster, dottedTree);
  if (st == 0) st = TKCAuthenticateConnection(own);
  if (st == 0) {
    st = TKCListToCB(own, CheckText(kSecurityClass), kSecurityListBytes, SecurityToCB, object);
  }
  LocalDCFreeContext(own, GRF_TAG(kChecksFile));
  return st == DS_ERR_NO_SUCH_ENTRY ? 0 : st;
}

}  // namespace

int CheckForEncryptedReplication(publishMsg* channel) {
  UpdateThrottlePrompt(*channel, kMsgCheckingEncryption);
  unsigned status = 0;
  int result = AXDEncSyncStatus(SourceTreeContext, &status);
  if (result == 0) result = AXDEncSyncStatus(TargetTreeContext, &status);
  return result;
}

int CheckForSecurity(publishMsg* channel) {
  SecurityObject source;
  SecurityObject target;
  int st = FindTargetSecurityObject(SourceTreeContext, FullDotSourceTreeName, &source);
  if (st == 0) st = FindTargetSecurityObject(TargetTreeContext, FullDotTargetTreeName, &target);
  // Tested before the status, so that an error during a cancel is returned as -1 and not passed to
  // the caller as a failure to report.
  if (AbortOperation() != 0) return -1;
  if (st != 0) return st;
  if (source.found == 0 || target.found == 0) return 0;
  UpdateThrottlePrompt(*channel, kMsgSecurityInformation);
  LocalAlert(*channel, kMsgBothHoldSecurity, false, "UU", source.name, target.name);
  LocalAlert(*channel, kMsgCannotMerge, true, nullptr);
  return 1;
}

}  // namespace graftkit
