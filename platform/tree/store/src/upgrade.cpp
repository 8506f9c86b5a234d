#include "upgrade.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "db.h"
#include "tables.h"
#include "treestore/entries.h"
#include "treestore/entry_rules.h"
#include "treestore/partitions.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/split.h"
#include "treestore/status.h"
#include "treestore/tree_key.h"

namespace treestore {

using detail::Stmt;

namespace detail {

namespace {

std::string LegacyKey(int64_t row) { return "legacy_replica:" + std::to_string(row); }

// The Replica attribute, defined when an old set's schema lacks it.
int EnsureReplicaAttribute(Store& store) {
  uint32_t id;
  int st = Schema(store).findByNickname(94, &id);
  if (st != kNoSuchEntry) return st;
  AttributeDef def;
  def.name = u"Replica";
  def.nickname = 94;
  def.syntax = kSynReplicaPointer;
  def.flags = kSfNonRemovable;
  return Schema(store).createAttribute(&def);
}

}  // namespace

int CreateLogTriggers(Db& db) {
  // Every write to a table notes the row in the change log (one row per key,
  // the latest sequence), from which incremental changesets are built.
  for (const detail::TableInfo& t : detail::kTables) {
    static const char* const kEvents[][2] = {
        {"INSERT", "NEW"}, {"UPDATE", "NEW"}, {"DELETE", "OLD"}};
    for (const auto& ev : kEvents) {
      std::string sql = std::string("CREATE TRIGGER ") + t.name + "_log_" + ev[0] + " AFTER " +
                        ev[0] + " ON " + t.name +
                        " BEGIN INSERT OR REPLACE INTO changelog(tbl,key) VALUES(" +
                        std::to_string(t.index) + "," + ev[1] + ".id); END;";
      if (int st = db.execScript(sql.c_str())) return st;
    }
  }
  return kOk;
}

int CreateChecksumTriggers(Db& db) {
  for (const ChecksumTable& t : kChecksumTables) {
    std::string set = std::string("UPDATE ") + t.table + " SET crc=row_crc(" + t.newColumns +
                      ") WHERE id=NEW.id; END;";
    std::string sql = std::string("CREATE TRIGGER IF NOT EXISTS ") + t.table +
                      "_crc_INSERT AFTER INSERT ON " + t.table + " BEGIN " + set +
                      "CREATE TRIGGER IF NOT EXISTS " + t.table + "_crc_UPDATE AFTER UPDATE OF " +
                      t.columns + " ON " + t.table + " BEGIN " + set;
    if (int st = db.execScript(sql.c_str())) return st;
  }
  return kOk;
}

int PrepareLegacyReplicas(Store& store) {
  return store.db().execScript(
      "CREATE TEMP TABLE IF NOT EXISTS legacy_replica(id INTEGER PRIMARY KEY, partition INTEGER,"
      " server INTEGER, type INTEGER, state INTEGER, number INTEGER);"
      "CREATE TEMP TABLE IF NOT EXISTS legacy_replica_gone(id INTEGER PRIMARY KEY);");
}

int ConvertLegacyReplicas(Store& store) {
  struct Row {
    int64_t key;
    ReplicaRecord r;
  };
  std::vector<Row> rows;
  std::vector<int64_t> gone;
  {
    Stmt s(store.db(), "SELECT id,partition,server,type,state,number FROM temp.legacy_replica ORDER BY id");
    int rc;
    while ((rc = s.step()) == 1) {
      Row row{s.i64(0), {}};
      row.r.partition = s.u32(1);
      row.r.server = s.u32(2);
      row.r.type = s.u32(3);
      row.r.state = s.u32(4);
      row.r.number = s.u32(5);
      rows.push_back(std::move(row));
    }
    if (rc < 0) return rc;
  }
  {
    Stmt s(store.db(), "SELECT id FROM temp.legacy_replica_gone ORDER BY id");
    int rc;
    while ((rc = s.step()) == 1) gone.push_back(s.i64(0));
    if (rc < 0) return rc;
  }
  if (rows.empty() && gone.empty()) return kOk;
  WriteScope w(store.db());
  if (w.status()) return w.status();
  if (!rows.empty()) {
    if (int st = EnsureReplicaAttribute(store)) return st;
  }
  Partitions partitions(store);
  for (Row& row : rows) {
    PartitionRecord p;
    if (int st = partitions.get(row.r.partition, &p)) return st;
    // Format 1 kept no remote IDs: this server's own is its root.
    if (row.r.server == store.localServer()) row.r.remoteId = p.root;
    if (int st = partitions.setReplica(row.r)) return st;
    Stmt update(store.db(), "UPDATE meta SET value=?2 WHERE key=?1");
    Stmt insert(store.db(), "INSERT INTO meta(key,value) VALUES(?1,?2)");
    int64_t where = int64_t(uint64_t(row.r.partition) << 32 | row.r.server);
    for (Stmt* s : {&update, &insert}) s->bindText(1, LegacyKey(row.key)).bind(2, where);
    if (int st = detail::UpdateElseInsert(store.db(), update, insert)) return st;
  }
  for (int64_t key : gone) {
    int64_t where;
    {
      Stmt s(store.db(), "SELECT value FROM meta WHERE key=?1");
      int rc = s.bindText(1, LegacyKey(key)).step();
      if (rc < 0) return rc;
      if (rc == 0) continue;  // a row this set never had
      where = s.i64(0);
    }
    int st = partitions.removeReplica(uint32_t(uint64_t(where) >> 32), uint32_t(where));
    if (st != kOk && st != kNoSuchEntry && st != kNoSuchPartition) return st;
    Stmt s(store.db(), "DELETE FROM meta WHERE key=?1");
    if ((st = s.bindText(1, LegacyKey(key)).exec())) return st;
  }
  if (int st = store.db().execScript("DELETE FROM temp.legacy_replica; DELETE FROM temp.legacy_replica_gone;"))
    return st;
  return w.commit();
}

}  // namespace detail

namespace {

// The summed rows get their column (unless a set taken back to an older
// format by hand still has it), their sums and the triggers that keep them.
int AddChecksums(detail::Db& db) {
  std::string sql;
  for (const detail::ChecksumTable& t : detail::kChecksumTables) {
    Stmt q(db, "SELECT count(*) FROM pragma_table_info(?1) WHERE name='crc'");
    int rc = q.bindText(1, t.table).step();
    if (rc < 0) return rc;
    if (q.i64(0) == 0) sql += std::string("ALTER TABLE ") + t.table + " ADD COLUMN crc INTEGER;";
    sql += std::string("UPDATE ") + t.table + " SET crc=row_crc(" + t.columns + ");";
  }
  if (int rc = db.execScript(sql.c_str())) return rc;
  return detail::CreateChecksumTriggers(db);
}

// Format 3 to 4: the fixed records as the repair reads them, and the
// definition values under their new attribute ID.
int FixedRecords(Store& store) {
  int64_t now = store.now();
  uint32_t seconds = now < 0 ? 0 : now > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(now);
  TimeStamp ts{seconds, store.replicaNumber(), 1};
  Stmt states(store.db(),
              "UPDATE partition SET state=?1, type=CASE WHEN id=0 THEN type ELSE ?1 END "
              "WHERE id<=?2");
  if (int st = states.bindU(1, kFixedRecordField).bindU(2, kPartitionBindery).exec()) return st;
  if (int st = detail::AddBinderyEntries(store, store.pseudoServerId(), ts)) return st;
  Stmt values(store.db(), "UPDATE value SET attr=?1 WHERE attr=?2");
  return values.bindU(1, kAttrDefinition).bindU(2, kAttrDefinitionFormat2).exec();
}

// Format 6 to 7: the top entry's class, its children in the order that
// puts the tree root first (the fixed ones it was made with go last), and
// every entry whole.
int WholeEntries(Store& store) {
  Stmt top(store.db(), "UPDATE entry SET class=?1 WHERE id=?2");
  if (int st = top.bindU(1, kClassVirtualRoot).bindU(2, store.topId()).exec()) return st;
  Stmt fixed(store.db(),
             "UPDATE entry SET sib=sib+(SELECT coalesce(max(sib),0) FROM entry WHERE parent=?1) "
             "WHERE parent=?1 AND id IN (?2,?3)");
  fixed.bindU(1, store.topId()).bindU(2, store.schemaRootId()).bindU(3, store.pseudoServerId());
  if (int st = fixed.exec()) return st;
  // Each server's own values: the entry's stamp does not follow them.
  uint32_t vector = 0, status = 0;
  Schema(store).findByNickname(kNicknameSyncVector, &vector);
  Schema(store).findByName(false, u"Partition Status", &status);
  Stmt own(store.db(), "UPDATE value SET flags=flags|?1 WHERE attr IN (?2,?3)");
  if (int st = own.bindU(1, kValuePerReplica).bindU(2, vector).bindU(3, status).exec()) return st;
  return CompleteEntries(store);
}

}  // namespace

int detail::SwapAclEnds(Store& store) {
  std::vector<uint32_t> attrs;
  Schema schema(store);
  if (int st = schema.list(false, &attrs)) return st;
  for (uint32_t attr : attrs) {
    uint32_t syntax;
    int st = schema.attributeSyntax(attr, &syntax);
    if (st == kNoSuchAttribute) continue;
    if (st) return st;
    if (syntax != kSynObjectACL) continue;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> acls;
    {
      Stmt s(store.db(), "SELECT id,data FROM value WHERE attr=?1 AND length(data)=12");
      s.bindU(1, attr);
      int rc;
      while ((rc = s.step()) == 1) acls.emplace_back(s.i64(0), s.blob(1));
      if (rc < 0) return rc;
    }
    for (auto& [id, data] : acls) {
      std::swap_ranges(data.begin(), data.begin() + 4, data.begin() + 8);
      Stmt s(store.db(), "UPDATE value SET data=?2 WHERE id=?1");
      if ((st = s.bind(1, id).bindBlob(2, data.data(), data.size()).exec())) return st;
    }
  }
  return kOk;
}

namespace {

// Format 7 to 8: object ACL values in the order trustee, protected
// attribute, privileges (the words were the other way round), and the
// back-reference rows of every ID a value refers to.
int AclOrderAndReferences(Store& store) {
  if (int st = detail::SwapAclEnds(store)) return st;
  return detail::RebuildReferences(store);
}

// Format 8 to 9: external references as the class check reads them, the
// class kept only with the back-linked flag (the sync made them without).
int SettledExternalReferences(Store& store) {
  Entries entries(store);
  std::vector<EntryRecord> refs;
  int st = entries.forEachInPartition(kPartitionExternal, [&](const EntryRecord& e) {
    // The fixed entries keep their reserved classes.
    if (e.classId < kReservedIdBase || e.classId == kNoClass) refs.push_back(e);
    return int(kOk);
  });
  if (st) return st;
  for (EntryRecord& e : refs) {
    if ((st = SettleExternalReference(store, &e)) || (st = entries.update(e))) return st;
  }
  return kOk;
}

// Format 9 to 10: every object may hold its rights. "Top" lists "ACL"
// and "Inherited ACL" among its optional attributes (the definition of
// the latter made where the set lacks it); a set made before held neither
// there, and the class check took every such value for one no class admits.
int TopAdmitsRights(Store& store) {
  constexpr int32_t kNicknameTop = 143;
  if (int st = SeedSchema(store)) return st;
  Schema schema(store);
  uint32_t top;
  int st = schema.findByNickname(kNicknameTop, &top);
  if (st == kNoSuchEntry) st = schema.findByName(true, u"Top", &top);
  if (st) return st;
  ClassDef def;
  if ((st = schema.readClass(top, &def))) return st;
  std::vector<uint32_t>& optional = def.rules[size_t(kRuleOptional)];
  const size_t before = optional.size();
  for (const char16_t* name : {u"ACL", u"Inherited ACL"}) {
    uint32_t attr;
    if ((st = schema.findByName(false, name, &attr))) return st;
    if (std::find(optional.begin(), optional.end(), attr) == optional.end())
      optional.push_back(attr);
  }
  return optional.size() == before ? int(kOk) : schema.updateClass(def);
}

}  // namespace

int Store::upgrade(int64_t format) {
  // One transaction a step: a set is either still in its format or fully in
  // the next one, which the next open takes on from.
  auto step = [this](auto&& body, int next) -> int {
    upgrading_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{upgrading_};
    if (int st = db_->execScript("BEGIN IMMEDIATE")) return st;
    inTransaction_ = true;
    int st = body();
    if (st == kOk) {
      const std::string sql = "UPDATE meta SET value=" + std::to_string(next) + " WHERE key='format';";
      st = db_->execScript(sql.c_str());
    }
    if (st) {
      rollback();
      return st;
    }
    return commit();
  };
  if (format == 1) {
    if (int st = upgradeFrom1()) return st;
    format = 2;
  }
  if (format == 2) {
    if (int st = step([this] { return AddChecksums(*db_); }, 3)) return st;
    format = 3;
  }
  if (format == 3) {
    if (int st = step([this] { return FixedRecords(*this); }, 4)) return st;
    format = 4;
  }
  if (format == 4) {
    // Counts of present children; partition, reference and time-stamp rows
    // summed as entry and value rows are.
    int st = step(
        [this]() -> int {
          if (int rc = db_->execScript(detail::kRecountSubordinatesSql)) return rc;
          return AddChecksums(*db_);
        },
        5);
    if (st) return st;
    format = 5;
  }
  if (format == 5) {
    // The tree's key, drawn here when the set holds the root without one:
    // replicas opened apart each draw theirs, and the first sync leaves the
    // newest pair on every one.
    int st = step(
        [this]() -> int {
          uint32_t root;
          int rc = HeldTreeRoot(*this, &root);
          if (rc == kNoSuchEntry) return DefineTreeKey(*this);
          if (rc) return rc;
          TreeKey key;
          rc = ReadTreeKey(*this, root, &key);
          return rc == kNoSuchAttribute ? AddTreeKey(*this, root) : rc;
        },
        6);
    if (st) return st;
    format = 6;
  }
  if (format == 6) {
    if (int st = step([this] { return WholeEntries(*this); }, 7)) return st;
    format = 7;
  }
  if (format == 7) {
    // ACL order and back references; and the base schema's definitions that
    // the set's own code did not make yet ("Obituary", "ACL"...), which this
    // code reads as a new set has them.
    int st = step(
        [this]() -> int {
          if (int rc = SeedSchema(*this)) return rc;
          return AclOrderAndReferences(*this);
        },
        8);
    if (st) return st;
    format = 8;
  }
  if (format == 8) {
    if (int st = step([this] { return SettledExternalReferences(*this); }, 9)) return st;
    format = 9;
  }
  if (format == 9) {
    if (int st = step([this] { return TopAdmitsRights(*this); }, 10)) return st;
    format = 10;
  }
  return format == detail::kFormatVersion ? kOk : kDatabaseFormat;
}

int Store::upgradeFrom1() {
  upgrading_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{upgrading_};
  // One transaction: a set is either still format 1 or fully format 2.
  if (int st = db_->execScript("BEGIN IMMEDIATE")) return st;
  inTransaction_ = true;
  auto fail = [this](int st) {
    rollback();
    return st;
  };
  if (int st = detail::PrepareLegacyReplicas(*this)) return fail(st);
  if (int st = db_->execScript(
          "INSERT INTO temp.legacy_replica SELECT id,partition,server,type,state,number "
          "FROM main.replica"))
    return fail(st);
  // This server is the one whose replica number the old stamps carried.
  if (localServer_ == 0) {
    uint32_t server = 0;
    {
      Stmt s(*db_, "SELECT server FROM temp.legacy_replica WHERE number=?1 ORDER BY partition LIMIT 1");
      int rc = s.bind(1, replica_).step();
      if (rc < 0) return fail(rc);
      if (rc == 1) server = s.u32(0);
    }
    if (server != 0) {
      if (int st = setLocalServer(server)) return fail(st);
    }
  }
  if (int st = db_->execScript(
          "DROP TRIGGER IF EXISTS replica_log_INSERT; DROP TRIGGER IF EXISTS replica_log_UPDATE;"
          "DROP TRIGGER IF EXISTS replica_log_DELETE; DROP TABLE main.replica;"
          "DELETE FROM changelog WHERE tbl=8;"
          "UPDATE meta SET value=2 WHERE key='format';"))
    return fail(st);
  if (int st = detail::ConvertLegacyReplicas(*this)) return fail(st);
  return commit();
}

}  // namespace treestore
