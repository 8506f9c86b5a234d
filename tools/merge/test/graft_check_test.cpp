// The graft's check phase on copies of the sample network, on the virtual
// clock: A's tree (T0) grafted into T1's "OU=Graft.O=TOrg" on E. T0 has three
// servers; a case that needs a one-server tree makes B's and C's values of
// the root's ring non-present in A's store. Each case starts from the stores
// as built and leaves them so.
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
#include "graft_check.h"
#include "graft_steps.h"
#include "graftkit/graftkit.h"
#include "mergestate.h"
#include "resources.h"
#include "tree/cia.h"
#include "tree/codes.h"
#include "tree/protocol.h"
#include "tree/tkc.h"
#include "tree/unitext.h"
#include "tree/wire.h"
#include "treeconnect.h"
#include "treehelpers.h"
#include "unit_world.h"

namespace grafttest {
namespace {

constexpr uint32_t kGraftTestFile = 97;
const std::string kGraftEnd = "S:-1: END";
const std::string kServerE = "CN=E.O=TOrg.T=" TREE_SAMPLE_T1;

const uint16_t* Utf16(const char16_t* text) { return reinterpret_cast<const uint16_t*>(text); }

std::string GraftStep(int n) { return "P:|0|9|" + std::to_string(n) + "|Graftor"; }

// A change to A's store inside one transaction under the exclusive lock.
template <class Change>
void PlantInTransaction(Change change) {
  ASSERT_EQ(graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(kGraftTestFile)), 0);
  ASSERT_EQ(graftkit::LocalBeginNameBaseTransaction(GRF_TAG(kGraftTestFile)), 0);
  change();
  EXPECT_EQ(graftkit::LocalEndNameBaseTransaction(GRF_TAG(kGraftTestFile)), 0);
  graftkit::LocalEndExclusiveLock(GRF_TAG(kGraftTestFile));
}

// The root's ring in A's store left with A's value alone.
void MakeSingleServerTree() {
  PlantInTransaction([] {
    const uint32_t root = graftkit::GetRootID();
    std::vector<std::vector<char>> data;
    NBEntryH entry;
    NBValueH value;
    ASSERT_EQ(entry.use(root), 0);
    std::vector<unsigned> flags;
    for (int st = entry.getAttribute(&value, NNID(94)); st == 0; st = value.next()) {
      const auto* bytes = static_cast<const char*>(value.data(static_cast<unsigned long>(-1)));
      REPLICA head;
      if ((value.flags() & kValuePresent) == 0 || !ReadReplica(bytes, value.size(), &head) ||
          head.serverID == GetServerID()) {
        continue;
      }
      data.emplace_back(bytes, bytes + value.size());
      flags.push_back(value.flags() & ~kValuePresent);
    }
    ASSERT_EQ(data.size(), 2u);
    std::vector<CIAValueRecord> records = ReplicaRecords(data, flags);
    EXPECT_EQ(CIA->valueRecordOperation(56, root, static_cast<unsigned>(records.size()),
                                        records.data(), 0),
              0);
  });
}

// The local root left without present children, so that nothing below it
// is refused under a Domain object (the sample's schema lets no class live
// there).
void EmptyTheRoot() {
  PlantInTransaction([] {
    std::vector<uint32_t> children;
    NBEntryH child;
    for (int st = graftkit::GetFirstPresentChild(graftkit::GetRootID(), child); st == 0;
         st = graftkit::GetNextPresentSibling(child)) {
      children.push_back(child.id());
    }
    ASSERT_FALSE(children.empty());
    for (uint32_t id : children) {
      NBEntryH entry;
      ASSERT_EQ(entry.use(id), 0);
      EXPECT_EQ(entry.flags(entry.flags() & ~kEntryPresent), 0);
    }
  });
}

// An attribute definition A's schema has and E's lacks.
void AddLocalDefinition() {
  ASSERT_EQ(graftkit::LocalBeginExclusiveLock(nullptr, GRF_TAG(kGraftTestFile)), 0);
  ASSERT_EQ(SchemaH::beginTransaction(), 0);
  unsigned id = 0;
  constexpr unsigned kCaseIgnoreString = 3;
  EXPECT_EQ(CreateAttributeDefinition(Utf16(u"graftNote"), 0, 0, kCaseIgnoreString, 1, 64, nullptr,
                                      -1, nullptr, &id),
            0);
  EXPECT_EQ(SchemaH::endTransaction(), 0);
  graftkit::LocalEndExclusiveLock(GRF_TAG(kGraftTestFile));
}

// The local tree renamed as the rename does it, its identity read again.
void RenameLocalTree(const char16_t* name) {
  PlantInTransaction([&] { EXPECT_EQ(CIA->renameTree(graftkit::GetRootID(), Utf16(name), 1), 0); });
  EXPECT_EQ(graftkit::InClientSection([] { return CIA->renewIdentity(); }), 0);
}

class GraftCheckTest : public ChannelTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FreshNetwork(true));
    ChannelTest::SetUp();
    ASSERT_NE(graftkit::SetupRootID(&channel_), 0u);
    ASSERT_EQ(
        TKCDuplicateContext(toolharness::UnitManager().loginContext, &graftkit::SourceTreeContext),
        0);
    std::snprintf(graftkit::TargetTreeName, sizeof graftkit::TargetTreeName, TREE_SAMPLE_T1);
    std::snprintf(graftkit::TargetTreeUserDN, sizeof graftkit::TargetTreeUserDN, "admin.TOrg");
    std::snprintf(graftkit::TargetTreeUserPW, sizeof graftkit::TargetTreeUserPW, "%s",
                  toolharness::UnitPassword().c_str());
    std::snprintf(graftkit::TargetTreeGraftContainerName,
                  sizeof graftkit::TargetTreeGraftContainerName, "OU=Graft.O=TOrg");
    const std::u16string admin = u"CN=admin.O=Org.T=" TREE_SAMPLE_T0;
    DSunicpy(graftkit::unicodeSourceTreeUserDN, Utf16(admin.c_str()));
  }
  void TearDown() override {
    LocalFree(serverName_);
    for (int32_t* context : {&graftkit::SourceTreeContext, &graftkit::TargetTreeContext}) {
      if (*context == TKC_NO_CONTEXT) continue;
      graftkit::LocalDCLogout(*context, GRF_TAG(kGraftTestFile));
      graftkit::LocalDCFreeContext(*context, GRF_TAG(kGraftTestFile));
      *context = TKC_NO_CONTEXT;
    }
    graftkit::ClearGlobals();
    ChannelTest::TearDown();
    FreshNetwork(false);
  }
  static void LocalFree(char*& name) {
    graftkit::LocalFree(name, GRF_TAG(kGraftTestFile));
    name = nullptr;
  }
  int Check() {
    int timeResult = -1;
    int passed = -1;
    int stop = -1;
    LocalFree(serverName_);
    const int result =
        graftkit::GraftCheck(&timeResult, &passed, &stop, 0, &serverName_, &channel_);
    EXPECT_EQ(passed, result == 0 ? 1 : 0);
    return result;
  }
  // The stream starts with `head` and ends with `tail` (the checks between
  // the clock and the containment test show their own progress).
  static void ExpectStream(const Lines& lines, const Lines& head, const Lines& tail) {
    ASSERT_GE(lines.size(), head.size() + tail.size());
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(tail.size()), lines.end()), tail);
  }
  // The target tree logged in and moved to its server of version 8500.
  void LogInToTarget() {
    const std::u16string dotted = u"." TREE_SAMPLE_T1 ".";
    DSunicpy(graftkit::FullDotTargetTreeName, Utf16(dotted.c_str()));
    DSunicpy(graftkit::UnicodeTargetTreeName, Utf16(u"" TREE_SAMPLE_T1));
    ASSERT_EQ(graftkit::ConnectToTargetTree(&channel_), 0);
    ASSERT_EQ(graftkit::FindAcceptableTargetServerVersion(&channel_, 0, &serverName_), 0);
    graftkit::MergeThrottleStep = 0;
  }
  // The creation stamp of an entry of the target tree, read on its server.
  TIMESTAMP TargetCreationStamp(const char16_t* name) {
    uint32_t id = 0;
    EXPECT_EQ(TKCResolveName(graftkit::TargetTreeContext, 0, Utf16(name)), 0);
    EXPECT_EQ(TKCContextEntryID(graftkit::TargetTreeContext, &id), 0);
    const uint32_t request[4] = {2, 0, TREE_INFO_CREATED, id};
    char reply[8] = {0};
    uint32_t length = 0;
    EXPECT_EQ(TKCRequest(graftkit::TargetTreeContext, TREE_VERB_READ_ENTRY_INFO, sizeof request,
                         request, sizeof reply, &length, reply),
              0);
    const char* at = reply;
    WTimeStamp stamp{};
    EXPECT_EQ(WGetTimeStamp(&at, reply + length, &stamp), 0);
    return {stamp.seconds, stamp.replicaNumber, stamp.event};
  }

  char* serverName_ = nullptr;
};

// Each blocker planted alone stops the check where the phase tests it, with
// one end; a failure the check did not report itself gets message 383.
// Without one the check passes (382, 94) and keeps both logins.
enum GraftPlant {
  kPlantNothing,
  kPlantDNS,
  kPlantSingleServer,
  kPlantClock,
  kPlantOldTarget,
  kPlantEmptyRoot,
  kPlantSchema,
  kPlantSameTreeName,
  kPlantWrongPassword
};
struct GraftBlocker {
  const char* name;
  GraftPlant plant;
  Lines head;
  Lines tail;         // empty: the head is the whole stream
  bool serverChosen;  // E, by the version constraint
  int result = -1;
  uint32_t verb = 0;  // E's one answer to this verb, when not 0
  int32_t answer = 0;
};

Lines GraftThroughTheClock() {
  return {M(471),       M(8, {kAdmin}), GraftStep(1), M(9, {"admin.TOrg"}),
          GraftStep(2), M(377),         GraftStep(3), M(338),
          M(339),       M(340),         GraftStep(4)};
}

std::vector<GraftBlocker> GraftBlockers() {
  return {
      {"DNS", kPlantDNS, {M(471), M(1), M(383), M(747), kGraftEnd}, {}, false},
      {"ThreeServers", kPlantNothing, {M(471), M(61), M(747), kGraftEnd}, {}, false},
      {"TargetNamedAsTheLocalTree",
       kPlantSameTreeName,
       {M(471), M(84), M(747), kGraftEnd},
       {},
       false},
      {"WrongTargetPassword",
       kPlantWrongPassword,
       {M(471), M(8, {kAdmin}), GraftStep(1), M(9, {"admin.TOrg"}), GraftStep(2), M(89, {"-669"}),
        M(747), "S:-669:" + M(736, {"-669"}).substr(2) + " END"},
       {},
       false},
      {"TargetClock901Ahead",
       kPlantClock,
       {M(471)},
       {M(338), M(339), M(340), M(34, {"901"}), M(747), kGraftEnd},
       true},
      {"NoTargetServerOf8500",
       kPlantOldTarget,
       {M(471), M(8, {kAdmin}), GraftStep(1), M(9, {"admin.TOrg"}), GraftStep(2), M(383), M(747),
        kGraftEnd},
       {},
       false},
      {"OrganizationNotHeldByDomain",
       kPlantSingleServer,
       GraftThroughTheClock(),
       {M(360, {"-611"}), M(383), M(747), kGraftEnd},
       true},
      {"ASchemaDefinitionOnOneSide",
       kPlantSchema,
       GraftThroughTheClock(),
       {M(247), M(747), kGraftEnd},
       true},
      {"NoBlocker", kPlantEmptyRoot, GraftThroughTheClock(), {M(382), M(94)}, true, 0},
      {"TargetRefusesTheVersionCheck",
       kPlantSingleServer,
       {M(471)},
       {M(377), GraftStep(3), M(23, {ErrorName(-666)}), M(747), kGraftEnd},
       true,
       -1,
       TREE_VERB_TREE_OPERATION,
       -666},
      {"TargetSchemaUnread",
       kPlantEmptyRoot,
       GraftThroughTheClock(),
       {M(474), M(747), "S:-654:" + M(736, {"-654"}).substr(2) + " END"},
       true,
       -1,
       TREE_VERB_READ_CLASS_DEFS,
       DS_ERR_BUSY},
  };
}

class PlantedBlocker : public GraftCheckTest, public ::testing::WithParamInterface<GraftBlocker> {};

TEST_P(PlantedBlocker, EndsTheCheckOnceOrNoneStops) {
  const GraftBlocker& c = GetParam();
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  if (c.plant == kPlantDNS) RenameLocalTree(u"DNS");
  if (c.plant != kPlantNothing && c.plant != kPlantDNS) MakeSingleServerTree();
  if (c.plant == kPlantSameTreeName) {
    std::snprintf(graftkit::TargetTreeName, sizeof graftkit::TargetTreeName, TREE_SAMPLE_T0);
  }
  if (c.plant == kPlantWrongPassword) {
    std::snprintf(graftkit::TargetTreeUserPW, sizeof graftkit::TargetTreeUserPW, "wrong");
  }
  if (c.plant == kPlantEmptyRoot || c.plant == kPlantSchema) EmptyTheRoot();
  if (c.plant == kPlantSchema) AddLocalDefinition();
  if (c.plant == kPlantClock) ASSERT_EQ(TreeServerSetClockOffset(net.e, 901), 0);
  if (c.plant == kPlantOldTarget) ASSERT_EQ(TreeServerSetVersion(net.e, 8499, 0), 0);
  if (c.verb != 0) ASSERT_EQ(TreeServerAnswerNext(net.e, c.verb, c.answer, 1), 0);
  EXPECT_EQ(Check(), c.result);
  const Lines lines = c.result == 0 ? Mail().Take(kClient) : Mail().WaitForEnd(kClient);
  if (c.tail.empty()) {
    EXPECT_EQ(lines, c.head);
  } else {
    ExpectStream(lines, c.head, c.tail);
  }
  if (c.serverChosen) {
    ASSERT_NE(serverName_, nullptr);
    EXPECT_EQ(std::string(serverName_), kServerE);
  } else {
    EXPECT_EQ(serverName_, nullptr);
  }
  if (c.result == 0) {
    // Both logins stay for the graft.
    EXPECT_NE(graftkit::SourceTreeContext, TKC_NO_CONTEXT);
    EXPECT_NE(graftkit::TargetTreeContext, TKC_NO_CONTEXT);
    EXPECT_NE(std::find(lines.begin(), lines.end(), M(31)), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), M(747)), lines.end());
  } else {
    // A failed check keeps no login of either tree, only the name it hands out.
    EXPECT_EQ(graftkit::SourceTreeContext, TKC_NO_CONTEXT);
    EXPECT_EQ(graftkit::TargetTreeContext, TKC_NO_CONTEXT);
    EXPECT_EQ(graftkit::ShowLocalResourceStatus(), c.serverChosen ? 1 : 0);
  }
  ASSERT_EQ(TreeServerSetClockOffset(net.e, 0), 0);
  ASSERT_EQ(TreeServerSetVersion(net.e, TREE_SAMPLE_E_VERSION, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(GraftCheck, PlantedBlocker, ::testing::ValuesIn(GraftBlockers()),
                         [](const ::testing::TestParamInfo<GraftBlocker>& info) {
                           return std::string(info.param.name);
                         });

// A target whose root partition is busy gets the same version request
// again after each wait, 25 times in all; busy to the last, the check ends
// with message 383.
TEST_F(GraftCheckTest, ABusyTargetGetsTheSameVersionRequestAgain) {
  const int32_t e = toolharness::UnitNetwork().e;
  MakeSingleServerTree();
  struct Case {
    uint32_t busy;
    Lines tail;
  } cases[] = {{1, {M(360, {"-611"}), M(383), M(747), kGraftEnd}},
               {25, {M(377), GraftStep(3), M(383), M(747), kGraftEnd}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.busy);
    if (graftkit::SourceTreeContext == TKC_NO_CONTEXT) {
      ASSERT_EQ(TKCDuplicateContext(toolharness::UnitManager().loginContext,
                                    &graftkit::SourceTreeContext),
                0);
    }
    ASSERT_EQ(TreeServerClearLog(e), 0);
    ASSERT_EQ(TreeServerAnswerNext(e, TREE_VERB_TREE_OPERATION, DS_ERR_BUSY, c.busy), 0);
    EXPECT_EQ(Check(), -1);
    ExpectStream(Mail().WaitForEnd(kClient), {M(471)}, c.tail);
    const std::vector<uint32_t> sizes = RequestSizes(e, TREE_VERB_TREE_OPERATION);
    ASSERT_EQ(sizes.size(), c.busy == 1 ? 2u : 25u);
    EXPECT_EQ(std::count(sizes.begin(), sizes.end(), sizes[0]),
              static_cast<long>(sizes.size()));
  }
}

// A check cancelled before it tests anything ends once, and keeps nothing.
TEST_F(GraftCheckTest, ACancelledCheckEndsOnce) {
  MakeSingleServerTree();
  ASSERT_EQ(graftkit::grfSetAbortOperation(1), 0);
  EXPECT_EQ(Check(), -1);
  ASSERT_EQ(graftkit::grfSetAbortOperation(0), 0);
  EXPECT_EQ(Mail().WaitForEnd(kClient), (Lines{M(471), M(747), kGraftEnd}));
  EXPECT_EQ(graftkit::SourceTreeContext, TKC_NO_CONTEXT);
  EXPECT_EQ(graftkit::ShowLocalResourceStatus(), 0);
}

// The container's children against the local root: a child of the same
// relative name (message 5) or creation stamp (message 30) ends the check;
// a container without children passes with its progress step.
TEST_F(GraftCheckTest, TheContainersChildrenMustNotShareTheRootsNameOrStamp) {
  ASSERT_NO_FATAL_FAILURE(LogInToTarget());
  EXPECT_EQ(std::string(serverName_), kServerE);
  EXPECT_EQ(graftkit::CheckForUniqueNamesOfTargetContainerSubordinates(&channel_), 0);
  EXPECT_EQ(Mail().Take(kClient), (Lines{M(31), GraftStep(1)}));

  std::snprintf(graftkit::TargetTreeGraftContainerName,
                sizeof graftkit::TargetTreeGraftContainerName, "O=TOrg");
  EXPECT_EQ(graftkit::CheckForUniqueNamesOfTargetContainerSubordinates(&channel_), 0);
  Lines lines = Mail().Take(kClient);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), M(31));
  EXPECT_EQ(lines.back(), GraftStep(2));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "M:Graft"), lines.end());

  const TIMESTAMP graft = TargetCreationStamp(u"OU=Graft.O=TOrg");
  const uint32_t root = graftkit::GetRootID();
  TIMESTAMP was{};
  PlantInTransaction([&] {
    NBEntryH entry;
    ASSERT_EQ(entry.use(root), 0);
    was = *entry.creationTime();
    EXPECT_EQ(entry.cts(graft), 0);
  });
  EXPECT_EQ(graftkit::CheckForUniqueNamesOfTargetContainerSubordinates(&channel_), -1);
  lines = Mail().WaitForEnd(kClient);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()),
            (Lines{M(30, {"T=" TREE_SAMPLE_T0, "Graft"}), M(747), kGraftEnd}));

  PlantInTransaction([&] {
    NBEntryH entry;
    ASSERT_EQ(entry.use(root), 0);
    EXPECT_EQ(entry.cts(was), 0);
    EXPECT_EQ(entry.setRDN(Utf16(u"T=Graft"), DotDelims), 0);
  });
  EXPECT_EQ(graftkit::CheckForUniqueNamesOfTargetContainerSubordinates(&channel_), -1);
  lines = Mail().WaitForEnd(kClient);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(5, {"Graft"}), M(747), kGraftEnd}));
}

// The request's own inputs are refused before any login, each with its
// message and result 1; the worker then reports the failure.
TEST_F(GraftCheckTest, MissingOrRefusedInputsStopBeforeTheCheck) {
  const std::string longPassword(129, 'p');
  struct Case {
    const char* tree;
    const char* user;
    const char* password;
    const char* container;
    std::string message;
  } cases[] = {
      {"", "admin.TOrg", "x", "OU=Graft.O=TOrg", M(47)},
      {"DNS", "admin.TOrg", "x", "OU=Graft.O=TOrg", M(4)},
      {TREE_SAMPLE_T1, "", "x", "OU=Graft.O=TOrg", M(48)},
      {TREE_SAMPLE_T1, ".admin.TOrg", longPassword.c_str(), "OU=Graft.O=TOrg", M(52, {"128"})},
      {TREE_SAMPLE_T1, "admin.TOrg", "x", ".", M(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::snprintf(graftkit::TargetTreeName, sizeof graftkit::TargetTreeName, "%s", c.tree);
    std::snprintf(graftkit::TargetTreeUserDN, sizeof graftkit::TargetTreeUserDN, "%s", c.user);
    std::snprintf(graftkit::TargetTreeUserPW, sizeof graftkit::TargetTreeUserPW, "%s", c.password);
    std::snprintf(graftkit::TargetTreeGraftContainerName,
                  sizeof graftkit::TargetTreeGraftContainerName, "%s", c.container);
    EXPECT_EQ(graftkit::prepareForGraftTree(&channel_, &serverName_), 1);
    EXPECT_EQ(serverName_, nullptr);
    EXPECT_EQ(Mail().Take(kClient), Lines{c.message});
  }
  EXPECT_EQ(graftkit::TargetTreeContext, TKC_NO_CONTEXT);
}

// The check-only request runs the phase in its worker after the phases'
// titles: a tree of three servers is refused with one end; a one-server
// tree passes, and the worker adds the request's own success message.
TEST_F(GraftCheckTest, TheCheckOnlyRequestRunsThePhase) {
  // The worker makes its own login of the source tree.
  TKCFreeContext(graftkit::SourceTreeContext);
  graftkit::SourceTreeContext = TKC_NO_CONTEXT;
  const Children request = {{"GRAFTOR:targetTreeName", TREE_SAMPLE_T1},
                            {"GRAFTOR:targetTreeUser", "admin.TOrg"},
                            {"GRAFTOR:targetTreeUserPassword", toolharness::UnitPassword()},
                            {"GRAFTOR:targetTreeContainer", "OU=Graft.O=TOrg"}};
  const Lines titles{M(757, {kAdmin}), M(101), M(461), M(462), M(471)};
  Lines expected = titles;
  expected.insert(expected.end(), {M(61), M(747), kGraftEnd});
  EXPECT_EQ(Run("PrepareForGraftTree", request), expected);

  MakeSingleServerTree();
  EmptyTheRoot();
  ExpectStream(Run("PrepareForGraftTree", request), titles,
               {M(382), M(94), M(741), M(747) + " END"});
}

}  // namespace
}  // namespace grafttest
