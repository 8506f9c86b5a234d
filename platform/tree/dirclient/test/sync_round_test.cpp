// Synchronisation between running servers: rounds over the rings, an off
// partner, and the syncs the local agent schedules (slot 83), on the ring of
// ring_fixture.h.
#include <mutex>
#include <thread>

#include "ring_fixture.h"

namespace {

using treestore::DecodeString;
using treestore::kOk;
using treestore::kPartitionSchema;
using treestore::kStatusRemoteError;
using treestore::kStatusSynchronized;
using treestore::kValuePresent;
using treestore::PartitionRecord;
using treestore::Partitions;
using treestore::PartitionStatus;
using treestore::ReplicaRecord;
using treestore::ValueRecord;
using treestore::Values;
using ringtest::kB;
using ringtest::kC;
using ringtest::kOrg;
using ringtest::RingTest;
using ringtest::ScheduleTest;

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

// A round that carries no change issues no stamp: every partition's last
// issued stamp stays where it was on every server, also while a partner is
// off and each round records that again.
TEST_F(RingTest, AQuietRoundMovesNoPartitionsLastIssuedStamp) {
  auto lastIssued = [this] {
    std::vector<int64_t> all;
    for (int i = 0; i < 3; ++i) {
      PartitionRecord p;
      int st = Partitions(S(i)).first(&p);
      for (; st == kOk; st = Partitions(S(i)).next(p.id, &p)) all.push_back(p.lastIssued.packed());
    }
    Drop();
    return all;
  };
  AddDescription(0, u"carried");
  const std::vector<int64_t> before = lastIssued();
  // This round writes every vector and report for the first time.
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  const std::vector<int64_t> settled = lastIssued();
  EXPECT_EQ(settled.size(), before.size());
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    EXPECT_EQ(lastIssued(), settled) << round;
  }
  // C going off is a change (its server object's "Status"); the rounds
  // that find it off again change nothing.
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 0), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), TREE_ERR_UNREACHABLE);
  const std::string off = Differences(0, 1);
  const std::vector<int64_t> down = lastIssued();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(TreeNetworkSyncRound(), TREE_ERR_UNREACHABLE);
    EXPECT_EQ(lastIssued(), down) << round;
  }
  EXPECT_EQ(off, "");
  PartitionStatus s;
  ASSERT_TRUE(StatusFor(0, kC, &s));
  EXPECT_EQ(s.kind, kStatusRemoteError);
}

// A client's overwrite leaves the values it replaces as non-present with a
// new stamp, so a round carries the removal too: three overwrites on A, one
// round between the first two, end with the last value alone everywhere.
TEST_F(RingTest, OverwritesReachEveryReplicaAndTheCopiesConverge) {
  std::vector<int32_t> owned;
  int32_t c = OnServerObject(&owned);  // A's own object, as A
  auto describe = [c](const std::u16string& text) {
    TKCValueRecord change{};
    change.operation = TKC_MODIFY_OVERWRITE;
    change.syntax = TKC_SYNTAX_STRING;
    change.length = uint32_t((text.size() + 1) * 2);
    change.attribute = U(u"Description");
    change.value = text.c_str();
    return TKCModifyEntry(c, 1, &change);
  };
  ASSERT_EQ(describe(u"one"), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  ASSERT_EQ(describe(u"two"), DS_OK);
  ASSERT_EQ(describe(u"three"), DS_OK);
  // The same bytes again: the earlier value is present once more.
  ASSERT_EQ(describe(u"one"), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::u16string> present;
    ValueRecord v;
    int st = Values(S(i)).firstOf(Id(i, u"CN=A.O=org.T=RING"), Attr(i, u"Description"), &v);
    for (; st == kOk; st = Values(S(i)).next(v, &v)) {
      std::u16string text;
      ASSERT_EQ(DecodeString(v.data.data(), v.data.size(), &text), kOk);
      if (v.flags & kValuePresent) present.push_back(text);
    }
    EXPECT_EQ(present, std::vector<std::u16string>{u"one"}) << i;
  }
  EXPECT_EQ(Differences(0, 1), "");
  EXPECT_EQ(Differences(0, 2), "");
  for (int32_t k : owned) TKCFreeContext(k);
}

// Each server's partition record takes the type and state of its own ring
// value with the syncs it receives: here A's ring makes B the master, A a
// read/write replica and C's replica new.
TEST_F(RingTest, PartitionRecordsFollowTheirServersRingValueAfterASync) {
  uint32_t b = Id(0, kB), c = Id(0, kC);
  std::vector<ReplicaRecord> ring;
  ASSERT_EQ(Partitions(S(0)).replicas(Partition(0), &ring), kOk);
  ASSERT_EQ(ring.size(), 3u);
  for (ReplicaRecord r : ring) {
    r.type = r.server == b ? 0 : r.server == c ? 2 : 1;
    if (r.server == c) r.state = 1;
    ASSERT_EQ(Partitions(S(0)).setReplica(r), kOk);
  }
  Drop();
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  const uint32_t type[3] = {1, 0, 2}, state[3] = {0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    PartitionRecord p;
    ASSERT_EQ(Partitions(S(i)).get(Partition(i), &p), kOk);
    EXPECT_EQ(p.type, type[i]);
    EXPECT_EQ(p.state, state[i]);
  }
}

// A server no longer in a receiver's ring (C, removed from A's ring while it
// kept its own old copy of it) has its syncs refused: the receiver records
// it as kind 1 with the code and C's name, and C's change goes nowhere.
TEST_F(RingTest, ReceiversRefuseSyncsFromAServerOutsideTheirRing) {
  ASSERT_EQ(Partitions(S(0)).removeReplica(Partition(0), Id(0, kC)), kOk);
  AddDescription(2, u"from C");
  Drop();
  EXPECT_EQ(TreeNetworkSyncRound(), TKC_ERR_NO_ACCESS);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    PartitionStatus s;
    ASSERT_TRUE(StatusFor(i, kC, &s));
    EXPECT_EQ(s.kind, kStatusRemoteError);
    EXPECT_EQ(s.error, TKC_ERR_NO_ACCESS);
    EXPECT_TRUE(Descriptions(i).empty());
  }
  PartitionStatus s;
  ASSERT_TRUE(StatusFor(2, u"CN=A.O=org.T=RING", &s));
  EXPECT_EQ(s.kind, kStatusRemoteError);
  EXPECT_EQ(s.error, TKC_ERR_NO_ACCESS);
  EXPECT_EQ(Differences(0, 1), "");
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

// What a test runs once inside the next inbound sync of the local server.
struct DuringSync {
  std::mutex mu;
  std::function<void()> once;
};
DuringSync& duringSync() {
  static DuringSync d;
  return d;
}
int32_t OnSyncIn(uint32_t, uint64_t, void*, uint32_t) {
  std::function<void()> run;
  {
    std::lock_guard<std::mutex> lock(duringSync().mu);
    run.swap(duringSync().once);
  }
  if (run) run();
  return 0;
}

// A sync the agent asks for (slot 83) on another thread while a round runs
// does not overlap the round, nor does its caller wait for it: the round
// takes it over and runs it before it ends.
TEST_F(ScheduleTest, ASyncAskedForDuringARoundRunsWhenTheRoundEnds) {
  uint32_t part = Partition(0);
  AddDescription(1, u"from B");
  Drop();
  size_t loggedMeanwhile = 99;
  {
    std::lock_guard<std::mutex> lock(duringSync().mu);
    duringSync().once = [&] {
      std::thread other([&] { EXPECT_EQ(TreeNetworkScheduleSync(83, part, 9), DS_OK); });
      other.join();
      loggedMeanwhile = Log().size();
    };
  }
  const uint32_t syncIn = 130;
  ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, syncIn, 0, OnSyncIn), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_EQ(DDSUnRegisterForEvent(0, syncIn, OnSyncIn), DS_OK);
  EXPECT_EQ(loggedMeanwhile, 0u);
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 9);
  EXPECT_EQ(log[0].partition, part);
  EXPECT_EQ(log[0].result, DS_OK);
  ExpectSameDescriptions(1, 0);
}

}  // namespace
