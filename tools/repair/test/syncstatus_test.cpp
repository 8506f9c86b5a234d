// The synchronization status reports on the sample network, and the reader
// of "Partition Status" values on whole and damaged values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agentaccess/discipline.h"
#include "agentaccess/helpers.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "handlers.h"
#include "syncstatus.h"
#include "tool.h"
#include "tree/agent.h"
#include "tree/clock.h"
#include "tree/paramstore.h"
#include "tree/protocol.h"
#include "treestore/sync.h"

namespace mendtest {
namespace {

using mendkit::FreePartitionStatus;
using mendkit::GetPartitionDebugStatus;
using mendkit::GetPartitionStatus;
using mendkit::PartitionDebugStatus;
using mendkit::PartitionStatus;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr int kBadReply = -635;
constexpr int kBadVersion = -666;

Bytes Encoded(const std::u16string& server, uint32_t version = 0) {
  treestore::PartitionStatus s;
  s.version = version;
  s.kind = 2;
  s.time = 1700000000;
  s.word = 7;
  s.error = -625;
  s.server = server;
  s.object = u"O=Org.T=TULVANE_TREE";
  s.last = 9;
  return treestore::EncodePartitionStatus(s);
}

void PutWord(Bytes* value, size_t at, uint32_t word) {
  for (int i = 0; i < 4; ++i) (*value)[at + i] = static_cast<uint8_t>(word >> (8 * i));
}

std::u16string Units(const uint16_t* text) {
  std::u16string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

TEST(PartitionStatusValue, WholeValueDecodes) {
  const Bytes value = Encoded(u"CN=B.O=Org.T=TULVANE_TREE");
  PartitionStatus s;
  ASSERT_EQ(GetPartitionStatus(static_cast<unsigned>(value.size()),
                               reinterpret_cast<const char*>(value.data()), &s),
            0);
  EXPECT_EQ(s.version, 0u);
  EXPECT_EQ(s.kind, 2u);
  EXPECT_EQ(s.time, 1700000000u);
  EXPECT_EQ(s.word, 7u);
  EXPECT_EQ(static_cast<int32_t>(s.error), -625);
  EXPECT_EQ(Units(s.serverName), u"CN=B.O=Org.T=TULVANE_TREE");
  EXPECT_EQ(Units(s.objectName), u"O=Org.T=TULVANE_TREE");
  EXPECT_EQ(s.last, 9u);
  EXPECT_EQ(s.next, reinterpret_cast<const char*>(value.data()) + value.size());
  FreePartitionStatus(&s);
}

TEST(PartitionStatusValue, DamagedValuesRefused) {
  const Bytes whole = Encoded(u"CN=B");
  // The server name's byte count sits after the five words.
  constexpr size_t kNameCount = 20;
  struct Case {
    const char* what;
    Bytes value;
    int code;
  } cases[] = {
      {"empty", {}, kBadReply},
      {"head cut short", Bytes(whole.begin(), whole.begin() + 10), kBadReply},
      {"name cut short", Bytes(whole.begin(), whole.begin() + 26), kBadReply},
      {"final word missing", Bytes(whole.begin(), whole.end() - 4), kBadReply},
      {"version 1", Encoded(u"CN=B", 1), kBadVersion},
      {"oversize name", whole, kBadReply},
      {"odd name size", whole, kBadReply},
      {"name without its terminator", whole, kBadReply},
  };
  PutWord(&cases[5].value, kNameCount, 0x7FFFFFF0u);
  PutWord(&cases[6].value, kNameCount, 9);
  // "CN=B" and its terminator: the terminator's bytes made a letter.
  cases[7].value[kNameCount + 4 + 8] = 'x';
  for (const Case& c : cases) {
    PartitionStatus s;
    std::memset(&s, 0xAB, sizeof s);
    EXPECT_EQ(GetPartitionStatus(static_cast<unsigned>(c.value.size()),
                                 reinterpret_cast<const char*>(c.value.data()), &s),
              c.code)
        << c.what;
    // Nothing is left allocated for the caller.
    EXPECT_EQ(s.serverName, nullptr) << c.what;
    EXPECT_EQ(s.objectName, nullptr) << c.what;
  }
}

TEST(PartitionStatusValue, DebugHeadReadsFourWords) {
  const Bytes whole = Encoded(u"CN=B");
  struct Case {
    Bytes value;
    int code;
    uint32_t kind;
  } cases[] = {
      {whole, 0, 2},
      {Bytes(whole.begin(), whole.begin() + 16), 0, 2},
      {Bytes(whole.begin(), whole.begin() + 15), kBadReply, 0},
      {Encoded(u"CN=B", 1), kBadVersion, 0},
  };
  for (const Case& c : cases) {
    PartitionDebugStatus s;
    EXPECT_EQ(GetPartitionDebugStatus(static_cast<unsigned>(c.value.size()),
                                      reinterpret_cast<const char*>(c.value.data()), &s),
              c.code);
    EXPECT_EQ(s.kind, c.kind);
  }
}

// The reports over the network, after a sync round under the virtual clock.
class SyncStatusReport : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), 0);
    ASSERT_EQ(TreeNetworkSyncRound(), 0);
  }
  void TearDown() override {
    ToolTest::TearDown();
    TreeServerSetOnline(toolharness::UnitNetwork().c, 1);
    TreeParamSet("q7r.clock.virtual", nullptr);
  }
  static std::string RootPartition() {
    EXPECT_EQ(mendkit::mnlAcquireCIALock(), 0);
    EXPECT_EQ(SetLock(), 0);
    const unsigned id = GetRootPartitionID();
    ClrLock();
    EXPECT_EQ(mendkit::mnlReleaseCIALock(), 0);
    char text[16];
    std::snprintf(text, sizeof text, "%x", id);
    return text;
  }
};

TEST_F(SyncStatusReport, RootRingEachReplicaAndTheSummary) {
  const std::string root = RootPartition();
  Lines lines = RunToEnd("reportSyncStatusAllServers", {{"MENDREL:partitionID", root}});
  // A, B and C hold the root partition: each synchronized with the others.
  EXPECT_EQ(CountStarting(lines, "M:Partition: "), 1u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "M:  Replica on server: "), 3u);
  // One synchronized time per partner.
  EXPECT_EQ(CountStarting(lines, "M:  Replica: "), 6u);
  ASSERT_GE(lines.size(), 3u);
  const std::string summary = lines[lines.size() - 3];
  EXPECT_EQ(summary.rfind("M:" + Text(119) + "  ", 0), 0u) << summary;
  EXPECT_EQ(summary.substr(summary.size() - 2), "  ") << summary;
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:0:", 0), 0u);

  // Twelve hours later the same times are old.
  ASSERT_EQ(TreeClockAdvance(43200u * 1000u), 0);
  lines = RunToEnd("reportSyncStatusAllServers", {{"MENDREL:partitionID", root}});
  ASSERT_GE(lines.size(), 3u);
  const std::string late = lines[lines.size() - 3];
  EXPECT_EQ(late.substr(late.size() - 9), "  Warning") << late;
}

// A server that cannot be asked is not synchronized: the report names it
// in place of the summary and ends with the error.
TEST_F(SyncStatusReport, ServerOffHasNoStatusAndNoSummary) {
  const std::string root = RootPartition();
  ASSERT_EQ(TreeServerSetOnline(toolharness::UnitNetwork().c, 0), 0);
  Lines lines = RunToEnd("reportSyncStatusAllServers", {{"MENDREL:partitionID", root}});
  EXPECT_EQ(CountStarting(lines, "M:  Replica: C.Org.TULVANE_TREE  ******** *********  -625"), 1u) << Joined(lines);
  EXPECT_EQ(CountStarting(lines, "M:" + Text(119)), 0u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "M:ERROR: Not synchronized: C.Org.TULVANE_TREE"), 1)
      << Joined(lines);
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:-625:", 0), 0u) << Joined(lines);
}

TEST_F(SyncStatusReport, EveryRingOfThisServer) {
  Lines lines = RunToEnd("reportSyncStatus", {});
  // A holds the root partition, "O=Org" and a reference of "OU=Sales".
  EXPECT_EQ(CountStarting(lines, "M:Partition: "), 3u) << Joined(lines);
  // The subordinate references (C of "O=Org", A of "OU=Sales") hold no
  // status: one line each that says so, and no error.
  for (const char* line : {"M:  Replica: C.Org." TREE_SAMPLE_T0 "  ********** **********",
                           "M:  Replica: A.Org." TREE_SAMPLE_T0 "  ********** **********"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << Joined(lines);
  }
  EXPECT_EQ(mendkit::TotalErrors(), 0);
  EXPECT_EQ(CountStarting(lines, "M:" + Text(119)), 0u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:0:", 0), 0u);
}

// A round that meets a repair of this server finds its directory vetoed:
// B's and C's syncs into it wait for a later round, and are no failure of
// this server. The report read after the repair finds every replica
// synchronized. The repair of the "O=Org" root is held, its veto up, on
// its ring's read of B.
TEST_F(SyncStatusReport, ARoundRefusedWhileARepairRunsIsNoFailure) {
  uint32_t org = 0;
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  ASSERT_EQ(mendkit::mnlGetIDFromDN(".O=Org", &org), 0);
  ASSERT_EQ(mendkit::mnlReleaseCIALock(), 0);
  char id[16];
  std::snprintf(id, sizeof id, "%x", org);
  const int32_t b = toolharness::UnitNetwork().b;
  ASSERT_EQ(TreeServerHoldVerb(b, TREE_VERB_READ_ENTRY_INFO), 0);
  ASSERT_EQ(Code(Request(std::string(mendkit::kMethodPrefix) + "repairSingleObject",
                         {{"MENDREL:objectID", id}})),
            0);
  const int held = TreeServerWaitHeld(b, TREE_VERB_READ_ENTRY_INFO, 1, 60000);
  const int round = held == 0 ? TreeNetworkSyncRound() : held;
  ASSERT_EQ(TreeServerReleaseVerb(b, TREE_VERB_READ_ENTRY_INFO), 0);
  const Lines repair = mail().WaitForEnd(kClient);
  WaitForWorkers();
  ASSERT_EQ(held, 0);
  EXPECT_EQ(round, DDS_ERR_CHANGE_REFUSED);
  ASSERT_GE(repair.size(), 2u);
  EXPECT_EQ(repair[repair.size() - 2].rfind("S:0:", 0), 0u) << Joined(repair);

  Lines lines = RunToEnd("reportSyncStatus", {});
  EXPECT_EQ(CountStarting(lines, "M:ERROR"), 0u) << Joined(lines);
  EXPECT_EQ(mendkit::TotalErrors(), 0);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:0:", 0), 0u) << Joined(lines);

  // Once the repair has ended, the next round brings what waited.
  EXPECT_EQ(TreeNetworkSyncRound(), 0);
}

class SingleReplica : public WorkerBlockTest {};

TEST_F(SingleReplica, ReportedAsTheFirstOfItsRing) {
  ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), 0);
  ASSERT_EQ(TreeNetworkSyncRound(), 0);
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  ASSERT_EQ(SetLock(), 0);
  const unsigned root = GetRootID();
  ClrLock();
  OpenBlock();
  EXPECT_EQ(mendkit::RetrieveStatusSingleServer(GetServerID(), root), 0);
  CloseBlock();
  EXPECT_EQ(mendkit::mnlReleaseCIALock(), 0);
  TreeParamSet("q7r.clock.virtual", nullptr);
  Lines lines = mail().Take(kClient);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("M:Partition: ", 0), 0u);
  EXPECT_EQ(lines[1], "M:  Replica on server: A.Org.TULVANE_TREE");
  EXPECT_EQ(lines[2].rfind("M:  Replica: A.Org.TULVANE_TREE  ", 0), 0u) << lines[2];
}

}  // namespace
}  // namespace mendtest
