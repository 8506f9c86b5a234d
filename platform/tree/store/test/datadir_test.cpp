#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fixture.h"
#include "db.h"
#include "treestore/values.h"

namespace {
namespace fs = std::filesystem;
}  // namespace

namespace treestore::test {
namespace {

class DataDirTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    org_ = Add(store_->topId(), u"O=org");
    ValueRecord v;
    v.entry = org_;
    v.attr = 9;
    ASSERT_EQ(Values(*store_).insert(&v), kOk);
    ASSERT_EQ(Values(*store_).createStream(v.id), kOk);
    ASSERT_EQ(Values(*store_).writeStream(v.id, 0, "abc", 3), kOk);
    stream_ = Values(*store_).streamPath(v.id).substr(dir_->streamDir("AXD").size());
    streamValue_ = v.id;
    store_.reset();  // set operations need the database closed
  }
  // The entry IDs of an opened set, to tell sets apart.
  bool HasOrg(const std::string& set) {
    std::unique_ptr<Store> s;
    StoreOptions o;
    o.readOnly = true;
    if (Store::open(*dir_, set, o, &s) != kOk) return false;
    uint32_t id;
    return Entries(*s).resolve(u"O=org", &id) == kOk && id == org_;
  }
  // The stream value of the set validates (its file is there).
  int ValidStream(const std::string& set) {
    std::unique_ptr<Store> s;
    StoreOptions o;
    o.readOnly = true;
    int st = Store::open(*dir_, set, o, &s);
    return st ? st : Values(*s).validateStream(streamValue_);
  }
  uint32_t org_ = 0;
  std::string stream_;
  int64_t streamValue_ = 0;
};

TEST_F(DataDirTest, CopySelectRenameDeleteOnRealFiles) {
  std::string current;
  ASSERT_EQ(dir_->current(&current), kOk);
  EXPECT_EQ(current, "AXD");
  // A new data directory is readable by its owner only.
  EXPECT_EQ(fs::status(dir_->path()).permissions() & fs::perms::all, fs::perms::owner_all);

  int progressCalls = 0;
  ASSERT_EQ(dir_->copy("AXD", "axt", true,
                       [&](int64_t done, int64_t total) {
                         ++progressCalls;
                         EXPECT_LE(done, total);
                         return 0;
                       }),
            kOk);
  EXPECT_GT(progressCalls, 0);
  EXPECT_TRUE(fs::exists(dir_->setFile("AXT")));
  EXPECT_TRUE(fs::exists(dir_->streamDir("AXT") + stream_));
  EXPECT_TRUE(HasOrg("AXT"));

  ASSERT_EQ(dir_->select("AXT"), kOk);
  ASSERT_EQ(dir_->current(&current), kOk);
  EXPECT_EQ(current, "AXT");

  // A rename of the current set carries the current pointer along, and
  // keeps the set's time.
  int64_t t0 = 0, t1 = 0;
  ASSERT_EQ(dir_->setTime("AXT", &t0), kOk);
  ASSERT_EQ(dir_->rename("AXT", "AXO", true), kOk);
  ASSERT_EQ(dir_->current(&current), kOk);
  EXPECT_EQ(current, "AXO");
  EXPECT_FALSE(fs::exists(dir_->setFile("AXT")));
  ASSERT_EQ(dir_->setTime("AXO", &t1), kOk);
  EXPECT_EQ(t0, t1);
  EXPECT_TRUE(fs::exists(dir_->streamDir("AXO") + stream_));

  ASSERT_EQ(dir_->select("AXD"), kOk);
  ASSERT_EQ(dir_->remove("AXO"), kOk);
  EXPECT_FALSE(fs::exists(dir_->setFile("AXO")));
  EXPECT_FALSE(fs::exists(dir_->streamDir("AXO")));
  EXPECT_EQ(dir_->remove("AXO"), kDatabaseNotFound);
  EXPECT_EQ(dir_->select("AXO"), kDatabaseNotFound);

  // The current set may be deleted (a failed repair drops its temporary set
  // before it selects the live one again); opening it then finds nothing.
  ASSERT_EQ(dir_->copy("AXD", "AXT", false), kOk);
  ASSERT_EQ(dir_->select("AXT"), kOk);
  ASSERT_EQ(dir_->remove("AXT"), kOk);
  std::unique_ptr<Store> none;
  EXPECT_EQ(Store::open(*dir_, "", StoreOptions{}, &none), kDatabaseNotFound);
  ASSERT_EQ(dir_->select("AXD"), kOk);

  // The control file survives a new DataDir (a restart).
  dir_.reset();
  ASSERT_EQ(DataDir::open(root_ + "/data", false, &dir_), kOk);
  ASSERT_EQ(dir_->current(&current), kOk);
  EXPECT_EQ(current, "AXD");
  EXPECT_EQ(dir_->sets(), std::vector<std::string>{"AXD"});
}

// Only the sets an operation touches must be closed: the others can be
// handled while the live set serves (a restore stages beside it).
TEST_F(DataDirTest, SetOperationsAreRefusedOnOpenSetsOnly) {
  ASSERT_EQ(dir_->copy("AXD", "AXT", false), kOk);
  ASSERT_EQ(dir_->copy("AXD", "AXR", false), kOk);
  std::unique_ptr<Store> open;
  ASSERT_EQ(Store::open(*dir_, "AXD", StoreOptions{}, &open), kOk);
  EXPECT_TRUE(dir_->isOpen("axd"));
  EXPECT_FALSE(dir_->isOpen("AXT"));
  struct Case {
    const char* what;
    std::function<int()> op;
    int expected;
  } cases[] = {
      {"copy from the open set", [&] { return dir_->copy("AXD", "AXO", false); }, kInUse},
      {"copy over the open set", [&] { return dir_->copy("AXT", "AXD", false); }, kInUse},
      {"rename onto the open set", [&] { return dir_->rename("AXT", "AXD", false); }, kInUse},
      {"delete the open set", [&] { return dir_->remove("AXD"); }, kInUse},
      {"select away from the open set", [&] { return dir_->select("AXT"); }, kInUse},
      {"rebuild the open set", [&] { return dir_->rebuild("AXD", "AXO"); }, kInUse},
      {"copy between closed sets", [&] { return dir_->copy("AXT", "AXO", false); }, kOk},
      {"rename a closed set", [&] { return dir_->rename("AXO", "AXN", false); }, kOk},
      {"delete a closed set", [&] { return dir_->remove("AXR"); }, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op(), c.expected);
  }
  EXPECT_TRUE(fs::exists(dir_->setFile("AXT")));
  EXPECT_TRUE(fs::exists(dir_->setFile("AXN")));
  EXPECT_FALSE(fs::exists(dir_->setFile("AXO")));
  EXPECT_FALSE(fs::exists(dir_->setFile("AXR")));
  std::string current;
  ASSERT_EQ(dir_->current(&current), kOk);
  EXPECT_EQ(current, "AXD");
  // Another DataDir object over the same folder sees the same open count.
  std::unique_ptr<DataDir> second;
  ASSERT_EQ(DataDir::open(root_ + "/data", false, &second), kOk);
  EXPECT_EQ(second->remove("AXD"), kInUse);
  open.reset();
  EXPECT_FALSE(dir_->anyOpen());
  EXPECT_EQ(dir_->select("AXT"), kOk);
}

// The sets hold password hashes: whatever the umask, nothing the directory
// writes is readable by anyone but its owner.
TEST_F(DataDirTest, FilesAreTheOwnersOnlyWhateverTheUmask) {
  mode_t before = ::umask(0);
  std::unique_ptr<Store> fresh;
  StoreOptions o;
  o.create = true;
  ASSERT_EQ(Store::open(*dir_, "AXN", o, &fresh), kOk);
  // A journal lives while a write is open.
  ASSERT_EQ(fresh->begin(), kOk);
  EntryRecord top, e;
  ASSERT_EQ(Entries(*fresh).get(fresh->topId(), &top), kOk);
  e.rdn = u"O=new";
  e.classId = top.classId;
  ASSERT_EQ(Entries(*fresh).insertChild(fresh->topId(), &e), kOk);
  const std::string journal = dir_->setFile("AXN") + "-journal";
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_EQ(fs::status(journal).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(fresh->commit(), kOk);
  fresh.reset();
  EXPECT_EQ(dir_->copy("AXD", "AXT", false), kOk);
  EXPECT_EQ(dir_->rebuild("AXD", "AXO"), kOk);
  EXPECT_EQ(dir_->select("AXT"), kOk);
  ::umask(before);
  for (const auto& de : fs::recursive_directory_iterator(dir_->path())) {
    if (!de.is_regular_file()) continue;
    SCOPED_TRACE(de.path().string());
    EXPECT_EQ(de.status().permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
  }
  for (const char* file : {"AXN.db", "AXT.db", "AXO.db", "dibsets.ctl"})
    EXPECT_EQ(fs::status(dir_->path() + "/" + file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
}

TEST_F(DataDirTest, CancelledCopyLeavesTargetAsItWas) {
  ASSERT_EQ(dir_->copy("AXD", "AXO", false), kOk);
  int64_t before = 0;
  ASSERT_EQ(dir_->setTime("AXO", &before), kOk);
  std::uintmax_t size = fs::file_size(dir_->setFile("AXO"));
  EXPECT_EQ(dir_->copy("AXD", "AXO", false, [](int64_t, int64_t) { return 1; }), kCancelled);
  EXPECT_EQ(fs::file_size(dir_->setFile("AXO")), size);
  EXPECT_TRUE(HasOrg("AXO"));
  for (const auto& de : fs::directory_iterator(dir_->path()))
    EXPECT_EQ(de.path().filename().string().rfind(".stage-", 0), std::string::npos);
}

TEST_F(DataDirTest, RebuildWritesACompactedWorkingCopy) {
  ASSERT_EQ(dir_->rebuild("AXD", "AXT"), kOk);
  EXPECT_TRUE(HasOrg("AXT"));
  ASSERT_EQ(dir_->rebuild("AXT", "AXT"), kOk);  // in place
  EXPECT_TRUE(HasOrg("AXT"));
}

TEST_F(DataDirTest, BadNamesAndDamagedControlFileAreRefused) {
  for (const char* bad : {"", "../AXD", "A/B", "TOOLONGNAME", "a b"}) {
    EXPECT_EQ(dir_->select(bad), kInvalidParameter) << bad;
    EXPECT_EQ(dir_->copy("AXD", bad, false), kInvalidParameter) << bad;
  }
  EXPECT_EQ(dir_->copy("AXD", "AXD", false), kInvalidParameter);
  {
    std::ofstream out(dir_->path() + "/dibsets.ctl", std::ios::trunc);
    out << "current ../../etc\n";
  }
  std::string current;
  EXPECT_EQ(dir_->current(&current), kInconsistent);
  std::unique_ptr<Store> s;
  EXPECT_EQ(Store::open(*dir_, "", StoreOptions{}, &s), kInconsistent);
  std::unique_ptr<DataDir> missing;
  EXPECT_EQ(DataDir::open(root_ + "/nothing", false, &missing), kDatabaseNotFound);
}

// Runs a large transaction in a child process that dies before the commit,
// leaving changed pages in the set's file and the journal beside it.
void CrashInTransaction(DataDir& dir, uint32_t parent) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::unique_ptr<Store> s;
    if (Store::open(dir, "AXD", StoreOptions{}, &s) != kOk) ::_exit(2);
    s->db().execScript("PRAGMA cache_size=2");  // spill dirty pages to the file early
    if (s->begin() != kOk) ::_exit(3);
    Entries entries(*s);
    for (int i = 0; i < 300; ++i) {
      EntryRecord e;
      std::string n = std::to_string(i);
      e.rdn = u"CN=crash" + std::u16string(n.begin(), n.end());
      if (entries.insertChild(parent, &e) != kOk) ::_exit(4);
    }
    ::_exit(0);  // no commit, no close: as if killed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(dir.setFile("AXD") + "-journal"));
}

// A rename killed between its file and its stream folder and control record
// is finished by the next open: the renamed set is whole under its new name,
// with its folder, its time and the pointer that followed it.
TEST_F(DataDirTest, ARenameKilledHalfWayIsFinishedAtTheNextOpen) {
  ASSERT_EQ(dir_->copy("AXD", "AXT", true), kOk);
  ASSERT_EQ(dir_->select("AXT"), kOk);
  int64_t made = 0;
  ASSERT_EQ(dir_->setTime("AXT", &made), kOk);
  // The live set's own folder is the stale one the move replaces.
  fs::create_directories(dir_->streamDir("AXD") + "/stale");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SetCrashPoint("rename");
    ::_exit(dir_->rename("AXT", "AXD", true) == kOk ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kCrashExitCode);
  ASSERT_TRUE(fs::exists(dir_->streamDir("AXT")));  // the folder had not moved

  dir_.reset();
  ASSERT_EQ(DataDir::open(root_ + "/data", false, &dir_), kOk);
  std::string current;
  ASSERT_EQ(dir_->current(&current), kOk);
  EXPECT_EQ(current, "AXD");
  EXPECT_EQ(dir_->sets(), std::vector<std::string>{"AXD"});
  EXPECT_FALSE(fs::exists(dir_->streamDir("AXT")));
  EXPECT_TRUE(fs::exists(dir_->streamDir("AXD") + stream_));
  EXPECT_FALSE(fs::exists(dir_->streamDir("AXD") + "/stale"));
  int64_t kept = 0;
  ASSERT_EQ(dir_->setTime("AXD", &kept), kOk);
  EXPECT_EQ(kept, made);
  EXPECT_TRUE(HasOrg("AXD"));
  // Nothing is left pending: a later rename works as usual.
  ASSERT_EQ(dir_->rename("AXD", "AXO", true), kOk);
  ASSERT_EQ(dir_->current(&current), kOk);
  EXPECT_EQ(current, "AXO");
}

// A rebuilt set carries its stream files; a rename onto a set never drops
// the target's stream folder unless the source's takes its place.
TEST_F(DataDirTest, StreamFoldersGoWithRebuildsAndSurviveRenames) {
  ASSERT_EQ(dir_->rebuild("AXD", "AXT"), kOk);
  EXPECT_EQ(ValidStream("AXT"), kOk);
  ASSERT_EQ(dir_->rename("AXT", "AXD", true), kOk);
  EXPECT_FALSE(fs::exists(dir_->streamDir("AXT")));
  EXPECT_EQ(ValidStream("AXD"), kOk);
  // A rebuild in place keeps the folder it has.
  ASSERT_EQ(dir_->rebuild("AXD", "AXD"), kOk);
  EXPECT_EQ(ValidStream("AXD"), kOk);
  // A source without a folder (copied without streams) renamed onto the
  // live set, with and without streams.
  for (bool withStreams : {true, false}) {
    SCOPED_TRACE(withStreams ? "with streams" : "without streams");
    ASSERT_EQ(dir_->copy("AXD", "AXT", false), kOk);
    ASSERT_FALSE(fs::exists(dir_->streamDir("AXT")));
    ASSERT_EQ(dir_->rename("AXT", "AXD", withStreams), kOk);
    EXPECT_EQ(ValidStream("AXD"), kOk);
  }
}

TEST_F(DataDirTest, HotJournalIsRolledBackBeforeACopy) {
  CrashInTransaction(*dir_, org_);
  ASSERT_EQ(dir_->copy("AXD", "AXO", false), kOk);
  for (const char* set : {"AXO", "AXD"}) {
    std::unique_ptr<Store> s;
    ASSERT_EQ(Store::open(*dir_, set, StoreOptions{}, &s), kOk);
    uint32_t n = 99;
    ASSERT_EQ(Entries(*s).countChildren(org_, &n), kOk);
    EXPECT_EQ(n, 0u) << set;
  }
}

TEST_F(DataDirTest, ReadersOfACrashedSetSeeTheCommittedState) {
  CrashInTransaction(*dir_, org_);
  std::unique_ptr<Store> ro;
  StoreOptions o;
  o.readOnly = true;
  ASSERT_EQ(Store::open(*dir_, "AXD", o, &ro), kOk);
  uint32_t n = 99;
  ASSERT_EQ(Entries(*ro).countChildren(org_, &n), kOk);
  EXPECT_EQ(n, 0u);
  EntryRecord e;
  e.rdn = u"CN=write";
  EXPECT_EQ(Entries(*ro).insertChild(org_, &e), kDibIoFailure);
}

}  // namespace
}  // namespace treestore::test
