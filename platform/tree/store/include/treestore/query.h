// Filtered iteration over entries.
//
// A Filter is a small expression tree (attribute present, value equal or
// ordered by bytes, class, flag masks, relative name; and/or/not). A Query
// compiles it once into SQL made only of fixed fragments, with every value
// bound as a parameter, never spliced into the text. The walk keeps the ID of
// its current entry and re-seeks from it, so it survives deletes, commits and
// rollbacks between moves.
//
// Thread-safety: Filter is a value, safe to copy between threads. A Query is
// as Store (one thread at a time per Store), and must be destroyed before its
// Store is.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "treestore/store.h"
#include "treestore/types.h"

namespace treestore {

class Filter {
 public:
  enum class Op { kTrue, kPresent, kEqual, kGreaterOrEqual, kLessOrEqual, kClass, kFlagsAll,
                  kFlagsNone, kRdn, kAnd, kOr, kNot };

  static Filter all() { return Filter(Op::kTrue); }
  static Filter present(uint32_t attr);
  static Filter equal(uint32_t attr, std::vector<uint8_t> data);
  static Filter greaterOrEqual(uint32_t attr, std::vector<uint8_t> data);
  static Filter lessOrEqual(uint32_t attr, std::vector<uint8_t> data);
  static Filter ofClass(uint32_t classId);  // the entry's class or one of its auxiliary classes
  static Filter flagsAll(uint32_t mask);
  static Filter flagsNone(uint32_t mask);
  static Filter rdn(std::u16string_view rdn);  // typed or untyped, case ignored
  static Filter both(Filter a, Filter b);
  static Filter either(Filter a, Filter b);
  static Filter negate(Filter a);

  Op op() const { return op_; }

 private:
  explicit Filter(Op op) : op_(op) {}
  friend class Query;
  Op op_;
  uint32_t number_ = 0;
  std::vector<uint8_t> data_;
  std::u16string text_;
  std::vector<Filter> kids_;
};

struct Scope {
  enum class Kind { kStore, kPartition, kChildren, kSubtree };
  Kind kind = Kind::kStore;
  uint32_t base = 0;  // partition ID or entry ID
};

class Query {
 public:
  Query(Store& store, const Scope& scope, const Filter& filter);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // 0, or the reason the filter could not be compiled (kInvalidParameter for
  // a filter nested too deep).
  int status() const { return status_; }
  int first(EntryRecord* out);  // kEndOfIteration when nothing matches
  int next(EntryRecord* out);   // kEndOfIteration after the last
  int count(uint64_t* n);
  // The compiled SQL text (for tests: it holds no value).
  const std::string& sql() const { return sql_; }

 private:
  int compile(const Filter& f, int depth, std::string* out);
  int bindAll(sqlite3_stmt* s, int64_t afterId);
  int seek(int64_t afterId, EntryRecord* out);

  struct Param {
    bool blob = false;
    int64_t number = 0;
    std::vector<uint8_t> data;
    std::u16string text;
    bool isText = false;
  };
  Store& store_;
  Scope scope_;
  int status_ = 0;
  std::string where_;
  std::string sql_;
  std::vector<Param> params_;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3_stmt* countStmt_ = nullptr;
  bool have_ = false;
  int64_t at_ = 0;
};

}  // namespace treestore
