// The module's entry points with allocations failing: a failed allocation is
// a failed start (null), never an exception out of the module, and the stop
// after it leaves the module ready for the next start.
#include <gtest/gtest.h>

#include "failing_alloc.h"
#include "kel/kel.h"
#include "tulvanemgr/tulvanemgr.h"

namespace {

TEST(Start, AFailedAllocationIsAFailedStart) {
  void* bridge = nullptr;
  uint64_t failures = tvtest::ForEachAllocationFailure(
      [&] { bridge = TulvaneMgrInit(); }, [] { TulvaneMgrDestroy(); });
  EXPECT_GT(failures, 0u);
  EXPECT_NE(bridge, nullptr) << "the run without a failure starts";

  // Stopping with allocations failing lets nothing out either.
  tvtest::ForEachAllocationFailure([] { TulvaneMgrDestroy(); },
                                   [] { ASSERT_NE(TulvaneMgrInit(), nullptr); });
  TulvaneMgrDestroy();
}

}  // namespace
