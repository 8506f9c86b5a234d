/*
 * Runs one SQLite-backed set from opening to close: it formats or upgrades the file, loads the
 * fixed entry IDs, then provides transactions, entry IDs and time stamps. Opening ends in
 * finishOpen, which settles format, upgrade and indexes before a read-only store turns writes off.
 * The transaction calls share inTransaction_, savepoints_ and the read state of the Db to decide
 * what may nest, while serial_ and rollbacks_ show callers when what they read may have changed.
 * The meta table holds the ID counter, the fixed IDs and owed records; each partition row holds
 * its last stamp.
 */
#include "treestore/store.h"

#include <algorithm>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "db.h"
#include "pmx/pmx.h"
#include "tables.h"
#include "upgrade.h"
#include "treestore/names.h"
#include "treestore/partitions.h"
#include "treestore/status.h"

namespace treestore {

using detail::Stmt;

// Seconds of the stamps this store issues: now() within the stamp's range.
uint32_t Store::clockSeconds() const {
  // A plain cast would wrap: -1 would become 4294967295 and 4294967296 would become 0, so both
  // ends are clamped instead.
  const int64_t seconds = now();
  if (seconds < 0) return 0;
  return seconds > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(seconds);
}

Store::Store(DataDir& dir, std::string set, const StoreOptions& o)
    : dir_(dir),
      set_(std::move(set)),
      options_(o),
      db_(std::make_unique<detail::Db>()),
      clockOffset_(o.clockOffset) {}

Store::~Store() { close(); }

// An empty name stands for the directory's current set, and the normalised name is the one used
// for the lookup and the path. *out is filled only after finishOpen succeeds, so it stays null on
// failure.
int Store::open(DataDir& dir, const std::string& set, const StoreOptions& options,
                std::unique_ptr<Store>* out) {
  out->reset();
  std::string name = set;
  if (name.empty()) {
    if (int st = dir.current(&name)) return st;
  }
  std::string n;
  if (DataDir::normalise(name, &n) != kOk) return kInvalidParameter;
  // IDs run from idBase up to, but not including, idLimit, so an empty or reversed range is
  // refused. Zero cannot be a base because loadFixedIds takes a fixed ID of 0 for a missing one.
  if (options.idBase == 0 || options.idBase >= options.idLimit || options.idLimit > kReservedIdBase)
    return kInvalidParameter;
  bool fresh = !dir.exists(n);
  if (fresh && (!options.create || options.readOnly)) return kDatabaseNotFound;

  std::unique_ptr<Store> s(new Store(dir, n, options));
  if (int st = s->finishOpen(dir.setFile(n), fresh)) return st;
  *out = std::move(s);
  return kOk;
}

// Opens a file by its path instead of by set name, as StagedSet::verify does with its staged file.
// The store has an empty set name, and readOnly keeps finishOpen from formatting an empty file,
// though an older format is still upgraded.
int Store::openFile(DataDir& dir, const std::string& file, std::unique_ptr<Store>* out) {
  out->reset();
  StoreOptions o;
  o.readOnly = true;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return kDatabaseNotFound;
  std::unique_ptr<Store> s(new Store(dir, "", o));
  if (int st = s->finishOpen(file, false)) return st;
  *out = std::move(s);
  return kOk;
}

int Store::finishOpen(const std::string& file, bool fresh) {
  // Read-only stores open the file for writing too and refuse writes with
  // query_only: a read-only connection could not roll back the hot journal
  // that a crash leaves, and would fail to open the set at all.
  int st = db_->open(file, fresh, false);
  if (st != kOk) return st;
  // From here on the directory is owed a noteClosed. counted_ records that debt, so close() pays
  // it once however the rest of the opening ends.
  dir_.noteOpened(set_);
  counted_ = true;
  sqlite3_busy_timeout(db_->raw(), options_.busyTimeoutMs);
  // Rollback journal (the sets are plain files that copy and rename move) and
  // full syncs, so a committed write survives a crash.
  if (!options_.readOnly)
    st = db_->execScript(
        "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA cache_size=-16384; "
        "PRAGMA temp_store=MEMORY;");
  if (st == kOk && !fresh && options_.create && !options_.readOnly) {
    // A set whose creation was cut short (the format is one transaction, so
    // nothing of it was committed) is an empty database: format it now.
    detail::Stmt q(*db_, "SELECT count(*) FROM sqlite_master");
    int rc = q.step();
    if (rc < 0) return rc;
    // With no row in sqlite_master the file has no tables at all, so it takes the same path as a
    // newly created one.
    fresh = q.i64(0) == 0;
  }
  if (st == kOk && fresh) {
    st = format();
    if (st == kOk) st = dir_.noteCreated(set_);
    if (st != kOk) {
      close();
      std::error_code ec;
      std::filesystem::remove(file, ec);
      return st;
    }
  }
  int64_t format = 0;
  if (st == kOk) st = loadFixedIds(&format);
  // An older set (or a restored stream of one) is brought to this format
  // first; a read-only open upgrades too, before it turns the writes off.
  if (st == kOk && format != detail::kFormatVersion) st = upgrade(format);
  // Sets made before the nickname index have all else of this format: they
  // get the index here, once.
  if (st == kOk) {
    Stmt s(*db_, "SELECT 1 FROM sqlite_master WHERE type='index' AND name='entry_subcount'");
    int rc = s.step();
    if (rc < 0) st = rc;
    if (rc == 0) st = db_->execScript(detail::kNicknameIndexSql);
  }
  if (st == kOk && options_.readOnly) st = db_->execScript("PRAGMA query_only=1");
  return st;  // on failure the destructor closes and uncounts
}

// Work not committed by now is rolled back. A second call finds the database closed and counted_
// false and has nothing left to undo, which lets the destructor run after an explicit close.
int Store::close() {
  if (db_ && db_->isOpen()) {
    if (inTransaction_ || savepoints_ > 0 || db_->reading()) db_->execScript("ROLLBACK");
    db_->close();
  }
  inTransaction_ = false;
  savepoints_ = 0;
  wholeMark_.clear();
  if (counted_) {
    counted_ = false;
    dir_.noteClosed(set_);
  }
  return kOk;
}

bool Store::isOpen() const { return db_ && db_->isOpen(); }

// Everything is written in one write scope, so a failure before the final commit leaves no partial
// format behind. The meta rows must come before the first allocateId, which reads id_next and
// id_limit from them.
int Store::format() {
  detail::WriteScope w(*db_);
  if (w.status()) return w.status();
  int st = db_->execScript(detail::kSchemaSql);
  if (st == kOk) st = db_->execScript(detail::kIndexSql);
  if (st == kOk) st = detail::CreateChecksumTriggers(*db_);
  if (st) return st;
  if ((st = detail::CreateLogTriggers(*db_))) return st;
  auto meta = [&](const char* key, int64_t v) {
    Stmt s(*db_, "INSERT INTO meta(key,value) VALUES(?1,?2)");
    return s.bindText(1, key).bind(2, v).exec();
  };
  if ((st = meta("format", detail::kFormatVersion))) return st;
  if ((st = meta("id_next", options_.idBase))) return st;
  if ((st = meta("id_limit", options_.idLimit))) return st;
  if ((st = meta("replica", options_.replicaNumber))) return st;

  replica_ = options_.replicaNumber;
  uint32_t top, schemaRoot, attrs, classes, pseudo;
  // The IDs come in sequence: an idBase of 100 gives 100 to 104 and leaves id_next at 105, as long
  // as the Supervisor's ID is not among them. A range too small for all five ends the format with
  // kNoMemory.
  if ((st = allocateId(&top)) || (st = allocateId(&schemaRoot)) || (st = allocateId(&attrs)) ||
      (st = allocateId(&classes)) || (st = allocateId(&pseudo)))
    return st;

  // One stamp serves the fixed entries and is also the first last_ts of the four partitions, so
  // newTimeStamp goes on from it.
  TimeStamp ts{clockSeconds(), replica_, 1};
  struct Part {
    uint32_t id, root, type;
  } parts[] = {{kPartitionSystem, pseudo, pseudo},
               {kPartitionSchema, schemaRoot, kFixedRecordField},
               {kPartitionExternal, top, kFixedRecordField},
               {kPartitionBindery, 0, kFixedRecordField}};
  // The bindery partition starts with root 0, which names no entry. AddBinderyEntries, called at
  // the end of the format, creates the root and fills it in.
  for (const Part& p : parts) {
    Stmt s(*db_, "INSERT INTO partition(id,root,type,state,flags,last_ts) VALUES(?1,?2,?3,?4,0,?5)");
    s.bindU(1, p.id).bindU(2, p.root).bindU(3, p.type).bindU(4, kFixedRecordField);
    if ((st = s.bind(5, ts.packed()).exec())) return st;
  }
  // Entries of partitions 0 and 1 keep their nickname in the subordinate
  // count (schema root 1, containers 2 and 3, pseudo-server 5); the top entry
  // counts its two children.
  struct Fixed {
    uint32_t id, partition, parent, cls, flags, subcount;
    const char16_t* rdn;
  } fixed[] = {
      {top, kPartitionExternal, 0, kClassVirtualRoot, kEntryPresent | kEntryPartitionRoot, 2,
       u"[Root]"},
      {schemaRoot, kPartitionSchema, top, kClassSchemaContainer,
       kEntryPresent | kEntryPartitionRoot, 1, u"[Schema Root]"},
      {attrs, kPartitionSchema, schemaRoot, kClassSchemaContainer, kEntryPresent, 2,
       u"[Attribute Definitions]"},
      {classes, kPartitionSchema, schemaRoot, kClassSchemaContainer, kEntryPresent, 3,
       u"[Class Definitions]"},
      {pseudo, kPartitionSystem, top, kClassPseudoServer, kEntryPresent | kEntryPartitionRoot, 5,
       u"[Pseudo Server]"},
  };
  // One counter numbers all five rows, so the values under one parent rise but may have gaps:
  // under the top entry the schema root gets 2 and the pseudo server 5.
  int64_t sib = 0;
  for (const Fixed& f : fixed) {
    Stmt s(*db_,
           "INSERT INTO entry(id,partition,parent,class,flags,iflags,cts,mts,rdn,rdn_key,name_key,"
           "sib,subcount) VALUES(?1,?2,?3,?4,?5,0,?6,?6,?7,?8,?9,?10,?11)");
    std::u16string rdn(f.rdn);
    s.bindU(1, f.id).bindU(2, f.partition).bindU(3, f.parent).bindU(4, f.cls).bindU(5, f.flags);
    s.bind(6, ts.packed()).bindText16(7, rdn).bindText16(8, FoldName(rdn));
    s.bindText16(9, FoldName(RdnValue(rdn))).bind(10, ++sib).bindU(11, f.subcount);
    if ((st = s.exec())) return st;
  }
  struct Key {
    const char* key;
    uint32_t id;
  } keys[] = {{"top", top},
              {"schema_root", schemaRoot},
              {"attr_container", attrs},
              {"class_container", classes},
              {"pseudo_server", pseudo}};
  for (const Key& k : keys)
    if ((st = meta(k.key, k.id))) return st;
  // Of the fixed IDs only this one is cached here. finishOpen calls loadFixedIds after the format,
  // which reads the others back from the rows just written.
  topId_ = top;
  if ((st = detail::AddBinderyEntries(*this, pseudo, ts))) return st;
  return w.commit();
}

namespace detail {

namespace {

// Adds one entry as the last child of its parent. The caller supplies the ID and the transaction,
// since the insert and the update of the parent's count are separate statements.
int InsertFixedEntry(Db& db, uint32_t id, uint32_t partition, uint32_t parent, uint32_t flags,
                     uint32_t subcount, const char16_t* rdnText, const TimeStamp& ts) {
  int64_t sib = 1;
  {
    // coalesce covers a parent without children, where max gives NULL: the first child then gets
    // 1.
    Stmt s(db, "SELECT coalesce(max(sib),0)+1 FROM entry WHERE parent=?1");
    int rc = s.bindU(1, parent).step();
    if (rc < 0) return rc;
    sib = s.i64(0);
  }
  std::u16string rdn(rdnText);
  Stmt s(db,
         "INSERT INTO entry(id,partition,parent,class,flags,iflags,cts,mts,rdn,rdn_key,name_key,"
         "sib,subcount) VALUES(?1,?2,?3,?4,?5,0,?6,?6,?7,?8,?9,?10,?11)");
  s.bindU(1, id).bindU(2, partition).bindU(3, parent).bindU(4, kClassSchemaContainer);
  s.bindU(5, flags).bind(6, ts.packed()).bindText16(7, rdn).bindText16(8, FoldName(rdn));
  s.bindText16(9, FoldName(RdnValue(rdn))).bind(10, sib).bindU(11, subcount);
  if (int st = s.exec()) return st;
  if (!(flags & kEntryPresent)) return kOk;  // the count is of present children
  // In the schema and system partitions subcount holds a nickname, which counting would destroy.
  // So adding the bindery root leaves the pseudo server's 5 alone, while adding the Supervisor
  // raises the bindery root's count from 0 to 1.
  Stmt up(db, "UPDATE entry SET subcount=subcount+1 WHERE id=?1 AND partition NOT IN (?2,?3)");
  return up.bindU(1, parent).bindU(2, kPartitionSchema).bindU(3, kPartitionSystem).exec();
}

}  // namespace

// Looks for each of the two entries before adding it, so it can run on a store that has both, one
// or neither. It opens no scope around its steps; the caller's must cover them, as the one in
// format() does.
int AddBinderyEntries(Store& store, uint32_t parent, const TimeStamp& ts) {
  Db& db = store.db();
  uint32_t root = 0;
  {
    // A root ID that matches no entry counts as no root, so 0 and a dangling ID both lead to a new
    // root entry.
    Stmt s(db, "SELECT root FROM partition WHERE id=?1 AND root IN (SELECT id FROM entry)");
    int rc = s.bindU(1, kPartitionBindery).step();
    if (rc < 0) return rc;
    if (rc == 1) root = s.u32(0);
  }
  if (root == 0) {
    if (int st = store.allocateId(&root)) return st;
    if (int st = InsertFixedEntry(db, root, kPartitionBindery, parent,
                                  kEntryPresent | kEntryPartitionRoot, 0, u"[Emu Server]", ts))
      return st;
    Stmt s(db, "UPDATE partition SET root=?1 WHERE id=?2");
    if (int st = s.bindU(1, root).bindU(2, kPartitionBindery).exec()) return st;
  }
  Stmt has(db, "SELECT 1 FROM entry WHERE id=?1");
  int rc = has.bindU(1, kSupervisorId).step();
  if (rc < 0) return rc;
  if (rc == 1) return kOk;
  return InsertFixedEntry(db, kSupervisorId, kPartitionBindery, root, kEntryPresent, 0,
                          u"CN=Supervisor", ts);
}

}  // namespace detail

// Fills the cached IDs in one pass over meta. Keys it does not know, such as id_next or the owed
// records, are passed over, and a missing server row is no error because a new set has none.
int Store::loadFixedIds(int64_t* formatOut) {
  {
    Stmt t(*db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='meta'");
    int rc = t.step();
    if (rc < 0) return rc;
    if (rc == 0) return kDatabaseFormat;  // an SQLite file, but not a store
  }
  Stmt s(*db_, "SELECT key,value FROM meta");
  int rc;
  bool format = false;
  while ((rc = s.step()) == 1) {
    std::string k = s.text(0);
    int64_t v = s.i64(1);
    if (k == "format") {
      // A format newer than this code is refused just like one too old to upgrade, before anything
      // is written to the set.
      if (v < detail::kOldestFormatVersion || v > detail::kFormatVersion) return kDatabaseFormat;
      *formatOut = v;
      format = true;
    } else if (k == "server") {
      localServer_ = uint32_t(v);
    } else if (k == "replica") {
      replica_ = uint16_t(v);
    } else if (k == "top") {
      topId_ = uint32_t(v);
    } else if (k == "schema_root") {
      schemaRootId_ = uint32_t(v);
    } else if (k == "attr_container") {
      attrContainerId_ = uint32_t(v);
    } else if (k == "class_container") {
      classContainerId_ = uint32_t(v);
    } else if (k == "pseudo_server") {
      pseudoServerId_ = uint32_t(v);
    }
  }
  // Reading adds no row, so "entry exists" would mislead a caller here; it is reported as an
  // inconsistent database.
  if (rc < 0) return rc == kEntryExists ? kInconsistent : rc;
  if (!format || !topId_ || !schemaRootId_ || !attrContainerId_ || !classContainerId_ ||
      !pseudoServerId_)
    return kDatabaseFormat;
  return kOk;
}

namespace {
// Transaction numbers of every store of the process: a number seen on a
// closed store never matches one of a store opened later.
std::atomic<uint64_t> gSerial{0};
}  // namespace

// Names the transaction that reads now belong to, or 0 outside one. Numbers start at 1, so 0 never
// matches a real transaction, and two equal nonzero results mean the same one.
uint64_t Store::snapshot() const {
  return inTransaction_ || inReadTransaction() || savepoints_ > 0 ? serial_ : 0;
}

uint64_t Store::changeCount() const {
  // Ten row changes followed by a rollback move the result by 11, not back to where it was, so
  // equal results can be compared without missing an undone change. A closed store gives 0.
  if (!isOpen()) return 0;
  // A rollback undoes changes without lowering the count: it counts too.
  return uint64_t(sqlite3_total_changes64(db_->raw())) + rollbacks_;
}

bool Store::inReadTransaction() const { return db_ && db_->reading(); }

int Store::beginRead() {
  if (!isOpen()) return kDatabaseClosed;
  if (inTransaction_ || savepoints_ > 0 || db_->reading()) return kTransactionActive;
  int st = db_->beginRead();
  if (st == kOk) serial_ = ++gSerial;
  return st;
}

int Store::endRead() {
  if (!isOpen()) return kDatabaseClosed;
  return db_->endRead();
}

// Ends a read transaction so that a write can start on the same connection, as SQLite does not
// nest BEGIN. What counts is whether the read has ended: an error from endRead is dropped if it
// has, and a success becomes kTransactionActive if it has not.
int Store::leaveRead() {
  if (!db_->reading()) return kOk;
  int st = db_->endRead();
  return db_->reading() ? (st != kOk ? st : kTransactionActive) : kOk;
}

int Store::begin() {
  if (!isOpen()) return kDatabaseClosed;
  if (inTransaction_ || savepoints_ > 0) return kTransactionActive;
  if (int st = leaveRead()) return st;
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here under the
  // busy timeout. A plain BEGIN would put that off to the first write, in the middle of the
  // caller's work.
  int st = db_->execScript("BEGIN IMMEDIATE");
  if (st == kOk) {
    inTransaction_ = true;
    serial_ = ++gSerial;
  }
  return st;
}

int Store::commit() {
  if (!isOpen()) return kDatabaseClosed;
  if (!inTransaction_) return kNoTransaction;
  db_->resetWalks();
  int st = db_->execScript("COMMIT");
  if (st != kOk) {
    // A failed commit is a failure: undo the transaction rather than leave it
    // half open.
    db_->execScript("ROLLBACK");
    ++rollbacks_;
  }
  // Cleared whether or not the commit worked, because the rollback above has ended the transaction
  // otherwise. COMMIT and ROLLBACK also end every savepoint inside, so the depth goes back to 0.
  inTransaction_ = false;
  savepoints_ = 0;
  // Comes after the flags are cleared, so whatever it runs finds the store outside a transaction.
  if (st == kOk) db_->noteCommit();
  return st;
}

int Store::rollback() {
  if (!isOpen()) return kDatabaseClosed;
  if (!inTransaction_) return kNoTransaction;
  db_->resetWalks();
  int st = db_->execScript("ROLLBACK");
  ++rollbacks_;
  inTransaction_ = false;
  savepoints_ = 0;
  return st;
}

// Success returns the new depth, 1 or more, and not kOk, so callers must not take every nonzero
// result for a failure. The depth also makes the name: the first is ts_sp1, one inside it ts_sp2.
int Store::savepoint() {
  if (!isOpen()) return kDatabaseClosed;
  if (savepoints_ == 0 && !inTransaction_) {
    // A first savepoint stands alone as a transaction: its release commits.
    if (int st = leaveRead()) return st;
    // Only a savepoint that starts a transaction gets a new number; a nested one stays part of the
    // transaction around it.
    serial_ = ++gSerial;
  }
  std::string sql = "SAVEPOINT ts_sp" + std::to_string(savepoints_ + 1);
  int st = db_->execScript(sql.c_str());
  if (st != kOk) return st;
  return ++savepoints_;
}

int Store::releaseSavepoint() {
  if (!isOpen()) return kDatabaseClosed;
  if (savepoints_ == 0) return kNothingToAbort;
  std::string sql = "RELEASE ts_sp" + std::to_string(savepoints_);
  // Releasing the outermost savepoint outside begin() is a real commit, so it gets the same steps
  // before and after as commit(). An inner release only merges its changes into the level above.
  if (savepoints_ == 1 && !inTransaction_) db_->resetWalks();
  int st = db_->execScript(sql.c_str());
  if (st == kOk) --savepoints_;
  if (st == kOk && savepoints_ == 0 && !inTransaction_) db_->noteCommit();
  return st;
}

int Store::rollbackSavepoint() {
  if (!isOpen()) return kDatabaseClosed;
  if (savepoints_ == 0) return kNothingToAbort;
  std::string n = "ts_sp" + std::to_string(savepoints_);
  ++rollbacks_;
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so a RELEASE must follow to
  // remove it. At depth 1 without begin(), that release also ends the transaction, with nothing
  // left to commit.
  int st = db_->execScript(("ROLLBACK TO " + n).c_str());
  if (st == kOk) st = db_->execScript(("RELEASE " + n).c_str());
  if (st == kOk) --savepoints_;
  return st;
}

int Store::allocateId(uint32_t* id) {
  uint32_t end;
  return takeIds(1, id, &end);
}

// Takes the IDs from *first up to, but not including, *end. The range may be shorter than want, so
// callers must go by *end: with next at 100, a limit of 120 and 50 wanted, they get 100 to 119,
// and the following call fails with kNoMemory.
int Store::takeIds(uint32_t want, uint32_t* first, uint32_t* end) {
  if (!isOpen()) return kDatabaseClosed;
  if (want == 0) return kInvalidParameter;
  detail::WriteScope w(*db_);
  if (w.status()) return w.status();
  int64_t next = 0, limit = 0;
  {
    Stmt s(*db_, "SELECT (SELECT value FROM meta WHERE key='id_next'),"
                 "(SELECT value FROM meta WHERE key='id_limit')");
    int rc = s.step();
    if (rc < 0) return rc;
    if (rc == 0 || s.isNull(0) || s.isNull(1)) return kDatabaseFormat;
    next = s.i64(0);
    limit = s.i64(1);
  }
  // The Supervisor's fixed ID is never handed out.
  if (next == int64_t(kSupervisorId)) ++next;
  if (next <= 0 || next >= limit) return kNoMemory;
  int64_t stop = std::min(next + int64_t(want), limit);
  // A range that would run over the Supervisor's ID is cut just before it. If that ID is S and
  // next is S-3, a request for 10 gives S-3 to S-1; the next call starts at S and steps over it to
  // S+1.
  if (next < int64_t(kSupervisorId) && stop > int64_t(kSupervisorId)) stop = kSupervisorId;
  {
    Stmt s(*db_, "UPDATE meta SET value=?1 WHERE key='id_next'");
    if (int st = s.bind(1, stop).exec()) return st;
  }
  // The outputs are set only after the commit, so a caller never holds IDs that the counter has
  // not moved past.
  int st = w.commit();
  if (st == kOk) {
    *first = uint32_t(next);
    *end = uint32_t(stop);
  }
  return st;
}

int Store::returnIds(uint32_t from, uint32_t end) {
  if (!isOpen()) return kDatabaseClosed;
  if (from >= end) return kOk;
  // Gives back the unused tail of a range only if nobody has taken IDs since. After taking 100 to
  // 109 and using up to 103, a call with 104 and 110 sets the counter back to 104; if it has moved
  // on to 120, no row matches and the six IDs stay unused.
  Stmt s(*db_, "UPDATE meta SET value=?1 WHERE key='id_next' AND value=?2");
  return s.bind(1, from).bind(2, end).exec();
}

uint16_t Store::replicaNumber() const { return replica_; }

int64_t Store::now() const {
  int64_t seconds = 0;
  if (options_.clock) {
    seconds = options_.clock();
  } else if (Pmx_HiResTime(&seconds, nullptr) != PMX_OK) {
    seconds = int64_t(::time(nullptr));
  }
  // The offset is added whichever source gave the time, including a clock passed in the options.
  return seconds + clockOffset_;
}

int Store::setLocalServer(uint32_t id) {
  if (!isOpen()) return kDatabaseClosed;
  Stmt update(*db_, "UPDATE meta SET value=?1 WHERE key='server'");
  Stmt insert(*db_, "INSERT INTO meta(key,value) VALUES('server',?1)");
  update.bindU(1, id);
  insert.bindU(1, id);
  // A newly formatted set has no server row, so the update alone would change nothing; the insert
  // covers the first call. The cached ID, which stampNumber reads, follows only after the write
  // has worked.
  int st = detail::UpdateElseInsert(*db_, update, insert);
  if (st == kOk) localServer_ = id;
  return st;
}

namespace {
// Owed work lies in the meta table under this prefix, beside the fixed keys.
std::string OwedKey(const std::string& key) { return "owed:" + key; }
}  // namespace

int Store::keepOwed(const std::string& key, const std::vector<char>& record) {
  if (!isOpen()) return kDatabaseClosed;
  // The record is replaced whole or not at all.
  const bool own = !inTransaction();
  // Within a caller's transaction no new one is begun, and the caller decides whether the delete
  // and the insert are kept together.
  if (own) {
    if (int st = begin()) return st;
  }
  int st = dropOwed(key);
  if (st == kOk) {
    Stmt s(*db_, "INSERT INTO meta(key,value) VALUES(?1,?2)");
    st = s.bindText(1, OwedKey(key)).bindBlob(2, record.data(), record.size()).exec();
  }
  if (own) {
    if (st == kOk) return commit();
    // The rollback's own result is ignored, so the caller gets the status of the step that failed.
    rollback();
  }
  return st;
}

// A missing record gives kNoSuchValue and leaves *record as it was, so an empty record can be told
// from none.
int Store::owed(const std::string& key, std::vector<char>* record) {
  if (!isOpen()) return kDatabaseClosed;
  Stmt s(*db_, "SELECT value FROM meta WHERE key=?1");
  int rc = s.bindText(1, OwedKey(key)).step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchValue;
  const std::vector<uint8_t> bytes = s.blob(0);
  record->assign(bytes.begin(), bytes.end());
  return kOk;
}

int Store::dropOwed(const std::string& key) {
  if (!isOpen()) return kDatabaseClosed;
  Stmt s(*db_, "DELETE FROM meta WHERE key=?1");
  return s.bindText(1, OwedKey(key)).exec();
}

// Picks the replica number for a new stamp: this server's number in the partition's ring if it has
// one, else the store's own. Without a local server there is no ring entry to look for.
int Store::stampNumber(uint32_t partition, uint16_t* number) {
  *number = replica_;
  if (localServer_ == 0) return kOk;
  uint32_t p = partition;
  if (partition < kFirstReplicaPartition) {
    // Fixed partitions have no ring of their own to ask, so they borrow that of the
    // lowest-numbered replica partition whose root lies directly under the top entry.
    Stmt s(*db_, "SELECT p.id FROM partition p JOIN entry e ON e.id=p.root "
                 "WHERE p.id>=?1 AND e.parent=?2 ORDER BY p.id LIMIT 1");
    int rc = s.bindU(1, kFirstReplicaPartition).bindU(2, topId_).step();
    if (rc < 0) return rc;
    if (rc == 0) return kOk;
    p = s.u32(0);
  }
  ReplicaRecord r;
  int st = Partitions(*this).localReplica(p, &r);
  if (st == kOk && r.number != 0) *number = uint16_t(r.number);
  // No ring yet (or no Replica attribute in the schema): the store's number.
  if (st == kNoSuchEntry || st == kNoSuchAttribute || st == kNoSuchPartition) st = kOk;
  return st;
}

int Store::lastTimeStamp(uint32_t partition, TimeStamp* last) {
  Stmt s(*db_, "SELECT last_ts FROM partition WHERE id=?1");
  int rc = s.bindU(1, partition).step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchPartition;
  *last = TimeStamp::unpack(s.i64(0));
  return kOk;
}

// Issues a stamp later than any the partition has issued or noted, and stores it as last_ts in the
// same scope, so the next call starts from it. *ts is set only once that is committed.
int Store::newTimeStamp(uint32_t partition, TimeStamp* ts) {
  if (!isOpen()) return kDatabaseClosed;
  // While a restore holds the set, no stamp for the store's own changes is issued. noteTimeStamp
  // has no such check, so stamps that come with the data can still be recorded.
  if (OwnChangesFence::holds(dir_.path(), set_)) return kRestoreOwnsSet;
  detail::WriteScope w(*db_);
  if (w.status()) return w.status();
  TimeStamp last;
  if (int st = lastTimeStamp(partition, &last)) return st;
  uint16_t number;
  if (int st = stampNumber(partition, &number)) return st;
  TimeStamp t{clockSeconds(), number, 1};
  // Never at or below the last issued (or seen) stamp, whatever the clock and
  // the replica number: the same second takes the next event number.
  if (t.order() <= last.order()) {
    // With the last stamp at second 1000, event 7, and the clock at 998, the result is second
    // 1000, event 8. After event 65535 it is second 1001, event 1, so stamps may run ahead of the
    // clock until it catches up.
    t.seconds = last.seconds;
    if (last.event == 0xFFFF) {
      ++t.seconds;
      t.event = 1;
    } else {
      t.event = uint16_t(last.event + 1);
    }
  }
  {
    Stmt s(*db_, "UPDATE partition SET last_ts=?1 WHERE id=?2");
    if (int st = s.bind(1, t.packed()).bindU(2, partition).exec()) return st;
  }
  int st = w.commit();
  if (st == kOk) *ts = t;
  return st;
}

// Only ever raises last_ts: an equal or older stamp changes nothing, so stamps may be noted in
// whatever order they arrive.
int Store::noteTimeStamp(uint32_t partition, const TimeStamp& seen) {
  if (!isOpen()) return kDatabaseClosed;
  TimeStamp last;
  if (int st = lastTimeStamp(partition, &last)) return st;
  if (seen.order() <= last.order()) return kOk;
  Stmt s(*db_, "UPDATE partition SET last_ts=?1 WHERE id=?2");
  return s.bind(1, seen.packed()).bindU(2, partition).exec();
}

namespace {
// The fenced sets of the process, by "<directory>/<set>"; the count lets a
// stamp skip the lock while no restore runs.
std::mutex gFenceMutex;
// A multiset, because the same set may be fenced more than once at a time; it stays fenced until
// the last of its fences is lifted.
std::multiset<std::string> gFenced;
std::atomic<int> gFenceCount{0};
}  // namespace

OwnChangesFence::OwnChangesFence(const std::string& dirPath, const std::string& set)
    : key_(dirPath + "/" + set), held_(true) {
  std::lock_guard<std::mutex> g(gFenceMutex);
  gFenced.insert(key_);
  ++gFenceCount;
}

void OwnChangesFence::lift() {
  if (!held_) return;
  held_ = false;
  std::lock_guard<std::mutex> g(gFenceMutex);
  // Erasing by iterator removes one entry. Erasing by key would remove every fence on the set,
  // including those others still hold.
  gFenced.erase(gFenced.find(key_));
  --gFenceCount;
}

bool OwnChangesFence::holds(const std::string& dirPath, const std::string& set) {
  if (gFenceCount.load() == 0) return false;
  std::lock_guard<std::mutex> g(gFenceMutex);
  return gFenced.count(dirPath + "/" + set) != 0;
}

void Store::setCommitObserver(std::function<void(Store&)> fn) {
  // An empty function has to be passed on as null. Wrapped in the lambda below it would look like
  // a real observer, and calling it would throw.
  if (!fn) {
    db_->setCommitted(nullptr);
    return;
  }
  db_->setCommitted([this, fn = std::move(fn)] { fn(*this); });
}

int Store::repairIndexes() {
  if (!isOpen()) return kDatabaseClosed;
  if (inTransaction_ || savepoints_ > 0) return kTransactionActive;
  if (int st = leaveRead()) return st;
  // REINDEX rebuilds only indexes that exist, so the index definitions are run first.
  int st = db_->execScript(detail::kIndexSql);
  if (st == kOk) st = db_->execScript("REINDEX");
  return st;
}

int Store::reclaimSpace() {
  if (!isOpen()) return kDatabaseClosed;
  // SQLite refuses VACUUM inside a transaction, so an open write is reported to the caller, while
  // a read transaction is simply ended below.
  if (inTransaction_ || savepoints_ > 0) return kTransactionActive;
  if (int st = leaveRead()) return st;
  wholeMark_.clear();
  // The compacted copy is made aside (VACUUM INTO), then written back over
  // the set by an online backup: one write transaction under the rollback
  // journal, so a crash anywhere leaves the old file once the journal is
  // rolled back at the next open. The copy-back goes in small steps, its
  // pages written out after the first step and then every 16, so the cache
  // stays small. A copy no smaller than a set without free pages gives
  // nothing back: it is not written.
  const std::string stage = dir_.stageFile(set_ + "-reclaim");
  std::error_code ec;
  // A copy left by an earlier run that was cut short must go first: VACUUM INTO accepts an
  // existing file only if it is empty.
  std::filesystem::remove(stage, ec);
  int st = detail::CreatePrivateFile(stage);
  if (st == kOk) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_->raw(), "VACUUM INTO ?1", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_text(s, 1, stage.c_str(), -1, SQLITE_TRANSIENT);
      rc = sqlite3_step(s);
      // A step that finishes returns SQLITE_DONE rather than SQLITE_OK, so it is turned into
      // success before the code is translated. If the prepare failed, s is still null, which
      // sqlite3_finalize accepts.
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    st = detail::FromSqlite(rc);
  }
  detail::Db compacted;
  if (st == kOk) st = compacted.open(stage, false, true);
  bool gains = true;
  if (st == kOk) {
    auto pages = [](detail::Db& db, const char* sql, int64_t* n) {
      detail::Stmt q(db, sql);
      int rc = q.step();
      if (rc == 1) *n = q.i64(0);
      return rc < 0 ? rc : rc == 1 ? kOk : kDibError;
    };
    int64_t now = 0, freePages = 0, after = 0;
    st = pages(*db_, "PRAGMA page_count", &now);
    if (st == kOk) st = pages(*db_, "PRAGMA freelist_count", &freePages);
    if (st == kOk) st = pages(compacted, "PRAGMA page_count", &after);
    // Free pages alone are reason enough to write the copy back. Without them it must be smaller:
    // 950 pages against 1000 is written, 1000 against 1000 is not.
    gains = freePages > 0 || after < now;
  }
  if (st == kOk && gains) {
    // The first pair is the destination, so the pages flow from the compacted copy into the live
    // set.
    sqlite3_backup* b = sqlite3_backup_init(db_->raw(), "main", compacted.raw(), "main");
    if (!b) st = detail::FromSqlite(sqlite3_errcode(db_->raw()));
    if (b) {
      int rc;
      int steps = 0;
      while ((rc = sqlite3_backup_step(b, 16)) == SQLITE_OK) {
        // Tests the count before raising it, so the flush comes after steps 1, 17, 33 and so on.
        // At 16 pages a step, that is at most 256 pages between flushes.
        if (steps++ % 16 != 0) continue;
        if ((rc = sqlite3_db_cacheflush(db_->raw())) != SQLITE_OK) break;
        if (steps == 1) detail::CrashPoint("reclaim");
      }
      int frc = sqlite3_backup_finish(b);
      // sqlite3_backup_finish knows nothing of a failed cache flush and could report success after
      // one, so its result counts only when the copy reached SQLITE_DONE.
      st = detail::FromSqlite(rc == SQLITE_DONE ? frc : rc);
    }
  }
  // Reached on success and failure alike, so the stage file does not outlive the call; the
  // connection to it is closed before it is removed.
  compacted.close();
  std::filesystem::remove(stage, ec);
  return st;
}

}  // namespace treestore
