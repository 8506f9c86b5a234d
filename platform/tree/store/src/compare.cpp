/*
 * Compares stores in two ways and keeps a copy to compare with later. The partition comparison
 * reads each side into a map keyed by full entry name and replaces IDs inside values by names,
 * because two servers number the same things differently. The saved copy comparison instead relies
 * on equal row IDs and compares the rows as SQL text. KeepStoreCopy makes such a copy with
 * SQLite's backup interface, and CompareStoreWithKept opens it read-only for the row comparison.
 * Differences come back as text lines; the return code only tells whether the comparison ran.
 */
#include "treestore/compare.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "ascii.h"
#include "db.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/names.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/syntax.h"

namespace treestore {

using detail::Stmt;

namespace {

using detail::Narrow;

// Gives seconds.replica.event. Three 32-bit numbers take at most 30 digits, which with two dots
// and the terminator makes 33 of the 40 bytes.
std::string Stamp(const TimeStamp& t) {
  char b[40];
  std::snprintf(b, sizeof b, "%u.%u.%u", unsigned(t.seconds), unsigned(t.replica),
                unsigned(t.event));
  return b;
}

// A value as both copies can hold it: IDs inside it replaced by full names.
struct Value {
  std::string attr, data;
  int64_t cts, mts;
  // The stamps take part in the order, so values with the same data but different stamps are
  // different members of the set.
  bool operator<(const Value& o) const {
    return std::tie(attr, data, cts, mts) < std::tie(o.attr, o.data, o.cts, o.mts);
  }
};

// The values are a set, so the order in which a store returns them does not matter and values
// equal in all four fields count once.
struct Entry {
  std::string className;
  uint32_t flags = 0;
  TimeStamp cts, mts;
  std::set<Value> values;
};

// Holds a reference to the store, which must outlive the reader.
class Reader {
 public:
  explicit Reader(Store& s) : s_(s), entries_(s) {}

  // Adds the entries of one partition to `out`. After an error the map may hold those read so far,
  // so callers use it only on kOk.
  int read(uint32_t partition, std::map<std::u16string, Entry>* out) {
    uint32_t vector = 0, status = 0;
    // The results are not checked: an ID that stays 0 means that there is nothing to skip, which
    // the value loop tests before it compares.
    Schema(s_).findByNickname(kNicknameSyncVector, &vector);
    Schema(s_).findByName(false, u"Partition Status", &status);
    Stmt q(s_.db(), "SELECT id FROM entry WHERE partition=?1 ORDER BY id");
    q.bindU(1, partition);
    std::vector<uint32_t> ids;
    int rc;
    while ((rc = q.step()) == 1) ids.push_back(q.u32(0));
    if (rc < 0) return rc;
    for (uint32_t id : ids) {
      EntryRecord e;
      if (int st = entries_.get(id, &e)) return st;
      std::u16string dn;
      if (int st = entries_.distinguishedName(id, &dn)) return st;
      // The full name is the key because it is what both copies share; the entry's ID has a
      // meaning in this store only.
      Entry& mine = (*out)[dn];
      if (int st = definitionName(e.classId, &mine.className)) return st;
      mine.flags = e.flags;
      mine.cts = e.cts;
      mine.mts = e.mts;
      // Rows without flag 8 are left out, so a value that one copy holds only without that flag
      // counts as absent there.
      Stmt v(s_.db(),
             "SELECT attr,data,cts,mts FROM value WHERE entry=?1 AND (flags & 8)<>0");
      v.bindU(1, id);
      while ((rc = v.step()) == 1) {
        uint32_t attr = v.u32(0);
        if ((vector && attr == vector) || (status && attr == status)) continue;
        Value value;
        if (int st = definitionName(attr, &value.attr)) return st;
        if (int st = data(attr, v.blob(1), &value.data)) return st;
        value.cts = v.i64(2);
        value.mts = v.i64(3);
        mine.values.insert(std::move(value));
      }
      if (rc < 0) return rc;
    }
    return kOk;
  }

 private:
  // Names a class or attribute by the rdn of its definition entry. Reserved IDs are not looked up
  // but written as # and eight hex digits, so they read the same for both copies.
  int definitionName(uint32_t id, std::string* out) {
    if (id >= kReservedIdBase) {
      char b[16];
      std::snprintf(b, sizeof b, "#%08X", unsigned(id));
      *out = b;
      return kOk;
    }
    EntryRecord def;
    if (int st = entries_.get(id, &def)) return st;
    *out = Narrow(def.rdn);
    return kOk;
  }

  // Turns a value into text that can be compared across stores: IDs become bracketed names, other
  // bytes two hex digits. Six bytes with an entry ID in the first four and 01 FF after it become
  // the full name in angle brackets followed by 01ff.
  int data(uint32_t attr, std::vector<uint8_t> bytes, std::string* out) {
    uint32_t syntax = kSynUnknown;
    int32_t nickname = kNoNickname;
    if (attr < kReservedIdBase) {
      int st = Schema(s_).attributeSyntax(attr, &syntax, &nickname);
      // An attribute that the schema does not have is no reason to stop the comparison; other
      // errors are.
      if (st && st != kNoSuchAttribute) return st;
    }
    std::string text;
    if (syntax == kSynClassName && bytes.size() == 4) {
      // A class by its name: each server has its own ID for it.
      uint32_t id;
      std::memcpy(&id, bytes.data(), 4);
      // A failed lookup becomes a marker text instead of an error, so a value that points to
      // nothing can still be compared and shown.
      if (definitionName(id, &text) != kOk) text = "(missing class)";
      *out = "class " + text;
      return kOk;
    }
    // Entries by their full names, an attribute by its name; a value too
    // short for its IDs is compared as bytes.
    IdPositions at;
    if (ValueIdPositions(syntax, nickname, bytes.data(), bytes.size(), &at)) at = IdPositions();
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size();) {
      const bool entry = i >= at.first && i < at.end;
      // An ID needs all four of its bytes. If the entry range ran to 8 in a value of 6 bytes,
      // bytes 0 to 3 would become a name and the last two would be written as hex.
      if (!(entry || i == at.attribute) || i + 4 > bytes.size()) {
        text += hex[bytes[i] >> 4], text += hex[bytes[i] & 15];
        ++i;
        continue;
      }
      uint32_t id;
      // Copied out because an ID may start at an offset that is not aligned for a uint32_t.
      std::memcpy(&id, bytes.data() + i, 4);
      i += 4;
      std::string name;
      // Reserved IDs go this way even inside the entry range, since definitionName can write them
      // without a record.
      if (!entry || id >= kReservedIdBase) {
        if (definitionName(id, &name) != kOk) name = "(missing attribute)";
        text += "{" + name + "}";
        continue;
      }
      std::u16string dn;
      if (entries_.distinguishedName(id, &dn) != kOk) dn = u"(missing entry)";
      text += "<" + Narrow(dn) + ">";
    }
    *out = std::move(text);
    return kOk;
  }

  Store& s_;
  Entries entries_;
};

// The rows of one table of a store, by key, as SQL literals, less the
// values of the attributes each server rewrites on its own (`skipped`,
// bound as ?1 and ?2 where the query names them).
struct SavedCopyTable {
  const char* name;
  const char* sql;  // key, then the row as one text
};

// quote() keeps types apart: NULL and the text 'NULL' give different literals. Columns are listed
// by hand, so one that is not named here, such as crc or the partition's last_ts, can differ
// without being reported. The id comes first because it pairs the rows of the two stores.
const SavedCopyTable kSavedCopyTables[] = {
    {"entry",
     "SELECT id, quote(partition)||','||quote(parent)||','||quote(class)||','||quote(flags)||','"
     "||quote(iflags)||','||quote(cts)||','||quote(mts)||','||quote(rdn)||','||quote(sib)||','"
     "||quote(subcount) FROM entry"},
    {"value",
     "SELECT id, quote(entry)||','||quote(attr)||','||quote(ord)||','||quote(flags)||','"
     "||quote(cts)||','||quote(mts)||','||quote(data)||','||quote(stream) FROM value "
     "WHERE attr NOT IN (?1, ?2)"},
    {"partition",
     "SELECT id, quote(root)||','||quote(type)||','||quote(state)||','||quote(flags) "
     "FROM partition"},
    {"reference",
     "SELECT id, quote(target)||','||quote(source)||','||quote(attr)||','||quote(value) "
     "FROM reference"},
    {"aux_class", "SELECT id, quote(entry)||','||quote(class) FROM aux_class"},
    {"attr_dts",
     "SELECT id, quote(entry)||','||quote(attr)||','||quote(ts) FROM attr_dts "
     "WHERE attr NOT IN (?1, ?2)"},
};

int SavedCopyRows(Store& s, const SavedCopyTable& t, std::map<int64_t, std::string>* out) {
  // Each server's own bookkeeping; 0 (no attribute) where the schema lacks one.
  uint32_t vector = 0, status = 0;
  Schema(s).findByNickname(kNicknameSyncVector, &vector);
  Schema(s).findByName(false, u"Partition Status", &status);
  Stmt q(s.db(), t.sql);
  if (q.status()) return q.status();
  // The parameter count tells which queries leave out the two attributes: value and attr_dts have
  // two parameters, the others none, and binding to those would be an error.
  if (sqlite3_bind_parameter_count(q.raw()) == 2) q.bindU(1, vector).bindU(2, status);
  int rc;
  while ((rc = q.step()) == 1) (*out)[q.i64(0)] = q.text(1);
  return rc < 0 ? rc : kOk;
}

}  // namespace

// Needs two states of the same store, as rows are paired by ID. One table of each is held in
// memory at a time. Stores without differences give an empty text; differences still return kOk.
int CompareStoreWithCopy(Store& now, Store& saved, std::string* differences) {
  differences->clear();
  for (const SavedCopyTable& t : kSavedCopyTables) {
    std::map<int64_t, std::string> a, b;
    if (int st = SavedCopyRows(now, t, &a)) return st;
    if (int st = SavedCopyRows(saved, t, &b)) return st;
    auto say = [&](int64_t key, const std::string& what) {
      *differences += std::string(t.name) + " " + std::to_string(key) + ": " + what + "\n";
    };
    // This loop finds new and changed rows, the one after it rows that are gone. With keys 1 and 2
    // now and 2 and 3 saved, 1 is new, 2 is compared and 3 is gone.
    for (const auto& [key, row] : a) {
      auto it = b.find(key);
      if (it == b.end()) say(key, "new (" + row + ")");
      else if (it->second != row) say(key, "now (" + row + "), saved (" + it->second + ")");
    }
    for (const auto& [key, row] : b)
      if (!a.count(key)) say(key, "gone (" + row + ")");
  }
  return kOk;
}

// The partition IDs are given separately because each store may number the same partition
// differently. IDs below kFirstReplicaPartition are refused. Both sides are read completely before
// any difference is written, so a failed read leaves the text empty.
int ComparePartitionCopies(Store& a, uint32_t partitionA, Store& b, uint32_t partitionB,
                           std::string* differences) {
  differences->clear();
  if (partitionA < kFirstReplicaPartition || partitionB < kFirstReplicaPartition)
    return kInvalidParameter;
  std::map<std::u16string, Entry> left, right;
  if (int st = Reader(a).read(partitionA, &left)) return st;
  if (int st = Reader(b).read(partitionB, &right)) return st;
  auto say = [differences](const std::u16string& dn, const std::string& what) {
    *differences += Narrow(dn) + ": " + what + "\n";
  };
  for (const auto& [dn, e] : left) {
    auto it = right.find(dn);
    if (it == right.end()) {
      say(dn, "only in the first copy");
      continue;
    }
    const Entry& o = it->second;
    if (e.className != o.className) say(dn, "class " + e.className + " / " + o.className);
    if (e.flags != o.flags)
      say(dn, "flags " + std::to_string(e.flags) + " / " + std::to_string(o.flags));
    if (!(e.cts == o.cts)) say(dn, "creation " + Stamp(e.cts) + " / " + Stamp(o.cts));
    if (!(e.mts == o.mts)) say(dn, "modification " + Stamp(e.mts) + " / " + Stamp(o.mts));
    auto describe = [](const Value& v) {
      return v.attr + " " + v.data + " created " + Stamp(TimeStamp::unpack(v.cts)) +
             " modified " + Stamp(TimeStamp::unpack(v.mts));
    };
    // A value that differs only in a stamp gives two lines, one from each loop: modified 5.1.2 on
    // one side and 6.1.2 on the other are two different values here.
    for (const Value& v : e.values)
      if (!o.values.count(v)) say(dn, "value only in the first copy: " + describe(v));
    for (const Value& v : o.values)
      if (!e.values.count(v)) say(dn, "value only in the second copy: " + describe(v));
  }
  for (const auto& [dn, e] : right)
    if (!left.count(dn)) say(dn, "only in the second copy");
  return kOk;
}

// Replaces the kept set in `folder` with the present state of `store`, which must be open and
// outside a transaction.
int KeepStoreCopy(Store& store, const std::string& folder) {
  if (!store.isOpen()) return kDatabaseClosed;
  if (store.inTransaction()) return kTransactionActive;
  std::unique_ptr<DataDir> dir;
  if (int st = DataDir::open(folder, true, &dir)) return st;
  // The rename below replaces the set's file, so no store may have it open.
  if (dir->anyOpen()) return kInUse;
  // Written aside and renamed over the kept set, so a failed copy leaves
  // the one kept before.
  const std::string stage = dir->stageFile("kept");
  int st = kOk;
  {
    // The connection to the copy ends with this block, before its file is renamed or removed.
    detail::Db copy;
    if ((st = copy.open(stage, true, false)) == kOk) {
      sqlite3_backup* b = sqlite3_backup_init(copy.raw(), "main", store.db().raw(), "main");
      if (!b) {
        // SQLite leaves the error of a failed backup start on the destination connection.
        st = detail::FromSqlite(sqlite3_errcode(copy.raw()));
      } else {
        // One step: one read of the source, so one committed state.
        const int rc = sqlite3_backup_step(b, -1);
        // The backup has to be finished whatever the step returned, since that frees its handle;
        // the step's error takes precedence.
        const int frc = sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) st = detail::FromSqlite(rc);
        else if (frc != SQLITE_OK) st = detail::FromSqlite(frc);
      }
    }
  }
  std::error_code ec;
  if (st == kOk) {
    std::filesystem::rename(stage, dir->setFile(kLiveSet), ec);
    if (ec) st = kDibIoFailure;
  }
  if (st != kOk) {
    // The outcome of the removal is ignored, so the caller gets the error that made the copy fail.
    std::filesystem::remove(stage, ec);
    return st;
  }
  return dir->noteCreated(kLiveSet);
}

// Gives kDatabaseNotFound if no copy has been kept in `folder`. In the differences, "now" is the
// store passed in and "saved" the kept one.
int CompareStoreWithKept(Store& now, const std::string& folder, std::string* differences) {
  differences->clear();
  std::unique_ptr<DataDir> dir;
  if (int st = DataDir::open(folder, false, &dir)) return st;
  if (!dir->exists(kLiveSet)) return kDatabaseNotFound;
  StoreOptions options;
  options.readOnly = true;
  // Declared after `dir`, so the store is destroyed before the directory object it was opened
  // from.
  std::unique_ptr<Store> kept;
  if (int st = Store::open(*dir, kLiveSet, options, &kept)) return st;
  return CompareStoreWithCopy(now, *kept, differences);
}

}  // namespace treestore
