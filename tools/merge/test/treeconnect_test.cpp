// The tree connections on the sample network: the client's context and its
// right on the tree root, a login under a named user, the target tree's
// login, and the test that A holds the root's master replica.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agentaccess/attach.h"
#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "globals.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/tkc.h"
#include "rename.h"
#include "treeconnect.h"
#include "treehelpers.h"
#include "unit_world.h"

namespace grafttest {
namespace {

constexpr uint32_t kConnectTestFile = 90;

using TreeConnect = ChannelTest;

// A duplicate of the manager's login, so a test can move it and free it without disturbing the
// original. The caller owns the result.
int32_t AdminContext() {
  int32_t c = TKC_NO_CONTEXT;
  EXPECT_EQ(TKCDuplicateContext(toolharness::UnitManager().loginContext, &c), 0);
  return c;
}

// The administrator passes and is moved to the root, while a public login is refused with -672.
// Neither outcome sends the client a message.
TEST_F(TreeConnect, TheClientsContextNeedsTheRightToChangeTheRoot) {
  int32_t admin = AdminContext();
  EXPECT_EQ(graftkit::ValidateSourceTreeContext(&channel_, GetAgentTree(), &admin), 0);
  uint32_t at = 0;
  ASSERT_EQ(TKCContextEntryID(admin, &at), 0);
  EXPECT_EQ(at, graftkit::SetupRootID(&channel_));  // it stands on the tree root
  TKCFreeContext(admin);
  // An identity with read rights only.
  int32_t anyone = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCCreateContext(nullptr, &anyone), 0);
  ASSERT_EQ(TKCConnectToReferral(anyone, 0, nullptr), 0);
  ASSERT_EQ(TKCLoginAsPublic(anyone), 0);
  EXPECT_EQ(graftkit::ValidateSourceTreeContext(&channel_, GetAgentTree(), &anyone), -672);
  TKCFreeContext(anyone);
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

// One good login, one wrong password and one unknown user. The failures have to give back the
// context they opened, which the count of tracked resources shows.
TEST_F(TreeConnect, LoginUnderANamedUserKeepsNothingWhenItFails) {
  struct Case {
    const char* user;
    std::string password;
    int code;
  } cases[] = {
      {"admin.Org", toolharness::UnitPassword(), 0},
      {"admin.Org", "wrong", -669},
      {"nobody.Org", toolharness::UnitPassword(), -601},
  };
  for (const Case& c : cases) {
    int32_t login = 0;
    EXPECT_EQ(graftkit::ConnectToLocalTree(&channel_, GetAgentTree(), &login, c.user,
                                           c.password.c_str()),
              c.code)
        << c.user;
    if (c.code != 0) {
      EXPECT_EQ(login, TKC_NO_CONTEXT);
      // Must be back at 0 for the next case too, since the count covers the whole program.
      EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
      continue;
    }
    uint32_t at = 0;
    ASSERT_EQ(TKCContextEntryID(login, &at), 0);
    EXPECT_EQ(at, graftkit::SetupRootID(&channel_));
    EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 2);  // the context and its login
    // Logout comes before the free, because it needs the context that the free gives up. The pair
    // settles the two resources counted above.
    graftkit::LocalDCLogout(login, GRF_TAG(kConnectTestFile));
    graftkit::LocalDCFreeContext(login, GRF_TAG(kConnectTestFile));
  }
  EXPECT_TRUE(Mail().Take(kClient).empty());
}

TEST_F(TreeConnect, TheTargetTreesLoginStandsOnItsRoot) {
  // ConnectToTargetTree receives nothing but the channel; the user, the password and the tree's
  // name reach it through globals.
  std::snprintf(graftkit::TargetTreeUserDN, sizeof graftkit::TargetTreeUserDN, "admin.TOrg");
  const std::u16string dotted = u"." TREE_SAMPLE_T1 ".";
  std::copy(dotted.begin(), dotted.end() + 1, graftkit::FullDotTargetTreeName);
  // The wrong password goes first, so the good login also shows that a failed attempt doesn't
  // stand in the way of a later one.
  for (const std::string& password : {std::string("wrong"), toolharness::UnitPassword()}) {
    std::snprintf(graftkit::TargetTreeUserPW, sizeof graftkit::TargetTreeUserPW, "%s",
                  password.c_str());
    const int st = graftkit::ConnectToTargetTree(&channel_);
    EXPECT_EQ(st, password == "wrong" ? -669 : 0);
  }
  uint16_t tree[TKC_TREE_NAME_BYTES / 2] = {0};
  // Asks the connected server for its tree's name, which proves that the login is on the target
  // tree and not on the source.
  ASSERT_EQ(TKCPing(graftkit::TargetTreeContext, nullptr, nullptr, 0, 0, tree), 0);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(tree)), u"" TREE_SAMPLE_T1);
  EXPECT_NE(graftkit::TargetServerRootID, 0u);
  graftkit::LocalDCLogout(graftkit::TargetTreeContext, GRF_TAG(kConnectTestFile));
  graftkit::LocalDCFreeContext(graftkit::TargetTreeContext, GRF_TAG(kConnectTestFile));
  // These globals outlive the test, so the freed handle must not stay behind in them.
  graftkit::TargetTreeContext = TKC_NO_CONTEXT;
  graftkit::ClearGlobals();
}

// A's own copy of the root's ring with the types of A's (master) and B's
// (read/write) values exchanged, written as the agent writes values.
void ExchangeRootMaster(uint32_t root) {
  // Swapping is its own inverse: a second call puts the ring back. That matters because the change
  // is committed, not rolled back.
  const uint32_t a = ServerID(u"A");
  const uint32_t b = ServerID(u"B");
  std::vector<std::vector<char>> data;
  std::vector<CIAValueRecord> records;
  ASSERT_EQ(graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(kConnectTestFile)), 0);
  ASSERT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(kConnectTestFile)), 0);
  NBEntryH entry;
  NBValueH value;
  ASSERT_EQ(entry.use(root), 0);
  uint32_t flags[2] = {0, 0};
  for (int st = entry.getAttribute(&value, NNID(94)); st == 0; st = value.next()) {
    const auto* bytes = static_cast<const char*>(value.data(static_cast<unsigned long>(-1)));
    REPLICA head;
    // Passes over unreadable values and the replicas of other servers, so that just A's and B's
    // are collected.
    if (!ReadReplica(bytes, value.size(), &head) || (head.serverID != a && head.serverID != b)) {
      continue;
    }
    data.emplace_back(bytes, bytes + value.size());
    // Kept in step with data: the flags of the value just appended go to the same index.
    flags[data.size() - 1] = value.flags();
  }
  ASSERT_EQ(data.size(), 2u);
  uint32_t typeWord[2];
  // Both words are read before either is written; otherwise the second value would get back its
  // own type.
  for (size_t i = 0; i < 2; ++i) std::memcpy(&typeWord[i], data[i].data() + 4, 4);
  for (size_t i = 0; i < 2; ++i) {
    // The type is the low byte at offset 4 of the value, and the upper three bytes stay with their
    // owner. Words 0x0500 and 0x0701, for example, would become 0x0501 and 0x0700.
    const uint32_t swapped = (typeWord[i] & ~0xFFu) | (typeWord[1 - i] & 0xFFu);
    std::memcpy(data[i].data() + 4, &swapped, 4);
  }
  records = ReplicaRecords(data, {flags[0], flags[1]});
  EXPECT_EQ(CIA->valueRecordOperation(56, root, 2, records.data(), 0), 0);
  EXPECT_EQ(graftkit::LocalEndNameBaseTransaction(GRF_TAG(kConnectTestFile)), 0);
  graftkit::LocalEndExclusiveLock(GRF_TAG(kConnectTestFile));
}

// A passes as master, fails once its type is exchanged with B's, and passes again after the second
// exchange. The message on failure names B, the server that now holds the master.
TEST_F(TreeConnect, OnlyTheRootsMasterMayRenameTheTree) {
  const uint32_t root = graftkit::SetupRootID(&channel_);
  EXPECT_EQ(graftkit::CheckWeAreRootServer(&channel_), 0);
  EXPECT_TRUE(Mail().Take(kClient).empty());
  ExchangeRootMaster(root);
  const std::string notHere = M(70, {"CN=B.O=Org.T=" TREE_SAMPLE_T0});
  EXPECT_EQ(graftkit::CheckWeAreRootServer(&channel_), -1);
  EXPECT_EQ(Mail().WaitForEnd(kClient), (Lines{notHere, M(747), "S:-1: END"}));
  // The rename stops there: one end, and no question follows.
  int32_t admin = AdminContext();
  // The rename has to give up on the same check, so its messages match those above except for 734,
  // which it sends first.
  EXPECT_EQ(graftkit::prepareForRenameTree("NEW_TREE", &admin, &channel_), -1);
  TKCFreeContext(admin);
  // Restored before the messages are compared. The expectations above don't end the test, so a
  // mismatch there can't skip this step.
  ExchangeRootMaster(root);  // as it was
  EXPECT_EQ(Mail().WaitForEnd(kClient), (Lines{M(734), notHere, M(747), "S:-1: END"}));
  EXPECT_EQ(graftkit::CheckWeAreRootServer(&channel_), 0);
}

// A failed login's alert names what went wrong, on the tree it went wrong on.
TEST(LoginFailure, TheAlertByTreeAndCode) {
  using graftkit::LoginTree;
  // The message depends on the tree as well as the code: a missing entry gives 85 on the source
  // and 88 on the target.
  const struct {
    LoginTree tree;
    int st;
    unsigned message;
  } cases[] = {{LoginTree::kSource, DS_ERR_NO_SUCH_ENTRY, 85},
               {LoginTree::kSource, TKC_ERR_FAILED_AUTHENTICATION, 86},
               {LoginTree::kSource, TREE_ERR_UNREACHABLE, 87},
               {LoginTree::kTarget, DS_ERR_NO_SUCH_ENTRY, 88},
               {LoginTree::kTarget, TKC_ERR_FAILED_AUTHENTICATION, 89},
               {LoginTree::kTarget, TKC_ERR_NO_ACCESS, 90}};
  for (const auto& c : cases) {
    EXPECT_EQ(graftkit::LoginFailureMessage(c.tree, c.st), c.message) << c.st;
  }
}

}  // namespace
}  // namespace grafttest
