// The verbs and triggers that start syncs (39, 48, 63, 78, 92, the agent's
// slot 5, timed rounds), the schema partition in rounds, and the console and
// time verbs (99, 114), on the ring of ring_fixture.h.
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ring_fixture.h"
#include "tree/clock.h"
#include "tree/paramstore.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treestore/query.h"
#include "treestore/ring.h"

namespace {

using treestore::AttributeDef;
using treestore::EncodeString;
using treestore::kAttrDefinition;
using treestore::kNicknameSyncVector;
using treestore::kNoSuchAttribute;
using treestore::kOk;
using treestore::kPartitionSchema;
using treestore::kSynInteger;
using treestore::Schema;
using treestore::SyncVector;
using treestore::TimeStamp;
using treestore::ValueRecord;
using treestore::Values;
using ringtest::kB;
using ringtest::kC;
using ringtest::kOrg;
using ringtest::RingContext;
using ringtest::ScheduleTest;
using treestore::kNoSuchValue;
using treestore::kValuePresent;

const std::u16string kA = u"CN=A.O=org.T=RING", kRoot = u"T=RING";
const std::u16string kServerNames[3] = {u"." + kA, u"." + kB, u"." + kC};

using Request = std::vector<uint8_t>;

Request Words(std::initializer_list<uint32_t> words) {
  Request out;
  for (uint32_t w : words)
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(w >> (8 * k)));
  return out;
}

uint32_t Word(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

class SyncVerbTest : public ScheduleTest {
 protected:
  void TearDown() override {
    for (int32_t c : contexts_) TKCFreeContext(c);
    ScheduleTest::TearDown();
    TreeParamSet("q7r.clock.virtual", nullptr);
  }
  // The administrator, logged in on A and authenticated on server i.
  int32_t Admin(int i) {
    int32_t c = RingContext(&contexts_, u"admin.org", "ring-Secret");
    if (i) {
      EXPECT_EQ(TKCConnectToServerByName(c, 0, U(kServerNames[i])), DS_OK);
      EXPECT_EQ(TKCAuthenticateConnection(c), DS_OK);
    }
    return c;
  }
  int Send(int32_t c, uint32_t verb, const Request& r) {
    return TKCRequest(c, verb, uint32_t(r.size()), r.data(), 0, nullptr, nullptr);
  }
  // The virtual clock, one second past the seeding: every server seeded its
  // schema for itself under one replica number, so a change in the same
  // second as a seed could sort before a seed's stamp.
  void Virtual() {
    ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), DS_OK);
    ASSERT_EQ(TreeClockAdvance(1000), DS_OK);
  }
  uint32_t DefinitionId(int i, const char16_t* name) {
    uint32_t id = 0;
    return Schema(S(i)).findByName(false, name, &id) == kOk ? id : 0;
  }
  void Define(int i, const char16_t* name) {
    AttributeDef def;
    def.name = name;
    def.syntax = kSynInteger;
    ASSERT_EQ(Schema(S(i)).createAttribute(&def), kOk);
  }

  // The present Status values of a server object in server i's store.
  std::vector<uint32_t> States(int i, const std::u16string& server) {
    uint32_t status = 0;
    EXPECT_EQ(Schema(S(i)).findByNickname(104, &status), kOk);
    std::vector<uint32_t> out;
    ValueRecord v;
    int st = Values(S(i)).firstOf(Id(i, server), status, &v);
    for (; st == kOk; st = Values(S(i)).next(v, &v))
      if ((v.flags & kValuePresent) && v.data.size() == 4) out.push_back(Word(v.data.data()));
    EXPECT_TRUE(st == kNoSuchValue || st == kNoSuchAttribute) << st;
    return out;
  }

  std::vector<int32_t> contexts_;
};

TEST_F(SyncVerbTest, ASchemaChangeOnAnyServerSpreadsInARound) {
  const char16_t* names[3] = {u"Made On A", u"Made On B", u"Made On C"};
  Virtual();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Define(i, names[i]);
    Drop();
    EXPECT_EQ(TreeNetworkSyncRound(), DS_OK);
    for (int j = 0; j < 3; ++j) EXPECT_NE(DefinitionId(j, names[i]), 0u) << j;
  }
  // Each server's schema vector now knows the others.
  SyncVector v;
  ASSERT_EQ(ReadSyncVector(S(2), kPartitionSchema, &v), kOk);
  EXPECT_FALSE(v.empty());
}

TEST_F(SyncVerbTest, RequestSchemaSendsItToTheListedServersFromNothing) {
  Virtual();
  // C forgets its schema vector, as a server does before asking for the
  // schema again; A has a definition that no round has carried.
  {
    uint32_t attr = 0;
    ASSERT_EQ(Schema(S(2)).findByNickname(kNicknameSyncVector, &attr), kOk);
    int st = Values(S(2)).purgeAttribute(S(2).schemaRootId(), attr);
    ASSERT_TRUE(st == kOk || st == kNoSuchAttribute) << st;
  }
  Define(0, u"Requested");
  uint32_t cOnA = Id(0, kC), org = Id(0, kOrg);
  Drop();
  int32_t c = Admin(0);
  struct Refused {
    const char* what;
    Request request;
    int status;
  } refused[] = {
      {"unknown function", Words({0, 0, 5, cOnA}), DS_ERR_INVALID},
      {"no server object", Words({0, 0, 16, org, 4}), DS_ERR_NO_SUCH_ENTRY},
      {"missing value", Words({0, 0, 16, cOnA}), DS_ERR_INVALID},
      {"trailing word", Words({0, 0, 3, cOnA, 0}), DS_ERR_INVALID},
      {"flags", Words({0, 1, 16, cOnA, 4}), DS_ERR_INVALID},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Send(c, TREE_VERB_CONTROL, r.request), r.status);
  }
  // Nothing listed yet: the request sends to nobody.
  ASSERT_EQ(Send(c, TREE_VERB_REQUEST_SCHEMA, Words({0, 0, 0})), DS_OK);
  EXPECT_EQ(DefinitionId(2, u"Requested"), 0u);
  Drop();
  ASSERT_EQ(Send(c, TREE_VERB_CONTROL, Words({0, 0, 16, cOnA, 4})), DS_OK);
  ASSERT_EQ(Send(c, TREE_VERB_CONTROL, Words({0, 0, 3, cOnA})), DS_OK);
  ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
  ASSERT_EQ(Send(c, TREE_VERB_REQUEST_SCHEMA, Words({0, 0, 0})), DS_OK);
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].verb, uint32_t(TREE_VERB_REQUEST_SCHEMA));
  EXPECT_EQ(log[0].slot, 0u);
  EXPECT_EQ(log[0].partition, kPartitionSchema);
  EXPECT_EQ(log[0].server, servers_[0]);
  EXPECT_EQ(log[0].result, DS_OK);
  EXPECT_NE(DefinitionId(2, u"Requested"), 0u);
  EXPECT_EQ(DefinitionId(1, u"Requested"), 0u);  // B is on no list
  SyncVector v;
  ASSERT_EQ(ReadSyncVector(S(2), kPartitionSchema, &v), kOk);
  EXPECT_FALSE(v.empty());
}

TEST_F(SyncVerbTest, ASchemaEpochOnTheRootMasterWinsEverywhere) {
  Virtual();
  Define(0, u"Epoch Size");
  Drop();
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  // B changes its copy later; no round carries it.
  ASSERT_EQ(TreeClockAdvance(2000), DS_OK);
  AttributeDef changed;
  ASSERT_EQ(Schema(S(1)).readAttribute(DefinitionId(1, u"Epoch Size"), &changed), kOk);
  changed.upper = 77;
  ASSERT_EQ(Schema(S(1)).updateAttribute(changed), kOk);
  ValueRecord packed;
  ASSERT_EQ(Values(S(1)).firstOf(changed.id, kAttrDefinition, &packed), kOk);
  TimeStamp ts;
  ASSERT_EQ(S(1).newTimeStamp(kPartitionSchema, &ts), kOk);
  ASSERT_EQ(Values(S(1)).setMts(packed.id, ts), kOk);
  Drop();
  ASSERT_EQ(TreeClockAdvance(2000), DS_OK);

  EXPECT_EQ(Send(Admin(1), TREE_VERB_SCHEMA_EPOCH, Words({0, 0})), TREE_ERR_NOT_MASTER);
  int32_t c = Admin(0);
  EXPECT_EQ(Send(c, TREE_VERB_SCHEMA_EPOCH, Words({0, 1})), DS_ERR_INVALID);
  ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
  ASSERT_EQ(Send(c, TREE_VERB_SCHEMA_EPOCH, Words({0, 0})), DS_OK);
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].verb, uint32_t(TREE_VERB_SCHEMA_EPOCH));
  EXPECT_EQ(log[0].result, DS_OK);
  for (int i : {1, 2}) {
    AttributeDef got;
    ASSERT_EQ(Schema(S(i)).readAttribute(DefinitionId(i, u"Epoch Size"), &got), kOk);
    EXPECT_EQ(got.upper, 0u) << i;
  }
}

TEST_F(SyncVerbTest, SyncUpToSendsOrReceivesTheWholePartition) {
  AddDescription(1, u"from B");
  uint32_t rootOnA = Id(0, kRoot), rootOnB = Id(1, kRoot), cOnA = Id(0, kC), aOnA = Id(0, kA);
  Drop();
  // Send: B's change goes to its ring.
  ASSERT_EQ(Send(Admin(1), TREE_VERB_SYNC_UP_TO, Words({0, 2, rootOnB})), DS_OK);
  ExpectSameDescriptions(1, 0);
  ExpectSameDescriptions(1, 2);
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].verb, uint32_t(TREE_VERB_SYNC_UP_TO));
  EXPECT_EQ(log[0].code, 2);
  EXPECT_EQ(log[0].server, servers_[1]);
  EXPECT_EQ(log[0].partition, Partition(1));
  EXPECT_EQ(log[0].result, DS_OK);

  // C loses the value without a deletion: its vector says it has it, so
  // only a receive from nothing brings it back.
  std::vector<ValueRecord> onC = Descriptions(2);
  ASSERT_EQ(onC.size(), 1u);
  ASSERT_EQ(Values(S(2)).purge(onC[0].id), kOk);
  Drop();
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  EXPECT_TRUE(Descriptions(2).empty());
  Drop();
  int32_t c = Admin(0);
  EXPECT_EQ(Send(c, TREE_VERB_SYNC_UP_TO, Words({0, 1, rootOnA, aOnA})), TREE_ERR_IS_MASTER);
  ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
  ASSERT_EQ(Send(c, TREE_VERB_SYNC_UP_TO, Words({0, 1, rootOnA, cOnA})), DS_OK);
  ExpectSameDescriptions(0, 2);
  log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 1);
  EXPECT_EQ(log[0].result, DS_OK);
}

// A send to the ring makes each partner take the partition whole, as a
// receive does: C's copy of a value that differs from A's at the same stamp
// (C's own damage, which no round's vector shows) is mended by it.
TEST_F(SyncVerbTest, ASendToTheRingMendsACopyOfTheSameStamp) {
  AddDescription(0, u"A's");
  const uint32_t rootOnA = Id(0, kRoot);
  Drop();
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  ExpectSameDescriptions(0, 2);
  std::vector<ValueRecord> onC = Descriptions(2);
  ASSERT_EQ(onC.size(), 1u);
  const std::vector<uint8_t> other = EncodeString(u"C's own damage");
  ASSERT_EQ(Values(S(2)).setData(onC[0].id, other.data(), other.size()), kOk);
  Drop();
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  ASSERT_EQ(Descriptions(2)[0].data, other) << "no round's vector shows it";
  Drop();
  ASSERT_EQ(Send(Admin(0), TREE_VERB_SYNC_UP_TO, Words({0, 2, rootOnA})), DS_OK);
  ExpectSameDescriptions(0, 1);
  ExpectSameDescriptions(0, 2);
}

// A receive whose send fails answers with the send's code, not as done: the
// one who asked learns it from the answer, not from the sync log alone.
TEST_F(SyncVerbTest, AReceiveWhoseSendFailsAnswersWithItsCode) {
  uint32_t rootOnA = Id(0, kRoot), cOnA = Id(0, kC);
  Drop();
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 0), DS_OK);
  int32_t c = Admin(0);
  ASSERT_EQ(TreeNetworkClearSyncLog(), DS_OK);
  EXPECT_EQ(Send(c, TREE_VERB_SYNC_UP_TO, Words({0, 1, rootOnA, cOnA})), TREE_ERR_UNREACHABLE);
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, TREE_ERR_UNREACHABLE);
  // A send to the ring keeps answering for itself alone: a partner that is
  // off is the round's to report.
  Drop();
  EXPECT_EQ(Send(c, TREE_VERB_SYNC_UP_TO, Words({0, 2, rootOnA})), DS_OK);
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 1), DS_OK);
  Drop();
  EXPECT_EQ(Send(c, TREE_VERB_SYNC_UP_TO, Words({0, 1, rootOnA, cOnA})), DS_OK);
}

// An overwrite on a replica that no round carried before the epoch: the
// master's values replace it on every server, so every server ends with
// the master's value alone, not with both.
TEST_F(SyncVerbTest, AnEpochReplacesAnOverwriteTheMasterNeverHad) {
  Virtual();
  AddDescription(0, u"master's");
  uint32_t rootOnA = Id(0, kRoot);
  Drop();
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  ASSERT_EQ(TreeClockAdvance(2000), DS_OK);
  {
    const std::vector<uint8_t> data = EncodeString(u"replica's");
    ASSERT_EQ(Values(S(1)).overwrite(Id(1, kOrg), Attr(1, u"Description"), data.data(),
                                     data.size()),
              kOk);
  }
  Drop();
  ASSERT_EQ(TreeClockAdvance(2000), DS_OK);
  ASSERT_EQ(Send(Admin(0), TREE_VERB_REPAIR_TIME_STAMPS, Words({0, 2, rootOnA})), DS_OK);
  for (int round = 0; round < 2; ++round) {
    Drop();
    ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  }
  for (int i = 0; i < 3; ++i) {
    std::vector<std::vector<uint8_t>> present;
    for (const ValueRecord& v : Descriptions(i))
      if (v.flags & kValuePresent) present.push_back(v.data);
    EXPECT_EQ(present, std::vector<std::vector<uint8_t>>{EncodeString(u"master's")}) << i;
  }
}

TEST_F(SyncVerbTest, RepairTimeStampsOnTheMasterMakesItsCopyWin) {
  Virtual();
  AddDescription(0, u"master's");
  uint32_t rootOnA = Id(0, kRoot), rootOnB = Id(1, kRoot);
  Drop();
  ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
  // B's copy of the value changes later; no round carries it.
  ASSERT_EQ(TreeClockAdvance(2000), DS_OK);
  {
    std::vector<ValueRecord> onB = Descriptions(1);
    ASSERT_EQ(onB.size(), 1u);
    std::vector<uint8_t> data = EncodeString(u"replica's");
    ASSERT_EQ(Values(S(1)).setData(onB[0].id, data.data(), data.size()), kOk);
    TimeStamp ts;
    ASSERT_EQ(S(1).newTimeStamp(Partition(1), &ts), kOk);
    ASSERT_EQ(Values(S(1)).setMts(onB[0].id, ts), kOk);
  }
  Drop();
  ASSERT_EQ(TreeClockAdvance(2000), DS_OK);
  EXPECT_EQ(Send(Admin(1), TREE_VERB_REPAIR_TIME_STAMPS, Words({0, 2, rootOnB})),
            TREE_ERR_NOT_MASTER);
  int32_t c = Admin(0);
  EXPECT_EQ(Send(c, TREE_VERB_REPAIR_TIME_STAMPS, Words({0, 1, rootOnA})), DS_ERR_INVALID);
  ASSERT_EQ(Send(c, TREE_VERB_REPAIR_TIME_STAMPS, Words({0, 2, rootOnA})), DS_OK);
  ExpectSameDescriptions(0, 1);
  ExpectSameDescriptions(0, 2);
  std::vector<ValueRecord> onB = Descriptions(1);
  ASSERT_EQ(onB.size(), 1u);
  EXPECT_EQ(onB[0].data, EncodeString(u"master's"));
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].verb, uint32_t(TREE_VERB_REPAIR_TIME_STAMPS));
  EXPECT_EQ(log[0].code, 2);
  EXPECT_EQ(log[0].result, DS_OK);
  // Every value got a new stamp, and no entry is older than its newest value
  // (the server's own vector and status reports keep theirs), on the master
  // and where the round carried them.
  uint32_t vector = 0, status = 0;
  ASSERT_EQ(Schema(S(0)).findByNickname(kNicknameSyncVector, &vector), kOk);
  ASSERT_EQ(Schema(S(0)).findByName(false, u"Partition Status", &status), kOk);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    treestore::Scope scope;
    scope.kind = treestore::Scope::Kind::kPartition;
    scope.base = Partition(i);
    treestore::Query q(S(i), scope, treestore::Filter::flagsAll(treestore::kEntryPresent));
    ASSERT_EQ(q.status(), kOk);
    treestore::EntryRecord e;
    int entries = 0, st;
    for (st = q.first(&e); st == kOk; st = q.next(&e), ++entries) {
      std::vector<ValueRecord> values;
      treestore::ValueKey next;
      bool more = false;
      const int listed = Values(S(i)).list(e.id, 0, treestore::ValueKey{}, 4096, SIZE_MAX,
                                           &values, &next, &more);
      if (listed == kNoSuchAttribute) continue;
      ASSERT_EQ(listed, kOk);
      for (const ValueRecord& v : values) {
        if (!(v.flags & kValuePresent) || v.attr == vector || v.attr == status) continue;
        EXPECT_GE(e.mts.packed(), v.mts.packed()) << std::string(e.rdn.begin(), e.rdn.end());
      }
    }
    EXPECT_EQ(st, treestore::kEndOfIteration);
    EXPECT_GT(entries, 3);
  }
}

TEST_F(SyncVerbTest, SlotFiveAsksAServerToSyncWithAnotherOfItsRing) {
  AddDescription(1, u"B for C");
  uint32_t rootOnB = Id(1, kRoot), cHere = Id(0, kC), orgHere = Id(0, kOrg);
  Drop();
  int32_t c = Admin(1);
  ASSERT_EQ(TKCSetContextEntryID(c, rootOnB), DS_OK);
  struct Refused {
    const char* what;
    int a;
    unsigned number, server;
    int status;
  } refused[] = {
      {"another first argument", 2, 2, cHere, DS_ERR_BAD_ARGUMENT},
      {"not B's replica number", 1, 3, cHere, DS_ERR_INVALID},
      {"no server of the ring", 1, 2, orgHere, DS_ERR_NO_SUCH_ENTRY},
      {"no entry", 1, 2, 0x00FFFFF0u, DS_ERR_NO_SUCH_ENTRY},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(cia_->syncReplicaWith(c, r.a, 1, r.number, 0, r.server), r.status);
  }
  EXPECT_TRUE(Log().empty());
  ASSERT_EQ(cia_->syncReplicaWith(c, 1, 1, 2, 0, cHere), DS_OK);
  ExpectSameDescriptions(1, 2);
  EXPECT_TRUE(Descriptions(0).empty());  // only C was asked for
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].slot, 5u);
  EXPECT_EQ(log[0].verb, 0u);
  EXPECT_EQ(log[0].server, servers_[1]);
  EXPECT_EQ(log[0].partition, Partition(1));
  EXPECT_EQ(log[0].result, DS_OK);

  // A partner that is off: the request is taken, the log has the failure.
  Drop();
  ASSERT_EQ(TreeServerSetOnline(servers_[2], 0), DS_OK);
  ASSERT_EQ(cia_->syncReplicaWith(c, 1, 1, 2, 0, cHere), DS_OK);
  log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].result, TREE_ERR_UNREACHABLE);

  // A partner with no server at all: refused at once, nothing logged.
  Drop();
  ASSERT_EQ(TreeServerClose(servers_[2]), DS_OK);
  servers_[2] = -1;
  EXPECT_EQ(cia_->syncReplicaWith(c, 1, 1, 2, 0, cHere), TREE_ERR_UNREACHABLE);
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(SyncVerbTest, ServersUpSetsEveryServerObjectsStatus) {
  int32_t c = Admin(1);
  uint32_t status = 0;
  ASSERT_EQ(Schema(S(1)).findByNickname(104, &status), kOk);
  Drop();
  for (uint32_t state : {1u, 2u}) {
    SCOPED_TRACE(state);
    ASSERT_EQ(Send(c, TREE_VERB_CONSOLE, Words({0, 3, 2, 8, state, 0})), DS_OK);
    for (const std::u16string& name : kServerNames)
      EXPECT_EQ(States(1, name), std::vector<uint32_t>{state});
    Drop();
  }
  struct Refused {
    const char* what;
    Request request;
  } refused[] = {
      {"function 1", Words({0, 1, 0, 8, 3, 1})},
      {"state 3", Words({0, 3, 2, 8, 3, 0})},
      {"byte count", Words({0, 3, 2, 12, 2, 0})},
      {"short", Words({0, 3, 2, 8, 2})},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Send(c, TREE_VERB_CONSOLE, r.request), DS_ERR_INVALID);
  }
}

// A server's state, set again and again by the console verb, by servers
// going down and up and by the agent, replicates as any value does: what is
// replaced ends on every replica, and the copies stay the same.
TEST_F(SyncVerbTest, ServerStatesSetOverAndOverReplicaAlike) {
  Virtual();
  int32_t c = Admin(0);
  CIAStructure* cia = cia_;
  const uint32_t bOnA = Id(0, kB);
  Drop();
  // The state of B as the agent on A reads it: the present values.
  auto agentReads = [&] {
    std::vector<uint32_t> out;
    EXPECT_EQ(cia->beginLock(CIA_LOCK_SHARED, 0, 0), 0);
    const CIAEntryTable& e = *cia->store->entry;
    const CIAValueTable& v = *cia->store->value;
    CIAHandle entry{CIA_KIND_STORE, 0}, value{CIA_KIND_STORE, 0};
    if (e.use(&entry, bOnA) == 0) {
      int st = e.getAttributeOf(&entry, &value, cia->nickNameToID(104));
      for (; st == 0; st = v.next(&value)) {
        if (!(v.flags(&value) & kValuePresent)) continue;
        uint32_t state = 0;
        unsigned long got = 0;
        EXPECT_EQ(v.getData(&value, 4, &got, &state), 0);
        out.push_back(state);
      }
    }
    v.free(&value);
    e.free(&entry);
    EXPECT_EQ(cia->endLock(), 0);
    return out;
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    uint32_t state;  // B's state afterwards
  } steps[] = {
      {"console: down", [&] { ASSERT_EQ(Send(c, TREE_VERB_CONSOLE, Words({0, 3, 2, 8, 1, 0})), DS_OK); }, 1},
      {"console: up", [&] { ASSERT_EQ(Send(c, TREE_VERB_CONSOLE, Words({0, 3, 2, 8, 2, 0})), DS_OK); }, 2},
      {"console: up again", [&] { ASSERT_EQ(Send(c, TREE_VERB_CONSOLE, Words({0, 3, 2, 8, 2, 0})), DS_OK); }, 2},
      {"B goes down and comes back", [&] {
         ASSERT_EQ(TreeServerSetOnline(servers_[1], 0), DS_OK);
         ASSERT_EQ(TreeClockAdvance(1000), DS_OK);
         ASSERT_EQ(TreeServerSetOnline(servers_[1], 1), DS_OK);
       }, 2},
      {"the agent: down", [&] {
         ASSERT_EQ(cia->prepareConnect(bOnA, 1, 1), 0);
       }, 1},
      {"console: up", [&] { ASSERT_EQ(Send(c, TREE_VERB_CONSOLE, Words({0, 3, 2, 8, 2, 0})), DS_OK); }, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(TreeClockAdvance(1000), DS_OK);
    step.act();
    if (HasFatalFailure()) break;
    ASSERT_EQ(TreeNetworkSyncRound(), DS_OK);
    EXPECT_EQ(agentReads(), std::vector<uint32_t>{step.state});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(States(i, kB), std::vector<uint32_t>{step.state}) << i;
    EXPECT_EQ(Differences(0, 1), "");
    EXPECT_EQ(Differences(0, 2), "");
    Drop();
  }
}

TEST_F(SyncVerbTest, TheTimeVerbAnswersTheServersClock) {
  Virtual();
  ASSERT_EQ(TreeServerSetClockOffset(servers_[2], 75), DS_OK);
  // Connected only: the time needs no identity.
  int32_t c = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &c), DS_OK);
  contexts_.push_back(c);
  ASSERT_EQ(TKCSetContextFlags(c, TKC_FLAGS_TOOLBOX, 0), DS_OK);
  ASSERT_EQ(TKCSetContextBaseDN(c, U(u".RING."), nullptr), DS_OK);
  ASSERT_EQ(TKCConnectToReferral(c, 0, nullptr), DS_OK);
  ASSERT_EQ(TKCConnectToServerByName(c, 0, U(kServerNames[2])), DS_OK);
  const uint8_t time[3] = {0, 1, 1};
  uint8_t reply[48] = {};
  uint32_t length = 0;
  ASSERT_EQ(TKCYCPRequest(c, TREE_VERB_TIME, 3, time, sizeof reply, &length, reply), DS_OK);
  ASSERT_EQ(length, TREE_TIME_REPLY_BYTES);
  EXPECT_EQ(Word(reply), TreeClockSeconds(0) + 75);
  EXPECT_EQ(Word(reply + 8), 0x506u);
  uint32_t pinged[2] = {};
  ASSERT_EQ(TKCPingEx(c, TKC_PING_HELD | TKC_PING_TIME, sizeof pinged, pinged), DS_OK);
  EXPECT_EQ(pinged[1], Word(reply));

  // A closed database still tells its time.
  ASSERT_EQ(TreeServerSetDatabaseOpen(servers_[2], 0), DS_OK);
  EXPECT_EQ(TKCYCPRequest(c, TREE_VERB_TIME, 3, time, sizeof reply, &length, reply), DS_OK);
  ASSERT_EQ(TreeServerSetDatabaseOpen(servers_[2], 1), DS_OK);

  // Too small a buffer: the size, nothing cut.
  std::memset(reply, 0xEE, sizeof reply);
  EXPECT_EQ(TKCYCPRequest(c, TREE_VERB_TIME, 3, time, 8, &length, reply), DS_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, TREE_TIME_REPLY_BYTES);
  EXPECT_EQ(reply[0], 0xEE);
  struct Refused {
    const char* what;
    Request request;
  } refused[] = {
      {"trailing byte", {0, 1, 1, 0}}, {"short", {0, 1}}, {"other item", {0, 1, 2}},
      {"version", {1, 1, 1}},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(TKCYCPRequest(c, TREE_VERB_TIME, uint32_t(r.request.size()), r.request.data(),
                            sizeof reply, &length, reply),
              DS_ERR_INVALID);
  }
}

// Every verb refuses a request with a byte after its last field, or cut
// short, and changes nothing: no sync starts, no value moves.
TEST_F(SyncVerbTest, MalformedRequestsChangeNothing) {
  AddDescription(0, u"stays on A");
  uint32_t rootOnA = Id(0, kRoot), cOnA = Id(0, kC);
  Drop();
  int32_t c = Admin(0);
  struct Case {
    uint32_t verb;
    Request request;
  } cases[] = {
      {TREE_VERB_REQUEST_SCHEMA, Words({0, 0, 0})},
      {TREE_VERB_CONTROL, Words({0, 0, 16, cOnA, 4})},
      {TREE_VERB_REPAIR_TIME_STAMPS, Words({0, 2, rootOnA})},
      {TREE_VERB_SYNC_UP_TO, Words({0, 2, rootOnA})},
      {TREE_VERB_SYNC_UP_TO, Words({0, 1, rootOnA, cOnA})},
      {TREE_VERB_SCHEMA_EPOCH, Words({0, 0})},
      {TREE_VERB_CONSOLE, Words({0, 3, 2, 8, 1, 0})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.verb);
    Request longer = k.request, shorter = k.request;
    longer.push_back(0);
    shorter.pop_back();
    EXPECT_EQ(Send(c, k.verb, longer), DS_ERR_INVALID);
    EXPECT_EQ(Send(c, k.verb, shorter), DS_ERR_INVALID);
  }
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(Descriptions(1).size(), 0u);
  EXPECT_EQ(Descriptions(2).size(), 0u);
  // The schema list stayed empty: a request for the schema sends to nobody.
  Drop();
  ASSERT_EQ(Send(c, TREE_VERB_REQUEST_SCHEMA, Words({0, 0, 0})), DS_OK);
  std::vector<TreeSyncLogItem> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].result, DS_OK);
  EXPECT_EQ(States(0, kB), std::vector<uint32_t>{});
}

int32_t RefuseChange(uint32_t, uint64_t, void*, uint32_t) { return DDS_ERR_CHANGE_REFUSED; }

// The verbs that write to the local directory raise their change event first:
// under a veto they are refused with -774, start no sync and change nothing.
TEST_F(SyncVerbTest, UnderAVetoTheWritingVerbsAreRefused) {
  AddDescription(0, u"stays as it is");
  uint32_t rootOnA = Id(0, kRoot);
  std::vector<ValueRecord> before = Descriptions(0);
  Drop();
  int32_t c = Admin(0);
  for (const DDSChangeEventRow& row : DDS_CHANGE_EVENTS)
    ASSERT_EQ(DDSRegisterForEvent(nullptr, 0, row.type, 0, RefuseChange), DS_OK);
  struct Case {
    uint32_t verb;
    Request request;
  } cases[] = {
      {TREE_VERB_REPAIR_TIME_STAMPS, Words({0, 2, rootOnA})},
      {TREE_VERB_SCHEMA_EPOCH, Words({0, 0})},
      {TREE_VERB_CONSOLE, Words({0, 3, 2, 8, 1, 0})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.verb);
    EXPECT_EQ(Send(c, k.verb, k.request), DDS_ERR_CHANGE_REFUSED);
  }
  for (const DDSChangeEventRow& row : DDS_CHANGE_EVENTS)
    EXPECT_EQ(DDSUnRegisterForEvent(0, row.type, RefuseChange), DS_OK);
  EXPECT_TRUE(Log().empty());
  std::vector<ValueRecord> after = Descriptions(0);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].mts, before[0].mts);
  EXPECT_EQ(States(0, kB), std::vector<uint32_t>{});
  Drop();
  // Once the veto is gone the same request goes through.
  EXPECT_EQ(Send(c, TREE_VERB_REPAIR_TIME_STAMPS, Words({0, 2, rootOnA})), DS_OK);
}

class TimedRoundTest : public SyncVerbTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), DS_OK);
    ASSERT_EQ(TreeParamSet("q7r.sync.interval", "60"), DS_OK);
    SyncVerbTest::SetUp();
  }
  void TearDown() override {
    SyncVerbTest::TearDown();
    TreeParamSet("q7r.sync.interval", nullptr);
  }
};

TEST_F(TimedRoundTest, ARoundRunsWhenTheIntervalHasPassed) {
  AddDescription(0, u"timed");
  Drop();
  ASSERT_EQ(TreeClockAdvance(59000), DS_OK);
  EXPECT_TRUE(Descriptions(1).empty());
  Drop();
  ASSERT_EQ(TreeClockAdvance(1000), DS_OK);  // the round runs in this thread
  ExpectSameDescriptions(0, 1);
  ExpectSameDescriptions(0, 2);
  // And again one interval later.
  AddDescription(0, u"timed again");
  Drop();
  ASSERT_EQ(TreeClockAdvance(60000), DS_OK);
  ExpectSameDescriptions(0, 1);
  // Turned off: no further round.
  ASSERT_EQ(TreeParamSet("q7r.sync.interval", "0"), DS_OK);
  ASSERT_EQ(TreeClockAdvance(60000), DS_OK);  // the armed one runs and stops them
  AddDescription(0, u"after");
  Drop();
  ASSERT_EQ(TreeClockAdvance(120000), DS_OK);
  EXPECT_EQ(Descriptions(1).size(), 2u);
}

}  // namespace
