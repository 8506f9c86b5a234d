/*
 * Replaces the global operator new and delete with versions on malloc and free, and lets a thread
 * plant one failure among its own allocations. The forms of new share Allocate, which first asks
 * the thread-local countdown whether this call has to fail, so a plan needs no lock.
 */
#include "failing_alloc.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations still to pass before the planted one; -1 when none is planted.
thread_local int64_t g_countdown = -1;
thread_local bool g_failed = false;

bool FailNow() {
  if (g_countdown < 0) return false;
  // The failing call decrements too and leaves -1, so a plan fires once: after FailAllocation(2)
  // two allocations pass, the third fails and later ones pass again.
  if (g_countdown-- > 0) return false;
  g_failed = true;
  return true;
}

void* Allocate(std::size_t size) {
  if (FailNow()) return nullptr;
  // malloc(0) may return null, which the throwing forms would report as bad_alloc.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace tvtest {

void FailAllocation(uint64_t n) {
  g_failed = false;
  g_countdown = static_cast<int64_t>(n);
}

bool StopFailingAllocations() {
  g_countdown = -1;
  return g_failed;
}

}  // namespace tvtest

// Every form below pairs with the others through malloc and free.
void* operator new(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
