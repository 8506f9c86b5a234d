// Busy mark, lock levels and transactions against the recording fake.
#include <thread>

#include "../src/layer_state.h"
#include "support.h"

namespace {

// Whether another thread finds the login mutex taken: a detach there would
// wait instead of logging out under the running call.
bool LoginMutexHeldElsewhere() {
  // The attempt is made from a new thread because the caller may own the mutex itself. Joining
  // before the return makes held complete when it is read.
  bool held = false;
  std::thread([&] {
    int rc = Pmx_MutexTryAcquire(access_detail::refCountMutex);
    held = rc != 0;
    // A successful attempt is undone at once, so the probe leaves the mutex as it found it.
    if (rc == 0) Pmx_MutexRelease(access_detail::refCountMutex);
  }).join();
  return held;
}

using support::FakeAgentTest;
using fake::kCIA;

class DisciplineTest : public FakeAgentTest {
 protected:
  void SetUp() override {
    FakeAgentTest::SetUp();
    Attach();
  }
  // Reduces the recorded calls to slot and first argument, enough to compare both the order of
  // calls and the lock mode.
  std::vector<std::pair<int, uint64_t>> Slots() {
    std::vector<std::pair<int, uint64_t>> out;
    for (auto& c : fake::calls) out.push_back({c.slot, c.a0});
    return out;
  }
};

using Seq = std::vector<std::pair<int, uint64_t>>;

TEST_F(DisciplineTest, LockSequences) {
  // Slot 9 takes the lock with 2 for shared and 1 for exclusive, and 37 ends it. Exclusive adds a
  // transaction, begun by 10 and committed by 38. After an abort, slot 1 stands in place of 38, so
  // ClrLock must not commit again.
  struct Case {
    const char* name;
    void (*run)();
    Seq expected;
  } cases[] = {
      {"shared", [] { SetLock(), ClrLock(); }, {{9, 2}, {37, 0}}},
      {"exclusive", [] { SetLockExclusive(), ClrLock(); }, {{9, 1}, {10, 0}, {38, 0}, {37, 0}}},
      {"aborted",
       [] { SetLockExclusive(), AbortTransaction(), ClrLock(); },
       {{9, 1}, {10, 0}, {1, 0}, {37, 0}}},
      {"abort without transaction", [] { AbortTransaction(); }, {}},
  };
  for (auto& c : cases) {
    fake::calls.clear();
    c.run();
    EXPECT_EQ(c.expected, Slots()) << c.name;
    EXPECT_EQ(0, ChkLock()) << c.name;
    EXPECT_EQ(0, WeAreTransacting) << c.name;
  }
}

TEST_F(DisciplineTest, LevelsAndBusy) {
  EXPECT_EQ(0, SetLock());
  // The layer's own levels rise with strength, 1 for shared and 2 for exclusive, opposite to the
  // modes passed to slot 9.
  EXPECT_EQ(1, GetLock());
  EXPECT_EQ(0, ClrLock());
  EXPECT_EQ(1, ChkBusy()) << "only ClrBusy clears the busy flag";
  // Despite its name this returns 1 while busy and 0 once the mark is cleared.
  EXPECT_EQ(1, ChkNotBusy());
  EXPECT_EQ(0, SetLockExclusive());
  EXPECT_EQ(2, ChkLock());
  EXPECT_EQ(1, WeAreTransacting);
  EXPECT_EQ(0, ClrLock());
  ClrBusy();
  EXPECT_EQ(0, ChkBusy());
  EXPECT_EQ(0, ChkNotBusy());
}

TEST_F(DisciplineTest, RefusedLockOrTransactionIsReportedAndUndone) {
  fake::Answer(kCIA, 9, CIA_ERR_LOCK_NOT_HELD);
  EXPECT_EQ(CIA_ERR_LOCK_NOT_HELD, SetLock());
  EXPECT_EQ(0, ChkLock());
  EXPECT_EQ(CIA_ERR_LOCK_NOT_HELD, SetLockExclusive());
  EXPECT_EQ(0, fake::Count(kCIA, 10)) << "no transaction without the lock";
  fake::calls.clear();
  EXPECT_EQ(0, ClrLock());
  EXPECT_TRUE(fake::calls.empty()) << "nothing was granted, nothing to end";

  fake::Answer(kCIA, 9, 0);
  // The lock is granted but the transaction is refused. SetLockExclusive must then end the lock
  // itself, since its caller sees a failure and will not call ClrLock.
  fake::Answer(kCIA, 10, -641);
  fake::calls.clear();
  EXPECT_EQ(-641, SetLockExclusive());
  EXPECT_EQ((Seq{{9, 1}, {10, 0}, {37, 0}}), Slots()) << "the granted lock is given back";
  EXPECT_EQ(0, ChkLock());
  EXPECT_EQ(0, WeAreTransacting);
}

TEST_F(DisciplineTest, FailedCommitIsAFailure) {
  // The commit error has to reach the caller, but the lock is released all the same, or it would
  // stay held with no level left to show it.
  fake::Answer(kCIA, 38, -641);
  ASSERT_EQ(0, SetLockExclusive());
  EXPECT_EQ(-641, ClrLock());
  EXPECT_EQ(1, fake::Count(kCIA, 37)) << "the lock is still ended";
  EXPECT_EQ(0, ChkLock());
}

// Another thread's lock and busy mark are its own: taking and clearing them
// there leaves this thread's hold and registration to end here.
TEST_F(DisciplineTest, LockAndBusyBelongToTheThread) {
  SetBusy();
  ASSERT_EQ(0, SetLock());
  // Emptied after this thread has registered and locked, so the ends counted below are one from
  // each thread.
  fake::calls.clear();
  // Both start at -1, so a 0 afterwards must have been read by the other thread.
  int otherLevel = -1;
  int32_t otherRegistrations = -1;
  std::thread([&] {
    otherLevel = ChkLock();
    otherRegistrations = DSAClientCount;
    SetBusy();
    if (SetLock() == 0) ClrLock();
    ClrBusy();
  }).join();
  EXPECT_EQ(0, otherLevel);
  EXPECT_EQ(0, otherRegistrations);
  EXPECT_EQ(1, ChkLock());
  EXPECT_EQ(1, ChkBusy());
  EXPECT_EQ(1, DSAClientCount);
  EXPECT_EQ(0, ClrLock());
  ClrBusy();
  EXPECT_EQ(2, fake::Count(kCIA, 37)) << "each thread ends its own hold";
  EXPECT_EQ(2, fake::Count(kCIA, 29)) << "and its own registration";
}

TEST_F(DisciplineTest, ClientRegistration) {
  SetBusy();
  EXPECT_EQ(1, DSAClientCount);
  ASSERT_EQ(1, fake::Count(kCIA, 30));
  EXPECT_EQ(0u, fake::calls[0].a0);
  EXPECT_EQ(0u, fake::calls[0].a1) << "connection 0";
  ClrBusy();
  EXPECT_EQ(0, DSAClientCount);
  EXPECT_EQ(1, fake::Count(kCIA, 29));

  // A refused registration: message 7, nothing to end later.
  fake::Answer(kCIA, 30, -641);
  fake::calls.clear();
  SetBusy();
  EXPECT_EQ(std::vector<int>{7}, support::messages);
  EXPECT_EQ(0, DSAClientCount);
  EXPECT_EQ(-641, threadErr);
  ClrBusy();
  EXPECT_EQ(0, fake::Count(kCIA, 29));
}

TEST_F(DisciplineTest, RegistrationCallsRunUnderTheLoginMutex) {
  // The replacement functions are stored as plain function pointers and so cannot capture; a
  // static list is how they report. It outlives the test run, hence the clear.
  static std::vector<std::pair<int, bool>> seen;  // slot, mutex held elsewhere
  seen.clear();
  fake::t.cia.beginClientRegistration = [](int, int, int, int, uint64_t* data) {
    seen.push_back({30, LoginMutexHeldElsewhere()});
    *data = 5;
    return 0;
  };
  fake::t.cia.endClientRegistration = [](int, int, int, uint64_t) {
    seen.push_back({29, LoginMutexHeldElsewhere()});
    return 0;
  };
  SetBusy();
  // The probe also has to fail outside the calls: a mutex kept between SetBusy and ClrBusy would
  // block other threads from attaching.
  EXPECT_FALSE(LoginMutexHeldElsewhere()) << "released after the call";
  ClrBusy();
  EXPECT_EQ((std::vector<std::pair<int, bool>>{{30, true}, {29, true}}), seen);
  EXPECT_FALSE(LoginMutexHeldElsewhere());
}

TEST_F(DisciplineTest, ClrBusyAfterLogoutDoesNotCallTheAgent) {
  SetBusy();
  ASSERT_EQ(1, DSAClientCount);
  // The last detach logs out and sets CIA to null while the registration is still counted. ClrBusy
  // then has no table to call and only resets the count and the mark.
  ASSERT_EQ(0, orqReleaseLock());
  ASSERT_EQ(nullptr, CIA);
  fake::calls.clear();
  ClrBusy();
  EXPECT_TRUE(fake::calls.empty());
  EXPECT_EQ(0, DSAClientCount);
  EXPECT_EQ(0, ChkBusy());
}

TEST_F(DisciplineTest, BusyWithoutAttachOnlySetsTheFlag) {
  // Undoes the attachment made in SetUp, so SetBusy finds no agent to register with. The mark is
  // still set, with no call and no count.
  ASSERT_EQ(0, orqReleaseLock());
  fake::calls.clear();
  SetBusy();
  EXPECT_EQ(1, ChkBusy());
  EXPECT_EQ(0, DSAClientCount);
  EXPECT_TRUE(fake::calls.empty());
  ClrBusy();
}

}  // namespace
