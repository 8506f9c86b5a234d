// The local agent's shared state behind its function tables: the data
// directory and the open store, the agent lock, the handle table and the
// helpers every table file uses.
//
// Thread-safety: every store access happens under Agent::mu (recursive), so
// the single-threaded store is never used by two threads at once. The agent
// lock (AgentLock) is the callers' read/write discipline on top of it.
#pragma once
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "local_directory.h"
#include "tree/cia.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/query.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "treestore/values.h"

namespace treeagent {

// Shared and exclusive agent lock with per-thread depth. A thread that holds
// the lock in one mode may take it in the other mode again without waiting
// for itself (upgrade waits only for other threads' shared holds).
class AgentLock {
 public:
  int begin(int mode);   // CIA_LOCK_SHARED or CIA_LOCK_EXCLUSIVE
  int end();             // releases the thread's most recent hold (LockEnd)
  // mode 0: any hold; 1: exclusive; 2: shared or exclusive.
  bool holds(int mode) const;
  // Another thread holds the exclusive mode: a change may be half made.
  bool writerElsewhere() const;
  void depths(unsigned* shared, unsigned* exclusive) const;
  // Threads waiting now for the exclusive mode (for tests that must know a
  // writer is held back).
  int exclusiveWaiters() const;
  // Some thread holds the lock shared and none exclusively.
  bool sharedOnly() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int exclusiveDepth_ = 0;
  std::map<std::thread::id, int> shared_;
  bool upgrading_ = false;
  int exclusiveWaiters_ = 0;
};

enum class HKind { kPartition, kEntry, kValue, kIterator, kResultSet, kStream, kSchema };

struct IterToken {
  int kind = 0;          // 0 operator, 1 attribute, 2 value
  uint32_t number = 0;   // operator code or attribute ID
  std::vector<uint8_t> data;
};

struct HState {
  HKind kind;
  bool positioned = false;
  uint32_t id = 0;                   // partition, entry or definition ID
  treestore::EntryRecord entry;      // last entry seen (sibling re-seek)
  // `entry` is current while the store's transaction and change count are
  // those it was read under; its RDN is there only when entryRdn.
  uint64_t entrySnapshot = 0, entryChanges = 0;
  bool entryRdn = false;
  // The handle's stepping walk (store order, children), made on walkStore.
  std::shared_ptr<treestore::EntryWalk> walk;
  treestore::Store* walkStore = nullptr;
  // After a walk's move `entry` holds only the key; the other fields are
  // read from the walk's row (walk position walkAt) when first asked for.
  bool entryKeyOnly = false;
  uint64_t walkAt = 0;
  treestore::ValueRecord value;      // last value seen (key fields only are relied on)
  uint32_t cursor = 0;               // change cache / reference walk position
  int64_t refValue = 0;              // reference walk: value of the last reference
  // Iterator.
  std::vector<IterToken> tokens;
  int scopeKind = CIA_SCOPE_STORE;
  uint32_t scopeBase = 0;
  unsigned index = 0;
  bool iterHave = false;             // iterAt names the last hit
  bool iterEnd = false;
  uint32_t iterAt = 0;
  // The compiled query, kept between moves of the same open store; never
  // shared between handles (a copy compiles its own).
  std::shared_ptr<treestore::Query> query;
  treestore::Store* queryStore = nullptr;
  // Result set.
  std::vector<std::vector<uint8_t>> items;
  size_t itemAt = 0;
  CIAItemCompareCallback compare = nullptr;
  void* compareContext = nullptr;
  // Stream.
  int64_t streamValue = 0;
  bool streamOpen = false;
};

struct Agent {
  std::recursive_mutex mu;
  std::unique_ptr<treestore::DataDir> dir;
  std::unique_ptr<treestore::Store> store;
  // The local server's data directory when one is bound (local_directory.h),
  // and what it is told at every open of the store.
  std::string boundPath;
  OpenedFn opened;
  // Closed by slot 31 until slot 32 (or the agent's next open): the store
  // is not opened on demand.
  bool reopenPending = false;
  AgentLock lock;
  std::unordered_map<uint64_t, std::unique_ptr<HState>> handles;
  // The handle found last: a walk asks for the same handle twice an entry.
  // Whatever removes a handle clears it (ForgetHandles).
  uint64_t lastHandle = 0;
  HState* lastState = nullptr;
  // What runs when the open transaction ends (AfterTransaction).
  std::vector<std::function<void()>> afterTransaction;
  // The values whose stamp a caller set itself through the value table in
  // the store's transaction `stampedIn` (its snapshot number): their later
  // writes in it keep that stamp (StampValueWrite).
  uint64_t stampedIn = 0;
  std::unordered_set<int64_t> stamped;
  uint64_t nextHandle = 1;
  // Login.
  std::mutex loginMu;
  bool loggedIn = false;
  const void* module = nullptr;
};

Agent& agent();

// Logs one line of the agent ("agent: ...") to the server's error stream.
void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs and answers CIA_ERR_NOT_SUPPORTED for a slot this agent does not offer.
int NotSupported(const char* table, int slot);

// The data directory (the bound one, else "q7r.agent.datadir"), opened on
// first use. Caller holds mu.
int Dir(treestore::DataDir** out);
// The open store. When the database is closed but the agent is open, the
// current set is opened now. Caller holds mu.
int OpenStore(treestore::Store** out);
// Opens the current set whatever the agent's state (store level), and tells
// the bound server. Caller holds mu.
int OpenShared();
// Closes the store; 0 also when it was closed. Caller holds mu.
int CloseStore();
// Drops every compiled iterator query and entry walk (before the connection
// changes).
void DropQueries();
// One read transaction spans the agent's shared holds: it is begun by the
// first read under a shared hold and ended when the last shared hold ends or
// an exclusive hold begins (writes keep their own transactions). Caller
// holds mu.
void SyncReads();
bool StoreIsOpen();

// Lock checks of the calling thread: reads need a hold in any mode, writes
// the exclusive mode. They log a refusal and return CIA_ERR_LOCK_NOT_HELD.
int NeedRead(const char* what);
int NeedWrite(const char* what);

// Runs f(store) under mu, with the store opened when needed, for slots that
// take no hold of the agent lock themselves.
template <typename F>
int WithOpenStore(F&& f) {
  std::lock_guard<std::recursive_mutex> g(agent().mu);
  treestore::Store* s;
  if (int st = OpenStore(&s)) return st;
  return f(*s);
}

// WithOpenStore after the lock check of the calling thread (read: any hold;
// write: the exclusive one).
template <typename F>
int WithStore(const char* what, bool write, F&& f) {
  if (int st = write ? NeedWrite(what) : NeedRead(what)) return st;
  return WithOpenStore(std::forward<F>(f));
}

// Handle table (caller holds mu). Get returns null for a record without a
// handle (unless create) or with a handle of another kind.
HState* Get(const CIAHandle* rec, HKind kind, bool create);
HState* GetStream(const CIAStreamHandle* rec, bool create);
uint64_t NewHandle(HKind kind);
int FreeHandle(uint64_t* handle);
// Clears the memo of the handle found last; before the table is emptied.
void ForgetHandles();
int DuplicateHandle(uint64_t* handle, uint64_t src, HKind kind);

inline TIMESTAMP ToTs(const treestore::TimeStamp& t) {
  return TIMESTAMP{t.seconds, t.replica, t.event};
}
inline treestore::TimeStamp FromTs(const TIMESTAMP& t) {
  treestore::TimeStamp s;
  s.seconds = t.seconds;
  s.replica = t.replicaNum;
  s.event = t.eventID;
  return s;
}

// After a write the agent accepted on value `before.id` (its record as it was):
// a change of its data or flags takes a new stamp of the entry's partition,
// which is what a sync carries to the other replicas (a value made not
// present replicates as a deletion), and the entry's stamp follows unless
// the value is the server's own (kValuePerReplica). `always` stamps the
// write even when it changed nothing. Left as they are: an unchanged value;
// a value whose stamp the caller set itself in this transaction (it stamped
// the change, or chose an old stamp on purpose); without `always`, a value
// of the fixed partitions below the replicas (the schema's definitions
// carry the stamps its own code takes where the tree's root is held;
// external references and the bindery are this server's own). The caller's
// savepoint or transaction makes it one change with the write.
int StampValueWrite(treestore::Store& s, const treestore::ValueRecord& before, bool always = false);

// UTF-16 helpers: length of a 0-terminated text; copy into a bounded buffer.
std::u16string Text16(const unsigned short* s);
int CopyOut16(const std::u16string& s, unsigned short* buffer, unsigned int units);

// "q7r.test.crashpoint" arms the store's crash point (copy, select, rename,
// reclaim, schema, external reference) for the set operations, passes and
// slots that follow.
void ArmCrashPoint();

// Setting values.
// The interface version reported when "q7r.agent.ciaversion" is unset:
// above 104 the store keeps the back references (no "Reference" values are
// kept for them).
inline constexpr uint32_t kDefaultCiaVersion = 105;
uint32_t CiaVersion();

// A top entry's parent ID as the interface gives it (the store keeps 0 there;
// no entry has ID 0).
inline constexpr uint32_t kNoParent = 0xFFFFFFFFu;

// The fixed tables (one instance each).
extern const CIAStreamTable kStreamTable;
extern const CIAStoreTable kStoreTable;
extern const CIAPartitionTable kPartitionTable;
extern const CIAEntryTable kEntryTable;
extern const CIAValueTable kValueTable;
extern const CIAIteratorTable kIteratorTable;
extern const CIAResultSetTable kResultSetTable;
extern const CIASchemaTable kSchemaTable;
extern const CIANBValueTable kNBValueTable;
extern const CIANBEntryTable kNBEntryTable;

// Transactions of the agent (slots 1, 10, 38 and the store's 14..16).
int BeginTransaction();
int EndTransaction();
int AbortTransaction();

// Runs f once the transaction open on the agent's store ends, committed or
// rolled back (at once when none is open), outside the agent's mutex: for
// what must follow the store (the local server's identity after a rename).
void AfterTransaction(std::function<void()> f);

// Agent lock holds of the calling thread (slots 9 and 37).
int LockBegin(int mode);
int LockEnd();

// Positions an entry handle on a record read just now (caller holds mu);
// `withRdn` false when the record's RDN was left unread.
int SetEntry(HState& h, const treestore::EntryRecord& r, bool withRdn = true);
// Positions an entry handle on the key its walk has just written into
// h.entry (caller holds mu): the fields follow from the walk's row on demand
// (EntryFields), the RDN from the store.
int SetWalked(HState& h);
// Fills in the fields of a current record that holds only its key, from the
// walk's row; false when that row is gone (read the entry instead).
bool EntryFields(HState& h);
// The handle's record is what a read now would give.
bool EntryCurrent(const HState& h);
// The handle's walk on the open store, made on first use (caller holds mu).
treestore::EntryWalk& Walk(HState& h, treestore::Store& s);

// Positions a value handle on a value record (caller holds mu).
int PositionValue(CIAHandle* v, const treestore::ValueRecord& r);

// Pseudo attribute of an entry field (getSystemID item).
uint32_t SystemAttr(uint32_t item);

}  // namespace treeagent
