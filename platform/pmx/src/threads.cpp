// Threads with a chosen stack size and thread-local keys.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include "handles.h"
#include "pmx/pmx.h"

namespace pmx {
namespace {

// Whoever of the thread and the detaching caller comes second frees this.
enum : int { kRunning, kFinished, kDetached };
struct Start {
  Pmx_ThreadEntry_t entry;
  void* arg;
  int result = 0;
  std::atomic<int> state{kRunning};
};

struct Thread {
  pthread_t id;
  Start* start;  // owned by the thread until it is joined or detached
};

HandleTable<Thread>& threads() {
  // Never destroyed: detached threads and late unloads may still call in
  // while the process exits.
  static auto* table = new HandleTable<Thread>();
  return *table;
}

struct Key {
  pthread_key_t key;
};

HandleTable<Key>& keys() {
  // Never destroyed: detached threads and late unloads may still call in
  // while the process exits.
  static auto* table = new HandleTable<Key>();
  return *table;
}

void* run(void* raw) {
  auto* start = static_cast<Start*>(raw);
  start->result = start->entry(start->arg);
  if (start->state.exchange(kFinished) == kDetached) delete start;
  return nullptr;
}

}  // namespace
}  // namespace pmx

namespace {
using pmx::guarded;
using pmx::kDetached;
using pmx::Key;
using pmx::keys;
using pmx::kFinished;
using pmx::run;
using pmx::Start;
using pmx::Thread;
using pmx::threads;
using pmx::toHandle;
}  // namespace

extern "C" {

int Pmx_ThreadCreate(Pmx_ThreadEntry_t entry, void* arg, size_t stackSize,
                     Pmx_Thread_t** out) {
  return guarded([&]() -> int {
    if (entry == nullptr || out == nullptr) return PMX_ERR_BAD_PARAM;
    *out = nullptr;
    auto thread = std::make_shared<Thread>();
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return PMX_ERR_THREAD;
    if (stackSize != 0) {
      size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
      size = (size + page - 1) / page * page;
      if (pthread_attr_setstacksize(&attr, size) != 0) {
        pthread_attr_destroy(&attr);
        return PMX_ERR_BAD_PARAM;
      }
    }
    auto* start = new (std::nothrow) Start{entry, arg};
    if (start == nullptr) {
      pthread_attr_destroy(&attr);
      return PMX_ERR_NO_MEMORY;
    }
    thread->start = start;
    // The handle exists before the thread, so a started thread always has one.
    Pmx_Thread_t* handle;
    try {
      handle = toHandle<Pmx_Thread_t>(threads().add(thread));
    } catch (...) {
      delete start;
      pthread_attr_destroy(&attr);
      return PMX_ERR_NO_MEMORY;
    }
    int rc = pthread_create(&thread->id, &attr, run, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      threads().take(handle);
      delete start;
      return rc == ENOMEM ? PMX_ERR_NO_MEMORY : PMX_ERR_THREAD;
    }
    *out = handle;
    return PMX_OK;
  });
}

int Pmx_ThreadDestroy(Pmx_Thread_t** handle) {
  if (handle == nullptr) return PMX_ERR_BAD_PARAM;
  auto thread = threads().take(*handle);
  if (thread == nullptr) return PMX_ERR_BAD_HANDLE;
  *handle = nullptr;
  pthread_detach(thread->id);
  if (thread->start->state.exchange(kDetached) == kFinished) delete thread->start;
  return PMX_OK;
}

int Pmx_ThreadJoin(Pmx_Thread_t** handle, int* result) {
  if (handle == nullptr) return PMX_ERR_BAD_PARAM;
  auto thread = threads().take(*handle);
  if (thread == nullptr) return PMX_ERR_BAD_HANDLE;
  *handle = nullptr;
  if (pthread_equal(thread->id, pthread_self())) {
    // Joining oneself would never return; the thread runs on detached.
    pthread_detach(thread->id);
    if (thread->start->state.exchange(kDetached) == kFinished) delete thread->start;
    return PMX_ERR_THREAD;
  }
  if (pthread_join(thread->id, nullptr) != 0) return PMX_ERR_THREAD;
  if (result != nullptr) *result = thread->start->result;
  delete thread->start;
  return PMX_OK;
}

int Pmx_TLSCreate(Pmx_TLSKey_t** out) {
  return guarded([&]() -> int {
    if (out == nullptr) return PMX_ERR_BAD_PARAM;
    auto key = std::make_shared<Key>();
    if (pthread_key_create(&key->key, nullptr) != 0) return PMX_ERR_NO_MEMORY;
    *out = toHandle<Pmx_TLSKey_t>(keys().add(key));
    return PMX_OK;
  });
}

int Pmx_TLSSetValue(Pmx_TLSKey_t* handle, void* value) {
  auto key = keys().find(handle);
  if (key == nullptr) return PMX_ERR_BAD_HANDLE;
  return pthread_setspecific(key->key, value) == 0 ? PMX_OK : PMX_ERR_NO_MEMORY;
}

int Pmx_TLSGetValue(Pmx_TLSKey_t* handle, void** value) {
  if (value == nullptr) return PMX_ERR_BAD_PARAM;
  auto key = keys().find(handle);
  if (key == nullptr) return PMX_ERR_BAD_HANDLE;
  *value = pthread_getspecific(key->key);
  return PMX_OK;
}

int Pmx_TLSDestroy(Pmx_TLSKey_t** handle) {
  if (handle == nullptr) return PMX_ERR_BAD_PARAM;
  auto key = keys().take(*handle);
  if (key == nullptr) return PMX_ERR_BAD_HANDLE;
  *handle = nullptr;
  pthread_key_delete(key->key);
  return PMX_OK;
}

}  // extern "C"
