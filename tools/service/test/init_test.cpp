// The plug-in's init and destroy: the version rule, a refused registration,
// and which subscribed methods are dispatched.
#include <gtest/gtest.h>

#include "fixture.h"
#include "svckit/svckit.h"

namespace svctest {
namespace {

// Publishes a request on the client's connection; whether the tool answered it.
bool Answered(const char* method) {
  return toolharness::PublishAnswered(method, kClient, "DSService:Message");
}

class Init : public ServiceTest {};

TEST_F(Init, VersionRuleAndSubscriptions) {
  const char* const with11[] = {"1.1", nullptr};
  const char* const without11[] = {"1.0", "2.0", nullptr};
  struct Case {
    const char* manager;
    const char* const* offered;
    int result;
  } cases[] = {
      {"1.0", nullptr, SVCKIT_INIT_OK},
      {"7.3", with11, SVCKIT_INIT_OK},
      {"2.0", without11, SVCKIT_INIT_NO_VERSION},
      {nullptr, nullptr, SVCKIT_INIT_NO_VERSION},
  };
  for (const Case& c : cases) {
    const std::string label = c.manager != nullptr ? c.manager : "(null)";
    uint64_t handle = 99;
    EXPECT_EQ(svckitInit(Module(), c.manager, c.offered, &handle), c.result) << label;
    if (c.result == SVCKIT_INIT_OK) {
      EXPECT_EQ(handle, 0x4711u);
      EXPECT_TRUE(Answered("kastrin.tulvane.service.getServiceList")) << label;
      EXPECT_TRUE(Answered("kastrin.tulvane.service.getModuleInfo")) << label;
      // Matched exactly, and the unregistered two carry nothing.
      EXPECT_FALSE(Answered("kastrin.tulvane.service.GetServiceList")) << label;
      EXPECT_FALSE(Answered("kastrin.tulvane.service.getConfigData")) << label;
      svckitDestroy();
    } else {
      EXPECT_EQ(handle, 99u) << label;
    }
    EXPECT_FALSE(Answered("kastrin.tulvane.service.getServiceList")) << label;
  }
}

TEST_F(Init, RefusedRegistrationSubscribesNothing) {
  Manager().refuseRegistration = true;
  uint64_t handle = 99;
  EXPECT_EQ(svckitInit(Module(), "1.0", nullptr, &handle), SVCKIT_INIT_NOT_REGISTERED);
  Manager().refuseRegistration = false;
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(Answered("kastrin.tulvane.service.getServiceList"));
}

TEST(ServiceMessages, TableEdgesAndTexts) {
  const MessageTable* table = svckitGetBuiltInMsgTable();
  EXPECT_STREQ(table->module, "svckit");
  EXPECT_STREQ(table->version, "2.0");
  EXPECT_STREQ(table->language, "en");
  EXPECT_STREQ(table->country, "");
  ASSERT_EQ(table->count, 21);
  EXPECT_EQ(table->messages[0], nullptr);
  EXPECT_EQ(table->messages[22], nullptr);
  EXPECT_STREQ(table->messages[1], "Obrelle Arbolith Service Manager tvTool");
  EXPECT_STREQ(table->messages[13], "Service %s[1] could not be stopped, Error : %d[2].\n");
  EXPECT_STREQ(table->messages[16], "%s[1]");
  EXPECT_STREQ(table->messages[17], "Service %s[1] cannot be stopped.\n");
}

}  // namespace
}  // namespace svctest
