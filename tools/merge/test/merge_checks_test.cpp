// The check phase's clock check against E (T1), its clock set ahead or
// behind A's.
#include <gtest/gtest.h>

#include <string>

#include "dirclient/servers.h"
#include "fixture.h"
#include "graftkit/graftkit.h"
#include "merge_checks.h"
#include "mergestate.h"
#include "schema_compare.h"
#include "tree/tkc.h"

namespace grafttest {
namespace {

// Gives each test a connection to E by address, without a login, while channel_ comes from the
// base fixture. E is shared by the tests, so whatever a test changes on it has to be put back.
class TimeCheck : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // Four address bytes follow the port, which has its high byte first: 0x21 * 256 + 0x4C = 8448
    // + 76 = 8524.
    const unsigned char e[6] = {0x21, 0x4C, 127, 0, 0, 1};  // 127.0.0.1:8524
    ASSERT_EQ(TKCCreateContext(nullptr, &target_), 0);
    ASSERT_EQ(TKCConnectToAddress(target_, TKC_TRANSPORT_ANY, TKC_ADDRESS_TCP, 6, e), 0);
    graftkit::MergeThrottleStep = 0;
  }
  // Runs even when a test stops at a failed ASSERT, so E's clock and its online state are restored
  // in that case too.
  void TearDown() override {
    TreeServerSetClockOffset(toolharness::UnitNetwork().e, 0);
    TreeServerSetOnline(toolharness::UnitNetwork().e, 1);
    TKCFreeContext(target_);
    ChannelTest::TearDown();
  }
  int32_t target_ = -1;
};

// A negative offset puts E behind, so the source leads and message 10 is due; a positive one gives
// message 34. With -2 the narrow limit of 1 is passed, but the wide limit of 900 is not.
TEST_F(TimeCheck, TheSourceMayLeadBy1AndTheTargetBy300SecondsOr900ForAGraft) {
  struct Case {
    int32_t offset;  // E's clock against A's
    int wide;
    unsigned message;  // 0: in step
    int seconds;       // the lead it shows (a second may turn between the two reads)
  } cases[] = {{0, 0, 0, 0},    {-2, 0, 10, 2},   {-2, 1, 0, 0},     {300, 0, 0, 0},
               {302, 0, 34, 302}, {302, 1, 0, 0}, {-905, 1, 10, 905}, {905, 1, 34, 904}};
  for (const Case& c : cases) {
    ASSERT_EQ(TreeServerSetClockOffset(toolharness::UnitNetwork().e, c.offset), 0);
    int key = 0;
    // Starts at a value the check does not report, so the assertions below prove that it was
    // written.
    int outOfSync = -1;
    // This global outlives a call; each case starts from the same value because each expects the
    // same lines.
    graftkit::MergeThrottleStep = 0;
    const int result =
        graftkit::ServersAreCloseInTime(&channel_, &key, &outOfSync, c.wide, target_);
    const std::string at = std::to_string(c.offset) + (c.wide != 0 ? " wide" : "");
    const Lines head{M(338), M(339), M(340)};
    if (c.message == 0) {
      EXPECT_EQ(result, 0) << at;
      EXPECT_EQ(outOfSync, 0) << at;
      Lines expected = head;
      expected.push_back("P:|0|9|1|Graftor");
      EXPECT_EQ(Mail().Take(kClient), expected) << at;
      continue;
    }
    EXPECT_EQ(result, -1) << at;
    EXPECT_EQ(outOfSync, 1) << at;
    // A failed check ends the stream itself: three opening lines, the verdict, 747 and the status
    // make six. A passed one leaves it open, hence Take above.
    Lines lines = Mail().WaitForEnd(kClient);
    ASSERT_EQ(lines.size(), 6u) << at;
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), head) << at;
    EXPECT_TRUE(lines[3] == M(c.message, {std::to_string(c.seconds)}) ||
                lines[3] == M(c.message, {std::to_string(c.seconds + 1)}))
        << at << ": " << lines[3];
    EXPECT_EQ(lines[4], M(747)) << at;
    EXPECT_EQ(lines[5], "S:-1: END") << at;
  }
}

// The result is -1 as for a clock difference, but outOfSync stays 0, which is how a caller tells
// the two apart.
TEST_F(TimeCheck, ATargetThatDoesNotAnswerEndsWithMessage6) {
  // Goes offline only after SetUp has connected, so the failure arises inside the check.
  ASSERT_EQ(TreeServerSetOnline(toolharness::UnitNetwork().e, 0), 0);
  int key = 0;
  int outOfSync = -1;
  EXPECT_EQ(graftkit::ServersAreCloseInTime(&channel_, &key, &outOfSync, 0, target_), -1);
  EXPECT_EQ(outOfSync, 0);
  const std::string name = graftkitGetBuiltInMsgTable()->messages[graftkit::errToMsgID(
      TREE_ERR_UNREACHABLE)];
  EXPECT_EQ(Mail().WaitForEnd(kClient), (Lines{M(338), M(339), M(6, {name}), M(747), "S:-1: END"}));
}

}  // namespace
}  // namespace grafttest
