/*
 * Runs real threads through Pmx_ThreadCreate and ends them by join, which hands back the
 * function's return value, or by destroy, which detaches them. Both clear the caller's handle.
 * Thread functions report through their argument or an atomic counter.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "pmx/pmx.h"

namespace {

int stackSizeOfThisThread(void* out) {
  pthread_attr_t attr;
  size_t size = 0;
  // If the attributes can't be read, size stays 0 and the caller's lower bound fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  *static_cast<size_t*>(out) = size;
  return 42;
}

TEST(PmxThreads, RunsWithTheAskedStackAndJoinGivesTheResult) {
  size_t size = 0;
  Pmx_Thread_t* thread = nullptr;
  ASSERT_EQ(Pmx_ThreadCreate(stackSizeOfThisThread, &size, 0x80000, &thread), PMX_OK);
  int result = 0;
  ASSERT_EQ(Pmx_ThreadJoin(&thread, &result), PMX_OK);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(result, 42);
  EXPECT_GE(size, 0x80000u);
  // Allows under 64 KiB of rounding above the 512 KiB asked for, so a default stack of several
  // megabytes would fail.
  EXPECT_LT(size, 0x80000u + 0x10000u);
}

std::atomic<int> detachedRuns{0};
int countRun(void*) {
  Pmx_Sleep(20);
  ++detachedRuns;
  return 0;
}

TEST(PmxThreads, DetachedThreadRunsOnAndItsHandleIsGone) {
  Pmx_Thread_t* thread = nullptr;
  ASSERT_EQ(Pmx_ThreadCreate(countRun, nullptr, 0x80000, &thread), PMX_OK);
  Pmx_Thread_t* stale = thread;
  ASSERT_EQ(Pmx_ThreadDestroy(&thread), PMX_OK);
  EXPECT_EQ(thread, nullptr);
  EXPECT_EQ(Pmx_ThreadJoin(&stale, nullptr), PMX_ERR_BAD_HANDLE);
  EXPECT_EQ(Pmx_ThreadDestroy(&stale), PMX_ERR_BAD_HANDLE);
  // No handle is left to join, so this polls for up to 500 x 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && detachedRuns == 0; ++i) Pmx_Sleep(10);
  EXPECT_EQ(detachedRuns, 1);
  // A thread that has already ended can be detached too.
  ASSERT_EQ(Pmx_ThreadCreate([](void*) { return 0; }, nullptr, 0, &thread), PMX_OK);
  Pmx_Sleep(20);
  EXPECT_EQ(Pmx_ThreadDestroy(&thread), PMX_OK);
  EXPECT_EQ(Pmx_ThreadCreate(nullptr, nullptr, 0, &thread), PMX_ERR_BAD_PARAM);
}

TEST(PmxTime, SleepAndClock) {
  int64_t seconds = 0;
  // 2147483648 is above the limit checked below, so a call that leaves nanos unwritten fails.
  uint32_t nanos = 1u << 31;
  ASSERT_EQ(Pmx_HiResTime(&seconds, &nanos), PMX_OK);
  EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 1);
  EXPECT_LT(nanos, 1000000000u);
  auto start = std::chrono::steady_clock::now();
  Pmx_Sleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(Pmx_HiResTime(nullptr, nullptr), PMX_OK);
}

}  // namespace
