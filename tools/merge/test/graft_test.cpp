// The graft of GTREE (G alone, made the local server here) below
// "OU=Graft.O=TOrg" of SRCTREE on E: the driver and its questions, the
// subordinate reference's request and its refusals, the references to the
// old root, the wait for the reference, and the status record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "globals.h"
#include "graftkit/graftkit.h"
#include "graft_phase.h"
#include "graft_registry.h"
#include "graft_steps.h"
#include "registry.h"
#include "resources.h"
#include "tree/agent.h"
#include "tree/cia.h"
#include "tree/paramstore.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "treeconnect.h"
#include "treehelpers.h"
#include "unit_world.h"

namespace grafttest {
namespace {

constexpr unsigned kGraftPhaseTestFile = 98;
constexpr char16_t kGraftOldRoot[] = u"T=" TREE_SAMPLE_T2;
constexpr char16_t kGrafted[] = u"DC=" TREE_SAMPLE_T2 ".OU=Graft.O=TOrg.T=" TREE_SAMPLE_T1;
constexpr char16_t kGraftContainer[] = u"OU=Graft.O=TOrg.T=" TREE_SAMPLE_T1;
constexpr char16_t kGraftTargetServer[] = u"CN=E.O=TOrg.T=" TREE_SAMPLE_T1;
constexpr char kGraftContainerName[] = "OU=Graft.O=TOrg";
constexpr int kGraftReferenceNickname = 148;
constexpr int kGraftSecurityEqualsNickname = 98;

std::u16string GraftAgentTree() { return reinterpret_cast<const char16_t*>(GetAgentTree()); }

// Whether E resolves the name on its own.
bool GraftOnE(const std::u16string& name) {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), 0);
  const unsigned char e[6] = {0x21, 0x4C, 127, 0, 0, 1};  // 127.0.0.1:8524
  EXPECT_EQ(TKCConnectToAddress(c, TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, 6, e), 0);
  const std::u16string full = u"." + name;
  const bool found = TKCResolveName(c, 0, reinterpret_cast<const uint16_t*>(full.c_str())) == 0;
  TKCFreeContext(c);
  return found;
}

bool GraftHoldsLocally(const std::u16string& name) {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCCreateContext(nullptr, &c), 0);
  EXPECT_EQ(TKCSetContextLocal(c, 0, 0), 0);
  const std::u16string full = u"." + name;
  const bool found = TKCResolveName(c, 0, reinterpret_cast<const uint16_t*>(full.c_str())) == 0;
  TKCFreeContext(c);
  return found;
}

// The verb 89 requests the server logged.
std::vector<TreeServerLogItem> TreeOperationsSent(int32_t server) {
  std::vector<TreeServerLogItem> log(64);
  uint32_t count = 0;
  EXPECT_EQ(TreeServerGetLog(server, 0, 64, log.data(), &count), 0);
  std::vector<TreeServerLogItem> sent;
  for (uint32_t i = 0; i < count; ++i) {
    if (log[i].verb == TREE_VERB_TREE_OPERATION) sent.push_back(log[i]);
  }
  return sent;
}

bool GraftShows(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// G is the local server (its tree a single-server one), every other server
// as the sample network has it; the target's names and login as a graft
// request gives them.
class GraftWorld : public ChannelTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FreshNetwork(true, interval_));
    ASSERT_EQ(TreeParamSet("q7r.test.agent.identityfail", identityFailures_), 0);
    ASSERT_EQ(DDSCloseLocalAgent(), 0);
    // As the graft layout has it: G's root's children may stand below the
    // Domain the graft makes of it, on both trees alike.
    for (int32_t server : {toolharness::UnitNetwork().g, toolharness::UnitNetwork().e})
      ASSERT_EQ(TreeServerPlantGraftSchema(server), 0);
    ASSERT_EQ(TreeServerSetLocal(toolharness::UnitNetwork().g), 0);
    ASSERT_EQ(DDSOpenLocalAgent(), 0);
    ChannelTest::SetUp();
    std::strcpy(graftkit::TargetTreeName, TREE_SAMPLE_T1);
    std::strcpy(graftkit::TargetTreeUserDN, "admin.TOrg");
    std::strcpy(graftkit::TargetTreeUserPW, toolharness::UnitPassword().c_str());
    std::strcpy(graftkit::TargetTreeGraftContainerName, kGraftContainerName);
    graftkit::xcludeFlagGlobal = 0;
    root_ = LocalID(kGraftOldRoot);
  }
  void TearDown() override {
    graftkit::LocalFree(serverName_, GRF_TAG(kGraftPhaseTestFile));
    if (graftkit::TargetTreeContext != TKC_NO_CONTEXT) {
      graftkit::LocalDCLogout(graftkit::TargetTreeContext, GRF_TAG(kGraftPhaseTestFile));
      graftkit::LocalDCFreeContext(graftkit::TargetTreeContext, GRF_TAG(kGraftPhaseTestFile));
      graftkit::TargetTreeContext = TKC_NO_CONTEXT;
    }
    std::memset(graftkit::TargetTreeUserPW, 0, sizeof graftkit::TargetTreeUserPW);
    Mail().AnswerYes();
    ChannelTest::TearDown();
    ASSERT_EQ(TreeParamSet("q7r.test.agent.identityfail", nullptr), 0);
    ASSERT_NO_FATAL_FAILURE(FreshNetwork(false));
  }

  // The target tree logged in on E and E chosen, as the check leaves them.
  void Checked() {
    ASSERT_NE(graftkit::SetupRootID(&channel_), 0u);
    const std::u16string dotted = u"." TREE_SAMPLE_T1 ".";
    std::copy(dotted.begin(), dotted.end() + 1, graftkit::FullDotTargetTreeName);
    ASSERT_EQ(graftkit::ConnectToTargetTree(&channel_), 0);
    ASSERT_EQ(graftkit::LocalAlloc(reinterpret_cast<void**>(&serverName_),
                                   sizeof kGraftTargetServer, GRF_TAG(kGraftPhaseTestFile)),
              0);
    ASSERT_EQ(CUnicodeToLocal(0, reinterpret_cast<const uint16_t*>(kGraftTargetServer),
                              sizeof kGraftTargetServer, serverName_),
              0);
  }

  // The Reference values of the entry, as entry IDs.
  std::set<uint32_t> References(uint32_t id) {
    std::set<uint32_t> ids;
    EXPECT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kGraftPhaseTestFile)), 0);
    NBEntryH entry;
    NBValueH value;
    EXPECT_EQ(entry.use(id), 0);
    const unsigned syntax = CIA->nickNameSyntax(kGraftReferenceNickname);
    for (int st = entry.getAttribute(&value, NNID(kGraftReferenceNickname)); st == 0;
         st = value.next()) {
      unsigned named = 0;
      if ((value.flags() & kValuePresent) != 0 && value.nbExtractEntryID(syntax, &named) == 0) {
        ids.insert(named);
      }
    }
    graftkit::LocalEndSharableLock(GRF_TAG(kGraftPhaseTestFile));
    return ids;
  }

  // A "Security Equals" value naming the tree root on each entry.
  void PlantReferrers(const std::vector<uint32_t>& ids) {
    ASSERT_EQ(graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(kGraftPhaseTestFile)), 0);
    ASSERT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(kGraftPhaseTestFile)), 0);
    NBEntryH root;
    ASSERT_EQ(root.use(root_), 0);
    for (uint32_t id : ids) {
      TIMESTAMP stamp{};
      ASSERT_EQ(CIA->newTimeStampsOld(1, root.partitionID(), &stamp), 0);
      uint32_t named = root_;
      CIAValueRecord value{};
      value.attrID = NNID(kGraftSecurityEqualsNickname);
      value.ts = stamp;
      value.flags = kValuePresent;
      value.size = sizeof named;
      value.data = &named;
      ASSERT_EQ(CIA->addValue(16, id, -1, &value), 0);
    }
    ASSERT_EQ(graftkit::LocalEndNameBaseTransaction(GRF_TAG(kGraftPhaseTestFile)), 0);
    graftkit::LocalEndExclusiveLock(GRF_TAG(kGraftPhaseTestFile));
  }

  // E's replica state in the local ring of the grafted partition (-1: none).
  int64_t TargetReplicaState() {
    EXPECT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kGraftPhaseTestFile)), 0);
    int count = 0;
    REPLICANODE* ring = nullptr;
    unsigned char* replica = nullptr;
    const uint32_t target = LocalID(kGraftTargetServer);
    EXPECT_EQ(graftkit::LocalGetReplicaRing(root_, &count, &ring, &replica, target,
                                            GRF_TAG(kGraftPhaseTestFile)),
              0);
    const int64_t state = replica != nullptr ? ReplicaStateOf(ReplicaWord(replica + 4)) : -1;
    graftkit::LocalFreeReplicaRing(ring, GRF_TAG(kGraftPhaseTestFile));
    graftkit::LocalEndSharableLock(GRF_TAG(kGraftPhaseTestFile));
    return state;
  }

  // Both trees as before the graft.
  void ExpectUngrafted() {
    EXPECT_EQ(GraftAgentTree(), u"" TREE_SAMPLE_T2);
    EXPECT_TRUE(GraftHoldsLocally(kGraftOldRoot));
    EXPECT_FALSE(GraftHoldsLocally(kGraftContainer));
    EXPECT_FALSE(GraftOnE(kGrafted));
  }

  // The subordinate reference asked for with E's log cleared, E answering
  // -649 `times` times first.
  int SubReferenceAfterTooSmall(uint32_t times, unsigned* parent, unsigned* target,
                                unsigned* reference) {
    const int32_t e = toolharness::UnitNetwork().e;
    EXPECT_EQ(TreeServerClearLog(e), 0);
    EXPECT_EQ(TreeServerAnswerNext(e, TREE_VERB_TREE_OPERATION, -649, times), 0);
    return graftkit::GraftCreateSubReference(LocalPartition(), parent, target, reference,
                                             &channel_);
  }

  // The subordinate reference asked for once; the target's reference root
  // into reference.
  int CreateSubReference(unsigned* reference) {
    unsigned parent = 0;
    unsigned target = 0;
    return graftkit::GraftCreateSubReference(LocalPartition(), &parent, &target, reference,
                                             &channel_);
  }

  // The partition of the local tree root.
  uint32_t LocalPartition() {
    EXPECT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kGraftPhaseTestFile)), 0);
    NBEntryH root;
    EXPECT_EQ(root.use(root_), 0);
    const uint32_t partition = root.partitionID();
    graftkit::LocalEndSharableLock(GRF_TAG(kGraftPhaseTestFile));
    return partition;
  }

  // Synchronisation rounds every that many seconds of the virtual clock
  // (none when null).
  const char* interval_ = nullptr;
  // Refusals of the agent's identity read after the agent opens (none when null).
  const char* identityFailures_ = nullptr;
  uint32_t root_ = 0;
  char* serverName_ = nullptr;
};

class GraftWithRounds : public GraftWorld {
 protected:
  GraftWithRounds() { interval_ = "5"; }
};

class GraftIdentityOnceRefused : public GraftWorld {
 protected:
  GraftIdentityOnceRefused() {
    interval_ = "5";
    identityFailures_ = "1";
  }
};

Children GraftChildren(const Children& extra = {}) {
  Children children{{"GRAFTOR:sourceTreeUser", "admin.GOrg"},
                    {"GRAFTOR:sourceTreeUserPassword", toolharness::UnitPassword()},
                    {"GRAFTOR:targetTreeName", TREE_SAMPLE_T1},
                    {"GRAFTOR:targetTreeUser", "admin.TOrg"},
                    {"GRAFTOR:targetTreeUserPassword", toolharness::UnitPassword()},
                    {"GRAFTOR:targetTreeContainer", kGraftContainerName}};
  children.insert(children.end(), extra.begin(), extra.end());
  return children;
}

// Yes, unasked: the root stands below the container as a Domain object, G
// serves the target tree after its database was opened again, E's
// reference in G's ring is on, and the entries that named the old root are
// named in its Reference values.
TEST_F(GraftWithRounds, GraftedWithoutAQuestionTheTreeServesTheTargetTree) {
  const uint32_t org = LocalID(u"O=GOrg." + std::u16string(kGraftOldRoot));
  const uint32_t admin = LocalID(u"CN=admin.O=GOrg." + std::u16string(kGraftOldRoot));
  ASSERT_NO_FATAL_FAILURE(PlantReferrers({org, admin}));
  ASSERT_FALSE(References(root_).contains(org));
  const Lines lines = Run("GraftTree", GraftChildren({{"GRAFTOR:Xclude", ""}}));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.end() - 4, lines.end()), (Lines{M(464), M(742), M(747), "S:0: END"}))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(GraftShows(lines, "Q:" + M(463).substr(2)));
  EXPECT_FALSE(GraftShows(lines, M(352)));
  EXPECT_FALSE(GraftShows(lines, M(32)));
  EXPECT_TRUE(GraftShows(lines, M(712, {"20"})));
  EXPECT_EQ(GraftAgentTree(), u"" TREE_SAMPLE_T1);
  EXPECT_EQ(LocalID(kGrafted), root_);
  EXPECT_FALSE(GraftHoldsLocally(kGraftOldRoot));
  EXPECT_TRUE(GraftOnE(kGrafted));
  EXPECT_EQ(TargetReplicaState(), 0);
  const std::set<uint32_t> references = References(root_);
  EXPECT_TRUE(references.contains(org) && references.contains(admin))
      << ::testing::PrintToString(references);
}

// No: the end and -1, nothing grafted on either side.
TEST_F(GraftWorld, AnsweredNoNeitherTreeChanges) {
  Mail().AnswerNo();
  const Lines lines = Run("GraftTree", GraftChildren());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{"Q:" + M(463).substr(2), M(747),
                                                        Final(kDeclined)}))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(GraftShows(lines, M(95)));
  ExpectUngrafted();
}

// The target's partition busy at the request: message 23, then 352 and 68
// and one end; nothing grafted, the aborted placing of the root left
// nothing behind.
TEST_F(GraftWorld, APartitionBusyAtTheRequestEndsOnceBeforeTheGraft) {
  Mail().Hold();
  ASSERT_EQ(Code(Request("GraftTree", GraftChildren())), 0);
  ASSERT_TRUE(Mail().WaitForQuestion());
  // Set while question 463 waits: the check's own requests are done.
  ASSERT_EQ(TreeServerAnswerNext(toolharness::UnitNetwork().e, TREE_VERB_TREE_OPERATION, -654, 1),
            0);
  Mail().Release(true);
  const Lines lines = Mail().WaitForEnd(kClient);
  WaitForWorkers();
  const std::string busy =
      M(23, {graftkitGetBuiltInMsgTable()->messages[graftkit::errToMsgID(-654)]});
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
            (Lines{busy, M(352), M(68), M(747), "S:-1: END"}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(747)), 1);
  ExpectUngrafted();
}

// The identity refused once after the graft: 307, then the graft
// completes as a success does; never "Merge Unsuccessful", and no line
// says the merging failed (352) before the status 0.
TEST_F(GraftIdentityOnceRefused, AFailureAfterTheGraftCompletesItAsASuccess) {
  const Lines lines = Run("GraftTree", GraftChildren({{"GRAFTOR:Xclude", ""}}));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
            (Lines{M(307), M(464), M(742), M(747), "S:0: END"}))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(GraftShows(lines, M(352)));
  EXPECT_FALSE(GraftShows(lines, M(68)));
  EXPECT_EQ(GraftAgentTree(), u"" TREE_SAMPLE_T1);
  EXPECT_EQ(LocalID(kGrafted), root_);
}

// Too small a buffer for the reply: the whole request again at twice the
// size, and the reference made.
TEST_F(GraftWorld, TooSmallABufferSendsTheRequestAgainAtTwiceTheSize) {
  ASSERT_NO_FATAL_FAILURE(Checked());
  unsigned parent = 0;
  unsigned target = 0;
  unsigned reference = 0;
  ASSERT_EQ(SubReferenceAfterTooSmall(1, &parent, &target, &reference), 0);
  const std::vector<TreeServerLogItem> sent = TreeOperationsSent(toolharness::UnitNetwork().e);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].replyRoom, 8192u);
  EXPECT_EQ(sent[1].replyRoom, 16384u);
  EXPECT_EQ(sent[0].size, sent[1].size);
  EXPECT_TRUE(GraftOnE(kGrafted));
  // The committed names: the container and E are local entries now.
  EXPECT_EQ(parent, LocalID(kGraftContainer));
  EXPECT_EQ(target, LocalID(kGraftTargetServer));
  EXPECT_NE(reference, 0u);
  EXPECT_EQ(GraftAgentTree(), u"" TREE_SAMPLE_T2);
}

// Too small every time: the doubling stops at 1 MiB with the server's code.
TEST_F(GraftWorld, TheDoublingStopsAt1MiB) {
  ASSERT_NO_FATAL_FAILURE(Checked());
  const int32_t e = toolharness::UnitNetwork().e;
  unsigned parent = 0;
  unsigned target = 0;
  unsigned reference = 0;
  EXPECT_EQ(SubReferenceAfterTooSmall(20, &parent, &target, &reference), -649);
  ASSERT_EQ(TreeServerAnswerNext(e, TREE_VERB_TREE_OPERATION, 0, 0), 0);
  std::vector<uint32_t> rooms;
  for (const TreeServerLogItem& item : TreeOperationsSent(e)) rooms.push_back(item.replyRoom);
  std::vector<uint32_t> expected;
  for (uint32_t room = 8192; room <= (1u << 20); room *= 2) expected.push_back(room);
  EXPECT_EQ(rooms, expected);
  ExpectUngrafted();
}

// The container gone when the graft runs: 465, nothing sent, nothing local.
TEST_F(GraftWorld, AContainerGoneAtTheGraftStopsBeforeAnythingChanges) {
  ASSERT_NO_FATAL_FAILURE(Checked());
  std::strcpy(graftkit::TargetTreeGraftContainerName, "OU=Gone.O=TOrg");
  EXPECT_EQ(graftkit::GraftTrees(serverName_, &channel_), -601);
  EXPECT_TRUE(GraftShows(Mail().Take(kClient), M(465)));
  EXPECT_EQ(graftkit::OperationCompleted, 0u);
  ExpectUngrafted();
}

// A cancel while the target makes its reference: the agent's graft is not
// reached and the local tree stays as it was; the target's reference, made
// all the same, is taken back, so that its container's partition is free
// for the next graft's reference at once.
TEST_F(GraftWorld, ACancelBeforeTheAgentsGraftLeavesTheLocalTree) {
  ASSERT_NO_FATAL_FAILURE(Checked());
  const int32_t e = toolharness::UnitNetwork().e;
  ASSERT_EQ(TreeServerHoldVerb(e, TREE_VERB_TREE_OPERATION), 0);
  int result = 0;
  std::thread graft([&] { result = graftkit::GraftTrees(serverName_, &channel_); });
  const int held = TreeServerWaitHeld(e, TREE_VERB_TREE_OPERATION, 1, 20000);
  EXPECT_EQ(graftkit::grfSetAbortOperation(1), 0);
  ASSERT_EQ(TreeServerReleaseVerb(e, TREE_VERB_TREE_OPERATION), 0);
  graft.join();
  ASSERT_EQ(held, 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(graftkit::OperationCompleted, 0u);
  EXPECT_EQ(GraftAgentTree(), u"" TREE_SAMPLE_T2);
  EXPECT_TRUE(GraftHoldsLocally(kGraftOldRoot));
  EXPECT_FALSE(GraftShows(Mail().Take(kClient), M(399)));
  EXPECT_FALSE(GraftOnE(kGrafted));
  EXPECT_EQ(graftkit::grfSetAbortOperation(0), 0);
  unsigned reference = 0;
  EXPECT_EQ(CreateSubReference(&reference), 0);
  EXPECT_TRUE(GraftOnE(kGrafted));
}

// Where a cancel past the agent's graft arrives: inside the graft (E
// holding the claim of its pending half) or in the wait for E's reference
// (no rounds: 21 waits).
enum class GraftCut { kInsideTheGraft, kReferenceWait };

class GraftCutRun : public GraftWorld, public ::testing::WithParamInterface<GraftCut> {};

// The graft completes every step all the same: G serves the target tree,
// the references to the old root are recorded, all 21 waits run and the
// result is 0.
TEST_P(GraftCutRun, ACancelPastTheAgentsGraftComesTooLate) {
  const uint32_t org = LocalID(u"O=GOrg." + std::u16string(kGraftOldRoot));
  ASSERT_NO_FATAL_FAILURE(PlantReferrers({org}));
  ASSERT_NO_FATAL_FAILURE(Checked());
  Mail().Take(kClient);
  const bool inside = GetParam() == GraftCut::kInsideTheGraft;
  const int32_t e = toolharness::UnitNetwork().e;
  if (inside) {
    ASSERT_EQ(TreeServerHoldVerb(e, TREE_VERB_TREE_OPERATION), 0);
  }
  int result = -2;
  std::thread graft([&] { result = graftkit::GraftTrees(serverName_, &channel_); });
  if (inside) {
    // E's reference request first; the step of the graft shown, E holds
    // the claim the agent's graft makes.
    EXPECT_EQ(TreeServerWaitHeld(e, TREE_VERB_TREE_OPERATION, 1, 20000), 0);
    // Held on without a gap: the claim follows the reference at once.
    EXPECT_EQ(TreeServerReleaseHeld(e, TREE_VERB_TREE_OPERATION), 0);
    EXPECT_TRUE(Mail().WaitForLine(M(399), 20000));
    EXPECT_EQ(TreeServerWaitHeld(e, TREE_VERB_TREE_OPERATION, 1, 20000), 0);
  } else {
    EXPECT_TRUE(Mail().WaitForLine(M(712, {"20"}), 20000));
  }
  EXPECT_EQ(graftkit::grfSetAbortOperation(1), 0);
  EXPECT_EQ(TreeServerReleaseVerb(e, TREE_VERB_TREE_OPERATION), 0);
  graft.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(graftkit::OperationCompleted, 1u);
  EXPECT_EQ(GraftAgentTree(), u"" TREE_SAMPLE_T1);
  EXPECT_TRUE(GraftOnE(kGrafted));
  EXPECT_TRUE(References(root_).contains(org));
  const Lines lines = Mail().Take(kClient);
  EXPECT_TRUE(GraftShows(lines, M(712, {"0"}))) << ::testing::PrintToString(lines);
  EXPECT_EQ(graftkit::grfSetAbortOperation(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Cuts, GraftCutRun,
                         ::testing::Values(GraftCut::kInsideTheGraft, GraftCut::kReferenceWait),
                         [](const ::testing::TestParamInfo<GraftCut>& info) {
                           return std::string(info.param == GraftCut::kInsideTheGraft
                                                  ? "InsideTheGraft"
                                                  : "ReferenceWait");
                         });

// The names the target's reply gave, and the target server's key, are
// local entries and values that the graft's create step keeps; the graft
// not made after it (refused, or the server ended before it), the local
// tree root is still the one the next check finds, the tree still a single
// server's, and the next run's create step takes the reply again.
TEST_F(GraftWorld, WhatTheReplyLeftLetsTheGraftRunAgain) {
  ASSERT_NO_FATAL_FAILURE(Checked());
  unsigned reference = 0;
  ASSERT_EQ(CreateSubReference(&reference), 0);
  EXPECT_EQ(graftkit::SetupRootID(&channel_), root_);
  EXPECT_EQ(graftkit::CheckWeAreSingleServer(&channel_), 0);
  EXPECT_EQ(graftkit::UndoTargetReference(reference), 0);
  EXPECT_FALSE(GraftOnE(kGrafted));
  EXPECT_EQ(CreateSubReference(&reference), 0);
  EXPECT_TRUE(GraftOnE(kGrafted));
}

// No rounds: the reference stays new, 21 waits counting down and message
// 32; the references to the old root are recorded once, however often the
// walk runs.
TEST_F(GraftWorld, AReferenceThatNeverTurnsOnIsWaitedFor21Times) {
  const uint32_t org = LocalID(u"O=GOrg." + std::u16string(kGraftOldRoot));
  ASSERT_NO_FATAL_FAILURE(PlantReferrers({org}));
  ASSERT_NO_FATAL_FAILURE(Checked());
  Mail().Take(kClient);
  EXPECT_EQ(graftkit::GraftTrees(serverName_, &channel_), 0);
  EXPECT_EQ(graftkit::OperationCompleted, 1u);
  const Lines lines = Mail().Take(kClient);
  Lines waits;
  for (const std::string& line : lines) {
    if (line.rfind(M(712, {""}), 0) == 0) waits.push_back(line);
  }
  Lines expected;
  for (int n = 20; n >= 0; --n) expected.push_back(M(712, {std::to_string(n)}));
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(lines.back(), M(32));
  EXPECT_EQ(TargetReplicaState(), 1);
  EXPECT_EQ(GraftAgentTree(), u"" TREE_SAMPLE_T1);
  const std::set<uint32_t> references = References(root_);
  EXPECT_TRUE(references.contains(org));
  ASSERT_NE(graftkit::SetupRootID(&channel_), 0u);
  EXPECT_EQ(graftkit::FixLocalReferencesToRoot(&channel_, graftkit::GetRootID(), root_), 0);
  EXPECT_EQ(References(root_), references);
}

// What the graft offers and does not call: the target root's server, the
// schema merge with nothing to do, the 60 waits for the inherited rights.
TEST_F(GraftWorld, TheOfferedHelpersNameTheServerAndWait60Times) {
  ASSERT_NO_FATAL_FAILURE(Checked());
  Mail().Take(kClient);
  uint16_t name[TKC_NAME_BYTES / 2] = {0};
  ASSERT_EQ(graftkit::GGetTargetServerReferral(&channel_, name), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name)), kGraftTargetServer);
  EXPECT_EQ(graftkit::GMergeSchema(&channel_), 0);
  EXPECT_EQ(graftkit::GraftWaitForInheritedRights(&channel_), 0);
  Lines waits;
  for (const std::string& line : Mail().Take(kClient)) {
    if (line.rfind("M:", 0) == 0) waits.push_back(line);
  }
  ASSERT_EQ(waits.size(), 61u);
  EXPECT_EQ(waits[0], M(325));
  EXPECT_EQ(waits[1], M(711, {"59"}));
  EXPECT_EQ(waits[60], M(711, {"0"}));
}

// A registry that keeps what it is asked to write.
class RecordingRegistry final : public graftkit::CGRFRegistry {
 public:
  uint32_t closeKey(graftkit::GRFRegKey) override {
    calls.push_back("close");
    return 0;
  }
  uint32_t createKeyEx(graftkit::GRFRegKey parent, const char* subKey, uint32_t,
                       const char*, graftkit::GRFRegOpenOptions options, uint32_t access,
                       const void*, graftkit::GRFRegKey* key, uint32_t*) override {
    calls.push_back("create " + std::to_string(parent) + " " + subKey + " " +
                    std::to_string(options) + " " + std::to_string(access));
    *key = 7;
    return refuse ? 1 : 0;
  }
  uint32_t setValueEx(graftkit::GRFRegKey key, const char* name, uint32_t,
                      graftkit::GRFRegDataType type, const void* data, uint32_t size) override {
    std::string value = type == graftkit::kGRFRegDword
                            ? std::to_string(*static_cast<const int32_t*>(data))
                            : std::string(static_cast<const char*>(data));
    calls.push_back(std::to_string(key) + " " + name + " " + std::to_string(type) + " " + value +
                    " " + std::to_string(size));
    return 0;
  }
  std::vector<std::string> calls;
  bool refuse = false;
};

TEST(GraftStatus, TheRecordGoesToTheRegistryUnderGRAFTOR) {
  graftkit::CGRFRegistry* kept = graftkit::g_pRegistry;
  RecordingRegistry registry;
  graftkit::g_pRegistry = &registry;
  const std::string create = "create 2147483650 GRAFTOR 1 63";
  EXPECT_EQ(graftkit::RegisterStartGraft(), 0);
  EXPECT_EQ(registry.calls,
            (std::vector<std::string>{create, "7 code 4 1 4", "7 axdError 4 0 4", "close"}));

  EXPECT_EQ(graftkit::TIRegSetCode(3), 0);
  EXPECT_EQ(graftkit::TIRegSetAXDError(-601), 0);
  EXPECT_EQ(graftkit::TIRegSetName("SRCTREE"), 0);
  EXPECT_EQ(graftkit::TIRegSetContext(std::string(300, 'c').c_str()), 0);
  EXPECT_EQ(graftkit::TIRegSetAddress(nullptr), -1);
  EXPECT_EQ(graftkit::TIRegSetAddress("10.0.0.5"), 0);
  EXPECT_EQ(std::strlen(graftkit::GraftStatus().context), 255u);
  registry.calls.clear();
  EXPECT_EQ(graftkit::TIRegWriteToRegistry(1), 0);
  const std::string context(255, 'c');
  EXPECT_EQ(registry.calls,
            (std::vector<std::string>{create, "7 code 4 3 4", "7 axdError 4 -601 4",
                                      "7 local 1 no 3", "7 name 1 SRCTREE 8",
                                      "7 context 1 " + context + " 256",
                                      "7 address 1 10.0.0.5 9", "close"}));
  registry.calls.clear();
  EXPECT_EQ(graftkit::TIRegWriteToRegistry(0), 0);
  EXPECT_EQ(registry.calls, (std::vector<std::string>{create, "7 code 4 3 4",
                                                      "7 axdError 4 -601 4", "7 local 1 yes 4",
                                                      "close"}));
  registry.calls.clear();
  registry.refuse = true;
  EXPECT_EQ(graftkit::RegisterStartGraft(), -1);
  EXPECT_EQ(graftkit::TIRegWriteToRegistry(1), -1);
  EXPECT_EQ(registry.calls, (std::vector<std::string>{create, create}));
  graftkit::GraftStatus() = graftkit::GraftStatusRecord{};
  graftkit::g_pRegistry = kept;
}

}  // namespace
}  // namespace grafttest
