// Fixture of the tests against the real agent: a small tree in a fresh data
// directory, served by the local agent and reached only through the layer.
//
//   top
//   └── O=org          partition 4 (read-write replica, state 0)
//       ├── CN=a       Description "one" (not present), "two"; See Also -> b
//       ├── CN=b       not present
//       └── CN=c
//   the pseudo-server entry's root reference names O=org.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "agentaccess/attach.h"
#include "agentaccess/discipline.h"

namespace agenttest {

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Closes the database and the agent and opens both again.
  void Restart();
  // Closes the agent and its database (for set operations and planting damage).
  void CloseAgent();
  void OpenAgent();

  std::string root_, data_;
  uint32_t top_ = 0, org_ = 0, a_ = 0, b_ = 0, c_ = 0;
  uint32_t description_ = 0, seeAlso_ = 0;
};

std::u16string Text(const unsigned short* s);

}  // namespace agenttest
