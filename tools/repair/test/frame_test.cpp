// The worker frame, row by row: what each run tells its client, the gate,
// cancellation and the tool's end during a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "handlers.h"
#include "nicknames.h"
#include "operations.h"
#include "kel/debug.h"
#include "tree/agent.h"
#include "tree/conntbl.h"
#include "tree/tkc.h"
#include "fixture.h"
#include "worker.h"

namespace mendtest {
namespace {

class Frame : public ToolTest {
 protected:
  std::vector<std::string> Run(const std::string& method,
                               const std::vector<std::pair<std::string, std::string>>& children,
                               int connection = kClient) {
    EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel." + method, children, connection)), 0);
    std::vector<std::string> lines = mail().WaitForEnd(connection);
    // The end mark goes out before the gate opens again.
    if (connection == kClient) WaitForWorkers();
    return lines;
  }
  static std::string M(int n) { return MessageLine(n); }
  static std::string M(int n, const std::string& arg) { return MessageLine(n, arg); }
  static std::string Operator() { return M(821, "CN=admin.O=org.T=MENDTEST"); }
  static bool IsStatus(const std::string& line, int code) {
    return line.rfind("S:" + std::to_string(code) + ":", 0) == 0;
  }
  static constexpr const char* kEnd = "M:*** END *** END";

  // A worker block for the row of `bit`, as the handler makes one for
  // `connection` (the caller's login copied), for the frame to run and free.
  static void NewBlock(uint32_t bit, int connection, mendkit::THLSData** out) {
    auto* block = static_cast<mendkit::THLSData*>(
        Pmx_malloc(sizeof(mendkit::THLSData), mendkit::ToolTag()));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0, sizeof *block);
    block->clientContext = TKC_NO_CONTEXT;
    block->operationBit = bit;
    block->connection = connection;
    *out = block;
    ASSERT_EQ(mendkit::getLoginInfo(&block->clientContext, block->operatorName, connection), 0);
  }
};

// The external reference check on the seeded tree: its title and start,
// the count of external references and obituaries, success.
void ExpectExternalReferenceCheck(const std::vector<std::string>& lines) {
  ASSERT_GE(lines.size(), 7u) << Joined(lines);
  EXPECT_EQ(lines[0], MessageLine(1336));
  EXPECT_EQ(lines[1], MessageLine(3));
  EXPECT_EQ(lines[2], MessageLine(821, "CN=admin.O=org.T=MENDTEST"));
  EXPECT_EQ(lines[lines.size() - 4].rfind(Prefix(661), 0), 0u) << Joined(lines);
  EXPECT_EQ(lines[lines.size() - 3].rfind(Prefix(1553), 0), 0u) << Joined(lines);
  EXPECT_EQ(lines[lines.size() - 2], "S:0:" + Text(1652));
  EXPECT_EQ(lines.back(), "M:*** END *** END");
}

// The row builds no real-ID table: the check names the obituary attribute
// through the agent, whatever a run before it left.
TEST_F(Frame, ExternalReferenceRowRunsItsCheck) {
  mendkit::ClearRealIDTable();
  ExpectExternalReferenceCheck(Run("checkExternalRefs", {}));
}

// A row whose operation is not offered runs its frame and answers -714: the
// external reference row without its operation stands for one.
TEST_F(Frame, RowWithoutItsOperationAnswers714) {
  mendkit::Operation row = *mendkit::OperationByBit(0x40000);
  row.engine = nullptr;
  row.errorLine = 0;
  mendkit::THLSData* block = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewBlock(row.bit, kClient, &block));
  EXPECT_EQ(mendkit::RunOperationRow(block, &row), -714);
  std::vector<std::string> lines = mail().WaitForEnd(kClient);
  ASSERT_EQ(lines.size(), 5u) << Joined(lines);
  EXPECT_EQ(lines[0], M(1336));
  EXPECT_EQ(lines[1], M(3));
  EXPECT_EQ(lines[2], Operator());
  EXPECT_TRUE(IsStatus(lines[3], -714)) << lines[3];
  EXPECT_EQ(lines[4], kEnd);
}

// The local repair with its defaults runs every step, the every-replica
// step included, to its end; the seeded tree is healthy, so no step finds
// an error (its root's ring value is one the syntax check takes), and a
// second run finds the tree as the first left it.
TEST_F(Frame, LocalRepairRunsToItsEnd) {
  for (int run = 0; run < 2; ++run) {
    std::vector<std::string> lines =
        Run("repairLocalDatabase",
            {{"MENDREL:Xclude", ""}, {"MENDREL:Defaults", ""}, {"MENDREL:SkipDisk", ""}});
    ASSERT_GE(lines.size(), 6u) << run;
    EXPECT_EQ(lines[0], M(5));
    EXPECT_EQ(lines[1], M(1618));
    EXPECT_EQ(lines[2], M(439));
    EXPECT_EQ(lines[3], M(3));
    // The every-replica step ran.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), M(1311)), 1) << Joined(lines);
    for (int absent : {419, 1232, 488})
      EXPECT_EQ(CountStarting(lines, Prefix(absent)), 0u) << absent << " run " << run << "\n"
                                                           << Joined(lines);
    EXPECT_TRUE(IsStatus(lines[lines.size() - 2], 0)) << run << "\n" << Joined(lines);
    EXPECT_EQ(lines.back(), kEnd);
  }
}

// Without its "common" session a run's progress stays unsent, yet its status
// (in the tool's own texts) and the end mark still reach the client.
TEST_F(Frame, FailedCommonSessionStillEndsWithStatusAndEnd) {
  LangMgr().FailSessions("common", -7889);
  std::vector<std::string> lines = Run("checkExternalRefs", {});
  LangMgr().FailSessions("common", 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"S:0:" + Text(1652), kEnd}));
  // The next run has both sessions again.
  ExpectExternalReferenceCheck(Run("checkExternalRefs", {}));
}

// Answered "No", the every-replica row runs nothing and ends with the
// declined code; with questions skipped it runs its check on the healthy
// tree to its end.
TEST_F(Frame, QuestionAnsweredNoAndQuestionsSkipped) {
  mail().AnswerNo();
  std::vector<std::string> no = Run("repairEveryReplica", {});
  EXPECT_EQ(no, (std::vector<std::string>{
                    M(5), M(139), M(128), "Q:" + Text(127), M(1647), "S:-347156437:" + Text(1651),
                    kEnd}));
  std::vector<std::string> skipped = Run("repairEveryReplica", {{"MENDREL:Xclude", ""}});
  ASSERT_GE(skipped.size(), 8u) << Joined(skipped);
  EXPECT_EQ(std::vector<std::string>(skipped.begin(), skipped.begin() + 6),
            (std::vector<std::string>{M(5), M(139), M(128), M(3), Operator(), M(1311)}))
      << Joined(skipped);
  EXPECT_EQ(CountStarting(skipped, "M:ERROR"), 0u) << Joined(skipped);
  EXPECT_EQ(std::vector<std::string>(skipped.end() - 2, skipped.end()),
            (std::vector<std::string>{"S:0:" + Text(1652), kEnd}))
      << Joined(skipped);
}

TEST_F(Frame, PartitionIDsOfTheAgent) {
  struct Case {
    const char* method;
    int code;
  } cases[] = {{"syncReplicaImmediately", -605},
               {"removeServerFromRing", -605},
               {"repairSelectedRing", -605},
               {"repairSelectedReplica", -702},
               {"sendAllObjectsToRing", -605},
               {"receiveAllObjectsFromMaster", -605},
               {"destroySelectedReplica", -605},
               {"designateNewMaster", -605},
               {"declareNewEpoch", -605}};
  for (const Case& c : cases) {
    std::vector<std::string> lines =
        Run(c.method, {{"MENDREL:partitionID", "3"}, {"MENDREL:serverID", "1"},
                       {"MENDREL:Xclude", ""}});
    ASSERT_GE(lines.size(), 3u) << c.method;
    EXPECT_EQ(lines[lines.size() - 3], M(1617, "3")) << c.method;
    EXPECT_TRUE(IsStatus(lines[lines.size() - 2], c.code)) << c.method << lines[lines.size() - 2];
  }
}

// The destroy row checks the database before anything else: no question.
TEST_F(Frame, DestroyWithTheDirectoryClosedAsksNothing) {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  std::vector<std::string> lines = Run("destroySelectedReplica", {{"MENDREL:partitionID", "4"}});
  EXPECT_EQ(DDSOpenLocalAgent(), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], M(1));
  EXPECT_TRUE(IsStatus(lines[1], -732)) << lines[1];
  EXPECT_EQ(lines[2], kEnd);
}

TEST_F(Frame, SyncReplicaImmediatelyReportsTheAgentsAnswer) {
  ASSERT_EQ(TreeNetworkClearSyncLog(), 0);
  std::vector<std::string> lines = Run("syncReplicaImmediately", {{"MENDREL:partitionID", "4"}});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], M(143));
  EXPECT_EQ(lines[1], M(3));
  EXPECT_EQ(lines[2], Operator());
  // The agent schedules it (and logs it for tests to see).
  EXPECT_EQ(lines[3], M(244));
  EXPECT_TRUE(IsStatus(lines[4], 0)) << lines[4];
  EXPECT_EQ(lines[5], kEnd);
  TreeSyncLogItem item{};
  uint32_t count = 0;
  ASSERT_EQ(TreeNetworkGetSyncLog(0, 1, &item, &count), 0);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(item.slot, 83u);
  EXPECT_EQ(item.partition, 4u);
}

TEST_F(Frame, GateLoserEndsOnItsOwnAndCancelComesFromTheStarter) {
  mail().Hold();
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.repairEveryReplica", {})), 0);
  ASSERT_TRUE(mail().WaitForQuestion());
  // A second client's worker (run here, so that it surely meets the gate):
  // -166 and the end mark on its own connection only, its block freed.
  mendkit::THLSData* block = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewBlock(0x40000, kOther, &block));
  EXPECT_EQ(mendkit::RunOperation(block), -166);
  std::vector<std::string> lost = mail().Take(kOther);
  ASSERT_EQ(lost.size(), 2u) << ::testing::PrintToString(lost);
  EXPECT_TRUE(IsStatus(lost[0], -166)) << lost[0];
  EXPECT_EQ(lost[1], kEnd);
  // Only the starter may cancel; a refusal is logged with who asked (no
  // HTTP stack here: no address).
  const uint16_t name[] = {'u', 's', 'e', 'r', '.', 'o', 'r', 'g', 0};
  ASSERT_EQ(ConnTblSetConnIdentity(kOther, 77, name), 0);
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.cancelCurrentThread", {}, kOther)),
            static_cast<int32_t>(0xEB4ED01E));
  ConnTblClearConnIdentity(kOther);
  EXPECT_EQ(KelDebugRecentLog().back(),
            "Mendrel cancelCurrentThread refused (" +
                std::to_string(static_cast<int32_t>(0xEB4ED01E)) +
                ") for user \"user.org\" from an unknown address");
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.cancelCurrentThread", {}, kClient)), 0);
  std::vector<std::string> first = mail().WaitForEnd(kClient);
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first[3], "Q:" + Text(127));
  EXPECT_EQ(first[4], M(1647));
  EXPECT_TRUE(IsStatus(first[5], -750)) << first[5];
  EXPECT_EQ(first[6], kEnd);
  // Nothing runs now: a cancel is refused, and the next request runs.
  WaitForWorkers();
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.cancelCurrentThread", {}, kClient)),
            static_cast<int32_t>(0xEB4ED01E));
  mail().AnswerYes();
  ExpectExternalReferenceCheck(Run("checkExternalRefs", {}));
}

// A cancel accepted between the publication of a run and the run's clear of
// the abort flag stays: the run stops at its first check.
TEST_F(Frame, CancelBeforeTheRunsFirstStepIsKept) {
  const char* progress = "kastrin.tulvane.mendrel.repairEveryReplicaProgress";
  ASSERT_EQ(mendkit::readExcludeOperation(), 0);  // the gate, as the worker takes it
  mendkit::SetRunningOperation(kClient, progress);
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.cancelCurrentThread", {}, kOther)),
            static_cast<int32_t>(0xEB4ED01E));
  EXPECT_EQ(mendkit::xcheckQuit(), 0);
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.cancelCurrentThread", {}, kClient)), 0);
  mendkit::ClearAbortForRun();
  EXPECT_NE(mendkit::xcheckQuit(), 0);
  // The next run published starts clear.
  mendkit::SetRunningOperation(kClient, progress);
  mendkit::ClearAbortForRun();
  EXPECT_EQ(mendkit::xcheckQuit(), 0);
  mendkit::setExcludeOperation(0);
}

TEST_F(Frame, ToolEndStopsARunAtItsQuestion) {
  mail().Hold();
  EXPECT_EQ(Code(Request("kastrin.tulvane.mendrel.repairEveryReplica", {})), 0);
  ASSERT_TRUE(mail().WaitForQuestion());
  mendkit::mendkitClean();
  std::vector<std::string> lines = mail().Take(kClient);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], M(1647));
  EXPECT_TRUE(IsStatus(lines[lines.size() - 2], -750)) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), kEnd);
  mail().AnswerYes();
  Pmx_ModHandle_t* module = nullptr;
  ASSERT_EQ(Pmx_ModGetHandle("treecore", &module), 0);
  ASSERT_EQ(mendkit::mendkitStart(module), 0);
}

}  // namespace
}  // namespace mendtest
