// Listing the module files with each allocation failing in turn: every
// directory opened on the way is closed again.
#include "tree/paramstore.h"
#include "../core/module_paths.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <new>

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

}  // namespace
