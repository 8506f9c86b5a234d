// The rename on the sample network: the checks before it, and the whole
// rename reaching A's agent, A, B and C (then renamed back, so the network
// stays as it was), B answering as an older server the first time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "globals.h"
#include "rename.h"
#include "tool.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/wire.h"
#include "treehelpers.h"
#include "unit_world.h"

namespace grafttest {
namespace {

constexpr uint32_t kRenameTestFile = 91;

using RenameTest = ChannelTest;
using RenameRun = ToolTest;

// The sizes of the verb 70 requests the server received.
std::vector<uint32_t> TreeNameRequests(int32_t server) {
  return RequestSizes(server, TREE_VERB_TREE_NAME);
}

std::u16string AgentTree() { return reinterpret_cast<const char16_t*>(GetAgentTree()); }

// Copies of B's and C's referrals as the local agent knows them (the tool's
// lock held).
std::vector<std::vector<char>> ReferralsOfBAndC() {
  std::vector<std::vector<char>> referrals;
  for (const char16_t* server : {u"B", u"C"}) {
    char* referral = nullptr;
    EXPECT_EQ(graftkit::LocalGlobalGetServerAddress(ServerID(server), &referral,
                                                    GRF_TAG(kRenameTestFile)),
              0);
    if (referral == nullptr) continue;
    referrals.emplace_back(referral, referral + SizeOfReferral(referral));
    graftkit::LocalDSUtilFree(referral, GRF_TAG(kRenameTestFile));
  }
  return referrals;
}

// The administrator's login to the tree of that name, for the client's next
// operation.
int LoginTo(const std::u16string& tree, int32_t* context) {
  const std::u16string base = u"." + tree + u".";
  return TreeLoginContext(reinterpret_cast<const uint16_t*>(base.c_str()),
                          reinterpret_cast<const uint16_t*>(u"admin.Org"),
                          toolharness::UnitPassword().c_str(), context, nullptr);
}

TEST_F(RenameTest, ChecksRefuseWithTheirMessageAndOneEnd) {
  int32_t admin = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCDuplicateContext(toolharness::UnitManager().loginContext, &admin), 0);
  struct Case {
    const char* name;
    Lines lines;  // after message 734
  } cases[] = {
      {"dns", {M(363), M(747), "S:-1: END"}},
      {"srctree", {M(255), M(747), "S:-1: END"}},
      {"__", {M(98), M(747), "S:-1: END"}},
      {"NEW_TREE", {}},
  };
  for (const Case& c : cases) {
    const int result = graftkit::prepareForRenameTree(c.name, &admin, &channel_);
    Lines expected{M(734)};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    if (c.lines.empty()) {
      EXPECT_EQ(result, 0) << c.name;
      EXPECT_EQ(Mail().Take(kClient), expected) << c.name;
    } else {
      EXPECT_EQ(result, -1) << c.name;
      EXPECT_EQ(Mail().WaitForEnd(kClient), expected) << c.name;
    }
  }
  TKCFreeContext(admin);
  // Read rights only: the error's name, and the end carries the code.
  int32_t anyone = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &anyone), 0);
  ASSERT_EQ(TKCConnectToReferral(anyone, 0, nullptr), 0);
  ASSERT_EQ(TKCLoginAsPublic(anyone), 0);
  EXPECT_EQ(graftkit::prepareForRenameTree("NEW_TREE", &anyone, &channel_), -1);
  EXPECT_EQ(Mail().WaitForEnd(kClient),
            (Lines{M(734), M(36, {"DS: ERR_NO_ACCESS"}), M(747),
                   "S:-672:" + M(736, {"-672"}).substr(2) + " END"}));
  TKCFreeContext(anyone);
  EXPECT_EQ(AgentTree(), u"" TREE_SAMPLE_T0);
}

TEST_F(RenameRun, TheRenameReachesEveryServerAndRenamesBack) {
  ASSERT_EQ(graftkit::grfAcquireLock(), 0);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  // B takes neither the form that names A nor the one with the name in
  // UTF-8 the first time: three requests, the last one the oldest form.
  const int32_t b = toolharness::UnitNetwork().b;
  ASSERT_EQ(TreeServerClearLog(b), 0);
  ASSERT_EQ(TreeServerAnswerNext(b, TREE_VERB_TREE_NAME, TREE_ERR_BAD_API, 2), 0);
  char* own = nullptr;
  ASSERT_EQ(graftkit::GetDSLocalReferral(&own), 0);
  const uint32_t namingA = 8 + SizeOfReferral(own);
  graftkit::RawFree(own);
  // Copies: the operation's end releases what the tool's list still holds.
  const std::vector<std::vector<char>> referrals = ReferralsOfBAndC();
  toolharness::ManagerStandIn& manager = toolharness::UnitManager();
  const int32_t login = manager.loginContext;
  for (const char* name : {"RENAMED_TREE", TREE_SAMPLE_T0}) {
    const Lines lines = Run("RenameTree", {{"GRAFTOR:newTreeName", name}, {"GRAFTOR:Xclude", ""}});
    ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[1], M(734));
    EXPECT_EQ(lines[2], M(256));
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(417), M(747), "S:0: END"}))
        << ::testing::PrintToString(lines);
    const std::u16string wanted(name, name + std::strlen(name));
    EXPECT_EQ(AgentTree(), wanted);
    EXPECT_EQ(TreeOf(nullptr), wanted);  // A itself
    for (const auto& referral : referrals) EXPECT_EQ(TreeOf(referral.data()), wanted);
    // The client logs in to the renamed tree for its next operation.
    if (manager.loginContext != login) TKCFreeContext(manager.loginContext);
    ASSERT_EQ(LoginTo(wanted, &manager.loginContext), 0);
  }
  TKCFreeContext(manager.loginContext);
  manager.loginContext = login;
  const uint32_t withName = 8 + 4 + static_cast<uint32_t>(std::strlen("RENAMED_TREE") + 1);
  EXPECT_EQ(TreeNameRequests(b), (std::vector<uint32_t>{namingA, withName, withName, namingA}));
  EXPECT_EQ(graftkit::FreeAllLocalResources(), 0);
  graftkit::grfReleaseLock();
}

// D without an address: named, and the second question answered No leaves
// the tree as it was.
TEST_F(RenameRun, AServerWithoutAnAddressIsNamedBeforeTheRename) {
  ASSERT_EQ(graftkit::grfAcquireLock(), 0);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  SetAddressesOfD(false);
  Mail().Hold();
  Request("RenameTree", {{"GRAFTOR:newTreeName", "NO_D_TREE"}});
  ASSERT_TRUE(Mail().WaitForQuestion());
  Mail().Release(true);
  ASSERT_TRUE(Mail().WaitForLine("Q:" + M(263).substr(2)));
  ASSERT_TRUE(Mail().WaitForQuestion());
  Mail().Release(false);
  const Lines lines = Mail().WaitForEnd(kClient);
  WaitForWorkers();
  Mail().AnswerYes();
  SetAddressesOfD(true);
  graftkit::grfReleaseLock();
  const std::string missing = M(259, {"D.Org." TREE_SAMPLE_T0});
  const std::string asked = "Q:" + M(263).substr(2);
  const auto at = std::find(lines.begin(), lines.end(), missing);
  ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(at, lines.end()), (Lines{missing, M(262), asked, M(746), M(747), Final(kDeclined)}));
  EXPECT_EQ(AgentTree(), u"" TREE_SAMPLE_T0);
}

// A cancel while question 258 waits ends it as No: nothing is renamed.
TEST_F(RenameRun, ACancelAtTheQuestionRenamesNothing) {
  Mail().Hold();
  Request("RenameTree", {{"GRAFTOR:newTreeName", "CANCELLED_TREE"}});
  ASSERT_TRUE(Mail().WaitForQuestion());
  EXPECT_EQ(Code(Request("cancelOperation", {})), 0);
  const Lines lines = Mail().WaitForEnd(kClient);
  WaitForWorkers();
  Mail().AnswerYes();
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(746), M(747), "S:-1: END"}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(747)), 1);
  EXPECT_EQ(AgentTree(), u"" TREE_SAMPLE_T0);
}

// A rename cut at its first announcement (B or C holding verb 70), past
// the local change: a cancel comes too late, the rename tells every server
// and ends renamed (765 once, 417, status 0); the module's end stops the
// announcements, and the next round tells the servers left from what A's
// store keeps. Each case renames back.
TEST_F(RenameRun, PastTheLocalChangeEveryServerLearnsTheNewName) {
  const TreeSampleNetwork& network = toolharness::UnitNetwork();
  ASSERT_EQ(graftkit::grfAcquireLock(), 0);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  const std::vector<std::vector<char>> others = ReferralsOfBAndC();
  graftkit::grfReleaseLock();
  struct Case {
    const char* name;
    bool cancel;  // else the module's end
  } cases[] = {{"CANCELLED_LATE", true}, {"STOPPED_LATE", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int32_t server : {network.b, network.c}) {
      ASSERT_EQ(TreeServerHoldVerb(server, TREE_VERB_TREE_NAME), 0);
    }
    Request("RenameTree", {{"GRAFTOR:newTreeName", c.name}, {"GRAFTOR:Xclude", ""}});
    bool held = false;
    for (int round = 0; round < 400 && !held; ++round) {
      for (int32_t server : {network.b, network.c}) {
        held = held || TreeServerWaitHeld(server, TREE_VERB_TREE_NAME, 1, 50) == 0;
      }
    }
    if (c.cancel) {
      EXPECT_EQ(Code(Request("cancelOperation", {})), 0);
    } else {
      EXPECT_EQ(graftkit::grfSetAbortOperation(graftkit::kAbortAtModuleEnd), 0);
    }
    for (int32_t server : {network.b, network.c}) {
      ASSERT_EQ(TreeServerReleaseVerb(server, TREE_VERB_TREE_NAME), 0);
    }
    const Lines lines = Mail().WaitForEnd(kClient);
    WaitForWorkers();
    ASSERT_TRUE(held);
    ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
    if (c.cancel) {
      EXPECT_EQ(Lines(lines.end() - 4, lines.end()), (Lines{M(765), M(417), M(747), "S:0: END"}))
          << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(graftkit::grfSetAbortOperation(0), 0);
      TreeNetworkSyncRound();
    }
    const std::u16string wanted(c.name, c.name + std::strlen(c.name));
    EXPECT_EQ(AgentTree(), wanted);
    for (const auto& referral : others) EXPECT_EQ(TreeOf(referral.data()), wanted);
    // Back to the tree's own name, every server with it.
    toolharness::ManagerStandIn& manager = toolharness::UnitManager();
    const int32_t login = manager.loginContext;
    ASSERT_EQ(LoginTo(wanted, &manager.loginContext), 0);
    const Lines back =
        Run("RenameTree", {{"GRAFTOR:newTreeName", TREE_SAMPLE_T0}, {"GRAFTOR:Xclude", ""}});
    TKCFreeContext(manager.loginContext);
    manager.loginContext = login;
    EXPECT_EQ(back.back(), "S:0: END") << ::testing::PrintToString(back);
    EXPECT_EQ(AgentTree(), u"" TREE_SAMPLE_T0);
    for (const auto& referral : others) EXPECT_EQ(TreeOf(referral.data()), u"" TREE_SAMPLE_T0);
  }
}

}  // namespace
}  // namespace grafttest
