// The process clock: the virtual-clock setting, TMTime and sleeps reading
// one clock, and timers falling due as it moves.
#include "tree/clock.h"
#include "tree/codes.h"
#include "tree/dsutil.h"
#include "tree/paramstore.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "pmx/pmx.h"

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override { TreeParamReset(); }
  void TearDown() override { TreeParamReset(); }
};

// Records the order in which timers ran and wakes a waiting test.
struct Log {
  std::mutex lock;
  std::condition_variable ran;
  std::vector<int> order;
  void add(int n) {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(n);
    ran.notify_all();
  }
  std::vector<int> snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return order;
  }
};

struct Entry {
  Log* log;
  int number;
};

void logIt(void* user) {
  auto* e = static_cast<Entry*>(user);
  e->log->add(e->number);
}

TEST_F(ClockTest, TheSettingChoosesTheClock) {
  struct Case {
    const char* value;
    int isVirtual;
  } cases[] = {{"1", 1}, {"on", 1}, {"TRUE", 1}, {"yes", 1}, {"0", 0}, {"off", 0}, {"", 0}, {"2", 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(DS_OK, TreeParamSet("q7r.clock.virtual", c.value));
    EXPECT_EQ(c.isVirtual, TreeClockIsVirtual()) << c.value;
  }
  ASSERT_EQ(DS_OK, TreeParamSet("q7r.clock.virtual", "1"));
  ASSERT_EQ(DS_OK, TreeParamSet("q7r.clock.virtual", nullptr));
  EXPECT_EQ(0, TreeClockIsVirtual());
  ASSERT_EQ(DS_OK, TreeParamSet("q7r.clock.virtual", "1"));
  TreeParamReset();
  EXPECT_EQ(0, TreeClockIsVirtual());
}

TEST_F(ClockTest, WithoutTheSettingEverythingReadsTheRealClock) {
  EXPECT_EQ(0, TreeClockIsVirtual());
  EXPECT_EQ(DS_ERR_INVALID, TreeClockAdvance(1000));
  int64_t real = static_cast<int64_t>(time(nullptr));
  EXPECT_LE(std::llabs(int64_t(TMTime()) - real), 1);
  EXPECT_LE(std::llabs(int64_t(TreeClockSeconds(0)) - real), 1);
  EXPECT_LE(std::llabs(TreeClockNowMs() / 1000 - real), 1);
  Pmx_Sleep(1);
  EXPECT_LE(std::llabs(int64_t(TMTime()) - static_cast<int64_t>(time(nullptr))), 1);
}

TEST_F(ClockTest, ASleepOfNAdvancesEveryReaderByNAtOnce) {
  ASSERT_EQ(DS_OK, TreeParamSet("q7r.clock.virtual", "1"));
  uint32_t t0 = TMTime();
  int64_t ms0 = TreeClockNowMs();
  Pmx_Sleep(7 * 24 * 3600 * 1000u);  // a week, returned at once
  EXPECT_EQ(t0 + 7 * 24 * 3600u, TMTime());
  EXPECT_EQ(ms0 + int64_t(7) * 24 * 3600 * 1000, TreeClockNowMs());
  // A server 75 s ahead reads the same clock plus its offset.
  EXPECT_EQ(TMTime() + 75, TreeClockSeconds(75));
  EXPECT_EQ(TMTime() - 75, TreeClockSeconds(-75));
  EXPECT_EQ(0u, TreeClockSeconds(INT32_MIN));
  ASSERT_EQ(DS_OK, TreeClockAdvance(500));
  ASSERT_EQ(DS_OK, TreeClockAdvance(500));
  EXPECT_EQ(t0 + 7 * 24 * 3600u + 1, TMTime());
}

TEST_F(ClockTest, TimersFallDueAsTheVirtualClockMoves) {
  ASSERT_EQ(DS_OK, TreeParamSet("q7r.clock.virtual", "1"));
  Log log;
  Entry a{&log, 1}, b{&log, 2}, c{&log, 3};
  int64_t now = TreeClockNowMs();
  uint32_t ta = 0, tb = 0, tc = 0;
  ASSERT_EQ(DS_OK, TreeClockSchedule(now + 10000, logIt, &a, &ta));
  ASSERT_EQ(DS_OK, TreeClockSchedule(now + 5000, logIt, &b, &tb));
  ASSERT_EQ(DS_OK, TreeClockSchedule(now + 20000, logIt, &c, &tc));
  EXPECT_NE(0u, ta);
  EXPECT_NE(ta, tb);

  Pmx_Sleep(4999);
  EXPECT_TRUE(log.snapshot().empty());
  Pmx_Sleep(1);  // b is due: it has run when the sleep returns
  EXPECT_EQ(std::vector<int>({2}), log.snapshot());
  ASSERT_EQ(DS_OK, TreeClockCancel(tc));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, TreeClockCancel(tc));
  EXPECT_EQ(DS_ERR_NO_SUCH_ENTRY, TreeClockCancel(tb));  // has run
  Pmx_Sleep(60000);  // a is due, c was taken back
  EXPECT_EQ(std::vector<int>({2, 1}), log.snapshot());

  // Several due at one move run earliest first; one due already waits for
  // the next move, which may be a move of nothing.
  now = TreeClockNowMs();
  Entry d{&log, 4}, e{&log, 5}, f{&log, 6};
  ASSERT_EQ(DS_OK, TreeClockSchedule(now + 300, logIt, &d, nullptr));
  ASSERT_EQ(DS_OK, TreeClockSchedule(now + 100, logIt, &e, nullptr));
  ASSERT_EQ(DS_OK, TreeClockAdvance(1000));
  EXPECT_EQ(std::vector<int>({2, 1, 5, 4}), log.snapshot());
  ASSERT_EQ(DS_OK, TreeClockSchedule(now, logIt, &f, nullptr));
  EXPECT_EQ(4u, log.snapshot().size());
  ASSERT_EQ(DS_OK, TreeClockAdvance(0));
  EXPECT_EQ(std::vector<int>({2, 1, 5, 4, 6}), log.snapshot());
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TreeClockSchedule(now, nullptr, nullptr, nullptr));
}

// A periodic job: each run schedules the next and sleeps inside, as a sync
// round might; the sleep inside must not run the next round re-entrantly.
struct Periodic {
  Log* log;
  int runs = 0;
  int64_t due = 0;
};

void periodic(void* user) {
  auto* p = static_cast<Periodic*>(user);
  int run = ++p->runs;
  Pmx_Sleep(10);
  p->log->add(run);
  if (run < 3) {
    p->due += 1000;
    TreeClockSchedule(p->due, periodic, p, nullptr);
  }
}

TEST_F(ClockTest, ACallbackMayScheduleAndSleep) {
  ASSERT_EQ(DS_OK, TreeParamSet("q7r.clock.virtual", "1"));
  Log log;
  Periodic p{&log};
  p.due = TreeClockNowMs() + 1000;
  ASSERT_EQ(DS_OK, TreeClockSchedule(p.due, periodic, &p, nullptr));
  ASSERT_EQ(DS_OK, TreeClockAdvance(2500));  // rounds 1 and 2 are due, one after the other
  EXPECT_EQ(std::vector<int>({1, 2}), log.snapshot());
  ASSERT_EQ(DS_OK, TreeClockAdvance(1000));
  EXPECT_EQ(std::vector<int>({1, 2, 3}), log.snapshot());
}

TEST_F(ClockTest, UnderTheRealClockATimerThreadRunsDueTimers) {
  Log log;
  Entry a{&log, 1};
  ASSERT_EQ(DS_OK, TreeClockSchedule(TreeClockNowMs(), logIt, &a, nullptr));
  std::unique_lock<std::mutex> guard(log.lock);
  ASSERT_TRUE(log.ran.wait_for(guard, std::chrono::seconds(30), [&] { return !log.order.empty(); }));
  EXPECT_EQ(std::vector<int>({1}), log.order);
}

TEST_F(ClockTest, TimersWaitingWhileVirtualRunWhenTheRealClockComesBack) {
  ASSERT_EQ(DS_OK, TreeParamSet("q7r.clock.virtual", "1"));
  Log log;
  Entry a{&log, 1};
  // Due by now in real time, but the virtual clock never reaches it...
  ASSERT_EQ(DS_OK, TreeClockSchedule(TreeClockNowMs() + 1, logIt, &a, nullptr));
  EXPECT_TRUE(log.snapshot().empty());
  // ...until the real clock is back.
  TreeParamReset();
  std::unique_lock<std::mutex> guard(log.lock);
  ASSERT_TRUE(log.ran.wait_for(guard, std::chrono::seconds(30), [&] { return !log.order.empty(); }));
}

}  // namespace
