// Whole local repairs as a client asks for them, and what their replies
// said: for the tests that run the repair over a store and read its outcome.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "localrepair.h"

namespace mendtest {

using Options = std::vector<std::pair<std::string, std::string>>;

// One run's outcome, read from its replies.
struct Outcome {
  std::vector<std::string> lines;
  int64_t status = INT64_MIN;
  long errors = -1;  // "total errors found", -1 when the run did not say

  bool Has(const std::string& line) const;
  size_t Count(const std::string& prefix) const;
};

// The text of a message with its one placeholder filled.
std::string M(int number, const std::string& arg = "");
// Every line of the run, for a failure's message.
std::string Dump(const Outcome& o);

// Local repairs without questions or the disk precheck. Every step is the
// tool's own but the every-replica repair, which is the later replica
// repair's; it answers 0 so that the defaults run whole.
class LocalRepairTest : public ToolTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  Outcome Run(const Options& options);

  mendkit::LocalRepairHooks hooks_{};
};

}  // namespace mendtest
