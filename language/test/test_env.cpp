// The object library is started once for the whole test program.
#include <gtest/gtest.h>

#include "kel/kel.h"

namespace {
class KelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Kel::init(0, 0, nullptr); }
  void TearDown() override { Kel::destroy(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KelEnvironment);
}  // namespace
