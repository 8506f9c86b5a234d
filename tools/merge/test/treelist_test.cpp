// The advertised trees as a list of names: the sample network's three
// trees, the local one left out on request.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dirclient/servers.h"
#include "fixture.h"
#include "treelist.h"

namespace grafttest {
namespace {

using TreeList = ChannelTest;

// Builds the list of advertised trees with and without the local one and compares names as a set,
// so their order does not matter. TreeNames walks a list through its own cursor, from first
// through next until null; count and longest name are then checked, also after a removal.
std::set<std::string> TreeNames(graftkit::TREELIST_CLS& list) {
  std::set<std::string> names;
  for (const char* n = list.first(); n != nullptr; n = list.next()) names.insert(n);
  return names;
}

TEST_F(TreeList, TheAdvertisedTreesWithOrWithoutTheLocalOne) {
  graftkit::TREELIST_CLS all;
  ASSERT_EQ(all.build(&channel_, 0), 0);
  EXPECT_EQ(TreeNames(all), (std::set<std::string>{TREE_SAMPLE_T0, TREE_SAMPLE_T1, TREE_SAMPLE_T2}));
  // The set folds duplicates, so the count shows that no name is listed twice.
  EXPECT_EQ(all.count(), 3u);
  EXPECT_EQ(all.maxNameLength(), std::string(TREE_SAMPLE_T0).size());
  EXPECT_EQ(all.remove(TREE_SAMPLE_T0), 0);
  // A name already gone gives 1 and leaves the count alone.
  EXPECT_EQ(all.remove(TREE_SAMPLE_T0), 1);
  EXPECT_EQ(all.count(), 2u);
  EXPECT_EQ(all.maxNameLength(), std::string(TREE_SAMPLE_T1).size());

  graftkit::TREELIST_CLS others;
  // With this flag the list comes back without TREE_SAMPLE_T0; 0 above keeps it.
  ASSERT_EQ(others.build(&channel_, graftkit::TREELIST_CLS::kWithLocalTree), 0);
  EXPECT_EQ(TreeNames(others), (std::set<std::string>{TREE_SAMPLE_T1, TREE_SAMPLE_T2}));
  char empty[] = "";
  EXPECT_EQ(others.doAction(empty), 0);  // an empty name is no tree
  EXPECT_EQ(others.count(), 2u);

  // The length only grows: 7 letters raise 3 to 7, then 1 letter leaves it.
  size_t longest = 3;
  graftkit::AddToListWithLength("SRCTREE", &longest, &channel_);
  EXPECT_EQ(longest, 7u);
  graftkit::AddToListWithLength("T", &longest, &channel_);
  EXPECT_EQ(longest, 7u);
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

}  // namespace
}  // namespace grafttest
