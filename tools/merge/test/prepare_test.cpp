// The merge's preparation phase on copies of the sample network (A master
// of the root, B and C holding root replicas, B master of "O=Org"), on the
// virtual clock with timed synchronisation rounds, so that the partition
// operations advance while the phase waits. Each case starts from the
// stores as built and leaves them so.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "globals.h"
#include "graftkit/graftkit.h"
#include "mergestate.h"
#include "prepare.h"
#include "resources.h"
#include "tree/clock.h"
#include "tree/paramstore.h"
#include "tree/tkc.h"
#include "treeconnect.h"
#include "treehelpers.h"
#include "unit_world.h"

namespace grafttest {
namespace {

constexpr uint32_t kPrepTestFile = 96;
constexpr char16_t kDotTree[] = u"." TREE_SAMPLE_T0 ".";

const uint16_t* U(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

// The local entry of a full typed name.
uint32_t LocalID(const std::u16string& name) {
  int32_t c = TKC_NO_CONTEXT;
  uint32_t id = 0;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), 0);
  EXPECT_EQ(TKCSetContextLocal(c, 0, 0), 0);
  EXPECT_EQ(TKCResolveName(c, 0, U((u"." + name).c_str())), 0);
  EXPECT_EQ(TKCContextEntryID(c, &id), 0);
  TKCFreeContext(c);
  return id;
}

class Prepare : public ChannelTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FreshNetwork(true));
    ChannelTest::SetUp();
    ASSERT_NE(graftkit::SetupRootID(&channel_), 0u);
    const std::u16string dotted = kDotTree;
    std::copy(dotted.begin(), dotted.end() + 1, graftkit::FullDotSourceTreeName);
    ASSERT_EQ(TKCDuplicateContext(toolharness::UnitManager().loginContext,
                                  &graftkit::SourceTreeContext),
              0);
    ASSERT_EQ(graftkit::ValidateSourceTreeContext(&channel_, GetAgentTree(),
                                                  &graftkit::SourceTreeContext),
              0);
    graftkit::MergeThrottleStep = 0;
    graftkit::LocalServerIDRootMostPartition = 0;
  }
  void TearDown() override {
    TKCFreeContext(graftkit::SourceTreeContext);
    graftkit::SourceTreeContext = TKC_NO_CONTEXT;
    ChannelTest::TearDown();
    FreshNetwork(false);
  }

  // This server's Replica value of the partition rooted at the entry.
  REPLICA Own(uint32_t root) {
    REPLICA head{};
    EXPECT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kPrepTestFile)), 0);
    NBEntryH entry;
    NBValueH value;
    EXPECT_EQ(entry.use(root), 0);
    EXPECT_EQ(graftkit::GetReplicaOfServerFromPartitionID(entry.partitionID(), GetServerID(),
                                                          &value),
              0);
    ReadReplica(value.data(static_cast<unsigned long>(-1)), value.size(), &head);
    graftkit::LocalEndSharableLock(GRF_TAG(kPrepTestFile));
    return head;
  }
  unsigned Flags(uint32_t id) {
    EXPECT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kPrepTestFile)), 0);
    NBEntryH entry;
    EXPECT_EQ(entry.use(id), 0);
    const unsigned flags = entry.flags();
    graftkit::LocalEndSharableLock(GRF_TAG(kPrepTestFile));
    return flags;
  }
  int RingSize(uint32_t root) {
    EXPECT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kPrepTestFile)), 0);
    int count = 0;
    REPLICANODE* ring = nullptr;
    EXPECT_EQ(graftkit::LocalGetReplicaRing(root, &count, &ring, nullptr, GetServerID(),
                                            GRF_TAG(kPrepTestFile)),
              0);
    graftkit::LocalFreeReplicaRing(ring, GRF_TAG(kPrepTestFile));
    graftkit::LocalEndSharableLock(GRF_TAG(kPrepTestFile));
    return count;
  }
  bool Shows(const Lines& lines, int message) {
    const std::string text = M(message);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
};

TEST_F(Prepare, ThePhaseLeavesTheRootAloneAndMastersTheServersPartitionHere) {
  const uint32_t root = graftkit::GetRootID();
  const uint32_t depot = LocalID(u"O=Depot.T=" TREE_SAMPLE_T0);
  const uint32_t org = LocalID(u"O=Org.T=" TREE_SAMPLE_T0);
  ASSERT_EQ(Flags(depot) & 0x4, 0u);
  ASSERT_EQ(RingSize(root), 3);
  ASSERT_EQ(ReplicaTypeOf(Own(org).typeWord), 1u);

  EXPECT_EQ(graftkit::MergePrep(&channel_), 0);
  const Lines lines = Mail().Take(kClient);
  EXPECT_TRUE(Shows(lines, 395) && Shows(lines, 388) && Shows(lines, 392) && Shows(lines, 397))
      << ::testing::PrintToString(lines);
  EXPECT_NE(Flags(depot) & 0x4, 0u);  // split off
  EXPECT_EQ(RingSize(root), 1);       // B's and C's root replicas removed
  EXPECT_EQ(graftkit::LocalServerIDRootMostPartition, org);
  EXPECT_EQ(Own(org).typeWord, 0u);  // master, on

  // A second run finds nothing to change: one pass, A's replica a master.
  for (auto* step : {graftkit::RemoveNon410RootReplicas, graftkit::SplitOffRootPartionContainers,
                     graftkit::RemoveNonMasterRootReplicas, graftkit::InsureMasterReplicaIsLocal}) {
    int changed = 0;
    EXPECT_EQ(step(&channel_, &changed), 0);
    EXPECT_EQ(changed, 0);
  }
  EXPECT_EQ(graftkit::MergePrep(&channel_), 0);
  const Lines again = Mail().Take(kClient);
  EXPECT_TRUE(Shows(again, 389) && Shows(again, 397));
  EXPECT_FALSE(Shows(again, 392));
}

}  // namespace
}  // namespace grafttest

namespace grafttest {
namespace {

using PrepareAlone = ChannelTest;

// Text of the message the error table gives the code's name.
std::string ErrorName(int code) {
  return graftkitGetBuiltInMsgTable()->messages[graftkit::errToMsgID(code)];
}

TEST_F(Prepare, AnOldServerLosesItsRootReplicaAndOneNotAnsweringStopsTheStep) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  ASSERT_EQ(TreeServerSetVersion(net.c, 300, 0), 0);
  int changed = 0;
  EXPECT_EQ(graftkit::RemoveNon410RootReplicas(&channel_, &changed), 0);
  EXPECT_EQ(changed, 1);
  uint32_t kind = 0, steps = 0;
  EXPECT_EQ(TreeNetworkOperationState(net.a, U(u"T=" TREE_SAMPLE_T0), &kind, &steps), 0);
  EXPECT_EQ(kind, static_cast<uint32_t>(TREE_OP_REMOVE_REPLICA));
  ASSERT_EQ(TreeServerSetVersion(net.c, TREE_SERVER_VERSION, 0), 0);
  EXPECT_EQ(Mail().Take(kClient),
            (Lines{M(332), "M:C.Org." TREE_SAMPLE_T0, "M:B.Org." TREE_SAMPLE_T0,
                   "P:|0|25|1|Graftor"}));

  // B off: named, and the step stops.
  ASSERT_EQ(TreeServerSetOnline(net.b, 0), 0);
  changed = 0;
  EXPECT_EQ(graftkit::RemoveNon410RootReplicas(&channel_, &changed), -1);
  ASSERT_EQ(TreeServerSetOnline(net.b, 1), 0);
  const Lines lines = Mail().Take(kClient);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), M(16, {"B.Org." TREE_SAMPLE_T0}));
  EXPECT_EQ(changed, 0);
}

TEST_F(Prepare, ABusyRootIsRetriedForThirtySimulatedMinutesThenReported) {
  // No rounds: nothing ends the hold but its abort.
  ASSERT_EQ(TreeParamSet("q7r.sync.interval", "0"), 0);
  const std::u16string root = u"T=" TREE_SAMPLE_T0;
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  ASSERT_EQ(TreeNetworkHoldPartition(net.a, U(root.c_str())), 0);
  const int64_t start = TreeClockNowMs();
  int changed = 0;
  EXPECT_EQ(graftkit::RemoveNonMasterRootReplicas(&channel_, &changed), -654);
  EXPECT_GE(TreeClockNowMs() - start, 30 * 60 * 1000);
  EXPECT_LT(TreeClockNowMs() - start, 31 * 60 * 1000);
  EXPECT_EQ(changed, 0);
  Mail().Take(kClient);

  // The phase reports it as the root partition's state.
  EXPECT_EQ(graftkit::MergePrep(&channel_), -654);
  const Lines lines = Mail().Take(kClient);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), M(133, {ErrorName(-654)}));
  EXPECT_EQ(TreeNetworkAbortOperation(net.a, U(root.c_str())), 0);

  // A cancel is seen at once: nothing is asked of the servers.
  ASSERT_EQ(graftkit::grfSetAbortOperation(1), 0);
  EXPECT_EQ(graftkit::RemoveNonMasterRootReplicas(&channel_, &changed), -1);
  EXPECT_EQ(graftkit::SplitOffRootPartionContainers(&channel_, &changed), -1);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  uint32_t kind = 0, steps = 0;
  EXPECT_NE(TreeNetworkOperationState(net.a, U(root.c_str()), &kind, &steps), 0);
  EXPECT_EQ(changed, 0);
  Mail().Take(kClient);
}

TEST_F(PrepareAlone, TheTreeListNamesTheOtherTreesAndTheWidestName) {
  unsigned long width = 0, count = 0;
  EXPECT_EQ(graftkit::MergeBuildTreeList(&channel_, &width, &count), 0);
  EXPECT_EQ(count, 2u);  // T1 and T2
  EXPECT_EQ(width, std::string(TREE_SAMPLE_T1).size() + 2);
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

}  // namespace
}  // namespace grafttest
