// The built plug-in loaded by the toolbox manager module, its texts served
// by the language manager module, and a logged-in client connection: what a
// client gets back, from the immediate reply to the end of the stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "host_environment.h"
#include "mailbox.h"

namespace {

using toolharness::Child;
using Lines = std::vector<std::string>;

const std::string kPrefix = "kastrin.tulvane.mendrel.";
const std::string kEnd = "M:*** END *** END";
const std::string kStart = "M:Start Operation";
const std::string kOperator = "M:Operation performed by:  admin.org\n";

toolharness::ToolHost* g_host = nullptr;
toolharness::Mailbox* g_mail = nullptr;

[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(
    new toolharness::HostEnvironment({kPrefix + "checkExternalRefsProgress",
                                      kPrefix + "everyReplicaProgress",
                                      kPrefix + "repairLocalDBProgress"},
                                     &g_host, &g_mail));

class ToolHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_host, nullptr);
    ASSERT_EQ(g_host->LoadTool("mendkit"), 0);
    connection_ = g_host->Connect();
    ASSERT_GE(connection_, 0);
    g_mail->AnswerYes();
    g_mail->Take(-1);
  }
  // Unloading waits for the tool's workers, so no run outlives its test.
  void TearDown() override { EXPECT_EQ(g_host->UnloadTool("mendkit"), 0); }

  int64_t Send(const std::string& method, const std::vector<Child>& children) {
    return toolharness::ToolHost::Code(g_host->Request(kPrefix + method, children, connection_));
  }
  Lines Run(const std::string& method, const std::vector<Child>& children = {}) {
    EXPECT_EQ(Send(method, children), 0) << method;
    return g_mail->WaitForEnd(connection_);
  }
  static bool IsStatus(const std::string& line, int code) {
    return line.rfind("S:" + std::to_string(code) + ":", 0) == 0;
  }

  int32_t connection_ = -1;
};

TEST_F(ToolHost, ImmediateRefusalsStartNoWorker) {
  struct Case {
    const char* method;
    std::vector<Child> children;
    int64_t code;
  } cases[] = {
      {"syncReplicaImmediately", {}, -702},
      {"syncReplicaImmediately", {{"MENDREL:partitionID", "123456789"}}, -702},
      {"removeServerFromRing", {{"MENDREL:partitionID", "4"}}, -702},
      {"receiveAllObjectsFromMaster", {{"MENDREL:partitionID", "4g"}, {"MENDREL:serverID", "1"}}, -702},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.method, c.children), c.code) << c.method;
  }
  // Nothing was started: an operation of its own runs through at once.
  Lines lines = Run("checkExternalRefs");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "M:External Reference Check");
}

TEST_F(ToolHost, WorkerStreamEndsWithStatusAndEnd) {
  Lines lines = Run("checkExternalRefs");
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "M:External Reference Check");
  EXPECT_EQ(lines[1], kStart);
  EXPECT_EQ(lines[2], kOperator);
  EXPECT_EQ(lines[lines.size() - 4].rfind("M:Checked ", 0), 0u) << lines[lines.size() - 4];
  EXPECT_EQ(lines[lines.size() - 3].rfind("M:Found: ", 0), 0u) << lines[lines.size() - 3];
  EXPECT_EQ(lines[lines.size() - 2], "S:0:Operation run successfully");
  EXPECT_EQ(lines.back(), kEnd);
}

// A run that stopped at its question ends with how the question ended:
// declined, or left without answer; never with 0.
TEST_F(ToolHost, QuestionAnsweredYesNoOrNot) {
  enum class Reply { kYes, kNo, kNothing };
  const Lines asked = {"M:", "M:Repair all replicas",
                       "M:WARNING \nYou should perform a database repair \n"
                       "before performing a replica repair.",
                       "Q:Repair all replicas?"};
  struct Case {
    Reply reply;
    std::string next;  // the first line after the question
    std::string status;  // "": the run's own
  } cases[] = {
      {Reply::kNo, "M:The requested operation was cancelled",
       "S:-347156437:The operation stopped at its question, which was answered No; it did "
       "nothing further."},
      {Reply::kNothing, "M:The requested operation was cancelled",
       "S:-347156436:The operation stopped at its question, which got no answer in time (or "
       "its session or the server ended); it did nothing further."},
      {Reply::kYes, kStart, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next + " " + c.status);
    if (c.reply == Reply::kYes) g_mail->AnswerYes();
    if (c.reply == Reply::kNo) g_mail->AnswerNo();
    if (c.reply == Reply::kNothing) g_mail->AnswerNothing();
    Lines lines = Run("repairEveryReplica");
    ASSERT_GT(lines.size(), asked.size() + 2);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<long>(asked.size())), asked);
    EXPECT_EQ(lines[asked.size()], c.next);
    EXPECT_EQ(lines.back(), kEnd);
    if (!c.status.empty()) EXPECT_EQ(lines[lines.size() - 2], c.status);
    // Unloading and loading again waits for this run's worker to leave.
    ASSERT_EQ(g_host->UnloadTool("mendkit"), 0);
    ASSERT_EQ(g_host->LoadTool("mendkit"), 0);
  }
  g_mail->AnswerYes();
}

TEST_F(ToolHost, UnloadEndsAWaitingQuestion) {
  g_mail->Hold();
  ASSERT_EQ(Send("repairEveryReplica", {}), 0);
  ASSERT_TRUE(g_mail->WaitForQuestion());
  ASSERT_EQ(g_host->UnloadTool("mendkit"), 0);
  Lines lines = g_mail->Take(connection_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "M:The requested operation was cancelled");
  EXPECT_TRUE(IsStatus(lines[lines.size() - 2], -750)) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), kEnd);
  g_mail->AnswerYes();
  ASSERT_EQ(g_host->LoadTool("mendkit"), 0);
}

}  // namespace
