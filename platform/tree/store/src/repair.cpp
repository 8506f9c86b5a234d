/*
 * Checks a store's database for damage, recreates its operational indexes, and rebuilds a set from
 * the rows that can still be read. A check pass works from the file outward: SQLite's integrity
 * check, row types and checksums, schema definitions, then for kind 2 the indexes and derived
 * data. Findings go through a Reporter, which counts them and asks the caller's function whether
 * to go on. A rebuild copies good rows into a stage file and makes folded names, counts and back
 * references anew. Check and rebuild both take the wanted back references from ExpectedReferences,
 * so they agree on them.
 */
#include "treestore/repair.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db.h"
#include "definitions.h"
#include "tables.h"
#include "treestore/names.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"
#include "upgrade.h"

namespace treestore {

using detail::Stmt;

namespace {

// These must agree with the index fields of kTables: RebuildSetRecords finds the table it must not
// copy by comparing with kReferenceTable.
constexpr uint16_t kEntryTable = 3, kValueTable = 6, kReferenceTable = 7;

// The summed table of that name, or null.
const detail::ChecksumTable* Summed(const std::string& table) {
  for (const detail::ChecksumTable& t : detail::kChecksumTables)
    if (table == t.table) return &t;
  return nullptr;
}

uint16_t TableNumber(const std::string& name) {
  for (const detail::TableInfo& t : detail::kTables)
    if (name == t.name) return uint16_t(t.index);
  return 0;
}

bool IsOperational(const std::string& index) {
  for (const char* n : detail::kOperationalIndexes)
    if (index == n) return true;
  return false;
}

// Reports problems and events to the caller's function and keeps the counts
// and the stop request.
class Reporter {
 public:
  Reporter(const RepairFn& fn, RepairCounts* counts) : fn_(fn), counts_(counts) {}

  // 0 to go on, else the pass's result.
  int problem(RepairProblem p, bool counted = true) {
    // Counted before the function is asked, so a stop at the very first problem already gives
    // kInconsistent and not kCancelled. An uncounted problem is reported but does not make a check
    // pass fail.
    ++counts_->problems;
    if (counted) ++counts_->counted;
    RepairEvent e;
    e.status = kRsProblem;
    // The event points at the parameter p, so a function that wants to keep the problem must copy
    // it before returning.
    e.problem = &p;
    return answer(e);
  }
  int event(int status, int64_t number, std::string name = {}) {
    RepairEvent e;
    e.status = status;
    e.number = number;
    e.name = std::move(name);
    return answer(e);
  }

 private:
  // Turns the callback's answer into a result: 0 goes on, a negative value is returned unchanged,
  // a positive one stops the pass. Without a function nothing stops it.
  int answer(const RepairEvent& e) {
    if (!fn_) return kOk;
    int a = fn_(e);
    if (a == 0) return kOk;
    if (a < 0) return a;
    return counts_->problems ? kInconsistent : kCancelled;
  }
  const RepairFn& fn_;
  RepairCounts* counts_;
};

// Gives the page a line of SQLite's check names, or 0. Both words are five characters long, hence
// the + 5, and strtoul stops at the first non-digit: "Page 12: never used" gives 12.
uint32_t PageOf(const std::string& line) {
  for (const char* word : {"page ", "Page "}) {
    size_t at = line.find(word);
    if (at != std::string::npos) return uint32_t(std::strtoul(line.c_str() + at + 5, nullptr, 10));
  }
  return 0;
}

// *whole: the check answered "ok" alone, so every index holds exactly the
// rows of its table (SQLite looks each row up in each index and counts them).
int IntegrityCheck(detail::Db& db, Reporter& r, bool* whole) {
  *whole = false;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db.raw(), "PRAGMA integrity_check", -1, &s, nullptr);
  if (rc != SQLITE_OK) return detail::FromSqlite(rc);
  int st = kOk;
  bool reported = false;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    std::string line = t ? reinterpret_cast<const char*>(t) : "";
    if (line == "ok") continue;
    reported = true;
    RepairProblem p;
    p.code = kRcPage;
    p.page = PageOf(line);
    p.fileType = line.find("index") != std::string::npos ? 2 : 1;
    p.text = line;
    if ((st = r.problem(std::move(p)))) break;
  }
  sqlite3_finalize(s);
  // A stop leaves the loop with rc still SQLITE_ROW, so st has to be looked at first; otherwise
  // the stop would be reported as a failed check.
  if (st) return st;
  if (rc != SQLITE_DONE) {
    // The check itself could not read the file: that is damage too.
    RepairProblem p;
    p.code = kRcPage;
    p.fileType = 1;
    p.text = std::string("integrity check failed: ") + sqlite3_errstr(rc);
    return r.problem(std::move(p));
  }
  *whole = !reported;
  return kOk;
}

// One row of a summed table as the record check sees it: 0 when good, else
// the problem (code and column).
struct RowVerdict {
  int32_t code = 0;
  uint16_t field = 0;
  std::string text;
};

// Types are judged before the sum, and the first bad column ends the judgement. One letter stands
// for one column: i integer, t text, any other blob, so a NULL matches none. The statement must
// yield the columns, then the stored crc, then the recomputed one.
RowVerdict JudgeRow(sqlite3_stmt* s, const char* types, int columns) {
  RowVerdict v;
  for (int i = 0; i < columns; ++i) {
    int want = types[i] == 'i' ? SQLITE_INTEGER : types[i] == 't' ? SQLITE_TEXT : SQLITE_BLOB;
    if (sqlite3_column_type(s, i) != want) {
      v.code = kRcUndecodable;
      v.field = uint16_t(i + 1);
      v.text = std::string("column ") + sqlite3_column_name(s, i) + " has the wrong type";
      return v;
    }
  }
  // NULL is tested apart because sqlite3_column_int64 reads it as 0, which a recomputed sum could
  // equal.
  if (sqlite3_column_type(s, columns) == SQLITE_NULL ||
      sqlite3_column_int64(s, columns) != sqlite3_column_int64(s, columns + 1)) {
    v.code = kRcChecksum;
    v.text = "checksum differs from the row";
  }
  return v;
}

int ColumnCount(const char* types) { return int(std::strlen(types)); }

// The record check after the integrity check: sums, types, values without
// their entry. Reads the tables alone (NOT INDEXED): an index may be the
// damaged part.
int RecordCheck(detail::Db& db, Reporter& r) {
  // IDs met in the entry table. Values are checked against this set, so kChecksumTables has to
  // list entry before value; the other way round, values would look orphaned.
  std::unordered_set<uint32_t> entries;
  for (const detail::ChecksumTable& t : detail::kChecksumTables) {
    std::string table = t.table;
    const char* types = t.types;
    int n = ColumnCount(types);
    std::string sql = std::string("SELECT ") + t.columns + ",crc,row_crc(" + t.columns +
                      ") FROM " + table + " NOT INDEXED";
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &s, nullptr);
    if (rc != SQLITE_OK) return detail::FromSqlite(rc);
    bool isEntry = table == "entry", isValue = table == "value";
    uint16_t number = TableNumber(table);
    int st = kOk;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      int64_t id = sqlite3_column_int64(s, 0);
      RowVerdict v = JudgeRow(s, types, n);
      // The ID goes in even when the row is bad, so the values of a damaged entry are not reported
      // as lacking one. Copier differs: there a bad entry really is left out.
      if (isEntry) entries.insert(uint32_t(id));
      if (v.code) {
        st = r.problem(RepairProblem{v.code, number, 1, 0, id, v.field, v.text});
      } else if (isValue && !entries.count(uint32_t(sqlite3_column_int64(s, 1)))) {
        st = r.problem(RepairProblem{kRcValueWithoutEntry, number, 1, 0, id, 2,
                                     "value without its entry"});
      }
      if (st) break;
    }
    sqlite3_finalize(s);
    if (st) return st;
    // A read that breaks off is a finding, not an error return: unless the callback stops, the
    // next table is still checked.
    if (rc != SQLITE_DONE) {
      st = r.problem(RepairProblem{kRcPage, number, 1, 0, 0, 0,
                                   "table " + table + " could not be read: " + sqlite3_errstr(rc)});
      if (st) return st;
    }
  }
  return kOk;
}

// Schema definitions whose packed value cannot be decoded.
int DefinitionCheck(Store& store, Reporter& r) {
  return detail::ForEachUndecodableDefinition(store, [&r](uint32_t id) {
    return r.problem(RepairProblem{kRcUndecodable, kEntryTable, 1, 0, id, 0,
                                   "schema definition value cannot be decoded"});
  });
}

// Compares an index with the same rows sorted from its table in memory.
int CompareIndex(detail::Db& db, const std::string& index, const std::string& table,
                 Reporter& r) {
  // Lists the index's columns in index order and ends with rowid: an index on a and b gives
  // "a,b,rowid". The rowid breaks ties, so both queries have one defined order and can be compared
  // row against row.
  std::string cols;
  {
    Stmt s(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
    s.bindText(1, index);
    int rc;
    while ((rc = s.step()) == 1) cols += s.text(0) + ",";
    if (rc < 0) return rc;
  }
  cols += "rowid";
  uint16_t number = TableNumber(table);
  std::string tail = " ORDER BY " + cols;
  std::string head = "SELECT row_crc(" + cols + "),rowid FROM " + table;
  // INDEXED BY makes SQLite use this index or fail to prepare; NOT INDEXED keeps the second query
  // on the table, whose rows are then sorted.
  std::string viaIndex = head + " INDEXED BY " + index + tail;
  std::string inMemory = head + " NOT INDEXED" + tail;
  sqlite3_stmt* a = nullptr;
  sqlite3_stmt* b = nullptr;
  int rc = sqlite3_prepare_v2(db.raw(), viaIndex.c_str(), -1, &a, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db.raw(), inMemory.c_str(), -1, &b, nullptr);
  int st = kOk;
  int64_t row = 0;
  std::string what;
  if (rc != SQLITE_OK) {
    what = std::string("cannot be read: ") + sqlite3_errmsg(db.raw());
  } else {
    for (;;) {
      int ra = sqlite3_step(a), rb = sqlite3_step(b);
      if (ra == SQLITE_DONE && rb == SQLITE_DONE) break;
      if (ra != SQLITE_ROW && ra != SQLITE_DONE) {
        what = std::string("cannot be read: ") + sqlite3_errstr(ra);
        break;
      }
      if (rb != SQLITE_ROW && rb != SQLITE_DONE) {
        what = std::string("table cannot be read: ") + sqlite3_errstr(rb);
        break;
      }
      // Both are ROW or DONE here, so unequal means one side ended early. If the index yields two
      // rows and the table three, the third step has ra DONE and rb ROW, and the rowid is taken
      // from b, the side that still has a row.
      if (ra != rb) {
        what = ra == SQLITE_DONE ? "lacks rows of its table" : "holds rows its table lacks";
        row = sqlite3_column_int64(ra == SQLITE_ROW ? a : b, 1);
        break;
      }
      if (sqlite3_column_int64(a, 0) != sqlite3_column_int64(b, 0) ||
          sqlite3_column_int64(a, 1) != sqlite3_column_int64(b, 1)) {
        what = "differs from its table";
        row = sqlite3_column_int64(b, 1);
        break;
      }
    }
  }
  // Finalizing a null statement does nothing, so this also covers a failed prepare. At most one
  // problem comes out per index, as the loop ends at the first difference.
  sqlite3_finalize(a);
  sqlite3_finalize(b);
  if (!what.empty())
    st = r.problem(RepairProblem{kRcIndexDiffers, number, 2, 0, row, 0, "index " + index + " " + what});
  return st;
}

// `indexesWhole`: the integrity check of this pass found every index equal
// to its table, so comparing them again would find nothing; only a missing
// index is then looked for.
int IndexCheck(detail::Db& db, bool agentOpen, bool indexesWhole, Reporter& r) {
  for (const char* index : detail::kIndexNames) {
    std::string table;
    {
      Stmt s(db, "SELECT tbl_name FROM sqlite_master WHERE type='index' AND name=?1");
      int rc = s.bindText(1, index).step();
      if (rc < 0) return rc;
      if (rc == 1) table = s.text(0);
    }
    if (table.empty()) {
      bool operational = IsOperational(index);
      // The store works without an operational index: it is worth a report
      // only while the agent, whose iterators use it, is open.
      if (operational && !agentOpen) continue;
      RepairProblem p{operational ? kRcOperationalIndexMissing : kRcIndexMissing, 0, 2, 0, 0, 0,
                      std::string("index ") + index + " is missing"};
      if (int st = r.problem(std::move(p), !operational)) return st;
      continue;
    }
    if (indexesWhole) continue;
    if (int st = CompareIndex(db, index, table, r)) return st;
  }
  return kOk;
}

// The reference rows the values call for: (value ID, target) -> (source, attr).
using RefKey = std::pair<int64_t, uint32_t>;
using RefRow = std::pair<uint32_t, uint32_t>;

// Works out the back references the values in db call for and adds them to *out. Values without an
// entry, with an undefined attribute, or for which IndexedTargets does not return kOk give none.
// The schema may belong to another database than db, as in RebuildSetRecords.
int ExpectedReferences(detail::Db& db, Schema& schema, std::map<RefKey, RefRow>* out) {
  struct Kind {
    bool defined;
    uint32_t syntax;
    int32_t nickname;
  };
  std::unordered_map<uint32_t, Kind> kinds;
  Stmt s(db, "SELECT v.id,v.entry,v.attr,v.data,v.flags FROM value v NOT INDEXED "
             "WHERE EXISTS(SELECT 1 FROM entry e WHERE e.id=v.entry)");
  std::vector<uint32_t> targets;
  int rc;
  while ((rc = s.step()) == 1) {
    uint32_t attr = s.u32(2);
    auto it = kinds.find(attr);
    // Each attribute is looked up once and the answer kept, also when it is undefined.
    if (it == kinds.end()) {
      Kind k{false, 0, kNoNickname};
      int st = schema.attributeSyntax(attr, &k.syntax, &k.nickname);
      if (st != kOk && st != kNoSuchAttribute) return st;
      k.defined = st == kOk;
      it = kinds.emplace(attr, k).first;
    }
    if (!it->second.defined) continue;
    // Blob first, then its length: SQLite asks for that order, and the pointer does not outlast
    // the next step.
    const void* p = sqlite3_column_blob(s.raw(), 3);
    size_t n = size_t(sqlite3_column_bytes(s.raw(), 3));
    if (IndexedTargets(it->second.syntax, it->second.nickname, s.u32(4),
                       static_cast<const uint8_t*>(p), n, &targets) != kOk)
      continue;
    for (uint32_t target : targets) (*out)[RefKey{s.i64(0), target}] = RefRow{s.u32(1), attr};
  }
  return rc < 0 ? rc : kOk;
}

// Derived columns recomputed from the rows and compared.
int DerivedCheck(Store& store, Reporter& r) {
  detail::Db& db = store.db();
  struct Row {
    uint32_t id, parent, partition;
    int64_t sib, subcount;
  };
  // The subordinate count is of the present children, as the tree check
  // counts them.
  std::vector<Row> rows;
  std::unordered_map<uint32_t, int64_t> children;
  std::unordered_set<uint64_t> siblings;
  {
    Stmt s(db, "SELECT id,parent,partition,sib,subcount,rdn,rdn_key,name_key,flags FROM entry "
               "NOT INDEXED ORDER BY id");
    int rc;
    while ((rc = s.step()) == 1) {
      Row row{s.u32(0), s.u32(1), s.u32(2), s.i64(3), s.i64(4)};
      std::u16string rdn = s.text16(5);
      if (s.text16(6) != FoldName(rdn) || s.text16(7) != FoldName(RdnValue(rdn))) {
        if (int st = r.problem(RepairProblem{kRcFoldedName, kEntryTable, 1, 0, row.id, 11,
                                             "folded name differs from the name"}))
          return st;
      }
      if (row.parent != 0) {
        // Only present children count here, while the sibling check below takes in absent ones
        // too.
        if (s.u32(8) & kEntryPresent) ++children[row.parent];
        // Parent in the upper half, sibling number in the lower: parent 5 with sib 3 gives
        // 0x500000003. Rows come in ID order, so of two children with the same number the one with
        // the higher ID is reported.
        uint64_t key = uint64_t(row.parent) << 32 ^ uint64_t(row.sib);
        if (!siblings.insert(key).second) {
          if (int st = r.problem(RepairProblem{kRcSiblingOrder, kEntryTable, 1, 0, row.id, 12,
                                               "sibling number taken by another child"}))
            return st;
        }
      }
      rows.push_back(row);
    }
    if (rc < 0) return rc;
  }
  // Needs the whole table read first, since a child may come after its parent in ID order and the
  // counts are complete only now.
  for (const Row& row : rows) {
    if (row.partition == kPartitionSystem || row.partition == kPartitionSchema) continue;
    auto it = children.find(row.id);
    int64_t n = it == children.end() ? 0 : it->second;
    if (n != row.subcount) {
      if (int st = r.problem(RepairProblem{kRcSubordinateCount, kEntryTable, 1, 0, row.id, 13,
                                           "subordinate count differs from the present children"}))
        return st;
    }
  }
  Schema schema(store);
  std::map<RefKey, RefRow> expected;
  if (int st = ExpectedReferences(db, schema, &expected)) return st;
  std::map<RefKey, std::pair<int64_t, RefRow>> actual;  // -> (row, its source and attr)
  {
    Stmt s(db, "SELECT id,target,source,attr,value FROM reference NOT INDEXED");
    int rc;
    while ((rc = s.step()) == 1)
      actual[RefKey{s.i64(4), s.u32(1)}] = {s.i64(0), RefRow{s.u32(2), s.u32(3)}};
    if (rc < 0) return rc;
  }
  // This walk finds references that are missing or have another source or attribute; the next one
  // finds rows no value calls for. A differing row has its key in both maps and is thus reported
  // once.
  for (const auto& [key, want] : expected) {
    auto it = actual.find(key);
    if (it != actual.end() && it->second.second == want) continue;
    const char* text = it == actual.end() ? "back reference missing" : "back reference differs";
    if (int st = r.problem(RepairProblem{kRcBackReference, kValueTable, 1, 0, key.first, 0, text}))
      return st;
  }
  for (const auto& [key, row] : actual) {
    if (expected.count(key)) continue;
    if (int st = r.problem(RepairProblem{kRcBackReference, kReferenceTable, 1, 0, row.first, 5,
                                         "back reference without its value"}))
      return st;
  }
  return kOk;
}

// What the record check's finding rests on: every row this connection
// changed, every commit of another connection, every change of the schema.
// While it stays the same the set is as the last check read it.
int WholeMark(detail::Db& db, std::vector<int64_t>* mark) {
  // The mark is never left empty on success, so an empty one in the store can mean that no check
  // vouches for the set.
  mark->assign({sqlite3_total_changes64(db.raw())});
  for (const char* sql : {"PRAGMA data_version", "PRAGMA schema_version"}) {
    Stmt s(db, sql);
    int rc = s.step();
    if (rc < 0) return rc;
    if (rc == 0) return kDibError;
    mark->push_back(s.i64(0));
  }
  return kOk;
}

}  // namespace

// Replaces the reference table by what the values call for. The new set is complete before the
// DELETE, so a failure to read the values leaves the old rows alone. No write scope is opened
// here: a caller that wants the delete and the inserts to stand or fall together must hold a
// transaction.
int detail::RebuildReferences(Store& store) {
  Schema schema(store);
  std::map<RefKey, RefRow> refs;
  if (int st = ExpectedReferences(store.db(), schema, &refs)) return st;
  if (int st = store.db().execScript("DELETE FROM reference")) return st;
  for (const auto& [key, row] : refs) {
    Stmt s(store.db(), "INSERT INTO reference(target,source,attr,value) VALUES(?1,?2,?3,?4)");
    s.bindU(1, key.second).bindU(2, row.first).bindU(3, row.second);
    if (int st = s.bind(4, key.first).exec()) return st;
  }
  return kOk;
}

// Kind 1 checks file and records, kind 2 also indexes and derived data. The single checks return
// kOk even after finding problems, so the pass runs on unless the callback stops it or an error
// occurs, and counted problems decide the final result.
int CheckSetPass(Store& store, int kind, bool agentOpen, const RepairFn& fn, RepairCounts* counts) {
  *counts = RepairCounts{};
  if (kind != 1 && kind != 2) return kInvalidParameter;
  if (!store.isOpen()) return kDatabaseClosed;
  Reporter r(fn, counts);
  detail::Db& db = store.db();
  // Taken before anything is read: if another connection commits during the pass, the stored mark
  // will not match the next one and the checks run again.
  std::vector<int64_t> mark;
  if (int st = WholeMark(db, &mark)) return st;
  // The structure check right after a record check that found the set whole,
  // nothing changed since, goes on from there; a record check always reads.
  bool whole = kind == 2 && !store.wholeMark().empty() && store.wholeMark() == mark;
  // Dropped before the checks start, so a pass that stops half-way or finds a problem leaves no
  // mark behind. A structure pass also uses the mark up.
  store.wholeMark().clear();
  if (!whole) {
    if (int st = IntegrityCheck(db, r, &whole)) return st;
    if (int st = RecordCheck(db, r)) return st;
    // Definitions are read through the indexes: only on a file that is whole.
    if (counts->counted == 0) {
      if (int st = DefinitionCheck(store, r)) return st;
    }
    if (kind == 1 && counts->problems == 0) store.wholeMark() = mark;
  }
  if (kind == 2) {
    if (int st = IndexCheck(db, agentOpen, whole, r)) return st;
    if (int st = DerivedCheck(store, r)) return st;
  }
  return counts->counted ? kInconsistent : kOk;
}

// Refuses to run inside a write transaction or savepoint, but ends an open read transaction
// itself. The callback gets the number of indexes, then each one's position from 1 and its name,
// and last how many were missing.
int RecreateOperationalIndexes(Store& store, const RepairFn& fn) {
  if (!store.isOpen()) return kDatabaseClosed;
  if (store.readOnly()) return kDibIoFailure;
  if (store.inTransaction() || store.savepointDepth() > 0) return kTransactionActive;
  if (store.inReadTransaction()) {
    if (int st = store.endRead()) return st;
  }
  RepairCounts counts;
  Reporter r(fn, &counts);
  constexpr int kCount = int(std::size(detail::kOperationalIndexes));
  if (int st = r.event(kRsIndexStart, kCount)) return st;
  int missing = 0;
  for (int i = 0; i < kCount; ++i) {
    const char* name = detail::kOperationalIndexes[i];
    {
      Stmt s(store.db(), "SELECT 1 FROM sqlite_master WHERE type='index' AND name=?1");
      int rc = s.bindText(1, name).step();
      if (rc < 0) return rc;
      if (rc == 0) ++missing;
    }
    // REINDEX also renews the content of an index that was there before. kOperationalIndexCreate
    // must list the indexes in the same order as kOperationalIndexes.
    std::string sql = std::string(detail::kOperationalIndexCreate[i]) + "; REINDEX " + name + ";";
    if (int st = store.db().execScript(sql.c_str())) return st;
    if (int st = r.event(kRsIndex, i + 1, name)) return st;
  }
  return r.event(kRsIndexDone, missing);
}

namespace {

// Copies one table row by row into the stage. `keep` judges a row (the
// statement's columns: the table's, then crc and its recomputed sum for the
// summed tables) and may bind more; rows it refuses are reported by it.
struct Copier {
  detail::Db& src;
  detail::Db& dst;
  Reporter& r;
  std::unordered_set<uint32_t> entries;  // entries carried over

  // Reads in ID order from `next` on and starts a new statement after each unreadable stretch.
  // Lost rows are reported uncounted and do not fail the copy; a failed write to the target does.
  int table(const detail::TableInfo& t) {
    std::string table = t.name;
    const detail::ChecksumTable* summed = Summed(table);
    std::string cols = t.columns;
    std::string read = "SELECT " + cols + (summed ? ",crc,row_crc(" + cols + ")" : "") + " FROM " +
                       table + " WHERE id>=?1 ORDER BY id";
    std::string marks;
    for (int i = 0; i < t.columnCount; ++i) marks += i ? ",?" : "?";
    std::string write = "INSERT INTO " + table + "(" + cols + ") VALUES(" + marks + ")";
    sqlite3_stmt* w = nullptr;
    int rc = sqlite3_prepare_v2(dst.raw(), write.c_str(), -1, &w, nullptr);
    if (rc != SQLITE_OK) return detail::FromSqlite(rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> wGuard(w, sqlite3_finalize);
    int64_t next = std::numeric_limits<int64_t>::min();
    int64_t last = 0;
    // The highest ID bounds the search for a readable row further down.
    std::string maxSql = "SELECT max(id) FROM " + table;
    sqlite3_stmt* ms = nullptr;
    if (sqlite3_prepare_v2(src.raw(), maxSql.c_str(), -1, &ms, nullptr) == SQLITE_OK &&
        sqlite3_step(ms) == SQLITE_ROW)
      last = sqlite3_column_int64(ms, 0);
    sqlite3_finalize(ms);
    const uint16_t number = uint16_t(t.index);
    while (true) {
      sqlite3_stmt* s = nullptr;
      rc = sqlite3_prepare_v2(src.raw(), read.c_str(), -1, &s, nullptr);
      if (rc != SQLITE_OK) return detail::FromSqlite(rc);
      sqlite3_bind_int64(s, 1, next);
      int64_t at = next;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        at = sqlite3_column_int64(s, 0);
        if (int st = row(table, number, s, w, t.columnCount, summed)) {
          sqlite3_finalize(s);
          return st;
        }
        // Moved on after each row, so a restart does not copy a row twice.
        next = at + 1;
      }
      sqlite3_finalize(s);
      if (rc == SQLITE_DONE) return kOk;
      // A row that cannot be read: its page is lost, the rows after it are
      // still worth reading. Step over IDs one by one until a read works.
      int64_t lost = next == std::numeric_limits<int64_t>::min() ? 0 : next;
      // Say rows up to 40 are copied and the next read fails: lost is 41 and the probes start at
      // 42. If 42 to 44 fail and 45 can be looked up, reading goes on from 45. An ID without a row
      // counts as readable too, since the lookup itself worked.
      int64_t probe = lost;
      bool found = false;
      while (probe <= last && !found) {
        ++probe;
        std::string one = "SELECT 1 FROM " + table + " WHERE id=?1";
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(src.raw(), one.c_str(), -1, &q, nullptr) != SQLITE_OK) break;
        sqlite3_bind_int64(q, 1, probe);
        int qr = sqlite3_step(q);
        sqlite3_finalize(q);
        found = qr == SQLITE_ROW || qr == SQLITE_DONE;
      }
      if (int st = r.problem(RepairProblem{kRcUnreadable, number, 1, 0, lost, 0,
                                           "rows of table " + table + " from this ID could not be read"},
                             false))
        return st;
      // The rest of this table is given up; the caller goes on with the next one.
      if (!found) return kOk;
      next = probe;
    }
  }

  // Returns 0 both for a copied row and for one left out after a report. A summed table's types
  // must cover the same n columns as its TableInfo, because JudgeRow looks for the two sums right
  // behind them.
  int row(const std::string& table, uint16_t number, sqlite3_stmt* s, sqlite3_stmt* w, int n,
          const detail::ChecksumTable* summed) {
    int64_t id = sqlite3_column_int64(s, 0);
    if (summed) {
      RowVerdict v = JudgeRow(s, summed->types, n);
      if (v.code) return r.problem(RepairProblem{v.code, number, 1, 0, id, v.field, v.text + "; left out"}, false);
    }
    if (table == "value" || table == "aux_class" || table == "attr_dts") {
      // Only entries carried over are in the set, so a damaged entry takes its dependent rows with
      // it. kTables must therefore list entry before these three tables.
      uint32_t entry = uint32_t(sqlite3_column_int64(s, 1));
      if (!entries.count(entry)) {
        bool value = table == "value";
        return r.problem(RepairProblem{value ? kRcValueWithoutEntry : kRcDependentRow, number, 1, 0,
                                       id, 2, "row of a missing entry; left out"},
                         false);
      }
    }
    sqlite3_reset(w);
    sqlite3_clear_bindings(w);
    for (int i = 0; i < n; ++i) sqlite3_bind_value(w, i + 1, sqlite3_column_value(s, i));
    if (table == "entry") {
      // Folded names are derived: made from the name, whatever was stored.
      std::u16string rdn(static_cast<const char16_t*>(sqlite3_column_text16(s, 8)),
                         size_t(sqlite3_column_bytes16(s, 8)) / 2);
      std::u16string key = FoldName(rdn), nameKey = FoldName(RdnValue(rdn));
      // Replaces what the loop bound for parameters 10 and 11. The length is in bytes, so a key of
      // 5 UTF-16 units is bound with 10. SQLITE_TRANSIENT is needed because both strings end with
      // this block, before sqlite3_step reads the parameters.
      sqlite3_bind_text16(w, 10, key.data(), int(key.size() * 2), SQLITE_TRANSIENT);
      sqlite3_bind_text16(w, 11, nameKey.data(), int(nameKey.size() * 2), SQLITE_TRANSIENT);
      entries.insert(uint32_t(id));
    }
    int rc = sqlite3_step(w);
    if (rc != SQLITE_DONE) return detail::FromSqlite(rc);
    return kOk;
  }
};

// Gives a child that shares its sibling number with another child of the same parent a new one
// above the parent's highest. Children numbered 1, 2, 2, 5 become 1, 2, 6, 5: the lower ID keeps
// 2. Changes are collected first and written after the read has ended, so the scan does not meet
// its own updates.
int RenumberSiblings(detail::Db& db) {
  struct Move {
    int64_t id, sib;
  };
  std::vector<Move> moves;
  {
    Stmt s(db, "SELECT id,parent,sib FROM entry ORDER BY parent,sib,id");
    int rc;
    uint32_t parent = 0;
    int64_t prev = 0, top = 0;
    bool first = true;
    std::vector<int64_t> dups;
    // Called only when a parent's children have all been read, because top is their highest number
    // only then.
    auto flush = [&] {
      for (int64_t id : dups) moves.push_back({id, ++top});
      dups.clear();
    };
    while ((rc = s.step()) == 1) {
      uint32_t p = s.u32(1);
      int64_t sib = s.i64(2);
      if (first || p != parent) {
        flush();
        parent = p;
        top = 0;
        first = false;
      } else if (sib == prev) {
        dups.push_back(s.i64(0));
      }
      prev = sib;
      if (sib > top) top = sib;
    }
    // The last parent has no successor to trigger its flush.
    flush();
    if (rc < 0) return rc;
  }
  for (const Move& m : moves) {
    Stmt u(db, "UPDATE entry SET sib=?2 WHERE id=?1");
    if (int st = u.bind(1, m.id).bind(2, m.sib).exec()) return st;
  }
  return kOk;
}

}  // namespace

// Fills the stage file in three reported phases: rows, derived data, then reindexing and the
// change log. Rows left out show in counts->problems but not in counts->counted, so a rebuild that
// lost rows can still succeed.
int RebuildSetRecords(DataDir& dir, const std::string& from, const std::string& to,
                      const RepairFn& fn, RepairCounts* counts) {
  *counts = RepairCounts{};
  Reporter r(fn, counts);
  return dir.rebuildWith(from, to, [&](const std::string& source, const std::string& stage) {
    std::unique_ptr<Store> src;
    if (int st = Store::openFile(dir, source, &src)) return st;
    detail::Db dst;
    if (int st = dst.open(stage, true, false)) return st;
    // The stage is nobody's until it is renamed into place (and synced
    // first): no journal is needed while it is written.
    int st = dst.execScript("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    if (st == kOk) st = dst.execScript(detail::kSchemaSql);
    if (st == kOk) st = detail::CreateChecksumTriggers(dst);
    if (st == kOk) st = dst.execScript("BEGIN");
    if (st) return st;
    if ((st = r.event(kRsPhase, 1))) return st;
    Copier copier{src->db(), dst, r, {}};
    for (const detail::TableInfo& t : detail::kTables) {
      if (t.index == kReferenceTable) continue;  // derived: made in phase 2
      if ((st = copier.table(t))) return st;
    }
    if ((st = r.event(kRsPhase, 2))) return st;
    // Run after the rows are in, so the copying does not have to keep these indexes up to date
    // insert by insert.
    if ((st = dst.execScript(detail::kIndexSql))) return st;
    st = dst.execScript(detail::kRecountSubordinatesSql);
    if (st == kOk) st = RenumberSiblings(dst);
    if (st) return st;
    {
      // Schema takes a Store and the stage is only a Db, so definitions come from the source. The
      // values are read from the stage, so rows left out bring no back references.
      Schema schema(*src);
      std::map<RefKey, RefRow> refs;
      if ((st = ExpectedReferences(dst, schema, &refs))) return st;
      for (const auto& [key, row] : refs) {
        Stmt s(dst, "INSERT INTO reference(target,source,attr,value) VALUES(?1,?2,?3,?4)");
        s.bindU(1, key.second).bindU(2, row.first).bindU(3, row.second);
        if ((st = s.bind(4, key.first).exec())) return st;
      }
    }
    if ((st = r.event(kRsPhase, 3))) return st;
    if ((st = dst.execScript("REINDEX"))) return st;
    // Created only after the copying, so the rows written so far do not fire them.
    if ((st = detail::CreateLogTriggers(dst))) return st;
    // The change log names rows by key; a log that cannot be read is
    // started afresh (the next backup is then a full one).
    {
      // st stays 0 when the log cannot be prepared or its reading breaks off; only a failed write
      // to the stage ends the rebuild here.
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(src->db().raw(), "SELECT seq,tbl,key FROM changelog ORDER BY seq",
                             -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
          Stmt w(dst, "INSERT OR REPLACE INTO changelog(seq,tbl,key) VALUES(?1,?2,?3)");
          w.bind(1, sqlite3_column_int64(s, 0)).bind(2, sqlite3_column_int64(s, 1));
          if ((st = w.bind(3, sqlite3_column_int64(s, 2)).exec())) break;
        }
      }
      sqlite3_finalize(s);
      if (st) return st;
    }
    if ((st = dst.execScript("COMMIT"))) return st;
    // Both databases are closed before the lambda returns, so rebuildWith gets files these
    // connections no longer hold.
    dst.close();
    return src->close();
  });
}

}  // namespace treestore
