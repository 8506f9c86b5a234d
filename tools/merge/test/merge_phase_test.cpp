// The merge request on copies of the merge layout (T0 on A, B and C; T1 on
// E), on the virtual clock with timed synchronisation rounds: question 97
// answered Yes joins A to T1, No changes nothing; the target's busy answer,
// a reply too large, the value encodings by the target's version, and a
// local identity that cannot be renewed after the join. Each case starts
// from the stores as built.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/ring.h"
#include "agentaccess/schema.h"
#include "check_phase.h"
#include "dirclient/servers.h"
#include "dirclient/treeops.h"
#include "fixture.h"
#include "globals.h"
#include "graftkit/graftkit.h"
#include "merge_phase.h"
#include "mergestate.h"
#include "prepare.h"
#include "resources.h"
#include "tree/agent.h"
#include "tree/clock.h"
#include "tool.h"
#include "tree/paramstore.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treeconnect.h"
#include "treehelpers.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/entries.h"
#include "treestore/partitions.h"
#include "treestore/schema.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "treestore/values.h"
#include "unit_world.h"

namespace grafttest {
namespace {

constexpr uint32_t kMergeTestFile = 97;
constexpr int kLongWaitMs = 240000;

const uint16_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const uint16_t*>(text.c_str());
}

std::string ErrorText(int code) {
  return graftkitGetBuiltInMsgTable()->messages[graftkit::errToMsgID(code)];
}

Children MergeRequest(bool unattended) {
  Children children{{"GRAFTOR:targetTreeName", TREE_SAMPLE_T1},
                    {"GRAFTOR:targetTreeUser", "admin.TOrg"},
                    {"GRAFTOR:targetTreeUserPassword", toolharness::UnitPassword()}};
  if (unattended) children.emplace_back("GRAFTOR:Xclude", "");
  return children;
}

// A context on the server of the referral (null: A) logged in to `tree` as
// `user`; its code.
int LoginOn(const char* referral, const std::u16string& tree, const std::u16string& user,
            int32_t* context) {
  const std::u16string base = u"." + tree + u".";
  int st = TKCCreateContext(nullptr, context);
  if (st == 0) st = TKCSetContextFlags(*context, 5, 0);
  if (st == 0) st = TKCConnectToReferral(*context, 0, referral);
  if (st == 0) st = TKCSetContextBaseDN(*context, Wide(base), DotDelims);
  if (st == 0) st = TKCResolveName(*context, TKC_RESOLVE_LOGIN, Wide(user));
  if (st == 0) st = TKCLogin(*context, toolharness::UnitPassword().c_str());
  if (st == 0) st = TKCAuthenticateConnection(*context);
  return st;
}

// A server's referral as the local agent knows it.
std::vector<char> AgentReferralOf(const std::u16string& server) {
  char* referral = nullptr;
  EXPECT_EQ(
      graftkit::LocalGlobalGetServerAddress(ServerID(server), &referral, GRF_TAG(kMergeTestFile)),
      0);
  std::vector<char> copy(referral, referral + SizeOfReferral(referral));
  graftkit::LocalDSUtilFree(referral, GRF_TAG(kMergeTestFile));
  return copy;
}

// A store's folder: "data" (A's) or a server's folder of the network, or
// its copy saved before the case ran.
std::filesystem::path StorePath(const std::string& folder, bool saved) {
  namespace fs = std::filesystem;
  fs::path at = fs::path(toolharness::UnitRoot());
  if (saved) at /= "before";
  return folder == "data" ? at / "data" : at / "network" / folder;
}

// A store of the network opened read-only beside its server.
struct OpenedStore {
  std::unique_ptr<treestore::DataDir> dir;
  std::unique_ptr<treestore::Store> store;
};
OpenedStore OpenNetworkStore(const std::string& folder, bool saved) {
  OpenedStore opened;
  treestore::StoreOptions options;
  options.readOnly = true;
  EXPECT_EQ(treestore::DataDir::open(StorePath(folder, saved).string(), false, &opened.dir),
            treestore::kOk);
  if (opened.dir) {
    EXPECT_EQ(treestore::Store::open(*opened.dir, "", options, &opened.store), treestore::kOk);
  }
  return opened;
}

// The differences between a store and its saved copy; empty when the same.
std::string StoreChanges(const std::string& folder) {
  OpenedStore now = OpenNetworkStore(folder, false);
  OpenedStore kept = OpenNetworkStore(folder, true);
  if (!now.store || !kept.store) return "not opened";
  std::string differences;
  EXPECT_EQ(treestore::CompareStoreWithCopy(*now.store, *kept.store, &differences), treestore::kOk);
  return differences;
}

// The number of values in the ring of T1's root on E (0: not read).
size_t RootRingSizeOnE() {
  OpenedStore kept = OpenNetworkStore("e", false);
  if (!kept.store) return 0;
  uint32_t root = 0;
  treestore::PartitionRecord partition;
  std::vector<treestore::ReplicaRecord> ring;
  treestore::Partitions partitions(*kept.store);
  EXPECT_EQ(treestore::Entries(*kept.store).resolve(u"T=" TREE_SAMPLE_T1, &root), treestore::kOk);
  EXPECT_EQ(partitions.byRoot(root, &partition), treestore::kOk);
  EXPECT_EQ(partitions.replicas(partition.id, &ring), treestore::kOk);
  return ring.size();
}

bool HasLine(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class MergeRun : public ToolTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FreshNetwork(true));
    ToolTest::SetUp();
  }
  // Copies of the stores as they are now, for StoreChanges; nothing writes
  // while the clock stands.
  void SaveStores(const std::vector<std::string>& folders) {
    namespace fs = std::filesystem;
    for (const std::string& folder : folders) {
      const fs::path from = StorePath(folder, false);
      const fs::path to = StorePath(folder, true);
      std::error_code ec;
      fs::remove_all(to, ec);
      fs::create_directories(to.parent_path(), ec);
      fs::copy(from, to, fs::copy_options::recursive, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }
  void TearDown() override {
    Mail().AnswerYes();
    ToolTest::TearDown();
    ASSERT_EQ(TreeParamSet("q7r.test.agent.identityfail", nullptr), 0);
    FreshNetwork(false);
  }
  // The run up to question 97, which waits.
  void StartHeld() {
    Mail().Hold();
    ASSERT_EQ(Code(Request("MergeTree", MergeRequest(false))), 0);
    ASSERT_TRUE(Mail().WaitForQuestion(kLongWaitMs));
  }
  // Yes at question 97, then a cancel while E holds the merge's reference
  // request, `meanwhile` run before it; the run's lines, which end as a
  // failed merge (68, one end, -1).
  void CancelWhileEHoldsTheReference(const std::function<void()>& meanwhile, Lines* lines) {
    const int32_t e = toolharness::UnitNetwork().e;
    ASSERT_NO_FATAL_FAILURE(StartHeld());
    ASSERT_EQ(TreeServerHoldVerb(e, TREE_VERB_TREE_OPERATION), 0);
    Mail().Release(true);
    const int held = TreeServerWaitHeld(e, TREE_VERB_TREE_OPERATION, 1, kLongWaitMs);
    meanwhile();
    EXPECT_EQ(Code(Request("cancelOperation", {})), 0);
    ASSERT_EQ(TreeServerReleaseVerb(e, TREE_VERB_TREE_OPERATION), 0);
    ASSERT_EQ(held, 0);
    *lines = Mail().WaitForEnd(kClient, kLongWaitMs);
    WaitForWorkers();
    ASSERT_GE(lines->size(), 3u);
    EXPECT_EQ(Lines(lines->end() - 3, lines->end()), (Lines{M(68), M(747), "S:-1: END"}))
        << ::testing::PrintToString(*lines);
  }
  Lines Finish(bool yes) {
    Mail().Release(yes);
    Lines lines = Mail().WaitForEnd(kClient, kLongWaitMs);
    WaitForWorkers();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), M(747)), 1) << ::testing::PrintToString(lines);
    return lines;
  }
};

TEST_F(MergeRun, YesJoinsTheServerToTheTargetTree) {
  ASSERT_EQ(graftkit::grfAcquireLock(), 0);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  const std::vector<char> onB = AgentReferralOf(u"B");
  graftkit::grfReleaseLock();
  const Lines lines = Run("MergeTree", MergeRequest(false));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(HasLine(lines, "Q:" + M(97).substr(2))) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(353), M(747), "S:0: END"}))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(HasLine(lines, M(32)));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(747)), 1);

  // A and B answer the target tree's name; T1's administrator logs in on both.
  EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T1);
  EXPECT_EQ(TreeOf(onB.data()), u"" TREE_SAMPLE_T1);
  for (const char* referral : {static_cast<const char*>(nullptr), onB.data()}) {
    int32_t login = TKC_NO_CONTEXT;
    EXPECT_EQ(LoginOn(referral, u"" TREE_SAMPLE_T1, u"admin.TOrg", &login), 0);
    TKCFreeContext(login);
  }

  ASSERT_EQ(graftkit::grfAcquireLock(), 0);
  graftkit::publishMsg channel{};
  const uint32_t root = graftkit::SetupRootID(&channel);
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kMergeTestFile)), 0);
  // The new root's ring: E's master and A's replica, on after the rounds.
  int count = 0;
  REPLICANODE* ring = nullptr;
  unsigned char* own = nullptr;
  ASSERT_EQ(graftkit::LocalGetReplicaRing(root, &count, &ring, &own, GetServerID(),
                                          GRF_TAG(kMergeTestFile)),
            0);
  EXPECT_EQ(count, 2);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(ReplicaStateOf(ReplicaWord(own + 4)), 0u);
  graftkit::LocalFreeReplicaRing(ring, GRF_TAG(kMergeTestFile));
  // The split-off container and the server's partition, now below T1's
  // root; A holds the master of "O=Org" alone of T0's servers.
  for (const char16_t* name : {u"O=Depot", u"O=Org"}) {
    NBEntryH entry;
    const std::u16string rdn = name;
    EXPECT_EQ(entry.use(root, Wide(rdn), DotDelims, 0), 0) << std::string(rdn.begin(), rdn.end());
    EXPECT_NE(entry.flags() & 0x4, 0u);
    if (rdn == u"O=Org") {
      NBValueH value;
      ASSERT_EQ(
          graftkit::GetReplicaOfServerFromPartitionID(entry.partitionID(), GetServerID(), &value),
          0);
      REPLICA head{};
      ReadReplica(value.data(static_cast<unsigned long>(-1)), value.size(), &head);
      EXPECT_EQ(head.typeWord, 0u);
    }
  }
  graftkit::LocalEndSharableLock(GRF_TAG(kMergeTestFile));
  EXPECT_EQ(graftkit::FreeAllLocalResources(), 0);
  graftkit::grfReleaseLock();

  // T1's root master holds the reference of "O=Org" and A's entry with its key.
  OpenedStore e = OpenNetworkStore("e", false);
  ASSERT_TRUE(e.store);
  treestore::Entries entries(*e.store);
  uint32_t org = 0, self = 0, keyAttribute = 0;
  ASSERT_EQ(entries.resolve(u"O=Org.T=" TREE_SAMPLE_T1, &org), treestore::kOk);
  treestore::EntryRecord orgEntry;
  ASSERT_EQ(entries.get(org, &orgEntry), treestore::kOk);
  treestore::ReplicaRecord reference;
  ASSERT_EQ(treestore::Partitions(*e.store).localReplica(orgEntry.partition, &reference),
            treestore::kOk);
  EXPECT_EQ(reference.type, kReplicaSubordinateReference);
  ASSERT_EQ(entries.resolve(u"CN=A.O=Org.T=" TREE_SAMPLE_T1, &self), treestore::kOk);
  ASSERT_EQ(treestore::Schema(*e.store).findByNickname(90, &keyAttribute), treestore::kOk);
  treestore::ValueRecord key;
  EXPECT_EQ(treestore::Values(*e.store).firstOf(self, keyAttribute, &key), treestore::kOk);
  EXPECT_FALSE(key.data.empty());
}

TEST_F(MergeRun, NoLeavesBothTreesAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(SaveStores({"data", "e"}));
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  const Lines lines = Finish(false);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(68), M(747), Final(kDeclined)}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T0);
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  EXPECT_EQ(StoreChanges("data"), "");
  EXPECT_EQ(StoreChanges("e"), "");
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
}

// While question 97 waits another connection's cancel is refused; the
// starting connection's ends the question as No.
TEST_F(MergeRun, ACancelAtTheQuestionIsTheStartersAndEndsItAsNo) {
  ASSERT_NO_FATAL_FAILURE(SaveStores({"data", "e"}));
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  EXPECT_EQ(Code(Request("cancelOperation", {}, kOther)), graftkit::kErrNotStarter);
  EXPECT_EQ(graftkit::AbortOperation(), 0);
  EXPECT_EQ(Code(Request("cancelOperation", {})), 0);
  const Lines lines = Mail().WaitForEnd(kClient, kLongWaitMs);
  WaitForWorkers();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(68), M(747), "S:-1: END"}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(747)), 1);
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  EXPECT_EQ(StoreChanges("data"), "");
  EXPECT_EQ(StoreChanges("e"), "");
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
}

// A cancel while T1's root master makes its reference: it makes it all the
// same, the join is not called (68, one end), and the tool takes the
// reference back at once: E's root ring holds E alone again, and a second
// merge joins.
TEST_F(MergeRun, ACancelWhileTheTargetMakesItsReferenceTakesItBack) {
  Lines lines;
  ASSERT_NO_FATAL_FAILURE(CancelWhileEHoldsTheReference([] {}, &lines));
  EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T0);
  EXPECT_EQ(RootRingSizeOnE(), 1u);
  const Lines again = Run("MergeTree", MergeRequest(true));
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(Lines(again.end() - 3, again.end()), (Lines{M(353), M(747), "S:0: END"}))
      << ::testing::PrintToString(again);
  EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T1);
}

// T1's administrator splits "O=TOrg" off T1's root while E holds the
// merge's reference request; the merge is cancelled there. The cancel takes
// back its own pending join only: the split goes on and is done after the
// rounds, and E's root ring holds E alone again.
TEST_F(MergeRun, ACancelledMergeLeavesAnotherAdministratorsSplit) {
  const std::u16string org = u"O=TOrg.T=" TREE_SAMPLE_T1;
  uint32_t orgID = 0;
  {
    OpenedStore kept = OpenNetworkStore("e", false);
    ASSERT_TRUE(kept.store);
    ASSERT_EQ(treestore::Entries(*kept.store).resolve(org, &orgID), treestore::kOk);
  }
  std::vector<char> onE(512, '\0');
  uint32_t needed = 0;
  ASSERT_EQ(TreeNetworkServerReferral(Wide(u"CN=E.O=TOrg.T=" TREE_SAMPLE_T1),
                                      static_cast<uint32_t>(onE.size()), &needed, onE.data()),
            0);
  Lines lines;
  ASSERT_NO_FATAL_FAILURE(CancelWhileEHoldsTheReference(
      [&] {
        int32_t admin = TKC_NO_CONTEXT;
        EXPECT_EQ(LoginOn(onE.data(), u"" TREE_SAMPLE_T1, u"admin.TOrg", &admin), 0);
        EXPECT_EQ(TKCSplitPartition(admin, orgID), 0);
        TKCFreeContext(admin);
      },
      &lines));
  EXPECT_FALSE(HasLine(lines, M(766, {"-735"})));
  for (int round = 0; round < 3; ++round) TreeNetworkSyncRound();
  OpenedStore kept = OpenNetworkStore("e", false);
  ASSERT_TRUE(kept.store);
  treestore::EntryRecord entry;
  ASSERT_EQ(treestore::Entries(*kept.store).get(orgID, &entry), treestore::kOk);
  EXPECT_NE(entry.flags & treestore::kEntryPartitionRoot, 0u);
  EXPECT_EQ(RootRingSizeOnE(), 1u);
}

// A server of the tree without an address (D) is named after the
// preparation; question 43 answered No ends the merge before the join.
TEST_F(MergeRun, AServerWithoutAnAddressIsNamedAndANoLeavesTheTreesSeparate) {
  ASSERT_EQ(graftkit::grfAcquireLock(), 0);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  SetAddressesOfD(false);
  graftkit::grfReleaseLock();
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  Mail().Release(true);
  const std::string anyway = "Q:" + M(43).substr(2);
  ASSERT_TRUE(Mail().WaitForLine(anyway, kLongWaitMs));
  ASSERT_TRUE(Mail().WaitForQuestion(kLongWaitMs));
  const Lines lines = Finish(false);
  const std::string missing = M(39, {"D.Org." TREE_SAMPLE_T0});
  const auto at = std::find(lines.begin(), lines.end(), missing);
  ASSERT_NE(at, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(at, lines.end()), (Lines{missing, M(42), anyway, M(68), M(747), Final(kDeclined)}));
  EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T0);
}

// The target's root partition busy once when the subordinate reference is
// asked for: message 23 with the error's name, 68, one end; A stays in T0.
TEST_F(MergeRun, ATargetBusyAtTheJoinEndsItUnmerged) {
  ASSERT_NO_FATAL_FAILURE(StartHeld());
  // Set while the question waits: the check's own requests are done.
  ASSERT_EQ(TreeServerAnswerNext(toolharness::UnitNetwork().e, TREE_VERB_TREE_OPERATION, -654, 1),
            0);
  const Lines lines = Finish(true);
  const auto busy = std::find(lines.begin(), lines.end(), M(23, {ErrorText(-654)}));
  ASSERT_NE(busy, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(68), M(747), "S:-1: END"}));
  EXPECT_FALSE(HasLine(lines, M(353)));
  EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T0);
}

// After the join the local identity cannot be renewed: 307 in the phase,
// 372 at the end instead of 353, the renewal's code as the final status;
// the merge itself holds.
TEST_F(MergeRun, AnIdentityNotRenewedAfterTheJoinIsReportedTwice) {
  ASSERT_EQ(TreeParamSet("q7r.test.agent.identityfail", "2"), 0);
  ASSERT_NO_FATAL_FAILURE(FreshNetwork(true));
  const Lines lines = Run("MergeTree", MergeRequest(true));
  ASSERT_GE(lines.size(), 3u);
  const auto first = std::find(lines.begin(), lines.end(), M(307));
  ASSERT_NE(first, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end() - 1), (Lines{M(372), M(747)}));
  // The status says what it is: the directory's text of the code.
  EXPECT_EQ(lines.back().rfind("S:-786:", 0), 0u) << lines.back();
  EXPECT_NE(lines.back(), "S:-786: END");
  EXPECT_FALSE(HasLine(lines, M(353)));
  EXPECT_FALSE(HasLine(lines, "Q:" + M(97).substr(2)));  // unattended
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(747)), 1);
  EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T1);
}

// The steps past the join where a cancel (or the module's end) can arrive:
// inside the agent's join (E holding the claim of its pending half), at the
// first announcement of the new name (B or C holding verb 70), and in the
// wait for the new root replica (no rounds after E's reference).
enum class MergeCut { kInsideTheJoin, kAnnouncement, kRootReplicaWait };

struct MergeCutCase {
  const char* name;
  MergeCut cut;
};

// Which of `servers` first holds a request of `verb`: its handle, or -1.
int32_t FirstToHold(const std::vector<int32_t>& servers, uint32_t verb) {
  for (int round = 0; round < 1200; ++round) {
    for (int32_t server : servers) {
      if (TreeServerWaitHeld(server, verb, 1, 50) == 0) return server;
    }
  }
  return -1;
}

class MergeCutRun : public MergeRun, public ::testing::WithParamInterface<MergeCutCase> {
 protected:
  void TearDown() override {
    for (int32_t server : {Network().b, Network().c, Network().e}) {
      for (uint32_t verb : {TREE_VERB_TREE_OPERATION, TREE_VERB_TREE_NAME}) {
        TreeServerReleaseVerb(server, verb);
      }
    }
    MergeRun::TearDown();
  }
  static const TreeSampleNetwork& Network() { return toolharness::UnitNetwork(); }
  // The run from question 97 (held) up to the cut, where it waits; `raise`
  // then reaches the tool, and whatever waits goes on.
  void RunUntilTheCut(MergeCut cut, const std::function<void()>& raise) {
    const int32_t e = Network().e;
    ASSERT_NO_FATAL_FAILURE(StartHeld());
    if (cut == MergeCut::kAnnouncement) {
      for (int32_t server : {Network().b, Network().c}) {
        ASSERT_EQ(TreeServerHoldVerb(server, TREE_VERB_TREE_NAME), 0);
      }
      Mail().Release(true);
      ASSERT_NE(FirstToHold({Network().b, Network().c}, TREE_VERB_TREE_NAME), -1);
      raise();
      for (int32_t server : {Network().b, Network().c}) {
        ASSERT_EQ(TreeServerReleaseVerb(server, TREE_VERB_TREE_NAME), 0);
      }
      return;
    }
    // E's reference request first, then what follows it.
    ASSERT_EQ(TreeServerHoldVerb(e, TREE_VERB_TREE_OPERATION), 0);
    Mail().Release(true);
    ASSERT_EQ(TreeServerWaitHeld(e, TREE_VERB_TREE_OPERATION, 1, kLongWaitMs), 0);
    if (cut == MergeCut::kRootReplicaWait) {
      ASSERT_EQ(TreeParamSet("q7r.sync.interval", "0"), 0);
      ASSERT_EQ(TreeServerReleaseVerb(e, TREE_VERB_TREE_OPERATION), 0);
      ASSERT_TRUE(Mail().WaitForLine(M(367, {"120"}), kLongWaitMs));
      raise();
      return;
    }
    // The reference goes on while E keeps holding: the join's claim, which
    // follows at once, must not pass before the hold is back.
    ASSERT_EQ(TreeServerReleaseHeld(e, TREE_VERB_TREE_OPERATION), 0);
    // The step of the join shown, E holds the claim the agent's join makes.
    const std::string join =
        "P:" + M(103).substr(2) + ": " + M(107).substr(2) + " " + M(399).substr(2) + "|";
    ASSERT_TRUE(Mail().WaitForLine(join, kLongWaitMs));
    ASSERT_EQ(TreeServerWaitHeld(e, TREE_VERB_TREE_OPERATION, 1, kLongWaitMs), 0);
    raise();
    ASSERT_EQ(TreeServerReleaseVerb(e, TREE_VERB_TREE_OPERATION), 0);
  }
  // A, B and C answer the target tree's name.
  void ExpectEveryServerJoined(const std::vector<std::vector<char>>& others) {
    EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T1);
    for (const std::vector<char>& referral : others) {
      EXPECT_EQ(TreeOf(referral.data()), u"" TREE_SAMPLE_T1);
    }
  }
  static std::vector<std::vector<char>> ReferralsOfBAndC() {
    EXPECT_EQ(graftkit::grfAcquireLock(), 0);
    EXPECT_EQ(graftkit::grfSetAbortOperation(0), 0);
    std::vector<std::vector<char>> referrals{AgentReferralOf(u"B"), AgentReferralOf(u"C")};
    graftkit::grfReleaseLock();
    return referrals;
  }
};

// Past the join a cancel comes too late: the merge completes every step,
// says so once (765), and ends merged (353, status 0); every server of the
// tree answers its new name.
TEST_P(MergeCutRun, ACancelPastTheJoinComesTooLate) {
  const std::vector<std::vector<char>> others = ReferralsOfBAndC();
  ASSERT_NO_FATAL_FAILURE(RunUntilTheCut(GetParam().cut, [this] {
    EXPECT_EQ(Code(Request("cancelOperation", {})), 0);
  }));
  const Lines lines = Mail().WaitForEnd(kClient, kLongWaitMs);
  WaitForWorkers();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.end() - 4, lines.end()), (Lines{M(765), M(353), M(747), "S:0: END"}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), M(765)), 1);
  EXPECT_FALSE(HasLine(lines, M(68)));
  ExpectEveryServerJoined(others);
}

// The module ending inside the join or at an announcement stops the run
// there; the servers not told yet learn the name at the next round from
// what A's store keeps.
using MergeStopRun = MergeCutRun;

TEST_P(MergeStopRun, AStopPastTheJoinLeavesTheRestToTheRounds) {
  const std::vector<std::vector<char>> others = ReferralsOfBAndC();
  ASSERT_NO_FATAL_FAILURE(RunUntilTheCut(GetParam().cut, [] {
    EXPECT_EQ(graftkit::grfSetAbortOperation(graftkit::kAbortAtModuleEnd), 0);
  }));
  Mail().WaitForEnd(kClient, kLongWaitMs);
  WaitForWorkers();
  EXPECT_EQ(graftkit::grfSetAbortOperation(0), 0);
  EXPECT_EQ(TreeOf(nullptr), u"" TREE_SAMPLE_T1);
  TreeNetworkSyncRound();
  ExpectEveryServerJoined(others);
}

std::string MergeCutName(const ::testing::TestParamInfo<MergeCutCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cuts, MergeCutRun,
                         ::testing::Values(MergeCutCase{"InsideTheJoin", MergeCut::kInsideTheJoin},
                                           MergeCutCase{"Announcement", MergeCut::kAnnouncement},
                                           MergeCutCase{"RootReplicaWait",
                                                        MergeCut::kRootReplicaWait}),
                         MergeCutName);
INSTANTIATE_TEST_SUITE_P(Cuts, MergeStopRun,
                         ::testing::Values(MergeCutCase{"InsideTheJoin", MergeCut::kInsideTheJoin},
                                           MergeCutCase{"Announcement", MergeCut::kAnnouncement}),
                         MergeCutName);

// The phases one by one: without rounds after the preparation, A's replica
// of the new root stays new through the 121 passes: message 32, and the
// merge still completes.
class MergeSteps : public ChannelTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FreshNetwork(true));
    ChannelTest::SetUp();
    std::snprintf(graftkit::TargetTreeName, sizeof graftkit::TargetTreeName, TREE_SAMPLE_T1);
    std::snprintf(graftkit::TargetTreeUserDN, sizeof graftkit::TargetTreeUserDN, "admin.TOrg");
    std::snprintf(graftkit::TargetTreeUserPW, sizeof graftkit::TargetTreeUserPW, "%s",
                  toolharness::UnitPassword().c_str());
    ASSERT_EQ(
        TKCDuplicateContext(toolharness::UnitManager().loginContext, &graftkit::SourceTreeContext),
        0);
    graftkit::MergeThrottleStep = 0;
    graftkit::LocalServerIDRootMostPartition = 0;
    graftkit::OperationCompleted = 0;
  }
  void TearDown() override {
    for (int32_t* context : {&graftkit::SourceTreeContext, &graftkit::TargetTreeContext}) {
      graftkit::LocalDCLogout(*context, GRF_TAG(kMergeTestFile));
      graftkit::LocalDCFreeContext(*context, GRF_TAG(kMergeTestFile));
      *context = TKC_NO_CONTEXT;
    }
    graftkit::ClearGlobals();
    graftkit::LocalServerIDRootMostPartition = 0;
    graftkit::OperationCompleted = 0;
    ChannelTest::TearDown();
    FreshNetwork(false);
  }
};

TEST_F(MergeSteps, ARootReplicaThatNeverTurnsOnIsReportedAndTheMergeCompletes) {
  ASSERT_EQ(graftkit::prepareForMergeTree(&channel_), 0);
  ASSERT_EQ(graftkit::MergePrep(&channel_), 0);
  Mail().Take(kClient);
  // No rounds from now on, once the one already due has run.
  ASSERT_EQ(TreeParamSet("q7r.sync.interval", "0"), 0);
  ASSERT_EQ(TreeClockAdvance(31000), 0);
  int stop = 0;
  EXPECT_EQ(graftkit::MergeTrees(&stop, &channel_), 0);
  EXPECT_EQ(stop, 0);
  EXPECT_EQ(graftkit::OperationCompleted, 1u);
  const Lines lines = Mail().Take(kClient);
  EXPECT_TRUE(HasLine(lines, M(367, {"120"}))) << ::testing::PrintToString(lines);
  EXPECT_TRUE(HasLine(lines, M(367, {"0"})));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), M(32));
}

// The subordinate reference request on its own, after A's login to T1.
class SubReference : public ChannelTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FreshNetwork(false));
    ChannelTest::SetUp();
    ASSERT_NE(graftkit::SetupRootID(&channel_), 0u);
    std::snprintf(graftkit::TargetTreeUserDN, sizeof graftkit::TargetTreeUserDN, "admin.TOrg");
    std::snprintf(graftkit::TargetTreeUserPW, sizeof graftkit::TargetTreeUserPW, "%s",
                  toolharness::UnitPassword().c_str());
    const std::u16string dotted = u"." TREE_SAMPLE_T1 ".";
    std::copy(dotted.begin(), dotted.end() + 1, graftkit::FullDotTargetTreeName);
    ASSERT_EQ(graftkit::ConnectToTargetTree(&channel_), 0);
    ASSERT_EQ(graftkit::FindLocalServerIDRootMostPartition(&channel_), 0);
    ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kMergeTestFile)), 0);
    NBEntryH self;
    ASSERT_EQ(self.use(GetServerID()), 0);
    ASSERT_EQ(self.getAttribute(&key_, NNID(90)), 0);
    ava_.attrID = NNID(90);  // as the merge prepares it
    graftkit::LocalEndSharableLock(GRF_TAG(kMergeTestFile));
    ASSERT_EQ(TreeServerClearLog(toolharness::UnitNetwork().e), 0);
    Mail().Take(kClient);
  }
  void TearDown() override {
    TreeServerSetVersion(toolharness::UnitNetwork().e, TREE_SAMPLE_E_VERSION, 0);
    graftkit::LocalDCLogout(graftkit::TargetTreeContext, GRF_TAG(kMergeTestFile));
    graftkit::LocalDCFreeContext(graftkit::TargetTreeContext, GRF_TAG(kMergeTestFile));
    graftkit::TargetTreeContext = TKC_NO_CONTEXT;
    graftkit::ClearGlobals();
    graftkit::LocalServerIDRootMostPartition = 0;
    ChannelTest::TearDown();
    FreshNetwork(false);
  }
  int Create() {
    unsigned a = 0, b = 0, c = 0;
    TIMESTAMP t1{}, t2{};
    int st = graftkit::CreateSubReference(key_, &ava_, &a, &b, &c, &t2, &t1, &channel_);
    return st;
  }
  // The tree operation requests E received: size and reply room.
  std::vector<std::pair<uint32_t, uint32_t>> Requests() {
    TreeServerLogItem items[256];
    uint32_t count = 0;
    EXPECT_EQ(TreeServerGetLog(toolharness::UnitNetwork().e, 0, 256, items, &count), 0);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i].verb == TREE_VERB_TREE_OPERATION)
        out.emplace_back(items[i].size, items[i].replyRoom);
    }
    return out;
  }
  NBValueH key_;
  graftkit::AVA ava_{};
};

// The value encoding follows the target's version; a busy target is
// reported with the error's name.
TEST_F(SubReference, TheEncodingFollowsTheTargetsVersion) {
  const struct {
    uint32_t version;
    int mode;
  } cases[] = {{656, 513 | 8}, {657, 64 | 8}};
  for (const auto& c : cases) {
    ASSERT_EQ(TreeServerSetVersion(toolharness::UnitNetwork().e, c.version, 0), 0);
    ASSERT_EQ(TreeServerAnswerNext(toolharness::UnitNetwork().e, TREE_VERB_TREE_OPERATION, -654, 1),
              0);
    EXPECT_EQ(Create(), -1) << c.version;
    int mode = 0;
    ASSERT_EQ(DDSTestLastSlotMode(97, &mode), 0);
    EXPECT_EQ(mode, c.mode) << c.version;
    EXPECT_EQ(Mail().Take(kClient), (Lines{M(23, {ErrorText(-654)})}));
  }
}

// A reply too large for the room: the same request again in twice the room,
// and the reply read whole with the target's key value owned by the record.
TEST_F(SubReference, AReplyTooLargeIsAskedAgainInTwiceTheRoom) {
  ASSERT_EQ(TreeServerAnswerNext(toolharness::UnitNetwork().e, TREE_VERB_TREE_OPERATION, -649, 1),
            0);
  EXPECT_EQ(Create(), 0);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second, 8192u);
  EXPECT_EQ(requests[1].second, 16384u);
  EXPECT_EQ(requests[0].first, requests[1].first);
  EXPECT_NE(ava_.flags & graftkit::kAvaOwnsData, 0u);
  EXPECT_GT(ava_.size, 0u);
  graftkit::RawFree(ava_.data);
}

// Nothing calls them in a merge; the stamps of one entry go to zero.
TEST_F(SubReference, TheStampsOfAnEntryAreClearedAndNothingRunsInTheBackground) {
  EXPECT_EQ(graftkit::CloseBackgroundTasks(), 0);
  const uint32_t d = ServerID(u"D");
  ASSERT_EQ(graftkit::ClearAllTimeStampsOfID(d), 0);
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kMergeTestFile)), 0);
  NBEntryH entry;
  ASSERT_EQ(entry.use(d), 0);
  EXPECT_EQ(entry.cts().seconds, 0u);
  EXPECT_EQ(entry.mts().seconds, 0u);
  NBValueH value;
  int values = 0;
  for (int st = entry.getAttribute(&value); st == 0; st = entry.nextAttribute(&value)) {
    NBValueH each;
    for (int rc = entry.getAttribute(&each, value.attrID()); rc == 0; rc = each.next()) {
      EXPECT_EQ(each.mts().seconds, 0u);
      ++values;
    }
  }
  EXPECT_GT(values, 0);
  graftkit::LocalEndSharableLock(GRF_TAG(kMergeTestFile));
}

}  // namespace
}  // namespace grafttest
