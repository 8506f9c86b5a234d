// The plug-in's init and destroy: the version rule, a refused registration,
// and which subscribed methods are dispatched.
#include <gtest/gtest.h>

#include "fixture.h"
#include "svckit/svckit.h"
#include "tool_init.h"

namespace svctest {
namespace {

// Publishes a request on the client's connection; whether the tool answered it.
bool Answered(const char* method) {
  return toolharness::PublishAnswered(method, kClient, "DSService:Message");
}

// Takes the configuration file and the recording host from the base, so that requests have
// something to answer from once the tool is subscribed.
class Init : public ServiceTest {};

// Pairs the two entry points with the codes expected for a successful init and for a refused
// registration.
const toolharness::ToolEntry kTool{svckitInit, svckitDestroy, SVCKIT_INIT_OK,
                                   SVCKIT_INIT_NOT_REGISTERED};

// Serves as the probe for whether the tool is subscribed at the moment it is called.
bool ListAnswered() { return Answered("kastrin.tulvane.service.getServiceList"); }

TEST_F(Init, VersionRuleAndSubscriptions) {
  // Each list ends with a null pointer.
  const char* const with11[] = {"1.1", nullptr};
  const char* const without11[] = {"1.0", "2.0", nullptr};
  // A main version of "7.3" passes because its list contains "1.1", whereas "2.0" with a list of
  // only "1.0" and "2.0" does not. "1.0" is enough without a list, and no version at all is
  // refused.
  const std::vector<toolharness::VersionCase> cases = {
      {"1.0", nullptr, SVCKIT_INIT_OK},
      {"7.3", with11, SVCKIT_INIT_OK},
      {"2.0", without11, SVCKIT_INIT_NO_VERSION},
      {nullptr, nullptr, SVCKIT_INIT_NO_VERSION},
  };
  toolharness::CheckVersionRule(
      kTool, cases,
      [](const std::string& label) {
        EXPECT_TRUE(ListAnswered()) << label;
        EXPECT_TRUE(Answered("kastrin.tulvane.service.getModuleInfo")) << label;
        // Matched exactly, and the unregistered two carry nothing.
        EXPECT_FALSE(Answered("kastrin.tulvane.service.GetServiceList")) << label;
        EXPECT_FALSE(Answered("kastrin.tulvane.service.getConfigData")) << label;
      },
      ListAnswered);
}

TEST_F(Init, RefusedRegistrationSubscribesNothing) {
  toolharness::CheckRefusedRegistration(kTool, ListAnswered);
}

TEST(ServiceMessages, TableEdgesAndTexts) {
  const MessageTable* table = svckitGetBuiltInMsgTable();
  EXPECT_STREQ(table->module, "svckit");
  EXPECT_STREQ(table->version, "2.0");
  EXPECT_STREQ(table->language, "en");
  EXPECT_STREQ(table->country, "");
  // Messages are indexed by their number, from 1, with a null entry at index 0 and another at 22.
  // The check is fatal so that a table of another size is not read at those fixed positions.
  ASSERT_EQ(table->count, 21);
  EXPECT_EQ(table->messages[0], nullptr);
  EXPECT_EQ(table->messages[22], nullptr);
  EXPECT_STREQ(table->messages[1], "Obrelle Arbolith Service Manager tvTool");
  // The bracketed digit is the placeholder's place among the arguments, so the name has to come
  // before the error code.
  EXPECT_STREQ(table->messages[13], "Service %s[1] could not be stopped, Error : %d[2].\n");
  EXPECT_STREQ(table->messages[16], "%s[1]");
  EXPECT_STREQ(table->messages[17], "Service %s[1] cannot be stopped.\n");
}

}  // namespace
}  // namespace svctest
