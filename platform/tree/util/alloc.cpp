// The directory allocator and the library's start counts.
#include "tree/dsutil.h"
#include "tree/codes.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<size_t> liveBlocks{0};
std::atomic<int> utilUsers{0};
std::atomic<int> systemUsers{0};

// Lowers the count by one but never below zero. A failed exchange reloads the count into now, so
// at the end now is the value before the decrement, or 0 when there was nothing to leave.
int leave(std::atomic<int>& users) {
  int now = users.load();
  while (now > 0 && !users.compare_exchange_weak(now, now - 1)) {
  }
  return now > 0 ? DS_OK : DS_ERR_INVALID;
}
}  // namespace

extern "C" int DSUtilInit(const void*) {
  ++utilUsers;
  return DS_OK;
}
extern "C" int DSUtilExit(void) { return leave(utilUsers); }
extern "C" int SYInit(const void*) {
  ++systemUsers;
  return DS_OK;
}
extern "C" int SYExit(void) { return leave(systemUsers); }

extern "C" void* DMAlloc(size_t size) {
  // A zero size still yields a block, so null means failure only.
  void* block = std::malloc(size ? size : 1);
  if (block) ++liveBlocks;
  return block;
}

extern "C" void DMFree(void* block) {
  if (!block) return;
  --liveBlocks;
  std::free(block);
}

extern "C" size_t DMLiveBlocks(void) { return liveBlocks.load(); }
