/*
 * Builds ID lists, arrays closed by DS_ID_LIST_END, and checks growth, search and removal.
 * AddIDToList takes the pointer's address because growing can move the list; the caller releases
 * the final block with DMFree.
 */
#include "tree/codes.h"
#include "tree/dsutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(IDListTest, GrowsAcrossBlockBoundariesKeepingOrder) {
  size_t before = DMLiveBlocks();
  uint32_t* list = nullptr;
  // A null pointer counts as an empty list, so a first add needs no setup.
  EXPECT_EQ(0, IDListLength(list));
  EXPECT_EQ(0, IsInIDList(5, list));
  // 31 IDs fill the first block with the terminator; 32 and 64 cross it.
  for (uint32_t id = 1; id <= 70; ++id) {
    ASSERT_EQ(0, AddIDToList(id * 10, &list));
    ASSERT_EQ(static_cast<int>(id), IDListLength(list));
  }
  for (uint32_t id = 1; id <= 70; ++id) EXPECT_EQ(id * 10, list[id - 1]);
  EXPECT_EQ(DS_ID_LIST_END, list[70]);
  EXPECT_EQ(before + 1, DMLiveBlocks());  // old blocks were freed
  DMFree(list);
  EXPECT_EQ(before, DMLiveBlocks());
}

TEST(IDListTest, MembershipRemovalAndPositions) {
  uint32_t* list = nullptr;
  for (uint32_t id : {7u, 3u, 7u, 9u}) ASSERT_EQ(0, AddIDToList(id, &list));  // duplicates kept
  EXPECT_EQ(1, IsInIDList(9, list));
  EXPECT_EQ(0, IsInIDList(DS_ID_LIST_END, list));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, AddIDToList(DS_ID_LIST_END, &list));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, AddIDToList(1, nullptr));

  EXPECT_EQ(0, RemoveIDFromList(7, list));  // the first one only
  // Removal closes the gap and moves the terminator along: 7, 3, 7, 9 becomes 3, 7, 9 and the end
  // mark.
  EXPECT_EQ((std::vector<uint32_t>{3, 7, 9, DS_ID_LIST_END}), std::vector<uint32_t>(list, list + 4));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, RemoveIDFromList(8, list));

  // FindID answers a position counted from 1, so 0 is free to mean "not found".
  EXPECT_EQ(2u, FindID(7, list, 3));
  EXPECT_EQ(0u, FindID(9, list, 2));  // beyond count
  EXPECT_EQ(1u, FindID(3, list, 3));
  EXPECT_EQ(0u, FindID(3, nullptr, 3));
  DMFree(list);
}

}  // namespace
