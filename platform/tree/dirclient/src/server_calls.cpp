// The handlers of the verbs behind the client calls (verbs.h): who the
// server is, what an entry is, and which servers hold an entry's partition.
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "verbs.h"

namespace dirclient {

using treestore::ClassDef;
using treestore::Entries;
using treestore::EntryRecord;
using treestore::kNoSuchEntry;
using treestore::kNoSuchPartition;
using treestore::kOk;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::ReplicaRecord;
using treestore::Schema;

namespace {

constexpr uint32_t kNoDepth = 0xFFFFFFFFu;

}  // namespace

int DirServer::serverInfo(Reader&, Writer& out) {
  // The replicas this server holds, and how far below the tree root the
  // highest of them lies; nothing of it while the database is closed.
  uint32_t depth = kNoDepth, held = 0;
  if (store_) {
    Partitions partitions(*store_);
    Entries entries(*store_);
    std::vector<uint32_t> above;
    if (int st = entries.ancestors(treeRoot_, &above)) return st;
    size_t rootLevel = above.size();
    PartitionRecord p;
    int st = partitions.first(&p);
    for (; st == kOk; st = partitions.next(p.id, &p)) {
      std::vector<ReplicaRecord> replicas;
      if ((st = partitions.replicas(p.id, &replicas))) return st;
      for (const ReplicaRecord& r : replicas) {
        if (r.server != self_ || r.type == treestore::kReplicaSubordinate) continue;
        ++held;
        if ((st = entries.ancestors(p.root, &above))) return st;
        if (above.size() >= rootLevel) depth = std::min(depth, uint32_t(above.size() - rootLevel));
      }
    }
    if (st != kNoSuchPartition) return st;
  }
  auto addresses = ServerAddresses(handle_);
  out.u32(version_).u32(letter_).text(name_).text(store_ ? reportedTree() : std::u16string());
  out.u32(depth).u32(held).u32(now()).u32(timeWord_).u32(uint32_t(addresses.size()));
  for (const auto& [type, data] : addresses) out.u32(type).data(data.data(), data.size());
  return DS_OK;
}

int DirServer::entryInfo(Reader& in, Writer& out) {
  uint32_t id, entry;
  if (in.u32(&id) || in.u32(&entry) || !in.atEnd()) return DS_ERR_INVALID;
  if (!connections_.count(id)) return TREE_ERR_UNREACHABLE;
  if (!store_) return DS_ERR_DATABASE_CLOSED;
  EntryRecord e;
  int st = Entries(*store_).get(entry, &e);
  if (st == kNoSuchEntry) return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  ClassDef cls;
  if ((st = Schema(*store_).readClass(e.classId, &cls))) return st;
  std::u16string name;
  if ((st = fullName(entry, &name))) return st;
  out.u32(entry).text(cls.name).text(name);
  return DS_OK;
}

int DirServer::replicas(Reader& in, Writer& out) {
  uint32_t id;
  std::u16string name;
  if (in.u32(&id) || in.text(&name) || !in.atEnd()) return DS_ERR_INVALID;
  if (!connections_.count(id)) return TREE_ERR_UNREACHABLE;
  if (!store_) return DS_ERR_DATABASE_CLOSED;
  uint32_t known = 0;
  EntryRecord e;
  int st = nearestHeld(name, &known, &e);
  if (st) return st;
  // An external reference says nothing of who holds the entry: as for a
  // name this store does not know, another server of the tree is asked.
  // Below a subordinate reference, though, it is that partition's ring.
  if (!e.id) return DS_ERR_NO_SUCH_ENTRY;
  uint32_t entry = 0;
  if (Entries(*store_).resolve(name, &entry) != kOk || entry != e.id) {
    ReplicaRecord mine;
    if (Partitions(*store_).localReplica(e.partition, &mine) != kOk ||
        mine.type != treestore::kReplicaSubordinate)
      return DS_ERR_NO_SUCH_ENTRY;
  }
  std::vector<ReplicaRecord> held;
  if ((st = Partitions(*store_).replicas(e.partition, &held))) return st;
  struct Row {
    uint32_t type, state;
    std::u16string server;
  };
  std::vector<Row> rows;
  for (const ReplicaRecord& r : held) {
    Row row{r.type, r.state, {}};
    // A holder this store cannot name is no place to send anyone.
    if (fullName(r.server, &row.server)) continue;
    rows.push_back(std::move(row));
  }
  out.u32(uint32_t(rows.size()));
  for (const Row& r : rows) out.u32(r.type).u32(r.state).text(r.server);
  return DS_OK;
}

}  // namespace dirclient
