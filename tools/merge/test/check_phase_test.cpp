// The merge check phase on the merge layout: T0 (A local, B and C holding
// root replicas, "O=Depot" a plain container below the root) against T1
// (E alone). Each case plants one blocker on a tree, runs the phase or the
// check, and takes the blocker away again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentaccess/helpers.h"
#include "agentaccess/namebase.h"
#include "agentaccess/schema.h"
#include "check_phase.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "globals.h"
#include "graftkit/graftkit.h"
#include "merge_check_steps.h"
#include "merge_checks.h"
#include "mergestate.h"
#include "resources.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treeconnect.h"
#include "treehelpers.h"
#include "treestore/compare.h"
#include "treestore/datadir.h"
#include "treestore/status.h"
#include "treestore/store.h"
#include "unit_world.h"

namespace grafttest {
namespace {

constexpr uint32_t kCheckTestFile = 97;
constexpr char16_t kSourceDot[] = u"." TREE_SAMPLE_T0 ".";
constexpr char16_t kTargetDot[] = u"." TREE_SAMPLE_T1 ".";

const uint16_t* CheckW(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

template <size_t N>
void Copy(char (&to)[N], const std::string& from) {
  std::memset(to, 0, N);
  std::memcpy(to, from.data(), std::min(from.size(), N - 1));
}

std::string CheckNarrow(const uint16_t* text) {
  std::string out;
  for (; *text != 0; ++text) out += static_cast<char>(*text);
  return out;
}

class CheckPhase : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    ASSERT_NE(graftkit::SetupRootID(&channel_), 0u);
    ASSERT_EQ(TKCDuplicateContext(toolharness::UnitManager().loginContext,
                                  &graftkit::SourceTreeContext),
              0);
    Copy(graftkit::TargetTreeName, TREE_SAMPLE_T1);
    Copy(graftkit::TargetTreeUserDN, "admin.TOrg");
    Copy(graftkit::TargetTreeUserPW, toolharness::UnitPassword());
    graftkit::MergeThrottleStep = 0;
  }
  void TearDown() override {
    ReleaseTarget();
    if (graftkit::SourceTreeContext != TKC_NO_CONTEXT) {
      TKCFreeContext(graftkit::SourceTreeContext);
      graftkit::SourceTreeContext = TKC_NO_CONTEXT;
    }
    graftkit::WipeGlobalPasswords();
    ChannelTest::TearDown();
  }
  // The target tree's login given back, as the phase does on failure.
  void ReleaseTarget() {
    if (graftkit::TargetTreeContext == TKC_NO_CONTEXT) return;
    graftkit::LocalDCLogout(graftkit::TargetTreeContext, GRF_TAG(kCheckTestFile));
    graftkit::LocalDCFreeContext(graftkit::TargetTreeContext, GRF_TAG(kCheckTestFile));
    graftkit::TargetTreeContext = TKC_NO_CONTEXT;
  }
  // Both trees logged in as the phase leaves them after its logins.
  void Connect() {
    std::copy(kSourceDot, kSourceDot + std::size(kSourceDot), graftkit::FullDotSourceTreeName);
    std::copy(kTargetDot, kTargetDot + std::size(kTargetDot), graftkit::FullDotTargetTreeName);
    ASSERT_EQ(graftkit::ValidateSourceTreeContext(&channel_, GetAgentTree(),
                                                  &graftkit::SourceTreeContext),
              0);
    ASSERT_EQ(graftkit::ConnectToTargetTree(&channel_), 0);
    Mail().Take(kClient);
  }
};

// A change made on the local store under the exclusive lock, in a
// transaction of its own, to the root child of that relative name.
template <class Change>
int OnRootChild(const char16_t* rdn, Change change) {
  if (int st = graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(kCheckTestFile))) return st;
  int st = graftkit::LocalBeginNameBaseTransaction(GRF_TAG(kCheckTestFile));
  if (st == 0) {
    NBEntryH child;
    st = child.use(graftkit::GetRootID(), CheckW(rdn), DotDelims, 0);
    if (st == 0) st = change(child);
    if (st == 0) {
      st = graftkit::LocalEndNameBaseTransaction(GRF_TAG(kCheckTestFile));
    } else {
      graftkit::LocalAbortNameBaseTransaction(GRF_TAG(kCheckTestFile));
    }
  }
  graftkit::LocalEndExclusiveLock(GRF_TAG(kCheckTestFile));
  return st;
}

int Rename(const char16_t* from, const char16_t* to) {
  return OnRootChild(from, [&](NBEntryH& child) { return child.setRDN(CheckW(to), DotDelims); });
}

// The creation stamp of T1's root child "O=TOrg", as E lists it.
TIMESTAMP TargetOrgStamp(int32_t target, uint32_t rootID) {
  char buffer[1024];
  char* cursor = buffer;
  const char* limit = buffer + sizeof buffer;
  const uint16_t empty[1] = {0};
  const WTimeStamp zero{0, 0, 0};
  for (uint32_t word : {2u, 1u, TREE_NO_ITERATION, rootID, 0x1040u}) {
    EXPECT_EQ(WPutInt32(&cursor, limit, word), 0);
  }
  EXPECT_EQ(WPutString(&cursor, limit, empty), 0);
  EXPECT_EQ(WPutAlign32(&cursor, limit, buffer), 0);
  EXPECT_EQ(WPutString(&cursor, limit, empty), 0);
  EXPECT_EQ(WPutTimeStamp(&cursor, limit, &zero), 0);
  uint32_t length = 0;
  EXPECT_EQ(TKCRequest(target, TREE_VERB_LIST, static_cast<uint32_t>(cursor - buffer), buffer,
                       sizeof buffer, &length, buffer),
            0);
  const char* in = buffer;
  const char* end = buffer + length;
  uint32_t iteration = 0, count = 0;
  WTimeStamp stamp{};
  uint16_t name[129] = {0};
  EXPECT_EQ(WGetInt32(&in, end, &iteration), 0);
  EXPECT_EQ(WGetInt32(&in, end, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(WGetAlign32(&in, end, buffer), 0);
  EXPECT_EQ(WGetTimeStamp(&in, end, &stamp), 0);
  EXPECT_EQ(WGetString(&in, end, 129, name), 0);
  EXPECT_EQ(CheckNarrow(name), "TOrg");
  TIMESTAMP out{};
  out.seconds = stamp.seconds;
  out.replicaNum = stamp.replicaNumber;
  out.eventID = stamp.event;
  return out;
}

// "dsEncryptedReplicationConfig" of the partition root the context stands on.
int SetEncryption(int32_t context, uint32_t flags) {
  TKCValueRecord change{};
  change.operation = TKC_MODIFY_OVERWRITE;
  change.syntax = 8;  // integer
  change.length = sizeof flags;
  change.attribute = CheckW(u"dsEncryptedReplicationConfig");
  change.value = &flags;
  return TKCModifyEntry(context, 1, &change);
}

// A store's files as they were when saved, to show that a refused run
// changed nothing there.
class SavedStore {
 public:
  SavedStore(std::string path, std::string copy) : path_(std::move(path)), copy_(std::move(copy)) {
    std::filesystem::remove_all(copy_);
    std::filesystem::copy(path_, copy_, std::filesystem::copy_options::recursive);
  }
  ~SavedStore() { std::filesystem::remove_all(copy_); }
  SavedStore(const SavedStore&) = delete;
  SavedStore& operator=(const SavedStore&) = delete;
  // "" when the store holds what the copy holds.
  std::string Differences() const {
    std::unique_ptr<treestore::DataDir> nowDir, savedDir;
    std::unique_ptr<treestore::Store> now, saved;
    treestore::StoreOptions options;
    options.readOnly = true;
    if (treestore::DataDir::open(path_, false, &nowDir) != treestore::kOk ||
        treestore::Store::open(*nowDir, "", options, &now) != treestore::kOk ||
        treestore::DataDir::open(copy_, false, &savedDir) != treestore::kOk ||
        treestore::Store::open(*savedDir, "", options, &saved) != treestore::kOk) {
      return "not opened: " + path_;
    }
    std::string differences = "not compared";
    treestore::CompareStoreWithCopy(*now, *saved, &differences);
    return differences;
  }

 private:
  std::string path_;
  std::string copy_;
};

int Count(const Lines& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(CheckPhase, TheTreesCanBeMergedAndBothStayLoggedIn) {
  EXPECT_EQ(graftkit::prepareForMergeTree(&channel_), 0);
  auto step = [](int n) { return "P:|0|9|" + std::to_string(n) + "|Graftor"; };
  const Lines expected{M(63), M(349), M(350), M(378), M(379), step(1), M(380), step(2), M(377),
                       step(3), M(338), M(339), M(340), step(4), M(764), M(51), M(91), M(92),
                       M(446), step(5), M(343), step(6), M(376), step(7), M(341),
                       "M:C.Org." TREE_SAMPLE_T0, "M:B.Org." TREE_SAMPLE_T0,
                       "M:A.Org." TREE_SAMPLE_T0, step(8), M(342),
                       "M:CN=E.O=TOrg.T=" TREE_SAMPLE_T1, step(9), M(382)};
  EXPECT_EQ(Mail().Take(kClient), expected);
  // "O=Depot" roots no partition: the preparation will split it off.
  EXPECT_EQ(graftkit::SourceHasNonPartitionContainersInRoot, 1u);
  EXPECT_NE(graftkit::TargetTreeContext, TKC_NO_CONTEXT);
  EXPECT_NE(graftkit::SourceTreeContext, TKC_NO_CONTEXT);
  EXPECT_NE(graftkit::TargetServerRootID, 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(graftkit::UnicodeTargetTreeName)),
            u"" TREE_SAMPLE_T1);
}

// One blocker at a time: the phase reports it, ends the exchange once and
// gives both trees' contexts back.
TEST_F(CheckPhase, EachBlockerIsReportedOnceAndBothTreesAreReleased) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  uint32_t sourceVersion = 0, letter = 0, targetLetter = 0, targetVersion = 0;
  ASSERT_EQ(TreeServerGetVersion(net.a, &sourceVersion, &letter), 0);
  ASSERT_EQ(TreeServerGetVersion(net.e, &targetVersion, &targetLetter), 0);
  int32_t targetAdmin = TKC_NO_CONTEXT;
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(TKCDuplicateContext(graftkit::TargetTreeContext, &targetAdmin), 0);
  const uint32_t targetRoot = graftkit::TargetServerRootID;
  const TIMESTAMP orgStamp = TargetOrgStamp(targetAdmin, targetRoot);
  TIMESTAMP depotStamp{};
  uint32_t depotClass = 0;
  ASSERT_EQ(OnRootChild(u"O=Depot", [&](NBEntryH& depot) {
              depotStamp = depot.cts();
              depotClass = depot.classID();
              return 0;
            }),
            0);
  uint32_t leafClass = 0;
  ASSERT_EQ(graftkit::LocalBeginSharableLock(nullptr, GRF_TAG(kCheckTestFile)), 0);
  SchemaH device;
  const int found = device.use(true, CheckW(u"Device"));
  leafClass = device.id();
  graftkit::LocalEndSharableLock(GRF_TAG(kCheckTestFile));
  ASSERT_EQ(found, 0);
  ReleaseTarget();
  const std::string name23 =
      graftkitGetBuiltInMsgTable()->messages[graftkit::errToMsgID(-666)];

  auto depotClassIs = [](uint32_t id) {
    return OnRootChild(u"O=Depot", [&](NBEntryH& depot) { return depot.classID(id); });
  };
  auto depotStampIs = [](const TIMESTAMP& stamp) {
    return OnRootChild(u"O=Depot", [&](NBEntryH& depot) { return depot.cts(stamp); });
  };
  struct Case {
    const char* what;
    std::function<int()> plant;
    std::function<int()> unplant;
    Lines shown;  // one of these lines, then the end
  } cases[] = {
      {"the target tree named as the source",
       [] {
         Copy(graftkit::TargetTreeName, TREE_SAMPLE_T0);
         return 0;
       },
       [] {
         Copy(graftkit::TargetTreeName, TREE_SAMPLE_T1);
         return 0;
       },
       {M(84)}},
      {"A 2 s ahead of T1", [&] { return TreeServerSetClockOffset(net.e, -2); },
       [&] { return TreeServerSetClockOffset(net.e, 0); }, {M(10, {"2"}), M(10, {"3"})}},
      {"T1 302 s ahead", [&] { return TreeServerSetClockOffset(net.e, 302); },
       [&] { return TreeServerSetClockOffset(net.e, 0); }, {M(34, {"302"}), M(34, {"301"})}},
      {"T1 at version 850", [&] { return TreeServerSetVersion(net.e, 850, targetLetter); },
       [&] { return TreeServerSetVersion(net.e, targetVersion, targetLetter); },
       {M(82, {"8", "50", std::to_string(sourceVersion / 100), std::to_string(sourceVersion % 100),
               "10210", "19", "-699"})}},
      {"A at version 499", [&] { return TreeServerSetVersion(net.a, 499, letter); },
       [&] { return TreeServerSetVersion(net.a, sourceVersion, letter); },
       {M(79, {"499", "500"})}},
      {"T1 at version 499", [&] { return TreeServerSetVersion(net.e, 499, targetLetter); },
       [&] { return TreeServerSetVersion(net.e, targetVersion, targetLetter); },
       {M(80, {"499", "500"})}},
      {"T1 refusing the merge for now",
       [&] { return TreeServerAnswerNext(net.e, TREE_VERB_TREE_OPERATION, -666, 1); },
       [&] { return TreeServerAnswerNext(net.e, TREE_VERB_TREE_OPERATION, 0, 0); },
       {M(23, {name23})}},
      {"B off", [&] { return TreeServerSetOnline(net.b, 0); },
       [&] { return TreeServerSetOnline(net.b, 1); }, {M(21, {"B.Org." TREE_SAMPLE_T0})}},
      {"encrypted replication on T1's root", [&] { return SetEncryption(targetAdmin, 0x3); },
       [&] { return SetEncryption(targetAdmin, 0); }, {M(763) + ": 3"}},
      {"a leaf object below the source root",
       [&] { return depotClassIs(leafClass); }, [&] { return depotClassIs(depotClass); },
       {M(73, {"Depot." TREE_SAMPLE_T0})}},
      {"a root child named as T1's",
       [&] { return Rename(u"O=Depot", u"O=TOrg"); },
       [&] { return Rename(u"O=TOrg", u"O=Depot"); },
       {M(75, {"TOrg"})}},
      {"a root child stamped as T1's",
       [&] { return depotStampIs(orgStamp); }, [&] { return depotStampIs(depotStamp); },
       {M(78, {"O=Depot", "TOrg"})}},
  };
  ASSERT_EQ(TreeNetworkSyncRound(), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(c.plant(), 0) << c.what;
    // Both stores as the blocker left them: the refused run changes neither.
    const SavedStore a(toolharness::UnitDataDir(), toolharness::UnitRoot() + "/saved-a");
    const SavedStore e(toolharness::UnitRoot() + "/network/e",
                       toolharness::UnitRoot() + "/saved-e");
    if (graftkit::SourceTreeContext == TKC_NO_CONTEXT) {
      ASSERT_EQ(TKCDuplicateContext(toolharness::UnitManager().loginContext,
                                    &graftkit::SourceTreeContext),
                0);
    }
    int key = 0, passed = -1, stop = -1;
    EXPECT_EQ(graftkit::MergeCheck(&channel_, &key, &passed, &stop), -1) << c.what;
    EXPECT_EQ(passed, 0) << c.what;
    const Lines lines = Mail().WaitForEnd(kClient);
    ASSERT_GE(lines.size(), 3u) << c.what;
    EXPECT_NE(std::find_first_of(lines.begin(), lines.end(), c.shown.begin(), c.shown.end()),
              lines.end())
        << c.what << ": " << lines[lines.size() - 3];
    EXPECT_EQ(Count(lines, M(747)), 1) << c.what;
    EXPECT_EQ(lines.back(), "S:-1: END") << c.what;
    EXPECT_EQ(graftkit::SourceTreeContext, TKC_NO_CONTEXT) << c.what;
    EXPECT_EQ(graftkit::TargetTreeContext, TKC_NO_CONTEXT) << c.what;
    EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0) << c.what;
    EXPECT_EQ(a.Differences(), "") << c.what;
    EXPECT_EQ(e.Differences(), "") << c.what;
    ASSERT_EQ(c.unplant(), 0) << c.what;
  }
  TKCFreeContext(targetAdmin);
}

// The compatibility request answered "too small" once goes again in twice
// the room; answered busy 25 times it is asked 24 times more, each after a
// wait of 90 ticks, and the busy code is the phase's error (383).
TEST_F(CheckPhase, TheVersionRequestGrowsItsRoomAndWaitsOutABusyTargetOnlySoLong) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  ASSERT_NO_FATAL_FAILURE(Connect());
  auto requests = [&] {
    TreeServerLogItem items[64];
    uint32_t count = 0;
    EXPECT_EQ(TreeServerGetLog(net.e, 0, 64, items, &count), 0);
    std::vector<uint32_t> rooms;
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i].verb == TREE_VERB_TREE_OPERATION) rooms.push_back(items[i].replyRoom);
    }
    return rooms;
  };
  ASSERT_EQ(TreeServerClearLog(net.e), 0);
  ASSERT_EQ(TreeServerAnswerNext(net.e, TREE_VERB_TREE_OPERATION, -649, 1), 0);
  int remote = -1;
  EXPECT_EQ(graftkit::CheckVersions(&channel_, &remote), 0);
  EXPECT_EQ(remote, 0);
  EXPECT_EQ(requests(), (std::vector<uint32_t>{1024, 2048}));
  EXPECT_EQ(Mail().Take(kClient), (Lines{M(377), "P:|0|9|1|Graftor"}));

  ReleaseTarget();
  ASSERT_EQ(Pmx_ClockSetVirtual(1), 0);
  int64_t before = 0;
  uint32_t ns = 0;
  Pmx_HiResTime(&before, &ns);
  ASSERT_EQ(TreeServerClearLog(net.e), 0);
  ASSERT_EQ(TreeServerAnswerNext(net.e, TREE_VERB_TREE_OPERATION, -654, 25), 0);
  int key = 0, passed = -1, stop = -1;
  EXPECT_EQ(graftkit::MergeCheck(&channel_, &key, &passed, &stop), -1);
  int64_t after = 0;
  Pmx_HiResTime(&after, &ns);
  Pmx_ClockSetVirtual(0);
  EXPECT_EQ(requests().size(), 25u);
  EXPECT_GE(after - before, 24 * 90 * 55 / 1000);
  const Lines lines = Mail().WaitForEnd(kClient);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{M(383) + ": -654 -654", M(747), "S:-1: END"}));
}

TEST_F(CheckPhase, EncryptedReplicationIsFoundOnEitherTreeAndAnEmptySearchIsNone) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(graftkit::CheckForEncryptedReplication(&channel_), 0);
  EXPECT_EQ(Mail().Take(kClient), Lines{M(764)});

  // On "O=Org" of the source tree (A holds a read/write replica of it).
  int32_t org = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCDuplicateContext(graftkit::SourceTreeContext, &org), 0);
  ASSERT_EQ(TKCResolveName(org, TKC_RESOLVE_READ, CheckW(u".O=Org." TREE_SAMPLE_T0 ".")), 0);
  ASSERT_EQ(SetEncryption(org, 0x5), 0);
  EXPECT_EQ(graftkit::CheckForEncryptedReplication(&channel_), 0x5);
  ASSERT_EQ(SetEncryption(org, 0), 0);
  // On the target's root.
  int32_t target = TKC_NO_CONTEXT;
  ASSERT_EQ(TKCDuplicateContext(graftkit::TargetTreeContext, &target), 0);
  ASSERT_EQ(SetEncryption(target, 0x2), 0);
  EXPECT_EQ(graftkit::CheckForEncryptedReplication(&channel_), 0x2);
  ASSERT_EQ(SetEncryption(target, 0), 0);
  EXPECT_EQ(graftkit::CheckForEncryptedReplication(&channel_), 0);

  // Below "O=Depot" no entry roots a partition: the search finds nothing,
  // which counts as not configured.
  const int32_t source = graftkit::SourceTreeContext;
  ASSERT_EQ(TKCResolveName(org, TKC_RESOLVE_READ, CheckW(u".O=Depot." TREE_SAMPLE_T0 ".")), 0);
  graftkit::SourceTreeContext = org;
  EXPECT_EQ(graftkit::CheckForEncryptedReplication(&channel_), 0);
  // A target context without an identity may not read the values: the
  // search's error is the result.
  int32_t anonymous = TKC_NO_CONTEXT;
  const unsigned char e[6] = {0x21, 0x4C, 127, 0, 0, 1};  // 127.0.0.1:8524
  ASSERT_EQ(TKCCreateContext(nullptr, &anonymous), 0);
  ASSERT_EQ(TKCConnectToAddress(anonymous, TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, 6, e), 0);
  ASSERT_EQ(TKCResolveName(anonymous, 0, CheckW(kTargetDot)), 0);
  const int32_t logged = graftkit::TargetTreeContext;
  graftkit::TargetTreeContext = anonymous;
  EXPECT_EQ(graftkit::CheckForEncryptedReplication(&channel_), TKC_ERR_FAILED_AUTHENTICATION);
  // The same context cannot look below the root for security containers.
  EXPECT_EQ(graftkit::CheckForSecurity(&channel_), TKC_ERR_FAILED_AUTHENTICATION);
  graftkit::TargetTreeContext = logged;
  graftkit::SourceTreeContext = source;
  Mail().Take(kClient);
  // Neither tree holds a security container: nothing to say.
  EXPECT_EQ(graftkit::CheckForSecurity(&channel_), 0);
  EXPECT_EQ(Mail().Take(kClient), Lines{});
  TKCFreeContext(anonymous);
  TKCFreeContext(target);
  TKCFreeContext(org);
}

// The target root's Replica values read again in twice the room when the
// first does not take them.
TEST_F(CheckPhase, TheTargetRingIsReadAgainInALargerBuffer) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(TreeServerAnswerNext(toolharness::UnitNetwork().e, TREE_VERB_READ, -649, 1), 0);
  int allUp = 0;
  EXPECT_EQ(graftkit::TargetRingServersAreOperating(&channel_, &allUp), 0);
  EXPECT_EQ(allUp, 1);
  EXPECT_EQ(Mail().Take(kClient), (Lines{M(342), M(470), M(472, {"8192"}),
                                         "M:CN=E.O=TOrg.T=" TREE_SAMPLE_T1, "P:|0|9|1|Graftor"}));
}

// The target root's one replica on a server older than 4.1: 72 with its
// name and version, one end.
TEST_F(CheckPhase, AnOldTargetRingServerEndsTheCheck) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  ASSERT_NO_FATAL_FAILURE(Connect());
  uint32_t version = 0, letter = 0;
  ASSERT_EQ(TreeServerGetVersion(net.e, &version, &letter), 0);
  ASSERT_EQ(TreeServerSetVersion(net.e, 399, letter), 0);
  int allUp = 0;
  const int result = graftkit::TargetRingServersAreOperating(&channel_, &allUp);
  ASSERT_EQ(TreeServerSetVersion(net.e, version, letter), 0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(allUp, 0);
  const std::string e = "CN=E.O=TOrg.T=" TREE_SAMPLE_T1;
  EXPECT_EQ(Mail().WaitForEnd(kClient),
            (Lines{M(342), "M:" + e, M(72, {e, "399"}), M(747), "S:-1: END"}));
}

// Rings planted past what the blocker table can take back: a fresh
// network after each case.
class CheckPhaseRing : public CheckPhase {
 protected:
  void TearDown() override {
    CheckPhase::TearDown();
    FreshNetwork(false);
  }
  static constexpr const char* kTargetRoot = "T=" TREE_SAMPLE_T1;
  static constexpr const char* kServerF = "CN=F.O=TOrg.T=" TREE_SAMPLE_T1;
};

// F given a replica of T1's root beside E's: 755 before any server is
// reached, one end.
TEST_F(CheckPhaseRing, TwoReplicasOfTheTargetRootEndTheCheck) {
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().e, TREE_DAMAGE_RING_EXTRA_SERVER,
                             kTargetRoot, kServerF),
            0);
  ASSERT_NO_FATAL_FAILURE(Connect());
  int allUp = 1;
  EXPECT_EQ(graftkit::TargetRingServersAreOperating(&channel_, &allUp), -1);
  EXPECT_EQ(allUp, 0);
  EXPECT_EQ(Mail().WaitForEnd(kClient), (Lines{M(342), M(755), M(747), "S:-1: END"}));
}

// The target root's one replica on F, which is off: 71 with F's name and
// the error's text, one end.
TEST_F(CheckPhaseRing, ATargetRingServerNotAnsweringEndsTheCheck) {
  const int32_t e = toolharness::UnitNetwork().e;
  // Logged in first: without its own value E no longer finds the root's
  // master for a login.
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(TreeServerDamage(e, TREE_DAMAGE_RING_EXTRA_SERVER, kTargetRoot, kServerF), 0);
  ASSERT_EQ(TreeServerDamage(e, TREE_DAMAGE_RING_NO_OWN_VALUE, kTargetRoot, nullptr), 0);
  int allUp = 1;
  EXPECT_EQ(graftkit::TargetRingServersAreOperating(&channel_, &allUp), -1);
  EXPECT_EQ(allUp, 0);
  const Lines lines = Mail().WaitForEnd(kClient);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{M(342), std::string("M:") + kServerF}));
  // The error's text closes the line: the rest is 71 with F's name.
  const std::string shown = M(71, {kServerF, "\x01"});
  const std::string before = shown.substr(0, shown.find("\x01"));
  EXPECT_EQ(lines[2].rfind(before, 0), 0u) << lines[2];
  EXPECT_GT(lines[2].size(), before.size()) << lines[2];
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{M(747), "S:-1: END"}));
  // The error's text stays with the operation's resources until the
  // worker's end gives them all back.
  ReleaseTarget();
  EXPECT_EQ(graftkit::FreeAllLocalResources(), 1);
}

// A security container below T1's root alone passes; one below each root
// ends the check: 134, 402 with both names, 745, one end.
TEST_F(CheckPhaseRing, SecurityContainersBelowBothRootsEndTheCheck) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  for (int32_t server : {net.a, net.b, net.c, net.e}) {
    ASSERT_EQ(TreeServerPlantSecuritySchema(server), 0);
  }
  ASSERT_EQ(TreeServerPlantEntry(net.e, kTargetRoot, "CN=Keys", "VKT:Security", nullptr), 0);
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(graftkit::CheckForSecurity(&channel_), 0);
  EXPECT_EQ(Mail().Take(kClient), Lines{});
  ASSERT_EQ(TreeServerPlantEntry(net.a, "T=" TREE_SAMPLE_T0, "CN=Locks", "VKT:Security", nullptr),
            0);
  EXPECT_EQ(graftkit::CheckForSecurity(&channel_), 1);
  EXPECT_EQ(Mail().WaitForEnd(kClient),
            (Lines{M(134), M(402, {"Locks", "Keys"}), M(745), M(747), "S:-1: END"}));
}

// A value of the source root's ring naming no server: 20, one end.
TEST_F(CheckPhaseRing, AnUnreadableSourceRingEntryEndsTheCheck) {
  ASSERT_EQ(TreeServerDamage(toolharness::UnitNetwork().a, TREE_DAMAGE_RING_ABSENT_SERVER,
                             "T=" TREE_SAMPLE_T0, nullptr),
            0);
  ASSERT_NO_FATAL_FAILURE(Connect());
  int allUp = 1;
  EXPECT_EQ(graftkit::SourceRingServersAreOperating(&channel_, &allUp), -1);
  EXPECT_EQ(allUp, 0);
  const Lines lines = Mail().WaitForEnd(kClient);
  ASSERT_GE(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.front(), M(341));
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(20), M(747), "S:-1: END"}))
      << ::testing::PrintToString(lines);
}

// With a container to split off below the source root, a root replica on
// a server older than 4.1 is only a warning (22); when one counted
// replica is left, the split partitions will have one replica (69).
TEST_F(CheckPhase, OldSourceRingServersAreWarnedOfAndTheCheckGoesOn) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  ASSERT_NO_FATAL_FAILURE(Connect());
  int hasLeaves = -1;
  ASSERT_EQ(graftkit::CheckLeafObjectsInSourceRoot(&channel_, &hasLeaves), 0);
  EXPECT_EQ(hasLeaves, 0);
  ASSERT_EQ(graftkit::SourceHasNonPartitionContainersInRoot, 1u);
  Mail().Take(kClient);
  uint32_t version = 0, letter = 0;
  ASSERT_EQ(TreeServerGetVersion(net.b, &version, &letter), 0);
  ASSERT_EQ(TreeServerSetVersion(net.b, 300, letter), 0);
  ASSERT_EQ(TreeServerSetVersion(net.c, 300, letter), 0);
  int allUp = 0;
  const int result = graftkit::SourceRingServersAreOperating(&channel_, &allUp);
  TreeServerSetVersion(net.b, version, letter);
  TreeServerSetVersion(net.c, version, letter);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(allUp, 1);
  const std::string b = "B.Org." TREE_SAMPLE_T0, c = "C.Org." TREE_SAMPLE_T0;
  EXPECT_EQ(Mail().Take(kClient),
            (Lines{M(341), "M:" + c, M(22, {c, "300"}), "M:" + b, M(22, {b, "300"}),
                   "M:A.Org." TREE_SAMPLE_T0, M(69), "P:|0|9|2|Graftor"}));
}

TEST_F(CheckPhase, ACancelledCheckEndsOnceAndReleasesTheTrees) {
  ASSERT_EQ(graftkit::grfSetAbortOperation(1), 0);
  int key = 0, passed = -1, stop = -1;
  EXPECT_EQ(graftkit::MergeCheck(&channel_, &key, &passed, &stop), -1);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  EXPECT_EQ(Mail().WaitForEnd(kClient), (Lines{M(378), M(747), "S:-1: END"}));
  EXPECT_EQ(graftkit::SourceTreeContext, TKC_NO_CONTEXT);
  EXPECT_EQ(graftkit::TargetTreeContext, TKC_NO_CONTEXT);
}

// A merge may start here: the tree is not named "DNS" and A holds the
// master of the root.
TEST_F(CheckPhase, AMergeIsAllowedOnTheRootsMaster) {
  EXPECT_EQ(graftkit::CmnIsTreeMergeAllowed(&channel_), 0);
  EXPECT_EQ(Mail().Take(kClient), Lines{});
}

TEST_F(CheckPhase, TheRequestsTargetIsCheckedBeforeAnyLogin) {
  const std::string tooLong(129, 'p');
  struct Case {
    const char* tree;
    const char* user;
    std::string password;
    int result;
    Lines shown;
  } cases[] = {
      {"", "admin.TOrg", "pw", 1, {M(47)}},
      {"DNS", "admin.TOrg", "pw", 1, {M(4)}},
      {TREE_SAMPLE_T1, "", "pw", 1, {M(48)}},
      {TREE_SAMPLE_T1, "admin.TOrg", tooLong, 1, {M(52, {"128"})}},
      {TREE_SAMPLE_T1, ".admin.TOrg", std::string(128, 'p'), 0, {}},
      {"TOOLONGTREENAMEOFMORETHAN32UNITS!", "admin.TOrg", "pw", -1,
       {M(754, {"32"}), M(747), "S:-1: END"}},
  };
  for (const Case& c : cases) {
    Copy(graftkit::TargetTreeName, c.tree);
    Copy(graftkit::TargetTreeUserDN, c.user);
    Copy(graftkit::TargetTreeUserPW, c.password);
    int key = 0;
    EXPECT_EQ(graftkit::MergeProcValidateInputParameters(graftkit::TargetTreeName,
                                                         graftkit::TargetTreeUserDN,
                                                         graftkit::TargetTreeUserPW, &key,
                                                         &channel_),
              c.result)
        << c.tree << " " << c.user;
    EXPECT_EQ(Mail().Take(kClient), c.shown) << c.tree << " " << c.user;
  }
  // The leading separator of the user's name goes.
  Copy(graftkit::TargetTreeName, TREE_SAMPLE_T1);
  Copy(graftkit::TargetTreeUserDN, ".admin.TOrg");
  int key = 0;
  EXPECT_EQ(graftkit::MergeProcValidateInputParameters(graftkit::TargetTreeName,
                                                       graftkit::TargetTreeUserDN,
                                                       graftkit::TargetTreeUserPW, &key, &channel_),
            0);
  EXPECT_EQ(std::string(graftkit::TargetTreeUserDN), "admin.TOrg");
}

// The check-only request through its worker: ready, with the success
// message and one end; a wrong target password: message 89 and one end.
TEST_F(ToolTest, PrepareForMergeTreeAnswersReadyOrWhyNot) {
  const Children ready = {{"GRAFTOR:targetTreeName", TREE_SAMPLE_T1},
                          {"GRAFTOR:targetTreeUser", "admin.TOrg"},
                          {"GRAFTOR:targetTreeUserPassword", toolharness::UnitPassword()}};
  Lines lines = Run("PrepareForMergeTree", ready);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), M(757, {kAdmin}));
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(382), M(739), M(747) + " END"}));
  EXPECT_EQ(Count(lines, M(747) + " END"), 1);
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);

  const Children wrong = {ready[0], ready[1], {"GRAFTOR:targetTreeUserPassword", "wrong"}};
  lines = Run("PrepareForMergeTree", wrong);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{M(89, {std::to_string(TKC_ERR_FAILED_AUTHENTICATION)}), M(747), "S:-1: END"}));
  EXPECT_EQ(Count(lines, M(747)), 1);
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
}

}  // namespace
}  // namespace grafttest
