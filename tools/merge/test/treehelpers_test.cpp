// The engine's small services on the sample network: the present walks,
// the tree root, the local referral, names by ID and the end-of-reply test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agentaccess/helpers.h"
#include "agentaccess/ring.h"
#include "fixture.h"
#include "resources.h"
#include "tree/wire.h"
#include "treehelpers.h"
#include "tulvanemsg/tulvanemsg.h"

namespace grafttest {
namespace {

using TreeHelpers = ChannelTest;

// Runs the helpers against the fixture's channel and sample tree. Reads of entries, replicas and
// server names happen between LocalBeginSharableLock and LocalEndSharableLock, paired by the same
// GRF_TAG, while SetupRootID, the local referral and the server state query are called outside
// that pair. Expected codes tell the ends of a walk or lookup apart, and the client's mailbox
// shows what was reported. The packet test needs no channel and works on a local buffer.
TEST_F(TreeHelpers, TheTreeRootIsTheTopsFirstChildNotTheSchemaRoot) {
  const uint32_t root = graftkit::SetupRootID(&channel_);
  EXPECT_NE(root, 0u);
  EXPECT_EQ(graftkit::GetRootID(), root);
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(80)), 0);
  EXPECT_EQ(root, ::GetRootID());  // the access layer's tree root
  uint32_t schemaRoot = 0;
  ASSERT_EQ(GetSchemaRootID(&schemaRoot), 0);
  EXPECT_NE(root, schemaRoot);
  NBEntryH entry;
  ASSERT_EQ(entry.use(root), 0);
  EXPECT_NE(entry.flags() & 0x4, 0u);  // it roots the tree's partition
  graftkit::LocalEndSharableLock(GRF_TAG(80));
}

TEST_F(TreeHelpers, PresentWalksEndWithTheirCodes) {
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(81)), 0);
  const uint32_t root = ::GetRootID();
  NBEntryH entry;
  ASSERT_EQ(graftkit::GetFirstPresentChild(root, entry), 0);
  int children = 1;
  // The entry is both cursor and result: each success moves it to the next sibling, and the first
  // nonzero code ends the walk. The count starts at 1 because the first child is already in hand.
  while (graftkit::GetNextPresentSibling(entry) == 0) {
    EXPECT_NE(entry.flags() & 0x1, 0u);
    ++children;
  }
  EXPECT_GE(children, 2);  // "O=Depot" and "O=Org"
  // Down the first children to a leaf, which has none.
  uint32_t at = root;
  // `at` moves only after a child was found, so on the break it still names the childless entry.
  // The -601 check below needs that leaf within 16 levels.
  for (int depth = 0; depth < 16; ++depth) {
    NBEntryH child;
    if (graftkit::GetFirstPresentChild(at, child) != 0) break;
    at = child.id();
  }
  ASSERT_NE(at, root);
  NBEntryH none;
  EXPECT_EQ(graftkit::GetFirstPresentChild(at, none), -601);
  graftkit::LocalEndSharableLock(GRF_TAG(81));
}

TEST_F(TreeHelpers, LocalReferralAndNames) {
  char* referral = nullptr;
  ASSERT_EQ(graftkit::GetDSLocalReferral(&referral), 0);
  EXPECT_GE(SizeOfReferral(referral), 4u);
  graftkit::RawFree(referral);

  char local[64];
  uint16_t wide[64];
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(82)), 0);
  // Sizes go in as bytes: 128 for the 64 wide units, 64 for the local text.
  ASSERT_EQ(graftkit::GetNamesFromID(&channel_, GetServerID(), sizeof wide, wide, sizeof local,
                                     local, true),
            0);
  EXPECT_STREQ(local, "A.Org.TULVANE_TREE");  // name form 4: typeless
  EXPECT_EQ(wide[0], u'A');
  // Unknown, not reported: a text of its own.
  ASSERT_EQ(graftkit::GetNamesFromID(&channel_, 0xFFFFF0, 0, nullptr, sizeof local, local, false),
            0);
  EXPECT_STREQ(local, "Can't determine Server Name");
  // Must come before the reporting call, whose lines would otherwise land in the same mailbox.
  EXPECT_TRUE(Mail().Take(kClient).empty());
  // Reported: the tool's error line and the end.
  EXPECT_EQ(graftkit::GetNamesFromID(&channel_, 0xFFFFF0, 0, nullptr, sizeof local, local, true),
            -1);
  graftkit::LocalEndSharableLock(GRF_TAG(82));
  EXPECT_EQ(Mail().WaitForEnd(kClient),
            (Lines{"M:Failed to map a server ID to a name: -601 -601", M(747), "S:-1: END"}));
}

TEST_F(TreeHelpers, ReplicaValuesOfTheRootPartitionAndServerState) {
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(83)), 0);
  const uint32_t partition = GetRootPartitionID();
  NBValueH value;
  ASSERT_EQ(graftkit::GetReplicaOfMasterFromPartitionID(partition, &value), 0);
  REPLICA head;
  ASSERT_TRUE(ReadReplica(value.data(kReplicaHeadBytes), value.size(), &head));
  EXPECT_EQ(head.serverID, ServerID(u"A"));
  NBValueH ofB;
  ASSERT_EQ(graftkit::GetReplicaOfServerFromPartitionID(partition, ServerID(u"B"), &ofB), 0);
  // Overwrites the head read for the master, so the check against server A has to come first.
  ASSERT_TRUE(ReadReplica(ofB.data(kReplicaHeadBytes), ofB.size(), &head));
  EXPECT_EQ(ReplicaTypeOf(head.typeWord), 1u);  // read/write
  NBValueH none;
  // The partition exists but holds no replica for this server, hence -602 for a missing value, not
  // the -601 of a missing entry.
  EXPECT_EQ(graftkit::GetReplicaOfServerFromPartitionID(partition, 0xFFFFF0, &none), -602);
  graftkit::LocalEndSharableLock(GRF_TAG(83));

  uint32_t state = 0;
  EXPECT_EQ(graftkit::LocalGetServerState(&channel_, ServerID(u"B"), &state), 0);
  EXPECT_EQ(state, 2u);
  // Cleared so that the 2 below must come from this call and not from the one for B.
  state = 0;
  EXPECT_EQ(graftkit::LocalGetServerState(&channel_, 0xFFFFF0, &state), 0);
  EXPECT_EQ(state, 2u);  // unreadable: taken as up
}

// The cursor, rounded up to a multiple of 4 from the packet's start, must meet the end: 6 becomes
// 8 and 9 becomes 12, which pass; 5 becomes 8, short of 12, and 13 is already past it.
TEST(PacketEnd, AlignmentIsTheOnlyThingLeft) {
  char packet[16] = {};
  struct Case {
    size_t cursor;
    size_t end;
    int result;
  } cases[] = {{8, 8, 0}, {6, 8, 0}, {0, 8, -702}, {5, 12, -702}, {9, 12, 0}, {13, 12, -702}};
  for (const Case& c : cases) {
    EXPECT_EQ(graftkit::DidNotProcessTheEntirePacket(packet + c.cursor, packet + c.end, packet),
              c.result)
        << c.cursor << " " << c.end;
  }
}

}  // namespace
}  // namespace grafttest
