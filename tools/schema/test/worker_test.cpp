// The worker frame: what each outcome tells the client, and that the end
// mark is always the last line.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "tree/agent.h"
#include "tree/cia.h"

namespace schematest {
namespace {

class Worker : public ToolTest {};

TEST_F(Worker, OutcomesOfTheFrame) {
  const std::string noLogin = std::to_string(static_cast<int32_t>(0xEB4ED002));
  struct Case {
    const char* method;
    int connection;
    Lines expected;
  } cases[] = {
      // No login: the release still runs, then the error and the end.
      {"resetLocalSchema", kNoLogin, {M(33), M(37, {noLogin}), Status(-347156478), kEnd}},
      // The operation's own failure is the status: this server holds the
      // master replica of the root.
      {"resetLocalSchema", kClient,
       {M(33), M(162, {kUser}), M(99), M(36, {"-667"}), Status(-667), kEnd}},
      {"requestSchemaFromTree", kClient, {}},
  };
  for (const Case& c : cases) {
    Lines lines = Run(c.method, {}, c.connection);
    if (!c.expected.empty()) EXPECT_EQ(lines, c.expected) << c.method;
    ASSERT_FALSE(lines.empty()) << c.method;
    EXPECT_EQ(lines.back(), kEnd) << c.method;
    EXPECT_EQ(*schemakit::SchemaInUse(), 0) << c.method;
  }
}

TEST_F(Worker, NoMessageSessionGivesTheLocalFinalLine) {
  LangMgr().SetMode(tvmsgtest::FakeLangMgr::Mode::kFixedError, -1234);
  Lines lines = Run("schemaCircularContainment");
  LangMgr().SetMode(tvmsgtest::FakeLangMgr::Mode::kNormal);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("M:Could not load message files, Error: -", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 4), " END") << lines[0];
  EXPECT_EQ(*schemakit::SchemaInUse(), 0);
}

TEST_F(Worker, ClosedDirectoryRefusesTheLoginCopy) {
  ASSERT_EQ(DDSCloseLocalAgent(), 0);
  Lines lines = Run("resetLocalSchema");
  ASSERT_EQ(DDSOpenLocalAgent(), 0);
  EXPECT_EQ(lines, (Lines{M(33), M(37, {"-663"}), Status(-663), kEnd}));
}

TEST_F(Worker, FailedAttachStillReleasesAndEnds) {
  // Another module holds the agent's login.
  static const int kOtherModule = 0;
  uint32_t version = 0;
  CIAStructure* table = nullptr;
  ASSERT_EQ(DDSLoginCIA(0x54455354u, 85, &kOtherModule, &version, &table), 0);
  Lines lines = Run("resetLocalSchema");
  table->logout(&kOtherModule);
  const std::string held = std::to_string(CIA_ERR_LOGIN_HELD);
  EXPECT_EQ(lines, (Lines{M(33), M(162, {kUser}), M(38, {held}), Status(CIA_ERR_LOGIN_HELD),
                          kEnd}));
  // Released: the next operation attaches again.
  Lines again = Run("resetLocalSchema");
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(again[2], M(99));
}

TEST_F(Worker, LongUserNameIsCutTo256Units) {
  const std::u16string saved = Manager().userName;
  Manager().userName = std::u16string(300, u'x');
  Lines lines = Run("resetLocalSchema");
  Manager().userName = saved;
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], M(162, {std::string(256, 'x')}));
}

}  // namespace
}  // namespace schematest

namespace schematest {
namespace {

TEST_F(Worker, DebugLinesFollowTheirSwitch) {
  struct Case {
    int32_t tool;
    Lines expected;
  } cases[] = {
      {0, {M(33), M(37, {"-347156478"}), Status(-347156478), kEnd}},
      {1,
       {M(33), M(37, {"-347156478"}), "M:---> Debug orthane: getLoginInfo failed, error -347156478",
        Status(-347156478), kEnd}},
  };
  for (const Case& c : cases) {
    schemakit::EnableDebugTool = c.tool;
    Lines lines = Run("resetLocalSchema", {}, kNoLogin);
    schemakit::EnableDebugTool = 0;
    EXPECT_EQ(lines, c.expected) << c.tool;
  }
}

}  // namespace
}  // namespace schematest
