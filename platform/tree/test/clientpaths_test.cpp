/*
 * Checks how absolute paths are sorted into the backup, data and log areas, resolved to their real
 * place, and tested for lying below a directory. Each test builds a temporary tree with links
 * leading in and out, and two parameters name its backup and data directories. The expected
 * answers follow links and dots as the file system would and not the text of the path, so a path
 * that starts with the backup directory may still lie outside it. Parts that do not exist yet are
 * allowed, since a client may name a file still to be made.
 */
#include "tree/clientpaths.h"
#include "tree/codes.h"
#include "tree/paramstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A backup directory, a data directory, and a directory beside them that
// clients must not reach, with links between them.
class ClientPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "clientpaths-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and root_
    // can be taken only afterwards.
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    root_ = pattern;
    fs::create_directories(root_ / "backup" / "sub");
    fs::create_directories(root_ / "backup2");
    fs::create_directories(root_ / "dib" / "rfl");
    fs::create_directories(root_ / "other");
    std::ofstream(root_ / "backup" / "file") << "x";
    // One link leads out of the backup directory and one leads into it. The third points at a
    // target that does not exist, and the fourth at itself.
    fs::create_directory_symlink(root_ / "other", root_ / "backup" / "linkout");
    fs::create_directory_symlink(root_ / "backup", root_ / "other" / "linkin");
    fs::create_symlink(root_ / "other" / "new", root_ / "backup" / "dangling");
    fs::create_symlink(root_ / "backup" / "loop", root_ / "backup" / "loop");
    // Parameters outlive a test, so anything set earlier is dropped before the two directories are
    // named.
    TreeParamReset();
    ASSERT_EQ(0, TreeParamSet("q7r.backup.dir", (root_ / "backup").c_str()));
    ASSERT_EQ(0, TreeParamSet("q7r.agent.datadir", (root_ / "dib").c_str()));
  }
  void TearDown() override {
    TreeParamReset();
    std::error_code ignored;
    // remove_all deletes links without following them, and the overload with an error code does
    // not throw, so a failed cleanup does not fail the test.
    fs::remove_all(root_, ignored);
  }
  uint32_t area(const std::string& relative) {
    // Starts at a number the tables do not expect, so an area that was never written shows up as a
    // mismatch.
    uint32_t a = 99;
    EXPECT_EQ(DS_OK, TreeClientPathArea((root_.string() + "/" + relative).c_str(), &a)) << relative;
    return a;
  }

  fs::path root_;
};

TEST_F(ClientPathTest, TellsWhereAPathLiesAsTheFileSystemReachesIt) {
  // The harder rows follow each step. In backup/new/../../dib/AXD the missing "new" is entered and
  // left again, the second ".." leaves backup, and the path ends in the data directory. In
  // backup/linkout/../x the link leads to other, whose parent is the root, so x lies outside.
  // Whole names are compared: backup2 is not backup, and rflx is not rfl.
  struct Case {
    const char* path;  // below the test's root
    uint32_t area;
  } cases[] = {
      {"backup", TREE_PATH_BACKUP_DIR},
      {"backup/set.bak", TREE_PATH_BACKUP_DIR},
      {"backup/sub/new/deeper.log", TREE_PATH_BACKUP_DIR},
      {"backup/./sub//x", TREE_PATH_BACKUP_DIR},
      {"backup/sub/../x", TREE_PATH_BACKUP_DIR},
      {"backup/new/../../dib/AXD", TREE_PATH_DATA_DIR},
      {"dib", TREE_PATH_DATA_DIR},
      {"dib/AXD", TREE_PATH_DATA_DIR},
      {"dib/rfl", TREE_PATH_RFL_DIR},
      {"dib/rfl/old/00000001.log", TREE_PATH_RFL_DIR},
      {"dib/rfl/../AXD", TREE_PATH_DATA_DIR},
      {"dib/rflx", TREE_PATH_DATA_DIR},
      {"other/linkin/set.bak", TREE_PATH_BACKUP_DIR},
      {"backup/../other/x", TREE_PATH_OUTSIDE},
      {"backup2/x", TREE_PATH_OUTSIDE},  // a name that only begins like it
      {"backup/linkout/x", TREE_PATH_OUTSIDE},
      {"backup/linkout/../x", TREE_PATH_OUTSIDE},  // ".." after the link: beside other/
      {"backup/dangling", TREE_PATH_OUTSIDE},
      {"backup/loop", TREE_PATH_OUTSIDE},
      {"backup/file/x", TREE_PATH_OUTSIDE},
      {"other/x", TREE_PATH_OUTSIDE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.area, area(c.path)) << c.path;
  uint32_t a = 99;
  EXPECT_EQ(DS_OK, TreeClientPathArea("/", &a));
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_OUTSIDE), a);
}

// A data directory inside the backup directory stays the directory's own.
TEST_F(ClientPathTest, TheDataDirectoryComesBeforeABackupDirectoryHoldingIt) {
  fs::create_directories(root_ / "backup" / "dib" / "rfl");
  // Now both directories hold backup/dib/AXD, and the narrower one must win; backup/set.bak is
  // still in the backup directory alone.
  ASSERT_EQ(0, TreeParamSet("q7r.agent.datadir", (root_ / "backup" / "dib").c_str()));
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_DATA_DIR), area("backup/dib/AXD"));
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_RFL_DIR), area("backup/dib/rfl/x.log"));
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_BACKUP_DIR), area("backup/set.bak"));
}

TEST_F(ClientPathTest, ResolvesAPathAsTheFileSystemReachesIt) {
  // Paths that TreeClientPathArea merely calls outside, such as the dangling link, the loop and a
  // file used as a directory, are refused here, because there is no real place to return. A
  // missing tail is no obstacle: backup/linkout/new/x becomes other/new/x.
  struct Case {
    const char* path;      // below the test's root
    const char* resolved;  // below the test's root; null: refused
  } cases[] = {
      {"backup/./sub//x", "backup/sub/x"},
      {"backup/linkout/new/x", "other/new/x"},
      {"other/linkin/sub/../set.bak", "backup/set.bak"},
      {"backup/linkout/../x", "x"},
      {"backup/dangling", nullptr},
      {"backup/loop", nullptr},
      {"backup/file/x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char out[4096];
    int rc = TreeClientPathResolve((root_.string() + "/" + c.path).c_str(), out, sizeof out);
    if (c.resolved == nullptr) {
      EXPECT_EQ(DS_ERR_BAD_ARGUMENT, rc);
    } else {
      ASSERT_EQ(DS_OK, rc);
      EXPECT_EQ(std::string(out), root_.string() + "/" + c.resolved);
    }
  }
  // Too short for any path below the root, so the call must report that and not cut the result
  // off.
  char small[8];
  EXPECT_EQ(DS_ERR_BUFFER_TOO_SMALL,
            TreeClientPathResolve((root_ / "backup" / "set.bak").c_str(), small, sizeof small));
  // The same small buffer, but here it is the relative path that is refused.
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathResolve("backup/x", small, sizeof small));
}

TEST_F(ClientPathTest, TellsWhetherAPathLiesBelowADirectory) {
  // A directory counts as below itself. Both sides are resolved, so other/linkin/ with its closing
  // slash stands for backup. A dangling link gives 0 with DS_OK, not an error.
  struct Case {
    const char* path;
    const char* directory;
    uint32_t below;
  } cases[] = {
      {"backup/sub/x", "backup", 1},
      {"backup", "backup", 1},
      {"other/linkin/x", "backup", 1},
      {"backup/linkout/x", "backup", 0},
      {"backup2/x", "backup", 0},
      {"backup/dangling", "backup", 0},
      {"backup/x", "other/linkin/", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t below = 99;
    EXPECT_EQ(DS_OK, TreeClientPathBelow((root_.string() + "/" + c.path).c_str(),
                                         (root_.string() + "/" + c.directory).c_str(), &below));
    EXPECT_EQ(c.below, below);
  }
  uint32_t below = 99;
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathBelow("/x", "relative", &below));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathBelow("/x", "/y", nullptr));
}

TEST_F(ClientPathTest, RefusesPathsItCannotPlace) {
  uint32_t a = 99;
  // None of these is absolute, and the call does not fall back on a current directory to complete
  // them.
  for (const char* bad : {"", "backup/x", "./x", "../x"})
    EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathArea(bad, &a)) << bad;
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathArea(nullptr, &a));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathArea("/x", nullptr));
}

TEST_F(ClientPathTest, WithoutTheSettingsNothingIsInside) {
  // The directories are still on disk, so the answers below depend on the settings alone.
  TreeParamReset();
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_OUTSIDE), area("backup/set.bak"));
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_OUTSIDE), area("dib/AXD"));
  // A relative setting names no place.
  ASSERT_EQ(0, TreeParamSet("q7r.backup.dir", "var/backup"));
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_OUTSIDE), area("backup/set.bak"));
}

}  // namespace
