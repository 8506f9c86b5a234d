// The replica ring repair over /SOAP against arbolithd on the sample
// network: faults planted in A's store with the console's damage builder,
// B's requests held with the console's knobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dirclient/servers.h"
#include "kept_stores.h"
#include "netprobe_client.h"
#include "repair_lines.h"
#include "suite_fixture.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

const char* const kRingOrgByName = "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>";
const std::string kRingCancelled = "S:-750:The operation was cancelled.";

// How many lines are the message, whatever its arguments.
int CountOf(const Lines& lines, int message) {
  const std::string text = RepairTexts().at(message);
  const std::string prefix = "M:" + text.substr(0, text.find('%'));
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0;
  }));
}

class RingE2eTest : public SuiteFixture<RingE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, OnSampleNetwork);
  }
  static std::string Say(const std::string& line) {
    return server_->Console(line, "arbolithd: " + line);
  }
  static std::string Probe(const std::string& words) { return NetProbe(*server_, words); }
  static int Count(const Lines& lines, int message) { return CountOf(lines, message); }
};

// D's value carrying C's referral: C answers, but it is not D. The value
// stays as it was and no authentication is asked for it; D was not reached,
// so the run ends with -625 after the other members were checked.
TEST_F(RingE2eTest, ImpostorReachedThroughTheValuesReferralIsAFailedConnection) {
  const std::string plant = "damage A " + std::to_string(TREE_DAMAGE_RING_IMPOSTOR) +
                            " O=Org.T=TULVANE_TREE CN=D.O=Org.T=TULVANE_TREE";
  ASSERT_NE(Say(plant).find("(code 0)"), std::string::npos);
  ASSERT_EQ(Probe("ring local O=Org CN=D.O=Org"), "ring yes (code 0)");
  ToolClient& c = Admin();
  Immediate now = c.Call(MENDREL("repairSelectedRing"), kRingOrgByName);
  ASSERT_EQ(now.code, 0) << now.body;
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], M(123));
  EXPECT_EQ(Count(lines, 243), 1);
  EXPECT_EQ(Count(lines, 208), 4);
  EXPECT_EQ(Count(lines, 215), 1);
  EXPECT_EQ(Count(lines, 218), 1);
  EXPECT_EQ(Count(lines, 230), 3);  // A, B and C; none for D's value
  EXPECT_EQ(Count(lines, 229), 0);
  EXPECT_EQ(Count(lines, 212) + Count(lines, 220) + Count(lines, 223), 0);
  EXPECT_TRUE(IsStatus(lines[lines.size() - 2], TREE_ERR_UNREACHABLE)) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), kEnd);
  EXPECT_EQ(Probe("ring local O=Org CN=D.O=Org"), "ring yes (code 0)");
}

// A cancel while B holds the ring check's entry information read: the run
// ends cancelled, and the next request runs to its end (-625 when the
// impostor case above left D's value in the ring, which no one reaches).
TEST_F(RingE2eTest, CancelWhileBHoldsItsEntryInformationEndsTheRun) {
  ASSERT_NE(Say("server B hold 2").find("(code 0)"), std::string::npos);
  ToolClient& c = Admin();
  Immediate now = c.Call(MENDREL("repairSelectedRing"), kRingOrgByName);
  ASSERT_EQ(now.code, 0) << now.body;
  ASSERT_NE(Say("server B held 2 1").find("(code 0)"), std::string::npos);
  EXPECT_EQ(c.Call(MENDREL("cancelCurrentThread")).code, 0);
  ASSERT_NE(Say("server B release 2").find("(code 0)"), std::string::npos);
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Count(lines, 1647), 1);
  EXPECT_EQ(lines[lines.size() - 2], kRingCancelled);
  EXPECT_EQ(lines.back(), kEnd);

  const bool impostor = Probe("ring local O=Org CN=D.O=Org") == "ring yes (code 0)";
  Immediate next = c.Call(MENDREL("repairSelectedRing"), kRingOrgByName);
  ASSERT_EQ(next.code, 0) << next.body;
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines after = c.Take();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(Count(after, 1647), 0);
  EXPECT_TRUE(IsStatus(after[after.size() - 2], impostor ? TREE_ERR_UNREACHABLE : 0))
      << after[after.size() - 2];
}

// The designation's question answered over "envelix.answer": the run then
// finds that A holds only a subordinate reference of "OU=Sales" (A's
// partition record 6, after the root's 4 and "O=Org"'s 5), reports it and
// changes nothing; the run ends with the code of what stopped it (-667),
// never 0. Named by its root's name, the record is this server's.
TEST_F(RingE2eTest, DesignateAnsweredOverTheWireRefusesASubordinateReference) {
  ToolClient& c = Admin();
  Immediate now = c.Call(MENDREL("designateNewMaster"),
                         "<MENDREL:partitionDN>OU=Sales.O=Org</MENDREL:partitionDN>");
  ASSERT_EQ(now.code, 0) << now.body;
  ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
  const Lines asked = c.Take();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().rfind("Q:", 0), 0u) << asked.back();
  ASSERT_TRUE(c.Answer(true)) << c.failure();
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  ASSERT_GE(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.end() - 5, lines.end() - 2), (Lines{M(302), M(303), M(254, {"-667"})}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:-667:", 0), 0u) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), kEnd);
  EXPECT_NE(std::find(lines.begin(), lines.end(), M(301, {"Sales.Org.TULVANE_TREE"})), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(Count(lines, 305) + Count(lines, 304), 0);
}

// Servers taken out of rings on A, a suite with its own server: the
// removal reaches B with the next rounds, and no round of B's brings the
// value back. C, no longer a partner of A or B, keeps its own copy.
class RingRemovalE2eTest : public SuiteFixture<RingRemovalE2eTest> {
 protected:
  static void SetUpTestSuite() { suite_.Start(nullptr, OnSampleNetwork); }
  static std::string Members(const std::string& server, const std::string& root) {
    return NetProbe(*server_, "members " + server + " " + root);
  }
};

// A run to its end, a question answered Yes.
Lines RunToEnd(ToolClient& c, const std::string& method, const std::string& params) {
  const Immediate now = c.Call(method, params);
  EXPECT_EQ(now.code, 0) << now.body;
  while (c.CollectUntilQuestion()) EXPECT_TRUE(c.Answer(true)) << c.failure();
  Lines lines = c.Take();
  EXPECT_TRUE(!lines.empty() && lines.back() == kEnd) << c.failure();
  return lines;
}

// The removals checked by a replica check before any round (a removed value
// is legal syntax: nothing is purged), then carried by the rounds; the same
// check after them finds nothing, and the sync report names C, which still
// runs and is no longer synchronized, and fails. C was first taken out of
// A's rings by a ring repair of damage in A's store alone (a local write):
// the removal still travels, and A's copy of C's object is then received
// again from the master.
TEST_F(RingRemovalE2eTest, RemovingCReachesEveryOtherServerOfTheRing) {
  const std::string c = "CN=C.O=Org.T=TULVANE_TREE ";
  struct Ring {
    const char* root;       // as the probe names it
    const char* partition;  // as the request names it
    std::string before;
  };
  Ring rings[] = {{"O=Org", "O=Org", ""}, {"-", "TULVANE_TREE", ""}};
  for (Ring& r : rings) {
    ASSERT_EQ(RingsDisagree(*server_, r.root), "");
    r.before = Members("CN=C.O=Org", r.root);
    ASSERT_NE(r.before.find(c), std::string::npos) << r.before;
  }
  ToolClient& client = Admin();
  const std::string plant = "damage A " + std::to_string(TREE_DAMAGE_NOT_PRESENT_VALUES) +
                            " CN=C.O=Org.T=TULVANE_TREE";
  ASSERT_NE(server_->Console(plant, "arbolithd: " + plant).find("(code 0)"), std::string::npos);
  const Lines takenOut = RunToEnd(client, MENDREL("repairRingEveryReplica"), "<MENDREL:Xclude/>");
  ASSERT_GE(CountOf(takenOut, 212), 2) << ::testing::PrintToString(takenOut);
  for (const Ring& r : rings) {
    const std::string onA = Members("CN=A.O=Org", r.root);
    ASSERT_EQ(onA.find(c), std::string::npos) << onA;
  }
  for (const Ring& r : rings) {
    Immediate now = client.Call(MENDREL("removeServerFromRing"),
                                std::string("<MENDREL:partitionDN>") + r.partition +
                                    "</MENDREL:partitionDN><MENDREL:serverDN>CN=C.O=Org"
                                    "</MENDREL:serverDN>");
    ASSERT_EQ(now.code, 0) << now.body;
    ASSERT_TRUE(client.CollectUntilQuestion()) << client.failure();
    client.Take();
    ASSERT_TRUE(client.Answer(true)) << client.failure();
    ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
    const Lines lines = client.Take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], kSucceeded) << ::testing::PrintToString(lines);
  }
  const Lines received =
      RunToEnd(client, MENDREL("receiveAllObjectsFromMaster"),
               "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>"
               "<MENDREL:serverDN>CN=A.O=Org</MENDREL:serverDN>");
  ASSERT_EQ(received[received.size() - 2], kSucceeded) << ::testing::PrintToString(received);
  const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(CountOf(checked, 1232), 0) << ::testing::PrintToString(checked);
  EXPECT_EQ(checked[checked.size() - 2], kSucceeded) << ::testing::PrintToString(checked);
  for (int round = 0; round < 2; ++round) server_->Console("sync", "arbolithd: sync round (code ");
  for (const Ring& r : rings) {
    SCOPED_TRACE(r.root);
    EXPECT_EQ(RingsDisagree(*server_, r.root, {"CN=A.O=Org", "CN=B.O=Org"}), "");
    const std::string onA = Members("CN=A.O=Org", r.root);
    EXPECT_EQ(onA.find(c), std::string::npos) << onA;
    EXPECT_NE(onA.find("CN=B.O=Org.T=TULVANE_TREE "), std::string::npos) << onA;
    EXPECT_EQ(Members("CN=C.O=Org", r.root), r.before);
  }
  const Lines again = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(CountOf(again, 1232), 0) << ::testing::PrintToString(again);
  EXPECT_EQ(again[again.size() - 2], kSucceeded) << ::testing::PrintToString(again);
  const Lines report = RunToEnd(client, MENDREL("reportSyncStatusAllServers"),
                                "<MENDREL:partitionDN>TULVANE_TREE</MENDREL:partitionDN>");
  SCOPED_TRACE(::testing::PrintToString(report));
  EXPECT_EQ(CountOf(report, 119), 0);
  EXPECT_NE(std::find(report.begin(), report.end(), M(122, {"CN=C.O=Org.T=TULVANE_TREE"})),
            report.end());
  EXPECT_EQ(CountOf(report, 122), 1);
  EXPECT_EQ(report[report.size() - 2].rfind("S:-672:", 0), 0u);
}

// C's server object damaged in A's store alone: the ring repair takes C out
// of A's rings on A alone, so B and C keep C in theirs after the rounds.
// Once A's copy of the object is received again from the master (B), the
// next ring repair puts C back on A, and the rounds end without error.
class RingLocalDamageE2eTest : public SuiteFixture<RingLocalDamageE2eTest> {
 protected:
  static void SetUpTestSuite() { suite_.Start(nullptr, OnSampleNetwork); }
  static std::string Members(const std::string& server, const std::string& root) {
    return NetProbe(*server_, "members " + server + " " + root);
  }
  static std::string Sync() { return server_->Console("sync", "arbolithd: sync round (code "); }
  static std::string Classes(const std::string& server, const std::string& entry) {
    return NetProbe(*server_, "classes " + server + " " + entry);
  }
  // Two rounds, then CN=user's class damaged in A's store, converted by
  // A's check, a round, the netprobe `write` and two rounds: the user's
  // classes as B held them before.
  static std::string ConvertUserOnAThenWrite(ToolClient& client, const std::string& write);
};

// The lines that report a defect.
long Defects(const Lines& lines) {
  return std::count_if(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.rfind("M:ERROR", 0) == 0; });
}

TEST_F(RingLocalDamageE2eTest, AServerDamagedInThisStoreOnlyStaysInEveryOtherRing) {
  const std::string c = "CN=C.O=Org.T=TULVANE_TREE ";
  const char* const roots[] = {"O=Org", "-"};
  const struct Damage {
    int kind;
    int message;  // what the ring repair says of C's value
  } damages[] = {{TREE_DAMAGE_NOT_PRESENT_VALUES, 212}, {TREE_DAMAGE_BAD_CLASS, 213}};
  ToolClient& client = Admin();
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.kind);
    for (int round = 0; round < 2; ++round) Sync();
    std::vector<std::string> before;
    for (const char* root : roots) {
      ASSERT_EQ(RingsDisagree(*server_, root), "") << root;
      before.push_back(Members("CN=A.O=Org", root));
      ASSERT_NE(before.back().find(c), std::string::npos) << before.back();
    }
    const std::string plant = "damage A " + std::to_string(d.kind) + " CN=C.O=Org.T=TULVANE_TREE";
    ASSERT_NE(server_->Console(plant, "arbolithd: " + plant).find("(code 0)"), std::string::npos);
    const Lines ring = RunToEnd(client, MENDREL("repairRingEveryReplica"), "<MENDREL:Xclude/>");
    EXPECT_GE(CountOf(ring, d.message), 1) << ::testing::PrintToString(ring);
    for (int round = 0; round < 2; ++round) Sync();
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(roots[i]);
      EXPECT_EQ(RingsDisagree(*server_, roots[i], {"CN=B.O=Org", "CN=C.O=Org"}), "");
      EXPECT_EQ(Members("CN=B.O=Org", roots[i]), before[i]);
      EXPECT_EQ(Members("CN=A.O=Org", roots[i]).find(c), std::string::npos);
    }
    // C's syncs to A are refused for A's own damage: the report of the
    // tree root (whose master A holds) says so, and fails, but does not
    // call the healthy C out of synchronization. It names the partition
    // whose receive on A brings C's object back, and the receive it
    // advises runs on A.
    std::string advised;
    {
      const Lines report = RunToEnd(client, MENDREL("reportSyncStatusAllServers"),
                                    "<MENDREL:partitionDN>TULVANE_TREE</MENDREL:partitionDN>");
      SCOPED_TRACE(::testing::PrintToString(report));
      EXPECT_EQ(CountOf(report, 265), 1);
      EXPECT_EQ(CountOf(report, 122), 0);
      EXPECT_EQ(CountOf(report, 280), 0);
      EXPECT_EQ(report[report.size() - 2].rfind("S:-672:", 0), 0u);
      const std::string head = "receive all objects of ", tail = " on this server";
      for (const std::string& l : report) {
        const size_t at = l.find(head);
        if (CountOf({l}, 265) == 1 && at != std::string::npos)
          advised = l.substr(at + head.size(), l.find(tail, at) - at - head.size());
      }
      ASSERT_EQ(advised, "O=Org.T=TULVANE_TREE");
    }
    const Lines received =
        RunToEnd(client, MENDREL("receiveAllObjectsFromMaster"),
                 "<MENDREL:partitionDN>" + advised + "</MENDREL:partitionDN>"
                 "<MENDREL:serverDN>CN=A.O=Org</MENDREL:serverDN>");
    EXPECT_EQ(received[received.size() - 2], kSucceeded) << ::testing::PrintToString(received);
    Sync();
    const Lines back = RunToEnd(client, MENDREL("repairRingEveryReplica"), "<MENDREL:Xclude/>");
    EXPECT_EQ(CountOf(back, d.message), 0) << ::testing::PrintToString(back);
    Sync();
    EXPECT_NE(Sync().find("(code 0)"), std::string::npos);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(roots[i]);
      EXPECT_EQ(RingsDisagree(*server_, roots[i]), "");
      EXPECT_EQ(Members("CN=C.O=Org", roots[i]), before[i]);
    }
  }
}

// A class ID that names no class, in A's store alone: the class check
// turns the entry into Unknown on A alone. What it writes is a local write:
// the rounds carry none of it, so B's and C's stores are as they were and
// B's copy keeps its class; a receive from the master puts that copy back
// on A, and the check then finds nothing. The same for a user by the local
// database repair.
TEST_F(RingLocalDamageE2eTest, AClassRepairOfThisStoresDamageStaysHere) {
  const struct Case {
    const char* entry;  // as the probe names it
    const char* method;
    const char* params;
  } cases[] = {
      {"CN=C.O=Org", MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>"},
      {"CN=user.O=Org", MENDREL("repairLocalDatabase"),
       "<MENDREL:Defaults></MENDREL:Defaults><MENDREL:SkipDisk></MENDREL:SkipDisk>"},
  };
  const std::vector<std::string> others = {"B", "C"};
  ToolClient& client = Admin();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.entry);
    for (int round = 0; round < 2; ++round) Sync();
    const std::string good = Classes("CN=B.O=Org", k.entry);
    ASSERT_TRUE(good.ends_with("(code 0)")) << good;
    ASSERT_EQ(good.find("Unknown"), std::string::npos) << good;
    ASSERT_EQ(Classes("CN=A.O=Org", k.entry), good);
    KeepStores(*server_, others);
    const std::string plant = "damage A " + std::to_string(TREE_DAMAGE_BAD_CLASS) + " " +
                              k.entry + ".T=TULVANE_TREE";
    ASSERT_NE(server_->Console(plant, "arbolithd: " + plant).find("(code 0)"), std::string::npos);
    const Lines repaired = RunToEnd(client, k.method, k.params);
    EXPECT_EQ(CountOf(repaired, 1250), 1) << ::testing::PrintToString(repaired);
    for (int round = 0; round < 2; ++round) Sync();
    EXPECT_EQ(ChangedStores(*server_, others), "");
    EXPECT_EQ(Classes("CN=B.O=Org", k.entry), good);
    EXPECT_EQ(Classes("CN=A.O=Org", k.entry).rfind("classes Unknown: ", 0), 0u)
        << Classes("CN=A.O=Org", k.entry);

    const Lines received =
        RunToEnd(client, MENDREL("receiveAllObjectsFromMaster"),
                 "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>"
                 "<MENDREL:serverDN>CN=A.O=Org</MENDREL:serverDN>");
    EXPECT_EQ(received[received.size() - 2], kSucceeded) << ::testing::PrintToString(received);
    Sync();
    EXPECT_EQ(Classes("CN=A.O=Org", k.entry), good);
    const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
    EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
    Sync();
    EXPECT_EQ(ChangedStores(*server_, others), "");
  }
}

// A's receive of a partition from its ring: the master sends, or, A
// holding the master itself, a partner that holds the partition.
Lines ReceiveOnA(ToolClient& c, const std::string& partition) {
  return RunToEnd(c, MENDREL("receiveAllObjectsFromMaster"),
                  partition + "<MENDREL:serverDN>CN=A.O=Org</MENDREL:serverDN>");
}

const char* const kOrgPartition = "<MENDREL:partitionDN>O=Org</MENDREL:partitionDN>";
const char* const kRootPartition = "<MENDREL:partitionID>4</MENDREL:partitionID>";

std::string PlantBadClass(Server& server, const std::string& entry) {
  const std::string plant =
      "damage A " + std::to_string(TREE_DAMAGE_BAD_CLASS) + " " + entry + ".T=TULVANE_TREE";
  return server.Console(plant, "arbolithd: " + plant);
}

std::string RingLocalDamageE2eTest::ConvertUserOnAThenWrite(ToolClient& client,
                                                             const std::string& write) {
  for (int round = 0; round < 2; ++round) Sync();
  const std::string good = Classes("CN=B.O=Org", "CN=user.O=Org");
  EXPECT_TRUE(good.ends_with("(code 0)")) << good;
  EXPECT_EQ(Classes("CN=A.O=Org", "CN=user.O=Org"), good);
  EXPECT_NE(PlantBadClass(*server_, "CN=user.O=Org").find("(code 0)"), std::string::npos);
  const Lines repaired = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(CountOf(repaired, 1250), 1) << ::testing::PrintToString(repaired);
  Sync();
  const std::string wrote = NetProbe(*server_, write);
  EXPECT_TRUE(wrote.ends_with("(code 0)")) << wrote;
  for (int round = 0; round < 2; ++round) Sync();
  return good;
}

// A's class conversion of its own damage, then an ordinary write of that
// entry on A: the rounds carry the write's value, and the entry's record
// as the tree knows it, so B (O=Org's master) and C keep the user's class
// (a copy of the entry the rounds bring back to A wins over A's local
// one); after a receive on A the check finds nothing.
TEST_F(RingLocalDamageE2eTest, ALaterWriteOnACarriesItsValueAndNotTheLocalConversion) {
  ToolClient& client = Admin();
  const std::string good =
      ConvertUserOnAThenWrite(client, "write local CN=user.O=Org Description later");
  ASSERT_FALSE(HasFailure());
  for (const char* other : {"CN=B.O=Org", "CN=C.O=Org"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(Classes(other, "CN=user.O=Org"), good);
    EXPECT_EQ(NetProbe(*server_, std::string("read ") + other + " CN=user.O=Org Description"),
              "read later (code 0)");
  }
  const Lines received = ReceiveOnA(client, kOrgPartition);
  EXPECT_EQ(received[received.size() - 2], kSucceeded) << ::testing::PrintToString(received);
  Sync();
  EXPECT_EQ(Classes("CN=A.O=Org", "CN=user.O=Org"), good);
  const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
}

// A's local class conversion of CN=user, then a write of the entry on B:
// the rounds give A's record B's class back, and A's next check mends the
// values the conversion left (its note of the former class, which the
// class does not admit, among them) without writing a new note, so the
// run after it finds nothing.
TEST_F(RingLocalDamageE2eTest, AConversionAChangeFromBUndidSettlesInOneCheck) {
  ToolClient& client = Admin();
  const std::string good =
      ConvertUserOnAThenWrite(client, "write CN=B.O=Org CN=user.O=Org Description from-b");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Classes("CN=A.O=Org", "CN=user.O=Org"), good);
  const Lines mended = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_GE(Defects(mended), 1) << ::testing::PrintToString(mended);
  const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
  EXPECT_EQ(Classes("CN=A.O=Org", "CN=user.O=Org"), good);
  // The check's mends are A's own writes: a receive gives A the ring's copy.
  const Lines received = ReceiveOnA(client, kOrgPartition);
  EXPECT_EQ(received[received.size() - 2], kSucceeded) << ::testing::PrintToString(received);
  Sync();
}

// Damage of O=Depot in A's store, A holding the root's master: the check
// converts O=Depot on A alone and leaves its healthy child CN=Staff as it
// is; a later write of O=Depot on A carries its value and not the
// conversion; and A gets the good copy back by a receive that a ring
// partner holding the partition sends, the master being A itself.
TEST_F(RingLocalDamageE2eTest, TheMastersLocalConversionStaysAndAPartnerSendsItsCopyBack) {
  ToolClient& client = Admin();
  for (int round = 0; round < 2; ++round) Sync();
  const std::string depot = Classes("CN=A.O=Org", "O=Depot");
  const std::string staff = Classes("CN=A.O=Org", "CN=Staff.O=Depot");
  ASSERT_EQ(depot.rfind("classes Organization: ", 0), 0u) << depot;
  ASSERT_TRUE(staff.ends_with("(code 0)")) << staff;
  ASSERT_NE(PlantBadClass(*server_, "O=Depot").find("(code 0)"), std::string::npos);
  const Lines repaired = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(CountOf(repaired, 1250), 1) << ::testing::PrintToString(repaired);
  EXPECT_EQ(CountOf(repaired, 1252), 0) << ::testing::PrintToString(repaired);
  EXPECT_EQ(Classes("CN=A.O=Org", "O=Depot").rfind("classes Unknown: ", 0), 0u);
  EXPECT_EQ(Classes("CN=A.O=Org", "CN=Staff.O=Depot"), staff);
  const std::string wrote = NetProbe(*server_, "write local O=Depot Description later");
  ASSERT_TRUE(wrote.ends_with("(code 0)")) << wrote;
  for (int round = 0; round < 2; ++round) Sync();
  for (const char* other : {"CN=B.O=Org", "CN=C.O=Org"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(Classes(other, "O=Depot"), depot);
    EXPECT_EQ(Classes(other, "CN=Staff.O=Depot"), staff);
    EXPECT_EQ(NetProbe(*server_, std::string("read ") + other + " O=Depot Description"),
              "read later (code 0)");
  }
  const Lines received = ReceiveOnA(client, kRootPartition);
  EXPECT_EQ(CountOf(received, 266), 1) << ::testing::PrintToString(received);
  EXPECT_EQ(received[received.size() - 2], kSucceeded) << ::testing::PrintToString(received);
  Sync();
  EXPECT_EQ(Classes("CN=A.O=Org", "O=Depot"), depot);
  EXPECT_EQ(Classes("CN=A.O=Org", "CN=Staff.O=Depot"), staff);
  const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
}

// An epoch with every value stamped anew, declared on A (the root's
// master) after A's local conversion of O=Depot: the local writes keep no
// stamp and the entry travels as the tree knows it, so B and C keep
// O=Depot and CN=Staff with their classes and class values.
TEST_F(RingLocalDamageE2eTest, AnEpochOfEveryValueLeavesALocalConversionLocal) {
  ToolClient& client = Admin();
  for (int round = 0; round < 2; ++round) Sync();
  const std::string depot = Classes("CN=B.O=Org", "O=Depot");
  const std::string staff = Classes("CN=B.O=Org", "CN=Staff.O=Depot");
  ASSERT_EQ(depot.rfind("classes Organization: ", 0), 0u) << depot;
  ASSERT_NE(PlantBadClass(*server_, "O=Depot").find("(code 0)"), std::string::npos);
  const Lines repaired = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(CountOf(repaired, 1250), 1) << ::testing::PrintToString(repaired);
  const Lines epoch =
      RunToEnd(client, MENDREL("declareNewEpoch"),
               std::string(kRootPartition) + "<MENDREL:AllValues/><MENDREL:Xclude/>");
  EXPECT_EQ(CountOf(epoch, 246), 1) << ::testing::PrintToString(epoch);
  EXPECT_EQ(epoch[epoch.size() - 2], kSucceeded) << ::testing::PrintToString(epoch);
  for (int round = 0; round < 3; ++round) Sync();
  for (const char* other : {"CN=B.O=Org", "CN=C.O=Org"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(Classes(other, "O=Depot"), depot);
    EXPECT_EQ(Classes(other, "CN=Staff.O=Depot"), staff);
  }
  const Lines received = ReceiveOnA(client, kRootPartition);
  EXPECT_EQ(received[received.size() - 2], kSucceeded) << ::testing::PrintToString(received);
  Sync();
  EXPECT_EQ(Classes("CN=A.O=Org", "O=Depot"), depot);
  const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
}

// A schema change that every server takes makes the users illegal below
// their organisation: damage every holder shares, not A's own. A's check
// reports it and leaves it, twice; B's and C's stores stay as they were
// after the rounds, and A's users keep their class.
TEST_F(RingLocalDamageE2eTest, AContainmentEveryHolderBreaksIsReportedAndLeft) {
  ToolClient& client = Admin();
  const std::vector<std::string> others = {"B", "C"};
  for (int round = 0; round < 2; ++round) Sync();
  const std::string user = Classes("CN=B.O=Org", "CN=user.O=Org");
  ASSERT_EQ(user.rfind("classes User: ", 0), 0u) << user;
  const auto contain = [](const std::string& state) {
    const std::string line = "contain A User Organization " + state;
    return server_->Console(line, "arbolithd: contain ");
  };
  ASSERT_NE(contain("off").find("(code 0)"), std::string::npos);
  for (int round = 0; round < 2; ++round) Sync();
  KeepStores(*server_, others);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
    EXPECT_GE(CountOf(checked, 1252), 1) << ::testing::PrintToString(checked);
    EXPECT_EQ(CountOf(checked, 1249), 0) << ::testing::PrintToString(checked);
    for (int round = 0; round < 2; ++round) Sync();
    EXPECT_EQ(ChangedStores(*server_, others), "");
    for (const char* server : {"CN=A.O=Org", "CN=B.O=Org"})
      EXPECT_EQ(Classes(server, "CN=user.O=Org"), user) << server;
  }
  ASSERT_NE(contain("on").find("(code 0)"), std::string::npos);
  for (int round = 0; round < 2; ++round) Sync();
  const Lines healthy = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(Defects(healthy), 0) << ::testing::PrintToString(healthy);
}

// A's local conversion of CN=user, then A made the master of O=Org (an
// ordinary act): the change of master carries none of it, nor does a later
// write of the entry on A, so B and C keep the user's class; A, now the
// master, gets the good copy back by a receive that a partner sends.
TEST_F(RingLocalDamageE2eTest, AChangeOfMasterCarriesNoLocalConversion) {
  ToolClient& client = Admin();
  for (int round = 0; round < 2; ++round) Sync();
  const std::string good = Classes("CN=B.O=Org", "CN=user.O=Org");
  ASSERT_EQ(good.rfind("classes User: ", 0), 0u) << good;
  ASSERT_NE(PlantBadClass(*server_, "CN=user.O=Org").find("(code 0)"), std::string::npos);
  const Lines repaired = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(CountOf(repaired, 1250), 1) << ::testing::PrintToString(repaired);
  const Lines designated =
      RunToEnd(client, MENDREL("designateNewMaster"),
               std::string(kOrgPartition) + "<MENDREL:Xclude/>");
  EXPECT_EQ(designated[designated.size() - 2], kSucceeded) << ::testing::PrintToString(designated);
  for (int round = 0; round < 2; ++round) Sync();
  const std::string ring = Members("CN=B.O=Org", "O=Org");
  EXPECT_NE(ring.find("CN=A.O=Org.T=TULVANE_TREE 0/"), std::string::npos) << ring;
  const std::string wrote = NetProbe(*server_, "write local CN=user.O=Org Description master");
  ASSERT_TRUE(wrote.ends_with("(code 0)")) << wrote;
  for (int round = 0; round < 2; ++round) Sync();
  for (const char* other : {"CN=B.O=Org", "CN=C.O=Org"})
    EXPECT_EQ(Classes(other, "CN=user.O=Org"), good) << other;
  const Lines received = ReceiveOnA(client, kOrgPartition);
  EXPECT_EQ(CountOf(received, 266), 1) << ::testing::PrintToString(received);
  Sync();
  EXPECT_EQ(Classes("CN=A.O=Org", "CN=user.O=Org"), good);
  const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
  EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
}


// "sample-rw" (B holds the root's master), a suite with its own server: the
// global schema update on A gives O=Depot and O=Org a class value the new
// definitions name; the schema epoch on B, declared before a round, takes
// the definitions back, and the round then carries the values to B and C.
// The schema every server shares forbids the values every holder has: not
// A's own damage. A's check reports them and leaves them, twice; B's and
// C's stores stay as they were after the rounds, and A, B and C hold the
// same classes.
class SchemaEpochE2eTest : public SuiteFixture<SchemaEpochE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, OnSampleRwNetwork);
  }
  static std::string Sync() { return server_->Console("sync", "arbolithd: sync round (code "); }
  static std::string Classes(const std::string& server, const std::string& entry) {
    return NetProbe(*server_, "classes " + server + " " + entry);
  }
};

TEST_F(SchemaEpochE2eTest, AClassValueEveryHolderHasIsReportedAndLeft) {
  ToolClient& client = Admin();
  for (int round = 0; round < 2; ++round) Sync();
  const std::string before = Classes("CN=B.O=Org", "O=Depot");
  for (const char* method : {"kastrin.tulvane.orthane.prepGlobalSchemaUpdate",
                             "kastrin.tulvane.orthane.declareSchemaEpoch"}) {
    Immediate now = client.Call(method);
    ASSERT_FALSE(now.hasCode) << now.body;
    ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
    client.Take();
  }
  Sync();
  const char* const entries[] = {"O=Depot", "O=Org"};
  std::vector<std::string> sent;
  for (const char* entry : entries) {
    sent.push_back(Classes("CN=B.O=Org", entry));
    ASSERT_EQ(Classes("CN=A.O=Org", entry), sent.back()) << entry;
  }
  ASSERT_NE(sent[0], before);
  const std::vector<std::string> others = {"B", "C"};
  KeepStores(*server_, others);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
    // Found and left, each value named as not repaired; none called deleted.
    EXPECT_EQ(CountOf(checked, 1259), 0) << ::testing::PrintToString(checked);
    EXPECT_GE(CountOf(checked, 503), 2) << ::testing::PrintToString(checked);
    EXPECT_EQ(CountOf(checked, 1201), CountOf(checked, 503)) << ::testing::PrintToString(checked);
    for (int round = 0; round < 2; ++round) Sync();
    EXPECT_EQ(ChangedStores(*server_, others), "");
    for (size_t i = 0; i < 2; ++i)
      for (const char* server : {"CN=A.O=Org", "CN=B.O=Org"})
        EXPECT_EQ(Classes(server, entries[i]), sent[i]) << server << " " << entries[i];
    EXPECT_EQ(Classes("CN=C.O=Org", "O=Depot"), sent[0]);
  }
}

// "sample", a suite with its own server: OU=Tw0 made on B under O=Depot,
// carried by no round yet, when the global schema update runs on A. The
// update's new superclass of "Organizational Unit" reaches every holder of
// the entry by the rounds: A, B and C hold the same classes, the update's
// among them, and A's check finds nothing to add, run after run.
class SchemaUpdateE2eTest : public SuiteFixture<SchemaUpdateE2eTest> {
 protected:
  static void SetUpTestSuite() { suite_.Start(nullptr, OnSampleNetwork); }
  static std::string Sync() { return server_->Console("sync", "arbolithd: sync round (code "); }
  static std::string Classes(const std::string& server, const std::string& entry) {
    return NetProbe(*server_, "classes " + server + " " + entry);
  }
};

TEST_F(SchemaUpdateE2eTest, AnEntryInFlightTakesTheUpdatesClassOnEveryHolder) {
  ToolClient& client = Admin();
  const std::string plant = "plant B O=Depot.T=TULVANE_TREE OU=Tw0 \"Organizational Unit\"";
  ASSERT_NE(server_->Console(plant, "arbolithd: plant").find("(code 0)"), std::string::npos);
  Immediate now = client.Call("kastrin.tulvane.orthane.prepGlobalSchemaUpdate");
  ASSERT_FALSE(now.hasCode) << now.body;
  ASSERT_TRUE(client.CollectUntilEnd()) << client.failure();
  client.Take();
  for (int round = 0; round < 4; ++round) Sync();
  // Top, the entry's class and the update's new superclass.
  const char* const entries[] = {"OU=Tw0.O=Depot", "O=Depot"};
  const std::vector<std::string> held = {"classes Organizational Unit: 3 (code 0)",
                                         "classes Organization: 3 (code 0)"};
  for (size_t i = 0; i < 2; ++i)
    for (const char* server : {"CN=A.O=Org", "CN=B.O=Org", "CN=C.O=Org"})
      EXPECT_EQ(Classes(server, entries[i]), held[i]) << server << " " << entries[i];
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Lines checked = RunToEnd(client, MENDREL("repairEveryReplica"), "<MENDREL:Xclude/>");
    EXPECT_EQ(CountOf(checked, 1258), 0) << ::testing::PrintToString(checked);
    EXPECT_EQ(Defects(checked), 0) << ::testing::PrintToString(checked);
    for (int round = 0; round < 2; ++round) Sync();
    for (size_t i = 0; i < 2; ++i)
      for (const char* server : {"CN=A.O=Org", "CN=B.O=Org", "CN=C.O=Org"})
        EXPECT_EQ(Classes(server, entries[i]), held[i]) << server << " " << entries[i];
  }
}

}  // namespace
}  // namespace e2e
