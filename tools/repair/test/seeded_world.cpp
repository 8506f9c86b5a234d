// The world of a tool test program: one seeded server with the tree
// "MENDTEST", or (MENDTEST_NETWORK) the sample network; the tree's
// administrator logged in for the test connections.
#include "fixture.h"
#include "dirclient/servers.h"
#include "mendkit/mendkit.h"
#include "tree/tkc.h"

namespace mendtest {

namespace {

int32_t g_context = TKC_NO_CONTEXT;

struct Environment : ::testing::Environment {
  void SetUp() override {
#ifdef MENDTEST_NETWORK
    // The sample network: A local, B and C holding replicas of its
    // partitions.
    toolharness::UnitWorldSetup setup{"mendkit", mendkitGetBuiltInMsgTable(), "",
                                      ProgressMethods(), {}};
    setup.network = true;
    toolharness::StartUnitWorld(setup);
#else
    toolharness::StartUnitWorld(
        {"mendkit", mendkitGetBuiltInMsgTable(), "MENDTEST", ProgressMethods(), {}});
#endif
    toolharness::UnitLangMgr().AddMessage("common", "en", 219, "No such entry");
    ASSERT_EQ(TKCCreateContext(nullptr, &g_context), 0);
    ManagerStandIn& manager = toolharness::UnitManager();
    manager.loggedIn = {kClient, kOther};
    manager.loginContext = g_context;
#ifdef MENDTEST_NETWORK
    manager.userName = u"CN=admin.O=Org.T=" TREE_SAMPLE_T0;
#else
    manager.userName = u"CN=admin.O=org.T=MENDTEST";
#endif
  }
  void TearDown() override {
    TKCFreeContext(g_context);
    toolharness::StopUnitWorld();
  }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

}  // namespace mendtest
