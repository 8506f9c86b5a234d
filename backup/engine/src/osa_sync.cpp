// The operating-system layer's memory, lock, semaphore, thread, time and
// random helpers, and its module flag.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "osa.h"

namespace {

// A plain flag, not a count: two OSA_Initialize calls followed by one OSA_Deinitialize leave it at
// 0. Atomic, so OSA_IsInitialized can read it from another thread without a lock.
std::atomic<int> g_initialized{0};

constexpr size_t kContextSize = 64;

}  // namespace

extern "C" {

void* OSA_memchr(const void* data, int value, size_t length) {
  return const_cast<void*>(std::memchr(data, value, length));
}
int OSA_memcmp(const void* a, const void* b, size_t length) { return std::memcmp(a, b, length); }
void* OSA_memmove(void* to, const void* from, size_t length) {
  return std::memmove(to, from, length);
}
void* OSA_memset(void* to, int value, size_t length) { return std::memset(to, value, length); }
void* OSA_memcpy(void* to, const void* from, size_t length) {
  return std::memcpy(to, from, length);
}

// Flushed at once because stdout may be buffered, and a text without a newline could otherwise
// stay unseen. No newline is added here.
void OSA_WriteAlertMessage(const char* text) {
  if (!text) return;
  std::fputs(text, stdout);
  std::fflush(stdout);
}

int OSA_Initialize(void) {
  g_initialized = 1;
  return 0;
}
int OSA_Deinitialize(void) {
  g_initialized = 0;
  return 0;
}
int OSA_GetModuleHandle(void) { return 0; }
int OSA_DisableShutDownEvents(void) { return 0; }
int OSA_IsInitialized(void) { return g_initialized.load(); }

// The block comes back zeroed and belongs to the caller until OSA_DestroyContext frees it. When
// memory runs out, the caller's pointer is set to null as well as -1 being returned.
int OSA_CreateContext(void** context) {
  if (!context) return -1;
  *context = std::calloc(1, kContextSize);
  return *context ? 0 : -1;
}
int OSA_DestroyContext(void* context) {
  std::free(context);
  return 0;
}

void OSA_Delay(uint32_t) {}
// Only the value 2 gives up the processor; every other value returns at once.
void OSA_YieldExecution(int32_t how) {
  if (how == 2) sched_yield();
}

// The mutex wrappers return -1 for a null pointer and otherwise the pthread code unchanged. Those
// codes are positive (EBUSY from a trylock on a held mutex), so callers must test for non-zero,
// not for negative.
int OSA_mutex_init(OSA_mutex_t* mutex) { return mutex ? pthread_mutex_init(mutex, nullptr) : -1; }
int OSA_mutex_lock(OSA_mutex_t* mutex) { return mutex ? pthread_mutex_lock(mutex) : -1; }
int OSA_mutex_trylock(OSA_mutex_t* mutex) { return mutex ? pthread_mutex_trylock(mutex) : -1; }
int OSA_mutex_unlock(OSA_mutex_t* mutex) { return mutex ? pthread_mutex_unlock(mutex) : -1; }
int OSA_mutex_destroy(OSA_mutex_t* mutex) { return mutex ? pthread_mutex_destroy(mutex) : -1; }

// The main lock is a semaphore starting at 1, not a mutex, because the last reader to leave may be
// a different thread from the first one that took it, and a mutex must be unlocked by its owner.
// The count mutex guards only the two fields and is held briefly.
int OSA_rw_init(OSA_rwlock_t* lock) {
  if (!lock) return -1;
  if (sem_init(&lock->main, 0, 1) != 0) return -1;
  if (pthread_mutex_init(&lock->count, nullptr) != 0) {
    sem_destroy(&lock->main);
    return -1;
  }
  lock->readers = 0;
  lock->writer = 0;
  return 0;
}

// A signal handler can cut sem_wait short with EINTR; without the retry the caller would go on
// without holding the lock.
static void TakeMain(OSA_rwlock_t* lock) {
  while (sem_wait(&lock->main) != 0 && errno == EINTR) {
  }
}

int OSA_rw_rdlock(OSA_rwlock_t* lock) {
  if (!lock) return -1;
  pthread_mutex_lock(&lock->count);
  // Readers already inside own the main lock together, so a further one only adds itself to the
  // count.
  if (lock->readers > 0) {
    ++lock->readers;
    pthread_mutex_unlock(&lock->count);
    return 0;
  }
  pthread_mutex_unlock(&lock->count);
  // The first reader waits for the main lock without holding the count, so
  // a writer can give the lock back meanwhile.
  TakeMain(lock);
  pthread_mutex_lock(&lock->count);
  ++lock->readers;
  pthread_mutex_unlock(&lock->count);
  return 0;
}

int OSA_rw_wrlock(OSA_rwlock_t* lock) {
  if (!lock) return -1;
  // Main is taken before the count, never while holding it: the holder needs the count mutex in
  // OSA_rw_unlock to give main back, so the reverse order would deadlock.
  TakeMain(lock);
  pthread_mutex_lock(&lock->count);
  lock->writer = 1;
  pthread_mutex_unlock(&lock->count);
  return 0;
}

// Serves both kinds of holder; the writer flag tells which one is leaving. With three readers, the
// first two calls only lower the count to 1, and the third reaches 0 and posts main.
int OSA_rw_unlock(OSA_rwlock_t* lock) {
  if (!lock) return -1;
  pthread_mutex_lock(&lock->count);
  int rc = 0;
  if (lock->writer) {
    lock->writer = 0;
    sem_post(&lock->main);
  } else if (lock->readers > 0) {
    if (--lock->readers == 0) sem_post(&lock->main);
  } else {
    rc = -1;  // not held
  }
  pthread_mutex_unlock(&lock->count);
  return rc;
}

// Turns a held write lock into a read lock with no gap in which another writer could get in.
// Returns -1 when no writer holds the lock.
int OSA_rw_wr2rdlock(OSA_rwlock_t* lock) {
  if (!lock) return -1;
  pthread_mutex_lock(&lock->count);
  int rc = -1;
  if (lock->writer) {
    // The main lock stays taken; it now belongs to the readers.
    lock->writer = 0;
    // Counts the caller as the one reader, so its later OSA_rw_unlock takes the count from 1 to 0
    // and releases main.
    lock->readers = 1;
    rc = 0;
  }
  pthread_mutex_unlock(&lock->count);
  return rc;
}

int OSA_rw_destroy(OSA_rwlock_t* lock) {
  if (!lock) return -1;
  pthread_mutex_destroy(&lock->count);
  sem_destroy(&lock->main);
  return 0;
}

int OSA_AllocSemaphore(OSA_Semaphore** semaphore, uint32_t count) {
  if (!semaphore) return -1;
  auto* s = static_cast<OSA_Semaphore*>(std::calloc(1, sizeof(OSA_Semaphore)));
  if (!s) return -1;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // Time-outs count on the monotonic clock, so a clock change does not stretch them.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  bool ok = pthread_mutex_init(&s->lock, nullptr) == 0 &&
            pthread_cond_init(&s->cond, &attributes) == 0;
  pthread_condattr_destroy(&attributes);
  if (!ok) {
    std::free(s);
    return -1;
  }
  s->count = count;
  *semaphore = s;
  return 0;
}

// No thread may still be waiting on the semaphore, as its memory is freed here.
int OSA_FreeSemaphore(OSA_Semaphore* semaphore) {
  if (!semaphore) return -1;
  pthread_cond_destroy(&semaphore->cond);
  pthread_mutex_destroy(&semaphore->lock);
  std::free(semaphore);
  return 0;
}

int OSA_PostSemaphore(OSA_Semaphore* semaphore) {
  if (!semaphore) return -1;
  pthread_mutex_lock(&semaphore->lock);
  ++semaphore->count;
  // One post admits one waiter, so waking a single thread is enough; the woken thread checks the
  // count again under the lock.
  pthread_cond_signal(&semaphore->cond);
  pthread_mutex_unlock(&semaphore->lock);
  return 0;
}

// A negative time waits without limit, and zero takes a count only if one is there already.
// Returns 0 with one count taken, or -1 on time-out with the count untouched.
int OSA_WaitOnSemaphore(OSA_Semaphore* semaphore, int32_t milliseconds) {
  if (!semaphore) return -1;
  timespec until{};
  if (milliseconds >= 0) {
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += milliseconds / 1000;
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // pthread_cond_timedwait needs nanoseconds below one second, so the excess is carried. From
    // 10.8 s, a wait of 2500 ms gives 12 s and 1300000000 ns, which becomes 13 s and 300000000 ns.
    if (until.tv_nsec >= 1000000000L) {
      ++until.tv_sec;
      until.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&semaphore->lock);
  int rc = 0;
  // The loop absorbs spurious wake-ups, and the fixed end time keeps them from lengthening the
  // wait. A post that arrives just as the time runs out still counts as success, because the count
  // is checked again after ETIMEDOUT.
  while (semaphore->count == 0) {
    if (milliseconds < 0) {
      pthread_cond_wait(&semaphore->cond, &semaphore->lock);
    } else if (pthread_cond_timedwait(&semaphore->cond, &semaphore->lock, &until) == ETIMEDOUT &&
               semaphore->count == 0) {
      rc = -1;
      break;
    }
  }
  if (rc == 0) --semaphore->count;
  pthread_mutex_unlock(&semaphore->lock);
  return rc;
}

int OSA_WaitForeverOnSemaphore(OSA_Semaphore* semaphore) {
  return OSA_WaitOnSemaphore(semaphore, -1);
}

// The count is a snapshot: other threads may change it as soon as the lock is released.
int OSA_QuerySemaphore(OSA_Semaphore* semaphore, uint32_t* count) {
  if (!semaphore || !count) return -1;
  pthread_mutex_lock(&semaphore->lock);
  *count = semaphore->count;
  pthread_mutex_unlock(&semaphore->lock);
  return 0;
}

// Here 1 means free and 0 means taken. The exchange stores 0 and returns the old value, so a
// non-zero result means the caller got the flag; OSA_clear_set puts the 1 back. A flag that starts
// at 0 reads as taken.
int32_t OSA_test_and_set(volatile int32_t* flag) {
  return __atomic_exchange_n(flag, 0, __ATOMIC_ACQ_REL);
}
void OSA_clear_set(volatile int32_t* flag) { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }

// Default attributes make the thread joinable, so its resources stay until it is joined or
// detached.
int OSA_pthread_create(pthread_t* thread, void* (*run)(void*), void* argument) {
  return pthread_create(thread, nullptr, run, argument);
}
int OSA_pthread_join(pthread_t thread, void** result) { return pthread_join(thread, result); }
void OSA_pthread_exit(void* result) { pthread_exit(result); }
int OSA_pthread_kill(pthread_t thread, int signal) { return pthread_kill(thread, signal); }
pthread_t OSA_pthread_self(void) { return pthread_self(); }
int OSA_pthread_equal(pthread_t a, pthread_t b) { return pthread_equal(a, b); }

uint32_t OSA_GetTODULong(void) { return static_cast<uint32_t>(std::time(nullptr)); }

int OSA_GetRandom(void* buffer, uint32_t size) {
  if (!buffer) return -1;
  auto* out = static_cast<unsigned char*>(buffer);
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  uint32_t done = 0;
  // Reads may come back short, hence the loop. If the device did not open, the loop is skipped and
  // the shortfall check below reports the failure.
  while (fd >= 0 && done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (fd >= 0) close(fd);
  if (done < size) {
    // Never hand out bytes that are not random.
    std::memset(out, 0, size);
    return -1;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                 (static_cast<uint64_t>(getpid()) << 40);
  // Folds the clock and process ID into at most the first eight bytes, lowest byte of the mix
  // first. XOR with a value independent of the random bytes leaves them as random as before.
  for (uint32_t i = 0; i < size && i < sizeof mix; ++i)
    out[i] ^= static_cast<unsigned char>(mix >> (8 * i));
  return 0;
}

// Counts 16-bit units up to the zero, so a character stored as a surrogate pair counts as two.
uint32_t OSA_UnicodeLength(const uint16_t* text) {
  if (!text) return 0;
  uint32_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}
// Size in bytes with the terminator: two units give 2 * (2 + 1) = 6. An empty text gives 2, while
// null gives 0.
uint32_t OSA_UnicodeSize(const uint16_t* text) {
  return text ? 2 * (OSA_UnicodeLength(text) + 1) : 0;
}

}  // extern "C"
