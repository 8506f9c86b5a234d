/*
 * Checks whether the local tree can go below the chosen container of the target tree, without
 * changing either tree. The checks cover the local replica ring, both servers' versions, the
 * classes of the root's children, and the names and creation stamps already in the container.
 * Local entries are read under the agent's shared lock, which is released before a request goes to
 * the target server. Requests to the target share TargetTreeContext, and a name resolved on it
 * must be followed directly by the call that reads its result. MergeThrottleStep carries the
 * progress count from one check to the next.
 */
#include "graft_steps.h"

#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "agentstate.h"
#include "compatibility.h"
#include "dscodes.h"
#include "globals.h"
#include "mergestate.h"
#include "names.h"
#include "output.h"
#include "resources.h"
#include "schema_compare.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treehelpers.h"
#include "tulvanemsg/convert.h"
#include "tulvanemsg/tulvanemsg.h"

namespace graftkit {


namespace {

constexpr unsigned kGraftStepsFile = 43;
constexpr unsigned kMsgGraftDNS = 1;
constexpr unsigned kMsgClashingName = 5;
constexpr unsigned kMsgGraftTargetBusy = 23;
constexpr unsigned kMsgClashingStamp = 30;
constexpr unsigned kMsgCheckingContainerNames = 31;
constexpr unsigned kMsgOneServerOnly = 61;
constexpr unsigned kMsgGraftSourceTooOld = 79;
constexpr unsigned kMsgGraftTargetTooOld = 80;
constexpr unsigned kMsgNoSingleServerTest = 81;
constexpr unsigned kMsgNoRootTest = 330;
constexpr unsigned kMsgNotUnderDomain = 360;
constexpr unsigned kMsgGraftCheckingVersions = 377;

constexpr uint32_t kGraftLeastVersion = 500;
// This floor goes into the search for a target server, while GraftCheckVersions holds both pinged
// versions to the lower 500.
constexpr uint32_t kGraftLeastTargetVersion = 8500;
constexpr uint32_t kGraftVersionBytes = 1024;
constexpr uint32_t kChildListBytes = 8192;
// Both doubling loops stop here, at 1048576 bytes: the version request gets there from 1024 in ten
// doublings, the child list from 8192 in seven.
constexpr uint32_t kGraftMaxBytes = 1u << 20;
constexpr int kGraftVersionAttempts = 25;
constexpr uint32_t kGraftRetryTicks = 90;
constexpr uint32_t kChildListVersion = 2;
constexpr uint32_t kChildListTypeless = TREE_PROTO_TYPELESS;
constexpr uint32_t kChildListFields = TREE_INFO_CREATED | TREE_INFO_RELATIVE_NAME;
constexpr uint32_t kGraftServerNameBytes = 512;

// An agent call's answer: -1 while cancelling.
int GraftAgentResult(int st) { return AbortOperation() != 0 ? -1 : st; }

// The agent calls of the check, each between SetBusy and ClrBusy.
int MayBeContained(uint32_t classID, uint32_t parentClassID) {
  // Nothing returns between SetBusy and ClrBusy, so the busy mark is taken back on failure too.
  SetBusy();
  const int st = CIA->checkContainment(classID, parentClassID);
  ClrBusy();
  return GraftAgentResult(st);
}

int CompareAgentStamps(const TIMESTAMP* a, const TIMESTAMP* b) {
  SetBusy();
  const int st = CIA->compareTimeStamps(a, b);
  ClrBusy();
  // A cancel turns even an equal comparison into -1, so CompareWithRoot, which looks for 0,
  // reports no stamp clash while the operation is stopping.
  return GraftAgentResult(st);
}

// The verb 89 compatibility request, built into `buffer`; the shared lock
// is held only while this server's name and referral are read.
int BuildGraftVersionRequest(publishMsg* channel, uint32_t sourceVersion, char* buffer,
                             uint32_t size, uint32_t* length) {
  CompatibilityAsker self;
  int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftStepsFile));
  if (st != 0) return st;
  // The result is kept until the lock is ended, so a failed read releases it as well. put() then
  // builds the request from what was read, with no lock held.
  st = self.read();
  LocalEndSharableLock(GRF_TAG(kGraftStepsFile));
  if (st == 0) st = self.put(sourceVersion, buffer, size, length);
  return st;
}

// Sends the request, waiting while the target's root partition is busy; the
// reply goes to its own room, so that the request is sent again unchanged.
int SendGraftVersionRequest(const char* request, uint32_t length, char* reply, uint32_t size,
                            uint32_t* replyLength) {
  int st = 0;
  for (int attempt = 1;; ++attempt) {
    st = TKCRequest(TargetTreeContext, TREE_VERB_TREE_OPERATION, length, request, size, replyLength,
                    reply);
    // The last busy code goes back to the caller once the attempts are used up. With 25 attempts
    // there are at most 24 waits of 90 ticks, 2160 in all.
    if (!TargetPartitionBusy(st) || attempt >= kGraftVersionAttempts || AbortOperation() != 0) {
      return st;
    }
    LocalDelayMyself(kGraftRetryTicks, GRF_TAG(kGraftStepsFile));
  }
}

// The target server's answer to the compatibility request: 0 with its
// code, -1 once a refusal was reported and ended, or the request's error.
int AskGraftCompatibility(publishMsg* channel, uint32_t sourceVersion, int* compatibility) {
  for (uint32_t size = kGraftVersionBytes;; size *= 2) {
    char* buffer = nullptr;
    // One allocation serves both directions: at size 1024 it is 2048 bytes, the request in the
    // first half and the reply from offset 1024 on.
    int st = LocalAlloc(reinterpret_cast<void**>(&buffer), 2 * size, GRF_TAG(kGraftStepsFile));
    if (st != 0) return st;
    char* reply = buffer + size;
    uint32_t length = 0;
    st = BuildGraftVersionRequest(channel, sourceVersion, buffer, size, &length);
    uint32_t replyLength = 0;
    if (st == 0) st = SendGraftVersionRequest(buffer, length, reply, size, &replyLength);
    if (st == 0) st = ReadCompatibilityReply(reply, replyLength, compatibility);
    LocalFree(buffer, GRF_TAG(kGraftStepsFile));
    // The buffer is already freed here, so the next round allocates afresh and builds the request
    // again at twice the size. At the upper limit the code falls through and is returned.
    if (st == DS_ERR_BUFFER_TOO_SMALL && size < kGraftMaxBytes) continue;
    // These two codes count as the target's refusal and are reported here. After a cancel the same
    // -1 goes back without the alert.
    if (st == TKC_ERR_NO_ACCESS || st == kDSErrIncompatibleVersion) {
      if (AbortOperation() != 0) return -1;
      LocalAlert(*channel, kMsgGraftTargetBusy, true, "m", errToMsgID(st));
      return -1;
    }
    return st;
  }
}

// The child against the local root, read under the shared lock: 0, or the
// message of the clash (its name, else its creation stamp), or the error.
int CompareWithRoot(publishMsg* channel, const uint16_t* name, const WTimeStamp& stamp,
                    uint16_t* rootName, unsigned* clash) {
  *clash = 0;
  // The lock is taken for one child at a time, so it is never held across the alerts or the next
  // request.
  int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftStepsFile));
  if (st != 0) return st;
  NBEntryH root;
  st = root.use(GetRootID());
  if (st == 0) st = root.rdn(rootName, kRDNUnits);
  if (st == 0) {
    const TIMESTAMP created{stamp.seconds, stamp.replicaNumber, stamp.event};
    // SameRDN gives nonzero for equal names. The name is tested first, so a child that matches in
    // both name and stamp is reported as a name clash.
    if (SameRDN(DotDelims, name, rootName) != 0) {
      *clash = kMsgClashingName;
    } else if (CompareAgentStamps(&created, root.creationTime()) == 0) {
      *clash = kMsgClashingStamp;
    }
  }
  LocalEndSharableLock(GRF_TAG(kGraftStepsFile));
  return st;
}

// A child's relative name as a line of its own.
void ShowChildName(publishMsg& channel, const uint16_t* name) {
  tVBBuffer text{0, nullptr};
  // A name that cannot be formatted is just not shown; the check of that child goes on.
  if (formatMessageBuffer(channel.toolSession, &text, false, "U", "%U[1]", name) == 0) {
    publishMessageBuffer(channel.progressName, static_cast<int>(channel.connID), &text, kMessageTag,
                         false);
  }
}

// Each child of one portion of the listing against the local root: 0, -1
// when a clash was reported and ended, or an error.
int CheckChildrenPortion(publishMsg* channel, const char* buffer, uint32_t length,
                         uint32_t* handle) {
  const char* at = buffer;
  const char* end = buffer + length;
  uint32_t count = 0;
  // The handle reaches the caller before any child is checked, so after a clash or a malformed
  // child ListGraftContainer still knows which iteration to close.
  int st = WGetInt32(&at, end, handle);
  if (st == 0) st = WGetInt32(&at, end, &count);
  for (uint32_t i = 0; st == 0 && i < count && AbortOperation() == 0; ++i) {
    WTimeStamp stamp{};
    uint16_t name[kRDNUnits] = {0};
    // Names vary in length, so each child begins at the next four-byte boundary counted from the
    // start of the reply: after a name ending at offset 30, the next stamp is read at 32.
    st = WGetAlign32(&at, end, buffer);
    if (st == 0) st = WGetTimeStamp(&at, end, &stamp);
    if (st == 0) st = WGetString(&at, end, kRDNUnits, name);
    if (st != 0) break;
    ShowChildName(*channel, name);
    uint16_t rootName[kRDNUnits] = {0};
    unsigned clash = 0;
    if ((st = CompareWithRoot(channel, name, stamp, rootName, &clash)) != 0) break;
    if (clash == kMsgClashingName) {
      LocalAlert(*channel, kMsgClashingName, true, "U", name);
      return -1;
    }
    if (clash == kMsgClashingStamp) {
      LocalAlert(*channel, kMsgClashingStamp, true, "UU", rootName, name);
      return -1;
    }
  }
  // A portion passes only if its children account for the whole reply; bytes left over are judged
  // here.
  if (st == 0) st = DidNotProcessTheEntirePacket(at, end, buffer);
  return st;
}

// One listing of the container's children in `size` bytes a portion.
int ListGraftContainer(publishMsg* channel, uint32_t container, uint32_t size) {
  char* buffer = nullptr;
  int st = LocalAlloc(reinterpret_cast<void**>(&buffer), size, GRF_TAG(kGraftStepsFile));
  if (st != 0) return st;
  // The first request carries this value to start a listing. Each reply replaces it, and the same
  // value coming back means there are no more portions.
  uint32_t handle = TREE_NO_ITERATION;
  do {
    char request[64];
    char* at = request;
    const char* limit = request + sizeof request;
    const WTimeStamp none{0, 0, 0};
    const uint16_t empty[1] = {0};
    // The request is rebuilt each round because the handle changes. Its five numbers take 20 of
    // the 64 bytes and are put without a limit; the strings and the stamp after them are checked
    // against it.
    WNPutInt32(&at, kChildListVersion);
    WNPutInt32(&at, kChildListTypeless);
    WNPutInt32(&at, handle);
    WNPutInt32(&at, container);
    WNPutInt32(&at, kChildListFields);
    st = WPutString(&at, limit, empty);
    if (st == 0) st = WPutAlign32(&at, limit, request);
    if (st == 0) st = WPutString(&at, limit, empty);
    if (st == 0) st = WPutTimeStamp(&at, limit, &none);
    uint32_t length = 0;
    if (st == 0) {
      st = TKCRequest(TargetTreeContext, TREE_VERB_LIST, static_cast<uint32_t>(at - request),
                      request, size, &length, buffer);
    }
    if (st == 0) st = CheckChildrenPortion(channel, buffer, length, &handle);
  } while (st == 0 && handle != TREE_NO_ITERATION && AbortOperation() == 0);
  // A listing given up because its buffer was too small does not count, so the repeat with a
  // larger one does not advance the progress twice.
  if (st == 0) UpdateThrottleCount(*channel, ++MergeThrottleStep, kMergeSteps);
  // An iteration is still open here after an error, a clash or a cancel between portions, and the
  // server is told to drop it.
  if (handle != TREE_NO_ITERATION) TKCCloseIteration(TargetTreeContext, handle, TREE_VERB_LIST);
  LocalFree(buffer, GRF_TAG(kGraftStepsFile));
  return st;
}

}  // namespace

int CmnIsTreeGraftAllowed(publishMsg* channel) {
  // This refusal returns 1, unlike the -1 of a failed single-server check, and comes before any
  // lock is taken.
  if (DSunicmp(GetAgentTree(), reinterpret_cast<const uint16_t*>(u"DNS")) == 0) {
    FNWSDisplayErrorText(kMsgGraftDNS, *channel, nullptr);
    return 1;
  }
  const int st = CheckWeAreSingleServer(channel);
  if (st != 0) TellError(*channel, st, kMsgNoRootTest, false);
  return st;
}

int CheckWeAreSingleServer(publishMsg* channel) {
  int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftStepsFile));
  if (st != 0) return st;
  int count = 0;
  REPLICANODE* ring = nullptr;
  unsigned char* own = nullptr;
  st = LocalGetReplicaRing(GetRootID(), &count, &ring, &own, GetServerID(),
                           GRF_TAG(kGraftStepsFile));
  // The count alone would not do: the one replica must also be this server's own, and the depth
  // must be 0. The answer is settled before the ring is freed.
  const bool single = st == 0 && GetRootMostEntryDepth() == 0 && own != nullptr && count == 1;
  if (ring != nullptr) LocalFreeReplicaRing(ring, GRF_TAG(kGraftStepsFile));
  LocalEndSharableLock(GRF_TAG(kGraftStepsFile));
  // A ring that could not be read gives its own message and the read's code; a ring that was read
  // but does not qualify gives the alert and -1.
  if (st != 0) {
    FNWSDisplayErrorText(kMsgNoSingleServerTest, *channel, nullptr);
    return st;
  }
  if (single) return 0;
  LocalAlert(*channel, kMsgOneServerOnly, true, nullptr);
  return -1;
}

int FindAcceptableTargetServerVersion(publishMsg* channel, int, char** serverName) {
  *serverName = nullptr;
  uint16_t container[kNameBytes / 2] = {0};
  int size = kNameBytes;
  if (utf8ToUnicodeTargetContainerName(channel, TargetTreeGraftContainerName, &size, container) !=
      0) {
    return -1;
  }
  uint16_t name[DS_FULL_NAME_UNITS] = {0};
  const size_t units = DSunilen(container);
  // A missing leading dot is made up for: "a.b" is copied to position 1 behind the dot, while
  // ".a.b" is copied to position 0 over it.
  const size_t lead = container[0] == u'.' ? 0 : 1;
  // One unit stays free for the terminator, which the zeroed array supplies.
  if (units + lead >= DS_FULL_NAME_UNITS) return DS_ERR_BUFFER_TOO_SMALL;
  name[0] = u'.';
  std::memcpy(name + lead, container, units * sizeof(uint16_t));
  int st = EnsureFullDN(name, UnicodeTargetTreeName);
  // One constraint: a server of version 8500 or later.
  const uint32_t constraint[16] = {1, TKC_CONSTRAINT_VERSION, kGraftLeastTargetVersion};
  const TKCNameRecord record{1, DotDelims, name};
  // The server found is kept in the context, and TKCGetServerName below reads its name from there.
  if (st == 0) st = TKCResolveNameWithConstraint(TargetTreeContext, constraint, &record);
  if (st != 0) return st;
  uint16_t* wide = nullptr;
  uint32_t bytes = kGraftServerNameBytes;
  if ((st = LocalAlloc(reinterpret_cast<void**>(&wide), bytes, GRF_TAG(kGraftStepsFile))) != 0) {
    return st;
  }
  uint32_t needed = 0;
  st = TKCGetServerName(TargetTreeContext, wide, bytes, &needed, nullptr);
  // The name is asked for once more with the size the first call reported. The old buffer goes
  // first, so a failed second allocation can return at once with nothing to free.
  if (st == DS_ERR_BUFFER_TOO_SMALL && needed > bytes) {
    LocalFree(wide, GRF_TAG(kGraftStepsFile));
    bytes = needed;
    st = LocalAlloc(reinterpret_cast<void**>(&wide), bytes, GRF_TAG(kGraftStepsFile));
    if (st != 0) return st;
    st = TKCGetServerName(TargetTreeContext, wide, bytes, &needed, nullptr);
  }
  // UTF-8 takes at most three bytes a unit.
  int narrow = static_cast<int>(bytes / 2 * 3 + 1);
  if (st == 0) {
    st = LocalAlloc(reinterpret_cast<void**>(serverName), static_cast<size_t>(narrow),
                    GRF_TAG(kGraftStepsFile));
  }
  if (st == 0) st = unicodeToUtf8String(wide, &narrow, *serverName);
  LocalFree(wide, GRF_TAG(kGraftStepsFile));
  // On failure the caller gets a null pointer and nothing to free; on success it owns the name and
  // releases it with LocalFree.
  if (st != 0 && *serverName != nullptr) {
    LocalFree(*serverName, GRF_TAG(kGraftStepsFile));
    *serverName = nullptr;
  }
  return st;
}

// The compatibility code starts as a fatal error, so a return before the target has answered
// cannot be taken for a 0.
int GraftCheckVersions(publishMsg* channel, int* compatibility) {
  FNWSDisplayErrorText(kMsgGraftCheckingVersions, *channel, nullptr);
  *compatibility = kDSErrFatal;
  uint32_t source = 0;
  uint32_t target = 0;
  int st = TKCPing(SourceTreeContext, &source, nullptr, 0, 0, nullptr);
  if (st == 0) st = TKCPing(TargetTreeContext, &target, nullptr, 0, 0, nullptr);
  if (st != 0) return st;
  UpdateThrottleCount(*channel, ++MergeThrottleStep, kMergeSteps);
  // The source is judged first: with source 400 and target 300, the alert names the source and
  // shows 400 against 500.
  if (source < kGraftLeastVersion || target < kGraftLeastVersion) {
    LocalAlert(*channel,
               source < kGraftLeastVersion ? kMsgGraftSourceTooOld : kMsgGraftTargetTooOld, true,
               "dd", static_cast<int>(source < kGraftLeastVersion ? source : target),
               static_cast<int>(kGraftLeastVersion));
    return -1;
  }
  if ((st = AskGraftCompatibility(channel, source, compatibility)) != 0) return st;
  if (*compatibility == 0) return 0;
  ReportIncompatible(channel, target, source, *compatibility);
  return -1;
}

int CheckRootSubordinateContainment(publishMsg* channel) {
  int st = LocalBeginSharableLock(channel, GRF_TAG(kGraftStepsFile));
  if (st != 0) return st;
  const uint32_t domain = NNID(kDomainNickname);
  NBEntryH child;
  // Each child's class is tested against the domain class as its parent, not against the root's
  // present class. Running out of children ends the loop with DS_ERR_NO_SUCH_ENTRY, which becomes
  // 0 below, so a root without children passes.
  for (st = GetFirstPresentChild(GetRootID(), child); st == 0; st = GetNextPresentSibling(child)) {
    if ((st = MayBeContained(child.classID(), domain)) != 0) {
      // The lock is released before the message goes out, and this path must do it itself because
      // it returns from inside the loop.
      LocalEndSharableLock(GRF_TAG(kGraftStepsFile));
      xmitTool2(*channel, kMsgNotUnderDomain, "d", st);
      return st;
    }
  }
  LocalEndSharableLock(GRF_TAG(kGraftStepsFile));
  return st == DS_ERR_NO_SUCH_ENTRY ? 0 : st;
}

int CheckForUniqueNamesOfTargetContainerSubordinates(publishMsg* channel) {
  FNWSDisplayErrorText(kMsgCheckingContainerNames, *channel, nullptr);
  uint16_t name[kNameBytes / 2] = {0};
  int size = kNameBytes;
  if (utf8ToUnicodeTargetContainerName(channel, TargetTreeGraftContainerName, &size, name) != 0) {
    return -1;
  }
  uint32_t container = 0;
  int st = TKCResolveName(TargetTreeContext, 0, name);
  if (st == 0) st = TKCContextEntryID(TargetTreeContext, &container);
  // A reply larger than the room lists again from the first child.
  for (uint32_t bytes = kChildListBytes; st == 0; bytes *= 2) {
    st = ListGraftContainer(channel, container, bytes);
    // Clashes, other errors and success leave the loop at once with their result. Only a short
    // buffer below the limit resets it to go round again, and the names already shown are then
    // shown a second time.
    if (st != DS_ERR_BUFFER_TOO_SMALL || bytes >= kGraftMaxBytes) break;
    st = 0;
  }
  return st;
}

}  // namespace graftkit
