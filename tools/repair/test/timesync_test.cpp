// The time synchronization report on the sample network: its rows (the
// formatting of each column, the clock difference), the known servers the
// three searches find, and whole reports with the servers' knobs set.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agentaccess/helpers.h"
#include "dirclient/servers.h"
#include "fixture.h"
#include "shownames.h"
#include "timesync.h"
#include "tree/dsutil.h"
#include "tree/paramstore.h"
#include "tree/referral.h"

namespace mendtest {
namespace {

using mendkit::BuildServerList;
using mendkit::ClockDifference;
using mendkit::CutName;
using mendkit::FormatServerRow;
using mendkit::kNotKnown;
using mendkit::MNL_DestroyServerList;
using Lines = std::vector<std::string>;

constexpr int64_t kYear = 365 * 24 * 3600;
constexpr char16_t kOwnAddress[] = u"https://127.0.0.1:8636/";

class RowFormat : public WorkerBlockTest {};

TEST_F(RowFormat, ColumnsFromTheirValues) {
  struct Case {
    const char* what;
    bool timeKnown;
    int64_t difference, flags, version, depth, letter;
    std::string row;
  } cases[] = {
      {"75 s ahead, single, in sync", true, 75, 0x506, 900, 0, 0,
       "S  " " 9.0.  " "  0  " " Single " " Yes " "  +1:15  "},
      {"capped ahead", true, 100000, 0x506, 900, 1, 0, "S   9.0.    1   Single  Yes   +999:59  "},
      {"capped behind", true, -kYear, 0x506, 900, 1, 0, "S   9.0.    1   Single  Yes   -999:59  "},
      {"no difference", true, 0, 0x506, 900, 1, 0, "S   9.0.    1   Single  Yes    0  "},
      {"seconds behind", true, -59, 0x506, 900, 1, 0, "S   9.0.    1   Single  Yes   -59  "},
      {"one minute", true, 60, 0x506, 900, 1, 0, "S   9.0.    1   Single  Yes   +1:0  "},
      {"secondary, not in sync", true, 5, 0x202, 900, 1, 0, "S   9.0.    1   Secondary  No   +5  "},
      {"primary", true, 5, 0x304, 900, 1, 0, "S   9.0.    1   Primary  No   +5  "},
      {"reference", true, 5, 0x406, 900, 1, 0, "S   9.0.    1   Reference  Yes   +5  "},
      {"unknown source", true, 5, 0x106, 900, 1, 0, "S   9.0.    1    -   Yes   -  "},
      {"no time", false, 0, kNotKnown, 900, 1, 0, "S   9.0.    1    -    -    -  "},
      {"letter c", true, 5, 0x506, 462, 1, 3, "S   4.62.c   1   Single  Yes   +5  "},
      {"letter not known", true, 5, 0x506, 462, 1, kNotKnown,
       "S   4.62.?   1   Single  Yes   +5  "},
      {"letter past z", true, 5, 0x506, 462, 1, 27, "S   4.62.?   1   Single  Yes   +5  "},
      {"nothing known", false, 0, kNotKnown, kNotKnown, kNotKnown, kNotKnown,
       "S  --  -    -    -  "},
  };
  OpenBlock();
  for (const Case& c : cases) {
    std::string row;
    ASSERT_EQ(FormatServerRow(block_.toolSession, "S", c.timeKnown, c.difference, c.flags,
                              c.version, c.depth, c.letter, &row),
              0)
        << c.what;
    EXPECT_EQ(row, c.row) << c.what;
  }
  CloseBlock();
}

TEST_F(RowFormat, LongestNamesAreKeptWhole) {
  OpenBlock();
  const std::string longest(1024, 'n');
  std::string row;
  ASSERT_EQ(FormatServerRow(block_.toolSession, longest.c_str(), true, 1, 0x506, 900, 0, 0, &row),
            0);
  EXPECT_EQ(row, longest + "   9.0.    0   Single  Yes   +1  ");
  CloseBlock();
}

TEST(ClockDifference, SignedOverAYearEachWay) {
  const uint32_t now = 2000000000u;
  struct Case {
    uint32_t server;
    int64_t difference;
  } cases[] = {
      {now - static_cast<uint32_t>(kYear), -kYear},
      {now - 75, -75},
      {now, 0},
      {now + 75, 75},
      {now + static_cast<uint32_t>(kYear), kYear},
      {0, -static_cast<int64_t>(now)},
      {0xFFFFFFFFu, 0xFFFFFFFFll - now},
  };
  for (const Case& c : cases) EXPECT_EQ(ClockDifference(c.server, now), c.difference) << c.server;
}

TEST(ShownNames, CutToTheColumnWithDots) {
  struct Case {
    std::u16string name;
    std::u16string shown;
  } cases[] = {
      {u"twenty-seven characters....", u"twenty-seven characters...."},
      {u"a name of thirty characters...", u"a name of thirty charact..."},
      {u"", u""},
      // A pair of surrogates is never split.
      {std::u16string(23, u'x') + u"\U0001F600" + u"yyyy", std::u16string(23, u'x') + u"..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutName(reinterpret_cast<const uint16_t*>(c.name.c_str()), 27, 24), c.shown);
  }
}

// Whole reports over the network, each with a server's knob set before it.
class TimeSyncReport : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // Differences are read a moment after the server's time: no second may
    // pass between.
    ASSERT_EQ(TreeParamSet("q7r.clock.virtual", "1"), 0);
    // The address the server process gives the local server, by which the
    // report reaches it as it reaches the others.
    ASSERT_EQ(DDSAddReferralAddress(DDS_ADDRESS_TYPE_URL, sizeof kOwnAddress, kOwnAddress), 0);
  }
  void TearDown() override {
    ToolTest::TearDown();
    DDSRemoveReferralAddress(DDS_ADDRESS_TYPE_URL, sizeof kOwnAddress, kOwnAddress);
    const TreeSampleNetwork& net = toolharness::UnitNetwork();
    for (int32_t server : {net.b, net.c}) {
      TreeServerSetClockOffset(server, 0);
      TreeServerSetTimeSync(server, 5, 0x6);
      TreeServerSetReportedTree(server, nullptr);
      TreeServerSetDatabaseOpen(server, 1);
      TreeServerSetVersion(server, TREE_SERVER_VERSION, 0);
    }
    TreeParamSet("q7r.clock.virtual", nullptr);
  }
  Lines Run() { return RunToEnd("reportTimeSync", {}); }
  // The row of the server whose shown name begins with `name`, and the
  // line after it.
  static std::pair<std::string, std::string> RowOf(const Lines& lines, const std::string& name) {
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("M:" + name + ".", 0) == 0) return {lines[i], lines[i + 1]};
    }
    return {};
  }
  static std::string M(int n, const std::string& arg = "") {
    std::string text = Text(n);
    size_t at = text.find('%');
    if (at == std::string::npos) return "M:" + text;
    return "M:" + text.substr(0, at) + arg + text.substr(text.find(']', at) + 1);
  }
};

TEST_F(TimeSyncReport, EveryKnownServerOnceWithItsState) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  ASSERT_EQ(TreeServerSetClockOffset(net.c, 75), 0);
  ASSERT_EQ(TreeServerSetTimeSync(net.b, 3, 0x2), 0);
  ASSERT_EQ(TreeServerSetVersion(net.b, 1234, 2), 0);
  Lines lines = Run();
  ASSERT_GE(lines.size(), 8u) << Joined(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 8),
            (Lines{M(1064), M(3), lines[2], M(97), M(100), M(98), M(99), M(100)}));

  const auto c = RowOf(lines, "C");
  EXPECT_NE(c.first.find(" Single  Yes   +1:15  "), std::string::npos) << Joined(lines);
  const auto b = RowOf(lines, "B");
  EXPECT_NE(b.first.find(" 12.34.b "), std::string::npos) << b.first;
  EXPECT_NE(b.first.find(" Primary  No "), std::string::npos) << b.first;
  const auto a = RowOf(lines, "A");
  EXPECT_NE(a.first.find(" Single  Yes    0  "), std::string::npos) << Joined(lines);
  // D has no server: a row of "-" and the connect error; the report goes on.
  const auto d = RowOf(lines, "D");
  EXPECT_EQ(d.first, "M:D.Org.TULVANE_TREE  --  -    -    -  ");
  EXPECT_EQ(d.second, M(14, std::to_string(TREE_ERR_UNREACHABLE)));
  // The clustered server gets no row; each server comes once.
  EXPECT_EQ(RowOf(lines, "Cluster").first, "");
  for (const char* name : {"A", "B", "C", "D"}) {
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.rfind(std::string("M:") + name + ".Org.", 0) == 0; }),
              1)
        << name;
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], M(100));
  EXPECT_EQ(lines[lines.size() - 3].rfind("M:Servers listed: ", 0), 0u) << lines[lines.size() - 3];
  // The report lacks D's time: it ends with D's code.
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:-625:", 0), 0u) << lines[lines.size() - 2];
}

TEST_F(TimeSyncReport, ClosedDatabaseAndAnotherTree) {
  const TreeSampleNetwork& net = toolharness::UnitNetwork();
  ASSERT_EQ(TreeServerSetDatabaseOpen(net.b, 0), 0);
  ASSERT_EQ(TreeServerSetReportedTree(net.c, "OTHER_TREE"), 0);
  Lines lines = Run();
  const auto b = RowOf(lines, "B");
  // Its version and time, no depth.
  EXPECT_NE(b.first.find(" 9.0.  -"), std::string::npos) << b.first;
  EXPECT_EQ(b.second, M(104));
  const auto c = RowOf(lines, "C");
  EXPECT_NE(c.first.find(" Single  Yes "), std::string::npos) << c.first;
  EXPECT_EQ(c.second, M(105, "OTHER_TREE"));
  // B and C answered their time; D, which has no server, did not.
  EXPECT_EQ(lines[lines.size() - 2].rfind("S:-625:", 0), 0u) << lines[lines.size() - 2];
}

class ServerList : public ToolTest {};

TEST_F(ServerList, FoundOnceEachAndFreed) {
  MNL_DestroyServerList();
  ASSERT_EQ(mendkit::mnlAcquireCIALock(), 0);
  const int count = BuildServerList(0);
  EXPECT_EQ(count, IDListLength(mendkit::serverIDs));
  // A, B, C and D at least; the list names each once.
  EXPECT_GE(count, 4);
  for (int i = 0; i < count; ++i) {
    for (int j = i + 1; j < count; ++j) EXPECT_NE(mendkit::serverIDs[i], mendkit::serverIDs[j]);
  }
  int nodes = 0;
  for (auto* node = mendkit::psiKnownServers; node != nullptr; node = node->next) ++nodes;
  EXPECT_EQ(nodes, count);
  // This server is first, and up.
  ASSERT_NE(mendkit::psiKnownServers, nullptr);
  EXPECT_EQ(mendkit::psiKnownServers->id, GetServerID());
  EXPECT_EQ(mendkit::psiKnownServers->status, 79u);
  MNL_DestroyServerList();
  EXPECT_EQ(mendkit::serverIDs, nullptr);
  EXPECT_EQ(mendkit::psiKnownServers, nullptr);
  EXPECT_EQ(mendkit::mnlReleaseCIALock(), 0);
}

}  // namespace
}  // namespace mendtest
