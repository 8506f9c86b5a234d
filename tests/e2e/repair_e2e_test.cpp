// The repair tool over /SOAP against one running arbolithd per suite, as an
// administrator's client uses it: the immediate reply, then the run's
// messages, questions and status collected with "envelix.poll" until the
// end. Between tests every run a test left is answered "No" and collected to
// its end, so each test starts with the tool idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "kept_stores.h"
#include "repair_lines.h"
#include "suite_fixture.h"

namespace e2e {
namespace {

std::string Operator() { return M(821, {kAdminName}); }
const std::string kCancelled = "S:-750:The operation was cancelled.";
constexpr long kNotTheStarter = static_cast<int32_t>(0xEB4ED01E);

using Lines = std::vector<std::string>;

// The repair suites' fixture: each suite (`Suite`) has a server of its own on
// the sample network.
template <typename Suite>
class RepairSuite : public SuiteFixture<Suite> {
 protected:
  using Base = SuiteFixture<Suite>;
  using Base::server_;
  using Base::suite_;

  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) {
      OnSampleNetwork(s);
      s.env["KEL_DEBUG_LOG"] = (s.work() / "debug.log").string();
    });
  }
  // The lines of the server's debug log that hold `text`.
  static std::vector<std::string> DebugLines(const std::string& text) {
    std::ifstream in(server_->work() / "debug.log");
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }
  // Every run still going ends: its question answered "No", collected to
  // the end, so the next test finds the tool idle.
  void TearDown() override {
    for (ToolClient* c : asked_) {
      if (c->ended() || !c->CollectUntilQuestion()) continue;
      EXPECT_TRUE(c->Answer(false)) << c->failure();
      EXPECT_TRUE(c->CollectUntilEnd()) << c->failure();
    }
    asked_.clear();
    Base::TearDown();
  }

  // Calls `method`, expects the immediate code 0, and collects the whole run.
  static Lines Run(ToolClient& c, const std::string& method, const std::string& params = "") {
    Immediate now = c.Call(method, params);
    EXPECT_EQ(now.status, 200) << now.body;
    EXPECT_EQ(now.code, 0) << now.body;
    EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
    return c.Take();
  }
  // Calls `method`, expects the immediate code 0, and collects up to its question.
  Lines StartAndAsk(ToolClient& c, const std::string& method, const std::string& params = "") {
    asked_.push_back(&c);
    Immediate now = c.Call(method, params);
    EXPECT_EQ(now.code, 0) << now.body;
    EXPECT_TRUE(c.CollectUntilQuestion()) << c.failure();
    return c.Take();
  }

  // The probe module's answer to `words` (the administrator's password
  // added), from after "netprobe: ".
  static std::string Probe(const std::string& words) { return NetProbe(*server_, words); }
  // Whether the root's ring on A (the local server) holds the server.
  static std::string RootRingHolds(const std::string& server) {
    return Probe("ring local - " + server);
  }

  std::vector<ToolClient*> asked_;  // clients whose run may still wait on a question
};

class RepairE2eTest : public RepairSuite<RepairE2eTest> {};

// The frame of the every-replica repair up to its question.
const Lines kEveryReplicaAsks = {M(5), M(139), M(128), Q(127)};

// What follows the every-replica question answered "Yes": the check of every
// replica, ending successfully.
void ExpectEveryReplicaRan(const Lines& lines) {
  ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), (Lines{M(3), Operator(), M(1311)}));
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{kSucceeded, kEnd}));
}

// The lines that report a defect.
long Errors(const Lines& lines) {
  return std::count_if(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.rfind("M:ERROR", 0) == 0; });
}

bool Starts(const std::string& line, int number) {
  const std::string text = RepairTexts().at(number);
  return line.rfind("M:" + text.substr(0, text.find('%')), 0) == 0;
}

// The lines of one message in a run.
long Count(const Lines& lines, int number) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return Starts(l, number); });
}

// The external reference check to its end: its title and start, the count
// of external references, the counts of obituaries, success.
void ExpectExternalReferencesChecked(const Lines& lines) {
  ASSERT_GE(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), (Lines{M(1336), M(3), Operator()}));
  EXPECT_TRUE(Starts(lines[lines.size() - 4], 661)) << lines[lines.size() - 4];
  EXPECT_TRUE(Starts(lines[lines.size() - 3], 1553)) << lines[lines.size() - 3];
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{kSucceeded, kEnd}));
}

// The check reads and reports: A's two external references are counted,
// "Gone", whom no server holds, with 649; a second run reports the same
// lines, since nothing was changed.
TEST_F(RepairE2eTest, ExternalReferenceCheckReportsWhatItFindsAndChangesNothing) {
  ToolClient& c = Admin();
  const Lines first = Run(c, MENDREL("checkExternalRefs"));
  ExpectExternalReferencesChecked(first);
  EXPECT_NE(std::find(first.begin(), first.end(), M(661, {"2"})), first.end())
      << ::testing::PrintToString(first);
  EXPECT_EQ(std::count_if(first.begin(), first.end(),
                          [](const std::string& l) {
                            return Starts(l, 649) && l.find("CN=Gone") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(first);
  EXPECT_EQ(c.dropped(), 0);
  EXPECT_EQ(Run(c, MENDREL("checkExternalRefs")), first);
}

TEST_F(RepairE2eTest, RequestsWithoutAUsableTargetAreRefusedAtOnce) {
  const struct Case {
    const char* method;
    const char* params;
  } cases[] = {
      {MENDREL("syncReplicaImmediately"), ""},
      {MENDREL("repairSelectedReplica"), ""},
      {MENDREL("removeServerFromRing"), "<MENDREL:serverID>1</MENDREL:serverID>"},
      // The second object of the pair is missing.
      {MENDREL("removeServerFromRing"), "<MENDREL:partitionID>4</MENDREL:partitionID>"},
      // Not 1 to 8 hexadecimal digits.
      {MENDREL("syncReplicaImmediately"), "<MENDREL:partitionID>123456789</MENDREL:partitionID>"},
      {MENDREL("syncReplicaImmediately"), "<MENDREL:partitionID>4g</MENDREL:partitionID>"},
      // A name that names nothing.
      {MENDREL("syncReplicaImmediately"), "<MENDREL:partitionDN>OU=Nowhere.O=org</MENDREL:partitionDN>"},
      // A parameter's name in another case: it would be passed over, and the
      // run would ask what the client meant to skip.
      {MENDREL("repairEveryReplica"), "<mendrel:Xclude/>"},
      {MENDREL("syncReplicaImmediately"),
       "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN><Mendrel:partitionID>4</Mendrel:partitionID>"},
  };
  ToolClient& c = Admin();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params);
    Immediate now = c.Call(k.method, k.params);
    EXPECT_EQ(now.status, 200);
    EXPECT_EQ(now.code, -702) << now.body;
  }
  // No worker started for any of them: the next run's replies are its own.
  ExpectExternalReferencesChecked(Run(c, MENDREL("checkExternalRefs")));
}

// Every tool reads its parameters' names through one reader: a name that
// differs from one its method registers only in case is refused at once
// with -702 naming it, never passed over (a rename or backup would ask what
// the client meant to skip, a check would run as the connection's own user).
// The items the request carries leave the answer first, a password among
// them in any case.
TEST_F(RepairE2eTest, EveryToolRefusesAParameterNamedInAnotherCase) {
  const struct Case {
    const char* method;
    const char* params;
    const char* named;
  } cases[] = {
      {MENDREL("repairEveryReplica"), "<mendrel:Xclude/>", "mendrel:Xclude"},
      {"kastrin.tulvane.graftor.RenameTree",
       "<GRAFTOR:newTreeName>CASED</GRAFTOR:newTreeName><graftor:Xclude/>", "graftor:Xclude"},
      {"kastrin.tulvane.graftor.RenameTree",
       "<GRAFTOR:newTreeName>CASED</GRAFTOR:newTreeName><GRAFTOR:xclude/>", "GRAFTOR:xclude"},
      {"kastrin.tulvane.graftor.PrepareForRenameTree",
       "<graftor:user>admin.org</graftor:user><graftor:userPassword>pw-in-case</graftor:userPassword>"
       "<GRAFTOR:newTreeName>CASED</GRAFTOR:newTreeName>",
       "graftor:user"},
      {"kastrin.tulvane.vaultine.performBackup",
       "<VAULTINE:backupFileName>cased.bak</VAULTINE:backupFileName>"
       "<vaultine:overwriteBackupFile/>",
       "vaultine:overwriteBackupFile"},
      {"kastrin.tulvane.orthane.importRemoteSchema",
       "<orthane:TargetTreeName>OTHER_TREE</orthane:TargetTreeName>", "orthane:TargetTreeName"},
      {"kastrin.tulvane.service.getModuleInfo", "<DSSERVICE:moduleName>mendkit</DSSERVICE:moduleName>",
       "DSSERVICE:moduleName"},
  };
  ToolClient& c = Admin();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.params);
    Immediate now = c.Call(k.method, k.params);
    EXPECT_EQ(now.status, 200);
    EXPECT_EQ(now.code, -702) << now.body;
    EXPECT_NE(ElementText(now.body, "TVX:ErrorDescription").find(k.named), std::string::npos)
        << now.body;
    EXPECT_EQ(now.body.find("pw-in-case"), std::string::npos) << now.body;
  }
  // No worker started for any of them: the next run's replies are its own.
  ExpectExternalReferencesChecked(Run(c, MENDREL("checkExternalRefs")));
}

// The cloning method is not registered: no client can raise it, neither by
// its own name nor in the tool's dotted form.
TEST_F(RepairE2eTest, CloneMethodCannotBeCalled) {
  const struct Case {
    const char* action;
    const char* fault;
  } cases[] = {
      {"cloneGS", "&quot;Action&quot; is not a method name"},
      {MENDREL("cloneGS"), "unknown method " MENDREL("cloneGS")},
  };
  ToolClient& c = Admin();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.action);
    Immediate now = c.Call(k.action,
                           "<rangenum>4</rangenum><embryonum>1</embryonum><clonefactor>Top</clonefactor>");
    EXPECT_EQ(now.status, 500);  // a SOAP Fault
    EXPECT_FALSE(now.hasCode) << now.body;
    EXPECT_EQ(ElementText(now.body, "faultstring"), k.fault) << now.body;
  }
  ExpectExternalReferencesChecked(Run(c, MENDREL("checkExternalRefs")));
}

// Partitions 0 to 3 are the agent's own: no sync is scheduled for them,
// and none is checked as a replica.
TEST_F(RepairE2eTest, RequestsOnAnAgentPartitionAreRefused) {
  const struct Case {
    const char* method;
    long code;
  } cases[] = {{MENDREL("syncReplicaImmediately"), -605}, {MENDREL("repairSelectedReplica"), -702}};
  ToolClient& c = Admin();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    Lines lines = Run(c, k.method, "<MENDREL:partitionID>3</MENDREL:partitionID>");
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], M(1617, {"3"}));
    EXPECT_TRUE(IsStatus(lines[1], k.code)) << lines[1];
    EXPECT_EQ(lines[2], kEnd);
  }
}

// "user.org", whose role holds "Sync Repair" alone, calls every method that
// can change a replica, a ring or a store: each is refused at once with the
// code of a missing task, no run starts (the administrator's next run finds
// the tool idle), and every server's store holds what it held before.
TEST_F(RepairE2eTest, ChangingMethodsAreRefusedToAUserWithoutTheirTask) {
  constexpr long kNoTask = static_cast<int32_t>(0xEB4ED01E);
  const std::vector<std::string> stores = {"A", "B", "C"};
  KeepStores(*server_, stores);
  const std::string org = "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>";
  const std::string root = "<MENDREL:partitionID>4</MENDREL:partitionID>";
  const std::string b = "<MENDREL:serverDN>CN=B.O=Org</MENDREL:serverDN>";
  const std::string a = "<MENDREL:serverDN>CN=A.O=Org</MENDREL:serverDN>";
  const struct Case {
    const char* method;
    std::string params;
  } cases[] = {
      {"repairEveryReplica", ""},
      {"repairSelectedReplica", org},
      {"repairRingEveryReplica", ""},
      {"repairSelectedRing", org},
      {"sendAllObjectsToRing", root + b},
      {"receiveAllObjectsFromMaster", org + a},
      {"destroySelectedReplica", org},
      {"destroySelectedReplica", org + "<MENDREL:DelSubRef/>"},
      {"removeServerFromRing", root + b},
      {"designateNewMaster", org},
      {"declareNewEpoch", org + "<MENDREL:AllValues/>"},
      {"deleteUnknownLeafObjects", ""},
      {"repairSingleObject", "<MENDREL:objectDN>CN=admin.O=Org</MENDREL:objectDN>"},
      {"repairSingleServerNetAddresses", b},
      {"repairMultipleServersNetAddresses", ""},
      {"repairLocalDatabase", "<MENDREL:Defaults/>"},
      {"unattendedFullRepair", ""},
  };
  ToolClient user(*server_, kUserName, kUserPassword);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    const Immediate now = user.Call(std::string(MENDREL("")) + k.method, k.params + "<MENDREL:Xclude/>");
    EXPECT_EQ(now.status, 200) << now.body;
    EXPECT_TRUE(now.hasCode) << now.body;
    EXPECT_EQ(now.code, kNoTask) << now.body;
  }
  ExpectExternalReferencesChecked(Run(Admin(), MENDREL("checkExternalRefs")));
  EXPECT_EQ(ChangedStores(*server_, stores), "");
}

// Faults planted in A's store with the console's damage builder: the
// every-replica repair, its question answered "Yes", finds and mends each
// (an illegal replica number in "O=Org", an extra value on an external
// reference below the subordinate reference "OU=Sales"); a second run
// reports nothing.
TEST_F(RepairE2eTest, EveryReplicaRepairMendsPlantedFaults) {
  const struct Plant {
    int kind;
    const char* entry;
    int message;
  } plants[] = {{TREE_DAMAGE_ILLEGAL_REPLICA, "CN=user.O=Org.T=TULVANE_TREE", 1185},
                {TREE_DAMAGE_EXTREF_EXTRA_VALUE, "CN=Seller.OU=Sales.O=Org.T=TULVANE_TREE", 1221}};
  for (const Plant& p : plants) {
    const std::string line = "damage A " + std::to_string(p.kind) + " " + p.entry;
    ASSERT_NE(server_->Console(line, "arbolithd: " + line).find("(code 0)"), std::string::npos);
  }
  ToolClient& c = Admin();
  for (const bool planted : {true, false}) {
    SCOPED_TRACE(planted ? "first run" : "second run");
    ASSERT_EQ(StartAndAsk(c, MENDREL("repairEveryReplica")), kEveryReplicaAsks);
    ASSERT_TRUE(c.Answer(true)) << c.failure();
    ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
    const Lines lines = c.Take();
    ExpectEveryReplicaRan(lines);
    for (const Plant& p : plants) {
      const std::string text = RepairTexts().at(p.message);
      const std::string prefix = "M:" + text.substr(0, text.find('%'));
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }),
                planted ? 1 : 0)
          << p.message << ::testing::PrintToString(lines);
    }
    if (!planted) EXPECT_EQ(Errors(lines), 0) << ::testing::PrintToString(lines);
  }
}

// A fault planted in one object is mended by the repair of that object,
// whose reference check follows its own; a second run finds nothing. The
// reference cache never outlives a run, and a link planted at its path is
// removed without its target being touched.
TEST_F(RepairE2eTest, SingleObjectRepairMendsAPlantedFault) {
  const std::string line = "damage A " + std::to_string(TREE_DAMAGE_ILLEGAL_REPLICA) +
                           " CN=admin.O=Org.T=TULVANE_TREE";
  ASSERT_NE(server_->Console(line, "arbolithd: " + line).find("(code 0)"), std::string::npos);
  const std::filesystem::path cache = server_->work() / "var" / "mnlcache.dat";
  const std::filesystem::path kept = server_->work() / "kept";
  { std::ofstream(kept) << "kept bytes"; }
  std::filesystem::create_symlink(kept, cache);
  const std::string text = RepairTexts().at(1185);
  const std::string reissued = "M:" + text.substr(0, text.find('%'));
  ToolClient& c = Admin();
  for (const bool planted : {true, false}) {
    SCOPED_TRACE(planted ? "first run" : "second run");
    const Lines lines = Run(c, MENDREL("repairSingleObject"),
                            "<MENDREL:objectDN>CN=admin.O=Org</MENDREL:objectDN>");
    ASSERT_GE(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), (Lines{M(1461), M(3), Operator(), M(1463)}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(reissued, 0) == 0; }),
              planted ? 1 : 0)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(Lines(lines.end() - 3, lines.end()), (Lines{M(1594), kSucceeded, kEnd}));
    if (!planted) EXPECT_EQ(Errors(lines), 0) << ::testing::PrintToString(lines);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cache)));
  }
  std::ifstream in(kept);
  std::string bytes;
  std::getline(in, bytes);
  EXPECT_EQ(bytes, "kept bytes");
}

// A run that loses the gate ends on its own client's connection only: "-166"
// with its text, then the end mark.
void ExpectLostTheGate(const Lines& lines) {
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(IsStatus(lines[0], -166)) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("S:-166:").size()) << "no text: " << lines[0];
  EXPECT_EQ(lines[1], kEnd);
}

// While one run waits on its question, a request of another client is
// answered at once and its worker ends on its own with -166, and one on the
// run's own connection is refused in its answer; the first run goes on as
// if nothing happened.
TEST_F(RepairE2eTest, SecondRunLosesTheGateAndLeavesTheFirstAlone) {
  ToolClient& first = Admin();
  ASSERT_EQ(StartAndAsk(first, MENDREL("repairEveryReplica")), kEveryReplicaAsks);
  ToolClient& second = Admin();
  for (const char* method : {MENDREL("checkExternalRefs"), MENDREL("repairLocalDatabase")}) {
    const Immediate lost = second.Call(method);
    EXPECT_EQ(lost.code, 0) << lost.body;
    ASSERT_TRUE(second.CollectUntilEnd()) << method << ": " << second.failure();
    ExpectLostTheGate(second.Take());
  }
  // On the waiting run's own connection a request, the same method among
  // them, is refused in its answer and publishes nothing: its replies would
  // share the run's mailbox and be read as the run's end.
  for (const char* method : {MENDREL("repairEveryReplica"), MENDREL("checkExternalRefs")}) {
    const Immediate refused = first.Call(method);
    EXPECT_EQ(refused.code, -166) << method << ": " << refused.body;
    EXPECT_NE(refused.body.find("this connection"), std::string::npos) << refused.body;
  }
  ASSERT_TRUE(first.Answer(true)) << first.failure();
  ASSERT_TRUE(first.CollectUntilEnd()) << first.failure();
  const Lines run = first.Take();
  ExpectEveryReplicaRan(run);
  EXPECT_EQ(std::count_if(run.begin(), run.end(),
                          [](const std::string& l) { return l.rfind("S:", 0) == 0; }),
            1)
      << ::testing::PrintToString(run);
  EXPECT_EQ(std::count(run.begin(), run.end(), kEnd), 1) << ::testing::PrintToString(run);
  // The run over, its connection starts the next one.
  ExpectExternalReferencesChecked(Run(first, MENDREL("checkExternalRefs")));
  // The gate is open again: the second client's next run runs.
  ExpectExternalReferencesChecked(Run(second, MENDREL("checkExternalRefs")));
}

// Repairs started while another client's syncs run one after the other:
// every request ends on its own connection, either as it would alone or
// having lost the gate, never in silence.
TEST_F(RepairE2eTest, RepairsDuringAStreamOfSyncsEachEnd) {
  ToolClient& syncing = Admin();
  ToolClient& repairing = Admin();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(syncing.Call(MENDREL("syncReplicaImmediately"),
                           "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>")
                  .code,
              0);
    ASSERT_EQ(repairing.Call(MENDREL("checkExternalRefs")).code, 0);
    ASSERT_TRUE(repairing.CollectUntilEnd()) << repairing.failure();
    ASSERT_TRUE(syncing.CollectUntilEnd()) << syncing.failure();
    for (ToolClient* c : {&syncing, &repairing}) {
      const Lines lines = c->Take();
      ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
      if (IsStatus(lines[0], -166)) {
        ExpectLostTheGate(lines);
      } else {
        EXPECT_EQ(lines[lines.size() - 2], kSucceeded) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines.back(), kEnd);
      }
    }
  }
}

// The local database repair with its defaults on the suite's clean store:
// the warning and the question, then every step to the end, the replicas'
// object check and its reference check among them. The agent is open again
// afterwards.
TEST_F(RepairE2eTest, LocalRepairWithItsDefaultsRunsToItsEnd) {
  ToolClient& c = Admin();
  EXPECT_EQ(StartAndAsk(c, MENDREL("repairLocalDatabase"),
                        "<MENDREL:Defaults></MENDREL:Defaults><MENDREL:SkipDisk></MENDREL:SkipDisk>"),
            (Lines{M(5), M(1618), M(439), Q(459)}));
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  Lines run = c.Take();
  ASSERT_GE(run.size(), 6u) << ::testing::PrintToString(run);
  EXPECT_EQ(Lines(run.begin(), run.begin() + 3), (Lines{M(3), Operator(), M(414)}));
  auto has = [&](const std::string& line) {
    return std::find(run.begin(), run.end(), line) != run.end();
  };
  EXPECT_TRUE(has(M(1594))) << ::testing::PrintToString(run);
  EXPECT_TRUE(has(M(1311))) << ::testing::PrintToString(run);
  EXPECT_FALSE(has(M(488))) << ::testing::PrintToString(run);
  EXPECT_EQ(Errors(run), 0) << ::testing::PrintToString(run);
  EXPECT_EQ(Lines(run.end() - 2, run.end()), (Lines{kSucceeded, kEnd}));
  // The directory is open: a run that needs it gets past its check.
  ExpectExternalReferencesChecked(Run(c, MENDREL("checkExternalRefs")));
}

// A local repair of the replicas with the reference check: a back
// reference planted with no value behind it (O=Org listed as referring to
// CN=user) is reported for a rebuild, naming O=Org; a local repair with the
// rebuild mends it, and its own reference check finds nothing.
TEST_F(RepairE2eTest, ReferenceCheckReportsAStaleBackReferenceThatARebuildMends) {
  const std::string line = "damage A " + std::to_string(TREE_DAMAGE_UNBACKED_REFERENCE) +
                           " CN=user.O=Org.T=TULVANE_TREE";
  ASSERT_NE(server_->Console(line, "arbolithd: " + line).find("(code 0)"), std::string::npos);
  const std::string replicas =
      "<MENDREL:Xclude></MENDREL:Xclude><MENDREL:Allreps></MENDREL:Allreps>"
      "<MENDREL:Valrefs></MENDREL:Valrefs><MENDREL:SkipDisk></MENDREL:SkipDisk>";
  ToolClient& c = Admin();
  for (const bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "with the rebuild" : "replicas only");
    const Lines run = Run(c, MENDREL("repairLocalDatabase"),
                          replicas + (rebuild ? "<MENDREL:Entiredib></MENDREL:Entiredib>" : ""));
    EXPECT_EQ(Count(run, 1311), 1) << ::testing::PrintToString(run);
    EXPECT_EQ(Count(run, 1594), 1) << ::testing::PrintToString(run);
    EXPECT_EQ(Count(run, 1561), 0) << ::testing::PrintToString(run);
    EXPECT_EQ(std::count_if(run.begin(), run.end(),
                            [](const std::string& l) {
                              return Starts(l, 1672) && l.find("O=Org") != std::string::npos;
                            }),
              rebuild ? 0 : 1)
        << ::testing::PrintToString(run);
    EXPECT_EQ(Errors(run), 0) << ::testing::PrintToString(run);
    ASSERT_GE(run.size(), 2u);
    EXPECT_EQ(Lines(run.end() - 2, run.end()), (Lines{kSucceeded, kEnd}));
  }
}

// The unattended full repair asks nothing: the local repair with the
// run's own options (the replicas' object and reference checks among them)
// finding no error, then the walks of every server and of every ring, each
// announced, to a successful end with exactly one end mark. Only the server walk reports errors: the servers
// of the sample network that no name service knows. The agent is open
// again afterwards.
TEST_F(RepairE2eTest, UnattendedFullRepairRunsToItsEnd) {
  ToolClient& c = Admin();
  const Lines run = Run(c, MENDREL("unattendedFullRepair"));
  ASSERT_GE(run.size(), 8u) << ::testing::PrintToString(run);
  EXPECT_EQ(Lines(run.begin(), run.begin() + 3), (Lines{M(1076), M(3), Operator()}));
  // Each line in its place: the object check within the local repair,
  // which ends clean, then the two walks.
  std::vector<Lines::const_iterator> places;
  auto at = run.begin();
  for (const std::string& line : {M(1311), M(487, {"0"}), M(132), M(132)}) {
    at = std::find(at, run.end(), line);
    ASSERT_NE(at, run.end()) << line << ::testing::PrintToString(run);
    places.push_back(at++);
  }
  EXPECT_EQ(std::count(run.begin(), run.end(), M(132)), 2) << ::testing::PrintToString(run);
  EXPECT_EQ(Errors(Lines(run.begin(), places[2])), 0) << ::testing::PrintToString(run);
  EXPECT_EQ(Errors(Lines(places[3], run.end())), 0) << ::testing::PrintToString(run);
  EXPECT_EQ(std::count(run.begin(), run.end(), M(488)), 0) << ::testing::PrintToString(run);
  EXPECT_EQ(std::count(run.begin(), run.end(), kEnd), 1) << ::testing::PrintToString(run);
  EXPECT_EQ(Lines(run.end() - 2, run.end()), (Lines{kSucceeded, kEnd}));
  ExpectExternalReferencesChecked(Run(c, MENDREL("checkExternalRefs")));
}

TEST_F(RepairE2eTest, LocalRepairAnsweredNoChangesNothing) {
  ToolClient& c = Admin();
  EXPECT_EQ(StartAndAsk(c, MENDREL("repairLocalDatabase"),
                        "<MENDREL:Physical></MENDREL:Physical>"),
            (Lines{M(5), M(1618), M(439), Q(459)}));
  ASSERT_TRUE(c.Answer(false)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  EXPECT_EQ(c.Take(), (Lines{M(1647), kDeclined, kEnd}));
}

// Only the connection that started the run may cancel it; anyone else is
// refused (logged with who asked, from where) and the run, its question and
// its abort flag stay as they were.
TEST_F(RepairE2eTest, CancelFromAnotherConnectionChangesNothing) {
  ToolClient& starter = Admin();
  ASSERT_EQ(StartAndAsk(starter, MENDREL("repairEveryReplica")), kEveryReplicaAsks);
  ToolClient& other = Admin();
  const size_t before = DebugLines("cancelCurrentThread refused").size();
  EXPECT_EQ(other.Call(MENDREL("cancelCurrentThread")).code, kNotTheStarter);
  const std::vector<std::string> refused = DebugLines("cancelCurrentThread refused");
  ASSERT_EQ(refused.size(), before + 1);
  EXPECT_NE(refused.back().find(std::string("for user \"") + kAdminName + "\" from 127.0.0.1:"),
            std::string::npos)
      << refused.back();
  ASSERT_TRUE(starter.Answer(true)) << starter.failure();
  ASSERT_TRUE(starter.CollectUntilEnd()) << starter.failure();
  ExpectEveryReplicaRan(starter.Take());
}

// Loading and unloading server code is the server administrator's right:
// "user.org" is refused both, with the checker's code, while the
// administrator's repair waits on its question; every tool stays listed and
// the repair runs on to its end. The administrator passes the check (only a
// tool that is not loaded stops him).
TEST_F(RepairE2eTest, OnlyTheServerAdministratorLoadsOrUnloadsTools) {
  constexpr long kAccessDenied = static_cast<int32_t>(0xEB4ED01E);
  constexpr long kNoToolName = static_cast<int32_t>(0xEB4ED00C);
  const std::string manager = "kastrin.tulvane.tvtoolsmgr.";
  ToolClient& starter = Admin();
  ASSERT_EQ(StartAndAsk(starter, MENDREL("repairEveryReplica")), kEveryReplicaAsks);
  const struct Case {
    const char* method;
    const char* tool;
  } cases[] = {{"loadtvtool", "libmendkit"}, {"unloadtvtool", "mendkit"},
               {"loadtvtool", "libvaultkit"}, {"unloadtvtool", "libvaultkit"}};
  ToolClient user(*server_, kUserName, kUserPassword);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.tool);
    const Immediate now =
        user.Call(manager + k.method, std::string("<TVR:tvTool>") + k.tool + "</TVR:tvTool>");
    EXPECT_EQ(now.status, 200) << now.body;
    EXPECT_TRUE(now.hasCode) << now.body;
    EXPECT_EQ(now.code, kAccessDenied) << now.body;
    // Logged with who was refused, from where.
    const std::vector<std::string> refused = DebugLines("Refused " + manager + k.method);
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(refused.back().find(std::string("for user \"") + kUserName + "\" from 127.0.0.1:"),
              std::string::npos)
        << refused.back();
  }
  // A wrong password is refused and logged without it.
  ToolClient wrong(*server_, kUserName, "not-the-password");
  EXPECT_EQ(wrong.Call(manager + "listregisteredtvtools").status, 401);
  EXPECT_NE(server_->err().find(std::string("webspine: login refused for user \"") + kUserName +
                                "\" from 127.0.0.1:"),
            std::string::npos)
      << server_->err();
  EXPECT_EQ(server_->err().find("not-the-password"), std::string::npos);
  ToolClient& admin = Admin();
  for (const char* tool : {"mendrel", "backup"}) {
    const Immediate listed = admin.Call(manager + "istvtoolregistered",
                                        std::string("<TVR:tvToolName>") + tool + "</TVR:tvToolName>");
    EXPECT_EQ(ElementText(listed.body, "TVR:Registered"), "true") << tool << ": " << listed.body;
  }
  ASSERT_TRUE(starter.Answer(true)) << starter.failure();
  ASSERT_TRUE(starter.CollectUntilEnd()) << starter.failure();
  ExpectEveryReplicaRan(starter.Take());
  EXPECT_EQ(admin.Call(manager + "unloadtvtool", "<TVR:tvTool>nosuchtool</TVR:tvTool>").code,
            kNoToolName);
}

TEST_F(RepairE2eTest, CancelFromTheStarterAnswersItsQuestionAndEndsTheRun) {
  ToolClient& starter = Admin();
  // Nothing runs yet: nothing to cancel.
  EXPECT_EQ(starter.Call(MENDREL("cancelCurrentThread")).code, kNotTheStarter);
  ASSERT_EQ(StartAndAsk(starter, MENDREL("repairEveryReplica")), kEveryReplicaAsks);
  Immediate cancelled = starter.Call(MENDREL("cancelCurrentThread"));
  EXPECT_EQ(cancelled.code, 0) << cancelled.body;
  ASSERT_TRUE(starter.CollectUntilEnd()) << starter.failure();
  EXPECT_EQ(starter.Take(), (Lines{M(1647), kCancelled, kEnd}));
  // The question was answered for the client: there is nothing left to answer.
  EXPECT_FALSE(starter.Answer(true));
  // The next request runs.
  ExpectExternalReferencesChecked(Run(starter, MENDREL("checkExternalRefs")));
}

// The sample network: A (this server) holds the tree root [A master, B
// read/write, C read-only] as partition 4 and "O=Org" [B master, A
// read/write] as partition 5.
constexpr const char* kRootWithB = "<MENDREL:partitionID>4</MENDREL:partitionID>"
                                   "<MENDREL:serverDN>CN=B.O=Org</MENDREL:serverDN>";
constexpr const char* kRootWithC = "<MENDREL:partitionDN>TULVANE_TREE</MENDREL:partitionDN>"
                                   "<MENDREL:serverDN>CN=C.O=Org</MENDREL:serverDN>";

TEST_F(RepairE2eTest, RemovingAServerAnsweredNoLeavesTheRing) {
  ASSERT_EQ(RootRingHolds("CN=B.O=Org"), "ring yes (code 0)");
  ToolClient& c = Admin();
  EXPECT_EQ(StartAndAsk(c, MENDREL("removeServerFromRing"), kRootWithB),
            (Lines{M(171), M(314, {"CN=B", "T=TULVANE_TREE"}), Q(1519)}));
  ASSERT_TRUE(c.Answer(false)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  EXPECT_EQ(c.Take(), (Lines{M(1647), kDeclined, kEnd}));
  EXPECT_EQ(RootRingHolds("CN=B.O=Org"), "ring yes (code 0)");
}

TEST_F(RepairE2eTest, RemovingAServerTakesItsValueOutOfTheRing) {
  ASSERT_EQ(RootRingHolds("CN=C.O=Org"), "ring yes (code 0)");
  ToolClient& c = Admin();
  EXPECT_EQ(StartAndAsk(c, MENDREL("removeServerFromRing"), kRootWithC),
            (Lines{M(171), M(314, {"CN=C", "T=TULVANE_TREE"}), Q(1519)}));
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  EXPECT_EQ(c.Take(), (Lines{M(3), Operator(), M(320, {"CN=C.O=Org.T=TULVANE_TREE"}), M(321, {"T=TULVANE_TREE"}),
                             M(319), kSucceeded, kEnd}));
  EXPECT_EQ(RootRingHolds("CN=C.O=Org"), "ring no (code 0)");
  // The other servers of the ring stay.
  EXPECT_EQ(RootRingHolds("CN=A.O=Org"), "ring yes (code 0)");
  EXPECT_EQ(RootRingHolds("CN=B.O=Org"), "ring yes (code 0)");
}

TEST_F(RepairE2eTest, SyncIsScheduledForAPartitionByIDOrName) {
  const Lines scheduled = {M(143), M(3), Operator(), M(244), kSucceeded, kEnd};
  ToolClient& c = Admin();
  for (const char* params : {"<MENDREL:partitionID>4</MENDREL:partitionID>",
                             "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(Run(c, MENDREL("syncReplicaImmediately"), params), scheduled);
  }
}

// A change made on A before the request is on B after the sync.
TEST_F(RepairE2eTest, SyncCarriesAChangeToTheOtherServers) {
  const std::string text = "changed-on-A-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  ASSERT_EQ(Probe("write local CN=admin.O=Org Description " + text), "write (code 0)");
  EXPECT_EQ(Probe("read local CN=admin.O=Org Description"), "read " + text + " (code 0)");
  EXPECT_NE(Probe("read CN=B.O=Org CN=admin.O=Org Description"), "read " + text + " (code 0)");
  ToolClient& c = Admin();
  EXPECT_EQ(Run(c, MENDREL("syncReplicaImmediately"), "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>"),
            (Lines{M(143), M(3), Operator(), M(244), kSucceeded, kEnd}));
  // The agent ran the partition's sync when the tool scheduled it.
  EXPECT_EQ(Probe("read CN=B.O=Org CN=admin.O=Org Description"), "read " + text + " (code 0)");
  // The round's code speaks for every server of the suite's network, C included, whose syncs
  // are refused once a removal took it out of the ring; B's copy is what this case is about.
  EXPECT_NE(server_->Console("sync", "sync round").find("arbolithd: sync round (code "), std::string::npos);
  EXPECT_EQ(Probe("read CN=B.O=Org CN=admin.O=Org Description"), "read " + text + " (code 0)");
}

// The time report reaches every known server: C's clock set 75 seconds
// ahead on the console shows as one minute and 15 (or 14, when a second
// passes between its answer and this server's clock); D, which has no
// server, gets a row of "-" and its connect error, and the report goes on;
// it ends with the code of the first server it did not reach.
TEST_F(RepairE2eTest, TimeReportShowsEachServersClockAndGoesOnPastOneNotReached) {
  ASSERT_NE(server_->Console("server C clock 75", "server C clock 75").find("(code 0)"),
            std::string::npos);
  ToolClient& c = Admin();
  Lines lines = Run(c, MENDREL("reportTimeSync"));
  ASSERT_NE(server_->Console("server C clock 0", "server C clock 0").find("(code 0)"),
            std::string::npos);
  auto row = [&](const std::string& name) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind("M:" + name + ".Org.TULVANE_TREE ", 0) == 0;
    });
  };
  ASSERT_NE(row("C"), lines.end());
  EXPECT_TRUE(row("C")->find("  +1:15  ") != std::string::npos ||
              row("C")->find("  +1:14  ") != std::string::npos)
      << *row("C");
  ASSERT_NE(row("D"), lines.end());
  EXPECT_EQ(*row("D"), "M:D.Org.TULVANE_TREE  --  -    -    -  ");
  EXPECT_EQ(*(row("D") + 1), M(14, {"-625"}));
  ASSERT_NE(row("A"), lines.end());
  EXPECT_NE(row("A")->find(" Single  Yes "), std::string::npos) << *row("A");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(IsStatus(lines[lines.size() - 2], TREE_ERR_UNREACHABLE)) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), kEnd);
}

// B sends the root partition to its ring (verb 78); nothing is asked with
// Xclude.
TEST_F(RepairE2eTest, SendAllObjectsIsAskedOfTheNamedServer) {
  ToolClient& c = Admin();
  EXPECT_EQ(Run(c, MENDREL("sendAllObjectsToRing"),
                std::string(kRootWithB) + "<MENDREL:Xclude></MENDREL:Xclude>"),
            (Lines{M(163), M(3), Operator(), M(298), kSucceeded, kEnd}));
}

// A holds the root's master: a receive on A is asked of a ring partner
// that holds the partition, which 266 names; with no partner to ask (B and
// C off) it answers -656 with 299, not the scheduling error.
TEST_F(RepairE2eTest, ReceiveAllObjectsNamingTheMaster) {
  ToolClient& c = Admin();
  const std::string params =
      "<MENDREL:partitionID>4</MENDREL:partitionID><MENDREL:serverDN>CN=A.O=Org</MENDREL:serverDN>";
  auto say = [](const std::string& line) {
    return server_->Console(line, "arbolithd: " + line).find("(code 0)") != std::string::npos;
  };
  ASSERT_TRUE(say("server B off"));
  ASSERT_TRUE(say("server C off"));
  Lines lines = Run(c, MENDREL("receiveAllObjectsFromMaster"), params);
  ASSERT_TRUE(say("server B on"));
  ASSERT_TRUE(say("server C on"));
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], M(165));
  EXPECT_EQ(lines[3], M(299));
  EXPECT_TRUE(IsStatus(lines[4], -656)) << lines[4];
  EXPECT_EQ(lines[5], kEnd);
  lines = Run(c, MENDREL("receiveAllObjectsFromMaster"), params);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[3], M(266, {"CN=B.O=Org.T=TULVANE_TREE"}));
  EXPECT_EQ(lines[4], kSucceeded);
  EXPECT_NE(server_->Console("sync", "sync round").find("arbolithd: sync round (code "),
            std::string::npos);
}

// With B off, each operation that must reach B goes on with the other
// servers and ends with B's code, never 0: the ring repairs of the root
// (B in its ring) and of every partition, the address repair of every
// server and the time report. B's value stays in the rings. A server of its
// own: the repair suite's takes C out of the root's ring.
class UnreachableE2eTest : public RepairSuite<UnreachableE2eTest> {};

TEST_F(UnreachableE2eTest, OperationsThatCouldNotReachAServerEndWithItsCode) {
  struct Off {
    Server& server;
    bool Say(const std::string& line) {
      return server.Console(line, "arbolithd: " + line).find("(code 0)") != std::string::npos;
    }
    ~Off() { EXPECT_TRUE(Say("server B on")); }
  } off{*server_};
  ASSERT_TRUE(off.Say("server B off"));
  const struct Case {
    const char* method;
    const char* params;
    std::string others;  // the start of a line that shows C was reached
  } cases[] = {
      {MENDREL("repairSelectedRing"), "<MENDREL:partitionID>4</MENDREL:partitionID>",
       M(324, {"C.Org.TULVANE_TREE"})},
      {MENDREL("repairRingEveryReplica"), "<MENDREL:Xclude/>", M(324, {"C.Org.TULVANE_TREE"})},
      {MENDREL("repairMultipleServersNetAddresses"), "", "M:Checking server: C.Org."},
      {MENDREL("reportTimeSync"), "", "M:C.Org.TULVANE_TREE "},
  };
  ToolClient& c = Admin();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    const Lines lines = Run(c, k.method, k.params);
    ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(IsStatus(lines[lines.size() - 2], TREE_ERR_UNREACHABLE))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), kEnd);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(k.others, 0) == 0; }))
        << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(RootRingHolds("CN=B.O=Org"), "ring yes (code 0)");
}

// B answers on a new address, set on the console, which the name service
// reports: B's Network Address on A is replaced (87) and each of A's ring
// values naming B rewritten (84), and B is reached through them (no 92).
// Last of the suite: the rings keep the new address, on which B answers.
TEST_F(RepairE2eTest, ServerAddressRepairFollowsTheNameService) {
  for (const char* words : {"server B address tcp:10.0.0.22:524", "server B ns tcp:10.0.0.22:524"}) {
    ASSERT_NE(server_->Console(words, words).find("(code 0)"), std::string::npos) << words;
  }
  ToolClient& c = Admin();
  Lines lines = Run(c, MENDREL("repairSingleServerNetAddresses"),
                    "<MENDREL:serverDN>CN=B.O=Org</MENDREL:serverDN>");
  ASSERT_NE(server_->Console("server B ns -", "server B ns -").find("(code 0)"), std::string::npos);
  ASSERT_GE(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
            (Lines{M(44), M(1670), M(3), Operator(), "M:Checking server: B.Org.TULVANE_TREE"}));
  auto count = [&](int number) {
    const std::string text = RepairTexts().at(number);
    const std::string head = "M:" + text.substr(0, text.find('%'));
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  };
  EXPECT_EQ(count(87), 1);
  EXPECT_EQ(count(84), 3) << ::testing::PrintToString(lines);
  EXPECT_EQ(count(92), 0);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{kSucceeded, kEnd}));
}


// The five obituary counts of a check's closing line (total, unprocessed,
// purgeable, OK to purge, notified).
std::vector<long> ObituaryCounts(const Lines& lines) {
  const auto closing =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return Starts(l, 1553); });
  if (closing == lines.end()) return {};
  std::vector<long> counts(5, -1);
  const int read = std::sscanf(closing->c_str(),
                               "M:Found: %ld total obituaries in this dib, \n%ld Unprocessed obits, "
                               "%ld Purgeable obits,\n%ld OK_To_Purge obits, %ld Notified obits",
                               &counts[0], &counts[1], &counts[2], &counts[3], &counts[4]);
  return read == 5 ? counts : std::vector<long>{};
}

// The obituaries of `dn` a check reports as unprocessed old names: the
// value's two lines, the empty state line and the name line.
long UnprocessedOldNames(const Lines& lines, const std::string& dn) {
  long n = 0;
  for (size_t i = 0; i + 3 < lines.size(); ++i) {
    if (!Starts(lines[i], 650) || lines[i].find("DN: " + dn + " \n") == std::string::npos) continue;
    const std::string& value = lines[i + 1];
    if (value.find("Type = 4 OLD_RDN, \n-Flags = 0") != std::string::npos && lines[i + 2] == M(655) &&
        lines[i + 3] == M(659, {""}))
      ++n;
  }
  return n;
}

// The 649 lines naming `dn`.
long Unresolved(const Lines& lines, const std::string& dn) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return Starts(l, 649) && l.find("DN: " + dn) != std::string::npos;
  });
}

// Planted for the run: a present old-name obituary on "CN=Staff.O=Depot",
// and B and C switched off, so that no server reached holds "Seller". The
// check reports the obituary as unprocessed and counts it, and reports
// Seller with 649 beside "Gone"; a second run gives the same lines. With B
// and C back Seller resolves again, and the every-replica repair mends the
// present obituary, so that the suite's later runs find the store sound.
TEST_F(RepairE2eTest, ExternalReferenceCheckReportsWhatWasPlantedForTheRun) {
  const std::string staff = "CN=Staff.O=Depot.T=TULVANE_TREE";
  const std::string seller = "CN=Seller.OU=Sales.O=Org.T=TULVANE_TREE";
  const std::string gone = "CN=Gone.OU=Sales.O=Org.T=TULVANE_TREE";
  ToolClient& c = Admin();
  const Lines before = Run(c, MENDREL("checkExternalRefs"));
  ExpectExternalReferencesChecked(before);
  const std::vector<long> counted = ObituaryCounts(before);
  ASSERT_EQ(counted.size(), 5u) << ::testing::PrintToString(before);
  EXPECT_EQ(Unresolved(before, seller), 0) << ::testing::PrintToString(before);

  const std::string plant = "damage A " + std::to_string(TREE_DAMAGE_OBITUARY) + " " + staff;
  ASSERT_NE(server_->Console(plant, "arbolithd: " + plant).find("(code 0)"), std::string::npos);
  // B and C come back on however the test ends.
  struct Switched {
    Server& server;
    void Set(const char* state) {
      for (const std::string name : {"B", "C"}) {
        const std::string words = "server " + name + " " + state;
        EXPECT_NE(server.Console(words, words).find("(code 0)"), std::string::npos) << words;
      }
    }
    ~Switched() { Set("on"); }
  } off{*server_};
  off.Set("off");

  const Lines planted = Run(c, MENDREL("checkExternalRefs"));
  ExpectExternalReferencesChecked(planted);
  EXPECT_EQ(UnprocessedOldNames(planted, staff), UnprocessedOldNames(before, staff) + 1)
      << ::testing::PrintToString(planted);
  EXPECT_EQ(Unresolved(planted, seller), 1) << ::testing::PrintToString(planted);
  EXPECT_EQ(Unresolved(planted, gone), 1) << ::testing::PrintToString(planted);
  EXPECT_EQ(Count(planted, 661), 1);
  EXPECT_EQ(std::find(planted.begin(), planted.end(), M(661, {"2"})) != planted.end(),
            std::find(before.begin(), before.end(), M(661, {"2"})) != before.end());
  std::vector<long> more = counted;
  more[0] += 1;  // the total
  more[1] += 1;  // unprocessed
  EXPECT_EQ(ObituaryCounts(planted), more) << ::testing::PrintToString(planted);
  // Nothing was changed: the same lines again.
  EXPECT_EQ(Run(c, MENDREL("checkExternalRefs")), planted);

  off.Set("on");
  const Lines back = Run(c, MENDREL("checkExternalRefs"));
  EXPECT_EQ(Unresolved(back, seller), 0) << ::testing::PrintToString(back);
  EXPECT_EQ(ObituaryCounts(back), more) << ::testing::PrintToString(back);

  ASSERT_EQ(StartAndAsk(c, MENDREL("repairEveryReplica")), kEveryReplicaAsks);
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines mended = c.Take();
  ExpectEveryReplicaRan(mended);
  EXPECT_EQ(Count(mended, 1186), 1) << ::testing::PrintToString(mended);
  EXPECT_EQ(UnprocessedOldNames(Run(c, MENDREL("checkExternalRefs")), staff),
            UnprocessedOldNames(before, staff));
}

// The sync status report on a network of its own: by then the repair
// suite's server has taken C, which still runs, out of the root's ring, and
// the report names C instead (ring_e2e_test.cpp). After a round every
// replica of the root's ring has synchronized up to a time, and the ring's
// summary follows.
class SyncStatusE2eTest : public SuiteFixture<SyncStatusE2eTest> {
 protected:
  static void SetUpTestSuite() { suite_.Start(nullptr, OnSampleNetwork); }
};

TEST_F(SyncStatusE2eTest, OfTheRootRingEndsWithItsSummary) {
  EXPECT_NE(server_->Console("sync", "sync round").find("arbolithd: sync round (code "),
            std::string::npos);
  ToolClient& c = Admin();
  Immediate now = c.Call(MENDREL("reportSyncStatusAllServers"),
                         "<MENDREL:partitionID>4</MENDREL:partitionID>");
  EXPECT_EQ(now.code, 0) << now.body;
  EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
  Lines lines = c.Take();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
            (Lines{M(116), M(3), Operator(), M(118), "M:Partition: TULVANE_TREE"}));
  EXPECT_EQ(lines[lines.size() - 3].rfind("M:" + RepairTexts().at(119), 0), 0u)
      << lines[lines.size() - 3];
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{kSucceeded, kEnd}));
}

// What the sync carries between the servers of "sample-rw" (B holds the
// root's master, A a read/write replica, C a read-only one), each server's
// own store read through the probe after the rounds. The tests run in
// order: the last leaves damage on B that no check of A mends.
class SettleE2eTest : public SuiteFixture<SettleE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, OnSampleRwNetwork);
  }
  static std::string Probe(const std::string& words) { return NetProbe(*server_, words); }
  // One round: the console's answer from "sync round".
  static std::string Round() {
    const std::string said = server_->Console("sync", "arbolithd: sync round (code ");
    const size_t at = said.find("sync round");
    return at == std::string::npos ? said : said.substr(at);
  }
  // Every present value of O=Depot's Description on each server, by server.
  static std::vector<std::string> Descriptions() {
    std::vector<std::string> out;
    for (const char* s : {"CN=A.O=Org", "CN=B.O=Org", "CN=C.O=Org"})
      out.push_back(Probe(std::string("names ") + s + " O=Depot Description"));
    return out;
  }
  static Lines Run(ToolClient& c, const std::string& method, const std::string& params) {
    Immediate now = c.Call(method, params);
    EXPECT_EQ(now.code, 0) << now.body;
    EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
    return c.Take();
  }
  // An epoch of the root's partition with every value stamped, asked from A.
  static Lines Epoch(ToolClient& c) {
    return Run(c, MENDREL("declareNewEpoch"),
               "<MENDREL:partitionID>4</MENDREL:partitionID><MENDREL:AllValues/>"
               "<MENDREL:Xclude/>");
  }
  // A's O=Depot given an "Object Class" value naming no class: the console's answer.
  static std::string PlantClassValueOfNoClass() {
    const std::string line = "damage A " + std::to_string(TREE_DAMAGE_DELETED_CLASS_VALUE) +
                             " O=Depot.T=TULVANE_TREE";
    return server_->Console(line, "arbolithd: " + line);
  }
};

// Two overwrites of one attribute made before a round, on A and on B: every
// server ends with the later one alone (the later stamp: B's when a second
// passed between them, else the one its stamp orders later), not both.
TEST_F(SettleE2eTest, ConcurrentOverwritesLeaveTheLaterValueOnEveryServer) {
  ASSERT_EQ(Probe("write local O=Depot Description d0"), "write (code 0)");
  ASSERT_EQ(Round(), "sync round (code 0)");
  ASSERT_EQ(Probe("write local O=Depot Description from-a"), "write (code 0)");
  ASSERT_EQ(Probe("write CN=B.O=Org O=Depot Description from-b"), "write (code 0)");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Round(), "sync round (code 0)") << i;
  const std::vector<std::string> read = Descriptions();
  EXPECT_TRUE(read[0] == "names from-a (code 0)" || read[0] == "names from-b (code 0)")
      << read[0];
  EXPECT_EQ(read, (std::vector<std::string>{read[0], read[0], read[0]}));
}

// A write on A that no round carried, then an epoch with every value
// stamped, asked from A of the master B: the epoch carries A's write to B
// before B restamps, so that write, answered 0, is the one value every
// server keeps.
TEST_F(SettleE2eTest, AnEpochLeavesOneValueOnEveryServer) {
  ASSERT_EQ(Probe("write local O=Depot Description epoch-x"), "write (code 0)");
  ASSERT_EQ(Round(), "sync round (code 0)");
  ASSERT_EQ(Probe("write local O=Depot Description epoch-y"), "write (code 0)");
  ToolClient& c = Admin();
  const Lines lines = Epoch(c);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), M(246)), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 2], kSucceeded) << ::testing::PrintToString(lines);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Round(), "sync round (code 0)") << i;
  const std::string kept = "names epoch-y (code 0)";
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{kept, kept, kept}));
}

// An epoch asked from A while A holds a change the master cannot be sent
// (an "Object Class" value naming no class): the epoch is refused with the
// sync's code instead of restamping over it; once A's check mended the
// value, the epoch runs and keeps A's later write everywhere.
TEST_F(SettleE2eTest, AnEpochWhoseChangesCannotReachTheMasterIsRefused) {
  ASSERT_NE(PlantClassValueOfNoClass().find("(code 0)"), std::string::npos);
  ASSERT_EQ(Probe("write local O=Depot Description epoch-held"), "write (code 0)");
  ToolClient& c = Admin();
  const Lines refused = Epoch(c);
  ASSERT_GE(refused.size(), 2u);
  EXPECT_NE(refused[refused.size() - 2], kSucceeded) << ::testing::PrintToString(refused);
  EXPECT_NE(std::find_if(refused.begin(), refused.end(),
                         [](const std::string& l) { return Starts(l, 245); }),
            refused.end())
      << ::testing::PrintToString(refused);
  EXPECT_GE(Errors(Run(c, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>")), 1);
  const Lines asked = Epoch(c);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[asked.size() - 2], kSucceeded) << ::testing::PrintToString(asked);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Round(), "sync round (code 0)") << i;
  const std::string kept = "names epoch-held (code 0)";
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{kept, kept, kept}));
}

// An "Object Class" value naming no class on A's O=Depot: the round says
// it held a value back, yet carries A's later write to B and C, and the
// rounds after it end 0; A's check finds and mends the value.
TEST_F(SettleE2eTest, AValueNoServerTakesStopsNothingElse) {
  ASSERT_NE(PlantClassValueOfNoClass().find("(code 0)"), std::string::npos);
  ASSERT_EQ(Probe("write local O=Depot Description after-damage"), "write (code 0)");
  EXPECT_NE(Round(), "sync round (code 0)");
  const std::string carried = "names after-damage (code 0)";
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{carried, carried, carried}));
  ASSERT_EQ(Probe("write local O=Depot Description later-still"), "write (code 0)");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Round(), "sync round (code 0)") << i;
  const std::string later = "names later-still (code 0)";
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{later, later, later}));
  ToolClient& c = Admin();
  const Lines check = Run(c, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_GE(Errors(check), 1) << ::testing::PrintToString(check);
  EXPECT_EQ(Round(), "sync round (code 0)");
  EXPECT_EQ(Errors(Run(c, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>")), 0);
}

// A receive of O=Org from its master B whose copy B cannot send (the same
// entry damaged on A and on B): the run says it failed, with the send's
// code, instead of reporting it asked; the master took the request, so
// it says the operation failed (1421), not that it could not be scheduled.
TEST_F(SettleE2eTest, AReceiveWhoseSendFailsEndsWithItsCode) {
  for (const char* s : {"A", "B"}) {
    const std::string line = std::string("damage ") + s + " " +
                             std::to_string(TREE_DAMAGE_BAD_CLASS) +
                             " CN=user.O=Org.T=TULVANE_TREE";
    ASSERT_NE(server_->Console(line, "arbolithd: " + line).find("(code 0)"), std::string::npos);
  }
  ToolClient& c = Admin();
  Run(c, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  const Lines lines = Run(c, MENDREL("receiveAllObjectsFromMaster"),
                          "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>"
                          "<MENDREL:serverDN>CN=A.O=Org</MENDREL:serverDN>");
  ASSERT_GE(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::find(lines.begin(), lines.end(), M(300)), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_NE(lines[lines.size() - 2].rfind("S:0:", 0), 0u) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return Starts(l, 245); }),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return Starts(l, 1421); }),
            lines.end())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace e2e
