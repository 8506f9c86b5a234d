// Backups of a real store restored back: whole sets, chains of incrementals
// and roll-forward logs, and the stream folder.
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "treestore/status.h"

namespace bkrtest {
namespace {

namespace fs = std::filesystem;

TEST_F(BkrTest, FullBackupRestoredIntoAnEmptyDirectoryGivesTheSameData) {
  // A set of a few MB: it must travel in many pieces, none above 1 MiB.
  std::string big = root_ + "/big";
  MakeStore(big, 5u << 20);
  Use(big);
  Capture set;
  ASSERT_EQ(Backup(0, &set, DDSBKR_MODE_WITH_STREAMS), 0);
  EXPECT_GT(set.pieces.size(), 4u);
  for (uint32_t piece : set.pieces) EXPECT_LE(piece, 1u << 20);

  std::string empty = root_ + "/empty";
  fs::create_directories(empty);
  Use(empty);
  Feeder feeder;
  feeder.full = set.bytes;
  ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_VERIFY), 0);

  const std::string expected = Dump(big);
  EXPECT_NE(expected.find("[value]"), std::string::npos);
  EXPECT_EQ(Dump(empty), expected);
  // The stream folder came along, and no restored set or stage is left.
  const std::string liveStreams = big + "/AXD.streams";
  EXPECT_FALSE(FolderDigest(liveStreams).empty()) << "the fixture's stream folder moved?";
  EXPECT_EQ(FolderDigest(empty + "/AXD.streams"), FolderDigest(liveStreams));
  EXPECT_EQ(Dump(empty, "AXR"), "<no set>");
  for (const auto& de : fs::directory_iterator(empty))
    EXPECT_EQ(de.path().filename().string().find(".stage-"), std::string::npos);
  EXPECT_GT(feeder.progress, 4);
  EXPECT_GT(feeder.lastProgress.total, 5u << 20);
  // The schema first, then each partition.
  EXPECT_EQ(feeder.verify, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(feeder.verifyReplicas, (std::vector<std::string>{"[Schema]", "O=org"}));
  EXPECT_TRUE(feeder.incAsked.size() == 1 && feeder.logsAsked.size() == 1);
}

TEST_F(BkrTest, FullTwoIncrementalsAndLogsGiveTheStateAtTheLastLog) {
  std::string logs = root_ + "/rfl";
  fs::create_directories(logs);
  ASSERT_EQ(DDSBkrSetRflDir(logs.c_str()), 0);
  ASSERT_EQ(DDSBkrSetFlags(DDSBKR_FLAG_RFL_ON, 1), 0);

  Capture full, inc1, inc2;
  const uint64_t id1 = NextIncrementalId();
  ASSERT_EQ(Backup(0, &full), 0);
  uint32_t d = AddEntry("CN=d", "added after the full backup");
  ChangeDescription(first_, "changed before the first incremental");
  ASSERT_EQ(Backup(DDSBKR_INCREMENTAL, &inc1), 0);
  const uint64_t id2 = NextIncrementalId();
  EXPECT_NE(id2, id1);
  ChangeDescription(d, "changed before the second incremental");
  ASSERT_EQ(Backup(DDSBKR_INCREMENTAL, &inc2), 0);
  const std::string atInc2 = Dump(data_);
  AddEntry("CN=e", "only in the log");
  RemoveEntry(first_);
  ASSERT_EQ(DDSBkrRflRollToNextFile(), 0);
  const std::string atLastLog = Dump(data_);
  ASSERT_NE(atLastLog, atInc2);

  struct Case {
    const char* name;
    bool withLogs;
    const std::string& expected;
  } cases[] = {{"incrementals and logs", true, atLastLog}, {"incrementals only", false, atInc2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = root_ + "/target-" + std::to_string(c.withLogs);
    fs::create_directories(target);
    Use(target);
    Feeder feeder;
    feeder.full = full.bytes;
    feeder.incs[id1] = {inc1.bytes};
    feeder.incs[id2] = {inc2.bytes};
    if (c.withLogs) feeder.logDir = logs;
    ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE | DDSBKR_R_VERIFY), 0);
    EXPECT_EQ(Dump(target), c.expected);
    EXPECT_EQ(feeder.incAsked, (std::vector<uint64_t>{id1, id2, id2 + 1}));
    EXPECT_EQ(feeder.verify, (std::vector<int32_t>{0, 0}));
  }
  Use(data_);
}

TEST_F(BkrTest, AnIncrementalThatDoesNotFollowTheRestoredSetIsRefused) {
  // Two full backups, then an incremental: it holds the changes since the
  // second one, so it cannot complete the first.
  Capture full1, full2, inc;
  ASSERT_EQ(Backup(0, &full1), 0);
  const uint64_t id = NextIncrementalId();
  AddEntry("CN=between", "between the full backups");
  ASSERT_EQ(Backup(0, &full2), 0);
  AddEntry("CN=after", "after the second");
  ASSERT_EQ(Backup(DDSBKR_INCREMENTAL, &inc), 0);

  std::string target = root_ + "/target";
  fs::create_directories(target);
  Use(target);
  Feeder feeder;
  feeder.full = full1.bytes;
  feeder.incs[id] = {inc.bytes};
  EXPECT_NE(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(feeder.errors, 1);
  EXPECT_EQ(Dump(target), "<no set>");

  // The second full backup is the one it completes.
  Feeder second;
  second.full = full2.bytes;
  second.incs[id] = {inc.bytes};
  ASSERT_EQ(second.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(Dump(target), Dump(data_));
}

TEST_F(BkrTest, StreamFoldersTravelWithBackupsTakenWithStreams) {
  Capture full, inc;
  ASSERT_EQ(Backup(0, &full, DDSBKR_MODE_WITH_STREAMS), 0);
  const uint64_t id = NextIncrementalId();
  const std::string folder = data_ + "/AXD.streams";
  ASSERT_FALSE(FolderDigest(folder).empty());
  // A stream file written after the full backup travels in the incremental.
  for (const auto& de : fs::directory_iterator(folder))
    std::ofstream(de.path(), std::ios::binary | std::ios::app) << "appended";
  ASSERT_EQ(Backup(DDSBKR_INCREMENTAL, &inc, DDSBKR_MODE_WITH_STREAMS), 0);

  std::string target = root_ + "/target";
  fs::create_directories(target);
  Use(target);
  Feeder feeder;
  feeder.full = full.bytes;
  feeder.incs[id] = {inc.bytes};
  ASSERT_EQ(feeder.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  EXPECT_EQ(FolderDigest(target + "/AXD.streams"), FolderDigest(folder));

  // A database-only backup leaves the streams out: restored into an empty
  // directory it brings none, restored over a live set it leaves that
  // set's stream files in place.
  Use(data_);
  Capture plain;
  ASSERT_EQ(Backup(0, &plain), 0);
  const std::string streams = FolderDigest(folder);
  std::string other = root_ + "/other";
  fs::create_directories(other);
  for (const std::string& into : {other, data_}) {
    Use(into);
    Feeder second;
    second.full = plain.bytes;
    ASSERT_EQ(second.restore(DDSBKR_R_RESTORE_DATABASE | DDSBKR_R_ACTIVATE), 0);
  }
  EXPECT_EQ(FolderDigest(other + "/AXD.streams"), "");
  EXPECT_EQ(FolderDigest(folder), streams);
}

}  // namespace
}  // namespace bkrtest
