// Base construction functions, shares and the emptiness test.
#include "core/object.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kel/debug.h"

namespace kel {
namespace {

// Live objects are counted per thread, so that threads making and ending
// objects never write one shared counter. A thread's count changes only on
// that thread (it goes below zero when the thread ends objects that others
// made); the sum over every thread, the threads that ended and the orphans
// is the exact number of live objects.
struct LiveCounts {
  std::mutex mu;
  std::vector<const std::atomic<long>*> threads;  // the counts of running threads
  long ended = 0;                                 // what ended threads left
  std::atomic<long> orphans{0};  // counted on a thread whose own count is gone
};

LiveCounts& Counts() {
  static LiveCounts* c = new LiveCounts;  // never destroyed: objects outlive static teardown
  return *c;
}

// Set once the thread's count has been handed in; counting then goes to the
// orphans (objects ended while the thread's other thread-local objects go).
thread_local bool t_count_gone = false;

struct ThreadCount;
// The thread's listed count once it has one. Plain and zero-initialised, so
// that reaching it on every object made or ended needs no initialisation
// guard; the count itself lives in CountLiveFirst.
thread_local ThreadCount* t_count = nullptr;

struct ThreadCount {
  std::atomic<long> live{0};
  bool listed = false;
  // Never throws: it may first run in an object's destructor. A thread whose
  // count cannot be listed (no memory) counts among the orphans.
  ThreadCount() noexcept {
    LiveCounts& c = Counts();
    std::lock_guard<std::mutex> lock(c.mu);
    try {
      c.threads.push_back(&live);
      listed = true;
    } catch (...) {
    }
  }
  ~ThreadCount() {
    LiveCounts& c = Counts();
    std::lock_guard<std::mutex> lock(c.mu);
    if (listed) {
      c.ended += live.load(std::memory_order_relaxed);
      c.threads.erase(std::find(c.threads.begin(), c.threads.end(), &live));
    }
    t_count = nullptr;
    t_count_gone = true;
  }
};

void AddToOwnCount(ThreadCount& mine, long delta) {
  // Only this thread writes it: no read-modify-write needed.
  mine.live.store(mine.live.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// The first count of a thread, and every count after its own has gone.
void CountLiveFirst(long delta) {
  if (!t_count_gone) {
    thread_local ThreadCount mine;
    if (!t_count_gone && mine.listed) {
      t_count = &mine;
      AddToOwnCount(mine, delta);
      return;
    }
  }
  Counts().orphans.fetch_add(delta, std::memory_order_relaxed);
}

void CountLive(long delta) {
  if (ThreadCount* mine = t_count) {
    AddToOwnCount(*mine, delta);
    return;
  }
  CountLiveFirst(delta);
}

}  // namespace

Obj::Obj(int class_id) : KelObject(static_cast<KelDummy*>(nullptr), static_cast<KelDummy*>(nullptr)) {
  core_.class_id = class_id;
  core_.own = this;
  KelBridgeAccess::word1(this) = &core_;
  KelBridgeAccess::impl(this) = this;
  CountLive(1);
}

Obj::~Obj() {
  CountLive(-1);
  core_.magic = 0;
  KelBridgeAccess::word1(this) = nullptr;
  KelBridgeAccess::impl(this) = nullptr;
}

long LiveObjects() {
  LiveCounts& c = Counts();
  std::lock_guard<std::mutex> lock(c.mu);
  long sum = c.ended + c.orphans.load(std::memory_order_relaxed);
  for (const std::atomic<long>* live : c.threads) sum += live->load(std::memory_order_relaxed);
  return sum;
}

void Obj::Keep() {
  if (core_.kept) return;
  core_.kept = true;
  CountLive(-1);  // not a leak: it is meant to outlive every share
}

void AddRef(KelObject* impl) {
  Core* c = CoreOf(impl);
  if (c != nullptr && !c->kept) c->refs.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Deleting an object can end the last shares of others (a tree's children).
// Those deletions are queued and run one after another, so a deep tree never
// deletes itself recursively on the stack.
struct Reaper {
  int depth = 0;
  std::vector<Obj*> pending;
};

void Reap(Obj* o) {
  thread_local Reaper r;
  if (r.depth > 0) {
    try {
      r.pending.push_back(o);
    } catch (...) {
      delete o;  // no memory to queue it: deleted on the stack, as a last resort
    }
    return;
  }
  ++r.depth;
  delete o;
  while (!r.pending.empty()) {
    Obj* next = r.pending.back();
    r.pending.pop_back();
    delete next;
  }
  --r.depth;
}

}  // namespace

void Release(KelObject* impl) {
  Core* c = CoreOf(impl);
  if (c == nullptr || c->kept) return;
  // The caller's share being the only one, no other thread can take a new
  // share: the object goes without the read-modify-write (most objects end
  // this way, each with one share).
  if (c->own != nullptr && c->refs.load(std::memory_order_acquire) == 1) {
    c->refs.store(0, std::memory_order_relaxed);
    Reap(c->own);
    return;
  }
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && c->own != nullptr) {
    Reap(c->own);
  }
}

void Rebind(KelObject& w, KelObject* impl) {
  if (CoreOf(&w) != nullptr) return;  // an implementation object never changes
  KelObject*& slot = KelBridgeAccess::impl(&w);
  if (slot == impl) return;
  AddRef(impl);
  KelObject* old = slot;
  slot = impl;
  Release(old);
}

}  // namespace kel

namespace {
using kel::Core;
using kel::CoreOf;
}  // namespace

void KelBridgeBaseCtor(KelObject* self) {
  KelBridgeAccess::word1(self) = nullptr;
  KelBridgeAccess::impl(self) = nullptr;
  KelBridgeAccess::word3(self) = nullptr;
}

void KelBridgeBaseCtor(KelObject* self, KelBridgeToObject* object) {
  KelBridgeBaseCtor(self);
  auto* impl = reinterpret_cast<KelObject*>(object);
  // Only a live implementation object can be referred to; anything else
  // leaves the wrapper empty.
  if (CoreOf(impl) != nullptr) kel::Rebind(*self, impl);
}

void KelBridgeBaseCtor2(KelObject* self, KelDummy*, KelDummy* b) {
  KelBridgeBaseCtor(self);
  int class_id = static_cast<int>(reinterpret_cast<std::intptr_t>(b));
  if (class_id == 0) return;  // a wrapper that a converting constructor fills next
  // A module's implementation object (its real dispatcher): it carries its own
  // Core and refers to itself, so operations called on it reach the library.
  auto* core = new Core;
  core->class_id = class_id;
  KelBridgeAccess::word1(self) = core;
  KelBridgeAccess::impl(self) = self;
}

void KelBridgeCopyCtor(KelObject* self, KelObject const& other) {
  kel::Rebind(*self, kel::ImplOf(other));
}

void KelBridgeBaseCopyCtor(KelObject* self, KelObject const& other) {
  KelBridgeBaseCtor(self);
  kel::Rebind(*self, kel::ImplOf(other));
}

void KelBridgeOperatorAssign(KelObject* self, KelObject const& other) {
  kel::Rebind(*self, kel::ImplOf(other));
}

void KelBridgeBaseDtor(KelObject* self) {
  Core* core = CoreOf(self);
  if (core != nullptr) {
    if (core->own == nullptr) {  // a module's object: its Core ends with it
      core->magic = 0;
      KelBridgeAccess::word1(self) = nullptr;
      KelBridgeAccess::impl(self) = nullptr;
      delete core;
    }
    return;
  }
  KelObject* impl = KelBridgeAccess::impl(self);
  KelBridgeAccess::impl(self) = nullptr;
  kel::Release(impl);
}

KelObject* KelBridgeGetReal(KelObject const* self) {
  return self == nullptr ? nullptr : kel::ImplOf(*self);
}

void KelBridgeDestroy(KelObject* self) {
  Core* core = CoreOf(self);
  if (core != nullptr && core->own != nullptr && !core->kept && core->refs.load() == 0) {
    delete core->own;
  }
}

int KelBridgeAddRef(KelObject const* self) {
  Core* core = CoreOf(KelBridgeGetReal(self));
  if (core == nullptr) return 0;
  if (core->kept) return 1;
  return core->refs.fetch_add(1, std::memory_order_relaxed) + 1;
}

int KelBridgeRelease(KelObject const* self) {
  KelObject* impl = KelBridgeGetReal(self);
  Core* core = CoreOf(impl);
  if (core == nullptr) return 0;
  if (core->kept) return 1;
  int left = core->refs.load(std::memory_order_relaxed) - 1;
  kel::Release(impl);
  return left < 0 ? 0 : left;
}

unsigned long operator==(KelObject const& wrapper, KelBridgeToObject* object) {
  return kel::ImplOf(wrapper) == reinterpret_cast<KelObject*>(object) ? 1 : 0;
}

unsigned long operator==(KelBridgeToObject* object, KelObject const& wrapper) {
  return wrapper == object;
}

long KelDebugLiveObjects() { return kel::LiveObjects(); }
