#include "syncstatus.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "agentaccess/dib.h"
#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "nicknames.h"
#include "shownames.h"
#include "tool.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/names.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"

namespace mendkit {

namespace {

constexpr uint32_t kFirstUserRecord = 4;
constexpr uint32_t kOctetSyntax = 9;
constexpr uint32_t kStatusBufferBytes = 8192;
constexpr unsigned kStatusNameBytes = 514;
constexpr unsigned kStatusNameUnits = kStatusNameBytes / 2;
constexpr uint32_t kNoOldest = 0xFFFFFFFFu;
constexpr uint32_t kWarningAge = 43200;

constexpr int kMsgNoNames = 272, kMsgPartition = 273, kMsgReplicaOn = 274, kMsgReplicaFailed = 275;
constexpr int kMsgSyncedTo = 277, kMsgNeverSynced = 278;
constexpr int kMsgLocalError = 279, kMsgRemoteError = 280, kMsgUndetermined = 281;
constexpr int kMsgObject = 282, kMsgSummary = 283;
constexpr int kMsgSyncNoRing = 117, kMsgRetrieve = 118, kMsgAllSynced = 119, kMsgWarning = 120;
constexpr int kMsgEmpty = 562, kMsgAborted = 488;
constexpr int kMsgNotSynchronized = 122;
constexpr int kMsgRemoveFromMaster = 258;
constexpr int kMsgTakenOutHere = 265;
constexpr uint32_t kReplicaHead = 8;

// The shown widths of the names.
constexpr size_t kServerLongest = 34, kServerKept = 31;
constexpr size_t kValueServerLongest = 33, kValueServerKept = 30;

constexpr const char* kNoContextMark = "******** *********";
constexpr const char* kNoValuesMark = "********** **********";

const uint16_t kStatusAttribute[] = {'P', 'a', 'r', 't', 'i', 't', 'i', 'o', 'n', ' ',
                                     'S', 't', 'a', 't', 'u', 's', 0};

// One protocol string into an allocated buffer (at least 2 bytes).
int ReadStatusString(const char** cursor, const char* end, uint16_t** out) {
  uint32_t size = 0;
  if (int st = WGetStringSize(cursor, end, &size)) return st;
  const uint32_t bytes = size < 2 ? 2 : size;
  auto* text = static_cast<uint16_t*>(DMAlloc(bytes));
  if (text == nullptr) return DS_ERR_NO_MEMORY;
  text[0] = 0;
  if (int st = WGetString(cursor, end, bytes / 2, text)) {
    DMFree(text);
    return st;
  }
  *out = text;
  return 0;
}

int ReadStatusHead(const char** cursor, const char* end, uint32_t* words, int count) {
  for (int i = 0; i < count; ++i) {
    if (int st = WGetInt32(cursor, end, &words[i])) return st;
    if (i == 0 && words[0] != 0) return kDSErrIncompatibleVersion;
  }
  return 0;
}

// The names one replica's report needs, read under the shared lock.
struct ReplicaNames {
  uint16_t server[kStatusNameUnits] = {0};
  uint16_t partition[kStatusNameUnits] = {0};
  uint16_t partitionFull[kStatusNameUnits] = {0};
  uint16_t distName[kStatusNameUnits] = {0};
  int distError = 0;
};

int ReadReplicaNames(uint32_t serverID, uint32_t rootID, ReplicaNames* names) {
  int st = SetLock();
  if (st != 0) return st;
  st = CIA->entryName(4, serverID, kStatusNameBytes, names->server, 0);
  if (st == 0) st = CIA->entryName(4, rootID, kStatusNameBytes, names->partition, 0);
  if (st == 0) st = CIA->entryName(5, rootID, kStatusNameBytes, names->partitionFull, 0);
  if (st == 0) names->distError = BuildDistName(rootID, kStatusNameBytes, names->distName);
  ClrLock();
  return st;
}

// Kind 0 with a zero further word says nothing.
uint32_t EffectiveKind(const PartitionStatus& status) {
  return status.kind == kStatusLocalError && status.word == 0 ? kStatusNothing : status.kind;
}

// The values of the first read, one after the other.
struct StatusValues {
  const char* base;
  const char* cursor;
  const char* end;
  uint32_t left;

  // The next value's bytes; false at the end or on a malformed reply.
  bool Next(const char** data, uint32_t* size, int* error) {
    if (left == 0) return false;
    uint32_t length = 0;
    const char* bytes = nullptr;
    int st = WGetAlign32(&cursor, end, base);
    if (st == 0) st = WGetData(&cursor, end, &length, &bytes);
    if (st != 0) {
      *error = st;
      return false;
    }
    --left;
    *data = bytes;
    *size = length;
    return true;
  }
};

// Each decoded value handed to `each`; 0, or the first decoding error.
template <typename Each>
int ForEachStatus(StatusValues values, Each each) {
  const char* data = nullptr;
  uint32_t size = 0;
  int error = 0;
  while (values.Next(&data, &size, &error)) {
    PartitionStatus status;
    if (int st = GetPartitionStatus(size, data, &status)) return st;
    each(status);
    FreePartitionStatus(&status);
  }
  return error;
}

// The first walk: the synchronized times.
int ReportSynchronized(StatusValues values, const std::u16string& server, uint32_t* oldest,
                       bool* found) {
  return ForEachStatus(values, [&](const PartitionStatus& status) {
    if (EffectiveKind(status) != kStatusSynchronized) return;
    kelPublish(kMsgSyncedTo, "Us", server.c_str(), GetSyncTime(status.time));
    if (status.time < *oldest) *oldest = status.time;
    *found = true;
  });
}

}  // namespace

// The servers a report found out of synchronization: each partner that a
// replica's status names with an error, each replica whose status could
// not be read; and the first such error, which becomes the report's status.
struct Unsynchronized {
  std::vector<std::u16string> servers;
  int first = 0;

  void Add(const uint16_t* name, int error) {
    std::u16string text;
    for (size_t i = 0; name != nullptr && name[i] != 0; ++i) text += static_cast<char16_t>(name[i]);
    if (first == 0) first = error != 0 ? error : DS_ERR_BAD_REPLY;
    for (const std::u16string& known : servers) {
      if (SameDN(DotDelims, reinterpret_cast<const uint16_t*>(known.c_str()),
                 reinterpret_cast<const uint16_t*>(text.c_str()))) {
        return;
      }
    }
    servers.push_back(std::move(text));
  }

  // A failure that names no server out of synchronization.
  void Fail(int error) {
    if (first == 0) first = error;
  }

  // One line per server; the report's status: 0 when there is none.
  int Report() const {
    for (const std::u16string& server : servers) kelPublish(kMsgNotSynchronized, "U", server.c_str());
    return first;
  }
};

namespace {

// A server whose ring value this server took out of its own ring (a ring
// repair of its own damage: not present, with the zero stamp), and the
// partition that holds that server's object here: its syncs to this server
// are refused as an outsider's, which is this server's doing, not theirs,
// and a receive of that partition brings the object back whole (from its
// master, or from a ring partner when this server holds the master).
struct TakenOut {
  std::u16string server;
  std::u16string partition;
};

// The servers taken out here, by name; read under the shared lock.
std::vector<TakenOut> TakenOutHere(uint32_t rootID) {
  std::vector<TakenOut> out;
  if (SetLock() != 0) return out;
  {
    NBEntryH root;
    NBValueH value;
    int st = root.use(rootID);
    if (st == 0) st = root.getAttribute(&value, NNID(kReplicaNickname));
    for (; st == 0; st = value.next()) {
      const TIMESTAMP mts = value.mts();
      if ((value.flags() & kValuePresent) != 0 || value.size() < kReplicaHead || mts.seconds != 0 ||
          mts.replicaNum != 0 || mts.eventID != 0)
        continue;
      const void* data = value.data(kReplicaHead);
      if (data == nullptr) continue;
      const uint32_t serverID = ReplicaWord(data);
      uint16_t name[kStatusNameUnits] = {0};
      if (CIA->entryName(5, serverID, kStatusNameBytes, name, 0) != 0) continue;
      // The partition of the server's object, else the ring's own.
      uint32_t holder = rootID;
      NBEntryH server;
      NBPartitionH partition;
      if (server.use(serverID) == 0 && partition.use(server.partitionID()) == 0)
        holder = partition.rootID();
      uint16_t partitionName[kStatusNameUnits] = {0};
      if (CIA->entryName(3, holder, kStatusNameBytes, partitionName, 0) != 0 &&
          CIA->entryName(3, rootID, kStatusNameBytes, partitionName, 0) != 0)
        partitionName[0] = 0;
      out.push_back({reinterpret_cast<const char16_t*>(name),
                     reinterpret_cast<const char16_t*>(partitionName)});
    }
  }
  ClrLock();
  return out;
}

const TakenOut* Named(const std::vector<TakenOut>& servers, const uint16_t* name) {
  for (const TakenOut& known : servers)
    if (name != nullptr &&
        SameDN(DotDelims, reinterpret_cast<const uint16_t*>(known.server.c_str()), name))
      return &known;
  return nullptr;
}

// The second walk: the errors the replica's partners left. A partner that
// this server's own ring leaves out (`takenOut`, this server's status only)
// is refused for this server's damage: the report says so and fails with
// the error, and does not count the partner out of synchronization.
int ReportErrors(StatusValues values, const uint16_t* partitionFull, Unsynchronized* out,
                 const std::vector<TakenOut>& takenOut) {
  return ForEachStatus(values, [&](const PartitionStatus& status) {
    const std::string name = CutLocalText(LocalText(status.serverName), kValueServerLongest,
                                          kValueServerKept);
    const std::string when = GetSyncTime(status.time);
    const uint32_t kind = EffectiveKind(status);
    bool named = false;
    const TakenOut* takenOutHere = kind == kStatusRemoteError &&
                                       status.error == static_cast<uint32_t>(TKC_ERR_NO_ACCESS)
                                   ? Named(takenOut, status.serverName)
                                   : nullptr;
    if (takenOutHere != nullptr) {
      IncrementTotalErrors(1);
      const std::string partition =
          LocalText(reinterpret_cast<const uint16_t*>(takenOutHere->partition.c_str()));
      kelPublish(kMsgTakenOutHere, "ss", name.c_str(), partition.c_str());
      if (out != nullptr) out->Fail(static_cast<int>(status.error));
    } else if (kind == kStatusLocalError && status.error != 0) {
      IncrementTotalErrors(1);
      kelPublish(kMsgLocalError, "ssd", name.c_str(), when.c_str(), static_cast<int>(status.error));
      named = true;
    } else if (kind == kStatusRemoteError) {
      IncrementTotalErrors(1);
      kelPublish(kMsgRemoteError, "ssd", name.c_str(), when.c_str(), static_cast<int>(status.error));
      named = true;
    } else if (kind != kStatusLocalError && kind != kStatusSynchronized && kind != kStatusNothing) {
      kelPublish(kMsgUndetermined, "");
    }
    if (named && !SameDN(DotDelims, status.objectName, partitionFull)) {
      kelPublish(kMsgObject, "s", LocalText(status.objectName).c_str());
    }
    if (named && out != nullptr) out->Add(status.serverName, static_cast<int>(status.error));
  });
}

// The partition record's root entry, under the caller's lock.
int RecordRoot(uint32_t record, uint32_t* root) {
  NBPartitionH partition;
  int st = partition.use(record);
  if (st == 0) *root = partition.rootID();
  return st;
}

// One ring's replicas reported in ring order; false when a replica's
// report ended the walk.
bool ReportRing(uint32_t rootID, uint32_t* oldest, Unsynchronized* out) {
  int count = 0;
  REPLICANODE* ring = nullptr;
  int st = SetLock();
  if (st == 0) {
    st = GetReplicaRing(rootID, &count, &ring, nullptr);
    ClrLock();
  }
  if (st != 0) {
    IncrementTotalErrors(1);
    kelPublish(kMsgSyncNoRing, "d", st);
    return true;
  }
  bool goOn = true;
  int index = 0;
  for (REPLICANODE* node = ring; node != nullptr && !xcheckQuit(); node = node->next) {
    if (RetrieveReplicaStatus(ReplicaServerID(node), rootID, index++, oldest, out) != 0) {
      kelPublishAlways(kMsgAborted, "");
      goOn = false;
      break;
    }
  }
  FreeList(ring);
  return goOn;
}

}  // namespace

int GetPartitionStatus(unsigned int size, const char* data, PartitionStatus* status) {
  std::memset(status, 0, sizeof *status);
  if (data == nullptr) return DS_ERR_BAD_REPLY;
  const char* cursor = data;
  const char* end = data + size;
  uint32_t head[5] = {0};
  if (int st = ReadStatusHead(&cursor, end, head, 5)) {
    status->version = head[0];
    return st;
  }
  PartitionStatus out{head[0], head[1], head[2], head[3], head[4], nullptr, nullptr, 0, nullptr};
  int st = ReadStatusString(&cursor, end, &out.serverName);
  if (st == 0) st = WGetAlign32(&cursor, end, data);
  if (st == 0) st = ReadStatusString(&cursor, end, &out.objectName);
  if (st == 0) st = WGetAlign32(&cursor, end, data);
  if (st == 0) st = WGetInt32(&cursor, end, &out.last);
  if (st != 0) {
    FreePartitionStatus(&out);
    return st;
  }
  out.next = cursor;
  *status = out;
  return 0;
}

void FreePartitionStatus(PartitionStatus* status) {
  DMFree(status->serverName);
  DMFree(status->objectName);
  status->serverName = nullptr;
  status->objectName = nullptr;
}

int GetPartitionDebugStatus(unsigned int size, const char* data, PartitionDebugStatus* status) {
  std::memset(status, 0, sizeof *status);
  if (data == nullptr) return DS_ERR_BAD_REPLY;
  const char* cursor = data;
  uint32_t head[4] = {0};
  int st = ReadStatusHead(&cursor, data + size, head, 4);
  status->version = head[0];
  if (st != 0) return st;
  *status = PartitionDebugStatus{head[0], head[1], head[2], head[3]};
  return 0;
}

int RetrieveReplicaStatus(uint32_t serverID, uint32_t partitionRootID, int replicaIndex,
                          uint32_t* oldestTime) {
  return RetrieveReplicaStatus(serverID, partitionRootID, replicaIndex, oldestTime, nullptr);
}

int RetrieveReplicaStatus(uint32_t serverID, uint32_t partitionRootID, int replicaIndex,
                          uint32_t* oldestTime, Unsynchronized* out) {
  ReplicaNames names;
  if (int st = ReadReplicaNames(serverID, partitionRootID, &names)) {
    kelPublish(kMsgNoNames, "d", st);
    return 0;
  }
  if (replicaIndex == 0) kelPublish(kMsgPartition, "U", names.partition);
  kelPublish(kMsgReplicaOn, "U", names.server);
  const std::u16string server = CutName(names.server, kServerLongest, kServerKept);

  int32_t context = TKC_NO_CONTEXT;
  int st = names.distError;
  if (st == 0) st = CIA->contextForServer(serverID, &context);
  if (st != 0) context = TKC_NO_CONTEXT;
  // Another server gives its status values to a server of its tree only.
  if (st == 0) st = TKCAuthenticateConnection(context);
  if (st == 0) st = TKCNameToID(context, 1, names.distName);
  if (st != 0) {
    IncrementTotalErrors(1);
    kelPublish(kMsgReplicaFailed, "Usd", server.c_str(), kNoContextMark, st);
    if (out != nullptr) out->Add(names.server, st);
    if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
    *oldestTime = 0;
    return 0;
  }

  char* buffer = static_cast<char*>(DMAlloc(kStatusBufferBytes));
  if (buffer == nullptr) {
    TKCFreeContext(context);
    return DS_ERR_NO_MEMORY;
  }
  uint32_t iteration = TREE_NO_ITERATION, syntax = 0, count = 0, length = 0;
  char* data = nullptr;
  st = DCReadValues(context, &iteration, kStatusAttribute, kStatusBufferBytes, buffer, &syntax,
                    &count, &length, &data);
  // A replica that never synchronized (a subordinate reference) holds no
  // status value: nothing to report but that.
  if (st == TKC_ERR_NO_SUCH_ATTRIBUTE) {
    st = 0;
    syntax = kOctetSyntax;
    count = length = 0;
    data = buffer;
  }
  if (st == 0 && syntax != kOctetSyntax) st = DS_ERR_BAD_REPLY;
  bool found = false;
  if (st == 0) {
    const StatusValues values{buffer, data, data + length, count};
    st = ReportSynchronized(values, server, oldestTime, &found);
    if (st == 0 && !found) kelPublish(kMsgNeverSynced, "Us", server.c_str(), kNoValuesMark);
    const std::vector<TakenOut> takenOut =
        serverID == GetServerID() ? TakenOutHere(partitionRootID) : std::vector<TakenOut>{};
    if (st == 0) st = ReportErrors(values, names.partitionFull, out, takenOut);
  }
  if (st != 0) {
    IncrementTotalErrors(1);
    kelPublish(kMsgReplicaFailed, "Usd", server.c_str(), kNoValuesMark, st);
    if (out != nullptr) out->Add(names.server, st);
  }
  if (iteration != TREE_NO_ITERATION) TKCCloseIteration(context, iteration, TREE_VERB_READ);
  DMFree(buffer);
  TKCFreeContext(context);
  if (!found) *oldestTime = 0;
  return 0;
}

int RetrieveStatusSingleServer(uint32_t serverID, uint32_t partitionRootID) {
  uint32_t oldest = kNoOldest;
  return RetrieveReplicaStatus(serverID, partitionRootID, 0, &oldest);
}

// Whether the master's ring may still list this server while it holds no
// replica of the partition: so unless this server's leftover copy of the
// tree root, not held here, lists it no more (the destroy takes it out of
// that copy once the master took it out of its ring).
bool MasterMayListThisServer() {
  if (SetLock() != 0) return true;
  bool listed = true;
  {
    NBEntryH root;
    NBValueH value;
    if (root.use(GetRootID()) == 0 && root.partitionID() < kFirstUserRecord) {
      listed = false;
      for (int st = root.getAttribute(&value, NNID(kReplicaNickname)); st == 0 && !listed;
           st = value.next()) {
        const void* data = value.size() >= kReplicaHead ? value.data(kReplicaHead) : nullptr;
        listed = data != nullptr && ReplicaWord(data) == GetServerID();
      }
    }
  }
  ClrLock();
  return listed;
}

int mnlDoReportSyncStatusAllServers(THLSData& block, RunNames&) {
  uint32_t root = 0;
  int st = SetLock();
  if (st == 0) {
    st = RecordRoot(block.targetID, &root);
    ClrLock();
  }
  // This server holds no replica of the partition (its replica destroyed
  // here, say). While the master's ring may still list it, every round of
  // the others fails: only the server taken out of the master's ring ends
  // that. Either way the report fails with what it found.
  if (st == CIA_ERR_NO_MORE_PARTITIONS) {
    IncrementTotalErrors(1);
    kelPublish(MasterMayListThisServer() ? kMsgRemoveFromMaster : kMsgNoReplicas, "");
    return st;
  }
  if (st != 0) {
    IncrementTotalErrors(1);
    kelPublish(kMsgSyncNoRing, "d", st);
    return 0;
  }
  kelPublish(kMsgRetrieve, "");
  uint32_t oldest = kNoOldest;
  Unsynchronized unsynchronized;
  if (!ReportRing(root, &oldest, &unsynchronized)) return 0;
  // A ring with a server out of synchronization is not all synchronized,
  // whatever the times of the others say: the report names it and fails.
  if (int st = unsynchronized.Report()) return st;
  if (oldest == kNoOldest || oldest == 0 || xcheckQuit()) return 0;
  char title[1024], warning[1024];
  kelGetString(kMsgAllSynced, title);
  const bool old = static_cast<int64_t>(TMTime()) - static_cast<int64_t>(oldest) >= kWarningAge;
  kelGetString(old ? kMsgWarning : kMsgEmpty, warning);
  kelPublish(kMsgSummary, "sss", title, GetSyncTime(oldest), warning);
  return 0;
}

int mnlDoReportSyncStatusAllReplicas(THLSData&, RunNames&) {
  std::vector<uint32_t> roots;
  int st = SetLock();
  if (st != 0) return st;
  {
    NBPartitionH partition;
    st = TheDIB.firstPartition(partition);
    while (st == 0) {
      if (partition.id() >= kFirstUserRecord) roots.push_back(partition.rootID());
      st = TheDIB.nextPartition(partition);
    }
  }
  // Every ring must be readable before any is reported.
  for (uint32_t root : roots) {
    if (st != CIA_ERR_NO_MORE_PARTITIONS) break;
    int count = 0;
    REPLICANODE* ring = nullptr;
    const int read = GetReplicaRing(root, &count, &ring, nullptr);
    FreeList(ring);
    if (read != 0) st = read;
  }
  ClrLock();
  if (st != CIA_ERR_NO_MORE_PARTITIONS) {
    IncrementTotalErrors(1);
    kelPublish(kMsgSyncNoRing, "d", st);
    return 0;
  }
  kelPublish(kMsgRetrieve, "");
  Unsynchronized unsynchronized;
  for (uint32_t root : roots) {
    if (xcheckQuit()) break;
    uint32_t oldest = kNoOldest;
    if (!ReportRing(root, &oldest, &unsynchronized)) return 0;
  }
  return xcheckQuit() ? 0 : unsynchronized.Report();
}

}  // namespace mendkit
