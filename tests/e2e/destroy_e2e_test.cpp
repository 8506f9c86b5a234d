// The destroy of a replica over /SOAP against one arbolithd on the sample
// network, as an administrator's client asks for it and answers its
// question: the master's replica refused with nothing changed on any
// server, and the server ended inside the destroy (at the crash point of
// the agent's slot 21, as a kill -9 there would end it) restarting with the
// replica as it was, found whole by the checks, and destroyed by a rerun;
// a destroyed replica listed alike in the ring of every server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kept_stores.h"
#include "netprobe_client.h"
#include "repair_lines.h"
#include "suite_fixture.h"
#include "tool_client.h"
#include "treestore/datadir.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;

const std::vector<std::string> kServers = {"A", "B", "C"};

std::string Partition(const std::string& dn) {
  return "<MENDREL:partitionDN>" + dn + "</MENDREL:partitionDN>";
}

// The lines that report a defect.
long Errors(const Lines& lines) {
  return std::count_if(lines.begin(), lines.end(),
                       [](const std::string& l) { return l.rfind("M:ERROR", 0) == 0; });
}

// How many lines are the message, whatever its arguments.
long Count(const Lines& lines, int message) {
  const std::string text = RepairTexts().at(message);
  const std::string prefix = "M:" + text.substr(0, text.find('%'));
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The run of `method` with its question answered Yes, to its end.
Lines RunAnswered(ToolClient& c, const std::string& method, const std::string& params) {
  Immediate now = c.Call(method, params);
  EXPECT_EQ(now.code, 0) << now.body;
  EXPECT_TRUE(c.CollectUntilQuestion()) << c.failure();
  Lines lines = c.Take();
  EXPECT_TRUE(c.Answer(true)) << c.failure();
  EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines rest = c.Take();
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

std::string Status(const Lines& lines) { return lines.size() >= 2 ? lines[lines.size() - 2] : ""; }

class DestroyE2eTest : public SuiteFixture<DestroyE2eTest> {
 protected:
  static void SetUpTestSuite() { suite_.Start(nullptr, OnSampleNetwork); }
};

// A holds the master replica of the tree root: the destroy is refused with
// -656 and says why before it warns or asks, and no server's store changed.
TEST_F(DestroyE2eTest, TheMastersReplicaIsRefusedAndNothingChanges) {
  KeepStores(*server_, kServers);
  ToolClient& c = Admin();
  const Immediate now = c.Call(MENDREL("destroySelectedReplica"), Partition("TULVANE_TREE"));
  EXPECT_EQ(now.code, 0) << now.body;
  EXPECT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines lines = c.Take();
  SCOPED_TRACE(::testing::PrintToString(lines));
  EXPECT_EQ(Count(lines, 310), 1);
  // 251's prefix is 1555's too.
  for (int n : {250, 251}) EXPECT_EQ(Count(lines, n), 0) << n;
  const auto asked = [](const std::string& l) { return l.rfind("Q:", 0) == 0; };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), asked), 0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), M(254, {"-656"})), lines.end());
  EXPECT_EQ(Status(lines).rfind("S:-656:", 0), 0u) << Status(lines);
  EXPECT_EQ(ChangedStores(*server_, kServers), "");
}

// The server ends at the first entry the destroy of A's replica of "O=Org"
// turns into an external reference. After the restart A's store is as it
// was kept (the destroy is one transaction), the replica check and the
// local repair find nothing, and a rerun destroys the replica. (A then
// holds the administrator as an external reference only, so his logins
// there end: nothing more is asked of A.)
TEST_F(DestroyE2eTest, KilledInsideTheDestroyTheReplicaIsWholeAfterTheRestart) {
  const std::vector<std::string> settings = server_->settings;
  ASSERT_EQ(server_->Stop(), 0);
  server_->settings.push_back("q7r.test.crashpoint = external reference");
  std::string why;
  ASSERT_TRUE(server_->Start(&why)) << why;
  {
    ToolClient c(*server_, kAdminName, server_->password);
    Immediate now = c.Call(MENDREL("destroySelectedReplica"), Partition("O=Org"));
    ASSERT_EQ(now.code, 0) << now.body;
    ASSERT_TRUE(c.CollectUntilQuestion()) << c.failure();
    c.Take();
    c.Answer(true);  // the server may end before it answers
  }
  EXPECT_EQ(server_->WaitExit(), treestore::kCrashExitCode) << server_->out();
  server_->settings = settings;
  ASSERT_TRUE(server_->Start(&why)) << why;
  EXPECT_EQ(ChangedStores(*server_, {"A"}), "");

  ToolClient& c = Admin();
  const Lines replicas = RunAnswered(c, MENDREL("repairEveryReplica"), "");
  EXPECT_EQ(Errors(replicas), 0) << ::testing::PrintToString(replicas);
  EXPECT_EQ(Status(replicas), kSucceeded) << ::testing::PrintToString(replicas);
  const Lines local = RunAnswered(
      c, MENDREL("repairLocalDatabase"),
      "<MENDREL:Defaults></MENDREL:Defaults><MENDREL:SkipDisk></MENDREL:SkipDisk>");
  EXPECT_EQ(Errors(local), 0) << ::testing::PrintToString(local);
  EXPECT_EQ(Status(local), kSucceeded) << ::testing::PrintToString(local);

  const Lines rerun = RunAnswered(c, MENDREL("destroySelectedReplica"), Partition("O=Org"));
  EXPECT_GT(Count(rerun, 250), 0) << ::testing::PrintToString(rerun);
  EXPECT_EQ(Status(rerun), kSucceeded) << ::testing::PrintToString(rerun);
  EXPECT_EQ(Count(rerun, 260), 1) << ::testing::PrintToString(rerun);
  EXPECT_NE(ChangedStores(*server_, {"A"}), "");
}

// A's replica of "O=Org" destroyed, a suite with its own server: A's own
// value, now a subordinate reference, reaches B and C with the rounds,
// although A sends nothing of the partition; their rings then list A so,
// the rest as before. (A's ring is read by the in-process test of the
// destroy: the administrator, now an external reference on A, no longer
// logs in there.)
class DestroyRingE2eTest : public SuiteFixture<DestroyRingE2eTest> {
 protected:
  static void SetUpTestSuite() { suite_.Start(nullptr, OnSampleNetwork); }
};

TEST_F(DestroyRingE2eTest, EveryRingListsTheDestroyedReplicaAsASubordinateReference) {
  ASSERT_EQ(RingsDisagree(*server_, "O=Org"), "");
  const std::string before = NetProbe(*server_, "members CN=B.O=Org O=Org");
  const std::string a = "CN=A.O=Org.T=TULVANE_TREE ";
  const size_t at = before.find(a + "1/");
  ASSERT_NE(at, std::string::npos) << before;
  std::string expected = before;
  expected[at + a.size()] = '3';

  ToolClient& c = Admin();
  const Lines lines = RunAnswered(c, MENDREL("destroySelectedReplica"), Partition("O=Org"));
  ASSERT_EQ(Status(lines), kSucceeded) << ::testing::PrintToString(lines);
  KeepStores(*server_, {"A"});
  for (int round = 0; round < 2; ++round) server_->Console("sync", "arbolithd: sync round (code ");
  for (const char* server : {"CN=B.O=Org", "CN=C.O=Org"})
    EXPECT_EQ(NetProbe(*server_, std::string("members ") + server + " O=Org"), expected) << server;
}

// "sample-rw" (B holds the master of the tree root, A a read/write
// replica), a suite with its own server: A's replica of the tree root
// destroyed, A holds no replica of it, so the destroy asks the master to
// take A out of its ring; the rounds carry that, and end without error.
// A's leftover copy of the root lists A no more. The sync report of that
// partition on A fails with what it found (-605) and says that A holds no
// replica, not to take A out of the master's ring, which is done.
class DestroyTreeRootE2eTest : public SuiteFixture<DestroyTreeRootE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, OnSampleRwNetwork);
  }
};

TEST_F(DestroyTreeRootE2eTest, TheSyncReportOfTheDestroyedReplicaFailsAndSaysWhatEndsIt) {
  ToolClient& c = Admin();
  const Lines lines = RunAnswered(c, MENDREL("destroySelectedReplica"), Partition("TULVANE_TREE"));
  ASSERT_EQ(Status(lines), kSucceeded) << ::testing::PrintToString(lines);
  std::string round;
  for (int i = 0; i < 4; ++i) round = server_->Console("sync", "arbolithd: sync round (code ");
  EXPECT_NE(round.find("(code 0)"), std::string::npos) << round;
  for (const char* server : {"CN=A.O=Org", "CN=B.O=Org", "CN=C.O=Org"}) {
    const std::string ring = NetProbe(*server_, std::string("members ") + server + " -");
    EXPECT_EQ(ring.find("CN=A.O=Org"), std::string::npos) << server << ": " << ring;
    EXPECT_NE(ring.find("CN=B.O=Org"), std::string::npos) << server << ": " << ring;
    EXPECT_TRUE(ring.ends_with("(code 0)")) << server << ": " << ring;
  }
  Immediate now = c.Call(MENDREL("reportSyncStatusAllServers"),
                         "<MENDREL:partitionID>4</MENDREL:partitionID>");
  ASSERT_EQ(now.code, 0) << now.body;
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  const Lines report = c.Take();
  SCOPED_TRACE(::testing::PrintToString(report));
  EXPECT_EQ(Count(report, 258), 0);
  EXPECT_NE(std::find(report.begin(), report.end(), M(180)), report.end());
  EXPECT_EQ(Count(report, 117), 0);
  EXPECT_EQ(Status(report).rfind("S:-605:", 0), 0u) << Status(report);
}

}  // namespace
}  // namespace e2e
