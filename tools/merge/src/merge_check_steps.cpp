// The merge check phase's checks of versions, the source root's children,
// the names below both roots and the servers of both root partitions.
#include "merge_check_steps.h"

#include <cstring>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "compatibility.h"
#include "dscodes.h"
#include "globals.h"
#include "mergestate.h"
#include "output.h"
#include "protocol.h"
#include "resources.h"
#include "schema_compare.h"
#include "tree/cia.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treeconnect.h"
#include "treehelpers.h"
#include "tulvanemsg/tulvanemsg.h"

namespace graftkit {

namespace {

// Checks whether the local source tree may be merged into the target tree. Local facts are read
// from the agent under short shared lock sections, while facts of the target come from requests on
// TargetTreeContext or a duplicate of it, sent after the lock is released. A cancel is asked for
// after lock sections and requests and turns the result into -1, which also stands for a refusal
// already shown. CheckLeafObjectsInSourceRoot sets SourceHasNonPartitionContainersInRoot, which
// SourceRingServersAreOperating reads, so the leaf check has to run first. Where a reply does not
// fit, the read starts again with a buffer of twice the size.
constexpr unsigned kStepsFile = 42;

constexpr uint32_t kLeastVersion = 500;
constexpr uint32_t kIncompatibleFrom = 800;
constexpr uint32_t kIncompatibleTo = 8499;
constexpr uint32_t kLeastRingVersion = 400;
constexpr uint32_t kVerbList = 5;
constexpr uint32_t kVerbRead = 3;
constexpr uint32_t kFirstVersionBytes = 1024;
constexpr uint32_t kFirstListBytes = 8192;
constexpr unsigned long kFirstRingBytes = 4096;
constexpr int kBusyWaits = 24;
constexpr uint32_t kBusyWaitTicks = 90;
constexpr uint32_t kListProtocolFlags = 1;
constexpr uint32_t kListInfoFlags = 0x1040;  // creation stamp and relative name
constexpr uint32_t kRemoteNameUnits = 129;   // 258 bytes
constexpr uint32_t kReplicaPointerSyntax = 16;
constexpr uint32_t kInfoEntryID = 128;
constexpr unsigned kEntryRootsPartition = 0x4;
constexpr unsigned kEntryIsAliasEntry = 0x40;
constexpr unsigned kClassIsContainer = 0x4;
constexpr int kFormServerName = 4;
// TKC_NAME_BYTES counts bytes, the name arrays count UTF-16 units of two bytes each.
constexpr unsigned kStepNameUnits = TKC_NAME_BYTES / 2;
constexpr int kStepLocalNameBytes = 772;
constexpr int kTargetLocalNameBytes = 515;

enum : unsigned {
  kMsgDNSTree = 1,
  kMsgSourceRingError = 20,
  kMsgSourceServerDown = 21,
  kMsgOldSourceServer = 22,
  kMsgTargetBusy = 23,
  kMsgOneRootReplica = 69,
  kMsgTargetServerDown = 71,
  kMsgOldTargetServer = 72,
  kMsgLeafAtRoot = 73,
  kMsgSameName = 75,
  kMsgSameStamp = 78,
  kMsgOldSource = 79,
  kMsgOldTarget = 80,
  kMsgRootCheckError = 330,
  kMsgCheckingSourceRing = 341,
  kMsgCheckingTargetRing = 342,
  kMsgCheckingLeaves = 343,
  kMsgCheckingNames = 376,
  kMsgCheckingVersions = 377,
  kMsgShortBuffer = 470,
  kMsgLargerBuffer = 472,
  kMsgTargetRootReplicas = 755,
};

constexpr char16_t kReplicaAttributeName[] = u"Replica";
constexpr char16_t kDNSName[] = u"DNS";

bool Cancelled() { return AbortOperation() != 0; }

void CheckStep(publishMsg* channel) { UpdateThrottleCount(*channel, ++MergeThrottleStep, kMergeSteps); }

// A block of tracked memory given back when the holder goes.
class Block {
 public:
  ~Block() { LocalFree(data_, GRF_TAG(kStepsFile)); }
  int take(uint32_t size) {
    LocalFree(data_, GRF_TAG(kStepsFile));
    // Cleared before the allocation: if that fails, the destructor must not free the old block a
    // second time. The old contents are gone in either case.
    data_ = nullptr;
    void* block = nullptr;
    if (int st = LocalAlloc(&block, size, GRF_TAG(kStepsFile))) return st;
    data_ = static_cast<char*>(block);
    return 0;
  }
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
};

// An entry's name by the agent (slot 11) in a shared lock section of its
// own: UTF-16, and UTF-8 when `local` is given.
int AgentName(publishMsg* channel, uint32_t id, int form, uint16_t (&wide)[kStepNameUnits],
              char* local = nullptr, int localSize = 0) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kStepsFile))) return st;
  // The parameter is a reference to an array, so sizeof gives all its bytes; with a plain pointer
  // it would give only the pointer's size.
  int st = CIA->entryName(form, id, sizeof wide, wide, 0);
  LocalEndSharableLock(GRF_TAG(kStepsFile));
  if (Cancelled()) return -1;
  // The conversion works on the caller's copy of the name and so needs no lock. The length goes in
  // as the capacity of the UTF-8 buffer.
  if (st == 0 && local != nullptr) {
    int length = localSize;
    st = unicodeToUtf8String(wide, &length, local);
  }
  return st;
}

// The verb 89 compatibility request of this server, built under the shared
// lock.
int BuildCompatibilityRequest(publishMsg* channel, uint32_t sourceVersion, char* buffer,
                              uint32_t size, uint32_t* length) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kStepsFile))) return st;
  CompatibilityAsker self;
  int st = self.read();
  // An error of this call reaches CheckVersions as it is, so that DS_ERR_BUFFER_TOO_SMALL leads to
  // a larger buffer there, just as the same code from the server does.
  if (st == 0) st = self.put(sourceVersion, buffer, size, length);
  LocalEndSharableLock(GRF_TAG(kStepsFile));
  if (Cancelled()) return -1;
  return st;
}

// What a root child of the source tree has in common with a remote one.
enum class Clash { kNone, kName, kStamp };

// The source root's present children against one remote root child; the
// clashing child's relative name in `local`.
int FindClash(publishMsg* channel, const uint16_t* remoteName, const WTimeStamp& remoteStamp,
              Clash* clash, uint16_t (&local)[kStepNameUnits]) {
  *clash = Clash::kNone;
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kStepsFile))) return st;
  TIMESTAMP stamp{};
  stamp.seconds = remoteStamp.seconds;
  stamp.replicaNum = remoteStamp.replicaNumber;
  stamp.eventID = remoteStamp.event;
  NBEntryH child;
  int st = GetFirstPresentChild(GetRootID(), child);
  for (; st == 0 && *clash == Clash::kNone; st = GetNextPresentSibling(child)) {
    if ((st = child.rdn(local, kStepNameUnits)) != 0) break;
    // The name is compared before the stamp, so a child that has both in common with the remote
    // one is reported as a name clash.
    if (SameRDN(DotDelims, local, remoteName) != 0) {
      *clash = Clash::kName;
    } else if (CIA->compareTimeStamps(&stamp, child.creationTime()) == 0 && !Cancelled()) {
      *clash = Clash::kStamp;
    }
    // Leaving here skips the for statement's step, so no further sibling is read once a clash is
    // found, and `local` keeps the clashing name.
    if (*clash != Clash::kNone) break;
  }
  LocalEndSharableLock(GRF_TAG(kStepsFile));
  if (Cancelled()) return -1;
  // DS_ERR_NO_SUCH_ENTRY is the normal end of the walk, also for a root without children: the
  // result is 0 with Clash::kNone. A clash counts as 0 too, so the caller has to look at *clash.
  return *clash != Clash::kNone || st == DS_ERR_NO_SUCH_ENTRY ? 0 : st;
}

// One portion of the target root's children (verb 5) checked against the
// source root's; *iteration moves on.
int CheckNamesPortion(publishMsg* channel, char* buffer, uint32_t size, uint32_t* iteration) {
  // The request is built in the same buffer that takes the reply, so `size` bounds both. The
  // caller passes TREE_NO_ITERATION for the first portion and then the value the last reply left
  // in *iteration.
  char* cursor = buffer;
  const char* limit = buffer + size;
  const WTimeStamp zero{0, 0, 0};
  const uint16_t empty[1] = {0};
  int st = 0;
  // Five words of four bytes, so the strings start at offset 20. After a failed put the remaining
  // ones are skipped and st keeps the first error.
  for (uint32_t word : {2u, kListProtocolFlags, *iteration, TargetServerRootID, kListInfoFlags}) {
    if (st == 0) st = WPutInt32(&cursor, limit, word);
  }
  if (st == 0) st = WPutString(&cursor, limit, empty);
  if (st == 0) st = WPutAlign32(&cursor, limit, buffer);
  if (st == 0) st = WPutString(&cursor, limit, empty);
  if (st == 0) st = WPutTimeStamp(&cursor, limit, &zero);
  if (st != 0) return st;
  uint32_t replyLength = 0;
  st = TKCRequest(TargetTreeContext, kVerbList, static_cast<uint32_t>(cursor - buffer), buffer,
                  size, &replyLength, buffer);
  if (st != 0) return st;
  const char* in = buffer;
  // Parsing ends at the received length, not at `size`: behind it the buffer may still hold bytes
  // of the request.
  const char* end = buffer + replyLength;
  uint32_t count = 0;
  // The iteration is stored before any child is compared. A clash found below therefore leaves the
  // caller knowing whether an iteration is still open on the server and must be closed.
  if (WGetInt32(&in, end, iteration) != 0 || WGetInt32(&in, end, &count) != 0) {
    return DS_ERR_BAD_REPLY;
  }
  for (uint32_t i = 0; i < count && !Cancelled(); ++i) {
    WTimeStamp stamp{};
    uint16_t remote[kRemoteNameUnits] = {0};
    // The stamp comes before the name in each child's record. Alignment is counted from the start
    // of the buffer: after a name that ends at offset 46, the next stamp is read at 48.
    if (WGetAlign32(&in, end, buffer) != 0 || WGetTimeStamp(&in, end, &stamp) != 0 ||
        WGetString(&in, end, kRemoteNameUnits, remote) != 0) {
      return DS_ERR_BAD_REPLY;
    }
    Clash clash = Clash::kNone;
    uint16_t local[kStepNameUnits] = {0};
    // Each remote child is compared with all local ones in a lock section of its own. With 10
    // remote and 20 local children that is up to 200 comparisons, but the lock is free between two
    // remote children.
    if ((st = FindClash(channel, remote, stamp, &clash, local)) != 0) return st;
    if (clash == Clash::kName) {
      LocalAlert(*channel, kMsgSameName, true, "U", remote);
      return -1;
    }
    if (clash == Clash::kStamp) {
      LocalAlert(*channel, kMsgSameStamp, true, "UU", local, remote);
      return -1;
    }
  }
  // A cancel ends the loop with children unread, which the test for leftover bytes would otherwise
  // take for a malformed reply.
  if (Cancelled()) return -1;
  return DidNotProcessTheEntirePacket(in, end, buffer);
}

// The one Replica value of the target root, read at `at` (the reply's
// count of values behind it): its server answers at version 400 or later.
int CheckTargetReplica(publishMsg* channel, const char* base, const char* at, const char* end) {
  uint32_t length = 0;
  // The length comes from the server, so it is held against the bytes left before valueEnd is
  // formed from it. The fields of the value are then bounded by valueEnd, not by the end of the
  // reply.
  if (WGetAlign32(&at, end, base) != 0 || WGetInt32(&at, end, &length) != 0 ||
      length > static_cast<size_t>(end - at)) {
    return DS_ERR_BAD_REPLY;
  }
  const char* valueEnd = at + length;
  uint16_t wide[kStepNameUnits] = {0};
  char local[kTargetLocalNameBytes] = {0};
  uint32_t type = 0;
  uint32_t number = 0;
  const char* referral = nullptr;
  if (WGetString(&at, valueEnd, kStepNameUnits, wide) != 0 ||
      WGetAlign32(&at, valueEnd, base) != 0 || WGetInt32(&at, valueEnd, &type) != 0 ||
      WGetInt32(&at, valueEnd, &number) != 0 ||
      WGetReferral(&at, valueEnd, nullptr, &referral) != 0) {
    return DS_ERR_BAD_REPLY;
  }
  int localLength = sizeof local;
  // The UTF-8 name is only shown, so a failed conversion leaves it empty and the check goes on.
  if (unicodeToUtf8String(wide, &localLength, local) != 0) local[0] = '\0';
  UpdateThrottleAction(*channel, 0, local);
  // The replica's server is reached over a context of its own, so that TargetTreeContext stays
  // connected where it is.
  int32_t context = TKC_NO_CONTEXT;
  int st = LocalDCCreateContext(ToolModule(), &context, GRF_TAG(kStepsFile));
  uint32_t version = 0;
  if (st == 0) {
    uint16_t answered[kStepNameUnits] = {0};
    st = TKCConnectToReferral(context, 0, referral);
    if (st == 0) st = TKCGetServerName(context, answered, sizeof answered, nullptr, nullptr);
    if (st == 0) st = TKCPing(context, &version, nullptr, 0, 0, nullptr);
    LocalDCFreeContext(context, GRF_TAG(kStepsFile));
  }
  // Tested before st: a request that failed because of the cancel must not be shown as a server
  // that is down.
  if (Cancelled()) return -1;
  if (st != 0) {
    const char* why = ErrorString(channel->toolSession, st);
    LocalAlert(*channel, kMsgTargetServerDown, true, "Us", wide, why != nullptr ? why : "");
    return -1;
  }
  if (version < kLeastRingVersion) {
    LocalAlert(*channel, kMsgOldTargetServer, true, "sd", local, static_cast<int>(version));
    return -1;
  }
  return 0;
}

// The target root's Replica values read in a buffer of `size` bytes.
int ReadTargetRing(publishMsg* channel, unsigned long size) {
  Block buffer;
  if (int st = buffer.take(static_cast<uint32_t>(size))) return st;
  int32_t context = TKC_NO_CONTEXT;
  // A duplicate is used because its entry is set to the root below; TargetTreeContext keeps its
  // own position.
  int st = LocalDCDuplicateContext(TargetTreeContext, &context, GRF_TAG(kStepsFile));
  if (st != 0) return st;
  uint32_t root = 0;
  st = TKCGetEntryInfo(context, kInfoEntryID, sizeof root, &root);
  if (st == 0) st = TKCSetContextEntryID(context, root);
  uint32_t iteration = TREE_NO_ITERATION;
  unsigned long values = 0;
  while (st == 0 && !Cancelled()) {
    uint32_t syntax = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    char* first = nullptr;
    st = DCReadValues(context, &iteration, reinterpret_cast<const uint16_t*>(kReplicaAttributeName),
                      size, buffer.data(), &syntax, &count, &left, &first);
    // A root without the attribute is treated as a failure, like one with an unexpected syntax
    // below, and not as an empty ring.
    if (st == TKC_ERR_NO_SUCH_ATTRIBUTE) st = kDSErrSystemFailure;
    if (st != 0) break;
    if (syntax != kReplicaPointerSyntax) {
      st = kDSErrSystemFailure;
      break;
    }
    values += count;
    // The total runs over all portions, and the target root must have exactly one replica. A first
    // portion of 2 values is refused, and so is one of 0.
    if (values != 1) {
      LocalAlert(*channel, kMsgTargetRootReplicas, true, nullptr);
      st = -1;
      break;
    }
    st = CheckTargetReplica(channel, buffer.data(), first, first + left);
    if (iteration == TREE_NO_ITERATION) break;
  }
  // An early exit can leave the iteration open. It is closed through the context it was opened on,
  // so this has to come before the context is freed.
  if (iteration != TREE_NO_ITERATION) TKCCloseIteration(context, iteration, kVerbRead);
  LocalDCFreeContext(context, GRF_TAG(kStepsFile));
  if (Cancelled()) return -1;
  return st;
}

}  // namespace

int CheckVersions(publishMsg* channel, int* remoteResult) {
  *remoteResult = kDSErrFatal;
  UpdateThrottlePrompt(*channel, kMsgCheckingVersions);
  uint32_t source = 0;
  uint32_t target = 0;
  if (int st = TKCPing(SourceTreeContext, &source, nullptr, 0, 0, nullptr)) return st;
  if (int st = TKCPing(TargetTreeContext, &target, nullptr, 0, 0, nullptr)) return st;
  CheckStep(channel);
  if (Cancelled()) return -1;
  if (source < kLeastVersion) {
    LocalAlert(*channel, kMsgOldSource, true, "dd", static_cast<int>(source),
               static_cast<int>(kLeastVersion));
    return -1;
  }
  if (target < kLeastVersion) {
    LocalAlert(*channel, kMsgOldTarget, true, "dd", static_cast<int>(target),
               static_cast<int>(kLeastVersion));
    return -1;
  }
  // Both ends belong to the refused range: 799 and 8500 go on to the request, 800 and 8499 are
  // refused without one. *remoteResult then still holds kDSErrFatal.
  if (target >= kIncompatibleFrom && target <= kIncompatibleTo) {
    ReportIncompatible(channel, target, source, *remoteResult);
    return -1;
  }
  Block buffer;
  uint32_t size = kFirstVersionBytes;
  int waits = 0;
  int st = 0;
  uint32_t replyLength = 0;
  for (;;) {
    uint32_t length = 0;
    // The request is built anew in each round, because the reply is written over it in the same
    // buffer.
    if ((st = buffer.take(size)) != 0) return st;
    if ((st = BuildCompatibilityRequest(channel, source, buffer.data(), size, &length)) == 0) {
      st = TKCRequest(TargetTreeContext, TREE_VERB_TREE_OPERATION, length, buffer.data(), size,
                      &replyLength, buffer.data());
    }
    if (st == DS_ERR_BUFFER_TOO_SMALL) {
      size *= 2;
      continue;
    }
    // A busy partition is asked again after a pause, at most kBusyWaits times, which makes up to
    // 25 busy answers. Rounds spent on a larger buffer do not count as waits. When the waits are
    // used up, st keeps the busy code for the tests below.
    if (TargetPartitionBusy(st)) {
      if (waits == kBusyWaits || Cancelled()) break;
      LocalDelayMyself(kBusyWaitTicks, GRF_TAG(kStepsFile));
      ++waits;
      continue;
    }
    break;
  }
  if (Cancelled()) return -1;
  if (st == TKC_ERR_NO_ACCESS || st == kDSErrIncompatibleVersion) {
    LocalAlert(*channel, kMsgTargetBusy, true, "m", errToMsgID(st));
    return -1;
  }
  if (st != 0) return st;
  // Read into a local first, so that an unreadable reply leaves *remoteResult at kDSErrFatal and
  // is not mistaken for an answer.
  int result = 0;
  if (ReadCompatibilityReply(buffer.data(), replyLength, &result) != 0) return TREE_ERR_BAD_API;
  *remoteResult = result;
  if (*remoteResult != 0) {
    ReportIncompatible(channel, target, source, *remoteResult);
    return -1;
  }
  return 0;
}

// Walks the source root's children up to the first one that is neither a partition root nor a
// container. A leaf still gives the result 0, so the caller has to look at *hasLeaves; it starts
// at 1 and becomes 0 only when the walk has reached its end.
int CheckLeafObjectsInSourceRoot(publishMsg* channel, int* hasLeaves) {
  *hasLeaves = 1;
  SourceHasNonPartitionContainersInRoot = 0;
  UpdateThrottlePrompt(*channel, kMsgCheckingLeaves);
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kStepsFile))) return st;
  uint32_t stop = 0;
  NBEntryH child;
  int st = GetFirstPresentChild(GetRootID(), child);
  for (; st == 0; st = GetNextPresentSibling(child)) {
    const unsigned flags = child.flags();
    if ((flags & kEntryRootsPartition) != 0) continue;
    // An alias is not looked up by class: it stops the walk as a leaf does.
    if ((flags & kEntryIsAliasEntry) == 0) {
      SchemaH definition;
      if ((st = definition.use(child.classID())) != 0) break;
      if ((definition.flags() & kClassIsContainer) != 0) {
        // A container that is no partition root is allowed, but makes the versions of the source
        // ring's servers matter later.
        SourceHasNonPartitionContainersInRoot = 1;
        continue;
      }
    }
    // Only the ID is kept past the lock. AgentName takes the lock itself, so the name is read
    // after this section has ended.
    stop = child.id();
    break;
  }
  LocalEndSharableLock(GRF_TAG(kStepsFile));
  if (Cancelled()) return -1;
  CheckStep(channel);
  if (stop == 0) {
    // With no leaf found, only DS_ERR_NO_SUCH_ENTRY proves that every child was seen. Another
    // error goes back with *hasLeaves still 1.
    if (st != DS_ERR_NO_SUCH_ENTRY) return st;
    *hasLeaves = 0;
    return 0;
  }
  uint16_t name[kStepNameUnits] = {0};
  if ((st = AgentName(channel, stop, kFormServerName, name)) != 0) return st;
  LocalAlert(*channel, kMsgLeafAtRoot, true, "U", name);
  return 0;
}

int CheckForUniqueNamesOfRootSubordinates(publishMsg* channel) {
  UpdateThrottlePrompt(*channel, kMsgCheckingNames);
  uint32_t size = kFirstListBytes;
  for (;;) {
    Block buffer;
    int st = buffer.take(size);
    // A larger buffer starts the listing again at the first child, so names already compared are
    // compared once more. The iteration of the round before was closed on the server first.
    uint32_t iteration = TREE_NO_ITERATION;
    while (st == 0) {
      st = CheckNamesPortion(channel, buffer.data(), size, &iteration);
      if (iteration == TREE_NO_ITERATION || Cancelled()) break;
    }
    if (st != -1) CheckStep(channel);
    if (iteration != TREE_NO_ITERATION) TKCCloseIteration(TargetTreeContext, iteration, kVerbList);
    if (Cancelled()) return -1;
    if (st != DS_ERR_BUFFER_TOO_SMALL) return st;
    size *= 2;
  }
}

int SourceRingServersAreOperating(publishMsg* channel, int* allUp) {
  *allUp = 0;
  int count = 0;
  REPLICANODE* ring = nullptr;
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kStepsFile))) return st;
  // The ring comes back as a list that this method frees at its end, so the lock need not be held
  // while the servers are contacted.
  int st = LocalGetReplicaRing(GetRootID(), &count, &ring, nullptr, GetServerID(),
                               GRF_TAG(kStepsFile));
  LocalEndSharableLock(GRF_TAG(kStepsFile));
  if (st != 0) return st;
  UpdateThrottlePrompt(*channel, kMsgCheckingSourceRing);
  int32_t context = TKC_NO_CONTEXT;
  st = LocalDCCreateContext(ToolModule(), &context, GRF_TAG(kStepsFile));
  int counted = 0;
  for (REPLICANODE* node = ring; st == 0 && node != nullptr && !Cancelled(); node = node->next) {
    uint16_t wide[kStepNameUnits] = {0};
    char local[kStepLocalNameBytes] = {0};
    if (AgentName(channel, ReplicaServerID(node), kFormServerName, wide, local, sizeof local) !=
        0) {
      if (Cancelled()) break;
      LocalAlert(*channel, kMsgSourceRingError, true, nullptr);
      st = -1;
      break;
    }
    UpdateThrottleAction(*channel, 0, local);
    uint16_t answered[kStepNameUnits] = {0};
    uint32_t version = 0;
    // One context serves all servers of the ring in turn; each pass connects it to the next
    // replica's referral.
    int reached = TKCConnectToReferral(context, 0, ReplicaReferral(ReplicaValue(node)));
    if (reached == 0) {
      reached = TKCGetServerName(context, answered, sizeof answered, nullptr, nullptr);
    }
    if (reached == 0) reached = TKCPing(context, &version, nullptr, 0, 0, nullptr);
    if (Cancelled()) break;
    if (reached != 0) {
      LocalAlert(*channel, kMsgSourceServerDown, true, "U", wide);
      st = -1;
      break;
    }
    // An old server matters only if the root has containers that are no partitions. Even then it
    // is reported and left out of the count, and the walk goes on.
    if (SourceHasNonPartitionContainersInRoot != 0 && version < kLeastRingVersion) {
      LocalAlert(*channel, kMsgOldSourceServer, false, "Ud", wide, static_cast<int>(version));
    } else {
      ++counted;
    }
  }
  if (st == 0 && !Cancelled()) {
    *allUp = 1;
    // With such containers and ring versions 8500, 390 and 390, two servers are reported as old
    // and counted is 1, so this alert follows. *allUp stays 1, since every server answered.
    if (SourceHasNonPartitionContainersInRoot != 0 && counted == 1) {
      LocalAlert(*channel, kMsgOneRootReplica, false, nullptr);
    }
  }
  LocalFreeReplicaRing(ring, GRF_TAG(kStepsFile));
  if (st != -1 && !Cancelled()) CheckStep(channel);
  if (context != TKC_NO_CONTEXT) LocalDCFreeContext(context, GRF_TAG(kStepsFile));
  return Cancelled() ? -1 : st;
}

int TargetRingServersAreOperating(publishMsg* channel, int* allUp) {
  *allUp = 0;
  UpdateThrottlePrompt(*channel, kMsgCheckingTargetRing);
  unsigned long size = kFirstRingBytes;
  int st;
  // Each round reads the ring from its start, with 4096 bytes, then 8192, and so on. A server
  // already contacted may be contacted again.
  while ((st = ReadTargetRing(channel, size)) == DS_ERR_BUFFER_TOO_SMALL) {
    UpdateThrottleAction(*channel, kMsgShortBuffer, nullptr);
    size *= 2;
    UpdateThrottleAction(*channel, kMsgLargerBuffer, "d", static_cast<int>(size));
  }
  if (st == -1) return -1;
  CheckStep(channel);
  if (st == 0) *allUp = 1;
  return st;
}

int CmnIsTreeMergeAllowed(publishMsg* channel) {
  if (DSunicmp(GetAgentTree(), reinterpret_cast<const uint16_t*>(kDNSName)) == 0) {
    FNWSDisplayErrorText(kMsgDNSTree, *channel, nullptr);
    // The 1 keeps this refusal apart from the -1 that CheckWeAreRootServer may return.
    return 1;
  }
  const int st = CheckWeAreRootServer(channel);
  // A -1 goes back without a message from here; other errors are shown through TellError, whose
  // result becomes this method's own.
  if (st != 0 && st != -1) return TellError(*channel, st, kMsgRootCheckError, true);
  return st;
}

}  // namespace graftkit
