// The mailboxes and questions on their own: order, bounds, long polls and
// how a question ends.
#include "post_office.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fake_sessions.h"

namespace envelix {
namespace {

using std::chrono::milliseconds;

Letter L(LetterKind kind, const std::string& xml) {
  Letter l;
  l.kind = kind;
  l.action = "tool.methodProgress";
  l.xml = xml;
  return l;
}

std::string Texts(const Collected& c) {
  std::string out;
  for (const Letter& l : c.letters) out += l.xml + " ";
  return out;
}

class PostOfficeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions.Open(3);
    sessions.Open(4);
  }
  FakeSessions sessions;
};

TEST_F(PostOfficeTest, FullMailboxDropsOldestProgressAndKeepsFinalsInOrder) {
  PostOffice office({/*mailbox_size=*/3, milliseconds(1000), 64}, &sessions);
  ASSERT_TRUE(office.Post(3, L(LetterKind::kProgress, "p1")));
  office.Post(3, L(LetterKind::kOther, "m1"));
  office.Post(3, L(LetterKind::kProgress, "p2"));
  office.Post(3, L(LetterKind::kProgress, "p3"));  // p1 goes
  office.Post(3, L(LetterKind::kFinal, "end"));    // p2 goes
  EXPECT_EQ(office.Pending(3), 3u);
  Collected c = office.Collect(3, milliseconds(0));
  EXPECT_EQ(Texts(c), "m1 p3 end ");
  EXPECT_EQ(c.dropped, 2u);
  // The count is told once.
  office.Post(3, L(LetterKind::kProgress, "p4"));
  EXPECT_EQ(office.Collect(3, milliseconds(0)).dropped, 0u);
}

TEST_F(PostOfficeTest, FinalLettersAreNeverDropped) {
  PostOffice office({2, milliseconds(1000), 64}, &sessions);
  for (const char* t : {"f1", "f2", "f3"}) office.Post(3, L(LetterKind::kFinal, t));
  office.Post(3, L(LetterKind::kProgress, "late"));  // nothing may go: the newcomer does
  Collected c = office.Collect(3, milliseconds(0));
  EXPECT_EQ(Texts(c), "f1 f2 f3 ");
  EXPECT_EQ(c.dropped, 1u);
}

TEST_F(PostOfficeTest, LettersWithoutALiveSessionAreNotKept) {
  PostOffice office({8, milliseconds(1000), 64}, &sessions);
  EXPECT_FALSE(office.Post(9, L(LetterKind::kFinal, "x")));
  EXPECT_EQ(office.Pending(9), 0u);
  std::vector<std::string> answer;
  EXPECT_EQ(office.Ask(9, L(LetterKind::kQuestion, "q"), &answer), AskResult::kNoSession);
}

TEST_F(PostOfficeTest, CollectWaitsForALetterAndTimesOutEmpty) {
  PostOffice office({8, milliseconds(1000), 64}, &sessions);
  auto start = std::chrono::steady_clock::now();
  Collected none = office.Collect(3, milliseconds(100));
  EXPECT_TRUE(none.letters.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(90));

  auto poll = std::async(std::launch::async, [&] { return office.Collect(3, milliseconds(10000)); });
  std::this_thread::sleep_for(milliseconds(50));
  office.Post(4, L(LetterKind::kFinal, "not yours"));
  office.Post(3, L(LetterKind::kFinal, "yours"));
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Texts(poll.get()), "yours ");
  EXPECT_EQ(office.Pending(4), 1u);
}

// Where the stack lets no request wait, a poll waits for nothing: it returns
// at once, empty and taking nothing when it is to run again elsewhere; the
// stack is asked only when the poll would wait.
TEST_F(PostOfficeTest, CollectWaitsOnlyWhereTheStackLetsIt) {
  PostOffice office({8, milliseconds(1000), 64}, &sessions);
  for (auto choice : {SessionTable::WaitChoice::kAgain, SessionTable::WaitChoice::kAnswerNow}) {
    sessions.wait_choice = choice;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(office.Collect(3, milliseconds(20000)).letters.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  EXPECT_EQ(sessions.wait_asked, 2);
  office.Post(3, L(LetterKind::kFinal, "here"));
  sessions.wait_choice = SessionTable::WaitChoice::kAgain;
  EXPECT_EQ(Texts(office.Collect(3, milliseconds(20000))), "here ");
  EXPECT_EQ(office.Collect(3, milliseconds(0)).letters.size(), 0u);
  EXPECT_EQ(sessions.wait_asked, 2);
}

TEST_F(PostOfficeTest, CollectReturnsWhenTheSessionEnds) {
  PostOffice office({8, milliseconds(1000), 64}, &sessions);
  office.Post(3, L(LetterKind::kOther, "lost"));
  auto poll = std::async(std::launch::async, [&] {
    office.Collect(3, milliseconds(0));  // take "lost"
    return office.Collect(3, milliseconds(10000));
  });
  // The collector may not be waiting yet: end the connection until it returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    office.EndConnection(3);
  } while (poll.wait_for(milliseconds(10)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(poll.wait_for(milliseconds(0)), std::future_status::ready);
  EXPECT_TRUE(poll.get().letters.empty());
}

// Runs a question on its own thread, the way a tool's worker asks.
struct Asker {
  Asker(PostOffice& office, int32_t connection)
      : result(std::async(std::launch::async, [&office, connection, this] {
          return office.Ask(connection, L(LetterKind::kQuestion, "q?"), &answer);
        })) {}
  std::vector<std::string> answer;
  std::future<AskResult> result;
};

uint64_t WaitForQuestion(PostOffice& office, int32_t connection) {
  Collected c = office.Collect(connection, milliseconds(5000));
  return c.letters.size() == 1 ? c.letters[0].question : 0;
}

TEST_F(PostOfficeTest, QuestionIsAnsweredOnlyFromItsOwnConnection) {
  PostOffice office({8, milliseconds(10000), 64}, &sessions);
  Asker asker(office, 3);
  uint64_t id = WaitForQuestion(office, 3);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(sessions.holds.load(), 1);  // the session is held while the question waits
  EXPECT_EQ(office.Answer(4, id, {"Yes"}), AnswerResult::kUnknownQuestion);
  EXPECT_EQ(office.Answer(3, id + 1, {"Yes"}), AnswerResult::kUnknownQuestion);
  EXPECT_EQ(asker.result.wait_for(milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(office.Answer(3, id, {"Yes", "second"}), AnswerResult::kOk);
  EXPECT_EQ(asker.result.get(), AskResult::kAnswered);
  EXPECT_EQ(asker.answer, (std::vector<std::string>{"Yes", "second"}));
  EXPECT_EQ(sessions.holds.load(), 0);
  EXPECT_EQ(office.Answer(3, id, {"again"}), AnswerResult::kUnknownQuestion);
}

TEST_F(PostOfficeTest, QuestionEndsWithoutAnswer) {
  struct Case {
    const char* name;
    milliseconds wait;
    void (*end)(PostOffice&);
    AskResult want;
  };
  const Case cases[] = {
      {"timeout", milliseconds(100), [](PostOffice&) {}, AskResult::kTimedOut},
      {"session ended", milliseconds(10000), [](PostOffice& o) { o.EndConnection(3); },
       AskResult::kEnded},
      {"stack stopping", milliseconds(10000), [](PostOffice& o) { o.Stop(); }, AskResult::kEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostOffice office({8, c.wait, 64}, &sessions);
    Asker asker(office, 3);
    ASSERT_NE(WaitForQuestion(office, 3), 0u);
    c.end(office);
    ASSERT_EQ(asker.result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(asker.result.get(), c.want);
    EXPECT_TRUE(asker.answer.empty());
    EXPECT_EQ(sessions.holds.load(), 0);
  }
}

TEST_F(PostOfficeTest, NothingIsKeptOrAskedAfterStop) {
  PostOffice office({8, milliseconds(10000), 64}, &sessions);
  office.Stop();
  EXPECT_FALSE(office.Post(3, L(LetterKind::kFinal, "x")));
  std::vector<std::string> answer;
  EXPECT_EQ(office.Ask(3, L(LetterKind::kQuestion, "q"), &answer), AskResult::kEnded);
  EXPECT_EQ(sessions.holds.load(), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(office.Collect(3, milliseconds(10000)).letters.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
}

TEST_F(PostOfficeTest, UncollectedQuestionLeavesTheMailboxWhenItTimesOut) {
  PostOffice office({8, milliseconds(50), 64}, &sessions);
  std::vector<std::string> answer;
  EXPECT_EQ(office.Ask(3, L(LetterKind::kQuestion, "q"), &answer), AskResult::kTimedOut);
  EXPECT_EQ(office.Pending(3), 0u);  // nobody can answer it any more
}

// A tool ends the questions of its own runs: only those whose action begins
// with its prefix, of the connection it names (or of all).
TEST_F(PostOfficeTest, ToolEndsItsWaitingQuestions) {
  struct Case {
    const char* name;
    std::string prefix;
    int32_t connection;
    size_t ended;
  } cases[] = {
      {"other prefix", "other.", 3, 0},
      {"other connection", "tool.", 4, 0},
      {"empty prefix", "", 3, 0},
      {"its connection", "tool.", 3, 1},
      {"every connection", "tool.method", -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostOffice office({8, milliseconds(10000), 64}, &sessions);
    Asker asker(office, 3);
    uint64_t id = WaitForQuestion(office, 3);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(office.EndQuestions(c.prefix, c.connection), c.ended);
    if (c.ended == 0) {
      EXPECT_EQ(asker.result.wait_for(milliseconds(20)), std::future_status::timeout);
      ASSERT_EQ(office.Answer(3, id, {"Yes"}), AnswerResult::kOk);
      EXPECT_EQ(asker.result.get(), AskResult::kAnswered);
    } else {
      EXPECT_EQ(asker.result.get(), AskResult::kEnded);
      EXPECT_TRUE(asker.answer.empty());
      // Ended: no answer reaches it any more.
      EXPECT_EQ(office.Answer(3, id, {"Yes"}), AnswerResult::kUnknownQuestion);
    }
    EXPECT_EQ(sessions.holds.load(), 0);
  }
}

// A poll's letters leave the mailbox only once its answer went out whole;
// when the answer is dropped they come back as the oldest, with the loss
// count it told, and meanwhile nothing later overtakes them.
TEST_F(PostOfficeTest, LettersOfADroppedAnswerComeBackFirst) {
  sessions.answering = true;
  PostOffice office({/*mailbox_size=*/4, milliseconds(1000), /*batch=*/2}, &sessions);
  for (const char* t : {"p1", "m1", "p2", "m2", "m3"}) {
    office.Post(3, L(t[0] == 'p' ? LetterKind::kProgress : LetterKind::kOther, t));
  }
  Collected first = office.Collect(3, milliseconds(0));  // p1 went for m3
  EXPECT_EQ(Texts(first), "m1 p2 ");
  EXPECT_EQ(first.dropped, 1u);
  EXPECT_EQ(office.Pending(3), 4u);  // two of them going out
  // While that answer goes out, no later letter goes.
  EXPECT_EQ(Texts(office.Collect(3, milliseconds(0))), "");
  ASSERT_EQ(sessions.Unsettled(), 1u);

  ASSERT_TRUE(sessions.Settle(false));
  Collected again = office.Collect(3, milliseconds(0));
  EXPECT_EQ(Texts(again), "m1 p2 ");
  EXPECT_EQ(again.dropped, 1u);
  ASSERT_TRUE(sessions.Settle(true));
  office.Post(3, L(LetterKind::kFinal, "end"));
  Collected rest = office.Collect(3, milliseconds(0));
  EXPECT_EQ(Texts(rest), "m2 m3 ");
  EXPECT_EQ(rest.dropped, 0u);
  ASSERT_TRUE(sessions.Settle(true));
  EXPECT_EQ(Texts(office.Collect(3, milliseconds(0))), "end ");
  ASSERT_TRUE(sessions.Settle(true));
  EXPECT_EQ(office.Pending(3), 0u);
  EXPECT_EQ(Texts(office.Collect(3, milliseconds(0))), "");
  EXPECT_EQ(sessions.Unsettled(), 0u);  // an empty answer takes nothing
}

// A letter that comes back to a mailbox filled meanwhile is subject to its
// bound like any other: the oldest progress letter goes.
TEST_F(PostOfficeTest, LettersThatComeBackKeepTheMailboxBound) {
  sessions.answering = true;
  PostOffice office({2, milliseconds(1000), 64}, &sessions);
  office.Post(3, L(LetterKind::kProgress, "p1"));
  EXPECT_EQ(Texts(office.Collect(3, milliseconds(0))), "p1 ");
  office.Post(3, L(LetterKind::kOther, "m1"));
  office.Post(3, L(LetterKind::kFinal, "end"));
  ASSERT_TRUE(sessions.Settle(false));
  EXPECT_EQ(office.Pending(3), 2u);
  Collected c = office.Collect(3, milliseconds(0));
  EXPECT_EQ(Texts(c), "m1 end ");
  EXPECT_EQ(c.dropped, 1u);
  ASSERT_TRUE(sessions.Settle(true));
}

// A poll that waits while an earlier answer goes out gets that answer's
// letters when it is dropped, and returns as soon as it is.
TEST_F(PostOfficeTest, WaitingPollGetsTheLettersOfADroppedAnswer) {
  sessions.answering = true;
  PostOffice office({8, milliseconds(1000), 64}, &sessions);
  office.Post(3, L(LetterKind::kOther, "m1"));
  EXPECT_EQ(Texts(office.Collect(3, milliseconds(0))), "m1 ");
  office.Post(3, L(LetterKind::kOther, "m2"));
  auto poll = std::async(std::launch::async, [&] { return office.Collect(3, milliseconds(20000)); });
  EXPECT_EQ(poll.wait_for(milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(sessions.Settle(false));
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(Texts(poll.get()), "m1 m2 ");
  ASSERT_TRUE(sessions.Settle(true));
  EXPECT_EQ(office.Pending(3), 0u);
}

// What ends while its letter goes out does not come back: a question
// answered meanwhile, a connection whose session ended, an office that is
// gone.
TEST_F(PostOfficeTest, WhatEndedMeanwhileDoesNotComeBack) {
  sessions.answering = true;
  {
    PostOffice office({8, milliseconds(10000), 64}, &sessions);
    Asker asker(office, 3);
    const uint64_t id = WaitForQuestion(office, 3);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(office.Answer(3, id, {"Yes"}), AnswerResult::kOk);
    EXPECT_EQ(asker.result.get(), AskResult::kAnswered);
    ASSERT_TRUE(sessions.Settle(false));
    EXPECT_EQ(office.Pending(3), 0u);
  }
  {
    PostOffice office({8, milliseconds(1000), 64}, &sessions);
    office.Post(3, L(LetterKind::kOther, "m1"));
    EXPECT_EQ(Texts(office.Collect(3, milliseconds(0))), "m1 ");
    office.EndConnection(3);
    office.Post(3, L(LetterKind::kOther, "m2"));
    ASSERT_TRUE(sessions.Settle(false));
    EXPECT_EQ(Texts(office.Collect(3, milliseconds(0))), "m2 ");
    ASSERT_TRUE(sessions.Settle(true));
  }
  {
    auto office = std::make_unique<PostOffice>(PostOfficeLimits{8, milliseconds(1000), 64}, &sessions);
    office->Post(4, L(LetterKind::kOther, "m1"));
    EXPECT_EQ(Texts(office->Collect(4, milliseconds(0))), "m1 ");
    office.reset();
    EXPECT_TRUE(sessions.Settle(false));  // finds no office, touches nothing
  }
  EXPECT_EQ(sessions.Unsettled(), 0u);
}

}  // namespace
}  // namespace envelix
