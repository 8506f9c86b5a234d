// Start and stop of the checker with allocations failing: a failed start
// answers null and leaves nothing subscribed; no exception leaves the module.
#include <gtest/gtest.h>

#include "failing_alloc.h"
#include "tulvaneguard/tulvaneguard.h"

namespace {

TEST(GuardStart, AFailedAllocationIsAFailedStart) {
  void* bridge = nullptr;
  uint64_t failures = tvtest::ForEachAllocationFailure([&] { bridge = secureInit(); },
                                                       [] { secureDestroy(); });
  EXPECT_GT(failures, 0u);
  EXPECT_NE(bridge, nullptr) << "the run without a failure starts";

  tvtest::ForEachAllocationFailure([] { secureDestroy(); },
                                   [] { ASSERT_NE(secureInit(), nullptr); });
  secureDestroy();
}

}  // namespace
