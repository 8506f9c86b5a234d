// Bringing a server's schema back in line with its tree: ask the root's
// master to send the schema again, reset the local schema, or declare a new
// schema epoch on the master.
#include <cstring>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "tool.h"
#include "tree/unitext.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/wire.h"

namespace schemakit {

namespace {

constexpr int kMsgMasterContacted = 26;
constexpr int kMsgNoMaster = 28;
constexpr int kMsgEpochDeclared = 29;
constexpr int kMsgNoAuthentication = 31;
constexpr int kMsgScheduled = 34;
constexpr int kMsgFailed = 36;
constexpr int kMsgConnecting = 54;
constexpr int kMsgNoLocalNames = 92;
constexpr int kMsgTooOld = 97;
constexpr int kMsgMasterOfRoot = 99;
constexpr int kMsgSource = 117;
constexpr int kMsgTarget = 164;

constexpr int kErrTooOld = -345;
constexpr int kErrNoLocalRoot = -601;
constexpr int kErrNoAttribute = -602;
constexpr int kErrNoValue = -603;
constexpr int kErrDuplicateValue = -614;
constexpr int kErrInvalid = -641;
constexpr int kErrMasterOfRoot = -667;

constexpr uint32_t kOldestSource = 462;
constexpr int kSchemaVectorNickname = 39;
constexpr int kNameUnits = 257;  // 514 bytes

constexpr uint32_t kFlagsResolveTree = 0x86;
constexpr uint32_t kFlagsAuthenticate = 4;
constexpr uint32_t kFlagsEpochContext = 0x20186;
constexpr uint32_t kFlagsEpochResolved = 1;

constexpr int kFormDisplay = 5;
constexpr int kFormLookup = 2;
constexpr int kFormRoot = 3;

constexpr uint32_t kControlSchemaSyncList = 16;
constexpr uint32_t kControlAuthList = 3;

int Report(int status, int success) {
  if (status != 0) {
    xmit(kMsgFailed, "d", status);
  } else {
    xmit(static_cast<unsigned>(success), "");
  }
  return status;
}

int EntryName(int form, uint32_t id, uint16_t* name) {
  name[0] = 0;
  if (CIA == nullptr) return ACCESS_ERR_DB_CLOSED;
  return CIA->entryName(form, id, kNameUnits * 2, reinterpret_cast<unsigned short*>(name), 0);
}

bool NoMoreValues(int st) { return st == kErrNoAttribute || st == kErrNoValue; }

// Applies `change` to every value of the schema vector on the schema root,
// inside the caller's exclusive lock and schema transaction. Any failure,
// reading the values included, aborts the transaction: nothing of a partial
// change is committed. No attribute or no further value is success.
template <typename Change>
int ForEachSchemaVectorValue(Change change) {
  uint32_t rootID = 0;
  NBEntryH root;
  int st = GetSchemaRootID(&rootID);
  if (st == 0) st = root.use(rootID);
  NBValueH value;
  if (st == 0) st = root.getAttribute(&value, NNID(kSchemaVectorNickname));
  while (st == 0) {
    NBValueH following(value);
    const int step = following.next();
    st = change(value);
    if (st == 0) st = step;
    value = following;
  }
  if (NoMoreValues(st)) return 0;
  AbortTransaction();
  return st;
}

// Runs `body` under the exclusive lock and a schema transaction; the lock's
// end (a failed commit included) is a failure of the write.
template <typename Body>
int InSchemaTransaction(Body body) {
  int st = SetLockExclusive();
  if (st != 0) return st;
  st = SchemaH::beginTransaction();
  if (st != 0) {
    AbortTransaction();
    ClrLock();
    return st;
  }
  st = body();
  if (st == 0) {
    st = SchemaH::endTransaction();
    if (st != 0) AbortTransaction();
  } else {
    SchemaH::abortTransaction();
  }
  int released = ClrLock();
  return st != 0 ? st : released;
}

// A removed schema vector value, kept to be written back when the request
// cannot be sent after all.
struct SavedValue {
  uint32_t flags = 0;
  TIMESTAMP cts{0, 0, 0};
  std::vector<unsigned char> data;
};

// Writes the removed values back in one transaction; a value that is still
// there counts as written. A failure is told: the values it lost are gone.
void RestoreSchemaVector(const std::vector<SavedValue>& removed) {
  if (removed.empty()) return;
  int st = InSchemaTransaction([&removed] {
    uint32_t rootID = 0;
    NBEntryH root;
    int st = GetSchemaRootID(&rootID);
    if (st == 0) st = root.use(rootID);
    for (const SavedValue& saved : removed) {
      if (st != 0) break;
      NBValueH value;
      st = root.insertAttributeValue(NNID(kSchemaVectorNickname), saved.flags, &saved.cts,
                                     saved.data.size(), saved.data.data(), &value);
      if (st == kErrDuplicateValue) st = 0;
    }
    if (st != 0) AbortTransaction();
    return st;
  });
  if (st != 0) xmit(kMsgFailed, "d", st);
}

// Removes the schema vector, keeping its values in `removed`. On failure the
// removal is aborted and whatever it took is written back: every value is
// where it was.
int RemoveSchemaVector(std::vector<SavedValue>* removed) {
  int st = InSchemaTransaction([removed] {
    return ForEachSchemaVectorValue([removed](NBValueH& v) {
      SavedValue saved;
      saved.flags = v.flags();
      saved.cts = v.cts();
      saved.data.resize(v.size());
      unsigned long done = 0;
      int rc = saved.data.empty() ? 0 : v.getData(saved.data.size(), &done, saved.data.data());
      if (rc == 0) rc = v.purge();
      if (rc == 0) removed->push_back(std::move(saved));
      return rc;
    });
  });
  if (st != 0) RestoreSchemaVector(*removed);
  return st;
}

int PutWords(char* buffer, size_t size, const uint32_t* words, size_t count, uint32_t* length) {
  char* cursor = buffer;
  const char* limit = buffer + size;
  for (size_t i = 0; i < count; ++i) {
    if (int st = WPutInt32(&cursor, limit, words[i])) return st;
  }
  *length = static_cast<uint32_t>(cursor - buffer);
  return 0;
}

int Control(int32_t context, const uint32_t* words, size_t count) {
  char request[20];
  uint32_t length = 0;
  if (int st = PutWords(request, sizeof request, words, count, &length)) return st;
  return TKCRequest(context, TREE_VERB_CONTROL, length, request, 0, nullptr, nullptr);
}

}  // namespace

int orqRequestSchemaFromTree(int32_t context, uint32_t flags) {
  const uint32_t words[] = {0, 0, flags};
  char request[12];
  uint32_t length = 0;
  if (int st = PutWords(request, sizeof request, words, 3, &length)) return st;
  // The reply is read into the request buffer and not looked at.
  uint32_t replyLength = 0;
  return TKCRequest(context, TREE_VERB_REQUEST_SCHEMA, length, request, sizeof request,
                    &replyLength, request);
}

int TKCCntlAddSchemaSyncList(int32_t context, uint32_t serverID, uint32_t flags, uint32_t value) {
  const uint32_t words[] = {0, flags, kControlSchemaSyncList, serverID, value};
  return Control(context, words, 5);
}

int TKCCntlAddAuthList(int32_t context, uint32_t serverID) {
  const uint32_t words[] = {0, 0, kControlAuthList, serverID};
  return Control(context, words, 4);
}

int TKCAddToSchemaServiceList(int32_t context, uint32_t serverID) {
  int st = TKCCntlAddSchemaSyncList(context, serverID, 0, 4);
  // A server without the synchronisation list takes the authentication list.
  if (st == kErrInvalid) return TKCCntlAddAuthList(context, serverID);
  return st;
}

int PerformRequestSchemaFromTree(const THLSData& block) {
  const int32_t context = block.context;
  int st = checkDatabaseOpen();
  if (st != 0) return Report(st, kMsgScheduled);
  SetBusy();
  const unsigned short* tree = GetAgentTree();
  xmit(kMsgConnecting, "U", tree);

  // The tree root's master, through the client's own login: the base name
  // itself names the root.
  uint16_t base[kTreeNameUnits + 3] = {0};
  size_t n = 0;
  base[n++] = '.';
  for (size_t i = 0; tree[i] != 0 && i < kTreeNameUnits; ++i) base[n++] = tree[i];
  base[n++] = '.';
  uint32_t version = 0;
  uint16_t source[kNameUnits] = {0};
  st = TKCSetContextFlags(context, kFlagsResolveTree, 0);
  if (st == 0) st = TKCSetContextBaseDN(context, base, DotDelims);
  if (st == 0) st = TKCResolveName(context, TKC_RESOLVE_MASTER, base);
  if (st == 0) st = TKCPing(context, &version, nullptr, 0, 0, nullptr);
  if (st == 0) st = TKCGetServerName(context, source, sizeof source, nullptr, nullptr);
  if (st != 0) {
    ClrBusy();
    return Report(st, kMsgScheduled);
  }
  if (version <= kOldestSource) {
    xmit(kMsgTooOld, "Udd", source, static_cast<int>(version), static_cast<int>(kOldestSource + 1));
    ClrBusy();
    return Report(kErrTooOld, kMsgScheduled);
  }
  xmit(kMsgSource, "U", source);

  // This server's names: one to show, one to look up on the source.
  uint16_t display[kNameUnits] = {0};
  uint16_t lookup[kNameUnits] = {0};
  if ((st = SetLock()) != 0) {
    ClrBusy();
    return Report(st, kMsgScheduled);
  }
  st = EntryName(kFormDisplay, GetServerID(), display);
  if (st == 0) {
    xmit(kMsgTarget, "U", display + 1);
    st = EntryName(kFormLookup, GetServerID(), lookup);
  }
  if (st != 0) {
    ClrLock();
    xmit(kMsgNoLocalNames, "d", st);
    ClrBusy();
    return Report(st, kMsgScheduled);
  }

  // The holder of the root's master asks no one.
  {
    NBEntryH rootEntry;
    st = GetRootEntry(rootEntry);
    if (st == kErrNoLocalRoot) {
      ClrLock();
      st = 0;
    } else if (st != 0) {
      ClrLock();
    } else {
      NBPartitionH partition;
      st = GetPartitionByEntryID(rootEntry.id(), &partition);
      const unsigned type = st == 0 ? partition.type() : 0;
      ClrLock();
      if (st == 0 && type == 0) {
        xmit(kMsgMasterOfRoot, "");
        st = kErrMasterOfRoot;
      }
    }
  }
  if (st != 0) {
    ClrBusy();
    return Report(st, kMsgScheduled);
  }

  // Without its schema vector the server takes the whole schema again.
  std::vector<SavedValue> removed;
  st = RemoveSchemaVector(&removed);

  if (st == 0) {
    uint32_t serverID = 0;
    st = TKCSetContextFlags(context, kFlagsAuthenticate, 0);
    if (st == 0) st = TKCAuthenticateConnection(context);
    if (st == 0) st = TKCNameToID(context, TKC_NAMETOID_FULL, lookup);
    if (st == 0) st = TKCContextEntryID(context, &serverID);
    if (st == 0) st = TKCAddToSchemaServiceList(context, serverID);
    if (st == 0) st = orqRequestSchemaFromTree(context, 0);
    // Nothing will come to replace the vector: put it back as it was.
    if (st != 0) RestoreSchemaVector(removed);
  }
  ClrBusy();
  return Report(st, kMsgScheduled);
}

int mnlResetSchema(const THLSData&) {
  int st = checkDatabaseOpen();
  if (st != 0) return Report(st, kMsgScheduled);
  SetBusy();
  int isMaster = 0;
  if ((st = SetLock()) == 0) {
    st = IsRootReplica(&isMaster, 1);
    ClrLock();
  }
  if (st == 0 && isMaster) {
    xmit(kMsgMasterOfRoot, "");
    st = kErrMasterOfRoot;
  }
  if (st == 0) {
    st = InSchemaTransaction([] {
      static const unsigned char kZero[8] = {0};
      int rc = ForEachSchemaVectorValue([](NBValueH& v) {
        // Zeroed stamps, each value keeping its size.
        unsigned long size = v.size();
        if (size <= sizeof kZero) return v.setData(size, kZero);
        std::vector<unsigned char> zeros(size, 0);
        return v.setData(size, zeros.data());
      });
      if (rc == 0) {
        rc = CIA->resetLocalSchema(GetServerID(), 0);
        if (rc != 0) AbortTransaction();
      }
      return rc;
    });
  }
  ClrBusy();
  return Report(st, kMsgScheduled);
}

int orqDeclareSchemaEpoch(const THLSData&) {
  int st = checkDatabaseOpen();
  if (st != 0) return Report(st, kMsgEpochDeclared);
  int32_t context = TKC_NO_CONTEXT;
  st = TKCCreateContext(AccessModule(), &context);
  if (st == 0) st = TKCSetContextFlags(context, kFlagsEpochContext, 0);
  if (st == 0) st = TKCSetContextBaseDN(context, nullptr, DotDelims);
  // A new context starts from this server; the resolve moves it on.
  if (st == 0) st = TKCConnectToReferral(context, 0, nullptr);
  if (st != 0) {
    if (context != TKC_NO_CONTEXT) TKCFreeContext(context);
    return Report(st, kMsgEpochDeclared);
  }
  SetBusy();
  uint16_t rootName[kNameUnits] = {0};
  uint16_t master[kNameUnits] = {0};
  if ((st = SetLock()) == 0) {
    st = EntryName(kFormRoot, GetRootID(), rootName);
    ClrLock();
  }
  if (st == 0) st = TKCResolveName(context, TKC_RESOLVE_MASTER, rootName);
  if (st == 0) st = TKCSetContextFlags(context, kFlagsEpochResolved, 0);
  if (st == 0) st = TKCGetServerName(context, master, sizeof master, nullptr, nullptr);
  if (st != 0) {
    xmit(kMsgNoMaster, "d", st);
  } else {
    xmit(kMsgMasterContacted, "U", master);
    st = TKCAuthenticateConnection(context);
    if (st != 0) {
      xmit(kMsgNoAuthentication, "d", st);
    } else {
      char request[8];
      const uint32_t words[] = {0, 0};
      uint32_t length = 0;
      st = PutWords(request, sizeof request, words, 2, &length);
      if (st == 0) {
        st = TKCRequest(context, TREE_VERB_SCHEMA_EPOCH, length, request, 0, nullptr, nullptr);
      }
    }
  }
  ClrBusy();
  TKCFreeContext(context);
  return Report(st, kMsgEpochDeclared);
}

}  // namespace schemakit
