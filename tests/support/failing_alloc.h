// Planted allocation failures for tests of entry points that must not let an
// exception out. A program that links this library has the global operator
// new and delete replaced (the aligned forms excepted): after
// FailAllocation(n) the calling thread's n-th allocation from then on (0 is
// the next) fails once, with std::bad_alloc, or null for the nothrow forms.
// Other threads allocate as usual.
//
// Thread-safety: the plan belongs to the thread that made it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>

namespace tvtest {

void FailAllocation(uint64_t n);
// Ends the plan; true when the planted failure happened.
bool StopFailingAllocations();

// Runs `entry` once with each of its allocations failing in turn, until a run
// in which no planted failure happened; `after` runs after each run, with no
// failure planted, to undo what the entry did. An exception out of `entry` is
// a test failure. Answers how many runs had a failure.
template <class Entry, class After>
uint64_t ForEachAllocationFailure(Entry entry, After after) {
  for (uint64_t n = 0;; ++n) {
    FailAllocation(n);
    bool escaped = false;
    try {
      entry();
    } catch (...) {
      escaped = true;
    }
    bool failed = StopFailingAllocations();
    EXPECT_FALSE(escaped) << "an exception left the entry point with allocation " << n
                          << " failing";
    after();
    if (!failed) return n;
  }
}

}  // namespace tvtest
