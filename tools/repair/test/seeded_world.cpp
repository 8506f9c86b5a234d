// The world of the tool tests that run on one seeded server: the tree
// "MENDTEST", its administrator logged in for the test connections.
#include "fixture.h"
#include "mendkit/mendkit.h"
#include "tree/tkc.h"

namespace mendtest {

namespace {

int32_t g_context = TKC_NO_CONTEXT;

struct Environment : ::testing::Environment {
  void SetUp() override {
    toolharness::StartUnitWorld(
        {"mendkit", mendkitGetBuiltInMsgTable(), "MENDTEST", ProgressMethods(), {}});
    toolharness::UnitLangMgr().AddMessage("common", "en", 219, "No such entry");
    ASSERT_EQ(TKCCreateContext(nullptr, &g_context), 0);
    ManagerStandIn& manager = toolharness::UnitManager();
    manager.loggedIn = {kClient, kOther};
    manager.loginContext = g_context;
    manager.userName = u"CN=admin.O=org.T=MENDTEST";
  }
  void TearDown() override {
    TKCFreeContext(g_context);
    toolharness::StopUnitWorld();
  }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

}  // namespace mendtest
