// The fixture of a suite whose tests share one server. The suite's own
// SetUpTestSuite starts suite_ as it needs it; the tear-down stops it and
// expects a clean exit. Each test runs only while the server serves, with
// server_ set, and the clients it made are dropped after it. `Suite` is the
// derived fixture, so that each suite has its own server.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server.h"
#include "tool_client.h"

namespace e2e {

// Stops a suite's server; when it had started, expects exit status 0 and no
// sanitizer report.
inline void ExpectCleanStop(SuiteServer& suite) {
  const bool started = suite.started();
  std::string report;
  const int status = suite.Stop(&report);
  if (started) {
    EXPECT_EQ(status, 0) << suite.err();
    EXPECT_EQ(report, "") << suite.err();
  }
}

// A server that ended, started again on its data, on ports picked anew.
inline void StartAgain(Server& server) {
  server.httpPort = server.httpsPort = 0;
  std::string why;
  ASSERT_TRUE(server.Start(&why)) << why;
}

template <typename Suite>
class SuiteFixture : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { ExpectCleanStop(suite_); }

  void SetUp() override {
    ASSERT_TRUE(suite_.started()) << suite_.why();
    server_ = &suite_.server();
  }
  void TearDown() override { clients_.clear(); }

  // A new administrator client with its own connection, kept until the
  // test ends.
  ToolClient& Admin() {
    clients_.push_back(std::make_unique<ToolClient>(*server_, kAdminName, server_->password));
    return *clients_.back();
  }

  static inline SuiteServer suite_;
  static inline Server* server_ = nullptr;
  std::vector<std::unique_ptr<ToolClient>> clients_;
};

}  // namespace e2e
