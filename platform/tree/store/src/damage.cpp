/*
 * Puts one chosen kind of damage into a store or a set's file per method, much of it matching the
 * rules in check.cpp. The record methods run plain SQL on the open store and leave it to the
 * caller to pass IDs that really are missing. The page and index methods take a DataDir and need
 * the set closed, because they write past SQLite or use several short connections. An update that
 * matches no row comes back as kNoSuchEntry.
 */
#include "treestore/damage.h"

#include <cstdio>
#include <filesystem>

#include "db.h"
#include "tables.h"
#include "treestore/status.h"

namespace treestore {

using detail::Stmt;

namespace {
// An UPDATE without a matching row is a success for SQLite, so the change count decides. Call it
// right after the statement, before another one on the same connection changes the count.
int Changed(Store& s, int st) {
  if (st) return st;
  return s.db().changes() ? kOk : kNoSuchEntry;
}
}  // namespace

// `missingParent` must not be 0: that means no parent, which the check reports as an extra top
// entry instead.
int DamageBuilder::danglingParent(uint32_t entry, uint32_t missingParent) {
  Stmt s(store_.db(), "UPDATE entry SET parent=?2 WHERE id=?1");
  return Changed(store_, s.bindU(1, entry).bindU(2, missingParent).exec());
}

// `*valueId` is set only on success and is the ID that the check reports beside the missing entry.
int DamageBuilder::orphanValue(uint32_t missingEntry, uint32_t attr,
                               const std::vector<uint8_t>& data, int64_t* valueId) {
  Stmt s(store_.db(),
         "INSERT INTO value(entry,attr,ord,flags,cts,mts,data,stream) VALUES(?1,?2,1,?3,0,0,?4,0)");
  s.bindU(1, missingEntry).bindU(2, attr).bindU(3, kValuePresent);
  if (int st = s.bindBlob(4, data.data(), data.size()).exec()) return st;
  *valueId = store_.db().lastRowId();
  return kOk;
}

// Replaces every definition value of the entry. Whether `bytes` fails to decode is up to the
// caller.
int DamageBuilder::brokenDefinition(uint32_t definition, const std::vector<uint8_t>& bytes) {
  Stmt s(store_.db(), "UPDATE value SET data=?2 WHERE entry=?1 AND attr=?3");
  s.bindU(1, definition).bindBlob(2, bytes.data(), bytes.size()).bindU(3, kAttrDefinition);
  return Changed(store_, s.exec());
}

// The check notices this only outside partitions 0 and 1, and only if `count` differs from the
// number of present children.
int DamageBuilder::wrongSubordinateCount(uint32_t entry, uint32_t count) {
  Stmt s(store_.db(), "UPDATE entry SET subcount=?2 WHERE id=?1");
  return Changed(store_, s.bindU(1, entry).bindU(2, count).exec());
}

// Adds a partition record instead of changing one. `missingRoot` must not be 0, since the check
// passes over partitions with root 0.
int DamageBuilder::missingPartitionRoot(uint32_t partition, uint32_t missingRoot) {
  Stmt s(store_.db(),
         "INSERT INTO partition(id,root,type,state,flags,last_ts) VALUES(?1,?2,0,0,0,0)");
  return s.bindU(1, partition).bindU(2, missingRoot).exec();
}

int DamageBuilder::unknownPartition(uint32_t entry, uint32_t partition) {
  Stmt s(store_.db(), "UPDATE entry SET partition=?2 WHERE id=?1");
  return Changed(store_, s.bindU(1, entry).bindU(2, partition).exec());
}

// The value ID is missing as well: with 250 as the highest ID the row names value 1000250, and in
// an empty table 1000000.
int DamageBuilder::danglingReference(uint32_t source, uint32_t attr, uint32_t missingTarget) {
  Stmt s(store_.db(),
         "INSERT INTO reference(target,source,attr,value) VALUES(?1,?2,?3,"
         "(SELECT coalesce(max(id),0)+1000000 FROM value))");
  return s.bindU(1, missingTarget).bindU(2, source).bindU(3, attr).exec();
}

// Raises the stored checksum by one within 32 bits: 4294967295 becomes 0, and NULL becomes 1. A
// table that is not in the list gives kInvalidParameter.
int DamageBuilder::badChecksum(const std::string& table, int64_t row) {
  // Only the crc column changes: the triggers that keep it do not fire.
  static const struct {
    const char* table;
    const char* sql;
  } kChanges[] = {
      {"entry", "UPDATE entry SET crc=(coalesce(crc,0)+1)%4294967296 WHERE id=?1"},
      {"value", "UPDATE value SET crc=(coalesce(crc,0)+1)%4294967296 WHERE id=?1"},
      {"partition", "UPDATE partition SET crc=(coalesce(crc,0)+1)%4294967296 WHERE id=?1"},
      {"reference", "UPDATE reference SET crc=(coalesce(crc,0)+1)%4294967296 WHERE id=?1"},
      {"attr_dts", "UPDATE attr_dts SET crc=(coalesce(crc,0)+1)%4294967296 WHERE id=?1"},
  };
  for (const auto& c : kChanges) {
    if (table != c.table) continue;
    Stmt s(store_.db(), c.sql);
    return Changed(store_, s.bind(1, row).exec());
  }
  return kInvalidParameter;
}

// Changes just the two key columns; rdn stays as it was, so the keys no longer fit it.
int DamageBuilder::staleIndex(uint32_t entry) {
  Stmt s(store_.db(), "UPDATE entry SET rdn_key=rdn_key||'~',name_key=name_key||'~' WHERE id=?1");
  return Changed(store_, s.bindU(1, entry).exec());
}

// An index name cannot be bound as a parameter and becomes part of the SQL text, so only names
// from the list are accepted.
int DamageBuilder::dropOperationalIndex(const std::string& name) {
  for (const char* n : detail::kOperationalIndexes) {
    if (name != n) continue;
    std::string sql = "DROP INDEX " + name;
    return store_.db().execScript(sql.c_str());
  }
  return kInvalidParameter;
}

// Inserts `count` values and deletes them again in one transaction, so in the end no row is added
// but the database has had to make room for them all.
int DamageBuilder::bulkDelete(uint32_t entry, uint32_t attr, int count, size_t bytes) {
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  std::vector<uint8_t> data(bytes, 0x5A);
  for (int i = 0; i < count; ++i) {
    Stmt s(store_.db(), "INSERT INTO value(entry,attr,ord,flags,cts,mts,data,stream) "
                        "VALUES(?1,?2,?3,0,0,0,?4,0)");
    data[0] = uint8_t(i);
    // Order numbers from 1000000 up mark the rows for the DELETE below, which spares the
    // attribute's values with lower numbers.
    s.bindU(1, entry).bindU(2, attr).bind(3, 1000000 + i).bindBlob(4, data.data(), data.size());
    if (int st = s.exec()) return st;
  }
  Stmt d(store_.db(), "DELETE FROM value WHERE entry=?1 AND attr=?2 AND ord>=1000000");
  if (int st = d.bindU(1, entry).bindU(2, attr).exec()) return st;
  return w.commit();
}

// Creates a stream file named after an ID that no value has. With 24 as the highest ID it takes
// 1024, which is 400 in hex, so the name is 0000000000000400.stm.
int DamageBuilder::orphanStreamFile(std::string* name) {
  int64_t id;
  {
    Stmt s(store_.db(), "SELECT coalesce(max(id),0)+1000 FROM value");
    int rc = s.step();
    if (rc < 0) return rc;
    id = s.i64(0);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx.stm", static_cast<unsigned long long>(id));
  std::error_code ec;
  std::filesystem::create_directories(store_.streamDir(), ec);
  if (ec) return kDibIoFailure;
  FILE* f = std::fopen((store_.streamDir() + "/" + buf).c_str(), "wb");
  if (!f) return kDibIoFailure;
  bool ok = std::fputs("left behind", f) >= 0;
  // Buffered data may fail to reach the file only at the close, so its result counts too. It
  // stands first in the condition so that the file is closed even after a failed write.
  ok = std::fclose(f) == 0 && ok;
  *name = buf;
  return ok ? kOk : kDibIoFailure;
}

// Leaves the temporary set selected as the current one, with the contents of the set that was
// current before.
int DamageBuilder::axtLeftCurrent(DataDir& dir) {
  std::string cur;
  if (int st = dir.current(&cur)) return st;
  if (int st = dir.copy(cur, kTempSet, true)) return st;
  return dir.select(kTempSet);
}

namespace {

// Overwrites the first bytes of one page of a closed set's file: `query`
// (on a read-only connection to the file, ?1 bound to `name`) answers the
// page, the page size and the rows on the page.
int OverwritePage(DataDir& dir, const std::string& set, const char* query,
                  const std::string& name, int64_t* rows) {
  if (dir.isOpen(set)) return kInUse;
  std::string file = dir.setFile(set);
  if (file.empty()) return kInvalidParameter;
  int64_t page = 0, pageSize = 0;
  {
    // Used only to find the page; the connection ends with this block, before the file is written.
    detail::Db db;
    if (int st = db.open(file, false, true)) return st;
    Stmt s(db, query);
    int rc = s.bindText(1, name).step();
    if (rc < 0) return rc;
    if (rc == 0) return kNoSuchEntry;
    page = s.i64(0);
    pageSize = s.i64(1);
    if (rows) *rows = s.i64(2);
  }
  // Page 1 holds the database header and the schema, so it is never overwritten. 512 is SQLite's
  // smallest page size, so the 200 bytes stay within one page.
  if (page < 2 || pageSize < 512) return kInconsistent;
  FILE* f = std::fopen(file.c_str(), "r+b");
  if (!f) return kDibIoFailure;
  std::string junk(200, '\xA5');
  // SQLite counts pages from 1: page 5 with a page size of 4096 starts at byte 16384.
  bool ok = std::fseek(f, long((page - 1) * pageSize), SEEK_SET) == 0 &&
            std::fwrite(junk.data(), 1, junk.size(), f) == junk.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? kOk : kDibIoFailure;
}

}  // namespace

// Hits the root page, which every search through the index starts from.
int DamageBuilder::corruptIndexPage(DataDir& dir, const std::string& set,
                                    const std::string& index) {
  return OverwritePage(dir, set,
                       "SELECT rootpage,(SELECT page_size FROM pragma_page_size()),0 "
                       "FROM sqlite_master WHERE type='index' AND name=?1",
                       index, nullptr);
}

// Needs an SQLite built with the dbstat table. A table with fewer than two leaves gives
// kNoSuchEntry; otherwise `*rows` gets the number of rows on the page.
int DamageBuilder::corruptTablePage(DataDir& dir, const std::string& set,
                                    const std::string& table, int64_t* rows) {
  // The leaves in key order (dbstat's path); the second last one.
  return OverwritePage(dir, set,
                       "SELECT pageno,(SELECT page_size FROM pragma_page_size()),ncell FROM dbstat "
                       "WHERE name=?1 AND pagetype='leaf' ORDER BY path DESC LIMIT 1 OFFSET 1",
                       table, rows);
}

// Leaves the entry_cts index with the old cts of an entry while its row has a new one.
int DamageBuilder::divergentIndex(DataDir& dir, const std::string& set, uint32_t entry) {
  if (dir.isOpen(set)) return kInUse;
  std::string file = dir.setFile(set);
  if (file.empty()) return kInvalidParameter;
  // The index's schema row is taken out (its pages stay as they are), the
  // row changed without it, and the schema row put back: each step on a
  // connection of its own, which reads the schema afresh.
  std::string sql;
  int64_t root = 0;
  {
    detail::Db db;
    if (int st = db.open(file, false, false)) return st;
    {
      Stmt s(db, "SELECT sql,rootpage FROM sqlite_master WHERE type='index' AND name='entry_cts'");
      int rc = s.step();
      if (rc < 0) return rc;
      if (rc == 0) return kNoSuchEntry;
      sql = s.text(0);
      root = s.i64(1);
    }
    // SQLite refuses direct changes to sqlite_master unless writable_schema is on, and the setting
    // lasts only for this connection.
    if (int st = db.execScript(
            "PRAGMA writable_schema=ON; "
            "DELETE FROM sqlite_master WHERE type='index' AND name='entry_cts';"))
      return st;
  }
  {
    detail::Db db;
    if (int st = db.open(file, false, false)) return st;
    // This connection does not know the index, so SQLite updates the row and leaves the old key in
    // the index pages. The added number is 2 to the power of 32, one more in the upper half of
    // cts.
    Stmt s(db, "UPDATE entry SET cts=cts+4294967296 WHERE id=?1");
    if (int st = s.bindU(1, entry).exec()) return st;
    if (db.changes() == 0) return kNoSuchEntry;
  }
  detail::Db db;
  if (int st = db.open(file, false, false)) return st;
  if (int st = db.execScript("PRAGMA writable_schema=ON")) return st;
  // The same root page makes the untouched pages the index again, now out of step with the row.
  Stmt s(db, "INSERT INTO sqlite_master(type,name,tbl_name,rootpage,sql) "
             "VALUES('index','entry_cts','entry',?1,?2)");
  return s.bind(1, root).bindText(2, sql).exec();
}

}  // namespace treestore
