// The flag, log-directory, log-limit and information calls, and the
// arguments every call refuses.
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/paramstore.h"
#include "treestore/status.h"

namespace bkrtest {
namespace {

namespace fs = std::filesystem;

TEST_F(BkrTest, BadArgumentsAreRefusedAndChangeNothing) {
  Capture c;
  uint64_t flags = 0;
  struct Case {
    const char* name;
    int rc;
    int expected;
  } cases[] = {
      {"backup of an unknown mode", DDSBkrHBackup(1, 7, 0, Capture::Write, 0, nullptr),
       DS_ERR_BAD_ARGUMENT},
      {"backup without a write callback", DDSBkrHBackup(1, 3, 0, nullptr, 0, nullptr),
       DS_ERR_BAD_ARGUMENT},
      {"restore without a callback", DDSBkrHRestore(1, DDSBKR_R_RESTORE_DATABASE, nullptr, nullptr),
       DS_ERR_BAD_ARGUMENT},
      {"incremental before any full backup", Backup(DDSBKR_INCREMENTAL, &c),
       treestore::kInvalidRequest},
      {"logging both on and off", DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON | DDSBKR_FLAG_RFL_OFF, 1),
       DS_ERR_BAD_ARGUMENT},
      {"unknown flag", DDSBkrSetFlags(0x100, 1), DS_ERR_BAD_ARGUMENT},
      {"log directory that does not exist", DDSBkrSetRflDir((root_ + "/none").c_str()),
       DS_ERR_BAD_ARGUMENT},
      {"no log directory", DDSBkrSetRflDir(""), DS_ERR_BAD_ARGUMENT},
      {"minimum above maximum", DDSBkrSetRflFileLimits(10, 5, 1), DS_ERR_BAD_ARGUMENT},
      {"zero minimum", DDSBkrSetRflFileLimits(0, 5, 1), DS_ERR_BAD_ARGUMENT},
      {"roll while logging is off", DDSBkrRflRollToNextFile(), treestore::kInvalidRequest},
      {"flags into nowhere", DDSBkrGetFlags(nullptr), DS_ERR_BAD_ARGUMENT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.rc, k.expected);
  }
  EXPECT_TRUE(c.bytes.empty());
  ASSERT_EQ(DDSBkrGetFlags(&flags), 0);
  EXPECT_EQ(flags, 0u);
  DDSBkrRflInfo info{};
  ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
  EXPECT_EQ(info.minimumSize, 1u << 20);
  EXPECT_EQ(info.currentLog, 1u);
}

TEST_F(BkrTest, SettingsAreKeptAndReportedBack) {
  std::string logs = root_ + "/logs";
  fs::create_directories(logs);
  ASSERT_EQ(DDSBkrSetRflDir(logs.c_str()), 0);
  ASSERT_EQ(DDSBkrSetRflFileLimits(4096, 1 << 20, 1), 0);
  ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON | DDSBKR_FLAG_STREAMS_ON, 1), 0);
  uint64_t flags = 0;
  ASSERT_EQ(DDSBkrGetFlags(&flags), 0);
  EXPECT_EQ(flags, uint64_t(DDSBKR_FLAG_RFL_ON | DDSBKR_FLAG_STREAMS_ON));

  AddEntry("CN=logged", "a change");
  ASSERT_EQ(DDSBkrRflRollToNextFile(), 0);
  char directory[256];
  DDSBkrRflInfo info{};
  info.logDirectory = reinterpret_cast<uintptr_t>(directory);
  info.logDirectorySize = sizeof directory;
  ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
  EXPECT_EQ(std::string(directory), fs::weakly_canonical(logs).string());
  EXPECT_EQ(info.currentLog, 2u);
  EXPECT_EQ(info.minimumSize, 4096u);
  EXPECT_EQ(info.maximumSize, 1u << 20);
  EXPECT_TRUE(fs::exists(logs + "/00000001.log"));
  EXPECT_EQ(fs::status(logs + "/00000001.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A buffer too small for the directory gets an empty text, not a cut one.
  char small[4] = {'x', 'x', 'x', 'x'};
  info.logDirectory = reinterpret_cast<uintptr_t>(small);
  info.logDirectorySize = sizeof small;
  EXPECT_EQ(DDSBkrGetInfo(1, &info), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small[0], '\0');

  // Switching the logs off closes the current one and stream logging too.
  ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_OFF, 1), 0);
  ASSERT_EQ(DDSBkrGetFlags(&flags), 0);
  EXPECT_EQ(flags, 0u);
  EXPECT_TRUE(fs::exists(logs + "/00000002.log"));
}

TEST_F(BkrTest, ALogPastItsMaximumSizeRollsOnAndOldLogsCanBeDeleted) {
  ASSERT_EQ(DDSBkrSetRflFileLimits(1, 1, 1), 0);  // every written log is full
  ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
  AddEntry("CN=one", "first");
  DDSBkrRflInfo info{};
  ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
  EXPECT_EQ(info.currentLog, 2u);
  AddEntry("CN=two", "second");
  ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
  EXPECT_EQ(info.currentLog, 3u);
  ASSERT_TRUE(fs::exists(data_ + "/rfl/00000002.log"));

  Capture c;
  ASSERT_EQ(Backup(DDSBKR_DELETE_OLD_LOGS, &c), 0);
  ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
  // Logs before the backup's own (the one current then, 3 or later) go.
  EXPECT_GE(info.lastLogNotUsed, 2u);
  EXPECT_FALSE(fs::exists(data_ + "/rfl/00000001.log"));
  EXPECT_FALSE(fs::exists(data_ + "/rfl/00000002.log"));
}

// The state of a data directory as an earlier run left it, with a log
// directory configured.
void WriteState(const std::string& dataDir, const std::string& logDirectory) {
  std::ofstream(dataDir + "/bkr.state")
      << "rfl=0\nstreams=0\nrfldir=" << logDirectory
      << "\nmin=1048576\nmax=67108864\nlog=1\nlogstart=0\nhasbaseline=0\nbaseline=0"
         "\nnextinc=5\nneededlog=0\nrestored=0\nrestoredmark=0\nrestorednext=0\nrestoredlog=0\n";
}

std::string LogDirectoryInForce() {
  char directory[1024] = {0};
  DDSBkrRflInfo info{};
  info.logDirectory = reinterpret_cast<uintptr_t>(directory);
  info.logDirectorySize = sizeof directory;
  EXPECT_EQ(DDSBkrGetInfo(1, &info), 0);
  return directory;
}

// A log directory configured outside the backup directory and the data
// directory's "rfl" goes back to the default at the first load after the
// start; one inside them is kept.
TEST_F(BkrTest, ALogDirectoryConfiguredElsewhereIsResetAtTheFirstLoad) {
  fs::create_directories(root_ + "/backup/logs");
  fs::create_directories(root_ + "/elsewhere");
  ASSERT_EQ(TreeParamSet("q7r.backup.dir", (root_ + "/backup").c_str()), 0);
  struct Case {
    const char* name;      // a data directory of its own, first loaded here
    std::string configured;
    bool kept;
  } cases[] = {
      {"elsewhere", root_ + "/elsewhere", false},
      {"root", "/", false},
      {"backup", root_ + "/backup/logs", true},
      {"rfl", root_ + "/rfl/data/rfl/old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = root_ + "/" + c.name + "/data";
    MakeStore(data);
    fs::create_directories(data + "/rfl/old");
    WriteState(data, c.configured);
    Use(data);
    EXPECT_EQ(LogDirectoryInForce(), c.kept ? c.configured : data + "/rfl");
    // Saved so: a later load finds the default too.
    EXPECT_EQ(LogDirectoryInForce(), c.kept ? c.configured : data + "/rfl");
  }
}

// The current log is written aside and renamed over the old one: whatever
// lies at the aside name (a link planted there) is removed, never written
// through.
TEST_F(BkrTest, ALogIsWrittenAfreshNotThroughALinkAtItsAsideName) {
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "not a log";
  fs::create_directories(data_ + "/rfl");
  fs::create_symlink(victim, data_ + "/rfl/00000001.log.new");
  ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
  AddEntry("CN=logged", "a change");
  LogDirectoryInForce();  // brings the log up to date
  EXPECT_EQ(ReadAll(victim), "not a log");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data_ + "/rfl/00000001.log")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data_ + "/rfl/00000001.log.new")));
}

// Old logs are deleted only in a log directory clients may name.
TEST_F(BkrTest, OldLogsAreDeletedOnlyInAConfinedDirectory) {
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  // Set by the server's own operator, as the console may.
  ASSERT_EQ(DDSBkrSetRflDir(elsewhere.c_str()), 0);
  ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
  AddEntry("CN=one", "first");
  ASSERT_EQ(DDSBkrRflRollToNextFile(), 0);
  AddEntry("CN=two", "second");
  ASSERT_EQ(DDSBkrRflRollToNextFile(), 0);
  ASSERT_TRUE(fs::exists(elsewhere + "/00000001.log"));
  Capture c;
  ASSERT_EQ(Backup(DDSBKR_DELETE_OLD_LOGS, &c), 0);
  EXPECT_TRUE(fs::exists(elsewhere + "/00000001.log"));
  EXPECT_TRUE(fs::exists(elsewhere + "/00000002.log"));
}

TEST_F(BkrTest, ARestoreResetsTheLogsUnlessAskedToKeepThem) {
  ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
  Capture full;
  ASSERT_EQ(Backup(0, &full), 0);
  const uint64_t id = NextIncrementalId();
  for (uint32_t keep : {0u, uint32_t(DDSBKR_R_KEEP_RFL)}) {
    SCOPED_TRACE(keep);
    Feeder feeder;
    feeder.full = full.bytes;
    ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | keep), 0);
    uint64_t flags = 0;
    ASSERT_EQ(DDSBkrGetFlags(&flags), 0);
    EXPECT_EQ(flags & DDSBKR_FLAG_RFL_ON, keep ? uint64_t(DDSBKR_FLAG_RFL_ON) : 0u);
    // The restored set starts a new chain: no incremental before a full
    // backup, and incremental IDs that were used are not used again.
    Capture inc;
    EXPECT_EQ(Backup(DDSBKR_INCREMENTAL, &inc), treestore::kInvalidRequest);
    EXPECT_GT(NextIncrementalId(), id);
    ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
  }
}

// A kill after a swap's duties were recorded and before the rename leaves
// the live set in place: the next load of the state drops the duties and
// the chain goes on; the kept set activated later starts its chain then.
TEST_F(BkrTest, DutiesOfASwapKilledBeforeTheRenameGoAndTheChainGoesOn) {
  ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);
  Capture full;
  ASSERT_EQ(Backup(0, &full), 0);
  Feeder kept;
  kept.full = full.bytes;
  ASSERT_EQ(kept.restore(DDSBKR_R_RESTORE_DATABASE), 0);
  // The state as the swap recorded it before the kill.
  const std::string file = data_ + "/bkr.state";
  std::string text = ReadAll(file);
  for (const std::string key : {"\npullowed=", "\nchainowed="}) {
    const size_t at = text.find(key + "0\n");
    ASSERT_NE(at, std::string::npos) << key << " in " << text;
    text[at + key.size()] = '1';
  }
  std::ofstream(file, std::ios::trunc) << text;

  DDSBkrRflInfo info{};
  ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
  EXPECT_EQ(info.currentLog, 1u);
  text = ReadAll(file);
  EXPECT_NE(text.find("\npullowed=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nchainowed=0\n"), std::string::npos) << text;
  Feeder activate;
  ASSERT_EQ(activate.restore(DDSBKR_R_ACTIVATE | DDSBKR_R_KEEP_RFL), 0);
  ASSERT_EQ(DDSBkrGetInfo(1, &info), 0);
  EXPECT_EQ(info.currentLog, 2u);
  EXPECT_NE(ReadAll(file).find("\nchainowed=0\n"), std::string::npos);
}

TEST_F(BkrTest, ColdBackupsCloseTheAgentAndReopenItUnlessAskedNotTo) {
  struct Case {
    uint32_t flags;
    uint32_t after;
  } cases[] = {
      {DDSBKR_COLD, DDS_AGENT_STATE_OPEN},
      {DDSBKR_COLD | DDSBKR_LEAVE_CLOSED_AFTER_COLD, DDS_AGENT_STATE_CLOSED},
      {DDSBKR_COLD | DDSBKR_DISABLE_AFTER_COLD, DDS_AGENT_STATE_CLOSED},
      {0, DDS_AGENT_STATE_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    DDSOpenLocalAgent();
    Capture set;
    ASSERT_EQ(Backup(c.flags, &set), 0);
    EXPECT_FALSE(set.bytes.empty());
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    EXPECT_EQ(state, c.after);
  }
  DDSCloseLocalAgent();
}

}  // namespace
}  // namespace bkrtest
