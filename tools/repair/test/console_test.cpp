// The console hooks on a worker's thread: what they show reaches the client,
// the error log in the data directory, and the ID-count lists of the tree
// check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console.h"
#include "fixture.h"
#include "tree/dsutil.h"
#include "tree/paramstore.h"
#include "treecheck.h"
#include "tvpaths.h"
#include "unit_world.h"

namespace mendtest {
namespace {

namespace fs = std::filesystem;

// Runs the console hooks on the test's own thread and checks their return codes, the lines that
// land in the mailbox and the bytes in the error log. Cases of the fixture get an open worker
// block and a scratch data directory, set through a server parameter that outlives the case, so
// the old value is saved first and put back at the end. A log must be created before file messages
// are kept, and it is closed before it is read back. The remaining tests need no worker block and
// cover a failed log creation and the ID-count lists.
class Console : public WorkerBlockTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // A fatal failure inside OpenBlock returns only from OpenBlock; the wrapper makes it end SetUp
    // too.
    ASSERT_NO_FATAL_FAILURE(OpenBlock());
    GetTulvaneDIBPath(oldDir_);
    dir_ = fs::path(toolharness::UnitRoot()) / "console";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    TreeParamSet("q7r.server.vardir", dir_.c_str());
  }
  void TearDown() override {
    // Closed first because CreateErrorLogFile keeps a log that is already open: after a failed
    // case the next one would go on writing to the old file.
    mendkit::CloseErrorLogFile();
    TreeParamSet("q7r.server.vardir", oldDir_[0] == '\0' ? nullptr : oldDir_);
    fs::remove_all(dir_);
    CloseBlock();
    ToolTest::TearDown();
  }
  fs::path LogPath() const { return dir_ / mendkit::kErrorLogName; }
  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  char oldDir_[1024] = {0};
  fs::path dir_;
};

TEST_F(Console, ShownHooksReachTheClient) {
  EXPECT_EQ(mendkit::MNLPlat_DoMessage(487, "d", 7), 0);
  EXPECT_EQ(mendkit::DoMessage(139, ""), 0);
  EXPECT_EQ(mendkit::RepairDirMsg(139, ""), 0);
  EXPECT_EQ(mendkit::ScreenOnly(139, ""), 0);
  EXPECT_EQ(mendkit::ScreenAndBuffer(139, ""), 0);
  const std::vector<std::string> lines = mail().Take(kClient);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], MessageLine(487, "7"));
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], "M:" + Text(139)) << i;
}

TEST_F(Console, QuestionAskedUnlessTheRequestAskedForNone) {
  mail().AnswerYes();
  EXPECT_EQ(mendkit::MNLPlat_AskYesNo(127), 1);
  EXPECT_EQ(mail().Take(kClient), std::vector<std::string>{"Q:" + Text(127)});
  // block_ was registered before this change, so the hook has to see the flag at the time it asks.
  // The answer is then 0 although the mailbox would still say yes.
  block_.requestFlags = mendkit::kFlagNoQuestions;
  EXPECT_EQ(mendkit::MNLPlat_AskYesNo(127), 0);
  EXPECT_TRUE(mail().Take(kClient).empty());
}

TEST_F(Console, ResourceStringInTheClientsLanguageCutToTheBuffer) {
  char whole[1024];
  ASSERT_EQ(mendkit::GetResourceString(1651, whole), 0);
  EXPECT_EQ(std::string(whole), Text(1651));
  // Six bytes hold five characters and the terminator, hence substr(0, 5). A size of 0 leaves no
  // room even for the terminator and must give an error.
  char cut[6];
  ASSERT_EQ(mendkit::MNLPlat_GetResourceString(1651, cut, sizeof cut), 0);
  EXPECT_EQ(std::string(cut), Text(1651).substr(0, 5));
  EXPECT_NE(mendkit::MNLPlat_GetResourceString(1651, cut, 0), 0);
}

TEST_F(Console, CurrentTimeIsTheDirectorysClock) {
  EXPECT_EQ(mendkit::MNLPlat_GetCurrentTime(), TMTime());
}

// The log takes what is written to it while open, and nothing else; the
// client gets only what goes to the screen.
TEST_F(Console, ErrorLogTakesTheFileMessagesWhileOpen) {
  EXPECT_EQ(mendkit::FileAndBuffer(139, ""), 1);  // no log yet
  ASSERT_EQ(mendkit::CreateErrorLogFile(), 0);
  EXPECT_EQ(mendkit::CreateErrorLogFile(), 0);  // the open log is kept
  struct stat info{};
  ASSERT_EQ(::stat(LogPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(mendkit::ScreenAndFile(487, "d", 7), 0);
  EXPECT_EQ(mendkit::FileAndBuffer(139, ""), 0);
  mendkit::LogTime();
  // Of the three calls above, just ScreenAndFile reaches the client.
  EXPECT_EQ(mail().Take(kClient), std::vector<std::string>{MessageLine(487, "7")});
  mendkit::CloseErrorLogFile();
  EXPECT_EQ(mendkit::FileAndBuffer(139, ""), 1);
  EXPECT_EQ(mendkit::ScreenAndFile(139, ""), 0);  // the screen still shows it

  const std::string log = Read(LogPath());
  // The mailbox's "M:" is not part of the logged text, so substr(2) drops it.
  const std::string head = MessageLine(487, "7").substr(2) + Text(139);
  // Fatal, because substr(head.size()) below throws when the log is shorter than head.
  ASSERT_EQ(log.substr(0, head.size()), head);
  // Then one time line, the directory's time text.
  const std::string time = log.substr(head.size());
  ASSERT_FALSE(time.empty());
  EXPECT_EQ(time.back(), '\n');
  EXPECT_EQ(std::count(time.begin(), time.end(), ':'), 2) << time;
  EXPECT_EQ(std::count(time.begin(), time.end(), '\n'), 1) << time;
}

// A file or a link left at the log's path is replaced: the log is created
// new, and what a link named keeps its bytes.
TEST_F(Console, ErrorLogIsCreatedNewNeverThroughALink) {
  const fs::path kept = dir_ / "kept";
  { std::ofstream(kept) << "kept bytes"; }
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "an old log");
    // Clears the path of the previous round's log, as create_symlink fails on an existing path.
    fs::remove(LogPath());
    if (link) {
      fs::create_symlink(kept, LogPath());
    } else {
      std::ofstream(LogPath()) << "old log";
    }
    ASSERT_EQ(mendkit::CreateErrorLogFile(), 0);
    EXPECT_FALSE(fs::is_symlink(LogPath()));
    ASSERT_EQ(mendkit::FileAndBuffer(139, ""), 0);
    mendkit::CloseErrorLogFile();
    EXPECT_EQ(Read(LogPath()), Text(139));
  }
  EXPECT_EQ(Read(kept), "kept bytes");
}

TEST(MendkitConsole, ErrorLogNeedsADataDirectory) {
  char old[1024] = {0};
  GetTulvaneDIBPath(old);
  TreeParamSet("q7r.server.vardir", (std::string(toolharness::UnitRoot()) + "/no/such").c_str());
  EXPECT_NE(mendkit::CreateErrorLogFile(), 0);
  EXPECT_EQ(mendkit::FileAndBuffer(139, ""), 1);
  TreeParamSet("q7r.server.vardir", old[0] == '\0' ? nullptr : old);
}

// Copies the pairs up to the kNoID entry that ends the list. A null list and one with no pairs
// left both give an empty vector.
std::vector<std::pair<uint32_t, uint32_t>> Pairs(const mendkit::IDCount* list) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const mendkit::IDCount* p = list; p != nullptr && p->id != mendkit::kNoID; ++p) {
    pairs.emplace_back(p->id, p->count);
  }
  return pairs;
}

TEST(MendkitIDCounts, OrderedInsertAndRemovalWithShift) {
  struct Case {
    const char* name;
    std::vector<uint32_t> added;
    uint32_t removed;
    int removedResult;
    std::vector<std::pair<uint32_t, uint32_t>> after;
  } cases[] = {
      {"one", {5}, 5, 1, {}},
      {"first, middle, last places", {20, 10, 30, 15, 10}, 99, 0, {{10, 2}, {15, 1}, {20, 1}, {30, 1}}},
      {"the middle pair out", {3, 1, 2}, 2, 1, {{1, 1}, {3, 1}}},
      {"the first pair out", {3, 1, 2, 1}, 1, 1, {{2, 1}, {3, 1}}},
      {"the last pair out", {3, 1, 2}, 3, 1, {{1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mendkit::IDCount* list = nullptr;
    for (uint32_t id : c.added) ASSERT_EQ(mendkit::AddOrderedIDCountToList(id, &list), 0);
    // Removal drops the whole pair whatever its count: adding 3, 1, 2, 1 gives {1,2} {2,1} {3,1},
    // and removing 1 leaves {2,1} {3,1}. An ID not in the list, such as 99, answers 0 and changes
    // nothing.
    EXPECT_EQ(mendkit::RemoveIDCountFromList(c.removed, list), c.removedResult);
    EXPECT_EQ(Pairs(list), c.after);
    DMFree(list);
  }
  EXPECT_EQ(mendkit::RemoveIDCountFromList(1, nullptr), 0);
}

// Past a block of 32 pairs the list grows and stays in order.
TEST(MendkitIDCounts, OrderedListGrowsPastABlock) {
  mendkit::IDCount* list = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  // Descending IDs put each new pair at the front, so each add after the first has to shift the
  // pairs already there.
  for (uint32_t id = 100; id > 0; --id) {
    ASSERT_EQ(mendkit::AddOrderedIDCountToList(id * 2, &list), 0) << id;
    expected.insert(expected.begin(), {id * 2, 1});
  }
  ASSERT_EQ(mendkit::AddOrderedIDCountToList(101, &list), 0);
  // The even IDs 2 to 100 fill places 0 to 49, so 101 belongs at place 50, before 102.
  expected.insert(expected.begin() + 50, {101, 1});
  EXPECT_EQ(Pairs(list), expected);
  uint32_t count = 0;
  EXPECT_EQ(mendkit::IsIDCountInList(101, &count, list), 1);
  EXPECT_EQ(count, 1u);
  DMFree(list);
}

}  // namespace
}  // namespace mendtest
