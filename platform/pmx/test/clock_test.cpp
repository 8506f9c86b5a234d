// The virtual clock: sleeps move it at once, the hook sees each move, and
// switching it off gives the real clock back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "pmx/pmx.h"

namespace {

// Joins both parts into one count: 2 s and 5 ns give 2000000005. A failed read is reported but
// does not stop the test.
int64_t nowNanos() {
  int64_t s = 0;
  uint32_t n = 0;
  EXPECT_EQ(Pmx_HiResTime(&s, &n), PMX_OK);
  return s * 1000000000 + n;
}

struct Seen {
  std::atomic<int> advances{0};
  std::atomic<int> switches{0};
  std::atomic<int64_t> timeAtLastAdvance{0};
};

// Reads the clock from inside the hook, so the stored time shows whether the move came before or
// after the call.
void record(int advanced, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  if (advanced) {
    seen->timeAtLastAdvance = nowNanos();
    ++seen->advances;
  } else {
    ++seen->switches;
  }
}

class PmxVirtualClock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Pmx_ClockSetHook(record, &seen_), PMX_OK); }
  // The clock goes back to real time first, while the hook and seen_ are still valid; then the
  // hook is dropped before seen_ is destroyed.
  void TearDown() override {
    Pmx_ClockSetVirtual(0);
    Pmx_ClockSetHook(nullptr, nullptr);
  }
  Seen seen_;
};

TEST_F(PmxVirtualClock, ASleepMovesTheClockByItsLengthAtOnce) {
  ASSERT_EQ(Pmx_ClockSetVirtual(1), PMX_OK);
  EXPECT_EQ(Pmx_ClockIsVirtual(), 1);
  EXPECT_EQ(seen_.switches.load(), 1);
  int64_t before = nowNanos();
  EXPECT_EQ(nowNanos(), before);  // it stands still between moves

  auto start = std::chrono::steady_clock::now();
  Pmx_Sleep(3600 * 1000);  // an hour
  // The bound is loose for slow machines, yet far below the hour that a real sleep would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(nowNanos(), before + int64_t(3600) * 1000000000);
  EXPECT_EQ(seen_.advances.load(), 1);
  // The hook ran after the clock moved.
  EXPECT_EQ(seen_.timeAtLastAdvance.load(), before + int64_t(3600) * 1000000000);

  ASSERT_EQ(Pmx_ClockAdvance(250), PMX_OK);
  // 250 is in milliseconds, which makes 250000000 ns on top of the hour.
  EXPECT_EQ(nowNanos(), before + int64_t(3600) * 1000000000 + 250000000);
  ASSERT_EQ(Pmx_ClockAdvance(0), PMX_OK);
  // One call for the sleep, one for the 250 ms and one for the advance by zero, which also reaches
  // the hook.
  EXPECT_EQ(seen_.advances.load(), 3);

  // Switching on again keeps the virtual time.
  ASSERT_EQ(Pmx_ClockSetVirtual(1), PMX_OK);
  // The clock was virtual already, so the hook hears of no switch and the count stays at 1.
  EXPECT_EQ(seen_.switches.load(), 1);
  EXPECT_EQ(nowNanos(), before + int64_t(3600) * 1000000000 + 250000000);
}

TEST_F(PmxVirtualClock, ConditionWaitsKeepRealTime) {
  ASSERT_EQ(Pmx_ClockSetVirtual(1), PMX_OK);
  Pmx_Mutex_t* mutex = nullptr;
  Pmx_Cond_t* cond = nullptr;
  ASSERT_EQ(Pmx_MutexCreate(&mutex), PMX_OK);
  ASSERT_EQ(Pmx_CondCreate(&cond), PMX_OK);
  int64_t before = nowNanos();
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Pmx_MutexAcquire(mutex), PMX_OK);
  EXPECT_EQ(Pmx_CondWait(cond, mutex, 20), PMX_ERR_TIMEOUT);
  ASSERT_EQ(Pmx_MutexRelease(mutex), PMX_OK);
  // The time-out is measured on the system's steady clock, while the virtual clock stays where it
  // was and the hook sees no advance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(nowNanos(), before);
  EXPECT_EQ(seen_.advances.load(), 0);
  Pmx_CondDestroy(&cond);
  Pmx_MutexDestroy(&mutex);
}

TEST_F(PmxVirtualClock, TheRealClockIgnoresAdvancesAndComesBack) {
  EXPECT_EQ(Pmx_ClockIsVirtual(), 0);
  EXPECT_EQ(Pmx_ClockAdvance(1000), PMX_ERR_BAD_PARAM);
  EXPECT_EQ(seen_.advances.load(), 0);

  ASSERT_EQ(Pmx_ClockSetVirtual(1), PMX_OK);
  // Two days make any virtual time left over after the switch far larger than the one second
  // allowed below.
  Pmx_Sleep(48 * 3600 * 1000);
  ASSERT_EQ(Pmx_ClockSetVirtual(0), PMX_OK);
  // One switch on and one switch off.
  EXPECT_EQ(seen_.switches.load(), 2);
  int64_t seconds = 0;
  ASSERT_EQ(Pmx_HiResTime(&seconds, nullptr), PMX_OK);
  EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 1);
}

}  // namespace
