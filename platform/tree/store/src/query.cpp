/*
 * Compiles a filter tree and a scope into one SQL condition, then steps through the matching
 * entries in id order. The constructor does the compiling and keeps any error, which later calls
 * return instead of running. Filter values never enter the SQL text: they collect in params_ and
 * are bound by number, with ?1 kept for the id to resume after. Each move runs the same one-row
 * statement again from the last id, so no cursor stays open between moves. Both statements are
 * prepared on first use and kept until the query is destroyed.
 */
#include "treestore/query.h"

#include "db.h"
#include "treestore/names.h"
#include "treestore/status.h"

namespace treestore {

namespace {
// Bounds the recursion in compile. The top filter has depth 0, so depth 64 still compiles and 65
// is refused.
constexpr int kMaxFilterDepth = 64;
// seek reads these by position, so keep the order in step with it. The alias e is what the
// compiled conditions refer to.
#define ALIASED_ENTRY_COLUMNS "e.id,e.partition,e.parent,e.class,e.flags,e.iflags,e.cts,e.mts,e.rdn,e.sib,e.subcount"
}  // namespace

Filter Filter::present(uint32_t attr) {
  Filter f(Op::kPresent);
  f.number_ = attr;
  return f;
}
Filter Filter::equal(uint32_t attr, std::vector<uint8_t> data) {
  Filter f(Op::kEqual);
  f.number_ = attr;
  f.data_ = std::move(data);
  return f;
}
Filter Filter::greaterOrEqual(uint32_t attr, std::vector<uint8_t> data) {
  // Borrows the fields that equal sets and changes only the operator.
  Filter f = equal(attr, std::move(data));
  f.op_ = Op::kGreaterOrEqual;
  return f;
}
Filter Filter::lessOrEqual(uint32_t attr, std::vector<uint8_t> data) {
  Filter f = equal(attr, std::move(data));
  f.op_ = Op::kLessOrEqual;
  return f;
}
Filter Filter::ofClass(uint32_t classId) {
  Filter f(Op::kClass);
  f.number_ = classId;
  return f;
}
// A mask of 0 matches every entry, here and in flagsNone, as no bit is tested.
Filter Filter::flagsAll(uint32_t mask) {
  Filter f(Op::kFlagsAll);
  f.number_ = mask;
  return f;
}
Filter Filter::flagsNone(uint32_t mask) {
  Filter f(Op::kFlagsNone);
  f.number_ = mask;
  return f;
}
// Keeps the text as given; compile folds it and picks the key column.
Filter Filter::rdn(std::u16string_view rdn) {
  Filter f(Op::kRdn);
  f.text_ = std::u16string(rdn);
  return f;
}
Filter Filter::both(Filter a, Filter b) {
  Filter f(Op::kAnd);
  f.kids_ = {std::move(a), std::move(b)};
  return f;
}
Filter Filter::either(Filter a, Filter b) {
  Filter f(Op::kOr);
  f.kids_ = {std::move(a), std::move(b)};
  return f;
}
// Negates the whole condition: not equal also matches entries that lack the attribute altogether.
Filter Filter::negate(Filter a) {
  Filter f(Op::kNot);
  f.kids_ = {std::move(a)};
  return f;
}

// The filter is compiled before the scope, so its parameters take the lower numbers. An equality
// filter uses ?2 and ?3, and the scope's base then becomes ?4.
Query::Query(Store& store, const Scope& scope, const Filter& filter)
    : store_(store), scope_(scope) {
  std::string cond;
  status_ = compile(filter, 0, &cond);
  if (status_) return;
  std::string scopeSql;
  Param base;
  base.number = scope.base;
  switch (scope.kind) {
    case Scope::Kind::kStore:
      scopeSql = "1";
      break;
    case Scope::Kind::kPartition:
      params_.push_back(base);
      scopeSql = "e.partition=?" + std::to_string(params_.size() + 1);
      break;
    // Direct children only, without the base itself.
    case Scope::Kind::kChildren:
      params_.push_back(base);
      scopeSql = "e.parent=?" + std::to_string(params_.size() + 1);
      break;
    // The recursion starts from the base id, so the base belongs to its own subtree.
    case Scope::Kind::kSubtree:
      params_.push_back(base);
      scopeSql = "e.id IN (WITH RECURSIVE sub(id) AS (SELECT ?" +
                 std::to_string(params_.size() + 1) +
                 " UNION ALL SELECT c.id FROM entry c JOIN sub ON c.parent=sub.id) "
                 "SELECT id FROM sub)";
      break;
  }
  where_ = "(" + scopeSql + ") AND (" + cond + ")";
  // The smallest matching id above ?1 is the next entry, which makes each move independent of the
  // one before.
  sql_ = "SELECT " ALIASED_ENTRY_COLUMNS " FROM entry e WHERE e.id>?1 AND " + where_ +
         " ORDER BY e.id LIMIT 1";
}

// Finalizing a null statement does nothing, so a query that never ran needs no special case.
Query::~Query() {
  sqlite3_finalize(stmt_);
  sqlite3_finalize(countStmt_);
}

// Writes the condition for one node and calls itself for the children. Every value goes through
// param, which stores it and returns its marker: the first one stored makes the size 1 and gets
// ?2, the number bindAll uses for it.
int Query::compile(const Filter& f, int depth, std::string* out) {
  if (depth > kMaxFilterDepth) return kInvalidParameter;
  auto param = [&](Param p) {
    params_.push_back(std::move(p));
    return "?" + std::to_string(params_.size() + 1);  // ?1 is the resume key
  };
  auto number = [&](int64_t n) {
    Param p;
    p.number = n;
    return param(std::move(p));
  };
  auto blob = [&](const std::vector<uint8_t>& d) {
    Param p;
    p.blob = true;
    p.data = d;
    return param(std::move(p));
  };
  switch (f.op_) {
    case Filter::Op::kTrue:
      *out = "1";
      return kOk;
    case Filter::Op::kPresent:
      *out = "EXISTS(SELECT 1 FROM value v WHERE v.entry=e.id AND v.attr=" + number(f.number_) + ")";
      return kOk;
    // One value that meets the comparison is enough, so an entry with several values can match
    // both a lower and an upper bound through different ones. SQLite orders blobs byte by byte, so
    // 256 stored low byte first (00 01) sorts below 1 (01 00).
    case Filter::Op::kEqual:
    case Filter::Op::kGreaterOrEqual:
    case Filter::Op::kLessOrEqual: {
      const char* cmp = f.op_ == Filter::Op::kEqual            ? "="
                        : f.op_ == Filter::Op::kGreaterOrEqual ? ">="
                                                               : "<=";
      std::string a = number(f.number_);
      *out = "EXISTS(SELECT 1 FROM value v WHERE v.entry=e.id AND v.attr=" + a + " AND v.data" +
             cmp + blob(f.data_) + ")";
      return kOk;
    }
    // Matches the entry's main class or one of its auxiliary classes. The marker appears twice but
    // is a single parameter, bound once.
    case Filter::Op::kClass: {
      std::string c = number(f.number_);
      *out = "(e.class=" + c + " OR EXISTS(SELECT 1 FROM aux_class a WHERE a.entry=e.id AND a.class=" +
             c + "))";
      return kOk;
    }
    // The masked flags must equal the mask. For mask 6, flags 7 give 6 and match, while flags 5
    // give 4 and do not.
    case Filter::Op::kFlagsAll: {
      std::string m = number(f.number_);
      *out = "((e.flags&" + m + ")=" + m + ")";
      return kOk;
    }
    case Filter::Op::kFlagsNone:
      *out = "((e.flags&" + number(f.number_) + ")=0)";
      return kOk;
    case Filter::Op::kRdn: {
      Param p;
      p.isText = true;
      // The folded text is compared with a stored key. Whether the name is typed decides which of
      // the two key columns is used.
      p.text = FoldName(f.text_);
      std::string col = IsTypedRdn(f.text_) ? "e.rdn_key=" : "e.name_key=";
      *out = "(" + col + param(std::move(p)) + ")";
      return kOk;
    }
    case Filter::Op::kAnd:
    case Filter::Op::kOr: {
      // The child count is checked before kids_ is indexed.
      if (f.kids_.size() != 2) return kInvalidParameter;
      std::string a, b;
      if (int st = compile(f.kids_[0], depth + 1, &a)) return st;
      if (int st = compile(f.kids_[1], depth + 1, &b)) return st;
      *out = "(" + a + (f.op_ == Filter::Op::kAnd ? " AND " : " OR ") + b + ")";
      return kOk;
    }
    case Filter::Op::kNot: {
      if (f.kids_.size() != 1) return kInvalidParameter;
      std::string a;
      if (int st = compile(f.kids_[0], depth + 1, &a)) return st;
      *out = "(NOT " + a + ")";
      return kOk;
    }
  }
  return kInvalidParameter;
}

// SQLite refuses to bind to a statement that is still running, so the reset must come first.
int Query::bindAll(sqlite3_stmt* s, int64_t afterId) {
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  int rc = sqlite3_bind_int64(s, 1, afterId);
  for (size_t i = 0; rc == SQLITE_OK && i < params_.size(); ++i) {
    const Param& p = params_[i];
    // SQLite counts parameters from 1 and the first is the resume id, so params_[0] goes to ?2.
    int n = int(i) + 2;
    // An empty vector may hand out a null pointer, which SQLite would bind as NULL, and a
    // comparison with NULL is never true. The pointer to an empty literal keeps it a blob of
    // length zero. Text lengths are given in bytes, two for each char16_t.
    if (p.blob)
      rc = sqlite3_bind_blob64(s, n, p.data.empty() ? static_cast<const void*>("") : p.data.data(), p.data.size(),
                               SQLITE_TRANSIENT);
    else if (p.isText)
      rc = sqlite3_bind_text16(s, n, p.text.data(), int(p.text.size() * 2), SQLITE_TRANSIENT);
    else
      rc = sqlite3_bind_int64(s, n, p.number);
  }
  return detail::FromSqlite(rc);
}

// Runs the statement for the first match above afterId. A null out only moves the position.
int Query::seek(int64_t afterId, EntryRecord* out) {
  if (status_) return status_;
  if (!store_.isOpen()) return kDatabaseClosed;
  if (!stmt_) {
    int rc = sqlite3_prepare_v2(store_.db().raw(), sql_.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) return detail::FromSqlite(rc);
  }
  if (int st = bindAll(stmt_, afterId)) return st;
  int rc = sqlite3_step(stmt_);
  int st = kOk;
  if (rc == SQLITE_ROW) {
    EntryRecord e;
    e.id = uint32_t(sqlite3_column_int64(stmt_, 0));
    e.partition = uint32_t(sqlite3_column_int64(stmt_, 1));
    e.parent = uint32_t(sqlite3_column_int64(stmt_, 2));
    e.classId = uint32_t(sqlite3_column_int64(stmt_, 3));
    e.flags = uint32_t(sqlite3_column_int64(stmt_, 4));
    e.internalFlags = uint32_t(sqlite3_column_int64(stmt_, 5));
    e.cts = TimeStamp::unpack(sqlite3_column_int64(stmt_, 6));
    e.mts = TimeStamp::unpack(sqlite3_column_int64(stmt_, 7));
    // The text is fetched before its length, so the byte count is that of the UTF-16 form; 10
    // bytes make 5 units. A NULL name stays empty.
    const void* t = sqlite3_column_text16(stmt_, 8);
    if (t)
      e.rdn.assign(static_cast<const char16_t*>(t), size_t(sqlite3_column_bytes16(stmt_, 8)) / 2);
    e.siblingOrder = sqlite3_column_int64(stmt_, 9);
    e.subordinateCount = uint32_t(sqlite3_column_int64(stmt_, 10));
    // The position moves only when a row was found. After kEndOfIteration, next tries again from
    // the last entry and finds one added since with a higher id.
    at_ = e.id;
    have_ = true;
    if (out) *out = std::move(e);
  } else if (rc == SQLITE_DONE) {
    st = kEndOfIteration;
  } else {
    st = detail::FromSqlite(rc);
  }
  sqlite3_reset(stmt_);  // hold no read lock between moves
  return st;
}

// Forgets the old position first, so if nothing matches now, a later next starts from the
// beginning too.
int Query::first(EntryRecord* out) {
  have_ = false;
  return seek(0, out);
}

int Query::next(EntryRecord* out) { return seek(have_ ? at_ : 0, out); }

// Counts all matches with the same condition and a resume id of 0, wherever the iteration stands,
// and leaves its position alone. n is written only on success.
int Query::count(uint64_t* n) {
  if (status_) return status_;
  if (!store_.isOpen()) return kDatabaseClosed;
  if (!countStmt_) {
    std::string sql = "SELECT count(*) FROM entry e WHERE e.id>?1 AND " + where_;
    int rc = sqlite3_prepare_v2(store_.db().raw(), sql.c_str(), -1, &countStmt_, nullptr);
    if (rc != SQLITE_OK) return detail::FromSqlite(rc);
  }
  if (int st = bindAll(countStmt_, 0)) return st;
  int rc = sqlite3_step(countStmt_);
  int st = kOk;
  if (rc == SQLITE_ROW)
    *n = uint64_t(sqlite3_column_int64(countStmt_, 0));
  else
    st = detail::FromSqlite(rc);
  sqlite3_reset(countStmt_);
  return st;
}

}  // namespace treestore
