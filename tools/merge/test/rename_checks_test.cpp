// The new tree name's checks: each refusal's message and one end.
#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "rename_checks.h"

namespace grafttest {
namespace {

using RenameChecks = ChannelTest;

TEST_F(RenameChecks, NamesAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    int message;  // 0: valid
  } cases[] = {
      {"NEW_TREE", 0},    {"A B_C", 0},      {"", 65},         {"NEW__TREE", 98},
      {"NEW _TREE", 98},  {"_NEWTREE", 104}, {"NEWTREE ", 104}, {"tulvane_tree", 251},
  };
  for (const Case& c : cases) {
    const int result = graftkit::CmnRenameValidateInputParameters(c.name, &channel_);
    if (c.message == 0) {
      EXPECT_EQ(result, 0) << c.name;
      EXPECT_TRUE(Mail().Take(kClient).empty()) << c.name;
    } else {
      EXPECT_EQ(result, -1) << c.name;
      EXPECT_EQ(Mail().WaitForEnd(kClient), (Lines{M(c.message), M(747), "S:-1: END"})) << c.name;
    }
  }
  EXPECT_EQ(graftkit::ValidTreeName(&channel_, "tulvane_tree"), 1);  // the local name is valid
  // Over 32 characters: the converter's message, one end.
  EXPECT_EQ(graftkit::ValidTreeName(&channel_, std::string(33, 'T').c_str()), 0);
  EXPECT_EQ(Mail().WaitForEnd(kClient).front(), M(66, {"32"}));
}

}  // namespace
}  // namespace grafttest
