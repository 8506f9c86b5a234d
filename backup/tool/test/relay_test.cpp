// The relay of a job's status callbacks to the client, its end, and jobs
// that meet another job, a cancel or a question.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fixture.h"
#include "vault/vault.h"

namespace vaultkittest {
namespace {

class Relay : public ToolTest {};

int Ask(const vaultrec::Script& s, uint32_t kind, const char* text, char* answer,
        uint32_t size = 1024) {
  std::memset(answer, 0, size);
  VLTQuestion q{static_cast<uint32_t>(std::strlen(text)), text, size, answer, kind};
  return s.callback(VLT_STATUS_QUESTION, &q, s.userData);
}

TEST_F(Relay, ProgressLogLinesAndTheEnd) {
  engine().script = [](const vaultrec::Script& s) {
    uint64_t written = 3'999'999;
    s.callback(VLT_STATUS_BACKUP_PROGRESS, &written, s.userData);
    uint64_t record[2] = {1'500'000, 2'600'000};
    s.callback(VLT_STATUS_RESTORE_PROGRESS, record, s.userData);
    const char* text = "Backing up file one";
    VLTLogLine line{static_cast<uint32_t>(std::strlen(text)), text};
    s.callback(VLT_STATUS_LOG_LINE, &line, s.userData);
    s.callback(VLT_STATUS_DEBUG_TEXT, const_cast<char*>("debug only"), s.userData);
    s.callback(99, &line, s.userData);
    return 0;
  };
  Lines lines = Job("performBackup", {{"VAULTINE:backupFileName", "a"}});
  const std::string m50 = M(50).substr(2), m51 = M(51).substr(2);
  EXPECT_EQ(lines, (Lines{"P:" + m50 + "|0|0|3|backup", "P:" + m51 + "|0|4|2|restore",
                          "M:Backing up file one", kEnd}));
}

TEST_F(Relay, AFailedJobReportsTheEngineCodeAndText) {
  struct Case {
    int result;
    Lines expected;
  } cases[] = {
      {0, {kEnd}},
      {-15, {"S:-15:engine text -15", kEnd}},
      // Counted errors end a job with a non-zero code too.
      {-7, {"S:-7:engine text -7", kEnd}},
  };
  for (const Case& c : cases) {
    engine().script = [&c](const vaultrec::Script&) { return c.result; };
    EXPECT_EQ(Job("performRestore", {{"VAULTINE:backupFileName", "a"}}), c.expected);
  }
}

TEST_F(Relay, YesNoQuestionsCarryTheClientsAnswer) {
  for (bool yes : {true, false}) {
    if (yes) {
      client().AnswerYes();
    } else {
      client().AnswerNo();
    }
    std::string seen;
    engine().script = [&seen](const vaultrec::Script& s) {
      char answer[1024];
      Ask(s, VLT_QUESTION_YES_NO, "Overwrite the set?", answer);
      seen = answer;
      return 0;
    };
    Lines lines = Job("performBackup", {{"VAULTINE:backupFileName", "a"}});
    EXPECT_EQ(lines, (Lines{"Q:Overwrite the set?", kEnd}));
    EXPECT_EQ(seen, yes ? "Yes" : "No");
  }
}

// A job that stopped at its yes/no question ends with how the question
// ended, declined or left without answer, in place of the engine's code; a
// cancelled job keeps the engine's, and a job whose question was answered
// "Yes" keeps its own end.
TEST_F(Relay, AJobStoppedAtItsQuestionEndsWithHowTheQuestionEnded) {
  enum class Reply { kYes, kNo, kNothing };
  // This host's language stand-in opens no "common" session: the code alone.
  const std::string declined = "S:-347156437:";
  const std::string unanswered = "S:-347156436:";
  struct Case {
    Reply reply;
    int result;  // the engine's
    Lines expected;
  } cases[] = {
      {Reply::kNo, VLT_ERR_SET_EXISTS, {"Q:Overwrite the set?", declined, kEnd}},
      {Reply::kNothing, VLT_ERR_SET_EXISTS, {"Q:Overwrite the set?", unanswered, kEnd}},
      {Reply::kNothing, VLT_ERR_CANCELED, {"Q:Overwrite the set?", "S:-21:engine text -21", kEnd}},
      {Reply::kYes, -15, {"Q:Overwrite the set?", "S:-15:engine text -15", kEnd}},
      {Reply::kNo, 0, {"Q:Overwrite the set?", kEnd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    if (c.reply == Reply::kYes) client().AnswerYes();
    if (c.reply == Reply::kNo) client().AnswerNo();
    if (c.reply == Reply::kNothing) client().AnswerNothing();
    engine().script = [&c](const vaultrec::Script& s) {
      char answer[1024];
      Ask(s, VLT_QUESTION_YES_NO, "Overwrite the set?", answer);
      return c.result;
    };
    EXPECT_EQ(Job("performBackup", {{"VAULTINE:backupFileName", "a"}}), c.expected);
  }
  client().AnswerYes();
}

TEST_F(Relay, InputQuestionsAnswerWithAConfinedFileName) {
  struct Case {
    std::deque<std::string> answers;
    uint32_t answerSize;
    std::string expected;
    int result;
  } cases[] = {
      {{"set.001"}, 1024, BackupDir() + "/set.001", 0},
      {{BackupDir() + "/inc.bak"}, 1024, BackupDir() + "/inc.bak", 0},
      // An empty answer is no more files; no answer at all stops the job,
      // which ends saying the question got none.
      {{}, 1024, "", static_cast<int>(0xEB4ED02C)},
      {{""}, 1024, "", 0},
      // Longer than the engine's answer room: no answer.
      {{"set.001"}, 6, "", static_cast<int>(0xEB4ED014)},
      {{"/etc/passwd"}, 1024, "", -702},
      {{"../set.001"}, 1024, "", -702},
      {{"inc<1>.bak"}, 1024, "", -702},
      {{"a&b.bak"}, 1024, "", -702},
  };
  for (const Case& c : cases) {
    client().AnswerInputs(c.answers);
    std::string seen;
    int result = 1;
    engine().script = [&](const vaultrec::Script& s) {
      char answer[1024];
      result = Ask(s, VLT_QUESTION_TEXT, "Next file?", answer, c.answerSize);
      seen = answer;
      return 0;
    };
    Lines lines = Job("performRestore", {{"VAULTINE:backupFileName", "a"}});
    EXPECT_EQ(lines, (Lines{"I:Next file?", kEnd}));
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(Relay, ASecondJobMeetsTheBusyEngine) {
  engine().script = [](const vaultrec::Script& s) {
    uint64_t written = 1'000'000;
    s.callback(VLT_STATUS_BACKUP_PROGRESS, &written, s.userData);
    return s.waitForCancel() ? VLT_ERR_CANCELED : 0;
  };
  ASSERT_EQ(Code(Request("performBackup", {{"VAULTINE:backupFileName", "a"}})), 0);
  ASSERT_TRUE(client().WaitForLine("P:"));
  // While the first runs: a second job, and getConfiguration, meet -13.
  EXPECT_EQ(Code(Request("performBackup", {{"VAULTINE:backupFileName", "b"}}, kClient + 1)), 0);
  EXPECT_EQ(WaitForEnd(kClient + 1), (Lines{"S:-13:engine text -13", kEnd}));
  // On the running job's own connection a job is refused in its answer and
  // publishes nothing: its end would be read as the running job's.
  EXPECT_EQ(Code(Request("performRestore", {{"VAULTINE:backupFileName", "b"}})), -166);
  KelDOMElement config = Request("getConfiguration", {});
  EXPECT_EQ(Message(config), "Vaultine getConfig returned: -13");
  EXPECT_EQ(config.get(KelString("VAULTINE:rflStatus")), nullptr);
  // A cancel from any connection ends the running job with the engine's code.
  KelDOMElement cancel = Request("cancelOperation", {}, kClient + 2);
  EXPECT_EQ(Message(cancel), M(53).substr(2));
  Lines lines = WaitForEnd();
  WaitForWorkers();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "S:-21:engine text -21");
  EXPECT_EQ(lines.back(), kEnd);
  EXPECT_EQ(engine().cancelCalls, 1);
}

}  // namespace
}  // namespace vaultkittest
