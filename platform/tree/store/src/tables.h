// Internal: the store's tables, as data. The DDL creates them; the change log
// triggers and changesets use the same numbering and column lists.
#pragma once

namespace treestore::detail {

// 2: replica rings are Replica values of the partition roots (the replica
// table of format 1 is gone; opening a format-1 set converts it).
// 3: entry and value rows carry a CRC-32 of their columns (`crc`), kept by
// triggers on every write, so that the check finds a row changed behind the
// store's back; a format-2 set gets the column and its sums when opened.
// 4: the fixed records as the repair reads them (fixed partition records
// in state and type 0xFFFFFFFF, the bindery partition's root and the
// Supervisor entry), definition values under 0xFF00000C.
// 5: subordinate counts are of the present children (they were of all
// children); partition, reference and time-stamp (attr_dts) rows carry a
// checksum too. An older set is recounted and summed when opened.
// 6: the tree root a set holds carries the tree's key (tree_key.h); an older
// set gets the definitions and a key of its own when opened.
// 7: every entry of a replica holds its "Object Class" values, its naming
// values flagged and a modification stamp not older than its newest value
// (entry_rules.h); the top entry has the virtual root's class and the tree
// root comes first among its children. An older set is made so when opened.
// 8: object ACL values are kept trustee, protected attribute, privileges
// (they were privileges first), and the back-reference rows are of every ID
// a value refers to (syntax.h IndexedTargets; they were of names and typed
// names only). An older set has both made again when opened, and gets the
// base schema's definitions that its own code had not made yet.
// 9: an external reference keeps its class only with the back-linked flag,
// else it has none (split.h SettleExternalReference); the sync made them
// with a class and without the flag, which an older set has mended at open.
// 10: the class "Top" admits "ACL" and "Inherited ACL" (optional), so that
// every object may hold its rights; an older set gets both in its "Top"
// (and the "Inherited ACL" definition where it lacks one) when opened.
inline constexpr int kFormatVersion = 10;
inline constexpr int kOldestFormatVersion = 1;

struct TableInfo {
  int index;            // number used in the change log and in changesets
  const char* name;
  const char* columns;  // every column, "id" first
  int columnCount;
};

inline constexpr TableInfo kTables[] = {
    {1, "meta", "id,key,value", 3},
    {2, "partition", "id,root,type,state,flags,last_ts", 6},
    {3, "entry", "id,partition,parent,class,flags,iflags,cts,mts,rdn,rdn_key,name_key,sib,subcount", 13},
    {4, "aux_class", "id,entry,class", 3},
    {5, "attr_dts", "id,entry,attr,ts", 4},
    {6, "value", "id,entry,attr,ord,flags,cts,mts,data,stream", 9},
    {7, "reference", "id,target,source,attr,value", 5},
    {9, "change_cache", "id,partition,entry,ts,data", 5},
};

// Rows of format 1's replica table in a changeset of an older stream: they
// are collected in a connection-only table and become ring values
// (ConvertLegacyReplicas) when the changeset is applied. Table 8 stays taken.
inline constexpr TableInfo kLegacyReplicaTable = {
    8, "temp.legacy_replica", "id,partition,server,type,state,number", 6};

inline constexpr int kEntryTableIndex = 3, kValueTableIndex = 6;

inline const TableInfo* TableByIndex(int index) {
  for (const TableInfo& t : kTables)
    if (t.index == index) return &t;
  return nullptr;
}

// Every table has an explicit INTEGER PRIMARY KEY so that row IDs survive
// VACUUM and a restored snapshot keeps the keys the change log refers to.
inline constexpr const char* kSchemaSql = R"SQL(
CREATE TABLE meta(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE, value);
CREATE TABLE partition(id INTEGER PRIMARY KEY, root INTEGER NOT NULL, type INTEGER NOT NULL,
  state INTEGER NOT NULL, flags INTEGER NOT NULL, last_ts INTEGER NOT NULL, crc INTEGER);
CREATE TABLE entry(id INTEGER PRIMARY KEY, partition INTEGER NOT NULL, parent INTEGER NOT NULL,
  class INTEGER NOT NULL, flags INTEGER NOT NULL, iflags INTEGER NOT NULL,
  cts INTEGER NOT NULL, mts INTEGER NOT NULL, rdn TEXT NOT NULL, rdn_key TEXT NOT NULL,
  name_key TEXT NOT NULL, sib INTEGER NOT NULL, subcount INTEGER NOT NULL, crc INTEGER);
CREATE TABLE aux_class(id INTEGER PRIMARY KEY, entry INTEGER NOT NULL, class INTEGER NOT NULL,
  UNIQUE(entry, class));
CREATE TABLE attr_dts(id INTEGER PRIMARY KEY, entry INTEGER NOT NULL, attr INTEGER NOT NULL,
  ts INTEGER NOT NULL, crc INTEGER, UNIQUE(entry, attr));
CREATE TABLE value(id INTEGER PRIMARY KEY, entry INTEGER NOT NULL, attr INTEGER NOT NULL,
  ord INTEGER NOT NULL, flags INTEGER NOT NULL, cts INTEGER NOT NULL, mts INTEGER NOT NULL,
  data BLOB NOT NULL, stream INTEGER NOT NULL DEFAULT 0, crc INTEGER);
CREATE TABLE reference(id INTEGER PRIMARY KEY, target INTEGER NOT NULL, source INTEGER NOT NULL,
  attr INTEGER NOT NULL, value INTEGER NOT NULL, crc INTEGER, UNIQUE(target, value));
CREATE TABLE change_cache(id INTEGER PRIMARY KEY, partition INTEGER NOT NULL,
  entry INTEGER NOT NULL, ts INTEGER NOT NULL, data BLOB, UNIQUE(partition, entry));
CREATE TABLE changelog(seq INTEGER PRIMARY KEY AUTOINCREMENT, tbl INTEGER NOT NULL,
  key INTEGER NOT NULL, UNIQUE(tbl, key));
)SQL";

// The indexes the store's queries rely on. Kept apart from the tables so that
// a set that lost one can have it made again (Store::repairIndexes).
inline constexpr const char* kIndexSql = R"SQL(
CREATE INDEX IF NOT EXISTS entry_child ON entry(parent, sib, id);
CREATE INDEX IF NOT EXISTS entry_rdn ON entry(parent, rdn_key);
CREATE INDEX IF NOT EXISTS entry_name ON entry(parent, name_key);
CREATE INDEX IF NOT EXISTS entry_partition ON entry(partition, id);
CREATE INDEX IF NOT EXISTS entry_subcount ON entry(subcount, partition);
CREATE INDEX IF NOT EXISTS entry_class ON entry(class);
CREATE INDEX IF NOT EXISTS entry_cts ON entry(cts);
CREATE INDEX IF NOT EXISTS value_entry ON value(entry, attr, ord, id);
CREATE INDEX IF NOT EXISTS value_attr ON value(attr, data, entry);
CREATE INDEX IF NOT EXISTS reference_value ON reference(value);
CREATE INDEX IF NOT EXISTS reference_source ON reference(source);
)SQL";

// Schema nicknames live in the subordinate-count field: the index that finds
// a definition by nickname without reading the whole schema partition.
inline constexpr const char* kNicknameIndexSql =
    "CREATE INDEX IF NOT EXISTS entry_subcount ON entry(subcount, partition)";

// The operational indexes: only the queries of the agent's iterators use
// them, so the store works (slowly) without them and a missing one is a
// problem of its own that the operational index pass makes again.
inline constexpr const char* kOperationalIndexes[] = {"entry_class", "entry_cts", "value_attr"};
inline constexpr const char* kOperationalIndexCreate[] = {
    "CREATE INDEX IF NOT EXISTS entry_class ON entry(class)",
    "CREATE INDEX IF NOT EXISTS entry_cts ON entry(cts)",
    "CREATE INDEX IF NOT EXISTS value_attr ON value(attr, data, entry)"};

// The rows that carry a checksum: the table, and the columns it covers in
// the order they are summed (every column but crc). The function row_crc
// is registered on every connection of the store (Db::open).
struct ChecksumTable {
  const char* table;
  const char* columns;
  const char* newColumns;  // the same with NEW. in front, for the triggers
  const char* types;       // each column's SQLite type: 'i' integer, 't' text, 'b' blob
};
inline constexpr ChecksumTable kChecksumTables[] = {
    {"entry", "id,partition,parent,class,flags,iflags,cts,mts,rdn,rdn_key,name_key,sib,subcount",
     "NEW.id,NEW.partition,NEW.parent,NEW.class,NEW.flags,NEW.iflags,NEW.cts,NEW.mts,NEW.rdn,"
     "NEW.rdn_key,NEW.name_key,NEW.sib,NEW.subcount",
     "iiiiiiiitttii"},
    {"value", "id,entry,attr,ord,flags,cts,mts,data,stream",
     "NEW.id,NEW.entry,NEW.attr,NEW.ord,NEW.flags,NEW.cts,NEW.mts,NEW.data,NEW.stream",
     "iiiiiiibi"},
    {"partition", "id,root,type,state,flags,last_ts",
     "NEW.id,NEW.root,NEW.type,NEW.state,NEW.flags,NEW.last_ts", "iiiiii"},
    {"reference", "id,target,source,attr,value",
     "NEW.id,NEW.target,NEW.source,NEW.attr,NEW.value", "iiiii"},
    {"attr_dts", "id,entry,attr,ts", "NEW.id,NEW.entry,NEW.attr,NEW.ts", "iiii"},
};

// Sets every subordinate count (but those of partitions 0 and 1, which
// hold nicknames) to the entry's present children.
inline constexpr const char* kRecountSubordinatesSql =
    "UPDATE entry SET subcount=(SELECT count(*) FROM entry c WHERE c.parent=entry.id AND "
    "(c.flags&1)<>0) WHERE partition NOT IN (0,1) AND subcount<>(SELECT count(*) FROM entry c "
    "WHERE c.parent=entry.id AND (c.flags&1)<>0)";

inline constexpr const char* kIndexNames[] = {
    "entry_child", "entry_rdn",  "entry_name",      "entry_partition", "entry_subcount",
    "entry_class", "entry_cts",   "value_entry", "value_attr", "reference_value",
    "reference_source"};

}  // namespace treestore::detail
