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
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    root_ = pattern;
    fs::create_directories(root_ / "backup" / "sub");
    fs::create_directories(root_ / "backup2");
    fs::create_directories(root_ / "dib");
    fs::create_directories(root_ / "other");
    std::ofstream(root_ / "backup" / "file") << "x";
    fs::create_directory_symlink(root_ / "other", root_ / "backup" / "linkout");
    fs::create_directory_symlink(root_ / "backup", root_ / "other" / "linkin");
    fs::create_symlink(root_ / "other" / "new", root_ / "backup" / "dangling");
    fs::create_symlink(root_ / "backup" / "loop", root_ / "backup" / "loop");
    TreeParamReset();
    ASSERT_EQ(0, TreeParamSet("q7r.backup.dir", (root_ / "backup").c_str()));
    ASSERT_EQ(0, TreeParamSet("q7r.agent.datadir", (root_ / "dib").c_str()));
  }
  void TearDown() override {
    TreeParamReset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  uint32_t area(const std::string& relative) {
    uint32_t a = 99;
    EXPECT_EQ(DS_OK, TreeClientPathArea((root_.string() + "/" + relative).c_str(), &a)) << relative;
    return a;
  }

  fs::path root_;
};

TEST_F(ClientPathTest, TellsWhereAPathLiesAsTheFileSystemReachesIt) {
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

TEST_F(ClientPathTest, RefusesPathsItCannotPlace) {
  uint32_t a = 99;
  for (const char* bad : {"", "backup/x", "./x", "../x"})
    EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathArea(bad, &a)) << bad;
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathArea(nullptr, &a));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClientPathArea("/x", nullptr));
}

TEST_F(ClientPathTest, WithoutTheSettingsNothingIsInside) {
  TreeParamReset();
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_OUTSIDE), area("backup/set.bak"));
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_OUTSIDE), area("dib/AXD"));
  // A relative setting names no place.
  ASSERT_EQ(0, TreeParamSet("q7r.backup.dir", "var/backup"));
  EXPECT_EQ(static_cast<uint32_t>(TREE_PATH_OUTSIDE), area("backup/set.bak"));
}

}  // namespace
