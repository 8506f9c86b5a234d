// The ID-count lists of the tree check: kept ordered by ID, and closed up
// when a pair is removed.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tree/dsutil.h"
#include "tool.h"
#include "treecheck.h"

namespace mendtest {
namespace {

// The walk stops at the pair whose ID is kNoID, so the count beside that terminator is not looked
// at. A null list gives no pairs, the same result as a list emptied down to its terminator.
std::vector<std::pair<uint32_t, uint32_t>> Pairs(const mendkit::IDCount* list) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const mendkit::IDCount* p = list; p != nullptr && p->id != mendkit::kNoID; ++p) {
    pairs.emplace_back(p->id, p->count);
  }
  return pairs;
}

TEST(MendkitIDCounts, OrderedInsertAndRemovalWithShift) {
  struct Case {
    const char* name;
    // Repeats count up instead of adding a pair: 20, 10, 30, 15, 10 gives four pairs, with 10
    // counted twice.
    std::vector<uint32_t> added;
    uint32_t removed;
    int removedResult;
    std::vector<std::pair<uint32_t, uint32_t>> after;
  } cases[] = {
      {"one", {5}, 5, 1, {}},
      {"first, middle, last places", {20, 10, 30, 15, 10}, 99, 0, {{10, 2}, {15, 1}, {20, 1}, {30, 1}}},
      {"the middle pair out", {3, 1, 2}, 2, 1, {{1, 1}, {3, 1}}},
      {"the first pair out", {3, 1, 2, 1}, 1, 1, {{2, 1}, {3, 1}}},
      {"the last pair out", {3, 1, 2}, 3, 1, {{1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mendkit::IDCount* list = nullptr;
    for (uint32_t id : c.added) ASSERT_EQ(mendkit::AddOrderedIDCountToList(id, &list), 0);
    // Removal takes out the whole pair whatever its count: 1, added twice, is gone after one call.
    EXPECT_EQ(mendkit::RemoveIDCountFromList(c.removed, list), c.removedResult);
    EXPECT_EQ(Pairs(list), c.after);
    DMFree(list);
  }
  EXPECT_EQ(mendkit::RemoveIDCountFromList(1, nullptr), 0);
}

// Past a block of 32 pairs the list grows and stays in order.
TEST(MendkitIDCounts, OrderedListGrowsPastABlock) {
  mendkit::IDCount* list = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  // Falling IDs 200, 198 down to 2 each go in at the front, so each insertion shifts all the pairs
  // already there.
  for (uint32_t id = 100; id > 0; --id) {
    ASSERT_EQ(mendkit::AddOrderedIDCountToList(id * 2, &list), 0) << id;
    expected.insert(expected.begin(), {id * 2, 1});
  }
  ASSERT_EQ(mendkit::AddOrderedIDCountToList(101, &list), 0);
  // The fifty even IDs 2 to 100 come before 101, hence place 50.
  expected.insert(expected.begin() + 50, {101, 1});
  EXPECT_EQ(Pairs(list), expected);
  uint32_t count = 0;
  EXPECT_EQ(mendkit::IsIDCountInList(101, &count, list), 1);
  EXPECT_EQ(count, 1u);
  DMFree(list);
}

}  // namespace
}  // namespace mendtest
