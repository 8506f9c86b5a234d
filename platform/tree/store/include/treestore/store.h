// One open database set of a data directory: the SQLite connection that every
// table class (Entries, Values, Partitions, Schema, Users, Query) works on.
//
// A new set is formatted with the fixed records every directory has: the
// partition records 0 to 3, the top entry (root of partition 2), the schema
// root with its attribute and class definition containers (nicknames 2 and 3)
// and the pseudo-server entry (nickname 5, named by partition record 0).
//
// Transactions: begin() takes the write lock at once (BEGIN IMMEDIATE);
// commit() or rollback() ends it. Savepoints nest inside it (or stand alone,
// when they then act as a transaction); rollbackSavepoint() undoes the writes
// since the innermost savepoint and ends it. Without an open transaction each
// store call is its own atomic write. beginRead() opens a read transaction: a
// run of reads then shares one snapshot instead of locking the file and
// re-reading its header for every statement. It holds the file's read lock,
// so other connections cannot commit while it lasts; begin(), a first
// savepoint, a plain write and close() end it first (a write never lands in
// it). A rollback undoes entries, values, partitions and schema alike; stream
// files are not part of it (see Values).
//
// Thread-safety: a Store is not thread-safe. One thread at a time may use it
// and the table objects made on it; the caller (the agent's lock, the host's
// mutex) serialises. Several Store objects on the same set in one process are
// allowed (each is its own connection); writers then wait up to
// StoreOptions::busyTimeoutMs for each other.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "treestore/datadir.h"
#include "treestore/types.h"

namespace treestore {

namespace detail {
class Db;
}

struct StoreOptions {
  bool create = false;            // format the set when its file does not exist
  bool readOnly = false;
  uint32_t idBase = 0x00008001;   // entry ID range of a new set: [idBase, idLimit)
  uint32_t idLimit = 0x00FFFFFF;
  // Stamped into the time stamps of a partition whose ring holds no value of
  // this server (and of the fixed partitions when the root-most one holds none).
  uint16_t replicaNumber = 1;
  int32_t clockOffset = 0;        // seconds added to the clock for those time stamps
  int busyTimeoutMs = 10000;
  // Seconds since the epoch for the stamps this store issues; empty: the
  // system clock. A simulated server gives its own (offset or virtual) clock.
  std::function<int64_t()> clock;
};

class Store {
 public:
  // Opens `set` of the data directory (the current set when empty).
  static int open(DataDir& dir, const std::string& set, const StoreOptions& options,
                  std::unique_ptr<Store>* out);
  // Opens a database file that is not (yet) a set of the directory, read-only,
  // for checking it (a staged restore).
  static int openFile(DataDir& dir, const std::string& file, std::unique_ptr<Store>* out);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection (an open transaction is rolled back). Idempotent.
  int close();
  bool isOpen() const;
  bool readOnly() const { return options_.readOnly && !upgrading_; }
  const std::string& setName() const { return set_; }
  DataDir& dataDir() const { return dir_; }
  std::string streamDir() const { return dir_.streamDir(set_); }

  int begin();                 // kTransactionActive when one is open
  int commit();                // kNoTransaction when none is open
  int rollback();              // kNoTransaction when none is open
  bool inTransaction() const { return inTransaction_; }
  int savepoint();             // returns the new depth (>= 1) or a negative status
  int releaseSavepoint();      // kNothingToAbort when none is open
  int rollbackSavepoint();     // kNothingToAbort when none is open
  int savepointDepth() const { return savepoints_; }
  int beginRead();             // kTransactionActive when any transaction is open
  int endRead();               // kNoTransaction when no read transaction is open
  bool inReadTransaction() const;

  // What a reader saw stays true while both numbers are unchanged: the
  // transaction (0 outside one; numbers are never reused in the process)
  // and the count of this connection's changes and rollbacks.
  uint64_t snapshot() const;
  uint64_t changeCount() const;

  // The entries a local write (Entries::update) of a transaction changed:
  // the transaction's number, the class and flags before its first such
  // write, and whether a kept form stood already. A new stamp the same
  // transaction then gives the entry makes its whole change one of the tree
  // (the flags set, then the stamp raised, of a deletion).
  struct LocalStart {
    uint64_t transaction = 0;
    uint32_t classId = 0;
    uint32_t flags = 0;
    bool kept = false;
  };
  std::unordered_map<uint32_t, LocalStart>& localStarts() { return localStarts_; }

  // Hands out the next entry ID of this set's range (kNoMemory when spent).
  int allocateId(uint32_t* id);
  // Takes up to `want` (at least 1) of the next IDs at once: [*first, *end),
  // the IDs allocateId would have handed out one by one (the Supervisor's
  // ID lies outside every taken block). returnIds(from, end) gives back the
  // unused tail of the last block taken, when nothing was taken after it.
  int takeIds(uint32_t want, uint32_t* first, uint32_t* end);
  int returnIds(uint32_t from, uint32_t end);
  // A new time stamp of a partition, later than the partition's last issued
  // one (same second: next event number); it becomes the last issued. It
  // carries this server's replica number in the partition's ring; the fixed
  // partitions take the number of the root-most partition's ring.
  int newTimeStamp(uint32_t partition, TimeStamp* ts);
  // Raises the partition's last issued stamp to `seen` when that is later, so
  // that a change made here after receiving `seen` is newer than it.
  int noteTimeStamp(uint32_t partition, const TimeStamp& seen);
  // The partition's last issued (or seen) stamp, unchanged.
  int lastTimeStamp(uint32_t partition, TimeStamp* last);
  uint16_t replicaNumber() const;
  // The seconds added to the process's clock (libpmx's, virtual in tests)
  // for the time stamps this store issues: a server's clock offset.
  void setClockOffset(int32_t seconds) { clockOffset_ = seconds; }
  int32_t clockOffset() const { return clockOffset_; }
  // The replica number newTimeStamp puts into the partition's stamps.
  int stampNumber(uint32_t partition, uint16_t* number);
  // Seconds of the store's clock (StoreOptions::clock, else the process's) with its offset.
  int64_t now() const;
  // Entry ID of this server's object (0: not set): its ring values are the
  // ones whose numbers go into the stamps.
  uint32_t localServer() const { return localServer_; }
  int setLocalServer(uint32_t id);
  // Work this server still owes other servers, kept across a restart under
  // a key of its own until done: set (replacing), read (kNoSuchValue when
  // none is kept) and dropped (nothing when none is kept).
  int keepOwed(const std::string& key, const std::vector<char>& record);
  int owed(const std::string& key, std::vector<char>* record);
  int dropOwed(const std::string& key);

  // Compacts the set in place (VACUUM); a set that would not shrink is left
  // as it is. Refused inside a transaction.
  int reclaimSpace();
  // Makes missing indexes again and rebuilds all of them (REINDEX). Refused
  // inside a transaction.
  int repairIndexes();
  // `fn` runs on the writer's thread after each write of this connection
  // that committed (a transaction, or a single call outside one), with the
  // changes visible to other connections, and gets this store; empty: none.
  // It may read through this store (no transaction is open then), and must
  // not write through it.
  void setCommitObserver(std::function<void(Store&)> fn);

  // Entry IDs of the fixed records of every set.
  uint32_t topId() const { return topId_; }
  uint32_t schemaRootId() const { return schemaRootId_; }
  uint32_t attributeContainerId() const { return attrContainerId_; }
  uint32_t classContainerId() const { return classContainerId_; }
  uint32_t pseudoServerId() const { return pseudoServerId_; }

  // For the store's own sources.
  detail::Db& db() { return *db_; }
  // The state of the set when the last record check found it whole (empty:
  // it did not, or a structure check or compaction came since); the check
  // passes keep it.
  std::vector<int64_t>& wholeMark() { return wholeMark_; }

 private:
  Store(DataDir& dir, std::string set, const StoreOptions& o);
  // Ends a read transaction before a write; an error when it stays open.
  int leaveRead();
  int finishOpen(const std::string& file, bool fresh);
  int format();
  int loadFixedIds(int64_t* format);
  int upgrade(int64_t format);
  int upgradeFrom1();
  uint32_t clockSeconds() const;

  DataDir& dir_;
  std::string set_;
  StoreOptions options_;
  std::unique_ptr<detail::Db> db_;
  bool counted_ = false;
  bool inTransaction_ = false;
  int savepoints_ = 0;
  uint64_t serial_ = 0;      // number of the open transaction
  std::unordered_map<uint32_t, LocalStart> localStarts_;
  uint64_t rollbacks_ = 0;
  uint16_t replica_ = 1;
  int32_t clockOffset_ = 0;
  uint32_t localServer_ = 0;
  bool upgrading_ = false;  // a read-only open converts an older set first
  std::vector<int64_t> wholeMark_;
  uint32_t topId_ = 0, schemaRootId_ = 0, attrContainerId_ = 0, classContainerId_ = 0,
           pseudoServerId_ = 0;
};

// While a restore owns a data directory's live set (from its survey of the
// set to its swap), the set takes no change of this server's own: every
// Store on it answers newTimeStamp with kRestoreOwnsSet, so that no such
// write commits, and is answered 0, only to be dropped by the swap. Changes
// received with other servers' stamps still go in: the ring sends them again
// after a swap. The restore holds the fence for that span and lifts it when
// it ends, however it ends. Thread-safe.
class OwnChangesFence {
 public:
  // `dirPath`: the data directory's path as DataDir::path() gives it.
  OwnChangesFence(const std::string& dirPath, const std::string& set);
  ~OwnChangesFence() { lift(); }
  OwnChangesFence(const OwnChangesFence&) = delete;
  OwnChangesFence& operator=(const OwnChangesFence&) = delete;
  void lift();  // idempotent
  static bool holds(const std::string& dirPath, const std::string& set);

 private:
  std::string key_;
  bool held_ = false;
};

// One snapshot for a run of reads: a read transaction from here to the end
// of the scope, which spares the file lock and its checks on each read.
// Opens none when the store has a transaction of any kind open (the
// caller's serves as well); a write inside ends it as it ends any.
class ReadRun {
 public:
  explicit ReadRun(Store& store)
      : store_(store),
        reading_(!store.inTransaction() && store.savepointDepth() == 0 &&
                 !store.inReadTransaction() && store.beginRead() == 0) {}
  ~ReadRun() {
    if (reading_ && store_.inReadTransaction()) store_.endRead();
  }
  ReadRun(const ReadRun&) = delete;
  ReadRun& operator=(const ReadRun&) = delete;

 private:
  Store& store_;
  bool reading_;
};

// All of f's writes or none: f runs in a savepoint of its own (inside the
// caller's transaction, if any), rolled back when f returns non-zero.
template <typename F>
int Atomically(Store& store, F&& f) {
  int depth = store.savepoint();
  if (depth < 0) return depth;
  int st = f();
  if (st) {
    store.rollbackSavepoint();
    return st;
  }
  return store.releaseSavepoint();
}

}  // namespace treestore
