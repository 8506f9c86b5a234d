// Login counting, version mismatch, the database-open check, the abort word
// and the wait for running operation threads.
#include <atomic>
#include <thread>

#include "support.h"

namespace {

using support::FakeAgentTest;
using fake::Call;

class AttachTest : public FakeAgentTest {};

TEST_F(AttachTest, FirstAttachLogsInLastDetachLogsOut) {
  ASSERT_EQ(0, orqAcquireLock());
  EXPECT_EQ(&fake::t.cia, CIA);
  EXPECT_EQ(&fake::t.smi, SMI);
  EXPECT_EQ(&fake::t.nb, NB);
  EXPECT_EQ(104u, RegisteredCIAVersion);
  ASSERT_EQ(1, fake::Count(fake::kCIA, fake::kLoginSlot));
  // Login is the first call the fake recorded, so its arguments are in calls[0].
  EXPECT_EQ(kOrthaneCallerKey, fake::calls[0].a0);
  EXPECT_EQ(kOrthaneInterfaceVersion, fake::calls[0].a1);

  // A second thread shares the login.
  std::thread([] { EXPECT_EQ(0, orqAcquireLock()); }).join();
  EXPECT_EQ(1, fake::Count(fake::kCIA, fake::kLoginSlot));

  EXPECT_EQ(0, orqReleaseLock());
  EXPECT_EQ(0, fake::Count(fake::kCIA, 0));
  ASSERT_EQ(&fake::t.cia, CIA) << "the other thread still reaches the agent";
  // A real call through the table, seen in slot 33, shows that the login is still usable after the
  // first release.
  EXPECT_EQ(0, GetDSAgentState());
  EXPECT_EQ(1, fake::Count(fake::kCIA, 33));

  EXPECT_EQ(0, orqReleaseLock());
  EXPECT_EQ(1, fake::Count(fake::kCIA, 0));
  EXPECT_EQ(nullptr, CIA);
  // A release without an attachment returns 0 and must not take the count below zero or log out
  // again.
  EXPECT_EQ(0, orqReleaseLock()) << "detached: nothing to log out";
  EXPECT_EQ(1, fake::Count(fake::kCIA, 0));
}

TEST_F(AttachTest, ConcurrentAttachAndDetachLogInAndOutOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  ASSERT_EQ(0, orqAcquireLock());  // held throughout, so no thread logs out
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        if (orqAcquireLock() != 0) ++failures;
        orqReleaseLock();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(&fake::t.cia, CIA);
  EXPECT_EQ(0, orqReleaseLock());
  EXPECT_EQ(nullptr, CIA);
  // Two hundred attach and release pairs ran, yet the attachment held by this thread kept them all
  // on one login.
  EXPECT_EQ(1, fake::Count(fake::kCIA, fake::kLoginSlot));
  EXPECT_EQ(1, fake::Count(fake::kCIA, 0));
}

TEST_F(AttachTest, VersionMismatchTwiceLogsOutTwiceAndFails) {
  // Both answers are used up: login, logout, login, logout, then failure with 1. A mismatched
  // login counts as granted and so has to be ended.
  fake::loginAnswers = {CIA_VERSION_MISMATCH, CIA_VERSION_MISMATCH};
  EXPECT_EQ(1, orqAcquireLock());
  EXPECT_EQ(2, fake::Count(fake::kCIA, fake::kLoginSlot));
  EXPECT_EQ(2, fake::Count(fake::kCIA, 0));
  EXPECT_EQ(nullptr, CIA);
  ASSERT_EQ(1u, support::debugs.size());
  EXPECT_EQ("API versions for DS and Orthane don't match", support::debugs[0]);
  EXPECT_EQ(0, orqReleaseLock());
  EXPECT_EQ(2, fake::Count(fake::kCIA, 0));
}

TEST_F(AttachTest, VersionMismatchOnceIsRetried) {
  // Only the first login is answered with a mismatch; the second succeeds, which leaves one logout
  // and no message.
  fake::loginAnswers = {CIA_VERSION_MISMATCH};
  EXPECT_EQ(0, orqAcquireLock());
  EXPECT_EQ(&fake::t.cia, CIA);
  EXPECT_EQ(1, fake::Count(fake::kCIA, 0));
  EXPECT_TRUE(support::debugs.empty());
}

TEST_F(AttachTest, OtherLoginFailureIsPassedOn) {
  // Unlike a mismatch, this refusal grants nothing, so no logout follows and no second try is made
  // within the same attach.
  fake::loginAnswers = {CIA_ERR_LOGIN_HELD};
  EXPECT_EQ(CIA_ERR_LOGIN_HELD, orqAcquireLock());
  EXPECT_EQ(nullptr, CIA);
  EXPECT_EQ(0, fake::Count(fake::kCIA, 0));
  ASSERT_EQ(1u, support::debugs.size());
  EXPECT_NE(std::string::npos, support::debugs[0].find("Could not gain access"));
  // A later attach logs in afresh.
  EXPECT_EQ(0, orqAcquireLock());
  EXPECT_EQ(2, fake::Count(fake::kCIA, fake::kLoginSlot));
}

TEST_F(AttachTest, DatabaseOpenOnlyInStatesOneAndFive) {
  Attach();
  struct Case {
    int state;
    int expected;
  } cases[] = {{1, 0}, {5, 0}, {0, -663}, {2, -663}, {3, -663}, {4, -663}};
  for (auto c : cases) {
    support::messages.clear();
    fake::Answer(fake::kCIA, 33, c.state);
    EXPECT_EQ(c.expected, checkDatabaseOpen()) << c.state;
    // A refused state shows message 5 exactly once and an accepted one shows nothing; messages are
    // emptied per case to keep the counts apart.
    EXPECT_EQ(c.expected ? std::vector<int>{5} : std::vector<int>{}, support::messages)
        << c.state;
  }
}

TEST_F(AttachTest, AbortWord) {
  EXPECT_EQ(0, orqSetAbortOperation(7));
  EXPECT_EQ(7, GetAbortOperation());
  // The word outlives the call that set it, so it is put back to 0 for later tests.
  EXPECT_EQ(0, orqSetAbortOperation(0));
}

TEST_F(AttachTest, WaitForChildThreads) {
  EXPECT_EQ(0, orqWaitForChildThreads(10000)) << "none running: no wait";

  orqIncreaseNumOfRunningChildThreads();
  orqIncreaseNumOfRunningChildThreads();
  // Written by the waiter and read here while both threads run, hence atomic.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_EQ(0, orqWaitForChildThreads(5));  // short time-outs are waited through
    done = true;
  });
  // Gives the waiter time to start waiting before the count changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  orqDecreaseNumOfRunningChildThreads();  // wakes the waiter, one is still running
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());
  orqDecreaseNumOfRunningChildThreads();
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(0, GetNumOfRunningChildThreads());
}

}  // namespace
