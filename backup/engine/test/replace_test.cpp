// A backup over an existing set: the new set takes the old one's place only
// once it is whole. A job that is canceled, fails or is killed leaves a set
// under the name that restores, and what it left beside it is never read as
// a set and goes with the next run.
#include <csignal>
#include <functional>
#include <map>
#include <set>

#include "engine_fixture.h"
#include "engine_state.h"

namespace vaulttest {
namespace {

class ReplaceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A set of three files: 2,000,000 stream bytes in pieces of 400,000
    // under a limit of 1 MB a file.
    fake::Reset(2000000 - 32);
    fake::Dir().pieceSize = 400000;
    // An embedded file of a few writes.
    WriteFile(User(), std::string(300000, 'u'));
    WriteFile(Include(), User().string() + ";");
  }

  // Every file in the sets folder with its size and a hash of its bytes.
  std::map<std::string, std::string> Sets() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "sets")) {
      const std::string bytes = ReadFile(e.path());
      out[e.path().filename().string()] =
          std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>()(bytes));
    }
    return out;
  }
  static std::set<std::string> Names(const std::map<std::string, std::string>& files) {
    std::set<std::string> out;
    for (const auto& [name, bytes] : files) out.insert(name);
    return out;
  }

  int SplitBackup(uint32_t flags = 0) { return Backup(flags, Set(), 1, Include().c_str()); }

  // Restores the set and answers what the directory then holds.
  std::vector<uint8_t> Restored() {
    fake::Change(7, "neither set");
    reports_ = Reports{};
    EXPECT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), 0) << ReadFile(Log());
    return fake::Dir().live;
  }

  const std::set<std::string> kSetFiles{"full.bak", "full.bak.00001", "full.bak.00002"};
  fs::path User() const { return root_ / "data" / "user.dat"; }
  fs::path Include() const { return root_ / "data" / "include.lst"; }
};

TEST_F(ReplaceTest, AJobThatDoesNotEndWholeLeavesTheSetItWouldReplace) {
  struct Case {
    const char* what;
    int code;
    std::function<void()> arm;
  } cases[] = {
      {"cancel in the stream", VLT_ERR_CANCELED,
       [] { fake::Dir().onWrite = [](int piece) { if (piece == 2) VLTCancel(); }; }},
      {"unloading in the stream", VLT_ERR_UNLOADING,
       [] { fake::Dir().onWrite = [](int piece) { if (piece == 2) vault::VLTunloading = 1; }; }},
      {"the directory's backup fails at its end", -6010,
       [] { fake::Dir().backupError = -6010; }},
      {"cancel once the stream is written", VLT_ERR_CANCELED,
       [this] { reports_.onLine = [this] {
                  if (reports_.lines.back().find("Database backup finished") != std::string::npos)
                    VLTCancel();
                }; }},
  };
  ASSERT_EQ(SplitBackup(), 0) << ReadFile(Log());
  const auto old = Sets();
  ASSERT_EQ(Names(old), kSetFiles);
  const auto oldLive = fake::Dir().live;
  for (const Case& c : cases) {
    fake::Change(1000, std::string("after the good set: ") + c.what);
    reports_ = Reports{};
    c.arm();
    EXPECT_EQ(SplitBackup(), c.code) << c.what;
    vault::VLTunloading = 0;
    fake::Dir().onWrite = nullptr;
    fake::Dir().backupError = 0;
    reports_.onLine = nullptr;
    EXPECT_FALSE(reports_.has("Backup completed successfully")) << c.what;
    EXPECT_EQ(Sets(), old) << c.what;
  }
  EXPECT_EQ(Restored(), oldLive);
}

// The cancel reaches a job in the middle of a large embedded file: the file
// goes no further, the directory's backup never starts, and the set stays.
TEST_F(ReplaceTest, ACancelInALargeEmbeddedFileIsSeenWithinAPiece) {
  ASSERT_EQ(SplitBackup(VLT_BACKUP_USER_FILES), 0) << ReadFile(Log());
  const auto old = Sets();
  fake::Change(1000, "after the good set");
  reports_ = Reports{};
  reports_.onLine = [this] {
    if (reports_.lines.back().rfind("Backing up file: ", 0) == 0) VLTCancel();
  };
  EXPECT_EQ(SplitBackup(VLT_BACKUP_USER_FILES), VLT_ERR_CANCELED);
  EXPECT_FALSE(reports_.has("Starting database backup...")) << ReadFile(Log());
  EXPECT_TRUE(reports_.has("1 Error!")) << ReadFile(Log());
  EXPECT_EQ(Sets(), old);
}

// The server killed at each point of a backup over a set of three files:
// the set under the name restores (the old one until the new one is whole,
// the new one once the renames that put it in place have begun), and the
// next backup runs over whatever was left.
TEST_F(ReplaceTest, AKilledBackupLeavesASetThatRestores) {
  // The killed job runs in a child forked from the test, over its folders.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* point;  // "" kills at the job's first log line
    bool newSet;
  } cases[] = {{"", false},
               {"backup file", false},
               {"backup set whole", false},
               {"backup set in place", true}};
  for (const Case& c : cases) {
    ASSERT_EQ(SplitBackup(VLT_BACKUP_USER_FILES), 0) << ReadFile(Log());
    const auto old = Sets();
    const auto oldLive = fake::Dir().live;
    fake::Change(1000, std::string("after the good set: ") + c.point);
    const auto newLive = fake::Dir().live;
    fake::Dir().params["q7r.test.crashpoint"] = c.point;
    if (!*c.point) reports_.onLine = [] { raise(SIGKILL); };
    EXPECT_EXIT(SplitBackup(VLT_BACKUP_USER_FILES), ::testing::KilledBySignal(SIGKILL), "")
        << c.point;
    fake::Dir().params.erase("q7r.test.crashpoint");
    reports_.onLine = nullptr;
    if (!c.newSet) EXPECT_EQ(Sets().at("full.bak"), old.at("full.bak")) << c.point;
    EXPECT_EQ(Restored(), c.newSet ? newLive : oldLive) << c.point;
    // Nothing is left beside the set once it has been opened.
    if (c.newSet) EXPECT_EQ(Names(Sets()), kSetFiles) << c.point;

    fake::Change(1000, std::string("the next set: ") + c.point);
    const auto nextLive = fake::Dir().live;
    reports_ = Reports{};
    ASSERT_EQ(SplitBackup(VLT_BACKUP_USER_FILES), 0) << ReadFile(Log());
    EXPECT_EQ(Names(Sets()), kSetFiles) << c.point;
    EXPECT_EQ(Restored(), nextLive) << c.point;
  }
}

}  // namespace
}  // namespace vaulttest
