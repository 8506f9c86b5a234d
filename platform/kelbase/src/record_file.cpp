/*
 * Keeps records in one SQLite table and decides whether a file on disk may serve as a store. Open
 * and Create each end by handing a live connection to a RecordFile, whose destructor closes it;
 * Add, List and Modify then work on that connection under the object's mutex. SQLite's result
 * codes stay in here, and callers get a FileStatus instead. Create judges an existing file through
 * a separate read-only connection before it renames anything.
 */
#include "record_file.h"

#include <sys/stat.h>

#include <cstdio>

namespace kelbase {
namespace {

// Marks a file as one of our stores, so another SQLite file is not taken
// for one.
constexpr int kApplicationId = 0x4B4C4253;  // "KLBS"
// How long SQLite keeps trying for a lock that another connection holds before the call fails:
// five seconds.
constexpr int kBusyTimeoutMs = 5000;

// Any failure of stat counts as "not there", so a path below a directory that cannot be searched
// answers false too.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs the statements in order and stops at the first that fails. A BEGIN that went through then
// leaves its transaction open, to be ended by a ROLLBACK or by closing the connection.
bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The first column of the first row of a query as text; false on any error.
bool QueryText(sqlite3* db, const char* sql, std::string* out) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  // A query without a row counts as a failure, just like an error.
  bool ok = sqlite3_step(st) == SQLITE_ROW;
  if (ok) {
    // The text belongs to the statement, so it is copied out before the finalize below frees it.
    const unsigned char* t = sqlite3_column_text(st, 0);
    *out = t == nullptr ? std::string() : reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  return ok;
}

enum class Mode { kReadOnly, kReadWrite, kCreate };

// Only kCreate may bring a file into being; with the other two modes SQLite refuses a path where
// nothing is.
sqlite3* OpenHandle(const std::string& path, Mode mode) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (mode == Mode::kReadOnly) flags |= SQLITE_OPEN_READONLY;
  if (mode != Mode::kReadOnly) flags |= SQLITE_OPEN_READWRITE;
  if (mode == Mode::kCreate) flags |= SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed; closing
    // a null one does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Whether an opened file is a sound store of ours: readable as a database,
// passes SQLite's own check, carries our mark and our table.
bool IsSoundStore(sqlite3* db) {
  std::string v;
  // Opening does not read the file yet, so text or other non-database content is found out here. A
  // good file answers the single row "ok"; otherwise the row describes the first problem.
  if (!QueryText(db, "PRAGMA quick_check", &v) || v != "ok") return false;
  // The mark comes back as decimal text, here "1263288915"; a database that never set one answers
  // "0".
  if (!QueryText(db, "PRAGMA application_id", &v) || v != std::to_string(kApplicationId)) {
    return false;
  }
  sqlite3_stmt* st = nullptr;
  // Preparing is enough: it fails when the table or one of the columns is missing, and no row has
  // to be read.
  bool ok = sqlite3_prepare_v2(db, "SELECT id, name, xml FROM records LIMIT 0", -1, &st,
                               nullptr) == SQLITE_OK;
  sqlite3_finalize(st);
  return ok;
}

// Looks without touching: a read-only check never plays a journal into the
// file, so a file that is moved aside stays exactly as it was found.
bool IsSoundFile(const std::string& path) {
  sqlite3* db = OpenHandle(path, Mode::kReadOnly);
  if (db == nullptr) return false;
  bool sound = IsSoundStore(db);
  sqlite3_close(db);
  return sound;
}

}  // namespace

FileStatus RecordFile::Open(const std::string& path, std::unique_ptr<RecordFile>* out) {
  if (!FileExists(path)) return FileStatus::kMissing;
  sqlite3* db = OpenHandle(path, Mode::kReadWrite);
  if (db == nullptr) return FileStatus::kDamaged;
  // The check comes first, so the settings are not applied to a foreign database. The synchronous
  // setting belongs to the connection and is not kept in the file, hence it is set at every
  // opening.
  if (!IsSoundStore(db) || !Exec(db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL")) {
    sqlite3_close(db);
    return FileStatus::kDamaged;
  }
  out->reset(new RecordFile(path, db));
  return FileStatus::kOk;
}

FileStatus RecordFile::Create(const std::string& path, std::unique_ptr<RecordFile>* out) {
  // SQLite looks for a rollback journal under exactly this name beside the database.
  const std::string journal = path + "-journal";
  if (FileExists(path)) {
    if (IsSoundFile(path)) return FileStatus::kExists;
    // Keep the damaged file for inspection rather than lose it; its journal
    // goes with it, or SQLite would play it into the new store.
    if (std::rename(path.c_str(), (path + ".damaged").c_str()) != 0) return FileStatus::kIo;
    if (FileExists(journal) &&
        std::rename(journal.c_str(), (path + ".damaged-journal").c_str()) != 0) {
      return FileStatus::kIo;
    }
  } else if (FileExists(journal) && std::remove(journal.c_str()) != 0) {
    return FileStatus::kIo;  // a journal without its store belongs to no one
  }
  sqlite3* db = OpenHandle(path, Mode::kCreate);
  if (db == nullptr) return FileStatus::kIo;
  // The journal and synchronous settings stand before BEGIN because SQLite does not change them
  // inside a transaction. Table, index and mark are committed together, so a file never carries
  // the mark without the table. AUTOINCREMENT keeps the id of a deleted row from being given out
  // again.
  const std::string schema =
      "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
      "BEGIN;"
      "CREATE TABLE records(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,"
      " xml TEXT NOT NULL);"
      "CREATE INDEX records_by_name ON records(name);"
      "PRAGMA application_id=" + std::to_string(kApplicationId) + ";"
      "COMMIT;";
  if (!Exec(db, schema.c_str())) {
    // Closing comes before removing, and it also drops a transaction that the failed statement
    // left open.
    sqlite3_close(db);
    std::remove(path.c_str());
    return FileStatus::kIo;
  }
  out->reset(new RecordFile(path, db));
  return FileStatus::kOk;
}

RecordFile::~RecordFile() { sqlite3_close(db_); }

// The name is stored beside the text so that List can pick records through the index without
// parsing any XML.
FileStatus RecordFile::Add(const std::string& name, const std::string& xml, int64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "INSERT INTO records(name, xml) VALUES(?, ?)", -1, &st, nullptr) !=
      SQLITE_OK) {
    return FileStatus::kIo;
  }
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, xml.data(), static_cast<int>(xml.size()), SQLITE_TRANSIENT);
  bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  if (!ok) return FileStatus::kIo;
  // Still under the lock: the value belongs to the connection, and another Add would change it.
  if (id != nullptr) *id = sqlite3_last_insert_rowid(db_);
  return FileStatus::kOk;
}

// Appends to `out` without clearing it, and rows read before a failure stay there. Ids only grow,
// so sorting by id gives the order of adding.
FileStatus RecordFile::List(const std::string& name, std::vector<Record>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  const char* sql = name.empty() ? "SELECT id, xml FROM records ORDER BY id"
                                 : "SELECT id, xml FROM records WHERE name = ? ORDER BY id";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return FileStatus::kIo;
  if (!name.empty()) {
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Record r;
    r.id = sqlite3_column_int64(st, 0);
    // The text is asked for before its byte count, so that the count is that of the converted
    // text.
    const unsigned char* t = sqlite3_column_text(st, 1);
    r.xml.assign(t == nullptr ? "" : reinterpret_cast<const char*>(t),
                 static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    out->push_back(std::move(r));
  }
  sqlite3_finalize(st);
  // The loop ends on any code but a row; only "done" means that the table was read to its end.
  return rc == SQLITE_DONE ? FileStatus::kOk : FileStatus::kIo;
}

// `change` runs with the mutex and the write transaction held. It must not call back into the same
// RecordFile, since the mutex is not recursive and the call would block forever.
FileStatus RecordFile::Modify(int64_t id, const std::function<bool(std::string&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  // IMMEDIATE takes the write lock before the read, so no other connection can alter the record
  // between reading and writing it.
  if (!Exec(db_, "BEGIN IMMEDIATE")) return FileStatus::kIo;
  FileStatus result = FileStatus::kIo;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT xml FROM records WHERE id = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_int64(st, 1, id);
    int rc = sqlite3_step(st);
    std::string xml;
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      xml.assign(t == nullptr ? "" : reinterpret_cast<const char*>(t),
                 static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (rc == SQLITE_DONE) {
      result = FileStatus::kNoRecord;
    } else if (rc == SQLITE_ROW) {
      if (!change(xml)) {
        result = FileStatus::kRefused;
      } else if (sqlite3_prepare_v2(db_, "UPDATE records SET xml = ? WHERE id = ?", -1, &st,
                                    nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, xml.data(), static_cast<int>(xml.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, id);
        if (sqlite3_step(st) == SQLITE_DONE) result = FileStatus::kOk;
        sqlite3_finalize(st);
      }
    }
  }
  // COMMIT itself can fail. Control then reaches the ROLLBACK, and the kOk that was noted is
  // turned into kIo.
  if (result == FileStatus::kOk && Exec(db_, "COMMIT")) return FileStatus::kOk;
  Exec(db_, "ROLLBACK");
  return result == FileStatus::kOk ? FileStatus::kIo : result;
}

}  // namespace kelbase
