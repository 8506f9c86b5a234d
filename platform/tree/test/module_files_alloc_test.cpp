// Listing the module files with each allocation failing in turn: every
// directory opened on the way is closed again.
#include "tree/codes.h"
#include "tree/modules.h"
#include "tree/paramstore.h"
#include "../core/module_paths.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "failing_alloc.h"

namespace {

// Open descriptors of the process (the listing's own included, each time).
int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST(ModuleFilesAlloc, AFailedListingLeavesNoDirectoryOpen) {
  ::unsetenv("AXD_MODULES_DIR");
  TreeParamReset();
  ASSERT_EQ(0, TreeParamSet("q7r.server.libdir", TREE_TEST_LIBDIR));
  ASSERT_FALSE(treecore::ListModuleFiles().empty());
  int before = OpenDescriptors();
  uint64_t failures = tvtest::ForEachAllocationFailure(
      [] {
        try {
          treecore::ListModuleFiles();
        } catch (const std::bad_alloc&) {
          // The listing lets a failed allocation out, having closed what it opened.
        }
      },
      [] {});
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(OpenDescriptors(), before);
  TreeParamReset();
}

// The loader's queries are called from C: each failed allocation is
// answered as a code, and the listing still closes what it opened.
TEST(ModuleFilesAlloc, QueriesAnswerAFailedAllocationAsACode) {
  ::unsetenv("AXD_MODULES_DIR");
  TreeParamReset();
  ASSERT_EQ(0, TreeParamSet("q7r.server.libdir", TREE_TEST_LIBDIR));
  LMEnumCallback count = [](ModuleInfoRecord*, void* seen) {
    ++*static_cast<int*>(seen);
    return 0;
  };
  int listed = 0;
  ASSERT_EQ(DS_OK, LMEnumModules(count, 0, &listed));
  ASSERT_GT(listed, 0);
  int before = OpenDescriptors();
  std::vector<int> answers;
  uint64_t failures = tvtest::ForEachAllocationFailure(
      [&] {
        int seen = 0;
        int rc = LMEnumModules(count, 0, &seen);
        answers.push_back(rc);
        if (rc == DS_OK) EXPECT_EQ(seen, listed);
        ModuleInfoRecord record{};
        std::strcpy(record.name, "treetestmod");
        int info = LMQueryModuleInfo(&record);
        EXPECT_TRUE(info == DS_OK || info == DS_ERR_NO_MEMORY) << info;
      },
      [] {});
  EXPECT_GT(failures, 0u);
  EXPECT_NE(std::find(answers.begin(), answers.end(), DS_ERR_NO_MEMORY), answers.end());
  EXPECT_EQ(OpenDescriptors(), before);
  TreeParamReset();
}

}  // namespace
