// The veto of outside changes to the local directory: while a module's
// handler refuses the change events, a client write to the local server and
// an inbound sync are refused with -774 and change nothing, then arrive once
// the handler is gone; writes to other servers and the agent's own table
// writes raise no event. The test setting that fails the N-th registration.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>

#include "ring_fixture.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/clock.h"
#include "tree/paramstore.h"

namespace {

using treestore::kStatusRemoteError;
using treestore::kStatusSynchronized;
using treestore::PartitionStatus;
using ringtest::kNames;
using ringtest::RingTest;

// A refusing handler as a repair tool registers it: one per type of the table.
struct Refusals {
  std::mutex mu;
  std::multiset<uint32_t> types;  // the types refused
};
Refusals& refusals() {
  static Refusals r;
  return r;
}
int32_t Refuse(uint32_t type, uint64_t, void* data, uint32_t size) {
  EXPECT_EQ(size, sizeof(DDSChangeEventData));
  EXPECT_EQ(static_cast<DDSChangeEventData*>(data)->size, sizeof(DDSChangeEventData));
  std::lock_guard<std::mutex> lock(refusals().mu);
  refusals().types.insert(type);
  return DDS_ERR_CHANGE_REFUSED;
}

class VetoTest : public RingTest {
 protected:
  void SetUp() override {
    RingTest::SetUp();
    if (HasFatalFailure()) return;
    std::lock_guard<std::mutex> lock(refusals().mu);
    refusals().types.clear();
  }
  void TearDown() override {
    EndVeto();
    for (int32_t c : contexts_) TKCFreeContext(c);
    RingTest::TearDown();
  }
  void StartVeto() {
    for (const DDSChangeEventRow& row : DDS_CHANGE_EVENTS)
      ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, row.type, 0, Refuse), DS_OK);
    vetoing_ = true;
  }
  void EndVeto() {
    if (!vetoing_) return;
    for (const DDSChangeEventRow& row : DDS_CHANGE_EVENTS)
      EXPECT_EQ(DDSUnRegisterForEvent(0, row.type, Refuse), DS_OK);
    vetoing_ = false;
  }
  std::multiset<uint32_t> Refused() {
    std::lock_guard<std::mutex> lock(refusals().mu);
    return refusals().types;
  }
  // The administrator logged in on server i, standing on his own entry.
  int32_t Admin(int i) {
    int32_t c = TKC_NO_CONTEXT;
    EXPECT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
    contexts_.push_back(c);
    EXPECT_EQ(TKCSetContextBaseDN(c, U(u".RING."), nullptr), DS_OK);
    std::u16string server(kNames[i], kNames[i] + std::char_traits<char>::length(kNames[i]));
    EXPECT_EQ(TKCConnectToServerByName(c, 0, U(u"." + server)), DS_OK);
    EXPECT_EQ(TKCResolveName(c, 0, U(u"admin.org")), DS_OK);
    EXPECT_EQ(TKCLogin(c, "ring-Secret"), DS_OK);
    return c;
  }
  std::vector<std::string> Config(int32_t c) {
    std::vector<std::string> values;
    int rc = ReadConfig(c, &values);
    EXPECT_TRUE(rc == DS_OK || rc == TKC_ERR_NO_SUCH_ATTRIBUTE) << rc;
    return values;
  }

  bool vetoing_ = false;
  std::vector<int32_t> contexts_;
};

const uint32_t kValuesType = DDSChangeEventType(DDS_CHANGE_VALUES);
const uint32_t kSyncType = DDSChangeEventType(DDS_CHANGE_SYNC_IN);

TEST_F(VetoTest, TheTableGivesEachKindOneTypeOfTheRefusedList) {
  // The types a repair tool refuses; every change kind raises one of them.
  const std::set<uint32_t> refusable = {59,  65,  82,  103, 104, 105, 106, 107, 109, 111,
                                        110, 129, 130, 131, 132, 136, 137, 144, 145, 146,
                                        147, 149, 160, 162, 174, 180, 185, 199, 200, 208};
  std::set<uint32_t> kinds, types;
  for (const DDSChangeEventRow& row : DDS_CHANGE_EVENTS) {
    EXPECT_TRUE(refusable.count(row.type)) << row.type;
    EXPECT_TRUE(kinds.insert(row.kind).second) << "kind " << row.kind << " twice";
    EXPECT_TRUE(types.insert(row.type).second) << "type " << row.type << " twice";
    EXPECT_EQ(DDSChangeEventType(row.kind), row.type);
  }
  EXPECT_EQ(DDSChangeEventType(0), 0u);
  EXPECT_EQ(DDSRaiseChange(0, 1, 0), DS_ERR_BAD_ARGUMENT);
}

TEST_F(VetoTest, UnderAVetoAClientWriteAndASyncAreRefusedThenArrive) {
  int32_t onA = Admin(0), onB = Admin(1);
  ASSERT_EQ(Overwrite(onA, "before"), DS_OK);
  StartVeto();

  // The local server refuses and keeps what it had; B is not the local directory.
  EXPECT_EQ(Overwrite(onA, "vetoed"), DDS_ERR_CHANGE_REFUSED);
  EXPECT_EQ(Config(onA), std::vector<std::string>{"before"});
  EXPECT_EQ(Overwrite(onB, "on B"), DS_OK);

  // B's change does not get into A, and B records no failure of A: the
  // sync waits for a round after the veto.
  AddDescription(1, u"from B");
  Drop();
  EXPECT_EQ(TreeNetworkSyncRound(), DDS_ERR_CHANGE_REFUSED);
  EXPECT_TRUE(Descriptions(0).empty());
  PartitionStatus s;
  EXPECT_FALSE(StatusFor(1, u"CN=A.O=org.T=RING", &s)) << s.kind << " " << s.error;
  Drop();
  std::multiset<uint32_t> refused = Refused();
  EXPECT_EQ(refused.count(kValuesType), 1u);
  EXPECT_GE(refused.count(kSyncType), 1u);  // from B and from C
  EXPECT_EQ(refused.size(), 1 + refused.count(kSyncType));

  EndVeto();
  EXPECT_EQ(Overwrite(onA, "after"), DS_OK);
  EXPECT_EQ(Config(onA), std::vector<std::string>{"after"});
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  ExpectSameDescriptions(1, 0);
  ASSERT_EQ(Descriptions(0).size(), 1u);
  ASSERT_TRUE(StatusFor(1, u"CN=A.O=org.T=RING", &s));
  EXPECT_EQ(s.kind, uint32_t(kStatusSynchronized));
}

// With the local store closed the partition is not known there; a sync
// offered to it is still the handlers' to refuse (postponed: B keeps the
// status it had), and plainly closed without (a failure B records).
TEST_F(VetoTest, ASyncIntoTheClosedLocalDirectoryIsRefusedUnderAVeto) {
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  PartitionStatus before, s;
  ASSERT_TRUE(StatusFor(1, u"CN=A.O=org.T=RING", &before));
  ASSERT_EQ(before.kind, uint32_t(kStatusSynchronized));
  AddDescription(1, u"from B");
  Drop();
  ASSERT_EQ(TreeServerSetDatabaseOpen(servers_[0], 0), DS_OK);
  StartVeto();
  EXPECT_EQ(TreeNetworkSyncRound(), DDS_ERR_CHANGE_REFUSED);
  EXPECT_GE(Refused().count(kSyncType), 1u);
  ASSERT_TRUE(StatusFor(1, u"CN=A.O=org.T=RING", &s));
  EXPECT_EQ(s.kind, uint32_t(kStatusSynchronized));
  EXPECT_EQ(s.time, before.time);
  Drop();
  EndVeto();
  EXPECT_EQ(TreeNetworkSyncRound(), DS_ERR_DATABASE_CLOSED);
  ASSERT_TRUE(StatusFor(1, u"CN=A.O=org.T=RING", &s));
  EXPECT_EQ(s.kind, uint32_t(kStatusRemoteError));
  EXPECT_EQ(s.error, DS_ERR_DATABASE_CLOSED);
  Drop();
  ASSERT_EQ(TreeServerSetDatabaseOpen(servers_[0], 1), DS_OK);
  EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
  ExpectSameDescriptions(1, 0);
}

// A repair's veto answers with the refusal's own code: the local directory
// is busy, so a sync into it waits for a later round and its sender keeps the
// status it had. A handler refusing with another answer fails the sync, and
// the sender records that as the local server's failure.
int32_t handlerAnswer = 0;
int32_t AnswerSync(uint32_t, uint64_t, void*, uint32_t) { return handlerAnswer; }

TEST_F(VetoTest, ARepairsVetoPostponesASyncAndAnyOtherRefusalFailsIt) {
  struct Case {
    const char* what;
    int32_t answer;
    bool failed;  // recorded as A's failure
  } cases[] = {
      {"a repair's veto", DDS_ERR_CHANGE_REFUSED, false},
      {"another refusal", DS_ERR_NO_SUCH_ENTRY, true},
      {"a positive answer", 1, true},
  };
  const std::u16string a = u"CN=A.O=org.T=RING";
  ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), DS_OK);
  struct RealClock {
    ~RealClock() { TreeParamSet("q7r.clock.virtual", nullptr); }
  } realAfter;
  char16_t mark = u'a';
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
    PartitionStatus before, s;
    ASSERT_TRUE(StatusFor(1, a, &before));
    ASSERT_EQ(before.kind, uint32_t(kStatusSynchronized));
    const size_t had = Descriptions(0).size();
    AddDescription(1, std::u16string(u"from B, ") + mark++);
    Drop();
    // A later second: a status written again would show it.
    ASSERT_EQ(TreeClockAdvance(2000), DS_OK);
    handlerAnswer = k.answer;
    ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, kSyncType, 0, AnswerSync), DS_OK);
    EXPECT_EQ(TreeNetworkSyncRound(), DDS_ERR_CHANGE_REFUSED);
    ASSERT_EQ(DDSUnRegisterForEvent(0, kSyncType, AnswerSync), DS_OK);
    EXPECT_EQ(Descriptions(0).size(), had);
    ASSERT_TRUE(StatusFor(1, a, &s));
    if (k.failed) {
      EXPECT_EQ(s.kind, uint32_t(kStatusRemoteError));
      EXPECT_EQ(s.error, DDS_ERR_CHANGE_REFUSED);
    } else {
      EXPECT_EQ(s.kind, before.kind);
      EXPECT_EQ(s.error, 0);
      EXPECT_EQ(s.time, before.time);
    }
    Drop();
    // The next round brings the change.
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    ExpectSameDescriptions(1, 0);
    ASSERT_TRUE(StatusFor(1, a, &s));
    EXPECT_EQ(s.kind, uint32_t(kStatusSynchronized));
    Drop();
  }
}

TEST_F(VetoTest, AgentTableWritesRaiseNothing) {
  uint32_t module = 0, version = 0;
  CIAStructure* cia = nullptr;
  ASSERT_EQ(DDSLoginCIA(0x5183, 85, &module, &version, &cia), DS_OK);
  uint32_t b = Id(0, u"CN=B.O=org.T=RING");
  Drop();
  StartVeto();
  // Slot 62 records a server's state as a value of its entry.
  EXPECT_EQ(cia->prepareConnect(b, 1, 1), DS_OK);
  EXPECT_EQ(cia->prepareConnect(b, 2, 1), DS_OK);
  cia->logout(&module);
  EXPECT_TRUE(Refused().empty());
}

TEST_F(VetoTest, TheNthRegistrationFails) {
  struct Case {
    const char* setting;
    std::vector<int> results;  // of five registrations
  } cases[] = {
      {"3", {DS_OK, DS_OK, DS_ERR_NO_MEMORY, DS_OK, DS_OK}},
      {"1", {DS_ERR_NO_MEMORY, DS_OK, DS_OK, DS_OK, DS_OK}},
      {"9", {DS_OK, DS_OK, DS_OK, DS_OK, DS_OK}},
      {"0", {DS_OK, DS_OK, DS_OK, DS_OK, DS_OK}},
      {"x", {DS_OK, DS_OK, DS_OK, DS_OK, DS_OK}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting);
    ASSERT_EQ(TreeParamSet("q7r.test.register.failat", k.setting), DS_OK);
    uint32_t types[5];
    for (uint32_t i = 0; i < 5; ++i) types[i] = DDSChangeEventType(i + 1);
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(DDSRegisterForEvent(nullptr, 0, types[i], 0, Refuse), k.results[i]) << i;
      // A failed registration registered nothing: the event goes through.
      bool registered = k.results[i] == DS_OK;
      EXPECT_EQ(DDSRaiseChange(i + 1, 0, 0) != 0, registered) << i;
    }
    for (uint32_t i = 0; i < 5; ++i)
      if (k.results[i] == DS_OK) EXPECT_EQ(DDSUnRegisterForEvent(0, types[i], Refuse), DS_OK);
    // Unset, the count starts again when the setting comes back.
    ASSERT_EQ(TreeParamSet("q7r.test.register.failat", nullptr), DS_OK);
    ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, types[0], 0, Refuse), DS_OK);
    ASSERT_EQ(DDSUnRegisterForEvent(0, types[0], Refuse), DS_OK);
  }
}

}  // namespace
