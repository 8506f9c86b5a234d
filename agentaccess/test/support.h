// Shared fixture of the layer's tests over the recording fake: the layer
// started once per program, the fake reset and the layer detached before each
// test, and the tool's output functions recorded.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"
#include "fake_agent.h"

namespace support {

extern std::vector<int> messages;       // xmit message numbers
extern std::vector<std::string> debugs;  // Debug texts

class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Attaches through the schema tool's attach (logs in to the fake).
  void Attach();
};

}  // namespace support
