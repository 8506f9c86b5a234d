// The checker's test set-up: the checker started on the real object library,
// the manager double, the test language manager, the agent state and the
// connection table of libtreecore, and tool subscribers that record what
// reaches them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_langmgr.h"
#include "guard.h"
#include "kel/debug.h"
#include "manager_double.h"
#include "tree/agent.h"
#include "tree/conntbl.h"
#include "tulvaneguard/tulvaneguard.h"

namespace guardtest {

// Connections of the tests, bound in the connection table by the fixture.
inline constexpr int kUserConn = 5;      // a directory user
inline constexpr int kOtherConn = 6;     // another user, granted nothing
inline constexpr int kAdminConn = 7;     // the offline server administrator
inline constexpr int kUnboundConn = 8;   // nobody logged in
inline constexpr const char* kRoleTask = "Sync Repair";

// A subscriber standing for a tool or a service: it records each delivery
// and answers "TEST:Ran" in the event's parameters.
class Tool : public KelObject {
 public:
  explicit Tool(const char* service);
  ~Tool() override;
  unsigned long isBridge() const override { return 0; }
  void Subscribe(const std::string& method);
  void eventHandler(KelEvent& event) override;
  int Deliveries();

 private:
  std::mutex mu_;
  int deliveries_ = 0;
};

// What became of one published event.
struct Outcome {
  bool terminated = false;
  bool hasError = false;
  int32_t code = 0;          // "TVX:ErrorCode", when hasError
  std::string description;   // "TVX:ErrorDescription" bytes, without the NUL
  bool ran = false;          // a subscriber answered
  std::vector<std::string> log;  // the checker's "Terminating event" lines
  std::vector<std::string> refusals;  // its "Refused ..." lines
};

class GuardTest : public ::testing::Test {
 protected:
  GuardTest();
  ~GuardTest() override;

  static void SetDirectoryOpen(bool open);
  // Publishes `method` owned by `owner`; "Connection" is set unless
  // `connection` is -1. With `withParams` false the event carries none.
  Outcome Publish(const std::string& method, const char* owner, int connection,
                  bool withParams = true);
  tvmsgtest::FakeLangMgr lm;
  ManagerDouble mgr;
  Tool tool{"goodtool"};
  int marks_ = 0;
};

}  // namespace guardtest
