// Synchronisation between running servers: rounds over the rings, an off
// partner, and the syncs the local agent schedules (slot 83).
//
// The tree "RING" is held by A (the local server, master), B (read/write)
// and C (read-only): A's store is seeded and B's and C's receive it by one
// store-level sync before the servers open. The tests change and read the
// stores through connections of their own while the servers are idle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/seed.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/sync.h"
#include "treestore/syntax.h"
#include "treestore/values.h"

namespace {

using namespace treestore;

const char* const kNames[3] = {"CN=A.O=org.T=RING", "CN=B.O=org.T=RING", "CN=C.O=org.T=RING"};
const std::u16string kOrg = u"O=org.T=RING";

class RingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(DataDir::open(Path(i), true, &dirs_[i]), kOk);
      StoreOptions o;
      o.create = true;
      o.idBase = 0x10000u * uint32_t(i + 1);
      ASSERT_EQ(Store::open(*dirs_[i], "", o, &stores_[i]), kOk);
    }
    Store& a = *stores_[0];
    SeedOptions seed;
    seed.treeName = u"RING";
    seed.serverName = u"A";
    seed.adminPassword = "ring-Secret";
    seed.passwordIterations = 1000;
    SeedResult r;
    ASSERT_EQ(SeedSampleTree(a, seed, &r), kOk);
    EntryRecord root;
    ASSERT_EQ(Entries(a).get(r.treeRoot, &root), kOk);
    for (int i = 1; i < 3; ++i) {
      Store& s = *stores_[i];
      ASSERT_EQ(SeedSchema(s), kOk);
      // An empty replica: the tree root of A's creation stamp, rooting a partition.
      uint32_t replicaPartition = 0;
      ASSERT_EQ(PlantTreeRootReplica(s, root, &replicaPartition), kOk);
      EntryRecord server;
      ASSERT_EQ(Schema(a).findByName(true, u"YCP Server", &server.classId), kOk);
      server.rdn = i == 1 ? u"CN=B" : u"CN=C";
      server.flags = kEntryPresent;
      ASSERT_EQ(Entries(a).insertChild(r.organisation, &server), kOk);
      ReplicaRecord ring{r.partition, server.id, uint32_t(i), 0, uint32_t(i + 1), 0, {}};
      ASSERT_EQ(Partitions(a).setReplica(ring), kOk);
    }
    for (int i = 1; i < 3; ++i) {
      SyncReport report;
      ASSERT_EQ(SyncPartition(a, r.partition, *stores_[i], &report), kOk);
      uint32_t self = 0;
      ASSERT_EQ(Entries(*stores_[i]).resolve(std::u16string(kNames[i], kNames[i] + 17), &self),
                kOk);
      ASSERT_EQ(stores_[i]->setLocalServer(self), kOk);
    }
    for (auto& s : stores_) s.reset();
    for (int i = 0; i < 3; ++i) {
      TreeServerConfig config{};
      std::string path = Path(i);
      config.dataDir = path.c_str();
      config.serverName = kNames[i];
      ASSERT_EQ(TreeServerOpen(&config, &servers_[i], nullptr), DS_OK);
    }
    ASSERT_EQ(TreeServerSetLocal(servers_[0]), DS_OK);
    ASSERT_EQ(DDSOpenLocalAgent(), DS_OK);
    ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
  }
  void TearDown() override {
    for (auto& s : stores_) s.reset();
    uint32_t state = 0;
    DDSGetLocalAgentInfo(&state, nullptr);
    if (state == DDS_AGENT_STATE_OPEN) DDSCloseLocalAgent();
    for (int i : {2, 1, 0})
      if (servers_[i] >= 0) TreeServerClose(servers_[i]);
  }

  std::string Path(int i) const { return dir_.path() + "/" + char('a' + i); }
  // The test's own connection to server i's store (kept until Drop).
  Store& S(int i) {
    if (!stores_[i]) {
      StoreOptions o;
      EXPECT_EQ(Store::open(*dirs_[i], "", o, &stores_[i]), kOk);
    }
    return *stores_[i];
  }
  void Drop() {
    for (auto& s : stores_) s.reset();
  }
  uint32_t Id(int i, const std::u16string& dn) {
    uint32_t id = 0;
    EXPECT_EQ(Entries(S(i)).resolve(dn, &id), kOk) << i;
    return id;
  }
  uint32_t Partition(int i) {
    EntryRecord e;
    EXPECT_EQ(Entries(S(i)).get(Id(i, u"T=RING"), &e), kOk);
    return e.partition;
  }
  uint32_t Attr(int i, const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(Schema(S(i)).findByName(false, name, &id), kOk);
    return id;
  }
  void AddDescription(int i, const std::u16string& text) {
    ValueRecord v;
    v.entry = Id(i, kOrg);
    v.attr = Attr(i, u"Description");
    v.data = EncodeString(text);
    ASSERT_EQ(Values(S(i)).insert(&v), kOk);
  }
  std::vector<ValueRecord> Descriptions(int i) {
    std::vector<ValueRecord> out;
    ValueRecord v;
    int st = Values(S(i)).firstOf(Id(i, kOrg), Attr(i, u"Description"), &v);
    for (; st == kOk; st = Values(S(i)).next(v, &v)) out.push_back(v);
    return out;
  }
  // Server i's "Partition Status" for the partner named `partner`.
  bool StatusFor(int i, const std::u16string& partner, PartitionStatus* out) {
    std::vector<PartitionStatus> all;
    EXPECT_EQ(ReadPartitionStatus(S(i), Partition(i), &all), kOk);
    for (const PartitionStatus& s : all)
      if (s.server == partner) {
        *out = s;
        return true;
      }
    return false;
  }
  // The value of server `to` matches server `from`'s, stamps included.
  void ExpectSameDescriptions(int from, int to) {
    std::vector<ValueRecord> a = Descriptions(from), b = Descriptions(to);
    ASSERT_EQ(a.size(), b.size()) << from << " -> " << to;
    for (size_t k = 0; k < a.size(); ++k) {
      EXPECT_EQ(a[k].cts, b[k].cts);
      EXPECT_EQ(a[k].mts, b[k].mts);
      EXPECT_EQ(a[k].data, b[k].data);
    }
  }

  TempDir dir_;
  std::unique_ptr<DataDir> dirs_[3];
  std::unique_ptr<Store> stores_[3];
  int32_t servers_[3] = {-1, -1, -1};
};

const std::u16string kB = u"CN=B.O=org.T=RING", kC = u"CN=C.O=org.T=RING";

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

class ScheduleTest : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    ASSERT_EQ(DDSLoginCIA(0x5183, 85, &module_, &version_, &cia_), DS_OK);
  }
  void TearDown() override {
    if (cia_) cia_->logout(&module_);
    RingTest::TearDown();
  }
  std::vector<TreeSyncLogItem> Log() {
    TreeSyncLogItem items[16];
    uint32_t count = 0;
    EXPECT_EQ(TreeNetworkGetSyncLog(0, 16, items, &count), DS_OK);
    return std::vector<TreeSyncLogItem>(items, items + count);
  }

  int module_ = 0;  // its address is the module handle
  uint32_t version_ = 0;
  CIAStructure* cia_ = nullptr;
};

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
