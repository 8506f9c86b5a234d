/*
 * Asks the other servers of a replica ring what they hold of one replica's changes, and pulls
 * changes from them, for either a named partition or the schema. Partners come as names, which are
 * resolved through the server table; the local server is not counted as a partner. The two
 * holdings queries share one loop and differ only in how they find the partition number in a
 * partner's store. The pulls go on past a partner that fails and report the first error.
 */
#include "dirclient/ring_holdings.h"

#include <functional>
#include <memory>

#include "dirclient/servers.h"
#include "registry.h"
#include "server.h"
#include "tree/codes.h"
#include "treestore/entries.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/types.h"

namespace dirclient {
namespace {

// The partition that `root` roots in the store, or DS_ERR_NO_SUCH_ENTRY.
int RootedPartition(treestore::Store& store, const std::u16string& root, uint32_t* partition) {
  // An unknown and an illegal name both become DS_ERR_NO_SUCH_ENTRY, while other store errors are
  // passed on unchanged. *partition is written only on success.
  uint32_t id = 0;
  int st = treestore::Entries(store).resolve(root, &id);
  treestore::EntryRecord e;
  if (st == treestore::kOk) st = treestore::Entries(store).get(id, &e);
  if (st == treestore::kNoSuchEntry || st == treestore::kIllegalName) return DS_ERR_NO_SUCH_ENTRY;
  if (st) return st;
  if (!(e.flags & treestore::kEntryPartitionRoot) || e.partition < treestore::kFirstReplicaPartition)
    return DS_ERR_NO_SUCH_ENTRY;
  *partition = e.partition;
  return DS_OK;
}

std::shared_ptr<DirServer> Partner(const std::u16string& name) {
  int32_t handle = FindServerByName(name);
  // A ring list may therefore include the local server's own name. Callers must handle null, which
  // also comes back if the server is removed between the two lookups.
  if (handle < 0 || handle == LocalServer()) return nullptr;
  return FindServer(handle);
}

// What each partner holds of `number`'s changes in the partition that
// `partitionOf` finds in its store.
void Holdings(uint16_t number, const std::vector<std::u16string>& partners,
              const std::function<int(treestore::Store&, uint32_t*)>& partitionOf,
              std::vector<RingHolding>* out) {
  out->clear();
  // Gives one result per name, in the order of `partners`, with unreachable ones included.
  for (const std::u16string& name : partners) {
    RingHolding h;
    h.server = name;
    std::shared_ptr<DirServer> server = Partner(name);
    if (!server) {
      h.status = TREE_ERR_UNREACHABLE;
      out->push_back(std::move(h));
      continue;
    }
    // Unlike the pulls, this makes no online() check of its own; whatever withStore returns
    // becomes the status.
    h.status = server->withStore(false, [&](treestore::Store& store) {
      uint32_t partition = 0;
      if (int st = partitionOf(store, &partition)) return st;
      treestore::SyncVector vector;
      if (int st = treestore::ReadSyncVector(store, partition, &vector)) return st;
      // Keeps the highest stamp of replica `number` alone. For number 3, stamps of replicas 1 and
      // 2 are passed over, and `latest` keeps its initial value if there is none for 3.
      for (const treestore::TimeStamp& t : vector)
        if (t.replica == number && t.order() > h.latest.order()) h.latest = t;
      return int(DS_OK);
    });
    out->push_back(std::move(h));
  }
}

}  // namespace

void RingHoldings(const std::u16string& root, uint16_t number,
                  const std::vector<std::u16string>& partners, std::vector<RingHolding>* out) {
  Holdings(number, partners,
           [&root](treestore::Store& store, uint32_t* partition) {
             return RootedPartition(store, root, partition);
           },
           out);
}

void SchemaHoldings(uint16_t number, const std::vector<std::u16string>& partners,
                    std::vector<RingHolding>* out) {
  // The schema's partition number is a constant, so no lookup in the store is needed.
  Holdings(number, partners,
           [](treestore::Store&, uint32_t* partition) {
             *partition = treestore::kPartitionSchema;
             return int(DS_OK);
           },
           out);
}

int PullFromRing(const std::u16string& root, const std::vector<std::u16string>& partners) {
  int first = DS_OK;
  for (const std::u16string& name : partners) {
    std::shared_ptr<DirServer> server = Partner(name);
    // Skipped partners are not errors: if all are skipped, the result is DS_OK.
    if (!server || !server->online()) continue;
    uint32_t partition = 0;
    // The number is looked up in the partner's own store, since that is the server named in the
    // sync call.
    int st = server->withStore(false, [&](treestore::Store& store) {
      return RootedPartition(store, root, &partition);
    });
    if (st == DS_OK) st = TreeNetworkSyncPartition(server->handleId(), partition);
    if (st && !first) first = st;
  }
  return first;
}

int PullSchemaFromRing(const std::vector<std::u16string>& partners) {
  // Held for the whole loop because syncTo gets only a raw pointer. With no local server the
  // handle is -1, which finds nothing.
  std::shared_ptr<DirServer> local = FindServer(LocalServer());
  if (!local) return DS_ERR_NO_SUCH_ENTRY;
  int first = DS_OK;
  for (const std::u16string& name : partners) {
    std::shared_ptr<DirServer> server = Partner(name);
    if (!server || !server->online()) continue;
    int st = server->syncTo(treestore::kPartitionSchema, local.get(), local->name(),
                            TREE_ERR_UNREACHABLE, false, false);
    // With results 0, A, B in turn, A is returned, and the third partner has still been tried.
    if (st && !first) first = st;
  }
  return first;
}

}  // namespace dirclient
