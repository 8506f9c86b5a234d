// The counted login to the agent's interface and its version fallback.
#include <gtest/gtest.h>

#include "agentaccess/attach.h"
#include "fixture.h"
#include "tree/paramstore.h"

namespace mendtest {
namespace {

// Drives the counted login through its acquire and release calls and reads the outcome from
// CIAUseCount and RegisteredCIAVersion. The agent's version is set through a tree parameter, which
// the teardown resets before the base fixture's own. The last test follows a refused login to the
// lines a client receives.
class Login : public ToolTest {
 protected:
  void TearDown() override {
    TreeParamSet("q7r.agent.ciaversion", nullptr);
    ToolTest::TearDown();
  }
};

TEST_F(Login, CountsUsersAndLogsOutAtTheLast) {
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  EXPECT_EQ(mendkit::CIAUseCount(), 1);
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  EXPECT_EQ(mendkit::CIAUseCount(), 2);
  EXPECT_EQ(mendkit::mnlReleaseCIALock(), 0);
  EXPECT_EQ(mendkit::CIAUseCount(), 1);
  EXPECT_EQ(mendkit::mnlReleaseCIALock(), 0);
  EXPECT_EQ(mendkit::CIAUseCount(), 0);
  // Logged out: another module may log in now.
  CIAStructure* table = nullptr;
  uint32_t version = 0;
  // Only the address matters: it identifies the other module at login and again at logout.
  static int otherModule;
  ASSERT_EQ(DDSLoginCIA(0x12345678, 90, &otherModule, &version, &table), 0);
  // While it holds the login the tool is refused, and undoes nothing of it.
  EXPECT_NE(mendkit::mnlAcquireCIALock(), 0);
  EXPECT_EQ(mendkit::CIAUseCount(), 0);
  EXPECT_EQ(table->agentState(), CIA_STATE_OPEN);
  table->logout(&otherModule);
}

TEST_F(Login, FallsBackTo99) {
  struct Case {
    const char* agentVersion;
    // An agent at 99 still accepts the login, while 98 gives the mismatch and leaves the count at
    // 0.
    int result;
    uint32_t registered;
  } cases[] = {{"102", 0, 102}, {"100", 0, 100}, {"99", 0, 99}, {"98", CIA_VERSION_MISMATCH, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(TreeParamSet("q7r.agent.ciaversion", c.agentVersion), 0);
    // Cleared so that the check below sees this round's registration, not the last one's.
    RegisteredCIAVersion = 0;
    EXPECT_EQ(mendkit::mnlAcquireCIALock(), c.result) << c.agentVersion;
    if (c.result == 0) {
      EXPECT_EQ(RegisteredCIAVersion, c.registered);
      mendkit::mnlReleaseCIALock();
    }
    EXPECT_EQ(mendkit::CIAUseCount(), 0);
  }
}

TEST_F(Login, RefusedLoginEndsTheRunWith37) {
  ASSERT_EQ(TreeParamSet("q7r.agent.ciaversion", "98"), 0);
  Request("kastrin.tulvane.mendrel.checkExternalRefs", {});
  std::vector<std::string> lines = mail().WaitForEnd(kClient);
  WaitForWorkers();
  ASSERT_EQ(lines.size(), 3u);
  // Text 37 is reported here too, though the refusal comes from the version.
  EXPECT_EQ(lines[0], "M:" + Text(37));
  EXPECT_EQ(lines[1], "S:1:" + Text(1651));
  EXPECT_EQ(lines[2], "M:*** END *** END");
}

}  // namespace
}  // namespace mendtest
