/*
 * Two operation handlers read the selected partition's root and ring from the local store, then
 * pass one server or each server in turn to SkulkSingleRing. That function connects to the server,
 * fetches the ring as that server holds it and has it synchronize with the other members. Rings
 * arrive as linked lists that the receiver releases with FreeList, and a context once obtained is
 * released with TKCFreeContext on both ways out. Failures go to the report and, with few
 * exceptions, to the error total; xcheckQuit is polled between servers.
 */
#include "skulk.h"

#include <string>

#include "access.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "rings.h"
#include "shownames.h"
#include "tool.h"
#include "tree/protocol.h"
#include "tree/tkc.h"

namespace mendkit {

namespace {

// The comparison includes this value: 462 is refused, and 463 is the first version asked for its
// ring.
constexpr uint32_t kOldestRefused = 462;
constexpr unsigned kSkulkNameBytes = 514;
// The name calls take a size in bytes while the arrays count 16-bit units, so 514 bytes make 257
// units.
constexpr unsigned kSkulkNameUnits = kSkulkNameBytes / 2;
// 43 units and three dots make 46, so a cut name is as wide as the longest name shown whole.
constexpr size_t kSkulkNameLongest = 46, kSkulkNameKept = 43;

constexpr int kMsgSkulkNoNames = 272, kMsgReplica = 284, kMsgOnServer = 285, kMsgNoDistName = 286;
constexpr int kMsgSkulkNoConnection = 14, kMsgNoResolve = 287, kMsgOldServer = 288, kMsgSkulkNoRing = 289;
constexpr int kMsgNoOwnRoot = 290, kMsgRepairReplicas = 291, kMsgTableHead = 292,
              kMsgTableRule = 293;
constexpr int kMsgHost = 294, kMsgSyncFailed = 295, kMsgSyncOK = 296;
constexpr int kMsgSkulkNoLocalRing = 117, kMsgNotSuccessful = 254, kMsgWalkAborted = 488;

// The replica's number in S's ring, or false when S has no value there.
bool OwnNumber(REPLICANODE* ring, uint32_t serverID, uint32_t* number) {
  for (REPLICANODE* node = ring; node != nullptr; node = node->next) {
    REPLICA head{};
    // A value whose head cannot be read is passed over; *number is written only on a match.
    if (ReadReplica(ReplicaValue(node), kReplicaHeadBytes, &head) && head.serverID == serverID) {
      *number = head.number;
      return true;
    }
  }
  return false;
}

// One line of the table for each server of the ring.
void ReportRingServers(int32_t context, REPLICANODE* ring, uint32_t serverID, uint32_t number,
                       const uint16_t* partitionName) {
  kelPublish(kMsgTableHead, "");
  kelPublish(kMsgTableRule, "");
  for (REPLICANODE* node = ring; node != nullptr && !xcheckQuit(); node = node->next) {
    REPLICA head{};
    ReadReplica(ReplicaValue(node), kReplicaHeadBytes, &head);
    uint16_t name[kSkulkNameUnits] = {0};
    int st = SetLock();
    if (st == 0) {
      st = CIA->entryName(4, head.serverID, kSkulkNameBytes, name, 0);
      ClrLock();
    }
    if (st != 0) {
      kelPublish(kMsgNoName, "");
      continue;
    }
    const std::u16string shown = CutName(name, kSkulkNameLongest, kSkulkNameKept);
    char type[1024];
    kelGetString(repType(ReplicaTypeOf(head.typeWord)), type);
    // The server being asked is a member of its own ring; it gets a host line and no request to
    // synchronize with itself.
    if (head.serverID == serverID) {
      kelPublish(kMsgHost, "UU", shown.c_str(), partitionName);
      continue;
    }
    st = TKCAuthenticateConnection(context);
    // The request goes to the server behind `context`: `number` is that server's own replica
    // number and head.serverID is the partner. A failed authentication skips it and is reported by
    // the same message, as one error.
    if (st == 0) st = CIA->syncReplicaWith(context, 1, 1, number, 0, head.serverID);
    if (st != 0) {
      IncrementTotalErrors(1);
      kelPublish(kMsgSyncFailed, "Usd", shown.c_str(), type, st);
    } else {
      kelPublish(kMsgSyncOK, "Us", shown.c_str(), type);
    }
  }
}

// The selected partition's root and its local ring; false (reported) when
// the ring cannot be read.
bool SelectedRing(const THLSData& block, uint32_t* root, REPLICANODE** ring, bool countError) {
  int count = 0;
  int st = SetLock();
  if (st == 0) {
    NBPartitionH partition;
    st = partition.use(block.targetID);
    if (st == 0) {
      *root = partition.rootID();
      st = GetReplicaRing(*root, &count, ring, nullptr);
    }
    ClrLock();
  }
  if (st == 0) return true;
  // The single-server report passes false here, so an unreadable local ring adds to the error
  // total only in the every-server report.
  if (countError) IncrementTotalErrors(1);
  kelPublish(kMsgSkulkNoLocalRing, "d", st);
  return false;
}

}  // namespace

// Each step runs only while `st` is 0, and `message` is set ahead of a step to name what failed.
// Partners that fail to synchronize add to the error total but do not change the result, which
// stays 0.
int SkulkSingleRing(uint32_t serverID, uint32_t partitionRootID) {
  uint16_t server[kSkulkNameUnits] = {0};
  uint16_t partition[kSkulkNameUnits] = {0};
  uint16_t distName[kSkulkNameUnits] = {0};
  int st = SetLock();
  if (st != 0) return st;
  st = CIA->entryName(4, serverID, kSkulkNameBytes, server, 0);
  if (st == 0) st = CIA->entryName(4, partitionRootID, kSkulkNameBytes, partition, 0);
  // Kept apart from `st` so that the partition and server names are still published before this
  // failure is reported.
  int distError = st == 0 ? BuildDistName(partitionRootID, kSkulkNameBytes, distName) : 0;
  ClrLock();
  if (st != 0) {
    IncrementTotalErrors(1);
    kelPublish(kMsgSkulkNoNames, "d", st);
    return st;
  }
  kelPublish(kMsgReplica, "U", partition);
  kelPublish(kMsgOnServer, "U", server);

  int32_t context = TKC_NO_CONTEXT;
  int message = kMsgNoDistName;
  st = distError;
  if (st == 0) {
    message = kMsgSkulkNoConnection;
    st = CIA->contextForServer(serverID, &context);
    // Keeps the clean-up below from freeing a context that a failed call did not deliver.
    if (st != 0) context = TKC_NO_CONTEXT;
  }
  // The server gives its ring to a server of its tree only.
  if (st == 0) st = TKCAuthenticateConnection(context);
  if (st == 0) {
    message = kMsgNoResolve;
    st = TKCNameToID(context, 1, distName);
  }
  uint32_t version = 0;
  if (st == 0) {
    // A failed ping has no message of its own; only the general "no ring" line follows.
    message = 0;
    st = TKCPing(context, &version, nullptr, 0, 0, nullptr);
  }
  if (st != 0) {
    IncrementTotalErrors(1);
    if (message != 0) kelPublish(message, "d", st);
    kelPublish(kMsgSkulkNoRing, "d", st);
    if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
    return st;
  }
  REPLICANODE* ring = nullptr;
  if (version <= kOldestRefused) {
    kelPublish(kMsgOldServer, "d", static_cast<int>(version));
    st = TREE_ERR_BAD_API;
  } else {
    st = FRemoteGetReplicaRing(context, &ring);
    if (st != 0) kelPublish(kMsgSkulkNoRing, "d", st);
  }
  if (st != 0) {
    IncrementTotalErrors(1);
  } else {
    uint32_t number = 0;
    // A server missing from its own ring cannot be told which replica to synchronize, so the
    // report gives advice instead and the result stays 0.
    if (!OwnNumber(ring, serverID, &number)) {
      kelPublish(kMsgNoOwnRoot, "");
      kelPublish(kMsgRepairReplicas, "");
    } else {
      ReportRingServers(context, ring, serverID, number, partition);
    }
  }
  FreeList(ring);
  TKCFreeContext(context);
  return st;
}

int mnlDoSkulkStatusSingleServer(THLSData& block, RunNames&) {
  uint32_t root = 0;
  REPLICANODE* ring = nullptr;
  if (!SelectedRing(block, &root, &ring, false)) return 0;
  // Only the root is needed here, so the ring is released at once.
  FreeList(ring);
  int st = SkulkSingleRing(block.secondID, root);
  if (st != 0) kelPublish(kMsgNotSuccessful, "d", st);
  return st;
}

int mnlDoSkulkStatusEveryServer(THLSData& block, RunNames&) {
  uint32_t root = 0;
  REPLICANODE* ring = nullptr;
  if (!SelectedRing(block, &root, &ring, true)) return 0;
  int st = 0;
  for (REPLICANODE* node = ring; node != nullptr && !xcheckQuit(); node = node->next) {
    // The first server that cannot be reported on ends the walk; failed partners do not, because
    // they leave the result 0.
    st = SkulkSingleRing(ReplicaServerID(node), root);
    if (st != 0) {
      kelPublishAlways(kMsgWalkAborted, "");
      break;
    }
  }
  FreeList(ring);
  return st;
}

}  // namespace mendkit
