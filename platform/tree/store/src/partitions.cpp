#include "treestore/partitions.h"

#include "db.h"
#include "treestore/status.h"

namespace treestore {

using detail::Stmt;

namespace {

#define PARTITION_COLUMNS "id,root,type,state,flags,last_ts"

int OnePartition(Stmt& s, PartitionRecord* out) {
  int rc = s.step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchPartition;
  out->id = s.u32(0);
  out->root = s.u32(1);
  out->type = s.u32(2);
  out->state = s.u32(3);
  out->flags = s.u32(4);
  out->lastIssued = TimeStamp::unpack(s.i64(5));
  return kOk;
}

}  // namespace

int Partitions::get(uint32_t id, PartitionRecord* out) {
  Stmt s(store_.db(), "SELECT " PARTITION_COLUMNS " FROM partition WHERE id=?1");
  return OnePartition(s.bindU(1, id), out);
}

int Partitions::insert(PartitionRecord* rec) {
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  PartitionRecord r = *rec;
  if (r.id == 0) {
    Stmt s(store_.db(), "SELECT max(coalesce(max(id),0)+1,?1) FROM partition");
    int rc = s.bindU(1, kFirstReplicaPartition).step();
    if (rc < 0) return rc;
    r.id = s.u32(0);
  } else {
    PartitionRecord other;
    int st = get(r.id, &other);
    if (st == kOk) return kEntryExists;
    if (st != kNoSuchPartition) return st;
  }
  Stmt s(store_.db(),
         "INSERT INTO partition(id,root,type,state,flags,last_ts) VALUES(?1,?2,?3,?4,?5,?6)");
  s.bindU(1, r.id).bindU(2, r.root).bindU(3, r.type).bindU(4, r.state).bindU(5, r.flags);
  if (int st = s.bind(6, r.lastIssued.packed()).exec()) return st;
  int st = w.commit();
  if (st == kOk) *rec = r;
  return st;
}

int Partitions::update(const PartitionRecord& r) {
  Stmt s(store_.db(),
         "UPDATE partition SET root=?2,type=?3,state=?4,flags=?5,last_ts=?6 WHERE id=?1");
  s.bindU(1, r.id).bindU(2, r.root).bindU(3, r.type).bindU(4, r.state).bindU(5, r.flags);
  if (int st = s.bind(6, r.lastIssued.packed()).exec()) return st;
  return store_.db().changes() ? kOk : kNoSuchPartition;
}

int Partitions::purge(uint32_t id) {
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  {
    Stmt s(store_.db(), "DELETE FROM partition WHERE id=?1");
    if (int st = s.bindU(1, id).exec()) return st;
    if (store_.db().changes() == 0) return kNoSuchPartition;
  }
  for (const char* sql : {"DELETE FROM change_cache WHERE partition=?1",
                          "DELETE FROM replica WHERE partition=?1"}) {
    Stmt s(store_.db(), sql);
    if (int st = s.bindU(1, id).exec()) return st;
  }
  return w.commit();
}

int Partitions::first(PartitionRecord* out) {
  Stmt s(store_.db(), "SELECT " PARTITION_COLUMNS " FROM partition ORDER BY id LIMIT 1");
  return OnePartition(s, out);
}

int Partitions::next(uint32_t fromId, PartitionRecord* out) {
  Stmt s(store_.db(),
         "SELECT " PARTITION_COLUMNS " FROM partition WHERE id>?1 ORDER BY id LIMIT 1");
  return OnePartition(s.bindU(1, fromId), out);
}

int Partitions::count(uint32_t* n) {
  Stmt s(store_.db(), "SELECT count(*) FROM partition");
  int rc = s.step();
  if (rc < 0) return rc;
  *n = s.u32(0);
  return kOk;
}

int Partitions::byRoot(uint32_t entry, PartitionRecord* out) {
  Stmt s(store_.db(),
         "SELECT " PARTITION_COLUMNS " FROM partition WHERE root=?1 ORDER BY id LIMIT 1");
  return OnePartition(s.bindU(1, entry), out);
}

int Partitions::addToChangeCache(uint32_t partition, const ChangeCacheItem& item) {
  PartitionRecord p;
  if (int st = get(partition, &p)) return st;
  Stmt s(store_.db(),
         "INSERT INTO change_cache(partition,entry,ts,data) VALUES(?1,?2,?3,?4) "
         "ON CONFLICT(partition,entry) DO UPDATE SET ts=excluded.ts,data=excluded.data");
  s.bindU(1, partition).bindU(2, item.entry).bind(3, item.ts.packed());
  if (item.data.empty())
    s.bindNull(4);
  else
    s.bindBlob(4, item.data.data(), item.data.size());
  return s.exec();
}

int Partitions::removeFromChangeCache(uint32_t partition, uint32_t entry) {
  Stmt s(store_.db(), "DELETE FROM change_cache WHERE partition=?1 AND entry=?2");
  if (int st = s.bindU(1, partition).bindU(2, entry).exec()) return st;
  return store_.db().changes() ? kOk : kNoSuchEntry;
}

int Partitions::isInChangeCache(uint32_t partition, uint32_t entry, bool* in) {
  Stmt s(store_.db(), "SELECT 1 FROM change_cache WHERE partition=?1 AND entry=?2");
  int rc = s.bindU(1, partition).bindU(2, entry).step();
  if (rc < 0) return rc;
  *in = rc == 1;
  return kOk;
}

int Partitions::nextInChangeCache(uint32_t partition, uint32_t afterEntry, ChangeCacheItem* out) {
  Stmt s(store_.db(),
         "SELECT entry,ts,data FROM change_cache WHERE partition=?1 AND entry>?2 "
         "ORDER BY entry LIMIT 1");
  int rc = s.bindU(1, partition).bindU(2, afterEntry).step();
  if (rc < 0) return rc;
  if (rc == 0) return kNoSuchEntry;
  out->entry = s.u32(0);
  out->ts = TimeStamp::unpack(s.i64(1));
  out->data = s.blob(2);
  return kOk;
}

int Partitions::clearChangeCache(uint32_t partition) {
  Stmt s(store_.db(), "DELETE FROM change_cache WHERE partition=?1");
  return s.bindU(1, partition).exec();
}

int Partitions::setReplica(const ReplicaRecord& r) {
  PartitionRecord p;
  if (int st = get(r.partition, &p)) return st;
  Stmt s(store_.db(),
         "INSERT INTO replica(partition,server,type,state,number) VALUES(?1,?2,?3,?4,?5) "
         "ON CONFLICT(partition,server) DO UPDATE SET type=excluded.type,state=excluded.state,"
         "number=excluded.number");
  return s.bindU(1, r.partition).bindU(2, r.server).bindU(3, r.type).bindU(4, r.state)
      .bindU(5, r.number)
      .exec();
}

int Partitions::removeReplica(uint32_t partition, uint32_t server) {
  Stmt s(store_.db(), "DELETE FROM replica WHERE partition=?1 AND server=?2");
  if (int st = s.bindU(1, partition).bindU(2, server).exec()) return st;
  return store_.db().changes() ? kOk : kNoSuchEntry;
}

int Partitions::replicas(uint32_t partition, std::vector<ReplicaRecord>* out) {
  out->clear();
  Stmt s(store_.db(),
         "SELECT partition,server,type,state,number FROM replica WHERE partition=?1 "
         "ORDER BY number,server");
  s.bindU(1, partition);
  int rc;
  while ((rc = s.step()) == 1)
    out->push_back(ReplicaRecord{s.u32(0), s.u32(1), s.u32(2), s.u32(3), s.u32(4)});
  return rc;
}

}  // namespace treestore
