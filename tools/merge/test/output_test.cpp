// The replies the engine publishes: the error line, progress, the plain
// text form, the yes/no question and the error names.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fixture.h"
#include "globals.h"
#include "graftkit/graftkit.h"
#include "output.h"
#include "resources.h"
#include "tulvanemsg/tulvanemsg.h"

namespace grafttest {
namespace {

// Calls the reply functions directly on the fixture's channel and compares what reaches the
// client's mailbox as lines: M: for text, P: for progress, Q: for a question and S: for the final
// status. Take empties the mailbox, so each check sees only the lines since the one before. The
// exclude flag is a global that outlives a test, so TearDown clears it and restores the yes answer
// before the base class tears down.
class Output : public ChannelTest {
 protected:
  void TearDown() override {
    graftkit::xcludeFlagGlobal = 0;
    Mail().AnswerYes();
    ChannelTest::TearDown();
  }
};

// The raw table text, because TellError appends the colon and the code itself: code 5 gives this
// text followed by ": 5".
const std::string k330 = graftkitGetBuiltInMsgTable()->messages[330];

TEST_F(Output, TellErrorShowsDirectoryCodesTwice) {
  struct Case {
    int code;
    bool final;
    Lines lines;
  } cases[] = {
      {-601, false, {"M:" + k330 + ": -601 -601"}},
      {5, false, {"M:" + k330 + ": 5"}},
      {-120, false, {"M:" + k330 + ": -120 -120"}},
      {-490, true, {"M:" + k330 + ": -490 -490", M(747), "S:-1: END"}},
      {-600, false, {"M:" + k330 + ": -600"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graftkit::TellError(channel_, c.code, 330, c.final), -1) << c.code;
    // Only a final error publishes an end line, so the other cases have none to wait for.
    EXPECT_EQ(c.final ? Mail().WaitForEnd(kClient) : Mail().Take(kClient), c.lines) << c.code;
  }
  // Code -1 publishes nothing even when final, and after an abort neither does -601; the single
  // Take below covers both calls.
  EXPECT_EQ(graftkit::TellError(channel_, -1, 330, true), -1);
  ASSERT_EQ(graftkit::grfSetAbortOperation(1), 0);
  EXPECT_EQ(graftkit::TellError(channel_, -601, 330, true), -1);
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

TEST_F(Output, ProgressAndPlainText) {
  EXPECT_EQ(graftkit::UpdateThrottleCount(channel_, 3, 9), 0);
  // The %d[1] must arrive unchanged, which shows that the text is not used as a format.
  EXPECT_EQ(graftkit::UpdateThrottleAction(channel_, 0, "as %d[1] it is"), 0);
  EXPECT_EQ(graftkit::CreateThrottle(channel_, 456), 0);
  EXPECT_EQ(graftkit::DisplayThrottle(456, 1, 4, 457, 459, channel_, false), 0);
  EXPECT_EQ(graftkit::LocalDisplayInformation(0, "plain", channel_, false), 0);
  EXPECT_EQ(Mail().Take(kClient),
            (Lines{"P:|0|9|3|Graftor", "M:as %d[1] it is", M(456),
                   "P:Collecting Server Addresses: Processing Server Completed|0|4|1|graftkit",
                   "M:plain"}));
}

TEST_F(Output, ConfirmAsksUnlessExcludedOrCancelled) {
  Mail().AnswerNo();
  EXPECT_EQ(graftkit::LocalConfirm(256, 258, channel_), 0);
  Mail().AnswerYes();
  // Message 0 means no text before the question, hence one M: line but two Q: lines below.
  EXPECT_EQ(graftkit::LocalConfirm(0, 258, channel_), 1);
  EXPECT_EQ(Mail().Take(kClient), (Lines{M(256), "Q:Rename Tree?", "Q:Rename Tree?"}));
  graftkit::xcludeFlagGlobal = 1;
  EXPECT_EQ(graftkit::LocalConfirm(256, 258, channel_), 1);
  graftkit::xcludeFlagGlobal = 0;
  // The mailbox still answers yes, so the 0 that follows can only come from the abort.
  ASSERT_EQ(graftkit::grfSetAbortOperation(1), 0);
  EXPECT_EQ(graftkit::LocalConfirm(256, 258, channel_), 0);
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

TEST_F(Output, CancelEndsAWaitingQuestionAsNo) {
  ASSERT_TRUE(graftkit::setExcludeOperation(kClient));
  Mail().Hold();
  int answer = -1;
  std::thread asker([&] { answer = graftkit::LocalConfirm(0, 258, channel_); });
  // Cancelling before the question is out would test the early abort return instead of the wait.
  ASSERT_TRUE(Mail().WaitForQuestion());
  KelEvent cancel = toolharness::ClientRequest(
      std::string(graftkit::kMethodPrefix) + "cancelOperation", {}, kClient);
  EXPECT_EQ(graftkit::kelCallCancel(cancel), 0);
  // The join must come before answer is read, since the other thread writes it.
  asker.join();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(graftkit::AbortOperation(), 1);
  graftkit::setOffExcludeOperation();
  Mail().Take(kClient);
}

TEST_F(Output, ErrorNamesAndTexts) {
  char line[128];
  ASSERT_EQ(graftkit::BuildErrorString(channel_.toolSession, -150, line, sizeof line), 0);
  EXPECT_STREQ(line, "Error : -150 : OS: ERR_NO_ALLOC_SPACE");  // the code's last row
  ASSERT_EQ(graftkit::BuildErrorString(channel_.toolSession, -1000, line, sizeof line), 0);
  EXPECT_STREQ(line, "Error : -1000 : UNKNOWN-ERROR");
  // Eight bytes hold the seven characters of "Error :" and the terminator; cutting the text short
  // still returns 0.
  ASSERT_EQ(graftkit::BuildErrorString(channel_.toolSession, -150, line, 8), 0);
  EXPECT_STREQ(line, "Error :");
  EXPECT_STREQ(graftkit::W32GetMsg(channel_.toolSession, 747), "*** END ***");
  const char* unknown = graftkit::ErrorString(channel_.toolSession, -1000);
  ASSERT_NE(unknown, nullptr);
  EXPECT_STREQ(unknown, "");
  EXPECT_EQ(graftkit::FreeAllLocalResources(), 1);  // kept until the worker's end
}

}  // namespace
}  // namespace grafttest
