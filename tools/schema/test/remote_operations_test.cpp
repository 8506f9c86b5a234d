// The import and the containment check as the tool runs them: through a
// worker, with the client's login, printing through the tool's table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dirclient/servers.h"
#include "fixture.h"
#include "tree/codes.h"
#include "tree/tkc.h"

namespace schematest {
namespace {

// 127.0.0.1:8524, port first, network order.
constexpr unsigned char kAddress[6] = {0x21, 0x4C, 127, 0, 0, 1};

class RemoteOperations : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    // The local server is the source too: the client's login holds on it.
    int rc = TreeServerAddAddress(TreeServerGetLocal(), TKC_ADDRESS_TCP, sizeof kAddress,
                                  kAddress);
    ASSERT_TRUE(rc == DS_OK || rc == DS_ERR_ALREADY_EXISTS) << rc;
  }
};

size_t Count(const Lines& lines, int message) {
  const std::string head = M(message).substr(0, M(message).find('%'));
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(head, 0) == 0; }));
}

TEST_F(RemoteOperations, ImportReadsTheSourceAsTheClientAndWritesNothingNew) {
  Lines lines = Run("importRemoteSchema", {{"ORTHANE:TargetTreeName", "127.0.0.1:8524"}});
  ASSERT_GE(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5),
            (Lines{M(98), M(162, {kUser}), M(94), M(50, {"127.0.0.1:8524"}), M(117, {kServer})}));
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{M(156), kEnd}))
      << ::testing::PrintToString(lines);
  // The source's schema is the local one: nothing is new or different.
  for (int changed : {42, 43, 100, 101}) EXPECT_EQ(Count(lines, changed), 0u) << changed;
  EXPECT_EQ(*schemakit::SchemaInUse(), 0);
}

TEST_F(RemoteOperations, ImportFailuresEndWithTheirStatus) {
  const std::string tooLong = std::to_string(int32_t(0xEB4ED014));
  struct Case {
    const char* what;
    std::string target;
    Lines tail;  // after 98, 162, 94
  } cases[] = {
      {"no IP address", "123", {M(51, {"123"}), M(36, {"-702"}), Status(-702), kEnd}},
      {"a tree name over 32 characters", std::string(33, 'T'),
       {M(160, {"32"}), M(161), M(36, {tooLong}), Status(int32_t(0xEB4ED014)), kEnd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines lines = Run("importRemoteSchema", {{"ORTHANE:TargetTreeName", c.target}});
    Lines expected{M(98), M(162, {kUser}), M(94)};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(RemoteOperations, ContainmentChangesClassesOnceThenNothing) {
  Lines first = Run("schemaCircularContainment");
  // Every class a container may hold that a domain may not, the planted
  // "Leaf" among the built-in ones, each once, between 150 and 156.
  ASSERT_GE(first.size(), 6u);
  EXPECT_EQ((Lines{first.begin(), first.begin() + 3}), (Lines{M(47), M(162, {kUser}), M(150)}));
  EXPECT_EQ((Lines{first.end() - 2, first.end()}), (Lines{M(156), kEnd}));
  const Lines changed{first.begin() + 3, first.end() - 2};
  EXPECT_EQ(std::count(changed.begin(), changed.end(), M(151, {"Leaf"})), 1);
  EXPECT_EQ(std::count(changed.begin(), changed.end(), M(151, {"Domain"})), 1);
  for (const std::string& line : changed) {
    EXPECT_EQ(line.rfind(M(151, {""}), 0), 0u) << line;
    EXPECT_EQ(std::count(changed.begin(), changed.end(), line), 1) << line;
  }
  EXPECT_EQ(Run("schemaCircularContainment"), (Lines{M(47), M(162, {kUser}), M(150), M(156), kEnd}));
}

}  // namespace
}  // namespace schematest
