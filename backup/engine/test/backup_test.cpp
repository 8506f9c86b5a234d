// Backup and restore end to end: set layout, split files, incrementals and
// logs, cancellation, one job at a time, parameter checks.
#include <cstring>
#include <thread>

#include "engine_fixture.h"
#include "engine_state.h"

namespace vaulttest {
namespace {

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(EngineTest, FullBackupRestoresTheDatabaseByteForByte) {
  // A copy taken before the backup; the restored database is compared with it at the end.
  auto original = fake::Dir().live;
  ASSERT_EQ(Backup(0, Set()), 0);
  EXPECT_GE(elapsed_, 0);
  EXPECT_TRUE(reports_.has("Backup completed successfully"));
  ASSERT_FALSE(reports_.progress.empty());
  // The last progress report equals the bytes of the database stream alone: the file's size less
  // everything up to and including "</backup>", which is 9 characters long.
  EXPECT_EQ(reports_.progress.back(), fs::file_size(Set()) - ReadFile(Set()).find("</backup>") - 9);

  std::string set = ReadFile(Set());
  EXPECT_EQ(set.find("<backup version=\"2\" backup_type=\"full\" idtag=\""), 1049u);
  // The tag ends at the first ">" followed by a line break, so the substring below holds the tag
  // without its ">".
  size_t tagEnd = set.find(">\r\n", 1049);
  std::string tag = set.substr(1049, tagEnd - 1049);
  EXPECT_NE(tag.find("'T"), std::string::npos) << tag;  // the time format, unescaped
  EXPECT_NE(tag.find(" srvname=\"srv1\" dsversion=\"40\" compression=\"none\" os=\"linux\" "
                     "current_log=\"00000001.log\" next_inc_file_ID=\"10\" "
                     "number_of_files=\"0000001\" backup_file=\"" + Set() + "\""),
            std::string::npos)
      << tag;
  // The stream's first bytes, "FDB1", follow the closing tag with nothing between them. The tests
  // that measure a stream as the file's size less the tag's end rely on this.
  EXPECT_NE(set.find("<replica partition_DN=\"O=Example\" modification_time=\"s5F5E1000_r1_e7\" "
                     "replica_type=\"MASTER\" replica_state=\"ON\" />\r\n"
                     "<replica partition_DN=\"OU=Sales.O=Example\" modification_time=\"s1A_r2_e3\" "
                     "replica_type=\"READONLY\" replica_state=\"FEDERATED\" />\r\n</backup>FDB1"),
            std::string::npos);
  // The mask covers the read, write and execute bits of owner, group and others, so this asks for
  // exactly 0600.
  EXPECT_EQ(fs::status(Set()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Without this change the live database would still equal the original, and a restore that did
  // nothing would pass.
  fake::Change(100, "changed after the backup");
  // Drops what the backup reported, so the checks below see only the restore's messages.
  reports_ = Reports{};
  ASSERT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), 0);
  EXPECT_EQ(fake::Dir().live, original);
  EXPECT_TRUE(reports_.has("Restore completed successfully"));
  EXPECT_GT(reports_.restoreProgress, 0);
  std::string log = ReadFile(Log());
  // One heading for each job shows that the restore added to the log and did not replace what the
  // backup wrote.
  EXPECT_EQ(Count(log, "|==================Vaultine Log: Backup================|\n"), 1u);
  EXPECT_EQ(Count(log, "|==================Vaultine Log: Restore================|\n"), 1u);
  EXPECT_NE(log.find("Server: srv1\n   Replica: O=Ex\n      Status: OK\n"), std::string::npos);
}

TEST_F(EngineTest, SplitSetKeepsEveryWholePieceUnderTheLimitAndReadsBack) {
  fake::Reset(2000000 - 32);  // the stream is then 2,000,000 bytes
  // The stream comes in five pieces of 400,000 bytes. With the header, two fit under 1,000,000 and
  // a third would not, so the files hold 800,000, 800,000 and 400,000 bytes of it.
  fake::Dir().pieceSize = 400000;
  auto original = fake::Dir().live;
  ASSERT_EQ(Backup(0, Set(), 1), 0);
  std::string first = ReadFile(Set());
  EXPECT_NE(first.find(" number_of_files=\"0000003\""), std::string::npos);
  for (const char* suffix : {"", ".00001", ".00002"}) {
    std::string name = Set() + suffix;
    std::string file = ReadFile(name);
    size_t stream = file.find("</backup>") + 9;
    EXPECT_LE(file.size(), 1000000u) << name;
    // Only the stream part is compared, since the headers differ in length; the whole file, header
    // included, is held to the limit above.
    EXPECT_EQ(file.size() - stream, *suffix == '\0' || std::strcmp(suffix, ".00001") == 0
                                        ? 800000u : 400000u)
        << name;
    EXPECT_NE(file.find(" backup_file=\"" + name + "\">"), std::string::npos) << name;
    // The count of files stands in the first file's header alone. A continuation file still
    // carries the next incremental's ID and the replica list.
    if (*suffix) {
      EXPECT_EQ(file.find(" number_of_files=\""), std::string::npos);
      EXPECT_NE(file.find(" next_inc_file_ID=\"10\""), std::string::npos);
      EXPECT_NE(file.find("<replica partition_DN=\"O=Example\""), std::string::npos);
    }
  }
  // Three files are the set's name and the suffixes .00001 and .00002, so .00003 would be a
  // fourth.
  EXPECT_FALSE(fs::exists(Set() + ".00003"));
  EXPECT_TRUE(reports_.has("Starting new file: " + Set() + ".00002"));

  fake::Change(0, "x");
  ASSERT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), 0);
  EXPECT_EQ(fake::Dir().live, original);
}

TEST_F(EngineTest, UnreachableDirectoryClientOnlyWarns) {
  // The server's name and version cannot be had now: the header holds an empty name and version 0.
  // The backup still ends with 0, and the restore below shows that it can do without them.
  fake::Dir().clientError = -625;
  auto original = fake::Dir().live;
  ASSERT_EQ(Backup(0, Set()), 0);
  EXPECT_TRUE(reports_.has("Unable to collect header information"));
  EXPECT_TRUE(reports_.has("2 Warnings!"));
  EXPECT_TRUE(reports_.has("Backup completed successfully"));
  EXPECT_NE(ReadFile(Set()).find(" srvname=\"\" dsversion=\"0\""), std::string::npos);
  fake::Change(3, "x");
  ASSERT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), 0);
  EXPECT_EQ(fake::Dir().live, original);
}

TEST_F(EngineTest, OversizedPieceGoesWholeIntoItsOwnFile) {
  fake::Reset(1500000);
  // One piece is larger than the 1,000,000 byte limit by itself, so no split between pieces could
  // keep its file under it. The piece is not cut: the second file holds exactly 1,200,000 bytes of
  // stream.
  fake::Dir().pieceSize = 1200000;
  ASSERT_EQ(Backup(0, Set(), 1), 0);
  std::string second = ReadFile(Set() + ".00001");
  EXPECT_EQ(second.size() - (second.find("</backup>") + 9), 1200000u);
}

// Walks the whole chain: full set, one plain and one split incremental, then roll-forward logs.
// The IDs tie the sets together: the full set announces 10, inc1 carries 10, inc2 comes next, and
// the restore then asks for 12.
TEST_F(EngineTest, FullIncrementalsAndLogsRestoreTheLastState) {
  fs::create_directories(root_ / "rfl");
  ASSERT_EQ(VLTsetConfig(VLT_CONFIG_RFL_DIRECTORY, (root_ / "rfl").c_str(), 0, 0), 0);
  ASSERT_EQ(Backup(0, Set()), 0);
  fake::Change(10, "first change");
  ASSERT_EQ(Backup(VLT_BACKUP_INCREMENTAL, Set("inc1.bak")), 0);
  EXPECT_NE(ReadFile(Set("inc1.bak")).find("backup_type=\"incremental\""), std::string::npos);
  EXPECT_NE(ReadFile(Set("inc1.bak")).find(" incremental_file_ID=\"10\""), std::string::npos);
  fake::Change(20, std::string(1500000, 'z'));
  fake::Dir().pieceSize = 400000;  // a split incremental is read back whole
  ASSERT_EQ(Backup(VLT_BACKUP_INCREMENTAL, Set("inc2.bak"), 1), 0);
  ASSERT_TRUE(fs::exists(Set("inc2.bak") + ".00001"));
  // From here on changes go to the logs. The two changes below are in no set, so only replaying
  // the logs can bring them back.
  ASSERT_EQ(VLTsetConfig(VLT_CONFIG_SWITCH_RFL | VLT_CONFIG_RFL_ON, nullptr, 0, 0), 0);
  fake::Change(30, "logged change");
  fake::Change(3000000, "grown by the log");
  auto expected = fake::Dir().live;

  // The live database is replaced by a fresh one, so the expected state can come only from the
  // sets and the logs.
  fake::Reset(3 << 20);  // a lost server
  fake::Dir().rflDirectory = (root_ / "rfl").string();
  std::string list = Set("inc1.bak") + "," + Set("inc2.bak");
  // The list must be a writable, NUL-terminated copy, because the restore cuts it into names in
  // place.
  std::vector<char> text(list.begin(), list.end());
  text.push_back('\0');
  ASSERT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str(), (root_ / "rfl").c_str(), text.data()), 0)
      << ReadFile(Log());
  EXPECT_EQ(fake::Dir().live, expected);
  // Building a string from the buffer stops at the first NUL, which shows where the list was cut.
  EXPECT_EQ(std::string(text.data()), Set("inc1.bak"));  // the comma became a NUL
  // The list ran out at the third incremental: the caller was asked.
  ASSERT_EQ(reports_.questions.size(), 1u);
  EXPECT_NE(reports_.questions[0].find("Please enter the name of the next incremental file with ID 12"),
            std::string::npos);
  EXPECT_TRUE(reports_.has("Opening log: " + (root_ / "rfl").string() + "/00000004.log"));
}

TEST_F(EngineTest, WrongIncrementalIsCountedAndAskedAgain) {
  ASSERT_EQ(Backup(0, Set()), 0);
  fake::Change(1, "a");
  ASSERT_EQ(Backup(VLT_BACKUP_INCREMENTAL, Set("inc1.bak")), 0);
  fake::Change(2, "b");
  ASSERT_EQ(Backup(VLT_BACKUP_INCREMENTAL, Set("inc2.bak")), 0);
  // This change is in no set, so live differs from every state the chain could produce. Finding it
  // unchanged afterwards proves that the directory kept its own database.
  fake::Change(3, "c");
  auto live = fake::Dir().live;
  std::string list = Set("inc2.bak");  // inc1 skipped: the wrong one
  std::vector<char> text(list.begin(), list.end());
  text.push_back('\0');
  // The list is used up by the wrong file, so the right names come as answers, in order. The empty
  // answer then ends the chain.
  reports_.answers = {Set("inc1.bak"), Set("inc2.bak"), ""};
  int rc = Restore(VLT_RESTORE_DATABASE, Set().c_str(), nullptr, text.data());
  // Both right files are taken after the refusal, yet the first refusal's code stays the result of
  // the job.
  EXPECT_EQ(rc, VLT_ERR_WRONG_INCREMENTAL);  // counted: never "success"
  ASSERT_GE(reports_.questions.size(), 1u);
  EXPECT_NE(reports_.questions[0].find(" is not the next incremental file."), std::string::npos);
  // The chain had a file refused: the directory is told so when the
  // incrementals end, and keeps its live set.
  EXPECT_EQ(fake::Dir().live, live);
  EXPECT_TRUE(reports_.has("1 Error!"));
}

// A caller that keeps answering the question for the next incremental with
// names that fail is asked three times in a row, then the job ends with the
// last round's code.
TEST_F(EngineTest, ThreeFailedIncrementalNamesInARowEndTheJob) {
  ASSERT_EQ(Backup(0, Set()), 0);
  fake::Change(1, "a");
  ASSERT_EQ(Backup(VLT_BACKUP_INCREMENTAL, Set("inc1.bak")), 0);
  WriteFile(root_ / "sets" / "not-a-set.txt", "Yes");
  struct Case {
    const char* what;
    std::string answer;  // given every time
    int code;
  } cases[] = {
      {"a name that does not open", "Yes", VLT_ERR_RESTORE_OPEN},
      {"a file that is no set", Set("not-a-set.txt"), VLT_ERR_CORRUPT_HEADER},
      {"the full set again", Set(), VLT_ERR_WRONG_INCREMENTAL},
  };
  // No list is passed, so each name comes from a question. The three answers fail at different
  // steps: opening the file, reading its header, and matching it with the expected incremental.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reports_ = Reports{};
    // Ten answers are more than the job may use, so a limit that failed to hold would show as more
    // than three questions.
    reports_.answers.assign(10, c.answer);
    EXPECT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), c.code);
    EXPECT_EQ(reports_.questions.size(), 3u);
  }
  // Two failures, then the right name: the job goes on.
  reports_ = Reports{};
  // Two failures stay below the limit of three, the third answer is taken and the empty one ends
  // the chain, which makes four questions. The result is the refusal of the full set, not the
  // failed opening of "Yes" before it.
  reports_.answers = {"Yes", Set(), Set("inc1.bak"), ""};
  EXPECT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), VLT_ERR_WRONG_INCREMENTAL);
  EXPECT_EQ(reports_.questions.size(), 4u);
  EXPECT_TRUE(reports_.has("Restoring file " + Set("inc1.bak")));
}

TEST_F(EngineTest, CancelDuringBackupAndRestoreFailsWithTheCancelCode) {
  // Pieces of 256 KiB make the job take several calls, so that the cancel lands in the middle of
  // the stream.
  fake::Dir().pieceSize = 256 * 1024;
  fake::Dir().onWrite = [](int piece) {
    if (piece == 3) VLTCancel();
  };
  EXPECT_EQ(Backup(0, Set()), VLT_ERR_CANCELED);
  EXPECT_TRUE(reports_.has("Error!: -21"));
  EXPECT_TRUE(reports_.has("Backup/Restore operation canceled!"));
  EXPECT_FALSE(reports_.has("Backup completed successfully"));

  fake::Dir().onWrite = nullptr;
  ASSERT_EQ(Backup(0, Set()), 0);  // the flag is cleared by the next job
  // Made after the set was written, so a cancelled restore that had replaced anything would lose
  // it.
  fake::Change(5, "kept");
  auto live = fake::Dir().live;
  fake::Dir().onRead = [](int piece) {
    if (piece == 4) VLTCancel();
  };
  EXPECT_EQ(Restore(VLT_RESTORE_DATABASE, Set().c_str()), VLT_ERR_CANCELED);
  EXPECT_EQ(fake::Dir().live, live);
}

// A loader cancels only a job it started (told by the job's callback):
// another loader's job runs on, and with no job nothing changes.
int OtherLoadersCallback(uint32_t, void*, void*) { return 0; }

TEST_F(EngineTest, CancelJobStopsOnlyAJobStartedWithThatCallback) {
  EXPECT_EQ(VLTCancelJob(Callback), 0);
  fake::Dir().pieceSize = 256 * 1024;
  // Static, like the callback below, so that the lambda can use it without a capture.
  static int answer = -1;
  const struct Case {
    VLTStatusCallback callback;
    int answer;
    int result;
  } cases[] = {{OtherLoadersCallback, 0, 0}, {Callback, 1, VLT_ERR_CANCELED}};
  // With the other loader's callback the cancel answers 0 and the backup ends well; with the job's
  // own it answers 1 and the backup ends as cancelled.
  for (const Case& c : cases) {
    static VLTStatusCallback which = nullptr;
    which = c.callback;
    // Neither expected answer is -1, so a hook that was not reached cannot pass on the value of
    // the round before.
    answer = -1;
    fake::Dir().onWrite = [](int piece) {
      if (piece == 3) answer = VLTCancelJob(which);
    };
    EXPECT_EQ(Backup(0, Set()), c.result);
    EXPECT_EQ(answer, c.answer);
  }
  fake::Dir().onWrite = nullptr;
  // Nothing runs: refused, and the next job is not cancelled by it.
  EXPECT_EQ(VLTCancelJob(Callback), 0);
  EXPECT_EQ(Backup(0, Set()), 0);
}

TEST_F(EngineTest, LastExitDuringAJobWaitsForItAndFailsIt) {
  fake::Dir().pieceSize = 256 * 1024;
  std::thread exiting;
  fake::Dir().onWrite = [&](int piece) {
    if (piece != 2) return;
    // Runs on its own thread because VLTExit waits for the job, and this hook is part of that job:
    // calling it here would wait for itself.
    exiting = std::thread([] { VLTExit(); });
    // Holds the job at piece 2 until the exit has been noticed, for about five seconds at most
    // (5000 waits of 1 ms). Otherwise the backup could finish before the exit began.
    for (int i = 0; i < 5000 && !vault::Unloading(); ++i) usleep(1000);
  };
  EXPECT_EQ(Backup(0, Set()), VLT_ERR_UNLOADING);
  exiting.join();  // returns once the job has ended
  EXPECT_TRUE(reports_.has("Backup module unloading!"));
  ASSERT_EQ(VLTInit(nullptr), 0);  // for TearDown
}

TEST_F(EngineTest, OneJobAtATime) {
  // A job or configuration call started while a job runs is refused at once
  // and leaves the running job alone, from the job's own thread or another.
  int nested = 0, other = 0, config = 0, flags = -1;
  reports_.onLine = [&] {
    // The hook runs for each reported line, and the refusal makes nested non-zero, so the calls
    // are tried once.
    if (nested) return;
    nested = VLTperformBackup(1, 0, 0, nullptr, Set("x").c_str(), Log().c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    // Joined inside the hook, so the job is certain to be running while the other thread makes its
    // calls.
    std::thread([&] {
      other = VLTperformRestore(1, 0x40, nullptr, nullptr, Log().c_str(), nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr);
      uint32_t a, b, c, d;
      char dir[64];
      config = VLTgetConfig(&flags, dir, sizeof dir, &a, &b, &c, &d);
    }).join();
  };
  ASSERT_EQ(Backup(0, Set()), 0);
  EXPECT_EQ(nested, VLT_ERR_BUSY);
  EXPECT_EQ(other, VLT_ERR_BUSY);
  EXPECT_EQ(config, VLT_ERR_BUSY);
  // The refused call still sets the flags to 0: the -1 given before is gone.
  EXPECT_EQ(flags, 0);
  EXPECT_FALSE(fs::exists(Set("x")));
  EXPECT_TRUE(reports_.has("Backup completed successfully"));
}

TEST_F(EngineTest, ParameterChecksComeBeforeTheLog) {
  struct Case { const char* what; std::function<int()> call; int code; };
  const std::string set = Set(), log = Log();
  const Case cases[] = {
      {"api 3", [&] { return VLTperformBackup(3, 0, 0, nullptr, set.c_str(), log.c_str(), nullptr,
                                              nullptr, nullptr, nullptr, nullptr); },
       VLT_ERR_API_VERSION},
      {"no set", [&] { return VLTperformBackup(0, 0, 0, nullptr, nullptr, log.c_str(), nullptr,
                                               nullptr, nullptr, nullptr, nullptr); },
       VLT_ERR_PARAMETER},
      {"key store without password",
       [&] { return VLTperformBackup(2, VLT_BACKUP_KEYSTORE, 0, nullptr, set.c_str(), log.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr); },
       VLT_ERR_PARAMETER},
      {"password too long",
       [&] { std::string p(600, 'p');
             return VLTperformBackup(2, VLT_BACKUP_KEYSTORE, 0, nullptr, set.c_str(), log.c_str(),
                                     nullptr, p.c_str(), nullptr, nullptr, nullptr); },
       VLT_ERR_PARAMETER},
      {"user files need a set",
       [&] { return VLTperformRestore(1, VLT_RESTORE_USER_FILES, nullptr, nullptr, log.c_str(),
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr); },
       VLT_ERR_PARAMETER},
  };
  // A log file would show that the job had got past its parameter checks, so each refusal must
  // leave none behind.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_FALSE(fs::exists(log)) << c.what;
  }
  // Override alone needs no set: only logs and incrementals are asked for.
  EXPECT_EQ(VLTperformRestore(1, VLT_RESTORE_OVERRIDE, nullptr, nullptr, log.c_str(), nullptr,
                              nullptr, nullptr, Callback, nullptr, &reports_, nullptr),
            0);
  EXPECT_TRUE(reports_.has("Warning! Not processing roll forward logs!"));
  // The flags handed to the directory are recorded in order; the last entry belongs to this
  // restore.
  EXPECT_EQ(fake::Dir().restoreFlags.back(), 0x40u);
}

// "Open when finished" reaches the directory on every path that ends 0,
// also where nothing of it is restored; "leave closed" with nothing to
// restore asks it nothing.
TEST_F(EngineTest, EveryRestoreThatOpensAsksTheDirectory) {
  const fs::path log = root_ / "open.log";
  const struct {
    const char* what;
    uint32_t flags;
    std::vector<uint32_t> asked;
    bool started;  // "Starting database restore..."
  } cases[] = {
      {"advanced, open", 0x0, {0x0}, false},
      {"advanced, remove the kept set, open", VLT_RESTORE_REMOVE_RESTORED, {0x200}, true},
      {"advanced, leave closed", VLT_RESTORE_LEAVE_CLOSED, {}, false},
      {"advanced, remove the kept set, leave closed",
       VLT_RESTORE_REMOVE_RESTORED | VLT_RESTORE_LEAVE_CLOSED, {0x210}, true},
  };
  // Opening is the default and has no bit: plain "open" sends 0x0, removing the kept set sends
  // 0x200, and leaving closed adds 0x10 to that, giving 0x210. Leaving closed with nothing else to
  // do sends no request.
  for (const auto& c : cases) {
    // The record of requests grows with each job, so it is emptied for the exact comparison below.
    fake::Dir().restoreFlags.clear();
    reports_ = Reports{};
    EXPECT_EQ(VLTperformRestore(1, c.flags, nullptr, nullptr, log.c_str(), nullptr, nullptr,
                                nullptr, Callback, nullptr, &reports_, nullptr),
              0)
        << c.what;
    EXPECT_EQ(fake::Dir().restoreFlags, c.asked) << c.what;
    EXPECT_EQ(reports_.has("Starting database restore..."), c.started) << c.what;
  }
}

TEST_F(EngineTest, ExistingSetIsReplacedOnlyOnYes) {
  WriteFile(Set(), "old set");
  // The match is by case and from the start: "yes" is refused, while "Yes please" below is
  // accepted. An empty answer counts as a refusal.
  for (const char* answer : {"", "yes", "No"}) {
    reports_.answers = {answer};
    EXPECT_EQ(VLTperformBackup(1, 0, 0, nullptr, Set().c_str(), Log().c_str(), nullptr, nullptr,
                               Callback, nullptr, &reports_),
              VLT_ERR_SET_EXISTS)
        << answer;
    EXPECT_EQ(ReadFile(Set()), "old set");
  }
  reports_.answers = {"Yes please"};
  EXPECT_EQ(VLTperformBackup(1, VLT_BACKUP_NO_PROGRESS, 0, nullptr, Set().c_str(), Log().c_str(),
                             nullptr, nullptr, Callback, nullptr, &reports_),
            0);
  EXPECT_NE(reports_.questions.back().find("already exists.  Do you want to overwrite?"),
            std::string::npos);
  EXPECT_EQ(reports_.progress.size(), 1u);  // no progress reports: only the final one
}

// The warning that the logs were turned off belongs to a restore that put
// its set in place without keeping the logs; one that was refused or only
// kept its set changed nothing of them.
TEST_F(EngineTest, OnlyARestoreThatSwappedTheSetWarnsOfTurnedOffLogs) {
  ASSERT_EQ(Backup(0, Set()), 0);
  const char* const kWarning = "Roll forward logs have been turned off";
  struct Case {
    const char* what;
    uint32_t flags;
    int directoryAnswer;
    bool warned;
  } cases[] = {
      {"read and activated", VLT_RESTORE_DATABASE | VLT_RESTORE_ACTIVATE, 0, true},
      {"read and kept", VLT_RESTORE_DATABASE, 0, false},
      {"logs kept", VLT_RESTORE_DATABASE | VLT_RESTORE_ACTIVATE | VLT_RESTORE_KEEP_LOGS, 0, false},
      {"refused by the verification", VLT_RESTORE_DATABASE | VLT_RESTORE_ACTIVATE, -6034, false},
      {"a kept set overridden", VLT_RESTORE_OVERRIDE, 0, true},
  };
  for (const Case& c : cases) {
    // The directory's answer becomes the result of the job, which is why the same value is
    // expected from Restore below.
    fake::Dir().restoreError = c.directoryAnswer;
    reports_ = Reports{};
    // Jobs append to the log, so a warning from an earlier case would be found again in a later
    // one.
    fs::remove(Log());
    const std::string name = Set();
    // Overriding with a kept set reads no set file, so that case passes null for the name.
    EXPECT_EQ(Restore(c.flags, (c.flags & VLT_RESTORE_DATABASE) ? name.c_str() : nullptr),
              c.directoryAnswer)
        << c.what;
    // The warning has to reach the caller's callback and the log alike, or neither of them.
    EXPECT_EQ(reports_.has(kWarning), c.warned) << c.what;
    EXPECT_EQ(ReadFile(Log()).find(kWarning) != std::string::npos, c.warned) << c.what;
  }
  fake::Dir().restoreError = 0;
}

}  // namespace
}  // namespace vaulttest
