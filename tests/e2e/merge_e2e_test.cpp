// The merge tool over /SOAP against one running arbolithd on the sample
// network, as an administrator's client uses it: the immediate reply, then
// the run's messages collected with "envelix.poll" until the end. Every test
// of the program shares the one server.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "suite_fixture.h"

namespace e2e {
namespace {

#define GRAFTOR(name) "kastrin.tulvane.graftor." name

const std::map<int, std::string>& Texts() {
  static const std::map<int, std::string> texts = {
#define GRAFTKIT_TEXT(number, text) {number, text},
#include "graftkit_texts.inc"
#undef GRAFTKIT_TEXT
  };
  return texts;
}

std::string M(int number, const std::vector<std::string>& args = {}) {
  return MessageLine(Texts(), number, args);
}

using Lines = std::vector<std::string>;

constexpr long kNotTheStarter = static_cast<int32_t>(0xEB4ED01E);

class MergeE2eTest : public SuiteFixture<MergeE2eTest> {
 protected:
  static void SetUpTestSuite() {
    suite_.Start(nullptr, [](Server& s) { s.settings = {"q7r.network = sample"}; });
  }
};

TEST_F(MergeE2eTest, RenameCheckAnswersAtOnceThenEndsExactlyOnce) {
  ToolClient& c = Admin();
  Immediate now = c.Call(GRAFTOR("PrepareForRenameTree"),
                         "<GRAFTOR:newTreeName>NEWTREE</GRAFTOR:newTreeName>");
  EXPECT_EQ(now.status, 200) << now.body;
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, 0);
  ASSERT_TRUE(c.CollectUntilEnd()) << c.failure();
  Lines lines = c.Take();
  // The check changes nothing: the tree is ready, and keeps its name.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("M:Operation performed by user: ", 0), 0u) << lines[0];
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{M(734), M(256), M(737), M(747) + " END"}));
}

TEST_F(MergeE2eTest, MissingItemsAndAStrangersCancelAreRefused) {
  ToolClient& c = Admin();
  Immediate now = c.Call(GRAFTOR("PrepareForRenameTree"));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, -702);
  now = c.Call(GRAFTOR("cancelOperation"));
  ASSERT_TRUE(now.hasCode) << now.body;
  EXPECT_EQ(now.code, kNotTheStarter);
}

}  // namespace
}  // namespace e2e
