// The new tree name's checks: each refusal's message and one end.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "dirclient/servers.h"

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
      // What the agent's rename refuses, the check refuses first.
      {"A.B", 105},       {"O=ORG", 105},    {"A\\B", 105},     {"A\tB", 105},
      {"A<B>&'\"", 0},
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
  // It ends -1, as a name too long for the agent's local form does.
  EXPECT_EQ(graftkit::ValidTreeName(&channel_, std::string(33, 'T').c_str()), 0);
  EXPECT_EQ(Mail().WaitForEnd(kClient), (Lines{M(66, {"32"}), M(747), "S:-1: END"}));
}

// The agent holds a tree's name in 32 bytes of its local form: 16 "Ä" fit,
// 17 (17 characters, 34 bytes) are refused as too long (767) and stop the
// operation.
TEST_F(RenameChecks, ANameLongerThanTheAgentsLocalFormIsRefused) {
  std::string fits, over;
  for (int i = 0; i < 16; ++i) fits += "\xC3\x84";
  over = fits + "\xC3\x84";
  EXPECT_EQ(graftkit::VerifyUniqueTreeName(&channel_, fits.c_str()), 0);
  EXPECT_EQ(Mail().Take(kClient), Lines{});
  EXPECT_EQ(graftkit::AbortOperation(), 0);
  EXPECT_EQ(graftkit::ValidTreeName(&channel_, over.c_str()), 1);  // 17 characters
  EXPECT_EQ(graftkit::VerifyUniqueTreeName(&channel_, over.c_str()), 1);
  const Lines lines = Mail().Take(kClient);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), M(767, {"32"})) << ::testing::PrintToString(lines);
  EXPECT_EQ(graftkit::AbortOperation(), 1);
}

// UCS-2 holds no character above U+FFFF: a name with one, within the 32
// bytes or over them, is refused by the name test with message 750, as one
// that is not UTF-8 at all, then 770 says why, and it ends -1; it never
// reaches the tree as U+FFFD.
TEST_F(RenameChecks, ANameUcs2CannotHoldIsRefused) {
  std::string smiles;
  for (int i = 0; i < 8; ++i) smiles += "\xF0\x9F\x98\x80";
  for (const std::string& name : {smiles, smiles + "\xF0\x9F\x98\x80", std::string("T\xFF")}) {
    EXPECT_EQ(graftkit::ValidTreeName(&channel_, name.c_str()), 0);
    const Lines lines = Mail().WaitForEnd(kClient);
    EXPECT_EQ(lines, (Lines{M(750), M(770), M(747), "S:-1: END"}));
  }
}

TEST_F(RenameChecks, AnAdvertisedTreesNameIsTaken) {
  struct Case {
    const char* name;
    int taken;
  } cases[] = {{TREE_SAMPLE_T1, 1}, {TREE_SAMPLE_T2, 1}, {"fresh_name", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(graftkit::VerifyUniqueTreeName(&channel_, c.name), c.taken) << c.name;
    std::string lower = c.name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(graftkit::VerifyUniqueTreeName(&channel_, lower.c_str()), c.taken) << lower;
  }
  EXPECT_EQ(Mail().Take(kClient), Lines{});
  EXPECT_EQ(graftkit::AbortOperation(), 0);
}

}  // namespace
}  // namespace grafttest
