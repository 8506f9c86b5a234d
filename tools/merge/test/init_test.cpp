// The plug-in's init and destroy (the version rule, a refused registration,
// what the dispatcher ignores), its message table and its error table.
#include <gtest/gtest.h>

#include "dispatcher.h"
#include "fixture.h"
#include "graftkit/graftkit.h"
#include "tool_init.h"

namespace grafttest {
namespace {

// Publishes one request under the full method name and reports whether it was answered. The tests
// use this as their probe for a subscription, so the name must be complete: no prefix is added
// here.
bool Answered(const char* method) { return toolharness::PublishAnswered(method); }

const toolharness::ToolEntry kTool{graftkitInit, graftkitDestroy, 0, 3};

// Takes no argument so that it can be handed as a callback to both harness checks below.
bool CancelAnswered() { return Answered("kastrin.tulvane.graftor.cancelOperation"); }

// A row holds the offered version, the null-terminated list of further versions and the expected
// result of init, 0 for accepted and 1 for refused. Either the version is "1.0" or the list
// contains "1.1". The two are not interchangeable: {"1.1", nullptr} is refused, and so is "2.0"
// with a list that holds only "1.0".
TEST(GraftkitInit, VersionTable) {
  // An empty list, which is a different input from a null list pointer; "1.0" must pass with both.
  const char* const none[] = {nullptr};
  const char* const with11[] = {"1.0", "1.1", nullptr};
  // "1.1" stands second, so looking at the first element alone would refuse this row.
  const char* const upper[] = {"0.9", "1.1", nullptr};
  const char* const without11[] = {"1.0", nullptr};
  const std::vector<toolharness::VersionCase> cases = {
      {"1.0", nullptr, 0},  {"1.0", none, 0},       {"7.3", with11, 0},
      {nullptr, upper, 0},  {"2.0", without11, 1},  {"2.0", nullptr, 1},
      {"1.1", nullptr, 1},  {nullptr, nullptr, 1},
  };
  toolharness::CheckVersionRule(
      kTool, cases,
      [](const std::string& label) {
        // Subscribed: a cancel without "Connection" gets its answer.
        EXPECT_TRUE(CancelAnswered()) << label;
      },
      CancelAnswered);
}

TEST(GraftkitInit, RefusedRegistrationSubscribesNothing) {
  toolharness::CheckRefusedRegistration(kTool, CancelAnswered);
}

// Two of the refused names differ from real ones only in the case of one letter, and
// "MergeTreeProgress" begins with a real one, so neither a case-blind nor a prefix comparison
// would pass.
TEST(GraftkitInit, DispatchMatchesTheFullNameExactly) {
  // Fatal on failure, because without a subscription the three EXPECT_FALSE lines would hold for
  // the wrong reason.
  ASSERT_EQ(graftkitInit(Module(), "1.0", nullptr, nullptr), 0);
  EXPECT_TRUE(Answered("kastrin.tulvane.graftor.cancelOperation"));
  EXPECT_TRUE(Answered("kastrin.tulvane.graftor.MergeTree"));
  EXPECT_FALSE(Answered("kastrin.tulvane.graftor.CancelOperation"));
  EXPECT_FALSE(Answered("kastrin.tulvane.graftor.mergeTree"));
  EXPECT_FALSE(Answered("kastrin.tulvane.graftor.MergeTreeProgress"));
  graftkitRDispatcher real;
  toolharness::CheckListActionIgnored(real);
  // Undoes the init above, so that the next test in this process does not start with the tool
  // still subscribed.
  graftkitDestroy();
}

// Messages are indexed by their own number, from 1 to 770, with a null slot at each end (0 and
// 771).
TEST(GraftkitMessages, TableEdgesAndVerbatimTexts) {
  const MessageTable* table = graftkitGetBuiltInMsgTable();
  EXPECT_STREQ(table->module, "graftkit");
  EXPECT_STREQ(table->version, "2.0");
  EXPECT_STREQ(table->language, "en");
  EXPECT_STREQ(table->country, "");
  // Must stop the test when wrong: the reads below go up to index 771 and rely on this size.
  ASSERT_EQ(table->count, 770);
  EXPECT_EQ(table->messages[0], nullptr);
  EXPECT_EQ(table->messages[771], nullptr);
  // Texts are compared byte for byte, including placeholders and trailing blanks: 726 has a space
  // before its first line break where 718 has none, and 728 ends in a space.
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {15, "MISCELLANEOUS: ERR_UNKNOWN"},
      {33, "OS: ERR_INSUFFICIENT_MEMORY"},
      {36, "The user does not have adequate rights to rename a tree.  (%s[1])"},
      {250, "The Administrator Password is too long.  It may only contain %d[1] characters.\n"},
      {256, "Renaming a Directory Services tree has significant repercussions. You should "
            "carefully plan and prepare before you rename a tree.\n\nAfter renaming a tree, you "
            "may need to change the \"Preferred Tree\" statement in each DESK.CFG file on each "
            "client's workstation.\n\nThe new tree name must be unique to avoid confusing the "
            "clients.\n"},
      {713, "Obrelle Arbolith Merge tvTool"},
      {718, "[-u<Source Tree User> -p<Source Tree User Passwd>] -T<Target Tree Name>\n    "
            "-U<Target Tree User> -P<Target Tree User Passwd> [-x]"},
      {726, "[-u<Source Tree User> -p<Source Tree User Passwd>] -T<Target Tree Name> \n    "
            "-U<Target Tree User> -P<Target Tree User Passwd> -C<Target Tree Container> [-x]"},
      {728, "Target Tree Container "},
      {736, "ERROR: Operation or update failed with Error: %d[1]."},
      {743, "Another graftor operation is running. Please try later"},
      {747, "*** END ***"},
      {759, "Automatic (no questions)"},
  };
  for (const Case& c : cases) EXPECT_STREQ(table->messages[c.number], c.text) << c.number;
  // No number in the range may be a gap, since callers index the table directly with a message
  // number.
  for (int n = 1; n <= 770; ++n) EXPECT_NE(table->messages[n], nullptr) << n;
}

TEST(GraftkitErrors, NamesByCode) {
  const MessageTable* table = graftkitGetBuiltInMsgTable();
  // A message of 0 leaves the number open, and the row then checks only the text the code leads
  // to.
  struct Case {
    int32_t code;
    unsigned message;
    const char* name;
  } cases[] = {
      {-150, 33, "OS: ERR_INSUFFICIENT_MEMORY"},  // the first of its two rows
      {-999, 15, "MISCELLANEOUS: ERR_UNKNOWN"},
      {-1000, 15, "MISCELLANEOUS: ERR_UNKNOWN"},  // no row: unknown
      {0, 475, "MISCELLANEOUS: ERR_NO_PROBLEM"},
      {-672, 0, "DS: ERR_NO_ACCESS"},
      {-156, 0, "OS: ERR_INVALID_PATH"},
      {-255, 0, "OS: ERR_OF_SOME_SORT"},
      {-254, 0, "OS: ERR_BINDERY_LOCKED"},
  };
  for (const Case& c : cases) {
    const unsigned message = graftkit::errToMsgID(c.code);
    if (c.message != 0) EXPECT_EQ(message, c.message) << c.code;
    // Guards the index on the next line; the value is unsigned, so the upper bound is enough.
    ASSERT_LE(message, 770u) << c.code;
    EXPECT_STREQ(table->messages[message], c.name) << c.code;
  }
  // The three codes that stand twice keep their second rows' names too.
  int twice = 0;
  for (const graftkit::DSErrorEntry& row : graftkit::DSErrorTable()) {
    if (row.code == -150 || row.code == -156 || row.code == -255) ++twice;
  }
  // Three codes with two rows each give 6.
  EXPECT_EQ(twice, 6);
  EXPECT_EQ(graftkit::DSErrorTable().size(), 294u);
}

}  // namespace
}  // namespace grafttest
