// The list of local resources and the Local wrappers that fill and empty it.
// Every agent call made while the operation is being cancelled reports -1,
// so that a cancelled operation stops at its next agent call.
#include "resources.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/schema.h"
#include "console.h"
#include "dirclient/servers.h"
#include "tree/cia.h"
#include "tree/dsutil.h"
#include "tree/tkc.h"
#include "tree/wire.h"

namespace graftkit {

// Counts resources that are held without a record because there was no memory for one.
uint32_t OutOfMemoryForLocalResource = 0;
int32_t DontCheckForAbort = 0;

namespace {

constexpr int GraftorConnID = 0;
constexpr int GraftorTaskID = 1;
constexpr unsigned kReplicaNickname = 94;
constexpr unsigned kEntryPartitionRoot = 0x4;

// Each record sits in two chains: next and prev link the whole list, while older links only the
// records of one key, starting from the index.
struct LocalResource {
  uint32_t type;
  uint32_t tag;
  LocalResource* next;   // older in the list
  LocalResource* prev;   // newer in the list
  LocalResource* older;  // the next older record of the same key
  int32_t context;
  void* pointer;
};

// What a release matches a record by: its type and, by type, its context or
// its pointer (locks, transactions, janitor and back links: the type alone).
struct ResourceKey {
  uint32_t type;
  uintptr_t value;
  bool operator==(const ResourceKey&) const = default;
};

struct ResourceKeyHash {
  size_t operator()(const ResourceKey& key) const {
    return std::hash<uintptr_t>()(key.value) ^ (static_cast<size_t>(key.type) * 0x9E3779B9u);
  }
};

// A context and a login on it carry the same handle but differ in type: handle 7 gives {3, 7} and
// {4, 7}, so releasing one never removes the other's record. The cast through uint32_t keeps a
// negative handle from being sign-extended.
ResourceKey KeyOf(uint32_t type, int32_t context, const void* pointer) {
  switch (type) {
    case kContextResource:
    case kLoginResource: return {type, static_cast<uint32_t>(context)};
    case kMemoryResource:
    case kRingResource:
    case kAgentMemoryResource: return {type, reinterpret_cast<uintptr_t>(pointer)};
    default: return {type, 0};
  }
}

// Newest first. A release removes the newest record of its key, which the
// index finds without walking the list: a phase that frees many blocks
// would otherwise search the list from its head for each.
LocalResource* AllLocalResources = nullptr;
std::unordered_map<ResourceKey, LocalResource*, ResourceKeyHash> NewestOfKey;
// The agent client section a lock wrapper opened.
int DSAClientCount = 0;
// What beginClientRegistration handed out for the lock's section; it has a meaning only while
// DSAClientCount is not 0.
uint64_t dsaClientData = 0;

bool Aborting() { return AbortOperation() != 0; }

// The agent's result, or -1 while the operation is being cancelled.
int AgentResult(int st) { return Aborting() ? -1 : st; }

// Called once the resource is already held, so a failure to record it is counted, not returned.
// Types 0 to 8 and 10 are kept; 9 belongs to no type and is dropped.
void AddLocalResource(uint32_t type, uint32_t tag, int32_t context, void* pointer) {
  if (type > kBacklinkResource && type != kAgentMemoryResource) return;
  auto* r = static_cast<LocalResource*>(RawAlloc(sizeof(LocalResource)));
  if (r == nullptr) {
    ++OutOfMemoryForLocalResource;
    return;
  }
  *r = {type, tag, AllLocalResources, nullptr, nullptr, context, pointer};
  // The index is updated before the list because only the index can throw. On failure the record
  // is then in neither, and freeing it leaves no dangling link. When the key is already there, the
  // new record takes its place in the index and points to the former one through older.
  try {
    auto [at, added] = NewestOfKey.try_emplace(KeyOf(type, context, pointer), r);
    if (!added) {
      r->older = at->second;
      at->second = r;
    }
  } catch (const std::bad_alloc&) {
    RawFree(r);
    ++OutOfMemoryForLocalResource;
    return;
  }
  if (AllLocalResources != nullptr) AllLocalResources->prev = r;
  AllLocalResources = r;
}

// Removes the newest record of the key, the first the list holds; none: one
// lost record fewer to count.
void RemoveRecord(uint32_t type, int32_t context, const void* pointer) {
  auto at = NewestOfKey.find(KeyOf(type, context, pointer));
  if (at == NewestOfKey.end()) {
    if (OutOfMemoryForLocalResource > 0) --OutOfMemoryForLocalResource;
    return;
  }
  LocalResource* r = at->second;
  // This record is the newest of its key, so no other record's older field points to it, and
  // moving the index to the next older one is enough.
  if (r->older != nullptr) {
    at->second = r->older;
  } else {
    NewestOfKey.erase(at);
  }
  (r->prev != nullptr ? r->prev->next : AllLocalResources) = r->next;
  if (r->next != nullptr) r->next->prev = r->prev;
  RawFree(r);
}

// The release call of a record's type (locks and transactions count down).
int Release(uint32_t type, int32_t context, void* pointer, bool abortTransaction) {
  int result = 0;
  switch (type) {
    case kSharedLockResource:
    case kExclusiveLockResource:
      if (CIA != nullptr) CIA->endLock();
      --DontCheckForAbort;
      break;
    case kTransactionResource:
      if (CIA != nullptr) {
        // A pending cancel does not keep endTransaction from being called, it only replaces the
        // result, so -1 here does not show that the commit failed. The rollback's own code is
        // passed on unchanged.
        result = abortTransaction ? CIA->abortTransaction(0) : AgentResult(CIA->endTransaction());
      }
      --DontCheckForAbort;
      break;
    case kContextResource:
    case kLoginResource: TKCFreeContext(context); break;
    case kMemoryResource: RawFree(pointer); break;
    case kRingResource: RawFreeList(pointer); break;
    case kJanitorResource:
      result = CIA != nullptr ? AgentResult(CIA->openJanitor()) : ACCESS_ERR_DB_CLOSED;
      break;
    case kBacklinkResource:
      result = CIA != nullptr ? AgentResult(CIA->openBackLinks()) : ACCESS_ERR_DB_CLOSED;
      break;
    case kAgentMemoryResource: DMFree(pointer); break;
    default: break;
  }
  return result;
}

// The release does not depend on a record being found, so a resource whose record was lost for
// want of memory is still given back.
int FreeLocalResource(uint32_t type, int32_t context, void* pointer, bool abortTransaction) {
  int result = Release(type, context, pointer, abortTransaction);
  RemoveRecord(type, context, pointer);
  return result;
}

// The client section has to be open before the lock is asked for, and is closed again if the lock
// is refused. The shared state, the counter and the record change only once the lock is held, so a
// failed call leaves nothing to undo.
int BeginLock(int mode, uint32_t type) {
  if (CIA == nullptr) return ACCESS_ERR_DB_CLOSED;
  if (Aborting()) return -1;
  uint64_t clientData = 0;
  int st = CIA->beginClientRegistration(0, GraftorConnID, GraftorTaskID, -1, &clientData);
  if (st != 0) return st;
  if ((st = CIA->beginLock(mode, 0, 0)) != 0) {
    CIA->endClientRegistration(0, -1, -1, clientData);
    return st;
  }
  dsaClientData = clientData;
  DSAClientCount = 1;
  ++DontCheckForAbort;
  AddLocalResource(type, 0, 0, nullptr);
  return 0;
}

// Undoes BeginLock in reverse: the lock ends first, then the client section it was taken in.
void EndLock(uint32_t type) {
  FreeLocalResource(type, 0, nullptr, false);
  if (DSAClientCount != 0 && CIA != nullptr) {
    DSAClientCount = 0;
    CIA->endClientRegistration(0, -1, -1, dsaClientData);
    dsaClientData = 0;
  }
}

}  // namespace

namespace {

// Checks CIA before running the call, so the callables passed in may use it without a test of
// their own. The call is made even when a cancel is pending; `result` only decides which code the
// caller sees. The section is closed whatever the call returned.
int ClientSection(const std::function<int()>& call, int (*result)(int)) {
  if (CIA == nullptr) return ACCESS_ERR_DB_CLOSED;
  uint64_t clientData = 0;
  int st = CIA->beginClientRegistration(0, GraftorConnID, GraftorTaskID, -1, &clientData);
  if (st != 0) return result(st);
  st = result(call());
  CIA->endClientRegistration(0, -1, -1, clientData);
  return st;
}

int OwnResult(int st) { return st; }

}  // namespace

int InClientSection(const std::function<int()>& call) { return ClientSection(call, AgentResult); }

int InCommittingSection(const std::function<int()>& call) {
  return ClientSection(call, OwnResult);
}

// The block comes zeroed, and callers rely on it: LocalGetReplicaPointer leaves the referral of a
// replica without an address unwritten.
void* RawAlloc(size_t size) { return std::calloc(1, size); }
void RawFree(void* pointer) { std::free(pointer); }

void RawFreeList(void* list) {
  while (list != nullptr) {
    // The link lies inside the node, so it must be read before the node is freed.
    void* next = *static_cast<void**>(list);
    RawFree(list);
    list = next;
  }
}

int ShowLocalResourceStatus() {
  int n = 0;
  for (LocalResource* r = AllLocalResources; r != nullptr; r = r->next) ++n;
  return n;
}

// Goes from the newest record to the oldest, so what was taken under a lock is released before the
// lock: after a lock and then a transaction, the transaction is rolled back first. The index holds
// stale pointers during the loop; nothing in the loop reads it, and it is cleared afterwards.
int FreeAllLocalResources() {
  int n = 0;
  while (AllLocalResources != nullptr) {
    LocalResource* r = AllLocalResources;
    AllLocalResources = r->next;
    // An open transaction at the end is rolled back, never committed.
    Release(r->type, r->context, r->pointer, true);
    RawFree(r);
    ++n;
  }
  NewestOfKey.clear();
  // Releasing a lock's record ends only the lock, so the client section it was taken in is closed
  // here.
  if (DSAClientCount != 0 && CIA != nullptr) {
    DSAClientCount = 0;
    CIA->endClientRegistration(0, -1, -1, dsaClientData);
    dsaClientData = 0;
  }
  // A lock or transaction without a record was not in the list and so was not counted down; the
  // reset keeps it from blocking the engine's sleep from then on.
  DontCheckForAbort = 0;
  return n;
}

int LocalAlloc(void** pointer, size_t size, uint32_t tag) {
  *pointer = RawAlloc(size);
  if (*pointer == nullptr) return DS_ERR_NO_MEMORY;
  AddLocalResource(kMemoryResource, tag, 0, *pointer);
  return 0;
}

void LocalFree(void* pointer, uint32_t) {
  // Without the null test, a null pointer would find no record and wrongly lower the count of lost
  // ones.
  if (pointer != nullptr) FreeLocalResource(kMemoryResource, 0, pointer, false);
}

void LocalDSUtilFree(void* pointer, uint32_t) {
  if (pointer != nullptr) FreeLocalResource(kAgentMemoryResource, 0, pointer, false);
}

int LocalBeginSharableLock(publishMsg*, uint32_t) {
  return BeginLock(CIA_LOCK_SHARED, kSharedLockResource);
}
void LocalEndSharableLock(uint32_t) { EndLock(kSharedLockResource); }
int LocalBeginExclusiveLock(publishMsg*, uint32_t) {
  return BeginLock(CIA_LOCK_EXCLUSIVE, kExclusiveLockResource);
}
void LocalEndExclusiveLock(uint32_t) { EndLock(kExclusiveLockResource); }

int LocalBeginNameBaseTransaction(uint32_t tag) {
  if (Aborting()) return -1;
  if (CIA == nullptr) return ACCESS_ERR_DB_CLOSED;
  // Raised before the call and lowered again on failure, so that a successful begin leaves exactly
  // one count for Release to take off.
  ++DontCheckForAbort;
  int st = AgentResult(CIA->beginTransaction());
  if (st == 0) {
    AddLocalResource(kTransactionResource, tag, 0, nullptr);
  } else {
    --DontCheckForAbort;
  }
  return st;
}

// The record goes even when the commit reports an error, so FreeAllLocalResources does not later
// roll back the same transaction.
int LocalEndNameBaseTransaction(uint32_t) {
  return FreeLocalResource(kTransactionResource, 0, nullptr, false);
}

void LocalAbortNameBaseTransaction(uint32_t) {
  FreeLocalResource(kTransactionResource, 0, nullptr, true);
}

int LocalOpenJanitor(uint32_t) { return FreeLocalResource(kJanitorResource, 0, nullptr, false); }
int LocalOpenBacklinkActions(uint32_t) {
  return FreeLocalResource(kBacklinkResource, 0, nullptr, false);
}
// The agent closes them itself once it has run them.
void LocalCloseJanitor(uint32_t) {}
void LocalCloseBacklinkActions(uint32_t) {}

int LocalDCCreateContext(const void* module, int32_t* context, uint32_t tag) {
  int st = TKCCreateContext(module, context);
  if (st == 0) AddLocalResource(kContextResource, tag, *context, nullptr);
  return st;
}

int LocalDCDuplicateContext(int32_t context, int32_t* out, uint32_t tag) {
  int st = TKCDuplicateContext(context, out);
  if (st == 0) AddLocalResource(kContextResource, tag, *out, nullptr);
  return st;
}

int LocalGetConnectionToServer(uint32_t serverID, int32_t* context, uint32_t tag) {
  int st = InClientSection([&] { return CIA->contextForServer(serverID, context); });
  if (st == 0) AddLocalResource(kContextResource, tag, *context, nullptr);
  return st;
}

int LocalCreateAgentContext(int32_t* context, uint32_t tag) {
  int st = InClientSection([&] { return CIA->createLocalContext(context); });
  if (st == 0) AddLocalResource(kContextResource, tag, *context, nullptr);
  return st;
}

void LocalDCFreeContext(int32_t context, uint32_t) {
  FreeLocalResource(kContextResource, context, nullptr, false);
}

int LocalDCLogin(int32_t context, const char* password, uint32_t tag) {
  int st = TKCLogin(context, password);
  if (st == 0) AddLocalResource(kLoginResource, tag, context, nullptr);
  return st;
}

int LocalDCLogout(int32_t context, uint32_t) {
  FreeLocalResource(kLoginResource, context, nullptr, false);
  return 0;
}

// Copies out one replica value of the partition root: that of `serverID`, or with 0 the first
// whose type is 0. The copy does not depend on the entry handle, which ends with this function,
// and is given back with LocalFree. When no value matches, the code that ended the walk is
// returned and *replica stays null.
int LocalGetReplicaPointer(uint32_t rootID, uint32_t serverID, REPLICA** replica, uint32_t tag) {
  *replica = nullptr;
  NBEntryH entry;
  int st = entry.use(rootID);
  if (st != 0) return st;
  NBValueH value;
  if ((st = entry.getAttribute(&value, NNID(kReplicaNickname))) != 0) return st;
  for (; st == 0; st = value.next()) {
    const unsigned long size = value.size();
    const void* data = value.data(static_cast<unsigned long>(-1));
    REPLICA head;
    // A value that cannot be read as a replica is passed over, so one bad value does not hide the
    // others.
    if (data == nullptr || !ReadReplica(data, size, &head)) continue;
    const bool wanted = serverID != 0 ? head.serverID == serverID
                                      : ReplicaTypeOf(head.typeWord) == 0;
    if (!wanted) continue;
    // The value's head and its referral (checked against the value's end);
    // a value without one gets the referral of no address.
    uint32_t referralBytes = 0;
    if (size > kReplicaHeadBytes) {
      const char* cursor = static_cast<const char*>(data) + kReplicaHeadBytes;
      const char* referral = nullptr;
      if (WGetReferral(&cursor, static_cast<const char*>(data) + size, &referralBytes,
                       &referral) != 0) {
        return ACCESS_ERR_DAMAGED;
      }
    }
    void* copy = nullptr;
    // Room for at least four bytes after the head: with referralBytes 0 only the head is copied,
    // and the four bytes behind it stay zero from the allocation.
    const size_t bytes = kReplicaHeadBytes + std::max<size_t>(referralBytes, sizeof(uint32_t));
    if (LocalAlloc(&copy, bytes, tag) != 0) return DS_ERR_NO_MEMORY;
    std::memcpy(copy, data, kReplicaHeadBytes + referralBytes);
    *replica = static_cast<REPLICA*>(copy);
    return 0;
  }
  return st;
}

// Builds a list with one node for each present replica value. Nodes are put in front, so values A,
// B, C come out as C, B, A. `*replica` points into the node of `serverID`, not to a copy, so it
// must not be freed by itself or used after the ring is freed.
int LocalGetReplicaRing(uint32_t rootID, int* count, REPLICANODE** list, unsigned char** replica,
                        uint32_t serverID, uint32_t tag) {
  *count = 0;
  *list = nullptr;
  if (replica != nullptr) *replica = nullptr;
  NBEntryH entry;
  int st = entry.use(rootID);
  if (st != 0) return st;
  if ((entry.flags() & kEntryPartitionRoot) == 0) return TREE_ERR_NOT_PARTITION_ROOT;
  NBValueH value;
  st = entry.getAttribute(&value, NNID(kReplicaNickname));
  for (; st == 0; st = value.next()) {
    if ((value.flags() & kValuePresent) == 0) continue;
    const unsigned long size = value.size();
    // The value is stored kReplicaValueOffset bytes into the node, behind the link to the next
    // one.
    auto* node = static_cast<REPLICANODE*>(RawAlloc(size + kReplicaValueOffset));
    if (node == nullptr) {
      st = DS_ERR_NO_MEMORY;
      break;
    }
    unsigned long done = 0;
    // An unreadable value, or one shorter than a replica head, is neither linked nor counted.
    if (value.getData(size, &done, ReplicaValue(node)) != 0 || done < kReplicaHeadBytes) {
      RawFree(node);
      continue;
    }
    node->next = *list;
    *list = node;
    ++*count;
    if (replica != nullptr && ReplicaServerID(node) == serverID) *replica = ReplicaValue(node);
  }
  // Running out of values is the normal end of the walk; any other code drops the whole ring, so
  // the caller never gets a partial one.
  if (st == CIA_ERR_NO_MORE_VALUES || st == CIA_ERR_NO_SUCH_VALUE) {
    // An empty ring is recorded too, under a null pointer, and LocalFreeReplicaRing takes that
    // null to remove the record.
    AddLocalResource(kRingResource, tag, 0, *list);
    return 0;
  }
  // The nodes have no record yet, so they are freed directly.
  RawFreeList(*list);
  *list = nullptr;
  *count = 0;
  if (replica != nullptr) *replica = nullptr;
  return st;
}

void LocalFreeReplicaRing(REPLICANODE* list, uint32_t) {
  FreeLocalResource(kRingResource, 0, list, false);
}

int LocalGlobalGetServerAddress(uint32_t serverID, char** address, uint32_t tag) {
  void* referral = nullptr;
  int st = InClientSection([&] { return CIA->serverReferral(serverID, &referral); });
  if (st != 0) return st;
  *address = static_cast<char*>(referral);
  // Agent memory: released with the agent's free.
  AddLocalResource(kAgentMemoryResource, tag, 0, referral);
  return 0;
}

// Records are found by address, so when AddIDToList changes the list's address the record has to
// follow. The old one is only forgotten, not released through its type. The comparison does not
// look at the result code, so the record matches *list even when an error is returned.
int LocalAddIDToList(uint32_t id, uint32_t** list, uint32_t tag) {
  uint32_t* before = *list;
  int st = AddIDToList(id, list);
  if (*list != before) {
    if (before != nullptr) RemoveRecord(kAgentMemoryResource, 0, before);
    AddLocalResource(kAgentMemoryResource, tag, 0, *list);
  }
  return st;
}

void LocalDelayMyself(uint32_t ticks, uint32_t) {
  // Locks and transactions each add one: with a transaction open under a lock the count is 2, and
  // the engine sleeps again only after both have ended.
  if (DontCheckForAbort != 0) return;
  DelayMyself(ticks);
}

}  // namespace graftkit
