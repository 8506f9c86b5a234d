// Internal: a thin layer over one SQLite connection with a cache of prepared
// statements. Only the store's own sources include this header.
#pragma once
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace treestore::detail {

// CRC-32 (the common polynomial, reflected) of `size` bytes, continuing `crc`.
uint32_t Crc32(uint32_t crc, const void* data, size_t size);

// Ends the process at once (_exit, as a crash would: no destructor, no
// flush) when `point` is the armed crash point (SetCrashPoint).
void CrashPoint(const char* point);

// Maps an SQLite result code to a store status.
int FromSqlite(int rc);

// Makes an empty file readable and writable by its owner only, whatever the
// umask. An existing file is left as it is (and never opened: a descriptor
// closed on a database this process has open would drop its locks).
int CreatePrivateFile(const std::string& path);

class Db;
class WholeScope;
class Stmt;

// Writes a keyed row anew: `update` first, then `insert` when the update
// changed no row. A write to a logged table takes no conflict clause but OR
// REPLACE: SQLite runs the change-log trigger's INSERT OR REPLACE under the
// outer statement's policy, so an upsert (ON CONFLICT DO UPDATE) fails on a
// key written before, and OR IGNORE leaves a row ID that came back unlogged.
int UpdateElseInsert(Db& db, Stmt& update, Stmt& insert);

// A cached prepared statement in use: binds, steps, reads columns, and resets
// itself (clearing bindings) when it goes out of scope.
class Stmt {
 public:
  Stmt(Db& db, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  int status() const { return status_; }  // a prepare failure, as a store status
  Stmt& bind(int i, int64_t v);
  Stmt& bindU(int i, uint32_t v) { return bind(i, int64_t(v)); }
  Stmt& bindBlob(int i, const void* p, size_t n);
  Stmt& bindText16(int i, std::u16string_view s);
  Stmt& bindText(int i, std::string_view s);
  Stmt& bindNull(int i);
  // SQLITE_ROW -> 1, SQLITE_DONE -> 0, else a negative store status.
  int step();
  // Runs to completion: 0 or a negative store status.
  int exec();
  int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  uint32_t u32(int col) const { return uint32_t(sqlite3_column_int64(s_, col)); }
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::u16string text16(int col) const;
  std::string text(int col) const;
  std::vector<uint8_t> blob(int col) const;
  sqlite3_stmt* raw() { return s_; }

 private:
  Db& db_;
  sqlite3_stmt* s_ = nullptr;
  int status_ = 0;
};

class Db {
 public:
  Db() = default;
  ~Db() { close(); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // With `create` a missing file is made first (CreatePrivateFile): SQLite
  // gives its journals the mode of the database file.
  int open(const std::string& path, bool create, bool readOnly);
  void close();
  bool isOpen() const { return db_ != nullptr; }
  sqlite3* raw() { return db_; }
  // Runs SQL text that has no parameters (DDL, PRAGMA, BEGIN ...).
  int execScript(const char* sql);
  sqlite3_stmt* prepared(const char* sql, int* status);
  int64_t changes() { return sqlite3_changes64(db_); }
  int64_t lastRowId() { return sqlite3_last_insert_rowid(db_); }

  // Statements of walks that stay open between moves (one per walk, not
  // cached). resetWalks() stops them all, so that no read lock outlives a
  // transaction; close() finalizes them. generation() changes with every
  // open, so a walk can tell that its statement went with a closed connection.
  sqlite3_stmt* openWalk(const char* sql, int* status);
  void closeWalk(sqlite3_stmt* st);
  void resetWalks();
  uint64_t generation() const { return generation_; }

  // A read transaction (Store::beginRead). It lives here so that a write
  // scope can end it first: a write inside it would stay uncommitted, and
  // keep the file locked, until the read transaction ended. endRead() stops
  // the walks first; reading() stays true only when neither a commit nor a
  // rollback could end it.
  int beginRead();
  int endRead();
  bool reading() const { return reading_; }

  // Inside a WholeScope the write scopes of single calls open no savepoint
  // of their own: the whole run commits or rolls back as one.
  bool whole() const { return whole_ != nullptr; }
  // The row of table `tableIndex` (kTables) was just written with its
  // checksum: a WholeScope need not sum it again.
  void summed(int tableIndex, int64_t row);

  // Schema::findByNickname's answers (a definition's ID, or -1 for none),
  // kept while they cannot have changed: only inside a transaction (once
  // its read has locked the file, no other connection commits), and only
  // while this connection has changed no row and passed no transaction
  // boundary (begin, commit, savepoint, rollback) since they were read.
  bool knownNickname(int32_t nickname, int64_t* id);
  void keepNickname(int32_t nickname, int64_t id);
  // A transaction boundary passed by other means than execScript(), or a
  // write that did not count as one: drops the kept answers.
  void forgetKept() { ++boundaries_; }

  // Called after each write that ended with its changes committed (no
  // transaction left open): Store::setCommitObserver.
  void setCommitted(std::function<void()> fn) { committed_ = std::move(fn); }
  void noteCommit() {
    if (committed_ && db_ && sqlite3_get_autocommit(db_) != 0) committed_();
  }

 private:
  std::function<void()> committed_;
  sqlite3* db_ = nullptr;
  uint64_t generation_ = 0;
  bool reading_ = false;
  WholeScope* whole_ = nullptr;
  friend class WholeScope;
  friend class Stmt;
  std::vector<sqlite3_stmt*> walks_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;  // keyed by the SQL literal's address
  // The statements last asked for, by the literal's address, before the map:
  // every store call asks for its statements again.
  std::array<std::pair<const char*, sqlite3_stmt*>, 64> recent_{};
  // The kept nickname answers and the marks they were read at.
  uint64_t boundaries_ = 0;
  uint64_t keptAt_ = ~uint64_t(0);
  int64_t keptChanges_ = -1;
  std::unordered_map<int32_t, int64_t> nicknames_;
};

// The point reads of one store call that reads several rows (a name walked
// up or down the tree) in one read transaction: the file is locked, and its
// header checked, once for them instead of once per read. Opens nothing when
// the connection is in a transaction or has a statement under way (a
// caller's walk): those reads already share one lock, or must not be ended
// here. Only for calls that read and never write; the transaction ends with
// the scope.
class ReadBatch {
 public:
  explicit ReadBatch(Db& db);
  ~ReadBatch();
  ReadBatch(const ReadBatch&) = delete;
  ReadBatch& operator=(const ReadBatch&) = delete;

 private:
  Db& db_;
  bool open_ = false;
};

// Opens a savepoint for one multi-statement write and rolls it back unless
// commit() was called. Works inside and outside a caller's transaction.
// Inside a WholeScope it opens nothing: the whole scope is the unit.
class WriteScope {
 public:
  explicit WriteScope(Db& db);
  ~WriteScope();
  int status() const { return status_; }
  int commit();

 private:
  Db& db_;
  int status_;
  bool open_ = false;
  bool nested_ = false;
};

// One savepoint for a long run of writes (a sync): the store calls made in
// it open none of their own, so a failure anywhere must end the run, which
// then rolls back as a whole unless commit() was called. Not nestable.
// Once the run has changed kRowsBeforeNoting rows, the table triggers (row
// checksums, change log) are off on the connection for the rest of it: the
// rows it writes from then on are noted as they change, and commit() sums
// each of them once (one statement per table) and logs them in the order of
// their last change (multi-row writes), as the triggers would have left
// them. A short run keeps the triggers: turning them off and on again
// expires every prepared statement of the connection, which costs more than
// the triggers of a few rows.
class WholeScope {
 public:
  explicit WholeScope(Db& db);
  ~WholeScope();
  int status() const { return scope_.status(); }
  int commit();

  // Row changes (the triggers' own included) made with the triggers on.
  static constexpr int64_t kRowsBeforeNoting = 192;

 private:
  friend class Db;
  friend class Stmt;
  struct Change {
    int table;  // kTables index
    int64_t row;
    bool summed;  // written with its checksum
  };
  static void Noted(void* self, int op, const char* db, const char* table, sqlite3_int64 row);
  // Before `next` runs: turns the triggers off once the run is long enough.
  void beforeStep(sqlite3_stmt* next);
  void startNoting();
  void stopNoting();
  int writeSumsAndLog();

  Db& db_;
  WriteScope scope_;
  bool noting_ = false;
  int64_t start_ = 0;  // the connection's total changes when the run began
  int triggers_ = 1;  // the connection's setting before
  std::vector<Change> changed_;  // in order of change
};

}  // namespace treestore::detail
