#include "failing_alloc.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations still to pass before the planted one; -1 when none is planted.
thread_local int64_t g_countdown = -1;
thread_local bool g_failed = false;

bool FailNow() {
  if (g_countdown < 0) return false;
  if (g_countdown-- > 0) return false;
  g_failed = true;
  return true;
}

void* Allocate(std::size_t size) {
  if (FailNow()) return nullptr;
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

// The object library's stand-in makes some objects and then names them or
// fills them in, the code-page library opens a converter and libpmx a
// directory before they allocate; when that runs out of memory the object,
// converter or directory stream is lost; the stand-in directory store can
// keep a statement (and with it its connection) when an allocation fails
// inside it. Those losses are the platform's,
// not the code under test's (which reaches directories through libpmx
// only), and are left out of the leak report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:bridgeKelRDOMElement_set\n"
         "leak:bridgeKelRDOMElement_getElementsByTagName\n"
         "leak:bridgeKelRDOMNode_getChildNodes\n"
         "leak:kel::Element::Clone\n"
         "leak:kel::StreamObj::Clone\n"
         "leak:kel::MakeObject\n"
         "leak:platform/kel/src/xmlio/convert.cpp\n"
         "leak:platform/kelintl/src/convert.cpp\n"
         "leak:opendir\n"
         "leak:libsqlite3.so\n";
}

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
