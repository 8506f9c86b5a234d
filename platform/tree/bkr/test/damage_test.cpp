// Damaged or unsuitable input never reaches the live set: damaged streams,
// a verification that finds the restored set behind, a restore killed on
// the way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "dirclient/servers.h"
#include "fixture.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/status.h"
#include "treestore/store.h"

namespace bkrtest {
namespace {

namespace fs = std::filesystem;

bool StageLeft(const std::string& dir) {
  for (const auto& de : fs::directory_iterator(dir))
    if (de.path().filename().string().find(".stage-") != std::string::npos) return true;
  return false;
}

class DamageTest : public BkrTest {
 protected:
  void SetUp() override {
    BkrTest::SetUp();
    ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
    ASSERT_EQ(Backup(0, &full_), 0);
    id_ = NextIncrementalId();
    AddEntry("CN=x", "in the incremental");
    ASSERT_EQ(Backup(DDSBKR_INCREMENTAL, &inc_), 0);
    AddEntry("CN=y", "in the log");
    ASSERT_EQ(DDSBkrRflRollToNextFile(), 0);
    logDir_ = data_ + "/rfl";
    log_ = ReadAll(logDir_ + "/00000001.log");
    ASSERT_FALSE(log_.empty());
    // The log holds a stream per flush: the backups' and the roll's.
    firstStream_ = log_.find("TBKS", 4);
    ASSERT_NE(firstStream_, std::string::npos);
    live_ = Dump(data_);
  }

  Capture full_, inc_;
  uint64_t id_ = 0;
  size_t firstStream_ = 0;
  std::string logDir_, log_, live_;
};

TEST_F(DamageTest, DamagedStreamsAreReportedAndLeaveTheLiveSetAsItWas) {
  auto flip = [](std::string s, size_t at) {
    s[at] = char(s[at] ^ 0x20);
    return s;
  };
  struct Case {
    const char* name;
    std::string full, inc, log;
  };
  const std::string& f = full_.bytes;
  const std::string& i = inc_.bytes;
  std::vector<Case> cases = {
      {"full cut short", f.substr(0, f.size() / 2), i, log_},
      {"full without its digest", f.substr(0, f.size() - 32), i, log_},
      {"byte flipped in the database", flip(f, f.size() / 2), i, log_},
      {"byte flipped in the digest", flip(f, f.size() - 1), i, log_},
      {"wrong magic", flip(f, 0), i, log_},
      {"bytes after the digest", f + "x", i, log_},
      {"byte flipped in the incremental", f, flip(i, i.size() / 2), log_},
      {"incremental cut short", f, i.substr(0, i.size() - 40), log_},
      {"byte flipped in the log", f, i, flip(log_, log_.size() / 2)},
      {"log cut inside its first stream", f, i, log_.substr(0, 40)},
      {"empty log", f, i, ""},
      {"log stream damaged before a whole one", f, i, flip(log_, firstStream_ + 18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/logs");
    fs::create_directories(root_ + "/logs");
    std::ofstream(root_ + "/logs/00000001.log", std::ios::binary) << c.log;
    Feeder feeder;
    feeder.full = c.full;
    feeder.incs[id_] = {c.inc};
    feeder.logDir = root_ + "/logs";
    int rc = feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_OVERRIDE |
                            DDSBKR_R_KEEP_RFL);
    EXPECT_EQ(rc, treestore::kChecksumFailure);
    EXPECT_EQ(feeder.errors, 1);
    EXPECT_EQ(Dump(data_), live_);
    EXPECT_EQ(Dump(data_, "AXR"), "<no set>");
    EXPECT_FALSE(StageLeft(data_));
  }
  // The same streams, whole, restore.
  Feeder good;
  good.full = full_.bytes;
  good.incs[id_] = {inc_.bytes};
  good.logDir = logDir_;
  ASSERT_EQ(good.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_VERIFY), 0);
  EXPECT_EQ(Dump(data_), live_);
}

// A log whose last stream was cut (a write cut short, never answered): the
// streams before the cut apply, the cut one not at all.
TEST_F(DamageTest, ALogCutInItsLastStreamRestoresTheStreamsBeforeTheCut) {
  fs::create_directories(root_ + "/logs");
  std::ofstream(root_ + "/logs/00000001.log", std::ios::binary) << log_.substr(0, log_.size() - 1);
  Feeder feeder;
  feeder.full = full_.bytes;
  feeder.incs[id_] = {inc_.bytes};
  feeder.logDir = root_ + "/logs";
  ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_OVERRIDE |
                           DDSBKR_R_KEEP_RFL),
            0);
  EXPECT_EQ(feeder.errors, 0);
  const std::string restored = Dump(data_);
  EXPECT_NE(restored.find("|3:CN=x|"), std::string::npos);
  EXPECT_EQ(restored.find("|3:CN=y|"), std::string::npos);
}

TEST_F(DamageTest, ADamagedIncrementalCanBeReplacedByAnotherCopy) {
  std::string damaged = inc_.bytes;
  damaged[damaged.size() / 2] ^= 1;
  Feeder feeder;
  feeder.full = full_.bytes;
  feeder.incs[id_] = {damaged, inc_.bytes};
  feeder.logDir = logDir_;
  feeder.errorAnswer = 2;  // "enter another one"
  ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(feeder.errors, 1);
  EXPECT_EQ(Dump(data_), live_);
}

TEST_F(DamageTest, ARestoredSetBehindTheLiveOneIsKeptApartUntilOverridden) {
  // Only the full backup: the live set has seen later changes.
  Feeder behind;
  behind.full = full_.bytes;
  ASSERT_EQ(behind.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_VERIFY), -6034);
  // The schema is as it was; the partition is behind.
  EXPECT_EQ(behind.verify, (std::vector<int32_t>{0, -6034}));
  EXPECT_EQ(Dump(data_), live_);
  const std::string restored = Dump(data_, "AXR");
  ASSERT_NE(restored, "<no set>");
  EXPECT_NE(restored, live_);

  // Verifying it again finds the same; the override puts it in place.
  Feeder again;
  EXPECT_EQ(again.restore(DDSBKR_R_VERIFY_FAILED | DDSBKR_R_VERIFY), -6034);
  EXPECT_EQ(Dump(data_), live_);
  Feeder override;
  ASSERT_EQ(override.restore(DDSBKR_R_OVERRIDE), 0);
  EXPECT_EQ(Dump(data_), restored);
  EXPECT_EQ(Dump(data_, "AXR"), "<no set>");

  // Nothing is kept now: another override has nothing to install.
  Feeder none;
  EXPECT_EQ(none.restore(DDSBKR_R_OVERRIDE), treestore::kDatabaseNotFound);
}

// Names the server object of the live set (its entry `id`), as a server's
// own store does; `remade`: the object is made anew under its name (a later
// creation stamp).
void SetOwnServer(const std::string& dataDir, uint32_t id, bool remade = false) {
  std::unique_ptr<treestore::DataDir> dir;
  std::unique_ptr<treestore::Store> store;
  ASSERT_EQ(treestore::DataDir::open(dataDir, false, &dir), treestore::kOk);
  ASSERT_EQ(treestore::Store::open(*dir, "", treestore::StoreOptions(), &store), treestore::kOk);
  ASSERT_EQ(store->setLocalServer(id), treestore::kOk);
  if (!remade) return;
  treestore::EntryRecord e;
  ASSERT_EQ(treestore::Entries(*store).get(id, &e), treestore::kOk);
  ++e.cts.seconds;
  ASSERT_EQ(treestore::Entries(*store).update(e), treestore::kOk);
}

// A set whose own server object is not the live set's (made by another
// server, or in another tree) is refused with its own code before it
// becomes the restored set, the override included; the server's own set
// restores.
TEST_F(DamageTest, ASetOfAnotherServerIsRefusedBeforeItIsRestored) {
  SetOwnServer(data_, first_);
  Capture mine;
  ASSERT_EQ(Backup(0, &mine), 0);
  auto refused = [&](const char* what) {
    SCOPED_TRACE(what);
    const std::string live = Dump(data_);
    for (uint32_t flags : {uint32_t(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_VERIFY),
                           uint32_t(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_OVERRIDE),
                           uint32_t(DDSBKR_R_RESTORE_DATABASE)}) {
      SCOPED_TRACE(flags);
      Feeder other;
      other.full = mine.bytes;
      EXPECT_EQ(other.restore(flags), -6036);
      EXPECT_TRUE(other.verify.empty());
      EXPECT_EQ(Dump(data_), live);
      EXPECT_EQ(Dump(data_, "AXR"), "<no set>");
      EXPECT_FALSE(StageLeft(data_));
    }
  };
  SetOwnServer(data_, org_);
  refused("another server");
  // The server that made it restores it.
  SetOwnServer(data_, first_);
  Feeder own;
  own.full = mine.bytes;
  EXPECT_EQ(own.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_OVERRIDE), 0);
  SetOwnServer(data_, first_, true);
  refused("the same name, made anew");
}

TEST_F(DamageTest, RemovingTheRestoredSetDropsIt) {
  Feeder behind;
  behind.full = full_.bytes;
  ASSERT_EQ(behind.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_VERIFY), -6034);
  Feeder remove;
  ASSERT_EQ(remove.restore(DDSBKR_R_REMOVE_RESTORED), 0);
  EXPECT_EQ(Dump(data_, "AXR"), "<no set>");
  EXPECT_EQ(Dump(data_), live_);
}

TEST_F(DamageTest, ACallbackFailureEndsTheJobWithItsCodeAndChangesNothing) {
  // A backup whose write is refused (a cancelled job): the chain stays where
  // it was, so the next incremental still holds every change.
  const uint64_t id = NextIncrementalId();
  Capture cancelled;
  cancelled.failAt = 0;
  cancelled.failCode = -21;
  EXPECT_EQ(Backup(DDSBKR_INCREMENTAL, &cancelled), -21);
  EXPECT_EQ(NextIncrementalId(), id);
  Capture whole;
  ASSERT_EQ(Backup(DDSBKR_INCREMENTAL, &whole), 0);
  EXPECT_EQ(NextIncrementalId(), id + 1);

  // A restore whose read is refused.
  Feeder feeder;
  feeder.full = full_.bytes;
  feeder.failAt = 1;
  feeder.failCode = -21;
  EXPECT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_OVERRIDE), -21);
  EXPECT_EQ(Dump(data_), live_);
  EXPECT_EQ(Dump(data_, "AXR"), "<no set>");
}

// A server of this process that is not the local one keeps its own
// connection to the live set: the swap is refused then, and the verified set
// waits for a later activation.
TEST_F(DamageTest, ASwapIsRefusedWhileAnotherServerHoldsTheLiveSet) {
  const std::string dir = root_ + "/served";
  MakeStore(dir);
  Use(dir);
  TreeServerConfig config{};
  const std::string password = "pw-" + std::to_string(::getpid());
  config.dataDir = dir.c_str();
  config.seedAdminPassword = password.c_str();
  config.passwordIterations = 1000;
  int32_t server = -1;
  ASSERT_EQ(TreeServerOpen(&config, &server, nullptr), 0);
  Capture set;
  ASSERT_EQ(Backup(0, &set), 0);  // a backup runs beside the open server
  const std::string atBackup = Dump(dir);
  AddEntry("CN=later", "after the backup");
  const std::string live = Dump(dir);

  Feeder busy;
  busy.full = set.bytes;
  EXPECT_EQ(busy.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), treestore::kInUse);
  EXPECT_EQ(Dump(dir), live);
  EXPECT_EQ(Dump(dir, "AXR"), atBackup);
  ASSERT_EQ(TreeServerClose(server), 0);
  // The kept set is activated without reading the backup again.
  Feeder later;
  ASSERT_EQ(later.restore(DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(Dump(dir), atBackup);
  EXPECT_EQ(Dump(dir, "AXR"), "<no set>");
}

TEST_F(DamageTest, AKilledRestoreLeavesTheLiveSetIntact) {
  std::string big = root_ + "/big";
  MakeStore(big, 4u << 20);
  Use(big);
  Capture set;
  ASSERT_EQ(Backup(0, &set), 0);
  const std::string before = Dump(big);
  // The live set differs from the backup, so a restore would show.
  AddEntry("CN=later", "after the backup");
  const std::string live = Dump(big);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Feeder feeder;
    feeder.full = set.bytes;
    feeder.onRead = [&](int read) {
      if (read == 3) {
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        ::pause();  // killed here, in the middle of the stream
      }
    };
    feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_OVERRIDE);
    ::_exit(3);  // reached only when the kill did not come
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  EXPECT_TRUE(StageLeft(big));  // the dead restore's stage is still there
  EXPECT_EQ(Dump(big), live);
  // Opening the directory drops it; the live set is still the one to use.
  std::unique_ptr<treestore::DataDir> dir;
  ASSERT_EQ(treestore::DataDir::open(big, false, &dir), treestore::kOk);
  EXPECT_FALSE(StageLeft(big));
  Feeder after;
  after.full = set.bytes;
  ASSERT_EQ(after.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(Dump(big), before);
}

}  // namespace
}  // namespace bkrtest
