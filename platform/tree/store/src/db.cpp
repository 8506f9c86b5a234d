#include "db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "tables.h"
#include "treestore/datadir.h"
#include "treestore/status.h"

namespace treestore::detail {

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  auto p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

namespace {

std::mutex g_crashMu;
std::string g_crashPoint;
std::atomic<bool> g_crashArmed{false};

}  // namespace

void CrashPoint(const char* point) {
  if (!g_crashArmed.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> g(g_crashMu);
  if (g_crashPoint == point) ::_exit(kCrashExitCode);
}

namespace {

// row_crc(a, b, ...): CRC-32 over each argument's type and bytes, so that a
// changed type (a text where an integer was) changes the sum as a changed
// value does.
void RowCrc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  uint32_t crc = 0;
  for (int i = 0; i < argc; ++i) {
    uint8_t type = uint8_t(sqlite3_value_type(argv[i]));
    crc = Crc32(crc, &type, 1);
    switch (type) {
      case SQLITE_INTEGER: {
        int64_t v = sqlite3_value_int64(argv[i]);
        uint8_t b[8];
        for (int k = 0; k < 8; ++k) b[k] = uint8_t(uint64_t(v) >> (8 * k));
        crc = Crc32(crc, b, 8);
        break;
      }
      case SQLITE_TEXT:
        crc = Crc32(crc, sqlite3_value_text(argv[i]), size_t(sqlite3_value_bytes(argv[i])));
        break;
      case SQLITE_BLOB: {
        const void* p = sqlite3_value_blob(argv[i]);
        int n = sqlite3_value_bytes(argv[i]);
        if (p && n > 0) crc = Crc32(crc, p, size_t(n));
        break;
      }
      case SQLITE_FLOAT: {
        double d = sqlite3_value_double(argv[i]);
        crc = Crc32(crc, &d, sizeof d);
        break;
      }
      default:
        break;
    }
  }
  sqlite3_result_int64(ctx, int64_t(crc));
}

}  // namespace

int FromSqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kOk;
    case SQLITE_NOMEM:
      return kNoMemory;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kDatabaseClosed;  // held by another connection: reported as locked
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kInconsistent;
    case SQLITE_CANTOPEN:
      return kDatabaseNotFound;
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
      return kDibIoFailure;
    case SQLITE_CONSTRAINT:
      return kEntryExists;
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return kInvalidParameter;
    default:
      return kDibError;
  }
}

Stmt::Stmt(Db& db, const char* sql) : db_(db) { s_ = db.prepared(sql, &status_); }

Stmt::~Stmt() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int i, int64_t v) {
  if (s_) sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::bindBlob(int i, const void* p, size_t n) {
  if (s_) sqlite3_bind_blob64(s_, i, n ? p : "", n, SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bindText16(int i, std::u16string_view s) {
  if (s_) sqlite3_bind_text16(s_, i, s.data(), int(s.size() * 2), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bindText(int i, std::string_view s) {
  if (s_) sqlite3_bind_text(s_, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::bindNull(int i) {
  if (s_) sqlite3_bind_null(s_, i);
  return *this;
}

int Stmt::step() {
  if (!s_) return status_ ? status_ : kDibError;
  if (db_.whole_) db_.whole_->beforeStep(s_);
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return 1;
  if (rc == SQLITE_DONE) return 0;
  return FromSqlite(rc);
}

int UpdateElseInsert(Db& db, Stmt& update, Stmt& insert) {
  if (int st = update.exec()) return st;
  return db.changes() ? kOk : insert.exec();
}

int Stmt::exec() {
  int rc;
  while ((rc = step()) == 1) {
  }
  return rc;
}

std::u16string Stmt::text16(int col) const {
  const void* p = sqlite3_column_text16(s_, col);
  int n = sqlite3_column_bytes16(s_, col);
  if (!p) return {};
  return std::u16string(static_cast<const char16_t*>(p), size_t(n) / 2);
}

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), size_t(n));
}

std::vector<uint8_t> Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  if (!p || n <= 0) return {};
  auto b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

int CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EEXIST ? kOk : kDibIoFailure;
  // The mode given to open is narrowed by the umask, never widened: 0600 or less.
  int rc = ::fchmod(fd, 0600);
  ::close(fd);
  return rc == 0 ? kOk : kDibIoFailure;
}

int Db::open(const std::string& path, bool create, bool readOnly) {
  close();
  if (create && !readOnly) {
    if (int st = CreatePrivateFile(path)) return st;
  }
  int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (create && !readOnly) flags |= SQLITE_OPEN_CREATE;
  flags |= SQLITE_OPEN_NOMUTEX;  // one thread at a time: the store's contract
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    int st = FromSqlite(rc);
    close();
    return st;
  }
  sqlite3_extended_result_codes(db_, 1);
  // SQLite may roll a transaction back by itself (a full disk, an I/O error).
  sqlite3_rollback_hook(
      db_, [](void* self) { static_cast<Db*>(self)->forgetKept(); }, this);
  rc = sqlite3_create_function(db_, "row_crc", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               RowCrc, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    close();
    return FromSqlite(rc);
  }
  static std::atomic<uint64_t> opened{0};  // every store of the process
  generation_ = ++opened;
  return kOk;
}

void Db::close() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  recent_.fill({nullptr, nullptr});
  for (sqlite3_stmt* st : walks_) sqlite3_finalize(st);
  walks_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  reading_ = false;
  forgetKept();
  nicknames_.clear();
}

int Db::execScript(const char* sql) {
  if (!db_) return kDatabaseClosed;
  // Scripts begin, end and roll back transactions and savepoints.
  forgetKept();
  return FromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

bool Db::knownNickname(int32_t nickname, int64_t* id) {
  if (!db_ || sqlite3_get_autocommit(db_) || keptAt_ != boundaries_ ||
      keptChanges_ != sqlite3_total_changes64(db_))
    return false;
  auto it = nicknames_.find(nickname);
  if (it == nicknames_.end()) return false;
  *id = it->second;
  return true;
}

void Db::keepNickname(int32_t nickname, int64_t id) {
  if (!db_ || sqlite3_get_autocommit(db_)) return;
  const int64_t changes = sqlite3_total_changes64(db_);
  if (keptAt_ != boundaries_ || keptChanges_ != changes) {
    nicknames_.clear();
    keptAt_ = boundaries_;
    keptChanges_ = changes;
  }
  nicknames_[nickname] = id;
}

sqlite3_stmt* Db::prepared(const char* sql, int* status) {
  *status = kOk;
  if (!db_) {
    *status = kDatabaseClosed;
    return nullptr;
  }
  auto& recent = recent_[(reinterpret_cast<uintptr_t>(sql) >> 3) % recent_.size()];
  if (recent.first == sql) return recent.second;
  // The cache's slot first: a statement made and then not recorded would
  // never be finalized, and would keep the connection from closing.
  auto [it, added] = cache_.try_emplace(sql, nullptr);
  if (added) {
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &it->second, nullptr);
    if (rc != SQLITE_OK) {
      cache_.erase(it);
      *status = FromSqlite(rc);
      return nullptr;
    }
  }
  recent = {sql, it->second};
  return it->second;
}

sqlite3_stmt* Db::openWalk(const char* sql, int* status) {
  *status = kOk;
  if (!db_) {
    *status = kDatabaseClosed;
    return nullptr;
  }
  // Room first: a statement made and then not recorded would never be
  // finalized, and would keep the connection from closing.
  walks_.reserve(walks_.size() + 1);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    *status = FromSqlite(rc);
    return nullptr;
  }
  walks_.push_back(st);
  return st;
}

void Db::closeWalk(sqlite3_stmt* st) {
  auto it = std::find(walks_.begin(), walks_.end(), st);
  if (it == walks_.end()) return;
  walks_.erase(it);
  sqlite3_finalize(st);
}

void Db::resetWalks() {
  for (sqlite3_stmt* st : walks_) sqlite3_reset(st);
}

int Db::beginRead() {
  if (reading_) return kTransactionActive;
  int st = execScript("BEGIN DEFERRED");
  reading_ = st == kOk;
  return st;
}

int Db::endRead() {
  if (!reading_) return kNoTransaction;
  // Walks still stepping would keep the file's read lock past the end.
  resetWalks();
  int st = execScript("COMMIT");
  if (st != kOk) execScript("ROLLBACK");
  reading_ = db_ && sqlite3_get_autocommit(db_) == 0;
  return st;
}

// Savepoint statements are prepared once per connection: every write of the
// store opens and releases one.
static int Run(Db& db, const char* sql) {
  db.forgetKept();
  return Stmt(db, sql).exec();
}

ReadBatch::ReadBatch(Db& db) : db_(db) {
  sqlite3* raw = db_.raw();
  if (!raw || !sqlite3_get_autocommit(raw)) return;
  for (sqlite3_stmt* s = sqlite3_next_stmt(raw, nullptr); s; s = sqlite3_next_stmt(raw, s))
    if (sqlite3_stmt_busy(s)) return;
  open_ = Run(db_, "BEGIN DEFERRED") == kOk;
}

ReadBatch::~ReadBatch() {
  if (open_ && !sqlite3_get_autocommit(db_.raw()) && Run(db_, "COMMIT") != kOk)
    Run(db_, "ROLLBACK");
}

WriteScope::WriteScope(Db& db) : db_(db) {
  if (db_.whole()) {
    nested_ = true;
    status_ = kOk;
    return;
  }
  if (db_.reading()) {
    // Reads may be stale from here on: the store's snapshot number changes
    // with this (Store::snapshot), so handles and walks read again.
    int st = db_.endRead();
    if (db_.reading()) {
      status_ = st != kOk ? st : kTransactionActive;
      return;
    }
  }
  status_ = Run(db_, "SAVEPOINT tswrite");
  open_ = status_ == kOk;
}

WriteScope::~WriteScope() {
  if (open_) {
    Run(db_, "ROLLBACK TO tswrite");
    Run(db_, "RELEASE tswrite");
  }
}

int WriteScope::commit() {
  if (nested_) return kOk;
  if (!open_) return status_ ? status_ : kDibError;
  open_ = false;
  int st = Run(db_, "RELEASE tswrite");
  if (st != kOk) {
    Run(db_, "ROLLBACK TO tswrite");
    Run(db_, "RELEASE tswrite");
  } else {
    db_.noteCommit();
  }
  return st;
}

namespace {

// Per table of the change log: the statement that sums the listed rows
// again (tables without a checksum: none).
const std::string& SumStatement(const TableInfo& t) {
  static const auto kSql = [] {
    std::vector<std::string> out(std::size(kTables));
    for (size_t i = 0; i < std::size(kTables); ++i)
      for (const ChecksumTable& c : kChecksumTables)
        if (std::string_view(c.table) == kTables[i].name)
          out[i] = std::string("UPDATE ") + c.table + " SET crc=row_crc(" + c.columns +
                   ") WHERE id IN (SELECT value FROM json_each(?1))";
    return out;
  }();
  return kSql[size_t(&t - kTables)];
}

// Change log rows per write.
constexpr size_t kLogBatch = 256;

const char* LogInsert(size_t n) {
  static const auto kSql = [] {
    std::vector<std::string> out(kLogBatch + 1);
    for (size_t n = 1; n <= kLogBatch; ++n) {
      std::string s = "INSERT OR REPLACE INTO changelog(tbl,key) VALUES";
      for (size_t i = 0; i < n; ++i) s += i ? ",(?,?)" : "(?,?)";
      out[n] = std::move(s);
    }
    return out;
  }();
  return kSql[n].c_str();
}

}  // namespace

void Db::summed(int tableIndex, int64_t row) {
  if (!whole_) return;
  // The hook noted the row as it was written: it is among the last changes.
  auto& changed = whole_->changed_;
  for (auto it = changed.rbegin(); it != changed.rend(); ++it)
    if (it->table == tableIndex && it->row == row) {
      it->summed = true;
      return;
    }
}

WholeScope::WholeScope(Db& db) : db_(db), scope_(db) {
  if (scope_.status() != kOk) return;
  db_.whole_ = this;
  start_ = sqlite3_total_changes64(db_.raw());
}

void WholeScope::beforeStep(sqlite3_stmt* next) {
  if (noting_ || sqlite3_stmt_readonly(next) ||
      sqlite3_total_changes64(db_.raw()) - start_ < kRowsBeforeNoting)
    return;
  // A write still running has the triggers compiled into its program: it
  // would go on firing them unnoted.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_.raw(), nullptr); s;
       s = sqlite3_next_stmt(db_.raw(), s))
    if (sqlite3_stmt_busy(s) && !sqlite3_stmt_readonly(s)) return;
  startNoting();
}

void WholeScope::startNoting() {
  // The rows changed so far were summed and logged by the triggers; a row
  // changed again from here on is noted, and logged again after them.
  sqlite3_db_config(db_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &triggers_);
  if (sqlite3_db_config(db_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) == SQLITE_OK) {
    sqlite3_update_hook(db_.raw(), &WholeScope::Noted, this);
    noting_ = true;
  }
}

void WholeScope::Noted(void* self, int, const char* db, const char* table, sqlite3_int64 row) {
  if (std::string_view(db) != "main") return;
  for (const TableInfo& t : kTables)
    if (std::string_view(t.name) == table) {
      static_cast<WholeScope*>(self)->changed_.push_back(Change{t.index, row, false});
      return;
    }
}

void WholeScope::stopNoting() {
  if (!noting_) return;
  noting_ = false;
  sqlite3_update_hook(db_.raw(), nullptr, nullptr);
  sqlite3_db_config(db_.raw(), SQLITE_DBCONFIG_ENABLE_TRIGGER, triggers_, nullptr);
}

int WholeScope::writeSumsAndLog() {
  // The last change of each row decides its sum and its place in the log.
  std::vector<Change> last;
  {
    std::vector<std::unordered_set<int64_t>> rows(std::size(kTables));
    for (auto it = changed_.rbegin(); it != changed_.rend(); ++it)
      if (rows[size_t(TableByIndex(it->table) - kTables)].insert(it->row).second)
        last.push_back(*it);
    std::reverse(last.begin(), last.end());
  }
  changed_.clear();
  for (const TableInfo& t : kTables) {
    const std::string& sql = SumStatement(t);
    if (sql.empty()) continue;
    std::string ids;
    for (const Change& c : last)
      if (c.table == t.index && !c.summed)
        ids += (ids.empty() ? "[" : ",") + std::to_string(c.row);
    if (ids.empty()) continue;
    ids += "]";
    Stmt s(db_, sql.c_str());
    if (int st = s.bindText(1, ids).exec()) return st;
  }
  // In the order of the last changes: seq rises as the triggers' would have.
  for (size_t at = 0; at < last.size();) {
    size_t n = std::min(kLogBatch, last.size() - at);
    Stmt s(db_, LogInsert(n));
    for (size_t i = 0; i < n; ++i)
      s.bind(int(2 * i + 1), last[at + i].table).bind(int(2 * i + 2), last[at + i].row);
    if (int st = s.exec()) return st;
    at += n;
  }
  return kOk;
}

WholeScope::~WholeScope() {
  stopNoting();
  db_.whole_ = nullptr;
}

int WholeScope::commit() {
  int st = kOk;
  if (noting_) {
    sqlite3_update_hook(db_.raw(), nullptr, nullptr);
    st = writeSumsAndLog();
    stopNoting();
  }
  db_.whole_ = nullptr;
  if (st) return st;  // the savepoint rolls back with the scope
  return scope_.commit();
}

}  // namespace treestore::detail

namespace treestore {

void SetCrashPoint(const std::string& point) {
  std::lock_guard<std::mutex> g(detail::g_crashMu);
  detail::g_crashPoint = point;
  detail::g_crashArmed = !point.empty();
}

void ReachCrashPoint(const char* point) { detail::CrashPoint(point); }

bool CrashPointArmed() { return detail::g_crashArmed.load(std::memory_order_relaxed); }

}  // namespace treestore
