// The ports held for the listeners before they start: a held port is no one
// else's, and one let go can be taken again at once.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "portal.h"

namespace {

using arbolithd::PortReservation;

TEST(PortReservationTest, FreePortsHeldTogetherDiffer) {
  for (int round = 0; round < 20; ++round) {
    PortReservation http, https;
    std::string error;
    ASSERT_TRUE(http.reserve(0, &error)) << error;
    ASSERT_TRUE(https.reserve(0, &error)) << error;
    EXPECT_NE(http.port(), https.port());
  }
}

TEST(PortReservationTest, AHeldPortIsRefusedUntilLetGo) {
  PortReservation held, other;
  std::string error;
  ASSERT_TRUE(held.reserve(0, &error)) << error;
  EXPECT_FALSE(other.reserve(held.port(), &error));
  EXPECT_NE(error.find("cannot be had"), std::string::npos) << error;

  held.release();
  ASSERT_TRUE(other.reserve(held.port(), &error)) << error;
  EXPECT_EQ(other.port(), held.port());
}

}  // namespace
