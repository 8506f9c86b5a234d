// A listener's room from its setting and the process's descriptor limit.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "connection_room.h"

namespace webspine {
namespace {

TEST(ConnectionRoom, DefaultTakesTheListenersShareOfTheDescriptorsWithinBounds) {
  const struct {
    unsigned wanted, threads;
    rlim_t limit;
    unsigned most_open, newcomers;
  } cases[] = {
      // Unset: the listener's share (3/4 of the limit, halved) less its newcomers...
      {0, 8, 4096, 1408, 128},
      {0, 16, 8192, 2816, 256},
      // ...at most kMostDefaultRoom, however many descriptors there are...
      {0, 16, 20000, 4096, 256},
      {0, 8, 1048576, 4096, 128},
      {0, 16, RLIM_INFINITY, 4096, 256},
      {0, 8, 1500, 434, 128},
      // ...at least 256 when the descriptors hold it (fewer newcomers first)...
      {0, 8, 1024, 256, 128},
      {0, 16, 1024, 256, 96},
      // ...and fewer when they do not.
      {0, 8, 256, 72, 24},
      // Set: as set, within the descriptors.
      {100, 8, 20000, 100, 128},
      {10000, 16, 20000, 7244, 256},
      {10000, 16, RLIM_INFINITY, 10000, 256},
      {4, 8, 20000, 4, 128},
      {300, 8, 256, 72, 24},
      {4, 8, 16, 4, 1},
  };
  for (const auto& c : cases) {
    const ConnectionRoom room = SizeConnectionRoom(c.wanted, c.threads, c.limit);
    EXPECT_EQ(room.most_open, c.most_open) << c.wanted << " " << c.threads << " " << c.limit;
    EXPECT_EQ(room.newcomers, c.newcomers) << c.wanted << " " << c.threads << " " << c.limit;
  }
}

}  // namespace
}  // namespace webspine
