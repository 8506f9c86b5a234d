// The skulk reports on the sample network, with D (a server object without
// a server) planted in the root partition's ring of A. A program of its
// own: the planted value reaches the other servers with the syncs the
// reports ask for, so every case here plants it and counts on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "tree/tkc.h"

#define TREE_SAMPLE_T0_U u"TULVANE_TREE"

namespace mendtest {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kRootName = "T=" TREE_SAMPLE_T0;
constexpr const char* kServerD = "CN=D.O=Org.T=" TREE_SAMPLE_T0;

std::string Hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", id);
  return text;
}

class Skulk : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    const int planted = TreeServerDamage(toolharness::UnitNetwork().a,
                                         TREE_DAMAGE_RING_EXTRA_SERVER, kRootName, kServerD);
    // Planted here or by an earlier case of this program.
    ASSERT_TRUE(planted == 0 || planted == DS_ERR_ALREADY_EXISTS) << planted;
    ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
    ASSERT_EQ(SetLock(), 0);
    root_ = GetRootPartitionID();
    ClrLock();
    ASSERT_EQ(mendkit::mnlReleaseCIALock(), 0);
  }
  void TearDown() override {
    ToolTest::TearDown();
    TreeServerSetVersion(toolharness::UnitNetwork().b, TREE_SERVER_VERSION, 0);
  }
  // The server object's entry ID in A's store.
  static uint32_t ServerID(const char* name) {
    std::u16string full = u".CN=";
    for (const char* c = name; *c != 0; ++c) full.push_back(static_cast<char16_t>(*c));
    full += u".O=Org.T=" TREE_SAMPLE_T0_U ".";
    int32_t context = TKC_NO_CONTEXT;
    uint32_t id = 0;
    EXPECT_EQ(TKCCreateContext(nullptr, &context), 0);
    EXPECT_EQ(TKCConnectToReferral(context, 0, nullptr), 0);
    EXPECT_EQ(TKCNameToID(context, TKC_NAMETOID_PLAIN, reinterpret_cast<const uint16_t*>(full.c_str())), 0);
    EXPECT_EQ(TKCContextEntryID(context, &id), 0);
    TKCFreeContext(context);
    return id;
  }
  static bool Has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  uint32_t root_ = 0;
};

TEST_F(Skulk, SingleServerAsksForEachOtherServer) {
  const uint32_t a = ServerID("A");
  Lines lines = RunToEnd("skulkStatusSingleServer",
                    {{"MENDREL:partitionID", Hex(root_)}, {"MENDREL:serverID", Hex(a)}});
  const std::string pad = "                       ";
  EXPECT_TRUE(Has(lines, "M:Performed on server: A.Org." TREE_SAMPLE_T0)) << Joined(lines);
  EXPECT_TRUE(Has(lines, "M:A.Org." TREE_SAMPLE_T0 + pad + TREE_SAMPLE_T0 "         Host"))
      << Joined(lines);
  EXPECT_TRUE(Has(lines, "M:B.Org." TREE_SAMPLE_T0 + pad + "Read/Write         OK"));
  EXPECT_TRUE(Has(lines, "M:C.Org." TREE_SAMPLE_T0 + pad + "Read-Only         OK"));
  EXPECT_TRUE(Has(lines, "M:D.Org." TREE_SAMPLE_T0 + pad + "Read-Only         " +
                             std::to_string(TREE_ERR_UNREACHABLE)))
      << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "S:0:"), 1u);
}

TEST_F(Skulk, OldServerIsNotAsked) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  ASSERT_EQ(TreeServerSetVersion(net.b, 462, 0), 0);
  Lines lines = RunToEnd("skulkStatusSingleServer", {{"MENDREL:partitionID", Hex(root_)},
                                                {"MENDREL:serverID", Hex(ServerID("B"))}});
  EXPECT_TRUE(Has(lines, "M:" + Text(288).substr(0, Text(288).find('%')) + "462"))
      << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "M:" + Text(292)), 0u);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:-683:", 0), 0u) << lines[lines.size() - 2];

  // One version later the server is asked for its ring.
  ASSERT_EQ(TreeServerSetVersion(net.b, 463, 0), 0);
  lines = RunToEnd("skulkStatusSingleServer", {{"MENDREL:partitionID", Hex(root_)},
                                          {"MENDREL:serverID", Hex(ServerID("B"))}});
  EXPECT_EQ(CountStarting(lines, "M:" + Text(292)), 1u) << Joined(lines);
}

TEST_F(Skulk, EveryServerEndsAtTheServerNotReached) {
  Lines lines = RunToEnd("skulkStatusEveryServer", {{"MENDREL:partitionID", Hex(root_)}});
  // D, planted last, comes first in the ring's list: the walk ends there.
  EXPECT_EQ(CountStarting(lines, "M:Synchronizing Replica: "), 1u) << Joined(lines);
  EXPECT_TRUE(Has(lines, "M:Performed on server: D.Org." TREE_SAMPLE_T0));
  EXPECT_TRUE(Has(lines, "M:ERROR: Could not connect to server, Error : " +
                             std::to_string(TREE_ERR_UNREACHABLE)));
  EXPECT_TRUE(Has(lines, "M:" + Text(488)));
  EXPECT_EQ(CountStarting(lines, "S:0:"), 0u);
}

}  // namespace
}  // namespace mendtest
