/*
 * Checks how blocks from Pmx_malloc and Pmx_strdup are charged to a memory tag and how Pmx_free
 * takes the charge back. Counts are read through Pmx_MemTagStats. A null tag stands for the
 * untagged blocks, counted process-wide.
 */
#include <gtest/gtest.h>

#include "pmx/pmx.h"

namespace {

TEST(PmxMemory, TagCountsLiveBlocksSoALeakShows) {
  Pmx_MemTag_t* tag = nullptr;
  ASSERT_EQ(Pmx_AllocMemTag(nullptr, &tag), PMX_OK);
  void* a = Pmx_malloc(10, tag);
  char* b = Pmx_strdup("hello", tag);
  ASSERT_NE(a, nullptr);
  ASSERT_STREQ(b, "hello");
  uint64_t blocks = 0, bytes = 0;
  ASSERT_EQ(Pmx_MemTagStats(tag, &blocks, &bytes), PMX_OK);
  EXPECT_EQ(blocks, 2u);
  // 10 bytes asked for plus 6 for "hello" with its terminator.
  EXPECT_EQ(bytes, 16u);
  Pmx_free(a);
  ASSERT_EQ(Pmx_MemTagStats(tag, &blocks, &bytes), PMX_OK);
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(bytes, 6u);

  // Freeing the tag with a block still live reports it, clears the slot and
  // leaves the block usable and freeable.
  EXPECT_EQ(Pmx_FreeMemTag(&tag), PMX_ERR_IN_USE);
  EXPECT_EQ(tag, nullptr);
  EXPECT_STREQ(b, "hello");
  Pmx_free(b);
}

TEST(PmxMemory, CleanTagFreesQuietlyAndIsThenUnknown) {
  Pmx_MemTag_t* tag = nullptr;
  ASSERT_EQ(Pmx_AllocMemTag(nullptr, &tag), PMX_OK);
  Pmx_free(Pmx_malloc(0, tag));  // a zero-byte block is a real block
  // Pmx_FreeMemTag clears the variable it is given, so this copy keeps the old handle for the
  // calls below.
  Pmx_MemTag_t* stale = tag;
  EXPECT_EQ(Pmx_FreeMemTag(&tag), PMX_OK);
  EXPECT_EQ(Pmx_FreeMemTag(&stale), PMX_ERR_BAD_HANDLE);
  uint64_t blocks, bytes;
  EXPECT_EQ(Pmx_MemTagStats(stale, &blocks, &bytes), PMX_ERR_BAD_HANDLE);
  EXPECT_EQ(Pmx_malloc(8, stale), nullptr);
}

TEST(PmxMemory, UntaggedBlocksAreCountedApart) {
  uint64_t before = 0, bytes = 0, after = 0;
  ASSERT_EQ(Pmx_MemTagStats(nullptr, &before, &bytes), PMX_OK);
  void* block = Pmx_malloc(32, nullptr);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(Pmx_MemTagStats(nullptr, &after, &bytes), PMX_OK);
  // Relative to the earlier count, since untagged blocks may already be live.
  EXPECT_EQ(after, before + 1);
  Pmx_free(block);
  Pmx_free(nullptr);
  EXPECT_EQ(Pmx_strdup(nullptr, nullptr), nullptr);
}

TEST(PmxMemory, HugeRequestFailsInsteadOfWrapping) {
  // Within 8 bytes of the limit, so adding a larger block header would wrap to a tiny size.
  EXPECT_EQ(Pmx_malloc(SIZE_MAX - 8, nullptr), nullptr);
}

}  // namespace
