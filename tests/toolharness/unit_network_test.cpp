// The unit-test world on the sample network: A is the local server, logins
// made there hold on the other servers of its tree, faults go into B's and
// C's stores, and each server's knobs change what it answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "tree/agent.h"
#include "tree/codes.h"
#include "tree/dslogin.h"
#include "tree/tkc.h"
#include "unit_world.h"

namespace {

const char* const kTexts[] = {nullptr, "Network test", nullptr};
const MessageTable kTable = {"netunit", "0.0", "en", "", 1, kTexts};

struct Environment : ::testing::Environment {
  void SetUp() override {
    toolharness::UnitWorldSetup setup{"netunit", &kTable, "", {}, {}};
    setup.network = true;
    toolharness::StartUnitWorld(setup);
  }
  void TearDown() override { toolharness::StopUnitWorld(); }
};
[[maybe_unused]] auto* env = ::testing::AddGlobalTestEnvironment(new Environment);

const uint16_t* U(const std::u16string& s) { return reinterpret_cast<const uint16_t*>(s.c_str()); }

class UnitNetwork : public ::testing::Test {
 protected:
  // The knobs a test may set, back to the start.
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    const TreeSampleNetwork& n = toolharness::UnitNetwork();
    for (int32_t s : {n.b, n.c}) {
      EXPECT_EQ(TreeServerSetVersion(s, TREE_SERVER_VERSION, 0), DS_OK);
      EXPECT_EQ(TreeServerSetReportedTree(s, nullptr), DS_OK);
    }
  }
  // A context logged in on A as the local tree's administrator or (not
  // `admin`) as A itself, then connected to `server` and authenticated
  // there: the login holds on every server of the tree that holds the
  // identity's entry. 0 or the first failing call's code.
  int On(const std::u16string& server, bool admin, int32_t* context) {
    int32_t c = TKC_NO_CONTEXT;
    int rc = TKCCreateContext(nullptr, &c);
    if (rc) return rc;
    contexts_.push_back(c);
    *context = c;
    rc = TKCSetContextBaseDN(c, nullptr, nullptr);
    if (!rc) rc = TKCConnectToReferral(c, 0, nullptr);
    if (!rc && admin) rc = TKCResolveName(c, 0, U(u"CN=admin.O=Org.T=" TREE_SAMPLE_T0));
    if (!rc) rc = admin ? TKCLogin(c, toolharness::UnitPassword().c_str()) : DDSLoginAsServer(c);
    if (!rc) rc = TKCConnectToServerByName(c, 0, U(server));
    return rc ? rc : TKCAuthenticateConnection(c);
  }
  int32_t AsA(const std::u16string& server) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(On(server, false, &c), DS_OK);
    return c;
  }

  // How many values of `attribute` the entry has on the context's server;
  // the read's code when it fails.
  static int Count(int32_t c, const std::u16string& entry, const std::u16string& attribute) {
    if (int rc = TKCResolveName(c, 0, U(entry))) return rc;
    const uint16_t* names[] = {U(attribute), nullptr};
    TKCReadCBRequest request{0, names, 0, 0};
    int count = 0;
    int rc = TKCReadToCB(c, &request, TKC_READ_VALUES, 4096,
                         [](int32_t, const TKCValueRecord*, void* user) {
                           ++*static_cast<int*>(user);
                           return 0;
                         },
                         &count);
    return rc ? rc : count;
  }

  std::vector<int32_t> contexts_;
};

const std::u16string kA = u"CN=A.O=Org.T=" TREE_SAMPLE_T0;
const std::u16string kB = u"CN=B.O=Org.T=" TREE_SAMPLE_T0;
const std::u16string kC = u"CN=C.O=Org.T=" TREE_SAMPLE_T0;

// A is the local server; the administrator's login holds on A and B, which
// hold his entry, and on C, which holds only a reference to "O=Org" and
// verifies it on a server that holds it; A's own holds on every server of
// the tree.
TEST_F(UnitNetwork, AIsLocalAndItsLoginsHoldOnTheOtherServers) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  EXPECT_EQ(TreeServerGetLocal(), n.a);
  for (int32_t s : {n.b, n.c, n.e, n.g}) EXPECT_GE(s, 0);
  char tree[DDS_TREE_NAME_MAX + 12] = {};
  uint32_t state = 0;
  ASSERT_EQ(DDSGetLocalAgentInfo(&state, tree), DS_OK);
  EXPECT_EQ(std::string(tree), TREE_SAMPLE_T0);
  struct Case {
    std::u16string server;
    bool admin;
    int expected;
  } cases[] = {{kA, true, DS_OK},  {kB, true, DS_OK},  {kC, true, DS_OK},
               {kA, false, DS_OK}, {kB, false, DS_OK}, {kC, false, DS_OK}};
  for (const Case& k : cases) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(On(k.server, k.admin, &c), k.expected)
        << std::string(k.server.begin(), k.server.end()) << " admin " << k.admin;
  }
}

// Faults planted in B and in C show in what each of them answers.
TEST_F(UnitNetwork, FaultsPlantedInBAndCShowThere) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  struct Case {
    int32_t server;
    std::u16string name;
    const char* entry;
    std::u16string naming;
  } cases[] = {{n.b, kB, "CN=user.O=Org.T=" TREE_SAMPLE_T0, u"CN"},
               {n.c, kC, "OU=Sales.O=Org.T=" TREE_SAMPLE_T0, u"OU"}};
  for (const Case& k : cases) {
    const std::u16string entry(k.entry, k.entry + std::char_traits<char>::length(k.entry));
    int32_t c = AsA(k.name);
    EXPECT_EQ(Count(c, entry, k.naming), 1) << k.entry;
    ASSERT_EQ(TreeServerDamage(k.server, TREE_DAMAGE_NO_NAMING_VALUE, k.entry, nullptr), DS_OK);
    EXPECT_EQ(Count(c, entry, k.naming), TKC_ERR_NO_SUCH_ATTRIBUTE) << k.entry;
  }
}

// Knobs set on B change B's answers only.
TEST_F(UnitNetwork, KnobsOfBChangeBsAnswersOnly) {
  const TreeSampleNetwork& n = toolharness::UnitNetwork();
  ASSERT_EQ(TreeServerSetVersion(n.b, 462, 0), DS_OK);
  ASSERT_EQ(TreeServerSetReportedTree(n.b, "ELSEWHERE"), DS_OK);
  struct Case {
    std::u16string server;
    uint32_t version;
    std::u16string tree;
  } cases[] = {{kB, 462, u"ELSEWHERE"}, {kC, TREE_SERVER_VERSION, u"" TREE_SAMPLE_T0}};
  for (const Case& k : cases) {
    int32_t c = AsA(k.server);
    TKCPingExReply reply{};
    ASSERT_EQ(TKCPingEx(c, 0x3002F, sizeof reply, &reply), DS_OK);
    EXPECT_EQ(reply.version, k.version);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(reply.treeName)), k.tree);
  }
}

}  // namespace
