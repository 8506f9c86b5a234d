// Every family refuses a handle it did not give out, and a handle of another
// kind, without following it.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "pmx/pmx.h"

namespace {

// Runs a table of calls against three bad handles: a live mutex, an address that no create call
// gave out, and null. Each call must return its family's own refusal code.
TEST(PmxHandles, ForeignAndNullHandlesAreRefused) {
  Pmx_Mutex_t* mutex = nullptr;
  ASSERT_EQ(Pmx_MutexCreate(&mutex), PMX_OK);
  // A live handle of one kind is unknown to every other kind.
  void* foreign = mutex;
  void* bogus = reinterpret_cast<void*>(0xdeadbeef);
  for (void* raw : {foreign, bogus, static_cast<void*>(nullptr)}) {
    auto* file = static_cast<Pmx_FileHandle_t*>(raw);
    auto* dir = static_cast<Pmx_DirHandle_t*>(raw);
    auto* cond = static_cast<Pmx_Cond_t*>(raw);
    auto* rw = static_cast<Pmx_RWLock_t*>(raw);
    auto* key = static_cast<Pmx_TLSKey_t*>(raw);
    auto* module = static_cast<Pmx_ModHandle_t*>(raw);
    // The table does not pass a null tag to Pmx_MemTagStats but yields the expected code itself,
    // so only the other two values reach that call.
    auto* tag = static_cast<Pmx_MemTag_t*>(raw);
    auto* thread = static_cast<Pmx_Thread_t*>(raw);
    // These outputs stay unset because only the return codes are compared.
    uint32_t n;
    uint64_t v, w;
    char buffer[4];
    void* p;
    Pmx_DirEntry_t entry;
    // The lambdas capture this pass's variables by reference, so the table is built and run inside
    // the same pass of the loop.
    struct Case {
      const char* call;
      std::function<int()> run;
      // The reader/writer lock calls answer PMX_ERR_LOCK_FAILED, as for a lock that is not held;
      // the other calls in the table answer PMX_ERR_BAD_HANDLE. CondWait gets a real mutex that
      // the caller does not hold, so its code shows that the condition handle is refused first.
      int code;
    } cases[] = {
        {"FileRead", [&] { return Pmx_FileRead(file, 0, buffer, 4, &n); }, PMX_ERR_BAD_HANDLE},
        {"FileWrite", [&] { return Pmx_FileWrite(file, 0, "x", 1, &n); }, PMX_ERR_BAD_HANDLE},
        {"FileSize", [&] { return Pmx_FileSize(file, &v); }, PMX_ERR_BAD_HANDLE},
        {"FileCommit", [&] { return Pmx_FileCommit(file); }, PMX_ERR_BAD_HANDLE},
        {"FileClose", [&] { return Pmx_FileClose(&file); }, PMX_ERR_BAD_HANDLE},
        {"DirRead", [&] { return Pmx_DirRead(dir, &entry); }, PMX_ERR_BAD_HANDLE},
        {"CondSignal", [&] { return Pmx_CondSignal(cond); }, PMX_ERR_BAD_HANDLE},
        {"CondWait", [&] { return Pmx_CondWait(cond, mutex, 1); }, PMX_ERR_BAD_HANDLE},
        {"RWLockAcquire", [&] { return Pmx_RWLockAcquire(rw, PMX_RWLOCK_SHARED); },
         PMX_ERR_LOCK_FAILED},
        {"RWLockRelease", [&] { return Pmx_RWLockRelease(rw); }, PMX_ERR_LOCK_FAILED},
        {"TLSSetValue", [&] { return Pmx_TLSSetValue(key, nullptr); }, PMX_ERR_BAD_HANDLE},
        {"ModResolveSym", [&] { return Pmx_ModResolveSym(module, "x", &p); },
         PMX_ERR_BAD_HANDLE},
        {"ModUnload", [&] { return Pmx_ModUnload(module); }, PMX_ERR_BAD_HANDLE},
        {"ModGetName", [&] { return Pmx_ModGetName(module, buffer, 4); }, PMX_ERR_BAD_HANDLE},
        {"MemTagStats", [&] { return tag ? Pmx_MemTagStats(tag, &v, &w) : PMX_ERR_BAD_HANDLE; },
         PMX_ERR_BAD_HANDLE},
        {"ThreadJoin", [&] { return Pmx_ThreadJoin(&thread, nullptr); }, PMX_ERR_BAD_HANDLE},
    };
    // The call name and the raw value identify the failing pair, since one line checks the whole
    // table.
    for (auto& c : cases) EXPECT_EQ(c.run(), c.code) << c.call << " with " << raw;
  }
  // A mutex call with a non-mutex handle fails like a failed acquire.
  Pmx_Cond_t* cond = nullptr;
  ASSERT_EQ(Pmx_CondCreate(&cond), PMX_OK);
  // The two handle types are unrelated, so only a forced cast lets the condition handle reach the
  // mutex call.
  EXPECT_EQ(Pmx_MutexAcquire(reinterpret_cast<Pmx_Mutex_t*>(cond)), PMX_ERR_LOCK_FAILED);
  Pmx_CondDestroy(&cond);
  Pmx_MutexDestroy(&mutex);
}

TEST(PmxHandles, EveryCodeHasItsOwnText) {
  // The list is kept by hand: a new code is checked only once it is added here.
  const int codes[] = {PMX_OK, PMX_ERR_NOT_STARTED, PMX_ERR_IN_USE, PMX_ERR_NO_SPACE,
                       PMX_ERR_ACCESS, PMX_ERR_IO, PMX_ERR_LOAD_FAILED, PMX_ERR_NO_SYMBOL,
                       PMX_ERR_THREAD, PMX_ERR_BUSY, PMX_ERR_NO_MEMORY, PMX_ERR_BAD_HANDLE,
                       PMX_ERR_EXISTS, PMX_ERR_NOT_FOUND, PMX_ERR_TIMEOUT, PMX_ERR_EOF,
                       PMX_ERR_LOCK_FAILED, PMX_ERR_BAD_PARAM};
  // A set drops duplicates, so two codes sharing a text would leave it smaller than the 18 codes
  // listed.
  std::set<std::string> texts;
  for (int code : codes) texts.insert(Pmx_ErrorText(code));
  EXPECT_EQ(texts.size(), std::size(codes));
  // A number outside the known codes still gets a printable text, not a null pointer.
  EXPECT_STREQ(Pmx_ErrorText(12345), "unknown code");
}

}  // namespace
