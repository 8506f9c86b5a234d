// Synchronisation between running servers: rounds over the rings, an off
// partner, and the syncs the local agent schedules (slot 83), on the ring of
// ring_fixture.h.
#include "ring_fixture.h"

namespace {

using namespace treestore;
using namespace ringtest;

TEST_F(RingTest, ARoundCarriesAChangeToTheRingWithItsStamps) {
  AddDescription(0, u"from A");
  Drop();
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  std::vector<ValueRecord> a = Descriptions(0);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].cts.replica, 1);
  ExpectSameDescriptions(0, 1);
  ExpectSameDescriptions(0, 2);
  PartitionStatus s;
  ASSERT_TRUE(StatusFor(0, kB, &s));
  EXPECT_EQ(s.kind, kStatusSynchronized);
  EXPECT_EQ(s.error, 0);

  // A change on a replica (B) travels the other way in the next round, and C
  // gets it too: B's ring names A and C.
  AddDescription(1, u"from B");
  Drop();
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  std::vector<ValueRecord> b = Descriptions(1);
  ASSERT_EQ(b.size(), 2u);
  // B's own value carries B's replica number.
  EXPECT_TRUE((b[0].cts.replica == 2) != (b[1].cts.replica == 2));
  ExpectSameDescriptions(1, 0);
  ExpectSameDescriptions(1, 2);
}

TEST_F(RingTest, AnOffPartnerIsRecordedAndCatchesUpWhenBack) {
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 0), DS_OK);
  AddDescription(0, u"while C is off");
  Drop();
  EXPECT_EQ(TreeNetworkSyncRound(), TREE_ERR_UNREACHABLE);
  PartitionStatus s;
  ASSERT_TRUE(StatusFor(0, kC, &s));
  EXPECT_EQ(s.kind, kStatusRemoteError);
  EXPECT_EQ(s.error, TREE_ERR_UNREACHABLE);
  ASSERT_TRUE(StatusFor(1, kC, &s));  // B tried too
  EXPECT_EQ(s.kind, kStatusRemoteError);
  ASSERT_TRUE(StatusFor(0, kB, &s));
  EXPECT_EQ(s.kind, kStatusSynchronized);
  EXPECT_TRUE(Descriptions(2).empty());
  ExpectSameDescriptions(0, 1);
  Drop();

  ASSERT_EQ(TreeServerSetOnline(servers_[2], 1), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  ExpectSameDescriptions(0, 2);
  ASSERT_TRUE(StatusFor(0, kC, &s));
  EXPECT_EQ(s.kind, kStatusSynchronized);
  EXPECT_EQ(s.error, 0);

  // A closed partner is recorded with its own code; the round reports it.
  Drop();
  ASSERT_EQ(TreeServerSetDatabaseOpen(servers_[1], 0), DS_OK);
  EXPECT_EQ(TreeNetworkSyncPartition(servers_[0], Partition(0)), DS_ERR_DATABASE_CLOSED);
  ASSERT_TRUE(StatusFor(0, kB, &s));
  EXPECT_EQ(s.kind, kStatusRemoteError);
  EXPECT_EQ(s.error, DS_ERR_DATABASE_CLOSED);
}

TEST_F(RingTest, OnePartitionSyncRefusesWhatTheServerDoesNotHold) {
  uint32_t part = Partition(0);
  Drop();
  EXPECT_EQ(TreeNetworkSyncPartition(servers_[0], part), DS_OK);
  EXPECT_EQ(TreeNetworkSyncPartition(servers_[0], 0), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(TreeNetworkSyncPartition(servers_[0], kPartitionSchema), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(TreeNetworkSyncPartition(servers_[0], 999), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(TreeNetworkSyncPartition(-5, part), DS_ERR_NO_SUCH_ENTRY);
  ASSERT_EQ(TreeServerSetOnline(servers_[0], 0), DS_OK);
  EXPECT_EQ(TreeNetworkSyncPartition(servers_[0], part), TREE_ERR_UNREACHABLE);
}

TEST_F(ScheduleTest, ByRecordOrRootIdItLogsAndSyncsThePartition) {
  uint32_t part = Partition(0), root = Id(0, u"T=RING");
  ASSERT_NE(part, root);
  struct Case {
    const char* what;
    unsigned argument;
    int code;
  } cases[] = {{"record", part, 7}, {"root ID", root, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    AddDescription(0, u"by " + std::u16string(k.what, k.what + std::char_traits<char>::length(k.what)));
    Drop();
    ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
    EXPECT_EQ(cia_->scheduleSync(k.argument, k.code), DS_OK);
    std::vector<TreeSyncLogItem> log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].slot, 83u);
    EXPECT_EQ(log[0].partition, part);
    EXPECT_EQ(log[0].code, k.code);
    EXPECT_EQ(log[0].result, DS_OK);
    ExpectSameDescriptions(0, 1);
    ExpectSameDescriptions(0, 2);
  }
  // Neither a record nor a partition root: nothing is logged.
  Drop();
  ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
  EXPECT_EQ(cia_->scheduleSync(Id(0, kOrg), 0), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_EQ(cia_->scheduleSync(0x7fffffff, 0), DS_ERR_NO_SUCH_ENTRY);
  EXPECT_TRUE(Log().empty());
}

TEST_F(ScheduleTest, ACallerHoldingTheAgentLockSchedulesToo) {
  // Tools call the slot under their own hold of the agent lock; the sync's
  // writes take it exclusively on top.
  AddDescription(0, u"under a hold");
  uint32_t part = Partition(0);
  Drop();
  for (int mode : {CIA_LOCK_SHARED, CIA_LOCK_EXCLUSIVE}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
    ASSERT_EQ(cia_->beginLock(mode, 0, 0), 0);
    EXPECT_EQ(cia_->scheduleSync(part, 0), DS_OK);
    ASSERT_EQ(cia_->endLock(), 0);
    std::vector<TreeSyncLogItem> log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].result, DS_OK);
  }
  ExpectSameDescriptions(0, 1);
}

TEST_F(ScheduleTest, AScheduledSyncToAnOffPartnerIsLoggedWithItsResult) {
  ASSERT_EQ(TreeServerSetOnline(servers_[1], 0), DS_OK);
  uint32_t part = Partition(0);
  Drop();
  EXPECT_EQ(cia_->scheduleSync(part, 0), DS_OK);
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, TREE_ERR_UNREACHABLE);
  PartitionStatus s;
  ASSERT_TRUE(StatusFor(0, kB, &s));
  EXPECT_EQ(s.error, TREE_ERR_UNREACHABLE);
}

}  // namespace
