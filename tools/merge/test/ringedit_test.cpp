// The ring rewrite and the vector reset on A's copy of the tree root's
// partition, each inside a transaction that is rolled back, so A's store
// stays as it was.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "fixture.h"
#include "resources.h"
#include "ringedit.h"
#include "tree/cia.h"
#include "treehelpers.h"

namespace grafttest {
namespace {

constexpr uint32_t kRingTestFile = 93;

class RingEdit : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    root_ = graftkit::SetupRootID(&channel_);
    ASSERT_EQ(graftkit::LocalBeginExclusiveLock(&channel_, GRF_TAG(kRingTestFile)), 0);
    ASSERT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(kRingTestFile)), 0);
    NBEntryH entry;
    ASSERT_EQ(entry.use(root_), 0);
    partition_ = entry.partitionID();
  }
  void TearDown() override {
    graftkit::LocalAbortNameBaseTransaction(GRF_TAG(kRingTestFile));
    graftkit::LocalEndExclusiveLock(GRF_TAG(kRingTestFile));
    ChannelTest::TearDown();
  }
  // Server ID -> (type, number) of the ring's present values.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> Ring() {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> ring;
    NBEntryH entry;
    NBValueH value;
    EXPECT_EQ(entry.use(root_), 0);
    for (int st = entry.getAttribute(&value, NNID(94)); st == 0; st = value.next()) {
      REPLICA head;
      if ((value.flags() & kValuePresent) == 0 ||
          !ReadReplica(value.data(static_cast<unsigned long>(-1)), value.size(), &head)) {
        continue;
      }
      ring[head.serverID] = {ReplicaTypeOf(head.typeWord), head.number};
    }
    return ring;
  }
  // A value of the root's synchronized-up-to list: `number` up to `seconds`.
  int HoldNumber(uint32_t number, uint32_t seconds) {
    TIMESTAMP stamp{};
    stamp.seconds = seconds;
    stamp.replicaNum = static_cast<uint16_t>(number);
    CIAValueRecord record{};
    record.attrID = NNID(39);
    record.flags = kValuePresent;
    record.size = sizeof stamp;
    record.data = &stamp;
    return CIA->addValue(16, root_, 0, &record);
  }
  uint32_t root_ = 0;
  uint32_t partition_ = 0;
};

// A number stays taken while A's synchronized-up-to list holds it at a time
// not earlier than now. The list is set here, not left to the clock: the
// rounds of whatever ran before may have stamped C's number a moment ago.
TEST_F(RingEdit, ServersAreUpdatedRemovedAndAdded) {
  const uint32_t b = ServerID(u"B");
  const uint32_t c = ServerID(u"C");
  const uint32_t d = ServerID(u"D");
  const auto ring = Ring();
  ASSERT_EQ(ring.size(), 3u);
  ASSERT_EQ(ring.at(c).second, 3u);
  const struct {
    const char* name;
    bool cHeld;       // C's number in the list a minute from now
    uint32_t forD;    // the number D is given
    uint32_t lowest;  // GetNumber beside 1, 2 and 4
  } cases[] = {{"C's number free", false, 3, 3}, {"C's number held", true, 4, 5}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(graftkit::PurgeSyncUpTo(partition_), 0);
    if (k.cHeld) ASSERT_EQ(HoldNumber(3, static_cast<uint32_t>(std::time(nullptr)) + 60), 0);
    uint32_t number = 0;
    const char referral[4] = {0, 0, 0, 0};  // no address
    EXPECT_EQ(graftkit::grfModifyRing(partition_, b, 6, 0, nullptr, 0, &number), -641);
    EXPECT_EQ(graftkit::grfModifyRing(partition_, d, graftkit::kRingTypeUnset, 0, nullptr, 0,
                                      &number),
              -699);
    // B becomes read-only; C leaves; D joins with the lowest free number.
    ASSERT_EQ(graftkit::grfModifyRing(partition_, b, 2, 0, nullptr, 0, &number), 0);
    EXPECT_EQ(number, ring.at(b).second);
    ASSERT_EQ(graftkit::grfModifyRing(partition_, c, graftkit::kRingTypeUnset, 0, nullptr, 0,
                                      &number),
              0);
    ASSERT_EQ(graftkit::grfModifyRing(partition_, d, 2, 0, referral, 0, &number), 0);
    EXPECT_EQ(number, k.forD);
    const uint32_t used[] = {1, 2, 4};
    EXPECT_EQ(graftkit::GetNumber(partition_, used, 3), k.lowest);
    const auto after = Ring();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after.count(c), 0u);
    EXPECT_EQ(after.at(b).first, 2u);
    EXPECT_EQ(after.at(d), std::make_pair(2u, number));
    // The next case starts from the ring as it was.
    graftkit::LocalAbortNameBaseTransaction(GRF_TAG(kRingTestFile));
    ASSERT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(kRingTestFile)), 0);
  }
}

TEST_F(RingEdit, OnlyTheMastersCopyIsRewritten) {
  // A's copy of "O=Org" (B master, A read/write).
  uint32_t org = 0;
  NBEntryH entry;
  ASSERT_EQ(graftkit::GetFirstPresentChild(root_, entry), 0);
  do {
    if ((entry.flags() & 0x4) != 0 && entry.id() != root_) org = entry.partitionID();
  } while (org == 0 && graftkit::GetNextPresentSibling(entry) == 0);
  ASSERT_NE(org, 0u);
  uint32_t number = 0;
  EXPECT_EQ(graftkit::grfModifyRing(org, ServerID(u"C"), 1, 0, nullptr, 0, &number), -631);
}

TEST_F(RingEdit, VectorsStartAgainForANewReplicaNumber) {
  EXPECT_TRUE(graftkit::CheckNumber(partition_, 77));
  ASSERT_EQ(graftkit::ResetSyncUpTo(partition_, 77), 0);
  NBEntryH entry;
  NBValueH value;
  ASSERT_EQ(entry.use(root_), 0);
  std::vector<TIMESTAMP> stamps;
  for (int st = entry.getAttribute(&value, NNID(39)); st == 0; st = value.next()) {
    TIMESTAMP stamp{};
    unsigned long done = 0;
    ASSERT_EQ(value.getData(sizeof stamp, &done, &stamp), 0);
    stamps.push_back(stamp);
  }
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].seconds, 0u);
  EXPECT_EQ(stamps[0].replicaNum, 77u);
  for (int nickname : {185, 179}) EXPECT_NE(entry.getAttribute(&value, NNID(nickname)), 0);
  EXPECT_TRUE(graftkit::CheckNumber(partition_, 77));  // its time lies in the past
  // An agent-owned value and one of the caller's, freed together.
  auto* list = static_cast<CIAValueRecord*>(graftkit::RawAlloc(2 * sizeof(CIAValueRecord)));
  ASSERT_NE(list, nullptr);
  void* referral = nullptr;
  ASSERT_EQ(CIA->serverReferral(ServerID(u"B"), &referral), 0);
  list[0].flags = 0x800;
  list[0].data = referral;
  graftkit::FreeAVAs(list, 2);
}

}  // namespace
}  // namespace grafttest
