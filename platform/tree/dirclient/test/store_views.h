// What the tree operation tests read of a server's store: a partition's ring
// by server name, and the store's record checks.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "treestore/check.h"
#include "treestore/compare.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/store.h"

namespace storeviews {

// The ring of the partition rooted at `name` in the store, by server name.
inline std::map<std::u16string, treestore::ReplicaRecord> Ring(treestore::Store& s,
                                                               const std::u16string& name) {
  using namespace treestore;
  std::map<std::u16string, ReplicaRecord> out;
  uint32_t root = 0;
  EXPECT_EQ(Entries(s).resolve(name, &root), kOk);
  PartitionRecord p;
  EXPECT_EQ(Partitions(s).byRoot(root, &p), kOk);
  std::vector<ReplicaRecord> ring;
  EXPECT_EQ(Partitions(s).replicas(p.id, &ring), kOk);
  for (const ReplicaRecord& r : ring) {
    std::u16string server;
    EXPECT_EQ(Entries(s).distinguishedName(r.server, &server), kOk);
    out[server] = r;
  }
  return out;
}

// The store passes its record checks, with no problem found.
inline void ExpectSound(treestore::Store& s) {
  using namespace treestore;
  int found = 0;
  std::string problems;
  EXPECT_EQ(CheckStore(s, [&](const Problem& p) {
    problems += p.text + "\n";
    return 0;
  }, &found, CheckPasses::kRecords), kOk) << problems;
  EXPECT_EQ(found, 0) << problems;
}

// The two stores hold the same copy of the partition rooted at `name`.
inline void ExpectSameCopies(treestore::Store& a, treestore::Store& b, const std::u16string& name) {
  using namespace treestore;
  uint32_t roots[2] = {0, 0};
  PartitionRecord p[2];
  Store* stores[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Entries(*stores[i]).resolve(name, &roots[i]), kOk);
    ASSERT_EQ(Partitions(*stores[i]).byRoot(roots[i], &p[i]), kOk);
  }
  std::string differences;
  EXPECT_EQ(ComparePartitionCopies(a, p[0].id, b, p[1].id, &differences), kOk);
  EXPECT_EQ(differences, "");
}

}  // namespace storeviews
