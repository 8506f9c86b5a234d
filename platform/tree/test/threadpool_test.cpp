#include "tree/codes.h"
#include "tree/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct Counter {
  std::atomic<int> ran{0};
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
};

void slowCount(void* arg) {
  auto* c = static_cast<Counter*>(arg);
  int now = ++c->running;
  int seen = c->peak.load();
  while (now > seen && !c->peak.compare_exchange_weak(seen, now)) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --c->running;
  ++c->ran;
}

TEST(ThreadPoolTest, RunsEveryItemWithinTheBoundAndDrainsAtStop) {
  ASSERT_EQ(0, TPStart(2));
  EXPECT_EQ(DS_ERR_ALREADY_EXISTS, TPStart(3));
  Counter c;
  TPWorkItem item{};
  item.routine = slowCount;
  item.argument = &c;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, TPScheduleWork(&item));  // the item is copied
  ASSERT_EQ(0, TPStop());
  EXPECT_EQ(20, c.ran.load());
  EXPECT_LE(c.peak.load(), 2);
  EXPECT_GE(c.peak.load(), 1);
}

TEST(ThreadPoolTest, RefusesBadItemsAndWorkFromOutsideWhileStopping) {
  TPWorkItem empty{};
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TPScheduleWork(nullptr));
  EXPECT_EQ(DS_ERR_BAD_ARGUMENT, TPScheduleWork(&empty));

  // An item that blocks keeps the pool stopping while the test schedules.
  static std::mutex m;
  static std::condition_variable cv;
  static bool release = false, started = false;
  TPWorkItem blocker{};
  blocker.routine = [](void*) {
    std::unique_lock<std::mutex> g(m);
    started = true;
    cv.notify_all();
    cv.wait(g, [] { return release; });
  };
  ASSERT_EQ(0, TPScheduleWork(&blocker));  // starts the pool on first use
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [] { return started; });
  }
  std::thread stopper([] { TPStop(); });
  Counter c;
  TPWorkItem late{};
  late.routine = slowCount;
  late.argument = &c;
  // Accepted until the stop begins, refused from then on.
  int accepted = 0;
  int rc;
  while ((rc = TPScheduleWork(&late)) == 0) {
    ++accepted;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(DS_ERR_BUSY, rc);
  EXPECT_EQ(DS_ERR_BUSY, TPScheduleWork(&late));
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(accepted, c.ran.load());  // what was accepted ran before the stop returned
  EXPECT_EQ(0, TPScheduleWork(&late));  // a stopped pool starts again on use
  EXPECT_EQ(0, TPStop());
  EXPECT_EQ(accepted + 1, c.ran.load());
}

TEST(ThreadPoolTest, WorkScheduledByRunningWorkIsDrainedToo) {
  static Counter c;
  static TPWorkItem child{};
  child.routine = slowCount;
  child.argument = &c;
  TPWorkItem parent{};
  parent.routine = [](void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let TPStop begin
    EXPECT_EQ(0, TPScheduleWork(&child));
    EXPECT_EQ(DS_ERR_BUSY, TPStop());  // not from a worker
  };
  ASSERT_EQ(0, TPScheduleWork(&parent));
  ASSERT_EQ(0, TPStop());
  EXPECT_EQ(1, c.ran.load());
}

}  // namespace
