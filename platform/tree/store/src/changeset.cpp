/*
 * Carries committed row changes from one store to another as a checksummed byte stream. The writer
 * walks a range of the change log, reads each named row as it stands now and emits an upsert or a
 * delete; the reader parses the same layout and replays it through prepared statements chosen by
 * table index. Both sides hash the bytes as they go, and the SHA-256 digest at the end is compared
 * only after the rows have been written. Applying therefore runs inside a savepoint, which is
 * rolled back when anything fails.
 */
#include <algorithm>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "db.h"
#include "tables.h"
#include "upgrade.h"
#include "treestore/backup.h"
#include "treestore/status.h"

namespace treestore {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'S', 'C', 'S'};
constexpr uint32_t kVersion = 1;
// Operation bytes. The end mark sits where a record's operation would, so the reader needs no
// record count in advance.
constexpr uint8_t kOpUpsert = 1, kOpDelete = 2, kOpEnd = 0xFF;
// Type tags, one before each column value. Integers and reals take 8 bytes after the tag, text and
// blobs a 4-byte length and their bytes, and null nothing.
constexpr uint8_t kNull = 0, kInt = 1, kReal = 2, kText = 3, kBlob = 4;
constexpr size_t kFlushSize = 256 * 1024;
// Largest text or blob the reader accepts, 2^30 bytes, which still fits the int lengths that
// SQLite's bind calls take.
constexpr uint32_t kMaxField = 1u << 30;

// Running digest that owns its OpenSSL context. A failure sticks in ok_: later updates do nothing
// and final() returns false, so callers need not check each update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void update(const void* p, size_t n) {
    if (ok_ && n) ok_ = EVP_DigestUpdate(ctx_, p, n) == 1;
  }
  bool final(uint8_t out[32]) {
    unsigned len = 0;
    return ok_ && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == 32;
  }
  bool ok() const { return ok_; }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_;
};

// Appends the low `bytes` bytes of v, least significant first: 0x0102 in 2 bytes becomes 02 01.
// In::u reads the same order back.
void PutU(std::string* b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(char(uint8_t(v >> (8 * i))));
}

// Buffers the output, hashes it and hands it on in large pieces.
class Out {
 public:
  explicit Out(const WriteFn& w) : w_(w) {}
  std::string buf;
  Sha256 hash;
  // Below kFlushSize nothing happens unless forced. Bytes are hashed here, just before they are
  // handed on, so whatever must stay out of the digest may not pass through this method. The
  // buffer is emptied even when the callback fails.
  int flush(bool force) {
    if (buf.empty() || (!force && buf.size() < kFlushSize)) return kOk;
    hash.update(buf.data(), buf.size());
    int st = w_(buf.data(), buf.size());
    buf.clear();
    return st;
  }

 private:
  const WriteFn& w_;
};

std::string SelectSql(const detail::TableInfo& t) {
  return std::string("SELECT ") + t.columns + " FROM " + t.name + " WHERE id=?1";
}

// Parameter n binds the n-th name in t.columns, so columnCount must match that list; three columns
// give VALUES(?,?,?). OR REPLACE lets a row that already exists be written again, and also removes
// other rows that collide with it on a unique index.
std::string UpsertSql(const detail::TableInfo& t) {
  std::string q;
  for (int i = 0; i < t.columnCount; ++i) q += i ? ",?" : "?";
  return std::string("INSERT OR REPLACE INTO ") + t.name + "(" + t.columns + ") VALUES(" + q + ")";
}

std::string DeleteSql(const detail::TableInfo& t) {
  return std::string("DELETE FROM ") + t.name + " WHERE id=?1";
}

// Reads exactly n bytes (hashing them); kChecksumFailure when input ends early.
class In {
 public:
  explicit In(const ReadFn& r) : r_(r) {}
  Sha256 hash;
  bool hashing = true;
  int get(void* p, size_t n) {
    uint8_t* out = static_cast<uint8_t*>(p);
    while (n) {
      if (pos_ == len_) {
        size_t got = 0;
        if (int st = r_(buf_, sizeof buf_, &got)) return st;
        // No bytes means the stream ended inside a field. A count above the buffer size is refused
        // too, since len_ would then lead the copy past buf_.
        if (got == 0 || got > sizeof buf_) return kChecksumFailure;
        pos_ = 0;
        len_ = got;
      }
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, k);
      // Hashes bytes as they are consumed, not as they are read: the buffer may already hold the
      // stored digest, which must stay out of the hash.
      if (hashing) hash.update(buf_ + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return kOk;
  }
  // Reads a little-endian number of at most 8 bytes, the size of the local buffer.
  int u(uint64_t* v, int bytes) {
    uint8_t b[8];
    if (int st = get(b, size_t(bytes))) return st;
    *v = 0;
    for (int i = 0; i < bytes; ++i) *v |= uint64_t(b[i]) << (8 * i);
    return kOk;
  }

 private:
  const ReadFn& r_;
  uint8_t buf_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

// The highest sequence number in the change log, or 0 when the log is empty. A later
// WriteChangeset can take it as `since`.
int ChangeMark(Store& store, int64_t* mark) {
  detail::Stmt s(store.db(), "SELECT coalesce(max(seq),0) FROM changelog");
  int rc = s.step();
  if (rc < 0) return rc;
  *mark = s.i64(0);
  return kOk;
}

// Writes the changes with since < seq <= mark and returns the mark in *until, which is set only on
// success. Passing it as the next `since` continues without gap or overlap: after 10 to 25, the
// next run starts at 26. With no changes the output is 65 bytes: a 24-byte header, the end mark,
// an 8-byte count and the 32-byte digest.
int WriteChangeset(Store& store, int64_t since, int64_t* until, const WriteFn& write) {
  if (!store.isOpen()) return kDatabaseClosed;
  if (since < 0 || !write) return kInvalidParameter;
  // Inside an open transaction the reads would see uncommitted rows, and the changeset could carry
  // changes that are later rolled back.
  if (store.inTransaction() || store.savepointDepth() > 0) return kTransactionActive;
  // One read transaction (a savepoint) for a consistent view of the log and rows.
  if (int st = store.db().execScript("SAVEPOINT tschangeset")) return st;
  // Releases the savepoint on every return path. The statements are finalized before those
  // returns.
  struct End {
    Store& s;
    ~End() { s.db().execScript("RELEASE tschangeset"); }
  } end{store};

  // Read inside the savepoint, so the mark belongs to the same view as the rows that follow.
  int64_t mark = 0;
  if (int st = ChangeMark(store, &mark)) return st;
  Out out(write);
  if (!out.hash.ok()) return kNoMemory;
  out.buf.append(reinterpret_cast<const char*>(kMagic), 4);
  PutU(&out.buf, kVersion, 4);
  PutU(&out.buf, uint64_t(since), 8);
  PutU(&out.buf, uint64_t(mark), 8);

  sqlite3* db = store.db().raw();
  sqlite3_stmt* log = nullptr;
  int rc = sqlite3_prepare_v2(
      db, "SELECT tbl,key FROM changelog WHERE seq>?1 AND seq<=?2 ORDER BY seq", -1, &log, nullptr);
  if (rc != SQLITE_OK) return detail::FromSqlite(rc);
  sqlite3_bind_int64(log, 1, since);
  sqlite3_bind_int64(log, 2, mark);
  std::vector<sqlite3_stmt*> selects(std::size(detail::kTables), nullptr);
  uint64_t records = 0;
  int st = kOk;
  while (st == kOk && (rc = sqlite3_step(log)) == SQLITE_ROW) {
    int tbl = sqlite3_column_int(log, 0);
    int64_t key = sqlite3_column_int64(log, 1);
    const detail::TableInfo* t = detail::TableByIndex(tbl);
    if (!t) {
      st = kInconsistent;
      break;
    }
    // One SELECT per table, prepared on first use and kept by the table's position in kTables. The
    // reference stores the new statement in the vector, where the cleanup after the loop finds it.
    sqlite3_stmt*& sel = selects[size_t(t - detail::kTables)];
    if (!sel) {
      rc = sqlite3_prepare_v2(db, SelectSql(*t).c_str(), -1, &sel, nullptr);
      if (rc != SQLITE_OK) {
        st = detail::FromSqlite(rc);
        break;
      }
    }
    sqlite3_reset(sel);
    sqlite3_bind_int64(sel, 1, key);
    rc = sqlite3_step(sel);
    // The log gives only table and key; the content is the row's present state. A row that was
    // changed and later deleted is no longer found, so it goes out as a delete.
    if (rc == SQLITE_ROW) {
      out.buf.push_back(char(kOpUpsert));
      out.buf.push_back(char(tbl));
      PutU(&out.buf, uint64_t(key), 8);
      int n = sqlite3_column_count(sel);
      PutU(&out.buf, uint64_t(n), 2);
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(sel, c)) {
          case SQLITE_INTEGER:
            out.buf.push_back(char(kInt));
            PutU(&out.buf, uint64_t(sqlite3_column_int64(sel, c)), 8);
            break;
          case SQLITE_FLOAT: {
            double d = sqlite3_column_double(sel, c);
            uint64_t bits;
            // Copies the bit pattern, so a real arrives exactly as it was stored.
            std::memcpy(&bits, &d, 8);
            out.buf.push_back(char(kReal));
            PutU(&out.buf, bits, 8);
            break;
          }
          case SQLITE_TEXT: {
            const unsigned char* p = sqlite3_column_text(sel, c);
            // Asked for after sqlite3_column_text, so the length is that of the UTF-8 form just
            // returned.
            int len = sqlite3_column_bytes(sel, c);
            out.buf.push_back(char(kText));
            PutU(&out.buf, uint64_t(len), 4);
            out.buf.append(reinterpret_cast<const char*>(p), size_t(len));
            break;
          }
          case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(sel, c);
            int len = sqlite3_column_bytes(sel, c);
            out.buf.push_back(char(kBlob));
            PutU(&out.buf, uint64_t(len), 4);
            // SQLite returns a null pointer for an empty blob, so nothing is appended after the
            // zero length.
            if (len) out.buf.append(static_cast<const char*>(p), size_t(len));
            break;
          }
          default:
            out.buf.push_back(char(kNull));
        }
      }
    } else if (rc == SQLITE_DONE) {
      out.buf.push_back(char(kOpDelete));
      out.buf.push_back(char(tbl));
      PutU(&out.buf, uint64_t(key), 8);
    } else {
      st = detail::FromSqlite(rc);
      break;
    }
    sqlite3_reset(sel);
    ++records;
    st = out.flush(false);
  }
  // With st still kOk, the loop ended on stepping the log, and rc is that step's result; anything
  // but SQLITE_DONE is a read error.
  if (st == kOk && rc != SQLITE_DONE && rc != SQLITE_ROW) st = detail::FromSqlite(rc);
  for (sqlite3_stmt* s : selects) sqlite3_finalize(s);
  sqlite3_finalize(log);
  if (st) return st;
  if ((st = out.flush(true))) return st;
  // Trailer: end mark and record count are hashed too, then the digest.
  out.buf.push_back(char(kOpEnd));
  PutU(&out.buf, records, 8);
  out.hash.update(out.buf.data(), out.buf.size());
  uint8_t digest[32];
  if (!out.hash.final(digest)) return kNoMemory;
  out.buf.append(reinterpret_cast<const char*>(digest), 32);
  // Goes straight to the callback, because flush() would hash the trailer a second time and the
  // digest with it.
  if ((st = write(out.buf.data(), out.buf.size()))) return st;
  *until = mark;
  return kOk;
}

// Replays a changeset and sets *until to its end mark, only on success. Damage shows as
// kChecksumFailure, a different layout version as kDatabaseFormat. The savepoint may nest in a
// caller's transaction, which then decides whether the rows are committed.
int ApplyChangeset(Store& store, const ReadFn& read, int64_t* until) {
  if (!store.isOpen()) return kDatabaseClosed;
  if (store.readOnly()) return kDibIoFailure;
  if (!read) return kInvalidParameter;
  In in(read);
  if (!in.hash.ok()) return kNoMemory;
  uint8_t magic[4];
  uint64_t version, from, to;
  if (int st = in.get(magic, 4)) return st;
  if (std::memcmp(magic, kMagic, 4) != 0) return kChecksumFailure;
  if (int st = in.u(&version, 4)) return st;
  if (version != kVersion) return kDatabaseFormat;
  if (int st = in.u(&from, 8)) return st;
  if (int st = in.u(&to, 8)) return st;

  detail::Db& db = store.db();
  if (int st = db.execScript("SAVEPOINT tsapply")) return st;
  // One more pair of statements for the replica rows of older streams.
  std::vector<sqlite3_stmt*> stmts(2 * (std::size(detail::kTables) + 1), nullptr);
  // The single way out once the savepoint is open. Statements are finalized first; a failed
  // release is treated like any other error. ROLLBACK TO undoes the rows but leaves the savepoint
  // open, hence the RELEASE after it.
  auto finish = [&](int st) {
    for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
    if (st == kOk) st = db.execScript("RELEASE tsapply");
    if (st != kOk) {
      db.execScript("ROLLBACK TO tsapply");
      db.execScript("RELEASE tsapply");
    }
    return st;
  };
  uint64_t records = 0;
  bool legacyReady = false;
  std::string text;
  // A write that fails is remembered and the rest only parsed: when the
  // checksum then fails too, the cause was damage and is reported as such.
  int applyError = kOk;
  for (;;) {
    uint64_t op;
    if (int st = in.u(&op, 1)) return finish(st);
    if (op == kOpEnd) break;
    uint64_t tbl, key;
    if (int st = in.u(&tbl, 1)) return finish(st);
    if (int st = in.u(&key, 8)) return finish(st);
    const detail::TableInfo* t = detail::TableByIndex(int(tbl));
    const bool legacy = !t && tbl == uint64_t(detail::kLegacyReplicaTable.index);
    if (legacy) {
      t = &detail::kLegacyReplicaTable;
      // Prepared once, when the first such record turns up, so streams without them skip both this
      // step and the conversion at the end.
      if (!legacyReady) {
        if (int st = detail::PrepareLegacyReplicas(store)) return finish(st);
        legacyReady = true;
      }
    }
    if (!t || (op != kOpUpsert && op != kOpDelete)) return finish(kChecksumFailure);
    // Two slots per table, upsert then delete: the table at position 3 uses 6 and 7. The older
    // replica table takes the last pair, after all of kTables.
    size_t slot = (legacy ? std::size(detail::kTables) : size_t(t - detail::kTables)) * 2 +
                  (op == kOpDelete ? 1 : 0);
    sqlite3_stmt*& s = stmts[slot];
    if (!s) {
      // The SQL comes from the table list, chosen by a checked index: nothing
      // read from the changeset reaches the SQL text.
      std::string sql = op == kOpDelete ? DeleteSql(*t) : UpsertSql(*t);
      if (legacy && op == kOpDelete)
        sql = "INSERT OR REPLACE INTO temp.legacy_replica_gone(id) VALUES(?1)";
      int rc = sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &s, nullptr);
      if (rc != SQLITE_OK) return finish(detail::FromSqlite(rc));
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (op == kOpDelete) {
      sqlite3_bind_int64(s, 1, int64_t(key));
    } else {
      uint64_t n;
      if (int st = in.u(&n, 2)) return finish(st);
      // A record must fill exactly the columns of the statement, or some would stay null or have
      // no parameter to bind to.
      if (n != uint64_t(t->columnCount)) return finish(kChecksumFailure);
      for (int c = 1; c <= int(n); ++c) {
        uint64_t type, v;
        if (int st = in.u(&type, 1)) return finish(st);
        if (c == 1 && type != kInt) return finish(kChecksumFailure);
        switch (type) {
          case kNull:
            sqlite3_bind_null(s, c);
            break;
          case kInt:
            if (int st = in.u(&v, 8)) return finish(st);
            // A differing ID would write another row than the one the record names.
            if (c == 1 && v != key) return finish(kChecksumFailure);  // "id" is the row key
            sqlite3_bind_int64(s, c, int64_t(v));
            break;
          case kReal: {
            if (int st = in.u(&v, 8)) return finish(st);
            double d;
            std::memcpy(&d, &v, 8);
            sqlite3_bind_double(s, c, d);
            break;
          }
          case kText:
          case kBlob: {
            if (int st = in.u(&v, 4)) return finish(st);
            if (v > kMaxField) return finish(kChecksumFailure);
            // Grow with what really arrives: a damaged length must not make us
            // hold a huge buffer before the stream runs out.
            text.clear();
            for (uint64_t left = v; left > 0;) {
              const size_t piece = size_t(std::min<uint64_t>(left, 1u << 20));
              const size_t had = text.size();
              text.resize(had + piece);
              if (int st = in.get(text.data() + had, piece)) return finish(st);
              left -= piece;
            }
            // SQLITE_TRANSIENT makes SQLite copy the bytes, since `text` is reused for the next
            // column. The empty blob gets a non-null pointer, because a null one would bind NULL.
            if (type == kText)
              sqlite3_bind_text(s, c, text.data(), int(v), SQLITE_TRANSIENT);
            else
              sqlite3_bind_blob(s, c, v ? text.data() : "", int(v), SQLITE_TRANSIENT);
            break;
          }
          default:
            return finish(kChecksumFailure);
        }
      }
    }
    if (applyError == kOk) {
      int rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) applyError = detail::FromSqlite(rc);
    }
    sqlite3_reset(s);
    // Counts parsed records, also those not written after an earlier error, so that the total can
    // be compared with the trailer's.
    ++records;
  }
  uint64_t count;
  if (int st = in.u(&count, 8)) return finish(st);
  uint8_t expect[32], got[32];
  // `expect` is computed from the bytes received up to and including the count; `got` is the
  // digest stored in the stream.
  if (!in.hash.final(expect)) return finish(kNoMemory);
  in.hashing = false;
  if (int st = in.get(got, 32)) return finish(st);
  if (count != records || std::memcmp(expect, got, 32) != 0) return finish(kChecksumFailure);
  // Runs only once the checksum has matched and all writes succeeded, and still inside the
  // savepoint, so a failed conversion undoes the whole changeset.
  if (applyError == kOk && legacyReady) applyError = detail::ConvertLegacyReplicas(store);
  int st = finish(applyError);
  if (st == kOk) *until = int64_t(to);
  return st;
}

}  // namespace treestore
