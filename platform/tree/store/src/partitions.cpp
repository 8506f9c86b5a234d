/*
 * Keeps the partition records, a change cache for each partition, and the replica ring. The ring
 * is not a table of its own: each replica is one encoded value of the Replica attribute on the
 * partition's root entry, so ring calls first resolve that place and then go through Values.
 * Changing the ring stamps the value and raises the root's stamp in the same write scope. The type
 * and state in a partition record are a separate copy, which followRing brings in line with the
 * local server's ring value. Methods that open a write scope commit as their last step, so an
 * early return leaves the work uncommitted.
 */
#include "treestore/partitions.h"

#include <algorithm>

#include "db.h"
#include "ring_values.h"
#include "treestore/entries.h"
#include "treestore/ring.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/values.h"

namespace treestore {

using detail::Stmt;

namespace {

// OnePartition reads these columns by position, so the order here and the indexes there must
// change together.
#define PARTITION_COLUMNS "id,root,type,state,flags,last_ts"

// Steps a prepared query once. A negative step is an error and is passed on, no row becomes
// kNoSuchPartition, and out is written only when there is a row.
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

// An id of 0 asks for a new one. The caller's record receives the chosen id only after the commit
// succeeded, so a failed insert leaves it as it was.
int Partitions::insert(PartitionRecord* rec) {
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  PartitionRecord r = *rec;
  if (r.id == 0) {
    // One past the highest id, but never below kFirstReplicaPartition. On an empty table coalesce
    // gives 0, so the candidate is 1 and the larger of the two wins. The lookup runs inside the
    // write scope, together with the insert that uses its result.
    Stmt s(store_.db(), "SELECT max(coalesce(max(id),0)+1,?1) FROM partition");
    int rc = s.bindU(1, kFirstReplicaPartition).step();
    if (rc < 0) return rc;
    r.id = s.u32(0);
  } else {
    // A given id must be free: finding a record is the failure here, and kNoSuchPartition is the
    // answer that lets the insert go on.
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

// Overwrites every column but the id. SQLite counts a matched row even when its values stay the
// same, so zero changes means that the id does not exist.
int Partitions::update(const PartitionRecord& r) {
  Stmt s(store_.db(),
         "UPDATE partition SET root=?2,type=?3,state=?4,flags=?5,last_ts=?6 WHERE id=?1");
  s.bindU(1, r.id).bindU(2, r.root).bindU(3, r.type).bindU(4, r.state).bindU(5, r.flags);
  if (int st = s.bind(6, r.lastIssued.packed()).exec()) return st;
  return store_.db().changes() ? kOk : kNoSuchPartition;
}

// Removes the record and its cached changes together. Entries that belong to the partition are not
// touched here. An unknown id returns before the cache is reached.
int Partitions::purge(uint32_t id) {
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  {
    Stmt s(store_.db(), "DELETE FROM partition WHERE id=?1");
    if (int st = s.bindU(1, id).exec()) return st;
    if (store_.db().changes() == 0) return kNoSuchPartition;
  }
  {
    Stmt s(store_.db(), "DELETE FROM change_cache WHERE partition=?1");
    if (int st = s.bindU(1, id).exec()) return st;
  }
  return w.commit();
}

int Partitions::first(PartitionRecord* out) {
  Stmt s(store_.db(), "SELECT " PARTITION_COLUMNS " FROM partition ORDER BY id LIMIT 1");
  return OnePartition(s, out);
}

// Continues by id and not by an open cursor, so rows may come and go between calls and fromId
// itself need not exist any more. With ids 3 and 7, next(3) gives 7 and next(7) gives
// kNoSuchPartition, which marks the end.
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

// The lowest id wins if several records name the same root. A root of 0 means no root entry, so
// asking for 0 finds the first partition without one.
int Partitions::byRoot(uint32_t entry, PartitionRecord* out) {
  Stmt s(store_.db(),
         "SELECT " PARTITION_COLUMNS " FROM partition WHERE root=?1 ORDER BY id LIMIT 1");
  return OnePartition(s.bindU(1, entry), out);
}

// Holds one row for each partition and entry: a second call for the same pair replaces stamp and
// data. The partition is looked up first, so no row is cached for an unknown one.
int Partitions::addToChangeCache(uint32_t partition, const ChangeCacheItem& item) {
  PartitionRecord p;
  if (int st = get(partition, &p)) return st;
  Stmt update(store_.db(), "UPDATE change_cache SET ts=?3,data=?4 WHERE partition=?1 AND entry=?2");
  Stmt insert(store_.db(), "INSERT INTO change_cache(partition,entry,ts,data) VALUES(?1,?2,?3,?4)");
  // Both statements number their parameters alike, which lets one loop bind them. Empty data is
  // stored as NULL.
  for (Stmt* s : {&update, &insert}) {
    s->bindU(1, partition).bindU(2, item.entry).bind(3, item.ts.packed());
    if (item.data.empty())
      s->bindNull(4);
    else
      s->bindBlob(4, item.data.data(), item.data.size());
  }
  return detail::UpdateElseInsert(store_.db(), update, insert);
}

// Reports kNoSuchEntry when nothing was cached, unlike clearChangeCache, which succeeds on an
// empty cache.
int Partitions::removeFromChangeCache(uint32_t partition, uint32_t entry) {
  Stmt s(store_.db(), "DELETE FROM change_cache WHERE partition=?1 AND entry=?2");
  if (int st = s.bindU(1, partition).bindU(2, entry).exec()) return st;
  return store_.db().changes() ? kOk : kNoSuchEntry;
}

// An unknown partition is not an error here: it has no rows, so the answer is false.
int Partitions::isInChangeCache(uint32_t partition, uint32_t entry, bool* in) {
  Stmt s(store_.db(), "SELECT 1 FROM change_cache WHERE partition=?1 AND entry=?2");
  int rc = s.bindU(1, partition).bindU(2, entry).step();
  if (rc < 0) return rc;
  *in = rc == 1;
  return kOk;
}

// Walks the cache in entry order, resuming after the entry last returned. kNoSuchEntry marks the
// end, and rows removed between calls do not disturb the walk.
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

namespace {

// The root entry and the Replica attribute of a partition's ring.
int RingPlace(Store& store, uint32_t partition, uint32_t* root, uint32_t* attr) {
  PartitionRecord p;
  if (int st = Partitions(store).get(partition, &p)) return st;
  // No root entry means there is nowhere to keep a ring.
  if (p.root == 0) return kNoSuchEntry;
  // A schema without the Replica attribute is told apart from a missing root by its own status,
  // which followRing relies on.
  int st = Schema(store).findByNickname(kNicknameReplica, attr);
  if (st == kNoSuchEntry) return kNoSuchAttribute;
  if (st) return st;
  *root = p.root;
  return kOk;
}

}  // namespace

// Finds a server's value whether or not it is present, so callers must test the flag themselves.
// If a server has a removed value and a present one, the ordering returns the present one,
// whatever their ord.
int detail::FindRingValue(Store& store, uint32_t root, uint32_t attr, uint32_t server,
                          ValueRecord* out) {
  // A present value first; the server word is read in C++ (little endian).
  Stmt s(store.db(), "SELECT id FROM value WHERE entry=?1 AND attr=?2 ORDER BY (flags & 8) DESC, ord");
  s.bindU(1, root).bindU(2, attr);
  int rc;
  std::vector<int64_t> ids;
  while ((rc = s.step()) == 1) ids.push_back(s.i64(0));
  if (rc < 0) return rc;
  Values values(store);
  for (int64_t id : ids) {
    ValueRecord v;
    if (int st = values.get(id, &v)) return st;
    ReplicaRecord r;
    // Values that do not decode are passed over, so one damaged value does not hide the rest of
    // the ring.
    if (DecodeReplica(v.data.data(), v.data.size(), &r) == kOk && r.server == server) {
      *out = std::move(v);
      return kOk;
    }
  }
  return kNoSuchValue;
}

// Adds the replica, or replaces the value its server already has, so a server removed earlier gets
// its old value back instead of a second one.
int Partitions::setReplica(const ReplicaRecord& r) {
  uint32_t root, attr;
  if (int st = RingPlace(store_, r.partition, &root, &attr)) return st;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  std::vector<uint8_t> data = EncodeReplica(r);
  Values values(store_);
  ValueRecord v;
  int st = detail::FindRingValue(store_, root, attr, r.server, &v);
  if (st == kNoSuchValue) {
    // This path sets no stamp itself, yet raiseStamp below reads v.mts, so it depends on the
    // insert filling that in.
    v = ValueRecord{};
    v.entry = root;
    v.attr = attr;
    v.data = std::move(data);
    if ((st = values.insert(&v))) return st;
  } else if (st) {
    return st;
  } else {
    // The new stamp goes to the value and, below, to the root, so both carry the same one. Setting
    // the present flag revives a value that removeReplica had cleared.
    if ((st = store_.newTimeStamp(r.partition, &v.mts))) return st;
    if ((st = values.setData(v.id, data.data(), data.size()))) return st;
    if ((st = values.setFlags(v.id, v.flags | kValuePresent))) return st;
    if ((st = values.setMts(v.id, v.mts))) return st;
  }
  // The root's stamp follows its ring (entry_rules.h), so a sync carries it.
  if ((st = Entries(store_).raiseStamp(root, v.mts))) return st;
  return w.commit();
}

// Clears the present flag and stamps the value but keeps the row, so the removal is itself a
// change with a stamp.
int Partitions::removeReplica(uint32_t partition, uint32_t server) {
  uint32_t root, attr;
  if (int st = RingPlace(store_, partition, &root, &attr)) return st;
  detail::WriteScope w(store_.db());
  if (w.status()) return w.status();
  ValueRecord v;
  int st = detail::FindRingValue(store_, root, attr, server, &v);
  // Present values are found first, so a value without the flag means the server has no present
  // one, and a second removal ends here.
  if (st == kNoSuchValue || (st == kOk && !(v.flags & kValuePresent))) return kNoSuchEntry;
  if (st) return st;
  TimeStamp ts;
  Values values(store_);
  if ((st = store_.newTimeStamp(partition, &ts))) return st;
  if ((st = values.setFlags(v.id, v.flags & ~kValuePresent))) return st;
  if ((st = values.setMts(v.id, ts))) return st;
  if ((st = Entries(store_).raiseStamp(root, ts))) return st;
  return w.commit();
}

// Returns the present replicas only. A partition without a root gives an empty list and kOk, while
// an unknown partition is an error.
int Partitions::replicas(uint32_t partition, std::vector<ReplicaRecord>* out) {
  out->clear();
  // A partition without a root entry (the fixed ones below the tree) has no ring.
  PartitionRecord p;
  if (int st = get(partition, &p)) return st;
  if (p.root == 0) return kOk;
  uint32_t root, attr;
  if (int st = RingPlace(store_, partition, &root, &attr)) return st;
  Stmt s(store_.db(), "SELECT data FROM value WHERE entry=?1 AND attr=?2 AND (flags & 8)<>0");
  s.bindU(1, root).bindU(2, attr);
  int rc;
  while ((rc = s.step()) == 1) {
    std::vector<uint8_t> data = s.blob(0);
    ReplicaRecord r;
    if (DecodeReplica(data.data(), data.size(), &r) != kOk) continue;  // the check reports it
    // The partition asked for replaces whatever the stored value decoded to.
    r.partition = partition;
    out->push_back(std::move(r));
  }
  if (rc < 0) return rc;
  // By replica number, with the server id breaking ties, so equal numbers still come out in a
  // fixed order.
  std::sort(out->begin(), out->end(), [](const ReplicaRecord& a, const ReplicaRecord& b) {
    return a.number != b.number ? a.number < b.number : a.server < b.server;
  });
  return kOk;
}

// A local server id of 0 gives the same answer as a server that is not in the ring.
int Partitions::localReplica(uint32_t partition, ReplicaRecord* out) {
  uint32_t self = store_.localServer();
  if (self == 0) return kNoSuchEntry;
  std::vector<ReplicaRecord> ring;
  if (int st = replicas(partition, &ring)) return st;
  for (ReplicaRecord& r : ring)
    if (r.server == self) {
      *out = std::move(r);
      return kOk;
    }
  return kNoSuchEntry;
}

// Copies type and state from the ring to the record, never the other way. Having no local replica
// or no Replica attribute is success without a change. The changed flag is set before the update
// runs, so it counts only together with kOk.
int Partitions::followRing(uint32_t partition, bool* changed) {
  *changed = false;
  ReplicaRecord own;
  int st = localReplica(partition, &own);
  if (st == kNoSuchEntry || st == kNoSuchAttribute) return kOk;
  if (st) return st;
  PartitionRecord p;
  if ((st = get(partition, &p))) return st;
  if (p.type == own.type && p.state == own.state) return kOk;
  p.type = own.type;
  p.state = own.state;
  *changed = true;
  return update(p);
}

}  // namespace treestore
