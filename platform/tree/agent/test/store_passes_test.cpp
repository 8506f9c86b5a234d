// The store table's check and repair passes as a repair tool reaches them:
// slot 41's kinds with their statuses and problem records, slot 43's stream
// files, slot 44's compaction, the byte counts, the restricted open.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/paramstore.h"
#include "treestore/damage.h"
#include "treestore/datadir.h"
#include "treestore/repair.h"
#include "treestore/store.h"

namespace treeagent::test {
namespace {

// What one pass told the callback, kept in order of arrival. A test uses a fresh one for each
// pass, because nothing here is cleared between runs.
struct Seen {
  std::vector<uint32_t> statuses;
  std::vector<SMChkProblemInfoTag> problems;
  std::vector<uint32_t> numbers;  // data of 201, 1200, 1202
  std::vector<std::string> names; // data of 1201 and 1001
  int answer = 0;                 // the callback's answer to status 7
  int32_t purge = 0;              // slot 43: the word set for each 1001
};

// Copies whatever `data` points at, so the tests can compare it after the pass has returned. Every
// tag lands in `statuses`, including those the switch has no case for, such as 2 and 1000. Only
// status 7 can return something other than 0.
int Record(SMStatusCallBackTypeTag tag, void* word, void* data, void* user) {
  // Slot 43 passes the caller's context as `user`, the others as `word`.
  auto* seen = static_cast<Seen*>(tag == 1000 || tag == 1001 ? user : word);
  seen->statuses.push_back(tag);
  switch (tag) {
    case 7:
      seen->problems.push_back(*static_cast<SMChkProblemInfoTag*>(data));
      return seen->answer;
    case 201:
    case 1200:
    case 1202:
      seen->numbers.push_back(*static_cast<uint32_t*>(data));
      break;
    case 1201:
      seen->names.emplace_back(static_cast<char*>(data));
      break;
    case 1001:
      seen->names.emplace_back(static_cast<char*>(data));
      *static_cast<int32_t*>(word) = seen->purge;
      break;
    default:
      break;
  }
  return 0;
}

// Each damage test first plants a fault in the closed store, then runs a pass and compares what
// Record collected. Plant leaves the agent and the store closed, so a test that needs either must
// open it again.
class StorePassesTest : public CiaTest {
 protected:
  // Plants with the agent and the store closed, through the store's own
  // fault builder.
  template <typename F>
  void Plant(F&& f) {
    // The agent goes first, then the store, and only then is the data directory opened directly.
    // `dir` is declared before `s`, so the store is destroyed before the directory it was opened
    // on, and both are gone when Plant returns.
    ASSERT_EQ(DDSCloseLocalAgent(), 0);
    ASSERT_EQ(store().close(), 0);
    std::unique_ptr<treestore::DataDir> dir;
    ASSERT_EQ(treestore::DataDir::open(data_, false, &dir), 0);
    std::unique_ptr<treestore::Store> s;
    ASSERT_EQ(treestore::Store::open(*dir, "AXD", treestore::StoreOptions{}, &s), 0);
    f(*s);
  }
  // Runs one kind with "AXD" as the first name and "AXT" as the second. The names are local arrays
  // because a string literal does not convert to the `char*` these calls take.
  int Check(int kind, Seen* seen, long long* found) {
    char axd[] = "AXD", axt[] = "AXT";
    return store().checkRepair(kind, axd, axt, 0, Record, seen, found, nullptr);
  }
  char axd_[4] = "AXD";
};

TEST_F(StorePassesTest, ProblemsComeAsRecordsAndAnswersSteerThePass) {
  Plant([&](treestore::Store& s) {
    treestore::DamageBuilder b(s);
    ASSERT_EQ(b.badChecksum("entry", a_), 0);
    ASSERT_EQ(b.badChecksum("entry", b_), 0);
  });
  struct Case {
    int answer;
    int status;
    size_t reported;
  };
  // Both damaged rows give -618. Answer 0 carries on, so two records arrive; answer 1 stops after
  // the first but keeps -618; -750 also stops after the first and becomes the status of the whole
  // call.
  for (const Case& c : {Case{0, -618, 2}, Case{1, -618, 1}, Case{-750, -750, 1}}) {
    Seen seen;
    seen.answer = c.answer;
    // Starts at -1 so that a pass that never wrote the count would fail the comparison below.
    long long found = -1;
    EXPECT_EQ(Check(1, &seen, &found), c.status) << "answer " << c.answer;
    ASSERT_EQ(seen.problems.size(), c.reported) << "answer " << c.answer;
    EXPECT_EQ(found, (long long)c.reported);
    const SMChkProblemInfoTag& p = seen.problems[0];
    EXPECT_EQ(p.errorCode, treestore::kRcChecksum);
    EXPECT_EQ(p.logicalFile, 3);  // the entry table
    EXPECT_EQ(p.logicalFileType, 1);
    EXPECT_EQ(p.dataRecordNumber, a_);
  }
  // The rebuild leaves both rows out, one status 7 each, after phase 1
  // began; the result passes both checks.
  Seen seen;
  char axd[] = "AXD", axt[] = "AXT";
  long long found = 0;
  ASSERT_EQ(store().checkRepair(3, axd, axt, 0, Record, &seen, &found, nullptr), 0);
  EXPECT_EQ(seen.numbers, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(seen.statuses.front(), 201u);
  EXPECT_GE(found, 2);
  // The first name is now "AXT", so these checks read what the rebuild produced and not the
  // damaged "AXD".
  for (int kind : {1, 2}) {
    Seen again;
    EXPECT_EQ(store().checkRepair(kind, axt, nullptr, 0, Record, &again, &found, nullptr), 0);
    EXPECT_TRUE(again.problems.empty());
  }
}

TEST_F(StorePassesTest, AMissingOperationalIndexIsReportedOnlyWhileTheAgentIsOpen) {
  Plant([](treestore::Store& s) {
    ASSERT_EQ(treestore::DamageBuilder(s).dropOperationalIndex("entry_class"), 0);
  });
  long long found = 0;
  Seen closed;
  // The status is 0 with the agent closed and also with it open, so only the problem list tells
  // the two runs apart.
  EXPECT_EQ(Check(2, &closed, &found), 0);
  EXPECT_TRUE(closed.problems.empty());
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  Seen open;
  EXPECT_EQ(Check(2, &open, &found), 0);
  ASSERT_EQ(open.problems.size(), 1u);
  EXPECT_EQ(open.problems[0].errorCode, treestore::kRcOperationalIndexMissing);
  // Kind 4 makes it again: 1200 (three), 1201 per index, 1202 (one was missing).
  Seen rebuilt;
  ASSERT_EQ(Check(4, &rebuilt, &found), 0);
  EXPECT_EQ(rebuilt.statuses, (std::vector<uint32_t>{1200, 1201, 1201, 1201, 1202}));
  // Record puts the data of 1200 and 1202 in the same list, so 3 is the number of indexes
  // announced at the start and 1 the number that had been missing. All three names are reported,
  // though only entry_class was dropped.
  EXPECT_EQ(rebuilt.numbers, (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(rebuilt.names, (std::vector<std::string>{"entry_class", "entry_cts", "value_attr"}));
  Seen after;
  EXPECT_EQ(Check(2, &after, &found), 0);
  EXPECT_TRUE(after.problems.empty());
}

TEST_F(StorePassesTest, OrphanStreamFilesArePurgedOnlyWhenTheWordSaysSo) {
  std::string name;
  Plant([&](treestore::Store& s) {
    ASSERT_EQ(treestore::DamageBuilder(s).orphanStreamFile(&name), 0);
  });
  // The order matters: the run with 0 must leave the file in place for the run with 1 to report it
  // again. The third pass then gets 1000 alone, which shows that the file is gone.
  for (int32_t purge : {0, 1}) {
    Seen seen;
    seen.purge = purge;
    ASSERT_EQ(store().checkOrphanedStreams(Record, &seen), 0);
    EXPECT_EQ(seen.statuses, (std::vector<uint32_t>{1000, 1001}));
    EXPECT_EQ(seen.names, std::vector<std::string>{name});
  }
  Seen none;
  ASSERT_EQ(store().checkOrphanedStreams(Record, &none), 0);
  EXPECT_EQ(none.statuses, std::vector<uint32_t>{1000});
}

TEST_F(StorePassesTest, CompactionAndByteCounts) {
  Plant([&](treestore::Store& s) {
    ASSERT_EQ(treestore::DamageBuilder(s).bulkDelete(a_, description_, 300, 4000), 0);
  });
  ASSERT_EQ(store().open(), 0);
  // `file` starts at 0 and the others at 1, the opposite of what is expected, so a value the call
  // left untouched would fail.
  unsigned long long file = 0, journal = 1, streams = 1, other = 1;
  ASSERT_EQ(store().qdbGetDiskUsage(&file, &journal, &streams, &other), 0);
  EXPECT_EQ(file, std::filesystem::file_size(data_ + "/AXD.db"));
  EXPECT_EQ(journal, 0u);
  EXPECT_EQ(streams, 0u);
  EXPECT_EQ(other, 0u);
  unsigned bytes = 0;
  ASSERT_EQ(store().getDiskUsage(&bytes), 0);
  EXPECT_EQ(bytes, file);
  Seen seen;
  ASSERT_EQ(store().reclaimSpace(Record, &seen), 0);
  EXPECT_EQ(seen.statuses, (std::vector<uint32_t>{2, 2}));
  ASSERT_EQ(store().getDiskUsage(&bytes), 0);
  // `file` still holds the size from before the compaction. If it was 1,000,000 bytes, the new
  // count must be below 500,000.
  EXPECT_LT(bytes, file / 2);
}

TEST_F(StorePassesTest, ARestrictedOnlySetRefusesThePlainOpen) {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(store().close(), 0);
  ASSERT_EQ(TreeParamSet("q7r.test.store.restricted", "1"), 0);
  EXPECT_EQ(store().open(), -6061);
  // The refused open must leave the store closed. The restricted open then succeeds with the
  // parameter still set.
  EXPECT_EQ(store().state(), 0);
  EXPECT_EQ(store().openRestricted(true), 0);
  EXPECT_EQ(store().state(), 1);
  // Closed before the parameter is cleared, so the last plain open starts from a closed store and
  // shows that clearing is enough.
  ASSERT_EQ(store().close(), 0);
  ASSERT_EQ(TreeParamSet("q7r.test.store.restricted", nullptr), 0);
  EXPECT_EQ(store().open(), 0);
}

TEST_F(StorePassesTest, TheAgentStaysDownWhileTheSwitchIsSet) {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  ASSERT_EQ(TreeParamSet("q7r.test.agent.staysdown", "1"), 0);
  EXPECT_EQ(DDSOpenLocalAgent(), DS_ERR_DATABASE_CLOSED);
  uint32_t state = 0;
  // The state query must work while the agent is down, so it returns 0 and reports closed through
  // `state`.
  ASSERT_EQ(DDSGetLocalAgentInfo(&state, nullptr), 0);
  EXPECT_EQ(state, uint32_t(DDS_AGENT_STATE_CLOSED));
  // The store still opens at store level.
  EXPECT_EQ(store().open(), 0);
  ASSERT_EQ(store().close(), 0);
  ASSERT_EQ(TreeParamSet("q7r.test.agent.staysdown", nullptr), 0);
  EXPECT_EQ(DDSOpenLocalAgent(), 0);
}

}  // namespace
}  // namespace treeagent::test
