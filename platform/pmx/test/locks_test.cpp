/*
 * Checks mutexes, reader/writer locks, conditions and thread-local keys with real threads.
 * Ownership belongs to a thread, so the tests ask from a second thread whether a lock is busy and
 * from the owner whether re-entry is allowed. Return codes carry most of the checks: busy for a
 * lock that another thread holds, failure for a misuse or a destroyed lock. Where threads run at
 * the same time, the tests join them before reading their plain results or destroying the lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pmx/pmx.h"

namespace {

// Runs f on another thread and returns its code.
template <typename F>
int onOtherThread(F f) {
  // A plain int is enough: join returns only after the thread has finished, so its write is
  // visible here.
  int rc = 0;
  std::thread([&] { rc = f(); }).join();
  return rc;
}

TEST(PmxMutex, RecursiveReentryAndPlainRefusal) {
  Pmx_Mutex_t* recursive = nullptr;
  Pmx_Mutex_t* plain = nullptr;
  ASSERT_EQ(Pmx_LMutexCreate(&recursive, 1000), PMX_OK);
  ASSERT_EQ(Pmx_MutexCreate(&plain), PMX_OK);

  ASSERT_EQ(Pmx_MutexAcquire(recursive), PMX_OK);
  EXPECT_EQ(Pmx_MutexAcquire(recursive), PMX_OK);
  EXPECT_EQ(Pmx_MutexTryAcquire(recursive), PMX_OK);
  // The owner's third hold also came from a try, so re-entry works in both ways while another
  // thread is told busy.
  EXPECT_EQ(onOtherThread([&] { return Pmx_MutexTryAcquire(recursive); }), PMX_ERR_BUSY);
  EXPECT_EQ(onOtherThread([&] { return Pmx_MutexRelease(recursive); }), PMX_ERR_LOCK_FAILED);
  // Three holds need three releases; the fourth release below is refused because nothing is held
  // any more.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Pmx_MutexRelease(recursive), PMX_OK);
  EXPECT_EQ(Pmx_MutexRelease(recursive), PMX_ERR_LOCK_FAILED);
  EXPECT_EQ(onOtherThread([&] {
              // The thread that takes the mutex must release it, so both steps run in the same
              // lambda.
              int rc = Pmx_MutexTryAcquire(recursive);
              if (rc == PMX_OK) rc = Pmx_MutexRelease(recursive);
              return rc;
            }),
            PMX_OK);

  // A plain mutex refuses its owner instead of deadlocking.
  ASSERT_EQ(Pmx_MutexAcquire(plain), PMX_OK);
  EXPECT_EQ(Pmx_MutexAcquire(plain), PMX_ERR_LOCK_FAILED);
  // The two calls differ for the owner of a plain mutex: acquire reports failure, since waiting
  // could never end, while a try reports busy.
  EXPECT_EQ(Pmx_MutexTryAcquire(plain), PMX_ERR_BUSY);
  EXPECT_EQ(Pmx_MutexRelease(plain), PMX_OK);

  EXPECT_EQ(Pmx_MutexDestroy(&recursive), PMX_OK);
  EXPECT_EQ(Pmx_MutexDestroy(&plain), PMX_OK);
  EXPECT_EQ(plain, nullptr);
}

// The kinds of mutex: plain, recursive without spinning, and recursive with
// the spin count the infrastructure's shared locks use (waiters poll before
// they sleep).
struct MutexKind {
  const char* name;
  bool recursive;
  // Used for the recursive kinds only; the plain create call takes no spin count.
  unsigned spins;
};
constexpr MutexKind kMutexKinds[] = {
    {"plain", false, 0}, {"recursive", true, 0}, {"spinning", true, 1000}};

// Gives null on failure, so callers test the handle before using it. The caller destroys the
// mutex.
Pmx_Mutex_t* MakeMutex(const MutexKind& kind) {
  Pmx_Mutex_t* mutex = nullptr;
  int rc = kind.recursive ? Pmx_LMutexCreate(&mutex, kind.spins) : Pmx_MutexCreate(&mutex);
  return rc == PMX_OK ? mutex : nullptr;
}

TEST(PmxMutex, ExcludesOtherThreads) {
  for (const MutexKind& kind : kMutexKinds) {
    SCOPED_TRACE(kind.name);
    Pmx_Mutex_t* mutex = MakeMutex(kind);
    ASSERT_NE(mutex, nullptr);
    int counter = 0;  // unsynchronised but for the mutex: ASan/TSan would see a race
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    // Four workers with 2000 rounds each must bring the counter to exactly 8000.
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          // Failures are only noted in the flag, and the worker goes on so that every thread
          // reaches its join.
          if (Pmx_MutexAcquire(mutex) != PMX_OK) failed = true;
          // A recursive owner takes it again while the others wait or spin.
          if (kind.recursive && Pmx_MutexAcquire(mutex) != PMX_OK) failed = true;
          // Read and write are separate steps: if two threads both saw 5, both would store 6 and
          // the total would fall short.
          int seen = counter;
          counter = seen + 1;
          if (kind.recursive && Pmx_MutexRelease(mutex) != PMX_OK) failed = true;
          if (Pmx_MutexRelease(mutex) != PMX_OK) failed = true;
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(counter, 8000);
    Pmx_MutexDestroy(&mutex);
  }
}

TEST(PmxMutex, DestroyedMutexFailsItsWaitersAndLaterCallers) {
  for (const MutexKind& kind : kMutexKinds) {
    SCOPED_TRACE(kind.name);
    Pmx_Mutex_t* mutex = MakeMutex(kind);
    ASSERT_NE(mutex, nullptr);
    // Destroying sets mutex to null, so the waiter and the later calls use this copy of the
    // handle.
    Pmx_Mutex_t* kept = mutex;
    ASSERT_EQ(Pmx_MutexAcquire(mutex), PMX_OK);
    std::atomic<int> waiterResult{1};
    std::thread waiter([&] { waiterResult = Pmx_MutexAcquire(kept); });
    // Gives the waiter time to block. Should it start later still, it meets a mutex already gone
    // and gets the same code, so the result does not hang on the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The mutex is destroyed while this thread holds it, so the waiter can be woken by the
    // destruction alone and not by a release.
    ASSERT_EQ(Pmx_MutexDestroy(&mutex), PMX_OK);
    waiter.join();
    EXPECT_EQ(waiterResult, PMX_ERR_LOCK_FAILED);
    // The failure code callers retry on: the acquire of a gone mutex.
    EXPECT_EQ(Pmx_MutexAcquire(kept), PMX_ERR_LOCK_FAILED);
    EXPECT_EQ(Pmx_MutexTryAcquire(kept), PMX_ERR_LOCK_FAILED);
    EXPECT_EQ(Pmx_MutexDestroy(&kept), PMX_ERR_BAD_HANDLE);
  }
}

TEST(PmxRWLock, ReadersShareWritersExclude) {
  Pmx_RWLock_t* lock = nullptr;
  ASSERT_EQ(Pmx_RWLockCreate(&lock), PMX_OK);
  ASSERT_EQ(Pmx_RWLockAcquire(lock, PMX_RWLOCK_SHARED), PMX_OK);
  EXPECT_EQ(onOtherThread([&] {
              // The second reader gives back its own share, or the exclusive acquire further down
              // would find the lock still read.
              int rc = Pmx_RWLockTryAcquire(lock, PMX_RWLOCK_SHARED);
              if (rc == PMX_OK) rc = Pmx_RWLockRelease(lock);
              return rc;
            }),
            PMX_OK);
  EXPECT_EQ(onOtherThread([&] { return Pmx_RWLockTryAcquire(lock, PMX_RWLOCK_EXCLUSIVE); }),
            PMX_ERR_BUSY);
  // Upgrading in place would wait for itself.
  EXPECT_EQ(Pmx_RWLockAcquire(lock, PMX_RWLOCK_EXCLUSIVE), PMX_ERR_LOCK_FAILED);
  ASSERT_EQ(Pmx_RWLockRelease(lock), PMX_OK);
  EXPECT_EQ(Pmx_RWLockRelease(lock), PMX_ERR_LOCK_FAILED);  // holds nothing now

  ASSERT_EQ(Pmx_RWLockTryAcquire(lock, PMX_RWLOCK_EXCLUSIVE), PMX_OK);
  EXPECT_EQ(onOtherThread([&] { return Pmx_RWLockTryAcquire(lock, PMX_RWLOCK_SHARED); }),
            PMX_ERR_BUSY);
  // Holds are tied to the thread: another one cannot release the writer's lock.
  EXPECT_EQ(onOtherThread([&] { return Pmx_RWLockRelease(lock); }), PMX_ERR_LOCK_FAILED);
  // A writer cannot also read; the code is failure and not busy, as waiting would not help.
  EXPECT_EQ(Pmx_RWLockTryAcquire(lock, PMX_RWLOCK_SHARED), PMX_ERR_LOCK_FAILED);
  ASSERT_EQ(Pmx_RWLockRelease(lock), PMX_OK);
  EXPECT_EQ(Pmx_RWLockAcquire(lock, 3), PMX_ERR_BAD_PARAM);
  ASSERT_EQ(Pmx_RWLockDestroy(&lock), PMX_OK);
}

TEST(PmxRWLock, WaitingWriterHoldsBackNewReadersButNotRereads) {
  Pmx_RWLock_t* lock = nullptr;
  ASSERT_EQ(Pmx_RWLockCreate(&lock), PMX_OK);
  // This read hold keeps the writer waiting until the two releases near the end.
  ASSERT_EQ(Pmx_RWLockAcquire(lock, PMX_RWLOCK_SHARED), PMX_OK);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    if (Pmx_RWLockAcquire(lock, PMX_RWLOCK_EXCLUSIVE) == PMX_OK) {
      written = true;
      Pmx_RWLockRelease(lock);
    }
  });
  // Once the writer waits, a new reader is turned away.
  int newReader = PMX_OK;
  // Nothing tells when the writer has begun to wait, so new readers try up to 500 times, 10 ms
  // apart, about five seconds at most. Each try runs on a new thread, because this one already
  // reads and would be let in regardless.
  for (int i = 0; i < 500 && newReader == PMX_OK; ++i) {
    newReader = onOtherThread([&] {
      int rc = Pmx_RWLockTryAcquire(lock, PMX_RWLOCK_SHARED);
      // A reader that got in leaves at once, so that the probe does not block the writer itself.
      if (rc == PMX_OK) Pmx_RWLockRelease(lock);
      return rc;
    });
    if (newReader == PMX_OK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(newReader, PMX_ERR_BUSY);
  // This thread still reads, so the writer cannot have been let in yet.
  EXPECT_FALSE(written);
  EXPECT_EQ(Pmx_RWLockAcquire(lock, PMX_RWLOCK_SHARED), PMX_OK);  // re-read: no deadlock
  EXPECT_EQ(Pmx_RWLockRelease(lock), PMX_OK);
  // The re-read raised the count to 2; only this second release takes it to 0 and lets the writer
  // in.
  EXPECT_EQ(Pmx_RWLockRelease(lock), PMX_OK);
  writer.join();
  EXPECT_TRUE(written);
  Pmx_RWLockDestroy(&lock);
}

TEST(PmxCond, WaitReleasesEveryLevelOfARecursiveMutexAndTakesThemBack) {
  Pmx_Mutex_t* mutex = nullptr;
  Pmx_Cond_t* cond = nullptr;
  ASSERT_EQ(Pmx_LMutexCreate(&mutex, 0), PMX_OK);
  ASSERT_EQ(Pmx_CondCreate(&cond), PMX_OK);
  ASSERT_EQ(Pmx_MutexAcquire(mutex), PMX_OK);
  ASSERT_EQ(Pmx_MutexAcquire(mutex), PMX_OK);
  // The other thread can only signal once the waiter has let go of the mutex.
  std::atomic<int> otherResult{1};
  // Blocks in its acquire until the wait has given up both levels. It signals while holding the
  // mutex, which the waiter releases only as part of waiting, so the signal cannot come too early.
  std::thread other([&] {
    otherResult = Pmx_MutexAcquire(mutex);
    Pmx_CondSignal(cond);
    Pmx_MutexRelease(mutex);
  });
  // Were one level kept, the other thread could not signal and this would end as a time-out after
  // ten seconds.
  EXPECT_EQ(Pmx_CondWait(cond, mutex, 10000), PMX_OK);
  other.join();
  EXPECT_EQ(otherResult, PMX_OK);
  // Both levels are back with the waiter, also after a time-out.
  EXPECT_EQ(Pmx_CondWait(cond, mutex, 20), PMX_ERR_TIMEOUT);
  // Busy shows that the mutex is held again; the two releases that succeed and the third that
  // fails show that it is held exactly twice.
  EXPECT_EQ(onOtherThread([&] { return Pmx_MutexTryAcquire(mutex); }), PMX_ERR_BUSY);
  EXPECT_EQ(Pmx_MutexRelease(mutex), PMX_OK);
  EXPECT_EQ(Pmx_MutexRelease(mutex), PMX_OK);
  EXPECT_EQ(Pmx_MutexRelease(mutex), PMX_ERR_LOCK_FAILED);
  // Waiting without holding the mutex is refused.
  EXPECT_EQ(Pmx_CondWait(cond, mutex, 10), PMX_ERR_LOCK_FAILED);
  Pmx_CondDestroy(&cond);
  Pmx_MutexDestroy(&mutex);
}

TEST(PmxCond, SignalWakesACountingWaiter) {
  // The worker-count pattern: the last worker signals, the waiter re-tests.
  Pmx_Mutex_t* mutex = nullptr;
  Pmx_Cond_t* cond = nullptr;
  ASSERT_EQ(Pmx_LMutexCreate(&mutex, 0), PMX_OK);
  ASSERT_EQ(Pmx_CondCreate(&cond), PMX_OK);
  // A plain int, read and changed only with the mutex held until the workers are joined.
  int running = 3;
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      Pmx_MutexAcquire(mutex);
      --running;
      // Each worker signals, so the waiter may wake with running at 2 or 1; that is why it waits
      // in a loop.
      Pmx_CondSignal(cond);
      Pmx_MutexRelease(mutex);
    });
  }
  ASSERT_EQ(Pmx_MutexAcquire(mutex), PMX_OK);
  int rc = PMX_OK;
  // If the workers finish before this thread gets the mutex, running is already 0 and no wait
  // takes place. A time-out leads to another test of the count, while any other error ends the
  // loop.
  while (running != 0 && (rc == PMX_OK || rc == PMX_ERR_TIMEOUT))
    rc = Pmx_CondWait(cond, mutex, 5000);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(rc, PMX_OK);
  Pmx_MutexRelease(mutex);
  for (auto& w : workers) w.join();
  // With nobody waiting, a broadcast still succeeds.
  EXPECT_EQ(Pmx_CondBroadcast(cond), PMX_OK);
  Pmx_CondDestroy(&cond);
  Pmx_MutexDestroy(&mutex);
}

TEST(PmxTLS, EachThreadSeesItsOwnValue) {
  Pmx_TLSKey_t* key = nullptr;
  ASSERT_EQ(Pmx_TLSCreate(&key), PMX_OK);
  int mine = 1, theirs = 2;
  ASSERT_EQ(Pmx_TLSSetValue(key, &mine), PMX_OK);
  void* seen = nullptr;
  std::thread([&] {
    // Starts non-null, so the null seen afterwards must come from the call: a thread that has set
    // nothing reads null, not another thread's value.
    void* before = &theirs;
    Pmx_TLSGetValue(key, &before);
    EXPECT_EQ(before, nullptr);
    Pmx_TLSSetValue(key, &theirs);
  }).join();
  ASSERT_EQ(Pmx_TLSGetValue(key, &seen), PMX_OK);
  // The other thread has stored its own pointer and ended, yet this thread's value is unchanged.
  EXPECT_EQ(seen, &mine);
  // Destroying sets key to null; the copy shows that the old handle is refused both for setting
  // and for reading.
  Pmx_TLSKey_t* stale = key;
  ASSERT_EQ(Pmx_TLSDestroy(&key), PMX_OK);
  EXPECT_EQ(Pmx_TLSSetValue(stale, &mine), PMX_ERR_BAD_HANDLE);
  EXPECT_EQ(Pmx_TLSGetValue(stale, &seen), PMX_ERR_BAD_HANDLE);
}

}  // namespace
