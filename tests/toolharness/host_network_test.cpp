// The tool host on the sample network: a client logs in over HTTPS on A, and
// B and C are there to plant faults into and steer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dirclient/servers.h"
#include "host.h"
#include "tree/codes.h"

namespace {

TEST(ToolHostNetwork, AClientLogsInOnAWhileBAndCTakeFaultsAndKnobs) {
  std::string error;
  std::unique_ptr<toolharness::ToolHost> host = toolharness::ToolHost::Start(&error);
  ASSERT_NE(host, nullptr) << error;
  const TreeSampleNetwork& n = host->network();
  EXPECT_EQ(host->server(), n.a);
  EXPECT_EQ(TreeServerGetLocal(), n.a);
  EXPECT_GE(host->Connect(), 0);
  struct Case {
    int32_t server;
    const char* entry;
    int expected;
  } cases[] = {{n.b, "CN=user.O=Org.T=" TREE_SAMPLE_T0, DS_OK},
               {n.c, "OU=Sales.O=Org.T=" TREE_SAMPLE_T0, DS_OK},
               {n.c, "CN=user.O=Org.T=" TREE_SAMPLE_T0, DS_ERR_NO_SUCH_ENTRY}};
  for (const Case& k : cases)
    EXPECT_EQ(TreeServerDamage(k.server, TREE_DAMAGE_FUTURE_STAMP, k.entry, nullptr), k.expected)
        << k.entry;
  ASSERT_EQ(TreeServerSetTimeSync(n.b, 3, 0x2), DS_OK);
  uint32_t seconds = 0, word = 0;
  ASSERT_EQ(TreeServerGetTime(n.b, &seconds, &word), DS_OK);
  EXPECT_EQ(word, 0x302u);
  ASSERT_EQ(TreeServerGetTime(n.c, &seconds, &word), DS_OK);
  EXPECT_EQ(word, 0x506u);
}

}  // namespace
