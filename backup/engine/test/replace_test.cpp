// A backup over an existing set: the new set takes the old one's place only
// once it is whole. A job that is canceled, fails or is killed leaves a set
// under the name that restores, and what it left beside it is never read as
// a set and goes with the next run.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

  // Every regular file in the sets folder with its size and a hash of its
  // bytes (whatever else stands there is never opened).
  std::map<std::string, std::string> Sets() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "sets")) {
      if (!fs::is_regular_file(e.symlink_status())) continue;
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

// A set's aside files, its record and its continuation files are names no
// other set may have: a backup under one is refused with nothing written, and
// a restore (of a set that is there or not) removes nothing of another set.
TEST_F(ReplaceTest, ANameThatIsAnotherSetsFileIsNeverASet) {
  ASSERT_EQ(SplitBackup(), 0) << ReadFile(Log());
  const auto good = Sets();
  for (const char* name : {"full.bak.vltpart", "full.bak.vltdone", "full.bak.00001.vltpart",
                           "full.bak.0000a", "other.vltpart"}) {
    reports_ = Reports{};
    EXPECT_EQ(Backup(0, Set(name), 1), VLT_ERR_PARAMETER) << name;
    EXPECT_TRUE(reports_.has("Invalid parameters!")) << name;
    EXPECT_EQ(Sets(), good) << name;
  }
  // A set an earlier release wrote under such a name stays readable, and no
  // restore of the set whose aside name it is takes it, not even of a set
  // that is not there.
  for (const char* set : {"full.bak", "gone.bak"}) {
    const std::string copy = std::string(set) + ".vltpart";
    fs::copy_file(Set(), Set(copy.c_str()));
    for (const char* continuation : {".00001", ".00002"})
      fs::copy_file(Set() + continuation, Set(copy.c_str()) + continuation);
    const auto before = Sets();
    reports_ = Reports{};
    Restore(VLT_RESTORE_DATABASE, Set(set).c_str());
    EXPECT_EQ(Sets(), before) << set;
  }
  const auto live = fake::Dir().live;
  fake::Change(7, "to be restored over");
  reports_ = Reports{};
  EXPECT_EQ(Restore(VLT_RESTORE_DATABASE, Set("gone.bak.vltpart").c_str()), 0) << ReadFile(Log());
  EXPECT_EQ(fake::Dir().live, live);
}

// Whatever stands under one of a set's names and is not a regular file (a
// device node, a directory, a FIFO, a link) is refused before the overwrite
// question, and again just before the point of no return when it comes
// while the job runs: it stays as it was, no file of the new set is left,
// and the sets beside it stay whole.
TEST_F(ReplaceTest, OnlyARegularFileIsReplacedByASet) {
  ASSERT_EQ(SplitBackup(), 0) << ReadFile(Log());
  const fs::path sets = root_ / "sets";
  struct Case {
    const char* what;
    const char* set;
    const char* name;  // planted under sets/
    bool duringJob;    // planted while the stream is written
  } cases[] = {
      {"device node", "node.bak", "node.bak", false},
      {"directory", "dir.bak", "dir.bak", false},
      {"FIFO", "fifo.bak", "fifo.bak", false},
      {"link to a set", "link.bak", "link.bak", false},
      {"directory at a continuation name", "cont.bak", "cont.bak.00001", false},
      {"directory during the job", "late.bak", "late.bak", true},
      {"link at a continuation name during the job", "late2.bak", "late2.bak.00002", true},
  };
  auto plant = [&](const Case& c) {
    const fs::path at = sets / c.name;
    const std::string what = c.what;
    if (what == "device node") return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (what == "FIFO") return mkfifo(at.c_str(), 0600) == 0;
    if (what.find("link") != std::string::npos) return symlink(Set().c_str(), at.c_str()) == 0;
    return fs::create_directory(at);
  };
  // The kind of file under a name, not following a link.
  auto kind = [](const fs::path& at) {
    struct stat st;
    return lstat(at.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0u;
  };
  for (const Case& c : cases) {
    const std::string set = Set(c.set);
    const fs::path at = sets / c.name;
    const auto good = Sets();
    if (!c.duringJob && !plant(c)) {
      ASSERT_EQ(std::string(c.what), "device node");  // only root makes one
      continue;
    }
    const auto made = kind(at);
    reports_ = Reports{};
    fake::Dir().onWrite = [&](int piece) {
      if (c.duringJob && piece == 2) ASSERT_TRUE(plant(c)) << c.what;
    };
    // Without leave to overwrite: no question is asked about it.
    EXPECT_EQ(VLTperformBackup(1, 0, 1, &elapsed_, set.c_str(), Log().c_str(), nullptr, nullptr,
                               Callback, nullptr, &reports_),
              VLT_ERR_WRONG_FILE)
        << c.what;
    fake::Dir().onWrite = nullptr;
    EXPECT_TRUE(reports_.questions.empty()) << c.what;
    EXPECT_TRUE(reports_.has("Incorrect file!")) << c.what;
    EXPECT_EQ(kind(at), c.duringJob ? kind(at) : made) << c.what;
    EXPECT_NE(kind(at), static_cast<unsigned>(S_IFREG)) << c.what;
    EXPECT_EQ(Sets(), good) << c.what;
    fs::remove(at);
  }
  EXPECT_EQ(Names(Sets()), kSetFiles);
  EXPECT_EQ(Restored(), fake::Dir().live);
}

// A set left between its record and its renames is put in place by the next
// restore; when a name it would take is not a regular file, the restore
// fails at once rather than reading whatever stands under the set's name
// (here a whole older set of one file, which would restore), and once the
// name is free the set is put in place and restores.
TEST_F(ReplaceTest, ARestoreThatCannotSettleItsSetFails) {
  // The older set: one file.
  fake::Reset(200000);
  ASSERT_EQ(SplitBackup(), 0) << ReadFile(Log());
  ASSERT_FALSE(fs::exists(Set("full.bak.00001")));
  const std::string older = ReadFile(Set());
  // The newer set: three files, waiting under their aside names behind
  // its record, with the older set still under the name.
  fake::Reset(2000000 - 32);
  fake::Dir().pieceSize = 400000;
  fake::Change(1000, "the new set");
  const auto newLive = fake::Dir().live;
  ASSERT_EQ(SplitBackup(), 0) << ReadFile(Log());
  for (const std::string& name : kSetFiles)
    fs::rename(Set(name.c_str()), Set((name + ".vltpart").c_str()));
  WriteFile(Set(), older);
  WriteFile(Set("full.bak.vltdone"), "3\n");
  fake::Change(7, "neither set");
  const auto neither = fake::Dir().live;
  // A name the newer set takes is a directory now.
  fs::create_directory(Set("full.bak.00001"));
  reports_ = Reports{};
  EXPECT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), VLT_ERR_WRONG_FILE) << ReadFile(Log());
  EXPECT_FALSE(reports_.has("Starting database restore...")) << ReadFile(Log());
  EXPECT_TRUE(fake::Dir().restoreFlags.empty());
  EXPECT_EQ(fake::Dir().live, neither);
  EXPECT_EQ(ReadFile(Set()), older);
  // A backup of the set cannot settle it either, and writes nothing.
  const auto waiting = Sets();
  reports_ = Reports{};
  EXPECT_EQ(SplitBackup(), VLT_ERR_WRONG_FILE);
  EXPECT_EQ(Sets(), waiting);

  fs::remove(Set("full.bak.00001"));
  EXPECT_EQ(Restored(), newLive);
  EXPECT_EQ(Names(Sets()), kSetFiles);
}

// A set name, or a name of one of its files, that is not a regular file is
// refused with -19 before anything of it is read, and never waited on (a
// FIFO's open would wait for a writer for good).
TEST_F(ReplaceTest, ARestoreOfANameThatIsNoRegularFileIsRefused) {
  ASSERT_EQ(SplitBackup(), 0) << ReadFile(Log());
  const auto live = fake::Dir().live;
  fake::Change(7, "after the set");
  const auto changed = fake::Dir().live;
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> plant;
  } cases[] = {
      {"FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600) == 0; }},
      {"directory", [](const std::string& at) { return fs::create_directory(at); }},
  };
  for (const Case& c : cases) {
    const std::string at = Set("planted.bak");
    ASSERT_TRUE(c.plant(at)) << c.what;
    reports_ = Reports{};
    EXPECT_EQ(Restore(VLT_RESTORE_DATABASE, at.c_str()), VLT_ERR_WRONG_FILE) << c.what;
    EXPECT_FALSE(reports_.has("Starting database restore...")) << c.what;
    EXPECT_TRUE(fake::Dir().restoreFlags.empty()) << c.what;
    EXPECT_EQ(fake::Dir().live, changed) << c.what;
    fs::remove(at);
  }
  EXPECT_EQ(Restored(), live);
}

}  // namespace
}  // namespace vaulttest
