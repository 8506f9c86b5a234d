#include "partitionops.h"

#include <cstring>
#include <functional>
#include <vector>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/dib.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "localrepair.h"
#include "names.h"
#include "nicknames.h"
#include "rings.h"
#include "tool.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "worker.h"

namespace mendkit {

namespace {

// Context flags and base of the partition requests' contexts.
constexpr uint32_t kPartOpRequestContextFlags = 0x20186;
constexpr uint32_t kPartOpSearchContextFlags = 6;
constexpr uint16_t kPartOpEmptyName[] = {0};

// Verb 78's operations and verb 63's flag for every value.
constexpr uint32_t kPartOpSyncReceive = 1;
constexpr uint32_t kPartOpSyncSend = 2;
constexpr uint32_t kPartOpRepairEveryValue = 2;
// Resolve modes: a writable replica, the master.
constexpr uint32_t kPartOpResolveWrite = 4;
constexpr uint32_t kPartOpResolveMaster = 8;
constexpr uint32_t kPartOpResolveRead = 2;
// Replica types up to this one hold the partition whole (master, read/write, read-only).
constexpr uint32_t kPartOpHolderTypes = 2;
// The entry-information request of verb 2: flags and replica type.
constexpr uint32_t kPartOpInfoFlagsAndType = 0x404;
constexpr uint32_t kPartOpSearchBufferBytes = 4098;
constexpr uint32_t kPartOpRemoteNameBytes = 512;
constexpr int kPartOpClassFilter = 17;
constexpr int kPartOpClassNameSyntax = 20;

constexpr uint32_t kPartOpAdvAllValues = 0x1;
constexpr uint32_t kPartOpAdvDelSubRef = 0x40;

constexpr uint32_t kPartOpExternalPartition = 2;
constexpr uint32_t kPartOpBinderyPartition = 3;
constexpr unsigned kPartOpEntryIsPartitionRoot = 0x4;
constexpr unsigned kPartOpRecordPresentFlag = 0x1;
constexpr uint32_t kPartOpMaster = 0;
constexpr uint32_t kPartOpReadWrite = 1;
constexpr uint32_t kPartOpStateNew = 1;
constexpr uint32_t kPartOpStateSplit = 6;
constexpr uint32_t kPartOpTypeMask = 0xFFFF;
constexpr uint32_t kPartOpTypeByte = 0xFF;
// A ring value's server ID and type word.
constexpr unsigned long kPartOpReplicaHead = 8;
constexpr int kPartOpErrWrongReplica = -352;
constexpr int kPartOpNotSparse = 303;
// The directory's answer for a replica that cannot go: the master's.
constexpr int kPartOpErrCrucialReplica = -656;

enum : int {
  kPartMsgClosed = 1,
  kPartMsgOwnNotFound = 125,
  kPartMsgLeafMarked = 176,
  kPartMsgParentReading = 232,
  kPartMsgParentName = 233,
  kPartMsgParentReadable = 235,
  kPartMsgRingUnread = 231,
  kPartMsgScheduleFailed = 245,
  kPartMsgOperationFailed = 1421,
  kPartMsgEpochDeclared = 246,
  kPartMsgConverted = 250,
  kPartMsgNotSuccessful = 254,
  kPartMsgParentSubRef = 255,
  kPartMsgParentNoReplica = 256,
  kPartMsgLocalParentNew = 257,
  kPartMsgRemoveFromMaster = 258,
  kPartMsgRunAgain = 259,
  kPartMsgLocalParentReplica = 260,
  kPartMsgRootRemoved = 261,
  kPartMsgRingInconsistent = 262,
  kPartMsgNewSubRef = 263,
  kPartMsgWithoutDelSubRef = 264,
  kPartMsgPartnerAsked = 266,
  kPartMsgNotInRing = 267,
  kPartMsgSent = 298,
  kPartMsgHoldsMaster = 299,
  kPartMsgReceived = 300,
  kPartMsgDesignate = 301,
  kPartMsgSubRefNoMaster = 302,
  kPartMsgMoveReplicaFirst = 303,
  kPartMsgAlreadyMaster = 304,
  kPartMsgNowMaster = 305,
  kPartMsgUnknownServer = 306,
  kPartMsgDemoted = 307,
  kPartMsgNoOldMaster = 308,
  kPartMsgOldMasterKept = 309,
  kPartMsgHoldsMasterReplica = 310,
  kPartMsgNoName = 711,
  kPartMsgEpochOf = 1374,
  kPartMsgInvalidDTS = 1527,
  kPartMsgSubRefDestroyed = 1554,
  kPartMsgDestroyedWithSubRef = 1556,
};

// A directory-client context of the partition requests: the tool's own,
// toolbox flags, the empty base name.
int PartitionRequestContext(int32_t* context) {
  *context = TKC_NO_CONTEXT;
  int st = TKCCreateContext(ToolModule(), context);
  if (st == 0) st = TKCSetContextFlags(*context, kPartOpRequestContextFlags, 0);
  if (st == 0) st = TKCSetContextBaseDN(*context, kPartOpEmptyName, DotDelims);
  return st;
}

void FreeRequestContext(int32_t context) {
  if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
}

// The entry's name for requests, read under the shared lock.
int PartitionDistName(uint32_t id, uint16_t* name) {
  int st = SetLock();
  if (st != 0) return st;
  st = BuildDistName(id, kDNUnits, name);
  ClrLock();
  return st;
}

// The root entry of a partition record; -605 when there is none.
int PartitionRootOf(uint32_t partitionID, uint32_t* rootID, uint16_t* rdn) {
  *rootID = 0;
  int st = SetLock();
  if (st != 0) return st;
  {
    NBPartitionH partition;
    NBEntryH root;
    st = partition.use(partitionID);
    if (st == 0) st = root.use(partition.rootID());
    if (st == 0) {
      *rootID = root.id();
      if (rdn != nullptr && root.rdn(rdn, kRDNUnits) != 0) rdn[0] = 0;
    }
  }
  ClrLock();
  if (st == 0 && *rootID == 0) st = CIA_ERR_NO_MORE_PARTITIONS;
  return st;
}

// The request of a few 32-bit words, without reply data.
int SendPartitionWords(int32_t context, uint32_t verb, const uint32_t* words, unsigned count) {
  char request[16];
  char* cursor = request;
  for (unsigned i = 0; i < count; ++i) WNPutInt32(&cursor, words[i]);
  char reply[16];
  uint32_t replyLength = 0;
  return TKCRequest(context, verb, static_cast<uint32_t>(cursor - request), request, sizeof reply,
                    &replyLength, reply);
}

// The context resolved to a holder of the entry with the mode, and
// authenticated there.
int ResolveHolder(int32_t context, uint32_t mode, const uint16_t* name) {
  int st = TKCResolveName(context, mode, name);
  if (st == 0) st = TKCAuthenticateConnection(context);
  return st;
}

}  // namespace

int DCSendUpTo(uint32_t rootID, uint32_t serverID) {
  uint16_t name[kDNUnits];
  int st = PartitionDistName(rootID, name);
  if (st != 0) return st;
  void* referral = nullptr;
  st = CIA->serverReferral(serverID, &referral);
  if (st != 0) return st;
  int32_t context = TKC_NO_CONTEXT;
  st = PartitionRequestContext(&context);
  if (st == 0) st = TKCConnectToReferral(context, 0, referral);
  if (st == 0) st = TKCAuthenticateConnection(context);
  if (st == 0) st = TKCNameToID(context, TKC_NAMETOID_PLAIN, name);
  uint32_t remoteRoot = 0;
  if (st == 0) st = TKCContextEntryID(context, &remoteRoot);
  if (st == 0) {
    const uint32_t words[] = {0, kPartOpSyncSend, remoteRoot};
    st = SendPartitionWords(context, TREE_VERB_SYNC_UP_TO, words, 3);
  }
  if (st == 0 && serverID == GetServerID()) {
    // This server sends: its own schedule starts the partition's sync too.
    uint32_t partition = 0;
    if (SetLock() == 0) {
      NBEntryH root;
      if (root.use(rootID) == 0) partition = root.partitionID();
      ClrLock();
    }
    if (partition != 0) CIA->scheduleSync(partition, 0);
  }
  CIA->freeAgentMemory(referral);
  FreeRequestContext(context);
  return st;
}

namespace {

// The servers other than this one that hold a whole replica of the
// partition rooted at `rootID` (master, read/write or read-only), as this
// server's ring names them.
int RingHolders(uint32_t rootID, std::vector<uint32_t>* servers) {
  servers->clear();
  int st = SetLock();
  if (st != 0) return st;
  NBEntryH root;
  NBValueH value;
  st = root.use(rootID);
  if (st == 0) st = root.getAttribute(&value, NNID(kReplicaNickname));
  while (st == 0) {
    REPLICA replica;
    const unsigned long size = value.size();
    if ((value.flags() & kValuePresent) && ReadReplica(value.data(size), size, &replica)) {
      const uint32_t type = ReplicaTypeOf(replica.typeWord);
      if (replica.serverID != GetServerID() && type <= kPartOpHolderTypes)
        servers->push_back(replica.serverID);
    }
    st = value.next();
  }
  ClrLock();
  return st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE ? 0 : st;
}

// Asks the server of `referral` (the master's holder when null) to send the
// partition `rootName` whole to the server `serverName`. *taken is set when
// the request itself went to that server: its answer is then the code.
int AskToSend(void* referral, const uint16_t* rootName, const uint16_t* serverName, bool* taken) {
  int32_t context = TKC_NO_CONTEXT;
  int st = PartitionRequestContext(&context);
  if (st == 0) st = TKCConnectToReferral(context, 0, referral);
  if (st == 0) {
    st = referral == nullptr ? ResolveHolder(context, kPartOpResolveMaster, rootName)
                             : TKCAuthenticateConnection(context);
  }
  if (st == 0 && referral != nullptr) st = TKCNameToID(context, TKC_NAMETOID_PLAIN, rootName);
  uint32_t remoteRoot = 0;
  uint32_t remoteServer = 0;
  if (st == 0) st = TKCContextEntryID(context, &remoteRoot);
  if (st == 0) st = TKCNameToID(context, TKC_NAMETOID_PLAIN, serverName);
  if (st == 0) st = TKCContextEntryID(context, &remoteServer);
  if (st == 0) {
    const uint32_t words[] = {0, kPartOpSyncReceive, remoteRoot, remoteServer};
    st = SendPartitionWords(context, TREE_VERB_SYNC_UP_TO, words, 4);
    *taken = true;
  }
  FreeRequestContext(context);
  return st;
}

}  // namespace

// The master sends its copy to the server asked for. This server holding
// the master itself, its copy may be the one a local write changed: a ring
// partner that holds the partition sends its copy instead, the first that
// takes the request (*sender names it); without one the request stays
// refused as the master's (-656).
int DCReceiveUpTo(uint32_t rootID, uint32_t serverID, bool* taken, uint32_t* sender) {
  bool reached = false;
  if (taken == nullptr) taken = &reached;
  *taken = false;
  if (sender != nullptr) *sender = 0;
  uint16_t rootName[kDNUnits];
  uint16_t serverName[kDNUnits];
  int st = PartitionDistName(rootID, rootName);
  if (st == 0) st = PartitionDistName(serverID, serverName);
  if (st != 0) return st;
  st = AskToSend(nullptr, rootName, serverName, taken);
  if (st != TREE_ERR_IS_MASTER || serverID != GetServerID()) return st;
  std::vector<uint32_t> holders;
  if (RingHolders(rootID, &holders) != 0) return st;
  for (const uint32_t holder : holders) {
    void* referral = nullptr;
    if (CIA->serverReferral(holder, &referral) != 0) continue;
    bool partner = false;
    const int asked = AskToSend(referral, rootName, serverName, &partner);
    CIA->freeAgentMemory(referral);
    if (asked != 0) continue;
    if (sender != nullptr) *sender = holder;
    return 0;
  }
  return st;
}

int DCRepairTimeStamps(uint32_t rootID) {
  uint16_t name[kDNUnits];
  int st = PartitionDistName(rootID, name);
  if (st != 0) return st;
  int32_t context = TKC_NO_CONTEXT;
  st = PartitionRequestContext(&context);
  if (st == 0) st = TKCConnectToReferral(context, 0, nullptr);
  if (st == 0) st = ResolveHolder(context, kPartOpResolveMaster, name);
  uint32_t remoteRoot = 0;
  if (st == 0) st = TKCContextEntryID(context, &remoteRoot);
  if (st == 0) {
    const uint32_t flags = kelCheckThreadFlag(kPartOpAdvAllValues) != 0 ? kPartOpRepairEveryValue : 0;
    const uint32_t words[] = {0, flags, remoteRoot};
    st = SendPartitionWords(context, TREE_VERB_REPAIR_TIME_STAMPS, words, 3);
  }
  FreeRequestContext(context);
  return st;
}

int DCCancelPartitionOperation(uint32_t rootID) {
  uint16_t name[kDNUnits];
  int st = PartitionDistName(rootID, name);
  if (st != 0) return st;
  THLSData* block = WorkerBlock();
  if (block == nullptr || block->clientContext == TKC_NO_CONTEXT) return kErrNoBlock;
  int32_t context = TKC_NO_CONTEXT;
  st = TKCDuplicateContext(block->clientContext, &context);
  // The client's login, with the base the agent's names are built for.
  if (st == 0) st = TKCSetContextBaseDN(context, kPartOpEmptyName, DotDelims);
  if (st == 0) st = ResolveHolder(context, kPartOpResolveMaster, name);
  if (st == 0) st = TKCAbortPartitionOperation(context, 0);
  FreeRequestContext(context);
  return st;
}

void CancelPartitionOperation(uint32_t partitionID) {
  SetBusy();
  uint32_t rootID = 0;
  if (PartitionRootOf(partitionID, &rootID, nullptr) == 0) DCCancelPartitionOperation(rootID);
  ClrBusy();
}

ParentHolding ParentRingHolding(REPLICANODE* ring) {
  ParentHolding view;
  bool found = false;
  for (REPLICANODE* node = ring; node != nullptr && !xcheckQuit(); node = node->next) {
    if (node->status != kOwnReplica) continue;
    if (ReplicaTypeOf(ReplicaWord(ReplicaValue(node) + 4)) == kReplicaSubordinateReference) {
      kelPublish(kPartMsgParentSubRef, "");
      view.holdsSubRef = true;
    } else {
      kelPublish(kPartMsgParentReadable, "");
      view.flagValue = 1;
      found = true;
    }
    break;
  }
  if (!found) {
    kelPublish(kPartMsgParentNoReplica, "");
    view.flagValue = 0;
  }
  return view;
}

namespace {

// The parent partition held here: its record says what this server holds.
int LocalParent(uint32_t partitionID, bool forced, ParentHolding* view) {
  NBPartitionH parent;
  int st = parent.use(partitionID);
  if (st != 0) return st;
  const uint32_t state = parent.state();
  if (state == kPartOpStateSplit || state == kPartOpStateNew) {
    kelPublish(kPartMsgLocalParentNew, "");
    view->flagValue = 1;
  } else if ((parent.type() & kPartOpTypeByte) == kReplicaSubordinateReference) {
    view->holdsSubRef = true;
    if (!forced) kelPublish(kPartMsgParentSubRef, "");
    kelPublish(kPartMsgRemoveFromMaster, "");
    if (!forced) kelPublish(kPartMsgRunAgain, "");
  } else {
    kelPublish(kPartMsgLocalParentReplica, "");
    view->flagValue = 0;
    // The replica held here names this partition's root: taken away, the
    // root would be an external reference inside that replica, which the
    // master's rounds and every check would keep putting back. It stays.
    if (forced) {
      kelPublish(kPartMsgWithoutDelSubRef, "");
      return kPartOpErrCrucialReplica;
    }
  }
  return 0;
}

// The parent partition held elsewhere: its ring, read from a server that
// holds it, says what this server holds. A ring that cannot be read counts
// as a readable replica here (flag value 1).
void RemoteParent(int32_t context, const uint16_t* parentName, ParentHolding* view) {
  int st = TKCConnectToReferral(context, 0, nullptr);
  if (st == 0 && TKCResolveName(context, kPartOpResolveMaster, parentName) != 0)
    st = TKCResolveName(context, kPartOpResolveRead, parentName);
  if (st == 0) st = TKCAuthenticateConnection(context);
  uint16_t server[kDNUnits];
  uint16_t rootName[kDNUnits];
  uint32_t parentRoot = 0;
  if (st == 0) st = TKCGetServerName(context, server, sizeof server, nullptr, nullptr);
  if (st == 0) st = DCGetEntryPartitionInfo(context, &parentRoot, nullptr, rootName);
  if (st == 0) st = TKCSetContextEntryID(context, parentRoot);
  REPLICANODE* ring = nullptr;
  if (st == 0) st = FRemoteGetReplicaRing(context, &ring);
  if (st != 0) {
    kelPublish(kPartMsgRingUnread, "d", st);
    view->flagValue = 1;
    return;
  }
  kelPublish(kPartMsgParentReading, "U", server);
  kelPublish(kPartMsgParentName, "U", rootName);
  *view = ParentRingHolding(ring);
  FreeList(ring);
}

// The ring rewritten for a subordinate reference: this server's first
// value that is none becomes one, or (the parent holding one here) every
// value but the master's leaves the ring.
int RewriteRingAsSubRef(NBEntryH& root, bool parentHoldsSubRef) {
  NBValueH value;
  const uint32_t ownID = GetServerID();
  int st = root.getAttribute(&value, NNID(kReplicaNickname));
  while (st == 0) {
    const auto* data = static_cast<const unsigned char*>(value.data(static_cast<unsigned long>(-1)));
    const uint64_t size = value.size();
    if (data != nullptr && size >= kPartOpReplicaHead) {
      const uint32_t type = ReplicaWord(data + 4);
      if (!parentHoldsSubRef) {
        if (ReplicaWord(data) == ownID &&
            (type & kPartOpTypeByte) != kReplicaSubordinateReference) {
          unsigned char* copy = static_cast<unsigned char*>(DMAlloc(size));
          if (copy == nullptr) return DS_ERR_NO_MEMORY;
          std::memcpy(copy, data, size);
          PutReplicaWord(copy + 4, (type & ~kPartOpTypeMask) | kReplicaSubordinateReference);
          st = SMUpdateValueRecord(value, value.flags(), size, copy);
          DMFree(copy);
          return st;
        }
      } else if ((type & kPartOpTypeByte) != kPartOpMaster) {
        st = value.flags(value.flags() & ~kValuePresent);
        if (st != 0) return st;
      }
    }
    st = value.next();
  }
  if (st == CIA_ERR_NO_MORE_VALUES) kelPublish(kPartMsgNotInRing, "");
  return st;
}

// What the destroy's ring change needs to know before it takes the
// exclusive lock: read under the shared lock, the parent's ring read from
// another server when it is not held here (no lock is held across that).
struct SubRefPlan {
  bool treeRoot = false;
  bool forced = false;
  ParentHolding view;
};

// Whether this server holds the partition's master replica: its record or
// its own present ring value says so. The directory keeps a master in every
// ring, so that one is never destroyed before another is designated.
bool HoldsMaster(NBPartitionH& partition, NBEntryH& root) {
  if ((partition.type() & kPartOpTypeByte) == kPartOpMaster) return true;
  const uint32_t ownID = GetServerID();
  NBValueH value;
  for (int st = root.getAttribute(&value, NNID(kReplicaNickname)); st == 0; st = value.next()) {
    if ((value.flags() & kValuePresent) == 0) continue;
    const auto* data = static_cast<const unsigned char*>(value.data(static_cast<unsigned long>(-1)));
    if (data == nullptr || value.size() < kPartOpReplicaHead || ReplicaWord(data) != ownID) continue;
    if ((ReplicaWord(data + 4) & kPartOpTypeByte) == kPartOpMaster) return true;
  }
  return false;
}

// The master's replica is refused before anything is read from other
// servers or changed; the caller holds a lock.
int RefuseMaster(NBPartitionH& partition, NBEntryH& root) {
  if (!HoldsMaster(partition, root)) return 0;
  uint16_t rdn[kRDNUnits];
  if (root.rdn(rdn, kRDNUnits) != 0) rdn[0] = 0;
  kelPublish(kPartMsgHoldsMasterReplica, "U", rdn);
  return kPartOpErrCrucialReplica;
}

}  // namespace

// What refuses a destroy is told before its warning and question: the
// master's replica, and with DelSubRef a root that a replica held here
// names (260, then to run it without DelSubRef). Anything else the
// sequence meets itself, under its own lock.
int RefuseDestroy(THLSData& block) {
  const bool forced = (block.advancedOptions & kPartOpAdvDelSubRef) != 0;
  if (SetLock() != 0) return 0;
  int st = 0;
  {
    NBPartitionH partition;
    NBEntryH root;
    NBEntryH parent;
    NBPartitionH parentRecord;
    if (partition.use(block.targetID) == 0 && root.use(partition.rootID()) == 0) {
      st = RefuseMaster(partition, root);
      if (st == 0 && forced && root.id() != GetRootID() && parent.use(root.parentID()) == 0 &&
          parent.partitionID() != kPartOpExternalPartition && parentRecord.use(parent.partitionID()) == 0) {
        const uint32_t state = parentRecord.state();
        const bool replicaHere = state != kPartOpStateSplit && state != kPartOpStateNew &&
                                 (parentRecord.type() & kPartOpTypeByte) != kReplicaSubordinateReference;
        if (replicaHere) {
          kelPublish(kPartMsgLocalParentReplica, "");
          kelPublish(kPartMsgWithoutDelSubRef, "");
          st = kPartOpErrCrucialReplica;
        }
      }
    }
  }
  ClrLock();
  return st;
}

namespace {

// Steps 1 to 3 of the ring change: the tree-root flag and what the parent
// partition says this server holds.
int PlanSubRef(uint32_t partitionID, SubRefPlan* plan) {
  plan->forced = kelCheckThreadFlag(kPartOpAdvDelSubRef) != 0;
  int32_t context = TKC_NO_CONTEXT;
  int st = PartitionRequestContext(&context);
  bool remote = false;
  uint16_t parentName[kDNUnits];
  if (st == 0) st = SetLock();
  if (st != 0) {
    FreeRequestContext(context);
    return st;
  }
  {
    NBPartitionH partition;
    NBEntryH root;
    NBEntryH parent;
    st = partition.use(partitionID);
    if (st == 0) st = root.use(partition.rootID());
    if (st == 0) st = RefuseMaster(partition, root);
    if (st == 0 && root.id() == GetRootID()) plan->treeRoot = true;
    if (st == 0 && !plan->treeRoot) {
      st = parent.use(root.parentID());
      if (st == 0 && parent.partitionID() == kPartOpExternalPartition) {
        remote = true;
        st = CIA->entryName(3, parent.id(), kPartOpRemoteNameBytes, parentName, 0);
      } else if (st == 0) {
        st = LocalParent(parent.partitionID(), plan->forced, &plan->view);
      }
    }
  }
  ClrLock();
  if (st == 0 && remote) RemoteParent(context, parentName, &plan->view);
  FreeRequestContext(context);
  return st;
}

// Steps 5 and 6, under the caller's exclusive lock (its transaction).
int ApplySubRef(uint32_t partitionID, const SubRefPlan& plan) {
  if (plan.treeRoot || plan.forced) {
    if (plan.treeRoot) kelPublish(kPartMsgRootRemoved, "");
    kelPublish(kPartMsgRingInconsistent, "");
    return 0;
  }
  NBPartitionH partition;
  NBEntryH root;
  int st = partition.use(partitionID);
  if (st == 0) st = root.use(partition.rootID());
  if (st == 0) st = partition.type(kReplicaSubordinateReference);
  if (st == 0) st = partition.flags((partition.flags() & ~kPartOpRecordPresentFlag) | plan.view.flagValue);
  if (st == 0 && plan.view.holdsSubRef) {
    kelPublish(kPartMsgNewSubRef, "");
    st = partition.state(kPartOpStateNew);
  }
  if (st == 0) st = RewriteRingAsSubRef(root, plan.view.holdsSubRef);
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) st = 0;
  return st;
}

}  // namespace

int ChangeReplicaRingToSubRef(uint32_t partitionID, bool* treeRoot) {
  SubRefPlan plan;
  int st = PlanSubRef(partitionID, &plan);
  *treeRoot = plan.treeRoot;
  if (st == 0) st = SetLockExclusive();
  if (st != 0) return st;
  st = ApplySubRef(partitionID, plan);
  if (st != 0) AbortTransaction();
  int end = ClrLock();
  return st != 0 ? st : end;
}

int FConvertOffspringToXRef(uint32_t rootID) {
  NBEntryH entry;
  int st = GetFirstEntry(1, rootID, entry);
  if (st == DS_ERR_NO_SUCH_ENTRY) return 0;
  while (st == 0 && entry.id() != rootID) {
    const uint32_t id = entry.id();
    uint16_t name[kDNUnits];
    kelPublish(kPartMsgConverted, "dU", static_cast<int>(id), EntryIdDN(id, name));
    if ((entry.flags() & kPartOpEntryIsPartitionRoot) != 0) {
      CIA->releasePartitionRoot(entry.partitionID());
    } else {
      st = CIA->makeExternalReference(id, 0);
      if (st != 0) return st;
    }
    st = GetNextEntry(1, entry);
  }
  return st;
}

namespace {

// The destroy sequence after its question: the ring change and the
// entries turned into external references are one transaction, so a crash
// or a failed step leaves the replica whole or destroyed, never half.
// The partition record went with the destroy (the tree root's replica, or
// one destroyed with DelSubRef), so no round of this server tells the ring:
// the master is asked to take this server's replica out of its ring, which
// it does once it finds that this server holds none, and the rounds carry
// that. Failing that, the run says what ends the other servers' failing
// rounds (258) and ends with the error.
int RemoveFromMastersRing(const uint16_t* rootName, const uint16_t* serverName) {
  int32_t context = TKC_NO_CONTEXT;
  int st = PartitionRequestContext(&context);
  if (st == 0) st = TKCConnectToReferral(context, 0, nullptr);
  if (st == 0) st = ResolveHolder(context, kPartOpResolveMaster, rootName);
  if (st == 0) st = TKCRemoveReplica(context, 0, serverName);
  FreeRequestContext(context);
  if (st != 0) kelPublish(kPartMsgRemoveFromMaster, "");
  return st;
}

// Once the master took this server out of its ring, this server's
// leftover copy of the root (an external reference, which no round
// fills) lists it no more either: it holds no replica there. Until then
// the copy keeps it, as the master's ring does.
int DropOwnRingValue(uint32_t rootID) {
  int st = SetLockExclusive();
  if (st != 0) return st;
  {
    const uint32_t ownID = GetServerID();
    NBEntryH root;
    bool found = true;
    st = root.use(rootID);
    while (st == 0 && found) {
      found = false;
      NBValueH value;
      for (st = root.getAttribute(&value, NNID(kReplicaNickname)); st == 0; st = value.next()) {
        const auto* data =
            static_cast<const unsigned char*>(value.data(static_cast<unsigned long>(-1)));
        if (data != nullptr && value.size() >= kPartOpReplicaHead && ReplicaWord(data) == ownID) {
          found = true;
          break;
        }
      }
      if (found) st = value.purge();
    }
    if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) st = 0;
  }
  if (st != 0) AbortTransaction();
  const int end = ClrLock();
  return st != 0 ? st : end;
}

int DestroyReplica(uint32_t partitionID) {
  SubRefPlan plan;
  int st = PlanSubRef(partitionID, &plan);
  uint32_t planRoot = 0;
  uint16_t rootName[kDNUnits] = {0};
  uint16_t serverName[kDNUnits] = {0};
  if (st == 0 && (plan.treeRoot || plan.forced)) {
    st = PartitionRootOf(partitionID, &planRoot, nullptr);
    if (st == 0) st = PartitionDistName(planRoot, rootName);
    if (st == 0) st = PartitionDistName(GetServerID(), serverName);
  }
  if (st == 0) st = SetLockExclusive();
  if (st != 0) return st;
  {
    NBPartitionH partition;
    NBEntryH root;
    st = partition.use(partitionID);
    if (st == 0) st = root.use(partition.rootID());
    // Designated elsewhere since the plan was read? Checked again where it counts.
    if (st == 0) st = RefuseMaster(partition, root);
    const uint32_t rootID = st == 0 ? root.id() : 0;
    if (st == 0) st = ApplySubRef(partitionID, plan);
    if (st == 0) st = FConvertOffspringToXRef(rootID);
    if (st == 0 && (plan.treeRoot || plan.forced)) st = CIA->makeExternalReference(rootID, 0);
  }
  if (st != 0) AbortTransaction();
  int end = ClrLock();
  if (st == 0 && end == 0 && (plan.treeRoot || plan.forced)) {
    st = RemoveFromMastersRing(rootName, serverName);
    return st != 0 ? st : DropOwnRingValue(planRoot);
  }
  return st != 0 ? st : end;
}

// One present ring value of the walk, copied whole.
struct HeldRingValue {
  uint32_t server = 0;
  uint32_t type = 0;
  uint64_t size = 0;
  unsigned char* data = nullptr;
  ~HeldRingValue() { DMFree(data); }
};

int CopyRingValue(NBValueH& value, HeldRingValue* out) {
  DMFree(out->data);
  out->data = nullptr;
  const auto* data = static_cast<const unsigned char*>(value.data(static_cast<unsigned long>(-1)));
  out->size = value.size();
  if (data == nullptr || out->size < kPartOpReplicaHead) return ACCESS_ERR_VALUE_NO_DATA;
  out->data = static_cast<unsigned char*>(DMAlloc(out->size));
  if (out->data == nullptr) return DS_ERR_NO_MEMORY;
  std::memcpy(out->data, data, out->size);
  out->server = ReplicaWord(data);
  out->type = ReplicaWord(data + 4);
  return 0;
}

int RewriteRingType(NBValueH& value, HeldRingValue& ring, uint32_t type) {
  PutReplicaWord(ring.data + 4, (ring.type & ~kPartOpTypeMask) | type);
  return SMUpdateValueRecord(value, value.flags(), ring.size, ring.data);
}

struct DesignateMarks {
  bool ownMissing = true;
  bool noMaster = true;
};

// This server's value becomes the master's (first walk).
int PromoteOwnValue(NBEntryH& root, NBPartitionH& partition, DesignateMarks* marks) {
  const uint32_t ownID = GetServerID();
  NBValueH value;
  HeldRingValue ring;
  int st = root.getAttribute(&value, NNID(kReplicaNickname));
  while (st == 0 && !xcheckQuit()) {
    if ((value.flags() & kValuePresent) != 0) {
      if ((st = CopyRingValue(value, &ring)) != 0) return st;
      if (ring.server == ownID) {
        const uint32_t type = ring.type & kPartOpTypeByte;
        if (type == kReplicaSubordinateReference) {
          kelPublish(kPartMsgSubRefNoMaster, "");
          kelPublish(kPartMsgMoveReplicaFirst, "");
          return TREE_ERR_NOT_MASTER;
        }
        if (type == kPartOpMaster) {
          kelPublish(kPartMsgAlreadyMaster, "");
          marks->ownMissing = false;
          marks->noMaster = false;
          st = SMUpdateValueRecord(value, value.flags(), ring.size, ring.data);
        } else {
          st = partition.type(kPartOpMaster);
          if (st == 0) st = RewriteRingType(value, ring, kPartOpMaster);
          marks->ownMissing = false;
          if (st == 0) kelPublish(kPartMsgNowMaster, "");
        }
        if (st == 0) Repaired = 1;
        return st;
      }
    }
    st = value.next();
  }
  if (xcheckQuit()) return kErrCancelled;
  return st == CIA_ERR_NO_MORE_VALUES ? 0 : st;
}

// The other servers' masters become read/write (second walk).
int DemoteOtherMasters(NBEntryH& root, DesignateMarks* marks) {
  const uint32_t ownID = GetServerID();
  NBValueH value;
  HeldRingValue ring;
  int st = root.getAttribute(&value, NNID(kReplicaNickname));
  while (st == 0) {
    if ((value.flags() & kValuePresent) != 0) {
      if ((st = CopyRingValue(value, &ring)) != 0) return st;
      if (ring.server != ownID) {
        if ((ring.type & kPartOpTypeByte) == kPartOpMaster && !marks->ownMissing) {
          if ((st = RewriteRingType(value, ring, kPartOpReadWrite)) != 0) return st;
          Repaired = 1;
          marks->noMaster = false;
          uint16_t name[kRDNUnits];
          NBEntryH server;
          if (server.use(ring.server) == 0 && server.rdn(name, kRDNUnits) == 0) {
            kelPublish(kPartMsgDemoted, "U", name);
          } else {
            kelPublish(kPartMsgUnknownServer, "");
          }
        } else if (!marks->noMaster) {
          if ((st = SMUpdateValueRecord(value, value.flags(), ring.size, ring.data)) != 0) return st;
        }
      }
    }
    st = value.next();
  }
  return st == CIA_ERR_NO_MORE_VALUES ? 0 : st;
}

int DesignateOwnReplica(uint32_t rootID) {
  int st = SetLockExclusive();
  if (st != 0) return st;
  DesignateMarks marks;
  bool notDesignated = false;
  {
    NBEntryH root;
    NBPartitionH partition;
    st = root.use(rootID);
    if (st == 0) st = partition.use(root.partitionID());
    const uint32_t type = st == 0 ? partition.type() & kPartOpTypeByte : 0;
    if (st == 0 && (type == kReplicaSparseWrite || type == kReplicaSparseRead))
      st = kPartOpNotSparse;
    if (st == 0) {
      uint16_t name[kDNUnits];
      if (CIA->entryName(4, rootID, sizeof name, name, 0) != 0) {
        kelPublish(kPartMsgNoName, "");
        ClrLock();
        return DS_ERR_NO_SUCH_ENTRY;
      }
      kelPublish(kPartMsgDesignate, "U", name);
      st = PromoteOwnValue(root, partition, &marks);
    }
    if (st == 0) st = DemoteOtherMasters(root, &marks);
    if (st == 0) {
      if (marks.ownMissing) kelPublish(kPartMsgOwnNotFound, "");
      if (marks.noMaster) {
        kelPublish(kPartMsgNoOldMaster, "");
        kelPublish(kPartMsgOldMasterKept, "");
      }
      // Nothing was designated: the ring has no value of this server. The
      // values written back as they were change nothing, so the transaction
      // still ends.
      if (marks.ownMissing) notDesignated = true;
    }
  }
  if (st != 0) AbortTransaction();
  int end = ClrLock();
  if (st == 0 && end == 0 && notDesignated) return DS_ERR_NO_SUCH_ENTRY;
  return st != 0 ? st : end;
}

}  // namespace

int DesignateNewMstrForPartition(uint32_t rootID) {
  if (!DatabaseOpen()) {
    kelPublish(kPartMsgClosed, "");
    return ACCESS_ERR_DB_CLOSED;
  }
  int st = DesignateOwnReplica(rootID);
  if (st == kPartOpNotSparse) {
    kelPublish(kPartMsgMoveReplicaFirst, "");
    // A sparse replica cannot be made the master.
    st = DS_ERR_INVALID;
  } else if (st != 0 && st != DS_ERR_NO_SUCH_ENTRY) {
    kelPublish(kPartMsgNotSuccessful, "d", st);
  }
  return st;
}

namespace {

// The bindery partition's attribute stamps past its last issued stamp are
// zeroed (its own last issued stamp first brought back from the future).
int ClearFutureBinderyStamps(NBPartitionH& bindery) {
  TIMESTAMP last = bindery.lastTimeStampIssued();
  const uint32_t now = TMTime();
  if (last.seconds > now) {
    last.seconds = now;
    if (int st = bindery.lastTimeStampIssued(last)) return st;
  }
  NBEntryH root;
  if (int st = root.use(bindery.rootID())) return st;
  last = bindery.lastTimeStampIssued();
  uint32_t previous = kNoID;
  for (;;) {
    uint32_t attribute = 0;
    TIMESTAMP stamp{};
    int st = root.firstAttributeDTS(&attribute, &stamp);
    if (st != 0) return st;
    if (attribute == previous) return 0;
    previous = attribute;
    if (stamp.seconds > last.seconds) {
      TIMESTAMP zero{0, 0, 0};
      if ((st = root.setAttributeDTS(attribute, &zero)) != 0) return st;
      kelPublish(kPartMsgInvalidDTS, "d", static_cast<int>(attribute));
    }
  }
}

}  // namespace

int MNLDeclareNewEpoch(uint32_t rootID) {
  int st = SetLockExclusive();
  if (st != 0) return st;
  {
    NBPartitionH partition;
    bool handled = false;
    for (st = TheDIB.firstPartition(partition); st == 0 && !handled && !xcheckQuit();) {
      if (partition.id() == kPartOpBinderyPartition) {
        st = ClearFutureBinderyStamps(partition);
        handled = true;
      } else {
        st = TheDIB.nextPartition(partition);
      }
    }
    if (st == 0 && xcheckQuit()) st = kErrCancelled;
    if (st == CIA_ERR_NO_SUCH_VALUE) st = 0;
  }
  if (st != 0) AbortTransaction();
  int end = ClrLock();
  if (st == 0) st = end;
  if (st == 0) st = DCRepairTimeStamps(rootID);
  return st;
}

int DCGetEntryReplicaType(int32_t context, uint32_t* flags, uint32_t* type) {
  char* buffer = static_cast<char*>(DMAlloc(kEntryInfoRequestBytes));
  if (buffer == nullptr) return DS_ERR_NO_MEMORY;
  uint32_t replyLength = 0;
  int st = DCEntryInfoRequest(context, kPartOpInfoFlagsAndType, buffer, &replyLength);
  if (st == 0) {
    const char* cursor = buffer;
    const char* limit = buffer + replyLength;
    st = WGetInt32(&cursor, limit, flags);
    if (st == 0) st = WGetInt32(&cursor, limit, type);
    if (st != 0) st = DS_ERR_BAD_REPLY;
  }
  DMFree(buffer);
  return st;
}

int GlobalResolveEntry(int32_t context, uint32_t mode, uint32_t entryID) {
  uint16_t name[kDNUnits];
  int st = PartitionDistName(entryID, name);
  if (st != 0) return st;
  st = TKCResolveName(context, mode, name);
  if (st != 0 && st != DS_ERR_NO_SUCH_ENTRY) return st;
  st = CIA->contextOperation(context, 1, entryID);
  // The resolution may have moved the context to another server, whose
  // connection is not authenticated yet.
  if (st == 0) st = TKCAuthenticateConnection(context);
  if (st != 0) return st;
  uint32_t flags = 0;
  uint32_t type = 0;
  st = DCGetEntryReplicaType(context, &flags, &type);
  if (st != 0) return st;
  return CIA->replicaServesMode(static_cast<int>(mode), type) != 0 ? 0 : kPartOpErrWrongReplica;
}

namespace {

int unknown_leaf_search_callback(int32_t, const TKCSearchResult* result, void* user) {
  auto** list = static_cast<uint32_t**>(user);
  if (SetLock() != 0) return 0;
  {
    NBEntryH entry;
    if (entry.use(result->entryId) == 0 && entry.subordinateCount() == 0 &&
        CIA->replicaServesMode(static_cast<int>(kPartOpResolveWrite), result->replicaType) != 0) {
      AddIDToList(result->entryId, list);
    }
  }
  ClrLock();
  return 0;
}

// Marks the listed entries not present with a new stamp, one transaction
// each; the first failure ends the marking.
int MarkNotPresent(const uint32_t* list, int count) {
  for (int i = 0; i < count; ++i) {
    int st = SetLockExclusive();
    if (st != 0) return st;
    {
      NBEntryH entry;
      TIMESTAMP stamp{};
      st = entry.use(list[i]);
      if (st == 0) st = mnlGetTimeStamps(1, entry.partitionID(), entry.id(), &stamp);
      if (st == 0) st = entry.flags(entry.flags() & ~kEntryPresent);
      if (st == 0) st = entry.mts(stamp);
    }
    if (st != 0) {
      AbortTransaction();
      ClrLock();
      return st;
    }
    uint16_t name[kDNUnits];
    kelPublish(kPartMsgLeafMarked, "dU", static_cast<int>(list[i]), EntryIdDN(list[i], name));
    ClrLock();
  }
  return 0;
}

}  // namespace

int LocalUnknownLeafSearch(int* count, uint32_t** list) {
  *count = 0;
  *list = nullptr;
  uint16_t base[kTreeNameUnits + 3];
  const unsigned short* tree = GetAgentTree();
  unsigned n = 0;
  base[n++] = '.';
  for (unsigned i = 0; tree != nullptr && tree[i] != 0 && n < kTreeNameUnits; ++i) base[n++] = tree[i];
  base[n++] = '.';
  base[n] = 0;
  int32_t context = TKC_NO_CONTEXT;
  int st = TKCCreateContext(ToolModule(), &context);
  if (st == 0) st = TKCSetContextFlags(context, kPartOpSearchContextFlags, 0);
  if (st == 0) st = TKCSetContextBaseDN(context, base, DotDelims);
  if (st == 0) st = TKCConnectToReferral(context, 0, nullptr);
  uint32_t rootID = 0;
  if (st == 0 && (st = SetLock()) == 0) {
    rootID = GetRootID();
    ClrLock();
  }
  if (st == 0) st = TKCSetContextEntryID(context, rootID);
  if (st == 0) st = TKCSetContextLocal(context, 0, 0);
  if (st == 0) {
    static const uint16_t kUnknown[] = {'U', 'N', 'K', 'N', 'O', 'W', 'N', 0};
    const TKCSearchFilterItem item{kPartOpClassFilter, kPartOpClassNameSyntax, kUnknown};
    const TKCSearchFilter filter{0, &item};
    const TKCSearchRequest request{2,    2,       TKC_SEARCH_SUBTREE, 0xFFFFFFFFu, 0x402,
                                   1,    nullptr, &filter};
    st = TKCSearchToCB(context, 2, &request, kPartOpSearchBufferBytes, unknown_leaf_search_callback, nullptr,
                       nullptr, list);
    if (st == DS_ERR_NO_SUCH_ENTRY) st = 0;
  }
  FreeRequestContext(context);
  *count = IDListLength(*list);
  return st;
}

// ---- the rows' operations ----------------------------------------------------

namespace {

// Under busy: the partition record's root, then the request on it.
int RequestOnRoot(const THLSData& block,
                  const std::function<int(uint32_t rootID, uint32_t serverID)>& request) {
  uint32_t rootID = 0;
  SetBusy();
  int st = PartitionRootOf(block.targetID, &rootID, nullptr);
  if (st == 0) st = request(rootID, block.secondID);
  ClrBusy();
  return st;
}

}  // namespace

int mnlDoSendAllObjectsToRing(THLSData& block, RunNames&) {
  int st = RequestOnRoot(block, DCSendUpTo);
  if (st == 0) kelPublish(kPartMsgSent, "");
  return st;
}

// "Could not schedule" only for a request that never reached a holder of
// the master; once one took it, the receive ran (its data applied but for
// what the round's report names) or was refused there: the code says which.
int mnlDoReceiveAllObjectsFromMaster(THLSData& block, RunNames&) {
  uint32_t sender = 0;
  bool taken = false;
  int st = RequestOnRoot(block, [&sender, &taken](uint32_t rootID, uint32_t serverID) {
    return DCReceiveUpTo(rootID, serverID, &taken, &sender);
  });
  if (st == 0 && sender == 0) {
    kelPublish(kPartMsgReceived, "");
  } else if (st == 0) {
    // The master's own server: the ring partner that sends is named.
    uint16_t name[kDNUnits] = {0};
    if (PartitionDistName(sender, name) != 0) name[0] = 0;
    kelPublish(kPartMsgPartnerAsked, "U", name);
  } else if (st == TREE_ERR_IS_MASTER) {
    kelPublish(kPartMsgHoldsMaster, "");
  } else if (taken) {
    kelPublish(kPartMsgOperationFailed, "d", st);
  } else {
    kelPublish(kPartMsgScheduleFailed, "d", st);
  }
  return st;
}

int mnlDoDestroySelectedReplica(THLSData& block, RunNames&) {
  int st = DestroyReplica(block.targetID);
  if (st == 0 && (block.advancedOptions & kPartOpAdvDelSubRef) != 0) {
    kelPublish(kPartMsgDestroyedWithSubRef, "");
    kelPublish(kPartMsgSubRefDestroyed, "");
  }
  return st;
}

// The designation publishes its own outcome (303, 125 or 254); a
// designation it could not make ends the run with the code of what stopped
// it, as a partition that cannot be found does.
int mnlDoDesignateNewMaster(THLSData& block, RunNames&) {
  uint32_t rootID = 0;
  SetBusy();
  int st = PartitionRootOf(block.targetID, &rootID, nullptr);
  if (st != 0) {
    kelPublish(kMsgFailed, "d", st);
  } else {
    st = DesignateNewMstrForPartition(rootID);
  }
  ClrBusy();
  return st;
}

int mnlDoDeclareNewEpoch(THLSData& block, RunNames&) {
  uint32_t rootID = 0;
  uint16_t rdn[kRDNUnits];
  SetBusy();
  int st = PartitionRootOf(block.targetID, &rootID, rdn);
  if (st == 0) {
    kelPublish(kPartMsgEpochOf, "U", rdn);
    st = MNLDeclareNewEpoch(rootID);
  }
  ClrBusy();
  if (st == 0) kelPublish(kPartMsgEpochDeclared, "");
  return st;
}

int mnlDoDeleteUnknownLeafObjects(THLSData&, RunNames&) {
  int count = 0;
  uint32_t* list = nullptr;
  int st = LocalUnknownLeafSearch(&count, &list);
  if (st == 0 && count > 0) st = MarkNotPresent(list, count);
  DMFree(list);
  return st;
}

}  // namespace mendkit
