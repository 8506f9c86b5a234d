// The store table (the database as a whole): open and close, partitions and
// entries in storage order, lock assertion, transactions, database sets,
// check and reclaim passes.
#include <sys/stat.h>

#include <cstring>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_internal.h"
#include "builtin_schema.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/params.h"
#include "treestore/check.h"
#include "treestore/repair.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/status.h"
#include "treestore/values.h"

namespace treeagent {

// The tree walk of the local repair (tree_check.cpp).
int CheckRepairTrees(unsigned* roots, unsigned* a, unsigned* partitions, unsigned mode,
                     CIAStatusCallback cb, void* ctx, long long* found, long long* c);

// The records of loaded definitions (definition_records.cpp).
int CreateClassRecord(unsigned id, unsigned* flags, unsigned* unresolved);
int CreateAttributeRecord(unsigned id, unsigned* attr);

// Pseudo attribute IDs that name entry fields in iterator filters
// (getSystemID items 1 to 6).
uint32_t SystemAttr(uint32_t item) { return 0xFFFF0000u + item; }

// Reads the crash point's name afresh on each call, so a changed parameter takes effect at the
// next operation that arms it. When the read fails the buffer is cut to an empty string, so no
// half-written name is passed on.
void ArmCrashPoint() {
  char value[32] = {};
  if (GetParam("q7r.test.crashpoint", value, sizeof value) != 0) value[0] = 0;
  treestore::SetCrashPoint(value);
}

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The macro holds the return itself, so a table lambda needs no other statement. The slot is the
// entry's index in kStoreTable, counted from 0: Close is 0, and the first unsupported entry is 6.
#define NS(slot) return NotSupported("store", slot)

// Runs f with the agent lock held and the data directory resolved, without opening the store. An
// error from Dir is returned and f is not run. The mutex is recursive, so f may call helpers that
// lock it again on the same thread.
int WithDir(const std::function<int(treestore::DataDir&)>& f) {
  Guard g(agent().mu);
  treestore::DataDir* d;
  if (int st = Dir(&d)) return st;
  return f(*d);
}

// A null name is refused here, before it can reach normalise(). Callers work with the normalised
// form from then on, which lets CheckRepair compare it directly with the name of the open set.
int SetName(const char* name, std::string* out) {
  if (!name) return DS_ERR_BAD_ARGUMENT;
  return treestore::DataDir::normalise(name, out);
}

// The closure keeps cb and ctx by value and so outlives this call. The callback gets status 1 and
// pointers to the closure's own parameters, which are valid only until it returns; its result goes
// back to the running operation. Without a callback the function object is empty.
treestore::ProgressFn Progress(CIAStatusCallback cb, void* ctx) {
  if (!cb) return nullptr;
  return [cb, ctx](int64_t done, int64_t total) {
    return cb(1, ctx, &done, &total);
  };
}

// "q7r.test.store.restricted" = 1: the set may only be opened restricted,
// so the plain open answers -6061 and open(true) works.
bool OnlyRestricted() {
  // A parameter that cannot be read means no restriction. Only the first character of the value is
  // looked at.
  char value[8] = {};
  return GetParam("q7r.test.store.restricted", value, sizeof value) == 0 && value[0] == '1';
}

constexpr int kRestrictedOnly = -6061;

// The restriction matters only while the store is closed: once it is open, a plain open goes on to
// OpenShared like a restricted one. Past that test both kinds of open take the same path.
int OpenSet(bool restricted) {
  Guard g(agent().mu);
  ArmCrashPoint();
  if (!restricted && OnlyRestricted() && !StoreIsOpen()) return kRestrictedOnly;
  return OpenShared();
}

int OpenCurrent() { return OpenSet(false); }

int Close() {
  Guard g(agent().mu);
  return CloseStore();
}

int Create(SMLanguageTag) {
  Guard g(agent().mu);
  // An open store is refused first, because the code below puts a new store into agent().store.
  if (StoreIsOpen()) return treestore::kInUse;
  treestore::DataDir* d;
  if (int st = Dir(&d)) return st;
  std::string cur;
  if (int st = d->current(&cur)) return st;
  // Creation is for a current set that does not exist yet; one already in the directory is
  // reported and left as it is.
  if (d->exists(cur)) return treestore::kDatabaseExists;
  treestore::StoreOptions o;
  o.create = true;
  DropQueries();
  int st = treestore::Store::open(*d, cur, o, &agent().store);
  // The observer is attached before the built-in definitions go in, so it is already in place for
  // commits made during the installation.
  if (st == 0) agent().store->setCommitObserver(LocalCommitObserver());
  // A new set holds the built-in definitions from its start.
  if (st == 0) st = InstallBuiltInSchema(*agent().store);
  if (st) {
    // Covers a failed open as well as a failed installation. Resetting the pointer closes the
    // partly built store, so later calls do not find it open.
    agent().store.reset();
    return st;
  }
  // The hook is optional and runs last, when the built-in definitions are already present in the
  // store it receives.
  if (agent().opened) agent().opened(*agent().store);
  return 0;
}

// Works on whichever set is current. Unlike DeleteDIB it makes no existence check of its own and
// leaves a missing set to remove().
int Remove() {
  return WithDir([](treestore::DataDir& d) {
    std::string cur;
    if (int st = d.current(&cur)) return st;
    return d.remove(cur);
  });
}

// Resolving the data directory is the whole job: the answer is Dir's error or 0. Two slots of the
// table share this function.
int Init() {
  return WithDir([](treestore::DataDir&) { return 0; });
}

// The store was opened on the directory object, so it is closed before that object is released.
int Exit() {
  Guard g(agent().mu);
  CloseStore();
  agent().dir.reset();
  return 0;
}

// Common frame of the reading calls. The access check comes before the lock, so a refused caller
// does not wait for it; then the store is opened if need be and f runs with the lock held
// throughout.
template <typename F>
int Read(const char* what, F&& f) {
  if (int st = NeedRead(what)) return st;
  Guard g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  return f(*s);
}

// The return value has no room for an error code. If access is refused or the store cannot be
// opened, n keeps its 0, so a caller cannot tell that from a store without partitions.
unsigned PartitionCount() {
  uint32_t n = 0;
  Read("partition count", [&](treestore::Store& s) { return treestore::Partitions(s).count(&n); });
  return n;
}

// An id of 0 means that the caller asks for no particular ID. insert() takes the record by
// pointer, and the ID is read back from the record afterwards, so the handle carries the one the
// store settled on.
int InsertAt(unsigned root, unsigned type, unsigned state, unsigned short flags, unsigned id,
             CIAHandle* partition) {
  if (int st = NeedWrite("insert partition")) return st;
  Guard g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  treestore::PartitionRecord r;
  r.id = id;
  r.root = root;
  r.type = type;
  r.state = state;
  r.flags = flags;
  if (int st = treestore::Partitions(*s).insert(&r)) return st;
  // The handle is optional. When given, it is placed on the new partition, so NextPartition can go
  // on from there.
  if (partition) {
    HState* h = Get(partition, HKind::kPartition, true);
    if (!h) return DS_ERR_INVALID;
    h->id = r.id;
    h->positioned = true;
  }
  return 0;
}

int InsertPartition(unsigned root, unsigned type, unsigned state, unsigned short flags, unsigned,
                    CIAHandle* partition) {
  return InsertAt(root, type, state, flags, 0, partition);
}

int InsertPartitionAtID(unsigned root, unsigned type, unsigned state, unsigned short flags,
                        unsigned, unsigned id, CIAHandle* partition) {
  // InsertPartition passes 0 for an ID left open, so a caller who names an ID may not use that
  // value.
  if (id == 0) return DS_ERR_BAD_ARGUMENT;
  return InsertAt(root, type, state, flags, id, partition);
}

// The position is the partition ID kept in the handle, not a cursor held in the store. If the
// first step lands on ID 3, the next one asks for the record following 3, so the store need not
// remember anything between calls.
int WalkPartition(CIAHandle* partition, bool first) {
  if (!partition) return DS_ERR_BAD_ARGUMENT;
  return Read("partition walk", [&](treestore::Store& s) {
    HState* h = Get(partition, HKind::kPartition, true);
    // The casts give the lambda's returns one type; deduction would fail if enum constants and int
    // were mixed.
    if (!h) return int(DS_ERR_INVALID);
    if (!first && !h->positioned) return int(treestore::kNoSuchPartition);
    treestore::PartitionRecord r;
    treestore::Partitions p(s);
    int st = first ? p.first(&r) : p.next(h->id, &r);
    // A failed step returns before the handle is touched, so it stays on the last partition found.
    if (st) return st;
    h->id = r.id;
    h->positioned = true;
    return 0;
  });
}
int FirstPartition(CIAHandle* p) { return WalkPartition(p, true); }
int NextPartition(CIAHandle* p) { return WalkPartition(p, false); }

int AssertLock(int mode, unsigned* shared, unsigned* exclusive) {
  // The depths are filled in before the mode is examined, so the caller gets them even when the
  // mode is refused or the assertion fails.
  agent().lock.depths(shared, exclusive);
  if (mode != CIA_LOCK_ANY && mode != CIA_LOCK_SHARED && mode != CIA_LOCK_EXCLUSIVE)
    return DS_ERR_BAD_ARGUMENT;
  if (agent().lock.holds(mode)) return 0;
  // The check passes and the watchdog (mode 0) work on the store themselves,
  // with the agent closed or open; only another thread's change in progress
  // is in their way.
  if (mode == CIA_LOCK_ANY && !agent().lock.writerElsewhere()) return 0;
  Log("lock assertion failed: mode %d is not held by the calling thread", mode);
  return CIA_ERR_LOCK_NOT_HELD;
}

int BeginTxn(unsigned* depth) {
  int st = BeginTransaction();
  // The depth reported is 1 for any successful begin. On failure the caller's variable is left
  // alone.
  if (st == 0 && depth) *depth = 1;
  return st;
}
int AbortTxn() { return AbortTransaction(); }
int EndTxn() { return EndTransaction(); }

// A file that cannot be examined counts as 0 bytes, which lets a set without a journal be measured
// without a special case.
uint64_t FileBytes(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 ? uint64_t(sb.st_size) : 0;
}

// Bytes of the current set's file, its journal and its stream files.
int SetBytes(uint64_t* file, uint64_t* journal, uint64_t* streams) {
  return WithDir([&](treestore::DataDir& d) {
    std::string cur;
    if (int st = d.current(&cur)) return st;
    // The outputs are written only past this point. The callers leave them uninitialised and must
    // return on an error before reading them.
    if (!d.exists(cur)) return int(treestore::kDatabaseNotFound);
    *file = FileBytes(d.setFile(cur));
    *journal = FileBytes(d.setFile(cur) + "-journal");
    *streams = 0;
    // Given an error code, the iterator's constructor yields an end iterator instead of throwing,
    // so a set without a stream directory adds 0 stream bytes.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(d.streamDir(cur), ec))
      if (e.is_regular_file(ec)) *streams += e.file_size(ec);
    return 0;
  });
}

// In bytes, as far as 32 bits reach.
int DiskUsage(unsigned* bytes) {
  if (!bytes) return DS_ERR_BAD_ARGUMENT;
  uint64_t file, journal, streams;
  // Only the main file's size is reported; journal and streams are measured too but not used. A
  // file of 5368709120 bytes is reported as 4294967295, where a plain conversion would wrap to
  // 1073741824.
  if (int st = SetBytes(&file, &journal, &streams)) return st;
  *bytes = unsigned(std::min<uint64_t>(file, 0xFFFFFFFFu));
  return 0;
}

int QdbDiskUsage(unsigned long long* file, unsigned long long* journal,
                 unsigned long long* streams, unsigned long long* other) {
  if (!file || !journal || !streams || !other) return DS_ERR_BAD_ARGUMENT;
  // Sizes are collected in locals first, so a failure leaves all four of the caller's values
  // unchanged.
  uint64_t f, j, s;
  if (int st = SetBytes(&f, &j, &s)) return st;
  *file = f;
  *journal = j;
  *streams = s;
  *other = 0;
  return 0;
}

int WalkEntry(CIAHandle* entry, bool first) {
  if (!entry) return DS_ERR_BAD_ARGUMENT;
  return Read("entry walk", [&](treestore::Store& s) {
    HState* h = Get(entry, HKind::kEntry, true);
    if (!h) return int(DS_ERR_INVALID);
    // A handle that has not been placed on an entry has no ID to continue from. The first step
    // needs none, as it starts the search at 0.
    if (!first && !h->positioned) return int(DS_ERR_NO_SUCH_ENTRY);
    // The key only: the other fields follow when asked for (EntryFields).
    if (int st = Walk(*h, s).nextEntry(first ? 0 : h->entry.id, &h->entry,
                                       treestore::EntryWalk::Read::kKey))
      return st;
    return SetWalked(*h);
  });
}
int FirstEntry(CIAHandle* e) { return WalkEntry(e, true); }
int NextEntry(CIAHandle* e) { return WalkEntry(e, false); }

unsigned GetSystemID(SYS_IDS item) {
  // Item 1 gives 0xFFFF0001 and item 6 gives 0xFFFF0006. Since no valid item yields 0, that value
  // can stand for an unknown one.
  if (item >= 1 && item <= 6) return SystemAttr(item);
  Log("system item %u is not known", item);
  return 0;
}

SMLanguageTag Language() { return 0; }

int CopyDIB(char* source, char* target, bool withStreams, CIAStatusCallback cb, void* ctx,
            const char*, const char*) {
  std::string from, to;
  if (int st = SetName(source, &from)) return st;
  if (int st = SetName(target, &to)) return st;
  ArmCrashPoint();
  // The copy runs under the agent lock, and so do progress callbacks made from within it. Both
  // names were checked before the lock was taken.
  return WithDir([&](treestore::DataDir& d) { return d.copy(from, to, withStreams, Progress(cb, ctx)); });
}

int RenameDIB(char* source, char* target, bool replace, bool withStreams, CIAStatusCallback,
              void*) {
  std::string from, to;
  if (int st = SetName(source, &from)) return st;
  if (int st = SetName(target, &to)) return st;
  ArmCrashPoint();
  return WithDir([&](treestore::DataDir& d) {
    // Without the replace flag an existing target stops the rename before anything is moved. With
    // it, the existing target is left for rename() to deal with.
    if (!replace && d.exists(to)) return int(treestore::kDatabaseExists);
    return d.rename(from, to, withStreams);
  });
}

int SelectDIB(char* name, char*, char*) {
  std::string n;
  if (int st = SetName(name, &n)) return st;
  ArmCrashPoint();
  return WithDir([&](treestore::DataDir& d) {
    // Checked before selecting, so that the current set is not switched to a name with nothing
    // behind it.
    if (!d.exists(n)) return int(treestore::kDatabaseNotFound);
    return d.select(n);
  });
}

// Set names are at most 8 characters: the caller's buffer holds 9 bytes.
int CurrentDIB(char* name, char*, char*) {
  if (!name) return DS_ERR_BAD_ARGUMENT;
  return WithDir([&](treestore::DataDir& d) {
    std::string cur;
    if (int st = d.current(&cur)) return st;
    // The limit of 9 covers 8 characters and the terminating zero; a longer name would be cut, not
    // written past the buffer.
    std::snprintf(name, 9, "%s", cur.c_str());
    return 0;
  });
}

int GetDIBInfo(char* name, unsigned* info) {
  std::string n;
  if (int st = SetName(name, &n)) return st;
  if (!info) return DS_ERR_BAD_ARGUMENT;
  return WithDir([&](treestore::DataDir& d) {
    // The store's time has 64 bits, the caller's variable the width of unsigned, so only the low
    // bits are passed on. Nothing is written if the lookup fails.
    int64_t t = 0;
    if (int st = d.setTime(n, &t)) return st;
    *info = unsigned(t);
    return 0;
  });
}

int DeleteDIB(char* name, const char*, const char*) {
  std::string n;
  if (int st = SetName(name, &n)) return st;
  return WithDir([&](treestore::DataDir& d) {
    if (!d.exists(n)) return int(treestore::kDatabaseNotFound);
    return d.remove(n);
  });
}

int State() {
  Guard g(agent().mu);
  return StoreIsOpen() ? 1 : 0;
}

// ProblemInfo copies error codes unchanged, so the store's number and the public one have to be
// equal. A change on one side alone stops the build here.
static_assert(int(treestore::kRcOperationalIndexMissing) == CIA_PROBLEM_OPERATIONAL_INDEX,
              "the code cia.h documents");

// The problem record the callback gets for status 7 (cia.h).
SMChkProblemInfoTag ProblemInfo(const treestore::RepairProblem& p) {
  SMChkProblemInfoTag info;
  // Fields not assigned below, and padding, reach the callback as zeros instead of stack contents.
  std::memset(&info, 0, sizeof info);
  info.errorCode = p.code;
  info.logicalFile = p.table;
  info.logicalFileType = p.fileType;
  info.blockAddress = p.page;
  info.physicalBlockAddress = p.page;
  info.dataRecordNumber = uint32_t(p.row);
  info.fieldNumber = p.field;
  return info;
}

// Passes the store's events to the caller's callback as cia.h describes.
treestore::RepairFn Relay(CIAStatusCallback cb, void* word) {
  if (!cb) return nullptr;
  // What the third argument points to depends on the status: a problem record, an index name or a
  // 32-bit number. Each is valid only during the call. The callback's answer is returned to the
  // pass that raised the event.
  return [cb, word](const treestore::RepairEvent& e) {
    if (e.status == treestore::kRsProblem) {
      SMChkProblemInfoTag info = ProblemInfo(*e.problem);
      return cb(SMStatusCallBackTypeTag(e.status), word, &info, nullptr);
    }
    if (e.status == treestore::kRsIndex)
      return cb(SMStatusCallBackTypeTag(e.status), word, const_cast<char*>(e.name.c_str()),
                nullptr);
    // The number is narrowed into a local because the callback expects an address. A value the
    // callback writes there is not carried back to the event.
    uint32_t number = uint32_t(e.number);
    return cb(SMStatusCallBackTypeTag(e.status), word, &number, nullptr);
  };
}

// StoreIsOpen cannot tell an open agent from a store opened only at store level. CheckRepair needs
// the difference, since it may close the store in the second case but not in the first.
bool AgentIsOpen() {
  uint32_t state = 0;
  DDSGetLocalAgentInfo(&state, nullptr);
  return state == DDS_AGENT_STATE_OPEN;
}

// Kinds 1 and 2 check `source`, kind 3 rebuilds it into `target`, kind 4
// makes the operational indexes of `source` again. *a gets the number of
// problems reported.
int CheckRepair(SMCheckRepairOption option, char* source, char* target, SMLanguageTag,
                CIAStatusCallback cb, void* ctx, long long* a, long long*) {
  std::string from;
  if (int st = SetName(source, &from)) return st;
  if (option < 1 || option > 4) return DS_ERR_BAD_ARGUMENT;
  Guard g(agent().mu);
  ArmCrashPoint();
  treestore::DataDir* d;
  if (int st = Dir(&d)) return st;
  treestore::RepairFn relay = Relay(cb, ctx);
  treestore::RepairCounts counts;
  // Set before the remaining steps, so a failure to open the set reports 0 problems rather than a
  // leftover value.
  if (a) *a = 0;
  if (option == 3) {
    std::string to;
    // The target matters for the rebuild alone, so the other kinds accept a null one.
    if (int st = SetName(target, &to)) return st;
    // The rebuild needs both sets closed: a store-level open is closed for
    // it (the caller opens again); the open agent keeps its set.
    bool holds = StoreIsOpen() &&
                 (agent().store->setName() == from || agent().store->setName() == to);
    // Either name counts as a conflict: with set B open, rebuilding A into B needs it closed just
    // as rebuilding B into A does. An open store on a third set is left open.
    if (holds) {
      if (AgentIsOpen()) return treestore::kInUse;
      CloseStore();
    }
    int st = treestore::RebuildSetRecords(*d, from, to, relay, &counts);
    // The count is handed over even if the rebuild failed, so the caller learns what was found up
    // to then.
    if (a) *a = counts.problems;
    return st;
  }
  // Owns a store opened just for this pass and closes it on return. It stays empty when the
  // agent's open store is used, which must survive the call.
  std::unique_ptr<treestore::Store> own;
  treestore::Store* s;
  if (StoreIsOpen() && agent().store->setName() == from) {
    s = agent().store.get();
    // A read transaction left open by earlier reads is ended, so that the pass does not run inside
    // it.
    if (s->inReadTransaction()) s->endRead();
  } else {
    treestore::StoreOptions o;
    // The checks of kinds 1 and 2 open the set read-only; making indexes again has to write.
    o.readOnly = option != 4;
    if (int st = treestore::Store::open(*d, from, o, &own)) return st;
    s = own.get();
  }
  int st;
  if (option == 4) {
    // This branch gathers no counts, so *a keeps the 0 it was given above.
    st = treestore::RecreateOperationalIndexes(*s, relay);
  } else {
    st = treestore::CheckSetPass(*s, option, AgentIsOpen(), relay, &counts);
    if (a) *a = counts.problems;
  }
  return st;
}

// Stream files no value owns: 1000 first, then 1001 with each file's name;
// a file is purged when the callback set the word to 1 (cia.h).
int CheckOrphanedStreams(CIAStatusCallback cb, void* ctx) {
  Guard g(agent().mu);
  treestore::Store* s;
  if (!StoreIsOpen()) {
    // A store opened here stays open after the pass.
    if (int st = OpenShared()) return st;
  }
  s = agent().store.get();
  treestore::Values values(*s);
  std::vector<std::string> names;
  // The whole list is gathered before the first purge, so deleting files cannot disturb the search
  // for them.
  if (int st = values.orphanedStreamFiles(&names)) return st;
  int32_t word = 0;
  if (cb && cb(1000, &word, nullptr, ctx)) return treestore::kCancelled;
  for (const std::string& n : names) {
    // Cleared for each file, so consent does not carry over: if the callback sets 1 for the first
    // file and leaves the word alone for the second, only the first is purged. Without a callback
    // the word stays 0 and nothing is deleted.
    word = 0;
    // A cancel stops the loop here; files purged in earlier rounds stay deleted.
    if (cb && cb(1001, &word, const_cast<char*>(n.c_str()), ctx)) return treestore::kCancelled;
    if (word != 1) continue;
    if (int st = values.purgeStreamFile(n)) return st;
  }
  return 0;
}

int ReclaimSpace(CIAStatusCallback cb, void* ctx) {
  Guard g(agent().mu);
  ArmCrashPoint();
  if (!StoreIsOpen()) {
    // The pass runs with the database open at store level.
    if (int st = OpenShared()) return st;
  }
  treestore::Store& s = *agent().store;
  // The space is reclaimed outside any read transaction the store still has open from earlier
  // reads.
  if (s.inReadTransaction()) s.endRead();
  // A nonzero answer at this point ends the call before any work is done.
  if (cb && cb(2, ctx, nullptr, nullptr)) return treestore::kCancelled;
  int st = s.reclaimSpace();
  // By now the pass has succeeded. A nonzero answer changes the code returned, but the space has
  // been reclaimed all the same.
  if (st == 0 && cb && cb(2, ctx, nullptr, nullptr)) return treestore::kCancelled;
  return st;
}

int IsReadOnly() {
  Guard g(agent().mu);
  // The open test comes first because a closed store has no object to ask; the answer is then 0.
  return StoreIsOpen() && agent().store->readOnly() ? 1 : 0;
}

int OpenRestricted(bool restricted) { return OpenSet(restricted); }

}  // namespace

// Callers reach these functions by position, so the order is part of the interface. Unsupported
// calls keep their places to hold later ones at the right index: removing entry 6 would make Exit
// answer for 7 instead of 8.
const CIAStoreTable kStoreTable = {
    Close,
    Create,
    Remove,
    OpenCurrent,
    Init,
    Init,
    [](unsigned*) -> int { NS(6); },
    [](unsigned) -> int { NS(7); },
    Exit,
    PartitionCount,
    InsertPartition,
    FirstPartition,
    NextPartition,
    AssertLock,
    BeginTxn,
    AbortTxn,
    EndTxn,
    DiskUsage,
    [](unsigned long, char*, unsigned long, unsigned long*, char*) -> int { NS(18); },
    FirstEntry,
    NextEntry,
    [](unsigned, unsigned) -> int { NS(21); },
    CreateClassRecord,
    [](unsigned, unsigned*, unsigned*) -> int { NS(23); },
    [](unsigned) -> int { NS(24); },
    CreateAttributeRecord,
    [](unsigned, unsigned*) -> int { NS(26); },
    [](unsigned) -> int { NS(27); },
    GetSystemID,
    Language,
    [](unsigned short*, int, IX_ELEMENT*, unsigned*, int*) -> int { NS(30); },
    [](unsigned) -> int { NS(31); },
    [](unsigned*, unsigned short*, int*, IX_ELEMENT*, bool*) -> int { NS(32); },
    [](unsigned*, unsigned short*, int*, IX_ELEMENT*, bool*) -> int { NS(33); },
    CopyDIB,
    RenameDIB,
    SelectDIB,
    CurrentDIB,
    GetDIBInfo,
    DeleteDIB,
    State,
    CheckRepair,
    CheckRepairTrees,
    CheckOrphanedStreams,
    ReclaimSpace,
    [](CIAStatusCallback, void*) -> int { NS(45); },
    IsReadOnly,
    []() -> int { NS(47); },
    [](unsigned long, int) -> int { NS(48); },
    []() -> unsigned long {
      // This entry returns a quantity, not a status, so NS would pass an error code off as a
      // number. The result of NotSupported is dropped and 0 returned.
      NotSupported("store", 49);
      return 0;
    },
    [](unsigned, unsigned, unsigned, unsigned, bool) -> int { NS(50); },
    [](unsigned, bool, unsigned, unsigned, unsigned, bool) -> int { NS(51); },
    [](unsigned, bool) -> int { NS(52); },
    [](unsigned, bool) -> int { NS(53); },
    []() -> unsigned {
      NotSupported("store", 54);
      return 0;
    },
    []() -> unsigned {
      NotSupported("store", 55);
      return 0;
    },
    [](QdbCacheInfoTag* info) {
      // The entry has no return value to signal failure, so the caller's structure is zeroed and
      // does not keep stale figures.
      if (info) std::memset(info, 0, sizeof *info);
      NotSupported("store", 56);
    },
    InsertPartitionAtID,
    [](char*, unsigned long, unsigned long) -> int { NS(58); },
    [](char*, unsigned long*, unsigned long*) -> int { NS(59); },
    []() -> int { NS(60); },
    QdbDiskUsage,
    OpenRestricted,
    // Opening a file by an outside path is not offered: sets are named.
    [](const char*, bool, bool) -> int { NS(63); },
    [](unsigned, SMEncryptionScheme) -> int { NS(64); },
    [](unsigned, SMEncryptionScheme*, bool*, unsigned*) -> int { NS(65); },
    [](unsigned) -> int { NS(66); },
    [](unsigned long long*, unsigned long long*, unsigned long long*) -> int { NS(67); },
};

#undef NS

}  // namespace treeagent
