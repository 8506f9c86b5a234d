// The replica ring repair: each value of a partition root's ring checked
// against the server it names, this server's value added when it is
// missing, and a subordinate reference's flag checked against its parent.
#include <cstring>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "names.h"
#include "nicknames.h"
#include "operations.h"
#include "rings.h"
#include "tool.h"
#include "tree/dsutil.h"
#include "tree/names.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "valhandle.h"

namespace mendkit {

namespace {

constexpr int kMsgServerID = 208;
constexpr int kMsgRemoteRootID = 209;
constexpr int kMsgBadServerID = 210;
constexpr int kMsgBadRootID = 211;
constexpr int kMsgServerNotPresent = 212;
constexpr int kMsgServerClass = 213;
constexpr int kMsgRootNotPresent = 214;
constexpr int kMsgNoConnection = 215;
constexpr int kMsgServerInReplica = 217;
constexpr int kMsgByReferral = 218;
constexpr int kMsgRemoteID = 220;
constexpr int kMsgUpdatedReadError = 221;
constexpr int kMsgNewRemoteID = 222;
constexpr int kMsgDeletedReadError = 223;
constexpr int kMsgReadError = 224;
constexpr int kMsgRemoteDN = 225;
constexpr int kMsgDeletedBaseClass = 226;
constexpr int kMsgRemoteBaseClass = 227;
constexpr int kMsgLocalBaseClass = 228;
constexpr int kMsgNoAuthentication = 229;
constexpr int kMsgAuthenticated = 230;
constexpr int kMsgNoRemoteRing = 231;
constexpr int kMsgParentServer = 232;
constexpr int kMsgParentName = 233;
constexpr int kMsgParentSubref = 234;
constexpr int kMsgParentReadable = 235;
constexpr int kMsgParentNoSubref = 236;
constexpr int kMsgSubrefCleared = 237;
constexpr int kMsgSubrefNotChecked = 238;
constexpr int kMsgNoLocalReferral = 239;
constexpr int kMsgOwnNotAdded = 240;
constexpr int kMsgAdded = 241;
constexpr int kMsgRingFor = 243;

// Results of CheckRemoteReplicaID besides 0 and errors.
constexpr int kRootNotPresent = -3;
constexpr int kRemoteIDReplaced = -4;
constexpr int kDeleteValue = -5;

constexpr int kClientName = 3;
constexpr uint32_t kParentNameBytes = 512;
constexpr uint32_t kRingExtRefPartition = 2;
constexpr uint32_t kRingNoClassID = 0xFFFFFFFFu;
constexpr uint32_t kRingRootFlag = 0x4;
// A partition record's flag that says a subordinate reference is to be
// checked against its parent.
constexpr uint32_t kPartitionSubrefFlag = 0x1;

constexpr uint32_t kRemoteContextFlags = 0x87;
constexpr uint32_t kRemoteInfoKinds = TKC_INFO_BASE_CLASS | TKC_INFO_NAME;
constexpr uint32_t kRemoteInfoBytes = 600;
constexpr uint32_t kClassChars = 66;
constexpr uint32_t kReferralBytes = 8192;
constexpr int kErrAddMemory = -301;
constexpr int kConnectPrepare = 2;
constexpr int kResolveMaster = 8;
constexpr int kResolveRead = 2;
constexpr int kAddValueCode = 16;

const uint16_t kEmptyName[] = {0};

// An entry's name by the agent (form 3 or 4); 0 or its error.
int NameOf(int form, uint32_t id, uint16_t* buffer, uint32_t bytes = kAgentNameBytes) {
  buffer[0] = 0;
  return CIA->entryName(form, id, bytes, buffer, 0);
}

// The name of an entry's class, at most 66 characters of the local code page.
void ClassNameOf(uint32_t classID, char* text) {
  text[0] = 0;
  NBEntryH definition;
  uint16_t name[kRDNUnits] = {0};
  if (definition.use(classID) == 0 && definition.rdn(name, kRDNUnits) == 0) {
    CUnicodeToLocal(0, name, kClassChars, text);
    text[kClassChars] = 0;
  }
}

// Reads the saved value's bytes; false when it cannot be found or read.
bool ReadSavedValue(const VALHANDLE& saved, std::vector<unsigned char>* bytes) {
  NBEntryH entry;
  NBValueH value;
  if (RestoreSMIValueH(&entry, &value, saved) != 0) return false;
  const unsigned long size = value.size();
  bytes->assign(size, 0);
  unsigned long done = 0;
  return value.getData(size, &done, bytes->data()) == 0 && done == size;
}

// What the ring repair writes on the strength of this server's own data (a
// server entry it holds not present or of another class) stays on this
// server: the other servers judge the value by their own data. Such a value
// is taken out of the ring here as a local write, with the zero stamp: older
// than any copy elsewhere, so no sync carries it and a copy another server
// sends (receiving all objects from the master) wins over it. Once the
// local data is mended, the next ring repair finds the server again and
// puts the value back, still with the zero stamp, still a local write.
bool TakenOutHere(NBValueH& value) {
  if ((value.flags() & kValuePresent) != 0 || value.size() < kReplicaHeadBytes) return false;
  const TIMESTAMP mts = value.mts();
  return mts.seconds == 0 && mts.replicaNum == 0 && mts.eventID == 0;
}

// The saved value made present or not present as a local write (above),
// under the exclusive lock; returns with the shared lock taken again.
int SetPresentHere(const VALHANDLE& saved, bool present) {
  ClrLock();
  int st = SetLockExclusive();
  if (st == 0) {
    NBEntryH entry;
    NBValueH value;
    st = RestoreSMIValueH(&entry, &value, saved);
    const TIMESTAMP zero{};
    if (st == 0) st = value.mts(zero);
    if (st == 0) {
      const unsigned flags = value.flags();
      st = value.flags(present ? flags | kValuePresent : flags & ~kValuePresent);
    }
    if (st != 0) AbortTransaction();
    const int done = ClrLock();
    if (st == 0) st = done;
  }
  const int relocked = SetLock();
  return st != 0 ? st : relocked;
}

// Writes a new remote ID into the saved value, under the exclusive lock.
int RewriteRemoteID(const VALHANDLE& saved, uint32_t remoteID) {
  if (int st = SetLockExclusive()) return st;
  NBEntryH entry;
  NBValueH value;
  std::vector<unsigned char> bytes;
  int st = RestoreSMIValueH(&entry, &value, saved);
  if (st == 0) {
    const unsigned long size = value.size();
    bytes.assign(size, 0);
    unsigned long done = 0;
    st = value.getData(size, &done, bytes.data());
    if (st == 0 && size < kReplicaHeadBytes) st = DS_ERR_BAD_ARGUMENT;
  }
  // A value taken out here (TakenOutHere) stays this server's own: it keeps
  // its stamp, so the rewrite does not carry its removal to the ring.
  if (st == 0 && (value.flags() & kValuePresent) == 0) st = value.mts(value.mts());
  if (st == 0) {
    PutReplicaWord(bytes.data() + 12, remoteID);
    st = SMUpdateValueRecord(value, value.flags(), bytes.size(), bytes.data());
  }
  if (st != 0) AbortTransaction();
  const int done = ClrLock();
  return st != 0 ? st : done;
}

// Uses the entry: 0 when it is present, else its error or, after the
// message, `absent`; each failure counts an error (when `report`).
int UsePresentEntry(NBEntryH& entry, uint32_t id, int message, int absent, bool report) {
  if (int st = entry.use(id)) {
    if (report) IncrementTotalErrors(1);
    return st;
  }
  if ((entry.flags() & kEntryPresent) == 0) {
    if (report) {
      IncrementTotalErrors(1);
      kelPublish(message, "");
    }
    return absent;
  }
  return 0;
}

// What the ring check knows of the value before it connects.
struct LocalView {
  REPLICA replica{};
  std::vector<unsigned char> value;
  uint16_t serverDN[kAgentNameBytes / 2] = {0};
  uint16_t rootDN[kAgentNameBytes / 2] = {0};
  char localClass[kClassChars + 1] = {0};
};

// Steps 1 to 6 under the shared lock: 0 to go on, else the result. Without
// `report` nothing is published or counted: a value taken out here is
// looked at again only once this server's data would let it stay.
int ReadLocalView(const VALHANDLE& saved, LocalView* view, bool* stop, bool report = true) {
  *stop = true;
  if (!ReadSavedValue(saved, &view->value) ||
      !ReadReplica(view->value.data(), view->value.size(), &view->replica)) {
    return 0;
  }
  const REPLICA& r = view->replica;
  if (report) {
    kelPublish(kMsgServerID, "d", r.serverID);
    kelPublish(kMsgRemoteRootID, "d", r.remoteID);
  }
  // A server ID whose names cannot be read names no server.
  uint16_t display[kAgentNameBytes / 2];
  const bool named = NameOf(kDisplayNameForm, r.serverID, display) == 0;
  if (named && report) {
    char local[kAgentNameBytes] = {0};
    CUnicodeToLocal(0, display, sizeof local - 1, local);
    kelPublish(324, "s", local);
  }
  if (!named || NameOf(kClientName, r.serverID, view->serverDN) != 0) {
    if (report) {
      IncrementTotalErrors(1);
      kelPublish(kMsgBadServerID, "");
    }
    return kDeleteValue;
  }
  if (int st = NameOf(kClientName, saved.entryID, view->rootDN)) {
    if (report) {
      IncrementTotalErrors(1);
      kelPublish(kMsgBadRootID, "d", saved.entryID);
    }
    return st;
  }
  NBEntryH server;
  if (int st = UsePresentEntry(server, r.serverID, kMsgServerNotPresent, kDeleteValue, report)) {
    return st;
  }
  const uint32_t cls = server.classID();
  const bool serverClass = cls == NNID(kServerClassNickname) || cls == NNID(kUnknownClassNickname);
  const bool bareReference = cls == kRingNoClassID && server.partitionID() == kRingExtRefPartition;
  if (!serverClass && !bareReference) {
    if (report) {
      uint16_t name[kRDNUnits] = {0};
      NBEntryH definition;
      if (definition.use(cls) == 0) definition.rdn(name, kRDNUnits);
      IncrementTotalErrors(1);
      kelPublish(kMsgServerClass, "U", name);
    }
    return kDeleteValue;
  }
  NBEntryH root;
  if (int st = UsePresentEntry(root, saved.entryID, kMsgRootNotPresent, kRootNotPresent, report)) {
    return st;
  }
  ClassNameOf(root.classID(), view->localClass);
  *stop = false;
  return 0;
}

// Whether this server's own data names the value's server soundly now
// (steps 1 to 6 pass), read quietly under the caller's lock.
bool LocallySound(const VALHANDLE& saved) {
  LocalView view;
  bool stop = false;
  return ReadLocalView(saved, &view, &stop, false) == 0 && !stop;
}

// Step 8: the connection by name failed; tells why and tries the value's
// own referral. The server reached must be the one the value names.
int ConnectByReferral(int32_t context, int failure, const LocalView& view) {
  IncrementTotalErrors(1);
  if (SetLock() == 0) {
    NBEntryH server;
    if (server.use(view.replica.serverID) == 0) {
      kelPublish(kMsgNoConnection, "d", failure);
      if (server.partitionID() != kRingExtRefPartition) {
        NBPartitionH partition;
        uint16_t name[kDNUnits];
        if (partition.use(server.partitionID()) == 0) {
          kelPublish(kMsgServerInReplica, "U", EntryDN(partition.rootID(), name));
        }
      }
    }
    ClrLock();
  }
  if (context == TKC_NO_CONTEXT) return failure;
  const unsigned char* referral = ReplicaReferral(view.value.data());
  if (view.value.size() < kReplicaHeadBytes + 4) return failure;
  if (int st = TKCConnectToReferral(context, 0, referral)) return st;
  kelPublish(kMsgByReferral, "");
  displayReferral(referral, static_cast<uint32_t>(view.value.size() - kReplicaHeadBytes));
  uint16_t reached[kAgentNameBytes / 2] = {0};
  if (TKCGetServerName(context, reached, sizeof reached, nullptr, nullptr) != 0 ||
      !SameDN(DotDelims, reached, view.serverDN)) {
    return TREE_ERR_UNREACHABLE;
  }
  return 0;
}

}  // namespace

int CheckRemoteReplicaID(const VALHANDLE& saved) {
  LocalView view;
  {
    if (int st = SetLock()) return st;
    bool stop = false;
    const int st = ReadLocalView(saved, &view, &stop);
    ClrLock();
    if (stop) return st;
  }
  const uint32_t serverID = view.replica.serverID;
  CIA->prepareConnect(serverID, kConnectPrepare, 0);
  int32_t context = TKC_NO_CONTEXT;
  int st = CIA->createLocalContext(&context);
  if (st == 0) st = TKCSetContextFlags(context, kRemoteContextFlags, 0);
  if (st == 0) st = TKCSetContextBaseDN(context, kEmptyName, DotDelims);
  if (st == 0) st = TKCConnectToServerByName(context, 0, view.serverDN);
  if (st != 0) st = ConnectByReferral(context, st, view);
  if (st != 0) {
    if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
    return st;
  }
  int result = 0;
  bool mismatch = false;
  uint32_t remoteID = kNoID;
  st = TKCNameToID(context, TKC_NAMETOID_PLAIN, view.rootDN);
  if (st == 0) st = TKCContextEntryID(context, &remoteID);
  if (st == 0) {
    if (remoteID != view.replica.remoteID) {
      kelPublish(kMsgRemoteID, "d", remoteID);
      IncrementTotalErrors(1);
      mismatch = true;
    }
  } else {
    IncrementTotalErrors(1);
    remoteID = kNoID;
    if (st != DS_ERR_NO_SUCH_ENTRY) {
      TKCFreeContext(context);
      return st;
    }
    mismatch = true;
  }
  struct {
    uint16_t baseClass[TKC_CLASS_NAME_BYTES / 2];
    uint16_t name[TKC_NAME_BYTES / 2];
  } info{};
  static_assert(sizeof info <= kRemoteInfoBytes, "entry information fits its buffer");
  unsigned char buffer[kRemoteInfoBytes] = {0};
  int failures = 0;
  while ((st = TKCGetEntryInfo(context, kRemoteInfoKinds, kRemoteInfoBytes, buffer)) != 0) {
    IncrementTotalErrors(1);
    ++failures;
    if (!mismatch) {
      kelPublish(kMsgReadError, "d", st);
      TKCFreeContext(context);
      return st;
    }
    if (remoteID == kNoID || failures == 2) {
      kelPublish(kMsgDeletedReadError, "d", st);
      TKCFreeContext(context);
      return kDeleteValue;
    }
    kelPublish(kMsgUpdatedReadError, "d", st);
    kelPublish(kMsgNewRemoteID, "d", remoteID);
    if (int written = RewriteRemoteID(saved, remoteID)) {
      TKCFreeContext(context);
      return written;
    }
    remoteID = kNoID;
    result = kRemoteIDReplaced;
  }
  std::memcpy(&info, buffer, sizeof info);
  info.baseClass[TKC_CLASS_NAME_BYTES / 2 - 1] = 0;
  info.name[TKC_NAME_BYTES / 2 - 1] = 0;
  if (!SameDN(DotDelims, info.name, view.rootDN)) {
    kelPublish(kMsgRemoteDN, "U", info.name);
    IncrementTotalErrors(1);
  }
  char remoteClass[kClassChars + 1] = {0};
  CUnicodeToLocal(0, info.baseClass, kClassChars, remoteClass);
  if (!CompareCharClassNamesWithTruth(remoteClass, view.localClass)) {
    IncrementTotalErrors(1);
    if (std::strcmp(remoteClass, "Unknown") != 0) {
      kelPublish(kMsgDeletedBaseClass, "s", remoteClass);
      TKCFreeContext(context);
      return kDeleteValue;
    }
    kelPublish(kMsgRemoteBaseClass, "s", remoteClass);
    kelPublish(kMsgLocalBaseClass, "s", view.localClass);
  }
  st = CIA->authenticateContext(context, serverID);
  if (st == 0) {
    kelPublish(kMsgAuthenticated, "");
  } else {
    kelPublish(kMsgNoAuthentication, "d", st);
    IncrementTotalErrors(1);
  }
  TKCFreeContext(context);
  return result;
}

int AddServerToRing(uint32_t partitionID, uint32_t serverID, int* added) {
  IncrementTotalErrors(1);
  auto* referral = static_cast<unsigned char*>(DMAlloc(kReferralBytes));
  if (referral == nullptr) {
    kelPublish(kMsgOwnNotAdded, "d", kErrAddMemory);
    return kErrAddMemory;
  }
  int32_t context = TKC_NO_CONTEXT;
  uint32_t number = 0;
  int st = CIA->createLocalContext(&context);
  if (st == 0) st = TKCConnectToReferral(context, 0, nullptr);
  if (st != 0) {
    kelPublish(kMsgNoLocalReferral, "");
  } else {
    uint16_t name[TKC_NAME_BYTES / 2];
    uint32_t length = 0;
    st = TKCGetServerName(context, name, kReferralBytes, &length, referral);
    NBPartitionH partition;
    if (st == 0) st = partition.use(partitionID);
    unsigned char* value = nullptr;
    const size_t size = kReplicaHeadBytes + length + kReplicaAddedPadding;
    if (st == 0) {
      value = static_cast<unsigned char*>(DMAlloc(size));
      if (value == nullptr) st = kErrAddMemory;
    }
    if (st == 0) {
      std::memset(value, 0, size);
      const uint32_t rootID = partition.rootID();
      number = partition.lastTimeStampIssued().replicaNum;
      WriteReplica({serverID, ReplicaTypeWord(partition.type(), partition.state()), number, rootID},
                   value);
      std::memcpy(value + kReplicaHeadBytes, referral, length);
      ClrLock();
      st = SetLockExclusive();
      if (st == 0) {
        TIMESTAMP stamp{};
        st = mnlGetTimeStamps(1, 0, rootID, &stamp);
        if (st == 0) {
          CIAValueRecord record;
          std::memset(&record, 0, sizeof record);
          record.attrID = NNID(kReplicaNickname);
          record.ts = stamp;
          record.flags = kValuePresent;
          record.size = size;
          record.data = value;
          st = CIA->addValue(kAddValueCode, rootID, 0, &record);
        }
        if (st != 0) AbortTransaction();
        const int done = ClrLock();
        if (st == 0) st = done;
      }
      const int relocked = SetLock();
      if (st == 0) st = relocked;
      DMFree(value);
    }
  }
  if (st != 0) {
    kelPublish(kMsgOwnNotAdded, "d", st);
  } else {
    kelPublish(kMsgAdded, "d", number);
    *added = 1;
  }
  if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
  DMFree(referral);
  return st;
}

SubrefVerdict ParentRingVerdict(REPLICANODE* ring, uint32_t serverID) {
  for (REPLICANODE* node = ring; node != nullptr && !xcheckQuit(); node = node->next) {
    if (ReplicaServerID(node) != serverID) continue;
    const uint32_t typeWord = ReplicaWord(ReplicaValue(node) + 4);
    if (typeWord == kReplicaSubordinateReference) return {kMsgParentSubref, true};
    return {kMsgParentReadable, false};
  }
  return {kMsgParentNoSubref, true};
}

namespace {

// Steps 3 and 4 for a parent held elsewhere: the parent's ring read from a
// server that holds it. Called under the lock, which it gives up meanwhile.
int ReadParentVerdict(uint32_t parentID, bool* clear) {
  uint16_t parentDN[kParentNameBytes / 2] = {0};
  int st = NameOf(kClientName, parentID, parentDN, kParentNameBytes);
  ClrLock();
  int32_t context = TKC_NO_CONTEXT;
  REPLICANODE* ring = nullptr;
  uint16_t server[TKC_NAME_BYTES / 2] = {0};
  uint16_t rootName[kAgentNameBytes / 2] = {0};
  if (st == 0) {
    st = CIA->contextForEntry(kResolveMaster, parentDN, &context);
    if (st != 0) st = CIA->contextForEntry(kResolveRead, parentDN, &context);
  }
  // The resolve may have moved the context to another server: it reads
  // there as this server.
  if (st == 0) st = TKCAuthenticateConnection(context);
  uint32_t rootID = 0;
  if (st == 0) st = TKCGetServerName(context, server, sizeof server, nullptr, nullptr);
  if (st == 0) st = DCGetEntryPartitionInfo(context, &rootID, nullptr, nullptr);
  if (st == 0) st = TKCSetContextEntryID(context, rootID);
  if (st == 0) st = DCGetEntryPartitionInfo(context, nullptr, nullptr, rootName);
  if (st == 0) st = FRemoteGetReplicaRing(context, &ring);
  if (st != 0) {
    kelPublish(kMsgNoRemoteRing, "d", st);
  } else {
    kelPublish(kMsgParentServer, "U", server);
    kelPublish(kMsgParentName, "U", rootName);
    const SubrefVerdict verdict = ParentRingVerdict(ring, GetServerID());
    kelPublish(verdict.message, "");
    *clear = verdict.clear;
    FreeList(ring);
  }
  if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
  const int relocked = SetLock();
  return st != 0 ? st : relocked;
}

}  // namespace

int CheckSubrefFlags(uint32_t partitionID) {
  bool clear = false;
  int st = 0;
  {
    NBPartitionH partition;
    NBEntryH root;
    st = partition.use(partitionID);
    if (st == 0) st = root.use(partition.rootID());
    if (st == 0 && root.id() != GetRootID()) {
      const uint32_t parentID = root.parentID();
      NBEntryH parent;
      st = parent.use(parentID);
      bool remote = false;
      if (st == 0) {
        remote = parent.partitionID() == kRingExtRefPartition;
        if (!remote) {
          NBPartitionH parentPartition;
          st = parentPartition.use(parent.partitionID());
          if (st == 0 && parentPartition.type() != kReplicaSubordinateReference) clear = true;
          if (st == 0 && parentPartition.type() == kReplicaSubordinateReference) remote = true;
        }
      }
      if (st == 0 && remote) st = ReadParentVerdict(parentID, &clear);
    }
  }
  if (st == 0 && clear) {
    ClrLock();
    st = SetLockExclusive();
    if (st == 0) {
      NBPartitionH partition;
      st = partition.use(partitionID);
      if (st == 0) st = partition.flags(partition.flags() & ~kPartitionSubrefFlag);
      if (st != 0) AbortTransaction();
      const int done = ClrLock();
      if (st == 0) st = done;
      if (st == 0) kelPublish(kMsgSubrefCleared, "");
    }
    const int relocked = SetLock();
    if (st == 0) st = relocked;
  }
  if (st != 0) kelPublish(kMsgSubrefNotChecked, "d", st);
  return st;
}

int RepairReplicaRing(uint32_t partitionID, int) {
  bool rechecked = false;
  for (;;) {
    if (int st = SetLock()) return st;
    NBEntryH root;
    uint32_t type = 0;
    int st = 0;
    {
      NBPartitionH partition;
      st = partition.use(partitionID);
      if (st == 0) {
        type = partition.type();
        st = root.use(partition.rootID());
      }
    }
    if (st != 0) {
      ClrLock();
      return st;
    }
    {
      uint16_t name[kAgentNameBytes / 2];
      if (NameOf(kDisplayNameForm, root.id(), name) == 0) {
        kelPublish(kMsgRingFor, "U", name);
      } else {
        kelPublish(kMsgRingFor, "m", kMsgNoName);
      }
    }
    const uint32_t self = GetServerID();
    bool found = false;
    int added = 0;
    NBValueH value;
    st = root.getAttribute(&value, NNID(kReplicaNickname));
    while (st == 0 && !xcheckQuit()) {
      const bool present = (value.flags() & kValuePresent) != 0;
      if (present || TakenOutHere(value)) {
        const void* data = value.data(kReplicaHeadBytes);
        if (data == nullptr || value.size() < sizeof(uint32_t)) break;
        const bool own = ReplicaWord(data) == self;
        if (present && own) found = true;
        VALHANDLE saved;
        SaveSMIValueH(value, &saved);
        // A value taken out here is checked again, with its report, only
        // once this server's data is mended; until then it is left alone.
        if (!present && !LocallySound(saved)) {
          if ((st = RestoreSMIValueH(&root, &value, saved)) != 0) break;
          st = value.next();
          continue;
        }
        ClrLock();
        const int checked = CheckRemoteReplicaID(saved);
        // A member not reached (or not read) keeps its value unchecked: the
        // ring goes on with the others, and the run ends with its code.
        if (checked != 0 && checked != kRootNotPresent && checked != kRemoteIDReplaced &&
            checked != kDeleteValue) {
          NoteServerUndone(checked);
        }
        if ((st = SetLock()) != 0) return st;
        if (checked == kRootNotPresent) {
          st = kRootNotPresent;
          break;
        }
        if (present && checked == kDeleteValue) {
          if ((st = SetPresentHere(saved, false)) != 0) break;
        } else if (!present && (checked == 0 || checked == kRemoteIDReplaced)) {
          if ((st = SetPresentHere(saved, true)) != 0) break;
          if (own) found = true;
        }
        if ((st = RestoreSMIValueH(&root, &value, saved)) != 0) break;
      }
      st = value.next();
    }
    if (xcheckQuit()) {
      ClrLock();
      return kErrCancelled;
    }
    if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) st = 0;
    if (st == 0 && !found) {
      if (rechecked) {
        // Added, yet not there on the second look: no endless loop.
        st = DS_ERR_NO_SUCH_ENTRY;
        kelPublish(kMsgOwnNotAdded, "d", st);
      } else {
        st = AddServerToRing(partitionID, self, &added);
      }
    }
    if (st == 0 && added != 0 && !xcheckQuit()) {
      ClrLock();
      rechecked = true;
      continue;
    }
    if (st == 0 && type == kReplicaSubordinateReference &&
        (root.flags() & ~kRingRootFlag) == kEntryPresent) {
      st = CheckSubrefFlags(partitionID);
    }
    ClrLock();
    return st;
  }
}

int PerformRepairRingEveryReplica(int) {
  std::vector<uint32_t> partitions;
  if (int st = SetLock()) return st;
  {
    SMPartitionHandle partition;
    int st = TheDIB.firstPartition(partition);
    while (st == 0 && !xcheckQuit()) {
      if (partition.id() > 3) partitions.push_back(partition.id());
      st = TheDIB.nextPartition(partition);
    }
  }
  ClrLock();
  int first = 0;
  for (uint32_t id : partitions) {
    if (xcheckQuit()) break;
    const int st = RepairReplicaRing(id, 0);
    if (st != 0) {
      kelPublish(kMsgFailed, "d", st);
      first = st;
      break;
    }
  }
  return first;
}

int PerformRepairRingSelectedReplica(uint32_t partitionID) {
  ResetTotalErrors();
  if (int st = SetLock()) return st;
  int st = 0;
  {
    NBPartitionH partition;
    NBEntryH root;
    st = partition.use(partitionID);
    if (st == 0) st = root.use(partition.rootID());
  }
  ClrLock();
  if (st != 0) return st;
  return RepairReplicaRing(partitionID, 1);
}

int mnlDoRepairSelectedRing(THLSData& block, RunNames&) {
  SetBusy();
  const int st = PerformRepairRingSelectedReplica(block.targetID);
  ClrBusy();
  return st;
}

int mnlDoRepairRingEveryReplica(THLSData&, RunNames&) {
  SetBusy();
  const int st = PerformRepairRingEveryReplica(replicaListCount);
  ClrBusy();
  return st;
}

}  // namespace mendkit
