/*
 * Opens two sample servers' stores straight from their data directories, finds the same partition
 * in each by its root's name, and returns the comparison's text or a failure message.
 */
#include "server_copies.h"

#include <memory>

#include "dirclient/servers.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/store.h"
#include "treestore/types.h"
#include "unit_world.h"

namespace mendtest {

std::string ServerDataDir(int32_t server) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  if (server == n.a) return toolharness::UnitDataDir();
  // Any ID other than A's or B's gets C's directory, unknown ones included.
  return toolharness::UnitRoot() + (server == n.b ? "/network/b" : "/network/c");
}

std::string CopiesDiffer(int32_t first, int32_t second, const std::u16string& root) {
  // Declared before the stores, so destroyed after the stores opened on them.
  std::unique_ptr<treestore::DataDir> dirs[2];
  std::unique_ptr<treestore::Store> stores[2];
  uint32_t partitions[2] = {0, 0};
  const int32_t servers[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    uint32_t id = 0;
    treestore::PartitionRecord p;
    if (treestore::DataDir::open(ServerDataDir(servers[i]), false, &dirs[i]) != 0 ||
        treestore::Store::open(*dirs[i], "", treestore::StoreOptions{}, &stores[i]) != 0 ||
        treestore::Entries(*stores[i]).resolve(root, &id) != 0 ||
        treestore::Partitions(*stores[i]).byRoot(id, &p) != 0)
      return "not opened";
    // Looked up per store, as the two may number the partition differently.
    partitions[i] = p.id;
  }
  std::string text;
  const int st = treestore::ComparePartitionCopies(*stores[0], partitions[0], *stores[1],
                                                   partitions[1], &text);
  // A failure also gives non-empty text, so it can't pass for equal copies: -601 gives "not
  // compared: -601".
  return st != 0 ? "not compared: " + std::to_string(st) : text;
}

}  // namespace mendtest
