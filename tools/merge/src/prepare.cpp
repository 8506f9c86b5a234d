/*
 * Reshapes the local tree's partitions until the merge can take its root: other servers' root
 * replicas are removed, the root's children are split off, and this server gets the master of the
 * partition it lives in. MergePrep repeats these passes until a round changes nothing, then asks
 * the agent for its consent. The passes share SourceTreeContext, the step counter and
 * LocalServerIDRootMostPartition, which one pass sets for the next. Local data is read in short
 * shared lock sections and requests are sent outside them, since a busy partition can mean long
 * waits. A status of -1 ends the work without a further alert.
 */
#include "prepare.h"

#include <cstring>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "console.h"
#include "globals.h"
#include "mergestate.h"
#include "output.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "treehelpers.h"
#include "treelist.h"

namespace graftkit {

namespace {

constexpr unsigned kPrepFile = 41;
constexpr uint32_t kResolveMasterWalk = 72;
constexpr uint32_t kRootMasterFlags = 4;
// One limit for two uses: the version each ring server answers to a ping, and the agent's last
// check in MergePrep.
constexpr uint32_t kOldestVersion = 400;
constexpr unsigned kEntryIsPartitionRoot = 0x4;
constexpr unsigned kEntryIsAlias = 0x40;
// The order of these values matters: MakeLocalReplicaMaster takes any type above kReadOnly as one
// that needs a replica added before it can become the master.
constexpr uint32_t kMaster = 0;
constexpr uint32_t kSecondary = 1;
constexpr uint32_t kReadOnly = 2;
constexpr uint32_t kStateOn = 0;
constexpr int kFormUntyped = 4;
constexpr int kFormTypedFull = 2;
constexpr unsigned kWideBytes = 514;
// 514 bytes are 257 units: 256 characters and the closing zero.
constexpr unsigned kNameUnits = kWideBytes / 2;
constexpr int kServerNameBytes = 772;
constexpr int kLocalChildNameBytes = 771;
constexpr uint32_t kVerbAddReplica = 25;
constexpr uint32_t kVerbChangeReplicaType = 31;
constexpr size_t kReplicaRequestBytes = 536;
constexpr int kPartitionOperationCheck = 6;
constexpr uint32_t kShortWait = 18;  // ticks of 55 ms
// 50 ticks are 2750 ms, against 990 ms for the short wait.
constexpr uint32_t kLongWait = 50;
// A wait or retry gives up after 30 simulated minutes.
constexpr uint32_t kGiveUpTicks = 30u * 60u * 1000u / 55u;
constexpr uint32_t kPhaseEndPause = 2;
constexpr char16_t kUnknownName[] = u"Unknown Name";

// Each step that can wait has its own ServerDown number, so the alert tells which step was held
// up. RingServersAreStillUp formats it with one argument, the server's name.
enum : unsigned {
  kMsgServerNotResponding = 16,
  kMsgDeleteServerDown = 96,
  kMsgSplitServerDown = 126,
  kMsgSplitWaitServerDown = 127,
  kMsgRemoveServerDown = 128,
  kMsgRingWaitServerDown = 129,
  kMsgAddServerDown = 130,
  kMsgChangeTypeServerDown = 131,
  kMsgTurnOnServerDown = 132,
  kMsgRootBusy = 133,
  kMsgRemoveOld = 332,
  kMsgSplitting = 333,
  kMsgRemoving = 334,
  kMsgFindRootMost = 335,
  kMsgNoRootMost = 336,
  kMsgMakeLocal = 337,
  kMsgRootMostIs = 384,
  kMsgUnknownType = 385,
  kMsgSubref = 386,
  kMsgReadOnly = 387,
  kMsgSecondary = 388,
  kMsgMaster = 389,
  kMsgAuthenticateMaster = 390,
  kMsgAddReplica = 391,
  kMsgMakeMaster = 392,
  kMsgWaitOn = 393,
  kMsgMasterNotLocal = 394,
  kMsgPrepare = 395,
  kMsgAuthenticate = 396,
  kMsgPrepared = 397,
};

// Counts one finished step and shows it. The counter runs on across all passes; MergePrep sets it
// to 0 once, before the first step.
void PrepStep(publishMsg* channel) {
  UpdateThrottleCount(*channel, ++MergeThrottleStep, kPrepSteps);
}

// The waits of one retry or wait loop: each tests the abort flag and the
// ring's servers, then sleeps; past 30 simulated minutes the loop gives up.
class PrepWait {
 public:
  PrepWait(publishMsg* channel, uint32_t partitionRoot, unsigned message, uint32_t ticks)
      : channel_(channel), root_(partitionRoot), message_(message), ticks_(ticks) {}
  // Returns 0 to try again, -1 when cancelled or when the ring check fails, and DS_ERR_BUSY once
  // the time is used up. Only the sleeps are counted, not the time the ring check takes: the limit
  // is 32727 ticks, so with 18 ticks a round the loop gives up after 1819 sleeps.
  int operator()() {
    if (AbortOperation() != 0) return -1;
    if (RingServersAreStillUp(channel_, root_, message_) != 0) return -1;
    if (waited_ >= kGiveUpTicks) return DS_ERR_BUSY;
    LocalDelayMyself(ticks_, GRF_TAG(kPrepFile));
    waited_ += ticks_;
    // A cancel that came during the sleep is caught here, before the caller sends its request
    // again.
    return AbortOperation() != 0 ? -1 : 0;
  }

 private:
  publishMsg* channel_;
  uint32_t root_;
  unsigned message_;
  uint32_t ticks_;
  uint32_t waited_ = 0;
};

// The request again while it answers partition busy.
template <class Request>
int WhileBusy(Request request, PrepWait wait) {
  // The first request goes out without a wait, and any answer but busy, success included, is
  // returned as it is. The wait is held by value, so each request has its own time limit.
  int st;
  while ((st = request()) == DS_ERR_BUSY) {
    if (int waited = wait()) return waited;
  }
  return st;
}

// The ring of the partition rooted at `root`, read in a shared lock section
// of its own; the caller frees it.
int ReadRing(publishMsg* channel, uint32_t root, int* count, REPLICANODE** ring) {
  *count = 0;
  *ring = nullptr;
  // The outputs are cleared before the lock is tried, so a caller that frees the ring after a
  // failed lock passes null and not a stale pointer.
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kPrepFile))) return st;
  const int st = LocalGetReplicaRing(root, count, ring, nullptr, GetServerID(), GRF_TAG(kPrepFile));
  LocalEndSharableLock(GRF_TAG(kPrepFile));
  return st;
}

// A server's or entry's names in a shared lock section: UTF-16 (514 bytes)
// and UTF-8; a name that cannot be had is reported (-1).
int NamesOf(publishMsg* channel, uint32_t id, uint16_t* wide, char* local, int localSize) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kPrepFile))) return st;
  const int st = GetNamesFromID(channel, id, kWideBytes, wide, localSize, local, true);
  LocalEndSharableLock(GRF_TAG(kPrepFile));
  return st;
}

// Each server of the ring but this one, until cancelled: its names (an
// error stops), shown as the action, then `each` with its node and its
// UTF-16 name; the first failure stops.
template <class Each>
int ForOtherRingServers(publishMsg* channel, REPLICANODE* ring, Each each) {
  for (REPLICANODE* node = ring; node != nullptr; node = node->next) {
    if (AbortOperation() != 0) return -1;
    const uint32_t server = ReplicaServerID(node);
    // This server's own replica has to stay, so the callbacks that remove replicas never see it.
    if (server == GetServerID()) continue;
    uint16_t wide[kNameUnits] = {0};
    char local[kServerNameBytes] = {0};
    if (int st = NamesOf(channel, server, wide, local, sizeof local)) return st;
    UpdateThrottleAction(*channel, 0, local);
    if (int st = each(node, wide)) return st;
  }
  return 0;
}

// One name of an entry in a name form, in a shared lock section.
int EntryName(publishMsg* channel, uint32_t id, int form, uint16_t (&name)[kNameUnits]) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kPrepFile))) return st;
  int st = CIA->entryName(form, id, sizeof name, name, 0);
  LocalEndSharableLock(GRF_TAG(kPrepFile));
  // A cancel outranks the read's result, so even a name that was read well comes back as -1.
  if (AbortOperation() != 0) st = -1;
  return st;
}

// A name as a full one (the separator first), as the client resolves it.
void FullName(const uint16_t* name, uint16_t (&out)[kNameUnits + 1]) {
  // ".A.B" is copied as it is and "A.B" becomes ".A.B". The output has one unit more than a name
  // buffer, so 256 characters, the added separator and the zero just fit its 258 units.
  size_t n = 0;
  if (name[0] != u'.') out[n++] = u'.';
  for (size_t i = 0; name[i] != 0 && n + 1 < kNameUnits + 1; ++i) out[n++] = name[i];
  out[n] = 0;
}

// One read of a local entry in a shared lock section of its own; the
// entry's access error.
template <class Read>
int WithEntry(publishMsg* channel, uint32_t id, Read read) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kPrepFile))) return st;
  NBEntryH entry;
  const int st = entry.use(id);
  if (st == 0) read(entry);
  LocalEndSharableLock(GRF_TAG(kPrepFile));
  return st;
}

// `flags` is written only when the entry could be opened; on failure it keeps its old value.
int EntryFlags(publishMsg* channel, uint32_t id, unsigned* flags) {
  return WithEntry(channel, id, [&](NBEntryH& entry) { *flags = entry.flags(); });
}

// The local partition record whose root is the entry.
int PartitionOf(publishMsg* channel, uint32_t rootID, uint32_t* partition) {
  return WithEntry(channel, rootID, [&](NBEntryH& entry) { *partition = entry.partitionID(); });
}

// The head and referral of a partition's present Replica value: this
// server's (`server` its ID) or the master's (`server` 0).
int ReplicaOf(publishMsg* channel, uint32_t partition, uint32_t server, REPLICA* head,
              std::vector<unsigned char>* referral) {
  if (int st = LocalBeginSharableLock(channel, GRF_TAG(kPrepFile))) return st;
  NBValueH value;
  int st = server != 0 ? GetReplicaOfServerFromPartitionID(partition, server, &value)
                       : GetReplicaOfMasterFromPartitionID(partition, &value);
  if (st == 0) {
    const unsigned long size = value.size();
    const auto* data = static_cast<const unsigned char*>(value.data(size));
    // A value that cannot be read as a replica is refused before its referral is located, as that
    // position is taken from the same bytes.
    if (!ReadReplica(data, size, head)) {
      st = DS_ERR_BAD_ARGUMENT;
    } else if (referral != nullptr) {
      // The referral runs from its start to the end of the value. It is copied because the caller
      // connects with it after this lock section has ended.
      referral->assign(ReplicaReferral(data), data + size);
    }
  }
  LocalEndSharableLock(GRF_TAG(kPrepFile));
  return st;
}

// Builds the request both replica verbs share: the first 8 bytes stay zero, the partition root is
// at 8, the type at 12 and the server's name from 16, which leaves 520 bytes for it. Only the
// bytes up to the cursor are sent.
int ReplicaRequest(int32_t context, uint32_t verb, uint32_t partitionRootID, uint32_t serverID,
                   uint32_t type) {
  char request[kReplicaRequestBytes] = {0};
  PutReplicaWord(request + 8, partitionRootID);
  PutReplicaWord(request + 12, type);
  char* cursor = request + 16;
  int st = LocalBeginSharableLock(nullptr, GRF_TAG(kPrepFile));
  if (st != 0) return st;
  st = CIA->writePacketName(kFormUntyped, &cursor, request + sizeof request, serverID);
  LocalEndSharableLock(GRF_TAG(kPrepFile));
  // Tested after the lock is released and before anything is sent, so a cancelled operation makes
  // no further change to the ring.
  if (AbortOperation() != 0) return -1;
  if (st != 0) return st;
  return TKCRequest(context, verb, static_cast<uint32_t>(cursor - request), request, 0, nullptr,
                    nullptr);
}

}  // namespace

// The partition root's ID must be the one used by the server behind `context`, which is why
// MakeLocalReplicaMaster passes the master's remoteID and not the local ID.
int AddReplica(int32_t context, uint32_t partitionRootID, uint32_t serverID, uint32_t type) {
  return ReplicaRequest(context, kVerbAddReplica, partitionRootID, serverID, type);
}

int ChangeReplicaType(int32_t context, uint32_t partitionRootID, uint32_t serverID,
                      uint32_t type) {
  return ReplicaRequest(context, kVerbChangeReplicaType, partitionRootID, serverID, type);
}

// Returns 0 only when each server of the ring reports state 2. The search ends at the first one
// that does not, and only that one is named in the alert.
int RingServersAreStillUp(publishMsg* channel, uint32_t partitionRoot, unsigned messageID) {
  int count = 0;
  REPLICANODE* ring = nullptr;
  if (int st = ReadRing(channel, partitionRoot, &count, &ring)) {
    LocalFreeReplicaRing(ring, GRF_TAG(kPrepFile));
    return st;
  }
  uint32_t down = 0;
  for (REPLICANODE* node = ring; node != nullptr && AbortOperation() == 0; node = node->next) {
    // The state query's result is not tested; starting at 0 makes a server whose state was not
    // filled in count as down.
    uint32_t state = 0;
    LocalGetServerState(channel, ReplicaServerID(node), &state);
    if (state != 2) {
      down = ReplicaServerID(node);
      break;
    }
  }
  LocalFreeReplicaRing(ring, GRF_TAG(kPrepFile));
  // A cancel ends the loop early with `down` still 0, so 0 alone does not prove that the whole
  // ring was looked at.
  if (down == 0) return AbortOperation() != 0 ? -1 : 0;
  uint16_t name[kNameUnits] = {0};
  if (EntryName(channel, down, kFormUntyped, name) != 0) {
    std::memcpy(name, kUnknownName, sizeof kUnknownName);
  }
  if (AbortOperation() == 0) LocalAlert(*channel, messageID, false, "U", name);
  return -1;
}

// Pings each other server of the root's ring and removes the replicas of those below
// kOldestVersion. `changed` is only ever set to 1 here, as in the other passes; clearing it is
// MergePrep's part.
int RemoveNon410RootReplicas(publishMsg* channel, int* changed) {
  const uint32_t root = GetRootID();
  int count = 0;
  REPLICANODE* ring = nullptr;
  int st = ReadRing(channel, root, &count, &ring);
  if (st == 0) st = TKCResolveName(SourceTreeContext, kResolveMasterWalk, FullDotSourceTreeName);
  if (st == 0) UpdateThrottlePrompt(*channel, kMsgRemoveOld);
  if (st == 0) {
    st = ForOtherRingServers(channel, ring, [&](REPLICANODE* node, const uint16_t* wide) {
      int32_t peer = TKC_NO_CONTEXT;
      uint32_t version = 0;
      // The ping goes through a copy of the context, so SourceTreeContext stays at the root it was
      // resolved to, where the removals are sent.
      int rc = LocalDCDuplicateContext(SourceTreeContext, &peer, GRF_TAG(kPrepFile));
      if (rc == 0) rc = TKCConnectToReferral(peer, 0, ReplicaReferral(ReplicaValue(node)));
      if (rc == 0) rc = TKCPing(peer, &version, nullptr, 0, 0, nullptr);
      if (peer != TKC_NO_CONTEXT) LocalDCFreeContext(peer, GRF_TAG(kPrepFile));
      // A server that cannot be asked for its version stops the whole pass, since it cannot be
      // told whether its replica may stay.
      if (rc != 0) {
        if (AbortOperation() == 0) LocalAlert(*channel, kMsgServerNotResponding, false, "U", wide);
        return -1;
      }
      // 400 itself is new enough: a server answering 399 loses its replica, one answering 400
      // keeps it.
      if (version >= kOldestVersion) return 0;
      rc = WhileBusy([&] { return TKCRemoveReplica(SourceTreeContext, 0, wide); },
                     PrepWait(channel, root, kMsgDeleteServerDown, kShortWait));
      if (rc == 0) *changed = 1;
      return rc;
    });
  }
  if (st == 0) PrepStep(channel);
  LocalFreeReplicaRing(ring, GRF_TAG(kPrepFile));
  return st;
}

int SplitOffRootPartionContainers(publishMsg* channel, int* changed) {
  const uint32_t root = GetRootID();
  UpdateThrottlePrompt(*channel, kMsgSplitting);
  // The children are noted under the lock and each is split outside it.
  struct Child {
    uint32_t id;
    unsigned flags;
  };
  std::vector<Child> children;
  int st = LocalBeginSharableLock(channel, GRF_TAG(kPrepFile));
  if (st != 0) return st;
  {
    NBEntryH entry;
    // The walk has no other normal end than DS_ERR_NO_SUCH_ENTRY, so after the loop that code
    // means all children were noted, and any other is a failure.
    for (st = GetFirstPresentChild(root, entry); st == 0; st = GetNextPresentSibling(entry)) {
      children.push_back({entry.id(), entry.flags()});
    }
  }
  LocalEndSharableLock(GRF_TAG(kPrepFile));
  if (st != DS_ERR_NO_SUCH_ENTRY) return st;
  st = 0;
  for (const Child& child : children) {
    if (AbortOperation() != 0) return -1;
    // Children that are partition roots already need no split. This also lets MergePrep's rounds
    // come to an end: the next round finds those split now with the flag set.
    if ((child.flags & (kEntryIsPartitionRoot | kEntryIsAlias)) != 0) continue;
    uint16_t wide[kNameUnits] = {0};
    char local[kLocalChildNameBytes] = {0};
    if ((st = NamesOf(channel, child.id, wide, local, sizeof local)) != 0) return st;
    UpdateThrottleAction(*channel, 0, local);
    uint16_t full[kNameUnits + 1] = {0};
    FullName(wide, full);
    st = TKCResolveName(SourceTreeContext, kResolveMasterWalk, full);
    if (st == 0) st = TKCAuthenticateConnection(SourceTreeContext);
    if (st == 0) {
      st = WhileBusy([&] { return TKCSplitPartition(SourceTreeContext, child.id); },
                     PrepWait(channel, root, kMsgSplitServerDown, kShortWait));
    }
    // Children split before the failure stay split; a later run passes over them by their flag.
    if (st != 0) return st;
    *changed = 1;
  }
  // The split is done once the last child is a partition root here too.
  const uint32_t last = children.empty() ? 0 : children.back().id;
  const bool aliasLast = !children.empty() && (children.back().flags & kEntryIsAlias) != 0;
  if (last != 0 && !aliasLast) {
    PrepWait wait(channel, root, kMsgSplitWaitServerDown, kShortWait);
    unsigned flags = 0;
    // The flags are read afresh each round, because those noted in `children` date from before the
    // split.
    while ((st = EntryFlags(channel, last, &flags)) == 0 && (flags & kEntryIsPartitionRoot) == 0) {
      if ((st = wait()) != 0) return st;
    }
    if (st != 0) return st;
  }
  PrepStep(channel);
  return 0;
}

// Chooses by server and not by replica type: all but this server's replica go. It works on a
// context of its own, resolved to the root, and waits until the local ring shows the result.
int RemoveNonMasterRootReplicas(publishMsg* channel, int* changed) {
  const uint32_t root = GetRootID();
  uint16_t rootName[kNameUnits] = {0};
  int count = 0;
  REPLICANODE* ring = nullptr;
  int st = EntryName(channel, root, kFormTypedFull, rootName);
  if (st == 0) st = ReadRing(channel, root, &count, &ring);
  int32_t master = TKC_NO_CONTEXT;
  if (st == 0) st = LocalDCDuplicateContext(SourceTreeContext, &master, GRF_TAG(kPrepFile));
  if (st == 0) st = TKCSetContextFlags(master, kRootMasterFlags, 0);
  if (st == 0) st = TKCSetContextBaseDN(master, nullptr, DotDelims);
  if (st == 0) st = TKCResolveName(master, kResolveMasterWalk, rootName);
  uint16_t answering[kNameUnits] = {0};
  uint32_t rootOnMaster = 0;
  if (st == 0) st = TKCGetServerName(master, answering, sizeof answering, nullptr, nullptr);
  if (st == 0) st = TKCGetEntryInfo(master, TKC_INFO_ID, sizeof rootOnMaster, &rootOnMaster);
  if (st == 0) st = TKCAuthenticateConnection(master);
  if (st == 0) UpdateThrottlePrompt(*channel, kMsgRemoving);
  if (st == 0) {
    st = ForOtherRingServers(channel, ring, [&](REPLICANODE*, const uint16_t* wide) {
      // The removal is given the name without its leading separator: ".A.B" is sent as "A.B".
      const uint16_t* name = wide[0] == u'.' ? wide + 1 : wide;
      const int rc = WhileBusy([&] { return TKCRemoveReplica(master, 0, name); },
                               PrepWait(channel, root, kMsgRemoveServerDown, kLongWait));
      if (rc == 0) *changed = 1;
      return rc;
    });
  }
  LocalFreeReplicaRing(ring, GRF_TAG(kPrepFile));
  ring = nullptr;
  // The removals are done once this server's replica is the ring's only one.
  if (st == 0) {
    PrepWait wait(channel, root, kMsgRingWaitServerDown, kShortWait);
    while ((st = ReadRing(channel, root, &count, &ring)) == 0 && count != 1) {
      LocalFreeReplicaRing(ring, GRF_TAG(kPrepFile));
      // Set to null after the free, so that the free behind the loop does not release the same
      // ring twice when the wait ends the loop.
      ring = nullptr;
      if ((st = wait()) != 0) break;
    }
    LocalFreeReplicaRing(ring, GRF_TAG(kPrepFile));
  }
  if (st == 0) PrepStep(channel);
  if (master != TKC_NO_CONTEXT) LocalDCFreeContext(master, GRF_TAG(kPrepFile));
  return st;
}

// Climbs from this server's entry to the ancestor directly below the root. For a server S in B, in
// A, below the root, the walk goes S, B, A and finds A. It has to run after the split pass,
// because the entry found counts only if it is a partition root.
int FindLocalServerIDRootMostPartition(publishMsg* channel) {
  UpdateThrottlePrompt(*channel, kMsgFindRootMost);
  const uint32_t root = GetRootID();
  int st = LocalBeginSharableLock(channel, GRF_TAG(kPrepFile));
  if (st != 0) return st;
  uint32_t found = 0;
  unsigned flags = 0;
  {
    NBEntryH entry;
    uint32_t id = GetServerID();
    // Besides the root's child, a parent of 0 or an entry that is its own parent ends the climb,
    // so it cannot go round for ever.
    while ((st = entry.use(id)) == 0 && entry.parentID() != root && entry.parentID() != 0 &&
           entry.parentID() != id) {
      id = entry.parentID();
    }
    if (st == 0 && entry.parentID() == root) {
      found = entry.id();
      flags = entry.flags();
    }
  }
  LocalEndSharableLock(GRF_TAG(kPrepFile));
  if (st == 0 && found != 0 && (flags & kEntryPresent) != 0 &&
      (flags & kEntryIsPartitionRoot) != 0) {
    LocalServerIDRootMostPartition = found;
    PrepStep(channel);
    return 0;
  }
  TellError(*channel, st, kMsgNoRootMost, false);
  return -1;
}

namespace {

// Gets this server's replica of its root-most partition made the master,
// through a context on the master's server.
int MakeLocalReplicaMaster(publishMsg* channel, uint32_t partitionRoot, uint32_t partition,
                           uint32_t type, int* changed) {
  UpdateThrottleAction(*channel, kMsgAuthenticateMaster, nullptr);
  REPLICA head{};
  std::vector<unsigned char> referral;
  // Server 0 asks for the master's value; its head gives the master's server and the partition's
  // ID there, its referral the way to connect.
  int st = ReplicaOf(channel, partition, 0, &head, &referral);
  uint16_t masterName[kNameUnits] = {0};
  if (st == 0) st = EntryName(channel, head.serverID, kFormTypedFull, masterName);
  int32_t onMaster = TKC_NO_CONTEXT;
  if (st == 0) st = LocalDCDuplicateContext(SourceTreeContext, &onMaster, GRF_TAG(kPrepFile));
  if (st == 0) {
    st = InClientSection(
        [&] { return CIA->pointContextAtServer(onMaster, head.serverID, referral.data()); });
  }
  if (st == 0) st = TKCAuthenticateConnection(onMaster);
  if (st == 0) PrepStep(channel);
  const uint32_t self = GetServerID();
  // A server without a full replica, such as one with a subordinate reference, first gets a
  // secondary one; secondary and read-only replicas go straight to the change of type.
  if (st == 0 && type > kReadOnly) {
    UpdateThrottleAction(*channel, kMsgAddReplica, nullptr);
    st = WhileBusy([&] { return AddReplica(onMaster, head.remoteID, self, kSecondary); },
                   PrepWait(channel, partitionRoot, kMsgAddServerDown, kShortWait));
    if (st == 0) {
      *changed = 1;
      PrepStep(channel);
    }
  }
  if (st == 0) {
    UpdateThrottleAction(*channel, kMsgMakeMaster, nullptr);
    st = WhileBusy([&] { return ChangeReplicaType(onMaster, head.remoteID, self, kMaster); },
                   PrepWait(channel, partitionRoot, kMsgChangeTypeServerDown, kShortWait));
    if (st == 0) {
      *changed = 1;
      PrepStep(channel);
    }
  }
  if (onMaster != TKC_NO_CONTEXT) LocalDCFreeContext(onMaster, GRF_TAG(kPrepFile));
  return st;
}

unsigned TypeMessage(uint32_t type) {
  switch (type) {
    case kMaster: return kMsgMaster;
    case kSecondary: return kMsgSecondary;
    case kReadOnly: return kMsgReadOnly;
    case kReplicaSubordinateReference: return kMsgSubref;
    default: return kMsgUnknownType;
  }
}

}  // namespace

// Relies on LocalServerIDRootMostPartition from the pass before. Whether or not a change was
// needed, it returns 0 only after the local replica reads as a master in the on state.
int InsureMasterReplicaIsLocal(publishMsg* channel, int* changed) {
  UpdateThrottlePrompt(*channel, kMsgMakeLocal);
  const uint32_t partitionRoot = LocalServerIDRootMostPartition;
  uint16_t name[kNameUnits] = {0};
  uint32_t partition = 0;
  REPLICA own{};
  int st = EntryName(channel, partitionRoot, kFormUntyped, name);
  if (st == 0) {
    UpdateThrottleAction(*channel, kMsgRootMostIs, "U", name);
    PrepStep(channel);
    st = PartitionOf(channel, partitionRoot, &partition);
  }
  if (st == 0) st = ReplicaOf(channel, partition, GetServerID(), &own, nullptr);
  if (st == 0) {
    const uint32_t type = ReplicaTypeOf(own.typeWord);
    UpdateThrottleAction(*channel, TypeMessage(type), nullptr);
    PrepStep(channel);
    if (type == kMaster) {
      // Stands for the three steps MakeLocalReplicaMaster counts when it authenticates, adds and
      // changes, so the progress comes out the same.
      for (int i = 0; i < 3; ++i) PrepStep(channel);
    } else {
      st = MakeLocalReplicaMaster(channel, partitionRoot, partition, type, changed);
    }
  }
  if (st == 0) {
    UpdateThrottleAction(*channel, kMsgWaitOn, nullptr);
    PrepWait wait(channel, partitionRoot, kMsgTurnOnServerDown, kShortWait);
    // The master's answer does not yet show in the local replica, so it is read again until both
    // type and state are right. A replica that was already so passes at the first read.
    while ((st = ReplicaOf(channel, partition, GetServerID(), &own, nullptr)) == 0 &&
           (ReplicaTypeOf(own.typeWord) != kMaster || ReplicaStateOf(own.typeWord) != kStateOn)) {
      if ((st = wait()) != 0) break;
    }
    if (st == 0) PrepStep(channel);
  }
  // The failure is told here with its code and then turned into -1, which keeps MergePrep from
  // raising a second alert for it.
  if (st != 0) {
    TellError(*channel, st, kMsgMasterNotLocal, false);
    return -1;
  }
  return 0;
}

int MergePrep(publishMsg* channel) {
  FNWSDisplayErrorText(kMsgPrepare, *channel, nullptr);
  MergeThrottleStep = 0;
  UpdateThrottlePrompt(*channel, kMsgAuthenticate);
  char* referral = nullptr;
  int st = GetDSLocalReferral(&referral);
  if (st == 0) st = TKCConnectToReferral(SourceTreeContext, 0, referral);
  if (st == 0) st = TKCAuthenticateConnection(SourceTreeContext);
  if (st == 0) PrepStep(channel);
  // Starts at 1 so that the first round runs. A round that changed something is followed by
  // another, as the passes must all hold at once: the loop ends only when a whole round found
  // nothing to do.
  int changed = 1;
  while (st == 0 && changed != 0) {
    changed = 0;
    st = RemoveNon410RootReplicas(channel, &changed);
    if (st == 0) st = SplitOffRootPartionContainers(channel, &changed);
    if (st == 0) st = RemoveNonMasterRootReplicas(channel, &changed);
    if (st == 0) st = FindLocalServerIDRootMostPartition(channel);
    if (st == 0) st = InsureMasterReplicaIsLocal(channel, &changed);
  }
  uint32_t rootPartition = 0;
  if (st == 0) st = PartitionOf(channel, GetRootID(), &rootPartition);
  if (st == 0) {
    // The agent's word that the root partition may take the merge now.
    st = InClientSection([&] {
      return CIA->partitionOperation(kPartitionOperationCheck, rootPartition, -1,
                                     static_cast<int>(kOldestVersion));
    });
    UpdateThrottlePrompt(*channel, kMsgPrepared);
  }
  // -1 was dealt with further down, and a cancel needs no alert. For other codes the "m" argument
  // puts the text of the error's message number into the alert.
  if (st != 0 && st != -1 && AbortOperation() == 0) {
    LocalAlert(*channel, kMsgRootBusy, false, "m", errToMsgID(st));
  }
  MrgSleep(kPhaseEndPause);
  // Reached on success and failure alike, as nothing returns once the referral has been asked for.
  RawFree(referral);
  return st;
}

// The list lives only for this call; the caller gets its measures and the build's status. The
// width is the longest name plus 2, so 10 characters give 12.
int MergeBuildTreeList(publishMsg* channel, unsigned long* width, unsigned long* count) {
  TREELIST_CLS list;
  const int st = list.build(channel, TREELIST_CLS::kWithLocalTree);
  *width = list.maxNameLength() + 2;
  *count = list.count();
  return st;
}

}  // namespace graftkit
