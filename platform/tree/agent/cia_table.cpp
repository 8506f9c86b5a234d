// The agent's interface table (the slots of CIAStructure) and the login.
#include <algorithm>
#include <cstring>
#include <set>

#include "agent_internal.h"
#include "builtin_schema.h"
#include "test_settings.h"
#include "dirclient/servers.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "treestore/entries.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace treeagent {

// Fills the agent's function table and lends it to one module at a time. DDSLoginCIA records the
// module in the shared agent state and hands out the table; taking a lock and registering a client
// are refused unless a login is held, and Logout by the same module ends it. The expected order is
// login, lock, optionally a transaction, data calls, then the same steps backwards. Slots written
// here are mostly thin adapters that check arguments and run a lambda on the store through
// WithStore. Positions with nothing behind them answer through NotSupported with their slot
// number.
int LockBegin(int mode);
int LockEnd();

namespace {

// ---- login, locks, transactions ------------------------------------------------

int Logout(const void* module) {
  // loginMu is a plain mutex and stays held to the end, so nothing called from here may call
  // LoggedIn, which takes it again. It is also taken before a.mu; keep that order. The lock loop
  // repeats because a thread can have several holds, and stops at the first failing LockEnd rather
  // than spin forever.
  Agent& a = agent();
  std::lock_guard<std::mutex> g(a.loginMu);
  // A second logout ends here, before the module is compared.
  if (!a.loggedIn) return DS_ERR_NO_SUCH_ENTRY;
  // The module is known only by its address; the pointer is compared and never read through.
  if (module != a.module) {
    Log("logout refused: the module does not hold the login");
    return DS_ERR_INVALID;
  }
  a.loggedIn = false;
  a.module = nullptr;
  // Holds of the logging-out thread end with the login (an open transaction
  // is rolled back on the way).
  while (a.lock.holds(0))
    if (LockEnd() != 0) break;
  // Handles do not outlive the login that made them.
  std::lock_guard<std::recursive_mutex> data(a.mu);
  // Queries and handles go while a.mu is held, so that no thread using them under that mutex sees
  // them half cleared.
  DropQueries();
  ForgetHandles();
  a.handles.clear();
  return 0;
}

int AbortTxn(int) { return AbortTransaction(); }
// Data is reached only under a lock, and a lock only under a login: a table
// pointer kept past its logout reaches nothing.
bool LoggedIn() {
  // Takes loginMu, so it must not be called by code that already holds it, as Logout and
  // DDSLoginCIA do.
  Agent& a = agent();
  std::lock_guard<std::mutex> g(a.loginMu);
  return a.loggedIn;
}

// Only the mode is used. The login is tested first, so a refused call has taken no hold and needs
// no matching EndLockSlot.
int BeginLockSlot(int mode, int, int) {
  if (!LoggedIn()) {
    Log("lock refused: no module holds the login");
    return CIA_ERR_NOT_LOGGED_IN;
  }
  return LockBegin(mode);
}
int BeginTxn() { return BeginTransaction(); }
// Unlike BeginLockSlot this does not ask for a login, so ending a hold is not refused for lack of
// one.
int EndLockSlot() { return LockEnd(); }
int EndTxn() { return EndTransaction(); }

int AgentStateSlot() {
  // The call's own result is not looked at: if it writes nothing, the state reads as 0.
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  return int(state);
}

// The local server's version, as its pings report it (or the test setting's).
unsigned AgentVersion() {
  // A version from the test settings wins over everything else. Otherwise the compiled-in
  // TREE_SERVER_VERSION is the starting value, and it stands when no local server is set (a
  // negative handle) or the lookup leaves it untouched.
  if (auto v = CurrentTestSettings().version) return *v;
  uint32_t version = TREE_SERVER_VERSION;
  int32_t local = TreeServerGetLocal();
  if (local >= 0) TreeServerGetVersion(local, &version, nullptr);
  return version;
}

// ---- client registrations ---------------------------------------------------------

std::mutex regMu;
// IDs handed out by BeginClient and not yet ended, guarded by regMu. Logout does not empty the
// set, so an ID outlives the login it was made under.
std::set<uint64_t> registrations;
// Starts at 1 and only rises, so 0 is never handed out and an ended ID does not come back for a
// later client.
uint64_t nextRegistration = 1;

// The four integers are ignored. The login test finishes before regMu is taken, so the two mutexes
// are never held together here, and *data is written only on success.
int BeginClient(int, int, int, int, uint64_t* data) {
  if (!data) return DS_ERR_BAD_ARGUMENT;
  if (!LoggedIn()) return CIA_ERR_NOT_LOGGED_IN;
  std::lock_guard<std::mutex> g(regMu);
  *data = nextRegistration++;
  registrations.insert(*data);
  return 0;
}

int EndClient(int, int, int, uint64_t data) {
  std::lock_guard<std::mutex> g(regMu);
  // erase returns how many IDs it removed: 1 gives 0, while an unknown ID or a second call for the
  // same one gives DS_ERR_NO_SUCH_ENTRY.
  return registrations.erase(data) ? 0 : DS_ERR_NO_SUCH_ENTRY;
}

// ---- names and values -------------------------------------------------------------

// Name forms: 2 typed full, 3 typed relative, 4 untyped relative, 5 untyped
// full. Full names begin with the delimiter (".CN=srv.O=org.T=TREE"). No form
// carries the store's top entry: other servers name the same object without
// it, so a name that held it would find nothing there.
int EntryName(int form, unsigned id, unsigned size, unsigned short* buffer, int) {
  // The size counts bytes, while CopyOut16 gets 16-bit units: 64 bytes are passed on as 32.
  // Anything under 2 bytes cannot hold a single unit.
  if (!buffer || size < 2 || form < 2 || form > 5) return DS_ERR_BAD_ARGUMENT;
  return WithStore("entry name", false, [&](treestore::Store& s) {
    treestore::Entries entries(s);
    std::u16string name;
    // Holds the entry first and then its ancestors, nearest first, which is the order in which the
    // parts of a name are written.
    std::vector<uint32_t> chain{id};
    std::vector<uint32_t> up;
    if (int st = entries.ancestors(id, &up)) return st;
    chain.insert(chain.end(), up.begin(), up.end());
    // For CN=srv below O=org below T=TREE, form 2 gives ".CN=srv.O=org.T=TREE", form 3 the same
    // without the first dot, form 4 "srv.org.TREE" and form 5 ".srv.org.TREE". Full and relative
    // forms differ only in that dot.
    bool full = form == 2 || form == 5;
    bool typed = form == 2 || form == 3;
    for (uint32_t e : chain) {
      treestore::EntryRecord r;
      if (int st = entries.get(e, &r)) return st;
      // Parent 0 marks the store's top entry, and the walk stops before adding it. When the top
      // entry is itself the one asked for, it keeps its name, as the result would otherwise be
      // empty.
      if (r.parent == 0 && e != id) break;
      std::u16string part = r.rdn;
      if (!typed) {
        // Cuts at the first equals sign only, so "CN=a=b" becomes "a=b"; a part without one is
        // kept whole.
        size_t eq = part.find(u'=');
        if (eq != std::u16string::npos) part = part.substr(eq + 1);
      }
      if (!name.empty()) name += u'.';
      name += part;
    }
    if (full) name.insert(name.begin(), u'.');
    return CopyOut16(name, buffer, size / 2);
  });
}

int CompareTs(const TIMESTAMP* a, const TIMESTAMP* b) {
  // The error shares the return value with the order -1, 0 or 1, so callers must tell
  // DS_ERR_BAD_ARGUMENT from a comparison result.
  if (!a || !b) return DS_ERR_BAD_ARGUMENT;
  // Each stamp becomes one 64-bit number. They are compared rather than subtracted, because a
  // difference could overflow or lose its sign when cut down to int.
  int64_t x = FromTs(*a).packed(), y = FromTs(*b).packed();
  return x < y ? -1 : x > y ? 1 : 0;
}

unsigned ServerIDSlot() {
  uint32_t id = 0;
  int32_t local = TreeServerGetLocal();
  // 0 stands for no ID, both without a local server and when the lookup fails. The handle is
  // tested first, so a negative one never reaches TreeServerGetEntryID.
  if (local < 0 || TreeServerGetEntryID(local, &id) != 0) {
    Log("server ID asked, but no local server is set");
    return 0;
  }
  return id;
}

// The block must come from the allocator DMFree belongs to, not from new or malloc.
int FreeMemory(void* p) {
  DMFree(p);
  return 0;
}

int AddValueSlot(int code, unsigned entry, int, CIAValueRecord* rec) {
  if (code != 16) return NotSupported("interface slot 2 code", code);
  // Null data is accepted only with size 0, which stores an empty value.
  if (!rec || (rec->size && !rec->data)) return DS_ERR_BAD_ARGUMENT;
  return WithStore("add value", true, [&](treestore::Store& s) {
    treestore::ValueRecord v;
    v.entry = entry;
    v.attr = rec->attrID;
    v.flags = rec->flags;
    v.cts = FromTs(rec->ts);
    const uint8_t* d = static_cast<const uint8_t*>(rec->data);
    v.data.assign(d, d + rec->size);
    // The record is only read: the bytes were copied into v, and anything insert changes in v is
    // not handed back to the caller.
    return treestore::Values(s).insert(&v);
  });
}

// Entry ID inside a value: a pointer into the caller's data, after checking
// that the value is long enough for the ID it claims to hold.
int ValueEntryID(unsigned syntax, unsigned long size, const void* data, const unsigned** id) {
  if (!id) return 0;
  *id = nullptr;
  // With a usable id pointer, each return of 0 from here on leaves *id null, so a caller may test
  // either one.
  if (!data) return 0;
  size_t offset;
  // The ID is the first four bytes of a kSynDistName value, but follows eight other bytes in a
  // kSynTypedName value. The shortest accepted sizes are therefore 4 and 12; a typed name of 11
  // bytes is logged and yields no ID.
  if (syntax == treestore::kSynDistName)
    offset = 0;
  else if (syntax == treestore::kSynTypedName)
    offset = 8;
  else
    return 0;
  if (size < offset + 4) {
    Log("value of syntax %u is %lu bytes, too short for an entry ID", syntax, size);
    return 0;
  }
  *id = reinterpret_cast<const unsigned*>(static_cast<const uint8_t*>(data) + offset);
  return 1;
}

int NewStamps(int count, unsigned partition, TIMESTAMP* out) {
  if (count <= 0 || !out) return DS_ERR_BAD_ARGUMENT;
  return WithStore("new time stamps", false, [&](treestore::Store& s) {
    // Stamps are drawn one by one. If the third of five fails, the first two are already in out,
    // so the array counts as filled only when the result is 0.
    for (int i = 0; i < count; ++i) {
      treestore::TimeStamp t;
      if (int st = s.newTimeStamp(partition, &t)) return st;
      out[i] = ToTs(t);
    }
    return 0;
  });
}

// Adds nothing to NewStamps; it fills slot 57 of the table.
int NewStampsOld(int count, unsigned partition, TIMESTAMP* out) {
  return NewStamps(count, partition, out);
}
// Slot 100. Partition 0 asks for a per-replica attribute's stamp: the
// write is the entry's own replica's, so the stamp comes from the entry's
// partition and orders after that replica's earlier changes.
int NewStampsEntry(int count, unsigned partition, unsigned entry, TIMESTAMP* out) {
  // A partition given by the caller is used as it is, and the entry is then not looked up.
  if (partition == 0 && entry != 0) {
    treestore::EntryRecord e;
    // The lookup's WithStore call ends before NewStamps makes its own, so the two are not nested.
    const int st = WithStore("entry of new time stamps", false,
                             [&](treestore::Store& s) { return treestore::Entries(s).get(entry, &e); });
    // If the entry cannot be read, or lies in a partition below kFirstReplicaPartition, the
    // partition stays 0 and goes to NewStamps like that.
    if (st == 0 && e.partition >= treestore::kFirstReplicaPartition) partition = e.partition;
  }
  return NewStamps(count, partition, out);
}
int NewSchemaStamps(int count, TIMESTAMP* out) {
  return NewStamps(count, treestore::kPartitionSchema, out);
}

}  // namespace

// Naming, value and replica slots (naming.cpp, value_slots.cpp,
// replica_slots.cpp).
int AddNamingValues(unsigned entry, unsigned classId, const unsigned short* rdn);
int CheckNamingText(const unsigned short* text, unsigned classId, unsigned short* rdn);
int CheckContainment(unsigned classId, unsigned parentClassId);
int ListValueIDs(unsigned attr, unsigned long size, const void* data, unsigned* count,
                 unsigned** ids);
int SyntaxTestSlot(unsigned syntax);
int SyntaxCanNameSlot(unsigned syntax);
int ValidateValueSlot(int zero, unsigned syntax, unsigned upper, unsigned lower,
                      unsigned long size, const void* data);
int ValueRecordOp(int code, unsigned id, unsigned count, CIAValueRecord* records, int zero);
int ReplicaServesMode(int mode, unsigned replicaType);
int AuthenticateContext(int32_t context, unsigned server);
int EndRingRead();
int PointContextAtServer(int32_t context, unsigned server, void* referral);
int CreateLocalContext(int32_t* context);
int ContextForServer(unsigned server, int32_t* context);
int ServerReferral(unsigned server, void** referral);
int ContextForEntry(int mode, const unsigned short* name, int32_t* context);
int PrepareConnect(unsigned server, int state, int action);
int ContextOperation(int32_t context, int operation, unsigned entry);
int ReadEntryName(int mode, const char** cursor, const char* end, unsigned* id);
int ReadAttributeName(int mode, const char** cursor, const char* end, unsigned* id);
int ReadPacketValue(int mode, const char** cursor, const char* end, int a, CIAValueRecord* rec);
int WritePacketName(int form, char** cursor, char* end, unsigned id);
int WritePacketValue(int mode, char** cursor, char* end, int a, unsigned attr, unsigned long size,
                     const void* data);
int RootMostEntryDepth();
unsigned RootMostEntryID();
int ScheduleSync(unsigned partition, int code);
// Partition operations (partition_slots.cpp).
int AddPartitionToBusyList(unsigned root);
int MakeExternalReferenceSlot(unsigned entry, int zero);
int ReleasePartitionRoot(unsigned partition);
int PartitionOperation(int code, unsigned partition, int a, int version);
// Housekeeping on request (maintenance_slots.cpp).
int ForceBackLinks();
int ForceFlatCleaner();
int OpenBackLinks();
int OpenJanitor();
// Tree slots (tree_slots.cpp).
int JoinTreeSlot(unsigned rootMost, unsigned a, const unsigned short* tree, unsigned targetRoot,
                 const unsigned short* targetServer, unsigned keyFlags, unsigned long keySize,
                 const void* key, unsigned short b, unsigned short c, const TIMESTAMP* t1,
                 const TIMESTAMP* t2, const void* referral, int zero);
int RenameTreeSlot(unsigned root, const unsigned short* name, int a);
int RenewIdentitySlot();
int CloseDatabaseSlot();
int ReopenDatabaseSlot();
int GraftTreeSlot(unsigned partition, unsigned reference, unsigned targetServer,
                  const char* targetServerName, unsigned newParent);
int SyncReplicaWith(int32_t context, int a, int b, unsigned replicaNumber, int c,
                    unsigned server);

// Schema slots live with the schema table.
int CheckDefinitionInUse(unsigned id);
int CreateAttributeDefinition(const unsigned short* name, int mode, unsigned flags,
                              unsigned syntax, unsigned lower, unsigned upper,
                              const unsigned char* oid, int nickname, const TIMESTAMP* ts,
                              unsigned* id);
int CreateClassDefinition(const unsigned short* name, int mode, unsigned flags, unsigned** rules,
                          const DSACL* templates, const unsigned char* oid, int nickname,
                          const TIMESTAMP* ts, unsigned* id);
int GetClassRule(RULE_TYPE rule, const void* value, unsigned long size, unsigned* count,
                 const unsigned** ids);
int RemoveSchemaDefinition(unsigned id, unsigned* out, const TIMESTAMP* ts);
int MaxNickName();
int NickNameCount();
unsigned NickNameToID(int nickname);
unsigned NickNameSyntax(int nickname);
int SchemaChanged();
int ResetLocalSchema(unsigned serverID, int a);
int InitSchemaCache(int restricted);

// Without extern, a const object at namespace scope would be private to this file and need an
// initializer here. The table takes the addresses of both objects.
extern const NBStructure kNameBase;
extern const SMIStructure kStoreTables;

// Makes up the whole body of a placeholder slot. Those lambdas capture nothing, which is what lets
// them convert to plain function pointers in the table.
#define NS(slot) return NotSupported("interface", slot)

// Purely positional: the entry at index n, counted from 0, is what a caller reaches through slot
// n. Logout is 0, AuthenticateContext is 6, and the placeholder after it therefore says NS(7).
// Adding or dropping a line shifts every later slot, and the compiler objects only where
// signatures differ, so use the NS numbers to check the count.
static const CIAStructure kInterface = {
    Logout,
    AbortTxn,
    AddValueSlot,
    AddNamingValues,
    AddPartitionToBusyList,
    SyncReplicaWith,
    AuthenticateContext,
    []() -> int { NS(7); },
    EndRingRead,
    BeginLockSlot,
    BeginTxn,
    EntryName,
    CheckNamingText,
    CheckContainment,
    [](unsigned, unsigned**, const void*, unsigned long) -> int { NS(14); },
    CheckDefinitionInUse,
    []() -> int { NS(16); },
    []() -> int { NS(17); },
    []() -> int { NS(18); },
    CompareTs,
    PointContextAtServer,
    MakeExternalReferenceSlot,
    CreateLocalContext,
    CreateAttributeDefinition,
    []() -> int { NS(24); },
    CreateClassDefinition,
    ServerIDSlot,
    []() -> int { NS(27); },
    FreeMemory,
    EndClient,
    BeginClient,
    CloseDatabaseSlot,
    ReopenDatabaseSlot,
    AgentStateSlot,
    AgentVersion,
    []() -> int { NS(35); },
    ReleasePartitionRoot,
    EndLockSlot,
    EndTxn,
    []() -> int { NS(39); },
    JoinTreeSlot,
    []() -> int { NS(41); },
    []() -> int { NS(42); },
    ForceBackLinks,
    ForceFlatCleaner,
    []() -> int { NS(45); },
    GetClassRule,
    ContextForServer,
    ListValueIDs,
    NextStaticAttrDef,
    NextStaticClassDef,
    PartitionOperation,
    []() -> int { NS(52); },
    StaticAttrDef,
    StaticAttrDefCount,
    StaticClassDef,
    StaticClassDefCount,
    NewStampsOld,
    ServerReferral,
    ContextForEntry,
    SchemaChanged,
    []() -> int { NS(61); },
    PrepareConnect,
    ContextOperation,
    MaxNickName,
    []() -> int { NS(65); },
    ValueRecordOp,
    RenameTreeSlot,
    &kNameBase,
    NickNameCount,
    NickNameToID,
    NickNameSyntax,
    RenewIdentitySlot,
    OpenBackLinks,
    OpenJanitor,
    InitSchemaCache,
    []() -> int { NS(76); },
    []() -> int { NS(77); },
    []() -> int { NS(78); },
    RemoveSchemaDefinition,
    ReplicaServesMode,
    RootMostEntryDepth,
    RootMostEntryID,
    ScheduleSync,
    []() -> int { NS(84); },
    []() -> int { NS(85); },
    &kStoreTables,
    ResetLocalSchema,
    ValueEntryID,
    SyntaxTestSlot,
    SyntaxCanNameSlot,
    ValidateValueSlot,
    []() -> int { NS(92); },
    ReadEntryName,
    ReadAttributeName,
    ReadPacketValue,
    WritePacketName,
    WritePacketValue,
    GraftTreeSlot,
    []() -> int { NS(99); },
    NewStampsEntry,
    NewSchemaStamps,
};

#undef NS

}  // namespace treeagent

extern "C" int DDSLoginCIA(uint32_t key, uint32_t version, const void* module,
                           uint32_t* registeredVersion, CIAStructure** table) {
  using namespace treeagent;
  // A null module is refused because null is what Logout stores for no holder. Nothing has been
  // changed at this point.
  if (!registeredVersion || !table || !module) return DS_ERR_BAD_ARGUMENT;
  (void)key;
  Agent& a = agent();
  std::lock_guard<std::mutex> g(a.loginMu);
  // The holder may log in again and gets the table again. Logins are not counted, so a single
  // Logout ends them all.
  if (a.loggedIn && a.module != module) {
    Log("login refused: another module holds the agent interface");
    return CIA_ERR_LOGIN_HELD;
  }
  // The login is recorded before the versions are compared, so a caller that gets
  // CIA_VERSION_MISMATCH holds it and has to log out.
  a.loggedIn = true;
  a.module = module;
  // Both outputs are filled before the version test, so a mismatched caller can still read the
  // offered version. The table is one shared constant object: the cast only fits the parameter
  // type, and writing through the pointer is undefined behaviour.
  uint32_t mine = CiaVersion();
  *registeredVersion = mine;
  *table = const_cast<CIAStructure*>(&kInterface);
  // Only a caller newer than the agent is turned down: with 5 on offer, asking for 6 is a
  // mismatch, while 5 or 4 returns 0.
  if (version > mine) {
    Log("login with interface version %u, the agent offers %u", version, mine);
    return CIA_VERSION_MISMATCH;
  }
  return 0;
}
