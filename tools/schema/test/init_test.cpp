// The plug-in's init and destroy: the version rule, a refused registration,
// and what the dispatcher ignores.
#include <gtest/gtest.h>

#include "dispatcher.h"
#include "fixture.h"
#include "schemakit/schemakit.h"
#include "tool_init.h"

namespace schematest {
namespace {

bool Answered(const char* method) { return toolharness::PublishAnswered(method); }

// The shared checks in toolharness take the tool as this bundle of its init, its destroy and the
// two result codes they compare with, so the tests below don't repeat them.
const toolharness::ToolEntry kTool{schemakitInit, schemakitDestroy, SCHEMAKIT_INIT_OK,
                                   SCHEMAKIT_INIT_NOT_REGISTERED};

// Serves as the probe for "is the tool subscribed": a true result means the dispatcher took the
// request and answered it.
bool ResetAnswered() { return Answered("kastrin.tulvane.orthane.resetLocalSchema"); }

// The two inputs are matched against different values. As managerVersion "1.0" is accepted and
// "1.1" refused, while in the offered list "1.1" is accepted and "1.0" is not: {"2.0", {"1.0",
// "2.0"}} fails, {"7.3", {"1.1"}} passes. An offered list ends with a null pointer, and either
// argument may itself be null.
TEST(SchemakitInit, VersionTable) {
  const char* const none[] = {nullptr};
  const char* const with11[] = {"1.1", nullptr};
  const char* const upper[] = {"0.9", "1.1", nullptr};
  const char* const without11[] = {"1.0", "2.0", nullptr};
  const std::vector<toolharness::VersionCase> cases = {
      {"1.0", nullptr, SCHEMAKIT_INIT_OK},
      {"2.0", nullptr, SCHEMAKIT_INIT_NO_VERSION},
      {"1.0", none, SCHEMAKIT_INIT_OK},
      {"7.3", with11, SCHEMAKIT_INIT_OK},
      {nullptr, upper, SCHEMAKIT_INIT_OK},
      {"2.0", without11, SCHEMAKIT_INIT_NO_VERSION},
      {"1.1", nullptr, SCHEMAKIT_INIT_NO_VERSION},
      {nullptr, nullptr, SCHEMAKIT_INIT_NO_VERSION},
  };
  toolharness::CheckVersionRule(
      kTool, cases,
      [](const std::string& label) {
        // Subscribed: a request without "Connection" gets its answer.
        EXPECT_TRUE(ResetAnswered()) << label;
      },
      ResetAnswered);
}

// A tool whose registration is refused must leave no subscription behind, so the probe that
// answers after a good init is handed over here too.
TEST(SchemakitInit, RefusedRegistrationSubscribesNothing) {
  toolharness::CheckRefusedRegistration(kTool, ResetAnswered);
}

TEST(SchemakitInit, DispatchMatchesTheFullNameExactly) {
  // Init has to succeed first; otherwise the two names expected to go unanswered would pass merely
  // because nothing was subscribed.
  ASSERT_EQ(schemakitInit(Module(), "1.0", nullptr, nullptr), SCHEMAKIT_INIT_OK);
  EXPECT_TRUE(Answered("kastrin.tulvane.orthane.schemaCircularContainment"));
  EXPECT_FALSE(Answered("kastrin.tulvane.orthane.SchemaCircularContainment"));
  EXPECT_FALSE(Answered("kastrin.tulvane.orthane.schemaCircularContainmentProgress"));
  // A dispatcher of the test's own, separate from anything init set up, so the list action can be
  // handed to it directly.
  schemakitRDispatcher real;
  toolharness::CheckListActionIgnored(real);
  schemakitDestroy();
}

// Message numbers start at 1 and run to count, with a null entry at each end: slots 0 and 165
// surround the 164 texts. Numbers 60 and 116 share one text, so a text does not identify its
// number.
TEST(SchemakitMessages, TableEdgesAndVerbatimTexts) {
  const MessageTable* table = schemakitGetBuiltInMsgTable();
  EXPECT_STREQ(table->module, "schemakit");
  EXPECT_STREQ(table->version, "2.0");
  EXPECT_STREQ(table->language, "en");
  EXPECT_STREQ(table->country, "");
  // A wrong count stops the test here, before the fixed indexes below are read from a table of
  // another size.
  ASSERT_EQ(table->count, 164);
  EXPECT_EQ(table->messages[0], nullptr);
  EXPECT_EQ(table->messages[165], nullptr);
  struct Case {
    int number;
    const char* text;
  } cases[] = {
      {1, "<unknown message>"},
      {4, "*** END ***\r\n"},
      {8, "\r\n"},
      {32, "Reset the local schema with a copy from the server with the master replica of the "
           "root partition "},
      {60, "SF_AMBIGUOUS_CONTAINMENT"},
      {116, "SF_AMBIGUOUS_CONTAINMENT"},
      {119, "SYN_UNKNOWN"},
      {146, "SYN_INTERVAL"},
      {159, "The schema tool is busy"},
      {163, "Fatal Error, Operation could not be compldeted"},
      {164, "Target server name: \"%U[1]\""},
  };
  for (const Case& c : cases) EXPECT_STREQ(table->messages[c.number], c.text) << c.number;
}

}  // namespace
}  // namespace schematest
